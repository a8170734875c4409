// Word-stack loads, stores and type conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ladder_fixture.h"

namespace {

// Runs short ladder programs built from source text and compares the registers they leave behind
// with hand-worked values. Input words are placed in plc_reg, run() executes the program and
// returns -1 when no ladder error occurred, and the results are read back from higher registers.
// Loads push words and stores pop them, so both tests also check that w_ptr has come back to
// w_stack. The conversion test is a table driven through one program template, with the rung flag
// copied to R10.0 so that it can be read afterwards.
class Load : public LadderTest {};

TEST_P(Load, PlainLoadsAndStores) {
  plc_reg[100] = 0x8001;
  setDword(102, 0x12345678);
  // The four words differ (0x1111, 0x2222, 0x3333, 0x4444), so an LREAL copy that swapped or
  // repeated words would show up.
  for (int k = 0; k < 4; ++k) plc_reg[104 + k] = static_cast<uint16_t>(0x1111 * (k + 1));
  PlcRegBytes()[2 * 108 + 1] = 0xC3;  // high byte of R108
  // Each load is followed by a store of the same size, which keeps the stack balanced. Y423 is
  // byte 2 * 211 + 1, the high byte of R211. STD R209 ends at R210, so it does not disturb that
  // word.
  ASSERT_EQ(run("LDW R100; STW R200; LDD R102; STD R202; LDI #7; STW R204; LDID #0xCAFEBABE; STD R205; "
                "LDIS #0x8000; STD R207; LDWS R100; STD R209; LDBY Y217; STBY Y423; "
                "LDL R104; STL R212; LDIL #1 #2 #3 #4; STL R216; END"),
            -1);
  EXPECT_EQ(plc_reg[200], 0x8001);
  EXPECT_EQ(dword(202), 0x12345678u);
  EXPECT_EQ(plc_reg[204], 7);
  EXPECT_EQ(dword(205), 0xCAFEBABEu);
  EXPECT_EQ(dword(207), 0xFFFF8000u);  // 86: sign-extended immediate
  EXPECT_EQ(dword(209), 0xFFFF8001u);  // 87: sign-extended register
  EXPECT_EQ(plc_reg[211], 0xC300);     // byte stored into the high byte of R211
  for (int k = 0; k < 4; ++k) EXPECT_EQ(plc_reg[212 + k], plc_reg[104 + k]);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(plc_reg[216 + k], k + 1);
  EXPECT_EQ(w_ptr, w_stack);
}

// One conversion: source in R100/R101 (byte sources: Y200, the low byte of
// R100); the result is stored from the stack and the flag written to R10.0.
struct Conv {
  unsigned op;
  uint32_t source;  // word pair, low word first
  int words;        // size of the result
  uint32_t result;
  // Stays true when the value fits, even if a fraction is dropped (-7.9 gives -7) or precision is
  // lost in rounding; false for a value out of range or a NaN.
  bool flag;
};

TEST_P(Load, ConversionsAtTheirLimits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Integer sources that do not fit yield 0, while REAL sources yield a saturated or truncated
  // value: opcode 77 turns 40000.0 into 32767, and opcode 319 leaves 300 for 300.0. A NaN gives 0.
  const Conv cases[] = {
      {75, 0xFFFF8000u, 1, 0x8000, true},  // -32768 fits
      {75, 32768, 1, 0, false},
      {311, 0xFFFF7FFFu, 1, 0, false},
      {76, bitsOf(2147483648.0f), 2, 0x7FFFFFFF, false},
      {76, bitsOf(-2147483648.0f), 2, 0x80000000u, true},
      {76, bitsOf(-7.9f), 2, static_cast<uint32_t>(-7), true},
      {76, bitsOf(1e20f), 2, 0x7FFFFFFF, false},
      {76, bitsOf(nan), 2, 0, false},
      {77, bitsOf(nan), 1, 0, false},
      {77, bitsOf(-32768.0f), 1, 0x8000, true},
      {77, bitsOf(40000.0f), 1, 32767, false},
      {78, 16777217, 2, bitsOf(16777216.0f), true},  // rounded to nearest
      {79, 0xFFFF, 2, bitsOf(-1.0f), true},
      {300, 0xAB, 1, 0xAB, true},
      {301, 0xAB, 2, 0xAB, true},
      {302, 0xAB, 2, bitsOf(171.0f), true},
      {305, 128, 1, 0, false},
      {305, 127, 1, 127, true},
      {306, 0xFFFF, 2, 0xFFFF, true},
      {307, 0xFFFF, 2, bitsOf(65535.0f), true},
      {308, 256, 1, 0, false},
      {315, 255, 1, 255, true},
      {310, 0x10005, 1, 0, false},
      {312, 0xFFFFFFFFu, 2, bitsOf(4294967296.0f), true},
      {313, 256, 1, 0, false},
      {314, 65536, 1, 0, false},
      {318, 65535, 1, 65535, true},
      {316, 0xFFFF, 2, 0, false},  // -1
      {316, 5, 2, 5, true},
      {319, bitsOf(255.9f), 1, 255, true},
      {319, bitsOf(300.0f), 1, 300, false},
      {319, bitsOf(-0.5f), 1, 0, true},
      {319, bitsOf(nan), 1, 0, false},
      {320, bitsOf(65536.0f), 1, 65535, false},
      {321, bitsOf(4294967295.0f), 2, 0xFFFFFFFFu, false},
      {321, bitsOf(-0.5f), 2, 0, false},
      {321, bitsOf(4294967040.0f), 2, 0xFFFFFF00u, true},
      {321, bitsOf(nan), 2, 0, false},
      {324, 0x80, 1, 0xFF80, true},
      {325, 0x80, 2, 0xFFFFFF80u, true},
      {326, 0x80, 2, bitsOf(-128.0f), true},
      {327, 0x80, 1, 0, false},
      {327, 0x7F, 1, 127, true},
      {328, 0xFF, 2, 0, false},
      {329, 0xFF7F, 1, 0, false},  // -129
      {329, 0xFF80, 1, 0xFF80, true},
      {330, 0xFFFFFF7Fu, 1, 0, false},
      {330, 127, 1, 127, true},
      {331, bitsOf(127.9f), 1, 127, true},
      {331, bitsOf(-129.0f), 1, 0xFF7F, false},
      {331, bitsOf(nan), 1, 0, false},
      {331, bitsOf(1e10f), 1, 32767, false},
      // The second opcode of each pair served by one conversion.
      {303, 0x1AB, 1, 0xAB, true},
      {304, 0xAB, 2, 0xAB, true},
      {309, 0x1FFFF, 2, 0xFFFF, true},
      {313, 255, 1, 255, true},
      {314, 65535, 1, 65535, true},
      {315, 256, 1, 0, false},
      {317, 255, 1, 255, true},
      {317, 256, 1, 0, false},
      {318, 65536, 1, 0, false},
  };
  for (const Conv& c : cases) {
    setDword(100, c.source);
    // The filler makes a missing store visible, since R110 and R111 would still hold it.
    setDword(110, 0xDEADBEEF);
    // These opcodes take a byte operand. Y200 is the low byte of R100, so for opcode 303 the
    // source 0x1AB is read as 0xAB.
    bool byteSrc = (c.op >= 300 && c.op <= 304) || (c.op >= 324 && c.op <= 328);
    // TRUE sets the flag first, so a false in R10.0 must have come from the conversion.
    std::string src = "LD R0.0; TRUE; CVT " + std::to_string(c.op) + (byteSrc ? " Y200; " : " R100; ") +
                      (c.words == 1 ? "STW R110; " : "STD R110; ") + "OUT R10.0; END";
    ASSERT_EQ(run(src), -1) << c.op;
    uint32_t got = c.words == 1 ? plc_reg[110] : dword(110);
    EXPECT_EQ(got, c.result) << c.op << " source 0x" << std::hex << c.source;
    EXPECT_EQ(bit(10, 0), c.flag) << c.op << " source 0x" << std::hex << c.source;
    EXPECT_EQ(w_ptr, w_stack) << c.op;  // the result took exactly its size
  }
}

}  // namespace

// TEST_P bodies run only for an instantiated suite, so the tests above depend on this line.
LADDER_BOTH_PATHS(Load);
