// Lines, pens, rectangles, ellipses and polygons.
#pragma once

#include <cstdint>

struct GdiDC;

// Right and bottom exclusive; 0 when the rectangle is empty.
int GDI_Rectangle(GdiDC* dc, int16_t left, int16_t top, int16_t right, int16_t bottom);
