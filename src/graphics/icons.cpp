// Built-in icons. Fractions are integer terms truncated toward zero in the
// order written (L + 29 * w / 36 is L + (29 * w) / 36). Polygons are filled
// in the pen colour. Previous, next and the arrows leave pen width 1; trends
// leaves its width; help leaves pen width 2e, colour and fill 0xFFDF; alarm
// leaves its white pen; stop, start and print restore what they change.
#include "graphics/icons.h"

#include <algorithm>

#include "graphics/gdi_arc.h"
#include "graphics/gdi_draw.h"

namespace {

// Differs from kPureWhite only in bit 5, so the two whites are not interchangeable in a pixel
// comparison.
constexpr GdiColor kIconWhite = 0xFFDF;
constexpr GdiColor kPureWhite = 0xFFFF;
constexpr GdiColor kHelpBlue = 0x003F;
constexpr GdiColor kTextGrey = 0xB5D4;

// Members are initialised in declaration order, so L, T, R and B must stay ahead of w and h, and
// those ahead of s, or the sizes are computed from unset values.
struct Box {
  int L, T, R, B, w, h, s;
  explicit Box(GdiRect r)
      : L(r.left), T(r.top), R(r.right), B(r.bottom), w(R - L), h(B - T), s(std::min(w, h)) {}
};

// Snapshot of six context fields. Construct it before the first change to any of them; whatever
// else drawing alters in the context is not put back.
struct Pen {
  int16_t style, colour;
  uint16_t width;
  uint8_t pattern, bit;
  GdiColor fill;
  explicit Pen(const GdiDC* dc)
      : style(dc->penStyle), colour(dc->penColor), width(dc->penWidth), pattern(dc->dashPattern),
        bit(dc->dashBit), fill(dc->fillColor) {}
  void restore(GdiDC* dc) const {
    dc->penStyle = style;
    dc->penColor = colour;
    dc->penWidth = width;
    dc->dashPattern = pattern;
    dc->dashBit = bit;
    dc->fillColor = fill;
  }
};

// Touches the width alone, so icons that use it keep the caller's pen style and colour.
void setWidth(GdiDC* dc, int width) { dc->penWidth = static_cast<uint16_t>(width); }

void line(GdiDC* dc, int x0, int y0, int x1, int y1) {
  GDI_MoveTo(dc, x0, y0);
  GDI_LineTo(dc, x1, y1);
}

// The list's backing array lives until the end of the calling expression, long enough for the fill
// but not for keeping the pointer.
void fillPoly(GdiDC* dc, std::initializer_list<GdiPoint> points) {
  GDI_FillPolygon(dc, points.begin(), static_cast<int>(points.size()));
}

// Narrows to 16 bits, so coordinates must lie within -32768 to 32767.
GdiPoint pt(int x, int y) { return GdiPoint{static_cast<int16_t>(x), static_cast<int16_t>(y)}; }

void ellipse(GdiDC* dc, const Box& b) { GDI_Ellipse(dc, b.L, b.T, b.R, b.B); }

// Disc outlined with s/40 + 1 and an arrowhead pointing left or right.
void arrowhead(GdiDC* dc, GdiRect rect, bool left) {
  Box b(rect);
  setWidth(dc, b.s / 40 + 1);
  ellipse(dc, b);
  setWidth(dc, 1);
  // For a 100 x 100 box at 0,0: x0 = 25, x1 = 100 - 75 / 4 = 82, m = 57, then y0 = 14, y1 = 79, ym
  // = 46. The top margin comes from the arrow's width m, not from h.
  int x0 = b.L + b.w / 4, x1 = b.R - (b.R - x0) / 4, m = x1 - x0;
  int y0 = b.T + m / 4, y1 = b.B - (b.B - y0) / 4, ym = y0 + (y1 - y0) / 2;
  // The fourth point, halfway along at x0 + m / 2 (53 in that box), notches the back of the
  // arrowhead.
  if (left) fillPoly(dc, {pt(x1, y0), pt(x0, ym), pt(x1, y1), pt(x0 + m / 2, ym)});
  else fillPoly(dc, {pt(x0, y0), pt(x1, ym), pt(x0, y1), pt(x0 + m / 2, ym)});
}

}  // namespace

