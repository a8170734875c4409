// Loops made of jumps run in their decoded form once they close a second
// time; the same loop with one instruction that has no decoded form (526,
// which does nothing) runs the plain way. Both leave the same tables. A TON
// instance called from the code runs in line and leaves what its handler
// leaves, forced outputs included, alone or with others in a row.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "iec/t5_fbl.h"
#include "iec/t5_tic.h"
#include "ieclib/stdfb/t5_stfbrt.h"
#include "tic_fixture.h"

namespace {

using namespace tic;
using A = t5img::App;

constexpr uint16_t ADD = 8, SUB = 12, GT = 19, GE = 27, EQ = 31, MOV = 45, JIF = 65, JIFNOT = 66, JMP = 67, STORE32 = 271,
                   JABS = 528, JABS_IFNOT = 530, JABS_IF_EQ = 544, NOP = 526;

// Code with labels: "@name" marks a place, a relative or absolute jump
// names its target; offsets are filled in once every label is known.
class Asm {
 public:
  Asm& op(std::initializer_list<uint16_t> words) {
    code_.insert(code_.end(), words);
    return *this;
  }
  Asm& label(const std::string& name) {
    labels_[name] = static_cast<uint16_t>(2 * code_.size());
    return *this;
  }
  // Relative jump: the offset counts from the word after it.
  Asm& rel(std::initializer_list<uint16_t> head, const std::string& target) {
    op(head);
    fixups_.push_back({code_.size(), target, true});
    code_.push_back(0);
    return *this;
  }
  // Absolute jump: the offset counts from the program's start.
  Asm& abs(std::initializer_list<uint16_t> head, const std::string& target, std::initializer_list<uint16_t> tail = {}) {
    op(head);
    fixups_.push_back({code_.size(), target, false});
    code_.push_back(0);
    code_.insert(code_.end(), tail);
    return *this;
  }
  Code done() {
    for (const auto& f : fixups_) {
      const int32_t target = labels_.at(f.target);
      code_[f.at] = static_cast<uint16_t>(f.relative ? target - static_cast<int32_t>(2 * (f.at + 1)) : target);
    }
    return code_;
  }

