// Indicators and controls:
// - OBJM_Update of a page of 100 lamps, 50 bars and 10 meters where a tenth of
//   their registers change before every pass, next to a full repaint of the
//   same page in the same run (target: under 20 % of the repaint);
// - the note pad's "Save" (the pad's area copied into the note store), next
//   to a row-by-row memcpy of the same area out of the page (target 1.2x).
// Prints figures; never a pass/fail.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/run/main_loop.h"
#include "devices/key_queue.h"
#include "graphics/gdi_dc.h"
#include "hmi/objects/note.h"
#include "hmi/objects/objdef.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "support/devroot.h"
#include "support/gfx.h"
#include "support/screen_pgm.h"
#include "support/tables.h"

namespace {

using screens::Def;

constexpr uint16_t LITE = 7, BAR = 4, METER = 9, NOTE = 15;
constexpr uint16_t kWhite = 0xFFDF, kBlack = 0, kGreen = 0x07E0, kRed = 0xF800, kBlue = 0x001F, kGrey = 0x8410;
constexpr int kLamps = 100, kBars = 50, kMeters = 10;
constexpr uint16_t kLampReg = 3000, kBarReg = 3200, kMeterReg = 3300, kNoteReg = 3400;

uint16_t regBit(uint16_t word) { return static_cast<uint16_t>(1024 + 16 * word); }
int16_t s16(int v) { return static_cast<int16_t>(v); }

// 0: the indicator page; 1: the note pad page.
int g_loaded = -1;

void setUp(int which) {
  static bool ready = false;
  if (!ready) {
    BenchDisplay();
    pMem3DC = GDI_CreateDC(0, 5);
    PGM_InitRunCtrl();
    OBJM_Init();
    ready = true;
  }
  if (g_loaded == which) return;
  screens::Program p;
  screens::Page page;
  page.colour = kWhite;
  if (which == 0) {
    // Lamps in a 20 x 5 grid across the top, bars below, meters at the foot.
    for (int i = 0; i < kLamps; ++i) {
      int x = 5 + (i % 20) * 39, y = 5 + (i / 20) * 39;
      page.objects.push_back(Def(LITE, 1, {s16(x), s16(y), s16(x + 33), s16(y + 33)})
                                 .u16(18, kGrey).u16(20, kBlack).u16(32, kGreen).u16(34, kRed)
                                 .u16(36, regBit(static_cast<uint16_t>(kLampReg + i))).u8(38, 0x41).u16(40, 5));
    }
    for (int i = 0; i < kBars; ++i) {
      int x = 5 + (i % 10) * 79, y = 205 + (i / 10) * 28;
      page.objects.push_back(Def(BAR, 1, {s16(x), s16(y), s16(x + 74), s16(y + 22)})
                                 .u16(18, kWhite).u16(20, kBlack).u16(32, kBlue)
                                 .u16(34, regBit(static_cast<uint16_t>(kBarReg + i))).u8(36, 16)
                                 .u32(40, 0).u32(44, 100));
    }
    for (int i = 0; i < kMeters; ++i) {
      int x = 5 + i * 79, y = 350;
      page.objects.push_back(Def(METER, 1, {s16(x), s16(y), s16(x + 74), s16(y + 124)})
                                 .u16(18, kWhite).u16(20, kBlack).u16(32, kRed)
                                 .u16(34, regBit(static_cast<uint16_t>(kMeterReg + i))).u8(36, 16)
                                 .u32(40, 0).u32(44, 100));
    }
  } else {
    page.objects.push_back(Def(NOTE, 0x4001, {10, 10, 509, 209}).u16(18, kWhite).u16(20, kBlack)
                               .u16(36, regBit(kNoteReg)).u8(38, 0x41));
  }
  p.pages = {page};
  tables::App app;
  app.screen = screens::Build(p);
  tables::Install(app);
  PGM_Create(1);
  PGM_state = PGM_INIT;
  for (int i = 0; i < 3; ++i) PGM_TheLoop();
  if (PGM_state != PGM_RUNNING || num_dobjs != static_cast<int>(page.objects.size())) std::abort();
  g_loaded = which;
}

// A tenth of the registers change before every pass: 10 lamps, 5 bars and
// one meter, a different set each time.
void changeTenth(int round) {
  for (int k = 0; k < kLamps / 10; ++k) plc_reg[kLampReg + (round * 10 + k) % kLamps] ^= 1;
  for (int k = 0; k < kBars / 10; ++k) {
    uint16_t& v = plc_reg[kBarReg + (round * 5 + k) % kBars];
    v = static_cast<uint16_t>((v + 37) % 101);
  }
  uint16_t& m = plc_reg[kMeterReg + round % kMeters];
  m = static_cast<uint16_t>((m + 29) % 101);
}

void BM_UpdateTenthChanged(benchmark::State& st) {
  setUp(0);
  OBJM_Update(pDC);
  int round = 0;
  for (auto _ : st) {
    changeTenth(round++);
    OBJM_Update(pDC);
  }
  st.counters["objects"] = num_dobjs;
}
BENCHMARK(BM_UpdateTenthChanged)->Unit(benchmark::kMicrosecond);

void BM_RepaintWholePage(benchmark::State& st) {
  setUp(0);
  for (auto _ : st) OBJM_PaintPage();
  st.counters["objects"] = num_dobjs;
}
BENCHMARK(BM_RepaintWholePage)->Unit(benchmark::kMicrosecond);

// The pad's press on "Save" (x 399-498 of its button strip), then its release.
void BM_NoteSave(benchmark::State& st) {
  setUp(1);
  ObjControlBlock& pad = doTbl[0];
  const uint32_t at = 450u << 16 | 180u;
  for (auto _ : st) {
    pad.Signal(pad.definition, pad.record, OBJ_SIG_PRESS, at);
    pad.Signal(pad.definition, pad.record, OBJ_SIG_RELEASE, at);
  }
}
BENCHMARK(BM_NoteSave)->Unit(benchmark::kMicrosecond);

// The same area (the pad's drawing area, 498 x 148 pixels) copied row by row.
void BM_MemcpyNoteArea(benchmark::State& st) {
  setUp(1);
  static std::vector<uint16_t> store(800 * 480);
  const int w = 498, h = 148, stride = pDC->bounds.right + 1;
  for (auto _ : st) {
    for (int y = 0; y < h; ++y)
      std::memcpy(&store[static_cast<size_t>(y) * w], pDC->pixels + static_cast<size_t>(11 + y) * stride + 11,
                  static_cast<size_t>(w) * 2);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyNoteArea)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
