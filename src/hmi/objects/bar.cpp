// Screen-object type BAR: bar graph of a 16-bit register between a minimum and
// a maximum, with an optional scale, limit numbers and label. Display-only.
#include <algorithm>
#include <cstdio>
#include <string>

#include "core/regs/reg_link.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "graphics/util.h"
#include "hmi/objects/types.h"
#include "hmi/pgm.h"

namespace {

// Byte offsets into the object's definition. kAlternates starts a row of two-byte colours that the
// control rule can choose from.
constexpr int kBack = 18, kLine = 20, kLabel = 22, kAlign = 26, kFont = 27, kTicks = 29, kColour = 32, kReg = 34,
              kWidth = 36, kNumFont = 37, kMin = 40, kMax = 44, kAlternates = 56;
constexpr uint32_t kAttrNumbers = 0x0010, kAttrLabel = 0x0800;
constexpr int kVerticalAlign = 3;

struct BarData {
  // Must stay first, since the record is cast between ObjData and BarData.
  ObjData head;
  GdiRect bar;   // right and bottom exclusive, as the position arithmetic uses it
  GdiRect text;
  GdiColor colour;
  RCB* reg;
  RCB* control;
  // Register value at the last calculation; Signal compares with it to skip unchanged readings.
  int32_t last;
  uint8_t inverted;
  uint8_t vertical;
  // position is the fill in pixels that Signal wants and painted the one last drawn; they differ
  // while a repaint is due.
  int16_t painted, position, length;
  int16_t tickStart, tickBase;
};

int16_t s16(int v) { return static_cast<int16_t>(v); }
// The low half of the dword read as signed, so 0xFFFF is -1.
int lo16(const uint8_t* def, int offset) { return static_cast<int16_t>(ObjDef_Dword(def, offset) & 0xFFFF); }

}  // namespace

const uint32_t BAR_RecSize = sizeof(BarData);

uint32_t BAR_Create(uint8_t* def, ObjData* rec) {
  BarData* d = reinterpret_cast<BarData*>(rec);
  GdiRect o = ObjDef_Rect(def);
  // The definition's right and bottom are inclusive; adding 1 makes them exclusive for all the
  // arithmetic below.
  int l = o.left, t = o.top, r = o.right + 1, b = o.bottom + 1, w = r - l, h = b - t;
  uint32_t attr = ObjDef_Attr(def);
  bool ticks = ObjDef_Byte(def, kTicks) > 0, text = attr & (kAttrNumbers | kAttrLabel);
  // The longer side sets the direction, and a square counts as vertical.
  d->vertical = !(h < w);
  if (!d->vertical) {
    int s = ticks ? h / 6 : 0, q = ticks ? h / 12 : 0;
    // Text takes the upper half and ticks a strip above the bar. For a 100 x 60 object at 0,0 with
    // both, s = 10, q = 5 and y0 = 30: ticks run from 21 to 25 and the bar covers 1 to 99 by 31 to
    // 59.
    int y0 = text ? t + h / 2 : t + s;
    d->tickStart = s16(y0 + 1 - s);
    d->tickBase = s16(y0 - q);
    d->text = {s16(l), s16(t), s16(r), s16(ticks ? y0 + 1 - s : y0 + 1)};
    d->bar = {s16(l + 1), s16(y0 + 1), s16(r - 1), s16(b - 1)};
    // One more than the bar's inner width, 99 for 98 pixels in that example, so the last tick
    // lands on the far frame line. Paint must therefore clamp a full bar.
    d->length = s16(d->bar.right + 1 - d->bar.left);
  } else {
    int s = ticks ? w / 6 : 0, q = ticks ? w / 12 : 0;
    int x0 = text ? r - w / 2 : r - s;
    d->tickStart = s16(x0 + s - 2);
    d->tickBase = s16(x0 + q - 1);
    d->text = {s16(x0 + s), s16(t), s16(r), s16(b)};
    d->bar = {s16(l + 1), s16(t + 1), s16(x0 - 1), s16(b - 1)};
    d->length = s16(d->bar.bottom + 1 - d->bar.top);
  }
  d->inverted = lo16(def, kMax) < lo16(def, kMin);
  d->colour = ObjDef_Word(def, kColour);
  d->last = 0;
  d->painted = d->position = 0;
  d->reg = ObjDef_Word(def, kReg) ? SYS_LinkReg(ObjDef_Word(def, kReg), ObjDef_Byte(def, kWidth)) : nullptr;
  d->control = ObjDef_Word(def, OD_CTRL) ? SYS_LinkReg(ObjDef_Word(def, OD_CTRL), 16) : nullptr;
  // Back to inclusive edges, unlike d->bar.
  rec->value = {d->bar.left, d->bar.top, s16(d->bar.right - 1), s16(d->bar.bottom - 1)};
  rec->state = attr & OA_VISIBLE ? OS_VISIBLE : 0;
  if (ObjDef_Word(def, kBack) == GDI_NONE) rec->state |= OS_TRANSPARENT;
  return sizeof(BarData);
}

