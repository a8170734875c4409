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

// Gradient fills, rounded and elliptic shapes, gradient buttons and the
// built-in icons. Until the gradient engine and the icon set exist these are
// their least forms: a plain fill in the context's fill colour, no icon.
int GDI_GradientRect(GdiDC* dc, int leadIn, int leadOut, int left, int top, int right, int bottom);
int GDI_GradRoundRect(GdiDC* dc, int leadIn, int leadOut, int left, int top, int right, int bottom,
                      int cornerWidth, int cornerHeight);
int GDI_Grad3DRoundRect(GdiDC* dc, int bevelX, int bevelY, int left, int top, int right, int bottom,
                        int cornerWidth, int cornerHeight);
int GDI_GradEllipse(GdiDC* dc, int leadIn, int leadOut, int left, int top, int right, int bottom);
void UTIL_GradButton(GdiDC* dc, int leadIn, int leadOut, const GdiRect* rect);
void Draw_startIcon(GdiDC* dc, GdiRect rect);
void Draw_stopIcon(GdiDC* dc, GdiRect rect);
void Draw_homeIcon(GdiDC* dc, GdiRect rect);
void Draw_alarmIcon(GdiDC* dc, GdiRect rect);
void Draw_trendsIcon(GdiDC* dc, GdiRect rect);
void Draw_printIcon(GdiDC* dc, GdiRect rect);
void Draw_MaintenanceIcon(GdiDC* dc, GdiRect rect);
void Draw_helpIcon(GdiDC* dc, GdiRect rect);
void Draw_nextIcon(GdiDC* dc, GdiRect rect);
void Draw_previousIcon(GdiDC* dc, GdiRect rect);
void Draw_arrowleftIcon(GdiDC* dc, GdiRect rect);
void Draw_arrowrightIcon(GdiDC* dc, GdiRect rect);
