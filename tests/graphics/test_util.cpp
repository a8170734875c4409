// Unaligned 32- and 64-bit values made of 16-bit words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "graphics/util.h"

namespace {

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
  UTIL_PutDword(&w[1], bits);
  EXPECT_EQ(UTIL_GetFloat(&w[1]), -1.5f);
}

TEST(Util, DoubleAtTwoByteAlignment) {
  alignas(8) uint8_t buf[16];
  std::memset(buf, 0xEE, sizeof buf);
  const double values[] = {3.141592653589793, -0.0, 1e308, std::nan("")};
  for (double v : values) {
    UTIL_PutDouble(buf + 2, v);
    double back = UTIL_GetDouble(buf + 2);
    EXPECT_EQ(std::memcmp(&back, &v, 8), 0);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(buf[10], 0xEE);
  }
  UTIL_PutDouble(buf + 2, 1.0);  // 0x3FF0000000000000: top word last
  EXPECT_EQ(buf[8], 0xF0);
  EXPECT_EQ(buf[9], 0x3F);
}

}  // namespace
