// Arcs, chords and pies over the ellipse quadrant tables. A pixel belongs to
// the slice when its direction from its quadrant's centre lies in the sweep
// from the first end to the second (anticlockwise on the screen); the sweep is
// tested with integer cross products, so a row holds at most two runs of it.
#include "graphics/gdi_arc.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "graphics/gdi_draw.h"

namespace {

uint16_t g_outer[GDI_QUAD_ENTRIES];
uint16_t g_inner[GDI_QUAD_ENTRIES];

// Directions in mathematical orientation (y up).
struct Vec {
  int64_t x, y;
};

int64_t cross(Vec a, Vec b) { return a.x * b.y - a.y * b.x; }
int64_t dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y; }

// Runs of X: at most two, and the centre pixel.
struct Runs {
  int64_t lo[3], hi[3];
  int n = 0;
  void add(int64_t a, int64_t b) {
    if (a <= b) {
      lo[n] = a;
      hi[n] = b;
      ++n;
    }
  }
};

// The sweep anticlockwise from s to e; identical directions give the whole turn.
struct Sweep {
  Vec s, e;
  bool whole;
  bool contains(Vec p) const {
    if (whole || (p.x == 0 && p.y == 0)) return true;
    int64_t se = cross(s, e);
    if (se > 0) return cross(s, p) >= 0 && cross(p, e) >= 0;
    if (se == 0) return cross(s, p) >= 0;  // half turn (opposite directions)
    // More than half a turn: everything but the open piece from e to s.
    return !(cross(e, p) > 0 && cross(p, s) > 0);
  }
  Runs runs(int64_t X1, int64_t X2, int64_t Y) const;
};

// Floor and ceiling of a / b in double precision: exact for the magnitudes
// here (far below 2^52), and much cheaper than 64-bit integer division.
int64_t floorDiv(int64_t a, int64_t b) {
  double t = static_cast<double>(a) / static_cast<double>(b);
  int64_t q = static_cast<int64_t>(t);
  return static_cast<double>(q) > t ? q - 1 : q;
}
int64_t ceilDiv(int64_t a, int64_t b) {
  double t = static_cast<double>(a) / static_cast<double>(b);
  int64_t q = static_cast<int64_t>(t);
  return static_cast<double>(q) < t ? q + 1 : q;
}

// The X in [lo, hi] with a X + b >= 0 (strict: > 0), narrowed in place;
// false when none is left.
bool narrow(int64_t a, int64_t b, bool strict, int64_t* lo, int64_t* hi) {
  if (a == 0) return strict ? b > 0 : b >= 0;
  if (a > 0) *lo = std::max(*lo, strict ? floorDiv(-b, a) + 1 : ceilDiv(-b, a));
  else *hi = std::min(*hi, strict ? ceilDiv(b, -a) - 1 : floorDiv(b, -a));
  return *lo <= *hi;
}

// The X of row Y that lie in the sweep, unbounded: at most two runs. Each row
// is asked for several times (fill, ring, both halves), so the answers of the
// current shape are kept per row.
constexpr int kRowCache = 2 * GDI_QUAD_ENTRIES + 1;
Runs g_rowRuns[kRowCache];
uint32_t g_rowStamp[kRowCache];
uint32_t g_shapeStamp;  // changes with every shape: older entries are stale

Runs rowSet(const Sweep& w, int64_t Y) {
  int64_t slot = Y + GDI_QUAD_ENTRIES;
  bool cacheable = slot >= 0 && slot < kRowCache;
  if (cacheable && g_rowStamp[slot] == g_shapeStamp) return g_rowRuns[slot];
  constexpr int64_t kBig = INT64_C(1) << 40;
  Runs r;
  if (w.whole) {
    r.add(-kBig, kBig);
  } else if (cross(w.s, w.e) >= 0) {
    // cross(s, (X, Y)) = s.x Y - s.y X >= 0 and cross((X, Y), e) = X e.y - Y e.x >= 0.
    int64_t lo = -kBig, hi = kBig;
    bool ok = narrow(-w.s.y, w.s.x * Y, false, &lo, &hi);
    if (cross(w.s, w.e) > 0) ok = ok && narrow(w.e.y, -Y * w.e.x, false, &lo, &hi);
    if (ok) r.add(lo, hi);
  } else {
    // Everything but the open piece from e to s: cross(e, p) > 0 and cross(p, s) > 0.
    int64_t lo = -kBig, hi = kBig;
    if (narrow(-w.e.y, w.e.x * Y, true, &lo, &hi) && narrow(w.s.y, -Y * w.s.x, true, &lo, &hi)) {
      r.add(-kBig, lo - 1);
      r.add(hi + 1, kBig);
    } else {
      r.add(-kBig, kBig);
    }
  }
  if (cacheable) {
    g_rowRuns[slot] = r;
    g_rowStamp[slot] = g_shapeStamp;
  }
  return r;
}

