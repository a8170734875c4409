// What the alarm list (ALM) and the alarm viewer (ALOG) share: the ALM
// definition fields the viewer reads too, gradient records of the alarm
// section, and the drawing of one alarm entry.
#pragma once

#include <cstdint>

#include "hmi/objects/objdef.h"

struct AlarmAcb;

// ALM definition offsets.
constexpr uint32_t ALM_D_FACE = 18, ALM_D_FRAME = 20, ALM_D_TITLE = 22, ALM_D_PLACE = 26, ALM_D_TITLE_FONT = 27,
                   ALM_D_OPEN_LINK = 32, ALM_D_OPEN_WIDTH = 34, ALM_D_MODE = 35, ALM_D_SOURCE = 36,
                   ALM_D_DATE = 38, ALM_D_TIME = 40, ALM_D_STATE_TEXT = 42, ALM_D_LIST_FONT = 44,
                   ALM_D_UNACK_ONLY = 45, ALM_D_GROUPS = 46;

// The gradient record at an offset of the alarm section (a plain white
// record when it is not all there).
ObjGradientRec ALM_CfgGradient(uint32_t offset);
// Text colour of an entry by its state or event.
GdiColor ALM_TextColour(uint16_t state);
// Draws an entry at (x, y) in the selected font: the date, time and state
// text the definition asks for, each followed by a gap of w, then the alarm
// text; with `secondLine` the alarm text goes to the next line (at x + 18,
// y + h) when anything stands before it. Leaves the text alignment as it was.
void ALM_DrawEntry(GdiDC* dc, const uint8_t* def, const AlarmAcb* entry, int x, int y, int w, int h,
                   bool secondLine);
