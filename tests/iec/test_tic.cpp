// IEC code interpreter and instruction set: programs built as code images,
// run by the VM cycle under a manual millisecond clock.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>

#include "core/base/bytes.h"
#include "iec/t5_log.h"
#include "iec/t5_tic.h"
#include "iec/t5_vm.h"
#include "tic_fixture.h"

namespace {

using namespace tic;

// ---- Table A: one storage type at a time ----

struct ValueCase {
  // One instruction to run: before sets the starting variables in the image, and result reads the
  // one variable of interest, widened to 64 bits so that all types share a table.
  const char* what;
  Code code;
  std::function<void(t5img::App&)> before;
  std::function<uint64_t(TicTest&)> result;
  uint64_t expect;
  uint16_t log;  // expected log code (0: none)
};

class ValueTest : public TicTest {};

TEST_F(ValueTest, OperationsByTypeWithDivisionByZeroResults) {
  using A = t5img::App;
  // The code words are the opcode, the destination index and the source indexes. 200 GT 100 gives
  // 1 only if the bytes are unsigned, since a signed 200 would be -56. 5 - 7 stops at 0 for TIME
  // but wraps to 0xFFFFFFFE for DINT. Where an untouched 0 could pass for a result, as with NOT,
  // the destination starts at another value. The division cases leave variable 3 unset, so the
  // divisor is 0.
  const ValueCase cases[] = {
      {"SINT 200 GT 100 (unsigned bytes)", {389, 1, 2, 3},
       [](A& a) { a.init8 = {{2, 200}, {3, 100}}; }, [](TicTest& t) { return uint64_t{t.v8(1)}; }, 1, 0},
      {"SINT 200 / 2", {381, 1, 2, 3}, [](A& a) { a.init8 = {{2, 200}, {3, 2}}; },
       [](TicTest& t) { return uint64_t{t.v8(1)}; }, 100, 0},
      {"TIME 5 - 7", {14, 1, 2, 3}, [](A& a) { a.initTime = {{2, 5}, {3, 7}}; },
       [](TicTest& t) { return uint64_t{t.vt(1)}; }, 0, 0},
      {"DINT 5 - 7", {12, 1, 2, 3}, [](A& a) { a.init32 = {{2, 5}, {3, 7}}; },
       [](TicTest& t) { return uint64_t{t.v32(1)}; }, 0xFFFFFFFEu, 0},
      {"DINT MIN / -1 wraps", {6, 1, 2, 3}, [](A& a) { a.init32 = {{2, 0x80000000u}, {3, 0xFFFFFFFFu}}; },
       [](TicTest& t) { return uint64_t{t.v32(1)}; }, 0x80000000u, 0},
      {"DINT -7 / 2 truncates", {6, 1, 2, 3}, [](A& a) { a.init32 = {{2, 0xFFFFFFF9u}, {3, 2}}; },
       [](TicTest& t) { return uint64_t{t.v32(1)}; }, 0xFFFFFFFDu, 0},
      {"LINT MIN / -1 wraps", {293, 1, 2, 3},
       [](A& a) { a.init64 = {{2, 0x8000000000000000ull}, {3, ~0ull}}; },
       [](TicTest& t) { return t.v64(1); }, 0x8000000000000000ull, 0},
      {"LINT -1 GT 0", {301, 1, 2, 3}, [](A& a) { a.init64 = {{2, ~0ull}, {3, 0}}; },
       [](TicTest& t) { return uint64_t{t.v8(1)}; }, 0, 0},
      {"ULINT max GT 0", {556, 1, 2, 3}, [](A& a) { a.init64 = {{2, ~0ull}, {3, 0}}; },
       [](TicTest& t) { return uint64_t{t.v8(1)}; }, 1, 0},
      {"NOT of a byte holding 2", {3, 1, 2}, [](A& a) { a.init8 = {{1, 1}, {2, 2}}; },
       [](TicTest& t) { return uint64_t{t.v8(1)}; }, 0, 0},
      {"REAL NE NaN is true", {37, 1, 2, 3}, [](A& a) { a.init32 = {{2, 0x7FC00000u}, {3, 0x7FC00000u}}; },
       [](TicTest& t) { return uint64_t{t.v8(1)}; }, 1, 0},
      {"REAL GE NaN is false", {28, 1, 2, 3}, [](A& a) { a.init32 = {{2, 0x7FC00000u}, {3, 0}}; },
       [](TicTest& t) { return uint64_t{t.v8(1)}; }, 0, 0},
      {"REAL NEG flips the sign of 0", {2, 1, 2}, [](A& a) { a.init32 = {{1, 5}}; },
       [](TicTest& t) { return uint64_t{t.v32(1)}; }, 0x80000000u, 0},
      {"REAL 1.5 * 3", {5, 1, 2, 3}, [](A& a) { a.init32 = {{2, fbits(1.5f)}, {3, fbits(3.0f)}}; },
       [](TicTest& t) { return uint64_t{t.v32(1)}; }, fbits(4.5f), 0},
      {"LREAL 1 / 3", {325, 1, 2, 3}, [](A& a) { a.init64 = {{2, dbits(1.0)}, {3, dbits(3.0)}}; },
       [](TicTest& t) { return t.v64(1); }, dbits(1.0 / 3.0), 0},
      {"INT -32768 / -1 wraps", {353, 1, 2, 3}, [](A& a) { a.init16 = {{2, 0x8000}, {3, 0xFFFF}}; },
       [](TicTest& t) { return uint64_t{t.v16(1)}; }, 0x8000, 0},
      {"UINT 65535 GT 1", {490, 1, 2, 3}, [](A& a) { a.init16 = {{2, 0xFFFF}, {3, 1}}; },
       [](TicTest& t) { return uint64_t{t.v8(1)}; }, 1, 0},
      {"INT -1 GT 1 is false", {361, 1, 2, 3}, [](A& a) { a.init16 = {{2, 0xFFFF}, {3, 1}}; },
       [](TicTest& t) { return uint64_t{t.v8(1)}; }, 0, 0},
      {"TIME ADD wraps at 2^32", {10, 1, 2, 3}, [](A& a) { a.initTime = {{2, 0xFFFFFFFFu}, {3, 2}}; },
       [](TicTest& t) { return uint64_t{t.vt(1)}; }, 1, 0},
      // Division by zero: fixed result and log code per type.
      {"DINT / 0", {6, 1, 2, 3}, [](A& a) { a.init32 = {{2, 9}}; },
       [](TicTest& t) { return uint64_t{t.v32(1)}; }, 0x7FFFFFFF, 12},
      {"UDINT / 0", {501, 1, 2, 3}, [](A& a) { a.init32 = {{2, 9}}; },
       [](TicTest& t) { return uint64_t{t.v32(1)}; }, 0x7FFFFFFF, 12},
      {"REAL / 0", {7, 1, 2, 3}, [](A& a) { a.init32 = {{2, fbits(2.0f)}}; },
       [](TicTest& t) { return uint64_t{t.v32(1)}; }, 0x7CF0BDC2u, 12},
      {"LINT / 0", {293, 1, 2, 3}, [](A& a) { a.init64 = {{2, 9}}; },
       [](TicTest& t) { return t.v64(1); }, 0x7FFFFFFFFFFFFFFFull, 18},
      {"ULINT / 0", {559, 1, 2, 3}, [](A& a) { a.init64 = {{2, 9}}; },
       [](TicTest& t) { return t.v64(1); }, ~0ull, 12},
      {"LREAL / 0", {325, 1, 2, 3}, [](A& a) { a.init64 = {{2, dbits(2.0)}}; },
       [](TicTest& t) { return t.v64(1); }, 0x7FAC7B1F3CAC7433ull, 18},
      {"INT / 0", {353, 1, 2, 3}, [](A& a) { a.init16 = {{2, 9}}; },
       [](TicTest& t) { return uint64_t{t.v16(1)}; }, 0x7FFF, 22},
      {"UINT / 0", {493, 1, 2, 3}, [](A& a) { a.init16 = {{2, 9}}; },
       [](TicTest& t) { return uint64_t{t.v16(1)}; }, 0x7FFF, 22},
      {"SINT / 0", {381, 1, 2, 3}, [](A& a) { a.init8 = {{2, 9}}; },
       [](TicTest& t) { return uint64_t{t.v8(1)}; }, 0x7F, 21},
      {"USINT / 0", {485, 1, 2, 3}, [](A& a) { a.init8 = {{2, 9}}; },
       [](TicTest& t) { return uint64_t{t.v8(1)}; }, 0x7F, 21},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The operation, then a marker proving the next instruction ran.
    Code code = c.code;
    for (uint16_t w : {SETB, uint16_t{7}, RET}) code.push_back(w);
    t5img::App a = app({code});
    c.before(a);
    start(a);
    EXPECT_EQ(cycle(), 0);
    // A division by zero is not a stopping failure: the fixed result is stored, the marker runs
    // and the application goes on.
    EXPECT_EQ(c.result(*this), c.expect);
    EXPECT_EQ(v8(7), 1);
    EXPECT_FALSE(stopped());
    // Popped for every case, so the cases with code 0 also prove that nothing was logged.
    Log l = pop();
    EXPECT_EQ(l.code, c.log) << l.arg << " " << std::hex << l.arg32;
    if (c.log) {
      EXPECT_EQ(l.arg, 3);                      // the divisor's index
      // Offsets count bytes, and the 2 steps over the opcode word. For an instruction at offset 0
      // in program 1 this gives 0x20001.
      EXPECT_EQ(l.arg32, (0u + 2u) << 16 | 1);  // (offset + 2) x 65536 + program
    }
    // The next case starts its own application, so this one has to be stopped first.
    t5img::StopApp();
  }
}

// ---- control ----

TEST_F(TicTest, JumpTableUsesTheLow16BitsAndFallsThroughPastTheEnd) {
  // 543 v N t0 t1; fall-through sets bool 1, t0 sets 2, t1 sets 3.
  const Code code = {543, 1, 2, 16, 22, SETB, 1, RET, SETB, 2, RET, SETB, 3, RET};
  // Targets are byte offsets from the program start: word 8 is 16 and word 11 is 22. With two
  // entries, 2 is already past the end. 70000 keeps 4464 in its low 16 bits and falls through,
  // while 65537 keeps 1 and takes t1.
  const struct { uint32_t v; int bool_; } cases[] = {{0, 2}, {1, 3}, {2, 1}, {70000, 1}, {65537, 3}};
  for (auto c : cases) {
    SCOPED_TRACE(c.v);
    t5img::App a = app({code});
    a.init32 = {{1, c.v}};
    start(a);
    cycle();
    // All three bools are compared, so a branch that ran on into the next one would show.
    for (int b = 1; b <= 3; ++b) EXPECT_EQ(v8(b), b == c.bool_ ? 1 : 0) << b;
    t5img::StopApp();
  }
}

TEST_F(TicTest, RelativeJumpsAndReturnFromCalledProgram) {
  // p1: jump +0 (next word), call p2, then v1 += v2 after the return;
  // jump over a marker when bool 1 is set.
  t5img::App a = app({{67, 0, 423, 2, 8, 1, 1, 2, 65, 1, 4, SETB, 3, RET}, {SETB, 1, RET, SETB, 4}});
  // Relative jumps count bytes from the end of the jump instruction: 0 goes to the next word, and
  // 4 skips SETB with its operand and lands on RET. Instruction 8 adds DINT 1 and DINT 2 into DINT
  // 1.
  a.init32 = {{2, 5}};
  start(a);
  cycle();
  EXPECT_EQ(v32(1), 5u);  // p1 adds once, after its call returned
  // Set by program 2, whose RET goes back to the word after the call instead of ending the cycle.
  // The conditional jump in program 1 then depends on this bool.
  EXPECT_EQ(v8(1), 1);
  EXPECT_EQ(v8(3), 0);  // jumped over
  EXPECT_EQ(v8(4), 0);  // after p2's return
  EXPECT_FALSE(stopped());
}

TEST_F(TicTest, PeriodRunsTheRestOfTheProgramOneCycleInThree) {
  // Instruction 421 has period 3 and phase 0. In the cycles it does not select, the program ends
  // there and the addition is left out.
  t5img::App a = app({{421, 3, 0, 8, 1, 1, 2, RET}});
  a.init32 = {{2, 1}};
  start(a);
  std::vector<uint32_t> seen;
  for (int i = 0; i < 6; ++i) {
    cycle(1000 + 10 * i);
    seen.push_back(v32(1));
  }
  // The addition runs in the first and the fourth cycle only.
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 1, 1, 2, 2, 2}));
}

