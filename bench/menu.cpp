// System menu: a full paint of page 1 next to the same window drawn with
// direct drawing calls, and a pass of the status page in which one value
// changed. Read the ratios MenuPaint/DirectDraw (target 1.3) and
// OneValuePass/MenuPaint (target below 0.05) from the times printed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/regs/sys_reg.h"
#include "core/run/main_loop.h"
#include "core/tables/nvram.h"
#include "devices/key_queue.h"
#include "devices/touch.h"
#include "graphics/gdi_dc.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/widgets.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "support/devroot.h"
#include "support/gfx.h"
#include "support/screen_pgm.h"
#include "sysscreens/menu.h"

namespace {

// Opens the system menu on page n of a running screen program.
void openMenu(int n) {
  // Setup runs once per process; a later call finds the program already running and only switches
  // the page, so the benchmarks can run in any order or alone.
  static bool ready = false;
  if (!ready) {
    ready = true;
    BenchDisplay();
    PGM_InitRunCtrl();
    MENU_ResetState();
    screens::Program p;
    p.pages = {screens::Page{}};
    screens::Body b = screens::Build(p);
    // The program body and its length go in before PGM_Create, and one pass from PGM_INIT has to
    // reach PGM_RUNNING or the process aborts.
    std::memcpy(vkt_pgm, b.data(), b.size());
    NvHdr_Set(vkt_pgm_bl, 0, static_cast<uint32_t>(b.size()));
    PGM_Create(1);
    PGM_state = PGM_INIT;
    PGM_TheLoop();
    if (PGM_state != PGM_RUNNING) std::abort();
  }
  // System register 3 carries the page request. The page is checked after two passes, and a
  // mismatch aborts, so no benchmark times a different screen.
  SYS_WriteSys(3, static_cast<uint16_t>(n));
  PGM_TheLoop();
  PGM_TheLoop();
  if (pCurPgHdr != sysPage || MENU_GetPage() != n) std::abort();
}

void BM_MenuPaint(benchmark::State& st) {
  openMenu(1);
  ObjControlBlock& b = doTbl[0];
  for (auto _ : st) {
    // Both parts are painted here, while BM_OneValuePass paints the dynamic part alone; that
    // difference is what the second ratio measures.
    b.Paint(b.definition, b.record, OBJ_PART_BOTH);
    benchmark::ClobberMemory();
  }
}

// Leaves the fill colour at back, so a caller that draws a filled shape next has to set its own
// fill again.
void text(GdiDC* dc, int x, int y, const char* s, GdiColor ink, GdiColor back) {
  GDI_SetTextColor(dc, ink);
  GDI_SetFillColor(dc, back);
  GDI_ByteTextOut(dc, x, y, s);
}

// dir 0 points up, 1 down, 2 left and any other value right, with y growing downwards. For centre
// (443, 70), s 4 and dir 0 the corners are (443, 66), (447, 74) and (439, 74). Pen and fill are
// whatever the caller selected.
void triangle(GdiDC* dc, int cx, int cy, int s, int dir) {
  GdiPoint p[3];
  // The casts are needed because brace initialisation rejects narrowing an int to int16_t.
  auto pt = [](int x, int y) { return GdiPoint{static_cast<int16_t>(x), static_cast<int16_t>(y)}; };
  if (dir == 0) p[0] = pt(cx, cy - s), p[1] = pt(cx + s, cy + s), p[2] = pt(cx - s, cy + s);
  else if (dir == 1) p[0] = pt(cx, cy + s), p[1] = pt(cx - s, cy - s), p[2] = pt(cx + s, cy - s);
  else if (dir == 2) p[0] = pt(cx - s, cy), p[1] = pt(cx + s, cy - s), p[2] = pt(cx + s, cy + s);
  else p[0] = pt(cx + s, cy), p[1] = pt(cx - s, cy + s), p[2] = pt(cx - s, cy - s);
  GDI_Polygon(dc, p, 3);
}

// The same window, lamps, keypad and rows, with every position and text
// written out.
void BM_DirectDraw(benchmark::State& st) {
  openMenu(1);
  GdiDC* dc = pDC;
  static const char* const rows[15] = {"Set Networks",   "View Status",      "View Diags",     "View Battery Status",
                                       "View I/O Slots", "View Protocols",   "Set Fkeys Mode", "Set Serial Ports",
                                       "Set Time/Date",  "Set Beeper",       "Set Screen",     "Removable Media",
                                       "Fail-Safe System", "Clone Unit",     ""};
  struct Key {
    int x, y, w;
    const char* label;
  };
  // Columns start 59 apart and keys are 53 wide, which leaves a gap of 6; Enter spans two columns,
  // 53 + 6 + 53 = 112. A null label selects a triangle instead of text.
  static const Key keys[16] = {{532, 65, 53, nullptr},   {473, 92, 53, nullptr},   {591, 92, 53, nullptr},
                               {532, 119, 53, nullptr},  {473, 173, 53, "Esc"},    {532, 173, 112, "Enter"},
                               {473, 227, 53, "1"},      {532, 227, 53, "2"},      {591, 227, 53, "3"},
                               {473, 281, 53, "4"},      {532, 281, 53, "5"},      {591, 281, 53, "6"},
                               {473, 335, 53, "7"},      {532, 335, 53, "8"},      {591, 335, 53, "9"},
                               {532, 389, 53, "0"}};
  GdiRect all = {0, 0, 0x7FFF, 0x7FFF};
  for (auto _ : st) {
    // Clip, pen, fill, font and alignment are all set before their first use in a round, so
    // nothing left over from the previous round affects the drawing.
    GDI_SetClipRect(dc, &all, nullptr);
    GDI_SetPen(dc, 1, 1, 0);
    GDI_SetFillColor(dc, 0xC638);
    GDI_Rectangle(dc, 125, 17, 675, 463);
    GdiRect box{125, 17, 675, 463};
    UTIL_ShadeRect(dc, &box, 0xFFDF, 0x7BEF, 1);
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, 0x003F);
    GDI_Rectangle(dc, 129, 21, 671, 56);
    GDI_SelectFont(dc, 32, nullptr, nullptr);
    GDI_SetTextAlign(dc, GDI_TA_CENTER);
    text(dc, 400, 26, "System Menu", 0xFFDF, GDI_NONE);
    GDI_SelectFont(dc, 1, nullptr, nullptr);
    GDI_SetTextAlign(dc, GDI_TA_RIGHT);
    UTIL_3DEtch(dc, GdiRect{461, 61, 525, 86}, 0xFFDF, 0x7BEF);
    text(dc, 519, 65, "OK", 0, GDI_NONE);
    UTIL_3DEtch(dc, GdiRect{592, 61, 656, 86}, 0xFFDF, 0x7BEF);
    text(dc, 650, 65, "RUN", 0, GDI_NONE);
    GDI_SelectFont(dc, 32, nullptr, nullptr);
    GDI_SetTextAlign(dc, GDI_TA_CENTER);
    for (const Key& k : keys) {
      GDI_SetPen(dc, 1, 2, 0);
      // Set for each key, because the label of the key before left the fill at GDI_NONE.
      GDI_SetFillColor(dc, 0xFFDF);
      GDI_Rectangle(dc, k.x, k.y, k.x + k.w, k.y + 48);
      GdiRect r{static_cast<int16_t>(k.x), static_cast<int16_t>(k.y), static_cast<int16_t>(k.x + k.w),
                static_cast<int16_t>(k.y + 48)};
      UTIL_ShadeRect(dc, &r, 0xFFDF, 0x7BEF, 1);
      GDI_SetPen(dc, 1, 2, 0);
      // Half the width centres the label under GDI_TA_CENTER: Enter is drawn at 532 + 56 = 588.
      if (k.label) text(dc, k.x + k.w / 2, k.y + 12, k.label, 0, GDI_NONE);
      else triangle(dc, k.x + k.w / 2, k.y + 24, 12, static_cast<int>(&k - keys));
    }
    GDI_SetTextAlign(dc, GDI_TA_LEFT);
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, 0xFFDF);
    GDI_Rectangle(dc, 130, 61, 452, 458);
    GDI_SetPen(dc, 1, 1, 0);
    GDI_Rectangle(dc, 434, 61, 452, 458);
    GDI_Rectangle(dc, 434, 61, 452, 79);
    GDI_Rectangle(dc, 434, 440, 452, 458);
    // The arrows sit in the middle of their 18-pixel boxes: (434 + 452) / 2 = 443 and (61 + 79) /
    // 2 = 70.
    triangle(dc, 443, 70, 4, 0);
    triangle(dc, 443, 449, 4, 1);
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, 0);
    GDI_Rectangle(dc, 435, 79, 451, 417);
    for (int r = 0; r < 15; ++r) {
      // Row 0 is written light on dark and leaves the fill at 0, so the fill is restored before
      // each row's rectangle. The 15 rows of 25 pixels run from y 73 to 448, inside the list
      // frame.
      GDI_SetFillColor(dc, 0xFFDF);
      GDI_Rectangle(dc, 131, 73 + 25 * r, 434, 98 + 25 * r);
      text(dc, 134, 73 + 25 * r, rows[r], r == 0 ? 0xFFDF : 0, r == 0 ? 0 : 0xFFDF);
    }
    GDI_SetFillColor(dc, 0x07E0);
    GDI_Ellipse(dc, 465, 65, 482, 82);
    GDI_SetFillColor(dc, 0x7BEF);
    GDI_Ellipse(dc, 596, 65, 613, 82);
    benchmark::ClobberMemory();
  }
}

// A pass of the status page when its values are due and one changed: the
// menu's update reads every value, then paints the one that changed.
void BM_OneValuePass(benchmark::State& st) {
  openMenu(5);
  ObjControlBlock& b = doTbl[0];
  uint16_t scan = 0;
  for (auto _ : st) {
    // Stays within 0 to 999 and differs from the round before even at the wrap from 999 to 0, so
    // there is a new value to find each time.
    SysReg(6) = ++scan % 1000;
    // Moves the tick on by 15 without waiting for real time; the cast wraps it at 16 bits, so
    // 65530 becomes 9.
    sysTic = static_cast<uint16_t>(sysTic + 15);
    uint16_t r = b.Signal(b.definition, b.record, OBJ_SIG_UPDATE, 0);
    // Without OBJ_RES_CHANGED the round times the update alone and paints nothing.
    if (r & OBJ_RES_CHANGED) b.Paint(b.definition, b.record, OBJ_PART_DYNAMIC);
    benchmark::ClobberMemory();
  }
}

// All three report in microseconds, so the printed times can be divided directly.
BENCHMARK(BM_MenuPaint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectDraw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneValuePass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
