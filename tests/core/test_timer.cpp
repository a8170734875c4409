// Free-running counter, millisecond slots, polled callback timers and queues.
#include <gtest/gtest.h>

#include <vector>

#include "core/services/tic_step.h"
#include "core/services/timer.h"
#include "core/services/tx_api.h"
#include "platform/plat_wait.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

class TimerTest : public PanelTest {};

TEST_F(TimerTest, CounterCountsTenthsOfMilliseconds) {
  uint32_t t0 = FPGA_GetFrt();
  advanceCounts(12345);
  EXPECT_EQ(FPGA_GetFrt() - t0, 12345u);
  EXPECT_EQ(fpga_port, t0 + 12345u);
  PLAT_ClockAdvanceNs(99999);  // less than one count
  EXPECT_EQ(FPGA_GetFrt() - t0, 12345u);
}

TEST_F(TimerTest, AllocateFindsTheFirstRun) {
  EXPECT_EQ(Timer_Allocate(1), 0);
  EXPECT_EQ(Timer_Allocate(1), 1);
  EXPECT_EQ(Timer_Allocate(3), 2);  // 2, 3, 4
  Timer_Release(0);
  Timer_Release(2);
  Timer_Release(3);
  // Slots 1 and 4 taken: the first run of three is 5, 6, 7.
  EXPECT_EQ(Timer_Allocate(3), 5);
  EXPECT_EQ(Timer_Allocate(4), 255);
  EXPECT_EQ(Timer_Allocate(0), 255);
  EXPECT_EQ(Timer_Allocate(9), 255);
  EXPECT_EQ(Timer_Allocate(2), 2);
}

TEST_F(TimerTest, StatusThroughItsStates) {
  EXPECT_EQ(Timer_Status(8), 0);
  EXPECT_EQ(Timer_Status(-1), 0);
  EXPECT_EQ(Timer_Status(0), 1);
  int i = Timer_Allocate(1);
  EXPECT_EQ(Timer_Status(i), 2);
  EXPECT_EQ(Timer_Start(i, 0), 0u);  // never had a period
  EXPECT_EQ(Timer_Status(i), 2);
  FPGA_GetFrt();
  EXPECT_EQ(Timer_Start(i, 1), 10u);
  EXPECT_EQ(Timer_Status(i), 3);
  advanceCounts(9);
  EXPECT_EQ(Timer_Status(i), 3);
  advanceCounts(1);
  EXPECT_EQ(Timer_Status(i), 4);
  EXPECT_EQ(Timer_Status(i), 2);  // expiry is reported once
  EXPECT_EQ(Timer_Start(i, 0), 10u);  // 0 reuses the last period
  Timer_Stop(i);
  EXPECT_EQ(Timer_Status(i), 2);
  Timer_Release(i);
  EXPECT_EQ(Timer_Status(i), 1);
  EXPECT_EQ(Timer_Start(i, 5), 0u);  // not allocated: nothing happens
}

// A timer started after the clock moved unread (long work since the counter
// was last looked at) runs its whole period from the start.
TEST_F(TimerTest, AStartCountsFromTheMomentItIsMade) {
  int i = Timer_Allocate(1);
  FPGA_GetFrt();
  PLAT_ClockAdvanceNs(1000000000);
  Timer_Start(i, 500);
  EXPECT_EQ(Timer_Status(i), 3);
  advanceCounts(4999);
  EXPECT_EQ(Timer_Status(i), 3);
  advanceCounts(1);
  EXPECT_EQ(Timer_Status(i), 4);
}

TEST_F(TimerTest, LongPeriodsDoNotOverflow) {
  int i = Timer_Allocate(1);
  // 5,000,000 ms would overflow 32 bits when multiplied by 1000 first.
  EXPECT_EQ(Timer_Start(i, 5000000), 50000000u);
  advanceCounts(49999999);
  EXPECT_EQ(Timer_Status(i), 3);
  advanceCounts(1);
  EXPECT_EQ(Timer_Status(i), 4);
}

TEST_F(TimerTest, IntervalsSurviveTheWrap) {
  // Put the counter 5 counts before 2^32.
  uint32_t now = FPGA_GetFrt();
  advanceCounts(0x100000000ull - 5 - now);
  EXPECT_EQ(FPGA_GetFrt(), 0xFFFFFFFBu);
  const uint32_t ms = _tx_time_get();
  int i = Timer_Allocate(1);
  Timer_Start(i, 1);
  advanceCounts(9);
  EXPECT_LT(FPGA_GetFrt(), 10u);  // wrapped
  EXPECT_EQ(Timer_Status(i), 3);
  advanceCounts(1);
  EXPECT_EQ(Timer_Status(i), 4);
  // The millisecond clock runs on over the counter's wrap: 10 counts, 1 ms.
  EXPECT_EQ(_tx_time_get() - ms, 1u);
}

