// IEC cycle and hosting: programs and tasks per cycle, start and end tasks,
// the clocks, the cycle time, and one cycle per controller scan.
#include <gtest/gtest.h>

#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "iec/corvane_bind.h"
#include "iec/t5_log.h"
#include "iec/t5_tic.h"
#include "iec/t5_vm.h"
#include "iec_fixture.h"
#include "platform/platform.h"
#include "platform/plat_log.h"

namespace {

using Code = std::vector<uint16_t>;

// v1 := v1 x 10 + digit (DINT 2 holds 10, DINT 3 + d holds d).
Code digit(uint16_t d) { return {4, 1, 1, 2, 8, 1, 1, static_cast<uint16_t>(3 + d), 68}; }

// The programs built here append a digit to DINT 1, so its decimal value records which programs
// ran and in what order.
class CycleTest : public IecTest {
 protected:
  // Programs are numbered from 1 in the order given, and task lists refer to them by that number.
  static t5img::App app(std::vector<Code> programs, std::vector<t5img::Task> tasks) {
    t5img::App a;
    for (int k = 0; k < 6; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 8;
    a.tasks = std::move(tasks);
    a.programs.clear();
    for (auto& c : programs) a.programs.push_back({c});
    // The constants digit() relies on: DINT 2 is the factor 10, and DINT 4, 5 and 6 hold 1, 2 and
    // 3. DINT 1 has no initial value and starts at 0.
    a.init32 = {{2, 10}, {4, 1}, {5, 2}, {6, 3}};
    return a;
  }
  uint32_t v32(uint32_t i) { return UTIL_GetDword(T5Db_Table(pDB, T5TB_DATA32) + 4 * i); }
  uint8_t* status() { return T5Db_Table(pDB, T5TB_STATUS); }
  // Combines whole seconds and the remaining milliseconds, widened before the multiplication so
  // that it cannot overflow 32 bits.
  uint64_t elapsedMs() {
    return uint64_t{UTIL_GetDword(status() + T5ST_SECONDS)} * 1000 + UTIL_GetDword(status() + T5ST_MSREMAIN);
  }
};

TEST_F(CycleTest, ProgramsRunInNumberOrderWithoutTasksAndInListOrderWithThem) {
  start(app({digit(1), digit(2), digit(3)}, {}));
  T5VM_Cycle(pCode, pDB, 1000);
  // 0 x 10 + 1, then 1 x 10 + 2, then 12 x 10 + 3.
  EXPECT_EQ(v32(1), 123u);
  t5img::StopApp();

  start(app({digit(1), digit(2), digit(3)}, {{"Main", {3, 1}}}));
  T5VM_Cycle(pCode, pDB, 1000);
  EXPECT_EQ(v32(1), 31u);  // only the cyclic task's list
  EXPECT_EQ(UTIL_GetDword(status() + T5ST_CYCLES), 1u);
}

TEST_F(CycleTest, StartTaskOnceAfterColdStartEndTaskAtStop) {
  start(app({digit(1), digit(2), digit(3)}, {{"Main", {1}}, {"@@B", {2}}, {"@@E", {3}}}));
  T5VM_Cycle(pCode, pDB, 1000);
  T5VM_Cycle(pCode, pDB, 1010);
  // The first cycle runs program 2 and then 1, giving 21; the second runs only program 1 and makes
  // it 211.
  EXPECT_EQ(v32(1), 211u);  // "@@B" before the first cyclic run only
  T5Def_Stop(pCode, pDB, nullptr, "/mnt/cfg/t5.ret", "t5");
  // The end task appends its 3 during the stop. The database is still readable after T5Def_Stop,
  // so releasing it is a separate step.
  EXPECT_EQ(v32(1), 2113u);
}

TEST_F(CycleTest, ClocksAdvanceAcrossMidnight) {
  start(app({digit(1)}, {}));
  T5VM_Cycle(pCode, pDB, 86399990);
  uint64_t before = elapsedMs();
  T5VM_Cycle(pCode, pDB, 10);
  // 10 ms up to 86400000 and 10 ms after it. Plain subtraction of the two times of day would have
  // gone negative.
  EXPECT_EQ(elapsedMs() - before, 20u);
  EXPECT_EQ(UTIL_GetDword(status() + T5ST_CURTIME), 10u);
}

TEST_F(CycleTest, CycleTimeRecordsOverrunsWithLog30) {
  start(app({digit(1)}, {}));  // setting 100,000 us
  EXPECT_EQ(T5VM_RegisterCycleTime(pDB, 30000), 70000u);
  // Returns the microseconds left until the next multiple of the setting: 250000 is past two
  // periods, and the third ends at 300000.
  EXPECT_EQ(T5VM_RegisterCycleTime(pDB, 250000), 50000u);
  EXPECT_EQ(T5VM_RegisterCycleTime(pDB, 1000), 99000u);
  EXPECT_EQ(UTIL_GetDword(status() + T5ST_OVERFLOW), 1u);
  // The longest duration survives the shorter cycle after it, while the duration field follows the
  // latest one.
  EXPECT_EQ(UTIL_GetDword(status() + T5ST_MAXDURATION), 250000u);
  EXPECT_EQ(UTIL_GetDword(status() + T5ST_DURATION), 1000u);
  uint16_t code = 0, arg = 0;
  uint32_t arg32 = 0;
  ASSERT_TRUE(T5VMLog_Pop(pDB, &code, &arg, &arg32));
  EXPECT_EQ(code, T5LOG_CYCLEOVER);
  // Three durations were registered and one overran, so the log holds a single entry.
  EXPECT_FALSE(T5VMLog_Pop(pDB, &code, &arg, &arg32));
}

TEST_F(CycleTest, ErrorStopEndsTheCyclesAndPauseModeHoldsThem) {
  start(app({digit(1)}, {}));
  T5VM_SetPauseMode(pDB, 1);
  EXPECT_EQ(T5VM_Cycle(pCode, pDB, 1000), 0);
  EXPECT_EQ(v32(1), 0u);
  T5VM_SetPauseMode(pDB, 0);
  T5VM_Cycle(pCode, pDB, 1010);
  // One run, not two: the cycle skipped during the pause is not made up for.
  EXPECT_EQ(v32(1), 1u);
  T5Db_SetFlags(pDB, T5Db_Flags(pDB) | T5FLAG_STOPREQ);
  // The request takes effect at the next cycle, which returns 1 and sets the error flag without
  // running the programs.
  EXPECT_EQ(T5VM_Cycle(pCode, pDB, 1020), 1);
  EXPECT_TRUE(T5Db_Flags(pDB) & T5FLAG_ERROR);
  EXPECT_EQ(v32(1), 1u);
}

// ---- hosting: one cycle per _VMThread on the monotonic clock ----

TEST_F(CycleTest, VmThreadRunsOneCyclePerCallAndClearsFirstScanSignals) {
  start(app({digit(1)}, {}));
  iVmAlive = T5VM_ALIVE;
  SysBitSet(1, true);
  SysBitSet(9, false);
  SysBitSet(10, true);
  PLAT_LogResetState();
  testing::internal::CaptureStderr();
  _VMThread(nullptr);  // first cycle after the cold start keeps them, and reports bits 10 and 9
  const std::string said = testing::internal::GetCapturedStderr();
  size_t at = said.find("[iec] _VMThread\n");
  size_t resume = said.find("[iec] s_reg(res_scn) is 1\n");
  size_t suspend = said.find("[iec] s_reg(sus_scn) is 0\n");
  // The npos tests are needed because npos is the largest size_t: a missing message would
  // otherwise still satisfy the order comparison.
  EXPECT_TRUE(at != std::string::npos && resume != std::string::npos && suspend != std::string::npos &&
              at < resume && resume < suspend)
      << said;
  EXPECT_EQ(v32(1), 1u);
  EXPECT_TRUE(SysBit(1));
  EXPECT_TRUE(SysBit(10));
  // Advances the clock by 20 ms without waiting.
  PLAT_ClockAdvanceNs(20'000'000);
  _VMThread(nullptr);
  // 1 x 10 + 1: exactly one more run. Bits 1 and 10, kept through the first cycle, are cleared by
  // this one.
  EXPECT_EQ(v32(1), 11u);
  EXPECT_FALSE(SysBit(1));
  EXPECT_FALSE(SysBit(10));
  EXPECT_EQ(UTIL_GetDword(status() + T5ST_CURTIME), _GetTickCount());

  ASSERT_EQ(_Stop(), 0);
  // _Stop only asks for the end. The next _VMThread call carries it out and moves the state to
  // T5VM_DEAD.
  EXPECT_EQ(iVmAlive, T5VM_STOPPING);
  _VMThread(nullptr);
  EXPECT_EQ(iVmAlive, T5VM_DEAD);
}

TEST_F(CycleTest, TickCountIsMonotonicModuloOneDay) {
  // One day and 1234 ms in nanoseconds; the 64-bit type is needed because the product is far
  // beyond 32 bits.
  PLAT_ClockSetNs(uint64_t{86400000 + 1234} * 1'000'000);
  EXPECT_EQ(_GetTickCount(), 1234u);
}

}  // namespace
