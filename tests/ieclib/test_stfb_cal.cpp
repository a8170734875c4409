// Calendar and step blocks: alarms at a date and time with wildcards on the
// simulated wall clock (fixed time zone), periods on the cycle clock, step
// states and durations.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdlib>
#include <ctime>

#include "lib_fixture.h"
#include "platform/platform.h"

namespace {

using namespace lib;

constexpr uint32_t kHour = 3600000;

class CalendarTest : public CetLibTest {
 protected:
  // The wall clock at a local (winter, UTC+1) date and time.
  static void setLocal(int y, int mo, int d, int h, int mi, int s) { setUtc(y, mo, d, h, mi, s, 3600); }
  // DTAT: YEAR, MONTH, DAY (DINT 1-3), TIME OF DAY (TIME 1), RESET (bool 1); PULSE, DONE (bool 2, 3).
  int dtat(Inst& in, bool reset = false) {
    set8(1, reset);
    run(in, {1, 2, 3, 1, 1, 2, 3});
    return v8(2) * 10 + v8(3);
  }
  void target(int32_t y, int32_t m, int32_t d, uint32_t time) {
    setD(1, y);
    setD(2, m);
    setD(3, d);
    setT(1, time);
  }
};

TEST_F(CalendarTest, AlarmAtAnyDayAtATime) {
  target(0, 0, 0, 8 * kHour);
  Inst at = make(T5stfb_DTAT);
  setLocal(2024, 1, 10, 7, 59, 0);
  EXPECT_EQ(dtat(at), 0);  // arming call
  EXPECT_EQ(dtat(at), 0);
  setLocal(2024, 1, 10, 8, 0, 30);
  EXPECT_EQ(dtat(at), 11);  // the pulse, once
  EXPECT_EQ(dtat(at), 1);
  setLocal(2024, 1, 11, 9, 0, 0);
  EXPECT_EQ(dtat(at), 1);  // done until RESET
  EXPECT_EQ(dtat(at, true), 0);
  EXPECT_EQ(dtat(at), 11);  // re-armed after the time: fires at once
}

TEST_F(CalendarTest, AlarmOnAMonthAndDayOfEveryYear) {
  target(0, 12, 24, 18 * kHour);
  Inst at = make(T5stfb_DTAT);
  setLocal(2023, 12, 23, 20, 0, 0);
  EXPECT_EQ(dtat(at), 0);
  EXPECT_EQ(dtat(at), 0);
  setLocal(2023, 12, 24, 17, 59, 0);
  EXPECT_EQ(dtat(at), 0);
  setLocal(2023, 12, 24, 18, 0, 1);
  EXPECT_EQ(dtat(at), 11);
  // Armed later in the year: any later day fires once the time is reached.
  Inst late = make(T5stfb_DTAT);
  setLocal(2023, 12, 30, 10, 0, 0);
  EXPECT_EQ(dtat(late), 0);
  EXPECT_EQ(dtat(late), 0);
  setLocal(2023, 12, 30, 18, 30, 0);
  EXPECT_EQ(dtat(late), 11);
  // A full date: not before it.
  target(2024, 2, 1, 0);
  Inst full = make(T5stfb_DTAT);
  setLocal(2024, 1, 31, 23, 59, 0);
  EXPECT_EQ(dtat(full), 0);
  EXPECT_EQ(dtat(full), 0);
  setLocal(2024, 2, 1, 0, 0, 1);
  EXPECT_EQ(dtat(full), 11);
}

TEST_F(CalendarTest, ClockReadingLocalAndUtc) {
  setLocal(2024, 1, 1, 0, 30, 15);  // 2023-12-31 23:30:15 UTC
  Inst dt = make(T5stfb_DTCURDATETIME);
  set8(1, 1);
  set8(2, 1);
  run(dt, {1, 1, 2, 3, 4, 5, 6, 7, 1, 2});
  EXPECT_EQ(d(1), 2024);
  EXPECT_EQ(d(2), 1);
  EXPECT_EQ(d(3), 1);
  EXPECT_EQ(d(4), 0);
  EXPECT_EQ(d(5), 30);
  EXPECT_EQ(d(6), 15);
  EXPECT_EQ(v8(2), 0);  // DAYLIGHT always FALSE
  EXPECT_EQ(vt(1) / 1000, 30u * 60 + 15);
  set8(1, 0);
  run(dt, {1, 1, 2, 3, 4, 5, 6, 7, 1, 2});
  EXPECT_EQ(d(1), 2023);
  EXPECT_EQ(d(3), 31);
  EXPECT_EQ(d(4), 23);
}

TEST_F(CalendarTest, EveryDaysAndTime) {
  Inst ev = make(T5stfb_DTEVERY);
  setD(1, 0);
  setT(1, kHour);
  std::vector<uint32_t> fired;
  // Every 10 minutes for 3.5 hours, across midnight.
  const uint32_t start = 22 * kHour;
  for (uint32_t t = 0; t <= 210 * 60000; t += 600000) {
    setNow((start + t) % 86400000);
    set8(1, 1);
    run(ev, {1, 1, 1, 2});
    if (v8(2)) fired.push_back(t / 60000);
  }
  // The pulse call does not re-base: its time counts in the next period.
  EXPECT_EQ(fired, (std::vector<uint32_t>{0, 60, 120, 180}));  // 120 is midnight exactly
  set8(1, 0);
  run(ev, {1, 1, 1, 2});
  EXPECT_EQ(v8(2), 0);
}

TEST_F(CalendarTest, StepStatesAndDuration) {
  Inst step = make(T5stfb_ISFCSTEP);
  auto call = [&](uint32_t now, int32_t command) {
    setNow(now);
    setD(1, command);
    run(step, {1, 1, 1, 2, 3, 4});
    return std::string{} + (v8(1) ? "A" : "") + (v8(2) ? "F" : "") + (v8(3) ? "N" : "") + (v8(4) ? "L" : "");
  };
  EXPECT_EQ(call(1000, 1), "FN");
  EXPECT_EQ(call(1100, 1), "AN");
  EXPECT_EQ(vt(1), 100u);
  EXPECT_EQ(call(1300, 5), "AN");  // other commands keep an active step running
  EXPECT_EQ(vt(1), 300u);
  EXPECT_EQ(call(1400, 2), "AN");  // 2: nothing, the clock not touched
  EXPECT_EQ(call(1500, 5), "AN");
  EXPECT_EQ(vt(1), 500u);
  EXPECT_EQ(call(1600, 0), "L");
  EXPECT_EQ(call(1700, 0), "");
  EXPECT_EQ(call(1800, 1), "FN");
  EXPECT_EQ(vt(1), 0u);

  Inst init = make(T5stfb_ISFCINITSTEP);
  setNow(5000);
  setD(1, 2);
  run(init, {1, 1, 1, 2, 3, 4});
  EXPECT_EQ(v8(2), 1);  // FIRST without any COMMAND 1
  setD(1, 5);
  run(init, {1, 1, 1, 2, 3, 4});
  EXPECT_EQ(v8(1), 1);  // then active

  // The duration of an active step stops at one day.
  Inst longStep = make(T5stfb_ISFCSTEP);
  setD(1, 1);
  for (uint32_t k = 0; k < 30; ++k) {
    setNow((k * 4000000) % 86400000);
    run(longStep, {1, 1, 1, 2, 3, 4});
  }
  EXPECT_EQ(vt(1), 86400000u);
}

}  // namespace
