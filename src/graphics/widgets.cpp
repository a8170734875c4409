// Widget drawing helpers.
#include "graphics/widgets.h"

#include <algorithm>

#include "graphics/gdi_draw.h"

namespace {

constexpr GdiColor kHighlight = 0xFFDF;
constexpr GdiColor kFace = 0xC638;
constexpr GdiColor kShadow = 0x7BEF;
constexpr GdiColor kOutline = 0x0000;

GdiColor pack(uint32_t r, uint32_t g6, uint32_t b) {
  return static_cast<GdiColor>(r << 11 | g6 << 5 | b);
}

}  // namespace

int UTIL_3DShades(int pressed, GdiColor face, GdiColor* highlight, GdiColor* shadow) {
  uint32_t r = face >> 11 & 0x1F, g6 = face >> 5 & 0x3F, b = face & 0x1F, g5 = g6 >> 1;
  GdiColor hi, sh;
  int result = pressed;
  if (r + g5 + b > 83) {
    hi = kFace;
    sh = kShadow;
  } else {
    uint32_t m = std::max({r, g5, b});
    if (m <= 8) {
      hi = kHighlight;
      sh = kShadow;
      if (!pressed) result = 1;
    } else if (m > 21) {
      hi = kHighlight;
      sh = pack(r >> 1, g6 >> 1, b >> 1);
    } else {
      hi = pack(r & 0x10 ? 31 : r * 2, g6 & 0x20 ? 63 : g6 * 2, b & 0x10 ? 31 : b * 2);
      sh = kOutline;
      result = 0;
    }
  }
  if (pressed) std::swap(hi, sh);
  if (highlight) *highlight = hi;
  if (shadow) *shadow = sh;
  return result;
}

void UTIL_ShadeRect(GdiDC* dc, const GdiRect* rect, GdiColor topLeft, GdiColor bottomRight, int inset) {
  int in = (inset & 0xFF) ? 1 : 0;
  int L = rect->left + in, T = rect->top + in, R = rect->right - 1 - in, B = rect->bottom - 1 - in;
  int16_t style = dc->penStyle, colour = dc->penColor;
  uint16_t width = dc->penWidth;
  GDI_SetPen(dc, 1, 1, topLeft);
  for (int i = 0; i < 3; ++i) {
    GDI_MoveTo(dc, R - i, T + i);
    GDI_LineTo(dc, L + i, T + i);
    GDI_LineTo(dc, L + i, B - i);
  }
  GDI_SetPen(dc, 1, 1, bottomRight);
  for (int i = 0; i < 3; ++i) {
    GDI_MoveTo(dc, R - i, T + i + 1);
    GDI_LineTo(dc, R - i, B - i);
    GDI_LineTo(dc, L + i - 1, B - i);
  }
  GDI_SetPen(dc, style, width, static_cast<GdiColor>(colour));
}
