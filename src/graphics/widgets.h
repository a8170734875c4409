// Widget drawing helpers: 3D shades of a face colour and shaded edges.
#pragma once

#include <cstdint>

#include "graphics/gdi_dc.h"

// Highlight and shadow colours for a face colour, swapped when pressed. Returns
// 1 for a dark face not pressed, 0 for a middle face, else `pressed`.
int UTIL_3DShades(int pressed, GdiColor face, GdiColor* highlight, GdiColor* shadow);
// A 3-pixel raised or sunken edge inside rect (right and bottom exclusive), one
// pixel further in when the low byte of inset is not 0. The pen is restored.
void UTIL_ShadeRect(GdiDC* dc, const GdiRect* rect, GdiColor topLeft, GdiColor bottomRight, int inset);
