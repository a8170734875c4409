// The real `panel` process driven through its touch FIFO with input that
// misbehaves: events cut across writes, foreign and unfinished events, a
// writer that never stops, a finger held while the screen saver darkens the
// screen, and calibration files with extreme values. The page holds a push
// button and a toggle switch; their state bits in the register file say which
// presses and releases the screens were given. Both of the kernel's event
// forms are sent where they differ.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/touch_sim.h"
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
constexpr uint16_t kPush = 3000, kToggle = 3001;
// Centres of the two switches on the screen.
constexpr int kPushX = 140, kPushY = 340, kToggleX = 340, kToggleY = 340;
// The builds of the two event forms: crossed axes without pressure, and
// X, Y, pressure.
constexpr int kCrossedBuild = 3548, kPressureBuild = 3549;
constexpr int kSrTouchX = 171, kSrTouchY = 172, kSrSystemScreen = 3;

uint16_t regBit(uint16_t word) { return static_cast<uint16_t>(1024 + 16 * word); }
uint32_t sysRegBit(int n) { return 3072 + 16 * static_cast<uint32_t>(n - 1); }

using touch::Abs;
using touch::Bytes;
using touch::CalFile;
using touch::Cat;
using touch::Event;
// What the kernel adds around the samples: the touch key and the report ends.
const Bytes kSyn = Event(0, 0, 0);
Bytes TouchKey(int down) { return Event(1, 0x14A, down); }
const Bytes kLift = touch::Lift();

