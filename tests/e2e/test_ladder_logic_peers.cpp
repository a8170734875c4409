// Bit logic, coils, screen requests, arithmetic, shifts, comparisons and the
// instructions served by routines, in the real `panel` process with both
// operand modes: a downloaded program runs its cases on the first scan (or
// as the test drives its inputs), and the host reads the register file back
// over the programming port. Every case leaves its value and its rung flag
// in registers, so a wrong result, a wrong flag or a fault in the process
// shows as a value read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/regs/plc_reg.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/ladder_e2e.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
uint32_t realBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
float realOf(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

struct MathCase;

class LadderLogicE2E : public LadderPanelE2E {
 protected:
  // Runs the cases on the first scan and checks each one's value and flag.
  void runCases(const std::vector<MathCase>& cases);
  // The registers once the scan counter `counter` has reached `scans`, or the
  // process gone (a memory fault).
  std::vector<uint16_t> after(uint32_t counter, uint16_t scans) {
    std::vector<uint16_t> regs;
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      regs = panel_->registers();
      return !panel_->running() || (!regs.empty() && regs[counter] >= scans);
    })) << panel_->output();
    EXPECT_TRUE(panel_->running()) << panel_->output();
    if (regs.size() < PLC_REG_WORDS) regs.assign(PLC_REG_WORDS, 0);
    return regs;
  }

};

// ---- Arithmetic, bitwise, shifts and comparisons ---------------------------------------

// One case: its code ("@" the result register, "@1" the word after it, "@B"
// the bit address of @'s bit 0), run on a rung made true (T), false (F), or
// from its own contact (C: a contact that is on, D: one that is off, written
// just before the loads so that the comparison takes it as its rung; X: the
// code makes its rung itself from R2902.0, which is on, and R2900.0, off).
// The value read back is `words` wide (3: a REAL NaN), and the rung flag
// after it must be `flag`.
struct MathCase {
  char rung;
  const char* code;
  int words;
  uint32_t value;
  bool flag;
};

constexpr uint32_t kNaN = 0x7FC00000u, kInf = 0x7F800000u, kNegInf = 0xFF800000u, kNegZero = 0x80000000u;
constexpr uint32_t kOne = 0x3F800000u, kMax = 0x7F7FFFFFu;

