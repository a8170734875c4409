// Lines, pens, rectangles, ellipses and polygons. Every shape is reduced to
// clipped spans and pixels of the context.
#include "graphics/gdi_draw.h"

#include "devices/vdr.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace {

// Quadrant tables of the shapes and of the round brush.
uint16_t g_outerQuad[GDI_QUAD_ENTRIES];
uint16_t g_innerQuad[GDI_QUAD_ENTRIES];
uint16_t g_brushQuad[GDI_QUAD_ENTRIES];

// Pen band and centres of a shape, in full-width integers.
struct Band {
  int ol, ot, orr, ob;  // outer edge
  int il, it, ir, ib;   // inner edge
  int cxl, cyt, cxr, cyb;
};

int16_t clamp16(int v) { return static_cast<int16_t>(std::clamp(v, INT16_MIN, INT16_MAX)); }

int effectiveWidth(const GdiDC* dc) { return (dc->penStyle != 0 && dc->penWidth >= 1) ? dc->penWidth : 1; }

Band makeBand(const GdiDC* dc, int left, int top, int right, int bottom) {
  int w = effectiveWidth(dc);
  int g = (w - 1) / 2;
  Band s;
  s.ol = left + g - (w - 1);
  s.ot = top + g - (w - 1);
  s.orr = right + g;
  s.ob = bottom + g;
  s.il = left + g;
  s.it = top + g;
  s.ir = right + g - (w - 1);
  s.ib = bottom + g - (w - 1);
  s.cxl = (s.ol + s.orr) >> 1;
  s.cxr = s.cxl + ((s.orr - s.ol) & 1);
  s.cyt = (s.ot + s.ob) >> 1;
  s.cyb = s.cyt + ((s.ob - s.ot) & 1);
  return s;
}

void storeBand(GdiDC* dc, const Band& s) {
  dc->outer = GdiRect{clamp16(s.ol), clamp16(s.ot), clamp16(s.orr), clamp16(s.ob)};
  dc->inner = GdiRect{clamp16(s.il), clamp16(s.it), clamp16(s.ir), clamp16(s.ib)};
  dc->centre = GdiRect{clamp16(s.cxl), clamp16(s.cyt), clamp16(s.cxr), clamp16(s.cyb)};
}

void span(GdiDC* dc, int y, int x1, int x2, GdiColor c) {
  if (y < INT16_MIN || y > INT16_MAX) return;
  GDI_ScanLine(dc, y, std::max(x1, INT16_MIN), std::min(x2, INT16_MAX), c);
}

// Calls f(y) for the rows from..to that lie inside the clip.
template <typename F>
void clipRows(const GdiDC* dc, int from, int to, F f) {
  for (int y = std::max(from, static_cast<int>(dc->clip.top)); y <= std::min(to, static_cast<int>(dc->clip.bottom)); ++y)
    f(y);
}

// ---- Pattern -------------------------------------------------------------------

uint8_t nextBit(uint8_t bit) { return bit == 0x01 ? 0x80 : static_cast<uint8_t>(bit >> 1); }

uint8_t advanceBit(uint8_t bit, int64_t n) {
  for (int64_t i = n % 8; i > 0; --i) bit = nextBit(bit);
  return bit;
}

// One pixel of a patterned line: pen colour where the pattern bit is set,
// otherwise the fill colour (nothing when there is no fill). GDI_SetPixel
// skips pixels outside the clip.
void patternPixel(GdiDC* dc, int x, int y) {
  uint8_t bit = dc->dashBit;
  if (dc->dashPattern & bit) GDI_SetPixel(dc, x, y, static_cast<GdiColor>(dc->penColor));
  else if (dc->fillColor != GDI_NONE) GDI_SetPixel(dc, x, y, dc->fillColor);
  dc->dashBit = nextBit(bit);
}

// ---- Line geometry ----------------------------------------------------------------
// The pixels of a line from (x0, y0) towards (x1, y1), end point excluded, in
// rows: row r lies at y0 + sy x r and covers the offsets lo..hi along x from x0.

struct Line {
  int x0, y0, x1, y1;
  int64_t adx, ady;
  int sx, sy;
  bool ymajor;
  int64_t rows;  // rows holding pixels
};

