// Interpreter: external variables, block and function calls, sampling,
// address and status-stamp opcodes.
#include <gtest/gtest.h>

#include <functional>

#include "iec/corvane.h"
#include "iec/t5_fbl.h"
#include "iec/t5_map.h"
#include "iec/t5_tic.h"
#include "tic_fixture.h"

namespace {

using namespace tic;
using A = t5img::App;

// ---- Table D ----

// External variables: 0 -> DINT 3, 1 -> INT 2, 2 -> STRING 1, 3 -> BOOL 4,
// 4..6 -> DINT 5..7 (an array), 7 -> LINT 2, 8 -> TIME 2, 9 -> STRING 2.
A externals(Code code) {
  // Each xv entry is a type code and a variable index. Externals 4 to 6 name neighbouring DINTs,
  // but array instructions step through the xv entries, not through the DINT table.
  A a = TicTest::app({code});
  a.xv = {{2, 3}, {11, 2}, {5, 1}, {1, 4}, {2, 5}, {2, 6}, {2, 7}, {12, 2}, {4, 2}, {5, 2}};
  a.alloc[t5img::A32] = a.init[t5img::A32] = a.decl[t5img::A32] = 12;  // lock bytes for xv 0..9
  // Three strings with a maximum of 10 characters each, so longer texts have to be cut.
  a.strMax = {10, 10, 10};
  return a;
}

struct XvCase {
  // Has no log field, since every case here must run to its end without stopping.
  const char* what;
  Code code;
  std::function<void(A&)> before;
  std::function<uint64_t(TicTest&)> result;
  uint64_t expect;
};

class ExternalTest : public TicTest {};

TEST_F(ExternalTest, ReadsWritesArraysImmediatesAndLocks) {
  // Reads and writes name the external first and the local variable second. In the array read,
  // base 4 plus DINT 2 = 2 gives external 6, which is DINT 7. In the array write, external 5 is
  // locked, so DINT 6 stays 0 and only DINT 7 gets 55. In the last case DINT 2 is doubled between
  // the two writes, so 10 shows that the one after the unlock arrived.
  const XvCase cases[] = {
      {"32-bit read", {426, 0, 1}, [](A& a) { a.init32 = {{3, 77}}; },
       [](TicTest& t) { return uint64_t{t.v32(1)}; }, 77},
      {"16-bit write", {431, 1, 5}, [](A& a) { a.init16 = {{5, 0x1234}}; },
       [](TicTest& t) { return uint64_t{t.v16(2)}; }, 0x1234},
      {"64-bit read", {427, 7, 1}, [](A& a) { a.init64 = {{2, 0x1122334455667788ull}}; },
       [](TicTest& t) { return t.v64(1); }, 0x1122334455667788ull},
      {"array read: element 2 is the pointer at xv + 2", {458, 4, 1, 2},
       [](A& a) { a.init32 = {{2, 2}, {7, 99}}; }, [](TicTest& t) { return uint64_t{t.v32(1)}; }, 99},
      {"array write, element lock bit 0x80 of xv + i", {454, 5, 476, 4, 3, 2, 476, 4, 3, 4},
       [](A& a) { a.init32 = {{2, 1}, {3, 55}, {4, 2}}; },
       [](TicTest& t) { return uint64_t{t.v32(6)} << 32 | t.v32(7); }, 55},
      {"immediate 8-bit keeps the low byte", {436, 3, 0x1FF}, [](A&) {},
       [](TicTest& t) { return uint64_t{t.v8(4)}; }, 0xFF},
      {"immediate 32-bit high word first", {438, 0, 0x1234, 0x5678}, [](A&) {},
       [](TicTest& t) { return uint64_t{t.v32(3)}; }, 0x12345678},
      {"immediate 64-bit most significant first", {439, 7, 0x0102, 0x0304, 0x0506, 0x0708}, [](A&) {},
       [](TicTest& t) { return t.v64(2); }, 0x0102030405060708ull},
      {"immediate TIME", {440, 8, 0, 1500}, [](A&) {}, [](TicTest& t) { return uint64_t{t.vt(2)}; }, 1500},
      {"checked read skipped when the local destination is locked", {273, 1, 444, 0, 1},
       [](A& a) { a.init32 = {{3, 77}}; }, [](TicTest& t) { return uint64_t{t.v32(1)}; }, 0},
      {"checked write skipped while the external is locked, done once unlocked",
       {454, 0, 450, 0, 2, 8, 2, 2, 2, 455, 0, 450, 0, 2},
       [](A& a) { a.init32 = {{2, 5}, {3, 1}}; }, [](TicTest& t) { return uint64_t{t.v32(3)}; }, 10},
  };
  for (const XvCase& c : cases) {
    SCOPED_TRACE(c.what);
    Code code = c.code;
    // The marker also checks the operand count: if an instruction took too many or too few words,
    // SETB 7 would not be decoded where it stands.
    for (uint16_t w : {SETB, uint16_t{7}, RET}) code.push_back(w);
    A a = externals(code);
    c.before(a);
    start(a);
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(c.result(*this), c.expect);
    EXPECT_EQ(v8(7), 1);
    EXPECT_FALSE(stopped());
    t5img::StopApp();
  }
}

TEST_F(ExternalTest, StringsCopyThroughThePointerCutAtTheMaximum) {
  // An immediate string gives its length and then one character per word. All 12 words have to be
  // consumed even though only 10 characters are kept, or the rest would run as instructions.
  A a = externals({429, 2, 3,                      // string 3 := external 2 (string 1)
                   441, 9, 12, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!',  // string 2
                   RET});
  a.initStr = {{1, "abc"}};
  start(a);
  cycle();
  EXPECT_EQ(str(3), "abc");
  EXPECT_EQ(str(2), "hello worl");  // maximum length 10
  EXPECT_FALSE(stopped());
}

TEST_F(ExternalTest, IndexOutsideTheExternalTableStops) {
  const struct {
    const char* what;
    Code code;
  } cases[] = {
      {"read of external 10 of 10", {SETB, 1, 426, 10, 1, SETB, 2, RET}},
      {"array element before the table", {SETB, 1, 458, 0, 1, 2, SETB, 2, RET}},
      {"array element past the table", {SETB, 1, 464, 9, 1, 3, SETB, 2, RET}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    A a = externals(c.code);
    // DINT 2 is -1 and DINT 3 is 1, so the array cases reach external 0 - 1 = -1 and external 9 +
    // 1 = 10, one step outside 0 to 9 on either side.
    a.init32 = {{2, 0xFFFFFFFFu}, {3, 1}};
    start(a);
    cycle();
    EXPECT_EQ(v8(1), 1);
    EXPECT_EQ(v8(2), 0);
    EXPECT_TRUE(stopped());
    EXPECT_EQ(pop().code, T5LOG_BOUND);
    t5img::StopApp();
  }
}

TEST_F(ExternalTest, AnExternalOfUnknownTypeRefusesTheBuild) {
  A a = externals({RET});
  // The ten entries before it are valid, so type code 9 alone causes the refusal, and it comes at
  // the start instead of when an instruction uses the entry.
  a.xv.push_back({9, 1});
  EXPECT_EQ(t5img::StartApp(t5img::Image(a)), T5RET_XV);
}

// ---- calls ----

struct Seen {
  // What the handler saw in its last call, and the answer it is to give. command starts at 0xFFFF
  // so that a real command 0 differs from no call at all.
  int calls = 0;
  uint16_t command = 0xFFFF;
  std::vector<uint16_t> operands;
  uint8_t* instanceData = nullptr;
  uint32_t answer = 1;
};
// Global because the handler is a plain function and has no other way to reach the test.
Seen g_seen;

uint32_t recordingHandler(uint16_t command, uint8_t*, uint8_t*, uint8_t* instanceData,
                          const uint16_t* operands) {
  // Notes the call and returns the prepared answer. operands is null when the call only asks
  // whether ANY is accepted, and the list then stays empty. Otherwise three words are copied
  // whatever the instruction's own count, so words of the next instruction can show up in the
  // list.
  ++g_seen.calls;
  g_seen.command = command;
  g_seen.instanceData = instanceData;
  g_seen.operands.clear();
  // The tests pass at most three operand words.
  if (operands)
    for (int i = 0; i < 3; ++i) g_seen.operands.push_back(operands[i]);
  return g_seen.answer;
}

class CallTest : public TicTest {
 protected:
  void SetUp() override {
    TicTest::SetUp();
    g_seen = {};
  }
  // The block library bound the rows; here instance 1 and custom function 1
  // get the recording handler, instance 2 and custom function 2 none.
  void bind() {
    // The database rows hold a 32-bit id for the handler instead of its address. The rows exist
    // only once an application runs, so bind() must come after start(), and again for each new
    // application.
    uint32_t id = T5VMFbl_HandlerId(&recordingHandler);
    ASSERT_NE(id, 0u);
    // Instance and function numbers start at 1, so number 1 lies one row size into its table.
    UTIL_PutDword(T5Db_Table(pDB, T5TB_FBINST) + T5FBI_SIZE + T5FBI_HANDLER, id);
    UTIL_PutDword(T5Db_Table(pDB, T5TB_CUSFCT) + T5CFC_SIZE + T5CFC_HANDLER, id);
    UTIL_PutDword(T5Db_Table(pDB, T5TB_FBINST) + 2 * T5FBI_SIZE + T5FBI_HANDLER, 0);
    UTIL_PutDword(T5Db_Table(pDB, T5TB_CUSFCT) + 2 * T5CFC_SIZE + T5CFC_HANDLER, 0);
  }
  A blocks(Code code) {
    // These three words do double duty: they are the marker, and they give the handler's
    // three-word copy something to read behind a short operand list.
    for (uint16_t w : {SETB, uint16_t{7}, RET}) code.push_back(w);
    A a = app({code});
    a.classes = {{1, "TON"}};
    a.lastInstance = 2;
    a.customFunctions = {"ABS", "SEL"};
    a.ctSegSize = 16;
    a.ctInit = {{4, {1, 0}}, {6, {2, 0}}};  // instance numbers 1 and 2
    // DINT 1 and DINT 2 hold segment offsets, not instance numbers. An indirect call on DINT 1
    // goes to offset 4 and finds instance 1 there; one on DINT 2 goes to offset 6 and finds
    // instance 2.
    a.init32 = {{1, 4}, {2, 6}};
    a.init8 = {{5, 0xAA}};
    return a;
  }
};

TEST_F(CallTest, BlocksAndCustomFunctionsGetTheirOperandsAndTheNextInstructionRuns) {
  const struct {
    const char* what;
    Code code;
    std::vector<uint16_t> operands;
    uint16_t command;
  } cases[] = {
      {"function block", {287, 1, 2, 5, 6}, {5, 6, SETB}, 0},
      {"custom function: N inputs and the result", {286, 1, 2, 3, 4, 5}, {3, 4, 5}, 0},
      {"indirect block: instance read from the segment", {535, 1, 1, 9}, {9, SETB, 7}, 0},
      {"custom function accepts ANY", {536, 1}, {}, 9},
      {"indirect block accepts ANY", {537, 1}, {}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The operand pointer starts after the count. Block 1 with N = 2 sees 5 and 6, then SETB of
    // the marker. For a custom function N counts the inputs only, so N = 2 stands for three words
    // with the result.
    start(blocks(c.code));
    bind();
    // start() may already have called handlers, so the record is cleared right before the cycle
    // that counts.
    g_seen = {};
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.command, c.command);
    EXPECT_EQ(g_seen.operands, c.operands);
    EXPECT_EQ(v8(7), 1);
    EXPECT_FALSE(stopped());
    t5img::StopApp();
  }
}

TEST_F(CallTest, MissingTargetsAndRefusalsStop) {
  const struct {
    const char* what;
    Code code;
    uint32_t answer;
    uint16_t log, arg;
  } cases[] = {
      {"empty standard function number", {285, 37, 1, 5}, 1, 17, 37},
      {"block instance without handler", {287, 2, 0}, 1, T5LOG_BOUND, 2},
      {"block instance past the table", {287, 3, 0}, 1, T5LOG_BOUND, 3},
      {"custom function without handler", {286, 2, 0, 5}, 1, T5LOG_BOUND, 2},
      {"indirect instance without handler: trace only", {535, 2, 0}, 1, 0, 0},
      {"custom function refuses ANY", {536, 1}, 0, 8, 0},
      {"indirect block refuses ANY", {537, 1}, 0, 8, 0},
      {"indirect block without handler for ANY", {537, 2}, 1, 8, 0},
      {"operand count past the code", {287, 1, 40}, 1, 8, 0},
      {"instance 0", {287, 0, 0}, 1, T5LOG_BOUND, 0},
      {"standard function operand count past the code", {285, 24, 40}, 1, 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(blocks(c.code));
    // Instance 2 and custom function 2 have no handler after this, which the cases with number 2
    // rely on. A count of 40 goes far beyond the three words left in the code and has to be caught
    // before any operand is used.
    bind();
    g_seen = {};
    // Set after the reset, which would put the answer back to 1. Only the two refusal cases use 0.
    g_seen.answer = c.answer;
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(v8(7), 0);
    EXPECT_TRUE(stopped());
    // The indirect call without a handler expects code 0: the application stops, but pop() finds
    // no log entry.
    Log l = pop();
    EXPECT_EQ(l.code, c.log);
    EXPECT_EQ(l.arg, c.arg);
    t5img::StopApp();
  }
}

// A repeat block runs its passes, then clears its DINT; a DINT outside its
// table stops at the first end.
TEST_F(TicTest, RepeatBlockRunsItsPassesThenClearsItsCounter) {
  const struct {
    uint16_t counter;
    uint32_t sum;
    bool stops;
  } cases[] = {{3, 1000000, false}, {40, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counter);
    // The body adds DINT 2 = 1 to DINT 1, so the sum is the number of passes. DINT 3 starts at 7
    // and must end at 0. With counter index 40 the body has run once before 565 finds the index
    // outside its table, hence a sum of 1.
    A a = app({{564, 8, 1, 1, 2, 565, c.counter, RET}});
    a.init32 = {{2, 1}, {3, 7}};
    start(a);
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(v32(1), c.sum);
    EXPECT_EQ(stopped(), c.stops);
    if (!c.stops) {
      EXPECT_EQ(v32(3), 0u);
    }
    t5img::StopApp();
  }
}

// ---- STRING items of the complex-type segment ----

TEST_F(TicTest, SegmentStringRecordsAreStoredAndReadCutAtTheirMaximum) {
  // Segment record at 8 of maximum 5; DINT 1 holds 8, DINT 2 holds 30.
  A a = app({{533, 0, 8, 408, 0, 3, 'a', 'b', 'c',  // immediate into the record
              531, 5, 1, 1,                         // string 1 := record
              532, 5, 2, 1,                         // record := string 2, cut at 5
              SETB, 7, RET}});
  a.ctSegSize = 32;
  // A record has its maximum in byte 0, its length in byte 1 and the text from byte 2, so a
  // maximum of 5 takes 8 bytes with the terminator. The record at 30 claims 200 characters,
  // although the segment ends at 32.
  a.ctInit = {{8, {5, 0, 0, 0, 0, 0, 0, 0}}, {30, {200, 0}}};
  a.init32 = {{1, 8}, {2, 30}};
  a.strMax = {10, 20};
  a.initStr = {{2, "hello world"}};
  start(a);
  cycle();
  EXPECT_EQ(str(1), "abc");
  const uint8_t* rec = T5Db_Table(pDB, T5TB_CTSEG) + 8;
  // "hello world" is cut to the five characters the record allows, and the terminator lands in its
  // last byte, 2 + 5 = 7.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + 2), rec[1]), "hello");
  EXPECT_EQ(rec[7], 0);
  EXPECT_EQ(v8(7), 1);

  // A record whose maximum runs past the segment stops the application.
  t5img::StopApp();
  // The image is reused with only its program replaced, so DINT 2 = 30 now leads to the record
  // that does not fit.
  a.programs = {{{532, 5, 2, 2, SETB, 7, RET}}};
  start(a);
  cycle();
  EXPECT_TRUE(stopped());
  EXPECT_EQ(pop().code, T5LOG_BOUND);
}

TEST_F(TicTest, SfcBreakpointFlagsOfOneRowOrAll) {
  // 540 step 0 (all) := 1, 541 transition 2 := 1, 540 step 9 (past the table) ignored.
  A a = app({{540, 0, 1, 541, 2, 1, 540, 9, 1, SETB, 7, RET}});
  a.steps = 3;
  a.transitions = 3;
  start(a);
  cycle();
  uint8_t* steps = T5Db_Table(pDB, T5TB_STEP);
  uint8_t* trans = T5Db_Table(pDB, T5TB_TRANS);
  // Step rows are 12 bytes with the flag word at +10, and transition rows are 4 bytes with the
  // flag word at +2. Row number 0 in the instruction means all rows from 1 on.
  for (uint32_t i = 1; i < T5Db_Alloc(pDB, T5TB_STEP); ++i) EXPECT_EQ(UTIL_GetWord(steps + 12 * i + 10), 1) << i;
  EXPECT_EQ(UTIL_GetWord(steps + 10), 0);  // row 0 untouched
  EXPECT_EQ(UTIL_GetWord(trans + 4 * 2 + 2), 1);
  EXPECT_EQ(UTIL_GetWord(trans + 4 * 1 + 2), 0);
  // The direct call follows the same rule: transition 0 clears the flag of every transition, and
  // so that of transition 2.
  T5VMTic_SetSfcBreakT(pDB, 0, 0);
  EXPECT_EQ(UTIL_GetWord(trans + 4 * 2 + 2), 0);
  EXPECT_EQ(v8(7), 1);
}

// ---- sampling, addresses, status stamps ----

TEST_F(TicTest, SamplingInstructionsConsumeTheirWords) {
  // 480: id, 8 settings words, N = 2, two words; then 481.
  start(app({{480, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x4141, 0x4242, 481, 1, 0, SETB, 7, RET}}));
  EXPECT_EQ(cycle(), 0);
  EXPECT_EQ(v8(7), 1);
  EXPECT_FALSE(stopped());
}

TEST_F(TicTest, AddressOfAVariableIsItsDatabaseOffset) {
  // The operands are the destination, the type code, the base index and the DINT that holds the
  // index to add. DINT 2 is 2, so the first result is the place of DINT 5, 20 bytes into its
  // table. DINT 7 is left at 0 for the string.
  A a = app({{552, 1, 2, 3, 2,    // DINT 1 := offset of DINT 3 + 2
              552, 4, 5, 1, 7,    // DINT 4 := offset of STRING 1 + 0
              SETB, 7, RET}});
  a.init32 = {{2, 2}};
  a.strMax = {5};
  start(a);
  cycle();
  EXPECT_EQ(v32(1), T5Db_TableOffset(pDB, T5TB_DATA32) + 4 * 5);
  // The stored value counts from the start of the database, so adding it to pDB gives the address
  // again.
  EXPECT_EQ(pDB + v32(4), T5Db_String(pDB, 1));
  EXPECT_EQ(v8(7), 1);

  t5img::StopApp();
  a = app({{552, 1, 2, 3, 2, SETB, 7, RET}});
  // 3 + 100 is far past the DINT table, so the instruction stops the application instead of
  // storing an offset.
  a.init32 = {{2, 100}};
  start(a);
  cycle();
  EXPECT_TRUE(stopped());
  EXPECT_EQ(pop().code, T5LOG_BOUND);
}

TEST_F(TicTest, StatusStampsOfAVariableAreSetAndCleared) {
  // Bool 5 off: 568 stamps DINT 3; on: 569 clears it.
  A a = app({{529, 5, 22, 568, 2, 3, 0x0001, 0x0002, 0x0003, 0x0004, RET, 569, 2, 3, RET}});
  // The stamps belong to the map entry of the variable, so the image needs the map with stamps
  // switched on and an entry for type 2, index 3 that carries the flag.
  a.mapVsi = true;
  a.map = {{"x", 2, 3}};
  a.map[0].extraFlags = T5MAPF_VSI;
  start(a);
  cycle(1000);
  EXPECT_EQ(T5Map_GetVSIDate(pDB, pCode, 2, 3), 0x00010002u);
  EXPECT_EQ(T5Map_GetVSITime(pDB, pCode, 2, 3), 0x00030004u);
  // Sends the second cycle to 569, which has to bring both stamps back to 0.
  v8(5) = 1;
  cycle(1010);
  EXPECT_EQ(T5Map_GetVSIDate(pDB, pCode, 2, 3), 0u);
  EXPECT_EQ(T5Map_GetVSITime(pDB, pCode, 2, 3), 0u);
  EXPECT_FALSE(stopped());
}

}  // namespace
