// Indicator lights, bar graphs and push-button switches on a real page.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/regs/sys_reg.h"
#include "devices/touch.h"
#include "devices/pxp.h"
#include "devices/video_player.h"
#include "graphics/widgets.h"
#include "hmi/objects/note.h"
#include "hmi/objects/rot.h"
#include "screen_fixture.h"

using namespace screens;

namespace {

constexpr uint16_t kRed = 0xF800, kBlue = 0x001F, kGreen = 0x07E0, kWhite = 0xFFDF, kBlack = 0x0000,
                   kGrey = 0x8410;
constexpr uint16_t kLamp = 2000, kCtrl = 2001, kValue = 2002, kState = 2003, kInput = 2004;
constexpr uint16_t LITE = 7, BAR = 4, SWTCH = 6;

uint16_t regBit(uint16_t word, int bit = 0) { return static_cast<uint16_t>(1024 + 16 * word + bit); }

// A lamp: style, lamp register bit, ON and OFF colours, grey background.
Def Lamp(Rect r, uint16_t option, uint32_t attributes = 1) {
  return Def(LITE, attributes, r).u16(18, kGrey).u16(20, kBlack).u16(32, kGreen).u16(34, kRed).u16(36, regBit(kLamp))
      .u8(38, 0x41).u16(40, option);
}

// A bar over register kValue (16 bits) between lo and hi.
Def Bar(Rect r, int16_t lo, int16_t hi, uint8_t width = 16) {
  return Def(BAR, 1, r).u16(18, kWhite).u16(20, kBlack).u16(32, kBlue).u16(34, regBit(kValue)).u8(36, width)
      .u32(40, static_cast<uint16_t>(lo)).u32(44, static_cast<uint16_t>(hi));
}

// A square switch with graphic and enable bits on the state bit kState.0.
Def Switch(Rect r, uint16_t action, uint32_t attributes = 0x4019) {
  return Def(SWTCH, attributes, r).u16(18, kGrey).u16(20, kBlack).u16(32, kGreen).u16(34, kRed)
      .u16(40, static_cast<uint16_t>(0x0010 | action)).u16(42, regBit(kState)).u8(44, 0x41);
}

class ControlsTest : public ScreenTest {
 protected:
  void open(std::vector<std::vector<Def>> pages) {
    Program p;
    for (size_t i = 0; i < pages.size(); ++i) {
      Page page;
      page.index = static_cast<uint16_t>(i);
      page.objects = pages[i];
      p.pages.push_back(page);
    }
    install(p);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
    TCH_BeepEnable(1);
  }
  // 500 ms of the manual clock through the time slice, then a screen pass.
  void halfSecond() {
    for (int i = 0; i < 50; ++i) {
      advanceCounts(100);
      TimerISR();
    }
    pass();
  }
  void press(int x, int y) {
    KEY_Press(512, x, y);
    pass();
  }
  void lift(int x, int y) {
    KEY_Press(256, x, y);
    pass();
  }
};

TEST_F(ControlsTest, FlashingLampAlternatesWithTheBlinkPhaseOnlyWhenLit) {
  open({{Lamp({100, 100, 139, 139}, 5, 0x3)}});  // square LED, flashing
  plc_reg[kLamp] = 1;
  std::vector<uint16_t> seen;
  for (int i = 0; i < 4; ++i) {
    halfSecond();
    seen.push_back(px(120, 120));
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_EQ(seen[1], seen[3]);
  for (uint16_t c : seen) EXPECT_TRUE(c == kGreen || c == kRed) << std::hex << c;
  plc_reg[kLamp] = 0;
  for (int i = 0; i < 3; ++i) {
    halfSecond();
    EXPECT_EQ(px(120, 120), kRed) << "OFF register stays OFF in both phases";
  }
}

TEST_F(ControlsTest, RoundLampRingsDependOnSize) {
  // Lamp-only round lamps (no margin): the face is the object square.
  struct Case {
    int size, rings;
  } cases[] = {{15, 0}, {16, 2}, {24, 2}, {25, 3}, {60, 3}};
  std::vector<Def> lamps;
  int16_t l = 10;
  for (const Case& c : cases) {
    lamps.push_back(Lamp({l, 100, static_cast<int16_t>(l + c.size - 1), static_cast<int16_t>(100 + c.size - 1)}, 0x1000));
    l = static_cast<int16_t>(l + c.size + 10);
  }
  open({lamps});
  plc_reg[kLamp] = 1;
  pass();
  l = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Count black outlines crossed walking from the centre to the left edge.
    int y = 100 + c.size / 2, crossings = 0;
    bool inLine = false;
    for (int x = l + c.size / 2; x >= l; --x) {
      bool black = px(x, y) == kBlack;
      if (black && !inLine) ++crossings;
      inLine = black;
    }
    EXPECT_EQ(crossings, c.rings + 1) << "outline plus rings";
    l = static_cast<int16_t>(l + c.size + 10);
  }
}

TEST_F(ControlsTest, ControlRegisterHidesTheLampAndShowsItAgain) {
  open({{Lamp({100, 100, 139, 139}, 5, 1).mask(0x0001).control(regBit(kCtrl))}});
  plc_reg[kLamp] = 1;
  plc_reg[kCtrl] = 1;
  pass();
  EXPECT_EQ(px(120, 120), kGreen);
  plc_reg[kCtrl] = 0;
  pass();
  EXPECT_EQ(px(120, 120), kWhite) << "hidden: the page shows";
  EXPECT_EQ(doTbl[0].record->state & OS_VISIBLE, 0);
  plc_reg[kCtrl] = 1;
  pass();
  EXPECT_EQ(px(120, 120), kGreen);
}

TEST_F(ControlsTest, BarFillFollowsTheValueWithinItsLimits) {
  // Horizontal bar 0..100, inner 198 px wide; vertical bar 0..100.
  open({{Bar({100, 100, 299, 129}, 0, 100), Bar({400, 100, 429, 299}, 0, 100)}});
  struct Case {
    int16_t value;
    bool leftFilled, rightFilled;
  } cases[] = {{-5, false, false}, {0, false, false}, {50, true, false}, {100, true, true}, {500, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    plc_reg[kValue] = static_cast<uint16_t>(c.value);
    pass();
    EXPECT_EQ(px(102, 115) == kBlue, c.leftFilled);
    EXPECT_EQ(px(297, 115) == kBlue, c.rightFilled);
    EXPECT_EQ(px(415, 297) == kBlue, c.leftFilled) << "vertical fills from the bottom";
    EXPECT_EQ(px(415, 102) == kBlue, c.rightFilled);
  }
  plc_reg[kValue] = 50;
  pass();
  int edge = 0;
  for (int x = 101; x < 299; ++x)
    if (px(x, 115) == kBlue) edge = x;
  EXPECT_NEAR(edge, 200, 1) << "half the value fills half the bar";
}

TEST_F(ControlsTest, BarStaysEmptyForEqualLimitsOrAnotherWidthAndInvertsForSwappedLimits) {
  open({{Bar({100, 100, 299, 129}, 10, 10), Bar({100, 200, 299, 229}, 0, 100, 32),
         Bar({100, 300, 299, 329}, 100, 0)}});
  plc_reg[kValue] = 25;
  pass();
  EXPECT_NE(px(102, 115), kBlue) << "min = max";
  EXPECT_NE(px(102, 215), kBlue) << "width code 32";
  EXPECT_EQ(px(297, 315), kBlue) << "inverted fills from the right";
  EXPECT_NE(px(102, 315), kBlue);
}

TEST_F(ControlsTest, BarControlRegisterPicksAlternateColours) {
  Def d = Bar({100, 100, 299, 129}, 0, 100).mask(0x00F1).control(regBit(kCtrl)).ownLength(64).u16(56, kRed)
              .u16(58, kGreen);
  open({{d}});
  plc_reg[kValue] = 100;
  plc_reg[kCtrl] = 0x0001;
  pass();
  EXPECT_EQ(px(150, 115), kBlue);
  plc_reg[kCtrl] = 0x0021;
  pass();
  EXPECT_EQ(px(150, 115), kGreen);
  plc_reg[kCtrl] = 0x0030;
  pass();
  EXPECT_EQ(px(150, 115), kWhite) << "hidden";
}

TEST_F(ControlsTest, TouchedSwitchesWriteTheirStateByAction) {
  struct Case {
    uint16_t action, start, afterPress, afterRelease;
    uint8_t width = 0x41;  // one bit; 0xC1 one byte
  } cases[] = {{0, 0, 1, 0}, {1, 0, 1, 1}, {2, 1, 0, 0}, {3, 0, 1, 1}, {3, 1, 0, 0}, {3, 2, 0, 0, 0xC1}};
  std::vector<Def> switches;
  for (size_t i = 0; i < std::size(cases); ++i) {
    int16_t x = static_cast<int16_t>(10 + 80 * i);
    switches.push_back(Switch({x, 100, static_cast<int16_t>(x + 69), 169}, cases[i].action)
                           .u16(42, regBit(static_cast<uint16_t>(kState + i)))
                           .u8(44, cases[i].width));
    plc_reg[kState + i] = cases[i].start;
  }
  open({switches});
  pass();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "action " << c.action << " from " << c.start);
    int x = static_cast<int>(45 + 80 * i);
    beep_count = 0;
    press(x, 135);
    EXPECT_EQ(plc_reg[kState + i], c.afterPress);
    EXPECT_EQ(beep_count, 3);
    lift(x, 135);
    EXPECT_EQ(plc_reg[kState + i], c.afterRelease);
  }
}

