// Screen-object type METER: analogue meter. A drawn dial with a needle placed
// by a fixed-point sine, or a stored bitmap dial with a triangular needle.
// Display-only.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "core/regs/reg_link.h"
#include "graphics/gdi_arc.h"
#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/util.h"
#include "hmi/objects/types.h"
#include "hmi/pgm.h"

namespace {

// Shows a register value as a needle on a dial, which is either drawn from lines and arcs or taken
// from a stored bitmap. METER_Create chooses the face from the definition, computes its geometry
// into MeterData and sets the bitmap flag that steers the other calls. On an update METER_Signal
// applies the control register, reads the value and stores the next needle end in nx, ny.
// METER_Paint makes that the current end in px, py and draws it. Keeping the two ends apart lets
// the drawn dial erase the old needle first.
constexpr int kPanel = 18, kLine = 20, kLabel = 22, kAlign = 26, kFont = 27, kTicks = 29, kNeedle = 32, kReg = 34,
              kWidth = 36, kNumFont = 37, kOptions = 38, kMin = 40, kMax = 44, kAlternates = 56;
constexpr uint32_t kAttrNumbers = 0x0010, kAttrLabel = 0x0800;
constexpr uint16_t kOptTrailer = 0x0020;
constexpr uint32_t kTrailer = 20;     // face trailer at the end of the definition
constexpr uint32_t kStoredHead = 6;   // bytes stored before a bitmap's pixel data
// Angles are counted in units of which 325 make a right angle. The sweep runs from 75 to 575,
// which leaves 75 units, about 21 degrees, free at either end of the half turn.
constexpr int kSweepStart = 75, kSweep = 500, kHalfTurn = 650, kRightAngle = 325;

struct MeterData {
  ObjData head;
  GdiRect label;
  GdiColor needle;
  RCB* reg;
  RCB* control;
  // Value the needle end was last computed for; an equal reading is skipped unless the update is
  // forced.
  int32_t last;
  int16_t radius, length, tick, y42, hub, cx, cy, nx, ny, px, py;
  uint8_t bitmap;
  GdiDIB dib;
  GdiRect dial;
};

int16_t s16(int v) { return static_cast<int16_t>(v); }
// The drawn dial takes its limits from the low 16 bits, signed, so 0x0000FFF6 reads as -10; the
// bitmap dial uses the full 32 bits.
int lo16(const uint8_t* def, int offset) { return static_cast<int16_t>(ObjDef_Dword(def, offset) & 0xFFFF); }
// 65,536 x sin(x x 90 / 325 degrees) for 0 <= x <= 325.
int METER_Sine(int x) { return (x * (x * x * (-34) + 10197665) + 0x4000) >> 15; }
int scaled(int r, int sine) { return (r * sine + 0x8000) >> 16; }

// Face trailer offset, or 0 when the definition has none.
uint32_t trailer(const uint8_t* def) {
  // The option bit and the own-length attribute must both be set, as the trailer is found by
  // counting back from the stored length.
  if (!(ObjDef_Word(def, kOptions) & kOptTrailer) || !(ObjDef_Attr(def) & OA_OWN_LENGTH)) return 0;
  uint32_t len = ObjDef_Word(def, OD_LENGTH);
  return len >= OD_HEAD + kTrailer ? len - kTrailer : 0;
}

void drawNeedle(GdiDC* dc, const MeterData* m, GdiColor colour) {
  GDI_SetPen(dc, 1, 1, colour);
  GDI_MoveTo(dc, m->cx, m->cy);
  GDI_LineTo(dc, m->px, m->py);
}

// Needle end of the drawn dial for a position 0..500 along the sweep.
void drawnEnd(const MeterData* m, int p, int* x, int* y) {
  // The right half is mirrored onto the left, so the sine sees angles of 325 or less. With a
  // needle of 100, position 0 is angle 75 and ends 94 left and 35 up; position 250 is angle 325
  // and points straight up; position 500 folds from 575 back to 75 and ends 94 right.
  int a = p + kSweepStart;
  bool right = a > kRightAngle;
  if (right) a = kHalfTurn - a;
  int dx = scaled(m->length, METER_Sine(kRightAngle - a)), dy = scaled(m->length, METER_Sine(a));
  *x = right ? m->cx + dx : m->cx - dx;
  *y = m->cy - dy;
}

// Needle end of the bitmap dial: the value's share of the span over a half
// turn from the left horizontal, computed in 64 bits so wide spans do not wrap.
void bitmapEnd(const uint8_t* def, const MeterData* m, int32_t value, int* x, int* y) {
  int64_t lo = static_cast<int32_t>(ObjDef_Dword(def, kMin)), hi = static_cast<int32_t>(ObjDef_Dword(def, kMax));
  double degrees = 180.0;
  if (hi != lo) {
    // Values beyond the limits are held at the ends. With limits 0 and 200, a value of 50 gives
    // 225 degrees, which points up and left because y grows downwards. Equal limits skip the
    // division and leave the needle flat to the left.
    int64_t q = value < lo ? 0 : value > hi ? (hi - lo) * 100 : (value - lo) * 100;
    degrees = static_cast<double>(q) / static_cast<double>(hi - lo) * 180.0 / 100.0 + 180.0;
  }
  double rad = degrees * M_PI / 180.0;
  double len = 0.88 * ((m->dial.right - m->dial.left) / 2.0);
  *x = static_cast<int>(m->cx + len * std::cos(rad));
  *y = static_cast<int>(m->cy + len * std::sin(rad));
}

// Returns false when the trailer does not ask for a bitmap, and Create then lays out the drawn
// dial. Unusable pixel data still returns true: the dial geometry is set, and Paint leaves out the
// picture.
bool createBitmapFace(const uint8_t* def, MeterData* m, uint32_t tr) {
  if (!(ObjDef_Word(def, tr + 4) & 1)) return false;
  GdiRect o = ObjDef_Rect(def);
  int l = o.left, t = o.top, r = o.right + 1, b = o.bottom + 1;
  m->bitmap = 1;
  m->dib = GdiDIB{};
  m->dib.width = s16(r - l);
  m->dib.height = s16(b - t);
  uint8_t bpp = ObjDef_Byte(def, tr + 10);
  m->dib.bitsPerPixel = bpp;
  int w = m->dib.width;
  m->dib.bytesPerRow = s16(bpp == 16 ? w * 2 : bpp == 8 ? w : (w + 1) / 2);
  m->dib.xOrigin = ObjDef_Word(def, tr + 8);
  uint32_t off = ObjDef_Dword(def, tr + 12);
  const uint8_t* data = PGM_Bitmap(off, 1);
  // The packing byte and the length are read from the six bytes in front of the pixels, so data
  // must lie at least that far into the bitmap store.
  if (data && (bpp == 16 || bpp == 8 || bpp == 4) && pPGM_Bitmaps &&
      data - pPGM_Bitmaps >= static_cast<std::ptrdiff_t>(kStoredHead)) {
    m->dib.packing = data[-static_cast<int>(kStoredHead)];
    m->dib.packedLength = static_cast<int32_t>(
        std::min<uint32_t>(UTIL_GetDword(data - 4), std::min<uint32_t>(PGM_BitmapRoom(off), 0x7FFFFFFF)));
    m->dib.data = data;
    m->dib.dataRoom = static_cast<int32_t>(std::min<uint32_t>(PGM_BitmapRoom(off), 0x7FFFFFFF));
  }
  // Inner dial: the square (or wide box) of the upper five sixths, its mirror
  // below, less a margin; the needle turns about its middle.
  int bb = b - (b - t) / 6, h0 = bb - t, ww = r - l;
  GdiRect box = {s16(l), s16(t), s16(r), s16(bb)};
  if (ww < h0) {
    box.top = s16(bb - ww);
    h0 = ww;
  }
  // An object 240 by 120 at the origin has bb = 100 and r0 = 100, so the box becomes 20 to 220
  // across and, once mirrored, 0 to 200 down. The margins of 5 and 190 / 25 = 7 leave 32 to 208 by
  // 12 to 188, with the pivot at 120, 100.
  int r0 = std::min(h0, ww / 2);
  GDI_DeflateRect(&box, static_cast<int>((ww - 2.0 * r0) / 2), static_cast<int>((h0 - r0) / 2.0));
  box.bottom = s16(2 * box.bottom - box.top);
  GDI_DeflateRect(&box, 5, 5);
  int d = (box.bottom - box.top) / 25;
  GDI_DeflateRect(&box, d, d);
  m->dial = box;
  m->cx = s16((box.left + box.right) / 2);
  m->cy = s16((box.top + box.bottom) / 2);
  m->head.value = o;
  return true;
}

}  // namespace

