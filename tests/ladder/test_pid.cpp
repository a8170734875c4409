// PID loop: single integer steps, closed loops against a simulated plant, the
// relay auto-tuner and the ladder PID instructions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ladder/lad_pid.h"
#include "ladder_fixture.h"

namespace {

constexpr uint32_t T0 = 1000000;  // FrtTicks of the initialising call

// The PID helpers, on a plain device root for the engine tests or on the
// ladder fixture for the instruction tests.
template <class Base>
class PidT : public Base {
 protected:
  // A block in automatic mode: gain 100 %, no deadband, full output range.
  static PidBlock block(int16_t sp, int16_t pv) {
    PidBlock b{};
    b.w[PID_W_GAIN] = 100;
    b.w[PID_W_OUT_HIGH] = 32767;
    b.w[PID_W_OUT_LOW] = -32768;
    b.w[PID_W_SP] = sp;
    b.w[PID_W_PV] = pv;
    return b;
  }
  // Initialises the loop at T0 (the block is left as it was).
  int init(PidBlock& b, uint16_t loop = 0) {
    int16_t f = b.w[PID_W_FLAGS];
    b.w[PID_W_FLAGS] = static_cast<int16_t>(f | PID_F_INIT);
    PidLoopRef r{T0, loop, 0, 0};
    int res = fbk_pid(&r, &b);
    b.w[PID_W_FLAGS] = f;
    now_ = T0;
    return res;
  }
  int step(PidBlock& b, uint32_t elapsed, uint8_t refFlags = 0, uint8_t options = 0, uint16_t loop = 0) {
    now_ += elapsed;
    PidLoopRef r{now_, loop, refFlags, options};
    int res = fbk_pid(&r, &b);
    refOut_ = r.flags;
    return res;
  }
  uint32_t now_ = T0;
  uint8_t refOut_ = 0;
};

using Pid = PidT<PanelTest>;

struct StepCase {
  const char* name;
  int16_t sp, pv;
  int16_t gain, deriv, integ, bias;
  int16_t dbHigh, dbLow;
  uint16_t flags;
  uint32_t elapsed;
  int16_t out;
};

// One step after initialisation; the derivative input starts at 0.
TEST_F(Pid, SingleStepsGiveExactIntegerOutputs) {
  const StepCase cases[] = {
      {"proportional", 1000, 400, 250, 0, 0, 0, 0, 0, 0, 1000, 1500},
      {"bias", 1000, 400, 250, 0, 0, 7, 0, 0, 0, 1000, 1507},
      {"reverse", 1000, 400, 250, 0, 0, 0, 0, 0, PID_F_REVERSE, 1000, -1500},
      {"inside deadband", 1030, 1000, 100, 0, 0, 5, 50, -50, 0, 1000, 5},
      {"deadband edge passes", 1050, 1000, 100, 0, 0, 0, 50, -50, 0, 1000, 50},
      {"lower edge passes", 950, 1000, 100, 0, 0, 0, 50, -50, 0, 1000, -50},
      {"edge with offset", 1050, 1000, 100, 0, 0, 0, 50, -50, PID_F_DB_OFFSET, 1000, 0},
      {"beyond band with offset", 1080, 1000, 100, 0, 0, 0, 50, -50, PID_F_DB_OFFSET, 1000, 30},
      {"below band with offset", 900, 1000, 100, 0, 0, 0, 50, -50, PID_F_DB_OFFSET, 1000, -50},
      // D = 600 x (10 x 100) / 1000 counts.
      {"derivative on error", 1000, 400, 100, 10, 0, 0, 0, 0, 0, 1000, 1200},
      {"derivative in 0.1 ms units", 1000, 400, 100, 1000, 0, 0, 0, 0, PID_F_DERIV_FINE, 1000, 1200},
      // PV 400 from 0, derivative time stored negative: D = -400.
      {"derivative on PV", 1000, 400, 100, -10, 0, 0, 0, 0, PID_F_DERIV_PV, 1000, 200},
      // 2 s at error 1000: 0.001 x n per second.
      {"integral 1", 1000, 0, 100, 0, 1, 0, 0, 0, 0, 20000, 1002},
      {"integral 2", 1000, 0, 100, 0, 2, 0, 0, 0, 0, 20000, 1004},
      {"integral 3 acts as 2", 1000, 0, 100, 0, 3, 0, 0, 0, 0, 20000, 1004},
      {"integral 10", 1000, 0, 100, 0, 10, 0, 0, 0, 0, 20000, 1020},
      // Dependent: ((D + P) x gain + I) / 100 + bias; I carries the gain.
      {"dependent proportional", 1000, 0, 200, 0, 0, 3, 0, 0, PID_F_DEPENDENT, 1000, 2003},
      {"dependent integral", 1000, 0, 200, 0, 1, 0, 0, 0, PID_F_DEPENDENT, 20000, 2004},
      {"dependent derivative", 1000, 0, 200, 10, 0, 0, 0, 0, PID_F_DEPENDENT, 1000, 4000},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    PID_Reset();
    PidBlock b = block(c.sp, c.pv);
    b.w[PID_W_GAIN] = c.gain;
    b.w[PID_W_DERIV] = c.deriv;
    b.w[PID_W_INTEG] = c.integ;
    b.w[PID_W_BIAS] = c.bias;
    b.w[PID_W_DB_HIGH] = c.dbHigh;
    b.w[PID_W_DB_LOW] = c.dbLow;
    b.w[PID_W_FLAGS] = static_cast<int16_t>(c.flags);
    ASSERT_EQ(init(b), PID_INITIALISED);
    EXPECT_EQ(step(b, c.elapsed), PID_OK);
    EXPECT_EQ(b.w[PID_W_OUT], c.out);
    EXPECT_EQ(b.w[PID_W_MANUAL], c.out);  // automatic mode: word 11 follows
  }
}

// The integral's 64-bit product divided through its halves, kept exactly:
// 98,301,000,000 / 100 gives 983,009,998 (2 short), the remainder 98.
TEST_F(Pid, IntegralOfA64BitProductKeepsTheHalvesQuotientAndItsRemainder) {
  struct {
    int16_t sp;
    int32_t acc;
    int16_t rem, out;
  } cases[] = {{30000, 9830099, 98, 19660}, {-30000, -9830099, -99, -19660}};
  for (const auto& c : cases) {
    PID_Reset();
    PidBlock b = block(c.sp, 0);
    b.w[PID_W_GAIN] = 0;
    b.w[PID_W_INTEG] = static_cast<int16_t>(65534);  // error x 32,767
    init(b);
    step(b, 100);
    EXPECT_EQ(pid_st[0].intAcc, c.acc);
    EXPECT_EQ(pid_st[0].intRem, c.rem);
    EXPECT_EQ(b.w[PID_W_OUT], c.out);
  }
}

TEST_F(Pid, IntegralRemainderCarriesAcrossSteps) {
  // Error 7 for 100 steps of 10 ms: each step adds 7 / 100 of a count; the
  // remainder turns the hundred steps into exactly 7.
  PidBlock b = block(7, 0);
  b.w[PID_W_GAIN] = 0;
  b.w[PID_W_INTEG] = 1;
  init(b);
  for (int k = 0; k < 100; ++k) step(b, 100);
  EXPECT_EQ(pid_st[0].intAcc, 7);
  EXPECT_EQ(pid_st[0].intRem, 0);
  // Word 5 = 0 clears the integral.
  b.w[PID_W_INTEG] = 0;
  step(b, 100);
  EXPECT_EQ(pid_st[0].intAcc, 0);
}

TEST_F(Pid, InitialisationLimitsAndSampleTime) {
  PidBlock b = block(1000, 0);
  PidBlock before = b;
  EXPECT_EQ(init(b), PID_INITIALISED);
  for (int k = 0; k < PID_WORDS; ++k) EXPECT_EQ(b.w[k], before.w[k]) << "word " << k;

  // Limits: nothing else changes; time-proportioned mode reports 1.
  b.w[PID_W_DB_HIGH] = -1;
  EXPECT_EQ(step(b, 1000), PID_BAD_DEADBAND);
  EXPECT_EQ(b.w[PID_W_OUT], 0);
  b.w[PID_W_DB_HIGH] = 0;
  b.w[PID_W_OUT_HIGH] = -32768;
  b.w[PID_W_OUT_LOW] = 0;
  EXPECT_EQ(step(b, 1000), PID_BAD_LIMITS);
  b.w[PID_W_FLAGS] = PID_F_TIME_PROP;
  EXPECT_EQ(step(b, 1000), 1);
  b.w[PID_W_OUT_HIGH] = 32767;
  b.w[PID_W_OUT_LOW] = -32768;
  b.w[PID_W_DB_HIGH] = -1;
  EXPECT_EQ(step(b, 1000), 1);
  EXPECT_EQ(b.w[PID_W_OUT], 0);

  // Sample time 0: at most every 10 ms; sample time 5: every 50 ms.
  b = block(1000, 0);
  init(b);
  step(b, 99);
  EXPECT_EQ(b.w[PID_W_OUT], 0);
  step(b, 1);
  EXPECT_EQ(b.w[PID_W_OUT], 1000);
  b.w[PID_W_SP] = 2000;
  b.w[PID_W_SAMPLE] = 5;
  step(b, 499);
  EXPECT_EQ(b.w[PID_W_OUT], 1000);
  step(b, 1);
  EXPECT_EQ(b.w[PID_W_OUT], 2000);

  // A loop number beyond the table touches nothing.
  PidBlock c = block(1000, 0);
  c.w[PID_W_FLAGS] = static_cast<int16_t>(PID_F_INIT);
  PidBlock cBefore = c;
  PidLoopRef r{T0, PID_LOOPS, 0, 0};
  PidState s63 = pid_st[PID_LOOPS - 1];
  EXPECT_EQ(fbk_pid(&r, &c), PID_BAD_LOOP);
  EXPECT_EQ(std::memcmp(&c, &cBefore, sizeof c), 0);
  EXPECT_EQ(std::memcmp(&pid_st[PID_LOOPS - 1], &s63, sizeof s63), 0);
}

TEST_F(Pid, ClampBackCalculatesOrHoldsAndNegateSaturates) {
  // Back-calculation: clamped at 1000 with P = 1500, the integral becomes
  // (1000 - 1500) x 1000.
  PidBlock b = block(1500, 0);
  b.w[PID_W_INTEG] = 1;
  b.w[PID_W_OUT_HIGH] = 1000;
  b.w[PID_W_OUT_LOW] = -1000;
  init(b);
  step(b, 10000);
  EXPECT_EQ(b.w[PID_W_OUT], 1000);
  EXPECT_EQ(b.w[PID_W_MANUAL], 1000);
  EXPECT_EQ(pid_st[0].intAcc, -500000);
  // Hold: the integral keeps its value from before the step.
  b.w[PID_W_FLAGS] = PID_F_INT_HOLD;
  step(b, 10000);
  EXPECT_EQ(pid_st[0].intAcc, -500000);
  // Equality with the lower limit counts as clamped too.
  b.w[PID_W_FLAGS] = 0;
  b.w[PID_W_SP] = -1000;
  b.w[PID_W_INTEG] = 0;
  step(b, 100);
  EXPECT_EQ(b.w[PID_W_OUT], -1000);

  // Negate: -32,768 becomes 32,767.
  b = block(-32768, 32767);
  b.w[PID_W_FLAGS] = PID_F_NEGATE;
  init(b);
  step(b, 100);
  EXPECT_EQ(b.w[PID_W_MANUAL], -32768);
  EXPECT_EQ(b.w[PID_W_OUT], 32767);
  b.w[PID_W_SP] = 1000;
  b.w[PID_W_PV] = 0;
  step(b, 100);
  EXPECT_EQ(b.w[PID_W_OUT], -1000);
}

TEST_F(Pid, SlewLimitCarriesItsRemainder) {
  // 32,000 counts in 7 s: 457 1/7 counts per 0.1 s step.
  PidBlock b = block(20000, 0);
  b.w[PID_W_SLEW] = 7;
  init(b);
  int16_t outs[7];
  for (int16_t& o : outs) {
    step(b, 1000);
    o = b.w[PID_W_OUT];
  }
  EXPECT_EQ(outs[0], 457);
  EXPECT_EQ(outs[1], 914);
  EXPECT_EQ(outs[6], 3200);  // the seventh step takes the carried count
  // Downward as well, and a change within the allowance passes whole.
  b.w[PID_W_SP] = 3000;
  step(b, 1000);
  EXPECT_EQ(b.w[PID_W_OUT], 3000);
  b.w[PID_W_SP] = -20000;
  step(b, 1000);
  EXPECT_EQ(b.w[PID_W_OUT], 3000 - 457);
}

TEST_F(Pid, ManualModeAndRamps) {
  PidBlock b = block(1000, 0);
  b.w[PID_W_FLAGS] = PID_F_MANUAL;
  b.w[PID_W_MANUAL] = 500;
  init(b);
  step(b, 100);
  EXPECT_EQ(b.w[PID_W_OUT], 500);
  b.w[PID_W_FLAGS] = PID_F_MANUAL | PID_F_RAMP_UP;
  step(b, 100);
  step(b, 100);
  EXPECT_EQ(b.w[PID_W_OUT], 502);
  EXPECT_EQ(b.w[PID_W_MANUAL], 502);
  b.w[PID_W_FLAGS] = PID_F_MANUAL | PID_F_RAMP_UP | PID_F_RAMP_DOWN;
  step(b, 100);
  EXPECT_EQ(b.w[PID_W_MANUAL], 502);
  b.w[PID_W_FLAGS] = PID_F_MANUAL | PID_F_RAMP_UP;
  b.w[PID_W_MANUAL] = 32767;
  step(b, 100);
  EXPECT_EQ(b.w[PID_W_MANUAL], 32767);
  // Manual output is still clamped to the limits.
  b.w[PID_W_OUT_HIGH] = 1000;
  step(b, 100);
  EXPECT_EQ(b.w[PID_W_OUT], 1000);
  EXPECT_EQ(b.w[PID_W_MANUAL], 32767);
  // Back to automatic without a bump: the integral was back-calculated to
  // hold the manual output.
  b = block(1000, 1000);
  b.w[PID_W_INTEG] = 1;
  b.w[PID_W_FLAGS] = PID_F_MANUAL;
  b.w[PID_W_MANUAL] = 700;
  init(b);
  step(b, 100);
  b.w[PID_W_FLAGS] = 0;
  step(b, 100);
  EXPECT_EQ(b.w[PID_W_OUT], 700);
}

TEST_F(Pid, TimeProportionedOutput) {
  // Cycle 2 s, output at half range: on for the first second, then off.
  PidBlock b = block(0, 0);
  b.w[PID_W_FLAGS] = PID_F_MANUAL | PID_F_TIME_PROP;
  b.w[PID_W_OUT_HIGH] = 1000;
  b.w[PID_W_OUT_LOW] = 0;
  b.w[PID_W_MANUAL] = 500;
  b.w[PID_W_CYCLE] = 2;
  init(b);
  std::string trace;
  for (int k = 0; k < 44; ++k) trace += step(b, 1000) ? '-' : '#';
  // A cycle ends with a step in state 0 before the next one starts.
  EXPECT_EQ(trace, "###########---------############---------###");
  // At the lower limit the output stays off for whole cycles, at the upper on.
  b.w[PID_W_MANUAL] = 0;
  for (int k = 0; k < 25; ++k) step(b, 1000);  // the running cycle ends
  for (int k = 0; k < 50; ++k) EXPECT_EQ(step(b, 1000), 1);
  b.w[PID_W_MANUAL] = 1000;
  step(b, 1000);
  for (int k = 0; k < 50; ++k) EXPECT_EQ(step(b, 1000), 0);
  // Flag 0x0200 inverts the result; between steps it is reported unchanged.
  b.w[PID_W_FLAGS] = PID_F_MANUAL | PID_F_TIME_PROP | PID_F_NEGATE;
  EXPECT_EQ(step(b, 1000), 1);
  EXPECT_EQ(step(b, 10), 1);
}

TEST_F(Pid, OnOffSwitchingHoldsHalfASecond) {
  PidBlock b = block(0, 0);
  b.w[PID_W_FLAGS] = PID_F_MANUAL | PID_F_TIME_PROP;
  b.w[PID_W_OUT_HIGH] = 1000;
  b.w[PID_W_OUT_LOW] = 0;
  b.w[PID_W_MANUAL] = 600;  // above the middle: on
  init(b);                  // off, switch time T0
  std::string trace;
  for (int k = 0; k < 6; ++k) trace += step(b, 1000) ? '-' : '#';
  b.w[PID_W_MANUAL] = 400;  // below the middle at 6 s: off once 0.5 s passed
  for (int k = 0; k < 6; ++k) trace += step(b, 1000) ? '-' : '#';
  b.w[PID_W_MANUAL] = 500;  // the middle itself counts as on
  for (int k = 0; k < 6; ++k) trace += step(b, 1000) ? '-' : '#';
  EXPECT_EQ(trace, "----#####-----####");
}

// First-order plant: PV moves toward gain x output with a 2 s time constant.
struct Plant {
  double pv = 0;
  double gain = 1.0;
  void advance(int16_t out, double seconds) { pv += (gain * out - pv) * seconds / 2.0; }
};

TEST_F(Pid, ClosedLoopStepResponseSettlesWithoutWindUp) {
  PidBlock b = block(5000, 0);
  b.w[PID_W_GAIN] = 50;
  b.w[PID_W_INTEG] = 500;  // 0.5 per second
  b.w[PID_W_OUT_HIGH] = 10000;
  b.w[PID_W_OUT_LOW] = 0;
  b.w[PID_W_SAMPLE] = 10;  // 0.1 s
  Plant plant;
  init(b);
  double peak = 0;
  for (int k = 0; k < 600; ++k) {  // 60 s
    b.w[PID_W_PV] = static_cast<int16_t>(std::lround(plant.pv));
    step(b, 1000);
    plant.advance(b.w[PID_W_OUT], 0.1);
    peak = std::max(peak, plant.pv);
  }
  EXPECT_NEAR(plant.pv, 5000, 5);
  EXPECT_LT(peak, 5000 * 1.2);

  // An unreachable setpoint holds the output at its limit for a minute; once
  // the setpoint is reachable again the output leaves the limit at once.
  for (uint16_t hold : {uint16_t{0}, PID_F_INT_HOLD}) {
    SCOPED_TRACE(hold);
    b.w[PID_W_FLAGS] = static_cast<int16_t>(hold);
    plant.gain = 0.5;
    b.w[PID_W_SP] = 8000;
    for (int k = 0; k < 600; ++k) {
      b.w[PID_W_PV] = static_cast<int16_t>(std::lround(plant.pv));
      step(b, 1000);
      plant.advance(b.w[PID_W_OUT], 0.1);
    }
    EXPECT_EQ(b.w[PID_W_OUT], 10000);
    b.w[PID_W_SP] = 4000;
    int stepsAtLimit = 0;
    for (int k = 0; k < 20; ++k) {
      b.w[PID_W_PV] = static_cast<int16_t>(std::lround(plant.pv));
      step(b, 1000);
      plant.advance(b.w[PID_W_OUT], 0.1);
      if (b.w[PID_W_OUT] == 10000) ++stepsAtLimit;
    }
    EXPECT_EQ(stepsAtLimit, 0);
    plant.gain = 1.0;
    b.w[PID_W_SP] = 5000;
    for (int k = 0; k < 600; ++k) {
      b.w[PID_W_PV] = static_cast<int16_t>(std::lround(plant.pv));
      step(b, 1000);
      plant.advance(b.w[PID_W_OUT], 0.1);
    }
  }
}

// ---- Auto-tune ----------------------------------------------------------------

// PVs of a tune with a known amplitude and period.
constexpr int16_t kRun[] = {1000, 900, 1100, 900, 1100, 900, 850, 1100, 1200, 900, 1000};

class PidTuneTest : public Pid {
 protected:
  // Block with setpoint 1000, output 0..1000; runs the tune through PVs that
  // give a known amplitude (A = 2 x (150 + 200)) and period (T = 2 x 4 steps).
  void SetUp() override {
    Pid::SetUp();
    reset();
  }
  void reset() {
    PID_Reset();
    b_ = block(1000, 1000);
    b_.w[PID_W_OUT_HIGH] = 1000;
    b_.w[PID_W_OUT_LOW] = 0;
    b_.w[PID_W_INTEG] = 77;
    b_.w[PID_W_MANUAL] = 321;
  }
  void tune(uint8_t options, const int16_t* pvs, int n) {
    init(b_);
    for (int k = 0; k < n; ++k) {
      b_.w[PID_W_PV] = pvs[k];
      step(b_, 1000, PID_REF_TUNE_REQ, options);
    }
  }
  PidBlock b_;
};

TEST_F(PidTuneTest, StagesDriveTheRelayAndWriteTheRuleRow) {
  // Stage after each PV of kRun, and word 11 (the relay output).
  const uint16_t stages[] = {1, 2, 1, 2, 3, 4, 4, 5, 5, 6, 7};
  const int16_t relay[] = {0, 1000, 0, 1000, 0, 1000, 1000, 0, 0, 321};
  init(b_);
  for (int k = 0; k < 10; ++k) {
    b_.w[PID_W_PV] = kRun[k];
    step(b_, 1000, PID_REF_TUNE_REQ, 0);
    EXPECT_EQ(pid_at[0].stage, stages[k]) << "step " << k;
    EXPECT_EQ(b_.w[PID_W_MANUAL], relay[k]) << "step " << k;
    EXPECT_EQ(b_.w[PID_W_INTEG], 77) << "word 5 is restored after each step";
    EXPECT_EQ(refOut_ & PID_REF_TUNE_DONE, 0);
  }
  EXPECT_EQ(b_.w[PID_W_OUT], 321);  // the saved output comes back
  b_.w[PID_W_PV] = 1000;
  step(b_, 1000, PID_REF_TUNE_REQ, 0);
  EXPECT_EQ(pid_at[0].stage, 7);
  // K = (1000 x 9040 / 71) / 700 = 181; PID row 0: gain 181 x 10 / 17 = 106,
  // I = 20,000,000 / 8,000 x 106 / 100 = 2,650, Dt = 8,000 / 800 x 106 / 100 = 10.
  EXPECT_EQ(b_.w[PID_W_GAIN], 106);
  EXPECT_EQ(b_.w[PID_W_INTEG], 2650);
  EXPECT_EQ(b_.w[PID_W_DERIV], 10);
  step(b_, 1000, PID_REF_TUNE_REQ, 0);
  EXPECT_EQ(refOut_ & PID_REF_TUNE_DONE, PID_REF_TUNE_DONE);
  step(b_, 1000, PID_REF_TUNE_REQ, 0);
  EXPECT_EQ(refOut_ & PID_REF_TUNE_DONE, PID_REF_TUNE_DONE);
  // Withdrawn: finished bit cleared, stage 0.
  step(b_, 1000, 0, 0);
  EXPECT_EQ(refOut_ & PID_REF_TUNE_DONE, 0);
  EXPECT_EQ(pid_at[0].stage, 0);
}

TEST_F(PidTuneTest, OptionsChooseTheRuleRow) {
  struct {
    uint8_t options;
    uint16_t flags;
    int16_t gain, integ, deriv;
  } cases[] = {
      {0 << 1 | 0 << 3, PID_F_DEPENDENT, 106, 2500, 10},          // PID row 0, dependent
      {0 << 1 | 0 << 3, PID_F_DERIV_FINE | PID_F_DERIV_PV, 106, 2650, -1000},
      {1 << 1 | 2 << 3, 0, 29, 435, 0},                          // PI row 2: 181 x 10 / 62
      {2 << 1 | 1 << 3, 0, 53, 0, 0},                            // P row 1: 181 x 10 / 34
      {3 << 1 | 1 << 3, 0, 53, 0, 0},                            // family 3 acts as 2
      {0 << 1 | 3 << 3, 0, 21, 525, 2},                          // PID row 3: 181 x 10 / 85
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "options " << int(c.options) << " flags " << c.flags);
    reset();
    b_.w[PID_W_FLAGS] = static_cast<int16_t>(c.flags);
    tune(c.options, kRun, 11);
    EXPECT_EQ(pid_at[0].stage, 7);
    EXPECT_EQ(b_.w[PID_W_GAIN], c.gain);
    EXPECT_EQ(b_.w[PID_W_INTEG], c.integ);
    EXPECT_EQ(b_.w[PID_W_DERIV], c.deriv);
  }
}

