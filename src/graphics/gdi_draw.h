// Lines, pens, rectangles, ellipses and polygons.
#pragma once

#include <cstdint>

#include "graphics/gdi_dc.h"

int GDI_LineTo(GdiDC* dc, int x, int y);
int GDI_Rectangle(GdiDC* dc, int left, int top, int right, int bottom);
int GDI_RoundRect(GdiDC* dc, int left, int top, int right, int bottom, int cornerWidth, int cornerHeight);
int GDI_Ellipse(GdiDC* dc, int left, int top, int right, int bottom);
void GDI_Polygon(GdiDC* dc, const GdiPoint* points, int count);
void GDI_FillPolygon(GdiDC* dc, const GdiPoint* points, int count);

// Quadrant table of an ellipse: entry j (0 at the centre row up to b at the
// top row) is the largest x of row j; entry b + 1 is 0. Tables hold
// GDI_QUAD_ENTRIES entries so that b may reach 479.
constexpr int GDI_QUAD_ENTRIES = 481;
// Builds the table for semi-axes a and b; returns b, or 0 (nothing built) when
// a or b is 0 or less, or b is 480 or more.
int CreateEllipse(uint16_t* table, int a, int b);
// Pen band of a shape with inclusive edges: fills the context's outer and
// inner pen edges and centre.
void DimObjToPen(GdiDC* dc, int left, int top, int right, int bottom);
void SetObjCenter(GdiDC* dc);
// Draws the ellipse (or rounded rectangle) with semi-axes a, b on the pen
// band and centres stored in the context, fill and outline as GDI_Ellipse;
// 0 when the quadrant table cannot be built.
int DrawEllipse(GdiDC* dc, int a, int b);
