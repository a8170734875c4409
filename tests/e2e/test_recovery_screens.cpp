// The screens outside the user's program on the real `panel` process: the
// touch calibration screen left by other ways than its own "Yes" and "No",
// the slide-in key panel over a page button, and the recovery screen reached
// by holding the panel's system key.
// The controller runs on the manual clock; raw touch events are written into
// its FIFO and a push button's state bit says where a press landed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/touch_sim.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/screen_pgm.h"
#include "support/tool_host.h"
#include "support/touch_bytes.h"

namespace {

using screens::Def;

constexpr uint64_t kMs = 1000000;
constexpr uint16_t SWTCH = 6;
constexpr uint16_t kGrey = 0x8410, kBlack = 0x0000, kGreen = 0x07E0, kRed = 0xF800, kWhite = 0xFFDF;
constexpr uint16_t kPush = 3000;
constexpr int kPushX = 140, kPushY = 340;
constexpr int kSrSystemScreen = 3, kCalibrationPage = 21;

uint16_t regBit(uint16_t word) { return static_cast<uint16_t>(1024 + 16 * word); }
uint32_t sysRegAddr(int n) { return 3072 + 16 * static_cast<uint32_t>(n - 1); }

using touch::Abs;
using touch::Bytes;
using touch::CalFile;
using touch::Cat;
using touch::Event;
const Bytes kLift = touch::Lift();

class RecoveryScreensE2E : public ::testing::Test {
 protected:
  // The controller on a fresh root and the manual clock, calibrated one to
  // one, showing a page with a push button on kPush.0. With `keys` the key
  // panel's image (65 x 470, grey with a red system key) is in /mnt/cfg.
  void start(bool keys = false, const Bytes& cal = CalFile({800, 480, 0, 0, 800, 480})) {
    root_ = std::make_unique<DevRoot>();
    if (keys) {
      std::string out;
      ASSERT_EQ(RunCommand({"mkdir", "-p", root_->host("/mnt/cfg")}, &out), 0) << out;
      ASSERT_EQ(RunCommand({"convert", "-size", "65x470", "xc:gray", "-fill", "red", "-draw",
                            "rectangle 10,35 59,84", "-type", "TrueColor", "BMP3:" + root_->host("/mnt/cfg/keys.bmp")},
                           &out),
                0)
          << out;
    }
    root_->setUname("Linux panel 2.6.35.3-3549 #1 PREEMPT armv5tejl GNU/Linux");
    root_->writeFile("/mnt/cfg/cal.dta", cal);
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_EQ(ConnectPort(root_->host("/sim/ttySP0"), &link_, &host_), "");
    driver_->setRate(0);
    screens::Program program;
    screens::Page p;
    p.colour = kWhite;
    p.objects = {
        Def(SWTCH, 0x4019, {100, 300, 179, 379}).u16(18, kGrey).u16(20, kBlack).u16(32, kGreen).u16(34, kRed)
            .u16(40, 0x0010).u16(42, regBit(kPush)).u8(44, 0x41),
    };
    program.pages = {p};
    ASSERT_EQ(host_->download(7, screens::Build(program)), pclient::ACK) << host_->lastError();
    driver_->halt();
    ASSERT_NO_FATAL_FAILURE(openTouch());
  }
  // The controller started on the root as it is, the manual clock moving
  // until its start-up is over.
  void launch() {
    PanelProcess::Options options;
    options.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(*root_, options);
    driver_ = std::make_unique<PanelClockDriver>(*panel_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  }
  void openTouch() {
    fifo_ = ::open(root_->host("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fifo_, 0);
    settle();
  }
  // Stopped as by a power cut and started again on the same root.
  void restart() {
    ::close(fifo_);
    fifo_ = -1;
    driver_.reset();
    panel_->stop();
    ASSERT_NO_FATAL_FAILURE(launch());
    driver_->halt();
    ASSERT_NO_FATAL_FAILURE(openTouch());
  }
  void TearDown() override {
    if (fifo_ >= 0) ::close(fifo_);
  }

  void step(uint64_t ms = 20) {
    panel_->advanceClock(ms * kMs);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  }
  void settle() {
    for (int k = 0; k < 6; ++k) ASSERT_NO_FATAL_FAILURE(step());
  }
  uint16_t word(int w) {
    std::vector<uint16_t> r = panel_->registers();
    return r.empty() ? 0xFFFF : r[static_cast<size_t>(w)];
  }
  uint16_t sysScreen() { return word(127 + kSrSystemScreen); }
  int push() { return word(kPush) & 1; }
  void put(const Bytes& b) { ASSERT_EQ(::write(fifo_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // A finger at screen (x, y) through the one-to-one calibration (the
  // vertical axis counts from the bottom).
  Bytes at(int x, int y) {
    return Cat({Abs(TOUCH_ABS_X, x), Abs(TOUCH_ABS_Y, 480 - y), Abs(TOUCH_ABS_PRESSURE, 4000)});
  }
  Bytes press(int x, int y) { return Cat({at(x, y), at(x, y)}); }
  // A finger at raw (h, v), twice.
  Bytes rawPress(int h, int v) {
    Bytes one = Cat({Abs(TOUCH_ABS_X, h), Abs(TOUCH_ABS_Y, v), Abs(TOUCH_ABS_PRESSURE, 4000)});
    return Cat({one, one});
  }
  void rawTap(int h, int v) {
    put(rawPress(h, v));
    settle();
    put(kLift);
    settle();
  }
  // The calibration's steps taken at the extreme corner (raw 4000, 4000),
  // then "Next" on the offset and on the scale step: the screen stays open
  // on its last question.
  void passCalibrationSteps() {
    rawTap(4000, 4000);  // the extreme corner
    rawTap(2000, 500);   // "Next" (400, 420) of the offset step
    rawTap(2000, 333);   // "Next" (400, 441) of the scale step
    ASSERT_EQ(sysScreen(), kCalibrationPage);
  }
  // Writes system register 3 as a programming tool does.
  void systemScreen(int page) {
    ASSERT_EQ(host_->writeRegister(sysRegAddr(kSrSystemScreen), 16,
                                   {static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8)}),
              pclient::ACK);
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_EQ(sysScreen(), page);
  }
  // Whether a press on the push button reaches it, the button let go after.
  bool pushReachesButton() {
    put(press(kPushX, kPushY));
    settle();
    const bool pressed = push() == 1;
    put(kLift);
    settle();
    return pressed;
  }

  std::unique_ptr<DevRoot> root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> driver_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
  int fifo_ = -1;
};

// The calibration screen switches the touch driver to raw screen-size values
// while it runs. Left without "Yes" or "No" (system register 3 written by a
// tool or the program, or another system page asked for), the panel goes
// back to the calibration it had: presses land where they did before.
TEST_F(RecoveryScreensE2E, CalibrationLeftMidwayKeepsTheStoredCalibration) {
  struct Case {
    const char* what;
    std::vector<int> pages;  // system pages asked for after the calibration page
  } cases[] = {
      {"the user screen asked for", {0}},
      {"another system page in between", {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(pushReachesButton()) << "the button takes presses before the calibration";
    ASSERT_NO_FATAL_FAILURE(systemScreen(kCalibrationPage));
    // The finger on the screen's extreme corner while it runs, lifted.
    put(press(799, 1));
    settle();
    put(kLift);
    settle();
    for (int page : c.pages) ASSERT_NO_FATAL_FAILURE(systemScreen(page));
    EXPECT_TRUE(pushReachesButton()) << "the press lands where it did before the calibration opened";
    EXPECT_EQ(sysScreen(), 0) << "no calibration is asked for again";
    panel_->stop();
    EXPECT_EQ(panel_->output().find("runtime error"), std::string::npos) << panel_->output();
    ::close(fifo_);
    fifo_ = -1;
  }
}

// "No" puts the stored calibration back whole: the raw extent measured on
// the screen's first step goes too, so a press lands where it did before.
// While the screen runs the panel reports raw values; once the extreme
// corner (raw 4000, 4000) is taken, a raw value r shows at 800 r / 4000
// across and 480 - 480 r / 4000 down.
TEST_F(RecoveryScreensE2E, CalibrationAnsweredNoKeepsTheStoredRawExtent) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(pushReachesButton());
  ASSERT_NO_FATAL_FAILURE(systemScreen(kCalibrationPage));
  ASSERT_NO_FATAL_FAILURE(passCalibrationSteps());
  rawTap(2250, 833);   // "No" (450, 381)
  ASSERT_EQ(sysScreen(), 0) << "No leaves the screen";
  EXPECT_TRUE(pushReachesButton()) << "the press lands where it did before the calibration opened";
  panel_->stop();
  EXPECT_EQ(panel_->output().find("runtime error"), std::string::npos) << panel_->output();
}

// "Yes" stores the calibration and the panel goes on with it: a press lands
// where the same press lands after the next start-up, also when a step was
// passed with "Next" alone (its values used to stay at the screen-size
// defaults until a restart). The stored offsets and scales here are not
// those defaults; the extreme corner is taken at raw (4000, 4000).
TEST_F(RecoveryScreensE2E, CalibrationAnsweredYesRunsWithWhatItStored) {
  ASSERT_NO_FATAL_FAILURE(start(false, CalFile({800, 480, 20, 15, 780, 460})));
  ASSERT_NO_FATAL_FAILURE(systemScreen(kCalibrationPage));
  ASSERT_NO_FATAL_FAILURE(passCalibrationSteps());
  rawTap(1500, 833);   // "Yes" (300, 381)
  ASSERT_EQ(sysScreen(), 0) << "Yes leaves the screen";
  // Where a press at raw (1200, 2600) lands (system registers 171, 172
  // while it is held).
  auto landing = [&] {
    put(rawPress(1200, 2600));
    settle();
    std::vector<uint16_t> r = panel_->registers();
    put(kLift);
    settle();
    return r.empty() ? std::pair<int, int>{-1, -1} : std::pair<int, int>{r[127 + 171], r[127 + 172]};
  };
  const std::pair<int, int> before = landing();
  EXPECT_NE(before, (std::pair<int, int>{0, 0})) << "a press";
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(landing(), before) << "after the restart";
  panel_->stop();
  EXPECT_EQ(panel_->output().find("runtime error"), std::string::npos) << panel_->output();
}

// A touch outside the open key panel slides it out and is the panel's: the
// button below does not see its press nor its release, however long the
// finger stays. The next touch on the button works as ever.
TEST_F(RecoveryScreensE2E, ATouchThatClosesTheKeyPanelDoesNotReachThePage) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  put(press(790, 10));  // the slide-in corner
  settle();
  put(kLift);
  settle();
  ASSERT_EQ(FB_ShownAt(770, 60), FB_Rgb(0xF800)) << "the panel is in, its system key shown";
  put(press(kPushX, kPushY));
  settle();
  EXPECT_EQ(push(), 0) << "the press that closes the panel reaches the button";
  for (int k = 0; k < 10; ++k) ASSERT_NO_FATAL_FAILURE(step());  // the finger stays while the panel slides out
  EXPECT_EQ(push(), 0);
  put(kLift);
  settle();
  EXPECT_EQ(push(), 0);
  EXPECT_NE(FB_ShownAt(770, 60), FB_Rgb(0xF800)) << "the panel slid out";
  EXPECT_TRUE(pushReachesButton()) << "the next touch is the page's";
}

// Holding the key panel's system key 5 s enters the recovery screen; its
// EXIT returns to the user screen, where the panel opens again and the page
// takes presses. The clock moves in steps of 100 ms.
TEST_F(RecoveryScreensE2E, HoldingTheSystemKeyEntersRecoveryAndExitReturns) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  auto panelShown = [] { return FB_ShownAt(770, 60) == FB_Rgb(0xF800); };
  auto recoveryShown = [] { return FB_ShownAt(205, 432) == FB_Rgb(0xC638); };  // EXIT's face
  put(press(790, 10));
  settle();
  put(kLift);
  settle();
  ASSERT_TRUE(panelShown());
  put(press(770, 60));  // the system key, held
  settle();
  EXPECT_FALSE(recoveryShown());
  for (int k = 0; k < 52; ++k) ASSERT_NO_FATAL_FAILURE(step(100));
  put(kLift);
  settle();
  ASSERT_TRUE(recoveryShown()) << "the recovery screen after 5 s";
  EXPECT_FALSE(pushReachesButton()) << "the page below is not shown";
  put(press(400, 432));  // EXIT
  settle();
  put(kLift);
  settle();
  EXPECT_FALSE(recoveryShown());
  EXPECT_EQ(sysScreen(), 0);
  EXPECT_TRUE(pushReachesButton()) << "the user screen takes presses";
  put(press(790, 10));
  settle();
  put(kLift);
  settle();
  EXPECT_TRUE(panelShown()) << "the key panel opens again";
}

// "AUTO LOAD" on the recovery screen opens the media browser, which asks
// "Load Application" before it loads; its box is drawn as it opens, so the
// operator sees the question that the next touch answers. Without a card
// the answer Yes ends in the media error.
TEST_F(RecoveryScreensE2E, AutoLoadFromRecoveryShowsItsQuestion) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  auto recoveryShown = [] { return FB_ShownAt(205, 432) == FB_Rgb(0xC638); };
  put(press(790, 10));
  settle();
  put(kLift);
  settle();
  put(press(770, 60));  // the system key, held 5 s
  settle();
  for (int k = 0; k < 52; ++k) ASSERT_NO_FATAL_FAILURE(step(100));
  put(kLift);
  settle();
  ASSERT_TRUE(recoveryShown());
  put(press(400, 48 + 3 * 72 + 24));  // AUTO LOAD
  settle();
  put(kLift);
  // The media side answers six requests before the load starts.
  for (int k = 0; k < 50 && sysScreen() != 13; ++k) ASSERT_NO_FATAL_FAILURE(step(100));
  ASSERT_EQ(sysScreen(), 13) << "the media page";
  for (int k = 0; k < 5; ++k) ASSERT_NO_FATAL_FAILURE(step(100));
  // The box (400 x 160 about the centre) with Yes and No, no longer the
  // listing's white behind it.
  EXPECT_EQ(FB_ShownAt(400, 260), FB_Rgb(0xC638)) << "the confirmation box is shown";
  put(press(300, 273));  // Yes
  settle();
  put(kLift);
  for (int k = 0; k < 30; ++k) ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_EQ(FB_ShownAt(400, 182), FB_Rgb(0xF820)) << "the media error's title bar";
}

}  // namespace
