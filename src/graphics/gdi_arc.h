// Elliptic arcs, chords and pie slices. Each takes the bounding box (right and
// bottom exclusive) and two points whose directions from the box centre give
// the ends; the arc runs anticlockwise on the screen from the first direction
// to the second. 1 drawn, 0 nothing drawn.
#pragma once

#include "graphics/gdi_dc.h"

// Drawing flags of the common routine.
constexpr int ARC_FILL = 0x01;      // fill the slice with the fill colour
constexpr int ARC_THIN = 0x02;      // thin outline with the pen pattern
constexpr int ARC_WIDE = 0x04;      // outline ring of the pen width
constexpr int ARC_PIE = 0x10;       // both radii drawn with the pen
constexpr int ARC_CHORD = 0x20;     // the line between the ends drawn with the pen
constexpr int ARC_NO_SIDES = 0x40;  // with ARC_PIE: no radii

int GDI_Arc(GdiDC* dc, int left, int top, int right, int bottom, int x1, int y1, int x2, int y2);
int GDI_Chord(GdiDC* dc, int left, int top, int right, int bottom, int x1, int y1, int x2, int y2);
int GDI_Pie(GdiDC* dc, int left, int top, int right, int bottom, int x1, int y1, int x2, int y2);
// A pie slice without its two radii (indicator lights).
int GDI_PieNS(GdiDC* dc, int left, int top, int right, int bottom, int x1, int y1, int x2, int y2);

// Forgets the rows kept of the last shape.
void GDI_ArcResetState();