std::vector<MathCase> mathCases() {
  const uint32_t expBig = realBits(static_cast<float>(std::exp(88.5)));
  const uint32_t negRoot = realBits(2139095040.0f);
  return {
      // 16-bit signed.
      {'T', "LDI #32767; LDI #1; ADD; STW @", 1, 0x8000, false},
      {'T', "LDI #0x8000; LDI #1; SUB; STW @", 1, 0x7FFF, false},
      {'T', "LDI #0x8000; LDI #0xFFFF; DIV; STW @", 1, 0x8000, true},
      {'T', "LDI #1234; LDI #0; DIV; STW @", 1, 1234, false},
      {'T', "LDI #0xFFF9; LDI #3; MOD; STW @", 1, 0xFFFF, true},
      {'T', "LDI #5; LDI #0; MOD; STW @", 1, 5, false},
      {'T', "LDI #0x8000; LDI #0xFFFF; MOD; STW @", 1, 0, true},
      {'T', "LDI #200; LDI #200; MUL; STW @", 1, 0x9C40, false},
      {'T', "LDI #0xFF38; LDI #163; MUL; STW @", 1, 0x80A8, true},
      {'T', "LDI #0x8000; ABS; STW @", 1, 0x8000, true},
      {'T', "LDI #0xFFFF; SQRT; STW @", 1, 255, false},
      // 32-bit signed.
      {'T', "LDID #0x7FFFFFFF; LDID #1; ADDD; STD @", 2, 0x80000000u, false},
      {'T', "LDID #0x80000000; LDID #1; SUBD; STD @", 2, 0x7FFFFFFFu, false},
      {'T', "LDID #0x80000000; LDID #0xFFFFFFFF; MULD; STD @", 2, 0x80000000u, false},
      {'T', "LDID #0x80000000; LDID #0xFFFFFFFF; DIVD; STD @", 2, 0x80000000u, false},
      {'T', "LDID #0x80000000; LDID #0xFFFFFFFF; MODD; STD @", 2, 0, true},
      {'T', "LDID #77; LDID #0; DIVD; STD @", 2, 77, false},
      {'T', "LDID #77; LDID #0; MODD; STD @", 2, 77, false},
      {'T', "LDID #46341; LDID #46341; MULD; STD @", 2, 46341u * 46341u, false},
      {'T', "LDID #0; LDID #0x80000000; MULD; STD @", 2, 0, true},
      {'T', "LDID #0xFFFFFFFF; SQRTD; STD @", 2, 65535, false},
      // Unsigned and byte-wide.
      {'T', "LDI #0x1210; LDI #0x3410; MULU8; STW @", 1, 0, false},
      {'T', "LDI #0xAB64; LDI #7; DIVU8; STW @", 1, 0xAB0E, true},
      {'T', "LDI #0x64; LDI #0xFF00; DIVU8; STW @", 1, 0x64, false},
      {'T', "LDI #256; LDI #256; MULU16; STW @", 1, 0, false},
      {'T', "LDI #0xFFFF; LDI #0; DIVU16; STW @", 1, 0xFFFF, false},
      {'T', "LDID #0x10000; LDID #0x10000; MULU32; STD @", 2, 0, false},
      {'T', "LDID #0xFFFFFFFF; LDID #0; DIVU32; STD @", 2, 0xFFFFFFFFu, false},
      {'T', "LDID #0xFFFFFFFF; LDID #0xFFFFFFFF; DIVU32; STD @", 2, 1, true},
      {'T', "LDI #0x7F; LDI #1; ADDS8; STW @", 1, 0xFF80, false},
      {'T', "LDI #0x80; LDI #0xFF; DIVS8; STW @", 1, 0x80, true},
      {'T', "LDI #0x80; LDI #0x100; DIVS8; STW @", 1, 0x80, false},
      {'T', "LDI #0x80; LDI #0x80; MULS8; STW @", 1, 0, false},
      {'T', "LDI #0xFFFF; LDI #1; ADDU #32; STW @", 1, 0, false},
      {'T', "LDID #0xFFFFFFFF; LDID #1; ADDU #160; STD @", 2, 0, false},
      {'T', "LDI #0; LDI #1; SUBU #32; STW @", 1, 0xFFFF, false},
      {'T', "LDID #5; LDID #0; MODU #160; STD @", 2, 5, false},
      {'T', "LDID #0xFFFFFFFF; SQRTU #160; STD @", 2, 65535, true},
      {'T', "LDI #9; LDI #4; ADDU #7; STW @; STW @1", 2, 0x00090004u, true},
      // Mixed widths: the word stack holds words, whatever pushed them.
      {'T', "LDID #0x12345678; LDI #1; ADD; STD @", 2, 0x12355678u, true},
      {'T', "LDI #1; LDI #2; LDI #0xFFFF; LDI #0x7FFF; ADDD; STD @", 2, 0x80020000u, false},
      // Shifts and rotates by 0, by the width, past it, by a negative count.
      {'T', "LDI #0x1234; LDI #256; SHL; STW @", 1, 0x1234, true},
      {'T', "LDI #0x1234; LDI #16; SHL; STW @", 1, 0, true},
      {'T', "LDI #0x8000; LDI #1; SHR; STW @", 1, 0x4000, true},
      {'T', "LDI #0x8001; LDI #0xFFFF; ROL; STW @", 1, 0xC000, true},
      {'T', "LDI #0x8001; LDI #16; ROR; STW @", 1, 0x8001, true},
      {'T', "LDID #0x80000001; LDID #32; SHL32; STD @", 2, 0, true},
      {'T', "LDID #0x80000001; LDID #0x100; SHR32; STD @", 2, 0x80000001u, true},
      {'T', "LDID #0x80000001; LDID #0xFFFFFFFF; ROL32; STD @", 2, 0xC0000000u, true},
      {'T', "LDID #0x12345678; LDID #32; ROR32; STD @", 2, 0x12345678u, true},
      {'F', "LDI #0x81; LDI #1; SHLU8; STW @", 1, 0x02, true},
      {'T', "LDI #0xFF81; LDI #9; SHRU8; STW @", 1, 0, true},
      {'T', "LDI #0x81; LDI #0x0F; ROLU8; STW @", 1, 0xC0, true},
      {'T', "LDID #0xF0F0FFFF; NOT32; STD @", 2, 0x0F0F0000u, true},
      {'T', "LDID #0x12345678; LDID #0xFFFF0000; AND32; STD @", 2, 0x12340000u, true},
      // 16-bit comparisons write the flag, wider ones only clear it.
      {'F', "LDI #5; LDI #5; EQ", 0, 0, true},
      {'T', "LDI #0x8000; LDI #1; LT", 0, 0, true},
      {'T', "LDI #0x8000; LDI #1; GTU16", 0, 0, true},
      {'T', "LDI #0x80; LDI #0x7F; GTS8", 0, 0, false},
      {'T', "LDI #0x1280; LDI #0x347F; GTU8", 0, 0, true},
      {'F', "LDID #3; LDID #3; EQD", 0, 0, false},
      {'T', "LDID #0x80000000; LDID #0; LTD", 0, 0, true},
      {'T', "LDID #0x80000000; LDID #0; GTU32", 0, 0, true},
      {'T', "LDID #0x7FC00000; LDID #0x7FC00000; EQR", 0, 0, false},
      {'T', "LDID #0x7FC00000; LDID #0x3F800000; NER", 0, 0, true},
      {'T', "LDID #0x7FC00000; LDID #0x3F800000; LTR", 0, 0, false},
      {'T', "LDID #0x7FC00000; LDID #0x3F800000; GER", 0, 0, false},
      {'T', "LDID #0x80000000; LDID #0; EQR", 0, 0, true},
      {'T', "LDID #0x80000000; LDID #0; LTR", 0, 0, false},
      {'T', "LDID #0xFF800000; LDID #0xFF7FFFFF; LTR", 0, 0, true},
      {'T', "LDID #0x7F800000; LDID #0x7F800000; EQR", 0, 0, true},
      // REAL arithmetic and functions.
      {'T', "LDID #0x3F800000; LDID #0; DIVR; STD @", 2, kOne, false},
      {'T', "LDID #0x3F800000; LDID #0x80000000; DIVR; STD @", 2, kOne, false},
      {'T', "LDID #0x7F7FFFFF; LDID #0x41200000; MULR; STD @", 2, kInf, false},
      {'T', "LDID #0x7FC00000; LDID #0x3F800000; ADDR; STD @", 3, 0, false},
      {'T', "LDID #0xC0800000; SQRTR; STD @", 2, negRoot, false},
      {'T', "LDID #0x80000000; SQRTR; STD @", 2, negRoot, false},
      {'T', "LDID #0x40800000; SQRTR; STD @", 2, 0x40000000u, true},
      {'T', "LDID #0x42B10000; EXPR; STD @", 2, expBig, false},
      {'T', "LDID #0; LNR; STD @", 2, kNegInf, false},
      {'T', "LDID #0x40000000; ASINR; STD @", 3, 0, false},
      {'T', "LDID #0x3F800000; LDID #0; FMODR; STD @", 3, 0, false},
      {'T', "LDID #0; LDID #0xBF800000; POWR; STD @", 2, kInf, false},
      // Range tests, wrapped ranges and NaN.
      {'F', "LDI #10; LDI #5; LDI #7; RANGE", 0, 0, false},
      {'F', "LDI #10; LDI #5; LDI #3; RANGE", 0, 0, true},
      {'F', "LDID #0x80000000; LDID #0x7FFFFFFF; LDID #0; RANGED", 0, 0, true},
      {'F', "LDID #0x7FC00000; LDID #0x3F800000; LDID #0x3F000000; RANGER", 0, 0, true},
      {'T', "LDID #0; LDID #0x3F800000; LDID #0x7FC00000; RANGER", 0, 0, false},
      // The same limits from registers (the fused forms of the running scan).
      {'T', "LDW R3900; LDW R3901; ADD; STW @", 1, 0x8000, false},
      {'T', "LDW R3902; LDW R3901; SUB; STW @", 1, 0x7FFF, false},
      {'T', "LDW R3902; LDW R3903; MUL; STW @", 1, 0x8000, false},
      {'T', "LDD R3904; LDD R3906; ADDD; STD @", 2, 0x80000000u, false},
      {'T', "LDD R3912; LDD R3906; SUBD; STD @", 2, 0x7FFFFFFFu, false},
      {'T', "LDD R3908; LDD R3910; ADDR; STD @", 3, 0, false},
      {'T', "LDD R3916; LDD R3916; ADDR; STD @", 2, kInf, false},
      {'T', "LDD R3916; LDD R3910; SUBR; STD @", 2, kMax, true},
      {'C', "LDD R3908; LDD R3908; NER", 0, 0, true},
      {'C', "LDD R3908; LDD R3910; LTR", 0, 0, false},
      {'C', "LDD R3912; LDD R3914; EQR", 0, 0, true},
      {'C', "LDW R3902; LDW R3900; LT", 0, 0, true},
      {'C', "LDW R3902; LDW R3900; GTU16", 0, 0, true},
      {'C', "LDD R3912; LDD R3904; LTD", 0, 0, true},
      {'C', "LDD R3912; LDD R3904; GTU32", 0, 0, true},
      {'D', "LDW R3900; LDW R3900; EQ", 0, 0, true},
      {'D', "LDD R3904; LDD R3904; EQD", 0, 0, false},
      {'T', "LDD R3908; LDD R3908; EQR", 0, 0, false},
  };
}

