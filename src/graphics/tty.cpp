// Text console.
#include "graphics/tty.h"

#include <cstring>

#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_dc.h"
#include "graphics/gdi_draw.h"

// Keeps a grid of characters and one of attributes behind a text screen and draws stored
// characters on pTextDC. TTY_Allocate comes first: it supplies the context and cell size, and
// scrolling uses the context without a null check. TTY_PutChar takes the caret off, stores and
// draws through putCell, which moves the cursor, and puts the caret back. Repeated calls of
// TTY_Service flip the flash phase and redraw a blinking caret and flashing cells from the grids.
GdiDC* pTextDC;

namespace {

int g_cellW = 13, g_cellH = 25;
int g_row, g_col;
uint8_t g_chars[TTY_ROWS * TTY_COLS];
uint8_t g_attrs[TTY_ROWS * TTY_COLS];
int g_mode;
GdiColor g_text = 0, g_fill = GDI_WHITE;
int g_caret;
bool g_flashOn;   // the caret may flash
bool g_phase;     // flash phase
// Tell that the caret has drawn outside its cell, on the pixel row below (g_extH) or the column to
// the right (g_extV). Redrawing the cell does not cover these, so eraseCaret paints them over.
bool g_extH, g_extV;

// There is no bounds check here; TTY_SetPos and newLine keep the cursor inside the grid.
uint8_t& cellChar(int r, int c) { return g_chars[r * TTY_COLS + c]; }
uint8_t& cellAttr(int r, int c) { return g_attrs[r * TTY_COLS + c]; }

// The first bit set wins, in the order normal, inverse, flash; with none set the old colours stay.
void applyColours() {
  if (g_mode & TTY_NORMAL) {
    g_text = 0;
    g_fill = GDI_WHITE;
  } else if (g_mode & TTY_INVERSE) {
    g_text = GDI_WHITE;
    g_fill = 0;
  } else if (g_mode & TTY_FLASH) {
    g_text = 0;
    g_fill = GDI_WHITE;
  }
  if (pTextDC) {
    GDI_SetTextColor(pTextDC, g_text);
    GDI_SetFillColor(pTextDC, g_fill);
  }
}

// Draws the character c in the cell with the given colours.
void drawCell(int r, int c, uint8_t ch, GdiColor text, GdiColor fill) {
  if (!pTextDC) return;
  char s[2] = {static_cast<char>(ch), 0};
  GDI_SetTextColor(pTextDC, text);
  GDI_SetFillColor(pTextDC, fill);
  GDI_ByteTextOut(pTextDC, c * g_cellW, r * g_cellH, s);
  GDI_SetTextColor(pTextDC, g_text);
  GDI_SetFillColor(pTextDC, g_fill);
}

void vline(int x, int y, int n, GdiColor colour) {
  for (int i = 0; i < n; ++i) GDI_ScanLine(pTextDC, y + i, x, x, colour);
}

// The low four bits of g_caret choose the shape; bit 0x10 makes TTY_Service blink it.
void drawCaret() {
  int type = g_caret & 0x0F;
  if (!pTextDC || type == 0) return;
  int x = g_col * g_cellW, y = g_row * g_cellH;
  switch (type) {
    case 1:
      GDI_ScanLine(pTextDC, y + g_cellH, x + 1, x + g_cellW - 1, g_text);
      break;
    case 2:
      vline(x, y, g_cellH, g_text);
      break;
    case 4:
      drawCell(g_row, g_col, cellChar(g_row, g_col), g_fill, g_text);
      vline(x + g_cellW, y, g_cellH, g_text);
      break;
  }
}

// Works from the current cursor and caret code, so it has to run before either is changed.
void eraseCaret() {
  if (!pTextDC || (g_caret & 0x0F) == 0) return;
  int x = g_col * g_cellW, y = g_row * g_cellH;
  drawCell(g_row, g_col, cellChar(g_row, g_col), g_text, g_fill);
  if (g_extH) GDI_ScanLine(pTextDC, y + g_cellH, x + 1, x + g_cellW - 1, g_fill);
  if (g_extV) vline(x + g_cellW, y, g_cellH, g_fill);
}

// Fills cells left..right-1 (exclusive pixels) with the fill colour, no outline.
void fillRect(int left, int top, int right, int bottom) {
  int style = pTextDC->penStyle;
  pTextDC->penStyle = 0;
  GDI_Rectangle(pTextDC, left, top, right, bottom);
  pTextDC->penStyle = static_cast<int16_t>(style);
}

// Screen and grids shift together, because later caret and flash redraws take their characters
// from the grids.
void scrollUp() {
  GDI_BitBlt(pTextDC, 0, 0, TTY_COLS * g_cellW, (TTY_ROWS - 1) * g_cellH, pTextDC, 0, g_cellH);
  fillRect(0, (TTY_ROWS - 1) * g_cellH, TTY_COLS * g_cellW, TTY_ROWS * g_cellH);
  std::memmove(g_chars, g_chars + TTY_COLS, (TTY_ROWS - 1) * TTY_COLS);
  std::memmove(g_attrs, g_attrs + TTY_COLS, (TTY_ROWS - 1) * TTY_COLS);
  std::memset(g_chars + (TTY_ROWS - 1) * TTY_COLS, ' ', TTY_COLS);
  // Masking with 3 drops the flash bit, so the blank new row does not flash.
  std::memset(g_attrs + (TTY_ROWS - 1) * TTY_COLS, g_mode & 3, TTY_COLS);
}

// On the last row without TTY_WRAP the cursor returns to column 0 of that same row.
void newLine() {
  g_col = 0;
  if (g_row < TTY_ROWS - 1) ++g_row;
  else if (g_mode & TTY_WRAP) scrollUp();
}

// Stores and draws one character at the cursor and advances in advance mode.
void putCell(uint8_t ch) {
  cellChar(g_row, g_col) = ch;
  cellAttr(g_row, g_col) = static_cast<uint8_t>(g_mode & 7);
  drawCell(g_row, g_col, ch, g_text, g_fill);
  if (!(g_mode & TTY_ADVANCE)) return;
  if (++g_col == TTY_COLS) {
    if (g_mode & TTY_WRAP) newLine();
    else g_col = TTY_COLS - 1;
  }
}

}  // namespace