void BAR_Paint(uint8_t* def, ObjData* rec, int parts) {
  BarData* d = reinterpret_cast<BarData*>(rec);
  GdiDC* dc = rec->dc;
  GdiColor back = ObjDef_Word(def, kBack), line = ObjDef_Word(def, kLine);
  const GdiRect& B = d->bar;
  if (parts & OBJ_PART_STATIC) {
    uint32_t attr = ObjDef_Attr(def);
    GdiRect o = ObjDef_Rect(def);
    // Label and numbers too wide for a small bar are cut off at its
    // rectangle rather than drawn over the neighbouring objects.
    GdiRect obj = ObjDef_Exclusive(o), old;
    ObjDef_ClipWithin(dc, &obj, &old);
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, back);
    GDI_Rectangle(dc, o.left, o.top, o.right + 1, o.bottom + 1);
    GDI_SetPen(dc, 1, 1, line);
    GDI_SetFillColor(dc, GDI_NONE);
    GDI_Rectangle(dc, B.left - 1, B.top - 1, B.right + 1, B.bottom + 1);
    GDI_SetTextColor(dc, line);
    const void* label = PGM_Text(ObjDef_Dword(def, kLabel));
    if ((attr & kAttrLabel) && label) {
      GDI_SelectFont(dc, ObjDef_Byte(def, kFont), nullptr, nullptr);
      GDI_RectTextOut(dc, ObjDef_Byte(def, kAlign), &d->text, label);
    }
    if (attr & kAttrNumbers) {
      int height = 0;
      GDI_SelectFont(dc, ObjDef_Byte(def, kNumFont), nullptr, &height);
      char lo[8], hi[8];
      std::snprintf(lo, sizeof lo, "%d", lo16(def, kMin));
      std::snprintf(hi, sizeof hi, "%d", lo16(def, kMax));
      const GdiRect& T = d->text;
      if (!d->vertical) {
        int y = T.bottom - 1 - height, width = 0, dummy = 0;
        GDI_ByteTextOut(dc, T.left, y, lo);
        GDI_ByteTextExtent(dc, hi, &width, &dummy);
        // The upper limit is measured first so that it ends at the right edge.
        GDI_ByteTextOut(dc, T.right - 1 - width, y, hi);
      } else {
        int old = GDI_SetTextAlign(dc, kVerticalAlign);
        GDI_ByteTextOut(dc, T.left, T.top, hi);
        // Allows one line height per character: "100" in a 12 pixel font starts 36 pixels above
        // the bottom.
        GDI_ByteTextOut(dc, T.left, T.bottom - 1 - height * static_cast<int>(std::char_traits<char>::length(lo)), lo);
        GDI_SetTextAlign(dc, old);
      }
    }
    int n = ObjDef_Byte(def, kTicks);
    if (n > 0) {
      int len = d->length;
      // Spreads the ticks from end to end: 5 ticks over 99 pixels fall at 0, 24, 49, 74 and 99. A
      // single tick is handled apart to avoid dividing by zero.
      auto at = [&](int i) { return n == 1 ? 0 : i * len / (n - 1); };
      if (!d->vertical) {
        GDI_MoveTo(dc, B.left - 1, d->tickBase);
        GDI_LineTo(dc, B.right + 1, d->tickBase);
        for (int i = 0; i < n; ++i) {
          int x = d->inverted ? B.right - at(i) : B.left - 1 + at(i);
          GDI_MoveTo(dc, x, d->tickStart);
          GDI_LineTo(dc, x, d->tickBase);
          if (n == 1) break;
        }
      } else {
        GDI_MoveTo(dc, d->tickBase, B.bottom);
        GDI_LineTo(dc, d->tickBase, B.top - 2);
        for (int i = 0; i < n; ++i) {
          int y = d->inverted ? B.top - 1 + at(i) : B.bottom - at(i);
          GDI_MoveTo(dc, d->tickStart, y);
          GDI_LineTo(dc, d->tickBase, y);
          if (n == 1) break;
        }
      }
    }
    GDI_SetClipRect(dc, &old, nullptr);
  }
  if (!(parts & OBJ_PART_DYNAMIC)) return;
  // Recorded as drawn, which is what Signal checks to decide on the next repaint.
  d->painted = d->position;
  int p = d->painted;
  GDI_SetPen(dc, 0, 1, GDI_NONE);
  auto fill = [&](GdiColor c, int l, int t, int r, int b) {
    // An empty or a full bar leaves one of the two parts without area.
    if (r <= l || b <= t) return;
    GDI_SetFillColor(dc, c);
    GDI_Rectangle(dc, l, t, r, b);
  };
  if (!d->vertical) {
    // Both parts are drawn each time, so a shrinking bar erases its old end. The clamp catches a
    // position one pixel beyond the inside.
    int edge = d->inverted ? std::max(B.right - p, static_cast<int>(B.left)) : std::min(B.left + p, static_cast<int>(B.right));
    if (!d->inverted) {
      fill(d->colour, B.left, B.top, edge, B.bottom);
      fill(back, edge, B.top, B.right, B.bottom);
    } else {
      fill(back, B.left, B.top, edge, B.bottom);
      fill(d->colour, edge, B.top, B.right, B.bottom);
    }
  } else {
    if (!d->inverted) {
      int edge = std::max(B.bottom - p, static_cast<int>(B.top));
      fill(back, B.left, B.top, B.right, edge);
      fill(d->colour, B.left, edge, B.right, B.bottom);
    } else {
      int edge = std::min(B.top + p, static_cast<int>(B.bottom));
      fill(d->colour, B.left, B.top, B.right, edge);
      fill(back, B.left, edge, B.right, B.bottom);
    }
  }
}

