// Touch driver on the simulated touch device (a FIFO carrying the kernel's
// 16-byte input events), the screen saver, and the key and touch queues with
// the simulated keys of the ladder program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "core/run/reset.h"
#include "core/services/sys_services.h"
#include "devices/key_queue.h"
#include "devices/touch.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "platform/touch_sim.h"
#include "support/gfx.h"
#include "support/ladder_asm.h"

namespace {

struct Event {
  int action, x, y;
};
std::vector<Event> g_events;
int record(int action, int x, int y) {
  g_events.push_back({action, x, y});
  return 0;
}

class TouchTest : public GfxTest {
 protected:
  void SetUp() override {
    GfxTest::SetUp();
    pDC = dc_;
    setBuild(3525);
    OBJM_Init();
    KEY_Init();
    TCH_BeepEnable(1);
    g_events.clear();
    writer_ = ::open(root_.host("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer_, 0) << "the driver made the FIFO and reads it";
  }
  void TearDown() override {
    ::close(writer_);
    GfxTest::TearDown();
  }
  // Kernel build number as the hardware check leaves it in the register file.
  void setBuild(int build) {
    uint8_t* rev = PlcRegBytes() + 2 * REGW_KERNEL_REV;
    rev[4] = static_cast<uint8_t>('0' + build / 1000);
    rev[5] = static_cast<uint8_t>('0' + build / 100 % 10);
    rev[7] = static_cast<uint8_t>('0' + build / 10 % 10);
    rev[8] = static_cast<uint8_t>('0' + build % 10);
    newBuild_ = build > TCH_LAST_CROSSED_BUILD;
  }
  // Raw ranges of the panel equal to the screen: raw = screen position, the
  // vertical axis inverted.
  void calibrate() {
    int32_t w = 800, h = 480;
    ASSERT_EQ(TCH_Ctrl(TCH_CTRL_SET_XRANGE, &w), 1);
    ASSERT_EQ(TCH_Ctrl(TCH_CTRL_SET_YRANGE, &h), 1);
  }
  void send(uint16_t code, int32_t value) {
    uint8_t b[TOUCH_EVENT_BYTES];
    PLAT_TouchEncode({1, 0, TOUCH_EV_ABS, code, value}, b);
    ASSERT_EQ(::write(writer_, b, sizeof b), static_cast<ssize_t>(sizeof b));
  }
  // One sample of a finger at raw (h, v), or at screen (x, y) once calibrated.
  void sampleRaw(int h, int v) {
    if (newBuild_) {
      send(TOUCH_ABS_X, h);
      send(TOUCH_ABS_Y, v);
      send(TOUCH_ABS_PRESSURE, 100);
    } else {
      send(TOUCH_ABS_X, v);  // crossed axes
      send(TOUCH_ABS_Y, h);
    }
    TimerISR();
  }
  void at(int x, int y) { sampleRaw(x, 480 - y); }
  void lift() {
    send(TOUCH_ABS_PRESSURE, 0);
    TimerISR();
  }
  std::vector<Event> drain() {
    g_events.clear();
    while (KEY_TouchCount()) KEY_Check(record);
    return g_events;
  }
  // One tick service: 10 ms, then the service.
  void tick() {
    advanceCounts(100);
    TimerISR();
  }
  int writer_ = -1;
  bool newBuild_ = false;
};

TEST_F(TouchTest, EventsAreSixteenLittleEndianBytes) {
  uint8_t b[TOUCH_EVENT_BYTES];
  PLAT_TouchEncode({0x01020304, 0x05060708, 3, 0x18, -2}, b);
  const uint8_t expected[] = {4, 3, 2, 1, 8, 7, 6, 5, 3, 0, 0x18, 0, 0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(b, expected, sizeof b));
  TouchEvent16 e = PLAT_TouchDecode(b);
  EXPECT_EQ(e.value, -2);
  EXPECT_EQ(e.code, 0x18);
}

TEST_F(TouchTest, TopRightCornerSlidesTheKeyPanelInsteadOfPressing) {
  for (int build : {3525, 3549}) {
    SCOPED_TRACE(build);
    setBuild(build);
    KEY_Init();
    calibrate();
    struct Case {
      int x, y;
      bool slide;
    } cases[] = {{769, 27, true}, {768, 27, false}, {769, 28, false}};
    for (const Case& c : cases) {
      beep_count = 0;
      at(c.x, c.y);
      at(c.x, c.y);
      lift();
      std::vector<Event> e = drain();
      if (c.slide) {
        EXPECT_TRUE(e.empty()) << c.x << "," << c.y;
        EXPECT_EQ(beep_count, 3) << "the panel beeps as it is asked for";
        OBJM_Update(pDC);  // the panel (not built yet) closes again
      } else {
        ASSERT_EQ(e.size(), 2u) << c.x << "," << c.y;
        EXPECT_EQ(e[0].action, TCH_PRESS);
        EXPECT_EQ(std::make_pair(e[0].x, e[0].y), std::make_pair(c.x, c.y));
        EXPECT_EQ(e[1].action, TCH_RELEASE);
        EXPECT_EQ(std::make_pair(e[1].x, e[1].y), std::make_pair(c.x, c.y)) << "released at the press position";
      }
    }
  }
}

TEST_F(TouchTest, SamplesMoreThan44ApartStartNoPress) {
  calibrate();
  for (int d : {44, 45}) {
    at(100, 100);
    at(100 + d, 100);
    lift();
    std::vector<Event> e = drain();
    EXPECT_EQ(e.size(), d == 44 ? 2u : 0u) << d;
  }
}

// Raw values are what the device reports and calibration values what the
// file holds: a huge raw reading, a jump between two of them or an offset
// neither overflows nor presses outside the screen.
TEST_F(TouchTest, HugeRawValuesAndOffsetsStayOnTheScreen) {
  struct Case {
    TouchCalib cal;
    int h, v;
    int h2 = 0, v2 = 0;  // a second position, 0 0: the same
  } cases[] = {
      {{8, 0, 0, 0, 800, 480, 800, 480}, 402653564, 100},
      {{8, 0, 0, 0, 800, 480, 800, 480}, 100, -2000000000},
      {{8, 0, -2147483600, 0, 800, 480, 800, 480}, 100, 100},
      {{8, 0, 0, 2147483600, 800, 480, 800, 480}, 100, -100},
      // A range of 1 leaves the raw values as they came.
      {{8, 0, 0, 0, 800, 480, -536870112, 1}, 1392509308, 100, -2046819972, 100},
      {{8, 0, 0, 0, 800, 480, 800, 480}, 100, 100, 100, 100},
      // A negative scale turns a difference above 0 into a negative position.
      {{8, 0, 0, 0, -800, 480, 800, 480}, 100, 100},
      {{8, 0, 0, 0, 800, -480, 800, 480}, 100, 100},
  };
  const TouchCalib before = PrmTbl;  // the table read last stays for later opens
  for (const Case& c : cases) {
    SYS_SaveParmTbl(&c.cal);
    KEY_Init();
    const int h2 = c.h2 || c.v2 ? c.h2 : c.h, v2 = c.h2 || c.v2 ? c.v2 : c.v;
    sampleRaw(c.h, c.v);
    sampleRaw(h2, v2);
    sampleRaw(c.h, c.v);  // pressed: the distance from the last sample
    lift();
    for (const Event& e : drain()) {
      EXPECT_TRUE(e.x >= 0 && e.x < 800 && e.y >= 0 && e.y < 480) << c.h << "," << c.v << ": " << e.x << "," << e.y;
    }
  }
  PrmTbl = before;
}

TEST_F(TouchTest, ThirdUncalibratedSampleAsksForCalibration) {
  SysReg(3) = 0;
  at(100, 100);  // the touch
  at(100, 100);
  at(100, 100);
  EXPECT_EQ(SysReg(3), 0);
  at(100, 100);
  EXPECT_EQ(SysReg(3), 21);
  EXPECT_TRUE(drain().empty());
}

TEST_F(TouchTest, ZeroScalesAndRangesAreRefused) {
  int32_t zero = 0;
  for (int c : {TCH_CTRL_SET_XSCALE, TCH_CTRL_SET_YSCALE, TCH_CTRL_SET_XRANGE, TCH_CTRL_SET_YRANGE})
    EXPECT_EQ(TCH_Ctrl(c, &zero), 0) << c;
  int32_t v = -1;
  ASSERT_EQ(TCH_Ctrl(TCH_CTRL_GET_XSCALE, &v), 1);
  EXPECT_EQ(v, 800);
  // A stored calibration with a 0 scale leaves the panel uncalibrated.
  TouchCalib cal = {8, 0, 0, 0, 0, 480, 800, 480};
  SYS_SaveParmTbl(&cal);
  KEY_Init();
  at(100, 100);
  at(100, 100);
  EXPECT_TRUE(drain().empty());
  for (int16_t s : {0, 3, 9}) {
    int32_t arg = s;
    TCH_Ctrl(TCH_CTRL_SENSITIVITY, &arg);
    EXPECT_EQ(TCH_ReleaseDelta(), s == 0 ? 25 : s == 3 ? 75 : 125);
  }
}

TEST_F(TouchTest, ScreenSaverDarkensAndTheWakingTouchPressesNothing) {
  calibrate();
  tick();
  TCH_ScreenSaver(1);
  for (int i = 0; i < 5999; ++i) tick();
  EXPECT_EQ(saver_mode, 0);
  tick();
  EXPECT_EQ(saver_mode, 1) << "dark after 6,000 tick services";
  at(200, 200);
  lift();
  EXPECT_TRUE(drain().empty());
  tick();
  for (int i = 0; i < 124; ++i) {
    at(200, 200);
    at(200, 200);
    lift();
    tick();
  }
  EXPECT_TRUE(drain().empty()) << "touches while waking are swallowed";
  tick();
  EXPECT_EQ(saver_mode, 0);
  at(200, 200);
  at(200, 200);
  lift();
  EXPECT_EQ(drain().size(), 2u);
}

// The saver, its wake window and the beep count time, not calls: calls far
// apart (an idle loop) reach the same moments as one call every 10 ms.
TEST_F(TouchTest, SaverWakeWindowAndBeepFollowTheTimeNotTheCalls) {
  calibrate();
  for (uint64_t gap : {100u, 370u, 5000u}) {  // counts between calls: 10 ms, 37 ms, 0.5 s
    SCOPED_TRACE(gap);
    tick();
    TCH_ScreenSaver(1);
    uint64_t gone = 0;
    auto service = [&] {
      advanceCounts(gap);
      gone += gap;
      TimerISR();
    };
    while (saver_mode == 0 && gone < 2 * 600000) service();
    // Dark at 60 s, at the first call from then on.
    EXPECT_GE(gone, 600000u);
    EXPECT_LT(gone, 600000u + gap);
    EXPECT_EQ(saver_state, 2);
    at(200, 200);  // the waking touch
    lift();
    gone = 0;
    while (saver_mode == 1 && gone < 100000) service();
    // The first tick after the touch lights the screen, and 125 more end
    // the window (the touch fell somewhere inside a tick).
    EXPECT_GE(gone, 12500u);
    EXPECT_LT(gone, 12600u + gap);
    TCH_ScreenSaver(0);

    TCH_Beep(300);  // 300 ms
    ASSERT_EQ(TCH_BeeperOn(), 1);
    gone = 0;
    while (TCH_BeeperOn() && gone < 100000) service();
    EXPECT_GE(gone, 3000u);
    EXPECT_LT(gone, 3000u + gap);
  }
}

TEST_F(TouchTest, CornerPressesWhileThePanelSlidesOrTheInstallerRuns) {
  calibrate();
  struct Case {
    uint8_t bootMode, sliding;
  } cases[] = {{1, 0}, {0, 1}};
  for (const Case& c : cases) {
    BootMode = c.bootMode;
    Key_sld = c.sliding;
    at(769, 27);
    at(769, 27);
    lift();
    std::vector<Event> e = drain();
    ASSERT_EQ(e.size(), 2u) << int{c.bootMode} << int{c.sliding};
    EXPECT_EQ(e[0].action, TCH_PRESS);
    EXPECT_EQ(OBJM_KeyPanelOpen(), 0);
  }
  BootMode = 0;
  Key_sld = 0;
  // With the recovery screen armed, the corner touch notes a recovery request.
  RecoverScreen = 1;
  at(769, 27);
  at(769, 27);
  lift();
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(RecoverMode, 1);
}

TEST_F(TouchTest, NestedSliceLeavesThePanelUnread) {
  calibrate();
  Sliced = 1;
  at(200, 200);
  at(200, 200);
  EXPECT_EQ(TCH_State(), TCH_IDLE) << "a slice's pass does not read the panel";
  Sliced = 0;
  TimerISR();
  lift();
  EXPECT_EQ(drain().size(), 2u) << "the next pass of the control thread reads what waited";
}

TEST_F(TouchTest, ResetPutsDriverQueuesAndObjectManagerBackAsAtStart) {
  int32_t v = 3;
  TCH_Ctrl(TCH_CTRL_TRACK, nullptr);
  TCH_Ctrl(TCH_CTRL_SENSITIVITY, &v);
  TCH_ScreenSaver(1);
  TCH_BeepEnable(0);
  KEY_Press(5, 0, 0);
  KEY_Press(TCH_PRESS, 1, 2);
  EXPECT_EQ(T5_PressKeyProcess(27, 1), 1);
  dialogObj[6] = 0x55;  // an object placed itself
  OBJM_CreatePopup(pDC, dialogObj, nullptr, 0);
  ASSERT_EQ(OBJM_PopupShown(), 1);
  Panel_ResetState();
  EXPECT_EQ(TCH_ReleaseMode(), TCH_MODE_NORMAL);
  EXPECT_EQ(TCH_ReleaseDelta(), 25);
  EXPECT_EQ(saver_state, 0);
  EXPECT_EQ(beep_enable, 1);
  EXPECT_EQ(KEY_KeyCount(), 0);
  EXPECT_EQ(KEY_TouchCount(), 0);
  EXPECT_EQ(PressKeyimageON, 0u);
  EXPECT_EQ(PressKeyON, 0);
  EXPECT_EQ(OBJM_PopupShown(), 0);
  EXPECT_EQ(dialogObj[6], 0);
  EXPECT_EQ(TCH_State(), TCH_IDLE);
}

TEST_F(TouchTest, QueuesDropWhenFullButKeepReleases) {
  for (int i = 1; i <= 8; ++i) KEY_Press(i, 0, 0);
  EXPECT_EQ(KEY_KeyCount(), 7);
  for (int i = 0; i < 32; ++i) KEY_Press(512, i, i);
  EXPECT_EQ(KEY_TouchCount(), 31);
  KEY_Press(256, 99, 98);
  std::vector<Event> e = drain();
  ASSERT_EQ(e.size(), 31u);
  EXPECT_EQ(e.back().action, 256);
  EXPECT_EQ(e.back().x, 99);

  struct Case {
    std::vector<int> queued;
    std::vector<int> left;
  } cases[] = {{{512, 512, 256}, {256}}, {{512, 512}, {512}}, {{512}, {512}}, {{256, 512, 512}, {256, 512, 512}}};
  for (const Case& c : cases) {
    KEY_FlushTouch();
    for (size_t i = 0; i < c.queued.size(); ++i) KEY_Press(c.queued[i], static_cast<int>(i), 0);
    KEY_FlushDowns();
    std::vector<int> left;
    for (const Event& ev : drain()) left.push_back(ev.action);
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(TouchTest, HeldSimulatedKeyRepeatsAfter126ThenEvery51Scans) {
  // Rung power from R101, the key input bit from R100.
  LadderInstall(Ladder("LD R101; OP 391; TOK 27; TOK 2624; OP 9"));
  plc_reg[101] = 1;
  plc_reg[100] = 1;
  std::vector<int> posted;
  for (int scan = 1; scan <= 200; ++scan) {
    ASSERT_EQ(LadderScan(), -1);
    if (KEY_TouchCount()) {
      std::vector<Event> e = drain();
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e[0].action, 16);
      EXPECT_EQ(e[0].x, 27);
      posted.push_back(scan);
    }
  }
  EXPECT_EQ(posted, (std::vector<int>{1, 127, 178}));
  EXPECT_EQ(PressKeyON, 1);
  // The release posts one key release into the key queue.
  KEY_Flush();
  plc_reg[100] = 0;
  ASSERT_EQ(LadderScan(), -1);
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(KEY_KeyCount(), 1);
  // A non-repeating key posts once while held, and again after a release.
  EXPECT_EQ(T5_PressKeyProcess(5, 1), 1);
  EXPECT_EQ(T5_PressKeyProcess(5, 1), 1);
  EXPECT_EQ(T5_PressKeyProcess(8, 1), 0) << "not a simulated key";
  EXPECT_EQ(KEY_KeyCount(), 2);
  EXPECT_EQ(T5_PressKeyProcess(5, 0), 1);
  EXPECT_EQ(T5_PressKeyProcess(5, 1), 1);
  EXPECT_EQ(KEY_KeyCount(), 4) << "press, release, press";
}

}  // namespace
