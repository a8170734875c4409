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

int GDI_GradientRect(GdiDC* dc, int, int, int left, int top, int right, int bottom) {
  if (right - 1 < left || bottom - 1 < top) return 0;
  return GDI_Rectangle(dc, left, top, right, bottom);
}

int GDI_GradRoundRect(GdiDC* dc, int, int, int left, int top, int right, int bottom, int cornerWidth,
                      int cornerHeight) {
  if (right - 1 < left || bottom - 1 < top) return 0;
  return GDI_RoundRect(dc, left, top, right, bottom, cornerWidth, cornerHeight);
}

int GDI_Grad3DRoundRect(GdiDC* dc, int, int, int left, int top, int right, int bottom, int cornerWidth,
                        int cornerHeight) {
  if (right - 1 < left || bottom - 1 < top || cornerWidth <= 0 || cornerHeight <= 0) return 0;
  int r = GDI_RoundRect(dc, left, top, right, bottom, cornerWidth, cornerHeight);
  GDI_SetPen(dc, 0, 1, static_cast<GdiColor>(dc->penColor));
  return r;
}

int GDI_GradEllipse(GdiDC* dc, int, int, int left, int top, int right, int bottom) {
  if (right - 1 < left || bottom - 1 < top) return 0;
  return GDI_Ellipse(dc, left, top, right, bottom);
}

void UTIL_GradButton(GdiDC* dc, int leadIn, int leadOut, const GdiRect* rect) {
  GDI_GradientRect(dc, leadIn, leadOut, rect->left, rect->top, rect->right, rect->bottom);
}

void Draw_startIcon(GdiDC*, GdiRect) {}
void Draw_stopIcon(GdiDC*, GdiRect) {}
void Draw_homeIcon(GdiDC*, GdiRect) {}
void Draw_alarmIcon(GdiDC*, GdiRect) {}
void Draw_trendsIcon(GdiDC*, GdiRect) {}
void Draw_printIcon(GdiDC*, GdiRect) {}
void Draw_MaintenanceIcon(GdiDC*, GdiRect) {}
void Draw_helpIcon(GdiDC*, GdiRect) {}
void Draw_nextIcon(GdiDC*, GdiRect) {}
void Draw_previousIcon(GdiDC*, GdiRect) {}
void Draw_arrowleftIcon(GdiDC*, GdiRect) {}
void Draw_arrowrightIcon(GdiDC*, GdiRect) {}
