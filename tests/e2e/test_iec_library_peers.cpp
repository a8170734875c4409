// The IEC library's array, serialisation, text-buffer, string, math,
// scaling and signal blocks at the edges of their inputs, in the real
// `panel` (Debug + sanitizers: a read or write past a table ends the
// process). Each application computes its cases every cycle and counts its
// cycles; results are read back by IEC address over the programming port.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/panel_process.h"
#include "support/t5_image.h"

namespace {

uint32_t F(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t LF(double f) { return std::bit_cast<uint64_t>(f); }

// Type codes.
enum : uint16_t { kBool = 1, kDint = 2, kReal = 3, kTime = 4, kString = 5, kSint = 10, kInt = 11, kLint = 12,
                  kLreal = 13, kUsint = 14, kUint = 15, kUdint = 16, kUlint = 17 };

constexpr uint16_t kCycles = 63, kOne = 62;  // DINT 63 counts the cycles, DINT 62 holds 1
// Areas of the register map: STRING and TIME.
constexpr uint32_t kStringMap = 4, kTimeMap = 5;

class IecLibraryE2E : public IecPanelE2E {
 protected:
  // Every numeric area 64 wide (64-bit 16, TIME 8); strings by maximum length.
  static t5img::App wide(const std::vector<uint8_t>& strMax = {}) {
    t5img::App app;
    for (int k = 0; k < 3; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 64;
    app.alloc[t5img::A64] = app.init[t5img::A64] = app.decl[t5img::A64] = 16;
    app.alloc[t5img::ATIME] = app.init[t5img::ATIME] = app.decl[t5img::ATIME] = 8;
    app.strMax = strMax;
    app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] =
        static_cast<uint32_t>(strMax.size() + 1);
    app.cycleTime = 10000;
    app.init32 = {{kOne, 1}};
    return app;
  }
  static std::vector<uint16_t> counted(std::vector<uint16_t> code) {
    code.insert(code.end(), {8, kCycles, kCycles, kOne, 68});
    return code;
  }
  int64_t cycles() { return read(t5img::A32, kCycles, 32); }
  // Waits until the controller has run whole cycles since now.
  void settle() {
    const int64_t from = cycles();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() >= from + 3; }, 30))
        << "the application stopped cycling\n" << panel_->output();
  }
  int64_t u8(uint16_t i) { return read(t5img::A8, i, 8); }
  int64_t i16(uint16_t i) { return read(t5img::A16, i, 16); }
  int64_t d32(uint16_t i) { return read(t5img::A32, i, 32); }
  uint64_t u64(uint16_t i) { return static_cast<uint64_t>(read(t5img::A64, i, 64)); }
  float real(uint16_t i) { return std::bit_cast<float>(static_cast<uint32_t>(d32(i))); }
  // Up to 8 (or 16) characters of a STRING.
  std::string str(uint16_t i, uint8_t chars = 8) {
    auto got = client_->readRegister(t5img::VarLoc(kStringMap, i), static_cast<uint8_t>(8 * chars));
    if (!got) return "<refused>";
    std::string s(got->begin(), got->end());
    return s.substr(0, s.find('\0'));
  }
  std::string bytes(uint16_t from, uint16_t n) {
    std::string s;
    for (uint16_t k = 0; k < n; ++k) s += static_cast<char>(u8(from + k));
    return s;
  }
  void start(const t5img::App& app, const PanelProcess::Options& o = {}) {
    ASSERT_NO_FATAL_FAILURE(startWith(app, kNoIo, o));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() > 3; }, 30)) << panel_->output();
  }
  void expectStillRunning() {
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_TRUE(panel_->running()) << panel_->output();
  }
};