// The cases run once, on the first scan (R2900.1 keeps them to it); case k
// leaves its value at R3000 + 2k and its flag in R2920.k; R2930 counts scans.
std::string mathProgram(const std::vector<MathCase>& cases) {
  std::string s = "LD R2900.1; JMP done\n";
  s += "LD R2900.0; NOT; OUT R2902.0\n";
  s += "MOVI R3900 #32767; MOVI R3901 #1; MOVI R3902 #0x8000; MOVI R3903 #0xFFFF\n";
  s += "MOVID R3904 #0x7FFFFFFF; MOVID R3906 #1; MOVID R3908 #0x7FC00000; MOVID R3910 #0x3F800000\n";
  s += "MOVID R3912 #0x80000000; MOVID R3914 #0; MOVID R3916 #0x7F7FFFFF\n";
  s += "MOVI R3920 #0x8001; MOVI R3921 #0; MOVI R3922 #0x0101; MOVI R3923 #0; MOVI R3924 #0x8000\n";
  s += "MOVI R3930 #0; MOVI R3931 #1; MOVI R3932 #16; MOVI R3933 #" + std::to_string(1024 + 16 * 3920 + 1) + "\n";
  for (size_t k = 0; k < cases.size(); ++k) {
    const MathCase& c = cases[k];
    const uint32_t at = 3000 + 2 * static_cast<uint32_t>(k);
    std::string code = replaceAll(c.code, "@1", "R" + std::to_string(at + 1));
    code = replaceAll(code, "@B", std::to_string(1024 + 16 * at));
    code = replaceAll(code, "@", "R" + std::to_string(at));
    switch (c.rung) {
      case 'T': s += "LD R2900.0; TRUE; "; break;
      case 'F': s += "LD R2900.0; FALSE; "; break;
      case 'C': s += "LD R2902.0; "; break;
      case 'X': break;
      default: s += "LD R2900.0; "; break;
    }
    s += code + "; OUT R" + std::to_string(2920 + k / 16) + "." + std::to_string(k % 16) + "\n";
  }
  s += "LD R2900.0; TRUE; SETC R2900.1\n";
  s += "done: LDW R2930; LDI #1; ADD; STW R2930\n";
  s += "END";
  return s;
}

