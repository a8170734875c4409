// Moves, fills, block and array moves, indexed elements, pointers and the bit
// string, in both operand modes.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "ladder_fixture.h"

namespace {

class Move : public LadderTest {
 protected:
  // Word k of the area reached by register number n.
  static uint16_t& regNumber(uint32_t n) { return plc_reg[1983 + n]; }
};

using WordChecks = std::vector<std::pair<uint32_t, uint16_t>>;

struct Case {
  const char* body;
  bool flag;
  WordChecks words;
};

TEST_P(Move, MovesAndFills) {
  for (bool m16 : {true, false}) {
    clearRegisters();
    plc_reg[100] = 0x1111, plc_reg[101] = 0x2222, plc_reg[102] = 0x3333;
    plc_reg[210] = 0xAAAA;
    plc_reg[12000] = 0xBEEF;  // reached through an escape in 16-bit mode
    EXPECT_TRUE(flagAfter("MOV R200 R100; MOVI R201 #0x55AA; FILL R202 R101 #2; FILLI R205 #9 #3; "
                          "FILLI R210 #7 #0; MOVD R211 R101; MOVID R213 #0x12345678; MOV R5000 R12000",
                          m16));
    WordChecks expect = {{200, 0x1111}, {201, 0x55AA}, {202, 0x2222}, {203, 0x2222}, {204, 0},
                         {205, 9},      {206, 9},      {207, 9},      {208, 0},      {210, 0xAAAA},
                         {211, 0x2222}, {212, 0x3333}, {213, 0x5678}, {214, 0x1234}, {5000, 0xBEEF}};
    for (auto [w, v] : expect) EXPECT_EQ(plc_reg[w], v) << "word " << w << (m16 ? " 16" : " 32");
    // A fill that would run past the register file writes nothing.
    EXPECT_FALSE(flagAfter("FILLI R12000 #1 #60000", m16));
    EXPECT_EQ(plc_reg[12000], 0xBEEF);
  }
}

TEST_P(Move, BlockMovesPlainAndTyped) {
  for (bool m16 : {true, false}) {
    clearRegisters();
    plc_reg[100] = 7, plc_reg[101] = 1, plc_reg[102] = 2, plc_reg[103] = 3;
    for (uint32_t b = 600; b < 610; ++b) byteAt(b) = static_cast<uint8_t>(0x40 + b - 600);
    // Upward overlap repeats the first word.
    EXPECT_TRUE(flagAfter("BMOV R101 R100 #3", m16));
    EXPECT_EQ(plc_reg[101], 7);
    EXPECT_EQ(plc_reg[103], 7);
    // Typed form on bytes at odd offsets, and on words.
    EXPECT_TRUE(flagAfter("TYPED 91 #1 #0 Y401 Y601 #3; TYPED 91 #4 #0 R500 R100 #2", m16));
    EXPECT_EQ(plc_reg[200], 0x4100);  // byte 400 untouched, 401 = byte 601
    EXPECT_EQ(plc_reg[201], 0x4342);
    EXPECT_EQ(plc_reg[500], 7);
    EXPECT_EQ(plc_reg[501], 7);
    // An unknown type continues right after the four header words.
    EXPECT_TRUE(flagAfter("OP 91; TOK 0 0 9 0; MOVI R50 #5", m16));
    EXPECT_EQ(plc_reg[50], 5);
    // A block leaving the register file moves nothing.
    EXPECT_FALSE(flagAfter("BMOV R12000 R100 #50000", m16));
    EXPECT_EQ(plc_reg[12000], 0);
  }
}

TEST_P(Move, ArrayMovesByRegisterNumber) {
  for (bool m16 : {true, false}) {
    clearRegisters();
    regNumber(5) = 77, regNumber(6) = 78, regNumber(50240) = 0x4242;
    plc_reg[100] = 0x100, plc_reg[101] = 0x101;
    plc_reg[90] = 5;
    EXPECT_TRUE(flagAfter("AGET R300 R90 #2", m16));
    EXPECT_EQ(plc_reg[300], 77);
    EXPECT_EQ(plc_reg[301], 78);
    plc_reg[90] = 0;
    EXPECT_FALSE(flagAfter("AGET R302 R90 #1", m16));
    plc_reg[90] = 50240;
    EXPECT_TRUE(flagAfter("AGET R302 R90 #1", m16));
    EXPECT_EQ(plc_reg[302], 0x4242);
    EXPECT_FALSE(flagAfter("AGET R303 R90 #2", m16));
    EXPECT_EQ(plc_reg[303], 0);
    plc_reg[91] = 10;
    EXPECT_TRUE(flagAfter("APUT R91 R100 #2", m16));
    EXPECT_EQ(regNumber(10), 0x100);
    EXPECT_EQ(regNumber(11), 0x101);
    plc_reg[92] = 20, plc_reg[93] = 5;
    EXPECT_TRUE(flagAfter("ACOPY R92 R93 #1", m16));
    EXPECT_EQ(regNumber(20), 77);
    plc_reg[93] = 0;
    EXPECT_FALSE(flagAfter("ACOPY R92 R93 #1", m16));
  }
}

TEST_P(Move, TypedArrayMovesByIndexAndByNumber) {
  const Case cases[] = {
      // Type 5 is always indexed (one-word elements): source R100 + 3.
      {"TYPED 97 #5 #0 R300 R100 #2 R90", true, {{300, 1003}, {301, 1004}}},
      // Two- and four-word elements: the index counts elements.
      {"TYPED 97 #2 #4 R300 R100 #2 R91", true, {{300, 1002}, {301, 1003}}},
      {"TYPED 97 #4 #4 R300 R100 #1 R91", true, {{300, 1004}}},
      // Source by register number (R95 holds 5).
      {"TYPED 97 #2 #1 R300 R95 #2", true, {{300, 0x7777}, {301, 0x7778}}},
      {"TYPED 97 #2 #1 R300 R97 #1", false, {{300, 0}}},  // number 0
      {"TYPED 97 #2 #1 R300 R98 #1", false, {{300, 0}}},  // 50,240 + 2 - 1 is beyond
      // Flags naming no mode: the whole instruction is stepped over.
      {"TYPED 97 #2 #0 R300 R100 #2; MOVI R50 #1", false, {{300, 0}, {50, 1}}},
      {"TYPED 99 #2 #4 R300 R100 #1 R90; MOVI R50 #1", false, {{300, 0}, {50, 1}}},
      // Destination indexed, or by number (R96 holds 10).
      {"TYPED 98 #5 #0 R300 R100 #2 R90", true, {{303, 1000}, {304, 1001}}},
      {"TYPED 98 #2 #2 R96 R100 #1", true, {{1993, 1000}}},
      // Both sides indexed (source index first), or both by number.
      {"TYPED 99 #5 #0 R300 R100 #1 R90 R91", true, {{301, 1003}}},
      {"TYPED 99 #2 #12 R300 R100 #1 R91 R90", true, {{306, 1002}}},
      {"TYPED 99 #2 #3 R96 R95 #1", true, {{1993, 0x7777}}},
      // Bytes: the index counts bytes; source byte 401 + 3.
      {"TYPED 97 #1 #4 Y601 Y401 #3 R90", true, {{300, 0x4400}, {301, 0x4645}}},
      // An unknown type continues after the header.
      {"OP 97; TOK 0 0 7 0; MOVI R50 #1", true, {{50, 1}}},
  };
  for (bool m16 : {true, false}) {
    for (const Case& c : cases) {
      clearRegisters();
      for (uint32_t k = 0; k < 20; ++k) plc_reg[100 + k] = static_cast<uint16_t>(1000 + k);
      for (uint32_t b = 400; b < 410; ++b) byteAt(b) = static_cast<uint8_t>(0x40 + b - 400);
      plc_reg[90] = 3, plc_reg[91] = 1, plc_reg[95] = 5, plc_reg[96] = 10, plc_reg[98] = 50240;
      regNumber(5) = 0x7777, regNumber(6) = 0x7778;
      EXPECT_EQ(flagAfter(c.body, m16), c.flag) << c.body << (m16 ? " 16" : " 32");
      for (auto [w, v] : c.words) EXPECT_EQ(plc_reg[w], v) << c.body << " word " << w << (m16 ? " 16" : " 32");
    }
  }
}

TEST_P(Move, IndexedElementsThroughTheWordStack) {
  struct IndexCase {
    const char* body;
    uint16_t index;
    bool flag;
    WordChecks words;
  } cases[] = {
      // (Stores go through the register file's checked writes: kept clear of
      // the system registers here.)
      {"LDIX8 Y4401 R90; STW R2300", 3, true, {{2300, 0x43}}},
      {"LDIX8 Y4401 R90; STW R2300", 0, false, {{2300, 0}}},
      {"LDIX R100 R90; STW R2300", 3, true, {{2300, 1002}}},
      {"LDIX R100 R90; STW R2300", 50241, false, {{2300, 0}}},
      {"LDIX R3000 R90; STW R2300", 50000, false, {{2300, 0}}},  // beyond word 52,224
      {"LDIXD R100 R90; STD R2300", 2, true, {{2300, 1002}, {2301, 1003}}},
      {"LDIXD R100 R90; STD R2300", 25121, false, {{2300, 0}, {2301, 0}}},
      {"LDI #0x1234; STIX8 Y4401 R90", 2, true, {{2201, 0x4334}}},
      {"LDI #0x1234; STIX R2300 R90", 2, true, {{2301, 0x1234}}},
      {"LDID #0x11112222; STIXD R2300 R90", 2, true, {{2302, 0x2222}, {2303, 0x1111}}},
      // A refused store still pops its value.
      {"LDI #9; LDI #5; STIX R2300 R90; STW R2310", 0, false, {{2310, 9}}},
      {"LDI #9; LDID #5; STIXD R2300 R90; STW R2310", 25121, false, {{2310, 9}}},
  };
  for (bool m16 : {true, false}) {
    for (const IndexCase& c : cases) {
      clearRegisters();
      for (uint32_t k = 0; k < 20; ++k) plc_reg[100 + k] = static_cast<uint16_t>(1000 + k);
      for (uint32_t b = 4400; b < 4410; ++b) byteAt(b) = static_cast<uint8_t>(0x40 + b - 4400);
      plc_reg[90] = c.index;
      EXPECT_EQ(flagAfter(c.body, m16), c.flag) << c.body << " i=" << c.index;
      for (auto [w, v] : c.words) EXPECT_EQ(plc_reg[w], v) << c.body << " word " << w;
      EXPECT_EQ(w_ptr, w_stack) << c.body;
    }
  }
}

TEST_P(Move, PointersAtOddByteOffsets) {
  for (bool m16 : {true, false}) {
    clearRegisters();
    byteAt(103) = 0x11, byteAt(104) = 0x22, byteAt(105) = 0x33, byteAt(106) = 0x44;
    Lad_PutU32(90, 0x10000);
    EXPECT_TRUE(flagAfter("PTR R80 Y101 #2; PLD8 R80 #0; STW R300; PLD R80 #0; STW R301; PLDD R80 #0; STD R302; "
                          "PLDB R80 #0; OUT R9.1; PTRX R82 Y101 R90",
                          m16));
    EXPECT_EQ(dword(80), 103u);
    EXPECT_EQ(plc_reg[300], 0x11);
    EXPECT_EQ(plc_reg[301], 0x2211);
    EXPECT_EQ(dword(302), 0x44332211u);
    EXPECT_TRUE(bit(9, 1));
    EXPECT_EQ(dword(82), 101u + 0x10000u);

    plc_reg[0] = 2;
    EXPECT_TRUE(flagAfter("PTR R80 Y201 #0; LDI #0xABCD; PST R80 #0; LDI #0x77; PST8 R80 #2; "
                          "LDID #0x01020304; PSTD R80 #3; LD R0.1; PSTB R80 #7",
                          m16));
    const uint8_t stored[] = {0xCD, 0xAB, 0x77, 0x04, 0x03, 0x02, 0x01, 0xFF};
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(byteAt(201 + k), stored[k]) << k;
    EXPECT_EQ(l_ptr, l_stack);  // PSTB popped its rung value (OUT popped the other)

    // Pointers that leave the register file: loads push zero, stores pop.
    Lad_PutU32(84, 0x7FFFFFFF);
    Lad_PutU32(86, PLC_REG_BYTES - 1);
    plc_reg[310] = 0x5555;
    EXPECT_FALSE(flagAfter("PLD R84 #0; STW R310", m16));
    EXPECT_EQ(plc_reg[310], 0);
    EXPECT_FALSE(flagAfter("PLD R86 #0; STW R310", m16));
    EXPECT_TRUE(flagAfter("PLD8 R86 #0; STW R310", m16));
    EXPECT_FALSE(flagAfter("LDI #1; PST R86 #0", m16));
    EXPECT_EQ(w_ptr, w_stack);
  }
}

TEST_P(Move, PointerBlocks) {
  struct BlockCase {
    const char* body;
    uint32_t dst;
    bool flag;
    std::vector<uint8_t> bytes;  // from byte dst
  } cases[] = {
      {"PMOV R80 R82 #2", 201, true, {1, 2, 3, 4, 0}},
      {"PMOV R80 R82 #2", 102, true, {1, 1, 1, 1}},  // overlapping: byte by byte upward
      {"PFILL R80 R82 #2", 201, true, {1, 2, 1, 2, 0}},
      {"PFILLI R80 #0xBBAA #2", 201, true, {0xAA, 0xBB, 0xAA, 0xBB, 0}},
      {"PMOV4 R80 R82", 201, true, {1, 2, 3, 4, 0}},
      {"PSTID R80 #0x0A0B0C0D", 201, true, {0x0D, 0x0C, 0x0B, 0x0A, 0}},
      {"PFILLI R80 #0xBBAA #2", PLC_REG_BYTES - 3, false, {0, 0, 0}},
  };
  for (bool m16 : {true, false}) {
    for (const BlockCase& c : cases) {
      clearRegisters();
      for (uint8_t k = 1; k <= 4; ++k) byteAt(100 + k) = k;
      Lad_PutU32(90, c.dst);
      // Pointers made by 359 (byte 0 + R90) and 350.
      EXPECT_EQ(flagAfter(std::string("PTRX R80 Y0 R90; PTR R82 Y100 #1; ") + c.body, m16), c.flag) << c.body;
      for (size_t k = 0; k < c.bytes.size(); ++k) EXPECT_EQ(byteAt(c.dst + k), c.bytes[k]) << c.body << " " << k;
    }
  }
}

TEST_P(Move, BitString) {
  struct BitCase {
    const char* body;
    bool flag;
    uint32_t byte;
    uint8_t value;
  } cases[] = {
      {"BITSTR 3 0 R100 #1 #1", false, 200, 0x00},    // test of a clear bit
      {"BITSTR 3 0 R100 #9 #1", true, 201, 0x01},     // test of a set bit
      {"BITSTR 1 0 R100 #10 #1", true, 201, 0x03},    // set (words: 2 bytes)
      {"BITSTR 2 0 R100 #9 #1", true, 201, 0x00},     // clear
      {"BITSTR 1 0 R100 #17 #1", false, 202, 0x00},   // index past 8 x length
      {"BITSTR 1 0 R100 #0 #1", false, 200, 0x00},
      {"BITSTR 1 2 R100 #1 #513", false, 200, 0x00},  // more than 512 bytes
      {"BITSTR 1 2 R100 #4096 #512", true, 711, 0x80},
      {"BITSTR 1 0 A0x10031000 #1 #1", false, 200, 0x00},  // A outside: nothing else happens
      {"BITSTR 1 0 A100 #1 #1", false, 200, 0x00},
      {"BITSTR 1 1 R100 R90 #1", true, 200, 0x04},    // index from R90 = 3
      {"BITSTR 1 0 R100 #20 R91", true, 202, 0x08},   // length from R91 = 2 words
      {"BITSTR 1 4 R80 #1 #1", true, 200, 0x01},      // relative: R80 holds 40, data 40 bytes on
      {"FALSE; BITSTR 1 0 R100 #1 #1", false, 200, 0x00},
      {"BITSTR 9 0 R100 #1 #1; MOVI R50 #1", true, 100, 0x01},  // unknown operation; runs on after the block
  };
  for (bool m16 : {true, false}) {
    for (const BitCase& c : cases) {
      clearRegisters();
      byteAt(201) = 0x01;
      plc_reg[90] = 3, plc_reg[91] = 2;
      Lad_PutU32(80, 40);
      EXPECT_EQ(flagAfter(c.body, m16), c.flag) << c.body;
      EXPECT_EQ(byteAt(c.byte), c.value) << c.body;
    }
  }
}

}  // namespace

LADDER_BOTH_PATHS(Move);
