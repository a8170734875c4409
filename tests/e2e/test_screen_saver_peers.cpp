// The screen saver of the real `panel` when its settings (system registers
// 185, on, and 186, minutes) are written from outside while the screen is
// dark or lighting up again. Driven on the manual clock through the touch
// FIFO and the programming port; the backlight is the simulated device's
// brightness file, and a toggle switch's state bit shows which touches
// reached the page.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/screen_pgm.h"
#include "support/tool_host.h"
#include "support/touch_bytes.h"

namespace {

using screens::Def;

constexpr uint64_t kMs = 1000000;
constexpr uint16_t SWTCH = 6;
constexpr uint16_t kGrey = 0x8410, kBlack = 0x0000, kGreen = 0x07E0, kRed = 0xF800, kWhite = 0xFFDF;
constexpr uint16_t kToggle = 3001;
constexpr int kToggleX = 340, kToggleY = 340;

uint16_t regBit(uint16_t word) { return static_cast<uint16_t>(1024 + 16 * word); }
uint32_t sysRegBit(int n) { return 3072 + 16 * static_cast<uint32_t>(n - 1); }

class ScreenSaverE2E : public ::testing::Test {
 protected:
  // The controller on the manual clock with a toggle switch on its page and
  // the saver set to 5 minutes, until the screen has gone dark.
  void startDark() {
    root_.setUname("Linux panel 2.6.35.3-3549 #1 PREEMPT armv5tejl GNU/Linux");
    root_.writeFile("/mnt/cfg/cal.dta", touch::CalFile({800, 480, 0, 0, 800, 480}));
    PanelProcess::Options options;
    options.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, options);
    driver_ = std::make_unique<PanelClockDriver>(*panel_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
    driver_->setRate(0);
    screens::Program program;
    screens::Page p;
    p.colour = kWhite;
    p.objects = {Def(SWTCH, 0x4019, {300, 300, 379, 379}).u16(18, kGrey).u16(20, kBlack).u16(32, kGreen)
                     .u16(34, kRed).u16(40, 0x0013).u16(42, regBit(kToggle)).u8(44, 0x41)};
    program.pages = {p};
    ASSERT_EQ(host_->download(7, screens::Build(program)), pclient::ACK) << host_->lastError();
    driver_->halt();
    fifo_ = ::open(root_.host("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fifo_, 0);
    ASSERT_NO_FATAL_FAILURE(saver(186, 5));
    ASSERT_NO_FATAL_FAILURE(saver(185, 1));
    for (int s = 0; s < 32 && !dark(); ++s) ASSERT_NO_FATAL_FAILURE(step(10000));
    ASSERT_TRUE(dark()) << "the screen went dark after 5 minutes";
  }
  void TearDown() override {
    if (fifo_ >= 0) ::close(fifo_);
  }
  void saver(int reg, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(sysRegBit(reg), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}),
              pclient::ACK);
    ASSERT_NO_FATAL_FAILURE(step());
  }
  // The clock `ms` on, then a pass finished after everything written.
  void step(uint64_t ms = 20) {
    panel_->advanceClock(ms * kMs);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  }
  void tap() {
    const touch::Bytes b = touch::Tap(kToggleX, kToggleY);
    ASSERT_EQ(::write(fifo_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    for (int k = 0; k < 6; ++k) ASSERT_NO_FATAL_FAILURE(step());
  }
  bool dark() { return root_.readText("/sys/class/backlight/mxs-bl/brightness") == "0"; }
  int toggle() {
    std::vector<uint16_t> r = panel_->registers();
    return r.empty() ? -1 : r[kToggle] & 1;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> driver_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
  int fifo_ = -1;
};

// The saver switched off while the screen is dark lights the screen again
// (nothing else would, and touches would press what nobody can see).
TEST_F(ScreenSaverE2E, SwitchedOffWhileDarkLightsTheScreen) {
  ASSERT_NO_FATAL_FAILURE(startDark());
  ASSERT_NO_FATAL_FAILURE(saver(185, 0));
  EXPECT_FALSE(dark()) << "the screen stayed dark with the saver off";
  ASSERT_NO_FATAL_FAILURE(tap());
  EXPECT_EQ(toggle(), 1) << "a tap on the lit screen";
}

// A saver time written while the screen is dark, or while it lights up
// again, keeps that state: the next touch lights the screen, and touches
// count once it is lit, not only after the new time has run out.
TEST_F(ScreenSaverE2E, ATimeWrittenWhileDarkOrWakingLeavesTheTouchThatWakesIt) {
  ASSERT_NO_FATAL_FAILURE(startDark());
  ASSERT_NO_FATAL_FAILURE(saver(186, 7));
  ASSERT_NO_FATAL_FAILURE(tap());
  EXPECT_FALSE(dark()) << "the touch did not light the screen";
  EXPECT_EQ(toggle(), 0) << "the waking touch pressed nothing";
  // Written again while lighting up: taps count once the wake has passed.
  ASSERT_NO_FATAL_FAILURE(saver(186, 7));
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

}  // namespace
