// Gradient fills of rectangles, rounded rectangles and ellipses. Each shape
// defines its fill rows (top to bottom) and one span per row; the mode gives
// each row its colour. Rows are visited only inside the clip, so a shape
// taller than the screen costs nothing beyond it and no per-row table exists.
#include "graphics/gdi_grad.h"

#include <algorithm>
#include <cstdlib>

#include "devices/pxp.h"
#include "devices/vdr.h"
#include "graphics/gdi_draw.h"

namespace {

constexpr GdiColor kGrey = 0x7BEF, kLight = 0xC638, kWhite = 0xFFDF, kBlack = 0x0000;

uint16_t g_quad[GDI_QUAD_ENTRIES];

// The two colours of a ramp, split in the output path's units: 5/6/5 for the
// scan-line path, widened to 8 bits for the layer.
struct Ramp {
  int s[3], e[3];
  bool layer;
};

Ramp makeRamp(GdiColor start, GdiColor end, bool layer) {
  Ramp r;
  r.layer = layer;
  int sc[3] = {start >> 11 & 0x1F, start >> 5 & 0x3F, start & 0x1F};
  int ec[3] = {end >> 11 & 0x1F, end >> 5 & 0x3F, end & 0x1F};
  for (int c = 0; c < 3; ++c) {
    if (!layer) {
      r.s[c] = sc[c];
      r.e[c] = ec[c];
      continue;
    }
    int shift = c == 1 ? 2 : 3, low = (1 << shift) - 1;
    int s = sc[c] << shift, e = ec[c] << shift;
    // The larger of the two gets the vacated low bits; equal channels both
    // get them, so that a channel the two colours share stays constant
    // down the ramp (the start keeps the value a solid fill has).
    r.s[c] = s >= e ? s | low : s;
    r.e[c] = e >= s ? e | low : e;
  }
  return r;
}

// Step k of d on the ramp; step 0 (the start) when d is 0.
uint32_t step(const Ramp& r, int k, int d) {
  int v[3];
  for (int c = 0; c < 3; ++c) v[c] = d == 0 ? r.s[c] : r.s[c] + (r.e[c] - r.s[c]) * k / d;
  if (r.layer) return 0xFF000000u | (v[0] & 0xFF) << 16 | (v[1] & 0xFF) << 8 | (v[2] & 0xFF);
  return static_cast<uint32_t>(v[0] << 11 | v[1] << 5 | v[2]);
}

// Writes one fill row on the path in use.
struct Painter {
  GdiDC* dc;
  uint32_t* layer;  // null: scan-line path
  void row(int y, int x1, int x2, uint32_t colour) {
    if (layer == nullptr) {
      dc->fillColor = static_cast<GdiColor>(colour);
      GDI_ScanLine(dc, y, x1, x2, static_cast<GdiColor>(colour));
      return;
    }
    if (y < dc->clip.top || y > dc->clip.bottom) return;
    x1 = std::max(x1, static_cast<int>(dc->clip.left));
    x2 = std::min(x2, static_cast<int>(dc->clip.right));
    size_t base = static_cast<size_t>(y) * static_cast<size_t>(VDR_ScreenWidth());
    for (int x = x1; x <= x2; ++x) {
      layer[base + x] = colour;
      if (dc->pixels) dc->pixels[base + x] = 1;
    }
  }
};

// Common frame: the layer when the pipeline is in use (also when nothing is
// filled), the fill colour remembered and restored.
struct Frame {
  GdiDC* dc;
  GdiColor fill;
  Painter paint;
  explicit Frame(GdiDC* c) : dc(c), fill(c->fillColor), paint{c, nullptr} {
    if (fPxpEnable) paint.layer = PXP_GradientEnabled(1);
  }
  ~Frame() { dc->fillColor = fill; }
  bool filled() const { return fill != GDI_NONE; }
  Ramp ramp(GdiColor a, GdiColor b) const { return makeRamp(a, b, paint.layer != nullptr); }
  // Fill rows first..first + rows - 1, restricted to the clip's rows.
  template <typename Span, typename Colour>
  void rows(int first, int rows, Span span, Colour colour) {
    int from = std::max(0, dc->clip.top - first), to = std::min(rows - 1, dc->clip.bottom - first);
    for (int j = from; j <= to; ++j) {
      int x1, x2;
      span(first + j, x1, x2);
      paint.row(first + j, x1, x2, colour(j));
    }
  }
};

// Row colour of mode 3: lead-in rows S, n ramp rows, then E.
uint32_t leads(const Ramp& r, int j, int leadIn, int n) {
  if (j < leadIn) return step(r, 0, 1);
  if (j < leadIn + n) return step(r, j - leadIn, n);
  return step(r, 1, 1);
}

// Colour of fill row j of the three shaded bands c0..c3 with limits b0..b3.
struct Bands {
  Ramp ramp[3];
  int lim[4];
  uint32_t at(int j) const {
    for (int i = 0; i < 3; ++i)
      if (j >= lim[i] && j < lim[i + 1]) return step(ramp[i], j - lim[i], lim[i + 1] - lim[i]);
    return step(ramp[2], 1, 1);
  }
};

Bands makeBands(const Frame& f, const GdiColor c[4], int h) {
  Bands b;
  for (int i = 0; i < 3; ++i) b.ramp[i] = f.ramp(c[i], c[i + 1]);
  b.lim[0] = 0;
  b.lim[1] = static_cast<int>(static_cast<unsigned>(h * 0.33));
  b.lim[2] = static_cast<int>(static_cast<unsigned>(h * 0.38));
  b.lim[3] = h;
  return b;
}

// Outline drawn as the plain shape draws it: the same call without a fill.
template <typename F>
void outline(GdiDC* dc, F draw) {
  if (dc->penStyle == 0) return;
  GdiColor fill = dc->fillColor;
  dc->fillColor = GDI_NONE;
  draw();
  dc->fillColor = fill;
}

bool widePen(const GdiDC* dc) { return dc->penStyle != 0 && dc->penWidth > 1; }

// Fill rows of a rounded rectangle (or ellipse) around the context's centres:
// the quadrant table of the fill, its count and whether spans are narrowed.
struct Rounded {
  const uint16_t* t;
  int n;
  bool narrow;
  int cxl, cyt, cxr, cyb, ol, orr, il, ir;
  int first() const { return cyt + 1 - n; }
  int rows() const { return (cyb - cyt - 1) + 2 * n; }
  void span(int y, int& x1, int& x2) const {
    if (y > cyt && y < cyb) {
      x1 = narrow ? il + 1 : ol;
      x2 = narrow ? ir - 1 : orr;
      return;
    }
    int d = y <= cyt ? cyt - y : y - cyb;
    x1 = narrow ? cxl + 1 - t[d] : cxl - t[d];
    x2 = narrow ? cxr - 1 + t[d] : cxr + t[d];
  }
};

// Builds the fill table of a shape with semi-axes a, b on the context's band;
// false when the outer table is empty.
bool makeRounded(GdiDC* dc, int a, int b, Rounded* r) {
  if (CreateEllipse(g_quad, a, b) == 0) return false;
  r->t = g_quad;
  r->n = b;
  r->narrow = false;
  if (widePen(dc)) {
    int w = dc->penWidth;
    r->n = CreateEllipse(g_quad, a + 1 - w, b + 1 - w);
    r->narrow = true;
  }
  r->cxl = dc->centre.left;
  r->cyt = dc->centre.top;
  r->cxr = dc->centre.right;
  r->cyb = dc->centre.bottom;
  r->ol = dc->outer.left;
  r->orr = dc->outer.right;
  r->il = dc->inner.left;
  r->ir = dc->inner.right;
  return true;
}

// Centres of a rounded rectangle with radii rx, ry on the stored band.
void roundCentres(GdiDC* dc, int rx, int ry) {
  dc->centre.left = static_cast<int16_t>(dc->outer.left + rx);
  dc->centre.top = static_cast<int16_t>(dc->outer.top + ry);
  dc->centre.right = static_cast<int16_t>(dc->outer.right - rx);
  dc->centre.bottom = static_cast<int16_t>(dc->outer.bottom - ry);
}

}  // namespace

