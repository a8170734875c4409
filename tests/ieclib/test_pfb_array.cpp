// Array functions of the custom block table on arrays of any type: sort,
// minimum, maximum, fill, find and count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "pfb_fixture.h"

namespace {

using namespace lib;
using namespace pfb;

class ArrayTest : public PfbTest {
 protected:
  void SetUp() override {
    PfbTest::SetUp();
    startLib();
  }
  std::vector<int32_t> dints(uint32_t first, uint32_t n) {
    std::vector<int32_t> v;
    for (uint32_t k = 0; k < n; ++k) v.push_back(d(first + k));
    return v;
  }
};

TEST_F(ArrayTest, SortOrdersByTheType) {
  setD(10, 3), setD(11, -1), setD(12, 2);
  fn("ARSORT", {T5C_DINT, 10, 3, 1});
  EXPECT_EQ(v8(1), 1);
  EXPECT_EQ(dints(10, 3), (std::vector<int32_t>{-1, 2, 3}));
  setD(10, 3), setD(11, -1);
  fn("ARSORT", {T5C_UDINT, 10, 2, 1});
  EXPECT_EQ(dints(10, 2), (std::vector<int32_t>{3, -1})) << "unsigned: 0xFFFFFFFF is largest";
  set8(10, 200), set8(11, 1);
  fn("ARSORT", {T5C_SINT, 10, 2, 1});
  EXPECT_EQ(v8(10), 1);
  EXPECT_EQ(v8(11), 200);
  setL(10, uint64_t{1} << 63), setL(11, 1);
  fn("ARSORT", {T5C_ULINT, 10, 2, 1});
  EXPECT_EQ(v64(10), 1u);
  EXPECT_EQ(v64(11), uint64_t{1} << 63);
  setLR(10, 2.5), setLR(11, std::nan("")), setLR(12, -1.0);
  fn("ARSORT", {T5C_LREAL, 10, 3, 1});
  EXPECT_EQ(lr(10), -1.0) << "a NaN does not break the order of the rest";
  // Past the area, or a type without storage: not located.
  fn("ARSORT", {T5C_DINT, 30, 5, 1});
  EXPECT_EQ(v8(1), 0);
  fn("ARSORT", {99, 10, 2, 1});
  EXPECT_EQ(v8(1), 0);
  // STRING records are exchanged.
  setStr(S1, "pear"), setStr(S2, "apple"), setStr(S3, "fig");
  fn("ARSORT", {T5C_STRING, S1, 3, 1});
  EXPECT_EQ(str(S1) + "," + str(S2) + "," + str(S3), "apple,fig,pear");
}

TEST_F(ArrayTest, MinimumAndMaximum) {
  set16(10, static_cast<uint16_t>(-4)), set16(11, 7), set16(12, 0);
  fn("ARMIN", {T5C_INT, 10, 3, 1});
  EXPECT_EQ(i16(1), -4);
  fn("ARMAX", {T5C_UINT, 10, 3, 1});
  EXPECT_EQ(v16(1), 65532);
  // STRING minimum cut at the result's maximum length.
  setStr(S1, "zebra"), setStr(S2, "antelope"), setStr(S3, "cat");
  fn("ARMIN", {T5C_STRING, S1, 3, MAX4});
  EXPECT_EQ(str(MAX4), "ante");
  fn("ARMAX", {T5C_STRING, S1, 3, MAX6});
  EXPECT_EQ(str(MAX6), "zebra");
}

TEST_F(ArrayTest, FindAndCountFromAStart) {
  for (int k = 0; k < 5; ++k) setD(10 + k, k == 0 || k == 3 ? 42 : k);
  setD(1, 42);
  const std::pair<int32_t, int32_t> finds[] = {{0, 0}, {2, 3}, {4, -1}, {5, -1}, {-1, -1}};
  for (const auto& [start, pos] : finds) {
    setD(2, start);
    fn("ARFIND", {T5C_DINT, 10, 5, 1, 2, 3});
    EXPECT_EQ(d(3), pos) << "start " << start;
  }
  setD(2, 1);
  fn("ARCOUNT", {T5C_DINT, 10, 5, 1, 2, 3});
  EXPECT_EQ(d(3), 1);
  // 64-bit elements compare as LREAL: -0.0 equals 0.0, NaN nothing.
  setLR(10, 0.0), setLR(11, -0.0), setLR(12, 1.0), setLR(1, 0.0);
  setD(2, 0);
  fn("ARCOUNT", {T5C_LREAL, 10, 3, 1, 2, 3});
  EXPECT_EQ(d(3), 2);
  setLR(1, std::nan(""));
  setLR(10, std::nan(""));
  fn("ARCOUNT", {T5C_LREAL, 10, 3, 1, 2, 3});
  EXPECT_EQ(d(3), 0);
  setStr(S1, "a"), setStr(S2, "ab"), setStr(S3, "ab"), setStr(MAX4, "ab");
  fn("ARFIND", {T5C_STRING, S1, 3, MAX4, 2, 3});
  EXPECT_EQ(d(3), 1);
}

TEST_F(ArrayTest, FillWritesEveryElement) {
  setR(1, 1.5f);
  fn("ARFILL", {T5C_REAL, 10, 3, 1, 1});
  EXPECT_EQ(v8(1), 1);
  EXPECT_EQ(r(10), 1.5f);
  EXPECT_EQ(r(12), 1.5f);
  EXPECT_EQ(d(13), 0);
  // A STRING value is cut at the elements' maximum length (MAX4 and the next
  // record, MAX6, hold at most 4 and 6).
  setStr(S1, "abcdef");
  fn("ARFILL", {T5C_STRING, MAX4, 1, S1, 1});
  EXPECT_EQ(str(MAX4), "abcd");
  EXPECT_EQ(str(MAX6), "");
}

}  // namespace