const uint32_t METER_RecSize = sizeof(MeterData);

uint32_t METER_Create(uint8_t* def, ObjData* rec) {
  MeterData* m = reinterpret_cast<MeterData*>(rec);
  GdiRect o = ObjDef_Rect(def);
  int l = o.left, t = o.top, r = o.right + 1, b = o.bottom + 1;
  uint32_t attr = ObjDef_Attr(def);
  m->bitmap = 0;
  m->dib = GdiDIB{};
  m->dial = {};
  m->last = 0;
  m->needle = ObjDef_Word(def, kNeedle);
  uint32_t tr = trailer(def);
  if (!tr || !createBitmapFace(def, m, tr)) {
    int e = t;
    const void* text = PGM_Text(ObjDef_Dword(def, kLabel));
    m->label = {s16(l + 4), s16(t + 4), s16(r - 5), s16(b - 5)};
    if ((attr & kAttrLabel) && text) {
      int height = 0;
      GDI_SelectFont(rec->dc, ObjDef_Byte(def, kFont), nullptr, &height);
      e = t + 4 + UTIL_StringLines(text) * height;
    }
    // The pivot sits a sixth of the free height above the bottom edge. In a tall meter the dial is
    // limited to half the width and moved down: 100 by 200 without a label gives hw = 50 and mm =
    // 167, then a shift of 23 puts the top at 140 and the pivot at 190. That yields a radius of 46
    // and a needle of 43.
    int hw = (r - l) / 2, mm = b - (b - e) / 6;
    if (mm - e > hw) {
      int e1 = mm - hw, s = (b - e1) - (6 * hw + 2) / 5;
      e = e1 + s;
      mm += s;
    }
    m->label.bottom = s16(e);
    m->cx = s16(l + hw);
    m->cy = s16(mm);
    // A dial with no room (a label taller than the meter, a meter of a few
    // pixels) has radius 0: a negative one would turn the scale inside out
    // and divide by zero in the tick slopes.
    int R = std::max((mm - e) - (mm - e) / 16 - 1, 0);
    m->radius = s16(R);
    m->length = s16(R > 40 ? R - 3 : R < 9 ? R : R - 2);
    m->tick = s16(R / 16 + 1);
    m->y42 = s16((b - 1) - (b - mm) * 3 / 2);
    m->hub = s16(std::max(((b - mm) * 3 / 2) / 4, 1));
    rec->value = {s16(m->cx - m->length), s16(m->cy - m->length), s16(m->cx + m->length), s16(m->y42 - 1)};
  }
  // Until the first update computes an end, the needle has no length.
  m->px = m->nx = m->cx;
  m->py = m->ny = m->cy;
  m->reg = ObjDef_Word(def, kReg) ? SYS_LinkReg(ObjDef_Word(def, kReg), ObjDef_Byte(def, kWidth)) : nullptr;
  m->control = ObjDef_Word(def, OD_CTRL) ? SYS_LinkReg(ObjDef_Word(def, OD_CTRL), 16) : nullptr;
  rec->state = attr & OA_VISIBLE ? OS_VISIBLE : 0;
  // With no panel colour there is nothing to erase the old needle with, so Signal also asks for a
  // redraw when the needle moves.
  if (ObjDef_Word(def, kPanel) == GDI_NONE) rec->state |= OS_TRANSPARENT;
  return sizeof(MeterData);
}

