// The media browser's and the clone screen's shared record, listing,
// passwords and dynamic painter.
#include "sysscreens/browser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/base/run_state.h"
#include "core/files/cf_api.h"
#include "graphics/display.h"
#include "core/services/tic_step.h"
#include "core/services/timer.h"
#include "data/fld.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/util.h"
#include "graphics/widgets.h"
#include "hmi/objects/objdef.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "sysscreens/sysdraw.h"

// One record serves both screens: clone picks the key table and the wording, and MB_Layout sets
// the rest back when a screen opens.
MediaBrowserData This_Data;
// BuildFilespec joins these: cwdname is the start directory, pathname the folder opened below it,
// and filespec receives the finished pattern.
char filespec[MB_PATH], cwdname[MB_PATH], pathname[MB_PATH];
uint8_t SIFile[80];
// Holds the scrambled form made by MB_PasswordKey, not the number typed. It means something only
// while fLogin is 1.
uint32_t password;
uint8_t fLogin, fCurrent, fBadPswd;
CfmDirReq dirParm;
KeypadClient Kp_Data;

namespace {

MediaBrowserData& d = This_Data;

constexpr GdiColor kFace = 0xC638, kInk = 0x0000, kPaper = 0xFFDF, kShadow = 0x7BEF, kBlue = 0x003F,
                   kRed = 0xF820, kSelected = 0xFFEC;
constexpr int kFont = 32, kTitleHeight = 35, kScroll = 18;
constexpr int kKeyY = 415, kKeyH = 60;
// Counts of sysTic: a held arrow key repeats after 100 ticks and then at 10, and MB_Refresh leaves
// the medium alone for the first 100 ticks after a listing was requested.
constexpr uint16_t kFirstRepeat = 100, kNextRepeat = 10, kRefreshTicks = 100;
// 30000 counts are 3 seconds and 3000 are 0.3 seconds; MB_Marquee uses them for its rests and for
// each one-character step.
constexpr uint32_t kMarqueeHold = 30000, kMarqueeStep = 3000;  // 100-microsecond counts
// Mixed into a typed password before it is compared, so changing it would make the passwords in
// existing records stop matching.
constexpr uint32_t kScramble = 0x05B1E7C4u;

// x counts from the window's left edge; the vertical place is the same for all keys and comes from
// kKeyY and kKeyH.
struct Key {
  int x, w;
  uint8_t code;
  const char* label;  // lines split by '\n'; null for a symbol
  int symbol;         // 0 up, 1 down, 2 Enter
};
// The position in the table is the key's index in keyState, g_keysDrawn and pressedKey, so
// reordering the keys moves their states too. The last key ends at 561 + 74 = 635, which leaves 15
// pixels to the edge of the 650-pixel window.
const Key kBrowserKeys[MB_KEYS] = {
    {15, 74, MBK_SELECT, nullptr, 2},      {93, 74, MBK_UP, nullptr, 0},           {171, 74, MBK_DOWN, nullptr, 1},
    {249, 74, MBK_DELETE, "Del", -1},      {327, 74, MBK_DELETE_ALL, "Del\nAll", -1}, {405, 74, MBK_FORMAT, "For\nmat", -1},
    {483, 74, MBK_SAVE, "Save\nPgm", -1},  {561, 74, MBK_ESCAPE, "Esc", -1}};
const Key kCloneKeys[5] = {{15, 115, 1, "Load\nClone", -1},
                           {140, 115, MBK_SAVE, "Make\nClone", -1},
                           {265, 115, MBK_DOWN, nullptr, 1},
                           {390, 115, MBK_UP, nullptr, 0},
                           {515, 115, MBK_ESCAPE, "Esc", -1}};

int keyCount() { return d.clone ? 5 : MB_KEYS; }
const Key& keyOf(int i) { return d.clone ? kCloneKeys[i] : kBrowserKeys[i]; }

// Drawing and touch both take the rectangle from here, in screen coordinates, so a key is hit
// exactly where it is seen.
GdiRect keyRect(int i) {
  const Key& k = keyOf(i);
  int x = d.thisObj.left + k.x, y = d.thisObj.top + kKeyY;
  return SYSD_Rect(x, y, x + k.w, y + kKeyH);
}

// Rows whose drawing is out of date.
uint64_t g_dirty;
// The state each key was last painted in. MB_RepaintAll puts 0xFF here as a mark for not painted
// yet, which makes drawKeys paint the key whatever its state.
uint8_t g_keysDrawn[MB_KEYS];
// The numbers last painted on the space line; paintListing compares them with d.parm, so the line
// is redrawn only when they differ or the whole listing is.
uint32_t g_freeDrawn, g_totalDrawn;
// The message code the listing box was last painted for, 0 for a normal listing; -1 forces a full
// repaint.
int32_t g_shownDrawn;
// True while the clock's face is on the screen, so that paintBusy has to move only the hand.
bool g_busyWasDrawn;

// One bit per row, so rows from 64 on cannot be marked; paintListing stops at the same limit.
void markRow(int r) {
  if (r >= 0 && r < 64) g_dirty |= uint64_t{1} << r;
}
void markAll() { g_dirty = ~uint64_t{0}; }

void fill(GdiDC* dc, int l, int t, int r, int b, GdiColor c) {
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  GDI_SetFillColor(dc, c);
  GDI_Rectangle(dc, l, t, r, b);
}

void frame(GdiDC* dc, const GdiRect& r, GdiColor face) {
  GDI_SetPen(dc, 1, 1, kInk);
  GDI_SetFillColor(dc, face);
  GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
}

void text(GdiDC* dc, int flags, const GdiRect& r, const char* s, GdiColor ink) {
  GDI_SelectFont(dc, kFont, nullptr, nullptr);
  GDI_SetTextColor(dc, ink);
  GDI_SetFillColor(dc, GDI_NONE);
  SYSD_Text(dc, flags, r, s);
}

// A text at (x, y) in black, left-aligned.
void textAt(GdiDC* dc, int x, int y, const char* s) {
  GDI_SetTextColor(dc, kInk);
  GDI_SetFillColor(dc, GDI_NONE);
  GDI_SetTextAlign(dc, GDI_TA_LEFT);
  GDI_ByteTextOut(dc, x, y, s);
}

// ---- listing ----

uint32_t fingerprint() {
  // An FNV-1a hash seeded with the entry count. MB_Listed compares it with the previous listing's
  // to see whether a periodic refresh changed anything, so each field that a row shows has to be
  // mixed in.
  uint32_t h = 2166136261u ^ d.count;
  auto mix = [&](const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 16777619u;
  };
  // The count is what the file layer reported and may exceed the table, hence the second bound.
  for (uint32_t i = 0; i < d.count && i < CFM_DIR_ENTRIES; ++i) {
    const CfmDirEntry* e = pEntryTbl[i];
    if (!e) continue;
    mix(e->name, std::strlen(e->name));
    mix(e->ext, std::strlen(e->ext));
    mix(&e->attributes, 1);
    mix(&e->time, 2);
    mix(&e->date, 2);
    mix(&e->size, 4);
  }
  return h;
}

// The entry's full name: name, and a point and the extension when there is one.
void fullName(const CfmDirEntry* e, char* out, size_t room) {
  if (e->ext[0]) std::snprintf(out, room, "%s.%s", e->name, e->ext);
  else std::snprintf(out, room, "%s", e->name);
}

// ---- painting ----

void drawKey(GdiDC* dc, int i, int state) {
  if (state == KEY_HIDDEN) return;
  const Key& k = keyOf(i);
  GdiRect r = keyRect(i);
  GdiColor ink = state == KEY_DISABLED ? kShadow : kInk;
  // The disabled outline is unfilled and lies one pixel inside the key, so the face is filled
  // first; otherwise the border and shading of the raised key would show through.
  if (state == KEY_DISABLED) {
    fill(dc, r.left, r.top, r.right, r.bottom, kFace);
    GDI_SetPen(dc, 1, 1, kShadow);
    GDI_SetFillColor(dc, GDI_NONE);
    GDI_Rectangle(dc, r.left + 1, r.top + 1, r.right - 1, r.bottom - 1);
  } else {
    GDI_SetPen(dc, 1, 2, kInk);
    GDI_SetFillColor(dc, kFace);
    GDI_Rectangle(dc, r.left, r.top, r.right, r.bottom);
    GdiRect in = SYSD_Rect(r.left + 2, r.top + 2, r.right - 2, r.bottom - 2);
    bool down = state == KEY_PRESSED;
    // Light above and shadow below makes the key look raised; swapping the two makes it look
    // pressed.
    UTIL_ShadeRect(dc, &in, down ? kShadow : kPaper, down ? kPaper : kShadow, 0);
  }
  int w = r.right - r.left, h = r.bottom - r.top;
  if (!k.label) {
    GDI_SetPen(dc, 1, 2, ink);
    if (k.symbol == 0) SymUp(dc, r.left, r.top, w, h, 2);
    else if (k.symbol == 1) SymDn(dc, r.left, r.top, w, h, 2);
    else SymCR(dc, r.left, r.top, w, h);
    return;
  }
  const char* nl = std::strchr(k.label, '\n');
  if (!nl) {
    // One line: centred (the clone screen's 15 pixels below the key's top).
    GdiRect t = d.clone ? SYSD_Rect(r.left, r.top + 15, r.right, r.bottom) : r;
    text(dc, d.clone ? 0x14 : 0x24, t, k.label, ink);
    return;
  }
  char top[16];
  std::snprintf(top, sizeof top, "%.*s", static_cast<int>(nl - k.label), k.label);
  // Lines centred on a third of the height from the top and from the bottom.
  text(dc, 0x24, SYSD_Rect(r.left, r.top, r.right, r.top + 2 * h / 3), top, ink);
  // On a 60-pixel key the two bands run from 0 to 40 and from 20 to 60, which centres the lines at
  // 20 and 40. The pointer nl + 1 skips the line break.
  text(dc, 0x24, SYSD_Rect(r.left, r.top + h / 3, r.right, r.bottom), nl + 1, ink);
}

// The state a key is drawn in now.
uint8_t keyShownImpl(int i) {
  uint8_t base = d.keyState[i];
  if (base == KEY_HIDDEN) return base;
  uint8_t code = keyOf(i).code;
  // Without a listing most keys have nothing to act on. Escape stays usable so the screen can be
  // left. Save stays usable on a readable but empty medium, and Format, in the browser, unless the
  // medium's status is 2 to 7.
  if (code != MBK_ESCAPE && d.listFailed) {
    const int st = d.parm.status;
    bool usable;
    if (d.clone) usable = code == MBK_SAVE && d.shown == CFM_LIST_EMPTY && st == 0;
    else usable = (code == MBK_FORMAT && !(st >= 2 && st <= 7)) || (code == MBK_SAVE && d.shown == CFM_LIST_EMPTY && st == 0);
    if (!usable) return KEY_DISABLED;
  }
  // Pressed is laid over a raised key only, so a key disabled above does not look pressed even
  // while it is held.
  if (base == KEY_RAISED && d.pressed && d.pressedKey == i) return KEY_PRESSED;
  return base;
}

// With all false, only keys whose state differs from the one last painted are drawn, which spares
// the others a flicker on each pass.
void drawKeys(GdiDC* dc, bool all) {
  for (int i = 0; i < keyCount(); ++i) {
    uint8_t s = keyShownImpl(i);
    if (all || s != g_keysDrawn[i]) drawKey(dc, i, s);
    g_keysDrawn[i] = s;
  }
}

// The message box with its title strip; returns the area under the strip.
GdiRect messageBox(GdiDC* dc, GdiColor strip, const char* title) {
  GdiRect b = d.box;
  GdiRect bar = SYSD_Rect(b.left + 4, b.top + 4, b.right - 4, b.top + 4 + kTitleHeight);
  SYSD_TitledBox(dc, SYSD_Rect(b.left, b.top, b.right - 1, b.bottom - 1), kFace, kInk,
                 SYSD_Rect(bar.left, bar.top, bar.right - 1, bar.bottom - 1), strip, kPaper, kFont);
  SYSD_Text(dc, 0x24, bar, title);
  // Tells paintListing that the box covers part of the listing, which must then be painted again
  // as a whole.
  d.boxShown = 1;
  // The three box buttons share one top edge, so stopping 4 pixels above the middle one also
  // clears the left and right ones.
  return SYSD_Rect(b.left + 4, bar.bottom + 4, b.right - 4, d.middle.top - 4);
}

void boxButton(GdiDC* dc, const GdiRect& r, const char* label) {
  frame(dc, r, kFace);
  SYSD_Raised(dc, SYSD_Rect(r.left + 1, r.top + 1, r.right - 2, r.bottom - 2), kFace);
  text(dc, 0x24, r, label, kInk);
}

// The wording follows the pending request. For a deletion it also depends on the selected entry,
// so the selection must not move while the box is open.
const char* confirmTitle() {
  switch (d.request) {
    case RQ_DELETE: {
      const CfmDirEntry* e = MB_Selected();
      return e && (e->attributes & CFM_ENTRY_DIRECTORY) ? "Delete Directory" : "Delete File";
    }
    case RQ_DELETE_ALL: return "Delete ALL Files";
    case RQ_FORMAT: return "Format Flash Card";
    case RQ_SELECT: return "Select File";
    case RQ_VIEW: return "View Bitmap";
    case RQ_SECURITY: return d.clone ? "Load Clone" : "Load Application";
    case RQ_SAVE: return d.clone ? "Make Clone" : "Save Application";
    default: return "";
  }
}

void paintConfirm(GdiDC* dc) {
  GdiRect body = messageBox(dc, kBlue, confirmTitle());
  text(dc, 0x14, body, "Are You Sure?", kInk);
  boxButton(dc, d.left, d.clone ? "Yes" : "Ok");
  boxButton(dc, d.right, d.clone ? "No" : "Cancel");
}

void paintError(GdiDC* dc) {
  char msg[64];
  MakeErrStr(d.result, msg);
  GdiRect body = messageBox(dc, kRed, "Media Error");
  // In an automatic load the error gets a second line, so the message moves from the middle of the
  // body to its top.
  if (Sys_AutoLoad == 1) {
    text(dc, 0x14, body, msg, kInk);
    text(dc, 0x04, body, "AUTO-LOAD-RUN SEQUENCE FAILED", kInk);
  } else {
    text(dc, 0x24, body, msg, kInk);
  }
  boxButton(dc, d.middle, "Ok");
}

// The busy clock in the middle of the listing box; the hand steps clockwise.
void paintBusy(GdiDC* dc) {
  int cx = (d.list.left + d.list.right) / 2, cy = (d.list.top + d.list.bottom) / 2;
  int l = cx - 40, t = cy - 40, r = cx + 40, b = cy + 40;
  // The face is painted once per wait; later calls change only the hand, so the clock does not
  // flicker. paintListing clears the flag.
  if (!g_busyWasDrawn) {
    fill(dc, l, t, r, b, kPaper);
    GDI_SetPen(dc, 1, 1, kInk);
    GDI_SetFillColor(dc, kFace);
    GDI_Ellipse(dc, l + 10, t + 10, r - 10, b - 10);
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, kPaper);
    GDI_Ellipse(dc, l + 13, t + 13, r - 13, b - 13);
    g_busyWasDrawn = true;
  }
  static const int kHand[8][2] = {{0, -26}, {17, -17}, {26, 0}, {17, 17}, {0, 26}, {-17, 17}, {-26, 0}, {-17, -17}};
  // Adding 7 modulo 8 gives the position before this one: at step 3 the hand at (26, 0) is erased
  // and the one at (17, 17) drawn. At step 0 nothing is there yet and erasing does no harm.
  const int* old = kHand[(d.busyStep + 7) % 8];
  GDI_SetPen(dc, 1, 2, kPaper);
  GDI_MoveTo(dc, cx, cy);
  GDI_LineTo(dc, cx + old[0], cy + old[1]);
  GDI_SetPen(dc, 1, 2, kInk);
  // The short fixed hand is drawn anew each time, because erasing the long hand at (-26, 0) wipes
  // it out. It must therefore follow the erasing.
  GDI_MoveTo(dc, cx, cy);
  GDI_LineTo(dc, cx - 15, cy);
  const int* now = kHand[d.busyStep % 8];
  GDI_MoveTo(dc, cx, cy);
  GDI_LineTo(dc, cx + now[0], cy + now[1]);
  d.busyDrawn = 1;
}