std::vector<uint32_t> g_fired;
void onFire(unsigned long) { g_fired.push_back(FPGA_GetFrt()); }

TEST_F(TimerTest, CallbackTimersFireAndReschedule) {
  g_fired.clear();
  TxTimer t;
  uint32_t t0 = FPGA_GetFrt();
  ASSERT_EQ(_txe_timer_create(&t, "t", onFire, 0, 100, 50, 1), TX_SUCCESS);
  for (int ms = 0; ms < 260; ++ms) {
    advanceCounts(10);
    tx_timer_check();
  }
  ASSERT_EQ(g_fired.size(), 4u);  // 100, 150, 200, 250
  EXPECT_EQ(g_fired[0] - t0, 1000u);
  EXPECT_EQ(g_fired[1] - t0, 1500u);
  EXPECT_EQ(g_fired[3] - t0, 2500u);
  EXPECT_EQ(_txe_timer_activate(&t), TX_ACTIVATE_ERROR);  // already active
  _txe_timer_delete(&t);
  _txe_timer_delete(&t);  // a second delete frees nothing
  EXPECT_EQ(t.index, -1);

  // Checks 7 ms apart: each call comes up to 6 ms late, and the periods still
  // run from the moments the timer fell due (100, 150, 200 ...), not from the
  // late calls; a check after a long gap fires once.
  g_fired.clear();
  t0 = FPGA_GetFrt();
  ASSERT_EQ(_txe_timer_create(&t, "t", onFire, 0, 100, 50, 1), TX_SUCCESS);
  for (int ms = 0; ms < 1007; ms += 7) {
    advanceCounts(70);
    tx_timer_check();
  }
  ASSERT_EQ(g_fired.size(), 19u);  // 100, 150 ... 1000
  for (size_t k = 0; k < g_fired.size(); ++k) {
    EXPECT_GE(g_fired[k] - t0, 1000u + 500u * k) << k;
    EXPECT_LT(g_fired[k] - t0, 1070u + 500u * k) << k;
  }
  advanceCounts(5000);
  tx_timer_check();
  EXPECT_EQ(g_fired.size(), 20u);
  _txe_timer_delete(&t);
}

TEST_F(TimerTest, OneShotAndRegistryLimits) {
  g_fired.clear();
  TxTimer one;
  ASSERT_EQ(_txe_timer_create(&one, "one", onFire, 0, 5, 0, 1), TX_SUCCESS);
  for (int k = 0; k < 20; ++k) {
    advanceCounts(10);
    tx_timer_check();
  }
  EXPECT_EQ(g_fired.size(), 1u);
  EXPECT_EQ(_txe_timer_activate(&one), TX_ACTIVATE_ERROR);  // exhausted

  TxTimer others[10];
  int created = 0;
  for (TxTimer& t : others)
    if (_txe_timer_create(&t, "x", onFire, 0, 10, 0, 0) == TX_SUCCESS) ++created;
  EXPECT_EQ(created, 9);  // one entry is held by `one`
  TxTimer never;
  EXPECT_EQ(_txe_timer_delete(&never), TX_SUCCESS);  // never registered: frees nothing
  EXPECT_EQ(TimerPtr[0], &one);
  _txe_timer_delete(&one);
  for (TxTimer& t : others) _txe_timer_delete(&t);
  for (TxTimer* p : TimerPtr) EXPECT_EQ(p, nullptr);
}

// A held key's repeat keeps its rate however far apart the passes are (a
// pass every 10 ms as in run mode, every 30 to 70 ms as in mode 0): its
// anchor moves by the period, never to the late pass; and it asks the loop
// to come back when the next step falls due.
TEST_F(TimerTest, RepeatStepsKeepTheirPeriodWhateverThePassRate) {
  for (uint16_t passEvery : {1, 3, 5, 7}) {
    SCOPED_TRACE(passEvery);
    sysTic = 65000;  // across the wrap
    uint16_t anchor = sysTic;
    int steps = 0;
    for (int t = 0; t < 1000; t += passEvery) {
      sysTic = static_cast<uint16_t>(65000 + t);
      steps += Tic_StepDue(&anchor, 10, 10);
    }
    EXPECT_GE(steps, 99) << "a step every 10 ticks over 1000";
    EXPECT_LE(steps, 100);
  }
  // Passes that come only when the loop is asked to: each step on its tick.
  PLAT_LoopReset();
  sysTic = 100;
  uint16_t anchor = sysTic;
  uint16_t period = 100;
  std::vector<uint16_t> at;
  for (int k = 0; k < 5; ++k) {
    const uint32_t us = PLAT_LoopPendingDeadlineUs();
    PLAT_LoopReset();
    sysTic = static_cast<uint16_t>(sysTic + (us == UINT32_MAX ? 1 : us / 10000));
    if (Tic_StepDue(&anchor, period, 10)) {
      at.push_back(sysTic);
      period = 10;
    }
  }
  EXPECT_EQ(at, (std::vector<uint16_t>{200, 210, 220, 230})) << "the first step after 1 s, then every 100 ms";
  // A whole period missed is not made up in a burst.
  sysTic = static_cast<uint16_t>(sysTic + 35);
  EXPECT_TRUE(Tic_StepDue(&anchor, 10, 10));
  EXPECT_FALSE(Tic_StepDue(&anchor, 10, 10));
  PLAT_LoopReset();
}

