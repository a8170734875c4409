// IEC signal-processing and curve blocks at their numeric edges, run by the
// real `panel` on the manual clock: NaN and infinite inputs written by the
// programming protocol while the application runs, outputs read by IEC
// address after the controller has run cycles with them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"

namespace {

constexpr uint64_t kMs = 1000000;  // nanoseconds
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// 32-bit variables (REAL unless said).
enum : uint16_t {
  kAvgX = 1, kAvgN, kAvgOut,                          // AVERAGE (N DINT)
  kHysX, kHysBand, kHysFactor, kHysY,                 // HYSTERACC
  kRampTarget, kRampRise, kRampFall, kRampOut,        // RAMP
  kSurfX, kSurfY, kXAxis, kYAxis = kXAxis + 2, kZTable = kYAxis + 2,
  kSurfZ = kZTable + 4, kSurfErr,                     // SURFLIN (ERR DINT)
  kSigNumber, kSigValue,                              // SIGPLAY (SIGNAL DINT)
  kOne, kCycles,                                      // DINT: the cycle counter
  kCount32
};
// 8-bit variables.
enum : uint16_t { kAvgRun = 1, kRampReset, kSurfOk, kSigRun, kSigReset, kSigEnd };
// TIME variables (area 5 of the register map).
constexpr uint32_t kTimeMap = 5;
enum : uint16_t { kRampBase = 1, kSigPeriod, kSigPosition };

// A stored signal whose last point lies 300 ms short of 2^32 ms.
constexpr uint32_t kLongSignal = 0xFFFFFFFFu - 300;

uint32_t F(float f) { return std::bit_cast<uint32_t>(f); }

class SignalEdgeE2E : public IecPanelE2E {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  // Starts the application on the manual clock, then holds the clock: only
  // step() moves it from here on.
  void start() {
    t5img::App app;
    for (int k = 0; k < 6; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 8;
    app.alloc[t5img::A32] = app.init[t5img::A32] = app.decl[t5img::A32] = kCount32;
    app.init32 = {{kAvgN, 4},           {kHysX, F(2)},        {kHysBand, F(1)},     {kHysFactor, F(2)},
                  {kRampTarget, F(kNaN)}, {kRampRise, F(1)},  {kRampFall, F(1)},    {kSurfX, F(kNaN)},
                  {kSurfY, F(0.5f)},    {kXAxis, F(0)},       {kXAxis + 1, F(1)},   {kYAxis, F(0)},
                  {kYAxis + 1, F(1)},   {kZTable, F(0)},      {kZTable + 1, F(10)}, {kZTable + 2, F(20)},
                  {kZTable + 3, F(30)}, {kOne, 1},      {kSigNumber, 1}};
    app.init8 = {{kSigRun, 1}};
    app.initTime = {{kRampBase, 1000}};  // RAMP's base: amounts per second
    app.signals = t5img::Signals({{{0, 0.0f}, {kLongSignal, 1.0f}}});
    app.classes = {{1, "AVERAGE"}, {2, "HYSTERACC"}, {3, "RAMP"}, {4, "SURFLIN"}, {5, "SIGPLAY"}};
    app.instances = {{1}, {2}, {3}, {4}, {5}};
    app.programs = {{{287, 1, 4, kAvgRun, kAvgX, kAvgN, kAvgOut,
                      287, 2, 4, kHysX, kHysBand, kHysFactor, kHysY,
                      287, 3, 6, kRampTarget, kRampRise, kRampFall, kRampBase, kRampReset, kRampOut,
                      287, 4, 11, kSurfX, kSurfY, kXAxis, 2, kYAxis, 2, kZTable, 4, kSurfZ, kSurfOk, kSurfErr,
                      287, 5, 7, kSigRun, kSigNumber, kSigReset, kSigPeriod, kSigEnd, kSigValue, kSigPosition,
                      8, kCycles, kCycles, kOne,  // DINT cycles := cycles + 1
                      68}}};
    PanelProcess::Options o;
    o.manualClock = true;
    ASSERT_NO_FATAL_FAILURE(startWith(app, kNoIo, o));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(t5img::A32, kCycles, 32) > 2; })) << panel_->output();
    clock_->halt();
    settle();
  }
  // Waits until the controller has run whole cycles with what was written.
  void settle() {
    const int64_t from = read(t5img::A32, kCycles, 32);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(t5img::A32, kCycles, 32) >= from + 3; }))
        << "the application stopped cycling\n" << panel_->output();
  }
  void step(uint64_t ms) {
    panel_->advanceClock(ms * kMs);
    settle();
  }
  float real(uint16_t index) { return std::bit_cast<float>(static_cast<uint32_t>(read(t5img::A32, index, 32))); }
  void setReal(uint16_t index, float v) {
    const uint32_t b = F(v);
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(t5img::A32, index), 32,
                                     {static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8),
                                      static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 24)}),
              pclient::ACK);
    settle();
  }
  void setBool(uint16_t index, bool v) {
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(t5img::A8, index), 8, {static_cast<uint8_t>(v)}), pclient::ACK);
    settle();
  }
};

