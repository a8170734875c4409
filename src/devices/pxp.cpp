// Pixel pipeline. This machine has no such engine: the composites are done in
// software with the engine's results. The drawing page (RGB565) lies over a
// source with the colour key 1: key pixels show the source pixel, every other
// pixel becomes 0xFFRRGGBB. The source is the displayed buffer (slot 0), or
// the gradient layer (slot 5) when it is in use. With a video hole as well,
// two passes run: page over layer into slot 7, the hole painted there with
// the key 8, then slot 7 over the displayed buffer, so the video picture in
// slot 0 shows through the hole.
#include "devices/pxp.h"

#include <algorithm>
#include <cstring>

#include "devices/vdr.h"

uint8_t fPxpEnable;

namespace {

// Roles of the slots.
constexpr int kDisplayed = 0, kPage2 = 2, kLayerCopy = 4, kLayer = 5, kHoleImage = 7;

uint32_t* g_slot[8];  // by slot number 0..7
uint32_t g_pixels;
int g_width, g_height;
bool g_running;   // slots mapped: the composites run
bool g_copyOnly;  // a slot is missing: pages are presented by a plain copy
uint8_t g_flags;
GdiRect g_hole;

// RGB565 to 0xFFRRGGBB with the low bits filled from the high ones, by table.
struct Expand {
  uint32_t v[65536];
  Expand() {
    for (uint32_t p = 0; p < 65536; ++p) {
      uint32_t r = (p >> 11) & 0x1F, g = (p >> 5) & 0x3F, b = p & 0x1F;
      v[p] = 0xFF000000u | (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
    }
  }
};
const Expand g_expand;

inline uint32_t expand(uint16_t p) { return g_expand.v[p]; }

// Overlay `page` with key 1 over `source` into `out` (any of them may be the same).
void compose(uint32_t* out, const uint32_t* source, const uint16_t* page) {
  for (uint32_t i = 0; i < g_pixels; ++i) {
    uint16_t p = page[i];
    out[i] = p == 1 ? source[i] : expand(p);
  }
}

void paintHole(uint32_t* img) {
  int l = std::max<int>(g_hole.left, 0), r = std::min<int>(g_hole.right, g_width);
  int t = std::max<int>(g_hole.top, 0), b = std::min<int>(g_hole.bottom, g_height);
  for (int y = t; y < b; ++y)
    for (int x = l; x < r; ++x) img[static_cast<size_t>(y) * g_width + x] = PXP_HOLE_KEY;
}

}  // namespace

void PXP_Init(uint32_t** slots, uint32_t pixelCount) {
  for (int i = 0; i < 7; ++i) g_slot[i + 1] = slots[i];
  g_slot[0] = slots[7];
  g_pixels = pixelCount;
  g_width = scr_wdt;
  g_height = g_width > 0 ? static_cast<int>(pixelCount / static_cast<uint32_t>(g_width)) : 0;
  g_flags = 0;
  g_hole = GdiRect{0, 0, 0, 0};
  bool all = true;
  for (uint32_t* s : g_slot) all = all && s != nullptr;
  g_running = all;
  g_copyOnly = !all;
}

int PXP_buf_next() {
  const uint16_t* page = VDR_GetDrawPage();
  uint32_t* out = g_slot[kDisplayed];
  if (out == nullptr || page == nullptr) return 0;
  if (g_copyOnly) {
    compose(out, out, page);
    return 1;
  }
  if (!g_running) return 0;
  // Only the drawing pages kept in slots 1 to 3 can be composed.
  bool isSlot = false;
  for (int s = 1; s <= 3; ++s) isSlot = isSlot || page == reinterpret_cast<const uint16_t*>(g_slot[s]);
  if (!isSlot) return 0;
  bool layer = g_flags & PXP_FLAG_GRADIENT, hole = g_flags & PXP_FLAG_HOLE;
  if (layer && hole) {
    uint32_t* img = g_slot[kHoleImage];
    compose(img, g_slot[kLayer], page);
    paintHole(img);
    for (uint32_t i = 0; i < g_pixels; ++i)
      if ((img[i] & 0xFFFFFF) != PXP_HOLE_KEY) out[i] = img[i];
  } else {
    compose(out, layer ? g_slot[kLayer] : out, page);
  }
  g_flags &= static_cast<uint8_t>(~PXP_FLAG_WAIT);
  return 1;
}

int PXP_WaitUpdate(int value) {
  g_flags |= PXP_FLAG_WAIT;
  return value;
}

uint32_t* PXP_GradientEnabled(int on) {
  if (on) g_flags |= PXP_FLAG_GRADIENT;
  else g_flags &= static_cast<uint8_t>(~PXP_FLAG_GRADIENT);
  return g_slot[kLayer];
}

uint32_t* PXP_GradientBkndEnab(int on) {
  if (!on) {
    g_flags &= static_cast<uint8_t>(~PXP_FLAG_GRADIENT);
    return g_slot[kLayerCopy];
  }
  g_flags |= PXP_FLAG_GRADIENT;
  if (g_slot[kLayerCopy] && g_slot[kLayer])
    std::memcpy(g_slot[kLayerCopy], g_slot[kLayer], static_cast<size_t>(g_pixels) * 4);
  return g_slot[kLayerCopy];
}

void PXP_HoleRect(const GdiRect* rect, int on) {
  if (on && rect) {
    g_hole = *rect;
    g_flags |= PXP_FLAG_HOLE;
  } else {
    g_hole = GdiRect{0, 0, 0, 0};
    g_flags &= static_cast<uint8_t>(~PXP_FLAG_HOLE);
  }
}

uint16_t* PXP_Screen_Capture() {
  if (!g_running || !(g_flags & PXP_FLAG_GRADIENT)) return nullptr;
  uint16_t* page2 = reinterpret_cast<uint16_t*>(g_slot[kPage2]);
  const uint32_t* shown = g_slot[kDisplayed];
  for (uint32_t i = 0; i < g_pixels; ++i) {
    uint32_t p = shown[i];
    page2[i] = static_cast<uint16_t>((p >> 19 & 0x1F) << 11 | (p >> 10 & 0x3F) << 5 | (p >> 3 & 0x1F));
  }
  return page2;
}

uint8_t PXP_Flags() { return g_flags; }

void PXP_Exit() {
  g_running = false;
  g_copyOnly = false;
  std::memset(g_slot, 0, sizeof g_slot);
}
