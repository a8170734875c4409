// Repeat blocks: a body of frequent instructions runs in its decoded form;
// the same body with one instruction that has no decoded form (526, which
// does nothing) runs the plain way. Both leave the same tables.
#include <gtest/gtest.h>

#include <vector>

#include "iec/t5_db.h"
#include "tic_fixture.h"

namespace {

using namespace tic;
using A = t5img::App;

struct Tables {
  std::vector<uint8_t> d8, d16, d32, d64;
  bool stopped;
  bool operator==(const Tables&) const = default;
};

class TicRepeatTest : public TicTest {
 protected:
  // `before`: code run before the block.
  Tables runBody(const Code& body, bool plain, const A& base, const Code& before = {}) {
    Code code = before;
    code.push_back(564);
    code.insert(code.end(), body.begin(), body.end());
    if (plain) code.push_back(526);
    for (uint16_t w : {uint16_t{565}, uint16_t{7}, RET}) code.push_back(w);
    A a = base;
    a.programs = {{code}};
    start(a);
    cycle();
    auto copy = [&](int t, uint32_t size) {
      uint8_t* p = T5Db_Table(pDB, t);
      return std::vector<uint8_t>(p, p + size * T5Db_Alloc(pDB, t));
    };
    Tables r{copy(T5TB_DATA8, 1), copy(T5TB_DATA16, 2), copy(T5TB_DATA32, 4), copy(T5TB_DATA64, 8), stopped()};
    t5img::StopApp();
    return r;
  }
};

TEST_F(TicRepeatTest, DecodedBodiesLeaveWhatThePlainOnesLeave) {
  const struct {
    const char* name;
    Code body;
    uint32_t dint1;  // DINT 1 after the block (0: not checked)
  } cases[] = {
      {"DINT add then copy", {8, 1, 1, 2, 45, 3, 1}, 3000005},
      {"copy back into an operand", {8, 1, 1, 2, 45, 2, 1}, 0},
      {"copy of another variable", {8, 1, 1, 2, 45, 3, 2}, 3000005},
      {"DINT sub, mul, compares", {12, 1, 1, 2, 4, 5, 5, 2, 45, 6, 5, 19, 1, 1, 6, 27, 2, 1, 6, 31, 3, 5, 6,
                                   36, 4, 5, 6},
       static_cast<uint32_t>(5 - 3000000)},
      {"INT wraps", {355, 1, 1, 2, 371, 3, 1, 357, 4, 4, 2, 351, 5, 5, 2, 361, 1, 1, 4, 367, 2, 3, 1}, 5},
      {"INT add then copy", {355, 1, 1, 2, 371, 3, 1}, 0},
      {"INT add, copy back into an operand", {355, 1, 1, 2, 371, 2, 1}, 0},
      {"INT add into another variable", {355, 3, 1, 2}, 0},
      {"REAL", {9, 1, 1, 2, 46, 3, 1, 13, 4, 4, 2, 5, 5, 5, 6, 20, 1, 1, 4}, 0},
      {"BOOL and LINT", {44, 1, 2, 41, 3, 3, 1, 42, 4, 3, 2, 43, 5, 5, 1, 311, 1, 2}, 5},
      {"empty", {}, 0},
  };
  A base = app({});
  base.init8 = {{2, 1}, {5, 1}};
  base.init16 = {{2, 7}, {4, 1}, {5, 3}};
  base.init32 = {{1, 5}, {2, 3}, {4, fbits(2.5f)}, {5, 1}, {6, fbits(1.0f)}};
  base.init64 = {{2, 0x1122334455667788ull}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tables decoded = runBody(c.body, false, base);
    Tables plain = runBody(c.body, true, base);
    EXPECT_TRUE(decoded == plain);
    EXPECT_FALSE(decoded.stopped);
    EXPECT_EQ(decoded.d32[4 * 7], 0) << "the block's DINT is cleared";
    if (c.dint1) {
      uint32_t v1 = decoded.d32[4] | decoded.d32[5] << 8 | decoded.d32[6] << 16 | uint32_t{decoded.d32[7]} << 24;
      EXPECT_EQ(v1, c.dint1) << "every pass ran";
    }
  }
}

// An up counter (the custom block CTU: CU, RESET, PV; Q, CV) called in the
// block by instance 1, its operands inside their tables or not, its Q forced
// (the block writes it anyway).
TEST_F(TicRepeatTest, ACounterInTheBlockLeavesWhatThePlainCallsLeave) {
  const struct {
    const char* name;
    Code call;        // CU, RESET, PV, Q, CV
    bool lockQ;
    uint8_t q;        // BOOL Q after the block
    uint16_t cv;      // INT CV after the block
  } cases[] = {
      {"counts up to PV", {1, 2, 1, 3, 2}, false, 1, 100},
      {"reset", {1, 4, 1, 3, 2}, false, 0, 0},
      {"CU off", {2, 2, 1, 3, 2}, false, 0, 0},
      {"negative PV", {1, 2, 3, 3, 2}, false, 1, 0},
      {"Q forced", {1, 2, 1, 3, 2}, true, 1, 100},
      {"CV past its table", {1, 2, 1, 3, 9}, false, 1, 0},
  };
  A base = app({});
  base.init8 = {{1, 1}, {4, 1}};
  base.init16 = {{1, 100}, {3, static_cast<uint16_t>(-5)}};
  base.classes = {{1, "CTU"}};
  base.lastInstance = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Code body = {287, 1, 5};
    body.insert(body.end(), c.call.begin(), c.call.end());
    const Code lock = c.lockQ ? Code{265, 3} : Code{};
    Tables decoded = runBody(body, false, base, lock);
    Tables plain = runBody(body, true, base, lock);
    EXPECT_TRUE(decoded == plain);
    EXPECT_FALSE(decoded.stopped);
    EXPECT_EQ(decoded.d8[3], c.q);
    EXPECT_EQ(decoded.d16[4] | decoded.d16[5] << 8, c.cv);
  }
}

}  // namespace
