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
