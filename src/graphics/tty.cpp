// Text console. Until drawing exists the console keeps its character grid.
#include "graphics/tty.h"

#include <cstring>

namespace {
constexpr int kCols = 80, kRows = 30;
char g_grid[kRows][kCols];
int g_row, g_col;
}  // namespace

void TTY_Allocate(GdiDC*) {
  std::memset(g_grid, ' ', sizeof g_grid);
  g_row = g_col = 0;
}

int TTY_SetPos(int row, int column) {
  g_row = row < 0 ? 0 : row >= kRows ? kRows - 1 : row;
  g_col = column < 0 ? 0 : column >= kCols ? kCols - 1 : column;
  return 1;
}

int TTY_Puts(const char* text) {
  for (; text && *text; ++text) {
    g_grid[g_row][g_col] = *text;
    if (++g_col == kCols) {
      g_col = 0;
      if (g_row < kRows - 1) ++g_row;
    }
  }
  return 1;
}
