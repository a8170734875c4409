// The test assembler itself, on hand-checked token streams.
#include <gtest/gtest.h>

#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "support/ladder_asm.h"

namespace {

using Tokens = std::vector<uint16_t>;

TEST(LadderAsm, HandCheckedStreams) {
  struct Case {
    const char* source;
    bool mode16;
    Tokens tokens;
  } cases[] = {
      // Contact of word 2 bit 3 = bit address 1024 + 35; coil on word 10 bit 0.
      {"LD R2.3; OUT R10.0; END", true, {1059, 38, 1184, 9}},
      // Word operands: plain token, the two escapes.
      {"LDW R5; STW A65536; STW A131088", true, {80, 1104, 82, 1776, 0, 82, 1777, 16}},
      // 32-bit mode: word operand as two tokens, low first; bit operand too.
      {"LDW A0x10008000; OUT R10.1", false, {80, 0x8000, 0x1000, 38, 1185, 0}},
      // Immediates: word, dword, REAL.
      {"LDI #-1; LDID #0x12345678; LDID #1.5f", true, {81, 0xFFFF, 84, 0x5678, 0x1234, 84, 0x0000, 0x3FC0}},
      // Offsets count from the word after the offset operand.
      {"top: LD R0.0; JMP top; JMPD end; end: END", true, {1024, 71, 0xFFFD, 68, 0, 0, 9}},
      // Timer 205 (on-delay, immediate preset), retentive 213, counter 199 sub 1.
      {"TIMER 205 R100 #50; TIMER 212 R1.2 R102 R104; CTR32 1 R1.3 R110 #70000", true,
       {205, 2624, 50, 212, 1042, 2656, 2688, 199, 1, 1043, 2784, 0x1170, 0x0001}},
      // 16-bit timers above 450 take a one-token preset; 32-bit ones two.
      {"TIMER 461 R100 #5; TIMER 453 R100 #5", true, {461, 2624, 5, 453, 2624, 5, 0}},
      // Conversions pick byte or word operands; system registers and bits.
      {"CVT 300 Y7; CVT 75 SR5; LD SB1", true, {300, 1080, 75, 1024 + 16 * 132, 1536}},
      // Inline text after its length and operand; a 20-byte format, NUL-padded.
      {"STRMOVI Y20 \"a;b\"", true, {183, 3, 1184, 'a' | ';' << 8, 'b'}},
      {"NUMSTR Y0 R1 #0 #2 #6 \"%d\"", true, {187, 1024, 1040, 0, 2, 6, '%' | 'd' << 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Typed header, then the operands and index operands the type takes.
      {"TYPED 97 #5 #12 R10 R20 #3 R30", true, {97, 0, 0, 5, 12, 1184, 1344, 3, 1504}},
      {"TYPED 91 #1 #0 Y1 Y2 #4", false, {91, 0, 0, 1, 0, 1032, 0, 1040, 0, 4}},
      // The bit-string block: operation and flags, then three dwords.
      {"BITSTR 3 2 R10 #5 R20", true, {384, 0, 0x0203, 1184, 0, 5, 0, 1344, 0}},
      // Step branch: each offset counts from the word after it.
      {"a: STEPBR R10 a a b b; b: END", true, {361, 1184, 0xFFFC, 0xFFFF, 0xFFFA, 0xFFFF, 2, 0, 0, 0, 9}},
      // LREAL sub-operations with their operands; shift values in reference form.
      {"LREAL 49 R10 #1 #2 #3 #4; MROT #2 R10 #70000 #3 R0.5", true,
       {543, 49, 1184, 1, 2, 3, 4, 119, 2, 1184, 1776, 4464, 3, 1029}},
      {"NETID R10; NETID #5", false, {544, 1184, 0, 544, 5, 0}},
  };
  for (const Case& c : cases) {
    LadderImage img;
    std::string err;
    ASSERT_TRUE(LadderAssemble(c.source, c.mode16, &img, &err)) << err;
    EXPECT_EQ(img.tokens, c.tokens) << c.source;
  }
}

TEST(LadderAsm, TableHeaderAndFeatureTail) {
  LadderImage img = Ladder("END", true);
  std::vector<uint8_t> t = img.table();
  // Body: token 9, the feature word 0x8000, five tail bytes.
  std::vector<uint8_t> body = {9, 0, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(t.size(), 8 + body.size());
  EXPECT_EQ(std::vector<uint8_t>(t.begin() + 8, t.end()), body);
  uint16_t crc = crc16(body.data(), static_cast<uint32_t>(body.size()));
  EXPECT_EQ(t[0] | t[1] << 8, crc);
  EXPECT_EQ(t[2], 0xFF);
  EXPECT_EQ(t[3], 0xFF);
  EXPECT_EQ(t[4] | t[5] << 8 | t[6] << 16 | t[7] << 24, static_cast<int>(body.size()));
  // The table check reads the features from the tail.
  LadderInstall(img);
  EXPECT_EQ(NV_EditorFeatures, 0x8000u);
  LadderInstall(Ladder("END", false));
  EXPECT_EQ(NV_EditorFeatures, 0u);
}

TEST(LadderAsm, ErrorsNameTheLine) {
  LadderImage img;
  std::string err;
  EXPECT_FALSE(LadderAssemble("END\nFOO R1", true, &img, &err));
  EXPECT_NE(err.find("line 2"), std::string::npos) << err;
  EXPECT_FALSE(LadderAssemble("JMP nowhere", true, &img, &err));
  EXPECT_FALSE(LadderAssemble("STW A0x40000", true, &img, &err));  // no 16-bit form
}

TEST(Crc16, CheckValueAndContinuation) {
  const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc16(text, 9), 0x4B37);
  EXPECT_EQ(crc16(text, 0), 0xFFFF);
  EXPECT_EQ(crc16_next(text + 4, 5, crc16(text, 4)), 0x4B37);
}

}  // namespace