// Sort, minimum, maximum, fill, find and count over numbers and STRINGs:
// counts past the area, zero counts, unknown type codes, strings longer
// than the result, signed zeros.
TEST_F(IecLibraryE2E, ArrayBlocksAtTheirEdges) {
  // Strings: 1..3 sorted, 4..6 minimum source, 7 its result (4), 8 an empty
  // one, 9 the maximum of it, 10..11 filled (4), 12 the fill value, 13 a
  // value to find.
  t5img::App app = wide({10, 10, 10, 10, 10, 10, 4, 10, 10, 4, 4, 10, 10});
  app.initStr = {{1, "pear"}, {2, "apple"}, {3, "fig"}, {4, "zebra"}, {5, "aardvark"}, {6, "mole"},
                 {9, "x"},    {10, "q"},    {11, "r"},  {12, "abcdef"}, {13, "fig"}};
  app.init32.insert(app.init32.end(),
                    {{1, 3}, {2, static_cast<uint32_t>(-1)}, {3, 2}, {58, 5}, {59, 4}, {60, 3}, {61, 2},
                     {20, 9}, {21, 1}, {22, 1}, {23, 9}, {24, 3}, {25, 9}, {26, 2}, {28, 5},
                     {30, static_cast<uint32_t>(-1)}, {32, 0}, {36, 77}});
  app.init8 = {{40, 200}, {41, 1}};
  app.init16 = {{1, static_cast<uint16_t>(-5)}, {2, 7}, {3, 0x8000}};
  app.init64 = {{1, 1ull << 63}, {2, 1}, {4, LF(0.0)}, {5, LF(-0.0)}, {6, LF(1.0)}, {7, LF(0.0)}};
  app.initTime = {{4, 500}};
  app.customFunctions = {"ARSORT", "ARMIN", "ARMAX", "ARFILL", "ARFIND", "ARCOUNT"};
  app.programs = {{counted({286, 1, 3, kDint, 1, 3, 1,            // BOOL 1 := sort DINT 1..3
                            286, 1, 3, kSint, 40, 2, 2,           // BOOL 2 := sort SINT 40..41
                            286, 1, 3, kUlint, 1, 2, 3,           // BOOL 3 := sort ULINT 1..2
                            286, 1, 3, kDint, 58, 10, 4,          // BOOL 4: DINT 58..67 past the area
                            286, 1, 3, 99, 1, 3, 5,               // BOOL 5: unknown type code
                            286, 1, 3, kString, 1, 3, 6,          // BOOL 6 := sort STRING 1..3
                            286, 1, 3, kString, 9, 9, 7,          // BOOL 7: STRING 9..17 past the table
                            286, 2, 3, kString, 4, 3, 7,          // STRING 7 := min STRING 4..6
                            286, 3, 3, kString, 8, 1, 9,          // STRING 9 := max of an empty string
                            286, 3, 3, kInt, 1, 3, 4,             // INT 4 := max INT 1..3
                            286, 3, 3, kUint, 1, 3, 5,            // INT 5 := max UINT 1..3
                            286, 2, 3, kDint, 1, 0, 36,           // DINT 36: min of none
                            286, 4, 4, kString, 10, 2, 12, 8,     // BOOL 8 := fill STRING 10..11
                            286, 4, 4, kDint, 60, 8, 25, 9,       // BOOL 9: fill past the area
                            286, 4, 4, kTime, 1, 3, 4, 10,        // BOOL 10 := fill TIME 1..3
                            286, 5, 5, kDint, 20, 5, 25, 26, 27,  // DINT 27 := find 9 from 2
                            286, 5, 5, kDint, 20, 5, 25, 28, 29,  // DINT 29 := find from 5
                            286, 5, 5, kDint, 20, 5, 25, 30, 31,  // DINT 31 := find from -1
                            286, 6, 5, kLreal, 4, 3, 7, 32, 33,   // DINT 33 := count 0.0
                            286, 5, 5, kString, 1, 3, 13, 32, 35,  // DINT 35 := find "fig"
                            286, 6, 5, kDint, 20, 5, 25, 28, 34})}};  // DINT 34 := count from 5
  ASSERT_NO_FATAL_FAILURE(start(app));
  EXPECT_EQ(u8(1), 1);
  EXPECT_EQ((std::vector<int64_t>{d32(1), d32(2), d32(3)}), (std::vector<int64_t>{-1, 2, 3}));
  EXPECT_EQ(u8(2), 1);
  EXPECT_EQ((std::vector<int64_t>{u8(40), u8(41)}), (std::vector<int64_t>{1, 200}));
  EXPECT_EQ(u8(3), 1);
  EXPECT_EQ(u64(1), 1u);
  EXPECT_EQ(u64(2), 1ull << 63);
  EXPECT_EQ(u8(4), 0) << "past the area";
  EXPECT_EQ((std::vector<int64_t>{d32(58), d32(59), d32(60), d32(61)}), (std::vector<int64_t>{5, 4, 3, 2}));
  EXPECT_EQ(u8(5), 0) << "unknown type code";
  EXPECT_EQ(u8(6), 1);
  EXPECT_EQ((std::vector<std::string>{str(1), str(2), str(3)}), (std::vector<std::string>{"apple", "fig", "pear"}));
  EXPECT_EQ(u8(7), 0) << "STRINGs past the table";
  EXPECT_EQ(str(7), "aard");
  EXPECT_EQ(str(9), "");
  EXPECT_EQ(i16(4), 7);
  EXPECT_EQ(i16(5), -5) << "65531 as UINT";
  EXPECT_EQ(d32(36), 77) << "the minimum of no element writes nothing";
  EXPECT_EQ(u8(8), 1);
  EXPECT_EQ(str(10), "abcd");
  EXPECT_EQ(str(11), "abcd");
  EXPECT_EQ(u8(9), 0);
  EXPECT_EQ(d32(60), 3);
  EXPECT_EQ(u8(10), 1);
  EXPECT_EQ((std::vector<int64_t>{read(kTimeMap, 1, 32), read(kTimeMap, 2, 32), read(kTimeMap, 3, 32)}),
            (std::vector<int64_t>{500, 500, 500}));
  EXPECT_EQ(d32(27), 3);
  EXPECT_EQ(d32(29), -1);
  EXPECT_EQ(d32(31), -1);
  EXPECT_EQ(d32(33), 2) << "0.0 and -0.0";
  EXPECT_EQ(d32(35), 1);
  EXPECT_EQ(d32(34), 0);
  expectStillRunning();
}

// Values and STRINGs put into and got from byte buffers: both byte orders,
// positions at, past and before the buffer, buffers shorter than a value,
// the three STRING layouts and length bytes that claim more than there is.
TEST_F(IecLibraryE2E, SerialisationAtTheBufferEdges) {
  // STRING 1 "HELLO"; 2..6 targets (30); 7 a short target (3).
  t5img::App app = wide({30, 30, 30, 30, 30, 30, 3});
  app.initStr = {{1, "HELLO"}, {4, "keep"}};
  app.init32.insert(app.init32.end(), {{1, 258}, {2, 0}, {3, 4}, {4, 7}, {5, static_cast<uint32_t>(-1)},
                                       {6, 8}, {7, static_cast<uint32_t>(-1)}, {8, 3}, {9, 99}, {13, 55}});
  app.init8 = {{2, 1}, {10, 200}, {11, 'A'}, {12, 'B'}};
  app.init64 = {{1, LF(1.5)}};
  app.programs = {{counted({285, 104, 7, 10, kDint, 20, 8, 1, 2, 1,    // DINT 10 := out 258 at 0
                            285, 104, 7, 11, kDint, 20, 8, 1, 3, 2,    // DINT 11 := out 258 at 4, swapped
                            285, 105, 7, 12, kDint, 20, 8, 13, 4, 1,   // DINT 12 := in at 7
                            285, 105, 7, 14, kDint, 20, 8, 15, 3, 2,   // DINT 14 := in at 4, swapped
                            285, 105, 7, 16, kDint, 20, 2, 17, 2, 1,   // DINT 16 := in from 2 bytes
                            285, 104, 7, 18, kDint, 20, 8, 1, 5, 1,    // DINT 18 := out at -1
                            285, 104, 7, 19, kLreal, 30, 8, 1, 2, 2,   // DINT 19 := LREAL out, swapped
                            285, 104, 7, 9, kString, 30, 8, 1, 2, 1,   // DINT 9 := STRING: not handled
                            285, 160, 8, 21, 40, 8, 1, 2, 6, 1, 1,     // DINT 21 := put, field of 8
                            285, 160, 8, 22, 48, 3, 1, 2, 8, 1, 1,     // DINT 22 := put, field of 3
                            285, 160, 8, 23, 51, 7, 1, 2, 2, 2, 2,     // DINT 23 := put, both flags
                            285, 160, 8, 24, 58, 6, 1, 2, 2, 1, 2,     // DINT 24 := put, prefix
                            285, 160, 8, 25, 51, 7, 1, 2, 7, 2, 2,     // DINT 25 := put, field of -1
                            285, 160, 8, 26, 51, 7, 1, 5, 2, 2, 2,     // DINT 26 := put at -1
                            285, 160, 8, 27, 58, 5, 1, 2, 2, 1, 2,     // DINT 27 := put, prefix, 1 short
                            285, 159, 8, 31, 51, 7, 2, 2, 2, 2, 1,     // DINT 31 := get NUL-ended
                            285, 159, 8, 32, 58, 6, 3, 2, 2, 1, 2,     // DINT 32 := get prefixed
                            285, 159, 8, 33, 10, 3, 4, 2, 2, 1, 2,     // DINT 33 := length byte 200 of 3
                            285, 159, 8, 34, 40, 8, 5, 2, 6, 1, 1,     // DINT 34 := get a field of 8
                            285, 159, 8, 35, 48, 3, 6, 2, 2, 2, 1,     // DINT 35 := get, no NUL in 3
                            285, 159, 8, 36, 40, 8, 7, 2, 6, 1, 1,     // DINT 36 := get into 3
                            285, 159, 8, 37, 40, 8, 6, 6, 2, 2, 1,     // DINT 37 := get at the end
                            285, 159, 8, 38, 40, 0, 6, 2, 2, 2, 1})}};  // DINT 38 := get from 0 bytes
  ASSERT_NO_FATAL_FAILURE(start(app));
  EXPECT_EQ(d32(10), 4);
  EXPECT_EQ(bytes(20, 4), std::string("\x02\x01\x00\x00", 4));
  EXPECT_EQ(d32(11), 8);
  EXPECT_EQ(bytes(24, 4), std::string("\x00\x00\x01\x02", 4));
  EXPECT_EQ(d32(12), 0) << "7 + 4 > 8";
  EXPECT_EQ(d32(13), 55);
  EXPECT_EQ(d32(14), 8);
  EXPECT_EQ(d32(15), 258);
  EXPECT_EQ(d32(16), 0) << "a 2-byte buffer";
  EXPECT_EQ(d32(18), 0) << "position -1";
  EXPECT_EQ(d32(19), 8);
  EXPECT_EQ(bytes(30, 8), std::string("\x3F\xF8\0\0\0\0\0\0", 8));
  EXPECT_EQ(d32(9), 0);
  EXPECT_EQ(d32(21), 8);
  EXPECT_EQ(bytes(40, 8), std::string("HELLO\0\0\0", 8));
  EXPECT_EQ(d32(22), 3);
  EXPECT_EQ(bytes(48, 3), "HEL");
  EXPECT_EQ(d32(23), 6);
  EXPECT_EQ(bytes(51, 7), std::string("HELLO\0\0", 7));
  EXPECT_EQ(d32(24), 6);
  EXPECT_EQ(bytes(58, 6), "\x05HELLO");
  EXPECT_EQ(d32(25), 0) << "a field of -1";
  EXPECT_EQ(d32(26), 0) << "position -1";
  EXPECT_EQ(d32(27), 0) << "one byte short";
  EXPECT_EQ(d32(31), 6);
  EXPECT_EQ(str(2), "HELLO");
  EXPECT_EQ(d32(32), 6);
  EXPECT_EQ(str(3), "HELLO");
  EXPECT_EQ(d32(33), 0);
  EXPECT_EQ(str(4), "keep");
  EXPECT_EQ(d32(34), 8);
  EXPECT_EQ(str(5), "HELLO");
  EXPECT_EQ(d32(35), 4) << "no NUL: the buffer's end + 1";
  EXPECT_EQ(str(6), "HEL");
  EXPECT_EQ(d32(36), 8);
  EXPECT_EQ(str(7), "HEL");
  EXPECT_EQ(d32(37), 0) << "at the buffer's end";
  EXPECT_EQ(d32(38), 0) << "no buffer";
  expectStillRunning();
}