TEST_F(ControlsTest, SwitchFaceFollowsTheStateRegister) {
  open({{Switch({100, 100, 179, 179}, 3)}});
  plc_reg[kState] = 0;
  pass();
  EXPECT_EQ(px(140, 140), kRed);
  plc_reg[kState] = 1;
  pass();
  EXPECT_EQ(px(140, 140), kGreen);
}

TEST_F(ControlsTest, DisabledSwitchOnlyBeeps) {
  open({{Switch({100, 100, 179, 179}, 3, 0x4011)}});
  press(140, 140);
  lift(140, 140);
  EXPECT_EQ(plc_reg[kState], 0);
  EXPECT_EQ(beep_count, 50);
}

TEST_F(ControlsTest, HeldMomentarySwitchIsReleasedWhenHidden) {
  open({{Switch({100, 100, 179, 179}, 0).mask(0x0001).control(regBit(kCtrl))}});
  plc_reg[kCtrl] = 1;
  pass();
  press(140, 140);
  ASSERT_EQ(plc_reg[kState], 1);
  plc_reg[kCtrl] = 0;
  pass();
  EXPECT_EQ(plc_reg[kState], 0) << "hidden while held";
}

TEST_F(ControlsTest, HeldMomentarySwitchIsReleasedWhenThePageCloses) {
  open({{Switch({100, 100, 179, 179}, 0)}, {}});
  press(140, 140);
  ASSERT_EQ(plc_reg[kState], 1);
  SysReg(1) = 2;  // another user page
  pass(2);
  EXPECT_EQ(plc_reg[kState], 0) << "page left while held";
}