int DrawGradientRect(GdiDC* dc, int leadIn, int leadOut, int left, int top, int right, int bottom) {
  Frame f(dc);
  const GdiRect& e = dc->penStyle == 0 ? dc->outer : dc->inner;
  int mode = dc->gradientMode, R = e.bottom - e.top + 1;
  if (f.filled() && mode < GRAD_NONE && e.top < e.bottom) {
    Ramp r = f.ramp(f.fill, dc->endColor);
    int h = (R - 1) / 2, c = R - h;
    leadIn = std::max(leadIn, 0);
    int n = R - leadIn - std::max(leadOut, 0);
    auto span = [&](int, int& x1, int& x2) {
      x1 = e.left;
      x2 = e.right;
    };
    f.rows(e.top, R, span, [&](int j) -> uint32_t {
      switch (mode) {
        case GRAD_MIRRORED: return j >= h - 1 ? step(r, R - 1 - j, c) : step(r, j, h);
        case GRAD_LINEAR: return step(r, j, R - 1);
        case GRAD_LEADS: return leads(r, j, leadIn, n);
        default: return step(r, 0, 1);
      }
    });
  }
  dc->fillColor = f.fill;
  outline(dc, [&] { GDI_Rectangle(dc, left, top, right + 1, bottom + 1); });
  return 1;
}

