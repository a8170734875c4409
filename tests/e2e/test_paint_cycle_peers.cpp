// The paint cycle on the real `panel` process: objects that erase what they
// drew (a transparent bar moving back, objects hidden through their control
// register) over other objects, with registers written over the programming
// port on the manual clock and the screen read back from the frame buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/fb_snapshot.h"
#include "support/proto_client.h"
#include "support/screen_e2e.h"
#include "support/screen_panel.h"
#include "support/screen_pgm.h"
#include "support/touch_bytes.h"

namespace {

using screens::Def;
using screens::Rect;

constexpr uint16_t BAR = 4, LITE = 7;
constexpr uint16_t kWhite = 0xFFDF, kBlack = 0x0000, kBlue = 0x001F, kRed = 0xF800, kGreen = 0x07E0,
                   kGrey = 0x8410, kTransparent = 0xFFFF;
constexpr uint16_t kValue = 3200, kCtrl = 3201, kLamp = 3202;

// Visible, and marked as lying under others (attribute bit 15): repainted
// when an object over it erases itself.
constexpr uint32_t kOverlapped = 0x8001;

uint16_t WordBit(uint32_t w) { return static_cast<uint16_t>(1024u + 16u * w); }

class PaintCyclePeersE2E : public ScreenPanelE2E {
 protected:
  void download(const std::vector<Def>& objects) {
    screens::Program program;
    screens::Page p;
    p.colour = kWhite;
    p.objects = objects;
    program.pages = {p};
    ASSERT_EQ(host_->download(7, screens::Build(program)), pclient::ACK) << host_->lastError();
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  static int count(const Rect& r, uint16_t colour) { return E2E_CountColour(r.left, r.top, r.right, r.bottom, colour); }
  static int area(const Rect& r) { return (r.right - r.left + 1) * (r.bottom - r.top + 1); }
};

// A bar with a transparent background over a red block: as the bar falls
// back, what it covered shows again, and nothing is drawn outside it.
TEST_F(PaintCyclePeersE2E, ATransparentBarFallingBackShowsWhatLiesUnderIt) {
  const Rect block{100, 100, 299, 159}, bar{100, 100, 299, 159};
  ASSERT_NO_FATAL_FAILURE(download(
      {screens::Shape(screens::RECTANGLE, block, kRed, kRed, kOverlapped),
       Def(BAR, 1, bar).u16(18, kTransparent).u16(20, kBlack).u16(32, kBlue).u16(34, WordBit(kValue)).u8(36, 16)
           .u32(40, 0).u32(44, 100)}));
  // The bar's inside: its rectangle less the frame.
  const Rect inside{static_cast<int16_t>(bar.left + 1), static_cast<int16_t>(bar.top + 1),
                    static_cast<int16_t>(bar.right - 1), static_cast<int16_t>(bar.bottom - 1)};
  for (uint16_t v : {100, 50, 0, 100, 0}) {
    SCOPED_TRACE(v);
    ASSERT_NO_FATAL_FAILURE(setWord(kValue, v));
    ASSERT_NO_FATAL_FAILURE(settle());
    const int blue = count(inside, kBlue), red = count(inside, kRed);
    EXPECT_EQ(blue + red, area(inside)) << "neither bar nor block at some pixels";
    EXPECT_NEAR(blue, area(inside) * v / 100, 2 * (inside.bottom - inside.top + 1));
    EXPECT_EQ(E2E_StrayPixel({block}, FB_Rgb(kWhite)), "");
  }
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A lamp hidden through its control register over a green block and a
// bar: the block shows where the lamp was, the bar keeps its own state,
// and shown again the lamp is whole.
TEST_F(PaintCyclePeersE2E, AnObjectHiddenOverOthersGivesThemBackTheirPixels) {
  const Rect block{100, 100, 299, 199}, lamp{150, 120, 249, 179}, bar{120, 170, 279, 189};
  ASSERT_NO_FATAL_FAILURE(download(
      {screens::Shape(screens::RECTANGLE, block, kGreen, kGreen, kOverlapped),
       Def(BAR, kOverlapped, bar).u16(18, kGrey).u16(20, kBlack).u16(32, kBlue).u16(34, WordBit(kValue)).u8(36, 16)
           .u32(40, 0).u32(44, 100),
       Def(LITE, 1, lamp).mask(1).control(WordBit(kCtrl)).u16(18, kGrey).u16(20, kBlack).u16(32, kRed)
           .u16(34, kBlack).u16(36, WordBit(kLamp)).u8(38, 0x41).u16(40, 5)}));
  ASSERT_NO_FATAL_FAILURE(setWord(kCtrl, 1));
  ASSERT_NO_FATAL_FAILURE(setWord(kLamp, 1));
  ASSERT_NO_FATAL_FAILURE(setWord(kValue, 100));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_GT(count(lamp, kRed), 0);
  const int lampRed = count(lamp, kRed);
  ASSERT_NO_FATAL_FAILURE(setWord(kCtrl, 0));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(count(block, kRed), 0) << "the hidden lamp stayed";
  // The block's pixels outside the bar are green again.
  const Rect above{150, 120, 249, 169};
  EXPECT_EQ(count(above, kGreen), area(above));
  // The bar, full, is whole again under where the lamp was.
  EXPECT_EQ(count({150, 171, 249, 188}, kBlue), 100 * 18);
  ASSERT_NO_FATAL_FAILURE(setWord(kValue, 0));
  ASSERT_NO_FATAL_FAILURE(setWord(kCtrl, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(count(lamp, kRed), lampRed);
  EXPECT_EQ(E2E_StrayPixel({block}, FB_Rgb(kWhite)), "");
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A pop-up over part of a bar, a lamp and a switch: once it closes, the page
// under it is as it was, inside and outside the pop-up's box.
TEST_F(PaintCyclePeersE2E, APopUpClosingGivesThePageBackAsItWas) {
  const Rect bar{100, 200, 699, 239}, lamp{150, 300, 249, 379};
  ASSERT_NO_FATAL_FAILURE(download(
      {Def(BAR, 1, bar).u16(18, kGrey).u16(20, kBlack).u16(32, kBlue).u16(34, WordBit(kValue)).u8(36, 16)
           .u32(40, 0).u32(44, 100),
       Def(LITE, 1, lamp).u16(18, kGrey).u16(20, kBlack).u16(32, kRed).u16(34, kBlack).u16(36, WordBit(kLamp))
           .u8(38, 0x41).u16(40, 5)}));
  ASSERT_NO_FATAL_FAILURE(setWord(kValue, 37));
  ASSERT_NO_FATAL_FAILURE(setWord(kLamp, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  const std::vector<bool> blue = E2E_PixelsOf(0, 0, 799, 479, kBlue), red = E2E_PixelsOf(0, 0, 799, 479, kRed);
  ASSERT_FALSE(blue.empty());
  // The controller-status pop-up, raised by its mode after the download's
  // program check; its title bar covers the middle of the bar.
  ASSERT_EQ(host_->writeRegister(3072u + 16u * 179u, 16, {2, 0}), pclient::ACK);
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_EQ(FB_ShownAt(400, 160), FB_Rgb(0x003F));
  ASSERT_NE(E2E_PixelsOf(0, 0, 799, 479, kBlue), blue);
  // Meanwhile the bar moves and the lamp goes out under it.
  ASSERT_NO_FATAL_FAILURE(setWord(kValue, 81));
  ASSERT_NO_FATAL_FAILURE(setWord(kLamp, 0));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(taps({touch::Tap(400, 276)}));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_NE(FB_ShownAt(400, 160), FB_Rgb(0x003F));
  const Rect inside{static_cast<int16_t>(bar.left + 1), static_cast<int16_t>(bar.top + 1),
                    static_cast<int16_t>(bar.right - 1), static_cast<int16_t>(bar.bottom - 1)};
  // 81 % of the bar, to a column (the scale rounds).
  const int rows = inside.bottom - inside.top + 1, columns = inside.right - inside.left + 1;
  EXPECT_NEAR(count(inside, kBlue), rows * (columns * 81 / 100), rows);
  EXPECT_EQ(count(inside, kBlue) % rows, 0) << "the bar's edge is not straight";
  EXPECT_EQ(count(lamp, kRed), 0);
  ASSERT_NO_FATAL_FAILURE(setWord(kValue, 37));
  ASSERT_NO_FATAL_FAILURE(setWord(kLamp, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(E2E_PixelsOf(0, 0, 799, 479, kBlue), blue);
  EXPECT_EQ(E2E_PixelsOf(0, 0, 799, 479, kRed), red);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