TEST_F(TicTest, LockBitsArePerStorageClass) {
  // Lock DINT 7 and REAL-array element 1 + 3; lock-checked writes follow.
  t5img::App a = app({{273, 7,            // lock 32-bit index 7
                       151, 7, 1,         // BOOL MOV checked: 8-bit index 7 is free
                       152, 7, 2,         // DINT MOV checked: skipped
                       273, 4,            // lock 32-bit index 4 (element 3 of base 1)
                       168, 1, 3, 2,      // REAL array write checked, element 3: skipped
                       168, 1, 5, 2,      // element 5 (index 6): written
                       RET}});
  a.init8 = {{1, 1}};
  // DINT 3 and DINT 5 serve as array indexes: base 1 + 3 reaches the locked element 4, and base 1
  // + 5 reaches the free element 6. DINT 7 starts at 9 so that a skipped write can be told from a
  // written 42.
  a.init32 = {{2, 42}, {3, 3}, {5, 5}, {7, 9}};
  start(a);
  cycle();
  EXPECT_EQ(v8(7), 1);
  EXPECT_EQ(v32(7), 9u);
  EXPECT_EQ(v32(4), 0u);
  EXPECT_EQ(v32(6), 42u);
  EXPECT_TRUE(T5Db_Flags(pDB) & T5FLAG_LOCKED);
  // One count for each 273, the lock on index 7 and the one on index 4.
  EXPECT_EQ(UTIL_GetDword(status() + T5ST_LOCKCOUNT), 2u);
}