void paintScrollBar(GdiDC* dc) {
  SYSD_ScrollBar(dc, d.list.right - 1 - kScroll, d.list.top + 1, d.list.bottom - 1, static_cast<int>(d.first), d.rows,
                 static_cast<int>(d.count), kPaper, kInk);
}

void paintRow(GdiDC* dc, int r) {
  const int top = d.list.top + 1 + r * d.rowHeight;
  const int right = d.list.right - 1 - (d.scrollShown ? kScroll : 0);
  const uint32_t i = d.first + static_cast<uint32_t>(r);
  const bool selected = r == d.sel && i < d.count;
  // The background comes before the checks below, so a row past the last entry is left blank
  // instead of keeping an old name.
  fill(dc, d.list.left + 1, top, right, top + d.rowHeight, selected ? kSelected : kPaper);
  if (i >= d.count) return;
  const CfmDirEntry* e = pEntryTbl[i];
  if (!e) return;
  GDI_SelectFont(dc, kFont, nullptr, nullptr);
  const int x = d.list.left + 3, cw = d.charWidth;
  // A marker entry, put where the table ran out of memory; it has no name, size or date to show.
  if (e->attributes == CFM_ENTRY_CUT) {
    textAt(dc, x, top, "<Unable to display remaining - out of memory>");
    return;
  }
  char col[32];
  // The columns are character cells: name at 0, extension at 8, size or <DIR> at 11, date at 22
  // and time at 30. Longer names are cut here and can be read in full in the file bar.
  std::snprintf(col, sizeof col, "%.8s", e->name);
  textAt(dc, x, top, col);
  if (e->ext[0]) {
    std::snprintf(col, sizeof col, ".%.3s", e->ext);
    textAt(dc, x + 8 * cw, top, col);
  }
  if (e->attributes & CFM_ENTRY_DIRECTORY) std::snprintf(col, sizeof col, "<DIR>");
  else std::snprintf(col, sizeof col, "%10u", static_cast<unsigned>(e->size));
  textAt(dc, x + 11 * cw, top, col);
  // The date is in the packed DOS form: years since 1980 from bit 9, month from bit 5, day in the
  // low five bits. 0x586F holds 44, 3 and 15 and prints as 03-15-24, since (44 + 80) % 100 is 24.
  std::snprintf(col, sizeof col, "%02d-%02d-%02d", (e->date >> 5) & 15, e->date & 31, ((e->date >> 9) + 80) % 100);
  textAt(dc, x + 22 * cw, top, col);
  // The hour lies in the top five bits and the minutes in the six below. Hours 0 and 12 both print
  // as 12, with a and p telling them apart; 13:05 prints as 1:05p.
  int hour = e->time >> 11;
  std::snprintf(col, sizeof col, "% 2d:%02d%c", hour % 12 == 0 ? 12 : hour % 12, (e->time >> 5) & 63,
                hour < 12 ? 'a' : 'p');
  textAt(dc, x + 30 * cw, top, col);
}