Line makeLine(int x0, int y0, int x1, int y1) {
  Line l;
  l.x0 = x0;
  l.y0 = y0;
  l.x1 = x1;
  l.y1 = y1;
  l.adx = std::abs(static_cast<int64_t>(x1) - x0);
  l.ady = std::abs(static_cast<int64_t>(y1) - y0);
  l.sx = x1 >= x0 ? 1 : -1;
  l.sy = y1 >= y0 ? 1 : -1;
  l.ymajor = l.adx < l.ady;
  if (l.adx == 0 && l.ady == 0) l.rows = 0;
  else if (l.ymajor) l.rows = l.ady;
  else if (l.ady == 0) l.rows = 1;
  else l.rows = -1;  // counted below
  if (l.rows < 0) {
    // x-major: row j starts at column start(j); rows whose start lies before
    // the end column hold pixels.
    int64_t r = l.ady;
    while (r > 0 && (l.ady + l.adx / 2 + (r - 1) * l.adx) / l.ady > l.adx - 1) --r;
    l.rows = r + 1;
  }
  return l;
}

// First column of row j of an x-major line.
int64_t rowStart(const Line& l, int64_t j) {
  if (j <= 0) return 0;
  return (l.ady + l.adx / 2 + (j - 1) * l.adx) / l.ady;
}

// Offsets lo..hi of row r (0 <= r < rows).
void rowOffsets(const Line& l, int64_t r, int64_t& lo, int64_t& hi) {
  if (l.ymajor) {
    lo = hi = (r * l.adx + l.ady / 2) / l.ady;
  } else if (l.ady == 0) {
    lo = 0;
    hi = l.adx - 1;
  } else {
    lo = rowStart(l, r);
    hi = std::min(rowStart(l, r + 1) - 1, l.adx - 1);
  }
}

// Pixel range lo..hi (absolute x) of the line on row y; with end, the end
// point counts as a pixel too. False when the row holds none.
bool rowRange(const Line& l, int64_t y, bool withEnd, int64_t& lo, int64_t& hi) {
  bool any = false;
  int64_t r = (y - l.y0) * l.sy;
  if (r >= 0 && r < l.rows) {
    int64_t a, b;
    rowOffsets(l, r, a, b);
    lo = l.sx > 0 ? l.x0 + a : l.x0 - b;
    hi = l.sx > 0 ? l.x0 + b : l.x0 - a;
    any = true;
  }
  if (withEnd && y == l.y1) {
    lo = any ? std::min<int64_t>(lo, l.x1) : l.x1;
    hi = any ? std::max<int64_t>(hi, l.x1) : l.x1;
    any = true;
  }
  return any;
}

// Thin line (width 0 or 1), pixel by pixel with the pattern.
void thinLine(GdiDC* dc, int x0, int y0, int x1, int y1) {
  Line l = makeLine(x0, y0, x1, y1);
  if (l.rows == 0) return;
  if (l.ady == 0) {
    if (dc->penStyle == 1) {
      if (x1 > x0) span(dc, y0, x0, x1 - 1, static_cast<GdiColor>(dc->penColor));
      else span(dc, y0, x1 + 1, x0, static_cast<GdiColor>(dc->penColor));
      return;
    }
    // Only the pixels inside the clip are visited; the pattern runs on over
    // the others.
    int64_t n = l.adx;
    int64_t first = 0, last = n - 1;
    if (y0 < dc->clip.top || y0 > dc->clip.bottom) {
      dc->dashBit = advanceBit(dc->dashBit, n);
      return;
    }
    if (l.sx > 0) {
      first = std::max<int64_t>(0, dc->clip.left - static_cast<int64_t>(x0));
      last = std::min<int64_t>(n - 1, dc->clip.right - static_cast<int64_t>(x0));
    } else {
      first = std::max<int64_t>(0, static_cast<int64_t>(x0) - dc->clip.right);
      last = std::min<int64_t>(n - 1, static_cast<int64_t>(x0) - dc->clip.left);
    }
    if (first > last) {
      dc->dashBit = advanceBit(dc->dashBit, n);
      return;
    }
    dc->dashBit = advanceBit(dc->dashBit, first);
    for (int64_t i = first; i <= last; ++i) patternPixel(dc, static_cast<int>(x0 + l.sx * i), y0);
    dc->dashBit = advanceBit(dc->dashBit, n - 1 - last);
    return;
  }
  if (l.ymajor) {
    for (int64_t j = 0; j < l.ady; ++j) {
      int64_t off = (j * l.adx + l.ady / 2) / l.ady;
      patternPixel(dc, static_cast<int>(x0 + l.sx * off), static_cast<int>(y0 + l.sy * j));
    }
    return;
  }
  int64_t row = 0, next = rowStart(l, 1);
  for (int64_t i = 0; i < l.adx; ++i) {
    while (i >= next) next = rowStart(l, ++row + 1);
    patternPixel(dc, static_cast<int>(x0 + l.sx * i), static_cast<int>(y0 + l.sy * row));
  }
}