TEST_F(TicTest, BreakpointPausesAndTheNextRunResumesAfterTheMarker) {
  t5img::App a = app({{SETB, 1, 508, 0, SETB, 2, RET}});
  start(a);
  // The position is a byte offset, so 4 names the 508 marker after the two words of SETB 1.
  T5VMPrg_SetBreakpoint(pDB, 1, 4, T5BKP_BREAK);
  cycle(1000);
  EXPECT_EQ(v8(1), 1);
  EXPECT_EQ(v8(2), 0);
  // Paused in step mode (the cycle then clears its one-cycle request).
  EXPECT_EQ(T5Db_Flags(pDB) & (T5FLAG_RUN | T5FLAG_STEP | T5FLAG_ONECYCLE), T5FLAG_STEP);
  EXPECT_EQ(UTIL_GetWord(status() + T5ST_PRGPAUSED), 1);
  // The saved position is the marker itself, yet the next run goes on behind it; otherwise it
  // would meet the marker again.
  EXPECT_EQ(UTIL_GetWord(status() + T5ST_POSPAUSED), 4);

  T5VMPrg_SetBreakpoint(pDB, 0, 0, T5BKP_FREE);
  // Sets RUN and clears STEP by hand, which lets the paused program go on in the next cycle.
  T5Db_SetFlags(pDB, static_cast<uint16_t>((T5Db_Flags(pDB) | T5FLAG_RUN) & ~T5FLAG_STEP));
  // Cleared so that a run from the start, which would set it again, cannot be taken for a resume.
  v8(1) = 0;
  cycle(1010);
  EXPECT_EQ(v8(1), 0);  // resumed after the marker
  EXPECT_EQ(v8(2), 1);
  cycle(1020);
  EXPECT_EQ(v8(1), 1);  // from the start again
}

