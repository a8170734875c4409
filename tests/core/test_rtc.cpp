// Clock, UTC, time zone and daylight saving.
#include <gtest/gtest.h>

#include <cstring>

#include "core/regs/plc_reg.h"
#include "core/services/rtc.h"
#include "core/services/timer.h"
#include "support/devroot.h"

namespace {

// Fixture for the clock tests. The tests below work on RtcRecord for local time and UtcRecord for
// UTC, and advance time by moving the simulated counter, not by waiting.
class RtcTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    RTCClose();
  }
  // Takes the date first, but the record is filled from seconds upward. The weekday is left at 0,
  // so it has to come from the code under test.
  static RtcRecord local(int y, int mo, int d, int h, int mi, int s = 0) {
    return RtcRecord{static_cast<uint16_t>(s), static_cast<uint16_t>(mi), static_cast<uint16_t>(h),
                     static_cast<uint16_t>(d), static_cast<uint16_t>(mo), static_cast<uint16_t>(y), 0};
  }
};

TEST_F(RtcTest, LocalToUtcAcrossMonthEnds) {
  struct Case {
    int year, expectDay;
  } cases[] = {{2026, 28}, {2028, 29}};
  // 1 March 00:30 in a zone 60 minutes ahead is 23:30 UTC on the last day of February, so the
  // expected day is 28 in 2026 and 29 in leap year 2028.
  for (const Case& c : cases) {
    RtcRecord l = local(c.year, 3, 1, 0, 30);
    UtcRecord u{};
    ASSERT_TRUE(SyncUtcWithRtc(&l, &u, 60, 0));
    EXPECT_EQ(u.month, 2);
    EXPECT_EQ(u.day, c.expectDay);
    EXPECT_EQ(u.hour, 23);
    EXPECT_EQ(u.minute, 30);
  }
  // Daylight saving takes another hour off.
  RtcRecord l = local(2026, 1, 1, 1, 15);
  UtcRecord u{};
  // 01:15 less 60 minutes for the zone and 60 for daylight saving is 23:15 on 31 December 2025, so
  // the borrow runs through day, month and year.
  SyncUtcWithRtc(&l, &u, 60, 1);
  EXPECT_EQ(u.year, 2025);
  EXPECT_EQ(u.day, 31);
  EXPECT_EQ(u.hour, 23);
}

TEST_F(RtcTest, UtcToLocalIntoTheNextYear) {
  UtcRecord u{0, 30, 23, 31, 12, 2026};
  RtcRecord l{};
  ASSERT_TRUE(SyncRtcWithUtc(&l, &u, 60, 0));
  EXPECT_EQ(l.year, 2027);
  EXPECT_EQ(l.month, 1);
  EXPECT_EQ(l.day, 1);
  EXPECT_EQ(l.hour, 0);
  EXPECT_EQ(l.minute, 30);
  // Weekdays in the record count from 1 for Sunday, one more than DayOfWeek returns.
  EXPECT_EQ(l.weekday, 6);  // Friday
  EXPECT_EQ(RTCTime.year, 2027);  // written to the clock
  EXPECT_EQ(RtcUpdated, 0);       // an adjustment, not a user set
}

TEST_F(RtcTest, UtcSecondsConversion) {
  // 94608000 is 1095 whole days, which ends on 31 December 1972 because that year has 366 days.
  // The 2500 ms carry 2 seconds into the record.
  uint32_t in[2] = {94608000u, 2500};
  UtcRecord u{};
  ASSERT_TRUE(UtcSet(in, &u));
  EXPECT_EQ(u.year, 1972);
  EXPECT_EQ(u.month, 12);
  EXPECT_EQ(u.day, 31);
  EXPECT_EQ(u.second, 2);
  EXPECT_EQ(in[1], 500u);  // the millisecond remainder stays in the argument
  uint32_t back[2];
  ASSERT_TRUE(UtcGet(&u, back));
  EXPECT_EQ(back[0], 94608002u);
  // UtcSet stops before 2038, whereas UtcGet below converts up to the last 32-bit second in 2106.
  uint32_t late[2] = {2145916800u, 0};  // 2038-01-01
  EXPECT_EQ(UtcSet(late, &u), 0);
  // Only times a 32-bit count of seconds since 1970 holds convert.
  struct Edge {
    uint16_t year, month, day, hour, minute, second;
    int ok;
    uint32_t seconds;
  } edges[] = {{1970, 1, 1, 0, 0, 0, 1, 0},          {1969, 12, 31, 23, 59, 59, 0, 0},
               {1900, 1, 1, 0, 0, 0, 0, 0},          {2106, 2, 7, 6, 28, 15, 1, 0xFFFFFFFFu},
               {2106, 2, 7, 6, 28, 16, 0, 0}};
  for (const Edge& e : edges) {
    UtcRecord r{};
    r.year = e.year;
    r.month = e.month;
    r.day = e.day;
    r.hour = e.hour;
    r.minute = e.minute;
    r.second = e.second;
    // Filled with 7 so that the expected 0 for 1970 proves the result was written.
    uint32_t out[2] = {7, 7};
    EXPECT_EQ(UtcGet(&r, out), e.ok) << e.year;
    if (e.ok) {
      EXPECT_EQ(out[0], e.seconds) << e.year;
    }
  }
}

