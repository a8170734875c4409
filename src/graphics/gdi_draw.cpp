// Shapes. Nothing is drawn until the frame-buffer driver exists.
#include "graphics/gdi_draw.h"

int GDI_Rectangle(GdiDC*, int16_t left, int16_t top, int16_t right, int16_t bottom) {
  return right - 1 < left || bottom - 1 < top ? 0 : 1;
}
