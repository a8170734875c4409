// Widget drawing helpers: colour helpers for 3D shading and standard frames,
// buttons and edges. Rectangles are right and bottom exclusive.
#pragma once

#include <cstdint>

#include "graphics/gdi_dc.h"

// Fixed widget shades.
constexpr GdiColor UTIL_HIGHLIGHT = 0xFFDF;
constexpr GdiColor UTIL_FACE = 0xC638;
constexpr GdiColor UTIL_SHADOW = 0x7BEF;
constexpr GdiColor UTIL_OUTLINE = 0x0000;

// 1 when max(red 5-bit, green 6-bit) > 21; blue is ignored.
int UTIL_IsBright(GdiColor colour);
// A contrasting colour: light grey for very dark colours, the colour halved
// for bright ones, doubled otherwise.
GdiColor UTIL_InvertIntensity(GdiColor colour);
// Highlight and shadow colours for a face colour, swapped when pressed. Returns
// 1 for a dark face not pressed, 0 for a middle face, else `pressed`.
int UTIL_3DShades(int pressed, GdiColor face, GdiColor* highlight, GdiColor* shadow);

// A 4-pixel bevelled frame with a light-grey face.
void UTIL_Bezel(GdiDC* dc, GdiRect rect);
// The same bevel on an octagonal outline (corners cut at 45 degrees).
void UTIL_HexNut(GdiDC* dc, GdiRect rect);
// A round push button in the context's fill colour; fill and clip restored.
void UTIL_RoundButton(GdiDC* dc, GdiRect rect, int pressed);
// A button face: GDI_GradientRect over rect.
void UTIL_GradButton(GdiDC* dc, int leadIn, int leadOut, const GdiRect* rect);
// An etched double frame; the pen keeps the highlight colour.
void UTIL_3DEtch(GdiDC* dc, GdiRect rect, GdiColor highlight, GdiColor shadow);
// A 3-pixel raised or sunken edge inside rect, one pixel further in when the
// low byte of inset is not 0. The pen is restored.
void UTIL_ShadeRect(GdiDC* dc, const GdiRect* rect, GdiColor topLeft, GdiColor bottomRight, int inset);
// A flat button with a 3D edge in the context's pen and fill.
void UTIL_Button(GdiDC* dc, GdiRect rect, int pressed);
