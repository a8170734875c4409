// The built-in system menu on its system page: opened through system register
// 3 and the system key, driven by taps on its own keypad and the manual clock,
// read back from the display.
#include <gtest/gtest.h>

#include "core/regs/reg_link.h"
#include "core/services/rtc.h"
#include "core/services/sys_services.h"
#include "hmi/objects/kpad.h"
#include "menu_fixture.h"
#include "net/dpr.h"
#include "sysscreens/menu_pages.h"

using namespace menutest;

namespace {

// Value column of a page without and with a scroll bar.
constexpr int kRight = 130 + 322 - 2, kRightScrolled = kRight - 18;

TEST_F(MenuTest, SystemKeyOpensPageOneWithItsFirstItemSelectedAndEscapeLeaves) {
  KEY_Press(26, 0, 0);  // the system key of the key panel
  pass(2);
  EXPECT_EQ(SysReg(3), 1);
  ASSERT_TRUE(menuShown());
  EXPECT_EQ(MENU_GetPage(), 1);
  EXPECT_EQ(px(200, 30), 0x003F) << "title bar";
  EXPECT_EQ(selectedRow(), 0) << "Set Networks";
  press(ESC);
  pass();
  EXPECT_EQ(SysReg(3), 0);
  EXPECT_FALSE(menuShown());
  EXPECT_EQ(px(700, 400), kUserPage);
}

TEST_F(MenuTest, LinksKeepRegister3OnThePageAndEscapeRestoresPageRowAndTop) {
  open(1);
  presses({DOWN, DOWN, DOWN, ENTER});  // View Battery Status
  pass();
  EXPECT_EQ(MENU_GetPage(), 21);
  EXPECT_EQ(SysReg(3), 21) << "the battery page, not the calibration screen";
  ASSERT_TRUE(menuShown());
  press(ESC);
  pass();
  EXPECT_EQ(SysReg(3), 1);
  EXPECT_EQ(selectedRow(), 3);
  // A reopen of the battery page (a language switch, the key panel closing)
  // shows it again, not the calibration screen.
  press(ENTER);
  pass();
  PAGE_mode = PAGE_NONE;
  pass();
  ASSERT_TRUE(menuShown());
  EXPECT_EQ(MENU_GetPage(), 21);
  EXPECT_EQ(SysReg(3), 21);

  // Down past the last link scrolls the list by one; the page a link opened
  // returns to the same row and top.
  open(1);
  for (int i = 0; i < 14; ++i) press(DOWN);
  EXPECT_EQ(selectedRow(), 12) << "Clone Unit, one row up after the scroll";
  press(UP);
  press(ENTER);  // Fail-Safe System
  ASSERT_EQ(MENU_GetPage(), 16);
  EXPECT_EQ(selectedRow(), 0);
  // A hand-over page: the backup screen takes the menu's place until its Exit.
  press(ENTER);
  pass();
  ASSERT_EQ(OBJM_MorphDepth(), 1);
  tap(400, 420);
  pass(2);
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  EXPECT_EQ(MENU_GetPage(), 16);
  EXPECT_EQ(selectedRow(), 0);
  press(ESC);
  pass();
  EXPECT_EQ(SysReg(3), 1);
  EXPECT_EQ(selectedRow(), 11);
  EXPECT_TRUE(shows(14, "( Press ESC to exit )", listLeft() + 3 + 21 * 13)) << "still scrolled";
  press(ESC);
  pass();
  EXPECT_EQ(SysReg(3), 0) << "Escape at level 0 leaves the menu";
}

TEST_F(MenuTest, SetPageAcceptsOnlyPagesWithATable) {
  for (int n = 0; n < 32; ++n) {
    bool page = (n >= 1 && n <= 21) || (n >= 25 && n <= 27);
    EXPECT_EQ(MENU_SetPage(n), page ? 1 : 0) << n;
  }
  for (uint16_t sr : {24, 28}) {
    plc_reg[130] = sr;
    pass(2);
    EXPECT_EQ(pCurPgHdr, badPage) << sr;
  }
}

TEST_F(MenuTest, ListsScrollOnlyWhenLongerThanTheWindow) {
  open(1);
  EXPECT_EQ(selectedRow(), 0);
  press(UP);
  EXPECT_EQ(selectedRow(), 0) << "nothing above";
  // Page 1: 16 items on 15 rows. The scroll thumb is 15/16 of the track.
  const int column = kRightScrolled + 2 + 9, trackTop = listTop() + 18, track = 397 - 36;
  auto thumb = [&] {
    int n = 0, first = -1;
    for (int y = trackTop; y < trackTop + track; ++y)
      if (px(column, y) == kInk) {
        ++n;
        if (first < 0) first = y;
      }
    return std::make_pair(n, first);
  };
  EXPECT_EQ(thumb().first, track * 15 / 16);
  EXPECT_EQ(thumb().second, trackTop);
  press(RIGHT);  // to the end
  EXPECT_EQ(selectedRow(), 12) << "the last selectable item";
  EXPECT_EQ(thumb().second, trackTop + track - track * 15 / 16) << "thumb at the bottom";
  press(DOWN);
  EXPECT_EQ(selectedRow(), 12) << "nothing below";
  press(LEFT);
  EXPECT_EQ(selectedRow(), 0);
  EXPECT_EQ(thumb().second, trackTop);
  // Page 10: 15 items on 15 rows, no scroll bar (its right edge is paper).
  open(10);
  for (int y = listTop(); y < listTop() + 397; ++y) ASSERT_EQ(px(kRight + 1, y), kPaper) << y;
  EXPECT_EQ(selectedRow(), 1) << "Time:";
}

TEST_F(MenuTest, HeldDownRepeatsAfterOneSecondThenEvery100ms) {
  open(1);
  const int x = listLeft() + 402 + 26, y = listTop() + 58 + 24;
  KEY_Press(512, x, y);
  pass();
  EXPECT_EQ(selectedRow(), 1) << "at once";
  ticks(99);
  EXPECT_EQ(selectedRow(), 1);
  ticks(1);
  EXPECT_EQ(selectedRow(), 2) << "after 1 s";
  ticks(10);
  EXPECT_EQ(selectedRow(), 3);
  ticks(20);
  EXPECT_EQ(selectedRow(), 5);
  KEY_Press(256, x, y);
  pass();
  ticks(30);
  EXPECT_EQ(selectedRow(), 5) << "released";
  // Enter does not repeat: held on a link it opens one page only.
  const int ex = listLeft() + 402 + 56, ey = listTop() + 112 + 24;
  KEY_Press(512, ex, ey);  // View Protocols
  pass(2);
  ASSERT_EQ(MENU_GetPage(), 14);
  ticks(150);
  EXPECT_EQ(MENU_GetPage(), 14);
  KEY_Press(256, ex, ey);
  pass();
}

TEST_F(MenuTest, ModeIsPickedInPlaceAndWrittenToRegister5) {
  open(5);
  EXPECT_EQ(selectedRow(), 1) << "Mode:, the only editable item";
  SysReg(5) = 0;
  presses({ENTER, UP});
  EXPECT_TRUE(shows(1, "DoIO", kRightScrolled, true)) << "edited in place, inverted";
  EXPECT_EQ(SysReg(5), 0) << "not yet written";
  press(ENTER);
  EXPECT_EQ(SysReg(5), 1);
  ticks(15);
  EXPECT_TRUE(shows(1, "DoIO", kRightScrolled));
  presses({ENTER, DOWN, ESC});
  EXPECT_EQ(SysReg(5), 1) << "Escape cancels";
}

TEST_F(MenuTest, NumbersAreTypedInPlaceAt800Pixels) {
  open(2);
  presses({ENTER});  // CAN Settings
  ASSERT_EQ(MENU_GetPage(), 26);
  presses({ENTER, 20, 18, ENTER});  // 4, 2
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  EXPECT_EQ(SysReg(29), 42);
  presses({ENTER, 17, 19, 18, ENTER});  // 132 is above 127: nothing written
  EXPECT_EQ(SysReg(29), 42);
  ticks(15);
  EXPECT_TRUE(shows(0, "42", kRight));
}

// Time zone and daylight saving live outside the register file; the LAN page
// edits the interface record.
TEST_F(MenuTest, SpecialNumbersShowAndTakeTheirValues) {
  plc_reg[REGW_TIMEZONE] = static_cast<uint16_t>(-90);
  timezoneAdvance = 0;
  open(10);
  EXPECT_TRUE(shows(9, "-01:30", kRight));
  // DHCP on: the other flag bytes of the interface stay.
  Dpr_Configuration[0].dhcpEnabled = 0;
  Dpr_Configuration[0].protocolEnables = 0x5A;
  open(27);
  presses({ENTER, UP, ENTER});
  EXPECT_EQ(Dpr_Configuration[0].dhcpEnabled, 1);
  EXPECT_EQ(Dpr_Configuration[0].protocolEnables, 0x5A);
}

TEST_F(MenuTest, DiagnosticsAndClockPages) {
  SysReg(55) = 0x0100;
  open(6);
  EXPECT_TRUE(shows(0, "Fault", kRight));
  EXPECT_TRUE(shows(1, "   Ok", kRight));
  for (int r : {2, 4, 5, 6}) EXPECT_TRUE(shows(r, "  Ok", kRight)) << r;
  SysReg(55) = 0x1000;
  ticks(15);
  EXPECT_TRUE(shows(0, "   Ok", kRight));
  EXPECT_TRUE(shows(6, "Warn", kRight)) << "Battery:";

  SysReg(50) = 0;
  open(10);
  EXPECT_TRUE(shows(3, "?????????", kRight));
  SysReg(50) = 4;
  ticks(15);
  EXPECT_TRUE(shows(3, "Wednesday", kRight));
}

TEST_F(MenuTest, BoardVariantsShowTheirPortChoicesAndPage9A) {
  struct Case {
    const uint8_t* table;
    int ups;
    uint16_t value;
  } cases[] = {{nullptr, 1, 10}, {system_enum15A, 1, 2}, {system_enum15B, 1, 3}, {system_enum15D, 1, 7},
               {system_enum15E, 4, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    MENU_ResetState();
    if (c.table) pSystemEnum[15] = c.table;
    SysReg(163) = 0;
    open(9);
    press(ENTER);
    for (int i = 0; i < c.ups; ++i) press(UP);
    press(ENTER);
    EXPECT_EQ(SysReg(163), c.value);
    SYS_WriteSys(3, 0);
    pass();
  }
  // The Ethernet board's page 9 links to the option board's addresses.
  pSystemMenu[9] = &system9A;
  open(9);
  presses({DOWN, DOWN, DOWN, ENTER});
  pass();
  EXPECT_EQ(SysReg(3), 15);
}

TEST_F(MenuTest, LampsFollowOkAndRun) {
  open(1);
  const int ok = listLeft() + 331 + 4 + 8, run = listLeft() + 462 + 4 + 8, y = listTop() + 4 + 8;
  struct Case {
    uint16_t mode, sr55, sr34;
    uint16_t okColour, runColour;
  } cases[] = {{0, 0, 1, 0x07E0, 0x7BEF}, {2, 0, 1, 0x07E0, 0x07E0}, {2, 0x0100, 1, 0x7BEF, 0x07E0},
               {0, 0x0100, 1, 0x7BEF, 0x7BEF}};
  ladder[0] = 0;  // a program other than END
  for (const Case& c : cases) {
    SysReg(5) = c.mode;
    SysReg(55) = c.sr55;
    SysReg(34) = c.sr34;
    pass();
    EXPECT_EQ(px(ok, y), c.okColour) << c.mode << " " << c.sr55;
    EXPECT_EQ(px(run, y), c.runColour) << c.mode << " " << c.sr55;
  }
}

TEST_F(MenuTest, AShorterValueLeavesNoRemainsOfTheLongerOne) {
  SysReg(6) = 9999;
  open(5);
  EXPECT_TRUE(shows(2, "999.9", kRightScrolled));
  SysReg(6) = 5;
  ticks(15);
  EXPECT_TRUE(shows(2, "0.5", kRightScrolled));
  // Nothing but paper left of it, up to the label.
  for (int x = kRightScrolled - 80; x < kRightScrolled - 3 * 13; ++x)
    for (int y = rowY(2); y < rowY(3); ++y) ASSERT_EQ(px(x, y), kPaper) << x << "," << y;
}

TEST_F(MenuTest, TestPageShowsTheColourSwatches) {
  open(4);
  const int l = listLeft(), t = listTop();
  const uint16_t top[6] = {0xF820, 0x7820, 0x07E0, 0x03E0, 0x003F, 0x002F};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(px(l + 61 + 33 * i + 16, t + 175), top[i]) << i;
  const uint16_t low[3] = {0x0000, 0x7BEF, 0xC638};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(px(l + 61 + 66 * i + 33, t + 224), low[i]) << i;
  EXPECT_EQ(px(200, 30), 0x003F) << "the usual window";
}

class MenuTest640 : public MenuTest {
 protected:
  void SetUp() override {
    root_.writeText("/sim/fb.conf", "xres=640\nyres=480\n");
    MenuTest::SetUp();
  }
};

TEST_F(MenuTest640, NumbersOpenTheKeypadAndItsCloseReturnsToThePage) {
  ASSERT_EQ(VDR_ScreenWidth(), 640);
  open(26);
  press(ENTER);
  ASSERT_EQ(OBJM_MorphDepth(), 1) << "the numeric keypad";
  GdiRect pad = KPAD_Rect();
  auto key = [&](uint8_t code) {
    for (int i = 0; i < KPAD_KeyCount(); ++i) {
      if (KPAD_KeyCode(i) != code) continue;
      GdiRect k = KPAD_KeyRect(i);
      tap(pad.left + (k.left + k.right) / 2, pad.top + (k.top + k.bottom) / 2);
      pass();
      return;
    }
    FAIL() << int(code);
  };
  key(16 + 9);
  key(16 + 9);
  key(ENTER);
  pass();
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  EXPECT_EQ(SysReg(29), 99);
  EXPECT_EQ(MENU_GetPage(), 26);
  EXPECT_TRUE(menuShown());
  press(ESC);
  pass();
  EXPECT_EQ(SysReg(3), 0) << "the keypad's level was taken back";
}

}  // namespace