void paintFileBar(GdiDC* dc) {
  const GdiRect& f = d.fileBar;
  fill(dc, f.left, f.top, f.right, f.bottom, kPaper);
  // Noted before the early return, so a bar left blank for want of a selection also counts as
  // painted and is not cleared again on each pass.
  d.marqueeShown = d.marqueeOffset;
  const CfmDirEntry* e = MB_Selected();
  if (!e || d.shown || e->attributes == CFM_ENTRY_CUT) return;
  char name[300];
  fullName(e, name, sizeof name);
  int n = static_cast<int>(std::strlen(name));
  // The offset may come from a longer name selected before, so it is held to where the last
  // MB_FILEBAR characters of this one fill the bar.
  int from = std::min(d.marqueeOffset, std::max(0, n - MB_FILEBAR));
  char part[MB_FILEBAR + 1];
  std::snprintf(part, sizeof part, "%.*s", MB_FILEBAR, name + from);
  GDI_SelectFont(dc, kFont, nullptr, nullptr);
  textAt(dc, f.left + 2, f.top, part);
}

void paintSpace(GdiDC* dc) {
  const GdiRect& s = d.spaceLine;
  fill(dc, s.left + 158, s.top + 2, s.left + 289, s.bottom - 2, kFace);
  fill(dc, s.left + 482, s.top + 2, s.left + 613, s.bottom - 2, kFace);
  // Remembered even when the status below leaves the fields blank; otherwise paintListing would
  // find a difference and clear them on each pass.
  g_freeDrawn = d.parm.freeKb;
  g_totalDrawn = d.parm.totalKb;
  if (d.parm.status != 0) return;
  char v[24];
  GDI_SelectFont(dc, kFont, nullptr, nullptr);
  GDI_SetTextColor(dc, kInk);
  GDI_SetFillColor(dc, GDI_NONE);
  GDI_SetTextAlign(dc, GDI_TA_RIGHT);
  std::snprintf(v, sizeof v, "%10lu", static_cast<unsigned long>(d.parm.freeKb));
  GDI_ByteTextOut(dc, s.left + 286, s.top, v);
  std::snprintf(v, sizeof v, "%10lu", static_cast<unsigned long>(d.parm.totalKb));
  GDI_ByteTextOut(dc, s.left + 610, s.top, v);
  GDI_SetTextAlign(dc, GDI_TA_LEFT);
}