TEST_P(LadderLogicE2E, ArithmeticShiftsAndComparisonsAtTheLimitsSetValuesAndFlags) { runCases(mathCases()); }

// Conversions of sources at the limits of their types, and texts to numbers
// and numbers to texts at theirs (R3950 on holds a case's text or value; a
// text of up to three characters is read back as the double word at @).
TEST_P(LadderLogicE2E, ConversionsAndTextsAtTheLimitsOfTheirTypes) {
  runCases({
      {'T', "MOVID @ #0xFFFF8000; CVT 75 @; STW @", 1, 0x8000, true},
      {'T', "MOVID @ #0x8000; CVT 75 @; STW @", 1, 0, false},
      {'T', "MOVID @ #0x4F000000; CVT 76 @; STD @", 2, 0x7FFFFFFF, false},  // 2^31
      {'T', "MOVID @ #0xCF000000; CVT 76 @; STD @", 2, 0x80000000u, true},
      {'T', "MOVID @ #0x7FC00000; CVT 77 @; STW @", 1, 0, false},
      {'T', "MOVID @ #0x1000001; CVT 78 @; STD @", 2, realBits(16777216.0f), true},
      {'T', "MOVID @ #0xFFFF; CVT 79 @; STD @", 2, realBits(-1.0f), true},
      {'T', "MOVID @ #0x80; CVT 305 @; STW @", 1, 0, false},
      {'T', "MOVID @ #0x10000; CVT 314 @; STW @", 1, 0, false},
      {'T', "MOVID @ #0xFFFF; CVT 316 @; STD @", 2, 0, false},
      {'T', "MOVID @ #0x437FE666; CVT 319 @; STW @", 1, 255, true},  // 255.9
      {'T', "MOVID @ #0x7F800000; CVT 320 @; STW @", 1, 65535, false},
      {'T', "MOVID @ #0x4F800000; CVT 321 @; STD @", 2, 0xFFFFFFFFu, false},  // 2^32
      {'T', "MOVID @ #0xBF000000; CVT 321 @; STD @", 2, 0, false},           // -0.5
      {'T', "MOVID @ #0x80; CVT 324 A@B; STW @", 1, 0xFF80, true},
      {'T', "MOVID @ #0xFF; CVT 328 A@B; STD @", 2, 0, false},
      {'T', "MOVID @ #0x42FFCCCD; CVT 331 @; STW @", 1, 127, true},  // 127.9
      {'T', "MOVID @ #0xC3010000; CVT 331 @; STW @", 1, 0xFF7F, false},
      // Texts to numbers: 70000 into 16 bits, below the 32-bit range, past REAL's.
      {'T', "MOVID R3950 #0x30303037; MOVID R3952 #0x30; STRVAL @ Y7900 #0", 1, 4464, true},
      {'T', "MOVID R3950 #0x3431322D; MOVID R3952 #0x33383437; MOVID R3954 #0x393436; STRVAL @ Y7900 #1", 2,
       0x80000000u, true},
      {'T', "MOVID R3950 #0x39336531; MOVID R3952 #0; STRVAL @ Y7900 #2", 2, 0x7F800000u, true},
      {'T', "MOVID R3950 #0x636261; STRLEN @ Y7900", 1, 3, true},
      // Numbers to texts: cut to W, the leading 0 dropped, NaN refused.
      {'T', "MOVID R3950 #0x80000000; NUMSTR A@B R3950 #1 #0 #3 \"%d\"", 2, 0x0031322Du, false},
      {'T', "MOVID R3950 #5; NUMSTR A@B R3950 #0 #2 #3 \"%d\"", 2, 0x0035302Eu, true},
      {'T', "MOVID @ #0x12345678; MOVID R3950 #0x7FC00000; NUMSTR A@B R3950 #2 #0 #3 \"%f\"", 2, 0x12345678u, false},
      {'T', "MOVID R3950 #0xFFFF; NUMSTR A@B R3950 #0 #0 #3 \"%hd\"", 2, 0x0000312Du, true},
      {'T', "MOVID R3950 #7; MOVID R3952 #0; U64STR A@B R3950", 1, 0x0037, true},
  });
}

