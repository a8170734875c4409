// Arithmetic, bitwise, shift and compare instructions, and the overflow-flag
// helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ladder/lad_ovf.h"
#include "ladder_fixture.h"

namespace {

// Tests arithmetic, shift, compare and range instructions by running one-line ladder programs from
// tables of operands and expected results. Arithmetic goes through check, which stores the result
// in R110 and the flag in R10.0 and then confirms an empty word stack; the comparison and range
// tests build their programs themselves, because they leave nothing but a flag. Operands are
// pushed left to right, so the right-hand one is on top. The final test calls the overflow and
// square-root helpers directly, without a ladder program.
class Math : public LadderTest {
 protected:
  // Runs "<load>; <op>", stores the result (1 or 2 words) in R110 and the flag
  // (true before the operation unless flagBefore is false) in R10.0.
  void check(const std::string& load, const std::string& op, int words, uint32_t result, bool flag,
             bool flagBefore = true) {
    // Fills both result words, so an instruction that stored nothing could not pass by luck.
    setDword(110, 0xDEADBEEF);
    // The store size has to equal the operation's result size, or the stack check at the end
    // fails. OUT comes last, so it records the flag as the operation left it.
    std::string src = std::string("LD R0.0; ") + (flagBefore ? "TRUE; " : "FALSE; ") + load + "; " + op + "; " +
                      (words == 1 ? "STW R110" : "STD R110") + "; OUT R10.0; END";
    ASSERT_EQ(run(src), -1) << src;
    uint32_t got = words == 1 ? plc_reg[110] : dword(110);
    EXPECT_EQ(got, result) << load << " " << op;
    EXPECT_EQ(bit(10, 0), flag) << load << " " << op;
    EXPECT_EQ(w_ptr, w_stack) << load << " " << op;
  }
};

struct Case {
  const char* load;
  const char* op;
  // Result size in words, 1 or 2; it selects STW or STD in check.
  int words;
  uint32_t result;
  // False on overflow, a zero divisor or an invalid operand. The result is checked in those cases
  // too, because the wrapped value or the kept dividend still reaches the stack.
  bool flag;
};

TEST_P(Math, Integer16) {
  // Signed byte results are widened with their sign: 0x7F + 1 = 0x80 is stored as 0xFF80. The byte
  // divisions replace just the low byte: in 0x12F9 the low byte is -7, and -7 / 2 = -3 gives
  // 0x12FD. Rotate counts wrap at the operand width, so ROR by 17 turns 0x8001 into 0xC000, as a
  // rotation by 1 would. For ADDU and its relatives, selector #32 works on one-word operands.
  const Case cases[] = {
      {"LDI #32767; LDI #1", "ADD", 1, 0x8000, false},
      {"LDI #-32768; LDI #1", "SUB", 1, 0x7FFF, false},
      {"LDI #200; LDI #200", "MUL", 1, 40000, false},
      {"LDI #-3; LDI #4", "MUL", 1, static_cast<uint16_t>(-12), true},
      {"LDI #7; LDI #0", "DIV", 1, 7, false},  // divisor dropped, dividend kept
      {"LDI #-32768; LDI #-1", "DIV", 1, 0x8000, true},
      {"LDI #-7; LDI #2", "DIV", 1, static_cast<uint16_t>(-3), true},
      {"LDI #-7; LDI #3", "MOD", 1, static_cast<uint16_t>(-1), true},
      {"LDI #7; LDI #0", "MOD", 1, 7, false},
      {"LDI #-32768", "ABS", 1, 0x8000, true},
      {"LDI #-5", "ABS", 1, 5, true},
      {"LDI #65535", "SQRT", 1, 255, false},
      {"LDI #30000", "SQRT", 1, 173, true},
      {"LDI #0xF0F0; LDI #0xFF00", "AND16", 1, 0xF000, true},
      {"LDI #0xF0F0; LDI #0xFF00", "OR16", 1, 0xFFF0, true},
      {"LDI #0xF0F0; LDI #0xFF00", "XOR16", 1, 0x0FF0, true},
      {"LDI #0x00FF", "NOT16", 1, 0xFF00, true},
      {"LDI #0x1234; LDI #256", "SHL", 1, 0x1234, true},  // count from the low byte: 0
      {"LDI #1; LDI #16", "SHL", 1, 0, true},
      {"LDI #0x8000; LDI #1", "SHR", 1, 0x4000, true},  // no sign fill
      {"LDI #0x8001; LDI #1", "ROL", 1, 0x0003, true},
      {"LDI #0x8001; LDI #17", "ROR", 1, 0xC000, true},
      {"LDI #16; LDI #16", "MULU8", 1, 0, false},
      {"LDI #15; LDI #17", "MULU8", 1, 255, true},
      {"LDI #0xAB10; LDI #3", "DIVU8", 1, 0xAB05, true},  // the high byte stays
      {"LDI #0xAB10; LDI #0x100", "DIVU8", 1, 0xAB10, false},
      {"LDI #256; LDI #256", "MULU16", 1, 0, false},
      {"LDI #65535; LDI #2", "DIVU16", 1, 32767, true},
      {"LDI #0x7F; LDI #1", "ADDS8", 1, 0xFF80, false},
      {"LDI #0x80; LDI #1", "SUBS8", 1, 0x007F, false},
      {"LDI #-8; LDI #16", "MULS8", 1, 0xFF80, true},
      {"LDI #0x12F9; LDI #0x0002", "DIVS8", 1, 0x12FD, true},  // -7 / 2 = -3 in the low byte
      {"LDI #0xFF81; LDI #1", "SHLU8", 1, 0x02, true},
      {"LDI #0x81; LDI #8", "SHRU8", 1, 0, true},
      {"LDI #0x81; LDI #1", "ROLU8", 1, 0x03, true},
      {"LDI #0x81; LDI #9", "RORU8", 1, 0xC0, true},
      {"LDI #0xFFFF; LDI #1", "ADDU #32", 1, 0, false},
      {"LDI #0; LDI #1", "SUBU #32", 1, 0xFFFF, false},
      {"LDI #65535", "SQRTU #32", 1, 255, true},
      {"LDI #10; LDI #0", "MODU #32", 1, 10, false},
  };
  for (const Case& c : cases) check(c.load, c.op, c.words, c.result, c.flag);
  // The unsigned byte shifts set the flag even when it was false.
  check("LDI #1; LDI #1", "SHLU8", 1, 2, true, false);
}

TEST_P(Math, Integer32) {
  // Selector #160 makes ADDU and its relatives work on two-word operands, hence LDID. The smallest
  // negative number is the edge case: -1 times it overflows and wraps back to 0x80000000, while 0
  // times it is exact and keeps the flag. Dividing it by -1 overflows, but the remainder is
  // exactly 0, so MODD leaves the flag true.
  const Case cases[] = {
      {"LDID #0x7FFFFFFF; LDID #1", "ADDD", 2, 0x80000000u, false},
      {"LDID #0x80000000; LDID #1", "SUBD", 2, 0x7FFFFFFF, false},
      {"LDID #65536; LDID #65536", "MULD", 2, 0, false},
      {"LDID #-1; LDID #0x80000000", "MULD", 2, 0x80000000u, false},
      {"LDID #0; LDID #0x80000000", "MULD", 2, 0, true},
      {"LDID #-6; LDID #7", "MULD", 2, static_cast<uint32_t>(-42), true},
      {"LDID #0x80000000; LDID #-1", "DIVD", 2, 0x80000000u, false},  // overflow, no trap
      {"LDID #0x80000000; LDID #-1", "MODD", 2, 0, true},  // exact: no fault
      {"LDID #7; LDID #0", "DIVD", 2, 7, false},
      {"LDID #-7; LDID #2", "DIVD", 2, static_cast<uint32_t>(-3), true},
      {"LDID #-7; LDID #3", "MODD", 2, static_cast<uint32_t>(-1), true},
      {"LDID #0x80000000", "ABSD", 2, 0x80000000u, false},
      {"LDID #-5", "ABSD", 2, 5, true},
      {"LDID #0xFFFFFFFF", "SQRTD", 2, 65535, false},
      {"LDID #1000000", "SQRTD", 2, 1000, true},
      {"LDID #0x10000; LDID #0x10000", "MULU32", 2, 0, false},
      {"LDID #0xFFFFFFFF; LDID #0", "DIVU32", 2, 0xFFFFFFFFu, false},
      {"LDID #1; LDID #32", "SHL32", 2, 0, true},
      {"LDID #1; LDID #31", "SHL32", 2, 0x80000000u, true},
      {"LDID #0x80000000; LDID #31", "SHR32", 2, 1, true},
      {"LDID #0x80000001; LDID #1", "ROL32", 2, 3, true},
      {"LDID #1; LDID #33", "ROR32", 2, 0x80000000u, true},
      {"LDID #0xFF00FF00; LDID #0x0FF00FF0", "AND32", 2, 0x0F000F00, true},
      {"LDID #0xFF00FF00; LDID #0x0FF00FF0", "XOR32", 2, 0xF0F0F0F0u, true},
      {"LDID #0", "NOT32", 2, 0xFFFFFFFFu, true},
      {"LDID #0xFFFFFFFF; LDID #1", "ADDU #160", 2, 0, false},
      {"LDID #0; LDID #1", "SUBU #160", 2, 0xFFFFFFFFu, false},
      {"LDID #0xFFFFFFFF", "SQRTU #160", 2, 65535, true},
      {"LDID #100; LDID #7", "MODU #160", 2, 2, true},
  };
  for (const Case& c : cases) check(c.load, c.op, c.words, c.result, c.flag);
  // An unknown type selector does nothing: both operands stay on the stack.
  ASSERT_EQ(run("LDI #1; LDI #2; ADDU #7; END"), -1);
  // A recognised ADDU would pop two words and push one, leaving a difference of 1.
  EXPECT_EQ(w_ptr - w_stack, 2);
}

TEST_P(Math, Real) {
  // Results are compared as bit patterns, so infinities and NaNs can be matched exactly; a NaN
  // compared as a float would never be equal. DIVR by zero keeps the dividend 1.0 and clears the
  // flag. For EXPR the double result is narrowed to float before its bits are taken.
  const Case cases[] = {
      {"LDID #1.5f; LDID #2.25f", "ADDR", 2, bitsOf(3.75f), true},
      {"LDID #3e38f; LDID #3e38f", "ADDR", 2, bitsOf(INFINITY), false},  // result invalid
      {"LDID #1.0f; LDID #0.0f", "DIVR", 2, bitsOf(1.0f), false},
      {"LDID #7.5f; LDID #2.0f", "FMODR", 2, bitsOf(1.5f), true},
      {"LDID #2.0f; LDID #10.0f", "POWR", 2, bitsOf(1024.0f), true},
      {"LDID #-4.0f", "SQRTR", 2, bitsOf(2139095040.0f), false},
      {"LDID #-0.0f", "SQRTR", 2, bitsOf(2139095040.0f), false},
      {"LDID #4.0f", "SQRTR", 2, bitsOf(2.0f), true},
      {"LDID #88.5f", "EXPR", 2, bitsOf(static_cast<float>(std::exp(88.5))), false},
      {"LDID #0.0f", "LOG10R", 2, bitsOf(-INFINITY), false},
      {"LDID #100.0f", "LOG10R", 2, bitsOf(2.0f), true},
      {"LDID #1.5f", "ASINR", 2, bitsOf(std::asin(1.5f)), false},
      {"LDID #1.0f", "ACOSR", 2, bitsOf(0.0f), true},
      {"LDID #-2.5f", "ABSR", 2, bitsOf(2.5f), true},
      {"LDID #0x7FC00000", "ABSR", 2, 0x7FC00000, false},  // invalid operand
      {"LDID #180.0f", "DEG2RAD", 2, bitsOf(static_cast<float>(180.0 * 6.2831853 / 360.0)), true},
      {"LDID #1.0f", "RAD2DEG", 2, bitsOf(static_cast<float>(360.0 / 6.2831853)), true},
  };
  for (const Case& c : cases) check(c.load, c.op, c.words, c.result, c.flag);
}

TEST_P(Math, Comparisons) {
  struct Cmp {
    const char* load;
    const char* op;
    // Some comparisons write the flag whatever it was: EQ turns false into true. Others can merely
    // clear it: EQD on equal values leaves a false flag false. Both starting states are therefore
    // needed.
    bool flagBefore, flag;
  } cases[] = {
      {"LDI #5; LDI #5", "EQ", false, true},  // written whatever the rung
      {"LDI #5; LDI #6", "EQ", true, false},
      {"LDI #-1; LDI #1", "LT", true, true},
      {"LDI #-1; LDI #1", "GE", false, false},
      {"LDID #5; LDID #5", "EQD", false, false},  // only cleared when false
      {"LDID #-1; LDID #1", "LTD", true, true},
      {"LDID #-1; LDID #1", "GTD", true, false},
      {"LDI #0xFFFF; LDI #1", "GTU16", false, true},
      {"LDI #0x01FF; LDI #0x0002", "GTU8", false, true},
      {"LDI #0x80; LDI #0x7F", "GES8", true, false},
      {"LDI #0x1205; LDI #0x3405", "EQS8", false, true},
      {"LDID #0xFFFFFFFF; LDID #1", "GTU32", true, true},
      {"LDID #1.0f; LDID #2.0f", "LTR", true, true},
      {"LDID #0x7FC00000; LDID #0.0f", "GTR", true, false},
      {"LDID #0x7FC00000; LDID #0x7FC00000", "EQR", true, false},
      {"LDID #0x7FC00000; LDID #1.0f", "NER", true, true},
  };
  // No result is stored here, since a comparison pops its operands and pushes nothing. The stack
  // must be empty straight after it.
  for (const Cmp& c : cases) {
    std::string src = std::string("LD R0.0; ") + (c.flagBefore ? "TRUE; " : "FALSE; ") + c.load + "; " + c.op +
                      "; OUT R10.0; END";
    ASSERT_EQ(run(src), -1) << src;
    EXPECT_EQ(bit(10, 0), c.flag) << src;
    EXPECT_EQ(w_ptr, w_stack) << src;
  }
}

// Every comparison opcode, each family served by one routine from the
// opcode's offset: below, equal and above, with values whose order flips if
// the type were read with the wrong width or sign.
TEST_P(Math, EveryComparisonOpcode) {
  enum Rel { EQ, NE, LT, GT, LE, GE };
  struct Family {
    const char* type;
    // Opcode numbers paired with the relation each one tests. The unsigned families have GT and GE
    // only, and S8 has no NE, LT or LE.
    std::vector<std::pair<unsigned, Rel>> ops;
    const char* load;     // "LDI" or "LDID"
    // For U8 the low bytes are 1 and 255, so 0x0101 is below 0x00FF; compared as whole words, 257
    // would be above 255. For U32, 0xFFFFFFFF read as signed would be -1 and fall below 1.
    const char* lo;       // lo < hi in the family's type
    const char* hi;
  } families[] = {
      {"S16", {{160, EQ}, {161, NE}, {162, LT}, {163, GT}, {164, LE}, {165, GE}}, "LDI", "#-1", "#1"},
      {"S32", {{166, EQ}, {167, NE}, {168, LT}, {169, GT}, {170, LE}, {171, GE}}, "LDID", "#-1", "#1"},
      {"REAL", {{172, EQ}, {173, NE}, {174, LT}, {175, GT}, {176, LE}, {177, GE}}, "LDID", "#-2.5f", "#1.0f"},
      {"U8", {{280, GT}, {281, GE}}, "LDI", "#0x0101", "#0x00FF"},
      {"U16", {{282, GT}, {283, GE}}, "LDI", "#1", "#0xFFFF"},
      {"U32", {{284, GT}, {285, GE}}, "LDID", "#1", "#0xFFFFFFFF"},
      {"S8", {{286, EQ}, {287, GT}, {288, GE}}, "LDI", "#0x00FF", "#0x0101"},
  };
  // Works out the expected flag from the order of the operands alone, so the expectation does not
  // repeat the typed comparison under test.
  auto holds = [](Rel r, int order) {  // order: -1 a < b, 0 equal, 1 a > b
    switch (r) {
      case EQ: return order == 0;
      case NE: return order != 0;
      case LT: return order < 0;
      case GT: return order > 0;
      case LE: return order <= 0;
      default: return order >= 0;
    }
  };
  for (const Family& f : families) {
    for (auto [op, rel] : f.ops) {
      for (int order : {-1, 0, 1}) {
        // Order 1 gives hi, lo; order -1 gives lo, hi; order 0 gives lo, lo. The equal case is
        // thus made with the low value.
        const char* a = order > 0 ? f.hi : f.lo;
        const char* b = order < 0 ? f.hi : f.lo;
        // OP takes the opcode as a number, which lets one loop cover the families. TRUE is needed
        // because some comparisons can clear the flag but not set it.
        std::string src = std::string("LD R0.0; TRUE; ") + f.load + " " + a + "; " + f.load + " " + b + "; OP " +
                          std::to_string(op) + "; OUT R10.0; END";
        ASSERT_EQ(run(src), -1) << src;
        EXPECT_EQ(bit(10, 0), holds(rel, order)) << f.type << " " << src;
        EXPECT_EQ(w_ptr, w_stack) << src;
      }
    }
  }
}

// Operands are pushed as low, high, value. When low exceeds high, the integer range wraps: for 10
// and 5, the value 7 lies in the gap and fails, while 3 (at most 5) and 12 (at least 10) pass.
TEST_P(Math, RangeTests) {
  struct Range {
    const char* load;
    bool flag;
  } cases[] = {
      {"LDI #10; LDI #5; LDI #7; RANGE", false},  // wrapped range 10..5
      {"LDI #10; LDI #5; LDI #3; RANGE", true},
      {"LDI #10; LDI #5; LDI #12; RANGE", true},
      {"LDI #1; LDI #5; LDI #6; RANGE", false},
      {"LDI #-5; LDI #5; LDI #0; RANGE", true},
      {"LDID #10; LDID #5; LDID #7; RANGED", false},
      {"LDID #-100000; LDID #100000; LDID #0; RANGED", true},
      {"LDID #1.0f; LDID #2.0f; LDID #1.5f; RANGER", true},
      {"LDID #2.0f; LDID #1.0f; LDID #1.5f; RANGER", false},
  };
  for (const Range& c : cases) {
    ASSERT_EQ(run(std::string("LD R0.0; ") + c.load + "; OUT R10.0; END"), -1) << c.load;
    EXPECT_EQ(bit(10, 0), c.flag) << c.load;
    EXPECT_EQ(w_ptr, w_stack);
  }
}

// The LH_ helpers return 1 on overflow and 0 otherwise, and store the wrapped result through the
// pointer either way. This is a plain TEST, so it is independent of the suite parameter.
TEST(OverflowArithmetic, FlagsAndWrappedResults) {
  int32_t s;
  uint32_t u;
  EXPECT_EQ(LH_AddInt32(&s, 2147483647, 1), 1);
  EXPECT_EQ(s, INT32_MIN);
  EXPECT_EQ(LH_AddInt32(&s, -5, 3), 0);
  EXPECT_EQ(s, -2);
  EXPECT_EQ(LH_AddUInt32(&u, 4294967295u, 1), 1);
  EXPECT_EQ(u, 0u);
  EXPECT_EQ(LH_SubInt32(&s, INT32_MIN, 1), 1);
  EXPECT_EQ(s, INT32_MAX);
  // -1 - INT32_MIN is 2147483647, which just fits, although negating INT32_MIN on its own would
  // overflow.
  EXPECT_EQ(LH_SubInt32(&s, -1, INT32_MIN), 0);
  EXPECT_EQ(s, INT32_MAX);
  EXPECT_EQ(LH_SubUInt32(&u, 1, 2), 1);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  EXPECT_EQ(LH_MulInt32(&s, -1, INT32_MIN), 1);
  EXPECT_EQ(s, INT32_MIN);
  EXPECT_EQ(LH_MulInt32(&s, 0, INT32_MIN), 0);
  // The product is exactly -2147483648, the lowest value that fits, so no overflow is reported.
  EXPECT_EQ(LH_MulInt32(&s, -65536, 32768), 0);
  EXPECT_EQ(s, INT32_MIN);
  EXPECT_EQ(LH_MulUInt32(&u, 65536, 65536), 1);
  // 65535 * 65537 = 4294967295, the largest unsigned value; the line before exceeds the range by
  // reaching 4294967296.
  EXPECT_EQ(LH_MulUInt32(&u, 65535, 65537), 0);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  EXPECT_EQ(isqrt(65535), 255);
  EXPECT_EQ(isqrt(0), 0);
  // 255 * 255 = 65025, so this value and the one just below it pin the rounding down: 65024 must
  // give 254.
  EXPECT_EQ(isqrt(65025), 255);
  EXPECT_EQ(isqrt(65024), 254);
  EXPECT_EQ(lsqrt(4294967295u), 65535u);
  // One less than 65535 * 65535 = 4294836225. A root computed with too little precision could
  // round up to 65535 here.
  EXPECT_EQ(lsqrt(4294836224u), 65534u);
}

}  // namespace

// Supplies the parameter for the Math suite; the plain TEST above does not depend on it.
LADDER_BOTH_PATHS(Math);
