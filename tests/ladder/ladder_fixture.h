// Fixture of the ladder tests: a cleared register file, a manual clock and a
// helper that assembles, installs and runs a program.
#pragma once

#include <cstring>
#include <string>

#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "iec/corvane.h"
#include "ladder/ladder.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"

class LadderTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    CorvaneRuntime = 0;
    old_change_screen = 0;
  }
  // Assembles, installs and runs one scan.
  int run(const std::string& source, bool mode16 = true) {
    LadderInstall(Ladder(source, mode16));
    return LadderScan();
  }
  // Runs body on a true rung and returns the flag it leaves (kept in R9.0).
  bool flagAfter(const std::string& body, bool mode16 = true) {
    int r = run("LD R0.0; TRUE; " + body + "; OUT R9.0; END", mode16);
    EXPECT_EQ(r, -1) << body;
    return bit(9, 0);
  }
  // Every register word back to 0 (the register file's own routine).
  static void clearRegisters() { PlcReg_ClearWords(0, PLC_REG_WORDS - 1); }
  static uint8_t& byteAt(uint32_t n) { return PlcRegBytes()[n]; }
  static bool bit(uint32_t word, int b) { return (plc_reg[word] >> b) & 1u; }
  static uint32_t dword(uint32_t word) { return Lad_GetU32(word); }
  static void setDword(uint32_t word, uint32_t v) { Lad_PutU32(word, v); }
};

// Bit pattern of a REAL, as it stands in two registers.
inline uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
