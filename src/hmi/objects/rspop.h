// The recipe pop-up's helpers that others call or test.
#pragma once

#include "graphics/gdi_dc.h"

// Writes the display text of a recipe status into the pop-up's text buffer.
void RsStatusText(int status);
const char* RsStatusBuffer();
// A value text: texts of more than 16 characters use the program's first user
// font of 4 x 6 pixels when there is one; the requested font is selected again.
int GDI_RectByteTextTinyOut(GdiDC* dc, int flags, const GdiRect* rect, const char* text, int font);
