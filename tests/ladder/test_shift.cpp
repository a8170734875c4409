// Multi-register shift and rotate of bit, byte, word and double-word fields,
// directly and through a byte offset, in both operand modes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ladder_fixture.h"

namespace {

// Direction bit R0.5, fill bit R0.6.
constexpr uint16_t kDirUp = 1u << 5, kFillOne = 1u << 6;

class Shift : public LadderTest {
 protected:
  static std::vector<bool> bits(uint32_t first, uint32_t n) {
    std::vector<bool> v(n);
    for (uint32_t k = 0; k < n; ++k) v[k] = Lad_GetBit(first + k);
    return v;
  }
  static std::string args(uint32_t startBit, uint32_t length, uint32_t count) {
    return "A" + std::to_string(1024 + startBit) + " #" + std::to_string(length) + " #" + std::to_string(count) +
           " R0.5";
  }
};

// Bit fields against a plain model of the field, across word boundaries, with
// the bits around the field kept.
TEST_P(Shift, BitFieldsMatchAModel) {
  std::mt19937 rng(17);
  struct Field {
    uint32_t start, length, count;
  } fields[] = {{1615, 20, 3}, {1615, 20, 20}, {1600, 16, 5}, {1603, 7, 2}, {1601, 100, 37}, {1610, 1, 1}};
  for (bool m16 : {true, false}) {
    for (const Field& f : fields) {
      for (bool up : {true, false}) {
        for (bool rotate : {false, true}) {
          clearRegisters();
          for (uint32_t w = 90; w < 120; ++w) plc_reg[w] = static_cast<uint16_t>(rng());
          plc_reg[0] = static_cast<uint16_t>((up ? kDirUp : 0) | kFillOne);
          plc_reg[2130] = 0;
          std::vector<bool> before = bits(f.start - 40, f.length + 80);
          std::string body = rotate ? "MROT #0 " + args(f.start, f.length, f.count)
                                    : "MSHIFT #0 " + args(f.start, f.length, f.count) + " R2130.3 R0.6";
          EXPECT_TRUE(flagAfter(body, m16)) << body;
          // Model: element k of the field after the move.
          std::vector<bool> want = before;
          uint32_t L = f.length, C = f.count;
          for (uint32_t k = 0; k < L; ++k) {
            bool v;
            if (rotate) v = before[40 + (up ? (k + L - C % L) % L : (k + C) % L)];
            else if (up) v = k < C ? true : before[40 + k - C];
            else v = k + C < L ? before[40 + k + C] : true;
            want[40 + k] = v;
          }
          EXPECT_EQ(bits(f.start - 40, f.length + 80), want) << body << (up ? " up" : " down");
          if (!rotate) {
            EXPECT_EQ(bit(2130, 3), before[40 + (up ? L - C : C - 1)]) << body;
          }
        }
      }
    }
  }
}

TEST_P(Shift, ByteWordAndDoubleWordFields) {
  for (bool m16 : {true, false}) {
    // Bytes 200..204 (the field starts at the word holding R100.7), down by 2,
    // filled from byte 401, the last byte out into the low byte of R210.
    clearRegisters();
    for (int k = 0; k < 5; ++k) byteAt(200 + k) = static_cast<uint8_t>(k + 1);
    byteAt(205) = 0x66;
    byteAt(401) = 0xEE;
    plc_reg[210] = 0xAB00;
    EXPECT_TRUE(flagAfter("MSHIFT #1 R100.7 #5 #2 R0.5 R210 Y401", m16));
    const uint8_t bytesAfter[] = {3, 4, 5, 0xEE, 0xEE, 0x66};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(byteAt(200 + k), bytesAfter[k]) << k;
    EXPECT_EQ(plc_reg[210], 0xAB02);

    // Double words up by 1, count from a register (R300 = 1).
    clearRegisters();
    for (int k = 0; k < 3; ++k) setDword(100 + 2 * k, 0x11110000u * (k + 1) + k);
    setDword(202, 0xF00DF00D);
    plc_reg[300] = 1;
    plc_reg[0] = kDirUp;
    EXPECT_TRUE(flagAfter("MSHIFT #3 R100 #3 R300 R0.5 R210 R202", m16));
    EXPECT_EQ(dword(100), 0xF00DF00Du);
    EXPECT_EQ(dword(102), 0x11110000u);
    EXPECT_EQ(dword(104), 0x22220001u);
    EXPECT_EQ(dword(210), 0x33330002u);

    // Words rotated up by 1 and back by the field length.
    clearRegisters();
    for (int k = 0; k < 4; ++k) plc_reg[100 + k] = static_cast<uint16_t>(k + 1);
    plc_reg[0] = kDirUp;
    EXPECT_TRUE(flagAfter("MROT #2 R100 #4 #1 R0.5; MROT #2 R100 #4 #4 R0.5", m16));
    const uint16_t rotated[] = {4, 1, 2, 3};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(plc_reg[100 + k], rotated[k]);
  }
}

TEST_P(Shift, CountsAtAndBeyondTheLength) {
  for (bool m16 : {true, false}) {
    clearRegisters();
    for (int k = 0; k < 4; ++k) plc_reg[100 + k] = static_cast<uint16_t>(k + 1);
    plc_reg[201] = 9;
    plc_reg[210] = 0x5555;
    // Count equal to the length: every element out, the output gets the last one moved.
    EXPECT_TRUE(flagAfter("MSHIFT #2 R100 #4 #4 R0.5 R210 R201", m16));
    for (int k = 0; k < 4; ++k) EXPECT_EQ(plc_reg[100 + k], 9);
    EXPECT_EQ(plc_reg[210], 4);
    // Beyond the length: nothing moves, no output, result 0.
    plc_reg[100] = 1;
    plc_reg[210] = 0x5555;
    EXPECT_FALSE(flagAfter("MSHIFT #2 R100 #4 #5 R0.5 R210 R201", m16));
    EXPECT_FALSE(flagAfter("MROT #2 R100 #4 #5 R0.5", m16));
    EXPECT_EQ(plc_reg[100], 1);
    EXPECT_EQ(plc_reg[210], 0x5555);
    // Count 0 moves nothing and writes no output.
    EXPECT_TRUE(flagAfter("MSHIFT #2 R100 #4 #0 R0.5 R210 R201", m16));
    EXPECT_EQ(plc_reg[100], 1);
    EXPECT_EQ(plc_reg[210], 0x5555);
    // An unknown element code moves nothing but reports done.
    EXPECT_TRUE(flagAfter("MSHIFT #0x107 R100 #4 #1 R0.5 R210 R201; MOVI R50 #1", m16));
    EXPECT_EQ(plc_reg[100], 1);
    EXPECT_EQ(plc_reg[50], 1);
  }
  // A field running past the register file moves nothing.
  plc_reg[0] = kDirUp;
  EXPECT_FALSE(flagAfter("MROT #2 A0x10030F00 #200 #1 R0.5", false));
}

TEST_P(Shift, ThroughAByteOffset) {
  for (bool m16 : {true, false}) {
    clearRegisters();
    for (int k = 0; k < 3; ++k) plc_reg[100 + k] = static_cast<uint16_t>(k + 1);
    plc_reg[211] = 7;
    plc_reg[0] = kDirUp;
    Lad_PutU32(500, 201);  // byte 201: the word holding it is R100
    EXPECT_TRUE(flagAfter("MSHIFTP #2 R500 #3 #1 R0.5 R210 R211", m16));
    EXPECT_EQ(plc_reg[100], 7);
    EXPECT_EQ(plc_reg[101], 1);
    EXPECT_EQ(plc_reg[102], 2);
    EXPECT_EQ(plc_reg[210], 3);
    // Bits from byte 201 on: bit 0 of byte 201 is bit 8 of R100.
    clearRegisters();
    plc_reg[100] = 0x0100;
    Lad_PutU32(500, 201);
    EXPECT_TRUE(flagAfter("MROTP #0 R500 #8 #3 R0.5", m16));  // down by 3 of 8: bit 0 -> bit 5
    EXPECT_EQ(plc_reg[100], 0x2000);
    Lad_PutU32(500, 0xFFFFFFF0u);
    EXPECT_FALSE(flagAfter("MROTP #2 R500 #2 #1 R0.5", m16));
  }
}

}  // namespace

LADDER_BOTH_PATHS(Shift);
