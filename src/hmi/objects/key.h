// Slide-in key panel: the key image and the key layout.
#pragma once

#include <cstdint>

#include "graphics/gdi_dc.h"

// Reads the key image (a 16-, 24- or 32-bit Windows bitmap of less than 1 MB)
// into RGB565, top row first, and picks the key layout from the screen width.
// An image that fails a header check, or whose size, depth or pixel offset do
// not fit the bytes read, leaves the panel missing. Returns 1 when taken.
int KEY_LoadImage(const char* path);
int KEY_ImagePresent();
int KEY_Keys();
// Key i on screen (right and bottom exclusive) while the panel is open.
GdiRect KEY_KeyRect(int i);
uint16_t KEY_ImagePixel(int x, int y);
// Draws the whole image pixel by pixel with its top-left corner at (x, y).
void KEY_PaintBMP(GdiDC* dc, int x, int y);
// The key image forgotten (the panel missing until the next load).
void KEY_ImageResetState();

// Recovery screen: the label of button i (0-5, top first), null outside.
const char* RECOVER_Label(int i);
