// Byte strings, counted strings and number-to-text instructions with their
// lengths at the limits, in the real `panel` process with both operand
// modes: a downloaded program runs each case once on a true rung and the
// host reads the texts, the lengths and each case's flag back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ladder_e2e.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;

// Each case leaves its flag in R2920.n / R2921.n (LadderOnceCases).
std::string program() {
  std::string s;
  // Byte strings: "ABCD" at Y6000, "ABCE" at Y6100, 0xFF from Y6200.
  s += "MOVID R3000 #0x44434241; MOVI R3002 #0; MOVID R3050 #0x45434241; FILLI R3100 #0xFFFF #5\n";
  // Counted strings (capacity, length, characters) and pointers to them:
  // R2500 "AB" (10), R2502 "ABC" (10), R2504 "AA" (10), R2506 full "XY" (2),
  // R2508 255 sevens (255), R2510 empty (255), R2512 252 zeros and "123".
  s += "MOVI R3200 #0x020A; MOVI R3201 #0x4241; PTR R2500 Y6400 #0\n";
  s += "MOVI R3210 #0x030A; MOVI R3211 #0x4241; MOVI R3212 #0x43; PTR R2502 Y6420 #0\n";
  s += "MOVI R3220 #0x020A; MOVI R3221 #0x4141; PTR R2504 Y6440 #0\n";
  s += "MOVI R3230 #0x0202; MOVI R3231 #0x5958; PTR R2506 Y6460 #0\n";
  s += "FILLI R3301 #0x3737 #128; MOVI R3300 #0xFFFF; PTR R2508 Y6600 #0\n";
  s += "MOVI R3500 #0x00FF; PTR R2510 Y7000 #0\n";
  s += "FILLI R3701 #0x3030 #128; MOVI R3700 #0xFFFF; MOVI R3827 #0x3231; MOVI R3828 #0x33; PTR R2512 Y7400 #0\n";
  // A DINT -1234567 for the conversions, and where their texts go.
  s += "MOVID R3960 #-1234567; PTR R2516 Y7920 #0; PTR R2514 Y7900 #0\n";
  s += "PTR R2518 Y8000 #0; FILLI R4050 #0xFFFF #20; PTR R2520 Y8100 #0\n";
  s += "PTR R2522 Y8400 #0; PTR R2524 Y8800 #0; PTR R2526 Y9600 #0\n";
  s += "FILLI R5000 #0xFFFF #4\n";
  const std::vector<const char*> cases = {
      "STRCMP #0 Y6000 Y6100",                          // 0: no bytes: equal
      "STRCMP #3 Y6000 Y6100",                          // 1: ABC = ABC
      "STRCMP #4 Y6000 Y6100",                          // 2: ABCD, ABCE
      "STRCMPI Y6000 \"ABC\"",                          // 3: odd inline length
      "STRCMPI Y6000 \"ABD\"",                          // 4
      "STRMOVI Y6200 \"xyz\"",                          // 5: no NUL added
      "STRMOV #5 Y6204 Y6000",                          // 6: ABCD and its NUL
      "CSEQ R2500 R2502",                               // 7: AB, ABC: 0
      "CSCMP R2502 R2500",                              // 8: ABC longer than AB: 1
      "CSCMP R2504 R2500",                              // 9: AA, AB differ: 0xFF
      "CSGE R2500 R2502",                               // 10: AB shorter: 0
      "CSCAT R2506 R2500",                              // 11: full: nothing appended
      "CSMOV R2510 R2508",                              // 12: all 255 characters
      "CSVAL R2514 R2512 #1",                           // 13: 255 characters to 123
      "CSNUM R2518 R2516 #1 #0 #29 \"%29ld\"",          // 14: 29 characters fit
      "CSNUM R2520 R2516 #1 #0 #30 \"%ld\"",            // 15: W past the buffer
      "CSNUMC R2522 R2516 #1 #0 #255 \"%255ld\"",       // 16: 255 characters
      "CSNUMC R2524 R2516 #1 #0 #256 \"%256ld\"",       // 17: one more than the length byte holds
      "CSNUMC R2526 R2516 #1 #0 #300 \"%ld\"",          // 18: W above 255 counts as 256
      "U64STR Y10100 R5000",                             // 19: 2^64 - 1
      "NUMSTR Y10200 R3960 #1 #3 #39 \"%ld\"",           // 20: -1234.567
      "NUMSTR Y10300 R3960 #1 #0 #7 \"%ld\"",            // 21: eight characters cut to seven
  };
  return LadderOnceCases(s, cases);
}