TEST_F(ControlsTest, InputRegisterActsOnlyAfterItHasBeenZero) {
  Def d = Switch({100, 100, 179, 179}, 0, 0x19).u16(36, regBit(kInput)).u8(38, 0x41);
  plc_reg[kInput] = 1;
  open({{d}});
  pass(2);
  EXPECT_EQ(plc_reg[kState], 0) << "an input held at page open does not act";
  plc_reg[kInput] = 0;
  pass();
  plc_reg[kInput] = 1;
  pass();
  EXPECT_EQ(plc_reg[kState], 1) << "rise presses";
  plc_reg[kInput] = 0;
  pass();
  EXPECT_EQ(plc_reg[kState], 0) << "fall releases the momentary switch";
}

}  // namespace

namespace {

constexpr uint16_t METER = 9;

Def Meter(Rect r, int32_t lo, int32_t hi) {
  return Def(METER, 1, r).u16(18, kWhite).u16(20, kBlack).u16(32, kRed).u16(34, regBit(kValue)).u8(36, 16)
      .u32(40, static_cast<uint32_t>(lo)).u32(44, static_cast<uint32_t>(hi));
}

TEST_F(ControlsTest, DrawnMeterNeedleSweepsFrom75To575Units) {
  // Object 200 x 150 at (100, 100): the dial's centre is (200, 230) and the
  // needle is 90 px long (arc radius 93).
  open({{Meter({100, 100, 299, 249}, 0, 100)}});
  const double cx = 200, cy = 230, len = 90;
  struct Case {
    int16_t value;
    int units;  // along the half turn of 650 units
  } cases[] = {{-20, 75}, {0, 75}, {50, 325}, {100, 575}, {300, 575}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    plc_reg[kValue] = static_cast<uint16_t>(c.value);
    pass();
    double a = c.units * M_PI / 650.0;  // 0 at the left horizontal
    int x = static_cast<int>(std::lround(cx - len * std::cos(a))), y = static_cast<int>(std::lround(cy - len * std::sin(a)));
    bool found = false;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) found |= px(x + dx, y + dy) == kRed;
    EXPECT_TRUE(found) << "needle tip near " << x << "," << y;
    EXPECT_EQ(px(200, 200), c.units == 325 ? kRed : kWhite) << "the upright needle crosses above the hub";
  }
}

