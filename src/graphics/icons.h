// Built-in vector icons drawn inside a rectangle (right and bottom
// exclusive); every coordinate is a proportion of the rectangle. Each leaves
// the pen and fill as its drawing states (see icons.cpp).
#pragma once

#include "graphics/gdi_dc.h"

void Draw_stopIcon(GdiDC* dc, GdiRect rect);
void Draw_previousIcon(GdiDC* dc, GdiRect rect);
void Draw_nextIcon(GdiDC* dc, GdiRect rect);
void Draw_arrowleftIcon(GdiDC* dc, GdiRect rect);
void Draw_arrowrightIcon(GdiDC* dc, GdiRect rect);
void Draw_MaintenanceIcon(GdiDC* dc, GdiRect rect);
void Draw_homeIcon(GdiDC* dc, GdiRect rect);
void Draw_trendsIcon(GdiDC* dc, GdiRect rect);
void Draw_startIcon(GdiDC* dc, GdiRect rect);
void Draw_printIcon(GdiDC* dc, GdiRect rect);
void Draw_helpIcon(GdiDC* dc, GdiRect rect);
void Draw_alarmIcon(GdiDC* dc, GdiRect rect);
