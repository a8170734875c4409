// Date, time, runtime-control and diagnostic standard functions: stamps from
// the simulated wall clock in a fixed time zone, runtime information from the
// status record, safe trace formatting.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdlib>
#include <ctime>

#include "iec/t5_heap.h"
#include "iec/t5_vm.h"
#include "iec/target/t5_rtclk.h"
#include "lib_fixture.h"
#include "platform/platform.h"
#include "platform/plat_log.h"

namespace {

using namespace lib;

// Drives standard functions by number through the library fixture: a test stores operands by
// index, runs the function with call() and reads the result back, usually from the operand named
// first. The operand's type decides which area an index refers to, so the same index can serve for
// a BOOL and a DINT. Results also show up in shared state, namely the database flags, the status
// record, the message log and the captured error output. Clock and status values therefore have to
// be set before the call that reads them, and a lock set in a test stays in force for the calls
// after it.
class SysTest : public CetLibTest {
 protected:
  // Passes the selector in DINT 2 and returns DINT 1. The check on the return code does not abort,
  // so a failing selector still yields a value for the caller to compare.
  int32_t info(int32_t k) {
    setD(2, k);
    EXPECT_EQ(call(113, {1, 2}), 1u);
    return d(1);
  }
};

TEST_F(SysTest, DateAndTimeOfDayParts) {
  const struct {
    uint16_t fn;
    int32_t in, expect;
  } cases[] = {
      {122, static_cast<int32_t>(T5RtClk_DateOf(2024, 3, 5)), 2024},
      {121, static_cast<int32_t>(T5RtClk_DateOf(2024, 3, 5)), 3},
      {120, static_cast<int32_t>(T5RtClk_DateOf(2024, 3, 5)), 5},
      {122, static_cast<int32_t>(0xFFFF0101u), 65535},  // the year shifted as unsigned
      {124, 3723000, 2},
      {123, 3723000, 3},
      {126, 3723456, 456},
      {125, 90000000, 25},  // not reduced to a day first
      {125, 3723000, 1},
  };
  // 3723000 ms is 1 h 2 min 3 s, which gives the 1, 2 and 3 expected of functions 125, 124 and
  // 123; 90000000 ms is 25 h.
  for (auto c : cases) {
    setD(2, c.in);
    call(c.fn, {1, 2});
    EXPECT_EQ(d(1), c.expect) << c.fn << " " << c.in;
  }

  // 2024-03-07 22:30:15 UTC is 23:30:15 in the fixed zone (CET).
  setUtc(2024, 3, 7, 22, 30, 15);
  call(119, {1});
  EXPECT_EQ(v32(1), T5RtClk_DateOf(2024, 3, 7));
  call(118, {1});
  // The clock may run on between setUtc and the call, so the time of day is only held to a window
  // of ten seconds.
  EXPECT_GE(d(1), (23 * 3600 + 30 * 60 + 15) * 1000);
  EXPECT_LT(d(1), (23 * 3600 + 30 * 60 + 25) * 1000);
  setD(2, 2);
  call(63, {S1, 2});  // DAY_TIME: day name
  EXPECT_EQ(str(S1), "Thursday");
  setD(2, 0);
  call(63, {S1, 2});
  EXPECT_EQ(str(S1), "2024/03/07");
  setStr(S2, "%d.%m.%Y %H:%M");
  call(171, {S1, S2});  // DTFORMAT: local date and time
  EXPECT_EQ(str(S1), "07.03.2024 23:30");
  // Crossing midnight locally moves the date a day on.
  setUtc(2024, 3, 7, 23, 0, 5);
  // 23:00:05 UTC is 00:00:05 on the next day in the fixed zone.
  call(119, {1});
  EXPECT_EQ(v32(1), T5RtClk_DateOf(2024, 3, 8));
}

TEST_F(SysTest, RuntimeControl) {
  const uint16_t f = T5Db_Flags(pDB);
  set8(2, 0);
  EXPECT_EQ(call(136, {1, 2}), 1u);  // CYCLESTOP(FALSE)
  EXPECT_EQ(v8(1), 1);
  EXPECT_EQ(T5Db_Flags(pDB), f);
  // Both bits are set first so that the TRUE call has something to clear.
  T5Db_SetFlags(pDB, static_cast<uint16_t>(f | T5FLAG_RUN | T5FLAG_STEP));
  set8(2, 1);
  call(136, {1, 2});
  EXPECT_FALSE(T5Db_Flags(pDB) & (T5FLAG_RUN | T5FLAG_STEP));

  set8(2, 0);
  // Preset to 1 so that the 0 read afterwards proves the result was written.
  set8(1, 1);
  EXPECT_EQ(call(135, {1, 2}), 1u);  // FATALSTOP(FALSE)
  EXPECT_EQ(v8(1), 0);
  set8(2, 1);
  EXPECT_EQ(call(135, {1, 2}), 0u);
  EXPECT_EQ(pop().code, 0);  // no log entry

  set8(2, 0);
  // The flag has the opposite sense of the operand: FALSE sets T5FLAG_NOEA, TRUE clears it, and
  // the result follows the operand.
  call(156, {1, 2});  // ENABLEEVENTS(FALSE)
  EXPECT_TRUE(T5Db_Flags(pDB) & T5FLAG_NOEA);
  EXPECT_EQ(v8(1), 0);
  set8(2, 1);
  call(156, {1, 2});
  EXPECT_FALSE(T5Db_Flags(pDB) & T5FLAG_NOEA);
  EXPECT_EQ(v8(1), 1);
}

TEST_F(SysTest, RuntimeInformation) {
  uint8_t* st = status();
  UTIL_PutDword(st + T5ST_TRIGGER, 25000);
  UTIL_PutDword(st + T5ST_DURATION, 1999);
  UTIL_PutDword(st + T5ST_MAXDURATION, 7500);
  UTIL_PutDword(st + T5ST_CYCLES, 42);
  UTIL_PutDword(st + T5ST_SECONDS, 3600);
  UTIL_PutDword(st + T5ST_FLAGS2, 0x50);
  T5VMPrg_SetBreakpoint(pDB, 1, 4, T5BKP_BREAK);
  T5VMPrg_SetBreakpoint(pDB, 1, 8, T5BKP_TRACE);
  lock(3, 0x04);
  const struct {
    int32_t k, expect;
  } cases[] = {{0, 25000}, {1, 25},         {2, 1999}, {3, 1}, {4, 7500}, {5, 7}, {8, 42}, {13, 0},
               {16, 3600}, {17, 0x10},      {18, 0x40}, {19, 1}, {20, 1}, {21, 0}, {-1, 0},
               {15, static_cast<int32_t>(T5VM_GetTotalDBSize(pDB))}, {14, 0}};
  // Selectors 1, 3 and 5 give the values of 0, 2 and 4 divided by 1000 and truncated, so 1999
  // becomes 1 and 7500 becomes 7. Selectors 17 and 18 each pick one bit out of 0x50. The unknown
  // selector -1 reads as 0.
  for (auto c : cases) EXPECT_EQ(info(c.k), c.expect) << c.k;
  T5Db_SetFlags(pDB, T5Db_Flags(pDB) | T5FLAG_ERROR);
  EXPECT_EQ(info(13), 1);
}

TEST_F(SysTest, HeapFreeBytesOfAnApplicationWithAHeap) {
  // The heap size belongs to the application image, so the application is stopped and started
  // again with another one.
  t5img::StopApp();
  startLib([](t5img::App& a) { a.heap = 4096; });
  ASSERT_NE(T5Db_Heap(pDB), nullptr);
  int32_t free = info(14);
  EXPECT_GT(free, 0);
  EXPECT_EQ(free, T5Heap_GetFreeSpace(T5Db_Heap(pDB)));
}

TEST_F(SysTest, CsvOptions) {
  // Takes std::string rather than char pointers so that a text with an embedded NUL reaches setStr
  // in full length.
  auto setcsv = [&](const std::string& sep, const std::string& dp) {
    setStr(S1, sep);
    setStr(S2, dp);
    call(198, {1, S1, S2});
    return v8(1);
  };
  EXPECT_EQ(status()[T5ST_CSVSEP], ';');
  EXPECT_EQ(status()[T5ST_CSVDP], '.');
  // An empty text, two characters and a leading NUL are each refused with 0, and the separator
  // stays as it was.
  EXPECT_EQ(setcsv(";", ""), 0);
  EXPECT_EQ(setcsv(",,", "."), 0);
  EXPECT_EQ(setcsv(std::string("\0", 1), "."), 0);
  EXPECT_EQ(status()[T5ST_CSVSEP], ';');
  EXPECT_EQ(setcsv(",", ","), 1);
  EXPECT_EQ(status()[T5ST_CSVSEP], ',');
  EXPECT_EQ(status()[T5ST_CSVDP], ',');
  EXPECT_EQ(setcsv(std::string("\t\0x", 3), "."), 1);  // measured to the first NUL
  EXPECT_EQ(status()[T5ST_CSVSEP], '\t');
  lock(1, 0x01);
  // A value the function would not produce, so an untouched result can be told from a written one.
  set8(1, 7);
  setcsv("|", ".");
  EXPECT_EQ(v8(1), 7);
  EXPECT_EQ(status()[T5ST_CSVSEP], '\t');
}

TEST_F(SysTest, PrintfFillsIntegerConversionsOnly) {
  const struct {
    const char* format;
    int32_t values[4];
    const char* expect;
  } cases[] = {
      {"v=%d x=%04X u=%u c=%c", {-5, 255, -1, 'A'}, "v=-5 x=00FF u=4294967295 c=A"},
      {"%s %n %f %p", {1, 2, 3, 4}, "%s %n %f %p"},  // copied as text, no value taken
      {"%d %d %d %d %d", {1, 2, 3, 4}, "1 2 3 4 %d"},  // at most four values
      {"%hd %ld %+i %o %%", {0xFFFF, 1, 3, 8}, "-1 1 +3 10 %"},
      {"%5d|%-3x|%.3d", {1, 2, 3, 0}, "    1|2  |003"},
      {"%99999d", {1, 0, 0, 0}, "%99999d"},  // widths past three digits are text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    setStr(S1, c.format);
    // Four values are passed whatever the format uses; surplus ones are ignored.
    for (int i = 0; i < 4; ++i) setD(2 + i, c.values[i]);
    set8(1, 1);
    PLAT_LogResetState();
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(80, {1, S1, 2, 3, 4, 5}), 1u);
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string line = std::string("[iec] ") + c.expect + "\n";
    // Only the end of the output is compared, as other text may precede the line. The size check
    // comes first because the unsigned subtraction would wrap on a shorter output.
    EXPECT_TRUE(said.size() >= line.size() && said.compare(said.size() - line.size(), line.size(), line) == 0)
        << said;
    EXPECT_EQ(v8(1), 0);
  }
  lock(1, 0x01);
  setStr(S1, "locked");
  testing::internal::CaptureStderr();
  call(80, {1, S1, 2, 3, 4, 5});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SysTest, LogMessagePushesUntilTheLogIsFull) {
  for (int i = 0; i < 20; ++i) {
    // The code is cut to its low 16 bits: 0x70003 is logged as 3.
    setD(2, 0x70000 + i);
    setD(3, i);
    setD(4, 1000 + i);
    call(94, {1, 2, 3, 4});
    EXPECT_EQ(v8(1), 1);
  }
  // The sixteen oldest entries come out in order, so the last four pushes were dropped although
  // their calls also returned 1.
  for (int i = 0; i < 16; ++i) {
    Log l = pop();
    EXPECT_EQ(l.code, i);
    EXPECT_EQ(l.arg, i);
    EXPECT_EQ(l.arg32, 1000u + i);
  }
  EXPECT_EQ(pop().code, 0);
}

}  // namespace