// Rung-stack combinations, indexed and masked bits and the screen test.
// R3920-R3921: 0x8001, 0; masks R3922-R3924: 0x0101, 0, 0x8000; indexes
// R3930-R3933: 0, 1, 16, and the element that takes a base of 0 to R3920.0.
TEST_P(LadderLogicE2E, RungLogicIndexedAndMaskedBitsAndTheScreenTest) {
  const std::string base = "LDX #" + std::to_string(1024 + 16 * 3920);
  const std::string first = base + " R3931", none = base + " R3930", sixteenth = base + " R3932";
  runCases({
      {'X', "LD R2902.0; NOT", 0, 0, false},
      {'X', "LD R2900.0; NOT; LD R2902.0; AND", 0, 0, true},
      {'X', "LD R2902.0; LD R2902.0; ANDN", 0, 0, false},
      {'X', "LD R2902.0; LD R2900.0; ANDN; REPUSH; AND", 0, 0, true},
      {'X', "LD R2900.0; LD R2902.0; ORN", 0, 0, false},
      {'X', "LD R2900.0; LD R2900.0; ORN", 0, 0, true},
      {'X', "LD R2902.0; LD R2902.0; NAND", 0, 0, false},
      {'X', "LD R2902.0; LD R2900.0; NAND", 0, 0, true},
      {'X', "LD R2900.0; LD R2900.0; NOR", 0, 0, true},
      {'X', "LD R2900.0; LD R2902.0; NOR", 0, 0, false},
      {'X', "LD R2900.0; LD R2902.0; LD R2902.0; ORS", 0, 0, true},
      {'X', "LD R2900.0; LD R2902.0; LD R2900.0; ORS", 0, 0, false},
      {'X', "LD R2902.0; LD R2900.0; LD R2900.0; ANDP", 0, 0, false},
      {'X', "LD R2902.0; LD R2900.0; LD R2902.0; ANDP", 0, 0, true},
      {'X', first.c_str(), 0, 0, true},
      {'X', none.c_str(), 0, 0, false},
      {'X', sixteenth.c_str(), 0, 0, true},
      {'X', "LDX #0 R3933", 0, 0, true},
      {'X', "TSTM R3920 R3922", 0, 0, true},
      {'X', "TSTM R3920 R3923", 0, 0, false},
      {'X', "TSTM32 R3923 R3923", 0, 0, true},
      {'X', "MOVI @ #0xFFFF; LD R2900.0; OUTM @ R3922; LD R2902.0", 1, 0xFEFE, true},
      {'X', "MOVID @ #0; LD R2902.0; OUTM32 @ R3922; LD R2902.0", 2, 0x0101, true},
      {'X', "MOVI @ #0; LD R2902.0; OUTX #@B R3932; LD R2902.0", 1, 0x8000, true},
      {'X', "MOVI @ #0x1234; LD R2902.0; OUTX #@B R3930; LD R2900.0", 1, 0x1234, false},
      // Two alarm-screen requests: the last one counts for the screen test.
      {'X', "LD R2902.0; ALMSCR #3; LD R2902.0; ALMSCR #5; SCRTEST #5", 0, 0, true},
      {'X', "SCRTEST #3", 0, 0, false},
  });
}

