// Bit logic, coils, transition coils, screen requests, indexed and masked bits.
#include <gtest/gtest.h>

#include "ladder_fixture.h"

namespace {

class Bits : public LadderTest {
 protected:
  // Runs a rung over inputs R0.0 (a, pushed last), R0.1 (b), R0.2 (c) and
  // returns the coil R10.0 written from the resulting top.
  bool rung(const std::string& body, int a, int b, int c = 0) {
    plc_reg[0] = static_cast<uint16_t>(a | b << 1 | c << 2);
    plc_reg[10] = 0;
    EXPECT_EQ(run(body + "; OUT R10.0; END"), -1) << body;
    return bit(10, 0);
  }
};

TEST_P(Bits, CombiningOperationsTruthTables) {
  struct Case {
    const char* body;
    bool (*expect)(bool a, bool b, bool c);
  } cases[] = {
      {"LD R0.1; LD R0.0; OR", [](bool a, bool b, bool) { return a || b; }},
      {"LD R0.1; LD R0.0; AND", [](bool a, bool b, bool) { return a && b; }},
      {"LD R0.1; LD R0.0; ANDN", [](bool a, bool b, bool) { return b && !a; }},
      {"LD R0.1; LD R0.0; ORN", [](bool a, bool b, bool) { return b || !a; }},
      {"LD R0.1; LD R0.0; NAND", [](bool a, bool b, bool) { return !(a && b); }},
      {"LD R0.1; LD R0.0; NOR", [](bool a, bool b, bool) { return !(a || b); }},
      {"LD R0.2; LD R0.1; LD R0.0; ORS", [](bool a, bool b, bool c) { return c || (a && b); }},
      {"LD R0.2; LD R0.1; LD R0.0; ANDP", [](bool a, bool b, bool c) { return c && (a || b); }},
      {"LD R0.0; NOT", [](bool a, bool, bool) { return !a; }},
      {"LD R0.0; TRUE", [](bool, bool, bool) { return true; }},
      {"LD R0.0; FALSE", [](bool, bool, bool) { return false; }},
  };
  for (const Case& c : cases)
    for (int v = 0; v < 8; ++v) {
      bool a = v & 1, b = v & 2, cc = v & 4;
      EXPECT_EQ(rung(c.body, a, b, cc), c.expect(a, b, cc)) << c.body << " a" << a << " b" << b << " c" << cc;
    }
}

TEST_P(Bits, NotWritesOneAndZeroThatAndTreatsAsTrue) {
  // NOT of 0 is 1 (not 0xFF); AND with a contact (0xFF) treats both alike.
  EXPECT_TRUE(rung("LD R0.0; NOT; LD R0.1; AND", 0, 1));
  plc_reg[0] = 0;
  ASSERT_EQ(run("LD R0.0; NOT; END"), -1);
  EXPECT_EQ(l_stack[1], 1);
  plc_reg[0] = 1;
  ASSERT_EQ(run("LD R0.0; END"), -1);
  EXPECT_EQ(l_stack[1], 0xFF);
  // 60 rewrites its slot with NOT a; 56 brings that value back, not a itself.
  EXPECT_FALSE(rung("LD R0.1; LD R0.0; ANDN; REPUSH", 1, 1));
  EXPECT_TRUE(rung("LD R0.1; LD R0.0; ANDN; REPUSH", 0, 1));
}

TEST_P(Bits, CoilsAndRepush) {
  plc_reg[0] = 1;
  plc_reg[10] = 0b1100;
  ASSERT_EQ(run("LD R0.0; OUT R10.0; REPUSH; SETC R10.1; REPUSH; RSTC R10.2; REPUSH; OUTN R10.3; END"), -1);
  EXPECT_EQ(plc_reg[10], 0b0011);
  plc_reg[0] = 0;
  plc_reg[10] = 0b0110;
  ASSERT_EQ(run("LD R0.0; OUT R10.0; REPUSH; SETC R10.1; REPUSH; RSTC R10.2; REPUSH; OUTN R10.3; END"), -1);
  EXPECT_EQ(plc_reg[10], 0b1110);
  // 31 reads a bit beyond the contact tokens (32-bit operand).
  plc_reg[50000] = 0x8000;
  ASSERT_EQ(run("LDB R50000.15; OUT R10.4; END", false), -1);
  EXPECT_TRUE(bit(10, 4));
}

TEST_P(Bits, TransitionCoilsPulseOnce) {
  const char* prog = "LD R0.0; PULSE R10.0; LD R0.0; NPULSE R10.1; END";
  // Input sequence and the expected positive / negative pulses.
  struct Step {
    int in, pos, neg;
  } steps[] = {{1, 1, 0}, {1, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}, {1, 1, 0}, {0, 0, 1}};
  LadderInstall(Ladder(prog));
  for (const Step& s : steps) {
    plc_reg[0] = static_cast<uint16_t>(s.in);
    ASSERT_EQ(LadderScan(), -1);
    EXPECT_EQ(bit(10, 0), s.pos != 0);
    EXPECT_EQ(bit(10, 1), s.neg != 0);
  }
}

TEST_P(Bits, TransitionMemoryStartsFromTheRegistersAtIoStart) {
  // The output bit was set when I/O started: no pulse on the first true scan.
  plc_reg[10] = 1;
  PlcOldInit();
  plc_reg[0] = 1;
  ASSERT_EQ(run("LD R0.0; PULSE R10.0; END"), -1);
  EXPECT_FALSE(bit(10, 0));
  // A negative coil whose bit was set at start pulses when the rung is false
  // although it never was true.
  plc_reg[10] = 2;
  PlcOldInit();
  plc_reg[0] = 0;
  ASSERT_EQ(run("LD R0.0; NPULSE R10.1; END"), -1);
  EXPECT_TRUE(bit(10, 1));
}

TEST_P(Bits, ScreenRequests) {
  plc_reg[0] = 1;
  // Two alarm-screen requests: the last true one wins, published plus one.
  ASSERT_EQ(run("LD R0.0; ALMSCR #3; LD R0.0; ALMSCR #5; LD R0.1; ALMSCR #9; END"), -1);
  EXPECT_EQ(SysReg(2), 6);
  // Screen test: system register 1 - 1 = 4 with no alarm request this scan.
  SysReg(1) = 5;
  SysReg(2) = 0;
  ASSERT_EQ(run("SCRTEST #4; OUT R10.0; END"), -1);
  EXPECT_TRUE(bit(10, 0));
  // After an alarm request only that request counts.
  ASSERT_EQ(run("LD R0.0; ALMSCR #8; SCRTEST #4; OUT R10.0; SCRTEST #8; OUT R10.1; END"), -1);
  EXPECT_FALSE(bit(10, 0));
  EXPECT_TRUE(bit(10, 1));
  // A system screen shown: always false.
  SysReg(3) = 1;
  ASSERT_EQ(run("SCRTEST #4; OUT R10.0; END"), -1);
  EXPECT_FALSE(bit(10, 0));
}

TEST_P(Bits, IndexedBits) {
  // Base R20.0 (bit address 1344); index register R30.
  plc_reg[20] = 0b101;
  struct {
    uint16_t index;
    bool expect;
  } reads[] = {{1, true}, {2, false}, {3, true}, {0, false}};
  for (auto r : reads) {
    plc_reg[30] = r.index;
    ASSERT_EQ(run("LDX #1344, R30; OUT R10.0; END"), -1);
    EXPECT_EQ(bit(10, 0), r.expect) << r.index;
  }
  // Beyond the plain register area reads false (the bit there is set).
  plc_reg[52224] = 0xFFFF;
  plc_reg[30] = static_cast<uint16_t>(52224 * 16 - (1344 - 1024) + 1);
  ASSERT_EQ(run("LDX #1344, R30; OUT R10.0; END"), -1);
  EXPECT_FALSE(bit(10, 0));
  // A base below the register file reads the bit its index reaches, and
  // nothing while B + i - 1 is still below it.
  plc_reg[0] = 0b100000;  // bit address 1029
  for (auto [index, expect] : {std::pair{30, true}, std::pair{29, false}, std::pair{5, false}}) {
    plc_reg[30] = static_cast<uint16_t>(index);
    ASSERT_EQ(run("LDX #1000, R30; OUT R10.0; END"), -1);
    EXPECT_EQ(bit(10, 0), expect) << "base 1000, index " << index;
  }
  plc_reg[0] = 0;
  // Writes: index 0 writes nothing but still pops.
  plc_reg[0] = 1;
  plc_reg[30] = 0;
  plc_reg[20] = 0;
  ASSERT_EQ(run("LD R0.1; LD R0.0; OUTX #1344, R30; OUT R10.0; END"), -1);
  EXPECT_EQ(plc_reg[20], 0);
  EXPECT_FALSE(bit(10, 0));
  plc_reg[30] = 5;
  ASSERT_EQ(run("LD R0.0; OUTX #1344, R30; END"), -1);
  EXPECT_EQ(plc_reg[20], 0b10000);
}

TEST_P(Bits, MaskedBits) {
  plc_reg[40] = 0x00F0;
  plc_reg[41] = 0x0018;  // mask
  plc_reg[0] = 0;
  // False rung: exactly the mask's bits cleared.
  ASSERT_EQ(run("LD R0.0; OUTM R40, R41; END"), -1);
  EXPECT_EQ(plc_reg[40], 0x00E0);
  plc_reg[0] = 1;
  ASSERT_EQ(run("LD R0.0; OUTM R40, R41; END"), -1);
  EXPECT_EQ(plc_reg[40], 0x00F8);
  // 32-bit forms, and the tests.
  setDword(42, 0x00010000);
  setDword(44, 0x00030001);
  ASSERT_EQ(run("TSTM32 R42, R44; OUT R10.0; TSTM R42, R44; OUT R10.1; END"), -1);
  EXPECT_TRUE(bit(10, 0));
  EXPECT_FALSE(bit(10, 1));
  ASSERT_EQ(run("LD R0.0; OUTM32 R42, R44; END"), -1);
  EXPECT_EQ(dword(42), 0x00030001u);
  // 32-bit operand mode: the mask is a short index (low 16 bits, no remap).
  plc_reg[0] = 0;
  ASSERT_EQ(run("LD R0.0; OUTM32 R42, R44; END", false), -1);
  EXPECT_EQ(dword(42), 0u);
}

}  // namespace

LADDER_BOTH_PATHS(Bits);
