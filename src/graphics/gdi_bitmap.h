// Bitmaps and block transfer.
#pragma once

#include <cstdint>

#include "graphics/gdi_dc.h"

// Packing of a bitmap's data.
enum : uint8_t {
  DIB_RAW = 0,
  DIB_ZERO_RUNS = 1,   // zero-escaped byte runs
  DIB_BYTE_RUNS = 2,   // byte runs
  DIB_WORD_RUNS = 3,   // 16-bit runs
  DIB_JPEG = 4,        // JPEG data (unpacking only)
};

constexpr uint16_t DIB_FLAG_KEY = 0x0001;  // the key colour is transparent

struct GdiDIB {
  int16_t width;         // pixels per row
  int16_t height;        // rows
  uint16_t xOrigin;      // added to the source column of every draw
  int16_t bytesPerRow;   // stride of the pixel data
  int32_t packedLength;  // length budget of packed data
  uint8_t packing;
  uint8_t bitsPerPixel;  // 1, 4, 8 or 16
  GdiColor foreground;   // set bits of a two-colour bitmap
  GdiColor background;   // clear bits; 0xFFFF leaves them transparent
  GdiColor keyColor;     // transparent colour when flag bit 0 is set (0xFFDF stands for 0xFFFF)
  uint16_t flags;
  const uint8_t* data;
  int32_t dataRoom = 0;  // bytes readable at data; 0: the packed length
};

int GDI_WriteDIB(GdiDC* dc, int x, int y, int w, int h, GdiDIB* dib, int sx, int sy);
int GDI_RotateC2DIB(GdiDC* dc, const GdiDIB* dib, int x, int y, int direction);
void GDI_BitBlt(GdiDC* dst, int x, int y, int w, int h, GdiDC* src, int sx, int sy);
