// STRING runtime: stores cut at the maximum and keep their NUL; character
// work, texts and numbers, date formatting and fixed-width numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "iec/target/t5_rtclk.h"
#include "lib_fixture.h"

namespace {

using namespace lib;

// Calls the string runtime directly on string records of the database and compares the stored text
// with the expected one. The fixture starts an application before each test, so the records exist
// with their maximum lengths and begin empty where a test relies on it. Reading goes through
// text(), which checks the record's length and closing NUL on the way, so a wrong length is caught
// even when the characters match. Short destinations such as MAX3 or MAX4 bring out the cutting,
// S1 to S3 leave room.
class StrTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    startLib();
  }
  // The record's text, checking the length invariant and the NUL after it.
  std::string text(uint16_t i) {
    // Byte 0 is the maximum, byte 1 the current length, and the characters start at byte 2. A full
    // record therefore needs maximum + 3 bytes with its NUL.
    uint8_t* r = rec(i);
    EXPECT_LE(r[1], r[0]);
    EXPECT_EQ(r[2 + r[1]], 0) << "no NUL after string " << i;
    return str(i);
  }
};

TEST_F(StrTest, StoresCutAtTheMaximumAndKeepTheirNul) {
  setStr(S1, "ABC");
  setStr(S2, "DEF");
  // Six characters into a maximum of four: the first source fits whole and the second gives one.
  T5VMStr_Cat(pDB, MAX4, S1, S2);
  EXPECT_EQ(text(MAX4), "ABCD");
  T5VMStr_Cat(pDB, S1, S1, S2);  // the destination may be a source
  EXPECT_EQ(text(S1), "ABCDEF");

  // A NUL-terminated text of 300 characters keeps 255 (not its length modulo 256).
  std::string long300(300, 'x');
  T5VMStr_AscForceC(pDB, S3, long300.c_str());
  EXPECT_EQ(text(S3), std::string(255, 'x'));
  // 256 characters would have length 0 if reduced to a byte before the cut; six are expected
  // instead.
  T5VMStr_AscForceC(pDB, MAX6, std::string(256, 'y').c_str());
  EXPECT_EQ(text(MAX6), "yyyyyy");
  T5VMStr_AscForceC(pDB, MAX6, nullptr);
  EXPECT_EQ(text(MAX6), "");

  // In this form the count and each character take a 16-bit word.
  const uint16_t constant[] = {3, 'a', 'b', 'c'};
  T5VMStr_DBForce(pDB, MAX3, constant);
  EXPECT_EQ(text(MAX3), "abc");
  const uint8_t counted[] = {5, 'h', 'e', 'l', 'l', 'o'};
  T5VMStr_Force(pDB, MAX4, counted);
  EXPECT_EQ(text(MAX4), "hell");

  // CHAR into a string that held 12345 leaves one character and its NUL.
  setStr(MAX6, "12345");
  T5VMStr_Char(pDB, MAX6, '7');
  EXPECT_EQ(text(MAX6), "7");
  // Reads 7 and not 72345, because the conversion stops at the NUL behind the new length.
  EXPECT_EQ(T5VMStr_AtoI(pDB, MAX6), 7);
  // No record behind the index: nothing written, read as empty.
  T5VMStr_Copy(pDB, 0, S1);
  EXPECT_EQ(T5VMStr_GetLength(pDB, 99), 0);
}

