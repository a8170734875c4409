// Fonts and text. Nothing is drawn until the frame-buffer driver exists.
#include "graphics/gdi_font.h"

#include "graphics/gdi_dc.h"

int GDI_SelectFont(GdiDC* dc, int number, int* maxWidth, int* height) {
  if (number >= 0) dc->font = number;
  if (maxWidth) *maxWidth = 13;
  if (height) *height = 25;
  return 1;
}

int GDI_SetTextAlign(GdiDC* dc, int code) {
  int old = dc->textAlign;
  dc->textAlign = static_cast<int16_t>(code);
  return old;
}

int GDI_ByteTextOut(GdiDC*, int16_t, int16_t, const char* text) {
  int n = 0;
  while (text && static_cast<unsigned char>(text[n]) > 3) ++n;
  return n;
}
