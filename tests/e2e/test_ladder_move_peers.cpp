// Moves, pointers, counted strings, multi-register shifts and LREAL
// conversions at the end of the register file, in the real `panel` process
// with both operand modes: a downloaded program runs its block once, and the
// host reads the register file back. Everything that fits runs to the last
// byte; everything that would pass the end clears its flag and writes nothing.
// Overlapping moves and instructions that overwrite their own operands use
// the values they read before writing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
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
// The last 16 words of the register file; E is its size in bytes.
constexpr uint32_t E = PLC_REG_BYTES;
constexpr uint32_t kTail = PLC_REG_WORDS - 16;

// Each case runs on a true rung and leaves its flag in R2920.n / R2921.n
// (LadderOnceCases).
std::string program() {
  auto at = [](uint32_t byte) { return "#" + std::to_string(byte); };
  std::string s;
  // Pointers: R2500 = E-32, R2502 = E-6, R2504 = E-1, R2506 = E-4, R2510 = E-8,
  // R2512 = E-10, R2522 = E-3; the others into the general area.
  s += "MOVID R2500 " + at(E - 32) + "; MOVID R2502 " + at(E - 6) + "; MOVID R2504 " + at(E - 1) + "\n";
  s += "MOVID R2506 " + at(E - 4) + "; MOVID R2510 " + at(E - 8) + "; MOVID R2512 " + at(E - 10) + "\n";
  s += "MOVID R2522 " + at(E - 3) + "\n";
  s += "PTR R2508 Y5920 #0; PTR R2514 Y6001 #0; PTR R2516 Y5940 #0; PTR R2518 Y6201 #0\n";
  s += "PTR R2520 Y5960 #0; PTR R2524 Y5964 #0\n";
  s += "MOVI R2960 #0x1111; MOVI R2961 #0x2222; MOVID R2970 #0x80000000; MOVI R2905 #0x7777\n";
  s += "FILLI R2980 #0xFFFF #4\n";
  s += "MOVI R3400 #1; MOVI R3401 #2; MOVI R3402 #3; MOVI R3403 #4; BMOV R3410 R3400 #4\n";
  s += "PTR R3420 Y6840 #0; MOVI R3424 #0x4444\n";
  s += "MOVI R3440 #2; MOVI R3441 #5; MOVI R3442 #6; MOVI R3443 #7; MOVI R3451 #0x0F0F\n";
  s += "PTR R3460 Y7001 #0; MOVI R3500 #0x1400\n";
  const std::vector<const char*> cases = {
      "PFILLI R2500 #0x5A5A #16",                       // 0: the last 16 words
      "PFILLI R2502 #0xA1A1 #3",                        // 1: up to the last byte
      "PFILLI R2502 #0xB2B2 #4",                        // 2: one word past the end
      "LDI #0x1234; PST R2504 #0",                      // 3: a word on the last byte
      "PMOV R2506 R2508 #2",                            // 4: the last four bytes
      "PMOV R2506 R2508 #3",                            // 5: past the end
      "MSHIFTP #2 R2510 #4 #1 R2900.5 R2904 R2905",     // 6: last four words down by one
      "MSHIFTP #2 R2510 #5 #1 R2900.5 R2904 R2905",     // 7: a field past the end
      "MROTP #2 R2510 #4 #9 R2900.5",                   // 8: count above the length
      "MROTP #2 R2506 #2 #1 R2900.5",                   // 9: the last two words
      "LDI #0xC8FF; PST R2512 #0",                      // 10: capacity 255, length 200
      "CSCAT R2512 R2514",                              // 11: appends past the end
      "CSMOV R2512 R2514",                              // 12: fits
      "CSNUMC R2506 R2516 #1 #0 #11 \"%d\"",            // 13: 13 bytes from E-4
      "CSNUMC R2518 R2516 #1 #0 #11 \"%d\"",            // 14: the most negative DINT
      "CSVAL R2520 R2512 #1",                           // 15: a text without digits
      "PSTRVAL R2524 R2522 #0",                         // 16: no NUL before the end
      "LREAL 49 R2990 #0 #0 #0 #0x7FF8; LREAL 36 R2990; STD R2994",       // 17: NaN
      "LREAL 49 R2990 #0 #0 #0 #0x7FF0; LREAL 36 R2990; STD R2996",       // 18: infinity
      "LREAL 49 R2990 #0 #0 #0x8800 #0x40E3; LREAL 35 R2990; STW R2998",  // 19: 40000.0
      "LREAL 49 R2990 #0 #0 #0 #0xC0E0; LREAL 35 R2990; STW R2999",       // 20: -32768.0
      // Overlaps and operands the instruction itself overwrites.
      "BMOV R3401 R3400 #3",                         // 21: upward: the first word repeats
      "BMOV R3410 R3411 #3",                         // 22: downward: a plain move
      "PFILLI R3420 #0x0101 #4",                     // 23: over its own pointer
      "CSMOV R3460 R2514; CSCAT R3460 R3460",        // 24: a string appended to itself
      "MSHIFT #2 R3440 #4 R3440 R2900.5 R3452 R3451",  // 25: count in the field
  };
  return LadderOnceCases(s, cases);
}

