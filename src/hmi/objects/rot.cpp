// Screen-object type ROT: rotary needle gauge. A needle turns about the centre
// over a configured arc, optionally over a bitmap dial with a seven-segment
// readout. Every change is an erase and repaint of the whole gauge.
#include "hmi/objects/rot.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/services/timer.h"
#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_grad.h"
#include "graphics/util.h"
#include "hmi/objects/types.h"
#include "hmi/pgm.h"

namespace {

constexpr int kNeedle = 20, kPenStyle = 26, kPenWidth = 27, kReg = 34, kWidth = 36, kOptions = 38, kMin = 40,
              kMax = 44, kStart = 56, kEnd = 60, kPercent = 64, kAlternates = 68;
constexpr uint16_t kOptAnti = 0x01, kOptTail = 0x02, kOptPercent = 0x10, kOptDial = 0x20, kOptStyle = 0x40;
// The optional trailer fills the last 56 bytes of a definition. A stored bitmap has 6 bytes ahead
// of its pixels: the packing byte at -6 and the packed length at -4. Needle-length settings from
// 1025 up are register addresses, not percentages.
constexpr uint32_t kTrailer = 56, kStoredHead = 6, kFirstAddress = 1025;
constexpr int kDialPlain = 1, kDialMetallic = 2;
enum NeedleStyle { LINE = 0, TRIANGLE = 1, WEDGE = 2 };
// kSide is 15 degrees in radians, the angle to either side of the needle at which its two rear
// corners lie.
constexpr double kTwoPi = 2 * M_PI, kSide = 0.2617994;
constexpr uint16_t kResult = OBJ_RES_REDRAW | OBJ_RES_CHANGED;

// Laid over the ObjData passed in, so head must stay first. ROT_Signal works out the angle, tip
// and length here, and ROT_Paint draws from them without reading a register.
struct RotData {
  ObjData head;
  GdiColor needle;
  int32_t last;
  float range;
  RCB* reg;
  RCB* control;
  int16_t cx, cy, tx, ty, length;
  uint8_t flash, shown;
  float angle;
  GdiDIB dib;
  int16_t r0;
  // Byte offset of the trailer within the definition. 0 means there is none, and dial, needle
  // style and readout are then off.
  uint32_t trailer;
};

int16_t s16(int v) { return static_cast<int16_t>(v); }
// Takes the low half of a double word as a signed number, so limits below zero keep their sign.
int lo16(const uint8_t* def, int offset) { return static_cast<int16_t>(ObjDef_Dword(def, offset) & 0xFFFF); }
float fieldFloat(const uint8_t* def, int offset) {
  uint32_t bits = ObjDef_Dword(def, offset);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
// A start or end angle that is not a finite number reads as 0 (12 o'clock):
// it would otherwise put the needle's tip at an undefined point off the gauge.
float angleField(const uint8_t* def, int offset) {
  float f = fieldFloat(def, offset);
  return std::isfinite(f) ? f : 0.0f;
}

// Screen point at an angle (radians clockwise from 12 o'clock) and a radius.
GdiPoint GetPoints(const RotData* d, double angle, double radius) {
  // Screen y grows downwards, hence the minus on the cosine: angle 0 gives (cx, cy - radius) and a
  // quarter turn gives (cx + radius, cy).
  double x = d->cx + radius * std::sin(angle), y = d->cy - radius * std::cos(angle);
  return {s16(static_cast<int>(x)), s16(static_cast<int>(y))};
}

// Segments lit per digit: top, upper right, lower right, bottom, lower left, upper left, middle.
constexpr uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
// Left, right, top and bottom of a segment on a grid 12 wide and 15 high, in the bit order of
// kSegments. readout scales them by W / 12 and H / 15.
constexpr double kSegRect[7][4] = {{3, 8, 1, 2},       {8.5, 9.5, 2.5, 7.5}, {8.5, 9.5, 9.5, 14.5}, {3, 8, 15, 16},
                                   {0.5, 1.5, 9.5, 14.5}, {0.5, 1.5, 2.5, 7.5}, {3, 8, 8, 9}};

void readout(GdiDC* dc, const uint8_t* def, const RotData* d, uint32_t tr, bool metallic) {
  GdiColor colour = ObjDef_Word(def, tr + 40);
  GDI_SetPen(dc, 1, 1, colour);
  GDI_SetFillColor(dc, colour);
  int R0 = d->r0, cx = d->cx, cy = d->cy;
  double x = cx - R0 / 4;
  int top, bottom;
  // An arc starting at 213 degrees or later and ending at 145 or earlier leaves the bottom of the
  // dial free, so the readout moves down there. With R0 = 100 and cy = 200 on a plain dial it
  // spans y 266 to 283, otherwise 220 to 235.
  if (angleField(def, kStart) >= 3.7175f && angleField(def, kEnd) <= 2.5307f) {
    int y0 = metallic ? static_cast<int>(cy + R0 / 2.2) : cy + R0 / 2;
    top = y0 + R0 / 6, bottom = y0 + R0 / 3;
  } else {
    int y0 = cy + R0 / 2;
    top = static_cast<int>(y0 - 0.3 * R0), bottom = static_cast<int>(y0 - 0.15 * R0);
  }
  char text[8];
  ROT_ReadoutText(static_cast<uint32_t>(d->last), text);
  // The digit box keeps 2 pixels clear above and below, and its width is 10/13 of its height: a
  // span of 17 gives H = 13 and W = 10.
  int ct = top + 2, H = bottom - top - 4, W = 10 * H / 13;
  for (size_t i = 0; text[i]; ++i) {
    // The dot itself was drawn with the digit before it, so here the pen position just moves on,
    // by half a digit's step.
    if (text[i] == '.') {
      x += 16.0 * R0 / 250;
      continue;
    }
    int cl = static_cast<int>(x), digit = text[i] - '0';
    for (int s = 0; s < 7; ++s) {
      if (!(kSegments[digit] & (1 << s))) continue;
      int l = cl + static_cast<int>(kSegRect[s][0] * W / 12), r = cl + static_cast<int>(kSegRect[s][1] * W / 12);
      int t = ct + static_cast<int>(kSegRect[s][2] * H / 15), b = ct + static_cast<int>(kSegRect[s][3] * H / 15);
      // On a small gauge a scaled segment can shrink to nothing. The lower limits keep it at least
      // one pixel wide and high.
      GDI_Rectangle(dc, l, t, std::max(r, l + 1), std::max(b, t + 1));
    }
    if (text[i + 1] == '.') {
      int l = cl + 14 * W / 12, t = ct + 14 * H / 15, r = cl + 15 * W / 12 + W / 7, b = ct + H + W / 7;
      if (r - l > 2 && b - t > 2) GDI_Ellipse(dc, l, t, r, b);
      else GDI_SetPixel(dc, l, t, colour);
    }
    x += 32.0 * R0 / 250;
  }
}

// Draws the disc over the needle's pivot with a radius that is a share of r0. The plain form uses
// the pen and fill the caller has set, so it must follow the needle's colour setup.
void hub(GdiDC* dc, const RotData* d, double share, bool metallic) {
  int e = static_cast<int>(d->r0 * share);
  if (metallic) {
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_MetallicEllipse(dc, d->cx - e, d->cy - e, d->cx + e, d->cy + e);
  } else {
    GDI_Ellipse(dc, d->cx - e, d->cy - e, d->cx + e, d->cy + e);
  }
}

}  // namespace

// Both forms fit the 8 bytes: 999 gives "999.00", six characters and the terminator, and the
// remainder by 100000 holds larger values to five digits, so 123456 gives "23456".
void ROT_ReadoutText(uint32_t value, char* out) {
  if (value < 1000) std::snprintf(out, 8, "%03u.00", static_cast<unsigned>(value));
  else std::snprintf(out, 8, "%05u", static_cast<unsigned>(value % 100000));
}

const uint32_t ROT_RecSize = sizeof(RotData);

uint32_t ROT_Create(uint8_t* def, ObjData* rec) {
  RotData* d = reinterpret_cast<RotData*>(rec);
  // Held aside because the record is cleared next, and the drawing context in it has to survive
  // that.
  GdiDC* dc = rec->dc;
  *d = RotData{};
  rec->dc = dc;
  GdiRect o = ObjDef_Rect(def);
  rec->value = o;
  int l = o.left, t = o.top, r = o.right + 1, b = o.bottom + 1;
  uint16_t opt = ObjDef_Word(def, kOptions);
  // The trailer counts only if an option asks for it and the definition carries its own length,
  // large enough for both the common head and the trailer. Otherwise the offset stays 0.
  if ((opt & (kOptDial | kOptStyle)) && (ObjDef_Attr(def) & OA_OWN_LENGTH) &&
      ObjDef_Word(def, OD_LENGTH) >= OD_HEAD + kTrailer)
    d->trailer = ObjDef_Word(def, OD_LENGTH) - kTrailer;
  if ((opt & kOptDial) && d->trailer) {
    uint32_t tr = d->trailer;
    d->dib.width = s16(r - l);
    d->dib.height = s16(b - t);
    uint8_t bpp = ObjDef_Byte(def, tr + 34);
    d->dib.bitsPerPixel = bpp;
    // Bytes per row by colour depth. At 4 bits two pixels share a byte and an odd width is rounded
    // up: 101 pixels take 51 bytes.
    d->dib.bytesPerRow = s16(bpp == 16 ? 2 * d->dib.width : bpp == 8 ? d->dib.width : (d->dib.width + 1) / 2);
    d->dib.xOrigin = ObjDef_Word(def, tr + 10);
    uint32_t off = ObjDef_Dword(def, tr + 36);
    const uint8_t* data = PGM_Bitmap(off, 1);
    // The pixels must start at least 6 bytes into the bitmap area, since the packing and length
    // are read from just before them. If a check fails, dib.data stays null and the dial is
    // painted without its picture.
    if (data && (bpp == 16 || bpp == 8 || bpp == 4) && pPGM_Bitmaps &&
        data - pPGM_Bitmaps >= static_cast<std::ptrdiff_t>(kStoredHead)) {
      d->dib.packing = data[-static_cast<int>(kStoredHead)];
      // The stored length is cut to the room left in the bitmap area and to what a signed 32-bit
      // field holds.
      d->dib.packedLength = static_cast<int32_t>(
          std::min<uint32_t>(UTIL_GetDword(data - 4), std::min<uint32_t>(PGM_BitmapRoom(off), 0x7FFFFFFF)));
      d->dib.data = data;
      d->dib.dataRoom = static_cast<int32_t>(std::min<uint32_t>(PGM_BitmapRoom(off), 0x7FFFFFFF));
    }
  }
  d->cx = s16((l + r) / 2);
  d->cy = s16((t + b) / 2);
  // Half the shorter side: a gauge 200 wide and 100 high gets a radius of 50.
  d->r0 = s16(r - l < b - t ? std::abs(l - d->cx) : std::abs(d->cy - t));
  d->length = s16(d->r0 - ObjDef_Byte(def, kPenWidth) / 2);
  // An arc through 12 o'clock has an end smaller than its start, so a full turn is added: 3.93 to
  // 2.36 gives -1.57, which becomes 4.71, or 270 degrees.
  float range = angleField(def, kEnd) - angleField(def, kStart);
  if (range < 0) range += static_cast<float>(kTwoPi);
  // Angles too far apart for a float make no arc either: a full turn.
  if (range == 0 || !std::isfinite(range)) range = static_cast<float>(kTwoPi);
  d->range = range;
  d->needle = ObjDef_Word(def, kNeedle);
  d->shown = ObjDef_Attr(def) & OA_VISIBLE ? 1 : 0;
  rec->state = d->shown ? OS_VISIBLE : 0;
  d->reg = ObjDef_Word(def, kReg) ? SYS_LinkReg(ObjDef_Word(def, kReg), ObjDef_Byte(def, kWidth)) : nullptr;
  d->control = ObjDef_Word(def, OD_CTRL) ? SYS_LinkReg(ObjDef_Word(def, OD_CTRL), 16) : nullptr;
  d->tx = d->cx, d->ty = d->cy;
  return sizeof(RotData);
}

// Draws in the order dial picture, needle, hub, readout, each over the one before. With a dial,
// drawing is clipped to the object and the former clip rectangle is put back at the end.
void ROT_Paint(uint8_t* def, ObjData* rec, int parts) {
  if (!(parts & OBJ_PART_DYNAMIC)) return;
  RotData* d = reinterpret_cast<RotData*>(rec);
  GdiDC* dc = rec->dc;
  uint16_t opt = ObjDef_Word(def, kOptions);
  bool dial = (opt & kOptDial) && d->trailer;
  GdiRect o = ObjDef_Rect(def), obj = ObjDef_Exclusive(o), old{};
  if (dial) {
    ObjDef_ClipWithin(dc, &obj, &old);
    if (d->dib.data) GDI_WriteDIB(dc, obj.left, obj.top, d->dib.width, d->dib.height, &d->dib, 0, 0);
  }
  int width = ObjDef_Byte(def, kPenWidth);
  GDI_SetPen(dc, ObjDef_Byte(def, kPenStyle), width, d->needle);
  GDI_SetFillColor(dc, d->needle);
  int style = (opt & kOptStyle) && d->trailer ? ObjDef_Byte(def, d->trailer + 48) : static_cast<int>(LINE);
  bool metallic = dial && static_cast<int16_t>(ObjDef_Word(def, d->trailer + 4)) == kDialMetallic;
  GdiPoint tip = {d->tx, d->ty};
  if (style == WEDGE || style == TRIANGLE) {
    // Distance of the rear corners from the centre: a quarter of the needle's length for the
    // wedge, a tenth for the slimmer triangle.
    double side = style == WEDGE ? d->length / 4.0 : d->length / 10.0;
    GdiPoint s1 = GetPoints(d, d->angle - kSide, side), s2 = GetPoints(d, d->angle + kSide, side);
    if (style == WEDGE) {
      GdiPoint p[] = {tip, s1, {d->cx, d->cy}, s2};
      GDI_SetPen(dc, 1, 3, d->needle);
      GDI_FillPolygon(dc, p, 4);
      hub(dc, d, 0.1, metallic);
    } else {
      GdiPoint p[] = {tip, s1, s2};
      GDI_SetPen(dc, 1, 1, d->needle);
      GDI_Polygon(dc, p, 3);
      GDI_SetPen(dc, 1, 2, d->needle);
      GDI_FillPolygon(dc, p, 3);
      hub(dc, d, 0.12, metallic);
    }
  } else {
    GDI_MoveTo(dc, d->cx, d->cy);
    GDI_LineTo(dc, tip.x, tip.y);
    if (opt & kOptTail) {
      GDI_MoveTo(dc, d->cx, d->cy);
      // The tail ends at the tip mirrored through the centre: with cx = 100 and a tip at x = 130
      // it ends at 70.
      GDI_LineTo(dc, 2 * d->cx - tip.x, 2 * d->cy - tip.y);
    }
    if (dial) hub(dc, d, 0.1, metallic);
  }
  if (dial) {
    if (ObjDef_Word(def, d->trailer + 6) & 1) readout(dc, def, d, d->trailer, metallic);
    GDI_SetClipRect(dc, &old, nullptr);
  }
}

// On an update this applies the control register first, then flashing, then the value. A hidden
// gauge returns before the value is read, and because last is then unchanged, a value that moved
// meanwhile is caught on the first update after it shows again.
uint16_t ROT_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  if (code != OBJ_SIG_UPDATE) return 0;
  RotData* d = reinterpret_cast<RotData*>(rec);
  uint16_t r = 0;
  uint32_t attr = ObjDef_Attr(def);
  if (d->control) {
    int colour;
    attr = OBJ_ControlRule(def, d->control, &colour);
    // Colour 0 is the normal needle colour, n above 0 is the nth alternate word, and a negative
    // number leaves the colour as it is.
    if (colour >= 0) {
      GdiColor c = ObjDef_Word(def, colour == 0 ? kNeedle : kAlternates + 2 * (colour - 1));
      if (c != d->needle) {
        d->needle = c;
        r |= OBJ_RES_CHANGED;
      }
    }
    if (!(attr & OA_VISIBLE)) {
      if (d->shown) {
        d->shown = 0;
        rec->state &= static_cast<uint16_t>(~OS_VISIBLE);
        return OBJ_RES_HIDE | OBJ_RES_CHANGED;
      }
      return r;
    }
    if (!d->shown) {
      d->shown = 1;
      d->flash = 0;
      rec->state |= OS_VISIBLE;
      r |= OBJ_RES_SHOW | OBJ_RES_CHANGED;
    }
  }
  if (attr & OA_FLASH) {
    // Acts when the system flash phase changes: a nonzero phase hides the gauge, zero shows it.
    // Between changes in the hidden phase the update ends early.
    if (sysFlash != d->flash) {
      d->flash = sysFlash;
      if (d->flash) {
        rec->state &= static_cast<uint16_t>(~OS_VISIBLE);
        return OBJ_RES_HIDE | OBJ_RES_CHANGED;
      }
      rec->state |= OS_VISIBLE;
      r |= OBJ_RES_SHOW | OBJ_RES_CHANGED;
    } else if (d->flash) {
      return r;
    }
  } else if (d->flash) {
    d->flash = 0;
    rec->state |= OS_VISIBLE;
    r |= OBJ_RES_SHOW | OBJ_RES_CHANGED;
  }
  int32_t value = 0;
  SYS_ReadReg(&value, d->reg, 4);
  uint16_t opt = ObjDef_Word(def, kOptions);
  int16_t length = d->length;
  uint32_t pct = ObjDef_Dword(def, kPercent);
  // The setting is a percentage of the radius up to 100, or from 1025 a register holding one,
  // capped at 100. Values from 101 to 1024 count as 100.
  if ((opt & kOptPercent) && pct) {
    int p = 100;
    if (pct <= 100) {
      p = static_cast<int>(pct);
    } else if (pct >= kFirstAddress) {
      uint16_t v = 0;
      PlcReg_Get(&v, pct, 16);
      p = std::min<int>(v, 100);
    }
    int len = d->r0 * p / 100;
    if ((opt & kOptDial) && d->trailer) {
      bool plain = static_cast<int16_t>(ObjDef_Word(def, d->trailer + 4)) == kDialPlain;
      // On a dial the needle is shortened further: at 100 percent of a radius of 100 it is 88 long
      // on a plain dial and 83 on the others.
      len = static_cast<int>(len * (plain ? 0.88 : 0.88 * 0.95));
    }
    length = s16(len);
  }
  // Recomputes when the value or the length has changed, or when arg is 1, which forces it even if
  // neither has.
  if (value != d->last || arg == 1 || length != d->length) {
    d->last = value;
    d->length = length;
    float fraction = UTIL_F32Scale(value, ObjDef_Byte(def, kWidth), lo16(def, kMax), lo16(def, kMin), d->range);
    // Counter-clockwise gauges run back from the end angle. The result is then brought into one
    // turn: 3.93 + 4.71 = 8.64 becomes 2.36.
    float angle = (opt & kOptAnti) ? angleField(def, kEnd) - fraction : angleField(def, kStart) + fraction;
    if (angle > kTwoPi) angle -= static_cast<float>(kTwoPi);
    if (angle < 0) angle += static_cast<float>(kTwoPi);
    d->angle = angle;
    GdiPoint tip = GetPoints(d, angle, d->length);
    d->tx = tip.x, d->ty = tip.y;
    r |= kResult;
  }
  return r;
}

void ROT_Destroy(uint8_t*, ObjData*) {}
