// Text console: 80 x 30 cells in the system font on a device context.
#pragma once

struct GdiDC;

void TTY_Allocate(GdiDC* dc);
int TTY_SetPos(int row, int column);
int TTY_Puts(const char* text);