TEST_F(StrTest, CharacterWorkClampsPositionsAndCounts) {
  setStr(S1, "ABCDEF");
  struct Case {
    const char* what;
    std::function<void()> op;
    uint16_t dst;
    const char* expect;
  } cases[] = {
      {"left 2", [&] { T5VMStr_Left(pDB, S2, S1, 2); }, S2, "AB"},
      {"left past the end", [&] { T5VMStr_Left(pDB, S2, S1, 50); }, S2, "ABCDEF"},
      {"left negative", [&] { T5VMStr_Left(pDB, S2, S1, -1); }, S2, ""},
      {"right 2", [&] { T5VMStr_Right(pDB, S2, S1, 2); }, S2, "EF"},
      {"right negative", [&] { T5VMStr_Right(pDB, S2, S1, -3); }, S2, ""},
      {"mid 2 from 2", [&] { T5VMStr_Mid(pDB, S2, S1, 2, 2); }, S2, "CD"},
      {"mid from a negative start", [&] { T5VMStr_Mid(pDB, S2, S1, -4, 2); }, S2, "AB"},
      {"mid past the end", [&] { T5VMStr_Mid(pDB, S2, S1, 9, 2); }, S2, ""},
      {"mid into max 3", [&] { T5VMStr_Mid(pDB, MAX3, S1, 1, 5); }, MAX3, "BCD"},
      {"delete 2 from 1", [&] { T5VMStr_Delete(pDB, S2, S1, 1, 2); }, S2, "ADEF"},
      {"delete past the end", [&] { T5VMStr_Delete(pDB, S2, S1, 4, 10); }, S2, "ABCD"},
      {"delete a negative count", [&] { T5VMStr_Delete(pDB, S2, S1, 1, -2); }, S2, "ABCDEF"},
      {"delete in place", [&] { T5VMStr_Delete(pDB, S1, S1, 0, 1); }, S1, "BCDEF"},
  };
  // The operations run here in table order. The last row shortens S1 in place, so a row that
  // expects "ABCDEF" as source must stand before it. A negative start counts as 0 and a negative
  // count as nothing: mid from -4 for 2 gives "AB".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.op();
    EXPECT_EQ(text(c.dst), c.expect);
  }
  // INSERT takes from s2 at most the room left in s1 (maximum of s1 minus its
  // length), even when the destination could hold more.
  setStr(MAX10, "12345678");
  setStr(MAX3, "abc");
  // MAX10 holds 8 of 10 characters, so two of "abc" fit and go in after the fourth.
  T5VMStr_Insert(pDB, S2, MAX10, MAX3, 4);
  EXPECT_EQ(text(S2), "1234ab5678");
  T5VMStr_Insert(pDB, S2, S3, MAX3, -5);  // empty s1 of maximum 255
  EXPECT_EQ(text(S2), "abc");

  setStr(S1, "ABCABC");
  setStr(S2, "CA");
  // The position counts from 1, which leaves 0 for not found. An empty search text and one longer
  // than the text also give 0.
  EXPECT_EQ(T5VMStr_Find(pDB, S1, S2), 3);
  setStr(S2, "");
  EXPECT_EQ(T5VMStr_Find(pDB, S1, S2), 0);
  setStr(S2, "ABCABCA");
  EXPECT_EQ(T5VMStr_Find(pDB, S1, S2), 0);
  // Unlike the search result, this position counts from 0; one at or past the end, or negative,
  // reads as 0.
  EXPECT_EQ(T5VMStr_Ascii(pDB, S1, 1), 'B');
  EXPECT_EQ(T5VMStr_Ascii(pDB, S1, 6), 0);
  EXPECT_EQ(T5VMStr_Ascii(pDB, S1, -1), 0);
}

TEST_F(StrTest, CompareCrcAndCaseInsensitiveTexts) {
  const struct {
    const char *a, *b;
    int sign;
  } cmp[] = {{"AB", "ABC", -1}, {"b", "a", 1}, {"", "", 0}, {"\xF0", "a", 1}, {"abc", "abc", 0}};
  for (auto c : cmp) {
    setStr(S1, c.a);
    setStr(S2, c.b);
    int32_t r = T5VMStr_Compare(pDB, S1, S2);
    // Reduces the result to -1, 0 or 1, as the table only fixes the direction. Characters compare
    // as unsigned bytes, which puts 0xF0 above 'a'.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
  }
  setStr(S1, "b");
  setStr(S2, "a");
  EXPECT_EQ(T5VMStr_Compare(pDB, S1, S2), 1);  // the first difference itself

  setStr(S1, "123456789");
  // 0x4B37 is the standard check value of the Modbus CRC for this text; an empty text leaves the
  // start value 0xFFFF.
  EXPECT_EQ(T5VMStr_Crc16(pDB, S1), 0x4B37);
  setStr(S1, "");
  EXPECT_EQ(T5VMStr_Crc16(pDB, S1), 0xFFFF);

  EXPECT_EQ(T5VMStr_ICmp("abc", "ABC"), 0);
  // The difference is returned as an unsigned byte, so -1 becomes 255. The result tells equal from
  // unequal but not the order.
  EXPECT_EQ(T5VMStr_ICmp("a", "b"), 255);
  EXPECT_EQ(T5VMStr_ICmp("b", "A"), 1);
  EXPECT_EQ(T5VMStr_NICmp("abcX", "ABCy", 3), 0);
  EXPECT_NE(T5VMStr_NICmp("abcX", "ABCy", 4), 0);
}

