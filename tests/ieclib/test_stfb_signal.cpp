// Signal-processing, curve and stored-signal blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "lib_fixture.h"

namespace {

using namespace lib;

class SignalTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    startLib([](t5img::App& a) {
      a.signals = t5img::Signals({{{0, 0.0f}, {1000, 10.0f}},
                                  {{0, 5.0f}},  // a single point: unusable
                                  {{100, 1.0f}, {200, 2.0f}, {200, 7.0f}, {400, 3.0f}}});
    });
  }
  void setReals(uint32_t from, std::vector<float> v) {
    for (size_t i = 0; i < v.size(); ++i) setR(from + i, v[i]);
  }
};

TEST_F(SignalTest, MovingAverages) {
  Inst avg = make(T5stfb_AVERAGE);
  setD(1, 4);
  set8(1, 0);
  run(avg, {1, 1, 1, 2});  // RUN FALSE reads the window
  set8(1, 1);
  std::vector<float> out;
  for (float x : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) {
    setR(1, x);
    run(avg, {1, 1, 1, 2});
    out.push_back(r(2));
  }
  EXPECT_EQ(out, (std::vector<float>{1.0f, 1.5f, 2.0f, 2.5f, 3.5f}));

  // A new instance running at once averages over 128 samples; N = 200 gives
  // 128 too; N = -3 gives window 0 and output 0.
  for (int32_t n : {0, 200, -3}) {
    SCOPED_TRACE(n);
    Inst a = make(T5stfb_AVERAGE);
    if (n) {
      setD(1, n);
      set8(1, 0);
      run(a, {1, 1, 1, 2});
    }
    set8(1, 1);
    for (int i = 0; i < 130; ++i) {
      setR(1, i < 2 ? 1000.0f : 1.0f);
      run(a, {1, 1, 1, 2});
    }
    EXPECT_EQ(r(2), n == -3 ? 0.0f : 1.0f);  // the two large samples have left the window
  }

  Inst avgl = make(T5stfb_AVERAGEL);
  setD(1, 2);
  set8(1, 0);
  run(avgl, {1, 1, 1, 2});
  set8(1, 1);
  for (double x : {1.0, 2.0, 0.1}) {
    setLR(1, x);
    run(avgl, {1, 1, 1, 2});
  }
  EXPECT_DOUBLE_EQ(lr(2), (2.0 + 0.1) / 2);

  // Finite LREAL samples whose sum overflows: the average is infinite while
  // both are in the window of 2, and that of the window once one has left.
  std::vector<double> big;
  for (double x : {1e308, 1e308, 4.0}) {
    setLR(1, x);
    run(avgl, {1, 1, 1, 2});
    big.push_back(lr(2));
  }
  EXPECT_EQ(big, (std::vector<double>{(0.1 + 1e308) / 2, HUGE_VAL, (1e308 + 4.0) / 2}));
}

TEST_F(SignalTest, HysteresisAndLimitAlarm) {
  Inst h = make(T5stfb_HYSTER);
  setR(2, 10.0f);
  setR(3, 1.0f);
  std::vector<int> q;
  for (float x : {10.5f, 11.0f, 11.5f, 9.5f, 9.0f, 8.9f, 10.0f}) {
    setR(1, x);
    run(h, {1, 2, 3, 1});
    q.push_back(v8(1));
  }
  EXPECT_EQ(q, (std::vector<int>{0, 0, 1, 1, 1, 0, 0}));

  Inst lim = make(T5stfb_LIM_ALRM);
  setReals(1, {20.0f, 0, 5.0f, 1.0f});  // H, X, L, EPS
  auto at = [&](float x) {
    setR(2, x);
    run(lim, {1, 2, 3, 4, 1, 2, 3});
    return v8(1) * 100 + v8(2) * 10 + v8(3);
  };
  EXPECT_EQ(at(20.0f), 0);  // X exactly H: off (strictly greater)
  EXPECT_EQ(at(20.5f), 110);
  EXPECT_EQ(at(19.5f), 110);  // within EPS
  EXPECT_EQ(at(18.9f), 0);
  EXPECT_EQ(at(4.0f), 11);
  EXPECT_EQ(at(5.5f), 11);
  EXPECT_EQ(at(6.5f), 0);
}