TEST_F(PidTuneTest, BandReferenceRestartAndWithdrawal) {
  // Hysteresis exponent 2: band 100, so a deviation of 100 does not switch.
  init(b_);
  b_.w[PID_W_PV] = 1000;
  step(b_, 1000, PID_REF_TUNE_REQ, 2 << 5);
  b_.w[PID_W_PV] = 900;
  step(b_, 1000, PID_REF_TUNE_REQ, 2 << 5);
  EXPECT_EQ(pid_at[0].stage, 1);
  b_.w[PID_W_PV] = 899;
  step(b_, 1000, PID_REF_TUNE_REQ, 2 << 5);
  EXPECT_EQ(pid_at[0].stage, 2);
  // Withdrawn mid-way (the block in manual mode): word 11 stays at the relay
  // value and the stage returns to 0.
  b_.w[PID_W_FLAGS] = PID_F_MANUAL;
  step(b_, 1000, 0, 0);
  EXPECT_EQ(pid_at[0].stage, 0);
  EXPECT_EQ(b_.w[PID_W_MANUAL], 1000);
  EXPECT_EQ(b_.w[PID_W_OUT], 1000);

  // Two thirds of the setpoint as reference: 1500 x 2 / 3 = 1000.
  reset();
  b_.w[PID_W_SP] = 1500;
  tune(0, kRun, 11);
  EXPECT_EQ(pid_at[0].reference, 1500);
  PID_Reset();
  init(b_);
  b_.w[PID_W_PV] = 1000;
  step(b_, 1000, PID_REF_TUNE_REQ | PID_REF_TUNE_2_3, 0);
  EXPECT_EQ(pid_at[0].reference, 1000);

  // No positive deviation measured between the crossings: A = 0, restart.
  reset();
  const int16_t flat[] = {1000, 900, 1100, 900, 1100, 900, 1100, 900, 1000};
  tune(0, flat, 9);
  EXPECT_EQ(pid_at[0].stage, 0);
  EXPECT_EQ(b_.w[PID_W_GAIN], 100);
}