void paintListing(GdiDC* dc) {
  // A message box or the clock has covered the listing, so marking single rows is not enough and
  // everything is painted again.
  if (d.boxShown || d.busyDrawn) {
    d.boxShown = 0;
    d.busyDrawn = 0;
    d.fullRepaint = 1;
  }
  g_busyWasDrawn = false;
  if (d.shown != g_shownDrawn) d.fullRepaint = 1;
  if (d.fullRepaint) {
    fill(dc, d.list.left + 1, d.list.top + 1, d.list.right - 1, d.list.bottom - 1, kPaper);
    d.scrollShown = 0;
    // No valid offset is negative, so the file bar is painted at the end of this pass.
    d.marqueeShown = -1;
    markAll();
    d.fullRepaint = 0;
    g_shownDrawn = d.shown;
    paintSpace(dc);
  }
  // Keeps long names and messages inside the frame, off the border and the rest of the window.
  GdiRect clip = SYSD_Rect(d.list.left + 1, d.list.top + 1, d.list.right - 1, d.list.bottom - 1);
  GDI_SetClipRect(dc, &clip, nullptr);
  if (d.shown) {
    if (g_dirty) {
      char msg[64];
      MakeErrStr(d.shown, msg);
      GDI_SelectFont(dc, kFont, nullptr, nullptr);
      textAt(dc, d.list.left + 2, d.list.top + 2, msg);
    }
  } else {
    const bool bar = d.count > static_cast<uint32_t>(d.rows);
    if (bar) {
      // When the bar appears the rows become narrower, so all of them are redrawn to their new
      // right edge.
      if (!d.scrollShown) markAll();
      d.scrollShown = 1;
      if (g_dirty) paintScrollBar(dc);
    } else if (d.scrollShown) {
      // The strip the bar leaves is cleared, and the rows are then redrawn at full width.
      fill(dc, d.list.right - 1 - kScroll, d.list.top + 1, d.list.right - 1, d.list.bottom - 1, kPaper);
      d.scrollShown = 0;
      markAll();
    }
    for (int r = 0; r < d.rows && r < 64; ++r)
      if (g_dirty >> r & 1u) paintRow(dc, r);
  }
  g_dirty = 0;
  // The clip is opened to the whole coordinate range again, because the file bar and the space
  // line painted next lie outside the list.
  GdiRect all = {0, 0, 0x7FFF, 0x7FFF};
  GDI_SetClipRect(dc, &all, nullptr);
  if (d.marqueeShown != d.marqueeOffset) paintFileBar(dc);
  if (g_freeDrawn != d.parm.freeKb || g_totalDrawn != d.parm.totalKb) paintSpace(dc);
}

// The text starts after the first byte; prompt() skips it in both forms.
const char* kPass1 = "\x01" "Enter Password for Current PGM";
const char* kPass2 = "\x01" "Enter Password for New PGM";
// Static, because Kp_Data.title still points here after prompt() has returned. A lead word, the
// text and its end must fit in 40 words, so a prompt may have at most 38 characters.
uint16_t pass1Text[40], pass2Text[40];
char tbuf[64];

const void* prompt(bool current) {
  const char* t = current ? kPass1 : kPass2;
  // With a Unicode program the prompt is widened to 16 bits per character; otherwise the byte
  // string is used as it is.
  if (!PGM_UnicodePresent) return t + 1;
  uint16_t* w = current ? pass1Text : pass2Text;
  size_t n = std::strlen(t + 1);
  w[0] = 1;
  for (size_t i = 0; i <= n; ++i) w[1 + i] = static_cast<uint8_t>(t[1 + i]);
  return w + 1;
}

}  // namespace

// ---- layout and listing ----