void Draw_stopIcon(GdiDC* dc, GdiRect rect) {
  Box b(rect);
  Pen saved(dc);
  dc->fillColor = GDI_NONE;
  // The division comes first, so the width grows in steps of two: 2 for s up to 39, 4 from 40, 6
  // from 80.
  GDI_SetPen(dc, 1, b.s / 40 * 2 + 2, kIconWhite);
  ellipse(dc, b);
  saved.restore(dc);
}

void Draw_previousIcon(GdiDC* dc, GdiRect rect) { arrowhead(dc, rect, true); }

void Draw_nextIcon(GdiDC* dc, GdiRect rect) { arrowhead(dc, rect, false); }

void Draw_arrowleftIcon(GdiDC* dc, GdiRect rect) {
  Box b(rect);
  int L = b.L, T = b.T, w = b.w, h = b.h;
  setWidth(dc, b.s / 40 * 2 + 2);
  ellipse(dc, b);
  setWidth(dc, 1);
  // In a 180 x 180 box at 0,0 the tip is (20, 85), the head's back edge is x = 100 from y = 40 to
  // 130, and the shaft runs to x = 145 between y = 75 and 97.
  fillPoly(dc, {pt(L + 29 * w / 36, T + 21 * h / 50), pt(L + 5 * w / 9, T + 21 * h / 50), pt(L + 5 * w / 9, T + 2 * h / 9),
                pt(L + w / 9, T + 17 * h / 36), pt(L + 5 * w / 9, T + 13 * h / 18), pt(L + 5 * w / 9, T + 27 * h / 50),
                pt(L + 29 * w / 36, T + 27 * h / 50)});
}

void Draw_arrowrightIcon(GdiDC* dc, GdiRect rect) {
  Box b(rect);
  int L = b.L, T = b.T, w = b.w, h = b.h;
  setWidth(dc, b.s / 40 * 2 + 2);
  ellipse(dc, b);
  setWidth(dc, 1);
  // Not an exact mirror of the left arrow: the tail starts at 5/36 of the width, where mirroring
  // 29/36 would give 7/36, so the shaft is longer.
  fillPoly(dc, {pt(L + 5 * w / 36, T + 21 * h / 50), pt(L + 4 * w / 9, T + 21 * h / 50), pt(L + 4 * w / 9, T + 2 * h / 9),
                pt(L + 8 * w / 9, T + 17 * h / 36), pt(L + 4 * w / 9, T + 13 * h / 18), pt(L + 4 * w / 9, T + 27 * h / 50),
                pt(L + 5 * w / 36, T + 27 * h / 50)});
}

void Draw_MaintenanceIcon(GdiDC* dc, GdiRect rect) {
  Box b(rect);
  int L = b.L, T = b.T, R = b.R, B = b.B, w = b.w, h = b.h;
  // Right-hand points are measured back from R so that truncation falls equally on both sides:
  // with w = 100 the jaws sit at 33 and R - 33 = 67, while 2 * w / 3 would give 66.
  fillPoly(dc, {pt(L + w / 3, T + h / 60), pt(L + w / 10, T + h / 6), pt(L + w / 15, T + 3 * h / 10),
                pt(L + w / 10, T + 3 * h / 7), pt(L + 3 * w / 10, T + h / 2), pt(L + w / 4, B - h / 5),
                pt(R - w / 4, B - h / 5), pt(R - 3 * w / 10, T + h / 2), pt(R - w / 10, T + 3 * h / 7),
                pt(R - w / 15, T + 3 * h / 10), pt(R - w / 10, T + h / 6), pt(R - w / 3, T + h / 60),
                pt(R - w / 3, T + 3 * h / 10), pt(L + w / 2, T + 4 * h / 11), pt(L + w / 3, T + 3 * h / 10)});
}