void METER_Paint(uint8_t* def, ObjData* rec, int parts) {
  MeterData* m = reinterpret_cast<MeterData*>(rec);
  GdiDC* dc = rec->dc;
  GdiRect o = ObjDef_Rect(def);
  int l = o.left, t = o.top, r = o.right + 1, b = o.bottom + 1;
  GdiColor panel = ObjDef_Word(def, kPanel), line = ObjDef_Word(def, kLine);
  if (m->bitmap) {
    GdiRect obj = {s16(l), s16(t), s16(r), s16(b)}, old;
    ObjDef_ClipWithin(dc, &obj, &old);
    // The picture is written again even for the dynamic part alone, which removes the previous
    // needle.
    if (m->dib.data) GDI_WriteDIB(dc, l, t, m->dib.width, m->dib.height, &m->dib, 0, 0);
    GDI_SetClipRect(dc, &old, nullptr);
    if (!(parts & OBJ_PART_DYNAMIC)) return;
    m->px = m->nx, m->py = m->ny;
    GdiPoint tri[] = {{s16(m->cx + 1), s16(m->cy + 1)}, {s16(m->cx - 1), s16(m->cy - 1)}, {m->px, m->py}};
    GDI_SetPen(dc, 1, 2, m->needle);
    GDI_SetFillColor(dc, m->needle);
    GDI_Polygon(dc, tri, 3);
    GDI_FillPolygon(dc, tri, 3);
    int hub = (m->dial.right - m->dial.left) / 20;
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, line);
    GDI_Ellipse(dc, m->cx - hub, m->cy - hub, m->cx + hub, m->cy + hub);
    return;
  }
  int cx = m->cx, cy = m->cy, R = m->radius;
  if (parts & OBJ_PART_STATIC) {
    // The dial keeps to the meter's rectangle: a label or numbers too big
    // for a small meter are cut off rather than drawn over its neighbours.
    GdiRect obj = {s16(l), s16(t), s16(r), s16(b)}, old;
    ObjDef_ClipWithin(dc, &obj, &old);
    uint32_t attr = ObjDef_Attr(def);
    GDI_SetPen(dc, 1, 1, line);
    GDI_SetFillColor(dc, panel);
    int c = (r - l) / 12;
    if (c < 2) GDI_Rectangle(dc, l, t, r, b);
    else GDI_RoundRect(dc, l, t, r, b, c, c);
    GDI_SetTextColor(dc, line);
    GDI_SetFillColor(dc, GDI_NONE);
    const void* text = PGM_Text(ObjDef_Dword(def, kLabel));
    if ((attr & kAttrLabel) && text) {
      GDI_SelectFont(dc, ObjDef_Byte(def, kFont), nullptr, nullptr);
      GDI_RectTextOut(dc, ObjDef_Byte(def, kAlign), &m->label, text);
    }
    // 0xF096 and the 0x5977 below are METER_Sine(250) and METER_Sine(75), the two components of
    // the sweep's end. They must change together with kSweepStart, or the arc no longer meets the
    // outer ticks.
    int dxe = (R * 0xF096 + 0x8000) >> 16;
    if (attr & kAttrNumbers) {
      GDI_SelectFont(dc, ObjDef_Byte(def, kNumFont), nullptr, nullptr);
      // One-line texts: the line count comes first.
      char lo[9] = {1}, hi[9] = {1};
      std::snprintf(lo + 1, sizeof lo - 1, "%d", lo16(def, kMin));
      std::snprintf(hi + 1, sizeof hi - 1, "%d", lo16(def, kMax));
      GdiRect a = {s16(cx - dxe), m->y42, s16(cx), s16(b)}, z = {s16(cx), m->y42, s16(cx + dxe), s16(b)};
      GDI_RectByteTextOut(dc, 0x21, &a, lo + 1);
      GDI_RectByteTextOut(dc, 0x22, &z, hi + 1);
    }
    int ya = cy - ((R * 0x5977 + 0x8000) >> 16);
    GDI_Arc(dc, cx - R, cy - R, cx + R + 1, cy + R + 1, cx + dxe, ya, cx - dxe, ya);
    int n = ObjDef_Byte(def, kTicks);
    // Ticks are drawn as mirrored pairs, so half the count is enough: 5 ticks give angles 75, 200
    // and 325, the last being the middle. A single tick never reaches the division by n - 1.
    for (int i = 0; n > 0 && i < (n + 1) / 2; ++i) {
      if (i > 0 && n <= 1) break;
      int x = kSweepStart + (i ? i * kSweep / (n - 1) : 0);
      int dy = scaled(R, METER_Sine(x)), dx = scaled(R, METER_Sine(kRightAngle - x)), ex, ey;
      // The larger component gets the full tick length and the other follows the slope, which also
      // keeps the divisor from being 0 in the first branch. With radius 46 the outermost tick has
      // dx = 43 and dy = 16, so ex = 3 and ey = 1.
      if (dy < dx) {
        ex = m->tick, ey = m->tick * dy / dx;
      } else {
        ex = dx ? std::max(m->tick * dx / dy, 1) : 0, ey = m->tick;
      }
      int inner = i == 0 ? dx - 1 : dx;
      GDI_MoveTo(dc, cx - (dx + ex), cy - (dy + ey));
      GDI_LineTo(dc, cx - inner, cy - dy);
      GDI_MoveTo(dc, cx + dx + ex, cy - (dy + ey));
      GDI_LineTo(dc, cx + inner, cy - dy);
    }
    GDI_MoveTo(dc, l, m->y42);
    GDI_LineTo(dc, r, m->y42);
    if (m->hub == 1) {
      GDI_SetPixel(dc, cx, cy, line);
    } else {
      GDI_SetPen(dc, 0, 1, GDI_NONE);
      GDI_SetFillColor(dc, line);
      GDI_Ellipse(dc, cx + 1 - m->hub, cy + 1 - m->hub, cx + m->hub, cy + m->hub);
    }
    GDI_SetClipRect(dc, &old, nullptr);
  }
  if (!(parts & OBJ_PART_DYNAMIC)) return;
  // The old needle must be painted over before px, py take the new end, since drawNeedle draws to
  // px, py.
  if (panel != GDI_NONE) drawNeedle(dc, m, panel);
  m->px = m->nx, m->py = m->ny;
  drawNeedle(dc, m, m->needle);
}

