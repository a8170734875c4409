// Stack and queue blocks, and the sample blocks of the custom block table
// (PID, counters with edge-triggered reset or load).
#include <gtest/gtest.h>

#include "ieclib/blocks/t5_pfbsample.h"
#include "lib_fixture.h"

namespace {

using namespace lib;

class StackTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    startLib();
  }
  // PUSH, POP, R1 (bool 1-3), IN, N (DINT 1, 2); EMPTY, OFLO (bool 4, 5), OUT (DINT 3).
  int32_t stack(Inst& s, bool push, bool pop, bool reset = false) {
    set8(1, push);
    set8(2, pop);
    set8(3, reset);
    run(s, {1, 2, 3, 1, 2, 4, 5, 3});
    return d(3);
  }
  // t, PUSH, POP, RST (bool 1-3), NEXTIN (DINT 1); NEXTOUT (DINT 2); BUFFER
  // (DINT 10..), n; EMPTY, OFLO (bool 4, 5), COUNT, READ, WRITE (DINT 3-5).
  int32_t queue(Inst& q, bool push, bool pop, int32_t in = 0, bool reset = false, uint16_t n = 3,
                uint16_t buffer = 10, uint16_t t = T5C_DINT) {
    set8(1, push);
    set8(2, pop);
    set8(3, reset);
    setD(1, in);
    run(q, {t, 1, 2, 3, 1, 2, buffer, n, 4, 5, 3, 4, 5});
    return d(2);
  }
  void edge(Inst& q, int32_t in) {
    queue(q, true, false, in);
    queue(q, false, false, in);
  }
};

TEST_F(StackTest, StackOfDints) {
  Inst s = make(T5stfb_STACKINT);
  for (int32_t v : {1, 2, 3}) {
    setD(1, v);
    stack(s, true, false);
    stack(s, false, false);
  }
  EXPECT_EQ(d(3), 3);
  EXPECT_EQ(stack(s, false, true), 2);
  stack(s, false, false);
  setD(1, 7);
  EXPECT_EQ(stack(s, true, false), 7);
  EXPECT_EQ(stack(s, true, false), 7);  // PUSH held pushes once
  EXPECT_EQ(stack(s, false, true), 2);
  // N = 2 after R1: the third push overflows and OUT stays 2.
  setD(2, 2);
  stack(s, false, false, true);
  EXPECT_EQ(v8(4), 1);
  for (int32_t v : {1, 2, 3}) {
    setD(1, v);
    stack(s, true, false);
    stack(s, false, false);
  }
  EXPECT_EQ(d(3), 2);
  EXPECT_EQ(v8(5), 1);
  // POP and PUSH rising together: only the pop.
  setD(1, 9);
  EXPECT_EQ(stack(s, true, true), 1);
  EXPECT_EQ(v8(5), 0);
}

TEST_F(StackTest, FifoAndLifo) {
  Inst f = make(T5stfb_FIFO);
  for (int32_t v : {10, 20, 30}) edge(f, v);
  queue(f, false, true);
  queue(f, false, false);
  edge(f, 40);
  EXPECT_EQ(d(2), 20);  // NEXTOUT
  EXPECT_EQ(d(3), 3);   // COUNT
  EXPECT_EQ(d(5), 1);   // WRITE wrapped
  EXPECT_EQ(d(4), 1);   // READ
  queue(f, true, false, 50);  // full
  EXPECT_EQ(v8(5), 1);
  queue(f, false, false);
  EXPECT_EQ(v8(5), 0);  // OFLO cleared at every call

  Inst l = make(T5stfb_LIFO);
  edge(l, 10);
  edge(l, 20);
  EXPECT_EQ(d(2), 20);
  EXPECT_EQ(d(4), 1);
  queue(l, false, true);
  EXPECT_EQ(d(2), 10);
  EXPECT_EQ(d(4), 0);
  queue(l, false, false);
  queue(l, false, true);
  EXPECT_EQ(d(2), 0);   // all bytes zero
  EXPECT_EQ(v8(4), 1);  // EMPTY

  // The outputs are written whatever their locks.
  lock(3, 0x04);
  edge(l, 5);
  EXPECT_EQ(d(3), 1);
}

TEST_F(StackTest, QueuesRefuseStringsAndAnotherArray) {
  Inst s = make(T5stfb_FIFO);
  setStr(S1, "x");
  for (int i = 0; i < 3; ++i) {
    set8(1, i % 2);
    run(s, {T5C_STRING, 1, 2, 3, S2, S1, S3, 2, 4, 5, 3, 4, 5});
    EXPECT_EQ(str(S1), "");
    EXPECT_EQ(v8(4), 1);
    EXPECT_EQ(d(3), 0);
  }
  Inst f = make(T5stfb_FIFO);
  edge(f, 7);
  EXPECT_EQ(queue(f, false, false, 0, false, 3, 20), 0);  // another array: refused
  EXPECT_EQ(d(3), 0);
  EXPECT_EQ(queue(f, false, false), 7);                    // its own one still works
  EXPECT_EQ(queue(f, false, false, 0, false, 3, 30), 0);  // past the area
  EXPECT_EQ(v8(4), 1);
}

class SampleBlockTest : public StackTest {};

