// Shapes, texts, page buttons and bitmaps on a real page.
#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/regs/sys_reg.h"
#include "devices/touch.h"
#include "graphics/jpeg_enc.h"
#include "screen_fixture.h"

using namespace screens;

namespace {

// kWhite is 0xFFDF, not 0xFFFF: it is the value the tests expect where the page background shows.
constexpr uint16_t kRed = 0xF800, kBlue = 0x001F, kGreen = 0x07E0, kWhite = 0xFFDF, kBlack = 0x0000;
constexpr uint16_t kReg = 2000;  // plain register word used as control or frame register

// Builds programs from lists of objects, one list per page, and opens them on the simulated
// display. Tests then change registers or tap, run passes, and check pixels and registers. List i
// becomes screen i + 1, so a page button with target 2 opens the second list.
class ObjectsTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    TCH_BeepEnable(1);
  }
  void openPages(std::vector<std::vector<Def>> pages, const Body& strings = {}, const Body& bitmaps = {}) {
    Program p;
    for (size_t i = 0; i < pages.size(); ++i) {
      Page page;
      page.index = static_cast<uint16_t>(i);
      page.objects = pages[i];
      p.pages.push_back(page);
    }
    install(p, strings, bitmaps);
    // This pass loads the program and opens its first screen, so objects have records and pixels
    // once the helper returns. Registers that matter at opening must be set before the call.
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
    TCH_BeepEnable(1);
  }
  // Gives the bit address of a register word's first bit: word 2000 becomes 1024 + 32000 = 33024.
  // Words above 4031 would overflow the 16-bit result.
  static uint16_t regAddr(uint16_t word) { return static_cast<uint16_t>(1024 + 16 * word); }
};

TEST_F(ObjectsTest, ShapeControlRegisterPicksColourAndVisibility) {
  // Rectangle filled red; mask 0x00F1: visibility and the four alternates.
  Def d = Shape(RECTANGLE, {100, 100, 199, 149}, kRed, kBlack, 1, 1)
              .mask(0x00F1)
              .control(regAddr(kReg))
              .ownLength(40)
              .u16(32, kGreen)
              .u16(34, kBlue);
  openPages({{d}});
  EXPECT_EQ(px(150, 120), kWhite) << "register bit 0 is 0: hidden from the start";
  plc_reg[kReg] = 0x0001;
  pass();
  EXPECT_EQ(px(150, 120), kRed);
  plc_reg[kReg] = 0x0061;  // 0x20 and 0x40: the second alternate
  pass();
  EXPECT_EQ(px(150, 120), kBlue);
  // The alternate bits 0x20 and 0x40 stay set; clearing bit 0 alone must hide the shape.
  plc_reg[kReg] = 0x0060;
  pass();
  EXPECT_EQ(px(150, 120), kWhite) << "hidden again: page colour";
}

TEST_F(ObjectsTest, TransparentShapeFlashesThroughThePage) {
  // With no fill, only the 3-pixel outline is painted. The checks therefore read x = 101 at mid
  // height, on the ellipse's left edge, and not its centre.
  Def d = Shape(ELLIPSE, {100, 100, 199, 199}, GDI_NONE, kRed, 3, 3);
  openPages({{d}});
  ASSERT_EQ(doTbl[0].record->state & OS_TRANSPARENT, OS_TRANSPARENT);
  sysFlash = 1;
  pass();
  EXPECT_EQ(px(100 + 1, 150), kWhite) << "flash phase 1: erased";
  sysFlash = 0;
  pass();
  EXPECT_EQ(px(100 + 1, 150), kRed) << "flash phase 0: drawn again";
}

TEST_F(ObjectsTest, HiddenShapeOnAGradientPageShowsTheSavedBackground) {
  Program p;
  Page page;
  page.colour = kWhite;
  page.gradient = true;
  // Both gradient ends are green while the page colour is white, so the pixel left after hiding
  // tells which of the two the erase used.
  page.gradStart = kGreen;
  page.gradEnd = kGreen;
  page.objects = {Shape(RECTANGLE, {100, 100, 199, 149}, kRed, kBlack, 1, 1).mask(1).control(regAddr(kReg))};
  p.pages = {page};
  // Set before the program is installed, so the rectangle is visible from the opening pass and
  // there is something to erase.
  plc_reg[kReg] = 1;
  install(p);
  pass();
  ASSERT_EQ(PGM_state, PGM_RUNNING);
  EXPECT_EQ(px(150, 120), kRed);
  plc_reg[kReg] = 0;
  pass();
  EXPECT_EQ(px(150, 120), kGreen) << "erased from the copy of the gradient background, not the page colour";
}