class LadderMoveE2E : public LadderPanelE2E {};

TEST_P(LadderMoveE2E, BlocksPointersStringsAndShiftsStopAtTheEndOfTheRegisterFile) {
  ASSERT_NO_FATAL_FAILURE(downloadLadder(program()));
  // Source counted string at byte 6001: capacity 20, "HELLO".
  write(3000, 0x1400), write(3001, 'H' << 8 | 5), write(3002, 'L' << 8 | 'E'), write(3003, 'O' << 8 | 'L');
  ASSERT_EQ(host_->setMode(2), ACK);

  // A few scans after the block, or the process gone (a memory fault).
  std::vector<uint16_t> regs = afterOnceCases();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(regs[127 + 4] & 0x100, 0) << "ladder error";
  EXPECT_EQ(regs[2900] & 2, 2);

  const uint32_t flags = regs[2920] | static_cast<uint32_t>(regs[2921]) << 16;
  const bool expected[] = {true, true,  false, false, true, false, true,  false, false, true, true,
                           false, true, false, true,  true, false, false, false, false, true,
                           true,  true, true,  true,  true};
  for (int k = 0; k < 26; ++k) EXPECT_EQ((flags >> k) & 1u, expected[k] ? 1u : 0u) << "case " << k;

  // The last 16 words: the fill, the moves, the shift and rotate, and the
  // counted string whose header sits at E-10 ("HELLO" from E-8).
  const uint16_t tail[16] = {0x5A5A, 0x5A5A, 0x5A5A, 0x5A5A, 0x5A5A, 0x5A5A, 0x5A5A, 0x5A5A,
                             0x5A5A, 0x5A5A, 0x5A5A, 0x05FF, 0x4548, 0x4C4C, 0x774F, 0x2222};
  for (uint32_t j = 0; j < 16; ++j) EXPECT_EQ(regs[kTail + j], tail[j]) << "word " << kTail + j;
  EXPECT_EQ(regs[2904], 0x5A5A);  // the word shifted out

  // The counted string printed in the general area.
  EXPECT_EQ(byteOf(regs, 6201), 11);
  EXPECT_EQ(byteOf(regs, 6202), 11);
  std::string text;
  for (uint32_t k = 0; k < 11; ++k) text += static_cast<char>(byteOf(regs, 6203 + k));
  EXPECT_EQ(text, "-2147483648");
  EXPECT_EQ(regs[2980], 0);
  EXPECT_EQ(regs[2981], 0);
  EXPECT_EQ(regs[2982], 0xFFFF);  // refused: nothing stored
  // LREAL to integers: NaN gives 0, infinity saturates, a value beyond INT
  // keeps its low word; only -32768.0 fits.
  EXPECT_EQ(regs[2994], 0);
  EXPECT_EQ(regs[2995], 0);
  EXPECT_EQ(regs[2996], 0xFFFF);
  EXPECT_EQ(regs[2997], 0x7FFF);
  EXPECT_EQ(regs[2998], 40000);
  EXPECT_EQ(regs[2999], 0x8000);

  // Overlapping moves, a fill over its own pointer, a self-append and a
  // shift whose count lies in its field: operands are read before any write.
  const std::pair<uint32_t, uint16_t> words[] = {
      {3400, 1}, {3401, 1}, {3402, 1}, {3403, 1}, {3410, 2},      {3411, 3},      {3412, 4},      {3413, 4},
      {3420, 0x0101}, {3421, 0x0101}, {3422, 0x0101}, {3423, 0x0101}, {3424, 0x4444},
      {3440, 6}, {3441, 7}, {3442, 0x0F0F}, {3443, 0x0F0F}, {3452, 5}};
  for (auto [w, v] : words) EXPECT_EQ(regs[w], v) << "word " << w;
  std::string twice;
  for (uint32_t k = 0; k < byteOf(regs, 7002); ++k) twice += static_cast<char>(byteOf(regs, 7003 + k));
  EXPECT_EQ(twice, "HELLOHELLO");
  EXPECT_EQ(host_->getMode(), 2);
}

INSTANTIATE_TEST_SUITE_P(OperandModes, LadderMoveE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tokens16" : "Tokens32"; });

}  // namespace
