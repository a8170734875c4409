// Byte strings, text and number conversions with inline formats, and counted
// strings through pointers, in both operand modes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ladder_fixture.h"

namespace {

// Exercises text instructions by laying strings out in the byte-addressed register file, running a
// short ladder body and then checking the flag and the bytes left behind. Text takes three shapes
// here: ended by a NUL, inline in the program, or counted, which is a capacity byte, a length byte
// and then the characters. The pointer forms take registers that hold byte offsets, so those are
// written with Lad_PutU32 before the instruction runs. Sentinel values around or in a destination
// show what an instruction left alone.
class Strings : public LadderTest {
 protected:
  // With nul false the byte after the text keeps its old value, as a counted string needs, its end
  // being given by the length byte.
  static void putText(uint32_t at, const std::string& s, bool nul = true) {
    for (size_t k = 0; k < s.size(); ++k) byteAt(at + k) = static_cast<uint8_t>(s[k]);
    if (nul) byteAt(at + s.size()) = 0;
  }
  // The limit of 300 ends the loop when an instruction failed to write a NUL.
  static std::string textAt(uint32_t at) {
    std::string s;
    while (s.size() < 300 && byteAt(at + s.size())) s += static_cast<char>(byteAt(at + s.size()));
    return s;
  }
  // The length is stored in one byte and is not checked against the capacity, so s must stay
  // within 255 characters.
  static void putCounted(uint32_t at, uint8_t capacity, const std::string& s) {
    byteAt(at) = capacity;
    byteAt(at + 1) = static_cast<uint8_t>(s.size());
    putText(at + 2, s, false);
  }
  static std::string counted(uint32_t at) {
    return std::string(reinterpret_cast<const char*>(&byteAt(at + 2)), byteAt(at + 1));
  }
};

TEST_P(Strings, ByteStringsAndInlineTexts) {
  for (bool m16 : {true, false}) {
    clearRegisters();
    // The two texts share exactly three characters, so a comparison over 3 holds and one over 4
    // fails.
    putText(4000, "HELLO");
    putText(4100, "HELP");
    EXPECT_TRUE(flagAfter("STRCMP #3 Y4000 Y4100", m16));
    EXPECT_FALSE(flagAfter("STRCMP #4 Y4000 Y4100", m16));
    // An odd inline text takes (L + 1) / 2 words; execution continues after it.
    EXPECT_TRUE(flagAfter("STRCMPI Y4000 \"HEL\"; MOVI R50 #1", m16));
    EXPECT_EQ(plc_reg[50], 1);
    EXPECT_FALSE(flagAfter("STRCMPI Y4000 \"HEX\"", m16));
    // Byte 4205 receives the O of HELLO. Byte 4304 is the first one after "abc" and must survive
    // the inline move.
    byteAt(4205) = 0x55;
    byteAt(4304) = 0x55;
    EXPECT_TRUE(flagAfter("STRMOV #5 Y4201 Y4000; STRMOVI Y4301 \"abc\"; MOVI R51 #2", m16));
    EXPECT_EQ(textAt(4201), "HELLO");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&byteAt(4301)), 4), "abc\x55");  // no NUL added
    EXPECT_EQ(plc_reg[51], 2);
    EXPECT_TRUE(flagAfter("STRLEN R2400 Y4000", m16));
    EXPECT_EQ(plc_reg[2400], 5);
  }
  // A comparison that would run past the register file only clears the flag.
  EXPECT_FALSE(flagAfter("STRCMP #65535 Y50000 Y4100", false));
  // A text without a NUL before the end of the file has no length.
  for (uint32_t b = 109000; b < PLC_REG_BYTES; ++b) byteAt(b) = 'A';
  // The 77 shows that a failed STRLEN leaves its destination unwritten.
  plc_reg[2400] = 77;
  EXPECT_FALSE(flagAfter("STRLEN R2400 A0x10030E40", false));
  EXPECT_EQ(plc_reg[2400], 77);
}

// Kind 0 keeps the low 16 bits: 70000 - 65536 = 4464. Parsing stops at the first character that
// cannot continue the number, so " -2.25e1x" gives -22.5.
TEST_P(Strings, TextToNumber) {
  struct Case {
    const char* text;
    int kind;
    uint32_t value;  // word, or double word for kinds 1 and 2
  } cases[] = {
      {"70000", 0, 4464},  {"abc", 0, 0},          {"-5", 0, 0xFFFB},
      {"123456", 1, 123456}, {"-123456", 1, static_cast<uint32_t>(-123456)},
      {"4294967295", 1, 0x7FFFFFFF},  // a 32-bit long saturates
      {"-9999999999", 1, 0x80000000}, {"1.5", 2, bitsOf(1.5f)}, {" -2.25e1x", 2, bitsOf(-22.5f)},
      {"12", 3, 0xDEADBEEF},  // other kinds change nothing
  };
  for (bool m16 : {true, false}) {
    for (const Case& c : cases) {
      clearRegisters();
      putText(4000, c.text);
      // The pattern reveals how much was written: kind 0 must leave 0xDEAD in the upper word, and
      // kind 3 must leave all of it.
      setDword(2400, 0xDEADBEEF);
      EXPECT_TRUE(flagAfter("STRVAL R2400 Y4000 #" + std::to_string(c.kind), m16));
      uint32_t got = c.kind == 0 ? plc_reg[2400] : dword(2400);
      EXPECT_EQ(got, c.kind == 0 ? (c.value & 0xFFFF) : c.value) << c.text << " kind " << c.kind;
      if (c.kind == 0) {
        EXPECT_EQ(plc_reg[2401], 0xDEAD);
      }
    }
  }
}

