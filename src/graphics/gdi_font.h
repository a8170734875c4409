// Fonts and text output.
#pragma once

#include <cstdint>

struct GdiDC;

int GDI_SelectFont(GdiDC* dc, int number, int* maxWidth, int* height);
int GDI_SetTextAlign(GdiDC* dc, int code);
int GDI_ByteTextOut(GdiDC* dc, int16_t x, int16_t y, const char* text);
