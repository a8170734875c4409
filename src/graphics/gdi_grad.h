// Gradient fills: rectangles, rounded and bevelled rounded rectangles,
// gradient and metallic ellipses. Rows run from the fill colour to the end
// colour in the context's gradient mode; with the pixel pipeline the fill goes
// into the gradient layer (32-bit colour) and the frame pixel becomes the key 1.
#pragma once

#include "graphics/gdi_dc.h"

// Gradient modes (GDI_SetGradient).
constexpr int GRAD_SOLID = 0;
constexpr int GRAD_MIRRORED = 1;
constexpr int GRAD_LINEAR = 2;
constexpr int GRAD_LEADS = 3;   // lead-in rows, a ramp, lead-out rows
constexpr int GRAD_NONE = 4;    // 4 and above: outline only

// Right and bottom exclusive; 1 drawn, 0 for an empty rectangle.
int GDI_GradientRect(GdiDC* dc, int leadIn, int leadOut, int left, int top, int right, int bottom);
int GDI_GradRoundRect(GdiDC* dc, int leadIn, int leadOut, int left, int top, int right, int bottom,
                      int cornerWidth, int cornerHeight);
// Bevelled rounded rectangle: three shaded bands, the outline, then a face
// ramp inset by the bevel. Leaves the pen set to none; 1 when the face was drawn.
int GDI_Grad3DRoundRect(GdiDC* dc, int bevelX, int bevelY, int left, int top, int right, int bottom,
                        int cornerWidth, int cornerHeight);
// Inclusive edges, pen band already set in the context.
int DrawGradientRect(GdiDC* dc, int leadIn, int leadOut, int left, int top, int right, int bottom);
// Pen band and centres already set; 0 when the corner table is empty.
int DrawGradRoundRect(GdiDC* dc, int leadIn, int leadOut, int rx, int ry);

int GDI_GradEllipse(GdiDC* dc, int leadIn, int leadOut, int left, int top, int right, int bottom);
// Grey metallic shading; the fill colour only decides whether there is a fill.
int GDI_MetallicEllipse(GdiDC* dc, int left, int top, int right, int bottom);