// Applies the control register first, then turns the data register into a pixel position, and asks
// for a repaint only if something visible changed.
uint16_t BAR_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  if (code != OBJ_SIG_UPDATE) return 0;
  BarData* d = reinterpret_cast<BarData*>(rec);
  uint16_t r = 0;
  uint32_t attr = ObjDef_Attr(def);
  if (d->control) {
    int colour;
    attr = OBJ_ControlRule(def, d->control, &colour);
    if (colour >= 0) {
      // Colour 0 is the normal one and higher numbers index the alternates: 2 reads the word at 56
      // + 2 = 58. A negative number keeps the current colour.
      GdiColor c = ObjDef_Word(def, colour == 0 ? kColour : kAlternates + 2 * (colour - 1));
      if (c != d->colour) {
        d->colour = c;
        r |= OBJ_RES_CHANGED;
      }
    }
    bool shown = rec->state & OS_VISIBLE;
    if ((attr & OA_VISIBLE) && !shown) {
      rec->state |= OS_VISIBLE;
      r |= OBJ_RES_SHOW | OBJ_RES_CHANGED;
    } else if (!(attr & OA_VISIBLE)) {
      if (shown) {
        rec->state &= static_cast<uint16_t>(~OS_VISIBLE);
        r |= OBJ_RES_HIDE | OBJ_RES_CHANGED;
      }
      // A hidden bar does not read its register, so last and position stay as they were.
      return r;
    }
  }
  int32_t value = 0;
  SYS_ReadReg(&value, d->reg, 4);
  if (arg == 1 || value != d->last) {
    d->last = value;
    int lo = lo16(def, kMin), hi = lo16(def, kMax);
    int width = ObjDef_Byte(def, kWidth);
    // The larger limit is passed first in both cases. An inverted bar gets the same kind of
    // position, and Paint measures it from the opposite end.
    d->position = static_cast<int16_t>(d->inverted ? UTIL_U16Scale(value, width, lo, hi, d->length)
                                                   : UTIL_U16Scale(value, width, hi, lo, d->length));
    // A value change too small to move the edge by a pixel causes no repaint; arg 1 forces one.
    if (d->position != d->painted || arg == 1) {
      r |= OBJ_RES_CHANGED;
      // With no background colour the dynamic part cannot wipe out the old fill, so a redraw is
      // requested as well.
      if (ObjDef_Word(def, kBack) == GDI_NONE) r |= OBJ_RES_REDRAW;
    }
  }
  return r;
}

void BAR_Destroy(uint8_t*, ObjData*) {}
