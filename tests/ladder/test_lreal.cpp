// The LREAL group (opcode 543): stack operations, register loads and
// conversions, text conversions, copies and constants, in both operand modes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "ladder_fixture.h"

namespace {

// Checks the sub-operations of opcode 543 on 64-bit floating values, which occupy four consecutive
// registers and four stack words. The tests write operands with putL, build a program body as
// text, and let flagAfter run it and return the resulting flag. Results are then read back with
// getL or as plain words. Most cases run in 16-bit and 32-bit operand mode, with registers cleared
// beforehand so that an earlier result cannot satisfy a later check. The last test uses run()
// directly, because it needs the error position instead of the flag.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The degree and radian cases derive their numbers from this literal. It departs from the
// mathematical value at the twelfth decimal, a gap EXPECT_DOUBLE_EQ can see, so changing it
// changes what those cases demand.
constexpr double kTwoPi = 6.283185307177647;

class Lreal : public LadderTest {
 protected:
  // Stores the bit pattern with the least significant word first: 2.5 is 0x4004000000000000, so
  // word + 3 receives 0x4004 and the other three words receive 0. memcpy avoids the undefined
  // behaviour of reading a double through an integer pointer.
  static void putL(uint32_t word, double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    for (int k = 0; k < 4; ++k) plc_reg[word + k] = static_cast<uint16_t>(b >> (16 * k));
  }
  static double getL(uint32_t word) {
    uint64_t b = 0;
    // The cast must come before the shift: a uint16_t would be promoted to int, and shifting that
    // by 32 or 48 bits is undefined.
    for (int k = 0; k < 4; ++k) b |= static_cast<uint64_t>(plc_reg[word + k]) << (16 * k);
    double d;
    std::memcpy(&d, &b, 8);
    return d;
  }
  // A NaN is unequal to itself, so EXPECT_DOUBLE_EQ could never accept an expected NaN. Other
  // values may differ by up to 4 units in the last place; infinities compare equal to themselves.
  static void expectSame(double got, double want, const std::string& what) {
    if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << what;
    else EXPECT_DOUBLE_EQ(got, want) << what;
  }
};

TEST_P(Lreal, StackArithmeticAndFunctions) {
  struct Case {
    // a is pushed first and b lies on top, so subtraction gives a - b: 1 and 3 yield -2.
    double a, b;  // b unused by the one-operand operations
    int sub;
    double result;
    // False for non-finite operands or results and for arguments outside a function's domain,
    // though a result is still pushed. Sub-operation 21 treats -0.0 like a negative number.
    bool flag;
  } cases[] = {
      {1.5, 2.25, 16, 3.75, true},
      {1, 3, 17, -2, true},
      {3, 4, 18, 12, true},
      {1, kInf, 19, 0, false},  // an infinite divisor
      {1, 0, 19, kInf, false},
      {kNaN, 2, 19, kNaN, false},
      {7.5, 2, 20, 1.5, true},
      {-7.5, 2, 20, -1.5, true},
      {1, 0, 20, kNaN, false},
      {2, 10, 64, 1024, true},
      {16, 0, 21, 4, true},
      {-4, 0, 21, 9218868437227405312.0, false},
      {-0.0, 0, 21, 9218868437227405312.0, false},
      {kNaN, 0, 21, kNaN, false},
      {-3, 0, 22, 3, true},
      {1000, 0, 65, 3, true},
      {0, 0, 65, -kInf, false},
      {88.5, 0, 66, std::exp(88.5), false},  // computed, but above 88
      {1, 0, 66, std::exp(1.0), true},
      {std::exp(1.0), 0, 67, 1, true},
      {-1, 0, 67, kNaN, false},
      {0, 0, 68, 0, true},
      {0, 0, 69, 1, true},
      {0, 0, 70, 0, true},
      {2, 0, 71, kNaN, false},
      {1, 0, 71, std::asin(1.0), true},
      {-1, 0, 72, std::acos(-1.0), true},
      {1, 0, 73, std::atan(1.0), true},
      {kInf, 0, 68, kNaN, false},
      {180, 0, 74, 180 * kTwoPi / 360, true},
      {kTwoPi / 2, 0, 75, 180, true},
  };
  for (bool m16 : {true, false}) {
    for (const Case& c : cases) {
      clearRegisters();
      putL(4000, c.a);
      putL(4004, c.b);
      // Pushing b for a one-operand function would make it work on the wrong value and leave four
      // words on the stack.
      bool binary = (c.sub >= 16 && c.sub <= 20) || c.sub == 64;
      std::string body = std::string(binary ? "LDL R4000; LDL R4004" : "LDL R4000") + "; LREAL " +
                         std::to_string(c.sub) + "; STL R4010";
      std::string what = body + " a=" + std::to_string(c.a);
      EXPECT_EQ(flagAfter(body, m16), c.flag) << what;
      expectSame(getL(4010), c.result, what);
      EXPECT_EQ(w_ptr, w_stack) << what;
    }
  }
}

// The comparisons can clear a true flag but do not raise a false one, as the last \"1 1\" case
// shows. The limit test writes the flag outright. With low 10 and high 0 the range wraps: 12
// passes as at least 10, -3 passes as at most 0, and 5 falls in the gap.
TEST_P(Lreal, ComparisonsAndTheLimitTest) {
  struct Case {
    const char* values;  // pushed in order
    int sub;
    bool rungBefore, flag;
  } cases[] = {
      {"1 1", 0, true, true},     {"nan nan", 0, true, false}, {"nan 1", 1, true, true},
      {"1 1", 1, true, false},    {"2 1", 2, true, true},      {"2 1", 3, true, false},
      {"1 1", 4, true, true},     {"2 1", 5, true, false},     {"1 1", 0, false, false},
      // Limit test: low, high, value; the result replaces the rung.
      {"10 0 12", 6, false, true}, {"10 0 -3", 6, true, true}, {"10 0 5", 6, true, false},
      {"0 10 5", 6, false, true},  {"0 10 11", 6, true, false},
  };
  for (bool m16 : {true, false}) {
    for (const Case& c : cases) {
      clearRegisters();
      // flagAfter starts the body with a true flag, so only the false case needs an instruction.
      std::string body = c.rungBefore ? "" : "FALSE; ";
      std::string values = c.values;
      uint32_t w = 4000;
      // Splits the list at spaces and gives each value four registers: \"10 0 12\" goes to R4000,
      // R4004 and R4008, loaded in that order. After the last value p is set to the string length,
      // which ends the loop.
      for (size_t p = 0; p < values.size();) {
        size_t e = values.find(' ', p);
        std::string v = values.substr(p, e == std::string::npos ? std::string::npos : e - p);
        putL(w, v == "nan" ? kNaN : std::stod(v));
        body += "LDL R" + std::to_string(w) + "; ";
        w += 4;
        p = e == std::string::npos ? values.size() : e + 1;
      }
      body += "LREAL " + std::to_string(c.sub);
      EXPECT_EQ(flagAfter(body, m16), c.flag) << body << " " << c.values;
      EXPECT_EQ(w_ptr, w_stack) << body;
    }
  }
}

TEST_P(Lreal, RegisterLoadsAndConversions) {
  struct Case {
    int sub;
    uint32_t source;  // register value (1 or 2 words) for 32-34
    double lreal;     // register LREAL for 35-37
    // Sub-operation 35 leaves the low 16 bits of the integer: 40000 becomes 40000 - 65536 = -25536
    // with the flag false.
    uint32_t pushed;  // words left on the stack (stored with STW or STD)
    double loaded;    // LREAL left on the stack by 32-34
    bool flag;
  } cases[] = {
      {32, 0xFFFB, 0, 0, -5, true},
      {33, static_cast<uint32_t>(-100000), 0, 0, -100000, true},
      {34, bitsOf(1.5f), 0, 0, 1.5, true},
      {34, 0x7F800000, 0, 0, kInf, false},
      {34, bitsOf(3.4028e38f), 0, 0, static_cast<double>(3.4028e38f), false},  // above 3.4e38
      {35, 0, 40000.0, static_cast<uint16_t>(-25536), 0, false},
      {35, 0, -7.9, static_cast<uint16_t>(-7), 0, true},
      {35, 0, 1e10, 0xFFFF, 0, false},  // saturated, low 16 bits
      {35, 0, kNaN, 0, 0, false},
      {36, 0, 1e10, 0x7FFFFFFF, 0, false},
      {36, 0, -1e10, 0x80000000, 0, false},
      {36, 0, -2.5, static_cast<uint32_t>(-2), 0, true},
      {37, 0, 1.5, bitsOf(1.5f), 0, true},
      {37, 0, 1e39, 0x7F800000, 0, false},
  };
  for (bool m16 : {true, false}) {
    for (const Case& c : cases) {
      clearRegisters();
      // Two words are written even for sub-operation 32, which reads just the first: 0xFFFB is
      // taken as -5.
      setDword(4000, c.source);
      putL(4004, c.lreal);
      std::string body;
      if (c.sub <= 34) body = "LREAL " + std::to_string(c.sub) + " R4000; STL R4010";
      else body = "LREAL " + std::to_string(c.sub) + " R4004; " + (c.sub == 35 ? "STW R4010" : "STD R4010");
      EXPECT_EQ(flagAfter(body, m16), c.flag) << body << " " << c.lreal;
      if (c.sub <= 34) expectSame(getL(4010), c.loaded, body);
      else EXPECT_EQ(c.sub == 35 ? plc_reg[4010] : dword(4010), c.pushed) << body << " " << c.lreal;
      EXPECT_EQ(w_ptr, w_stack);
    }
  }
}

TEST_P(Lreal, TextCopyConstantAndUndefined) {
  for (bool m16 : {true, false}) {
    clearRegisters();
    const char* text = "  -12.5e2xyz";
    // The copied length includes the terminating NUL. Parsing skips the leading blanks and stops
    // at the x, so the value is -12.5e2 = -1250.
    std::memcpy(&byteAt(9001), text, std::strlen(text) + 1);
    EXPECT_TRUE(flagAfter("LREAL 38 R4000 Y9001", m16));
    EXPECT_DOUBLE_EQ(getL(4000), -1250.0);
    // Copies the R4000 value left by the text conversion above, so the registers must not be
    // cleared in between. The constant is given low word first, which puts 0x4004 last.
    EXPECT_TRUE(flagAfter("LREAL 48 R4010 R4000; LREAL 49 R4020 #0 #0 #0 #0x4004", m16));
    EXPECT_DOUBLE_EQ(getL(4010), -1250.0);
    EXPECT_DOUBLE_EQ(getL(4020), 2.5);
    // Undefined sub-operations return 0 and run on after the sub-operation.
    for (int sub : {7, 40, 63, 76}) {
      // Reset on each pass, so that a 1 afterwards proves the MOVI was decoded at the right token.
      plc_reg[50] = 0;
      EXPECT_FALSE(flagAfter("LREAL " + std::to_string(sub) + "; MOVI R50 #1", m16)) << sub;
      EXPECT_EQ(plc_reg[50], 1) << sub;
    }
  }
}

TEST_P(Lreal, ToText) {
  struct Case {
    double value;
    // \"0.25\" has four characters. With a limit of 3 it is one too long and loses its leading
    // zero; with 2 that would not be enough, so the text is cut to \"0.\" and the flag is false.
    int maxLen;
    const char* format;
    const char* text;
    bool flag;
  } cases[] = {
      {0.25, 3, "%.2f", ".25", true},  // leading zero dropped at length m + 1
      {0.25, 2, "%.2f", "0.", false},  // cut
      {0.25, 10, "%.2f", "0.25", true},
      {-1250, 12, "%g", "-1250", true},
      {1.5, 30, "%.19f", "1.500000000000000000", false},  // cut at 20 characters
      {kNaN, 10, "%.2f", "ZZ", false},                      // invalid: text unchanged
      {1.5, 10, "%d", "ZZ", false},                         // not a floating conversion
      {1.5, 10, "%f%f", "ZZ", false},
  };
  for (bool m16 : {true, false}) {
    for (const Case& c : cases) {
      clearRegisters();
      // The two marker letters reveal whether a refused conversion touched the destination; the
      // cleared byte after them ends the string.
      byteAt(9001) = 'Z', byteAt(9002) = 'Z';
      putL(4000, c.value);
      std::string body = "LREAL 39 Y9001 R4000 #0 #" + std::to_string(c.maxLen) + " \"" + c.format +
                         "\"; MOVI R50 #1";
      EXPECT_EQ(flagAfter(body, m16), c.flag) << body;
      EXPECT_STREQ(reinterpret_cast<const char*>(&byteAt(9001)), c.text) << body;
      // Shows that execution resumes after the inline format text, even when the format is
      // refused.
      EXPECT_EQ(plc_reg[50], 1) << body;
    }
  }
}

TEST_P(Lreal, StackLimitsAreLadderErrors) {
  // The error position is the word after the opcode.
  EXPECT_EQ(run("LD R0.0; LREAL 16; END"), 2);  // pops an empty stack
  std::string src = "LD R0.0";
  // Every push takes four stack words and three program tokens. Ten pushes (40 words) fit, and the
  // eleventh opcode is at token 1 + 10 * 3 = 31, giving position 32.
  for (int k = 0; k < 11; ++k) src += "; LREAL 32 R4000";
  EXPECT_EQ(run(src + "; END"), 1 + 10 * 3 + 1);  // the eleventh push has no room
  // Words left on the stack are no error: one from LDI, one from 35 and two each from 36 and 37
  // remain, and the run still returns -1.
  EXPECT_EQ(run("LD R0.0; LDI #1; LREAL 35 R4000; LREAL 36 R4000; LREAL 37 R4000; END"), -1);
}

}  // namespace

// Without this instantiation the TEST_P bodies above would not run.
LADDER_BOTH_PATHS(Lreal);