void TTY_Allocate(GdiDC* dc) {
  pTextDC = dc;
  int maxWidth = 13, height = 25;
  GDI_SelectFont(dc, 32, &maxWidth, &height);
  g_cellW = maxWidth;
  g_cellH = height;
  GdiRect whole{0, 0, 0x7FFF, 0x7FFF};
  GDI_SetClipRect(dc, &whole, nullptr);
  GDI_SetPen(dc, 0, 1, 0);
  GDI_SetTextAlign(dc, 0);
  TTY_SetMode(0x37, 0x31);
  g_caret = 0;
  g_extH = g_extV = false;
  // Comes last because it fills with the colours and stores the mode set above.
  TTY_ClrScreen();
}

// With old mode 0x31, mask 0x07 and bits 0x02 give 0x32: inverse, with advance and wrap kept.
int TTY_SetMode(int mask, int bits) {
  int old = g_mode;
  g_mode = (bits & mask) | (old & ~mask);
  applyColours();
  return old;
}

int TTY_SetCaret(int code) {
  switch (code) {
    case 0: case 1: case 2: case 4: case 16: case 17: case 18: case 20: break;
    default: return -1;
  }
  int old = g_caret;
  // The old caret goes while g_caret, g_extH and g_extV still describe it.
  eraseCaret();
  g_caret = code;
  g_extH = (code & 0x0F) == 1;
  g_extV = (code & 0x0F) == 4;
  drawCaret();
  return old;
}

int TTY_SetPos(int row, int column) {
  eraseCaret();
  // TTY_Service leaves the caret alone while this is false, so it is off during the move.
  g_flashOn = false;
  g_row = row < 0 ? 0 : row >= TTY_ROWS ? TTY_ROWS - 1 : row;
  g_col = column < 0 ? 0 : column >= TTY_COLS ? TTY_COLS - 1 : column;
  drawCaret();
  g_flashOn = true;
  return 1;
}

int TTY_GetPos(int* row, int* column) {
  if (row) *row = g_row;
  if (column) *column = g_col;
  return 1;
}

void TTY_ClrScreen() {
  if (pTextDC) {
    const GdiRect& b = pTextDC->bounds;
    // The bounds are inclusive and fillRect is exclusive, hence the added 1.
    fillRect(b.left, b.top, b.right + 1, b.bottom + 1);
  }
  g_row = g_col = 0;
  std::memset(g_chars, ' ', sizeof g_chars);
  std::memset(g_attrs, g_mode & 0xFF, sizeof g_attrs);
}

int TTY_PutChar(int code) {
  eraseCaret();
  switch (code) {
    case 9: {
      // Spaces up to the next multiple of 8; a cursor that cannot move ends it.
      int before;
      // The body runs before the test, so column 5 moves to 8 and column 8 to 16.
      do {
        before = g_row * TTY_COLS + g_col;
        putCell(' ');
      } while (g_col % 8 != 0 && g_row * TTY_COLS + g_col != before);
      break;
    }
    case 8:
      if (g_col == 0) break;
      // Advance mode is off during the blank, so the cursor stays on the erased cell.
      if (g_mode & TTY_ADVANCE) {
        --g_col;
        int mode = g_mode;
        g_mode &= ~TTY_ADVANCE;
        putCell(' ');
        g_mode = mode;
      } else {
        putCell(' ');
      }
      break;
    case 13:
      newLine();
      break;
    default:
      putCell(static_cast<uint8_t>(code));
      break;
  }
  drawCaret();
  g_flashOn = true;
  return 1;
}

int TTY_Puts(const char* string) {
  while (string && *string) TTY_PutChar(static_cast<uint8_t>(*string++));
  return 1;
}

void TTY_Service() {
  g_phase = !g_phase;
  if ((g_caret & 0x10) && g_flashOn) {
    if (g_phase) drawCaret();
    else eraseCaret();
  }
  // The attribute must equal TTY_FLASH exactly; a cell stored with the normal bit as well does not
  // flash.
  for (int r = 0; r < TTY_ROWS; ++r)
    for (int c = 0; c < TTY_COLS; ++c)
      if (cellAttr(r, c) == TTY_FLASH) drawCell(r, c, g_phase ? cellChar(r, c) : ' ', 0, GDI_WHITE);
  applyColours();
}

const uint8_t* TTY_Chars() { return g_chars; }
const uint8_t* TTY_Attrs() { return g_attrs; }

void TTY_ResetState() {
  pTextDC = nullptr;
  g_cellW = 13;
  g_cellH = 25;
  g_row = g_col = 0;
  std::memset(g_chars, 0, sizeof g_chars);
  std::memset(g_attrs, 0, sizeof g_attrs);
  g_mode = 0;
  g_text = 0;
  g_fill = GDI_WHITE;
  g_caret = 0;
  g_flashOn = g_phase = false;
  g_extH = g_extV = false;
}