// ---- Ladder instruction ---------------------------------------------------------

// Block R100-R115, setpoint R200, PV R201, manual/up/down R10.0-2, output R202;
// tune forms: request R10.3, options token, finished R10.4.
std::string pidSource(unsigned op, unsigned loop, const std::string& block = "R100", unsigned options = 0) {
  bool tune = op == 242 || op == 243 || op == 525 || op == 526;
  std::string s = "LD R0.0; OP " + std::to_string(op) + "; TOK " + std::to_string(loop) + "; REF " + block +
                  "; REF R200; REF R201; REF R10.0; REF R10.1; REF R10.2";
  if (tune) s += "; REF R10.3; TOK " + std::to_string(options);
  s += "; REF R202";
  if (tune) s += "; REF R10.4";
  return s + "; OUT R11.0; END";
}

class PidLadder : public PidT<LadderTest> {
 protected:
  void load(const std::string& src, bool mode16 = true) {
    LadderInstall(Ladder(src, mode16));
    SysBitSet(1, true);
  }
  int scan(uint64_t counts) {
    advanceCounts(counts);
    return LadderScan();
  }
  void setBlock(uint32_t word, const PidBlock& b) {
    for (int k = 0; k < PID_WORDS; ++k) plc_reg[word + k] = static_cast<uint16_t>(b.w[k]);
  }
};