uint16_t METER_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  if (code != OBJ_SIG_UPDATE) return 0;
  MeterData* m = reinterpret_cast<MeterData*>(rec);
  uint16_t r = 0;
  bool forced = arg == 1;
  if (m->control) {
    int colour;
    uint32_t attr = OBJ_ControlRule(def, m->control, &colour);
    if (colour >= 0) {
      // Rule 0 selects the normal needle colour and higher ones the alternates, two bytes apart:
      // rule 3 reads offset 60. A negative rule leaves the colour as it is.
      GdiColor c = ObjDef_Word(def, colour == 0 ? kNeedle : kAlternates + 2 * (colour - 1));
      if (c != m->needle) {
        m->needle = c;
        r |= OBJ_RES_CHANGED;
      }
    }
    bool shown = rec->state & OS_VISIBLE;
    // A hidden meter returns without reading its value; the forced update on showing it again
    // makes up for that.
    if (!(attr & OA_VISIBLE)) {
      if (shown) {
        rec->state &= static_cast<uint16_t>(~OS_VISIBLE);
        r |= OBJ_RES_HIDE | OBJ_RES_CHANGED;
      }
      return r;
    }
    if (!shown) {
      rec->state |= OS_VISIBLE;
      r |= OBJ_RES_SHOW | OBJ_RES_CHANGED;
      forced = true;
    }
  }
  int32_t value = 0;
  SYS_ReadReg(&value, m->reg, 4);
  if (!forced && value == m->last) return r;
  m->last = value;
  int x, y;
  if (m->bitmap) {
    bitmapEnd(def, m, value, &x, &y);
  } else {
    int p = UTIL_U16Scale(value, ObjDef_Byte(def, kWidth), lo16(def, kMax), lo16(def, kMin), kSweep);
    drawnEnd(m, p, &x, &y);
  }
  m->nx = s16(x), m->ny = s16(y);
  // Compared with the end on the screen, so a value change too small to move the needle by a pixel
  // asks for no repaint.
  if (forced || m->nx != m->px || m->ny != m->py) {
    r |= OBJ_RES_CHANGED;
    if (ObjDef_Word(def, kPanel) == GDI_NONE) r |= OBJ_RES_REDRAW;
  }
  return r;
}

void METER_Destroy(uint8_t*, ObjData*) {}
