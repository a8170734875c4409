// Timer and pulse blocks on the cycle's millisecond clock: midnight, pauses,
// resets, forced outputs and the re-based stamp of a hot restart.
#include <gtest/gtest.h>

#include <cmath>

#include "lib_fixture.h"

namespace {

using namespace lib;

constexpr uint32_t kDay = 86400000;

class TimerTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    startLib();
  }
  // One call of a timer with IN (bool 1), PT (TIME 1): Q (bool 2), ET (TIME 2) at `now`.
  std::pair<int, uint32_t> at(Inst& t, uint32_t now, bool in) {
    setNow(now % kDay);
    set8(1, in);
    run(t, {1, 1, 2, 2});
    return {v8(2), vt(2)};
  }
};

TEST_F(TimerTest, OnDelayAcrossMidnight) {
  Inst ton = make(T5stfb_TON);
  setT(1, 500);
  const uint32_t start = kDay - 100;  // 23:59:59.900
  EXPECT_EQ(at(ton, start, true), std::make_pair(0, 0u));
  EXPECT_EQ(at(ton, start + 300, true), std::make_pair(0, 300u));  // 00:00:00.200
  EXPECT_EQ(at(ton, start + 499, true), std::make_pair(0, 499u));
  EXPECT_EQ(at(ton, start + 500, true), std::make_pair(1, 500u));  // 00:00:00.400
  EXPECT_EQ(at(ton, start + 900, true), std::make_pair(1, 500u));
  EXPECT_EQ(at(ton, start + 1000, false), std::make_pair(0, 0u));

  setT(1, 0);
  Inst zero = make(T5stfb_TON);
  EXPECT_EQ(at(zero, 1000, true).first, 1);
  setT(1, 0xFFFFFFFFu);  // a negative preset never elapses
  Inst never = make(T5stfb_TON);
  for (uint32_t t = 0; t < 10; ++t) EXPECT_EQ(at(never, 1000 + t * 40000000, true).first, 0);
}

TEST_F(TimerTest, ForcedOutputKeepsItsValueWhileTimeRuns) {
  Inst ton = make(T5stfb_TON);
  setT(1, 100);
  set8(2, 1);
  lock(2, 0x01);
  EXPECT_EQ(at(ton, 1000, true), std::make_pair(1, 0u));
  EXPECT_EQ(at(ton, 1060, true), std::make_pair(1, 60u));
  EXPECT_EQ(at(ton, 1200, false).first, 1);  // Q stays forced, ET follows
  EXPECT_EQ(vt(2), 0u);
}

TEST_F(TimerTest, OffDelayAndPulses) {
  Inst tof = make(T5stfb_TOF);
  setT(1, 200);
  EXPECT_EQ(at(tof, 1000, false).first, 0);  // before IN was ever TRUE
  EXPECT_EQ(at(tof, 1100, true), std::make_pair(1, 0u));
  EXPECT_EQ(at(tof, 1200, false), std::make_pair(1, 0u));
  EXPECT_EQ(at(tof, 1350, false), std::make_pair(1, 150u));
  EXPECT_EQ(at(tof, 1400, false), std::make_pair(0, 200u));

  // TP: a pulse runs to its end whatever IN does; ET holds PT until IN falls.
  Inst tp = make(T5stfb_TP);
  setT(1, 300);
  EXPECT_EQ(at(tp, 1000, true), std::make_pair(1, 0u));
  EXPECT_EQ(at(tp, 1100, false), std::make_pair(1, 100u));
  EXPECT_EQ(at(tp, 1300, false), std::make_pair(0, 0u));  // the call that ends the pulse
  Inst tp2 = make(T5stfb_TP);
  EXPECT_EQ(at(tp2, 1000, true).first, 1);
  EXPECT_EQ(at(tp2, 1400, true), std::make_pair(0, 300u));
  EXPECT_EQ(at(tp2, 1500, true), std::make_pair(0, 300u));  // held IN: no retrigger
  EXPECT_EQ(at(tp2, 1600, false), std::make_pair(0, 0u));
  setT(1, 0);
  Inst tp0 = make(T5stfb_TP);
  for (uint32_t t : {1000u, 1100u, 1200u}) EXPECT_EQ(at(tp0, t, true), std::make_pair(0, 0u));

  // TPR: R clears the instance and the outputs, nothing else in that call.
  Inst tpr = make(T5stfb_TPR);
  setT(1, 300);
  auto tprAt = [&](uint32_t now, bool in, bool r) {
    setNow(now);
    set8(1, in);
    set8(3, r);
    run(tpr, {1, 1, 3, 2, 2});
    return std::make_pair(int{v8(2)}, vt(2));
  };
  EXPECT_EQ(tprAt(1000, true, false).first, 1);
  EXPECT_EQ(tprAt(1100, true, true), std::make_pair(0, 0u));
  EXPECT_EQ(tprAt(1200, true, false), std::make_pair(1, 0u));  // a new pulse
}