// PID: AUTO, PV, SP, MANUAL, GAIN, TI, TD, PERIOD, MIN, MAX, IEN, IHOLD,
// PRESET EN, PRESET, DEADBAND, FF; OUT, ERR, P, I, D, HIGH, LOW.
constexpr uint16_t kPidOps[] = {1, 1, 2, 3, 4, 5, 6, 1, 7, 8, 2, 3, 4, 9, 10, 11, 12, 13, 14, 15, 16, 5, 6};

TEST_F(SampleBlockTest, PidRunsOnItsSamplePeriod) {
  Inst pid = make(t5pfb::PID);
  EXPECT_EQ(pid.data.size(), 16u + 8);
  EXPECT_EQ(t5pfb::PID(9, pDB, nullptr, nullptr, nullptr), 1u);
  set8(1, 1);   // auto
  set8(2, 1);   // integral enabled
  setR(1, 0);   // PV
  setR(2, 1);   // SP
  setR(4, 2);   // gain
  setR(5, 1);   // Ti 1 s
  setT(1, 100);
  setR(7, -100);
  setR(8, 100);
  setR(10, -1);  // no dead band
  std::vector<uint32_t> runs;
  float integral = 0;
  for (uint32_t t = 10000; t <= 10600; t += 30) {
    setNow(t);
    setR(15, -1);  // I output marker
    run(pid, std::vector<uint16_t>(std::begin(kPidOps), std::end(kPidOps)));
    if (r(15) != -1) {
      runs.push_back(t - 10000);
      EXPECT_FLOAT_EQ(r(15), integral + 0.120f * 2 / 1);  // dt 120 ms in the integral
      integral = r(15);
    }
  }
  EXPECT_EQ(runs, (std::vector<uint32_t>{120, 240, 360, 480, 600}));
  EXPECT_FLOAT_EQ(r(12), 2 + integral);  // P + I (D 0 for a steady error)
}

TEST_F(SampleBlockTest, PidDeadBandAndLimits) {
  Inst pid = make(t5pfb::PID);
  set8(1, 1);
  setR(4, 1);
  setT(1, 10);
  setR(7, -100);
  setR(8, 100);
  setR(10, 0.5f);  // dead band
  std::vector<float> errors;
  uint32_t t = 1000;
  for (float e : {1.0f, 1.0f, 0.6f, 1.4f, 1.6f, 1.2f, 0.3f}) {
    setR(1, 0);
    setR(2, e);
    setNow(t += 20);
    run(pid, std::vector<uint16_t>(std::begin(kPidOps), std::end(kPidOps)));
    errors.push_back(r(13));
  }
  // The first run only stamps; then 0.6 and 1.4 stay within 0.5 of 1.0.
  EXPECT_EQ(errors, (std::vector<float>{0.0f, 1.0f, 1.0f, 1.0f, 1.6f, 1.6f, 0.3f}));

  setR(8, 0.5f);  // maximum below P
  setR(2, 1.0f);
  setNow(t += 20);
  run(pid, std::vector<uint16_t>(std::begin(kPidOps), std::end(kPidOps)));
  EXPECT_EQ(r(12), 0.5f);
  EXPECT_EQ(v8(5), 1);
  EXPECT_EQ(v8(6), 0);
  set8(1, 0);  // manual below the minimum
  setR(3, -200);
  setNow(t += 20);
  run(pid, std::vector<uint16_t>(std::begin(kPidOps), std::end(kPidOps)));
  EXPECT_EQ(r(12), -100.0f);
  EXPECT_EQ(v8(6), 1);
}

TEST_F(SampleBlockTest, CountersActOnRisingEdges) {
  EXPECT_EQ(t5pfb::CTUR(3, pDB, nullptr, nullptr, nullptr), 8u);
  EXPECT_EQ(t5pfb::CTUR(1, pDB, nullptr, nullptr, nullptr), 0u);
  // CTUR: reset held TRUE counts again from the next rising count-up.
  Inst up = make(t5pfb::CTUR);
  setD(1, 5);
  auto ctur = [&](bool cu, bool reset) {
    set8(1, cu);
    set8(2, reset);
    run(up, {1, 2, 1, 3, 2});
    return d(2);
  };
  EXPECT_EQ(ctur(true, false), 1);
  EXPECT_EQ(ctur(true, false), 1);  // held: no edge
  EXPECT_EQ(ctur(false, true), 0);  // rising reset
  EXPECT_EQ(ctur(true, true), 1);   // reset held: counts
  EXPECT_EQ(ctur(false, true), 1);
  EXPECT_EQ(ctur(true, true), 2);

  Inst down = make(t5pfb::CTDR);
  auto ctdr = [&](bool cd, bool load) {
    set8(1, cd);
    set8(2, load);
    run(down, {1, 2, 1, 3, 2});
    return d(2);
  };
  EXPECT_EQ(ctdr(false, true), 5);
  EXPECT_EQ(ctdr(true, true), 4);
  EXPECT_EQ(v8(3), 0);

  // CTUDR: count-up and count-down rising together count up only.
  Inst ud = make(t5pfb::CTUDR);
  auto ctudr = [&](bool cu, bool cd) {
    set8(1, cu);
    set8(2, cd);
    set8(3, 0);
    set8(4, 0);
    run(ud, {1, 2, 3, 4, 1, 5, 6, 2});
    return d(2);
  };
  EXPECT_EQ(ctudr(true, true), 1);
  EXPECT_EQ(ctudr(false, false), 1);
  EXPECT_EQ(ctudr(false, true), 0);
  EXPECT_EQ(v8(6), 1);
}

}  // namespace
