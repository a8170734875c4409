// Fixture of the ladder tests: a cleared register file, a manual clock and a
// helper that assembles, installs and runs a program.
#pragma once

#include <cstring>
#include <string>

#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "iec/corvane.h"
#include "ladder/lad_decode.h"
#include "ladder/ladder.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"

// Every ladder test runs on both paths: the decoded form and the
// interpreter of the stored tokens. Their results must be the same, so each
// case's expectations hold on each.
enum class LadderPath { Decoded, Interpreted };

class LadderTest : public PanelTest, public ::testing::WithParamInterface<LadderPath> {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    Corvane_SetRuntime(0);
    LadDecode_Enable(decoded());
  }
  void TearDown() override {
    // The decoded form knows every instruction's length: a scan never had
    // to look for a record at a word where none starts.
    if (decoded()) {
      EXPECT_EQ(LadDecode_Info().lost, 0u);
    }
    PanelTest::TearDown();
  }
  static bool decoded() { return GetParam() == LadderPath::Decoded; }
  // A raw token program of `bytes` bytes, scanned once on this test's path.
  static int runTokens(const void* tokens, uint32_t bytes, bool mode16 = RegTokLen_16b != 0) {
    const uint8_t* program = static_cast<const uint8_t*>(tokens);
    if (decoded()) {
      EXPECT_TRUE(LadDecode_Build(program, bytes / 2, mode16));
    }
    return LogicUpdate(program, bytes);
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

// Instantiates a fixture derived from LadderTest on both paths.
#define LADDER_BOTH_PATHS(Fixture)                                                                  \
  INSTANTIATE_TEST_SUITE_P(Paths, Fixture,                                                        \
                           ::testing::Values(LadderPath::Decoded, LadderPath::Interpreted),       \
                           [](const ::testing::TestParamInfo<LadderPath>& i) {                    \
                             return std::string(i.param == LadderPath::Decoded ? "Decoded" : "Interpreted"); \
                           })
