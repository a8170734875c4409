// Character timers: allocation, periods, expiry, the 8-count floor and the
// monotonic time base.
#include <gtest/gtest.h>

#include <sys/time.h>

#include "devices/char_timer.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

int g_fired[RCT_TIMERS + 1];
void fired1() { ++g_fired[1]; }
void fired2() { ++g_fired[2]; }

class CharTimerTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    RCT_Init();
    for (int& f : g_fired) f = 0;
  }
  // A service `counts` counts from now leaves the callback counted in `fired`
  // alone; the service one count later runs it once.
  void expectExpiryAfter(uint64_t counts, const int& fired) {
    const int before = fired;
    advanceCounts(counts);
    RctISR();
    EXPECT_EQ(fired, before) << "expired early";
    advanceCounts(1);
    RctISR();
    EXPECT_EQ(fired, before + 1);
  }
};

TEST_F(CharTimerTest, AtMostFiveLowestFreeFirst) {
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(RCT_Allocate(fired1), i);
  EXPECT_EQ(RCT_Allocate(fired1), 0);
  RCT_Release(4);
  RCT_Release(2);
  EXPECT_EQ(RCT_Allocate(fired2), 2);
  EXPECT_EQ(RCT_Allocate(fired2), 4);
  // Handles outside 1..5 (0 from a failed allocation among them) are ignored.
  for (int h : {0, 6, -1}) {
    RCT_Set(h, 1000, 3);
    RCT_Start(h);
    RCT_Stop(h);
    RCT_Release(h);
  }
  for (const RctTimer& t : tmr) EXPECT_EQ(t.state, 1);
}

TEST_F(CharTimerTest, PeriodsPerBaudIndexAndMode) {
  int h = RCT_Allocate(fired1);
  const uint32_t byIndex[13] = {1500, 1500, 1500, 1500, 1500, 266, 266,
                                266,  266,  266,  266,  266,  267};
  for (uint32_t i = 0; i < 13; ++i) {
    RCT_Set(h, i, 1);
    EXPECT_EQ(tmr[h - 1].period, byIndex[i]) << "baud index " << i;
    EXPECT_EQ(tmr[h - 1].afterExpiry, 1);
  }
  struct {
    uint32_t us;
    int mode;
    uint32_t period;
    uint16_t after;
  } cases[] = {{12345, 2, 123, 2}, {12345, 3, 123, 1}, {99, 3, 0, 1}, {5000, 0, 50, 1}};
  for (const auto& c : cases) {
    RCT_Set(h, c.us, c.mode);
    EXPECT_EQ(tmr[h - 1].period, c.period);
    EXPECT_EQ(tmr[h - 1].afterExpiry, c.after);
  }
  // A period of 0 does not start.
  RCT_Set(h, 99, 3);
  RCT_Start(h);
  EXPECT_EQ(tmr[h - 1].state, 1);
}

TEST_F(CharTimerTest, OneShotExpiresOnceAfterItsPeriod) {
  int h = RCT_Allocate(fired1);
  RCT_Set(h, 5, 1);  // 26,666 us: 266 counts
  RCT_Start(h);
  advanceCounts(266);
  RctISR();
  EXPECT_EQ(g_fired[1], 0);
  EXPECT_EQ(tmr[h - 1].state, 2);
  advanceCounts(1);
  RctISR();
  EXPECT_EQ(g_fired[1], 1);
  EXPECT_EQ(tmr[h - 1].state, 1);
  EXPECT_EQ(fRun, 0);
  advanceCounts(1000);
  RctISR();
  EXPECT_EQ(g_fired[1], 1);
}

TEST_F(CharTimerTest, ReloadingTimerKeepsRunning) {
  int h = RCT_Allocate(fired1);
  RCT_Set(h, 1000, 2);  // 10 counts, reloads
  RCT_Start(h);
  for (int i = 0; i < 3; ++i) {
    advanceCounts(11);
    RctISR();
  }
  EXPECT_EQ(g_fired[1], 3);
  EXPECT_EQ(tmr[h - 1].state, 2);
  EXPECT_EQ(fRun, 1);
}

TEST_F(CharTimerTest, AnotherStartLeavesAtLeastEightCounts) {
  int a = RCT_Allocate(fired1);
  int b = RCT_Allocate(fired2);
  RCT_Set(a, 1000, 3);  // 10 counts
  RCT_Set(b, 100000, 3);
  RCT_Start(a);
  advanceCounts(5);
  RCT_Start(b);  // a: 10 - 5 = 5 left, raised to 8
  EXPECT_EQ(tmr[a - 1].countsLeft, 8u);
  expectExpiryAfter(8, g_fired[1]);

  // Stopping and starting again restarts with the full period.
  RCT_Start(a);
  advanceCounts(9);
  RCT_Stop(a);
  RCT_Start(a);
  expectExpiryAfter(10, g_fired[1]);
  EXPECT_EQ(g_fired[1], 2);
}

TEST_F(CharTimerTest, SettingTheTimeOfDayNeitherFiresNorStretches) {
  int h = RCT_Allocate(fired1);
  RCT_Set(h, 5, 1);
  RCT_Start(h);
  struct timeval tv;
  PLAT_GetTimeOfDay(&tv);
  tv.tv_sec += 3600;
  ASSERT_EQ(PLAT_SetTimeOfDay(&tv), 0);
  RctISR();
  EXPECT_EQ(g_fired[1], 0);
  tv.tv_sec -= 7200;
  ASSERT_EQ(PLAT_SetTimeOfDay(&tv), 0);
  advanceCounts(267);
  RctISR();
  EXPECT_EQ(g_fired[1], 1);
}

// A callback that services the timers again (a receive check inside it, or the
// time slice) does not walk them twice.
void nested() {
  ++g_fired[1];
  RctISR();
}

TEST_F(CharTimerTest, NestedServiceDoesNotFireTwice) {
  int a = RCT_Allocate(nested);
  int b = RCT_Allocate(fired2);
  RCT_Set(a, 1000, 3);
  RCT_Set(b, 1000, 3);
  RCT_Start(a);
  RCT_Start(b);
  advanceCounts(20);
  RctISR();
  EXPECT_EQ(g_fired[1], 1);
  EXPECT_EQ(g_fired[2], 1);
}

}  // namespace