Runs sweepRuns(const Sweep& w, int64_t X1, int64_t X2, int64_t Y) {
  Runs all = rowSet(w, Y), r;
  for (int i = 0; i < all.n; ++i) r.add(std::max(all.lo[i], X1), std::min(all.hi[i], X2));
  // The centre itself belongs to every slice.
  if (Y == 0 && X1 <= 0 && X2 >= 0) {
    bool inside = false;
    for (int i = 0; i < r.n; ++i) inside = inside || (r.lo[i] <= 0 && r.hi[i] >= 0);
    if (!inside) r.add(0, 0);
  }
  return r;
}

Runs Sweep::runs(int64_t X1, int64_t X2, int64_t Y) const { return sweepRuns(*this, X1, X2, Y); }

// End point on the ellipse (a, b) in the direction (dx, dy), screen
// orientation; the square-root arguments are held at 0 or above.
void endPoint(int a, int b, int dx, int dy, int* ex, int* ey) {
  int sx = dx >= 0 ? 1 : -1, sy = dy >= 0 ? 1 : -1;
  if (dx == 0) {
    *ex = 0;
    *ey = b * sy;
    return;
  }
  if (dy == 0) {
    *ex = a * sx;
    *ey = 0;
    return;
  }
  float k = static_cast<float>(dy) / static_cast<float>(dx);
  float fa = static_cast<float>(a), fb = static_cast<float>(b);
  float x = fa * fb / std::sqrt(std::max(0.0f, fb * fb + fa * fa * k * k));
  float y = std::sqrt(std::max(0.0f, fb * fb - fb * fb * x * x / (fa * fa)));
  *ex = static_cast<int>(x + 0.5f) * sx;
  *ey = static_cast<int>(y + 0.5f) * sy;
}

// Quadrant of an end point: 0 top-right, 1 bottom-right, 2 bottom-left, 3 top-left.
int quadrantOf(int ex, int ey) {
  if (ex >= 0 && ey < 0) return 0;
  if (ex > 0 && ey >= 0) return 1;
  if (ex <= 0 && ey > 0) return 2;
  return 3;
}

// Column where the outline of row j begins, counted from the centre column.
int edgeK(const uint16_t* t, int rows, int j) {
  if (j >= rows) return 0;
  return t[j] == t[j + 1] ? t[j] : t[j + 1] + 1;
}

struct Shape {
  GdiDC* dc;
  int cxl, cxr, cyt, cyb;
  Sweep sweep;
  // Direction of pixel (x, y) from the centre of its quadrant.
  Vec dir(int x, int y) const {
    return Vec{x >= cxr ? x - cxr : x - cxl, y <= cyt ? cyt - y : cyb - y};
  }
  // Columns from x1 to x2 of row y that lie in the sweep, as spans. Along a
  // row the direction (X, Y) changes only in X, so each half row holds at
  // most two runs, found from the two linear conditions of the sweep.
  void spans(int y, int x1, int x2, GdiColor colour) const {
    if (y < dc->clip.top || y > dc->clip.bottom) return;
    x1 = std::max(x1, static_cast<int>(dc->clip.left));
    x2 = std::min(x2, static_cast<int>(dc->clip.right));
    int64_t Y = y <= cyt ? cyt - y : cyb - y;
    auto half = [&](int from, int to, int c) {
      if (from > to) return;
      Runs r = sweep.runs(from - c, to - c, Y);
      for (int i = 0; i < r.n; ++i) GDI_ScanLine(dc, y, static_cast<int>(r.lo[i] + c), static_cast<int>(r.hi[i] + c), colour);
    };
    half(x1, std::min(x2, cxl), cxl);
    half(std::max(x1, cxl == cxr ? cxl + 1 : cxr), x2, cxr);
  }
  // Both rows of quadrant row j (one when they coincide).
  template <typename F>
  void rows(int j, F f) const {
    f(cyt - j);
    if (cyb + j != cyt - j) f(cyb + j);
  }
};