TEST_F(TicTest, TraceAndOneShotBreakpoints) {
  start(app({{508, 0, RET}}));
  T5VMPrg_SetBreakpoint(pDB, 1, 0, T5BKP_TRACE);
  cycle(1000);
  // A trace point logs and lets the program run on, so two cycles leave the two entries popped
  // below.
  cycle(1010);
  EXPECT_TRUE(T5Db_Flags(pDB) & T5FLAG_RUN);
  EXPECT_EQ(pop().code, T5LOG_TRACEPOINT);
  EXPECT_EQ(pop().code, T5LOG_TRACEPOINT);
  // Tries 16 more breakpoints, for programs 2 to 17. The trace point still holds one of the 16
  // entries, so the one for program 17 finds no room.
  for (uint16_t p = 2; p < 2 + T5BKP_COUNT; ++p) T5VMPrg_SetBreakpoint(pDB, p, 0, T5BKP_BREAK);
  EXPECT_EQ(T5VMPrg_IsBreakpoint(pDB, 16, 0, 0), 1);
  EXPECT_EQ(T5VMPrg_IsBreakpoint(pDB, 17, 0, 0), 0);  // the 17th entry was never stored
}

TEST_F(TicTest, RunningTimeWrapsAtMidnight) {
  t5img::App a = app({{275, 1, 275, 1, RET}});
  a.activeTimers = 4;
  start(a);
  // 86399000 ms is one second before midnight. The next cycle, at 1000, comes 1000 ms before and
  // 1000 ms after the wrap, so 2000 ms have passed.
  cycle(86399000);
  EXPECT_EQ(UTIL_GetWord(status() + T5ST_ACTIMECOUNT), 1);  // started twice, listed once
  EXPECT_EQ(vt(1), 0u);
  cycle(1000);
  EXPECT_EQ(vt(1), 2000u);
  // The timer is named by its offset in the database; TIME 1 lies 4 bytes into its table. The
  // program's own 275 runs again in the last cycle, yet the time spent stopped is not added.
  T5VMTmr_StopTimer(pDB, static_cast<uint32_t>(T5Db_Table(pDB, T5TB_TIME) + 4 - pDB));
  cycle(5000);
  EXPECT_EQ(vt(1), 2000u);
}