TEST_F(SignalTest, IntegralDerivativeRampAndAccumulatedHysteresis) {
  Inst in = make(T5stfb_INTEGRAL);
  set8(1, 1);  // RUN
  set8(2, 0);  // R1
  setR(1, 1.0f);
  setR(2, 0.0f);
  setT(1, 0);
  for (uint32_t t = 1000; t <= 1030; t += 10) {
    setNow(t);
    run(in, {1, 2, 1, 2, 1, 3, 3});
  }
  EXPECT_EQ(r(3), 30.0f);  // 10.0 per 10-ms call
  EXPECT_EQ(v8(3), 1);
  set8(2, 1);
  setR(2, 5.0f);
  run(in, {1, 2, 1, 2, 1, 3, 3});
  EXPECT_EQ(r(3), 5.0f);
  EXPECT_EQ(v8(3), 0);

  // DERIVATE on a ramp equal to the clock in ms, sampled every 100 ms.
  Inst der = make(T5stfb_DERIVATE);
  set8(1, 1);
  setT(1, 0);
  for (uint32_t t = 1000; t <= 1400; t += 100) {
    setNow(t);
    setR(1, static_cast<float>(t));
    run(der, {1, 1, 1, 2});
  }
  EXPECT_FLOAT_EQ(r(2), 1.0f);

  // RAMP: 0 towards 10 at 1 per 1,000 ms reaches 10 after 10 s, no overshoot.
  Inst ramp = make(T5stfb_RAMP);
  setReals(1, {0.0f, 1.0f, 1.0f});
  setT(1, 1000);
  set8(1, 0);
  setNow(86400000 - 3000);  // the ramp runs across midnight
  run(ramp, {1, 2, 3, 1, 1, 5});
  setR(1, 10.0f);
  std::vector<float> out;
  for (uint32_t s = 1; s <= 12; ++s) {
    setNow((86400000 - 3000 + 1000 * s) % 86400000);
    run(ramp, {1, 2, 3, 1, 1, 5});
    out.push_back(r(5));
  }
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[2], 3.0f);   // the midnight call does not restart the ramp
  EXPECT_EQ(out[9], 10.0f);
  EXPECT_EQ(out[11], 10.0f);

  // HYSTERACC: band 1, factor 2, a steady deviation of 0.5 is followed after 4 s.
  Inst acc = make(T5stfb_HYSTERACC);
  setReals(1, {0.0f, 1.0f, 2.0f});
  setNow(10000);
  run(acc, {1, 2, 3, 4});
  setR(1, 0.5f);
  std::vector<uint32_t> followed;
  for (uint32_t t = 10500; t <= 15000; t += 500) {
    setNow(t);
    run(acc, {1, 2, 3, 4});
    if (r(4) == 0.5f) followed.push_back(t - 10000);
  }
  ASSERT_FALSE(followed.empty());
  EXPECT_EQ(followed.front(), 4500u);  // 4 s of 0.5 makes 2.0, not yet above band x factor
  setR(1, 3.0f);  // beyond the band: followed at once
  setNow(15500);
  run(acc, {1, 2, 3, 4});
  EXPECT_EQ(r(4), 3.0f);
}

TEST_F(SignalTest, CurvesAndSurfaces) {
  setReals(10, {0, 10, 20});
  setReals(13, {0, 100, 0});
  auto curve = [&](float x, uint16_t n = 3, uint16_t m = 3) {
    setR(1, x);
    Inst c = make(T5stfb_CURVELIN);
    run(c, {1, 10, n, 13, m, 2, 1, 3});
    return std::make_tuple(r(2), int{v8(1)}, d(3));
  };
  EXPECT_EQ(curve(5), std::make_tuple(50.0f, 1, 0));
  EXPECT_EQ(curve(20), std::make_tuple(0.0f, 1, 0));
  EXPECT_EQ(curve(25), std::make_tuple(0.0f, 0, 5));
  EXPECT_EQ(curve(-1), std::make_tuple(0.0f, 0, 4));
  EXPECT_EQ(curve(5, 3, 2), std::make_tuple(0.0f, 0, 1));
  EXPECT_EQ(curve(5, 1, 1), std::make_tuple(0.0f, 0, 1));
  EXPECT_EQ(curve(5, 30, 30), std::make_tuple(0.0f, 0, 1));  // arrays past their area
  setReals(10, {0, 0, 10});
  EXPECT_EQ(curve(5), std::make_tuple(0.0f, 0, 2));

  // SURFLIN: a 2 x 2 table 0, 10 / 20, 30 over axes 0..1.
  setReals(10, {0, 1});
  setReals(12, {0, 1});
  setReals(14, {0, 10, 20, 30});
  auto surface = [&](float x, float y, uint16_t k = 4) {
    setR(1, x);
    setR(2, y);
    Inst s = make(T5stfb_SURFLIN);
    run(s, {1, 2, 10, 2, 12, 2, 14, k, 4, 1, 3});
    return std::make_tuple(r(4), int{v8(1)}, d(3));
  };
  EXPECT_EQ(surface(0.5f, 0.5f), std::make_tuple(15.0f, 1, 0));
  EXPECT_EQ(surface(2.0f, 0.5f), std::make_tuple(25.0f, 0, 4));  // clamped to x = 1
  EXPECT_EQ(surface(0.0f, -1.0f), std::make_tuple(0.0f, 0, 5));
  EXPECT_EQ(surface(0.5f, 0.5f, 3), std::make_tuple(0.0f, 0, 1));
  setReals(12, {1, 1});
  EXPECT_EQ(surface(0.5f, 0.5f), std::make_tuple(0.0f, 0, 3));
}