TEST_F(StrTest, TextsAndNumbers) {
  T5VMStr_HtoA(pDB, MAX8, 0);
  EXPECT_EQ(text(MAX8), "00");
  T5VMStr_HtoA(pDB, MAX8, 291);
  // Digits are written in pairs: 291 is 0x123 and gets a leading zero.
  EXPECT_EQ(text(MAX8), "0123");
  T5VMStr_HtoA(pDB, MAX8, 0xFFFFFFFFu);
  EXPECT_EQ(text(MAX8), "FFFFFFFF");
  setStr(MAX7, "zz");
  T5VMStr_HtoA(pDB, MAX7, 26);  // below 8 characters of room: empty
  EXPECT_EQ(text(MAX7), "");

  const struct {
    const char* s;
    uint32_t h;
    int32_t i;
    uint32_t ul;
    int64_t lint;
  } nums[] = {
      {"1g2", 1, 1, 1, 1},
      {"  42x", 0, 42, 42, 42},
      {"-17", 0, -17, 0, -17},
      {"123456789ab", 0x456789AB, 123456789, 123456789, 123456789},  // hex keeps the last 8 digits
      {"99999999999", 0x99999999, INT32_MAX, 1215752191u, 99999999999},
      {"-99999999999", 0, INT32_MIN, 0, -99999999999},
      {"", 0, 0, 0, 0},
  };
  // The conversions differ at the edges. Hexadecimal does not skip blanks and gives 0 for "  42x",
  // while the decimal ones read 42. Beyond 32 bits AtoI stops at its limit but AtoUL wraps:
  // 99999999999 modulo 2^32 is 1215752191. A negative text gives 0 in AtoUL.
  for (auto n : nums) {
    SCOPED_TRACE(n.s);
    setStr(S1, n.s);
    EXPECT_EQ(T5VMStr_AtoH(pDB, S1), n.h);
    EXPECT_EQ(T5VMStr_AtoI(pDB, S1), n.i);
    EXPECT_EQ(T5VMStr_AtoUL(pDB, S1), n.ul);
    EXPECT_EQ(T5VMStr_AtoLINT(pDB, S1), n.lint);
  }
  setStr(S1, "2.5e1");
  EXPECT_EQ(T5VMStr_AtoF(pDB, S1), 25.0f);
  EXPECT_EQ(T5VMStr_AtoD(pDB, S1), 25.0);

  // Written as a subtraction because 2147483648 does not fit an int.
  T5VMStr_ItoA(pDB, S1, -2147483647 - 1);
  EXPECT_EQ(text(S1), "-2147483648");
  T5VMStr_UtoA(pDB, S1, 4000000000u);
  EXPECT_EQ(text(S1), "4000000000");
  T5VMStr_LINTtoA(pDB, S1, INT64_MIN);
  EXPECT_EQ(text(S1), "-9223372036854775808");
  // Any nonzero value counts as TRUE and is written as "1".
  T5VMStr_BootoA(pDB, S1, 7);
  EXPECT_EQ(text(S1), "1");
  T5VMStr_FtoA(pDB, S1, 0.5f);
  EXPECT_EQ(text(S1), "0.5");
  T5VMStr_DtoA(pDB, MAX4, 123456.0);  // "123456" cut at 4
  EXPECT_EQ(text(MAX4), "1234");

  // The SZ forms get no buffer size, so the caller must provide the room: a LINT needs up to 20
  // characters and a NUL.
  char buf[32];
  T5VMStr_LINTtoSZ(buf, 0);
  EXPECT_STREQ(buf, "0");
  T5VMStr_LINTtoSZ(buf, -42);
  EXPECT_STREQ(buf, "-42");
  T5VMStr_UtoSZ(buf, 0);
  EXPECT_STREQ(buf, "0");
  EXPECT_EQ(T5VMStr_SZtoLINT("-123x"), -123);
}