TEST_P(PidLadder, InstructionLoadsOperandsStepsAndWritesBack) {
  for (bool mode16 : {true, false}) {
    SCOPED_TRACE(mode16 ? "16-bit tokens" : "32-bit tokens");
    PID_Reset();
    std::memset(plc_reg, 0, 2 * 400);
    setBlock(100, block(0, 0));
    plc_reg[200] = 1000;  // setpoint
    plc_reg[201] = 400;   // PV
    plc_reg[0] = 1;
    load(pidSource(241, 5), mode16);  // dependent form
    // First scan: initialises, clears the rung, loads SP and PV.
    ASSERT_EQ(scan(0), -1);
    EXPECT_FALSE(bit(11, 0));
    EXPECT_EQ(plc_reg[100 + PID_W_FLAGS], PID_F_EXECUTED | PID_F_INIT | PID_F_DEPENDENT);
    EXPECT_EQ(plc_reg[112], 1000);
    EXPECT_EQ(plc_reg[113], 400);
    ASSERT_EQ(scan(1000), -1);
    EXPECT_TRUE(bit(11, 0));
    EXPECT_EQ(plc_reg[202], 600);
    EXPECT_EQ(plc_reg[114], 600);
    EXPECT_EQ(plc_reg[111], 600);
    EXPECT_EQ(plc_reg[110], PID_F_EXECUTED | PID_F_DEPENDENT);

    // Manual bit from the operand, ramp up.
    plc_reg[10] = 0x3;
    plc_reg[111] = 50;
    ASSERT_EQ(scan(1000), -1);
    EXPECT_EQ(plc_reg[202], 51);
    // Local flag: setpoint and mode bits stay as the block holds them.
    plc_reg[110] = PID_F_LOCAL | PID_F_MANUAL;
    plc_reg[200] = 3000;
    plc_reg[10] = 0;
    ASSERT_EQ(scan(1000), -1);
    EXPECT_EQ(plc_reg[112], 1000);
    EXPECT_EQ(plc_reg[202], 51);

    // False rung: the block keeps what it held (the form flag is not written).
    plc_reg[0] = 0;
    plc_reg[110] = 0;
    plc_reg[201] = 0;
    ASSERT_EQ(scan(1000), -1);
    EXPECT_FALSE(bit(11, 0));
    EXPECT_EQ(plc_reg[110], 0);
    EXPECT_EQ(plc_reg[113], 400);
    EXPECT_EQ(plc_reg[202], 51);
  }
}