TEST_F(RtcTest, ChecksOfRecords) {
  RtcRecord ok = local(2099, 12, 31, 23, 59, 59);
  EXPECT_TRUE(RtcCheck(&ok));
  RtcRecord y2100 = local(2100, 1, 1, 0, 0);
  EXPECT_FALSE(RtcCheck(&y2100));
  RtcRecord feb29 = local(2027, 2, 29, 0, 0);
  EXPECT_FALSE(RtcCheck(&feb29));
  UtcRecord u2037{0, 0, 0, 1, 1, 2037};
  EXPECT_FALSE(UtcCheck(&u2037, 0));
  // The same leap day passes with 1 and fails with 0, so the second argument decides which years
  // are accepted.
  UtcRecord u2036{0, 0, 0, 29, 2, 2036};
  EXPECT_TRUE(UtcCheck(&u2036, 1));
  EXPECT_FALSE(UtcCheck(&u2036, 0));
  EXPECT_EQ(DayOfWeek(2026, 12, 12), 6);  // Saturday
  EXPECT_EQ(CheckLeap(1900), 0);
  EXPECT_EQ(CheckLeap(2000), 1);
}

TEST_F(RtcTest, SoftwareClockAdvancesWithTheCounter) {
  RtcRecord set = local(2026, 12, 31, 23, 59, 58);
  ASSERT_TRUE(RtcSet(&set));
  EXPECT_EQ(RtcUpdated, 1);
  RtcRecord r;
  ASSERT_TRUE(RTCRead(&r));
  // Restarts the interval at the current count, so that the next 10000 counts make exactly one
  // second.
  LastTickRTC = FPGA_GetFrt();
  advanceCounts(10000);
  RTCRead(&r);
  EXPECT_EQ(r.second, 59);
  advanceCounts(10000);
  RtcGet(&r);
  EXPECT_EQ(r.year, 2027);
  EXPECT_EQ(r.month, 1);
  EXPECT_EQ(r.day, 1);
  EXPECT_EQ(r.second, 0);
  EXPECT_EQ(r.weekday, 6);
}

TEST_F(RtcTest, DaylightSavingShiftsOnceEachWay) {
  RtcRecord set = local(2026, 6, 1, 10, 0);
  ASSERT_TRUE(RtcSet(&set));
  RtcRecord r;
  plc_reg[REGW_DST] = 1;
  RTCRead(&r);
  EXPECT_EQ(r.hour, 11);
  // Repeated reads under an unchanged setting must not shift again: 10, 11, 11, then 10, 10.
  RTCRead(&r);
  EXPECT_EQ(r.hour, 11);
  plc_reg[REGW_DST] = 0;
  RTCRead(&r);
  EXPECT_EQ(r.hour, 10);
  RTCRead(&r);
  EXPECT_EQ(r.hour, 10);
}

TEST_F(RtcTest, UtcTicksAndCarries) {
  // Points at the live UTC words, so the test can place the time directly. UtcUpdate must advance
  // these as well as fill the caller's copy.
  UtcRecord* u = Rtc_UtcWords();
  *u = UtcRecord{59, 59, 23, 28, 2, 2028};
  LastTickUTC = FPGA_GetFrt();
  advanceCounts(10000);
  UtcRecord out{};
  UtcUpdate(&out);
  EXPECT_EQ(out.day, 29);  // leap year
  EXPECT_EQ(out.hour, 0);
  EXPECT_EQ(u->day, 29);
}

}  // namespace
