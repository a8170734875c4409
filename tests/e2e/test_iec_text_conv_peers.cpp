// Conversions between STRINGs and numbers by the conversion instruction of
// the real `panel`: texts beyond the 32-bit range, signs, white space and
// bytes above 0x7F into every integer width; numbers at their limits into
// STRINGs of 1 and 255 characters. Results are read back by IEC address.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/panel_process.h"
#include "support/t5_image.h"

namespace {

// Type codes of the conversion instruction.
enum : uint16_t { kBool = 1, kDint = 2, kTime = 4, kString = 5, kSint = 10, kInt = 11, kLint = 12, kLreal = 13,
                  kUsint = 14, kUdint = 16, kUlint = 17 };
// Opcodes: conversion {destination, source, destination type, source type},
// a standard-function call, DINT addition, return.
enum : uint16_t { CONVERT = 205, ADD_DINT = 8, RET = 68 };
constexpr uint32_t kTimeMap = 5;

class IecTextConvE2E : public IecPanelE2E {
 protected:
  // Up to 31 characters of STRING `i`.
  std::string str(uint16_t i) {
    auto got = client_->readRegister(t5img::VarLoc(4, i), 248);
    if (!got) return "<refused>";
    std::string s(got->begin(), got->end());
    return s.substr(0, s.find('\0'));
  }
};

// A text is read as the STRING runtime reads it: DINT and the narrower
// integers through the decimal reader that stops at the 32-bit limits (so a
// text beyond them gives the limit, then its low bits), UDINT digits only,
// LINT the 64-bit reader; white space a serial line or a file leaves before
// the digits is skipped.
TEST_F(IecTextConvE2E, TextsBecomeNumbersAtTheLimitsOfTheirReaders) {
  t5img::App app;
  app.cycleTime = 10000;
  for (int k = 0; k < 3; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 16;
  app.alloc[t5img::A64] = app.init[t5img::A64] = app.decl[t5img::A64] = 8;
  app.alloc[t5img::ATIME] = app.init[t5img::ATIME] = app.decl[t5img::ATIME] = 4;
  // STRING 1..6 and 10 the texts; 7, 8 (1), 9, 11, 12 (255) results.
  app.strMax = {20, 20, 20, 20, 20, 20, 1, 1, 255, 20, 255, 255};
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 13;
  app.initStr = {{1, "99999999999"}, {2, "-99999999999"}, {3, "  +42"}, {4, "\r\n\t 7"},
                 {5, "  -9000000000x"}, {6, " -12x"}, {10, "\x80\xFF" "9"}};
  app.init32 = {{12, 1}};
  app.init64 = {{4, UINT64_MAX}, {5, std::bit_cast<uint64_t>(1e308)}};
  app.programs = {{{CONVERT, 1, 1, kDint, kString,     // DINT 1 := "99999999999"
                    CONVERT, 2, 2, kDint, kString,     // DINT 2 := "-99999999999"
                    CONVERT, 3, 3, kDint, kString,     // DINT 3 := "  +42"
                    CONVERT, 4, 4, kDint, kString,     // DINT 4 := CR LF TAB " 7"
                    CONVERT, 5, 1, kUdint, kString,    // UDINT 5 := "99999999999": digits only, wrapped
                    CONVERT, 6, 6, kUdint, kString,    // UDINT 6 := " -12x"
                    CONVERT, 7, 10, kDint, kString,    // DINT 7 := 0x80 0xFF "9"
                    CONVERT, 8, 6, kDint, kString,     // DINT 8 := " -12x"
                    CONVERT, 1, 1, kInt, kString,      // INT 1 := "99999999999"
                    CONVERT, 2, 2, kInt, kString,      // INT 2 := "-99999999999"
                    CONVERT, 1, 1, kUsint, kString,    // USINT 1 := "99999999999"
                    CONVERT, 2, 2, kSint, kString,     // SINT 2 := "-99999999999"
                    CONVERT, 3, 10, kBool, kString,    // BOOL 3 := a non-empty text
                    CONVERT, 1, 1, kTime, kString,     // TIME 1 := "99999999999"
                    CONVERT, 1, 2, kLint, kString,     // LINT 1 := "-99999999999"
                    CONVERT, 2, 5, kLint, kString,     // LINT 2 := "  -9000000000x"
                    CONVERT, 3, 1, kUlint, kString,    // ULINT 3 := "99999999999"
                    CONVERT, 7, 5, kString, kLreal,    // STRING 7 (1) := LREAL 1e308
                    CONVERT, 8, 2, kString, kDint,     // STRING 8 (1) := DINT 2
                    CONVERT, 9, 1, kString, kLint,     // STRING 9 := LINT 1
                    CONVERT, 11, 4, kString, kUlint,   // STRING 11 := ULINT 4 (all ones)
                    CONVERT, 12, 5, kString, kLreal,   // STRING 12 := LREAL 1e308
                    ADD_DINT, 13, 13, 12, RET}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(t5img::A32, 13, 32) > 3; }, 30)) << panel_->output();

  struct Case {
    const char* what;
    uint32_t area;
    uint16_t index;
    uint8_t bits;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"DINT of a text above the range", t5img::A32, 1, 32, INT32_MAX},
      {"DINT of a text below the range", t5img::A32, 2, 32, INT32_MIN},
      {"DINT after blanks and a plus sign", t5img::A32, 3, 32, 42},
      {"DINT after CR, LF and TAB", t5img::A32, 4, 32, 7},
      {"UDINT: digits only, low 32 bits", t5img::A32, 5, 32, static_cast<int32_t>(99999999999ull & 0xFFFFFFFFu)},
      {"UDINT of a signed text", t5img::A32, 6, 32, 0},
      {"DINT of bytes above 0x7F", t5img::A32, 7, 32, 0},
      {"DINT up to the first other character", t5img::A32, 8, 32, -12},
      {"INT: the low bits of the limit", t5img::A16, 1, 16, -1},
      {"INT: the low bits of the lower limit", t5img::A16, 2, 16, 0},
      {"USINT: the low byte of the limit", t5img::A8, 1, 8, 255},
      {"SINT: the low byte of the lower limit", t5img::A8, 2, 8, 0},
      {"BOOL of a non-empty text", t5img::A8, 3, 8, 1},
      {"TIME of a text above the range", kTimeMap, 1, 32, INT32_MAX},
      {"LINT beyond 32 bits", t5img::A64, 1, 64, -99999999999ll},
      {"LINT after blanks", t5img::A64, 2, 64, -9000000000ll},
      {"ULINT beyond 32 bits", t5img::A64, 3, 64, 99999999999ll},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.area, c.index, c.bits), c.want) << c.what;
  EXPECT_EQ(str(7), "1");
  EXPECT_EQ(str(8), "-");
  EXPECT_EQ(str(9), "-99999999999");
  EXPECT_EQ(str(11), "18446744073709551615") << "ULINT prints unsigned";
  EXPECT_EQ(str(12), "1e+308");
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