TEST_F(SignalTest, StoredSignals) {
  EXPECT_EQ(T5stfb_GetSigVal(pDB, 1, 250), 2.5f);
  EXPECT_EQ(T5stfb_GetSigVal(pDB, 1, 5000), 10.0f);
  EXPECT_EQ(T5stfb_GetSigVal(pDB, 2, 0), 0.0f);  // a single point is not usable
  EXPECT_EQ(T5stfb_GetSigVal(pDB, 4, 0), 0.0f);
  EXPECT_EQ(T5stfb_GetSigVal(pDB, 3, 50), 1.0f);
  EXPECT_EQ(T5stfb_GetSigVal(pDB, 3, 150), 1.5f);
  EXPECT_EQ(T5stfb_GetSigVal(pDB, 3, 200), 7.0f);  // the last point of that time
  EXPECT_EQ(T5stfb_GetSigVal(pDB, 3, 300), 5.0f);  // from the second point of time 200
  // SIGSCALE is the same value as a standard function.
  setD(1, 1);
  setT(1, 250);
  call(177, {2, 1, 1});
  EXPECT_EQ(r(2), 2.5f);

  // SIGPLAY with PERIOD 0 samples every cycle; END one call after the end.
  Inst play = make(T5stfb_SIGPLAY);
  set8(1, 1);  // RUN
  set8(2, 0);  // RESET
  setD(1, 1);
  setT(1, 0);
  std::vector<float> values;
  std::vector<int> ends;
  for (uint32_t t = 5000; t <= 6400; t += 200) {
    setNow(t);
    run(play, {1, 1, 2, 1, 3, 3, 2});
    values.push_back(r(3));
    ends.push_back(v8(3));
  }
  EXPECT_EQ(values, (std::vector<float>{0, 2, 4, 6, 8, 10, 10, 10}));
  EXPECT_EQ(ends, (std::vector<int>{0, 0, 0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(vt(2), 1000u);
  set8(2, 1);
  run(play, {1, 1, 2, 1, 3, 3, 2});
  EXPECT_EQ(v8(3), 0);
  EXPECT_EQ(vt(2), 0u);

  // PERIOD 300: the value changes at most every 300 ms.
  Inst slow = make(T5stfb_SIGPLAY);
  set8(2, 0);
  setT(1, 300);
  values.clear();
  for (uint32_t t = 8000; t <= 8600; t += 100) {
    setNow(t);
    run(slow, {1, 1, 2, 1, 3, 3, 2});
    values.push_back(r(3));
  }
  EXPECT_EQ(values, (std::vector<float>{0, 1, 1, 1, 4, 4, 4}));

  // The first sample beyond the end: END comes one call later.
  Inst late = make(T5stfb_SIGPLAY);
  setT(1, 0);
  setNow(9000);
  run(late, {1, 1, 2, 1, 3, 3, 2});
  setNow(10500);
  run(late, {1, 1, 2, 1, 3, 3, 2});
  EXPECT_EQ(v8(3), 0);
  EXPECT_EQ(r(3), 10.0f);
  EXPECT_EQ(vt(2), 1500u);
  setNow(10600);
  run(late, {1, 1, 2, 1, 3, 3, 2});
  EXPECT_EQ(v8(3), 1);
  EXPECT_EQ(vt(2), 1000u);
}

}  // namespace
