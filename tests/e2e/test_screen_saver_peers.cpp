// The screen saver of the real `panel` when its settings (system registers
// 185, on, and 186, minutes) or the backlight level (57) are written from
// outside while the screen is dark or lighting up again. Driven on the manual clock through the touch
// FIFO and the programming port; the backlight is the simulated device's
// brightness file, and a toggle switch's state bit shows which touches
// reached the page.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/screen_panel.h"
#include "support/screen_pgm.h"

namespace {

using screens::Def;

constexpr uint16_t SWTCH = 6;
constexpr uint16_t kGrey = 0x8410, kBlack = 0x0000, kGreen = 0x07E0, kRed = 0xF800, kWhite = 0xFFDF;
constexpr uint16_t kToggle = 3001;
constexpr int kToggleX = 340, kToggleY = 340;

class ScreenSaverE2E : public ScreenPanelE2E {
 protected:
  // A toggle switch on the page and the saver set to 5 minutes, until the
  // screen has gone dark.
  void startDark() {
    screens::Program program;
    screens::Page p;
    p.colour = kWhite;
    p.objects = {Def(SWTCH, 0x4019, {300, 300, 379, 379}).u16(18, kGrey).u16(20, kBlack).u16(32, kGreen)
                     .u16(34, kRed).u16(40, 0x0013).u16(42, static_cast<uint16_t>(1024 + 16 * kToggle)).u8(44, 0x41)};
    program.pages = {p};
    ASSERT_EQ(host_->download(7, screens::Build(program)), pclient::ACK) << host_->lastError();
    ASSERT_NO_FATAL_FAILURE(sysReg(186, 5));
    ASSERT_NO_FATAL_FAILURE(sysReg(185, 1));
    for (int s = 0; s < 32 && !dark(); ++s) ASSERT_NO_FATAL_FAILURE(step(10000));
    ASSERT_TRUE(dark()) << "the screen went dark after 5 minutes";
  }
  // System register n (bit address 3072 + 16 (n - 1)) over the tool's port.
  void sysReg(int n, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(3072u + 16u * static_cast<uint32_t>(n - 1), 16,
                                   {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}),
              pclient::ACK);
    ASSERT_NO_FATAL_FAILURE(step());
  }
  void tap() {
    ASSERT_NO_FATAL_FAILURE(put(touch::Tap(kToggleX, kToggleY)));
    ASSERT_NO_FATAL_FAILURE(settle(6));
  }
  std::string level() { return root_.readText("/sys/class/backlight/mxs-bl/brightness"); }
  bool dark() { return level() == "0"; }
  int toggle() { return word(kToggle) & 1; }
};

// The saver switched off while the screen is dark lights the screen again
// (nothing else would, and touches would press what nobody can see).
TEST_F(ScreenSaverE2E, SwitchedOffWhileDarkLightsTheScreen) {
  ASSERT_NO_FATAL_FAILURE(startDark());
  ASSERT_NO_FATAL_FAILURE(sysReg(185, 0));
  EXPECT_FALSE(dark()) << "the screen stayed dark with the saver off";
  ASSERT_NO_FATAL_FAILURE(tap());
  EXPECT_EQ(toggle(), 1) << "a tap on the lit screen";
}

// A saver time written while the screen is dark, or while it lights up
// again, keeps that state: the next touch lights the screen, and touches
// count once it is lit, not only after the new time has run out.
TEST_F(ScreenSaverE2E, ATimeWrittenWhileDarkOrWakingLeavesTheTouchThatWakesIt) {
  ASSERT_NO_FATAL_FAILURE(startDark());
  ASSERT_NO_FATAL_FAILURE(sysReg(186, 7));
  ASSERT_NO_FATAL_FAILURE(tap());
  EXPECT_FALSE(dark()) << "the touch did not light the screen";
  EXPECT_EQ(toggle(), 0) << "the waking touch pressed nothing";
  // Written again while lighting up: taps count once the wake has passed.
  ASSERT_NO_FATAL_FAILURE(sysReg(186, 7));
  ASSERT_NO_FATAL_FAILURE(step(1300));
  ASSERT_NO_FATAL_FAILURE(tap());
  EXPECT_EQ(toggle(), 1) << "a tap after the wake";
  EXPECT_FALSE(dark());
  // The new time counts from then: dark again after 7 minutes, not before.
  for (int s = 0; s < 41; ++s) ASSERT_NO_FATAL_FAILURE(step(10000));
  EXPECT_FALSE(dark()) << "410 s";
  for (int s = 0; s < 2 && !dark(); ++s) ASSERT_NO_FATAL_FAILURE(step(10000));
  EXPECT_TRUE(dark()) << "430 s";
}

// A new level lights the dark screen; the saver takes it as lit, so the
// first tap on what the operator now sees presses it (it was swallowed as a
// wake), and the saver darkens the screen again after its time.
TEST_F(ScreenSaverE2E, ALevelWrittenWhileDarkLightsAScreenThatTakesTouches) {
  ASSERT_NO_FATAL_FAILURE(startDark());
  ASSERT_NO_FATAL_FAILURE(sysReg(57, 80));
  ASSERT_EQ(level(), "80");
  ASSERT_NO_FATAL_FAILURE(tap());
  EXPECT_EQ(toggle(), 1) << "the first tap on the lit screen";
  EXPECT_EQ(level(), "80");
  for (int s = 0; s < 32 && !dark(); ++s) ASSERT_NO_FATAL_FAILURE(step(10000));
  EXPECT_TRUE(dark()) << "the saver darkens the screen again";
  ASSERT_NO_FATAL_FAILURE(tap());
  EXPECT_EQ(toggle(), 1) << "a tap on the dark screen only wakes it";
  EXPECT_EQ(level(), "80") << "woken at the level written";
}

}  // namespace
