// Pictures of the simulated display: the visible frame-buffer contents as
// 8-bit RGB, and PNG files of such pictures for tests and people.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes an RGB picture (3 bytes per pixel, rows top-down) as a PNG file,
// with a palette when it has at most 256 colours.
bool PNG_WriteRGB(const std::string& path, int width, int height, const uint8_t* rgb);
// Reads a PNG file written by PNG_WriteRGB (8-bit RGB or palette,
// any deflate stream). False for anything else.
bool PNG_ReadRGB(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgb);

// RGB565 -> 8-bit RGB with the low bits filled from the high ones.
inline void FB_Rgb565To888(uint16_t p, uint8_t* out) {
  uint32_t r = (p >> 11) & 0x1F, g = (p >> 5) & 0x3F, b = p & 0x1F;
  out[0] = static_cast<uint8_t>(r << 3 | r >> 2);
  out[1] = static_cast<uint8_t>(g << 2 | g >> 4);
  out[2] = static_cast<uint8_t>(b << 3 | b >> 2);
}

// The picture the display shows, read from the frame buffer of the current
// device root: 32-bit screens show the displayed slot, 16-bit screens the
// RGB565 page, 8-bit screens 3-3-2 colour. False when there is no frame buffer.
bool FB_Snapshot(std::vector<uint8_t>* rgb, int* width, int* height);

// One pixel of that picture as 0xRRGGBB; -1 without a picture or off it.
long FB_ShownAt(int x, int y);
// An RGB565 colour as such a pixel shows it (0xRRGGBB).
inline long FB_Rgb(uint16_t c) {
  uint8_t out[3];
  FB_Rgb565To888(c, out);
  return out[0] << 16 | out[1] << 8 | out[2];
}
