// Pixel pipeline composites: the page over the displayed buffer or the
// gradient layer, the video hole in two passes, captures back to RGB565.
#include <gtest/gtest.h>

#include <vector>

#include "devices/pxp.h"
#include "devices/vdr.h"
#include "graphics/gdi_dc.h"
#include "support/gfx.h"

namespace {

class PxpTest : public GfxTest {
 protected:
  int kernelBuild() const override { return 32; }
  // Slot k of the frame-buffer mapping (slot 1 is the display page).
  uint32_t* slot(int k) const {
    uint8_t* map = reinterpret_cast<uint8_t*>(dc_->pixels) - 4 * scr_wdt * scr_hgt;
    return reinterpret_cast<uint32_t*>(map + static_cast<size_t>(k) * 4 * scr_wdt * scr_hgt);
  }
  uint32_t at(int k, int x, int y) const { return slot(k)[y * scr_wdt + x]; }
  void setPx(int x, int y, uint16_t c) { dc_->pixels[y * scr_wdt + x] = c; }
  void fillSlot(int k, uint32_t v) {
    for (int i = 0; i < scr_wdt * scr_hgt; ++i) slot(k)[i] = v;
  }
};

TEST_F(PxpTest, KeyPixelsShowTheDisplayedBufferOrTheLayer) {
  fillSlot(0, 0xFF123456);
  fillSlot(5, 0xFFABCDEF);
  clearPage(0xF800);
  setPx(10, 10, 1);
  ASSERT_EQ(VDR_SetActiveFrame(dc_), 1);
  EXPECT_EQ(at(0, 0, 0), 0xFFFF0000u);
  EXPECT_EQ(at(0, 10, 10), 0xFF123456u);  // no layer: the displayed pixel stays
  PXP_GradientEnabled(1);
  ASSERT_EQ(VDR_SetActiveFrame(dc_), 1);
  EXPECT_EQ(at(0, 10, 10), 0xFFABCDEFu);
  PXP_GradientEnabled(0);
  EXPECT_EQ(PXP_Flags() & PXP_FLAG_GRADIENT, 0);
  // Only drawing pages held in slots can be presented.
  GdiDC* mem = GDI_CreateCompDC(dc_);
  mem->pixels = dc_->pixels + 8;
  EXPECT_EQ(VDR_SetActiveFrame(mem), 0);
}

TEST_F(PxpTest, VideoHoleInTwoPasses) {
  fillSlot(0, 0xFF0000FF);  // the video picture in the displayed buffer
  fillSlot(5, 0xFF00FF00);  // the gradient layer
  clearPage(0xFFDF);
  setPx(400, 300, 1);
  PXP_GradientEnabled(1);
  GdiRect hole{100, 50, 300, 200};
  PXP_HoleRect(&hole, 1);
  ASSERT_EQ(VDR_SetActiveFrame(dc_), 1);
  EXPECT_EQ(at(7, 100, 50), PXP_HOLE_KEY);
  EXPECT_EQ(at(7, 299, 199), PXP_HOLE_KEY);
  EXPECT_NE(at(7, 300, 199), PXP_HOLE_KEY);
  EXPECT_NE(at(7, 99, 50), PXP_HOLE_KEY);
  EXPECT_EQ(at(0, 150, 100), 0xFF0000FFu);   // the video shows through
  EXPECT_EQ(at(0, 400, 300), 0xFF00FF00u);   // the layer behind the key
  EXPECT_EQ(at(0, 350, 100), 0xFFFFFBFFu);   // the page elsewhere
  // A hole reaching past the screen is cut at its edges; an empty one paints nothing.
  fillSlot(7, 0);
  GdiRect past{700, 400, 30000, 30000};
  PXP_HoleRect(&past, 1);
  ASSERT_EQ(VDR_SetActiveFrame(dc_), 1);
  EXPECT_EQ(at(7, scr_wdt - 1, scr_hgt - 1), PXP_HOLE_KEY);
  GdiRect empty{300, 50, 100, 200};
  PXP_HoleRect(&empty, 1);
  fillSlot(0, 0xFF0000FF);
  ASSERT_EQ(VDR_SetActiveFrame(dc_), 1);
  EXPECT_EQ(at(0, 150, 100), 0xFFFFFBFFu);
  PXP_HoleRect(nullptr, 0);
  EXPECT_EQ(PXP_Flags() & PXP_FLAG_HOLE, 0);
}

TEST_F(PxpTest, CaptureNeedsTheLayerAndWaitFlagClears) {
  EXPECT_EQ(PXP_Screen_Capture(), nullptr);
  clearPage(0x07E0);
  PXP_GradientEnabled(1);
  PXP_WaitUpdate(0);
  EXPECT_NE(PXP_Flags() & PXP_FLAG_WAIT, 0);
  ASSERT_EQ(VDR_SetActiveFrame(dc_), 1);
  EXPECT_EQ(PXP_Flags() & PXP_FLAG_WAIT, 0);
  uint16_t* page2 = PXP_Screen_Capture();
  ASSERT_NE(page2, nullptr);
  EXPECT_EQ(page2, reinterpret_cast<uint16_t*>(slot(2)));
  EXPECT_EQ(page2[1234], 0x07E0);
  // The background copy takes the layer.
  fillSlot(5, 0xFF010203);
  uint32_t* copy = PXP_GradientBkndEnab(1);
  EXPECT_EQ(copy, slot(4));
  EXPECT_EQ(copy[77], 0xFF010203u);
}

TEST_F(PxpTest, MissingSlotPresentsByCopying) {
  std::vector<uint32_t> shown(static_cast<size_t>(scr_wdt) * scr_hgt, 0xFF777777);
  uint32_t* slots[8] = {slot(1), slot(2), slot(3), nullptr, slot(5), slot(6), slot(7), shown.data()};
  PXP_Init(slots, static_cast<uint32_t>(scr_wdt * scr_hgt));
  clearPage(0x001F);
  EXPECT_EQ(PXP_buf_next(), 1);
  EXPECT_EQ(shown[500], 0xFF0000FFu);
  EXPECT_EQ(PXP_GradientBkndEnab(1), nullptr);
  EXPECT_EQ(PXP_Screen_Capture(), nullptr);
}

}  // namespace