TEST_F(StrTest, DateFormatting) {
  // The time is in milliseconds of the day: 13:05:09.250 is 47109250.
  const uint32_t date = T5RtClk_DateOf(2024, 3, 7), time = (13 * 3600 + 5 * 60 + 9) * 1000 + 250;
  const struct {
    const char* format;
    uint16_t dst;
    const char* expect;
  } cases[] = {
      {"%Y-%m-%d", S2, "2024-03-07"},
      {"%Y-%m-%d", MAX3, "24-"},      // the year shortened, then cut
      {"%Y-%m-%d", MAX6, "2024-%"},   // no room for a field: a plain '%'
      {"%y/%H:%M:%S", S2, "24/13:05:09"},
      {"%x%%", S2, "%x%%"},           // other codes: '%' and the character
      {"at %", S2, "at %"},           // a '%' at the end
      {"", S2, ""},
  };
  // With a maximum of 6, "2024-" takes five places and the month needs two, so a single '%' fills
  // the last one. With a maximum of 3 even the four-digit year does not fit, and "24-" remains.
  for (auto c : cases) {
    SCOPED_TRACE(c.format);
    setStr(S1, c.format);
    T5VMStr_DateFmt(pDB, c.dst, S1, date, time);
    EXPECT_EQ(text(c.dst), c.expect);
  }
  setStr(S1, "%d.%m.");
  // The result must not depend on the format surviving: writing "07" lands on the characters "%d"
  // being read.
  T5VMStr_DateFmt(pDB, S1, S1, date, time);  // the format is the destination
  EXPECT_EQ(text(S1), "07.03.");
}