TEST_F(ControlsTest, BitmapMeterAngleHoldsForWideSpans) {
  // A bitmap face without pixel data: only the needle is placed. The span of
  // 100 million would overflow a 32-bit value x 100.
  Def d = Meter({100, 100, 299, 299}, 0, 100000000).ownLength(80).u8(36, 0xC4).u16(38, 0x20).u16(60 + 4, 1).u8(60 + 10, 16);
  open({{d}});
  plc_reg[kValue] = 0;
  plc_reg[kValue + 1] = 0;
  pass();
  uint32_t half = 50000000;
  plc_reg[kValue] = static_cast<uint16_t>(half);
  plc_reg[kValue + 1] = static_cast<uint16_t>(half >> 16);
  pass();
  // Half the span points the needle straight up (270 degrees on the screen).
  bool above = false, left = false;
  for (int y = 110; y < 190; ++y) above |= px(200, y) == kRed || px(199, y) == kRed || px(201, y) == kRed;
  for (int x = 110; x < 180; ++x) left |= px(x, 200) == kRed;
  EXPECT_TRUE(above);
  EXPECT_FALSE(left) << "not folded back to the minimum";
}

}  // namespace

namespace {

constexpr uint16_t VIDPS = 33;
constexpr uint16_t kCommand = 2010, kStatus = 2011, kName = 2020;

// A file video window with a command, a status and file-name registers.
Def Video(Rect r) {
  return Def(VIDPS, 1, r).u16(40, 0x0002).u8(44, 1).u32(48, regBit(kStatus)).u16(60, 25).u32(64, regBit(kCommand))
      .u32(68, regBit(kName));
}

void putName(const char* s) {
  for (size_t i = 0; i <= std::strlen(s); ++i) reinterpret_cast<uint8_t*>(&plc_reg[kName])[i] = static_cast<uint8_t>(s[i]);
}

using VideoTest = ControlsTest;

TEST_F(VideoTest, PlayOpensTheWindowAndAStoppedPlayerTurnsItBlack) {
  putName("clip.avi");
  open({{Video({100, 100, 420, 340})}});
  EXPECT_EQ(px(200, 200), kBlack);
  EXPECT_STREQ(vidps_Cntrl.fileName, "clip.avi");
  // The player's size: right - left and bottom - top.
  EXPECT_EQ(vidps_Cntrl.width, 320);
  EXPECT_EQ(vidps_Cntrl.height, 240);
  plc_reg[kCommand] = VIDPS_REQ_PLAY;
  pass();
  EXPECT_EQ(vidps_Cntrl.requests, VIDPS_REQ_PLAY);
  EXPECT_EQ(px(200, 200), 0x0001) << "key colour: the video layer shows";
  EXPECT_TRUE(PXP_Flags() & PXP_FLAG_HOLE);
  vidps_Cntrl.status = VIDPS_STAT_PLAYING;
  pass();
  EXPECT_EQ(plc_reg[kStatus], VIDPS_STAT_PLAYING);

  // While busy, nothing is read or reported.
  vidps_Cntrl.busy = 1;
  vidps_Cntrl.status = 0x0003;
  plc_reg[kCommand] = 0;
  pass();
  EXPECT_EQ(vidps_Cntrl.requests, VIDPS_REQ_PLAY);
  EXPECT_EQ(plc_reg[kStatus], VIDPS_STAT_PLAYING);
  vidps_Cntrl.busy = 0;
  vidps_Cntrl.status = VIDPS_STAT_PLAYING;
  plc_reg[kCommand] = VIDPS_REQ_PLAY;
  pass();

  vidps_Cntrl.state = vidps_Cntrl.state | VIDPS_STATE_STOPPED;
  pass();
  EXPECT_EQ(plc_reg[kCommand], 0) << "the command register is cleared";
  EXPECT_EQ(vidps_Cntrl.requests, 0u);
  EXPECT_EQ(vidps_Cntrl.status & VIDPS_STAT_PLAYING, 0);
  EXPECT_EQ(plc_reg[kStatus], 0);
  EXPECT_EQ(px(200, 200), kBlack);
  EXPECT_FALSE(PXP_Flags() & PXP_FLAG_HOLE);
}

TEST_F(VideoTest, FileNameFromRegistersIsACopyThatFollowsChanges) {
  putName("one.avi");
  open({{Video({100, 100, 419, 339})}});
  ASSERT_STREQ(vidps_Cntrl.fileName, "one.avi");
  EXPECT_NE(static_cast<const void*>(vidps_Cntrl.fileName), static_cast<const void*>(&plc_reg[kName]));
  putName("second.avi");
  pass();
  EXPECT_STREQ(vidps_Cntrl.fileName, "second.avi");
  // A name without a terminator is cut at the buffer and still terminated.
  for (int i = 0; i < VIDPS_NAME_MAX + 10; ++i) reinterpret_cast<uint8_t*>(&plc_reg[kName])[i] = 'x';
  pass();
  EXPECT_EQ(std::strlen(vidps_Cntrl.fileName), static_cast<size_t>(VIDPS_NAME_MAX - 1));
}

}  // namespace