void patternPixel(const Shape& s, int x, int y) {
  GdiDC* dc = s.dc;
  if (!s.sweep.contains(s.dir(x, y))) return;
  uint8_t bit = dc->dashBit;
  if (dc->dashPattern & bit) GDI_SetPixel(dc, x, y, static_cast<GdiColor>(dc->penColor));
  else if (dc->fillColor != GDI_NONE) GDI_SetPixel(dc, x, y, dc->fillColor);
  dc->dashBit = bit == 0x01 ? 0x80 : static_cast<uint8_t>(bit >> 1);
}

// Line with the pen; an even width is drawn one narrower.
void penLine(GdiDC* dc, int x0, int y0, int x1, int y1) {
  uint16_t w = dc->penWidth;
  if (w > 1 && w % 2 == 0) dc->penWidth = static_cast<uint16_t>(w - 1);
  GDI_MoveTo(dc, x0, y0);
  GDI_LineTo(dc, x1, y1);
  dc->penWidth = w;
}

// Cap of a wide outline's end: the round brush above width 5, else a square.
void cap(GdiDC* dc, int x, int y) {
  int w = dc->penWidth;
  if (w > 5) {
    GDI_MoveTo(dc, x, y);
    GDI_LineTo(dc, x, y);
    return;
  }
  int g = (w - 1) / 2;
  for (int r = 0; r < w; ++r) GDI_ScanLine(dc, y - g + r, x - g, x - g + w - 1, static_cast<GdiColor>(dc->penColor));
}

int drawArc(GdiDC* dc, int left, int top, int right, int bottom, int x1, int y1, int x2, int y2, int flags) {
  if (right - 1 < left || bottom - 1 < top) return 0;
  DimObjToPen(dc, left, top, right - 1, bottom - 1);
  int a = (dc->outer.right - dc->outer.left) >> 1, b = (dc->outer.bottom - dc->outer.top) >> 1;
  int w = dc->penWidth;
  if (w > 1) {
    a -= (w - 1) >> 1;
    b -= (w - 1) >> 1;
  }
  if (a <= 0 || b <= 0) return 0;
  int cx = (left + right - 1) >> 1, cy = (top + bottom - 1) >> 1;
  int e1x, e1y, e2x, e2y;
  endPoint(a, b, x1 - cx, y1 - cy, &e1x, &e1y);
  endPoint(a, b, x2 - cx, y2 - cy, &e2x, &e2y);
  if (CreateEllipse(g_outer, a, b) == 0) return 0;
  bool wide = flags & ARC_WIDE;
  int bi = wide ? CreateEllipse(g_inner, a - w + 1, b - w + 1) : 0;

  Shape s;
  s.dc = dc;
  s.cxl = dc->centre.left;
  s.cxr = dc->centre.right;
  s.cyt = dc->centre.top;
  s.cyb = dc->centre.bottom;
  s.sweep.s = Vec{e1x, -e1y};
  s.sweep.e = Vec{e2x, -e2y};
  s.sweep.whole = cross(s.sweep.s, s.sweep.e) == 0 && dot(s.sweep.s, s.sweep.e) > 0;
  if (++g_shapeStamp == 0) {  // after a wrap no entry may look current
    std::fill(std::begin(g_rowStamp), std::end(g_rowStamp), 0u);
    g_shapeStamp = 1;
  }

  const uint16_t* o = g_outer;
  GdiColor pen = static_cast<GdiColor>(dc->penColor);
  bool outlined = flags & (ARC_THIN | ARC_WIDE);
  // Fill: from the centre column to the outline's inner edge.
  if (flags & ARC_FILL) {
    for (int j = 0; j <= b; ++j) {
      int reach;
      if (wide) reach = j <= bi && bi > 0 ? g_inner[j] - 1 : -1;
      else if (outlined) reach = edgeK(o, b, j) - 1;
      else reach = o[j];
      if (reach < 0) continue;
      s.rows(j, [&](int y) { s.spans(y, s.cxl - reach, s.cxr + reach, dc->fillColor); });
    }
  }
  if (wide) {
    int rows = bi > 0 ? bi + 1 : 0;
    for (int j = 0; j <= b; ++j) {
      int k = edgeK(g_inner, rows, j);
      s.rows(j, [&](int y) {
        if (s.cxl - k + 1 >= s.cxr + k) {
          s.spans(y, s.cxl - o[j], s.cxr + o[j], pen);
        } else {
          s.spans(y, s.cxl - o[j], s.cxl - k, pen);
          s.spans(y, s.cxr + k, s.cxr + o[j], pen);
        }
      });
    }
  } else if ((flags & ARC_THIN) && dc->dashPattern == 0xFF) {
    // A solid thin outline: the same pixels as spans.
    for (int j = 0; j <= b; ++j) {
      int k = j < b ? edgeK(o, b + 1, j) : 0;
      s.rows(j, [&](int y) {
        if (s.cxl - k + 1 >= s.cxr + k) {
          s.spans(y, s.cxl - o[j], s.cxr + o[j], pen);
        } else {
          s.spans(y, s.cxl - o[j], s.cxl - k, pen);
          s.spans(y, s.cxr + k, s.cxr + o[j], pen);
        }
      });
    }
  } else if (flags & ARC_THIN) {
    // Pixel by pixel with the pattern, clockwise from the top.
    auto k = [&](int j) { return j < b ? edgeK(o, b + 1, j) : 0; };
    for (int j = b; j >= 0; --j)
      for (int x = s.cxr + k(j); x <= s.cxr + o[j]; ++x) patternPixel(s, x, s.cyt - j);
    for (int j = 0; j <= b; ++j)
      for (int x = s.cxr + o[j]; x >= s.cxr + k(j); --x) patternPixel(s, x, s.cyb + j);
    for (int j = b; j >= 0; --j)
      for (int x = s.cxl - k(j); x >= s.cxl - o[j]; --x) patternPixel(s, x, s.cyb + j);
    for (int j = 0; j <= b; ++j)
      for (int x = s.cxl - o[j]; x <= s.cxl - k(j); ++x) patternPixel(s, x, s.cyt - j);
  }

  // Absolute end points: each from the centre of its own quadrant.
  auto absolute = [&](int ex, int ey, int* px, int* py) {
    int q = quadrantOf(ex, ey);
    *px = (q == 0 || q == 1 ? s.cxr : s.cxl) + ex;
    *py = (q == 1 || q == 2 ? s.cyb : s.cyt) + ey;
  };
  int p1x, p1y, p2x, p2y;
  absolute(e1x, e1y, &p1x, &p1y);
  absolute(e2x, e2y, &p2x, &p2y);
  if (outlined && (flags & ARC_PIE) && !(flags & ARC_NO_SIDES)) {
    int q1 = quadrantOf(e1x, e1y), q2 = quadrantOf(e2x, e2y);
    penLine(dc, q1 == 0 || q1 == 1 ? s.cxr : s.cxl, q1 == 1 || q1 == 2 ? s.cyb : s.cyt, p1x, p1y);
    penLine(dc, q2 == 0 || q2 == 1 ? s.cxr : s.cxl, q2 == 1 || q2 == 2 ? s.cyb : s.cyt, p2x, p2y);
  } else if (outlined && (flags & ARC_CHORD)) {
    penLine(dc, p2x, p2y, p1x, p1y);
  } else if (wide && !(flags & ARC_CHORD)) {
    cap(dc, p1x, p1y);
    cap(dc, p2x, p2y);
  }
  return 1;
}

