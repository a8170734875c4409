// The touch calibration screen on its built-in page, driven by presses as the
// touch driver hands them over and by the manual clock.
#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/regs/sys_reg.h"
#include "devices/touch.h"
#include "hmi/screen_fixture.h"
#include "sysscreens/caltch.h"

using namespace screens;

namespace {

constexpr uint16_t kGreen = 0x07E0;
constexpr int D = 40;  // 800 / 20

std::vector<uint8_t> CalFile(std::vector<int32_t> fields) {
  std::vector<uint8_t> b(24);
  for (int i = 0; i < 6; ++i) UTIL_PutDword(b.data() + 4 * i, static_cast<uint32_t>(fields[i]));
  return b;
}

class CalibrationTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    // x_mx, y_mx, offsets, scales of the stored calibration.
    root_.writeFile("/mnt/cfg/cal.dta", CalFile({4000, 4000, 3, -2, 790, 470}));
    Program p;
    p.pages = {Page{}};
    install(p);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
    TCH_BeepEnable(1);
    SysReg(3) = 21;
    pass(2);
  }
  void press(int x, int y) {
    KEY_Press(512, x, y);
    pass();
  }
  void lift(int x, int y) {
    KEY_Press(256, x, y);
    pass();
  }
  // n time-slice ticks of 10 ms, a screen pass after each.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      advanceCounts(100);
      TimerISR();
      pass();
    }
  }
  void toOffsetStep() {
    press(3197, 3354);
    lift(3197, 3354);
    ASSERT_EQ(px(20, 60), kGreen) << "the upper-left target";
  }
  int32_t value(int i) {
    int32_t v[4];
    CALTCH_Values(&v[0], &v[1], &v[2], &v[3]);
    return v[i];
  }
};

TEST_F(CalibrationTest, ExtremeCornerNeedsTheRawExtentAt800Pixels) {
  struct Case {
    int x, y;
    bool accepted;
  } cases[] = {{3196, 3354, false}, {3197, 3353, false}, {790, 470, false}, {3197, 3354, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    press(c.x, c.y);
    lift(c.x, c.y);
    EXPECT_EQ(px(20, 60) == kGreen, c.accepted);
  }
}

TEST_F(CalibrationTest, PointWalksOneUnitPer100msAfterAPauseAndOffsetsStayWithinD) {
  toOffsetStep();
  int32_t x0 = value(0), y0 = value(1);
  press(D + 5, D + 2);
  lift(D + 5, D + 2);
  // The press lands within one tick of its pass: counts allow that tick.
  ticks(59);
  EXPECT_EQ(value(0), x0) << "nothing before 0.6 s";
  ticks(2);
  EXPECT_EQ(value(0), x0 + 1);
  EXPECT_EQ(value(1), y0 + 1);
  ticks(10);
  EXPECT_EQ(value(0), x0 + 2);
  EXPECT_EQ(value(1), y0 + 2) << "y has reached the crosshair";
  ticks(50);
  EXPECT_EQ(value(0), x0 + 5);
  EXPECT_EQ(value(1), y0 + 2);
  int32_t xoff = 0;
  TCH_Ctrl(TCH_CTRL_GET_XOFF, &xoff);
  EXPECT_EQ(xoff, x0 + 5) << "applied to the driver when the point arrived";

  // A press far off the crosshair: the offset stops at the default + D while
  // the point still reaches the crosshair, so the walk ends.
  press(3 * D, 3 * D);
  lift(3 * D, 3 * D);
  ticks(60 + 10 * 2 * D + 10);
  EXPECT_EQ(value(0), D);
  EXPECT_EQ(value(1), D);
  press(3 * D, 3 * D);
  EXPECT_EQ(value(0), D) << "a new walk starts: the last one ended";
}

TEST_F(CalibrationTest, NextIsTestedWithThePointMovedInStepOne) {
  toOffsetStep();
  // Next is (345, 430)-(455, 471): (400, 445) becomes (410, 475), outside.
  press(400, 445);
  lift(400, 445);
  EXPECT_EQ(px(20, 60), kGreen) << "still step 1";
  press(400, 420);
  lift(400, 420);
  EXPECT_NE(px(20, 60), kGreen) << "step 2";
  EXPECT_EQ(px(780, 420), kGreen) << "the lower-right target";
}

TEST_F(CalibrationTest, YesSavesTheFileAndNoRestoresIt) {
  toOffsetStep();
  press(D + 3, D);
  ticks(60 + 30 + 10);
  press(400, 420);  // Next
  lift(400, 420);
  press(400, 440);  // Next, unmoved in step 2
  lift(400, 440);
  // Step 3: Yes at (270, 359)-(390, 400), No at (410, 359)-(520, 400).
  int32_t xoff = value(0);
  press(300, 380);
  EXPECT_EQ(SysReg(3), 0);
  std::vector<uint8_t> file = root_.readFile("/mnt/cfg/cal.dta");
  ASSERT_EQ(file.size(), 24u);
  EXPECT_EQ(static_cast<int32_t>(UTIL_GetDword(file.data())), 3197);
  EXPECT_EQ(static_cast<int32_t>(UTIL_GetDword(file.data() + 4)), 3354);
  EXPECT_EQ(static_cast<int32_t>(UTIL_GetDword(file.data() + 8)), xoff);

  // Again, answering No: the driver takes the file's values back.
  root_.writeFile("/mnt/cfg/cal.dta", CalFile({4000, 4000, 7, 8, 791, 471}));
  pass();
  SysReg(3) = 21;
  pass(2);
  toOffsetStep();
  press(400, 420);
  lift(400, 420);
  press(400, 440);
  lift(400, 440);
  press(450, 380);
  EXPECT_EQ(SysReg(3), 0);
  int32_t v[4];
  for (int c : {TCH_CTRL_GET_XOFF, TCH_CTRL_GET_YOFF, TCH_CTRL_GET_XSCALE, TCH_CTRL_GET_YSCALE})
    TCH_Ctrl(c, &v[c - TCH_CTRL_GET_XOFF]);
  EXPECT_EQ(v[0], 7);
  EXPECT_EQ(v[1], 8);
  EXPECT_EQ(v[2], 791);
  EXPECT_EQ(v[3], 471);
  EXPECT_EQ(root_.readFile("/mnt/cfg/cal.dta"), CalFile({4000, 4000, 7, 8, 791, 471}));
}

}  // namespace