TEST_P(Strings, Uint64ToText) {
  for (bool m16 : {true, false}) {
    // 2^32 has a zero low half, so swapped halves would print 1. The registers are not cleared
    // between values, so "0" after "4294967296" also proves that a NUL is written.
    for (uint64_t v : {uint64_t{1} << 32, uint64_t{0}, ~uint64_t{0}}) {
      setDword(2400, static_cast<uint32_t>(v));
      setDword(2402, static_cast<uint32_t>(v >> 32));
      EXPECT_TRUE(flagAfter("U64STR Y4001 R2400", m16));
      EXPECT_EQ(textAt(4001), std::to_string(v));
    }
  }
}

// k is the number of places after the inserted point and W limits the text. 1234 with k = 2 gives
// 12.34; 123456 with W = 4 is still written as 1234, but with a false flag.
TEST_P(Strings, NumberToTextWithAnInlineFormat) {
  struct Case {
    uint32_t value;
    int kind, k, width;
    const char* format;
    const char* text;  // nullptr: nothing is written
    bool flag;
  } cases[] = {
      {1234, 0, 2, 6, "%d", "12.34", true},
      {5, 0, 2, 6, "%d", "0.05", true},
      {5, 0, 2, 3, "%d", ".05", true},  // W + 1 characters beginning with '0'
      {123456, 1, 0, 4, "%ld", "1234", false},  // cut at W
      {static_cast<uint32_t>(-5), 1, 3, 10, "%ld", "-0.005", true},
      {static_cast<uint32_t>(-12), 1, 2, 10, "%ld", "-.12", true},
      {0xFFFFFFFF, 1, 0, 10, "%lu", "4294967295", true},
      {0xFFFFFFFF, 1, 0, 10, "%08lx", "ffffffff", true},
      {65535, 0, 0, 10, "%d", "65535", true},  // the word zero-extended
      {7, 0, 0, 10, "%%%03d%%", "%007%", true},
      {bitsOf(2.5f), 2, 0, 8, "%.2f", "2.50", true},
      {bitsOf(-1.25f), 2, 0, 39, "x=%+8.3e", "x=-1.250e+00", true},
      {0x7FC00000, 2, 0, 8, "%.2f", nullptr, false},  // invalid REAL
      {5, 0, 0, 40, "%d", nullptr, false},            // W beyond the buffer
      {5, 0, 0, 39, "%40d", nullptr, false},          // text beyond the buffer
      {5, 0, 40, 39, "%d", nullptr, false},           // point insertion beyond it
      {5, 0, 0, 10, "%d %d", nullptr, false},
      {5, 0, 0, 10, "%n", nullptr, false},
      {5, 0, 0, 10, "%*d", nullptr, false},
      {5, 0, 0, 10, "%s", nullptr, false},
      {5, 0, 0, 10, "%lld", nullptr, false},
      {5, 0, 0, 10, "%f", nullptr, false},
      {bitsOf(1.0f), 2, 0, 10, "%d", nullptr, false},
  };
  for (bool m16 : {true, false}) {
    for (const Case& c : cases) {
      clearRegisters();
      // ZZ remains when a format or width is refused, which tells a refusal from a text that was
      // written and cut.
      putText(4001, "ZZ");
      setDword(2500, c.value);
      std::string body = "NUMSTR Y4001 R2500 #" + std::to_string(c.kind) + " #" + std::to_string(c.k) + " #" +
                         std::to_string(c.width) + " \"" + c.format + "\"; MOVI R50 #1";
      EXPECT_EQ(flagAfter(body, m16), c.flag) << body;
      EXPECT_EQ(textAt(4001), c.text ? c.text : "ZZ") << body;
      EXPECT_EQ(plc_reg[50], 1) << body;  // the format was stepped over
    }
  }
}