class TouchInputE2E : public ::testing::Test {
 protected:
  // The controller on a fresh root and the manual clock, with a calibration
  // whose raw ranges equal the screen (or `cal`); `build` picks the kernel's
  // event form. With `page` the push button and the toggle are downloaded.
  void start(int build = kPressureBuild, const Bytes& cal = CalFile({800, 480, 0, 0, 800, 480}), bool page = true) {
    fifo_.reset();
    host_.reset();
    link_.reset();
    driver_.reset();
    panel_.reset();
    root_ = std::make_unique<DevRoot>();
    root_->setUname("Linux panel 2.6.35.3-" + std::to_string(build) + " #1 PREEMPT armv5tejl GNU/Linux");
    newBuild_ = build > kCrossedBuild;
    root_->writeFile("/mnt/cfg/cal.dta", cal);

    PanelProcess::Options options;
    options.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(*root_, options);
    driver_ = std::make_unique<PanelClockDriver>(*panel_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_->host("/sim/ttySP0"), &link_, &host_), "");
    // The clock stands while the tool talks, so no packet times out.
    driver_->setRate(0);
    if (page) {
      screens::Program program;
      screens::Page p;
      p.colour = kWhite;
      p.objects = {
          // Push button (momentary) on kPush.0.
          Def(SWTCH, 0x4019, {100, 300, 179, 379}).u16(18, kGrey).u16(20, kBlack).u16(32, kGreen).u16(34, kRed)
              .u16(40, 0x0010).u16(42, regBit(kPush)).u8(44, 0x41),
          // Toggle switch on kToggle.0.
          Def(SWTCH, 0x4019, {300, 300, 379, 379}).u16(18, kGrey).u16(20, kBlack).u16(32, kGreen).u16(34, kRed)
              .u16(40, 0x0013).u16(42, regBit(kToggle)).u8(44, 0x41),
      };
      program.pages = {p};
      ASSERT_EQ(host_->download(7, screens::Build(program)), pclient::ACK) << host_->lastError();
    }
    driver_->halt();
    fifo_ = std::make_unique<Fd>(::open(root_->host("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK));
    ASSERT_GE(fifo_->fd, 0);
    settle();
  }

  struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  };

  // The clock `ms` on, then a pass finished after everything written.
  void step(uint64_t ms = 20) {
    panel_->advanceClock(ms * kMs);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  }
  // A few passes on the clock: the driver, the touch queue and the objects
  // work through what was written.
  void settle() {
    for (int k = 0; k < 6; ++k) step();
  }
  uint16_t word(int w) {
    std::vector<uint16_t> r = panel_->registers();
    return r.empty() ? 0xFFFF : r[static_cast<size_t>(w)];
  }
  int toggle() { return word(kToggle) & 1; }
  int push() { return word(kPush) & 1; }

  void put(const Bytes& b, int fd = -1) {
    ASSERT_EQ(::write(fd < 0 ? fifo_->fd : fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  // One finger sample at raw (h, v) in the kernel's form.
  Bytes raw(int32_t h, int32_t v) {
    if (newBuild_) return Cat({Abs(TOUCH_ABS_X, h), Abs(TOUCH_ABS_Y, v), Abs(TOUCH_ABS_PRESSURE, 4000)});
    return Cat({Abs(TOUCH_ABS_X, v), Abs(TOUCH_ABS_Y, h)});
  }
  // The same at screen (x, y) through the one-to-one calibration (the
  // vertical axis counts from the bottom).
  Bytes at(int x, int y) { return raw(x, 480 - y); }
  Bytes press(int x, int y) { return Cat({at(x, y), at(x, y)}); }
  Bytes tap(int x, int y) { return Cat({press(x, y), kLift}); }

  std::unique_ptr<DevRoot> root_;
  bool newBuild_ = true;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> driver_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
  std::unique_ptr<Fd> fifo_;
};

// The kernel hands over whole events; a FIFO hands over what was written.
// An event cut anywhere, with passes between the pieces and even finished by
// another writer after the first left, is taken once and whole.
TEST_F(TouchInputE2E, EventsCutAcrossWritesAreJoined) {
  for (int build : {kPressureBuild, kCrossedBuild}) {
    SCOPED_TRACE(build);
    start(build);
    if (HasFatalFailure()) return;
    int expect = 0;
    for (size_t cut : {size_t{8}, size_t{1}, size_t{15}, size_t{17}, size_t{33}}) {
      SCOPED_TRACE(cut);
      const Bytes t = tap(kToggleX, kToggleY);
      put(Bytes(t.begin(), t.begin() + static_cast<long>(cut)));
      step();
      if (cut % 2) {
        // The first writer leaves mid-event; a second one finishes it.
        Fd other(::open(root_->host("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK));
        fifo_ = std::make_unique<Fd>(-1);
        ASSERT_GE(other.fd, 0);
        put(Bytes(t.begin() + static_cast<long>(cut), t.end()), other.fd);
        fifo_ = std::make_unique<Fd>(::dup(other.fd));
      } else {
        put(Bytes(t.begin() + static_cast<long>(cut), t.end()));
      }
      settle();
      expect ^= 1;
      EXPECT_EQ(toggle(), expect) << "one toggle for the cut tap";
    }
  }
}

// Events of other types and axes, samples cut short, a release without a
// press and values far off the panel press nothing; a tap in the kernel's
// own shape (touch key and report ends between the samples) after each still
// toggles once.
TEST_F(TouchInputE2E, ForeignAndUnfinishedEventsPressNothing) {
  for (int build : {kPressureBuild, kCrossedBuild}) {
    SCOPED_TRACE(build);
    start(build);
    if (HasFatalFailure()) return;
    const int32_t h = kToggleX, v = 480 - kToggleY;
    const Bytes p = Abs(TOUCH_ABS_PRESSURE, 4000);
    struct Junk {
      const char* what;
      Bytes events;
    } cases[] = {
        {"a release alone", kLift},
        {"pressure without a position", Cat({p, p, p})},
        {"X without Y", Cat({Abs(TOUCH_ABS_X, h), p, Abs(TOUCH_ABS_X, h), p, kLift})},
        {"Y without X", Cat({Abs(TOUCH_ABS_Y, v), p, Abs(TOUCH_ABS_Y, v), p, kLift})},
        {"other event types", Cat({TouchKey(1), kSyn, Event(2, 0, 5), Event(4, 4, 9), TouchKey(0), kSyn})},
        {"other axes", Cat({Abs(0x35, h), Abs(0x36, v), Abs(0x30, 5), Abs(0x39, 1), Abs(0x35, h), Abs(0x36, v)})},
        {"negative positions", Cat({raw(-h, -v), raw(-h, -v), kLift})},
        {"extreme values", Cat({Abs(TOUCH_ABS_X, INT32_MAX), Abs(TOUCH_ABS_Y, INT32_MIN), Abs(TOUCH_ABS_PRESSURE, INT32_MAX),
                                Abs(TOUCH_ABS_X, INT32_MIN), Abs(TOUCH_ABS_Y, INT32_MAX),
                                Abs(TOUCH_ABS_PRESSURE, INT32_MIN), kLift})},
    };
    int expect = 0;
    for (const Junk& j : cases) {
      put(j.events);
      settle();
      EXPECT_EQ(toggle(), expect) << j.what;
      put(Cat({at(kToggleX, kToggleY), TouchKey(1), kSyn, at(kToggleX, kToggleY), kSyn, kLift, TouchKey(0), kSyn}));
      settle();
      expect ^= 1;
      EXPECT_EQ(toggle(), expect) << "a tap after " << j.what;
    }
    panel_->stop();
    EXPECT_EQ(panel_->output().find("runtime error"), std::string::npos) << panel_->output();
  }
}

// A writer that keeps the FIFO full (here: a finger held on the toggle,
// reported without end) cannot hold the controller in its touch pass.
TEST_F(TouchInputE2E, AWriterThatNeverStopsDoesNotHoldTheLoop) {
  start();
  if (HasFatalFailure()) return;
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    Bytes held;
    for (int k = 0; k < 1024; ++k) {
      Bytes s = at(kToggleX, kToggleY);
      held.insert(held.end(), s.begin(), s.end());
    }
    Fd fd(::open(root_->host("/dev/input/ts0").c_str(), O_WRONLY));
    while (!stop && fd.fd >= 0) {
      if (::write(fd.fd, held.data(), held.size()) < 0) break;
      ++writes;
    }
  });
  // The passes below run while the writer writes, however late its thread
  // is first given a core.
  if (!PanelProcess::waitFor([&] { return writes > 0; })) {
    stop = true;
    writer.join();
    FAIL() << "the writer never wrote";
  }
  int passes = 0;
  for (int k = 0; k < 3; ++k) {
    panel_->advanceClock(20 * kMs);
    passes += !panel_->registers().empty();
  }
  stop = true;
  writer.join();
  EXPECT_EQ(passes, 3) << "passes finished while the writer wrote";
  settle();  // what is left in the FIFO
  put(kLift);
  settle();
  EXPECT_EQ(toggle(), 1) << "the endless press toggled once";
}

// A finger held on the push button while the screen saver darkens the
// screen: its lift is not reported (the dark screen forgets the touch), so
// the button is released when the screen goes dark. The tap that lights the
// screen again, and taps in the 1.25 s after it, press nothing.
TEST_F(TouchInputE2E, AButtonHeldWhileTheScreenGoesDarkIsReleased) {
  start();
  if (HasFatalFailure()) return;
  auto dark = [&] { return root_->readText("/sys/class/backlight/mxs-bl/brightness") == "0"; };
  // The saver after 5 minutes (system register 186, switched on by 185).
  ASSERT_EQ(host_->writeRegister(sysRegBit(186), 16, {5, 0}), pclient::ACK);
  ASSERT_EQ(host_->writeRegister(sysRegBit(185), 16, {1, 0}), pclient::ACK);
  step();
  put(press(kPushX, kPushY));
  settle();
  ASSERT_EQ(push(), 1) << "pressed";
  for (int s = 0; s < 29; ++s) step(10000);
  ASSERT_FALSE(dark()) << "290 s";
  EXPECT_EQ(push(), 1) << "still held before the screen goes dark";
  for (int s = 0; s < 2 && !dark(); ++s) step(10000);
  ASSERT_TRUE(dark()) << "310 s";
  EXPECT_EQ(push(), 0) << "released when the screen went dark";

  // The lift, then taps on the toggle: the first lights the screen, the
  // second falls in the 1.25 s that follow, the third counts.
  put(kLift);
  settle();
  EXPECT_EQ(push(), 0);
  put(tap(kToggleX, kToggleY));
  settle();
  EXPECT_FALSE(dark()) << "the tap lit the screen";
  EXPECT_EQ(toggle(), 0) << "the waking tap pressed nothing";
  put(tap(kToggleX, kToggleY));
  settle();
  EXPECT_EQ(toggle(), 0) << "a tap while the screen wakes pressed nothing";
  step(1300);
  put(tap(kToggleX, kToggleY));
  settle();
  EXPECT_EQ(toggle(), 1);
}

// Calibration files with extreme values at start-up: a press lands on the
// screen or nowhere (system registers 171 and 172 hold the press position),
// and a record with a range or scale of 0 leaves the panel uncalibrated, so
// that a touch asks for the calibration page.
TEST_F(TouchInputE2E, CalibrationFilesWithExtremeValuesKeepPressesOnTheScreen) {
  struct Case {
    const char* what;
    Bytes cal;
    bool usable;
  } cases[] = {
      {"negative x scale", CalFile({800, 480, 0, 0, -800, 480}), true},
      {"negative y scale", CalFile({800, 480, 0, 0, 800, -480}), true},
      {"negative scale past its offset", CalFile({800, 480, 1000, 1000, -800, -480}), true},
      {"scale of 1", CalFile({800, 480, 0, 0, 1, 1}), true},
      {"extremes", CalFile({INT32_MIN, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX}), true},
      {"negative ranges", CalFile({-1, -1, 0, 0, 800, 480}), true},
      {"zero scale", CalFile({800, 480, 0, 0, 0, 480}), false},
      {"all zero", CalFile({0, 0, 0, 0, 0, 0}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(kPressureBuild, c.cal, false);
    if (HasFatalFailure()) return;
    if (!c.usable) {
      put(Cat({raw(100, 100), raw(100, 100), raw(100, 100), raw(100, 100), kLift}));
      settle();
      EXPECT_EQ(word(127 + kSrSystemScreen), 21) << "the calibration page is asked for";
    }
    for (int32_t h : {1, 400, 65535, -100}) {
      for (int32_t v : {1, 479, 65535, -100}) {
        if (!c.usable) break;
        put(Cat({raw(h, v), raw(h, v), raw(h, v)}));
        step();
        const int x = word(127 + kSrTouchX), y = word(127 + kSrTouchY);
        EXPECT_TRUE(x < 800 && y < 480) << "raw " << h << "," << v << " pressed at " << x << "," << y;
        put(kLift);
        step();
      }
    }
    panel_->stop();
    EXPECT_EQ(panel_->output().find("runtime error"), std::string::npos) << panel_->output();
  }
}

}  // namespace