// Wide line: one span per row covering every brush position centred on the
// line's pixels of that row. Widths 2 to 5 use a square brush, wider pens a
// round one that also caps both end points. False when the brush cannot be built.
bool wideLine(GdiDC* dc, int x0, int y0, int x1, int y1) {
  int w = dc->penWidth;
  int g = (w - 1) / 2;
  int e = (w % 2 == 0) ? 1 : 0;
  bool round = w > 5;
  if (round && CreateEllipse(g_brushQuad, g, g) == 0) return false;
  Line l = makeLine(x0, y0, x1, y1);
  if (l.rows == 0 && !round) return true;
  int dyMin = -g, dyMax = round ? g + e : -g + w - 1;
  auto left = [&](int dy) -> int {
    if (!round) return -g;
    int j = dy <= 0 ? -dy : dy - e;
    return -g_brushQuad[j];
  };
  auto right = [&](int dy) -> int {
    if (!round) return -g + w - 1;
    int j = dy <= 0 ? -dy : dy - e;
    return g_brushQuad[j] + e;
  };
  int64_t yLo = std::min<int64_t>(y0, round ? y1 : y0 + l.sy * (l.rows - 1));
  int64_t yHi = std::max<int64_t>(y0, round ? y1 : y0 + l.sy * (l.rows - 1));
  int64_t from = std::max<int64_t>(yLo + dyMin, dc->clip.top);
  int64_t to = std::min<int64_t>(yHi + dyMax, dc->clip.bottom);
  GdiColor pen = static_cast<GdiColor>(dc->penColor);
  for (int64_t y = from; y <= to; ++y) {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (int dy = dyMin; dy <= dyMax; ++dy) {
      int64_t a, b;
      if (!rowRange(l, y - dy, round, a, b)) continue;
      lo = std::min(lo, a + left(dy));
      hi = std::max(hi, b + right(dy));
    }
    if (lo <= hi) {
      lo = std::max<int64_t>(lo, dc->clip.left);
      hi = std::min<int64_t>(hi, dc->clip.right);
      if (lo <= hi) GDI_ScanLine(dc, static_cast<int>(y), static_cast<int>(lo), static_cast<int>(hi), pen);
    }
  }
  return true;
}

bool drawLine(GdiDC* dc, int x0, int y0, int x1, int y1) {
  if (dc->penWidth <= 1) {
    thinLine(dc, x0, y0, x1, y1);
    return true;
  }
  return wideLine(dc, x0, y0, x1, y1);
}

// ---- Ellipses ------------------------------------------------------------------------

int quadK(const uint16_t* t, int rows, int j) {
  if (j >= rows) return 0;
  return t[j] == t[j + 1] ? t[j] : t[j + 1] + 1;
}

// Both rows of quadrant row j: cyt - j above and cyb + j below (one row when
// they coincide).
template <typename F>
void bothRows(const Band& s, int j, F f) {
  f(s.cyt - j);
  if (s.cyb + j != s.cyt - j) f(s.cyb + j);
}

// Thin patterned outline: the quadrant arcs pixel by pixel, with the straight
// sides between them, clockwise from the top.
void patternEllipse(GdiDC* dc, const Band& s, const uint16_t* o, int a, int b) {
  dc->dashBit = 0x80;
  auto k = [&](int j) { return j < b ? quadK(o, b + 1, j) : 0; };
  for (int j = b; j >= 0; --j)
    for (int x = s.cxr + k(j); x <= s.cxr + o[j]; ++x) patternPixel(dc, x, s.cyt - j);
  thinLine(dc, s.orr, s.ot + b + 1, s.orr, s.ob - b);
  for (int j = 0; j <= b; ++j)
    for (int x = s.cxr + o[j]; x >= s.cxr + k(j); --x) patternPixel(dc, x, s.cyb + j);
  thinLine(dc, s.orr - a - 1, s.ob, s.ol + a, s.ob);
  for (int j = b; j >= 0; --j)
    for (int x = s.cxl - k(j); x >= s.cxl - o[j]; --x) patternPixel(dc, x, s.cyb + j);
  thinLine(dc, s.ol, s.ob - b - 1, s.ol, s.ot + b);
  for (int j = 0; j <= b; ++j)
    for (int x = s.cxl - o[j]; x <= s.cxl - k(j); ++x) patternPixel(dc, x, s.cyt - j);
  thinLine(dc, s.ol + a + 1, s.ot, s.orr - a, s.ot);
}