int outlineFlags(const GdiDC* dc) {
  if (dc->penStyle == 0) return 0;
  return dc->penWidth < 2 ? ARC_THIN : ARC_WIDE;
}

int pieFlags(const GdiDC* dc, int pie) {
  return pie | (dc->fillColor != GDI_NONE ? ARC_FILL : 0) | outlineFlags(dc);
}

}  // namespace

int GDI_Arc(GdiDC* dc, int left, int top, int right, int bottom, int x1, int y1, int x2, int y2) {
  if (dc->penStyle == 0) return 1;  // nothing visible
  return drawArc(dc, left, top, right, bottom, x1, y1, x2, y2, outlineFlags(dc));
}

int GDI_Chord(GdiDC* dc, int left, int top, int right, int bottom, int x1, int y1, int x2, int y2) {
  return drawArc(dc, left, top, right, bottom, x1, y1, x2, y2, ARC_CHORD | outlineFlags(dc));
}

int GDI_Pie(GdiDC* dc, int left, int top, int right, int bottom, int x1, int y1, int x2, int y2) {
  return drawArc(dc, left, top, right, bottom, x1, y1, x2, y2, pieFlags(dc, ARC_PIE));
}

int GDI_PieNS(GdiDC* dc, int left, int top, int right, int bottom, int x1, int y1, int x2, int y2) {
  return drawArc(dc, left, top, right, bottom, x1, y1, x2, y2, pieFlags(dc, ARC_PIE | ARC_NO_SIDES));
}

void GDI_ArcResetState() {
  std::fill(std::begin(g_rowRuns), std::end(g_rowRuns), Runs{});
  std::fill(std::begin(g_rowStamp), std::end(g_rowStamp), 0u);
  g_shapeStamp = 0;
}