namespace {

constexpr uint16_t SLIDE = 14;
constexpr uint16_t kSlide = 2030;

// An enabled slider over kSlide between lo and hi; touch events reach it.
Def Slider(Rect r, int16_t lo, int16_t hi, uint32_t attributes = 0x4029) {
  return Def(SLIDE, attributes, r).u16(18, kWhite).u16(20, kBlack).u16(32, kBlue).u16(34, regBit(kSlide))
      .u8(36, 16).u32(40, static_cast<uint16_t>(lo)).u32(44, static_cast<uint16_t>(hi));
}

class SliderTest : public ControlsTest {
 protected:
  struct Span {
    int first = -1, last = -1;
  };
  // Columns (or rows) of the thumb's blue on a line across the groove.
  // The thumb shows its colour's contrast while it is dragged.
  Span thumbOnRow(int y, int x0, int x1, bool dragging = false) {
    uint16_t face = dragging ? UTIL_InvertIntensity(kBlue) : kBlue;
    Span s;
    for (int x = x0; x <= x1; ++x)
      if (px(x, y) == face) {
        if (s.first < 0) s.first = x;
        s.last = x;
      }
    return s;
  }
  void move(int x, int y) {
    KEY_Press(512, x, y);
    pass();
  }
  // n ticks of 10 ms through the time slice, then a screen pass.
  void tick(int n) {
    for (int i = 0; i < n; ++i) {
      advanceCounts(100);
      TimerISR();
    }
    pass();
  }
  void SetUp() override {
    ControlsTest::SetUp();
    advanceCounts(100);
    TimerISR();  // the time slice takes its anchors
  }
};

TEST_F(SliderTest, ThumbIsOddAndAtMost71) {
  // Horizontal inner lengths 290 (thumb 58 -> 57) and 690 (capped at 71).
  open({{Slider({100, 100, 399, 139}, 0, 100), Slider({50, 200, 749, 239}, 0, 100)}});
  pass();
  Span a = thumbOnRow(120, 100, 399), b = thumbOnRow(220, 50, 749);
  ASSERT_GE(a.first, 0);
  ASSERT_GE(b.first, 0);
  // The button face fills the thumb but for its edges: measure with the edge.
  int wa = a.last - a.first + 1, wb = b.last - b.first + 1;
  EXPECT_LE(wb, 71);
  EXPECT_GT(wb, wa);
}

TEST_F(SliderTest, DragFollowsTheFingerPastTheJitterAndWritesOnTheNextUpdate) {
  // Horizontal: inner 290 px, thumb 57, travel 233; value 0 puts the thumb at x 105.
  open({{Slider({100, 100, 399, 139}, 0, 233)}});
  pass();
  move(130, 120);
  ASSERT_EQ(TCH_ReleaseMode(), TCH_MODE_TRACK) << "fine tracking while the thumb is held";
  int before = thumbOnRow(120, 100, 399, true).first;
  ASSERT_GE(before, 0);
  // A finger wobbling one pixel from where it took the thumb.
  for (int i = 0; i < 3; ++i) move(131, 120);
  EXPECT_EQ(thumbOnRow(120, 100, 399, true).first, before) << "three 1-pixel moves are jitter";
  move(131, 120);
  EXPECT_EQ(thumbOnRow(120, 100, 399, true).first, before + 1) << "the fourth moves the thumb";
  move(161, 120);
  EXPECT_EQ(thumbOnRow(120, 100, 399, true).first, before + 31);
  EXPECT_EQ(plc_reg[kSlide], 0) << "not written while the finger moves";
  tick(15);
  EXPECT_EQ(plc_reg[kSlide], 31) << "the value follows on the next register poll";
  move(600, 120);  // outside the groove band: the drag ends
  EXPECT_EQ(TCH_ReleaseMode(), TCH_MODE_NORMAL);
}

TEST_F(SliderTest, DragClampsAtTheEnds) {
  open({{Slider({100, 100, 399, 139}, 0, 233)}});
  pass();
  move(130, 120);
  move(380, 120);  // far past the end, still inside the band
  tick(15);
  EXPECT_EQ(plc_reg[kSlide], 233);
  lift(380, 120);
  EXPECT_EQ(TCH_ReleaseMode(), TCH_MODE_NORMAL);
}

TEST_F(SliderTest, PageClosedMidDragRestoresNormalTouch) {
  open({{Slider({100, 100, 399, 139}, 0, 233)}, {}});
  pass();
  move(130, 120);
  ASSERT_EQ(TCH_ReleaseMode(), TCH_MODE_TRACK);
  SysReg(1) = 2;
  pass(2);
  EXPECT_EQ(TCH_ReleaseMode(), TCH_MODE_NORMAL);
}

TEST_F(SliderTest, StepButtonsStepAtOnceRepeatAfter100ThenEvery10TicksAndStopAtTheLimit) {
  // Step buttons only: vertical, up is the upper half.
  open({{Slider({100, 100, 159, 299}, 0, 5, 0x4049)}});
  pass();
  move(130, 130);
  EXPECT_EQ(plc_reg[kSlide], 1) << "a press steps at once";
  tick(99);
  EXPECT_EQ(plc_reg[kSlide], 1);
  tick(1);
  EXPECT_EQ(plc_reg[kSlide], 2) << "first repeat after 100 ticks";
  tick(9);
  EXPECT_EQ(plc_reg[kSlide], 2);
  tick(1);
  EXPECT_EQ(plc_reg[kSlide], 3);
  for (int i = 0; i < 5; ++i) tick(10);
  EXPECT_EQ(plc_reg[kSlide], 5) << "stops at the maximum";
  lift(130, 130);
  move(130, 250);
  EXPECT_EQ(plc_reg[kSlide], 4) << "down button";
  lift(130, 250);
}

TEST_F(SliderTest, DisabledSliderBeepsAndKeepsItsValue) {
  open({{Slider({100, 100, 159, 299}, 0, 5, 0x4041)}});
  pass();
  move(130, 130);
  EXPECT_EQ(beep_count, 50);
  EXPECT_EQ(plc_reg[kSlide], 0);
}

TEST_F(SliderTest, ShortSliderWithStepButtonsStillDrags) {
  // 15 px inner length with step buttons: a 3-pixel thumb would leave no
  // travel, so the thumb narrows to 1 pixel at x 109 and travels 6.
  open({{Slider({100, 100, 124, 119}, 0, 6, 0x4069)}});
  pass();
  move(109, 110);
  ASSERT_EQ(TCH_ReleaseMode(), TCH_MODE_TRACK);
  move(114, 110);
  tick(15);
  EXPECT_EQ(plc_reg[kSlide], 5) << "dragged";
  lift(114, 110);
}

}  // namespace