class LadderTextE2E : public LadderPanelE2E {
 protected:
  static std::string bytesAt(const std::vector<uint16_t>& regs, uint32_t byte, uint32_t n) {
    std::string t;
    for (uint32_t k = 0; k < n; ++k) t += static_cast<char>(byteOf(regs, byte + k));
    return t;
  }
  static std::string textAt(const std::vector<uint16_t>& regs, uint32_t byte) {
    std::string t;
    for (uint8_t b; (b = byteOf(regs, byte)) != 0 && t.size() < 300; ++byte) t += static_cast<char>(b);
    return t;
  }
};

TEST_P(LadderTextE2E, StringsAndTextsAtTheLimitsOfTheirLengths) {
  ASSERT_NO_FATAL_FAILURE(downloadLadder(program()));
  ASSERT_EQ(host_->setMode(2), ACK);
  std::vector<uint16_t> r = afterOnceCases();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(r[127 + 4] & 0x100, 0) << "ladder error at word " << r[127 + 53];
  ASSERT_EQ(r[2900] & 2, 2);

  const uint32_t flags = r[2920] | static_cast<uint32_t>(r[2921]) << 16;
  const bool expected[] = {true,  true, false, true,  false, true,  true,  false, true,  true, false,
                           true,  true, true,  true,  false, true,  false, true,  true,  true, false};
  for (int k = 0; k < 22; ++k) EXPECT_EQ((flags >> k) & 1u, expected[k] ? 1u : 0u) << "case " << k;

  EXPECT_EQ(bytesAt(r, 6200, 4), "xyz\xFF");
  EXPECT_EQ(bytesAt(r, 6204, 6), std::string("ABCD\0\xFF", 6));
  EXPECT_EQ(bytesAt(r, 6460, 4), "\x02\x02XY") << "a full string keeps its text";
  EXPECT_EQ(byteOf(r, 7000), 255);
  EXPECT_EQ(byteOf(r, 7001), 255);
  EXPECT_EQ(bytesAt(r, 7002, 255), std::string(255, '7'));
  EXPECT_EQ(r[3950] | r[3951] << 16, 123);
  // 517: the text padded to 29 characters; at W = 30 nothing is written.
  EXPECT_EQ(textAt(r, 8000), std::string(21, ' ') + "-1234567");
  EXPECT_EQ(r[4050], 0xFFFF);
  // 518: capacity W (256 stored as 0) and as many characters as fit the
  // length byte.
  EXPECT_EQ(byteOf(r, 8400), 255);
  EXPECT_EQ(byteOf(r, 8401), 255);
  EXPECT_EQ(bytesAt(r, 8402, 255), std::string(247, ' ') + "-1234567");
  EXPECT_EQ(byteOf(r, 8800), 0);
  EXPECT_EQ(byteOf(r, 8801), 255);
  EXPECT_EQ(bytesAt(r, 8802, 255), std::string(248, ' ') + "-123456");
  EXPECT_EQ(byteOf(r, 9600), 0);
  EXPECT_EQ(byteOf(r, 9601), 8);
  EXPECT_EQ(bytesAt(r, 9602, 8), "-1234567");
  EXPECT_EQ(textAt(r, 10100), "18446744073709551615");
  EXPECT_EQ(textAt(r, 10200), "-1234.567");
  EXPECT_EQ(textAt(r, 10300), "-123456");
  EXPECT_EQ(host_->getMode(), 2);
}

INSTANTIATE_TEST_SUITE_P(OperandModes, LadderTextE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Tokens16" : "Tokens32"; });

}  // namespace