TEST_F(ObjectsTest, TextBoxDrawsItsTextOnlyWithTheTextBit) {
  StringTable s = Strings({{"MMMM"}});
  // The two boxes share one string, and their flags differ only in 0x800, the text bit.
  Def with = Text({10, 10, 209, 59}, s.offsets[0], kWhite, kBlack, 0x801, 0x24, 1);
  Def without = Text({10, 100, 209, 149}, s.offsets[0], kWhite, kBlack, 0x001, 0x24, 1);
  openPages({{with, without}}, s.body);
  // Counts black pixels in the 200 x 50 area that starts at the given row. The boxes are filled
  // white, so a plain one counts 0.
  auto inkIn = [&](int top) {
    int n = 0;
    for (int y = top; y < top + 50; ++y)
      for (int x = 10; x < 210; ++x) n += px(x, y) == kBlack;
    return n;
  };
  EXPECT_GT(inkIn(10), 0);
  EXPECT_EQ(inkIn(100), 0);
}

TEST_F(ObjectsTest, PageButtonSwitchesOnTouchAndTrigger) {
  Def go = PageButton({0, 0, 99, 49}, 2);
  Def inactive = PageButton({200, 0, 299, 49}, 2, 0x4001);
  Def fromRegister = PageButton({0, 100, 99, 149}, regAddr(kReg)).u8(38, 16);
  openPages({{go, inactive, fromRegister}, {PageButton({0, 0, 99, 49}, 1)}});
  tap(250, 20);
  pass(2);
  EXPECT_EQ(SysReg(1), 1) << "an inactive button only beeps";
  EXPECT_EQ(beep_count, 50);
  plc_reg[kReg] = 2;
  tap(50, 120);
  pass(2);
  EXPECT_EQ(SysReg(1), 2) << "target 1024 and above is read from that register";
  // tPage is indexed by screen number, which starts at 1, so the page with index 1 is tPage[2].
  EXPECT_EQ(pCurPgHdr, tPage[2]);
  tap(50, 20);
  pass(2);
  EXPECT_EQ(SysReg(1), 1);
  // On the alarm screen the button only beeps.
  SysReg(2) = 1;
  pass();
  ASSERT_EQ(PAGE_mode, PAGE_ALARM);
  // The same spot switched to screen 2 by the first button's target in user mode, so an accepted
  // touch would change SysReg(1) from 1 to 2.
  tap(50, 20);
  pass(2);
  EXPECT_EQ(SysReg(1), 1);
  EXPECT_EQ(beep_count, 50);
}

TEST_F(ObjectsTest, PageButtonTriggerNeedsAFreshRisingEdge) {
  // Not touchable (no 0x4300 bits): a trigger register switches it.
  Def trig = PageButton({0, 0, 99, 49}, 2, 0x0009).u16(32, regAddr(kReg)).u8(34, 1);
  // The trigger is already 1 when the page opens. That level must not count as an edge, or the
  // screen would switch at once.
  plc_reg[kReg] = 1;
  openPages({{trig}, {}});
  pass(2);
  EXPECT_EQ(SysReg(1), 1) << "already set when the page opened";
  plc_reg[kReg] = 0;
  // The object has to see the 0 in a pass of its own; without it the register would read 1 before
  // and after, and no rising edge would exist.
  pass();
  plc_reg[kReg] = 1;
  pass(2);
  EXPECT_EQ(SysReg(1), 2);
}

TEST_F(ObjectsTest, BitmapFramesFollowTheRegisterAndBadOnesAreInert) {
  // Slot 0: two 4 x 2 raw frames (red, blue) at store offsets 0 and 22.
  Body slot = {0, 0, 0, 0, 0, 0, 0, 0};
  Body red = StoredBitmap(0, Raw16(4, 2, {kRed}));
  Body blue = StoredBitmap(0, Raw16(4, 2, {kBlue}));
  slot.insert(slot.end(), red.begin(), red.end());
  slot.insert(slot.end(), blue.begin(), blue.end());
  // Frame offsets count from behind the slot's 8 leading bytes and point past the 6-byte head of
  // each stored bitmap. A 4 x 2 frame takes 6 + 16 = 22 bytes, so f1 is 28.
  uint32_t f0 = 6, f1 = static_cast<uint32_t>(6 + red.size());
  Def bmp = Bitmap({10, 10, 14, 12}, {f0, f1}, regAddr(kReg), 32, 0x4801 | 0x80);
  Def none = Bitmap({20, 10, 24, 12}, {}, 0);
  none.u8(28, 0);
  // An offset far beyond the stored data, and below it a rectangle that crosses the right edge of
  // the 800-pixel display: both must leave the object inert without stopping the page.
  Def outside = Bitmap({30, 10, 34, 12}, {0x7FFFFFF0u});
  Def offScreen = Bitmap({798, 10, 802, 12}, {f0});
  // The record after the inert ones starts with zeros where their flags are.
  Def after = Shape(RECTANGLE, {40, 10, 44, 12}, kGreen, kBlack);
  openPages({{bmp, none, outside, offScreen, after}}, {}, slot);
  EXPECT_EQ(px(42, 11), kGreen);
  EXPECT_EQ(px(11, 11), kRed);
  plc_reg[kReg] = 1;
  pass();
  EXPECT_EQ(px(11, 11), kBlue);
  plc_reg[kReg] = 7;  // beyond the frames: the last one
  pass();
  EXPECT_EQ(px(11, 11), kBlue);
  // A two-frame toggle with the register at 5 writes 0 on release.
  plc_reg[kReg] = 5;
  pass();
  tap(11, 11);
  pass(2);
  EXPECT_EQ(plc_reg[kReg], 0);
  tap(11, 11);
  pass(2);
  EXPECT_EQ(plc_reg[kReg], 1);
  // Inert objects keep a record with state 0 and answer an update with 0, so nothing is painted
  // for them.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(doTbl[i].record->state, 0) << "inert object " << i;
    EXPECT_EQ(doTbl[i].Signal(doTbl[i].definition, doTbl[i].record, OBJ_SIG_UPDATE, 1), 0);
  }
}