void Draw_homeIcon(GdiDC* dc, GdiRect rect) {
  Box b(rect);
  int L = b.L, T = b.T, R = b.R, B = b.B, w = b.w, h = b.h;
  // The doorway is part of the outline, between 2/5 and 3/5 of the width, so the background shows
  // through it.
  fillPoly(dc, {pt(L + w / 2, T + h / 4), pt(L + w / 7, T + 9 * h / 17), pt(L + w / 7, B), pt(L + 2 * w / 5, B),
                pt(L + 2 * w / 5, T + 2 * h / 3), pt(L + 3 * w / 5, T + 2 * h / 3), pt(L + 3 * w / 5, B),
                pt(R - w / 7, B), pt(R - w / 7, T + 9 * h / 17)});
  // The roof is a separate chevron whose underside stays above the walls, leaving a gap: at the
  // middle 3h/16 against h/4, or 30 against 40 for h = 160.
  fillPoly(dc, {pt(L + w / 2, T + h / 60), pt(L + w / 100, T + 4 * h / 11), pt(L + w / 10, T + h / 2),
                pt(L + w / 2, T + 3 * h / 16), pt(R - w / 10, T + h / 2), pt(R, T + 4 * h / 11)});
}

void Draw_trendsIcon(GdiDC* dc, GdiRect rect) {
  Box b(rect);
  int L = b.L, T = b.T, R = b.R, B = b.B, w = b.w, h = b.h;
  setWidth(dc, b.s / 40 * 2 + 2);
  line(dc, L, T, L, B);
  // Continues from the point where the previous line ended, so the order of these calls shapes
  // both the axes and the curve.
  GDI_LineTo(dc, R, B);
  line(dc, L, T + 2 * h / 3, L + w / 3, T + h / 3);
  GDI_LineTo(dc, L + 2 * w / 3, T + 2 * h / 3);
  GDI_LineTo(dc, R, T + h / 3);
}

void Draw_startIcon(GdiDC* dc, GdiRect rect) {
  Box b(rect);
  Pen saved(dc);
  GDI_SetPen(dc, 1, b.s / 40 * 5 + 5, kPureWhite);
  line(dc, b.L + b.w / 2, b.T + b.h / 4, b.L + b.w / 2, b.T + 6 * b.h / 7);
  saved.restore(dc);
}

void Draw_printIcon(GdiDC* dc, GdiRect rect) {
  Box b(rect);
  int L = b.L, T = b.T, R = b.R, B = b.B, w = b.w, h = b.h;
  Pen saved(dc);
  int p = b.s / 40 + 1;
  GDI_SetPen(dc, 1, p, kPureWhite);
  // The outline steps around the top right corner, leaving room for the fold. In a 100 x 100 box
  // the step's inner corner is (60, 25) and the fold is (70, 20), (100, 20), (70, 0).
  GdiPoint page[] = {pt(R, B), pt(L, B), pt(L, T), pt(L + 3 * w / 5, T + h / 1000), pt(L + 3 * w / 5, T + h / 4),
                     pt(R, T + h / 4)};
  GDI_Polygon(dc, page, 6);
  GdiPoint corner[] = {pt(L + 3 * w / 5 + w / 10, T + h / 5), pt(R, T + h / 5), pt(L + 3 * w / 5 + w / 10, T)};
  GDI_Polygon(dc, corner, 3);
  // Multiplying before halving keeps the half step: p = 3 gives 7, not 6.
  GDI_SetPen(dc, 1, p * 5 / 2, kTextGrey);
  // The first row stops at w / 2 because the cut corner begins at 3w/5; rows below it may run
  // further right.
  line(dc, L + w / 9, T + h / 5, L + w / 2, T + h / 5);
  line(dc, L + w / 9, T + 2 * h / 5, L + 2 * w / 3, T + 2 * h / 5);
  line(dc, L + 4 * w / 5, T + 2 * h / 5, L + 9 * w / 10, T + 2 * h / 5);
  line(dc, L + w / 9, T + 3 * h / 5, L + w / 2, T + 3 * h / 5);
  line(dc, L + 2 * w / 3, T + 3 * h / 5, L + 8 * w / 9, T + 3 * h / 5);
  line(dc, L + w / 9, T + 4 * h / 5, L + 3 * w / 4, T + 4 * h / 5);
  saved.restore(dc);
}

