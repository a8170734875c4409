// Standard-function dispatch through instruction 285 of real programs: empty
// and unknown numbers, short calls and FATALSTOP stop the application (with
// or without log 17), results land in the variables, and each family's rule
// for locked results.
#include <gtest/gtest.h>

#include "iec/t5_db.h"
#include "lib_fixture.h"

namespace {

using namespace lib;
using tic::RET;
using tic::SETB;

// Tests standard functions by number, along two paths. runCall builds a small application around a
// call instruction, applies start values, runs one cycle, and leaves a marker in bool 31 showing
// whether execution passed the call. The lock test instead starts one application and invokes the
// functions directly through call(), so its cases share the variables and flags and must clean up
// after themselves. In both, the outcome is read back from the variables, the database flags and
// the log.
class DispatchTest : public LibTest {
 protected:
  // Runs one cycle of a program: the call, then a marker (bool 31) proving
  // the next instruction ran.
  void runCall(const Code& call, const std::function<void(t5img::App&)>& tweak = {}) {
    Code code = call;
    // The marker has to follow the call directly: a call that stops the application leaves bool 31
    // at 0, one that returns lets SETB set it to 1.
    for (uint16_t w : {SETB, uint16_t{31}, RET}) code.push_back(w);
    t5img::App a = libApp({code});
    if (tweak) tweak(a);
    start(a);
    cycle();
  }
};

// The words of a call are the instruction, the function number, the operand count and then the
// operands. MOD takes three operands, so {285, 24, 2, 1, 2} is consistent in itself but one short
// for the function. A logged failure carries the function number as its argument.
TEST_F(DispatchTest, MissingFunctionsAndFailuresStopTheApplication) {
  const struct {
    const char* what;
    Code call;
    bool log;
    uint16_t arg;
  } cases[] = {
      {"empty number 37", {285, 37, 1, 5}, true, 37},
      {"empty number 0", {285, 0, 1, 5}, true, 0},
      {"number 222 past the table", {285, 222, 1, 5}, true, 222},
      {"MOD with one operand short", {285, 24, 2, 1, 2}, true, 24},
      {"REGPARGET", {285, 194, 1, 1}, true, 194},
      {"FATALSTOP TRUE: no log", {285, 135, 2, 1, 2}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Bool 2 is the condition FATALSTOP reads, so it must be TRUE for that case to stop.
    runCall(c.call, [](t5img::App& a) { a.init8 = {{2, 1}}; });
    EXPECT_TRUE(stopped());
    EXPECT_EQ(v8(31), 0);  // the instruction after the call did not run
    Log l = pop();
    if (c.log) {
      EXPECT_EQ(l.code, T5LOG_STDFUNC);
      EXPECT_EQ(l.arg, c.arg);
      EXPECT_EQ(l.arg32, 0u);
    } else {
      EXPECT_EQ(l.code, 0);
    }
    // A second pop must come back empty: a failure leaves one log entry, and FATALSTOP leaves
    // none.
    EXPECT_EQ(pop().code, 0);
    t5img::StopApp();
  }
}

TEST_F(DispatchTest, ResultsLandAndTheProgramGoesOn) {
  // MOD(-7, 2) into DINT 1, FATALSTOP(FALSE) into BOOL 1, MID into string 2.
  runCall({285, 24, 3, 1, 2, 3,  //
           285, 135, 2, 1, 2,    //
           285, 46, 4, 2, 1, 4, 5},
          [](t5img::App& a) {
            // The result variables start with values the calls must change: DINT 1 holds 99 and
            // bool 1 holds 1. MOD takes the sign of the dividend, so -7 MOD 2 gives -1, not 1. MID
            // reads its count from DINT 4 and its position, counted from 1, from DINT 5: two
            // characters from the third of ABCDEF are CD.
            a.init32 = {{1, 99}, {2, static_cast<uint32_t>(-7)}, {3, 2}, {4, 2}, {5, 3}};  // count 2 from 3
            a.init8 = {{1, 1}, {2, 0}};
            a.initStr = {{1, "ABCDEF"}};
          });
  EXPECT_FALSE(stopped());
  EXPECT_EQ(v8(31), 1);
  EXPECT_EQ(d(1), -1);
  EXPECT_EQ(v8(1), 0);
  EXPECT_EQ(str(2), "CD");
  EXPECT_EQ(pop().code, 0);
}

// The lock rule, family by family: a forced result keeps its value; some
// functions skip their whole work, some act and only leave the result, a
// few write whatever the lock.
TEST_F(DispatchTest, LockedResultsFollowEachFamilysRule) {
  startLib();
  struct Case {
    const char* what;
    std::function<void(LibTest&)> before;
    uint16_t fn;
    std::vector<uint16_t> ops;
    // Usually the first operand, the result. ARRAYTOSTRING also locks its target string and
    // SERIALIZEIN locks the variable it fills, to tell those apart from the returned count.
    uint16_t lockIndex;
    // The type bit of the lock, needed because types share index numbers: with index 1, 0x01
    // forces BOOL 1 and 0x04 forces DINT 1. The cases also use 0x02 for INT, 0x10 for TIME and
    // 0x20 for STRING.
    uint8_t bit;
    std::function<void(LibTest&)> check;
  };
  const Case cases[] = {
      {"MOD keeps the forced DINT", [](LibTest& t) { t.setD(1, 55); t.setD(2, 9); t.setD(3, 4); }, 24, {1, 2, 3}, 1,
       0x04, [](LibTest& t) { EXPECT_EQ(t.d(1), 55); }},
      {"LEFT skips a forced STRING", [](LibTest& t) { t.setStr(S1, "kept"); t.setStr(S2, "new"); t.setD(2, 2); }, 45,
       {S1, S2, 2}, S1, 0x20, [](LibTest& t) { EXPECT_EQ(t.str(S1), "kept"); }},
      {"MOVEBLOCK does nothing at all", [](LibTest& t) { t.setD(10, 1); t.setD(20, 0); t.setD(5, 0); t.setD(6, 0); t.setD(7, 1); t.set8(1, 7); },
       95, {1, T5C_DINT, 10, 4, 20, 4, 5, 6, 7}, 1, 0x01,
       [](LibTest& t) { EXPECT_EQ(t.d(20), 0); EXPECT_EQ(t.v8(1), 7); }},
      {"CYCLESTOP stops the cycles but leaves its result", [](LibTest& t) { t.set8(1, 0); t.set8(2, 1); }, 136,
       {1, 2}, 1, 0x01, [](LibTest& t) {
         EXPECT_EQ(t.v8(1), 0);
         EXPECT_FALSE(T5Db_Flags(pDB) & T5FLAG_RUN);
       }},
      {"LOGMESSAGE logs but leaves its result", [](LibTest& t) { t.set8(1, 0); t.setD(2, 0x10063); t.setD(3, 5); t.setD(4, -1); },
       94, {1, 2, 3, 4}, 1, 0x01, [](LibTest& t) {
         EXPECT_EQ(t.v8(1), 0);
         Log l = t.pop();
         // The code was given as 0x10063 and arrives as 0x63, so the bits above the low word are
         // dropped.
         EXPECT_EQ(l.code, 0x63);
         EXPECT_EQ(l.arg, 5);
         EXPECT_EQ(l.arg32, 0xFFFFFFFFu);
       }},
      {"USEDEGREES switches but leaves its result", [](LibTest& t) { t.set8(1, 9); t.set8(2, 1); }, 91, {1, 2}, 1, 0x01,
       [](LibTest& t) {
         EXPECT_EQ(t.v8(1), 9);
         EXPECT_TRUE(T5Db_Flags(pDB) & T5FLAG_DEGREES);
       }},
      {"SETBIT writes a forced result", [](LibTest& t) { t.setD(1, 0); t.setD(2, 0); t.setD(3, 4); t.set8(4, 1); }, 169,
       {1, T5C_DINT, 2, 3, 4}, 1, 0x04, [](LibTest& t) { EXPECT_EQ(t.d(1), 16); }},
      {"SWAB of a TIME writes a forced result", [](LibTest& t) { t.setT(1, 0); t.setT(2, 1234); }, 219,
       {1, T5C_TIME, 2}, 1, 0x10, [](LibTest& t) { EXPECT_EQ(t.vt(1), 1234u); }},
      {"SWAB of an INT keeps a forced result", [](LibTest& t) { t.set16(1, 7); t.set16(2, 0x1234); }, 219,
       {1, T5C_INT, 2}, 1, 0x02, [](LibTest& t) { EXPECT_EQ(t.v16(1), 7); }},
      {"ARRAYTOSTRING writes a forced target", [](LibTest& t) { t.setD(1, 0); t.setStr(S1, "old"); for (int i = 0; i < 3; ++i) t.set8(10 + i, 'x'); t.setD(2, 3); },
       138, {1, 10, 3, S1, 2}, S1, 0x20, [](LibTest& t) { EXPECT_EQ(t.str(S1), "xxx"); EXPECT_EQ(t.d(1), 3); }},
      {"ARRAYTOSTRING is skipped by a forced count", [](LibTest& t) { t.setD(1, 77); t.setStr(S1, "old"); t.setD(2, 3); },
       138, {1, 10, 3, S1, 2}, 1, 0x04, [](LibTest& t) { EXPECT_EQ(t.str(S1), "old"); EXPECT_EQ(t.d(1), 77); }},
      {"SERIALIZEIN keeps a forced variable and counts on", [](LibTest& t) { t.setD(1, 0); t.setD(2, 5); t.setD(3, 0); t.set8(4, 0); for (int i = 0; i < 8; ++i) t.set8(10 + i, 1); },
       105, {1, T5C_DINT, 10, 8, 2, 3, 4}, 2, 0x04, [](LibTest& t) { EXPECT_EQ(t.d(2), 5); EXPECT_EQ(t.d(1), 4); }},
      {"SIGSCALE skips a result carrying the STRING bit", [](LibTest& t) { t.setR(1, 3.5f); }, 177, {1, 2, 3}, 1, 0x20,
       [](LibTest& t) { EXPECT_EQ(t.r(1), 3.5f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before(*this);
    // CYCLESTOP clears the run flag and USEDEGREES sets the degrees flag, so both are put back
    // before every call. Otherwise a later check could pass or fail on what an earlier case left
    // behind.
    T5Db_SetFlags(pDB, static_cast<uint16_t>((T5Db_Flags(pDB) | T5FLAG_RUN) & ~T5FLAG_DEGREES));
    lock(c.lockIndex, c.bit);
    // The call reports 1 even where the lock makes the function skip its work, so a locked result
    // does not count as a failure.
    EXPECT_EQ(call(c.fn, c.ops), 1u);
    c.check(*this);
    // The next case prepares the same low indexes, so no lock may outlive its case.
    T5VMTic_UnlockAllVars(pDB);
    while (pop().code) {
    }
  }
}

}  // namespace