TEST_F(StrTest, FixedWidthNumbers) {
  const struct {
    const char* what;
    uint16_t type;
    std::function<void(LibTest&)> value;  // into index 5 of the type's area
    // Width 0 takes as many characters as needed and a negative width aligns to the left.
    int32_t width, decimals;
    uint16_t dst;
    const char* expect;
    // 1 for a number written, 0 when the field is filled with stars.
    int result;
  } cases[] = {
      {"REAL -0.25 w6 d2", T5C_REAL, [](LibTest& t) { t.setR(5, -0.25f); }, 6, 2, S1, " -0.25", 1},
      {"DINT 123456 w3", T5C_DINT, [](LibTest& t) { t.setD(5, 123456); }, 3, 0, S1, "***", 0},
      {"REAL 1.999 w0 d2 truncates", T5C_REAL, [](LibTest& t) { t.setR(5, 1.999f); }, 0, 2, S1, "1.99", 1},
      {"DINT -42 left-aligned", T5C_DINT, [](LibTest& t) { t.setD(5, -42); }, -6, 0, S1, "-42   ", 1},
      {"DINT 7 two zero decimals", T5C_DINT, [](LibTest& t) { t.setD(5, 7); }, 0, 2, S1, "7.00", 1},
      {"width above the maximum", T5C_DINT, [](LibTest& t) { t.setD(5, 1); }, 5, 0, MAX4, "****", 0},
      {"decimals beyond room + 2", T5C_DINT, [](LibTest& t) { t.setD(5, 1); }, 3, 6, S1, "***", 0},
      {"integer + '.' + decimals beyond room", T5C_REAL, [](LibTest& t) { t.setR(5, 12.5f); }, 4, 2, S1, "****", 0},
      {"INT signed", T5C_INT, [](LibTest& t) { t.set16(5, 0xFFFE); }, 0, 0, S1, "-2", 1},
      {"UINT unsigned", T5C_UINT, [](LibTest& t) { t.set16(5, 0xFFFE); }, 0, 0, S1, "65534", 1},
      {"SINT unsigned", T5C_SINT, [](LibTest& t) { t.set8(5, 200); }, 0, 0, S1, "200", 1},
      {"BOOL", T5C_BOOL, [](LibTest& t) { t.set8(5, 9); }, 0, 0, S1, "1", 1},
      {"TIME unsigned", T5C_TIME, [](LibTest& t) { t.setT(5, 3000000000u); }, 0, 0, S1, "3000000000", 1},
      {"LINT", T5C_LINT, [](LibTest& t) { t.setL(5, static_cast<uint64_t>(-5)); }, 0, 1, S1, "-5.0", 1},
      {"REAL beyond the DINT range, exactly", T5C_REAL, [](LibTest& t) { t.setR(5, 3e9f); }, 0, 0, S1,
       "3000000000", 1},
      {"LREAL 1e20 in digits", T5C_LREAL, [](LibTest& t) { t.setLR(5, 1e20); }, 0, 1, S1,
       "100000000000000000000.0", 1},
      {"LREAL -2.5 ceil", T5C_LREAL, [](LibTest& t) { t.setLR(5, -2.75); }, 0, 2, S1, "-2.75", 1},
      {"LREAL -0.5 prints -0", T5C_LREAL, [](LibTest& t) { t.setLR(5, -0.5); }, 0, 0, S1, "-0", 1},
      {"REAL infinity overflows", T5C_REAL, [](LibTest& t) { t.setR(5, INFINITY); }, 0, 0, MAX3, "***", 0},
      {"STRING is no number", T5C_STRING, [](LibTest&) {}, 2, 0, S1, "**", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The value must be in place before the conversion, which reads index 5 of the area chosen by
    // the type.
    c.value(*this);
    // For 12.5 with width 4 and two decimals, "12.50" needs five characters, so four stars appear.
    // The stars fill the width, but never more than the destination's maximum: width 5 into MAX4
    // gives four. With width 0 they fill the whole maximum, as for infinity in MAX3.
    EXPECT_EQ(T5VMStr_NumToStr(pDB, c.dst, c.type, 5, c.width, c.decimals), c.result);
    EXPECT_EQ(text(c.dst), c.expect);
  }
}

TEST_F(StrTest, ArraysCopyRawElementsAndEndWithNul) {
  const uint8_t words[12] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
  // 32-bit elements: count 10 into maximum 10 copies 2 (8 bytes).
  std::memset(rec(MAX10) + 2, '#', 10);
  // Only whole elements are copied and the return value counts elements, not characters: 10 bytes
  // of room hold two of 4 bytes.
  EXPECT_EQ(T5VMStr_FromD32(pDB, words, 3, MAX10, 10), 2);
  EXPECT_EQ(text(MAX10), "abcdefgh");
  // Seven characters of room hold three 16-bit elements, fewer than the five asked for.
  EXPECT_EQ(T5VMStr_FromD16(pDB, words, 6, MAX7, 5), 3);
  EXPECT_EQ(text(MAX7), "abcdef");
  // A negative count copies nothing but still empties the destination.
  EXPECT_EQ(T5VMStr_FromD8(pDB, words, 12, S1, -1), 0);
  EXPECT_EQ(text(S1), "");

  setStr(S1, "ABCDEFG");
  uint8_t out[8] = {};
  // Seven characters make three whole 16-bit elements; the odd 'G' is left out and its place in
  // the output stays 0.
  EXPECT_EQ(T5VMStr_ToD16(pDB, S1, out, 8), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "ABCDEF");
  EXPECT_EQ(out[6], 0);
  // Here the limit of two elements ends the copy, not the length of the text.
  EXPECT_EQ(T5VMStr_ToD8(pDB, S1, out, 2), 2);
  EXPECT_EQ(T5VMStr_ToD32(pDB, S1, out, 8), 1);
}

}  // namespace