void Draw_helpIcon(GdiDC* dc, GdiRect rect) {
  Box b(rect);
  int L = b.L, T = b.T, R = b.R, B = b.B, w = b.w, h = b.h;
  int e = b.s / 40 + 1;
  // Must be read before GDI_SetPen replaces it, since the inner ring is drawn in the caller's
  // colour.
  GdiColor pen = static_cast<GdiColor>(dc->penColor);
  GDI_SetPen(dc, 1, e, kHelpBlue);
  dc->fillColor = kHelpBlue;
  ellipse(dc, b);
  GDI_SetPen(dc, 1, e, pen);
  // Without this the ring's ellipse would be filled over the blue disc.
  dc->fillColor = GDI_NONE;
  // The 1/60 inset wins only in long, narrow boxes; otherwise the pen-based minimum decides. For
  // 100 x 100, e = 3 and the ring spans 6 to 94.
  int top1 = T + std::max(h / 60, 2 * e), left1 = L + std::max(w / 60, 2 * e);
  int right1 = R - std::max((R - left1) / 60, 2 * e), bottom1 = B - std::max((B - top1) / 60, 2 * e);
  GDI_Ellipse(dc, left1, top1, right1, bottom1);
  // Continuing that example, the glyph's box spans 18 to 82 both ways, so F = I = 64.
  int left2 = left1 + std::max((right1 - left1) / 60, 4 * e), top2 = top1 + std::max((bottom1 - top1) / 60, 4 * e);
  int right2 = right1 - std::max((right1 - left2) / 60, 4 * e);
  int bottom2 = bottom1 - std::max((bottom1 - top2) / 60, 4 * e);
  int F = right2 - left2, I = bottom2 - top2;
  GDI_SetPen(dc, 1, 2 * e, kIconWhite);
  dc->fillColor = kIconWhite;
  int G = left2 + F / 4, E = right2 - (right2 - G) / 4, H = bottom2 - I / 2;
  // The hook of the question mark: its ellipse is (34, 18) to (70, 50) in the example, bounded by
  // the bottom centre (52, 50) and the upper left point (38, 30).
  GDI_Arc(dc, G, top2, E, H, G + (E - G) / 2, H, G + (E - G) / 9, top2 + 4 * (H - top2) / 10);
  int x = left2 + F / 2, J = top2 + I / 2;
  line(dc, x, J, x, J + 3 * I / 10);
  int K = J + I / 2;
  // A one-pixel step with the 2e-wide pen makes the dot.
  line(dc, x, K, x, K + 1);
}

void Draw_alarmIcon(GdiDC* dc, GdiRect rect) {
  Box b(rect);
  int L = b.L, R = b.R, B = b.B, w = b.w, h = b.h;
  // Stands in for T so that the apex and the exclamation mark shift up by the same 5 pixels as the
  // base at B - 5.
  int e = b.T - 5;
  GDI_SetPen(dc, 1, b.s / 40 * 2 + 2, kPureWhite);
  GdiPoint triangle[] = {pt(L + w / 2, e + h / 50), pt(R, B - 5), pt(L, B - 5)};
  GDI_Polygon(dc, triangle, 3);
  line(dc, L + w / 2, e + h / 3, L + w / 2, e + 2 * h / 3);
  line(dc, L + w / 2, e + 7 * h / 9, L + w / 2, e + 4 * h / 5);
}