int DrawGradRoundRect(GdiDC* dc, int leadIn, int leadOut, int rx, int ry) {
  Frame f(dc);
  Rounded s;
  if (!makeRounded(dc, rx, ry, &s)) return 0;
  int mode = dc->gradientMode, R = s.rows();
  if (f.filled() && mode < GRAD_NONE && R > 0) {
    Ramp r = f.ramp(f.fill, dc->endColor);
    int H = R / 2;
    leadIn = std::max(leadIn, 0);
    int n = R + 1 - leadIn - std::max(leadOut, 0);
    f.rows(s.first(), R, [&](int y, int& x1, int& x2) { s.span(y, x1, x2); }, [&](int j) -> uint32_t {
      switch (mode) {
        case GRAD_MIRRORED: return j >= R - 1 - H ? step(r, R - 1 - j, H) : step(r, j, H);
        case GRAD_LINEAR: return step(r, j, R);
        case GRAD_LEADS: return leads(r, j, leadIn, n);
        default: return step(r, 0, 1);
      }
    });
  }
  dc->fillColor = f.fill;
  outline(dc, [&] { DrawEllipse(dc, rx, ry); });
  return 1;
}

int GDI_GradientRect(GdiDC* dc, int leadIn, int leadOut, int left, int top, int right, int bottom) {
  if (right - 1 < left || bottom - 1 < top) return 0;
  DimObjToPen(dc, left, top, right - 1, bottom - 1);
  return DrawGradientRect(dc, leadIn, leadOut, left, top, right - 1, bottom - 1);
}

int GDI_GradRoundRect(GdiDC* dc, int leadIn, int leadOut, int left, int top, int right, int bottom,
                      int cornerWidth, int cornerHeight) {
  if (right - 1 < left || bottom - 1 < top) return 0;
  DimObjToPen(dc, left, top, right - 1, bottom - 1);
  int rx = std::max(0, std::min(right - left - 1, cornerWidth) >> 1);
  int ry = std::max(0, std::min(bottom - top - 1, cornerHeight) >> 1);
  if (rx == 0 || ry == 0) return DrawGradientRect(dc, leadIn, leadOut, left, top, right - 1, bottom - 1);
  if (widePen(dc)) {
    rx += dc->penWidth >> 1;
    ry += dc->penWidth >> 1;
  }
  roundCentres(dc, rx, ry);
  return DrawGradRoundRect(dc, leadIn, leadOut, rx, ry);
}