// ---- failures ----

TEST_F(TicTest, StoppingFailuresLogTheirCodeAndTheCycleRunsOn) {
  const struct {
    const char* what;
    std::vector<Code> programs;
    uint16_t log, arg;
    // Each failing instruction follows SETB 1, two words or 4 bytes into program 1, so all cases
    // expect (4 + 2) x 65536 + 1 = 0x60001.
    uint32_t arg32;
  } cases[] = {
      {"unknown opcode", {{SETB, 1, 15, SETB, 2, RET}}, 8, 15, (4u + 2) << 16 | 1},
      {"opcode above 569", {{SETB, 1, 600, RET}}, 8, 600, (4u + 2) << 16 | 1},
      {"relative jump outside the code", {{SETB, 1, 67, 0x7FF0, RET}}, 8, 0, (4u + 2) << 16 | 1},
      {"absolute jump outside the code", {{SETB, 1, 528, 0xFFFE, RET}}, 8, 0, (4u + 2) << 16 | 1},
      {"unbounded calls", {{SETB, 1, 423, 1}}, 38, 1, (4u + 2) << 16 | 1},
      {"call of a missing program", {{SETB, 1, 423, 9}}, 32, 9, (4u + 2) << 16 | 1},
      {"operand index beyond its table", {{SETB, 1, 8, 1, 2, 500, RET}}, 32, 500, (4u + 2) << 16 | 1},
      {"array index outside its table", {{SETB, 1, 56, 1, 2, 3, RET}}, 32, 3, (4u + 2) << 16 | 1},
      {"bound check", {{SETB, 1, 422, 3, 0, 4, RET}}, 32, 3, (4u + 2) << 16 | 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t5img::App a = app(c.programs);
    // DINT 3 holds 1000, an index outside the table for the array case and a value outside 0 to 4
    // for the bound check. The log names the operand, 3, and not the value 1000.
    a.init32 = {{3, 1000}};
    start(a);
    // The cycle in which the application fails still returns 0. Only the next one, which finds it
    // stopped, returns 1.
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(v8(1), 1);
    EXPECT_EQ(v8(2), 0);
    EXPECT_TRUE(stopped());
    Log l = pop();
    EXPECT_EQ(l.code, c.log) << l.arg << " " << std::hex << l.arg32;
    EXPECT_EQ(l.arg, c.arg);
    EXPECT_EQ(l.arg32, c.arg32);
    // Cleared so that the second cycle would show itself by setting it again.
    v8(1) = 0;
    EXPECT_EQ(cycle(), 1);  // stopped: nothing runs
    EXPECT_EQ(v8(1), 0);
    t5img::StopApp();
  }
}

TEST_F(TicTest, CallDepthLimitGivesLog38) {
  // Program 1 adds 1 and then calls itself. With a call stack of 4 the additions at depths 0 to 3
  // are done, and the next call is the one refused.
  t5img::App a = app({{8, 1, 1, 2, 423, 1}});
  a.callStack = 4;
  a.init32 = {{2, 1}};
  start(a);
  cycle();
  EXPECT_EQ(v32(1), 4u);  // program 1 at depths 0 .. 3
  EXPECT_EQ(pop().code, T5LOG_DEPTH);
  EXPECT_TRUE(stopped());
}

// ---- SFC ----

TEST_F(TicTest, SfcChildStartsItsStepAndKillRunsP0) {
  // Program 1 kills program 2 when bool 5 is set. Program 2 (SFC child):
  // initial step 1; P1 sets bool 1, ongoing actions bool 3, P0 bool 2.
  const Code main = {529, 5, 12, 187, 2, RET, 189, 2, RET};
  // The three offsets of 412 each count bytes from the word after themselves. 12 stands in w5, so
  // it counts from byte 12 and reaches byte 24, w12. In the same way 18 reaches w16 and 20 reaches
  // w18.
  const Code sfc = {416, 1, 1,              // w0: initial steps
                    412, 1, 12, 18, 20,     // w3: step 1: P1, P0, end
                    SETB, 3, 67, 12,        // w8: ongoing actions, to end
                    SETB, 1, 67, 4,         // w12: P1, to end
                    SETB, 2,                // w16: P0
                    420, 0};                // w18: end
  t5img::App a = app({main, sfc});
  // Kind 1 makes program 2 a child: it waits as pending after the start, until program 1 starts
  // it.
  a.programs[1].kind = 1;
  a.steps = 2;
  a.transitions = 2;
  start(a);
  EXPECT_EQ(prgStatus(2), T5PRGST_SFCPENDING);
  cycle(1000);
  EXPECT_EQ(prgStatus(2), T5PRGST_ACTIVE);
  // The cycle that activates the step runs P1 alone; the ongoing actions begin with the next
  // cycle.
  EXPECT_EQ(v8(1), 1);
  EXPECT_EQ(v8(3), 0);
  cycle(1010);
  EXPECT_EQ(v8(3), 1);
  // Step rows are 12 bytes and row 0 is not step 1, hence the + 12. The first dword is the time,
  // here 1010 - 1000.
  uint8_t* step1 = T5Db_Table(pDB, T5TB_STEP) + 12;
  EXPECT_EQ(UTIL_GetDword(step1), 10u);  // elapsed time of the step
  // Cleared before the kill so that only what this cycle runs can be seen: P0 has to run, the
  // ongoing actions must not.
  v8(1) = v8(3) = 0;
  v8(5) = 1;
  cycle(1020);
  EXPECT_EQ(v8(2), 1);  // P0 of the active step
  EXPECT_EQ(v8(3), 0);
  EXPECT_EQ(UTIL_GetWord(step1 + 8), 0);
  EXPECT_EQ(prgStatus(2), 0);
  // Bool 5 stays set, so 189 runs again below. With no active step left, it must not run P0 a
  // second time.
  v8(2) = 0;
  cycle(1030);
  EXPECT_EQ(v8(2) | v8(3), 0);  // no longer runs
}

}  // namespace