// Draws an ellipse (or the corners and straight parts of a rounded
// rectangle) with semi-axes a, b around the band's centres.
int drawEllipse(GdiDC* dc, const Band& s, int a, int b) {
  if (CreateEllipse(g_outerQuad, a, b) == 0) return 0;
  const uint16_t* o = g_outerQuad;
  GdiColor fill = dc->fillColor;
  GdiColor pen = static_cast<GdiColor>(dc->penColor);
  int style = dc->penStyle, w = dc->penWidth;
  bool wide = w >= 2;
  int bi = 0;
  if (wide && style != 0) bi = CreateEllipse(g_innerQuad, a + 1 - w, b + 1 - w);
  const uint16_t* in = g_innerQuad;

  if (fill != GDI_NONE) {
    if (!wide || style == 0 || pen == fill) {
      for (int j = 0; j <= b; ++j) bothRows(s, j, [&](int y) { span(dc, y, s.cxl - o[j], s.cxr + o[j], fill); });
      if (s.cyb - s.cyt >= 2)
        for (int y = s.cyt + 1; y < s.cyb; ++y) span(dc, y, s.ol, s.orr, fill);
      if (pen == fill) return 1;
    } else {
      // The fill starts one pixel left of the inner table's extent, where the
      // outline covers it; on the rows of a tall narrow shape where the inner
      // extent reaches the outer one, that pixel would lie outside the
      // outline, so the span never starts left of the shape's own row.
      for (int j = 0; j < bi + 1 && bi > 0; ++j)
        bothRows(s, j, [&](int y) { span(dc, y, std::max(s.cxl - in[j] - 1, s.cxl - o[j]), s.cxr + in[j] - 1, fill); });
      if (s.cyb - s.cyt >= 2)
        for (int y = s.cyt + 1; y < s.cyb; ++y) span(dc, y, s.il + 1, s.ir - 1, fill);
    }
  }
  if (style == 0) return 1;
  if (style == 1 || wide) {
    const uint16_t* t = wide ? in : o;
    int rows = wide ? (bi > 0 ? bi + 1 : 0) : b;
    // Corners; on the rows of the top and bottom pen bands the straight part
    // between two corners joins them into one span.
    for (int j = 0; j <= b; ++j) {
      int k = quadK(t, rows, j);
      bothRows(s, j, [&](int y) {
        bool band = s.cxr - s.cxl >= 2 && (y <= s.it || y >= s.ib);
        if (band || s.cxl - k + 1 >= s.cxr + k) {
          span(dc, y, s.cxl - o[j], s.cxr + o[j], pen);
        } else {
          span(dc, y, s.cxl - o[j], s.cxl - k, pen);
          span(dc, y, s.cxr + k, s.cxr + o[j], pen);
        }
      });
    }
    if (s.cyb - s.cyt >= 2) {
      for (int y = s.cyt + 1; y < s.cyb; ++y) {
        span(dc, y, s.ol, s.il, pen);
        span(dc, y, s.ir, s.orr, pen);
      }
    }
    return 1;
  }
  patternEllipse(dc, s, o, a, b);
  return 1;
}

// ---- Polygon fill ------------------------------------------------------------------------

struct Edge {
  int ux, uy, lx, ly;  // upper and lower end
  int64_t x, err, dx, dy;
};

constexpr int kMaxEdges = 32;

}  // namespace

// ---- Shared tables and pen band ----------------------------------------------------------

