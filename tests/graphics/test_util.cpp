// Unaligned 32- and 64-bit values made of 16-bit words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "graphics/util.h"

namespace {

// Round-trips values through the unaligned word, double, string and scaling helpers and checks the
// raw memory as well as the results. The double test puts guard bytes around the stored value, so
// a write that strays just past either end shows up. The string cases use texts whose line count
// sits in the byte before the pointer handed to the helper; multi builds such a text and limited
// turns the shortened result back into a printable "count:body". No state passes between the
// tests.
TEST(Util, DwordIsLowWordFirst) {
  uint16_t w[3] = {0xFFFF, 0x5678, 0x1234};
  EXPECT_EQ(UTIL_GetDword(&w[1]), 0x12345678u);
  UTIL_PutDword(&w[1], 0xCAFEBABEu);
  EXPECT_EQ(w[1], 0xBABE);
  EXPECT_EQ(w[2], 0xCAFE);
  EXPECT_EQ(w[0], 0xFFFF);
  uint32_t bits;
  float f = -1.5f;
  std::memcpy(&bits, &f, 4);
  // -1.5f is 0xBFC00000, so w[1] becomes 0x0000 and w[2] 0xBFC0 before the float is read back.
  UTIL_PutDword(&w[1], bits);
  EXPECT_EQ(UTIL_GetFloat(&w[1]), -1.5f);
}

TEST(Util, DoubleAtTwoByteAlignment) {
  // The 8-byte alignment makes buf + 2 certainly misaligned for a double. The value fills bytes 2
  // to 9, leaving 0 and 10 as guards.
  alignas(8) uint8_t buf[16];
  std::memset(buf, 0xEE, sizeof buf);
  const double values[] = {3.141592653589793, -0.0, 1e308, std::nan("")};
  for (double v : values) {
    UTIL_PutDouble(buf + 2, v);
    double back = UTIL_GetDouble(buf + 2);
    // Compared as bytes because a NaN never equals itself and -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::memcmp(&back, &v, 8), 0);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(buf[10], 0xEE);
  }
  UTIL_PutDouble(buf + 2, 1.0);  // 0x3FF0000000000000: top word last
  EXPECT_EQ(buf[8], 0xF0);
  EXPECT_EQ(buf[9], 0x3F);
}

}  // namespace

// ---- Screen-program strings and scaling -------------------------------------------

#include <string>

#include "hmi/pgm.h"

namespace {

// A byte multi-line text: the count, then the lines with their ends.
std::string multi(int count, const std::string& lines) { return std::string(1, static_cast<char>(count)) + lines; }

std::string limited(const std::string& text, int maxLines, int maxChars) {
  char out[256];
  // The helper gets a pointer past the count and must return one past the count it writes, hence
  // out + 1.
  char* body = UTIL_ByteLimitMultiStr(out, text.c_str() + 1, maxLines, maxChars);
  EXPECT_EQ(body, out + 1);
  return std::to_string(static_cast<int>(out[0])) + ":" + body;
}

TEST(UtilStrings, SingleLineLimit) {
  struct Case {
    std::string text;
    int maxChars;
    const char* out;
  } cases[] = {
      {multi(1, std::string("abc defgh jklm") + '\0'), 12, "1:abc ..."},          // blanks at 3 and 9
      {multi(1, std::string("abcdefghij ab") + '\0'), 12, "1:..."},              // no blank in 0..8
      {multi(1, std::string("abcdefghijkl") + '\0'), 12, "1:..."},               // exactly 12
      {multi(1, std::string("abcdefghi") + '\0'), 12, "1:abcdefghi"},            // 9 copied
      {multi(2, std::string("ab") + '\0' + "cd" + '\0'), 12, "1:ab cd"},         // lines joined by a blank
      {multi(2, std::string("ab") + '\1' + "cd" + '\0'), 12, "1:abcd"},          // tight join
      {multi(1, std::string("ab") + '\0'), 3, "1:..."},                          // limit below 4
      {multi(0, std::string("ab") + '\0'), 12, "0:"},
  };
  // With a limit of 12, three places go to the dots and nine (0 to 8) to text; "abc defgh jklm" is
  // cut after the blank at 3, as the one at 9 is too late.
  for (const Case& c : cases) EXPECT_EQ(limited(c.text, 1, c.maxChars), c.out) << c.text.substr(1);
  EXPECT_EQ(limited(multi(1, std::string("ab") + '\0'), 0, 12), "0:");
}

TEST(UtilStrings, WordStringsStopAt1024Characters) {
  // There is no terminator here, so only the 1024 limit ends the count inside the 1100 words.
  std::vector<uint16_t> s(1100, 'x');
  EXPECT_EQ(UTIL_WordStrLen(s.data()), 1024);
  uint16_t dst[16] = {'a', 'b', 0};
  const uint16_t src[] = {'c', 'd', 'e', 0};
  UTIL_WordStrNCat(dst, src, 0);
  EXPECT_EQ(UTIL_WordStrLen(dst), 2);
  UTIL_WordStrNCat(dst, src, 2);
  EXPECT_EQ(UTIL_WordStrLen(dst), 4);
  EXPECT_EQ(dst[3], 'd');
  // The limit exceeds the three source characters, so the terminator ends the copy: 4 + 3 = 7.
  UTIL_WordStrNCat(dst, src, 10);
  EXPECT_EQ(UTIL_WordStrLen(dst), 7);
  uint16_t copy[16];
  UTIL_WordStrCpy(copy, dst);
  EXPECT_EQ(UTIL_WordStrLen(copy), 7);
}

TEST(UtilScale, BarsSlidersAndMeters) {
  EXPECT_EQ(UTIL_U16Scale(50, 16, 100, 0, 200), 100);
  EXPECT_EQ(UTIL_U16Scale(150, 16, 100, 0, 200), 200);
  EXPECT_EQ(UTIL_U16Scale(-5, 16, 100, 0, 200), 0);
  EXPECT_EQ(UTIL_U16Scale(50, 32, 100, 0, 200), 0);
  // An empty range gives 0 instead of a division by zero.
  EXPECT_EQ(UTIL_U16Scale(50, 16, 7, 7, 200), 0);
  // A range that spans zero is measured from zero: 50 x 200 / 200 = 50, where measuring from -100
  // would give 150.
  EXPECT_EQ(UTIL_S16Scale(50, 16, 100, -100, 200), 50);
  EXPECT_EQ(UTIL_S16Scale(-50, 16, 100, -100, 200), -50);
  EXPECT_EQ(UTIL_S16Scale(-150, 16, -100, -200, 100), 50);  // both negative: from lo
  EXPECT_EQ(UTIL_S16Scale(5, 16, 3, 3, 100), 0);
  EXPECT_EQ(UTIL_U16Unscale(100, 16, 100, 0, 200), 50);
  EXPECT_EQ(UTIL_U16Unscale(300, 16, 100, 0, 200), 100);
  // A zero pixel span cannot be inverted, so the low end, 10, comes back.
  EXPECT_EQ(UTIL_U16Unscale(100, 16, 100, 10, 0), 10);
  EXPECT_FLOAT_EQ(UTIL_F32Scale(50, 16, 100, 0, 1.0f), 0.5f);
  EXPECT_FLOAT_EQ(UTIL_F32Scale(-1, 16, 100, 0, 1.0f), 0.0f);
}

}  // namespace
