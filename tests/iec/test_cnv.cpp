// Type conversions: the conversion instruction on variables (STRING
// included), raw-value conversion, text helpers.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

#include "core/base/bytes.h"
#include "iec/t5_cnv.h"
#include "iec/t5_log.h"
#include "iec_fixture.h"
#include "ieclib/stdlib/t5_str.h"

namespace {

// Type codes as the conversion calls take them. The value 7 names none of these types, which is
// why a test below uses it as an unknown one.
constexpr uint16_t BOOL = 1, DINT = 2, REAL = 3, TIME = 4, STRING = 5, SINT = 10, INT = 11,
                   LINT = 12, LREAL = 13, USINT = 14, UINT = 15, UDINT = 16, ULINT = 17;

// The float's 32 bits land in the low half and the upper half is zero, so an expected value can be
// compared with a cleared 64-bit result.
uint64_t raw(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t raw(double d) { return std::bit_cast<uint64_t>(d); }

class CnvTest : public IecTest {
 protected:
  void SetUp() override {
    IecTest::SetUp();
    t5img::App a;
    // Eight entries per area make 0 to 7 the valid indices; the refusal test relies on 9 being
    // outside.
    for (int k = 0; k < 6; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 8;
    // Maximum lengths of strings 1, 2 and 3. String 2 holds a single character so that truncation
    // can be seen.
    a.strMax = {8, 1, 8};
    start(a);
  }
  uint8_t* str(uint16_t i) { return T5Db_String(pDB, i); }
  void setStr(uint16_t i, const std::string& s) {
    T5VMStr_AscForce(str(i), reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
  }
  // A string is stored as maximum length, current length, then the characters, so the text starts
  // at byte 2 and byte 1 says how much of it counts.
  std::string text(uint16_t i) { return std::string(reinterpret_cast<char*>(str(i) + 2), str(i)[1]); }
  uint8_t* d32(uint16_t i) { return T5Db_Table(pDB, T5TB_DATA32) + 4 * i; }
  uint8_t* d8(uint16_t i) { return T5Db_Table(pDB, T5TB_DATA8) + i; }
  // Types not named here, DINT, REAL, TIME and UDINT among them, fall through to 4 bytes.
  static uint32_t size(uint16_t t) {
    return t == BOOL || t == SINT || t == USINT ? 1 : t == INT || t == UINT ? 2
         : t == LINT || t == LREAL || t == ULINT ? 8 : 4;
  }
  // TIME is tested before the general 4-byte case because it has a table of its own. STRING must
  // not be passed: it would be taken for a 4-byte number.
  uint8_t* var(uint16_t t, uint16_t i) {
    int table = size(t) == 1 ? T5TB_DATA8 : size(t) == 2 ? T5TB_DATA16 : t == TIME ? T5TB_TIME
              : size(t) == 4 ? T5TB_DATA32 : T5TB_DATA64;
    return T5Db_Table(pDB, table) + size(t) * i;
  }
  // Operand order is destination index, source index, destination type, source type. A result of 0
  // does not prove that something was converted: an unknown type also returns 0.
  int convert(uint16_t dst, uint16_t src, uint16_t dt, uint16_t st) {
    const uint16_t w[4] = {dst, src, dt, st};
    return T5VMCnv_Convert(pDB, w);
  }
};

struct BinCase {
  uint16_t dst, src;
  uint64_t in, convert, convBin;  // raw source, then the result of each form
};

// Each row goes through ConvBin on plain memory and then through Convert on variables, with a
// separate expectation for each. For -1.0 into UINT, ConvBin gives 0 and Convert 0xFFFF; for 3e9
// into UDINT, 3000000000 against 0x7FFFFFFF.
TEST_F(CnvTest, NumericConversionsAgainstConvBin) {
  const BinCase cases[] = {
      {DINT, REAL, raw(-1.7f), 0xFFFFFFFFu, 0xFFFFFFFFu},
      {INT, SINT, 200, 200, 200},
      {UDINT, INT, 0xFFFF, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {REAL, UDINT, 0xFFFFFFFFu, raw(4294967295.0f), raw(4294967295.0f)},
      {LREAL, LINT, ~0ull, raw(-1.0), raw(-1.0)},
      {REAL, ULINT, ~0ull, raw(18446744073709551615.0f), raw(18446744073709551615.0f)},
      {USINT, DINT, 0x1234, 0x34, 0x34},
      {BOOL, LINT, 0x100000000ull, 1, 1},
      {BOOL, REAL, raw(-0.0f), 0, 0},
      {DINT, BOOL, 1, 1, 1},
      // Convert and ConvBin differ for UDINT, USINT and UINT destinations.
      {UDINT, REAL, raw(3e9f), 0x7FFFFFFFu, 3000000000u},
      {UINT, REAL, raw(-1.0f), 0xFFFF, 0},
      {USINT, REAL, raw(-2.0f), 0xFE, 0},
      // Out of range and NaN saturate to the intermediate, then the low bits.
      {DINT, REAL, raw(1e20f), 0x7FFFFFFFu, 0x7FFFFFFFu},
      {DINT, LREAL, raw(-1e300), 0x80000000u, 0x80000000u},
      {INT, REAL, raw(std::bit_cast<float>(0x7FC00000u)), 0, 0},
      {LINT, LREAL, raw(1e300), 0x7FFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull},
      {TIME, REAL, raw(-5.0f), 0, 0},
  };
  for (const BinCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dst << " <- " << c.src << " " << std::hex << c.in);
    // Cleared first because the comparison reads all 64 bits, even where the destination type is
    // narrower.
    uint64_t out = 0;
    T5VMCnv_ConvBin(&out, &c.in, c.dst, c.src);
    EXPECT_EQ(out, c.convBin);
    // The same through the conversion instruction's function on variables.
    std::memset(var(c.src, 1), 0, 8);
    std::memcpy(var(c.src, 1), &c.in, size(c.src));
    // The filler shows that the destination was really written: a row expecting 0 would otherwise
    // pass on memory that was already zero.
    std::memset(var(c.dst, 2), 0xAA, size(c.dst));
    // Source and destination use different indices because types such as DINT and REAL share one
    // table, where equal indices would overlap.
    ASSERT_EQ(convert(2, 1, c.dst, c.src), 0);
    uint64_t got = 0;
    std::memcpy(&got, var(c.dst, 2), size(c.dst));
    EXPECT_EQ(got, c.convert);
  }
}

TEST_F(CnvTest, ConvertMatchesConvBinOnVariables) {
  uint8_t* i16 = T5Db_Table(pDB, T5TB_DATA16) + 2;
  UTIL_PutWord(i16, 0xFFFF);
  ASSERT_EQ(convert(1, 1, UDINT, INT), 0);
  EXPECT_EQ(UTIL_GetDword(d32(1)), 0xFFFFFFFFu);
  UTIL_PutDword(d32(3), static_cast<uint32_t>(raw(3e9f)));
  ASSERT_EQ(convert(4, 3, UDINT, REAL), 0);
  EXPECT_EQ(UTIL_GetDword(d32(4)), 0x7FFFFFFFu);
  EXPECT_EQ(convert(9, 1, DINT, INT), 1);  // destination outside its table
  EXPECT_EQ(convert(1, 1, 7, INT), 0);     // unknown type: nothing changes
  // Still the value of the first conversion, so neither the refused call nor the unknown type
  // touched it.
  EXPECT_EQ(UTIL_GetDword(d32(1)), 0xFFFFFFFFu);
}

TEST_F(CnvTest, StringConversions) {
  // Leading blanks are skipped and parsing ends at the first character that is not a digit.
  setStr(1, "  42abc");
  ASSERT_EQ(convert(1, 1, DINT, STRING), 0);
  EXPECT_EQ(UTIL_GetDword(d32(1)), 42u);
  setStr(1, "");
  convert(1, 1, BOOL, STRING);
  EXPECT_EQ(*d8(1), 0);
  setStr(1, "0");
  convert(1, 1, BOOL, STRING);
  // Text to BOOL asks whether the string is empty, not what number it holds, so "0" is true.
  EXPECT_EQ(*d8(1), 1);
  setStr(1, " -12x");
  convert(2, 1, UDINT, STRING);
  EXPECT_EQ(UTIL_GetDword(d32(2)), 0u);  // digits only
  UTIL_PutDword(d32(3), static_cast<uint32_t>(-5));
  convert(2, 3, STRING, DINT);  // maximum length 1
  // "-5" needs two characters and string 2 has room for one, so only the sign remains.
  EXPECT_EQ(text(2), "-");
  *d8(4) = 0xFF;
  convert(3, 4, STRING, SINT);
  // SINT is read as an unsigned byte, hence 255 and not -1. The SINT to INT row above, 200 to 200,
  // follows the same rule.
  EXPECT_EQ(text(3), "255");
  UTIL_PutDword(d32(5), static_cast<uint32_t>(raw(1.5f)));
  convert(3, 5, STRING, REAL);
  EXPECT_EQ(text(3), "1.5");
  setStr(1, "abc");
  convert(3, 1, STRING, STRING);
  EXPECT_EQ(text(3), "abc");
  // A TIME prints as its signed millisecond count, as the string runtime's.
  for (uint32_t ms : {0u, 86400000u, 0x80000000u, 0xFFFFFFFFu}) {
    UTIL_PutDword(var(TIME, 1), ms);
    convert(1, 1, STRING, TIME);
    // String 3 has the same maximum of 8 as string 1, so both texts are cut alike: 0x80000000 is
    // -2147483648 and leaves "-2147483".
    T5VMStr_TmrtoA(pDB, 3, ms);
    EXPECT_EQ(text(1), text(3)) << ms;
    EXPECT_EQ(text(1), std::to_string(static_cast<int32_t>(ms)).substr(0, 8)) << ms;  // its 8 characters
  }
}

TEST(T5Convert, TextHelpers) {
  char text[32];
  uint8_t sint = 0xFF;
  T5VMCnv_NumToSZPtr(&sint, SINT, text);
  EXPECT_STREQ(text, "255");
  uint16_t i = 0xFFFF;
  T5VMCnv_NumToSZPtr(&i, INT, text);
  // Unlike SINT, INT is printed with its sign.
  EXPECT_STREQ(text, "-1");
  T5VMCnv_NumToSZPtr(&i, STRING, text);
  // STRING is not a numeric type here, and the helper answers with empty text.
  EXPECT_STREQ(text, "");
  uint8_t b = 0;
  T5VMCnv_SZToNumPtr(&b, BOOL, "2");
  EXPECT_EQ(b, 1);
  // Starts non-zero so that the 0 expected from "abc" must have been stored by the call.
  uint32_t d = 7;
  T5VMCnv_SZToNumPtr(&d, DINT, "abc");
  EXPECT_EQ(d, 0u);
  T5VMCnv_SZToNumPtr(&d, DINT, "99999999999");
  // Too large a number stops at the signed 32-bit maximum and does not wrap.
  EXPECT_EQ(d, 0x7FFFFFFFu);
  uint64_t l = 0;
  // This value does not fit in 32 bits, so it shows that LINT is parsed at full width.
  T5VMCnv_SZToNumPtr(&l, LINT, "-9000000000");
  EXPECT_EQ(static_cast<int64_t>(l), -9000000000ll);
}

}  // namespace
