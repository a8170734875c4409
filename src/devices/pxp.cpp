// Pixel pipeline. This machine has no such engine: the composite is done in
// software with the engine's rules. The drawing page (RGB565) lies over the
// displayed buffer with the colour key 1: key pixels keep what the displayed
// buffer holds, every other pixel becomes 0xFFRRGGBB in it.
#include "devices/pxp.h"

#include <cstring>

#include "devices/vdr.h"

uint8_t fPxpEnable;

namespace {

uint32_t* g_slot[8];  // by slot number 0..7
uint32_t g_pixels;
bool g_running;
uint8_t g_flags;

}  // namespace

void PXP_Init(uint32_t** slots, uint32_t pixelCount) {
  for (int i = 0; i < 7; ++i) g_slot[i + 1] = slots[i];
  g_slot[0] = slots[7];
  g_pixels = pixelCount;
  g_flags = 0;
  g_running = true;
}

int PXP_buf_next() {
  if (!g_running || g_slot[0] == nullptr) return 0;
  const uint16_t* page = VDR_GetDrawPage();
  // Only the drawing pages kept in slots 1 to 3 can be composed.
  bool isSlot = false;
  for (int s = 1; s <= 3; ++s) isSlot = isSlot || page == reinterpret_cast<const uint16_t*>(g_slot[s]);
  if (!isSlot) return 0;
  uint32_t* out = g_slot[0];
  for (uint32_t i = 0; i < g_pixels; ++i) {
    uint16_t p = page[i];
    if (p == 1) continue;
    uint32_t r = (p >> 11) & 0x1F, g = (p >> 5) & 0x3F, b = p & 0x1F;
    out[i] = 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
  }
  g_flags &= static_cast<uint8_t>(~0x04);
  return 1;
}

int PXP_WaitUpdate(int value) {
  g_flags |= 0x04;
  return value;
}

void PXP_Exit() {
  g_running = false;
  std::memset(g_slot, 0, sizeof g_slot);
}

// The composite has no gradient layer yet: callers fall back to plain fills.
uint32_t* PXP_GradientEnabled(int) { return nullptr; }
uint32_t* PXP_GradientBkndEnab(int) { return nullptr; }
