// Pixel pipeline composites, carried out by the engine model from the
// registers the driver programs: the page over the displayed buffer or the
// gradient layer, the video hole in two passes, captures back to RGB565.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "devices/pxp.h"
#include "devices/vdr.h"
#include "graphics/gdi_dc.h"
#include "platform/soc_sim.h"
#include "sim/soc_model.h"
#include "support/gfx.h"

namespace {

class PxpTest : public GfxTest {
 protected:
  int kernelBuild() const override { return 32; }
  // Slot k of the frame-buffer mapping (slot 1 is the display page).
  uint32_t* slot(int k) const {
    uint8_t* map = reinterpret_cast<uint8_t*>(dc_->pixels) - 4 * VDR_ScreenWidth() * VDR_ScreenHeight();
    return reinterpret_cast<uint32_t*>(map + static_cast<size_t>(k) * 4 * VDR_ScreenWidth() * VDR_ScreenHeight());
  }
  uint32_t at(int k, int x, int y) const { return slot(k)[y * VDR_ScreenWidth() + x]; }
  void setPx(int x, int y, uint16_t c) { dc_->pixels[y * VDR_ScreenWidth() + x] = c; }
  void fillSlot(int k, uint32_t v) {
    for (int i = 0; i < VDR_ScreenWidth() * VDR_ScreenHeight(); ++i) slot(k)[i] = v;
  }
  // The engine's registers (window offset 0x12000).
  static uint32_t reg(uint32_t r) { return PLAT_SocRead32(0x12000 + r); }
  static void setReg(uint32_t r, uint32_t v) { PLAT_SocWrite32(0x12000 + r, v); }
  static std::vector<uint32_t> regs() {
    std::vector<uint32_t> v;
    for (uint32_t r = 0; r < 0x400; r += 4) v.push_back(reg(r));
    return v;
  }
  void TearDown() override {
    SimPxp_Hold(false);
    GfxTest::TearDown();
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
  EXPECT_EQ(at(7, VDR_ScreenWidth() - 1, VDR_ScreenHeight() - 1), PXP_HOLE_KEY);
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

// Once the hole is closed, or the page changes under it, the picture follows
// the page: the hole image of the last two-pass composite never stays on top.
TEST_F(PxpTest, PagesAfterAHoleCompositeShowWhole) {
  fillSlot(0, 0xFF0000FF);
  fillSlot(5, 0xFF808080);
  clearPage(0xF800);
  PXP_GradientEnabled(1);
  GdiRect hole{100, 50, 300, 200};
  PXP_HoleRect(&hole, 1);
  ASSERT_EQ(VDR_SetActiveFrame(dc_), 1);
  EXPECT_EQ(at(0, 400, 300), 0xFFFF0000u);
  clearPage(0x07E0);
  ASSERT_EQ(VDR_SetActiveFrame(dc_), 1);
  EXPECT_EQ(at(0, 400, 300), 0xFF00FF00u) << std::hex << at(0, 400, 300);
  EXPECT_EQ(at(0, 150, 100), 0xFF0000FFu);
  PXP_HoleRect(nullptr, 0);
  clearPage(0x001F);
  ASSERT_EQ(VDR_SetActiveFrame(dc_), 1);
  EXPECT_EQ(at(0, 400, 300), 0xFF0000FFu);
  EXPECT_EQ(at(0, 150, 100), 0xFF0000FFu);
  fillSlot(0, 0);
  clearPage(0xFFFF);
  ASSERT_EQ(VDR_SetActiveFrame(dc_), 1);
  EXPECT_EQ(at(0, 150, 100), 0xFFFFFFFFu);
}

// A composite that still runs takes no page and leaves every register; the
// picture is what the registers say, so a wrong register shows.
TEST_F(PxpTest, BusyEngineAndRegisterDrivenPicture) {
  clearPage(0xF800);
  uint32_t composites = SimPxp_Composites();
  SimPxp_Hold(true);
  ASSERT_EQ(VDR_SetActiveFrame(dc_), 1);
  std::vector<uint32_t> running = regs();
  EXPECT_EQ(running[0] & 1, 1u);
  EXPECT_EQ(VDR_SetActiveFrame(dc_), 0);
  EXPECT_EQ(regs(), running);
  EXPECT_EQ(SimPxp_Composites(), composites);
  SimPxp_Hold(false);
  EXPECT_EQ(SimPxp_Composites(), composites + 1);
  EXPECT_EQ(at(0, 5, 5), 0xFFFF0000u);
  EXPECT_EQ(reg(0) & 1, 0u);

  // An output size register of 400 x 240 lays the picture out 400 pixels wide:
  // the first 96,000 pixels of the display take it, the rest stay.
  uint32_t size = reg(0x040);
  EXPECT_EQ(size, 0xFF000000u | 800u << 12 | 480u);
  setReg(0x040, 0xFF000000u | 400u << 12 | 240u);
  clearPage(0x07E0);
  ASSERT_EQ(VDR_SetActiveFrame(dc_), 1);
  EXPECT_EQ(at(0, 0, 119), 0xFF00FF00u);
  EXPECT_EQ(at(0, 0, 120), 0xFFFF0000u);
  // An overlay key that takes green makes the page transparent there.
  setReg(0x040, size);
  setReg(0x1A0, 0x00FF00);
  setReg(0x1B0, 0x00FF00);
  fillSlot(0, 0xFF123456);
  ASSERT_EQ(VDR_SetActiveFrame(dc_), 1);
  EXPECT_EQ(at(0, 600, 400), 0xFF123456u);
}

// A capture renders into page 2 as RGB565 and leaves the other pages, and the
// next page is composed as before.
TEST_F(PxpTest, CaptureTouchesOnlyPage2) {
  fillSlot(5, 0xFF00FF00);
  clearPage(0xF800);
  PXP_GradientEnabled(1);
  ASSERT_EQ(VDR_SetActiveFrame(dc_), 1);
  fillSlot(3, 0x5A5A5A5A);
  uint16_t* page2 = PXP_Screen_Capture();
  ASSERT_NE(page2, nullptr);
  EXPECT_EQ(page2[0], 0xF800);
  EXPECT_EQ(at(3, 0, 0), 0x5A5A5A5Au);
  EXPECT_EQ(at(3, VDR_ScreenWidth() - 1, VDR_ScreenHeight() - 1), 0x5A5A5A5Au);
  clearPage(0x001F);
  ASSERT_EQ(VDR_SetActiveFrame(dc_), 1);
  EXPECT_EQ(at(0, 10, 10), 0xFF0000FFu);
  EXPECT_EQ(at(3, 0, 0), 0x5A5A5A5Au);
}

// Physical addresses come from the page map: the display memory has them, a
// variable of the process has none.
TEST_F(PxpTest, PhysicalAddressesFromThePageMap) {
  uint32_t base = mem_virt2phy(slot(0));
  ASSERT_NE(base, 0xFFFFFFFFu);
  EXPECT_EQ(mem_virt2phy(reinterpret_cast<uint8_t*>(slot(0)) + 4097), base + 4097);
  EXPECT_EQ(reg(0x020), base) << "the output is slot 0";
  EXPECT_EQ(reg(0x200), mem_virt2phy(slot(1))) << "overlay 0 is the main page";
  int local = 0;
  EXPECT_EQ(mem_virt2phy(&local), 0xFFFFFFFFu);
  EXPECT_EQ(mem_virt2phy(nullptr), 0xFFFFFFFFu);
}

}  // namespace
