// Standard blocks: the describing commands of every block, and the edge,
// bistable, semaphore, flip-flop, comparison, byte-split, alarm and counter
// blocks.
#include <gtest/gtest.h>

#include "ieclib/stdfb/t5_stfb.h"
#include "lib_fixture.h"

namespace {

using namespace lib;

// Drives standard function blocks through their handlers, first with describing commands that need
// no instance, then as instances run call by call. A test sets input variables, runs the instance
// with a list of variable indexes, and reads the outputs from the same variable tables. The state
// lives in the instance, so the expected values depend on the order of the calls, and a fresh
// instance starts a sequence anew. Variables are shared between the blocks of a test, so an output
// of one can be an input of the next.
class BlockTest : public LibTest {
 protected:
  // The base fixture comes first because startLib builds on it; the tests then find pDB ready.
  void SetUp() override {
    LibTest::SetUp();
    startLib();
  }
};

TEST_F(BlockTest, CommandsDescribeEachBlock) {
  const struct {
    const char* name;
    T5FbHandler h;
    uint32_t id, size;
    bool any;
  } blocks[] = {
      {"R_TRIG", T5stfb_R_TRIG, 4, 1, false},      {"F_TRIG", T5stfb_F_TRIG, 5, 1, false},
      {"RS", T5stfb_RS, 2, 1, false},              {"SR", T5stfb_SR, 3, 1, false},
      {"CMP", T5stfb_CMP, 13, 4, false},           {"SEMA", T5stfb_SEMA, 12, 1, false},
      {"TON", T5stfb_TON, 9, 12, false},           {"TOF", T5stfb_TOF, 10, 12, false},
      {"TP", T5stfb_TP, 11, 12, false},            {"BLINK", T5stfb_BLINK, 19, 12, false},
      {"STACKINT", T5stfb_STACKINT, 14, 524, false}, {"AVERAGE", T5stfb_AVERAGE, 17, 536, false},
      {"HYSTER", T5stfb_HYSTER, 16, 1, false},     {"LIM_ALRM", T5stfb_LIM_ALRM, 18, 2, false},
      {"INTEGRAL", T5stfb_INTEGRAL, 20, 8, false}, {"DERIVATE", T5stfb_DERIVATE, 15, 20, false},
      {"SIG_GEN", T5stfb_SIG_GEN, 1, 16, false},   {"RAMP", T5stfb_RAMP, 27, 20, false},
      {"CURVELIN", T5stfb_CURVELIN, 44, 0, true},  {"SURFLIN", T5stfb_SURFLIN, 45, 0, true},
      {"UNPACK8", T5stfb_UNPACK8, 22, 0, true},    {"TOFR", T5stfb_TOFR, 23, 12, false},
      {"TPR", T5stfb_TPR, 24, 12, false},          {"PLS", T5stfb_PLS, 25, 12, false},
      {"FLIPFLOP", T5stfb_FLIPFLOP, 26, 2, false}, {"BLINKA", T5stfb_BLINKA, 28, 12, false},
      {"DTAT", T5stfb_DTAT, 29, 12, false},        {"DTCURDATETIME", T5stfb_DTCURDATETIME, 46, 0, true},
      {"DTEVERY", T5stfb_DTEVERY, 30, 16, false},  {"FIFO", T5stfb_FIFO, 31, 24, true},
      {"LIFO", T5stfb_LIFO, 32, 24, true},         {"ALARM_M", T5stfb_ALARM_M, 33, 1, false},
      {"ALARM_A", T5stfb_ALARM_A, 34, 1, false},   {"TMU", T5stfb_TMU, 36, 12, false},
      {"TMUSEC", T5stfb_TMUSEC, 52, 12, false},    {"TMD", T5stfb_TMD, 37, 12, false},
      {"SIGPLAY", T5stfb_SIGPLAY, 40, 32, false},  {"ISFCSTEP", T5stfb_ISFCSTEP, 41, 12, false},
      {"ISFCINITSTEP", T5stfb_ISFCINITSTEP, 42, 12, false}, {"AVERAGEL", T5stfb_AVERAGEL, 43, 1056, false},
      {"HYSTERACC", T5stfb_HYSTERACC, 54, 24, false}, {"CTU", T5stfb_CTU, 6, 4, false},
      {"CTD", T5stfb_CTD, 7, 4, false},            {"CTUD", T5stfb_CTUD, 8, 4, false},
  };
  // Command 1 answers the block's id, 3 the size of its instance data and 9 the flag in the last
  // column; 2 and 5 answer 0. Instance and operand pointers are null here, so a handler must
  // answer these without touching them.
  for (const auto& b : blocks) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(b.h(1, pDB, nullptr, nullptr, nullptr), b.id);
    EXPECT_EQ(b.h(2, pDB, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(b.h(3, pDB, nullptr, nullptr, nullptr), b.size);
    EXPECT_EQ(b.h(5, pDB, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(b.h(9, pDB, nullptr, nullptr, nullptr), b.any ? 1u : 0u);
  }
}

// The registry's table of every standard block agrees with what each
// handler answers.
TEST_F(BlockTest, RegistryTableMatchesTheHandlers) {
// The registry list expands this once per block. Even the database pointer is null, so commands 1,
// 3 and 9 have to answer from constants alone. The pasted u suffix makes the expected numbers
// unsigned like the answers, and #name identifies the block in a failure.
#define CHECK_BLOCK(name, id, size, any)                              \
  EXPECT_EQ(T5stfb_##name(1, nullptr, nullptr, nullptr, nullptr), id##u) << #name; \
  EXPECT_EQ(T5stfb_##name(3, nullptr, nullptr, nullptr, nullptr), size##u) << #name; \
  EXPECT_EQ(T5stfb_##name(9, nullptr, nullptr, nullptr, nullptr), any##u) << #name;
  T5STFB_REGISTERED(CHECK_BLOCK)
#undef CHECK_BLOCK
}

TEST_F(BlockTest, EdgesWithAndWithoutTheStartOption) {
  for (bool option : {false, true}) {
    SCOPED_TRACE(option);
    // The option is set before the instance is made. With 0x80 a clock that is already TRUE at the
    // first call is not an edge: inputs 1, 1, 0, 1 give 0, 0, 0, 1 instead of 1, 0, 0, 1.
    setFlags2(option ? 0x80 : 0);
    Inst r = make(T5stfb_R_TRIG);
    std::vector<int> q;
    for (uint8_t clk : {1, 1, 0, 1}) {
      set8(1, clk);
      run(r, {1, 2});
      q.push_back(v8(2));
    }
    EXPECT_EQ(q, (std::vector<int>{option ? 0 : 1, 0, 0, 1}));
  }
  // The option is still set from the last pass of the loop. The clock starts FALSE, and that first
  // call must not count as a falling edge.
  Inst f = make(T5stfb_F_TRIG);
  std::vector<int> q;
  for (uint8_t clk : {0, 1, 1, 0, 0}) {
    set8(1, clk);
    run(f, {1, 2});
    q.push_back(v8(2));
  }
  EXPECT_EQ(q, (std::vector<int>{0, 0, 0, 1, 0}));
}

TEST_F(BlockTest, BistablesSemaphoreAndFlipFlop) {
  Inst rs = make(T5stfb_RS), sr = make(T5stfb_SR);
  // Both inputs are TRUE, the one combination in which the two blocks differ.
  set8(1, 1);
  set8(2, 1);
  run(rs, {1, 2, 3});
  run(sr, {1, 2, 4});
  EXPECT_EQ(v8(3), 0);  // reset dominant
  EXPECT_EQ(v8(4), 1);  // set dominant

  // The output tells the state found before the claim: 0 on the call that takes the semaphore, 1
  // on the next. Two calls of one instance stand in for two claimers.
  Inst sema = make(T5stfb_SEMA);
  set8(1, 1);  // CLAIM
  set8(2, 0);
  run(sema, {1, 2, 3});
  EXPECT_EQ(v8(3), 0);  // got it
  run(sema, {1, 2, 3});
  EXPECT_EQ(v8(3), 1);  // a second claimer sees it busy
  set8(1, 0);
  set8(2, 1);  // RELEASE
  run(sema, {1, 2, 3});
  EXPECT_EQ(v8(3), 0);
  set8(1, 1);
  set8(2, 0);
  run(sema, {1, 2, 3});
  EXPECT_EQ(v8(3), 0);  // free again

  Inst ff = make(T5stfb_FLIPFLOP);
  std::vector<int> q;
  // Pairs of clock and reset. The output toggles on a rising clock, so the fifth pair turns it
  // back to 0. The last pair gives 1 although the clock stayed TRUE: after a reset, a clock still
  // TRUE counts as a new edge.
  const uint8_t in[][2] = {{1, 0}, {1, 0}, {1, 0}, {0, 0}, {1, 0}, {1, 1}, {1, 0}};
  for (auto s : in) {
    set8(1, s[0]);
    set8(2, s[1]);
    run(ff, {1, 2, 3});
    q.push_back(v8(3));
  }
  EXPECT_EQ(q, (std::vector<int>{1, 1, 1, 1, 0, 0, 1}));
}

TEST_F(BlockTest, CompareUnpackAndAlarms) {
  Inst cmp = make(T5stfb_CMP);
  setD(1, -2);
  setD(2, 1);
  run(cmp, {1, 2, 1, 2, 3});
  // The outputs are packed as decimal digits, so 100 means that just the first, less than, is set.
  // The comparison is signed; as an unsigned number -2 would be the larger.
  EXPECT_EQ(v8(1) * 100 + v8(2) * 10 + v8(3), 100);

  Inst u = make(T5stfb_UNPACK8);
  // 0x81 has bits 7 and 0 set. Bit 0 goes to the first output, so bools 11 and 18 become TRUE and
  // bool 14, bit 3, stays FALSE.
  set8(10, 0x81);
  lock(11, 0x01);  // a forced Q0 is overwritten
  run(u, {10, 11, 12, 13, 14, 15, 16, 17, 18});
  EXPECT_EQ(v8(11), 1);
  EXPECT_EQ(v8(18), 1);
  EXPECT_EQ(v8(14), 0);
  T5VMTic_UnlockAllVars(pDB);

  // ALARM_A: acknowledged while IN is still TRUE stays so until IN falls.
  Inst a = make(T5stfb_ALARM_A);
  auto stepA = [&](uint8_t x, uint8_t ack) {
    set8(1, x);
    set8(2, ack);
    run(a, {1, 2, 3, 4});
    // The tens digit is the active alarm, the units digit the acknowledged one: 10 is waiting for
    // acknowledgement, 1 is acknowledged, 0 is idle.
    return v8(3) * 10 + v8(4);
  };
  EXPECT_EQ(stepA(1, 0), 10);
  EXPECT_EQ(stepA(1, 1), 1);
  EXPECT_EQ(stepA(1, 0), 1);
  EXPECT_EQ(stepA(0, 0), 0);
  EXPECT_EQ(stepA(1, 0), 10);
  EXPECT_EQ(stepA(0, 1), 0);  // acknowledged after IN fell: idle at once

  // ALARM_M: state 2 stays with RST while IN is TRUE; one transition per call.
  Inst m = make(T5stfb_ALARM_M);
  auto stepM = [&](uint8_t x, uint8_t ack, uint8_t rst) {
    set8(1, x);
    set8(2, ack);
    set8(3, rst);
    run(m, {1, 2, 3, 4, 5});
    return v8(4) * 10 + v8(5);
  };
  // ACK is already TRUE when the alarm comes, yet the call stops at the active state; the next
  // call takes the acknowledgement. RST is TRUE in that call too, but the alarm is not cleared
  // until IN is FALSE and RST comes again.
  EXPECT_EQ(stepM(1, 1, 0), 10);
  EXPECT_EQ(stepM(1, 1, 1), 1);
  EXPECT_EQ(stepM(1, 0, 1), 1);
  EXPECT_EQ(stepM(0, 0, 0), 1);
  EXPECT_EQ(stepM(0, 0, 1), 0);
}

TEST_F(BlockTest, LevelCountingIecCounters) {
  Inst ctu = make(T5stfb_CTU);
  // DINT 1 is the preset of all three counters: the ceiling for CTU, the value CTD loads.
  setD(1, 3);
  set8(1, 1);  // CU held TRUE counts every call
  set8(2, 0);
  std::vector<int> cv;
  for (int i = 0; i < 5; ++i) {
    run(ctu, {1, 2, 1, 3, 2});
    cv.push_back(d(2));
  }
  EXPECT_EQ(cv, (std::vector<int>{1, 2, 3, 3, 3}));
  EXPECT_EQ(v8(3), 1);
  // CU is still TRUE here, so the 0 also shows that reset wins over counting.
  set8(2, 1);
  run(ctu, {1, 2, 1, 3, 2});
  EXPECT_EQ(d(2), 0);

  Inst ctd = make(T5stfb_CTD);
  set8(1, 0);
  set8(2, 1);  // LD
  run(ctd, {1, 2, 1, 3, 2});
  EXPECT_EQ(d(2), 3);
  set8(1, 1);
  set8(2, 0);
  // One call more than the loaded 3: the count goes 2, 1, 0 and then stays at 0.
  for (int i = 0; i < 4; ++i) run(ctd, {1, 2, 1, 3, 2});
  EXPECT_EQ(d(2), 0);
  EXPECT_EQ(v8(3), 1);

  Inst ctud = make(T5stfb_CTUD);
  set8(1, 1);  // CU and CD together: up only
  set8(2, 1);
  // Bool 3 was the CTD output and is TRUE by now; as an input of this block it has to be cleared
  // first.
  set8(3, 0);
  set8(4, 0);
  run(ctud, {1, 2, 3, 4, 1, 5, 6, 2});
  EXPECT_EQ(d(2), 1);
  // With CU gone, CD alone counts the 1 back down to 0, which raises the lower-limit output in
  // bool 6.
  set8(1, 0);
  run(ctud, {1, 2, 3, 4, 1, 5, 6, 2});
  EXPECT_EQ(d(2), 0);
  EXPECT_EQ(v8(6), 1);
}

}  // namespace
