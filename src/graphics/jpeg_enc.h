// JPEG encoder: a 16-bit picture in memory as a baseline JFIF file (4:4:4,
// fixed quality, the example tables of the JPEG standard's Annex K).
#pragma once

#include <cstdint>

// Pixel formats of the source.
constexpr int JPEG_FMT_X555 = 0;    // red bits 14-10, green 9-5, blue 4-0 (any value but 1)
constexpr int JPEG_FMT_RGB565 = 1;

// Encodes width x height pixels of src (rows top-down, width per row) into
// dst, which holds dstSize bytes. Returns the file's length in bytes, or 0
// when the file would not fit, width or height is not a non-negative
// multiple of 8, or a pointer is null. Not reentrant (static tables).
uint32_t JpegCompress(uint8_t* dst, uint32_t dstSize, const uint16_t* src, int width, int height, int format);

