// Ladder interpreter core: token forms, operand escapes and windows, stacks,
// jumps and calls, END and error positions.
#include <gtest/gtest.h>

#include <vector>

#include "ladder_fixture.h"

namespace {

class Interpreter : public LadderTest {};

// A rung start: a contact (pushes) made true.
constexpr const char* kOn = "LD R0.0; TRUE; ";

TEST_P(Interpreter, EndAloneClearsFirstScanBitsAndPublishes) {
  SysBitSet(1, true);
  SysBitSet(10, true);
  SysReg(2) = 77;
  advanceCounts(12345);
  uint32_t now = FPGA_GetFrt();
  EXPECT_EQ(run("END"), -1);
  EXPECT_FALSE(SysBit(1));
  EXPECT_FALSE(SysBit(10));
  EXPECT_EQ(SysReg(2), 0);
  EXPECT_EQ(SysRegDword(149), now);
}

// Every value the opcode map leaves out is an invalid token: the error
// position is the word after it.
TEST_P(Interpreter, InvalidTokensStopAfterTheToken) {
  std::vector<unsigned> invalid = {37, 49, 322, 323, 366, 369, 371, 380, 382, 383, 392, 393,
                                   456, 457, 464, 465, 472, 473, 480, 481, 504, 510, 521, 522, 527};
  auto range = [&](unsigned a, unsigned b) {
    for (unsigned v = a; v <= b; ++v) invalid.push_back(v);
  };
  range(0, 8), range(10, 30), range(42, 47), range(57, 59), range(189, 191), range(197, 198);
  range(216, 229), range(231, 239), range(245, 247), range(255, 259), range(274, 279);
  range(293, 299), range(332, 339), range(348, 349), range(385, 390), range(395, 399);
  range(401, 449), range(488, 497), range(532, 539), range(545, 1023);
  EXPECT_EQ(invalid.size(), 232u + (1023 - 575));
  for (unsigned tok : invalid) {
    EXPECT_EQ(run("OP " + std::to_string(tok) + "; END"), 1) << tok;
    EXPECT_EQ(run("LD R0.0; OP " + std::to_string(tok) + "; END"), 2) << tok;
  }
  // The valid empty opcodes run on.
  for (unsigned tok : {66u, 67u, 72u, 88u, 89u, 138u, 139u, 159u, 180u, 181u, 185u, 186u})
    EXPECT_EQ(run("OP " + std::to_string(tok) + "; END"), -1) << tok;
}

TEST_P(Interpreter, EscapesAndWindowsReachTheirWords) {
  // 16-bit mode: 1776 n -> word n/16 + 4032; 1777 n -> word n/16 + 8128.
  plc_reg[4032] = 0x1234;
  ASSERT_EQ(run("LDW A65536; STW A131088; END"), -1);
  EXPECT_EQ(plc_reg[8129], 0x1234);
  // 32-bit mode: the three windows.
  struct {
    uint32_t address, word;
  } windows[] = {{0x10008000, 52224}, {0x1000BFF0, 53247}, {0x1001C000, 53248}, {0x10030000, 54272}};
  for (auto w : windows) {
    plc_reg[w.word] = static_cast<uint16_t>(w.word);
    char src[96];
    std::snprintf(src, sizeof src, "LDW A%u; STW R100; END", w.address);
    ASSERT_EQ(run(src, false), -1) << std::hex << w.address;
    EXPECT_EQ(plc_reg[100], static_cast<uint16_t>(w.word)) << std::hex << w.address;
  }
}

TEST_P(Interpreter, EightNestedCallsRunTheNinthFails) {
  for (int depth : {8, 9}) {
    plc_reg[10] = 0;
    std::string src = std::string(kOn) + "CALL s1; END\n";
    for (int k = 1; k <= depth; ++k) {
      src += "s" + std::to_string(k) + ": LD R0.0; TRUE; ";
      src += k < depth ? "CALL s" + std::to_string(k + 1) + "; " : "LD R0.0; TRUE; OUT R10.0; ";
      src += "LD R0.0; TRUE; RET\n";
    }
    LadderImage img = Ladder(src);
    LadderInstall(img);
    int r = LadderScan();
    if (depth == 8) {
      EXPECT_EQ(r, -1);
      EXPECT_TRUE(bit(10, 0));
    } else {
      // The ninth call is in s8; the error is the word after its offset.
      EXPECT_EQ(r, img.label("s8") + 4);
      EXPECT_FALSE(bit(10, 0));
    }
  }
}

TEST_P(Interpreter, DwordCallReturnsAfterItsOffsetOnlyWhenTrue) {
  const char* src =
      "LD R0.0; CALLD sub; LD R0.0; TRUE; OUT R10.0; END\n"
      "sub: LD R0.0; TRUE; OUT R10.1; LD R0.0; TRUE; RET";
  for (int on : {1, 0}) {
    plc_reg[0] = static_cast<uint16_t>(on);
    plc_reg[10] = 0;
    ASSERT_EQ(run(src), -1) << on;
    EXPECT_TRUE(bit(10, 0)) << on;  // back after the offset either way
    EXPECT_EQ(bit(10, 1), on == 1);
  }
}

TEST_P(Interpreter, ReturnAtDepthZeroIsAnError) {
  EXPECT_EQ(run("LD R0.0; TRUE; RET; END"), 3);
  // A false return is no return at all.
  EXPECT_EQ(run("LD R0.0; RET; END"), -1);
}

TEST_P(Interpreter, SkipKeepsTheStackJumpsPop) {
  // 70 with a false top skips its block and leaves the top in place for OUT.
  plc_reg[0] = 0;
  ASSERT_EQ(run("LD R0.0; SKIPF over; TRUE; OUT R10.0; over: OUT R10.1; END"), -1);
  EXPECT_FALSE(bit(10, 0));
  EXPECT_FALSE(bit(10, 1));
  plc_reg[0] = 1;
  ASSERT_EQ(run("LD R0.0; SKIPF over; OUT R10.0; LD R0.0; over: OUT R10.1; END"), -1);
  EXPECT_TRUE(bit(10, 0));
  EXPECT_TRUE(bit(10, 1));
  // 71 pops whether or not it jumps: the OUT after it sees the entry below.
  for (int taken : {0, 1}) {
    plc_reg[0] = static_cast<uint16_t>(2 | taken);  // R0.1 under the jump condition R0.0
    plc_reg[10] = 0;
    ASSERT_EQ(run("LD R0.1; LD R0.0; JMP to; to: OUT R10.2; END"), -1);
    EXPECT_TRUE(bit(10, 2)) << taken;
  }
  // 32-bit offsets and a backward jump: a loop that counts R20 up to 3.
  plc_reg[20] = 0;
  ASSERT_EQ(run("top: LD R0.0; LDW R20; LDI #1; ADD; STW R20; LDW R20; LDI #3; LT; JMPD top; END"), -1);
  EXPECT_EQ(plc_reg[20], 3);
}

TEST_P(Interpreter, BadProgramsStopWithAnErrorNeverACrash) {
  // Errors stop just after the failing opcode; a jump that leaves the program
  // stops after its offset.
  struct Case {
    const char* source;
    bool mode16;
    int position;
  } cases[] = {
      {"ADD; END", true, 1},                          // word-stack underflow
      {"OUT R10.0; END", true, 1},                    // logic-stack underflow
      {"LDW A0x20000000; END", false, 1},             // outside the register file
      {"LDD A0xD57B0; END", false, 1},                // last word: no room for a pair
      {"OP 31; TOK 1000; END", true, 1},              // bit operand below 1024
      {"LD R0.0; OP 68; DW -16; END", true, 4},       // jump before the start
      {"LD R0.0; OP 71; TOK 0x7FFF; END", true, 3},   // jump beyond the end
  };
  plc_reg[0] = 1;
  for (const Case& c : cases) EXPECT_EQ(run(c.source, c.mode16), c.position) << c.source;
  // Twenty-one pushes overflow the twenty-entry logic stack.
  std::string pushes;
  for (int k = 0; k < 20; ++k) pushes += "LD R0.0; ";
  EXPECT_EQ(run(pushes + "END"), 20);
  // Forty-one words overflow the word stack.
  std::string loads;
  for (int k = 0; k < 41; ++k) loads += "LDI #1; ";
  EXPECT_EQ(run(loads + "END"), 81);
  // A program without END stops where its words end.
  alignas(2) uint16_t noEnd[] = {1024, 33};
  EXPECT_EQ(runTokens(noEnd, sizeof noEnd), 2);
  // An escape whose word is missing at the end of the program.
  alignas(2) uint16_t cut[] = {80, 1024, 82, 1776};
  EXPECT_EQ(runTokens(cut, sizeof cut), 3);
  // A program that is not a ladder table body has no length: nothing runs.
  alignas(2) uint16_t stray[] = {9};
  EXPECT_EQ(LogicUpdate(reinterpret_cast<const uint8_t*>(stray)), 0);
  EXPECT_EQ(runTokens(stray, 2), -1);
}

TEST_P(Interpreter, ScreenChangeActsOnceAndAgainAfterAGap) {
  SysReg(1) = 0;
  const char* req = "LD R0.0; SCRCHG #7; END";
  plc_reg[0] = 1;
  ASSERT_EQ(run(req), -1);
  EXPECT_EQ(SysReg(1), 7);
  SysReg(1) = 3;  // changed by other means
  ASSERT_EQ(run(req), -1);
  EXPECT_EQ(SysReg(1), 3);  // same request: not repeated
  plc_reg[0] = 0;
  ASSERT_EQ(run(req), -1);  // no true request this scan
  EXPECT_EQ(SysReg(1), 3);
  plc_reg[0] = 1;
  ASSERT_EQ(run(req), -1);
  EXPECT_EQ(SysReg(1), 7);
}

TEST_P(Interpreter, IecApplicationRunsInsteadOfTokens) {
  Corvane_SetRuntime(1);
  SysBitSet(1, true);
  EXPECT_EQ(run("OP 600; OP 3"), -1);
  EXPECT_TRUE(SysBit(1));  // no END bookkeeping
  Corvane_SetRuntime(0);
}

TEST_P(Interpreter, ScanTimeFromTheFreeRunningCounter) {
  SysBitSet(1, true);
  ASSERT_EQ(run("END"), -1);
  EXPECT_EQ(local_scan_time, 0);
  advanceCounts(125);  // 12.5 ms
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(local_scan_time, 12);
  EXPECT_EQ(local_scan_time_rm, 5);
  advanceCounts(15);  // 1.5 ms plus the carried 0.5 ms
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(local_scan_time, 2);
  EXPECT_EQ(local_scan_time_rm, 0);
  EXPECT_EQ(time_frt_100us, local_frt_100us & 0x3FFFu);
}

TEST_P(Interpreter, FirstScanTakesTheOperandModeFromTheProgram) {
  // The same word operand token read in each mode: 16-bit needs one token.
  LadderInstall(Ladder("LDW R5; STW R6; END", true));
  RegTokLen_16b = 0;
  plc_reg[5] = 42;
  SysBitSet(1, true);
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(RegTokLen_16b, 1);
  EXPECT_EQ(plc_reg[6], 42);
  LadderInstall(Ladder("LDW R5; STW R7; END", false));
  RegTokLen_16b = 1;
  SysBitSet(1, true);
  ASSERT_EQ(LadderScan(), -1);
  EXPECT_EQ(RegTokLen_16b, 0);
  EXPECT_EQ(plc_reg[7], 42);
}

// Instructions served elsewhere consume exactly their operands: a coil placed
// after each one still runs, and END is reached.
TEST_P(Interpreter, OtherInstructionsKeepTheStreamInStep) {
  const char* cases[] = {
      "OP 41; TOK 2 1 1; BIT R30 R40 R1.0 R1.1 R1.2 R1.3",      // alarm list
      "OP 361; REF R50; DW 0 0 0 0",                           // step branch
      "OP 91; TOK 0 0 1 0; REF Y10 Y20; TOK 4",                // typed byte block move
      "OP 97; TOK 0 0 2 4; REF R10 R20; TOK 2; REF R30",       // typed, indexed source
      "OP 183; TOK 3; REF Y40; TOK 0x4241 0x0043",             // inline text of 3 bytes
      "OP 187; REF Y40 R50; TOK 0 2 6; TOK 0 0 0 0 0 0 0 0 0 0",
      "OP 384; TOK 0 1 0 0 0 0 0 0",                           // bit string block
      "OP 248; TOK 77 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 40 0",  // record of 40 bytes
      "OP 250; TOK 0 1 0 0 0 0 0 0 0 0 0; DW 2; TOK 0x4241 0",  // inline name of 2 words
      "OP 249; TOK 0 0 0 0 0; DW 0; DW 0x1000; DW 2000",       // names by address
      "OP 368; TOK 0; DW 0; DW 0; DW 0; DW 4; TOK 0x4241 0x4443",  // inline product name
      "OP 381; TOK 0; TOK 1776 5; TOK 1 0; TOK 1777 6",        // escapes in 16-bit form
      "OP 391; TOK 13; REF R5; TOK 1023 2 7 7",                // key with its tail block
      "OP 394; TOK 7",                                         // unknown transfer mode
      "OP 528; TOK 1 2 3 4 5 6 7 8 9",                         // alarm handler
      "OP 543; TOK 39; REF Y10 R20; TOK 0 8; TOK 0 0 0 0 0 0 0 0 0 0",  // LREAL to text
      "OP 543; TOK 49; REF R20; TOK 1 2 3 4",
      "OP 367; TOK 0x8001; DW 0 0 0 0 0 0 0; TOK 5",           // CANopen SDO read, operand form
      "OP 136; TOK 0 1; REF R70; TOK 0 3; TOK 0x5441 0x0044",  // modem dial with a 3-byte text
      "OP 137; TOK 1; REF R1 R2 R3 R4 R5; TOK 1023 2 0 0 0",   // Modbus with an extension
      "OP 240; TOK 0; REF R100 R120 R121 R1.0 R1.1 R1.2 R122",  // PID
      "OP 242; TOK 0; REF R100 R120 R121 R1.0 R1.1 R1.2 R1.3; TOK 0; REF R122 R1.4",
      "OP 118; TOK 2; REF R10 A1034 A1027 R1.0 R11 R12",       // multi-register shift
      "OP 370; REF A1032 A1030 A1041 A1024",                   // time-of-day window
      "OP 230; REF R50",                                       // clock set
      "OP 244; REF R50 R60 R62 R64 R66",                       // sun position
  };
  plc_reg[0] = 1;
  for (const char* c : cases) {
    plc_reg[2] = 0;
    ASSERT_EQ(run(std::string("LD R0.0; ") + c + "; POP; LD R0.0; OUT R2.0; END"), -1) << c;
    EXPECT_TRUE(bit(2, 0)) << c;
  }
  // Flow operands keep the 16-bit form in a program of 32-bit operands.
  EXPECT_EQ(run("LD R0.0; OP 381; TOK 0; TOK 1100; TOK 1 0; TOK 1777 6; END", false), -1);
  // The modem instruction's unknown function ends the scan at its opcode.
  EXPECT_EQ(run("LD R0.0; LD R0.0; OP 136; TOK 0 3; REF R70; END"), 2);
}

}  // namespace

