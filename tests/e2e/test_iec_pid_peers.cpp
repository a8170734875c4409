// The IEC PID run blocks in the real `panel` on the manual clock: a loop
// steps by its sample time on the clock, and its first step counts from the
// block's first call, not from the controller's start or the loop's last
// step in an earlier run.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "iec_download.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/t5_image.h"

namespace {

enum : uint16_t { ADD_DINT = 8, JUMP_IFNOT = 66, RET = 68, CALL_FB = 287 };

// Variables: BOOL 1 runs the loop, BOOL 2..4 MAN, UP, DOWN; INT 1 SP, INT 2
// PV, INT 3 OUT, INT 10..25 the PID block; DINT 1 counts the cycles (DINT 2
// holds 1).
class IecPidE2E : public IecPanelE2E {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  static t5img::App App() {
    t5img::App app;
    for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 32;
    app.cycleTime = 10000;
    // Sample 10 x 10 ms, gain 1.00, integral setting 32 (about 3 a sample
    // for this error), output 0 .. 30000; set point 1000, process value 0.
    app.init16 = {{1, 1000}, {2, 0}, {10, 10}, {13, 100}, {15, 32}, {17, 30000}, {18, 0}};
    app.init32 = {{2, 1}};
    app.classes = {{1, "PID_IND"}};
    app.instances = {{1}};
    app.programs = {{{JUMP_IFNOT, 1, 22,                                  // BOOL 1 FALSE: past the loop
                      CALL_FB, 1, 8, 10, 16, 1, 2, 2, 3, 4, 3,            // PID_IND -> INT 3
                      ADD_DINT, 1, 1, 2, RET}}};
    return app;
  }
  int64_t cycles() { return read(t5img::A32, 1, 32); }
  void settle() {
    const int64_t from = cycles();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() >= from + 3; }, 30))
        << "the application stopped cycling\n" << panel_->output();
  }
  void startHeld() {
    PanelProcess::Options o;
    o.manualClock = true;
    ASSERT_NO_FATAL_FAILURE(startWith(App(), kNoIo, o));
    clock_->halt();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() > 3; }, 30)) << panel_->output();
  }
  void step(uint64_t ms) {
    panel_->advanceClock(ms * 1000000);
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  void setBool(uint16_t i, bool v) {
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(t5img::A8, i), 8, {static_cast<uint8_t>(v)}), pclient::ACK);
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  int64_t out() { return read(t5img::A16, 3, 16); }
};

// The controller ran an hour before the program first calls its loop: the
// first step measures its 100 ms from that call, so the output is the
// proportional 1000 and the integral of 100 ms, not of an hour (which drives
// the output to its upper limit at once).
TEST_F(IecPidE2E, TheFirstStepCountsFromTheBlocksFirstCall) {
  ASSERT_NO_FATAL_FAILURE(startHeld());
  ASSERT_NO_FATAL_FAILURE(step(3600000));
  ASSERT_NO_FATAL_FAILURE(setBool(1, true));
  ASSERT_NO_FATAL_FAILURE(step(100));
  const int64_t first = out();
  EXPECT_GE(first, 1000);
  EXPECT_LT(first, 1010) << "the integral of an hour";
  // Cycles without clock steps change nothing; each sample adds its share.
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(out(), first);
  ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_GT(out(), first);
  EXPECT_LT(out(), first + 10);
}

}  // namespace