void LadderLogicE2E::runCases(const std::vector<MathCase>& cases) {
  ASSERT_NO_FATAL_FAILURE(downloadLadder(mathProgram(cases)));
  ASSERT_EQ(host_->setMode(2), ACK);
  std::vector<uint16_t> regs = after(2930, 3);
  ASSERT_EQ(regs[127 + 4] & 0x100, 0) << "ladder error at word " << regs[127 + 53];
  ASSERT_EQ(regs[2900] & 2, 2);
  for (size_t k = 0; k < cases.size(); ++k) {
    const MathCase& c = cases[k];
    const uint32_t at = 3000 + 2 * static_cast<uint32_t>(k);
    const uint32_t v = regs[at] | static_cast<uint32_t>(regs[at + 1]) << 16;
    SCOPED_TRACE("case " + std::to_string(k) + ": " + c.code);
    EXPECT_EQ((regs[2920 + k / 16] >> (k % 16)) & 1, c.flag ? 1 : 0) << "flag";
    if (c.words == 1) {
      EXPECT_EQ(regs[at], c.value);
    } else if (c.words == 2) {
      EXPECT_EQ(v, c.value) << std::hex << v;
    } else if (c.words == 3) {
      EXPECT_TRUE(std::isnan(realOf(v))) << std::hex << v;
    }
  }
}

// ---- Coils, transitions and screen requests ----------------------------------------------

// The last bit the program's bit operands reach in each mode (16-bit: the last
// one-token address; 32-bit: the last bit of the plain area and of each
// window), the bit before it, and the word both lie in.
struct AreaEnd {
  const char* last;
  const char* before;
  uint32_t word;
};
std::vector<AreaEnd> areaEnds(bool mode16) {
  if (mode16) return {{"A65535", "A65534", 4031}};
  return {{"A0xCC3FF", "A0xCC3FE", 52223},
          {"A0x1000BFFF", "A0x1000BFFE", 53247},
          {"A0x1001FFFF", "A0x1001FFFE", 54271},
          {"A0x10030FFF", "A0x10030FFE", 54527}};
}

// Inputs R0.0-R0.3; pulses of R10.0 (positive) and R10.1 (negative) are
// counted in R2940 and R2941 (scans with the bit on); R10.2 is a negated
// coil; the last bit of each area is a coil of R0.0, the bit before it a
// set coil of R0.1 and a reset coil of R0.2. R2930 counts scans.
std::string coilProgram(bool mode16) {
  std::string s;
  s += "LD R0.0; PULSE R10.0\n";
  s += "LD R0.0; NPULSE R10.1\n";
  s += "LD R0.0; OUTN R10.2\n";
  for (const AreaEnd& e : areaEnds(mode16)) {
    s += "LD R0.0; OUT " + std::string(e.last) + "\n";
    s += "LD R0.1; SETC " + std::string(e.before) + "; LD R0.2; RSTC " + std::string(e.before) + "\n";
  }
  s += "LD R10.0; NOT; JMP a; LDW R2940; LDI #1; ADD; STW R2940\n";
  s += "a: LD R10.1; NOT; JMP b; LDW R2941; LDI #1; ADD; STW R2941\n";
  // An alarm-screen request of 0xFFFF is no request; a screen change to a
  // number past every screen is published as it is.
  s += "b: LD R2900.0; NOT; ALMSCR #0xFFFF\n";
  s += "LD R0.3; SCRCHG #60000; LD R0.3; NOT; SCRCHG #3\n";
  s += "LD R0.4; ALMSCR #3; LD R0.4; ALMSCR #5\n";
  s += "LDW R2930; LDI #1; ADD; STW R2930\n";
  s += "END";
  return s;
}