 private:
  struct Fixup {
    size_t at;
    std::string target;
    bool relative;
  };
  Code code_;
  std::map<std::string, uint16_t> labels_;
  std::vector<Fixup> fixups_;
};

struct Tables {
  std::vector<uint8_t> d8, d16, d32;
  bool stopped;
  bool operator==(const Tables&) const = default;
};

// DINT 1 i, 2 n, 3 sum, 4 one, 5 copy, 6 k, 7 j, 8 m, REAL 10 and 11; INT 1
// and 2; BOOL 1 and 2 conditions.
class TicLoopTest : public TicTest {
 protected:
  // Runs the program built by `make` (plain: with a NOP inside its loops)
  // for one cycle; the tables it leaves and whether loops ran decoded.
  Tables run(Code (*make)(bool plain), bool plain, bool* decoded) {
    A a = app({make(plain)});
    a.alloc[t5img::A32] = a.init[t5img::A32] = a.decl[t5img::A32] = 16;
    a.init16 = {{1, 3}, {2, 7}};
    a.init32 = {{2, 1000}, {4, 1}, {6, 5}, {8, 10}, {10, fbits(0.5f)}, {11, fbits(1.5f)}};
    start(a);
    const uint32_t before = T5VMTic_DecodedLoops();
    cycle();
    *decoded = T5VMTic_DecodedLoops() != before;
    auto copy = [&](int t, uint32_t size) {
      uint8_t* p = T5Db_Table(pDB, t);
      return std::vector<uint8_t>(p, p + size * T5Db_Alloc(pDB, t));
    };
    Tables r{copy(T5TB_DATA8, 1), copy(T5TB_DATA16, 2), copy(T5TB_DATA32, 4), stopped()};
    t5img::StopApp();
    return r;
  }
  static uint32_t dint(const Tables& t, uint32_t i) {
    return t.d32[4 * i] | t.d32[4 * i + 1] << 8 | t.d32[4 * i + 2] << 16 | uint32_t{t.d32[4 * i + 3]} << 24;
  }
  static uint32_t word(const Tables& t, uint32_t i) { return t.d16[2 * i] | t.d16[2 * i + 1] << 8; }
};

// FOR i := 1 TO n: sum := sum + i; copy := sum. Relative jumps, the exit
// before the body.
Code forLoop(bool plain) {
  Asm s;
  s.op({STORE32, 1, 0, 1}).label("top").op({GT, 1, 1, 2}).rel({JIF, 1}, "end");
  s.op({ADD, 3, 3, 1, MOV, 5, 3, ADD, 1, 1, 4});
  if (plain) s.op({NOP});
  return s.rel({JMP}, "top").label("end").op({RET}).done();
}

// REPEAT sum := sum + i; i := i + 1 UNTIL i >= n: the jump back is the
// absolute one taken while the condition is false.
Code repeatUntil(bool plain) {
  Asm s;
  s.label("top").op({ADD, 3, 3, 1, ADD, 1, 1, 4, GE, 1, 1, 2});
  if (plain) s.op({NOP});
  return s.abs({JABS_IFNOT, 1}, "top").op({RET}).done();
}

// WHILE i <> n: leaves by the absolute jump on equal DINTs.
Code whileNotEqual(bool plain) {
  Asm s;
  s.label("top").abs({JABS_IF_EQ}, "end", {1, 2}).op({SUB, 3, 3, 1, ADD, 1, 1, 4});
  if (plain) s.op({NOP});
  return s.abs({JABS}, "top").label("end").op({RET}).done();
}

// Two loops, one in the other: m rounds of i from 0 to n, j counting rounds.
Code nested(bool plain) {
  Asm s;
  s.label("outer").op({STORE32, 1, 0, 0}).label("inner").op({ADD, 3, 3, 1, ADD, 1, 1, 4, GE, 1, 1, 2});
  if (plain) s.op({NOP});
  s.rel({JIF, 1}, "next").rel({JMP}, "inner");
  s.label("next").op({ADD, 7, 7, 4, GE, 2, 7, 8});
  return s.abs({JABS_IFNOT, 2}, "outer").op({RET}).done();
}

// A jump lands on a copy that follows an add: the copy cannot join the add.
// Each round adds the copy to DINT 9; when i = k the round starts at the
// copy, which then takes the sum changed after the last copy.
Code jumpOntoCopy(bool plain) {
  Asm s;
  s.label("top").op({ADD, 3, 3, 4}).label("copy").op({MOV, 5, 3, ADD, 9, 9, 5, ADD, 1, 1, 4, GE, 1, 1, 2});
  s.rel({JIF, 1}, "end").op({ADD, 3, 3, 4, EQ, 2, 1, 6}).rel({JIF, 2}, "copy");
  if (plain) s.op({NOP});
  return s.rel({JMP}, "top").label("end").op({RET}).done();
}

// FOR loops as the compiler leaves them: the comparison and the jump out,
// one instruction, the counter's add and the jump back; the comparison and
// the body vary.
Code forGe(bool plain) {
  // WHILE NOT (i >= n): sum := sum - i
  Asm s;
  s.op({STORE32, 1, 0, 1}).label("top").op({GE, 1, 1, 2}).rel({JIF, 1}, "end").op({SUB, 3, 3, 1, ADD, 1, 1, 4});
  if (plain) s.op({NOP});
  return s.rel({JMP}, "top").label("end").op({RET}).done();
}
Code forNeMul(bool plain) {
  // i from 1 until i = 30: k := k * k (wraps), then copied
  Asm s;
  s.op({STORE32, 1, 0, 1, STORE32, 2, 0, 30}).label("top").op({36, 1, 1, 2}).rel({JIFNOT, 1}, "end");
  s.op({4, 6, 6, 6, MOV, 5, 6, ADD, 1, 1, 4});
  if (plain) s.op({NOP});
  return s.rel({JMP}, "top").label("end").op({RET}).done();
}
Code forReal(bool plain) {
  Asm s;
  s.op({STORE32, 1, 0, 1}).label("top").op({GT, 1, 1, 2}).rel({JIF, 1}, "end").op({9, 10, 10, 11, ADD, 1, 1, 4});
  if (plain) s.op({NOP});
  return s.rel({JMP}, "top").label("end").op({RET}).done();
}
Code forInt(bool plain) {
  Asm s;
  s.op({STORE32, 1, 0, 1}).label("top").op({GT, 1, 1, 2}).rel({JIF, 1}, "end");
  s.op({355, 1, 1, 2, 371, 3, 1, ADD, 1, 1, 4});
  if (plain) s.op({NOP});
  return s.rel({JMP}, "top").label("end").op({RET}).done();
}
// The body writes the counter too: i := i + k (5) then the loop's i := i + 1.
Code forBodyWritesCounter(bool plain) {
  Asm s;
  s.op({STORE32, 1, 0, 1}).label("top").op({GT, 1, 1, 2}).rel({JIF, 1}, "end").op({ADD, 1, 1, 6, ADD, 1, 1, 4});
  if (plain) s.op({NOP});
  return s.rel({JMP}, "top").label("end").op({RET}).done();
}
// A jump onto the jump back (CONTINUE) and one onto the first place after
// the loop (EXIT when sum passes 400,000), from the body.
Code continueAndExit(bool plain) {
  Asm s;
  s.op({STORE32, 1, 0, 0, STORE32, 8, 6, 0x1A80}).label("top").op({ADD, 1, 1, 4, GT, 1, 1, 2}).rel({JIF, 1}, "end");
  s.op({EQ, 2, 1, 6}).rel({JIF, 2}, "back").op({ADD, 3, 3, 1, GT, 2, 3, 8}).rel({JIF, 2}, "end");
  if (plain) s.op({NOP});
  return s.label("back").rel({JMP}, "top").label("end").op({RET}).done();
}
// An outer loop that enters the inner one in its middle, past its
// comparison, each round: the inner loop's first round starts there.
Code intoTheMiddle(bool plain) {
  Asm s;
  s.label("outer").op({STORE32, 1, 0, 0, ADD, 7, 7, 4}).rel({JMP}, "middle");
  s.label("inner").op({GT, 1, 1, 2}).rel({JIF, 1}, "next").label("middle").op({ADD, 3, 3, 7, ADD, 1, 1, 4});
  if (plain) s.op({NOP});
  s.rel({JMP}, "inner").label("next").op({GE, 2, 7, 8});
  return s.abs({JABS_IFNOT, 2}, "outer").op({RET}).done();
}

TEST_F(TicLoopTest, DecodedLoopsLeaveWhatThePlainOnesLeave) {
  const struct {
    const char* name;
    Code (*make)(bool);
    uint32_t sum;  // DINT 3 after the loop
    bool copies;   // DINT 5 follows it
    struct {
      bool word;  // INT (else DINT) `at` holds `value` after the loop
      uint32_t at, value;
    } more;
  } cases[] = {
      {"FOR with relative jumps", forLoop, 500500, true, {false, 9, 0}},
      {"REPEAT UNTIL, absolute jump back", repeatUntil, 499500, false, {false, 9, 0}},
      {"WHILE with the jump on equal DINTs", whileNotEqual, static_cast<uint32_t>(-499500), false, {false, 9, 0}},
      {"a loop in a loop", nested, 10 * 499500, false, {false, 9, 0}},
      {"a jump onto a copy", jumpOntoCopy, 1998, true, {false, 9, 999005}},
      {"FOR on GE, a subtraction", forGe, static_cast<uint32_t>(-499500), false, {false, 1, 1000}},
      {"FOR on NE, a product then copied", forNeMul, 0, false, {false, 5, 2147483649u}},
      {"FOR of a REAL sum", forReal, 0, false, {false, 10, fbits(1500.5f)}},
      {"FOR of an INT sum then copied", forInt, 0, false, {true, 3, 7003}},
      {"FOR whose body moves the counter", forBodyWritesCounter, 0, false, {false, 1, 1003}},
      {"CONTINUE and EXIT from the body", continueAndExit, 400060, false, {false, 1, 894}},
      {"a jump into the middle of a loop", intoTheMiddle, 55055, false, {false, 7, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool decodedRan = false, plainDecoded = true;
    const Tables decoded = run(c.make, false, &decodedRan);
    const Tables plain = run(c.make, true, &plainDecoded);
    EXPECT_TRUE(decodedRan);
    EXPECT_FALSE(plainDecoded);
    EXPECT_TRUE(decoded == plain);
    EXPECT_FALSE(decoded.stopped);
    EXPECT_EQ(dint(decoded, 3), c.sum);
    if (c.copies) {
      EXPECT_EQ(dint(decoded, 5), c.sum) << "the copy follows the sum";
    }
    EXPECT_EQ(c.more.word ? word(decoded, c.more.at) : dint(decoded, c.more.at), c.more.value);
  }
}

TEST_F(TicLoopTest, ALoopThatRunsOnceIsNotDecodedAndAJumpOutsideTheCodeStillStops) {
  bool decoded = true;
  A once = app({Asm().label("top").op({ADD, 3, 3, 4, GE, 1, 3, 4}).abs({JABS_IFNOT, 1}, "top").op({RET}).done()});
  once.init32 = {{4, 1}};
  start(once);
  const uint32_t before = T5VMTic_DecodedLoops();
  cycle();
  decoded = T5VMTic_DecodedLoops() != before;
  EXPECT_FALSE(decoded);
  EXPECT_EQ(v32(3), 1u);
  t5img::StopApp();

  // The loop's way out lies past the code: the plain way refuses it when
  // it is taken, decoded or not.
  A out = app({Asm().op({STORE32, 1, 0, 0}).label("top").op({ADD, 1, 1, 4, GE, 1, 1, 2}).op({JIF, 1, 0x7F00})
                   .rel({JMP}, "top").op({RET}).done()});
  out.init32 = {{2, 50}, {4, 1}};
  start(out);
  cycle();
  EXPECT_TRUE(stopped());
  EXPECT_EQ(pop().code, 8);
  EXPECT_EQ(v32(1), 50u) << "every round before the jump out ran";
  t5img::StopApp();
}

// WHILE i <= n: sum := sum + 1; i := i + 1, the counter kept from cycle to
// cycle. A second program sets i to 990 after it in every cycle; between
// cycles the bound is written from outside, as a workbench write does.
TEST_F(TicLoopTest, ALoopReadsItsCounterAndBoundWrittenByOthersBetweenCycles) {
  const Code loop = Asm().label("top").op({GT, 1, 1, 2}).rel({JIF, 1}, "end").op({ADD, 3, 3, 4, ADD, 1, 1, 4})
                        .rel({JMP}, "top").label("end").op({RET}).done();
  A a = app({loop, {STORE32, 1, 0, 990, RET}});
  a.init32 = {{2, 1000}, {4, 1}};
  start(a);
  const uint32_t before = T5VMTic_DecodedLoops();
  cycle(1000);
  EXPECT_EQ(v32(3), 1001u);
  EXPECT_EQ(v32(1), 990u);
  cycle(1010);
  EXPECT_EQ(v32(3), 1012u) << "the second cycle starts where the other program left the counter";
  UTIL_PutDword(T5Db_Table(pDB, T5TB_DATA32) + 4 * 2, 995);
  cycle(1020);
  EXPECT_EQ(v32(3), 1018u) << "the bound written between cycles holds";
  EXPECT_EQ(T5VMTic_DecodedLoops() - before, 3u) << "each cycle's loop ran decoded";
  EXPECT_FALSE(stopped());
}

// An on-line change puts another loop at the same place in the code: the
// cycle after it runs the new loop (its body, its bound), not the one the
// cycles before it ran decoded.
TEST_F(TicLoopTest, AnOnLineChangeRunsTheNewLoopAtTheSamePlace) {
  auto image = [](uint16_t body, uint16_t bound) {
    A a = app({Asm().op({STORE32, 1, 0, 1}).label("top").op({GT, 1, 1, bound}).rel({JIF, 1}, "end")
                   .op({body, 3, 3, 1, ADD, 1, 1, 4}).rel({JMP}, "top").label("end").op({RET}).done()});
    a.tasks = {{"Main", {1}}};
    a.init32 = {{2, 1000}, {4, 1}, {5, 10}};
    return a;
  };
  start(image(ADD, 2));
  cycle(1000);
  cycle(1010);
  ASSERT_EQ(v32(3), 2u * 500500u);
  root_.writeFile("/mnt/cfg/t5.upd", t5img::Image(image(SUB, 5)));
  ASSERT_EQ(_Change(T5StartInfo{1, 0, "t5"}), 0);
  const uint32_t before = T5VMTic_DecodedLoops();
  cycle(1020);
  EXPECT_EQ(v32(3), 2u * 500500u - 55u) << "the new body and bound ran";
  EXPECT_EQ(v32(1), 11u);
  EXPECT_EQ(T5VMTic_DecodedLoops() - before, 1u);
  EXPECT_FALSE(stopped());
}

// A TON instance run from the code (in line) beside the same block run by
// its handler on a record of its own, cycle after cycle, with IN switching,
// a preset reached, Q of both forced for a while.
TEST_F(TicLoopTest, TimerInLineLeavesWhatItsHandlerLeaves) {
  A a = app({{287, 1, 4, 1, 1, 2, 2, RET}});
  a.classes = {{1, "TON"}};
  a.lastInstance = 1;
  a.initTime = {{1, 300}};
  start(a);
  uint8_t twin[12] = {};
  const uint16_t twinOps[] = {1, 1, 3, 3};  // Q in BOOL 3, ET in TIME 3
  const struct {
    uint32_t now;
    bool in, force;
  } steps[] = {{1000, true, false}, {1100, true, false}, {1250, true, true},  {1300, true, true},
               {1400, true, false}, {1500, false, false}, {1600, true, false}, {86399900, true, false},
               {150, true, false},  {400, true, false}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now);
    v8(1) = s.in;
    if (s.force) {
      T5VMTic_LockVar(pDB, 2, 0x01);
      T5VMTic_LockVar(pDB, 3, 0x01);
    } else {
      T5VMTic_UnlockVar(pDB, 2, 0x01);
      T5VMTic_UnlockVar(pDB, 3, 0x01);
    }
    cycle(s.now);
    T5stfb_TON(0, pDB, nullptr, twin, twinOps);
    EXPECT_EQ(v8(2), v8(3));
    EXPECT_EQ(vt(2), vt(3));
  }
  EXPECT_EQ(vt(2), 300u) << "the preset was reached";
  t5img::StopApp();
}

// A TON instance run from the code, and its handler on a record of its own,
// from each state its record can hold (a stamp from before midnight, a
// started timer without a stamp, a stamp past the day, done but not
// started, a done flag other than 1): the record, Q and ET each leave, and
// the record's last two bytes untouched.
TEST_F(TicLoopTest, TimerStepsFromEveryRecordState) {
  constexpr uint32_t kDay = 86400000, kNever = 0xFFFFFFFFu;
  A a = app({{287, 1, 4, 1, 1, 2, 2, RET}});
  a.classes = {{1, "TON"}};
  a.lastInstance = 1;
  start(a);
  T5FbCall call;
  ASSERT_TRUE(T5VMFbl_GetInstance(pDB, 1, &call));
  struct Rec {
    uint32_t elapsed, last;  // last: the stamp plus one, 0 for none
    uint8_t started, done;
  };
  const struct {
    Rec from;
    uint32_t now;
    bool in;
    uint32_t pt;
    Rec to;
    bool q;
  } rows[] = {
      {{0, 0, 0, 0}, 1000, true, 500, {0, 1001, 1, 0}, false},
      {{100, 1001, 1, 0}, 1200, true, 500, {300, 1201, 1, 0}, false},
      {{100, 1001, 1, 0}, 1500, true, 500, {500, 1501, 1, 1}, true},
      {{40, 1001, 1, 0}, 1000, true, 40, {40, 1001, 1, 1}, true},
      {{0, kDay - 99, 1, 0}, 50, true, 500, {150, 51, 1, 0}, false},
      {{0, 2001, 1, 0}, 1000, true, kNever, {kDay - 1000, 1001, 1, 0}, false},
      {{7, 0, 1, 0}, 1000, true, 5000, {1008, 1001, 1, 0}, false},
      {{0, kDay + 6, 1, 0}, 1000, true, kNever, {995, 1001, 1, 0}, false},
      {{500, 0, 0, 1}, 2000, true, 500, {500, 2001, 1, 1}, true},
      {{500, 1001, 1, 2}, 3000, true, 500, {500, 1001, 1, 2}, true},
      {{500, 1001, 1, 1}, 3000, false, 500, {0, 1001, 0, 0}, false},
  };
  auto put = [](uint8_t* p, const Rec& r) {
    UTIL_PutDword(p, r.elapsed);
    UTIL_PutDword(p + 4, r.last);
    p[8] = r.started;
    p[9] = r.done;
    p[10] = 0xAB;
    p[11] = 0xCD;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.now);
    uint8_t want[12], twin[12];
    put(want, r.to);
    put(call.instanceData, r.from);
    put(twin, r.from);
    v8(1) = r.in;
    setT(1, r.pt);
    v8(2) = !r.q;
    setT(2, 12345);
    cycle(r.now);
    ASSERT_FALSE(stopped());
    EXPECT_EQ(0, std::memcmp(call.instanceData, want, 12)) << "in line";
    EXPECT_EQ(v8(2), r.q);
    EXPECT_EQ(vt(2), r.to.elapsed);
    const uint16_t twinOps[] = {1, 1, 3, 3};
    v8(3) = !r.q;
    setT(3, 12345);
    T5stfb_TON(0, pDB, nullptr, twin, twinOps);
    EXPECT_EQ(0, std::memcmp(twin, want, 12)) << "handler";
    EXPECT_EQ(v8(3), r.q);
    EXPECT_EQ(vt(3), r.to.elapsed);
  }
  t5img::StopApp();
}

// Calls of TON instances in a row run together; one whose operand lies
// past its table or whose output is forced, a TOF between them and a TON
// after it each leave what their handler leaves on a record of its own.
TEST_F(TicLoopTest, TimerCallsInARowLeaveWhatTheirHandlersLeave) {
  // Past the BOOL and TIME tables; the word there (in the next table) is not
  // 0, where the handler reads a PT past its table as 0.
  constexpr uint16_t kFar = 18;
  // Per instance: class, IN, PT; Q and ET of the code's call (the twin's
  // are 8 further on, or the same index past the table).
  const struct {
    uint16_t cls, in, pt, q, et;
  } calls[] = {{1, 1, 1, 2, 2}, {1, 1, 1, 3, 3}, {1, 1, kFar, 4, 4}, {1, 1, 1, kFar, 5}, {2, 1, 1, 6, 6},
               {1, 1, 1, 7, 7}};
  A a = app({});
  Code code;
  uint16_t n = 0;
  for (const auto& c : calls) {
    a.instances.push_back({c.cls});
    for (uint16_t w : {uint16_t{287}, ++n, uint16_t{4}, c.in, c.pt, c.q, c.et}) code.push_back(w);
  }
  code.push_back(RET);
  a.programs = {{code}};
  a.alloc[t5img::A8] = a.init[t5img::A8] = a.decl[t5img::A8] = 16;
  a.alloc[t5img::ATIME] = a.init[t5img::ATIME] = a.decl[t5img::ATIME] = 16;
  a.classes = {{1, "TON"}, {2, "TOF"}};
  a.lastInstance = n;
  a.initTime = {{1, 300}};
  start(a);
  ASSERT_NE(vt(kFar), 0u) << "a PT read past its table would not show";
  uint8_t twin[std::size(calls)][12] = {};
  auto twinOf = [](uint16_t i) { return i == kFar ? kFar : static_cast<uint16_t>(i + 8); };
  bool reached = false;
  const struct {
    uint32_t now;
    bool in, forceQ, forceEt;
  } steps[] = {{1000, true, false, false}, {1100, true, true, false},  {1200, true, true, true},
               {1250, true, false, true},  {1400, true, false, false}, {1500, false, false, true},
               {1600, false, false, false}, {86399900, true, false, false}, {150, true, true, false},
               {400, true, false, false}, {700, false, false, false}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now);
    v8(1) = s.in;
    // Q of the first call, ET of the second, and their twins.
    for (uint16_t i : {uint16_t{2}, twinOf(2)}) {
      if (s.forceQ) T5VMTic_LockVar(pDB, i, 0x01);
      else T5VMTic_UnlockVar(pDB, i, 0x01);
    }
    for (uint16_t i : {uint16_t{3}, twinOf(3)}) {
      if (s.forceEt) T5VMTic_LockVar(pDB, i, 0x10);
      else T5VMTic_UnlockVar(pDB, i, 0x10);
    }
    cycle(s.now);
    ASSERT_FALSE(stopped());
    for (size_t k = 0; k < std::size(calls); ++k) {
      SCOPED_TRACE(k + 1);
      const auto& c = calls[k];
      const uint16_t ops[] = {c.in, c.pt, twinOf(c.q), twinOf(c.et)};
      (c.cls == 1 ? T5stfb_TON : T5stfb_TOF)(0, pDB, nullptr, twin[k], ops);
      T5FbCall call;
      ASSERT_TRUE(T5VMFbl_GetInstance(pDB, static_cast<uint32_t>(k + 1), &call));
      EXPECT_EQ(0, std::memcmp(call.instanceData, twin[k], 12));
      if (c.q != kFar) {
        EXPECT_EQ(v8(c.q), v8(twinOf(c.q)));
      }
      EXPECT_EQ(vt(c.et), vt(twinOf(c.et)));
    }
    reached |= vt(2) == 300 && v8(7) == 1;
  }
  EXPECT_TRUE(reached) << "the first and the last TON reached their preset";
  t5img::StopApp();
}

}  // namespace