// Text buffers made, filled, read line by line, saved, read back from a
// file and freed in every cycle: lines cut at the STRING's length, a
// buffer appended to itself, copies of itself, a missing file, a freed
// handle, 255-character STRINGs; the live count stays 0 cycle after cycle.
TEST_F(IecLibraryE2E, TextBuffersMadeAndFreedEveryCycle) {
  // STRING 1 the text, 2 (1), 3..5 (10) lines, 6 a file, 7 a missing one,
  // 8 (30) the whole text, 9 255 x's, 10 (255) a long line.
  t5img::App app = wide({30, 1, 10, 10, 10, 30, 30, 30, 255, 255});
  app.heap = 65536;
  app.initStr = {{1, "ab\ncd"}, {6, "txb.txt"}, {7, "missing.txt"}, {9, std::string(255, 'x')}};
  app.init32.insert(app.init32.end(), {{2, F(1.5f)}, {10, 4}, {13, 0}, {14, static_cast<uint32_t>(-1)},
                                       {15, 100}});
  app.customFunctions = {"TXBNEW",       "TXBAPPEND",   "TXBGETLENGTH",  "TXBSETSTRING", "TXBGETLINE",
                         "TXBWRITEFILE", "TXBREADFILE", "TXBFREE",       "TXBLASTERROR", "TXBMANAGER",
                         "TXBCOPY",      "TXBAPPENDTXB", "TXBGETDATA",   "TXBGETSTRING", "TXBANSITOUTF8",
                         "TXBNEWSTRING", "STRINGLEN"};
  app.programs = {{counted({286, 1, 0, 1,                    // DINT 1 := TXBNEW
                            286, 4, 2, 1, 1, 1,              // BOOL 1 := set "ab\ncd"
                            286, 2, 3, kReal, 1, 2, 2,       // BOOL 2 := append 1.5
                            286, 3, 1, 1, 3,                 // DINT 3 := length
                            286, 5, 2, 1, 2, 3,              // BOOL 3 := line into STRING 2 (1)
                            286, 9, 0, 4,                    // DINT 4 := last error
                            286, 5, 2, 1, 3, 4,              // BOOL 4 := the rest of the line
                            286, 5, 2, 1, 4, 5,              // BOOL 5 := the next line
                            286, 5, 2, 1, 5, 6,              // BOOL 6 := past the end
                            286, 6, 2, 1, 6, 7,              // BOOL 7 := save to "txb.txt"
                            286, 7, 1, 6, 5,                 // DINT 5 := read "txb.txt"
                            286, 3, 1, 5, 6,                 // DINT 6 := its length
                            286, 7, 1, 7, 7,                 // DINT 7 := read a missing file
                            286, 9, 0, 8,                    // DINT 8 := last error
                            286, 12, 2, 1, 1, 8,             // BOOL 8 := append to itself
                            286, 3, 1, 1, 9,                 // DINT 9 := length
                            286, 11, 2, 5, 5, 9,             // BOOL 9 := copy of itself
                            286, 13, 3, 1, 40, 10, 10,       // BOOL 10 := 4 bytes into USINT 40..
                            286, 13, 3, 1, 50, 13, 11,       // BOOL 11 := 0 bytes
                            286, 13, 3, 1, 50, 14, 12,       // BOOL 12 := -1 bytes
                            286, 13, 3, 1, 60, 15, 13,       // BOOL 13 := 100 bytes into USINT 60..63
                            286, 14, 1, 1, 8,                // STRING 8 := the text
                            286, 15, 1, 1, 14,               // BOOL 14 := ANSI to UTF-8
                            286, 9, 0, 11,                   // DINT 11 := last error
                            286, 16, 1, 9, 20,               // DINT 20 := new with 255 x's
                            286, 2, 3, kString, 20, 9, 15,   // BOOL 15 := append them again
                            286, 3, 1, 20, 21,               // DINT 21 := 510
                            286, 5, 2, 20, 10, 16,           // BOOL 16 := line into STRING 10
                            286, 17, 1, 10, 1,               // INT 1 := its length
                            286, 9, 0, 22,                   // DINT 22 := last error
                            286, 5, 2, 20, 10, 17,           // BOOL 17 := the rest
                            286, 17, 1, 10, 2,               // INT 2 := its length
                            286, 8, 1, 20, 18,               // BOOL 18 := free DINT 20
                            286, 8, 1, 1, 19,                // BOOL 19 := free DINT 1
                            286, 8, 1, 5, 20,                // BOOL 20 := free DINT 5
                            286, 8, 1, 1, 21,                // BOOL 21 := free DINT 1 again
                            286, 9, 0, 12,                   // DINT 12 := last error
                            286, 10, 1, 22, 13})}};          // BOOL 22, DINT 13 := manager
  ASSERT_NO_FATAL_FAILURE(start(app));
  EXPECT_EQ(u8(1), 1);
  EXPECT_EQ(u8(2), 1);
  EXPECT_EQ(d32(3), 8) << "ab\\ncd1.5";
  EXPECT_EQ(u8(3), 1);
  EXPECT_EQ(str(2), "a");
  EXPECT_EQ(d32(4), 5) << "line truncated";
  EXPECT_EQ(u8(4), 1);
  EXPECT_EQ(str(3), "b");
  EXPECT_EQ(u8(5), 1);
  EXPECT_EQ(str(4), "cd1.5");
  EXPECT_EQ(u8(6), 0);
  EXPECT_EQ(str(5), "");
  EXPECT_EQ(u8(7), 1);
  EXPECT_NE(d32(5), 0);
  EXPECT_EQ(d32(6), 8);
  EXPECT_EQ(d32(7), 0);
  EXPECT_EQ(d32(8), 6) << "file could not be read";
  EXPECT_EQ(u8(8), 1);
  EXPECT_EQ(d32(9), 16);
  EXPECT_EQ(u8(9), 1);
  EXPECT_EQ(u8(10), 1);
  EXPECT_EQ(bytes(40, 4), std::string("ab\n\0", 4));
  EXPECT_EQ(u8(11), 1);
  EXPECT_EQ(u8(12), 1);
  EXPECT_EQ(u8(13), 1);
  EXPECT_EQ(bytes(60, 4), std::string("ab\n\0", 4));
  EXPECT_EQ(str(8, 16), "ab\ncd1.5ab\ncd1.5");
  EXPECT_EQ(u8(14), 0);
  EXPECT_EQ(d32(11), 10) << "conversion not supported";
  EXPECT_EQ(u8(15), 1);
  EXPECT_EQ(d32(21), 510);
  EXPECT_EQ(u8(16), 1);
  EXPECT_EQ(i16(1), 255);
  EXPECT_EQ(d32(22), 5) << "a 510-character line in a STRING of 255";
  EXPECT_EQ(u8(17), 1);
  EXPECT_EQ(i16(2), 255);
  EXPECT_EQ(u8(18), 1);
  EXPECT_EQ(u8(19), 1);
  EXPECT_EQ(u8(20), 1);
  EXPECT_EQ(u8(21), 0) << "a freed handle";
  EXPECT_EQ(d32(12), 4);
  EXPECT_EQ(u8(22), 1);
  EXPECT_EQ(d32(13), 0) << "no buffer outlives its cycle";
  std::ifstream f(root_.host("/txb.txt"), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), "ab\ncd1.5");
  // Hundreds of cycles later the heap still has room.
  const int64_t c = cycles();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() > c + 300; }, 60));
  EXPECT_EQ(u8(1), 1);
  EXPECT_EQ(d32(13), 0);
  expectStillRunning();
}