TEST_P(Strings, ThroughPointers) {
  for (bool m16 : {true, false}) {
    clearRegisters();
    Lad_PutU32(2600, 5001);  // D
    Lad_PutU32(2602, 5101);  // S
    // The source offset is odd, so the double word is laid down bytewise, low byte first: 123456
    // is 0x1E240, stored as 40 E2 01 00.
    for (int k = 0; k < 4; ++k) byteAt(5101 + k) = static_cast<uint8_t>(123456u >> (8 * k));
    EXPECT_TRUE(flagAfter("CSNUM R2600 R2602 #1 #0 #29 \"%ld\"", m16));
    EXPECT_EQ(textAt(5001), "123456");
    EXPECT_FALSE(flagAfter("CSNUM R2600 R2602 #1 #0 #30 \"%ld\"", m16));  // W above 29
    // Into a counted string: W above 255 is 256, stored as 0.
    EXPECT_TRUE(flagAfter("CSNUMC R2600 R2602 #0 #0 #300 \"%d\"", m16));
    EXPECT_EQ(byteAt(5001), 0);
    EXPECT_EQ(counted(5001), "57920");  // 123456 as a word: 0xE240
    EXPECT_FALSE(flagAfter("CSNUMC R2600 R2602 #0 #0 #2 \"%d\"", m16));
    // The capacity byte takes W even when the text is cut: "57920" becomes "57".
    EXPECT_EQ(byteAt(5001), 2);
    EXPECT_EQ(counted(5001), "57");

    // Text to number: a counted string, or a NUL-terminated text.
    putCounted(5101, 10, " -17xyz");
    EXPECT_TRUE(flagAfter("CSVAL R2600 R2602 #0", m16));
    // Leading blanks are skipped and parsing stops at x, so the word is -17, or 0xFFEF.
    EXPECT_EQ(byteAt(5001) | byteAt(5002) << 8, 0xFFEF);
    // This overwrites the capacity and length bytes, so the text now starts at the pointer itself.
    putText(5101, "2.5");
    EXPECT_TRUE(flagAfter("PSTRVAL R2600 R2602 #2", m16));
    uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) bits |= static_cast<uint32_t>(byteAt(5001 + k)) << (8 * k);
    EXPECT_EQ(bits, bitsOf(2.5f));
    // A pointer outside the register file.
    Lad_PutU32(2600, PLC_REG_BYTES - 1);
    // Only one byte is left at that offset, while a REAL result needs four.
    EXPECT_FALSE(flagAfter("CSVAL R2600 R2602 #2", m16));
  }
}

// Moves and concatenations stop at D's capacity and still leave 0xFF. CSEQ needs equal lengths,
// whereas CSCMP gives 0 for "AB" against "ABC" but 1 for "ABC" against "AB".
TEST_P(Strings, CountedStrings) {
  struct Case {
    const char* op;
    uint8_t dcap;
    const char* d;
    const char* s;
    uint8_t flag;       // logic-stack value left by the instruction
    const char* after;  // D's text afterwards
  } cases[] = {
      {"CSMOV", 4, "", "ABCDEFGHIJ", 0xFF, "ABCD"},
      {"CSCAT", 3, "ABC", "DE", 0xFF, "ABC"},
      {"CSCAT", 6, "AB", "CDEFG", 0xFF, "ABCDEF"},
      {"CSEQ", 9, "AB", "ABC", 0, "AB"},
      {"CSEQ", 9, "AB", "AB", 1, "AB"},
      {"CSEQ", 9, "AB", "AX", 0, "AB"},
      {"CSCMP", 9, "ABC", "AB", 1, "ABC"},
      {"CSCMP", 9, "AA", "AB", 0xFF, "AA"},
      {"CSCMP", 9, "AB", "ABC", 0, "AB"},
      {"CSGE", 9, "AB", "AC", 0, "AB"},
      {"CSGE", 9, "AC", "AB", 1, "AC"},
      {"CSGE", 9, "AB", "ABC", 0, "AB"},
      {"CSGE", 9, "ABC", "AB", 1, "ABC"},
  };
  for (bool m16 : {true, false}) {
    for (const Case& c : cases) {
      clearRegisters();
      Lad_PutU32(2600, 5001);
      Lad_PutU32(2602, 5101);
      putCounted(5001, c.dcap, c.d);
      putCounted(5101, 20, c.s);
      std::string body = std::string(c.op) + " R2600 R2602";
      flagAfter(body, m16);
      // The stack value is read directly because 1 and 0xFF are both true, yet CSCMP uses them for
      // greater and less.
      EXPECT_EQ(l_stack[1], c.flag) << body << " " << c.d << " " << c.s;
      EXPECT_EQ(counted(5001), c.after) << body;
      EXPECT_EQ(byteAt(5001), c.dcap);
    }
    // D still holds a valid pointer from the last case, so the source offset alone causes the
    // false flag.
    Lad_PutU32(2602, 0x7FFFFFFF);
    EXPECT_FALSE(flagAfter("CSMOV R2600 R2602", m16));
  }
}

}  // namespace

LADDER_BOTH_PATHS(Strings);