TEST_F(TimerTest, PausableTimers) {
  // TMU: 300 ms running, 1 s paused, 200 ms running: ET 500.
  Inst tmu = make(T5stfb_TMU);
  setT(1, 10000);
  auto tmuAt = [&](uint32_t now, bool runIn, bool r = false) {
    setNow(now);
    set8(1, runIn);
    set8(3, r);
    run(tmu, {1, 3, 1, 2, 2});
    return vt(2);
  };
  uint32_t t = 5000;
  for (; t <= 5300; t += 100) tmuAt(t, true);
  for (; t <= 6300; t += 100) EXPECT_EQ(tmuAt(t, false), 300u);
  for (; t <= 6500; t += 100) tmuAt(t, true);
  EXPECT_EQ(vt(2), 500u);
  EXPECT_EQ(tmuAt(t, false, true), 0u);

  // TMD: without a reset the first running call ends at once; after R it
  // counts down from PT.
  Inst tmd = make(T5stfb_TMD);
  setT(1, 250);
  auto tmdAt = [&](uint32_t now, bool runIn, bool r = false) {
    setNow(now);
    set8(1, runIn);
    set8(3, r);
    run(tmd, {1, 3, 1, 2, 2});
    return std::make_pair(int{v8(2)}, vt(2));
  };
  EXPECT_EQ(tmdAt(1000, true), std::make_pair(1, 0u));
  EXPECT_EQ(tmdAt(1100, false, true), std::make_pair(0, 250u));
  EXPECT_EQ(tmdAt(1200, true), std::make_pair(0, 150u));
  EXPECT_EQ(tmdAt(1300, true), std::make_pair(0, 50u));
  EXPECT_EQ(tmdAt(1400, true), std::make_pair(1, 0u));

  // TMUSEC counts the seconds since start.
  Inst sec = make(T5stfb_TMUSEC);
  setD(1, 3);
  auto secAt = [&](uint32_t seconds) {
    UTIL_PutDword(status() + T5ST_SECONDS, seconds);
    set8(1, 1);
    set8(3, 0);
    run(sec, {1, 3, 1, 2, 2});
    return std::make_pair(int{v8(2)}, d(2));
  };
  EXPECT_EQ(secAt(10), std::make_pair(0, 0));
  EXPECT_EQ(secAt(12), std::make_pair(0, 2));
  EXPECT_EQ(secAt(14), std::make_pair(1, 3));
}

TEST_F(TimerTest, BlinkersPulsesAndTheSignalGenerator) {
  Inst blink = make(T5stfb_BLINK);
  setT(1, 1000);
  std::vector<int> q;
  for (uint32_t t = 0; t <= 1500; t += 250) {
    setNow(10000 + t);
    set8(1, 1);
    run(blink, {1, 1, 2});
    q.push_back(v8(2));
  }
  EXPECT_EQ(q, (std::vector<int>{0, 0, 1, 1, 0, 0, 1}));

  Inst pls = make(T5stfb_PLS);
  setT(1, 300);
  q.clear();
  for (uint32_t t = 0; t <= 1000; t += 100) {
    setNow(10000 + t);
    set8(1, 1);
    run(pls, {1, 1, 2});
    q.push_back(v8(2));
  }
  EXPECT_EQ(q, (std::vector<int>{0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0}));

  // SIG_GEN with MAXIMUM 4: COUNTER 0, 1, 2, 3, 4, 0 one step per PERIOD.
  Inst gen = make(T5stfb_SIG_GEN);
  setT(1, 100);
  setD(1, 4);
  std::vector<int> counter, zero;
  for (uint32_t t = 0; t <= 600; t += 100) {
    setNow(20000 + t);
    set8(1, 1);
    run(gen, {1, 1, 1, 2, 2, 3, 3});
    counter.push_back(d(2));
    zero.push_back(v8(3));
  }
  EXPECT_EQ(counter, (std::vector<int>{0, 1, 2, 3, 4, 0, 1}));
  EXPECT_EQ(zero, (std::vector<int>{1, 0, 0, 0, 0, 1, 0}));
  EXPECT_FLOAT_EQ(r(3), static_cast<float>(std::sin(static_cast<double>(0.25f * 6.2826f))));
  setD(1, 0);  // MAXIMUM 0: SINE 0, COUNTER stays 0
  for (uint32_t t = 700; t <= 1000; t += 100) {
    setNow(20000 + t);
    run(gen, {1, 1, 1, 2, 2, 3, 3});
    EXPECT_EQ(d(2), 0);
    EXPECT_EQ(r(3), 0.0f);
  }
}

TEST_F(TimerTest, HotRestartRebasesTheStamp) {
  Inst ton = make(T5stfb_TON);
  setT(1, 1000);
  at(ton, 1000, true);
  EXPECT_EQ(at(ton, 1200, true).second, 200u);
  // Stopped for 49 s; the kept instance receives command 8 at the new start.
  setNow(50000);
  ton.h(8, pDB, nullptr, ton.data.data(), nullptr);
  EXPECT_EQ(at(ton, 50100, true).second, 300u);
}

}  // namespace