void MB_Layout(bool clone) {
  GdiDC* dc = pDC;
  const int W = VDR_ScreenWidth(), H = VDR_ScreenHeight();
  // Cell sizes used when there is no drawing context to measure the font with.
  int h = 16, cw = 8;
  if (dc) {
    GDI_SelectFont(dc, kFont, nullptr, &h);
    GDI_GetTextnWidth(dc, "X", &cw, 1);
  }
  d.clone = clone ? 1 : 0;
  d.rowHeight = h > 0 ? h : 16;
  d.charWidth = cw > 0 ? cw : 8;
  d.thisObj = SYSD_Rect(W / 2 - 325, H / 2 - 240, W / 2 + 325, H / 2 + 240);
  const GdiRect& w = d.thisObj;
  d.title = SYSD_Rect(w.left + 4, w.top + 4, w.right - 4, w.top + 4 + kTitleHeight);
  // The list takes the height left by the title, two text lines and the keys. With 16-pixel rows
  // the browser's list runs from 49 to 480 - 90 - 32 = 358 below the window's top, which gives
  // (309 - 2) / 16 = 19 rows.
  d.list = SYSD_Rect(w.left + 15, w.top + 49, w.right - 15, w.bottom - (clone ? 100 : 90) - 2 * d.rowHeight);
  d.rows = std::max(1, (d.list.bottom - d.list.top - 2) / d.rowHeight);
  d.fileBar = SYSD_Rect(w.left + 15, d.list.bottom + 10, w.right - 15, d.list.bottom + 10 + d.rowHeight);
  // The row height cancels out: the space line ends 410 pixels down in the browser and 400 in the
  // clone screen, above the keys at 415 for any font.
  d.spaceLine = SYSD_Rect(w.left + 15, d.list.bottom + d.rowHeight + 20, w.right - 15, d.list.bottom + 2 * d.rowHeight + 20);
  d.box = SYSD_Rect(W / 2 - 195, H / 2 - 80, W / 2 + 195, H / 2 + 80);
  const int bb = d.box.bottom - 26, bt = bb - 41;
  d.left = SYSD_Rect(d.box.left + 39, bt, d.box.left + 170, bb);
  d.middle = SYSD_Rect(W / 2 - 65, bt, W / 2 + 66, bb);
  d.right = SYSD_Rect(d.box.right - 170, bt, d.box.right - 39, bb);
  d.state = MB_START;
  d.request = RQ_NONE;
  d.result = d.shown = 0;
  d.count = d.first = 0;
  d.sel = 0;
  d.listFailed = 0;
  d.pressedKey = -1;
  d.pressed = 0;
  d.pendingKey = 0;
  d.refresh = d.busy = d.busyStep = 0;
  d.listSum = 0;
  d.marqueeOffset = 0;
  d.marqueeSel = -1;
  d.parm = CfmMediaParm{};
  // The slot is read here but not set, so it has to be chosen before the layout is made.
  d.parm.selector = d.slot;
  std::fill(std::begin(d.keyState), std::end(d.keyState), KEY_RAISED);
  MB_RepaintAll();
}

// Paints nothing itself. It sets the records of what was last drawn to values that force a redraw,
// and the next Dynamic_Paint does the work. Needed whenever something else has drawn over the
// window.
void MB_RepaintAll() {
  d.fullRepaint = 1;
  d.boxShown = d.busyDrawn = 0;
  d.marqueeShown = -1;
  g_shownDrawn = -1;
  std::fill(std::begin(g_keysDrawn), std::end(g_keysDrawn), 0xFF);
  markAll();
}

// Joins start directory, opened folder and entry: "\A", "B" and an entry C with extension D give
// "\A\B\C.D", and a null entry gives "\A\B\*.*". Returns 0 and leaves out untouched when the
// result would not fit in MB_PATH with its end.
int BuildFilespec(char* out, const CfmDirEntry* entry, int withStart) {
  char buf[MB_PATH * 2 + 300];
  size_t n = 0;
  auto put = [&](const char* s, size_t max) {
    size_t k = std::min(std::strlen(s), max);
    std::memcpy(buf + n, s, k);
    n += k;
  };
  auto sep = [&](const char* part) {
    size_t k = std::strlen(part);
    // A part that already ends in a backslash, such as the root, gets no second one.
    if (k && part[k - 1] != '\\') buf[n++] = '\\';
  };
  if (withStart && cwdname[0]) {
    put(cwdname, MB_PATH);
    sep(cwdname);
  }
  if (pathname[0]) {
    put(pathname, MB_PATH);
    sep(pathname);
  }
  if (entry) {
    put(entry->name, 255);
    if (entry->ext[0]) {
      buf[n++] = '.';
      put(entry->ext, 255);
    }
  } else {
    put("*.*", 3);
  }
  if (n > MB_PATH - 1) return 0;
  std::memcpy(out, buf, n);
  out[n] = 0;
  return 1;
}

// Lists nothing itself: it leaves an RQ_LIST request, which MB_RequestStep has issued once the
// file layer is free and whose result goes to MB_Listed. A path too long or a medium with an error
// status ends at once in MB_LIST with its code shown.
void UpdateDir() {
  d.fullRepaint = 1;
  if (!BuildFilespec(filespec, nullptr, 1)) {
    d.shown = MB_PATH_TOO_LONG;
    d.listFailed = 1;
    d.count = 0;
    d.state = MB_LIST;
    return;
  }
  if (d.parm.status != 0) {
    d.shown = d.parm.status;
    d.listFailed = 1;
    d.count = 0;
    d.state = MB_LIST;
    return;
  }
  d.request = RQ_LIST;
  d.state = MB_REQUEST;
  d.busyPeriod = 30;
  d.lastList = sysTic;
  // Keeps the old listing on the screen; Dynamic_Paint shows the clock only once MB_Busy has set
  // this flag.
  d.busy = 0;
}

// Null while a message is shown instead of a listing or when there are no entries, so callers must
// test the result.
const CfmDirEntry* MB_Selected() {
  uint32_t i = d.first + static_cast<uint32_t>(d.sel);
  return d.shown == 0 && i < d.count && i < CFM_DIR_ENTRIES ? pEntryTbl[i] : nullptr;
}

// The selected entry is first + sel. The cursor moves within the window until it meets an edge,
// then the window scrolls under it: with 10 rows, first 0 and sel 9, a step down makes first 1 and
// leaves sel at 9, so entry 10 is selected.
void MB_Move(int dir) {
  if (d.shown || d.count == 0) return;
  uint32_t i = d.first + static_cast<uint32_t>(d.sel);
  if (dir < 0) {
    if (i == 0) return;
    if (d.sel > 0) {
      markRow(d.sel);
      markRow(--d.sel);
    } else {
      --d.first;
      markAll();
    }
  } else {
    if (i + 1 >= d.count) return;
    if (d.sel < d.rows - 1) {
      // Two rows change, the one losing the highlight and the one gaining it; scrolling changes
      // them all.
      markRow(d.sel);
      markRow(++d.sel);
    } else {
      ++d.first;
      markAll();
    }
  }
}