namespace {

constexpr uint16_t ROT = 24;
constexpr uint16_t kPercentReg = 2040;

uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// A line needle (pen 1) over kValue between 0 and 100, from start to end angle.
Def Rotary(Rect r, float start, float end, uint16_t options = 0) {
  return Def(ROT, 1, r).u16(20, kRed).u8(26, 1).u8(27, 1).u16(34, regBit(kValue)).u8(36, 16).u16(38, options)
      .u32(40, 0).u32(44, 100).u32(56, floatBits(start)).u32(60, floatBits(end));
}

TEST(RotReadout, DigitsAsTheGaugeShowsThem) {
  struct Case {
    uint32_t value;
    const char* text;
  } cases[] = {{0, "000.00"}, {7, "007.00"}, {999, "999.00"}, {1000, "01000"}, {123456, "23456"},
               {0xFFFFFFFFu, "67295"}};
  for (const Case& c : cases) {
    char out[8];
    ROT_ReadoutText(c.value, out);
    EXPECT_STREQ(out, c.text) << c.value;
  }
}

TEST_F(ControlsTest, RotaryGaugeWithEqualAnglesTurnsAFullCircle) {
  // Centre (150, 150), radius 50.
  open({{Rotary({100, 100, 199, 199}, 0.0f, 0.0f)}});
  struct Case {
    int16_t value;
    int x, y;  // a needle pixel 30 px from the centre
  } cases[] = {{0, 150, 120}, {25, 180, 150}, {50, 150, 180}, {75, 120, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    plc_reg[kValue] = static_cast<uint16_t>(c.value);
    pass();
    // Truncated float angles may leave the line one pixel off the axis.
    bool found = false;
    for (int d = -1; d <= 1; ++d) found |= px(c.x + (c.x == 150 ? d : 0), c.y + (c.y == 150 ? d : 0)) == kRed;
    EXPECT_TRUE(found);
  }
}

TEST_F(ControlsTest, RotaryLengthPercentageFromARegisterAbove100IsFullLength) {
  Def d = Rotary({100, 100, 199, 199}, 0.0f, 0.0f, 0x10).u32(64, regBit(kPercentReg));
  open({{d}});
  plc_reg[kValue] = 0;
  plc_reg[kPercentReg] = 50;
  pass();
  EXPECT_EQ(px(150, 130), kRed);
  EXPECT_NE(px(150, 110), kRed) << "half length";
  plc_reg[kPercentReg] = 150;
  pass();
  EXPECT_EQ(px(150, 110), kRed) << "150 counts as 100";
}

}  // namespace

namespace {

constexpr uint16_t NOTE = 15;
constexpr uint16_t kNoteReg = 2050;

// A note pad over (10, 10)-(509, 209): drawing area down to y 158, "Save" at
// x 399-498, "Delete" at 289-388, the red palette button at 173-222.
Def NotePad() {
  return Def(NOTE, 0x4001, {10, 10, 509, 209}).u16(18, kWhite).u16(20, kBlack).u16(36, regBit(kNoteReg)).u8(38, 0x41);
}

class NoteTest : public ControlsTest {
 protected:
  void SetUp() override {
    ControlsTest::SetUp();
  }
  void stroke(int x0, int y, int x1) {
    press(x0, y);
    for (int x = x0 + 10; x <= x1; x += 10) press(x, y);
    lift(x1, y);
  }
};

TEST_F(NoteTest, SavedNoteShowsOnAnotherPagesPad) {
  open({{NotePad()}, {NotePad()}});
  press(190, 180);  // red pen
  lift(190, 180);
  stroke(50, 60, 150);
  EXPECT_EQ(px(100, 60), 0xF820) << "a red line";
  EXPECT_EQ(TCH_ReleaseMode(), TCH_MODE_NORMAL) << "tracking ends with the stroke";
  press(450, 180);  // Save
  lift(450, 180);
  EXPECT_EQ(plc_reg[kNoteReg], 1);
  SysReg(1) = 2;
  pass(3);
  ASSERT_EQ(PAGE_current, 2);
  EXPECT_EQ(px(100, 60), 0xF820) << "the note drawn back on page 2";
  press(330, 180);  // Delete
  lift(330, 180);
  EXPECT_EQ(plc_reg[kNoteReg], 0);
  EXPECT_EQ(px(100, 60), kWhite);
}

TEST_F(NoteTest, PageClosedMidStrokeRestoresNormalTouch) {
  open({{NotePad()}, {}});
  press(50, 60);
  press(60, 60);
  ASSERT_EQ(TCH_ReleaseMode(), TCH_MODE_TRACK);
  SysReg(1) = 2;
  pass(2);
  EXPECT_EQ(TCH_ReleaseMode(), TCH_MODE_NORMAL);
}

}  // namespace
