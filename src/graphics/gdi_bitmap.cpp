// Bitmaps and block transfer.
#include "graphics/gdi_bitmap.h"

#include <algorithm>
#include <cstddef>

#include "devices/vdr.h"

namespace {

// Clips the destination block to the context's clip, moving the source with it.
bool clipToDC(const GdiDC* dc, int& x, int& y, int& w, int& h, int& sx, int& sy) {
  if (x < dc->clip.left) {
    w = w + x - dc->clip.left;
    sx = sx + dc->clip.left - x;
    x = dc->clip.left;
  }
  if (dc->clip.right < x + w - 1) w = dc->clip.right - x + 1;
  if (y < dc->clip.top) {
    h = h + y - dc->clip.top;
    sy = sy + dc->clip.top - y;
    y = dc->clip.top;
  }
  if (dc->clip.bottom < y + h - 1) h = dc->clip.bottom - y + 1;
  return w > 0 && h > 0;
}

}  // namespace

int GDI_WriteDIB(GdiDC* dc, int x, int y, int w, int h, GdiDIB* dib, int sx, int sy) {
  if (dib == nullptr) return 0;
  // A source that starts left of or above the bitmap starts at its edge.
  if (sx < 0) {
    x -= sx;
    w += sx;
    sx = 0;
  }
  if (sy < 0) {
    y -= sy;
    h += sy;
    sy = 0;
  }
  // The part drawn never reaches past the bitmap's last column or row.
  w = std::min(w, dib->width - sx);
  h = std::min(h, dib->height - sy);
  if (w <= 0 || h <= 0) return 0;
  if (!(dib->flags & DIB_FLAG_KEY) && !clipToDC(dc, x, y, w, h, sx, sy)) return 0;
  dc->ops.WriteDIB(dc, x, y, w, h, sx, sy, dib);
  return 1;
}

int GDI_RotateC2DIB(GdiDC* dc, const GdiDIB* dib, int x, int y, int direction) {
  if (dib == nullptr || dib->bitsPerPixel != 1 || dib->data == nullptr) return 0;
  for (int r = 0; r < dib->height; ++r) {
    const uint8_t* row = dib->data + static_cast<std::ptrdiff_t>(r) * dib->bytesPerRow;
    for (int c = 0; c < dib->width; ++c) {
      int col = c + dib->xOrigin;
      bool set = (row[col / 8] & (0x80 >> (col & 7))) != 0;
      GdiColor colour = set ? dib->foreground : dib->background;
      if (colour == GDI_NONE) continue;
      int px = direction == 16 ? x + r : x - r;
      int py = direction == 16 ? y - c : y + c;
      GDI_SetPixel(dc, px, py, colour);
    }
  }
  return 1;
}

void GDI_BitBlt(GdiDC* dst, int x, int y, int w, int h, GdiDC* src, int sx, int sy) {
  if (!clipToDC(dst, x, y, w, h, sx, sy)) return;
  // The source stays inside the source page.
  if (sx < src->bounds.left) {
    x += src->bounds.left - sx;
    w -= src->bounds.left - sx;
    sx = src->bounds.left;
  }
  if (sx + w - 1 > src->bounds.right) w = src->bounds.right - sx + 1;
  if (sy < src->bounds.top) {
    y += src->bounds.top - sy;
    h -= src->bounds.top - sy;
    sy = src->bounds.top;
  }
  if (sy + h - 1 > src->bounds.bottom) h = src->bounds.bottom - sy + 1;
  if (w <= 0 || h <= 0) return;
  VDR_BitBlt(dst, x, y, w, h, src, sx, sy);
}