int CreateEllipse(uint16_t* table, int a, int b) {
  if (a <= 0 || b <= 0 || b >= 480) return 0;
  int64_t A2 = static_cast<int64_t>(a) * a, B2 = static_cast<int64_t>(b) * b;
  // Region 1, from the top row down.
  int64_t E = A2 * b, F = 0, H = 0, x = 0;
  int row = b;
  while (E >= F && row >= 0) {
    int64_t L = B2 + H + 2 * F;
    F += B2;
    if (L >= E) {
      table[row] = static_cast<uint16_t>(std::min<int64_t>(x, UINT16_MAX));
      --row;
      H = L + A2 - 2 * E;
      E -= A2;
    } else {
      H = L;
    }
    ++x;
  }
  // Region 2, from the centre row up to the rows region 1 did not reach.
  table[0] = static_cast<uint16_t>(std::min(a, static_cast<int>(UINT16_MAX)));
  int64_t X = a, Ar = static_cast<int64_t>(a) * B2, M = 0, O = 0;
  for (int r = 1; r <= row; ++r) {
    int64_t R = A2 + O + 2 * M;
    if (R >= Ar) {
      --X;
      O = R + B2 - 2 * Ar;
      Ar -= B2;
    } else {
      O = R;
    }
    table[r] = static_cast<uint16_t>(std::clamp<int64_t>(X, 0, UINT16_MAX));
    M += A2;
  }
  table[b + 1] = 0;
  return b;
}

void DimObjToPen(GdiDC* dc, int left, int top, int right, int bottom) {
  storeBand(dc, makeBand(dc, left, top, right, bottom));
}

int DrawEllipse(GdiDC* dc, int a, int b) {
  Band s;
  s.ol = dc->outer.left;
  s.ot = dc->outer.top;
  s.orr = dc->outer.right;
  s.ob = dc->outer.bottom;
  s.il = dc->inner.left;
  s.it = dc->inner.top;
  s.ir = dc->inner.right;
  s.ib = dc->inner.bottom;
  s.cxl = dc->centre.left;
  s.cyt = dc->centre.top;
  s.cxr = dc->centre.right;
  s.cyb = dc->centre.bottom;
  return drawEllipse(dc, s, a, b);
}

void SetObjCenter(GdiDC* dc) {
  int l = dc->outer.left, r = dc->outer.right, t = dc->outer.top, b = dc->outer.bottom;
  int cxl = (l + r) >> 1, cyt = (t + b) >> 1;
  dc->centre = GdiRect{clamp16(cxl), clamp16(cyt), clamp16(cxl + ((r - l) & 1)), clamp16(cyt + ((b - t) & 1))};
}

// ---- Calls ---------------------------------------------------------------------------------

int GDI_LineTo(GdiDC* dc, int x, int y) {
  if (!drawLine(dc, dc->curX, dc->curY, x, y)) return 0;
  dc->curX = static_cast<int16_t>(x);
  dc->curY = static_cast<int16_t>(y);
  return 1;
}

int GDI_Rectangle(GdiDC* dc, int left, int top, int right, int bottom) {
  if (right - 1 < left || bottom - 1 < top) return 0;
  int R = right - 1, B = bottom - 1;
  Band s = makeBand(dc, left, top, R, B);
  storeBand(dc, s);
  GdiColor fill = dc->fillColor;
  GdiColor pen = static_cast<GdiColor>(dc->penColor);
  int style = dc->penStyle;
  if (fill == GDI_NONE && style == 0) return 1;
  if (fill != GDI_NONE && (style == 0 || pen == fill)) {
    if (dc->ops.ScanLine == VDR_ScanLine) {
      // A solid block on the frame buffer: clipped once, filled by the driver.
      int x1 = std::max(s.ol, static_cast<int>(dc->clip.left)), x2 = std::min(s.orr, static_cast<int>(dc->clip.right));
      int y1 = std::max(s.ot, static_cast<int>(dc->clip.top)), y2 = std::min(s.ob, static_cast<int>(dc->clip.bottom));
      if (x1 <= x2 && y1 <= y2) VDR_FillRect(dc, x1, y1, x2 - x1 + 1, y2 - y1 + 1, fill);
      return 1;
    }
    clipRows(dc, s.ot, s.ob, [&](int y) { span(dc, y, s.ol, s.orr, fill); });
    return 1;
  }
  if (fill != GDI_NONE) clipRows(dc, s.it + 1, s.ib - 1, [&](int y) { span(dc, y, s.il + 1, s.ir - 1, fill); });
  if (dc->penWidth > 1 || style == 1) {
    clipRows(dc, s.ot, s.ob, [&](int y) {
      if (y <= s.it || y >= s.ib || s.il + 1 >= s.ir) {
        span(dc, y, s.ol, s.orr, pen);
      } else {
        span(dc, y, s.ol, s.il, pen);
        span(dc, y, s.ir, s.orr, pen);
      }
    });
    return 1;
  }
  dc->dashBit = 0x80;
  thinLine(dc, left, top, R, top);
  thinLine(dc, R, top, R, B);
  thinLine(dc, R, B, left, B);
  thinLine(dc, left, B, left, top);
  return 1;
}