uint16_t MB_TouchList(int x, int y) {
  const int right = d.list.right - 1 - (d.scrollShown ? kScroll : 0);
  // The frame and, when shown, the scroll bar do not count as rows.
  if (x < d.list.left + 1 || x >= right || y < d.list.top + 1 || y >= d.list.bottom - 1) return 0;
  int r = (y - d.list.top - 1) / d.rowHeight;
  // The space below the last entry is no target, so the selection stays on a real entry.
  if (d.shown || r >= d.rows || d.first + static_cast<uint32_t>(r) >= d.count) return 0;
  markRow(d.sel);
  d.sel = r;
  markRow(r);
  TCH_Beep(BEEP_CLICK);
  return OBJ_RES_CHANGED;
}

// Finds disabled keys too; whether a key may act is for the caller to decide, as MB_TouchListOrKey
// does.
int MB_KeyAt(int x, int y) {
  for (int i = 0; i < keyCount(); ++i) {
    GdiRect r = keyRect(i);
    if (d.keyState[i] != KEY_HIDDEN && GDI_PtInRect(&r, x, y)) return i;
  }
  return -1;
}

uint8_t MB_KeyShown(int key) { return key >= 0 && key < keyCount() ? keyShownImpl(key) : KEY_HIDDEN; }

uint8_t MB_KeyCode(int key) { return key >= 0 && key < keyCount() ? keyOf(key).code : 0; }

uint8_t MB_Repeat() {
  // Also keeps the index of -1, which means no key, away from the key table.
  if (!d.pressed || d.pressedKey < 0) return 0;
  uint8_t code = keyOf(d.pressedKey).code;
  if (code != MBK_UP && code != MBK_DOWN) return 0;
  if (!Tic_StepDue(&d.repeatStart, d.repeatPeriod, kNextRepeat)) return 0;
  // The first repeat waits for the long period set by MB_Press; from then on the short one applies
  // for as long as the key is held.
  d.repeatPeriod = kNextRepeat;
  TCH_Beep(BEEP_CLICK);
  return code;
}

// Carries out nothing: the code waits in pendingKey, and the repeat timing starts from this
// moment.
void MB_Press(int key, uint8_t code) {
  d.pressedKey = static_cast<int8_t>(key);
  d.pressed = 1;
  d.repeatStart = sysTic;
  d.repeatPeriod = kFirstRepeat;
  d.pendingKey = code;
}

bool MB_Refresh() {
  // The 16-bit cast keeps the difference right when the counter wraps: from 65500 to 20 is 56
  // ticks, not a negative number.
  if (static_cast<uint16_t>(sysTic - d.lastList) <= kRefreshTicks) return false;
  d.parm.selector = d.slot;
  if (!CFM_GetParm(&d.parm)) return false;
  d.refresh = 1;
  int32_t before = d.shown;
  UpdateDir();
  // The listing is drawn again only when it changes.
  if (d.state == MB_LIST && d.shown == before) d.fullRepaint = 0;
  // UpdateDir asks for a full repaint, which would make the list flicker at each refresh. It is
  // withdrawn here, and MB_Listed asks again if the new listing differs.
  if (d.state == MB_REQUEST) d.fullRepaint = 0;
  return true;
}

void MB_Listed(int32_t result) {
  // The folder opened is gone (the file layer finds no such path, or
  // nothing in it): the start directory is listed again, where the keys
  // work, instead of its error for good.
  if (d.refresh && (result == CFM_LIST_NO_MATCH || result == CF_NO_FILE) && pathname[0]) {
    // With the folder cleared the test above cannot succeed a second time, so a start directory
    // that fails as well ends in its error and not in a loop.
    pathname[0] = 0;
    d.first = 0;
    d.sel = 0;
    UpdateDir();
    return;
  }
  d.refresh = 0;
  d.state = MB_LIST;
  if (result == 0) {
    const uint32_t n = dirParm.count;
    // Pulled back onto an entry when shorter than what the rows point at:
    // also after a medium pulled while scrolled (its status listed no entries).
    {
      // Keeps the same entry selected where it still exists. With 10 rows, first 20 and sel 3, a
      // listing of 25 gives first 15 and sel 8, still entry 23. With 22 entries first becomes 12
      // and sel 11, and the next check pulls sel back to 9, the last entry.
      uint32_t maxFirst = n > static_cast<uint32_t>(d.rows) ? n - static_cast<uint32_t>(d.rows) : 0;
      if (d.first > maxFirst) {
        d.sel += static_cast<int>(d.first - maxFirst);
        d.first = maxFirst;
      }
      if (d.first + static_cast<uint32_t>(d.sel) >= n) d.sel = n ? static_cast<int>(n - 1 - d.first) : 0;
    }
    // Must come before fingerprint(), which reads the count from the record.
    d.count = n;
    uint32_t sum = fingerprint();
    if (sum != d.listSum || d.listFailed || d.shown) d.fullRepaint = 1;
    d.listSum = sum;
    d.listFailed = 0;
    d.shown = 0;
  } else {
    d.count = 0;
    d.listFailed = 1;
    // Nothing found at the root means an empty medium, not a failed search. keyShownImpl relies on
    // this code to leave Save usable.
    if (result == CFM_LIST_NO_MATCH && !pathname[0] && !cwdname[0]) result = CFM_LIST_EMPTY;
    if (d.shown != result) d.fullRepaint = 1;
    d.shown = result;
    d.listSum = 0;
  }
}

void MB_BusyStart() {
  d.busy = 0;
  d.busyStep = 0;
  d.busyStart = sysTic;
  d.busyPeriod = 30;
}

// The clock appears 30 ticks after the start and moves on every 100 ticks at most, so a short
// request ends before it is seen.
uint16_t MB_Busy() {
  if (static_cast<uint16_t>(sysTic - d.busyStart) < d.busyPeriod) return 0;
  d.busyStart = sysTic;
  d.busyPeriod = 100;
  // Stepped only when the clock is already up, so that its first picture has the hand at step 0.
  if (d.busy) ++d.busyStep;
  d.busy = 1;
  return OBJ_RES_CHANGED;
}