TEST_P(LadderLogicE2E, CoilsAndTransitionsAcrossScansStopRunAndTheLastBitOfEachArea) {
  const bool mode16 = GetParam();
  ASSERT_NO_FATAL_FAILURE(downloadLadder(coilProgram(mode16)));
  // The negative transition coil's bit is on when I/O starts: it pulses on
  // the first scan although its rung was never true.
  write(10, 0x0002);
  ASSERT_EQ(host_->setMode(2), ACK);
  std::vector<uint16_t> r = after(2930, 3);
  ASSERT_EQ(r[127 + 4] & 0x100, 0) << "ladder error at word " << r[127 + 53];
  ASSERT_EQ(r[127 + 5], 2);
  EXPECT_EQ(r[2940], 0);
  EXPECT_EQ(r[2941], 1);
  EXPECT_EQ(r[10], 0x0004) << "only the negated coil is on";
  EXPECT_EQ(r[127 + 2], 0) << "an alarm-screen request of 0xFFFF is none";
  EXPECT_EQ(r[127 + 1], 3);
  const std::vector<AreaEnd> ends = areaEnds(mode16);
  // n whole scans after the snapshot taken now (which may be of a pass that
  // was already running).
  auto scans = [&](uint16_t n) {
    r = after(2930, 0);
    r = after(2930, static_cast<uint16_t>(r[2930] + n));
  };
  auto check = [&](const char* step, bool out, bool latched) {
    SCOPED_TRACE(step);
    for (const AreaEnd& e : ends) {
      EXPECT_EQ(r[e.word], (out ? 0x8000 : 0) | (latched ? 0x4000 : 0)) << e.last;
      EXPECT_EQ(r[e.word + 1] & 1, 0) << "the word after " << e.last;
    }
  };
  check("start", false, false);

  // The rung held true: one pulse, however many scans.
  write(0, 0x0001);
  scans(4);
  EXPECT_EQ(r[2940], 1);
  EXPECT_EQ(r[10] & 7, 0);
  check("held", true, false);
  // Released: the negative coil pulses once; true again: a second pulse.
  write(0, 0x0000);
  scans(3);
  EXPECT_EQ(r[2941], 2);
  EXPECT_EQ(r[2940], 1);
  write(0, 0x0001);
  scans(3);
  EXPECT_EQ(r[2940], 2);
  EXPECT_EQ(r[2941], 2);

  // Set and reset latch the bits before the last; a rung that goes false
  // changes nothing. (R0.0 falls here: the negative coil pulses again.)
  write(0, 0x0002);
  scans(3);
  check("set", false, true);
  EXPECT_EQ(r[2941], 3);
  write(0, 0x0000);
  scans(3);
  check("set, released", false, true);
  write(0, 0x0004);
  scans(3);
  check("reset", false, false);

  // Stop and run with the rung held true: the transition memory is taken
  // from the register file when I/O starts, where the pulse had ended, so the
  // first scan pulses again.
  write(0, 0x0001);
  scans(3);
  EXPECT_EQ(r[2940], 3);
  ASSERT_EQ(host_->setMode(0), ACK);
  ASSERT_EQ(host_->setMode(2), ACK);
  scans(3);
  EXPECT_EQ(r[2940], 4);
  EXPECT_EQ(r[2941], 3);
  // A screen change acts on the scan its number changes in: a screen chosen
  // meanwhile by other means stays. A number past every screen is published,
  // and the process keeps serving it; back to 3, the request acts again.
  ASSERT_EQ(host_->writeRegister(3072, 16, {7, 0}), ACK);
  scans(3);
  EXPECT_EQ(r[127 + 1], 7);
  write(0, 0x0008);
  scans(3);
  EXPECT_EQ(r[127 + 1], 60000);
  write(0, 0x0000);
  scans(3);
  EXPECT_EQ(r[127 + 1], 3);
  // Two alarm-screen requests in one scan: the last one is published, plus 1.
  write(0, 0x0010);
  scans(3);
  EXPECT_EQ(r[127 + 2], 6);
  EXPECT_EQ(r[127 + 4] & 0x100, 0);
  EXPECT_TRUE(panel_->running());
}

// A coil on a bit outside the register file, or a double word that would run
// past its end, stops the scan with the instruction's position (the word
// after its opcode) and writes nothing; a modem instruction with an unknown
// function stops it at its opcode. Each instruction follows a rung of 7
// (16-bit mode) or 9 words and a contact with NOT.
TEST_P(LadderLogicE2E, OperandsOutsideTheRegisterFileStopTheScan) {
  const bool mode16 = GetParam();
  struct Outside {
    const char* code;
    int position;
  };
  // 16-bit mode: raw tokens, which the assembler does not let an operand be.
  const std::vector<Outside> outside =
      mode16 ? std::vector<Outside>{{"OP 38; TOK 1023", 10},
                                    {"OP 38; TOK 0", 10},
                                    {"OP 82; TOK 1000", 10},
                                    {"OP 136; TOK 0; TOK 3", 9}}
             : std::vector<Outside>{{"OUT A0x10031000", 12},
                                    {"OUT A0x1000C000", 12},
                                    {"OUT A0xD57C0", 12},
                                    {"LDD A0xD57B0", 12},
                                    {"LDID #1; LDID #2; AND32; STD A0xD57B0", 19},
                                    {"OP 136; TOK 0; TOK 3", 11}};
  for (const Outside& o : outside) {
    SCOPED_TRACE(o.code);
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_NO_FATAL_FAILURE(downloadLadder("LDW R2930; LDI #1; ADD; STW R2930\nLD R2900.0; NOT; " + std::string(o.code) +
                                     "\nLD R2900.0; NOT; SETC R2931.0\nEND"));
    write(2930, 0);
    ASSERT_EQ(host_->setMode(2), ACK);
    std::vector<uint16_t> r;
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      r = panel_->registers();
      return !panel_->running() || (!r.empty() && r[2930] >= 1 && (r[127 + 4] & 0x100));
    })) << panel_->output();
    ASSERT_TRUE(panel_->running()) << panel_->output();
    EXPECT_EQ(r[127 + 53], o.position);
    EXPECT_EQ(r[2931] & 1, 0) << "the scan went past the instruction";
    EXPECT_EQ(r[2930], 1) << "one scan, then idle";
  }
}

