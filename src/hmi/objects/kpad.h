// Head of the private record of every object that opens the numeric keypad
// or the ASCII keyboard: the keypads run on the opener's record and read the
// field being edited from here.
#pragma once

#include <cstdint>

#include "data/fld.h"
#include "hmi/objects/objdef.h"

struct KeypadClient {
  ObjData head;  // dc, state (bit 0 shown, held set by an open keypad), value area
  GdiRect boxRect;
  GdiRect captionRect;
  GdiColor valueColour;
  FldDesc fld;
  int16_t caretCount;
  uint16_t caretWidth;
  char* text;         // text shown in the keypad display
  const void* title;  // program string of the keypad title, or null
};

// Keypad pop-up geometry for the display size.
GdiRect KPAD_Rect();
GdiRect ASCKPD_Rect();
// Key rectangles relative to the pop-up corner (tests and the tap tool).
int KPAD_KeyCount();
GdiRect KPAD_KeyRect(int index);
uint8_t KPAD_KeyCode(int index);
int ASCKPD_KeyCount();
GdiRect ASCKPD_KeyRect(int index);
uint16_t ASCKPD_KeyCode(int index);
// Enable mask of a field type: key i is enabled when bit 31 - i is set.
uint32_t KPAD_EnableMask(int fieldType);
// Default title of a field type, or null.
const char* KPAD_DefaultTitle(int fieldType);
int ASCKPD_SftDetect();

// Caret drawing for a field text: characters first..first+count-1 (1-based,
// counted in the whole text) are drawn with text and fill colours swapped.
// Call before the text output with the number of characters drawn, whether
// they are right-aligned and the index of the first one drawn.
void KPAD_CaretBegin(GdiDC* dc, int first, int count, int length, bool rightAligned, int window = 0);
void KPAD_CaretEnd(GdiDC* dc);
// A one-line text centred horizontally in r; vertically centred, or at the
// top of r when `top` is set.
// Title bar text: the title (a program string) limited to one line, else the
// fallback when there is none or nothing is left of it.
void KPAD_DrawTitle(GdiDC* dc, const GdiRect& bar, const void* title, const char* fallback);
void KPAD_CentreText(GdiDC* dc, const GdiRect& r, const char* text, bool top = false);