TEST(TxQueue, OneMessageMailbox) {
  uint32_t storage[4];
  TxQueue q;
  ASSERT_EQ(_txe_queue_create(&q, "CFI_REQUEST", 4, storage, sizeof storage), TX_SUCCESS);
  const uint32_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  uint32_t out[4] = {};
  EXPECT_EQ(_txe_queue_send(&q, a, 0), TX_SUCCESS);
  EXPECT_EQ(_txe_queue_send(&q, b, 0), TX_QUEUE_FULL);
  EXPECT_EQ(_txe_queue_receive(&q, out, 0), TX_SUCCESS);
  EXPECT_EQ(out[3], 4u);
  EXPECT_EQ(_txe_queue_receive(&q, out, 0), TX_QUEUE_EMPTY);
  EXPECT_EQ(_txe_queue_send(&q, b, 0), TX_SUCCESS);
  EXPECT_EQ(_txe_queue_receive(&q, out, 0), TX_SUCCESS);
  EXPECT_EQ(out[0], 5u);
}

TEST(TxQueue, RingWrapsAndIgnoresTheRemainder) {
  uint32_t storage[7] = {};  // room for three 2-word messages; the last word is never used
  storage[6] = 0xDEADBEEF;
  TxQueue q;
  ASSERT_EQ(_txe_queue_create(&q, "q", 2, storage, sizeof storage), TX_SUCCESS);
  EXPECT_EQ(q.capacity, 3u);
  uint32_t out[2];
  for (uint32_t k = 0; k < 10; ++k) {
    const uint32_t m[2] = {k, ~k};
    ASSERT_EQ(_txe_queue_send(&q, m, 0), TX_SUCCESS);
    ASSERT_EQ(_txe_queue_receive(&q, out, 0), TX_SUCCESS);
    EXPECT_EQ(out[0], k);
    EXPECT_EQ(out[1], ~k);
  }
  EXPECT_EQ(storage[6], 0xDEADBEEFu);
}

TEST(TxEventFlags, AnyAllAndClear) {
  TxEventFlags g;
  _txe_event_flags_create(&g, "g");
  _txe_event_flags_set(&g, 0x1, 0);
  uint32_t actual = 0;
  EXPECT_EQ(_txe_event_flags_get(&g, 0x3, TX_AND, &actual, 0), TX_NO_EVENTS);
  EXPECT_EQ(_txe_event_flags_get(&g, 0x3, TX_OR, &actual, 0), TX_SUCCESS);
  EXPECT_EQ(actual, 0x1u);
  EXPECT_EQ(_txe_event_flags_get(&g, 0x3, TX_OR_CLEAR, &actual, 0), TX_SUCCESS);
  EXPECT_EQ(g.flags, 0u);
}

TEST(TxThread, CreateChecksItsArguments) {
  TxThread t;
  uint8_t stack[64];
  auto entry = [](unsigned long) {};
  EXPECT_EQ(_txe_thread_create(nullptr, "t", entry, 0, stack, 64, 5, 5, 0, 1), TX_THREAD_ERROR);
  EXPECT_EQ(_txe_thread_create(&t, "t", nullptr, 0, stack, 64, 5, 5, 0, 1), TX_PTR_ERROR);
  EXPECT_EQ(_txe_thread_create(&t, "t", entry, 0, nullptr, 64, 5, 5, 0, 1), TX_PTR_ERROR);
  EXPECT_EQ(_txe_thread_create(&t, "t", entry, 0, stack, 64, 4, 5, 0, 1), TX_THRESH_ERROR);
  EXPECT_EQ(_txe_thread_create(&t, "t", entry, 0, stack, 64, 5, 5, 0, 2), TX_START_ERROR);
  EXPECT_EQ(_txe_thread_create(&t, "t", entry, 7, stack, 64, 5, 5, 0, 1), TX_SUCCESS);
  EXPECT_EQ(t.stackEnd, stack + 63);
  EXPECT_EQ(t.argument, 7u);
}

}  // namespace