// ---- Instructions served by routines -------------------------------------------------------

// Network ID, the serial transfer with an unknown mode, the alarm handler
// and the clock set through a pointer, with operands at their limits. Each
// case leaves its flag in R2920.k; R2930 counts scans, R2931 counts the
// scans that reached the instruction after the routine.
TEST_P(LadderLogicE2E, RoutinesConsumeTheirOperandsAndReportBadOnesInTheFlag) {
  ASSERT_NO_FATAL_FAILURE(write(3000, 0));
  std::vector<uint16_t> before = panel_->registers();
  ASSERT_FALSE(before.empty());
  const uint16_t own = before[127 + 29];
  const uint16_t count = before[127 + 61];
  std::string s;
  s += "LD R2900.1; JMP done\n";
  s += "MOVI R3000 #" + std::to_string(own) + "; MOVI R3001 #200; MOVI R3002 #0\n";
  s += "MOVID R3004 #" + std::to_string(PLC_REG_BYTES - 13) + "; MOVID R3006 #" + std::to_string(PLC_REG_BYTES - 14) + "\n";
  s += "MOVID R3008 #0xFFFFFFFF\n";
  // The test's cases, each one rung.
  const char* cases[] = {
      "NETID R3000",              // 0: the controller's own ID: true, nothing restarts
      "NETID R3001",              // 1: ID 200 is beyond the IDs there are
      "NETID R3002",              // 2: ID 0
      "NETID #0",                 // 3: ID 0 given as itself
      "NETID #1024",              // 4: 1,024 is an ID, and too big
      "OP 394; TOK 7",            // 5: unknown mode: only the mode word is taken
      "OP 528; TOK 1; TOK 2; TOK 3; TOK 4; TOK 5; TOK 6; TOK 7; TOK 8; TOK 9",  // 6: nine words, no effect
      "CLKSETP R3004",            // 7: 14 bytes from E-13 pass the end
      "CLKSETP R3008",            // 8: an offset of 4 GiB - 1
  };
  int n = 0;
  for (const char* c : cases) {
    s += "LD R2900.0; TRUE; " + std::string(c) + "; OUT R2920." + std::to_string(n++) + "\n";
  }
  // A false rung: the clock set is skipped with its operand.
  s += "LD R2900.0; CLKSETP R3006; OUT R2920.9\n";
  s += "LD R2900.0; CLKSET R3010; OUT R2920.10\n";
  // The highest ID the controller may take, then one past it (SR29 keeps it).
  const uint16_t top = static_cast<uint16_t>(128 - count);
  s += "LD R2900.0; TRUE; NETID #" + std::to_string(top) + "; OUT R2920.11\n";
  s += "LD R2900.0; TRUE; NETID #" + std::to_string(top + 1) + "; OUT R2920.12\n";
  s += "LD R2900.0; TRUE; NETID #" + std::to_string(top) + "; OUT R2920.13\n";
  // A clock record with month 13, and the last 14 bytes of the file (which
  // hold no date): refused, the clock untouched.
  s += "MOVI R3010 #1; MOVI R3011 #2; MOVI R3012 #3; MOVI R3013 #4; MOVI R3014 #13; MOVI R3015 #2030\n";
  s += "LD R2900.0; TRUE; CLKSET R3010; OUT R2920.14\n";
  s += "LD R2900.0; TRUE; CLKSETP R3006; OUT R2920.15\n";
  s += "LD R2900.0; TRUE; SETC R2900.1\n";
  s += "done: LDW R2930; LDI #1; ADD; STW R2930\n";
  s += "END";
  ASSERT_NO_FATAL_FAILURE(downloadLadder(s));
  ASSERT_EQ(host_->setMode(2), ACK);
  std::vector<uint16_t> r = after(2930, 3);
  ASSERT_EQ(r[127 + 4] & 0x100, 0) << "ladder error at word " << r[127 + 53];
  ASSERT_EQ(r[2900] & 2, 2);
  const bool ownValid = own >= 1 && count < 128 && own <= 128 - count;
  const uint16_t expected = (ownValid ? 1u : 0u) | 1u << 5 | 1u << 6 | 1u << 11 | 1u << 13;
  EXPECT_EQ(r[2920], expected) << std::hex << r[2920];
  EXPECT_EQ(r[127 + 29], 128 - count);
  EXPECT_NE(r[127 + 49], 2030) << "the year";
  EXPECT_EQ(r[127 + 61], count);
}

INSTANTIATE_TEST_SUITE_P(OperandModes, LadderLogicE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tokens16" : "Tokens32"; });

}  // namespace