// Code that runs in the first cycle only: jumps over itself once BOOL flag
// is set, and sets it at its end.
std::vector<uint16_t> Once(uint16_t flag, const std::vector<uint16_t>& section) {
  std::vector<uint16_t> code = {65, flag, static_cast<uint16_t>(2 * (section.size() + 2))};
  code.insert(code.end(), section.begin(), section.end());
  code.insert(code.end(), {261, flag});
  return code;
}

std::vector<uint16_t> Cat(std::initializer_list<std::vector<uint16_t>> parts) {
  std::vector<uint16_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Type-generic mask, root, remainder, shift and range blocks on the
// extremes of each type; bit blocks on sizes, bit numbers and declared
// counts that name no bit; block moves, fills, rotations and shifts with
// counts past their arrays, negative counts and overlapping arrays.
TEST_F(IecLibraryE2E, MaskShiftBitAndMoveBlocksAtTheirEdges) {
  t5img::App app = wide({10, 255, 5, 10, 10, 10});
  app.alloc[t5img::A16] = app.init[t5img::A16] = app.decl[t5img::A16] = 96;
  app.initStr = {{1, "zero"}, {2, std::string(255, 'y')}, {4, "b"}, {5, "cat"}, {6, "d"}};
  app.init8 = {{3, 0x0F}, {5, 0x81}, {6, 1}, {8, 8}, {10, 1}, {13, 1}, {20, 1}};
  app.init16 = {{1, static_cast<uint16_t>(-9)}, {3, static_cast<uint16_t>(-7)}, {4, 3}, {6, 10}, {8, 0x8000},
                {10, 0x8000}, {11, 1}, {13, 40}, {15, 1}, {16, 0xFFFF}, {18, 1}, {19, 9}, {20, 0xFFFF},
                {22, 4}, {23, 17}, {24, 0xFFFF}, {25, 16}, {26, 1600}, {27, 4}, {28, 100}, {29, 0xFFFF},
                {30, 1}, {31, 2}, {32, 3}, {33, 4}, {34, 5}, {35, 0xFFFF}, {36, 3}, {37, 1}, {38, 0xFFFF},
                {40, 9}, {41, 1}, {42, 2}, {43, 3}, {44, 4},
                {50, 1}, {51, 2}, {52, 3}, {53, 4}, {55, 5}, {56, 6}, {57, 7}, {58, 8}, {70, 1}, {71, 2},
                {72, 3}, {73, 4}, {75, 5}, {76, 6}, {77, 7}, {78, 8}};
  app.init32.insert(app.init32.end(),
                    {{1, F(2.5f)}, {3, static_cast<uint32_t>(-4)}, {5, 0xFFFFFFFFu}, {7, 0x80000000u},
                     {8, static_cast<uint32_t>(-1)}, {10, F(5.5f)}, {14, 1}, {15, 256}, {17, 10}, {18, 7},
                     {19, 5}, {20, F(3)}, {22, F(10)}, {30, 4}, {31, 100}, {32, 2}});
  app.init64 = {{1, 1ull << 62}, {3, LF(-4.0)}, {5, 1ull << 63}, {6, ~0ull}, {8, LF(-0.0)}, {10, 1}, {11, 64},
                {15, 5}};
  app.customFunctions = {"NOT_MASK", "SQRT",   "MOD",      "ABS",    "SHL", "SHR", "ROL",  "SEL",
                         "LIM",      "SCALEREAL", "BITTEST", "BITSET", "BITCLEAR", "MVB", "FILL", "MULTIROT",
                         "MULTISHIFT"};
  app.programs = {{counted(Cat({{286, 1, 2, kBool, 1, 2,          // BOOL 2 := NOT FALSE
                                  286, 1, 2, kUsint, 3, 4,        // USINT 4 := NOT 0x0F
                                  286, 1, 2, kReal, 1, 2,         // REAL 2 := REAL 1 (copied)
                                  286, 2, 2, kDint, 3, 4,         // DINT 4 := SQRT -4
                                  286, 2, 2, kUdint, 5, 6,        // DINT 6 := SQRT 2^32 - 1
                                  286, 2, 2, kLint, 1, 2,         // LINT 2 := SQRT 2^62
                                  286, 2, 2, kLreal, 3, 4,        // LREAL 4 := SQRT -4.0
                                  286, 2, 2, kInt, 1, 2,          // INT 2 := SQRT -9
                                  286, 3, 3, kDint, 7, 8, 9,      // DINT 9 := MIN MOD -1
                                  286, 3, 3, kInt, 3, 4, 5,       // INT 5 := -7 MOD 3
                                  286, 3, 3, kReal, 10, 11, 12,   // REAL 12 := 5.5 MOD 0.0
                                  286, 3, 3, kLint, 5, 6, 7,      // LINT 7 := MIN MOD -1
                                  286, 3, 3, kUint, 3, 6, 7,      // INT 7 := 65529 MOD 10
                                  286, 4, 2, kDint, 7, 13,        // DINT 13 := ABS MIN
                                  286, 4, 2, kLreal, 8, 9,        // LREAL 9 := ABS -0.0
                                  286, 4, 2, kInt, 8, 9,          // INT 9 := ABS -32768
                                  286, 5, 3, kUsint, 5, 6, 7,     // USINT 7 := 0x81 SHL 1
                                  286, 5, 3, kUsint, 5, 8, 9,     // USINT 9 := 0x81 SHL 8
                                  286, 6, 3, kInt, 10, 11, 12,    // INT 12 := 0x8000 SHR 1
                                  286, 6, 3, kInt, 10, 13, 14,    // INT 14 := 0x8000 SHR 40
                                  286, 5, 3, kDint, 14, 15, 16,   // DINT 16 := 1 SHL 256
                                  286, 5, 3, kLint, 10, 11, 12,   // LINT 12 := 1 SHL 64
                                  286, 7, 3, kInt, 15, 16, 17,    // INT 17 := 1 ROL -1
                                  286, 8, 4, kString, 10, 1, 2, 3,  // STRING 3 := SEL(TRUE, "zero", 255 y)
                                  286, 9, 4, kString, 4, 5, 6, 11,  // BOOL 11 := LIM("b", "cat", "d")
                                  286, 9, 4, kUdint, 17, 18, 19, 12,  // BOOL 12 := LIM(10, 7, 5)
                                  286, 9, 4, 99, 17, 18, 19, 13,    // BOOL 13 stays: unknown type
                                  286, 10, 5, 20, 21, 21, 21, 22, 23,  // REAL 23 := SCALEREAL(3, 0..0, 0..10)
                                  286, 11, 4, 20, 2, 18, 19, 14,  // BOOL 14 := BITTEST bit 9 of 1 byte
                                  286, 12, 4, 20, 2, 22, 23, 15,  // BOOL 15 := BITSET bit 17 of 4 bytes
                                  286, 12, 4, 20, 2, 22, 24, 16,  // BOOL 16 := BITSET bit -1
                                  286, 13, 4, 20, 2, 22, 25, 17,  // BOOL 17 := BITCLEAR bit 16
                                  286, 12, 4, 20, 0, 22, 18, 18,  // BOOL 18 := BITSET, declared count 0
                                  286, 12, 4, 60, 10, 26, 26, 19},  // BOOL 19 := BITSET bit 1600 past the area
                                 Once(30, {286, 14, 5, kInt, 30, 4, 31, 4, 27,  // INT 30..33 -> 31..34
                                           286, 14, 5, kInt, 41, 4, 45, 4, 28,  // N 100
                                           286, 14, 5, kInt, 41, 4, 55, 4, 29,  // N -1
                                           286, 14, 5, kReal, 30, 4, 32, 4, 27,  // REAL: nothing
                                           286, 15, 4, kDint, 35, 40, 2, 36,     // DINT 40..41 := -1
                                           286, 15, 4, kLint, 35, 13, 2, 36,     // LINT 13..14 := -1
                                           286, 16, 5, kInt, 37, 50, 4, 30, 20,  // INT 50..53 rotated up
                                           286, 16, 5, kInt, 38, 55, 4, 30, 20,  // SHIFTS -1: nothing
                                           286, 16, 5, kInt, 37, 41, 4, 31, 20,  // LEN 100 of 4
                                           286, 17, 7, kInt, 36, 70, 4, 30, 20, 40, 39,  // up by 3
                                           286, 17, 7, kInt, 38, 75, 4, 32, 1, 40, 79}),  // SHIFTS -1 of LEN 2
                                 {}}))}};
  ASSERT_NO_FATAL_FAILURE(start(app));
  EXPECT_EQ(u8(2), 1);
  EXPECT_EQ(u8(4), 0xF0);
  EXPECT_EQ(real(2), 2.5f);
  EXPECT_EQ(d32(4), 0);
  EXPECT_EQ(d32(6), 65536) << "through single precision";
  EXPECT_EQ(u64(2), 1ull << 31);
  EXPECT_EQ(u64(4), LF(0.0));
  EXPECT_EQ(i16(2), 0);
  EXPECT_EQ(d32(9), 0) << "MIN MOD -1";
  EXPECT_EQ(i16(5), -1);
  EXPECT_EQ(real(12), 0.0f);
  EXPECT_EQ(u64(7), 0u);
  EXPECT_EQ(i16(7), 9);
  EXPECT_EQ(d32(13), INT32_MIN);
  EXPECT_EQ(u64(9), 0u);
  EXPECT_EQ(i16(9), -32768);
  EXPECT_EQ(u8(7), 2);
  EXPECT_EQ(u8(9), 0);
  EXPECT_EQ(i16(12), 0x4000) << "logical";
  EXPECT_EQ(i16(14), 0);
  EXPECT_EQ(d32(16), 1) << "the count's low byte";
  EXPECT_EQ(u64(12), 0u);
  EXPECT_EQ(i16(17), -32768);
  EXPECT_EQ(str(3), "yyyyy");
  EXPECT_EQ(u8(11), 1);
  EXPECT_EQ(u8(12), 0);
  EXPECT_EQ(u8(13), 1);
  EXPECT_EQ(real(23), 30.0f);
  EXPECT_EQ(u8(14), 0);
  EXPECT_EQ(u8(15), 1);
  EXPECT_EQ(i16(21), 1);
  EXPECT_EQ(u8(16), 0);
  EXPECT_EQ(u8(17), 1);
  EXPECT_EQ(i16(20), 0x7FFF);
  EXPECT_EQ(u8(18), 0);
  EXPECT_EQ(u8(19), 0);
  EXPECT_EQ((std::vector<int64_t>{i16(30), i16(31), i16(32), i16(33), i16(34)}),
            (std::vector<int64_t>{1, 1, 2, 3, 4}));
  EXPECT_EQ((std::vector<int64_t>{i16(45), i16(46), i16(47), i16(48)}), (std::vector<int64_t>{1, 2, 3, 4}))
      << "N 100 moves the 4 there are";
  EXPECT_EQ((std::vector<int64_t>{i16(55), i16(56), i16(57), i16(58)}), (std::vector<int64_t>{5, 6, 7, 8}))
      << "N -1 and SHIFTS -1 move nothing";
  EXPECT_EQ(d32(32), 2) << "REAL arrays are not moved";
  EXPECT_EQ((std::vector<int64_t>{d32(40), d32(41), d32(42)}), (std::vector<int64_t>{-1, -1, 0}));
  EXPECT_EQ((std::vector<uint64_t>{u64(13), u64(14), u64(15)}), (std::vector<uint64_t>{~0ull, ~0ull, 5}));
  EXPECT_EQ((std::vector<int64_t>{i16(50), i16(51), i16(52), i16(53)}), (std::vector<int64_t>{4, 1, 2, 3}));
  EXPECT_EQ((std::vector<int64_t>{i16(41), i16(42), i16(43), i16(44)}), (std::vector<int64_t>{4, 1, 2, 3}))
      << "LEN 100 rotates the 4 there are";
  EXPECT_EQ((std::vector<int64_t>{i16(70), i16(71), i16(72), i16(73)}), (std::vector<int64_t>{9, 9, 9, 1}));
  EXPECT_EQ(i16(39), 2);
  EXPECT_EQ((std::vector<int64_t>{i16(75), i16(76), i16(77), i16(78)}), (std::vector<int64_t>{9, 9, 7, 8}));
  EXPECT_EQ(i16(79), 6);
  expectStillRunning();
}

// USINT text of `text` at 8-bit `from` (with its NUL when it fits).
void PutText(t5img::App& app, uint16_t from, const std::string& text) {
  for (size_t k = 0; k < text.size(); ++k) app.init8.push_back({static_cast<uint16_t>(from + k), uint8_t(text[k])});
}

// STRING blocks with negative, zero and too large positions and counts,
// 255-character STRINGs, text arrays without a NUL, number texts at the
// width and decimal limits, texts of numbers beyond the C types.
TEST_F(IecLibraryE2E, StringAndTextBlocksAtTheirEdges) {
  // STRING 1 "HELLO", 2 255 y's, 3 (5), 4 "ABC", 5 "AB", 10..15 results (255).
  t5img::App app = wide({255, 255, 5, 10, 10, 10, 10, 10, 10, 255, 255, 255, 255, 255, 255});
  app.alloc[t5img::A8] = app.init[t5img::A8] = app.decl[t5img::A8] = 200;
  app.initStr = {{1, "HELLO"}, {2, std::string(255, 'y')}, {4, "ABC"}, {5, "AB"}};
  PutText(app, 1, "abcd");
  PutText(app, 10, "zzz");
  PutText(app, 20, std::string("AB\0", 3));
  PutText(app, 30, std::string("99999\0", 6));
  PutText(app, 40, std::string("99999999999\0", 12));
  PutText(app, 52, std::string("inf\0", 4));
  PutText(app, 56, std::string(8, '#'));
  PutText(app, 70, std::string(16, '#'));
  PutText(app, 90, std::string(45, '#'));
  PutText(app, 140, std::string(8, '#'));
  PutText(app, 160, std::string(8, '#'));
  app.init8.insert(app.init8.end(), {{5, 1}});
  app.init16 = {{2, 10}, {4, 1234}, {5, 2}, {6, 6}, {7, 0}, {8, 11}, {9, 39}, {10, 40}, {11, 3},
                {12, 8}, {13, static_cast<uint16_t>(-5)}};
  app.init32.insert(app.init32.end(), {{1, static_cast<uint32_t>(-1)}, {2, 2}, {3, 300},
                                       {4, static_cast<uint32_t>(-5)}, {5, 300}, {6, static_cast<uint32_t>(-3)},
                                       {7, 2}, {9, 5}, {10, 0xABCD}, {12, 0x80000000u}, {13, F(3.4e38f)}});
  app.customFunctions = {"STRINGMID",    "STRINGLEFT",  "STRINGRIGHT", "INSERTCHARS", "STRINGCONCAT",
                         "DELETECHARS",  "CHARASCIICODE", "HEXTOASCII", "STRINGLENA", "SETSTRING",
                         "CMPSTRINGVAR", "CMPSTRINGCONST", "ASCIITOINT", "ASCIITODINT", "ASCIITOREAL",
                         "INTTOASCII",   "DINTTOASCII", "REALTOASCII", "STRINGLEN"};
  app.programs = {{counted({286, 1, 3, 1, 1, 2, 10,            // STRING 10 := MID(count -1 at 2)
                            286, 2, 2, 1, 3, 11,               // STRING 11 := LEFT 300
                            286, 3, 2, 1, 4, 12,               // STRING 12 := RIGHT -5
                            286, 4, 3, 2, 1, 5, 13,            // STRING 13 := 255 y's, "HELLO" at 300
                            286, 19, 1, 13, 20,                // INT 20 := its length
                            286, 5, 2, 2, 2, 14,               // STRING 14 := 255 y's twice
                            286, 19, 1, 14, 21,                // INT 21 := its length
                            286, 6, 3, 1, 6, 7, 15,            // STRING 15 := DELETE 2 at -3
                            286, 7, 2, 1, 1, 8,                // DINT 8 := code at -1
                            286, 7, 2, 1, 9, 16,               // DINT 16 := code at 5
                            286, 8, 1, 10, 3,                  // STRING 3 := HEX into 5
                            286, 9, 2, 1, 4, 1,                // INT 1 := length of "abcd" (no NUL)
                            286, 10, 3, 1, 10, 2, 181,         // BOOL 181 := "HELLO" into 2 bytes
                            286, 11, 5, 1, 4, 1, 4, 2, 182,    // BOOL 182 := first 10 of 4 and 4 bytes
                            286, 12, 3, 20, 3, 4, 183,         // BOOL 183 := "AB" = "ABC"
                            286, 12, 3, 20, 3, 5, 184,         // BOOL 184 := "AB" = "AB"
                            286, 13, 2, 30, 6, 3,              // INT 3 := "99999"
                            286, 14, 2, 40, 12, 11,            // DINT 11 := "99999999999"
                            286, 15, 2, 52, 4, 14,             // REAL 14 := "inf"
                            286, 16, 6, 4, 56, 8, 5, 6, 5, 186,       // BOOL 186 := 1234, 2 decimals, 6 wide, 0s
                            286, 17, 6, 12, 70, 16, 7, 8, 7, 188,     // BOOL 188 := MIN in 11
                            286, 18, 6, 13, 90, 45, 5, 9, 7, 189,     // BOOL 189 := 3.4e38 in 39
                            286, 16, 6, 4, 140, 8, 5, 10, 7, 190,    // BOOL 190 := width 40
                            286, 16, 6, 13, 160, 8, 11, 12, 7, 191})}};  // BOOL 191 := -5, 3 decimals
  ASSERT_NO_FATAL_FAILURE(start(app));
  EXPECT_EQ(str(10), "") << "MID of count -1";
  EXPECT_EQ(str(11), "HELLO");
  EXPECT_EQ(str(12), "");
  EXPECT_EQ(i16(20), 255);
  EXPECT_EQ(str(13, 16), std::string(16, 'y'));
  EXPECT_EQ(i16(21), 255);
  EXPECT_EQ(str(15), "LLO");
  EXPECT_EQ(d32(8), 0);
  EXPECT_EQ(d32(16), 0);
  EXPECT_EQ(str(3), "") << "a hexadecimal text needs 8 characters";
  EXPECT_EQ(i16(1), 4);
  EXPECT_EQ(u8(181), 1);
  EXPECT_EQ(bytes(10, 3), "HEz");
  EXPECT_EQ(u8(182), 0) << "10 bytes of two arrays of 4";
  EXPECT_EQ(u8(183), 0);
  EXPECT_EQ(u8(184), 1);
  EXPECT_EQ(i16(3), static_cast<int16_t>(99999));
  EXPECT_EQ(d32(11), INT32_MAX);
  EXPECT_TRUE(std::isinf(real(14)));
  EXPECT_EQ(u8(186), 1);
  EXPECT_EQ(bytes(56, 7), std::string("012.34\0", 7));
  EXPECT_EQ(u8(188), 1);
  EXPECT_EQ(bytes(70, 12), std::string("-2147483648\0", 12));
  EXPECT_EQ(u8(189), 0) << "42 characters in 39";
  EXPECT_EQ(bytes(90, 4), "####");
  EXPECT_EQ(u8(190), 0) << "wider than the working buffer";
  EXPECT_EQ(bytes(140, 8), std::string(8, '#'));
  EXPECT_EQ(u8(191), 1);
  EXPECT_EQ(bytes(160, 7), std::string("-0.005\0", 7)) << "the sign before the point";
  expectStillRunning();
}

class IecLibraryClockE2E : public IecLibraryE2E {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  // Starts on the manual clock, then holds it: only step() moves it.
  void startHeld(const t5img::App& app) {
    PanelProcess::Options o;
    o.manualClock = true;
    ASSERT_NO_FATAL_FAILURE(start(app, o));
    clock_->halt();
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  void step(uint64_t ms) {
    panel_->advanceClock(ms * 1000000);
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  void write(uint32_t area, uint16_t index, uint8_t bits, uint64_t v) {
    std::vector<uint8_t> b;
    for (int k = 0; k < bits / 8; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(area, index), bits, b), pclient::ACK);
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  void setBool(uint16_t i, bool v) { write(t5img::A8, i, 8, v); }
  void setDint(uint16_t i, int32_t v) { write(t5img::A32, i, 32, static_cast<uint32_t>(v)); }
  void setReal(uint16_t i, float v) { write(t5img::A32, i, 32, F(v)); }
  void pulse(uint16_t i) {
    ASSERT_NO_FATAL_FAILURE(setBool(i, true));
    ASSERT_NO_FATAL_FAILURE(setBool(i, false));
  }
};

// The integrator and the differentiator count the clock, not the cycles:
// cycles without a clock step change nothing, a step counts whole; stored
// signals read at a time, curves on unsorted and single-point axes.
TEST_F(IecLibraryClockE2E, IntegratorDifferentiatorAndCurvesOnTheClock) {
  t5img::App app = wide();
  // INTEGRAL: RUN BOOL 1, R1 BOOL 2, XIN REAL 1, X0 REAL 2, CYCLE TIME 1; Q BOOL 3, XOUT REAL 3.
  // DERIVATE: RUN BOOL 1, XIN REAL 4, CYCLE TIME 1; XOUT REAL 5.
  // CURVELIN: X REAL 6, XAXIS REAL 10..12, YAXIS REAL 13..15; Y REAL 7, OK BOOL 4, ERR DINT 8.
  app.init8 = {{1, 1}};
  app.init32.insert(app.init32.end(), {{1, F(1)}, {6, F(5)}, {10, F(0)}, {11, F(10)}, {12, F(20)},
                                       {13, F(0)}, {14, F(100)}, {15, F(0)}, {20, F(25)}, {21, F(0)},
                                       {22, F(0)}, {23, F(10)}, {30, 1}, {31, 2}, {32, 9}});
  app.initTime = {{2, 250}, {3, 5000}};
  app.signals = t5img::Signals({{{0, 0.0f}, {1000, 10.0f}}, {{0, 3.0f}}});
  app.classes = {{1, "INTEGRAL"}, {2, "DERIVATE"}, {3, "CURVELIN"}};
  app.instances = {{1}, {2}, {3}, {3}, {3}, {3}};
  app.programs = {{counted({287, 1, 7, 1, 2, 1, 2, 1, 3, 3,
                            287, 2, 4, 1, 4, 1, 5,
                            287, 3, 8, 6, 10, 3, 13, 3, 7, 4, 8,
                            287, 4, 8, 20, 10, 3, 13, 3, 24, 5, 25,     // X 25: above the axis
                            287, 5, 8, 6, 21, 3, 13, 3, 26, 6, 27,      // X axis 0, 0, 10
                            287, 6, 8, 6, 10, 1, 13, 1, 28, 7, 29,      // one point
                            285, 177, 3, 40, 30, 2,                     // REAL 40 := signal 1 at 250
                            285, 177, 3, 41, 30, 3,                     // REAL 41 := signal 1 at 5000
                            285, 177, 3, 42, 31, 2,                     // REAL 42 := one-point signal
                            285, 177, 3, 43, 32, 2})}};                 // REAL 43 := no signal 9
  ASSERT_NO_FATAL_FAILURE(startHeld(app));
  EXPECT_EQ(real(7), 50.0f);
  EXPECT_EQ(u8(4), 1);
  EXPECT_EQ(d32(8), 0);
  EXPECT_EQ(real(24), 0.0f);
  EXPECT_EQ(d32(25), 5);
  EXPECT_EQ(real(26), 0.0f);
  EXPECT_EQ(d32(27), 2);
  EXPECT_EQ(d32(29), 1);
  EXPECT_EQ(real(40), 2.5f);
  EXPECT_EQ(real(41), 10.0f);
  EXPECT_EQ(real(42), 0.0f);
  EXPECT_EQ(real(43), 0.0f);

  const float from = real(3);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(real(3), from) << "cycles without time add nothing";
  ASSERT_NO_FATAL_FAILURE(step(10));
  EXPECT_EQ(real(3), from + 10);
  ASSERT_NO_FATAL_FAILURE(step(3600000));
  EXPECT_EQ(real(3), from + 10 + 3600000) << "an hour between two cycles counts whole";
  ASSERT_NO_FATAL_FAILURE(setBool(2, true));
  EXPECT_EQ(real(3), 0.0f) << "X0";
  EXPECT_EQ(u8(3), 0);
  ASSERT_NO_FATAL_FAILURE(setBool(2, false));
  EXPECT_EQ(u8(3), 1);

  // A ramp equal to the clock in ms, sampled every 100 ms.
  for (int k = 1; k <= 3; ++k) {
    ASSERT_NO_FATAL_FAILURE(setReal(4, 100.0f * k));
    ASSERT_NO_FATAL_FAILURE(step(100));
  }
  EXPECT_EQ(real(5), 1.0f);
  expectStillRunning();
}

// A DINT stack and a queue over the program's array, driven by edges
// written over the programming port: held inputs push once, overflows keep
// the values, a pop and a push in one call pop only, the queue wraps.
TEST_F(IecLibraryClockE2E, StackAndQueueOnTheirEdges) {
  t5img::App app = wide();
  // STACKINT: PUSH BOOL 1, POP BOOL 2, R1 BOOL 3, IN DINT 1, N DINT 2; EMPTY BOOL 4, OFLO BOOL 5, OUT DINT 3.
  // FIFO of DINT: PUSH BOOL 6, POP BOOL 7, RST BOOL 8, NEXTIN DINT 4, NEXTOUT DINT 5, BUFFER DINT 10..12;
  // EMPTY BOOL 9, OFLO BOOL 10, COUNT DINT 6, READ DINT 7, WRITE DINT 8.
  // A FIFO of STRING: every call refused.
  app.init32.insert(app.init32.end(), {{2, 2}});
  app.strMax = {10, 10};
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 3;
  app.classes = {{1, "STACKINT"}, {2, "FIFO"}};
  app.instances = {{1}, {2}, {2}};
  app.programs = {{counted({287, 1, 8, 1, 2, 3, 1, 2, 4, 5, 3,
                            287, 2, 13, kDint, 6, 7, 8, 4, 5, 10, 3, 9, 10, 6, 7, 8,
                            287, 3, 13, kString, 6, 7, 8, 1, 2, 1, 2, 11, 12, 13, 14, 15})}};
  ASSERT_NO_FATAL_FAILURE(startHeld(app));
  EXPECT_EQ(u8(4), 1);
  EXPECT_EQ(u8(11), 1) << "a STRING queue is empty";
  ASSERT_NO_FATAL_FAILURE(pulse(3));  // R1 with N 2
  for (int v : {1, 2, 3}) {
    ASSERT_NO_FATAL_FAILURE(setDint(1, v));
    ASSERT_NO_FATAL_FAILURE(setBool(1, true));
    ASSERT_NO_FATAL_FAILURE(settle());  // held: pushed once
    ASSERT_NO_FATAL_FAILURE(setBool(1, false));
  }
  EXPECT_EQ(d32(3), 2);
  EXPECT_EQ(u8(5), 1) << "the third push overflows";
  ASSERT_NO_FATAL_FAILURE(pulse(2));
  EXPECT_EQ(d32(3), 1);
  EXPECT_EQ(u8(5), 0);
  ASSERT_NO_FATAL_FAILURE(pulse(2));
  ASSERT_NO_FATAL_FAILURE(pulse(2));
  EXPECT_EQ(u8(4), 1) << "a pop of an empty stack";
  EXPECT_EQ(d32(3), 0);

  for (int v : {10, 20, 30}) {
    ASSERT_NO_FATAL_FAILURE(setDint(4, v));
    ASSERT_NO_FATAL_FAILURE(pulse(6));
  }
  ASSERT_NO_FATAL_FAILURE(setDint(4, 99));
  ASSERT_NO_FATAL_FAILURE(pulse(6));
  EXPECT_EQ(d32(6), 3);
  EXPECT_EQ((std::vector<int64_t>{d32(10), d32(11), d32(12)}), (std::vector<int64_t>{10, 20, 30}))
      << "a push of a full queue stores nothing";
  ASSERT_NO_FATAL_FAILURE(pulse(7));
  ASSERT_NO_FATAL_FAILURE(setDint(4, 40));
  ASSERT_NO_FATAL_FAILURE(pulse(6));
  EXPECT_EQ(d32(5), 20);
  EXPECT_EQ(d32(6), 3);
  EXPECT_EQ(d32(7), 1);
  EXPECT_EQ(d32(8), 1) << "wrapped";
  // POP and PUSH rising in one call: only the pop.
  ASSERT_EQ(client_->writeRegister(t5img::VarLoc(t5img::A8, 6), 16, {1, 1}), pclient::ACK);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(d32(6), 2);
  EXPECT_EQ(d32(5), 30);
  EXPECT_EQ(u8(11), 1);
  EXPECT_EQ(d32(13), 0);
  expectStillRunning();
}

}  // namespace
