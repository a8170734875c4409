// Device contexts and drawing state.
#pragma once

#include <cstdint>

using GdiColor = uint16_t;

struct GdiRect {
  int16_t left, top, right, bottom;
};

struct GdiDC {
  GdiRect bounds;  // inclusive
  GdiRect clip;    // inclusive
  int16_t penColor;
  uint16_t penWidth;
  int16_t penStyle;
  uint16_t fillColor;
  int16_t textColor;
  int16_t textAlign;
  int font;
  int16_t index;
};

int GDI_Init();
GdiDC* GDI_GetDisplayDC();
GdiDC* GDI_CreateDC(int reserved, int type);
int GDI_SetClipRect(GdiDC* dc, const GdiRect* rect, GdiRect* previous);
GdiDC* GDI_SetPen(GdiDC* dc, int style, int width, int colour);
GdiColor GDI_SetFillColor(GdiDC* dc, GdiColor colour);
GdiColor GDI_SetTextColor(GdiDC* dc, GdiColor colour);