// A NaN or an infinite sample makes the moving average NaN or infinite while
// it is in the window, and no longer once four later samples have pushed it
// out: the average is that of the numbers in the window again.
TEST_F(SignalEdgeE2E, MovingAverageRecoversOnceABadSampleLeavesTheWindow) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(setReal(kAvgX, 2));
  ASSERT_NO_FATAL_FAILURE(setBool(kAvgRun, true));  // the window of 4 was taken while RUN was FALSE
  ASSERT_TRUE(PanelProcess::waitFor([&] { return real(kAvgOut) == 2.0f; })) << real(kAvgOut);
  struct Case {
    float bad, next;
  };
  for (const Case& c : {Case{kNaN, 3}, Case{kInf, 5}, Case{-kInf, 7}, Case{kNaN, -1}}) {
    SCOPED_TRACE(c.bad);
    ASSERT_NO_FATAL_FAILURE(setReal(kAvgX, c.bad));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return !std::isfinite(real(kAvgOut)); })) << real(kAvgOut);
    ASSERT_NO_FATAL_FAILURE(setReal(kAvgX, c.next));
    // Every cycle takes a sample: cycles keep running, so the bad one leaves.
    EXPECT_TRUE(PanelProcess::waitFor([&] { return real(kAvgOut) == c.next; }, 10)) << real(kAvgOut);
  }
}

// HYSTERACC after a NaN input: the next number is followed at once, and a
// small lasting deviation after it is followed once its integral reaches
// band x factor (1 x 2: a deviation of 0.5 for more than 4 s).
TEST_F(SignalEdgeE2E, AccumulatingHysteresisFollowsAgainAfterANaN) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(real(kHysY), 2.0f);
  ASSERT_NO_FATAL_FAILURE(setReal(kHysX, kNaN));
  ASSERT_NO_FATAL_FAILURE(setReal(kHysX, 2.5f));
  EXPECT_EQ(real(kHysY), 2.5f) << "the number after a NaN is taken at once";
  ASSERT_NO_FATAL_FAILURE(setReal(kHysX, 3.0f));
  ASSERT_NO_FATAL_FAILURE(step(3000));
  EXPECT_EQ(real(kHysY), 2.5f) << "1.5 deviation-seconds are below the band";
  ASSERT_NO_FATAL_FAILURE(step(2000));
  EXPECT_EQ(real(kHysY), 3.0f) << "2.5 deviation-seconds pass band x factor";
}

// A ramp that started on a NaN target takes the next target at once, then
// ramps by its rate on the clock.
TEST_F(SignalEdgeE2E, RampStartedOnANaNTargetTakesTheNextTarget) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(std::isnan(real(kRampOut))) << real(kRampOut);
  ASSERT_NO_FATAL_FAILURE(setReal(kRampTarget, 10));
  EXPECT_EQ(real(kRampOut), 10.0f);
  ASSERT_NO_FATAL_FAILURE(setReal(kRampTarget, 12));
  EXPECT_EQ(real(kRampOut), 10.0f) << "no time has passed";
  ASSERT_NO_FATAL_FAILURE(step(1000));
  EXPECT_EQ(real(kRampOut), 11.0f);
  ASSERT_NO_FATAL_FAILURE(step(5000));
  EXPECT_EQ(real(kRampOut), 12.0f) << "no overshoot";
}

// SURFLIN with a NaN coordinate reports it outside its axis (ERR 4 for X, 5
// for Y, OK FALSE) and interpolates at the axis's end, never OK with a NaN.
TEST_F(SignalEdgeE2E, SurfaceReportsANaNCoordinateOutsideItsAxis) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    float x, y, z;
    int err;
  };
  // 2 x 2 table 0, 10 / 20, 30 over axes 0..1.
  for (const Case& c : {Case{kNaN, 0.5f, 25, 4}, Case{0.5f, kNaN, 20, 5}, Case{kNaN, kNaN, 30, 4},
                        Case{0.5f, 0.5f, 15, 0}}) {
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
    ASSERT_NO_FATAL_FAILURE(setReal(kSurfX, c.x));
    ASSERT_NO_FATAL_FAILURE(setReal(kSurfY, c.y));
    EXPECT_EQ(read(t5img::A32, kSurfErr, 32), c.err);
    EXPECT_EQ(read(t5img::A8, kSurfOk, 8), c.err == 0 ? 1 : 0);
    EXPECT_EQ(real(kSurfZ), c.z);
  }
}

// SIGPLAY on a signal almost 2^32 ms long, played by steps of nearly a day
// on the clock: the position grows to the end and the play ends there; it
// never wraps back to the signal's start.
TEST_F(SignalEdgeE2E, AStoredSignalNear32BitsLongEndsInsteadOfWrapping) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr uint32_t kStep = 86000000;  // ms, below a day of the runtime's clock
  uint32_t last = static_cast<uint32_t>(read(kTimeMap, kSigPosition, 32));
  int steps = 0;
  for (; steps < 60 && read(t5img::A8, kSigEnd, 8) == 0; ++steps) {
    ASSERT_NO_FATAL_FAILURE(step(kStep));
    const uint32_t position = static_cast<uint32_t>(read(kTimeMap, kSigPosition, 32));
    ASSERT_GE(position, last) << "after step " << steps + 1;
    last = position;
  }
  EXPECT_EQ(read(t5img::A8, kSigEnd, 8), 1) << "after " << steps << " steps";
  EXPECT_EQ(static_cast<uint32_t>(read(kTimeMap, kSigPosition, 32)), kLongSignal);
  EXPECT_EQ(real(kSigValue), 1.0f);
}

}  // namespace