namespace {

// Random token streams (valid opcodes, contacts, escapes and plain noise)
// never crash or touch memory outside the stacks and the register file; the
// result is END or a position inside the program.
TEST_P(Interpreter, RandomProgramsEndOrStopInsideTheProgram) {
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  static const uint16_t markers[] = {9, 1776, 1777, 1023, 0, 0xFFFF, 68, 69, 70, 71, 73, 74, 56, 55};
  alignas(8) static uint16_t prog[96];
  for (int n = 0; n < 3000; ++n) {
    size_t len = 1 + next() % 96;
    for (size_t k = 0; k < len; ++k) {
      uint32_t r = next();
      switch (r % 4) {
        case 0: prog[k] = static_cast<uint16_t>(next() % 576); break;
        case 1: prog[k] = static_cast<uint16_t>(1024 + next() % 64); break;
        case 2: prog[k] = markers[next() % (sizeof markers / sizeof markers[0])]; break;
        default: prog[k] = static_cast<uint16_t>(next()); break;
      }
    }
    RegTokLen_16b = n & 1;
    int r = runTokens(prog, static_cast<uint32_t>(2 * len));
    ASSERT_TRUE(r == -1 || (r >= 0 && r <= static_cast<int>(len))) << "program " << n << " result " << r;
    ASSERT_GE(l_ptr, l_stack);
    ASSERT_LT(l_ptr, l_stack + LAD_LSTACK);
    ASSERT_GE(w_ptr, w_stack);
    ASSERT_LE(w_ptr, w_stack + LAD_WSTACK);
  }
}

}  // namespace

LADDER_BOTH_PATHS(Interpreter);