TEST_P(PidLadder, LimitErrorsClearTheRungAndBadLoopsStepOver) {
  setBlock(100, block(0, 0));
  plc_reg[100 + PID_W_OUT_HIGH] = static_cast<uint16_t>(-5);
  plc_reg[100 + PID_W_OUT_LOW] = 0;
  plc_reg[0] = 1;
  load(pidSource(240, 0) + "");
  scan(0);
  ASSERT_EQ(scan(1000), -1);
  EXPECT_FALSE(bit(11, 0));
  // Loop 64: the operands are stepped over (the program runs on to END),
  // the rung is cleared and nothing is written.
  setBlock(100, block(1000, 0));
  load(pidSource(240, 64) + "");
  ASSERT_EQ(scan(0), -1);
  ASSERT_EQ(scan(1000), -1);
  EXPECT_FALSE(bit(11, 0));
  EXPECT_EQ(plc_reg[110], 0);
  EXPECT_EQ(plc_reg[202], 0);
}

// A loop whose rung was off on the first scan and for a long time after
// makes its first step a sample after the rung came on, over that time only.
TEST_P(PidLadder, RungOffCountsNoTime) {
  PID_Reset();
  PidBlock b = block(1000, 0);
  b.w[PID_W_GAIN] = 0;
  b.w[PID_W_INTEG] = 1;  // 0.001 x error per second
  setBlock(100, b);
  plc_reg[200] = 1000;
  plc_reg[0] = 0;
  load(pidSource(240, 7));
  ASSERT_EQ(scan(0), -1);
  ASSERT_EQ(scan(10000000), -1);  // 1000 s off
  EXPECT_EQ(plc_reg[202], 0);
  plc_reg[0] = 1;
  ASSERT_EQ(scan(0), -1);
  EXPECT_EQ(plc_reg[202], 0);
  ASSERT_EQ(scan(1000000), -1);  // 100 s on
  EXPECT_EQ(plc_reg[202], 100);
}

