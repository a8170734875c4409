// The busy clock that objects show while media work is pending: a grey
// 150-pixel square with two circles, a fixed hand to the left and a hand
// that steps clockwise through eight positions on each call.
#pragma once

#include <cstdint>

#include "graphics/gdi_dc.h"

struct BusyClock {
  uint16_t step;   // 0: the face is drawn first
  int16_t handX, handY;
};

// Face: the square (background), circles inset `inner1` and `inner2`; the
// moving hand reaches `radius` (30 pixels in x and y on the diagonals).
void BusyClock_Step(GdiDC* dc, BusyClock* clock, int cx, int cy, GdiColor back, int inner1, int inner2,
                    int radius);
