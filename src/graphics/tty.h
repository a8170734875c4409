// Text console: an 80 x 30 character grid in the system font on a device context.
#pragma once

#include <cstdint>

struct GdiDC;

// The context the console draws on.
extern GdiDC* pTextDC;

constexpr int TTY_COLS = 80;
constexpr int TTY_ROWS = 30;

// Mode bits.
constexpr int TTY_NORMAL = 0x01;   // text 0 on fill 0xFFDF
constexpr int TTY_INVERSE = 0x02;  // text 0xFFDF on fill 0
constexpr int TTY_FLASH = 0x04;    // flashing cells
constexpr int TTY_ADVANCE = 0x10;  // advance the cursor after each character
constexpr int TTY_WRAP = 0x20;     // wrap at the end of a line, scroll at the bottom

void TTY_Allocate(GdiDC* dc);
int TTY_SetMode(int mask, int bits);
int TTY_SetCaret(int code);
int TTY_SetPos(int row, int column);
int TTY_GetPos(int* row, int* column);
void TTY_ClrScreen();
int TTY_PutChar(int code);
int TTY_Puts(const char* string);
void TTY_Service();

// The character and attribute grids (row-major, TTY_COLS per row).
const uint8_t* TTY_Chars();
const uint8_t* TTY_Attrs();

// Back to the state before the first Allocate: no context, cleared grids,
// cursor home, no mode, no caret, default cell size and colours.
void TTY_ResetState();