// A background bitmap outlives its page, while the bitmap memory is taken
// anew by every page that opens. Whether packed in runs or as JPEG, it shows
// its own picture on its page, also after another page whose bitmaps used
// that memory has been open.
TEST_F(ObjectsTest, BackgroundPackedBitmapKeepsItsPictureAcrossPages) {
  auto runs = [](uint16_t c) {  // 16-bit word runs: 64 pixels of a colour
    return StoredBitmap(3, {0xBD, static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), 0xFF});
  };
  auto jpeg = [](uint16_t c) {
    std::vector<uint16_t> px(64, c);
    Body out(4096);
    // Trims the buffer to the length JpegCompress returns. The size check further down requires
    // more than the 6-byte head, so an empty result fails there.
    out.resize(JpegCompress(out.data(), static_cast<uint32_t>(out.size()), px.data(), 8, 8, JPEG_FMT_RGB565));
    return StoredBitmap(4, out);
  };
  // JPEG is lossy, so the test accepts a range: 5-bit red above 24 and blue below 8. Pure red
  // gives 31 and 0, pure blue 0 and 31.
  auto reddish = [](uint16_t c) { return (c >> 11) > 24 && (c & 0x1F) < 8; };
  for (bool asJpeg : {false, true}) {
    SCOPED_TRACE(asJpeg ? "JPEG" : "word runs");
    Body slot = {0, 0, 0, 0, 0, 0, 0, 0};
    Body red = asJpeg ? jpeg(kRed) : runs(kRed), blue = asJpeg ? jpeg(kBlue) : runs(kBlue);
    ASSERT_GT(red.size(), 6u) << "the picture was encoded";
    slot.insert(slot.end(), red.begin(), red.end());
    slot.insert(slot.end(), blue.begin(), blue.end());
    const uint32_t fRed = 6, fBlue = static_cast<uint32_t>(6 + red.size());
    Def background = Bitmap({10, 10, 18, 18}, {fRed}, 0, 32, 0x2001);
    Def other = Bitmap({10, 30, 18, 38}, {fBlue});
    openPages({{background}, {other}}, {}, slot);
    EXPECT_TRUE(reddish(px(12, 12))) << px(12, 12);
    // Screen 2 opens and loads its own packed bitmap while the background object of screen 1 lives
    // on; the return to screen 1 then has to show red again.
    SYS_WriteSys(1, 2);
    pass();
    EXPECT_FALSE(reddish(px(12, 32))) << px(12, 32);
    SYS_WriteSys(1, 1);
    pass();
    EXPECT_TRUE(reddish(px(12, 12))) << px(12, 12) << ": the background bitmap drew the other page's picture";
  }
}

TEST_F(ObjectsTest, SteppingBitmapWithAOneBitRegisterAlternates) {
  Body slot(8, 0);
  std::vector<uint32_t> frames;
  for (uint16_t c : {kRed, kBlue, kGreen, kBlack}) {
    // The offset is taken before the frame is appended. Each 2 x 2 frame takes 6 + 8 = 14 bytes,
    // giving 6, 20, 34 and 48.
    frames.push_back(static_cast<uint32_t>(slot.size() - 8 + 6));
    Body f = StoredBitmap(0, Raw16(2, 2, {c}));
    slot.insert(slot.end(), f.begin(), f.end());
  }
  uint16_t bit = static_cast<uint16_t>(1024 + 16 * kReg);
  // The register is 1 bit wide, so it can select only frames 0 and 1 of the four. Stepping must
  // wrap after 1, giving 1, 0, 1, 0 rather than 1, 2, 3, 0.
  Def step = Bitmap({10, 10, 12, 12}, frames, bit, 1, 0x4009);
  openPages({{step}}, {}, slot);
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) {
    tap(11, 11);
    pass(2);
    seen.push_back(plc_reg[kReg] & 1);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 0, 1, 0}));
}

}  // namespace