int GDI_RoundRect(GdiDC* dc, int left, int top, int right, int bottom, int cornerWidth, int cornerHeight) {
  if (right - 1 < left || bottom - 1 < top) return 0;
  int rx = std::max(0, std::min(cornerWidth, right - left - 1) >> 1);
  int ry = std::max(0, std::min(cornerHeight, bottom - top - 1) >> 1);
  if (rx == 0 || ry == 0) return GDI_Rectangle(dc, left, top, right, bottom);
  Band s = makeBand(dc, left, top, right - 1, bottom - 1);
  if (dc->penStyle != 0 && dc->penWidth > 1) {
    rx += dc->penWidth >> 1;
    ry += dc->penWidth >> 1;
  }
  s.cxl = s.ol + rx;
  s.cxr = s.orr - rx;
  s.cyt = s.ot + ry;
  s.cyb = s.ob - ry;
  storeBand(dc, s);
  return drawEllipse(dc, s, rx, ry);
}

int GDI_Ellipse(GdiDC* dc, int left, int top, int right, int bottom) {
  if (right - 1 < left || bottom - 1 < top) return 0;
  Band s = makeBand(dc, left, top, right - 1, bottom - 1);
  storeBand(dc, s);
  int a = (s.orr - s.ol) >> 1, b = (s.ob - s.ot) >> 1;
  return drawEllipse(dc, s, a, b);
}

void GDI_Polygon(GdiDC* dc, const GdiPoint* points, int count) {
  int n = static_cast<int8_t>(count);
  if (points == nullptr || n < 2) return;
  dc->dashBit = 0x80;
  for (int i = 1; i <= n; ++i) {
    const GdiPoint& a = points[i - 1];
    const GdiPoint& b = points[i % n];
    if (!drawLine(dc, a.x, a.y, b.x, b.y)) return;
  }
  dc->curX = points[0].x;
  dc->curY = points[0].y;
}

void GDI_FillPolygon(GdiDC* dc, const GdiPoint* points, int count) {
  if (points == nullptr || count < 3) return;
  Edge et[kMaxEdges], at[kMaxEdges];
  int ne = 0, na = 0;
  for (int i = 0; i < count; ++i) {
    GdiPoint p = points[i], q = points[(i + 1) % count];
    if (p.y == q.y) continue;
    // A polygon with more edges than the table holds is not drawn.
    if (ne == kMaxEdges) return;
    if (q.y < p.y) std::swap(p, q);
    Edge& e = et[ne++];
    e.ux = p.x;
    e.uy = p.y;
    e.lx = q.x;
    e.ly = q.y;
    e.x = p.x;
    e.dx = static_cast<int64_t>(q.x) - p.x;
    e.dy = static_cast<int64_t>(q.y) - p.y;
    e.err = e.dx / 2;
  }
  if (ne == 0) return;
  std::stable_sort(et, et + ne, [](const Edge& a, const Edge& b) {
    return a.uy != b.uy ? a.uy < b.uy : a.x < b.x;
  });
  int next = 0;
  int64_t y = et[0].uy;
  while (next < ne || na > 0) {
    while (next < ne && et[next].uy == y) {
      at[na] = et[next++];
      at[na++].uy = 0;
    }
    std::stable_sort(at, at + na, [](const Edge& a, const Edge& b) { return a.x < b.x; });
    for (int i = 0; i + 1 < na; i += 2) {
      if (at[i].x < at[i + 1].x && y >= INT16_MIN && y <= INT16_MAX)
        drawLine(dc, static_cast<int>(at[i].x), static_cast<int>(y), static_cast<int>(at[i + 1].x),
                 static_cast<int>(y));
    }
    ++y;
    for (int i = 0; i < na;) {
      Edge& e = at[i];
      if (e.ly == y) {
        e = at[--na];
        continue;
      }
      e.err += e.dx;
      if (e.err < 0) {
        e.x += e.err / e.dy - 1;
        e.err = e.err % e.dy + e.dy;
      }
      if (e.err >= e.dy) {
        e.x += e.err / e.dy;
        e.err %= e.dy;
      }
      ++i;
    }
    // Rows without an active edge are skipped up to the next edge.
    if (na == 0 && next < ne && et[next].uy > y) y = et[next].uy;
  }
}