uint16_t MB_Marquee() {
  const CfmDirEntry* e = MB_Selected();
  const int i = static_cast<int>(d.first) + d.sel;
  const uint32_t now = FPGA_GetFrt();
  if (i != d.marqueeSel) {
    d.marqueeSel = i;
    d.marqueeStart = now;
    d.marqueeOffset = 0;
    // Forces the bar to be painted for the new name even though its offset is 0 like the old
    // one's.
    d.marqueeShown = -1;
  }
  int offset = 0;
  if (e) {
    char name[300];
    fullName(e, name, sizeof name);
    // The number of characters that do not fit in the bar; 0 means the name stands still.
    const uint32_t span = static_cast<uint32_t>(std::max(0, static_cast<int>(std::strlen(name)) - MB_FILEBAR));
    const uint32_t t = now - d.marqueeStart;
    if (span && t >= kMarqueeHold) {
      // For a name 5 characters too long the text rests for 3 seconds, moves by one at 3.0 s and
      // each 0.3 s after, reaches 5 at 4.2 s, stays there until 7.5 s and then starts again at 0.
      const uint32_t s = (t - kMarqueeHold) / kMarqueeStep;
      if (s < span) {
        offset = static_cast<int>(s + 1);
      } else if (t < kMarqueeHold + span * kMarqueeStep + kMarqueeHold) {
        offset = static_cast<int>(span);
      } else {
        d.marqueeStart = now;
      }
    }
  }
  d.marqueeOffset = offset;
  return d.marqueeShown != offset ? OBJ_RES_CHANGED : 0;
}

// ---- passwords ----

void MorfKeypad(bool current) {
  // Remembered for MB_KeypadClosed: the current program's password leads to validation, the new
  // one's to loading.
  fCurrent = current ? 1 : 0;
  FldDesc& f = Kp_Data.fld;
  // The field is built from nothing each time, so no digits of an earlier entry remain in it.
  f = FldDesc{};
  f.type = FLD_PASSWORD;
  f.flags = FLDF_COUNTDOWN;
  f.len = 8;
  f.min = 0;
  f.max = 0xFFFFFFFFu;
  tbuf[0] = 0;
  f.text = tbuf;
  f.textSize = sizeof tbuf;
  Kp_Data.text = tbuf;
  Kp_Data.title = prompt(current);
  Kp_Data.caretWidth = 1;
  Kp_Data.head.state = 0;
  FLD_NumUpdate(&f, 0, 1);
  OBJM_MorfObj(13, &Kp_Data);
}

uint16_t MB_PasswordKey(uint8_t key, bool* cancelled) {
  uint32_t v = 0;
  switch (FLD_NumEdit(&Kp_Data.fld, &v, key)) {
    case FLDR_COMMITTED:
      // Means that a number was entered, not that it is right; MB_KeypadClosed makes the
      // comparison.
      fLogin = 1;
      // The 16-bit halves change places before the mixing: 0x000004D2 becomes 0x04D20000 and is
      // then combined with kScramble.
      password = (v << 16 | v >> 16) ^ kScramble;
      return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
    case FLDR_CANCELLED:
      fLogin = 0;
      if (cancelled) *cancelled = true;
      return OBJ_RES_CHANGED | OBJ_RES_RELEASE;
    case FLDR_CHANGED: return OBJ_RES_CHANGED;
    default: return 0;
  }
}

bool MB_Protected(const uint8_t* record) { return UTIL_GetWord(record) & 1u; }

// The record holds one password at offset 4 and three more in 24-byte groups from offset 8. A
// group counts only when bit 0 of its dword at offset 20 is set: the first password is at 8 and
// its flag at 28. The last flag ends at byte 80, so the record must be that long.
bool MB_PasswordMatches(const uint8_t* record, uint32_t scrambled) {
  if (UTIL_GetDword(record + 4) == scrambled) return true;
  for (int k = 0; k < 3; ++k)
    if ((UTIL_GetDword(record + 28 + 24 * k) & 1u) && UTIL_GetDword(record + 8 + 24 * k) == scrambled) return true;
  return false;
}

// Returns false and changes nothing while the request block is in use, so the caller can try again
// later.
bool MB_Queue(uint16_t request, uint32_t op, uintptr_t a1, uintptr_t a2) {
  if (!CFM_IsBlkReady(pDirCFCB)) return false;
  d.request = request;
  CFM_LoadReq(pDirCFCB, d.slot, op, a1, a2);
  MB_BusyStart();
  return true;
}

bool MB_QueueRequest(const char* path) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(path);
  switch (d.request) {
    case RQ_LIST:
      // The pattern with the drive of the medium listed.
      dirParm = CfmDirReq{0, path, static_cast<uint8_t>(pathname[0] ? 1 : 0)};
      // The number of entries comes back in dirParm, where MB_Listed reads it, so it has to
      // outlive this call.
      return MB_Queue(RQ_LIST, CFM_OP_LIST, reinterpret_cast<uintptr_t>(&dirParm), 0);
    case RQ_SECURITY:
      // A login from an earlier program must not count for the one whose header is now read.
      fLogin = 0;
      return MB_Queue(RQ_SECURITY, CFM_OP_PGM_HEADER, reinterpret_cast<uintptr_t>(SIFile), 0);
    case RQ_VALIDATE: return MB_Queue(RQ_VALIDATE, CFM_OP_PGM_VALIDATE, p, reinterpret_cast<uintptr_t>(SIFile));
    case RQ_LOAD: return MB_Queue(RQ_LOAD, CFM_OP_PGM_LOAD, 0, 0);
    case RQ_RELEASE: return MB_Queue(RQ_RELEASE, CFM_OP_PGM_RELEASE, 0, 0);
    case RQ_SAVE: return MB_Queue(RQ_SAVE, CFM_OP_PGM_SAVE, p, 0);
    // The other requests are not queued here; false tells the caller that nothing was started.
    default: return false;
  }
}

uint16_t MB_RequestStep(void (*issue)(), uint16_t (*done)(int32_t)) {
  if (d.state == MB_REQUEST) {
    // The request is dropped before it is issued and the listing returns.
    if (removeSafe) {
      d.state = MB_LIST;
      d.fullRepaint = 1;
      return OBJ_RES_CHANGED;
    }
    if (!CFM_IsBlkReady(pDirCFCB)) return MB_Busy();
    // The state is not advanced here, so issue must move it on from MB_REQUEST; otherwise the same
    // request would be issued again.
    issue();
    return OBJ_RES_CHANGED;
  }
  int32_t r = 0;
  if (CFM_PollReq(pDirCFCB, &r) == CFM_PENDING) return MB_Busy();
  // Set before done runs, because done may choose another state: MB_Listed goes back to MB_REQUEST
  // when it falls back to the start directory.
  d.state = MB_LIST;
  return done(r);
}