int GDI_Grad3DRoundRect(GdiDC* dc, int bevelX, int bevelY, int left, int top, int right, int bottom,
                        int cornerWidth, int cornerHeight) {
  int H = bottom - top;
  if (right - 1 < left || bottom - 1 < top) return 0;
  DimObjToPen(dc, left, top, right - 1, bottom - 1);
  int rx = std::max(0, std::min(right - 1 - left, cornerWidth) >> 1);
  int ry = std::max(0, std::min(bottom - 1 - top, cornerHeight) >> 1);
  if (rx == 0 || ry == 0) return 0;
  if (widePen(dc)) {
    rx += dc->penWidth >> 1;
    ry += dc->penWidth >> 1;
  }
  roundCentres(dc, rx, ry);

  GdiColor fill = dc->fillColor, end = dc->endColor;
  bool plain = fill == 0 || end == 0;
  GdiColor c[4] = {kLight, kWhite, kBlack, kGrey};
  if (!plain) {
    // The dark shade lies 78 % (blue 74 %) of the way back from the end
    // colour to the fill colour; a channel past its range is held at its top.
    int sc[3] = {fill >> 11 & 0x1F, fill >> 5 & 0x3F, fill & 0x1F};
    int ec[3] = {end >> 11 & 0x1F, end >> 5 & 0x3F, end & 0x1F};
    const int top3[3] = {31, 63, 31};
    const double share[3] = {0.78, 0.78, 0.74};
    int v[3];
    for (int i = 0; i < 3; ++i) v[i] = std::min(top3[i], ec[i] + static_cast<int>(std::abs(sc[i] - ec[i]) * share[i]));
    c[0] = fill;
    c[1] = kWhite;
    c[2] = end;
    c[3] = static_cast<GdiColor>(v[0] << 11 | v[1] << 5 | v[2]);
  }
  {
    Frame f(dc);
    Rounded s;
    if (!makeRounded(dc, rx, ry, &s)) return 0;
    if (f.filled()) {
      Bands bands = makeBands(f, c, H);
      f.rows(s.first(), s.rows(), [&](int y, int& x1, int& x2) { s.span(y, x1, x2); },
             [&](int j) { return bands.at(j); });
    }
    dc->fillColor = f.fill;
    outline(dc, [&] { DrawEllipse(dc, rx, ry); });
  }

  // Face: the inset box, no pen, a linear ramp with the colours exchanged.
  int l = left + bevelX, t = top + bevelY, r = right - 2 - bevelX, b = bottom - 2 - bevelY;
  if (r < l || b < t) return 0;
  DimObjToPen(dc, l, t, r, b);
  int fx = std::min(r - l, cornerWidth) >> 1, fy = std::min(b - t, cornerHeight) >> 1;
  if (fx <= 0 || fy <= 0) return 0;
  roundCentres(dc, fx, fy);
  GDI_SetPen(dc, 0, 0, GDI_NONE);
  uint8_t mode = dc->gradientMode;
  dc->gradientMode = GRAD_LINEAR;
  if (fill != GDI_NONE) {
    dc->fillColor = plain ? kBlack : end;
    dc->endColor = plain ? kWhite : fill;
    DrawGradRoundRect(dc, 0, 0, fx, fy);
  }
  dc->fillColor = fill;
  dc->endColor = end;
  dc->gradientMode = mode;
  return 1;
}

namespace {

// Set-up of both ellipses: pen band, centres and the fill table.
bool ellipseSetup(GdiDC* dc, int left, int top, int right, int bottom, Rounded* s) {
  if (right - 1 < left || bottom - 1 < top) return false;
  DimObjToPen(dc, left, top, right - 1, bottom - 1);
  int a = (dc->outer.right - dc->outer.left) >> 1, b = (dc->outer.bottom - dc->outer.top) >> 1;
  return makeRounded(dc, a, b, s);
}

void ellipseOutline(GdiDC* dc) {
  int a = (dc->outer.right - dc->outer.left) >> 1, b = (dc->outer.bottom - dc->outer.top) >> 1;
  outline(dc, [&] { DrawEllipse(dc, a, b); });
}

}  // namespace

int GDI_GradEllipse(GdiDC* dc, int leadIn, int leadOut, int left, int top, int right, int bottom) {
  Rounded s;
  Frame f(dc);
  if (!ellipseSetup(dc, left, top, right, bottom, &s)) return 0;
  int mode = dc->gradientMode, n = s.n, R = s.rows();
  if (f.filled() && mode < GRAD_NONE && R > 0) {
    Ramp r = f.ramp(f.fill, dc->endColor);
    leadIn = std::max(leadIn, 0);
    int m = 2 * n - leadIn - std::max(leadOut, 0);
    f.rows(s.first(), R, [&](int y, int& x1, int& x2) { s.span(y, x1, x2); }, [&](int j) -> uint32_t {
      switch (mode) {
        case GRAD_MIRRORED: return j >= R - n ? step(r, R - 1 - j, n) : step(r, j, n);
        case GRAD_LINEAR: return step(r, j, 2 * n);
        case GRAD_LEADS: return leads(r, j, leadIn, m);
        default: return step(r, 0, 1);
      }
    });
  }
  dc->fillColor = f.fill;
  ellipseOutline(dc);
  return 1;
}

int GDI_MetallicEllipse(GdiDC* dc, int left, int top, int right, int bottom) {
  Rounded s;
  Frame f(dc);
  if (!ellipseSetup(dc, left, top, right, bottom, &s)) return 0;
  if (f.filled() && s.rows() > 0) {
    static const GdiColor metal[4] = {kGrey, kWhite, kBlack, kLight};
    Bands bands = makeBands(f, metal, (bottom - 1) - top);
    f.rows(s.first(), s.rows(), [&](int y, int& x1, int& x2) { s.span(y, x1, x2); },
           [&](int j) { return bands.at(j); });
  }
  dc->fillColor = f.fill;
  ellipseOutline(dc);
  return 1;
}