TEST_P(PidLadder, IndirectBlockAtAByteOffset) {
  // The block at byte 301 (odd: straddles words), reached through R50-R51.
  for (unsigned op : {523u, 524u}) {
    PID_Reset();
    PidBlock b = block(0, 0);
    uint8_t* bytes = PlcRegBytes();
    for (int k = 0; k < PID_WORDS; ++k) {
      bytes[301 + 2 * k] = static_cast<uint8_t>(b.w[k]);
      bytes[302 + 2 * k] = static_cast<uint8_t>(static_cast<uint16_t>(b.w[k]) >> 8);
    }
    setDword(50, 301);
    plc_reg[200] = 1000;
    plc_reg[201] = 0;
    plc_reg[0] = 1;
    load(pidSource(op, 1, "R50"));
    scan(0);
    ASSERT_EQ(scan(1000), -1);
    EXPECT_TRUE(bit(11, 0));
    EXPECT_EQ(plc_reg[202], 1000);
    auto word = [&](int k) { return static_cast<uint16_t>(bytes[301 + 2 * k] | bytes[302 + 2 * k] << 8); };
    EXPECT_EQ(word(PID_W_OUT), 1000);
    EXPECT_EQ(word(PID_W_FLAGS), PID_F_EXECUTED | (op == 524 ? PID_F_DEPENDENT : 0));
  }
  // An offset past the register file clears the rung and writes nothing.
  setDword(50, PLC_REG_BYTES - 31);
  plc_reg[202] = 77;
  ASSERT_EQ(scan(1000), -1);
  EXPECT_FALSE(bit(11, 0));
  EXPECT_EQ(plc_reg[202], 77);
}