uint16_t MB_TouchListOrKey(ObjData* rec, int x, int y) {
  if (uint16_t r = MB_TouchList(x, y)) return r;
  const int k = MB_KeyAt(x, y);
  if (k < 0 || d.keyState[k] != KEY_RAISED) return 0;
  const uint8_t code = MB_KeyCode(k);
  // Escape works in any state, even during a request, which is cancelled before the object gets
  // back the state saved in savedState.
  if (code == MBK_ESCAPE) {
    TCH_Beep(BEEP_CLICK);
    CFM_CancelReq(pDirCFCB);
    rec->state = d.savedState;
    return OBJ_RES_RELEASE;
  }
  // While a request runs or a box is open the other keys are ignored, and so are keys disabled by
  // a failed listing.
  if (d.state != MB_LIST || keyShownImpl(k) == KEY_DISABLED) return 0;
  TCH_Beep(BEEP_CLICK);
  MB_Press(k, code);
  return OBJ_RES_CHANGED;
}

uint16_t MB_KeypadClosed(uint8_t* accepted) {
  // The keypad has covered the window, so nothing recorded as drawn can be relied on.
  MB_RepaintAll();
  // A cancelled entry and a wrong password both end in RQ_RELEASE, told apart by fBadPswd. A match
  // goes on to validation or loading.
  if (!fLogin) {
    fBadPswd = 0;
    d.request = RQ_RELEASE;
  } else if (MB_PasswordMatches(SIFile, password)) {
    if (accepted) *accepted = 1;
    d.request = fCurrent ? RQ_VALIDATE : RQ_LOAD;
  } else {
    fBadPswd = 1;
    d.request = RQ_RELEASE;
  }
  d.state = MB_REQUEST;
  MB_BusyStart();
  return OBJ_RES_CHANGED | OBJ_RES_FOCUS;
}

// ---- painting ----

void MB_StaticPaint(GdiDC* dc, const void* ownTitle, int titleFont, const char* title) {
  const GdiRect& w = d.thisObj;
  SYSD_TitledBox(dc, SYSD_Rect(w.left, w.top, w.right - 1, w.bottom - 1), kFace, kInk,
                 SYSD_Rect(d.title.left, d.title.top, d.title.right - 1, d.title.bottom - 1), kBlue, kPaper, kFont);
  if (ownTitle) {
    // The button's own title: its first line in its font, cut to the bar.
    int cw = 0;
    GDI_SelectFont(dc, titleFont, &cw, nullptr);
    uint16_t line[260];
    // Two characters are kept free at the ends: a 642-pixel bar and a 10-pixel font allow 642 / 10
    // - 2 = 62. The bound of 250 keeps the text within line, also when the font has no fixed
    // width.
    int limit = cw > 0 ? std::min((d.title.right - d.title.left) / cw - 2, 250) : 250;
    const void* body = UTIL_LimitMultiStr(line, ownTitle, 1, std::max(limit, 1));
    GDI_SetTextColor(dc, kPaper);
    GDI_SetFillColor(dc, GDI_NONE);
    GDI_RectTextOut(dc, 0x24, &d.title, body);
  } else {
    SYSD_Text(dc, 0x24, d.title, title);
  }
  frame(dc, d.list, kPaper);
  GdiRect fb = d.fileBar;
  fill(dc, fb.left, fb.top, fb.right, fb.bottom, kPaper);
  const GdiRect& s = d.spaceLine;
  text(dc, 0x21, SYSD_Rect(s.left, s.top, s.left + 156, s.bottom), "Free Kbytes:", kInk);
  text(dc, 0x21, SYSD_Rect(s.left + 310, s.top, s.left + 480, s.bottom), "Total Kbytes:", kInk);
  for (int x : {156, 480}) {
    // The sunken frames for the two numbers, 134 pixels wide. paintSpace clears from 2 pixels
    // inside them, so the shading stays.
    GdiRect v = SYSD_Rect(s.left + x, s.top, s.left + x + 134, s.bottom);
    UTIL_ShadeRect(dc, &v, kShadow, kPaper, 0);
  }
  MB_RepaintAll();
  for (int i = 0; i < keyCount(); ++i)
    if (keyOf(i).code == MBK_ESCAPE) {
      // Escape is painted at once, so the way out is visible before the first listing. Its state
      // is recorded after MB_RepaintAll has reset the records, which spares drawKeys a second
      // painting.
      g_keysDrawn[i] = keyShownImpl(i);
      drawKey(dc, i, g_keysDrawn[i]);
    }
}

void Dynamic_Paint(GdiDC* dc, int clone, int, int) {
  drawKeys(dc, false);
  switch (d.state) {
    case MB_CONFIRM: paintConfirm(dc); break;
    case MB_ERROR:
      if (clone) DrawNotifyClone(dc);
      else paintError(dc);
      break;
    case MB_PICTURE: break;
    case MB_REQUEST:
    case MB_WAIT:
      // Until MB_Busy raises the flag a running request falls through to the listing, so quick
      // requests do not disturb the picture.
      if (d.busy) {
        paintBusy(dc);
        break;
      }
      [[fallthrough]];
    default: paintListing(dc); break;
  }
}

void DrawKeyClone(GdiDC* dc, int, int, int key, int state) { drawKey(dc, key, state); }

void DrawNotifyClone(GdiDC* dc) {
  char msg[64];
  MakeCloneStr(d.result, msg);
  // Result 3300 is titled as a status and all others as errors; the strip is red for both.
  GdiRect body = messageBox(dc, kRed, d.result == 3300 ? "Cloning Status" : "Cloning Error");
  text(dc, 0x24, body, msg, kInk);
  boxButton(dc, d.middle, "Ok");
}

void MB_ResetState() {
  d = MediaBrowserData{};
  filespec[0] = cwdname[0] = pathname[0] = 0;
  password = 0;
  fLogin = fCurrent = fBadPswd = 0;
  g_dirty = 0;
  std::memset(SIFile, 0, sizeof SIFile);
  dirParm = CfmDirReq{};
  Kp_Data = KeypadClient{};
  // These zeros are not the marks for not drawn that MB_RepaintAll sets, so it or MB_Layout has to
  // run before the next painting.
  std::memset(g_keysDrawn, 0, sizeof g_keysDrawn);
  g_freeDrawn = g_totalDrawn = 0;
  g_shownDrawn = 0;
  g_busyWasDrawn = false;
  std::memset(pass1Text, 0, sizeof pass1Text);
  std::memset(pass2Text, 0, sizeof pass2Text);
  std::memset(tbuf, 0, sizeof tbuf);
}