TEST_P(PidLadder, TuneFormsCarryRequestOptionsAndTheFinishedBit) {
  for (unsigned op : {242u, 525u}) {
    SCOPED_TRACE(op);
    PID_Reset();
    std::memset(plc_reg, 0, 2 * 400);
    PidBlock b = block(1000, 1000);
    b.w[PID_W_OUT_HIGH] = 1000;
    b.w[PID_W_OUT_LOW] = 0;
    uint32_t blockWord = 100;
    std::string ref = "R100";
    if (op == 525) {
      setDword(50, 2 * 100);
      ref = "R50";
    }
    setBlock(blockWord, b);
    plc_reg[200] = 1000;
    plc_reg[0] = 1;
    plc_reg[10] = 0x8;  // tune request
    // Options token: high byte PI row 2, low byte OR-ed into the flags.
    load(pidSource(op, 2, ref, (1 << 1 | 2 << 3) << 8));
    scan(0);
    for (int16_t pv : kRun) {
      plc_reg[201] = static_cast<uint16_t>(pv);
      ASSERT_EQ(scan(1000), -1);
    }
    EXPECT_EQ(pid_at[2].stage, 7);
    EXPECT_EQ(plc_reg[100 + PID_W_GAIN], 29);
    EXPECT_FALSE(bit(10, 4));
    ASSERT_EQ(scan(1000), -1);
    EXPECT_TRUE(bit(10, 4));
    plc_reg[10] = 0;
    ASSERT_EQ(scan(1000), -1);
    EXPECT_FALSE(bit(10, 4));
    EXPECT_EQ(pid_at[2].stage, 0);
  }
}

TEST_P(PidLadder, TimeProportionedRungIsTheOnOffState) {
  PidBlock b = block(0, 0);
  b.w[PID_W_FLAGS] = PID_F_TIME_PROP;
  b.w[PID_W_OUT_HIGH] = 1000;
  b.w[PID_W_OUT_LOW] = 0;
  b.w[PID_W_CYCLE] = 1;
  setBlock(100, b);
  plc_reg[0] = 1;
  plc_reg[10] = 1;  // manual
  load(pidSource(240, 3));
  scan(0);
  plc_reg[111] = 300;  // 30 % of a 1 s cycle
  std::string trace;
  for (int k = 0; k < 12; ++k) {
    ASSERT_EQ(scan(1000), -1);
    trace += bit(11, 0) ? '#' : '-';
  }
  EXPECT_EQ(trace, "####------##");
}

}  // namespace

LADDER_BOTH_PATHS(PidLadder);
