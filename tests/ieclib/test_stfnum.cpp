// Arithmetic, mathematical, bit, byte, word and block standard functions.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "lib_fixture.h"

namespace {

using namespace lib;

// Calls numeric library functions by number and compares the results with worked values. A test
// writes operands into variables, passes call a list of variable indices with the result first,
// and reads variable 1 back. The typed helpers place their arguments from index 2 upward; tests
// with mixed widths or type codes build the list themselves. An index means a different variable
// in each width, so DINT 2 and BOOL 2 are separate operands. The option word and the degree mode
// outlast a call, so tests that change them set them back before checks that need the default.
class NumTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    startLib();
  }
  // fn(args...) on DINT variables 2.. into DINT 1.
  int32_t dint(uint16_t fn, std::vector<int32_t> args) {
    std::vector<uint16_t> ops = {1};
    for (size_t i = 0; i < args.size(); ++i) {
      setD(2 + i, args[i]);
      ops.push_back(static_cast<uint16_t>(2 + i));
    }
    // Preset to a pattern that no case expects, so a function that leaves its result unwritten
    // cannot pass on the value of an earlier call.
    setD(1, 0x5A5A5A5A);
    EXPECT_EQ(call(fn, ops), 1u);
    return d(1);
  }
  float real(uint16_t fn, std::vector<float> args) {
    std::vector<uint16_t> ops = {1};
    for (size_t i = 0; i < args.size(); ++i) {
      setR(2 + i, args[i]);
      ops.push_back(static_cast<uint16_t>(2 + i));
    }
    EXPECT_EQ(call(fn, ops), 1u);
    return r(1);
  }
  // Needs its own helper because the operands differ in type: the base is REAL 2 and the exponent
  // is DINT 3.
  float expt(float x, int32_t n) {
    setR(2, x);
    setD(3, n);
    EXPECT_EQ(call(6, {1, 2, 3}), 1u);
    return r(1);
  }
  double lreal(uint16_t fn, std::vector<double> args) {
    std::vector<uint16_t> ops = {1};
    for (size_t i = 0; i < args.size(); ++i) {
      setLR(2 + i, args[i]);
      ops.push_back(static_cast<uint16_t>(2 + i));
    }
    EXPECT_EQ(call(fn, ops), 1u);
    return lr(1);
  }
  // The mode holds for later calls until it is changed again. The call also overwrites BOOL 1 with
  // the previous state.
  void degrees(bool on) {
    set8(2, on);
    call(91, {1, 2});
  }
};

TEST_F(NumTest, SelectionLimitsAndRemainders) {
  // A divisor of 0 or less gives -1, so MOD(7, -2) is -1 although the truncated remainder would be
  // 1. LIMIT compares with the minimum first: 5 is below 10 and gives 10 even though the maximum
  // is 0, while 12 passes the minimum and is cut to 0. The MUX selector counts from 0 and gives 0
  // when out of range, so selector 2 picks the third value, 12.
  const struct {
    const char* what;
    uint16_t fn;
    std::vector<int32_t> args;
    int32_t expect;
  } cases[] = {
      {"MOD(-7, 2) truncates", 24, {-7, 2}, -1},     {"MOD(7, 0)", 24, {7, 0}, -1},
      {"MOD(7, -2)", 24, {7, -2}, -1},               {"MOD(7, 3)", 24, {7, 3}, 1},
      {"MOD(MIN, 1)", 24, {INT32_MIN, 1}, 0},         {"LIMIT(10, 5, 0): min first", 21, {10, 5, 0}, 10},
      {"LIMIT(10, 12, 0)", 21, {10, 12, 0}, 0},       {"LIMIT(0, 5, 10)", 21, {0, 5, 10}, 5},
      {"MAX(-1, 1)", 22, {-1, 1}, 1},                 {"MIN(-1, 1)", 23, {-1, 1}, -1},
      {"MUX4(-1)", 25, {-1, 10, 11, 12, 13}, 0},      {"MUX4(4)", 25, {4, 10, 11, 12, 13}, 0},
      {"MUX4(2)", 25, {2, 10, 11, 12, 13}, 12},       {"MUX8(7)", 26, {7, 0, 1, 2, 3, 4, 5, 6, 77}, 77},
      {"RAND(0)", 29, {0}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(dint(c.fn, c.args), c.expect) << c.what;
  // SEL reads a BOOL selector.
  set8(2, 1);
  setD(3, 30);
  setD(4, 40);
  // Operand 2 is BOOL 2 while 3 and 4 are DINTs; a TRUE selector picks the second value, 40.
  call(32, {1, 2, 3, 4});
  EXPECT_EQ(d(1), 40);
  setD(2, 3);
  call(36, {1, 2});  // ODD into BOOL 1
  EXPECT_EQ(v8(1), 1);
  // The draws are not predictable, so the check covers just the range 0 to 9.
  for (int i = 0; i < 20; ++i) {
    int32_t v = dint(29, {10});
    EXPECT_TRUE(v >= 0 && v < 10) << v;
  }
  // The floating remainders follow the same rules: a divisor of 0 or -1 gives -1, and -5.5 by 2
  // leaves -5.5 + 4 = -1.5, with the sign of the dividend.
  EXPECT_EQ(real(132, {5.5f, 0.0f}), -1.0f);
  EXPECT_EQ(real(132, {-5.5f, 2.0f}), -1.5f);
  EXPECT_EQ(lreal(133, {7.5, -1.0}), -1.0);
  EXPECT_EQ(lreal(133, {7.5, 2.0}), 1.5);
}

TEST_F(NumTest, PowersWithClampsAndBoundedWork) {
  const float inf = std::numeric_limits<float>::infinity();
  // The product is limited at 1e307 while it is being built, and narrowing to REAL turns anything
  // that large into infinity. The sign is that of the step where the limit is passed, not that of
  // the full exponent: -10 passes it at step 308, an even power, so exponent 401 gives +inf. A
  // negative exponent inverts the product, so 0.5 to the -20 is 2^20 = 1048576. INT32_MIN has no
  // positive counterpart in 32 bits, so its magnitude cannot be formed by a plain int32_t
  // negation.
  const struct {
    float x;
    int32_t n;
    float expect;
  } cases[] = {
      {10.0f, 400, inf},      // 1e307 narrowed
      {-10.0f, 401, inf},     // the running product first passes 1e307 at step 308
      {-10.0f, 307, -inf},    // -9.99e306 narrowed
      {-10.0f, 400, inf},
      {0.0f, -1, inf},
      {2.0f, -3, 0.125f},
      {-2.0f, -3, -0.125f},
      {0.0f, 0, 1.0f},
      {7.0f, 0, 1.0f},
      {2.0f, 100, 1.2676506e30f},
      {1.0f, INT32_MAX, 1.0f},  // 2^31 - 1 steps of the running product
      {-1.0f, INT32_MAX, -1.0f},
      {0.5f, INT32_MAX, 0.0f},
      {1.5f, 1000000, inf},
      {-1.5f, 1000001, inf},  // the limit is met at the even step 1,744
      {-1.1f, 1000001, -inf},  // at the odd step 7,417
      {1.0000001f, INT32_MAX, inf},
      {10.0f, -400, 0.0f},      // 1e-307 narrowed
      {0.5f, -20, 1048576.0f},
      {0.5f, INT32_MIN, inf},
      {3.0f, 5, 243.0f},
  };
  // Exact comparison also works for the infinities, where a tolerance check would subtract inf
  // from inf and get NaN.
  for (auto c : cases) EXPECT_EQ(expt(c.x, c.n), c.expect) << c.x << " ^ " << c.n;
  // POW gives 0 for zero to the power zero, while expt gives 1 for exponent 0, so the two are not
  // interchangeable there.
  EXPECT_EQ(real(12, {0.0f, 0.0f}), 0.0f);  // POW(0, 0)
  EXPECT_EQ(real(12, {2.0f, 10.0f}), 1024.0f);
  EXPECT_EQ(lreal(114, {0.0, 0.0}), 0.0);
}

TEST_F(NumTest, RealAndLrealFunctionsWithTheirSentinels) {
  // Arguments outside a function's domain give fixed values instead of NaN or infinity: -1e37 for
  // logarithms, 0 for roots and inverse trigonometry. SCALELIN takes the value, the input range
  // and then the output range: 2.5 in 0..10 is a quarter of the way, so 25 in 0..100. Values
  // outside the input range stop at the output limits, and an empty input range hands the value 5
  // back.
  const struct {
    const char* what;
    uint16_t fn;
    std::vector<float> args;
    float expect;
  } reals[] = {
      {"ABS", 1, {-3.5f}, 3.5f},          {"SQRT(-1)", 9, {-1.0f}, 0.0f},      {"SQRT(9)", 9, {9.0f}, 3.0f},
      {"LOG(0)", 7, {0.0f}, -1e37f},      {"LOG(1000)", 7, {1000.0f}, 3.0f},   {"LN(-2)", 200, {-2.0f}, -1e37f},
      {"EXP(0)", 201, {0.0f}, 1.0f},      {"TRUNC(-2.7)", 11, {-2.7f}, -2.0f}, {"TRUNC(2.7)", 11, {2.7f}, 2.0f},
      {"ASIN(1.5)", 3, {1.5f}, 0.0f},     {"ACOS(-2)", 2, {-2.0f}, 0.0f},      {"ATAN2(0, 0)", 92, {0.0f, 0.0f}, 0.0f},
      {"SCALELIN empty input range", 157, {5, 10, 10, 0, 100}, 5.0f},
      {"SCALELIN above", 157, {15, 0, 10, 0, 100}, 100.0f},
      {"SCALELIN below", 157, {-1, 0, 10, 20, 100}, 20.0f},
      {"SCALELIN inside", 157, {2.5f, 0, 10, 0, 100}, 25.0f},
  };
  for (const auto& c : reals) EXPECT_FLOAT_EQ(real(c.fn, c.args), c.expect) << c.what;
  // The LREAL logarithms have a sentinel of their own, -1e307, so code testing for the REAL one
  // would miss it.
  EXPECT_EQ(lreal(204, {0.0}), -1e307);  // LOGL
  EXPECT_EQ(lreal(202, {-1.0}), -1e307);  // LNL
  EXPECT_EQ(lreal(116, {-2.0}), 2.0);     // ABSL
  EXPECT_EQ(lreal(117, {-2.5}), -2.0);    // TRUNCL
  EXPECT_EQ(lreal(115, {-4.0}), 0.0);     // SQRTL
  EXPECT_EQ(lreal(112, {0.0, 0.0}), 0.0);  // ATAN2L
}

TEST_F(NumTest, TrigonometryInRadiansAndDegrees) {
  EXPECT_FLOAT_EQ(real(8, {0.5235988f}), 0.5f);  // SIN radians
  degrees(true);
  // This call reports the old mode and switches degrees off at the same time, hence the
  // degrees(true) that follows before the 30 degree check.
  set8(2, 0);
  call(91, {1, 2});  // USEDEGREES(FALSE) returns the previous state TRUE
  EXPECT_EQ(v8(1), 1);
  degrees(true);
  EXPECT_NEAR(real(8, {30.0f}), 0.5f, 1e-6);
  EXPECT_NEAR(real(5, {60.0f}), 0.5f, 1e-6);
  EXPECT_NEAR(real(4, {1.0f}), 45.0f, 1e-4);         // ATAN
  // The first operand is y and the second x: y = 1, x = -1 lies in the second quadrant, so 135 and
  // not -45.
  EXPECT_NEAR(real(92, {1.0f, -1.0f}), 135.0f, 1e-4);  // ATAN2
  EXPECT_EQ(real(3, {1.5f}), 0.0f);                  // ASIN outside -1..1
  EXPECT_NEAR(lreal(107, {30.0}), 0.5, 1e-12);       // SINL
  // TAN(90) in degrees: the cosine is about 6e-17, not below 1e-307, so the
  // result is tan's huge finite value narrowed, not 1e37.
  float t = real(10, {90.0f});
  EXPECT_TRUE(std::isfinite(t));
  EXPECT_GT(std::fabs(t), 1e6f);
  EXPECT_NE(t, 1e37f);
  // Back to radians, which the next line proves: read as degrees, 0.7853982 would have a tangent
  // of about 0.0137.
  degrees(false);
  EXPECT_NEAR(real(10, {0.7853982f}), 1.0f, 1e-6);
}

TEST_F(NumTest, ShiftsRotatesAndLogic) {
  EXPECT_EQ(dint(34, {-8, 1}), -4);  // SHR arithmetic
  // With the option set, zeros enter from the left: 0xFFFFFFF8 becomes 0x7FFFFFFC, which is
  // 2147483644. It must be cleared again, because the SHRB check below expects the sign bit to be
  // kept.
  setFlags2(0x200);
  EXPECT_EQ(dint(34, {-8, 1}), 2147483644);  // logical with the option
  setFlags2(0);
  EXPECT_EQ(dint(30, {0x12345678, 32}), 0x12345678);  // ROL by 32 is by 0
  // 33 reduces to 1 modulo 32, and the top bit of 0x12345678 is 0, so the rotation looks like a
  // plain doubling.
  EXPECT_EQ(dint(30, {0x12345678, 33}), 0x2468ACF0);
  EXPECT_EQ(dint(31, {1, 1}), INT32_MIN);            // ROR
  EXPECT_EQ(dint(33, {1, -1}), INT32_MIN);           // SHL by the low 5 bits of -1
  EXPECT_EQ(dint(20, {0xF0, 0x3C}), 0x30);           // ANDMASK
  EXPECT_EQ(dint(28, {0xF0, 0x0F}), 0xFF);           // ORMASK
  EXPECT_EQ(dint(35, {0xFF, 0x0F}), 0xF0);           // XORMASK
  EXPECT_EQ(dint(27, {0}), -1);                      // NOTMASK

  auto byte = [&](uint16_t fn, uint8_t a, uint8_t b) {
    set8(2, a);
    set8(3, b);
    call(fn, {1, 2, 3});
    return v8(1);
  };
  EXPECT_EQ(byte(88, 0x80, 1), 0xC0);  // SHRB keeps bit 7
  // The count is reduced by the operand width: 9 becomes 1, and bit 7 of 0x81 wraps to bit 0,
  // giving 0x03.
  EXPECT_EQ(byte(85, 0x81, 9), 0x03);  // ROLB by 9 & 7
  EXPECT_EQ(byte(87, 0x81, 1), 0x02);  // SHLB
  EXPECT_EQ(byte(100, 0x0F, 0x3C), 0x0C);
  auto word = [&](uint16_t fn, uint16_t a, uint16_t b) {
    set16(2, a);
    set16(3, b);
    call(fn, {1, 2, 3});
    return v16(1);
  };
  EXPECT_EQ(word(81, 0x8001, 17), 0x0003);  // ROLW by 17 rotates by 1
  // The sign bit is copied into all 15 vacated places; with the option below, the same shift
  // leaves just bit 0.
  EXPECT_EQ(word(84, 0x8000, 15), 0xFFFF);  // SHRW arithmetic
  setFlags2(0x200);
  EXPECT_EQ(word(84, 0x8000, 15), 0x0001);
  setFlags2(0);
  // NOTWORD has one input; the 0 merely fills the helper's second operand.
  EXPECT_EQ(word(99, 0x00FF, 0), 0xFF00);   // NOTWORD
  auto lint = [&](uint16_t fn, uint64_t a, uint64_t b) {
    setL(2, a);
    setL(3, b);
    call(fn, {1, 2, 3});
    return v64(1);
  };
  EXPECT_EQ(lint(206, 0x8000000000000001ull, 0x1'00000001ull), 3u);  // ROL64: low 32 bits of the count
  EXPECT_EQ(lint(209, 0x8000000000000000ull, 63), ~0ull);          // SHR64 arithmetic
  EXPECT_EQ(lint(213, 0, 0), ~0ull);                               // NOT64
}

TEST_F(NumTest, BcdBytesWordsAndSingleBits) {
  // Function 78 packs decimal digits into nibbles, so 1234 becomes 0x1234 = 4660. Negative input
  // gives 0, and of nine digits the lower eight remain. Function 79 goes the other way and gives 0
  // once a nibble exceeds 9, as in 0x1A.
  const struct {
    uint16_t fn;
    int32_t x, expect;
  } bcd[] = {{78, 1234, 4660}, {78, 0, 0},        {78, -5, 0}, {78, 987654321, static_cast<int32_t>(0x87654321u)},
             {79, 0x1A, 0},    {79, 0x0099, 99}, {79, -1, 0}, {79, 0x12345678, 12345678}};
  for (auto c : bcd) EXPECT_EQ(dint(c.fn, {c.x}), c.expect) << c.fn << " " << c.x;

  set16(2, 0xABCD);
  call(162, {1, 2});
  EXPECT_EQ(v8(1), 0xCD);  // LOBYTE
  call(163, {1, 2});
  EXPECT_EQ(v8(1), 0xAB);  // HIBYTE
  setD(2, 0x12345678);
  call(164, {1, 2});
  EXPECT_EQ(v16(1), 0x5678);  // LOWORD
  call(165, {1, 2});
  EXPECT_EQ(v16(1), 0x1234);  // HIWORD
  set8(2, 0xFF);
  set8(3, 0x80);
  call(166, {1, 2, 3});
  EXPECT_EQ(v16(1), 0xFF80);  // MAKEWORD
  set16(2, 0xFFFF);
  set16(3, 0x8000);
  call(167, {1, 2, 3});
  EXPECT_EQ(v32(1), 0xFFFF8000u);  // MAKEDWORD
  // TRUE is written as 5 to show that any nonzero byte counts as one bit; merging the raw values
  // would give 0x85 instead of 0x81.
  for (int i = 0; i < 8; ++i) set8(10 + i, i == 0 || i == 7 ? 5 : 0);
  call(168, {1, 10, 11, 12, 13, 14, 15, 16, 17});
  EXPECT_EQ(v8(1), 0x81);  // PACK8, the first BOOL is bit 0

  // The type code decides which width index 2 refers to, so the caller writes variable 2 in the
  // matching area first. The bit number is always DINT 3.
  auto testbit = [&](uint16_t t, int32_t bit) {
    setD(3, bit);
    call(170, {1, t, 2, 3});
    return v8(1);
  };
  setD(2, INT32_MIN);
  EXPECT_EQ(testbit(T5C_DINT, 31), 1);
  EXPECT_EQ(testbit(T5C_DINT, 32), 0);
  EXPECT_EQ(testbit(T5C_DINT, -1), 0);
  setL(2, ~0ull);
  EXPECT_EQ(testbit(T5C_LINT, 0), 0);  // 64-bit types: always FALSE
  set16(2, 0x8000);
  EXPECT_EQ(testbit(T5C_INT, 15), 1);
  EXPECT_EQ(testbit(T5C_INT, 16), 0);
  EXPECT_EQ(testbit(18, 0), 0);

  // SETBIT: set or cleared; out of range and REAL copied unchanged.
  setD(2, 0x10);
  setD(3, 0);
  set8(4, 1);
  call(169, {1, T5C_DINT, 2, 3, 4});
  EXPECT_EQ(d(1), 0x11);
  set8(4, 0);
  setD(3, 4);
  call(169, {1, T5C_DINT, 2, 3, 4});
  EXPECT_EQ(d(1), 0);
  setD(3, 40);
  call(169, {1, T5C_DINT, 2, 3, 4});
  // The preceding call left 0 here, so 0x10 shows that the source was copied although bit 40 does
  // not exist.
  EXPECT_EQ(d(1), 0x10);
  setR(2, 1.5f);
  setD(3, 0);
  set8(4, 1);
  call(169, {1, T5C_REAL, 2, 3, 4});
  EXPECT_EQ(r(1), 1.5f);

  // SWAB.
  setD(2, 0x01020304);
  call(219, {1, T5C_DINT, 2});
  EXPECT_EQ(d(1), 0x04030201);
  // Of the types tried, DINT and UINT have their bytes reversed, while LINT and STRING come
  // through unchanged.
  setL(2, 0x0102030405060708ull);
  call(219, {1, T5C_LINT, 2});
  EXPECT_EQ(v64(1), 0x0102030405060708ull);
  set16(2, 0x1234);
  call(219, {1, T5C_UINT, 2});
  EXPECT_EQ(v16(1), 0x3412);
  setStr(S2, "text");
  call(219, {S1, T5C_STRING, S2});
  EXPECT_EQ(str(S1), "text");
}

TEST_F(NumTest, ByteStringShiftsAndBlockMoves) {
  // Loads the bytes, shifts them in place and reads them back. Indices 2, 3, 4 appear twice in the
  // operand list: first as the DINTs position, count and shifts, then as the BOOLs right, rotate
  // and bitIn. BOOL 1 reports whether the shift was done.
  auto mbshift = [&](std::vector<uint8_t> bytes, int32_t pos, int32_t count, int32_t shifts, bool right,
                     bool rotate, bool bitIn) {
    for (size_t i = 0; i < bytes.size(); ++i) set8(10 + i, bytes[i]);
    setD(2, pos);
    setD(3, count);
    setD(4, shifts);
    set8(2, right);
    set8(3, rotate);
    set8(4, bitIn);
    call(134, {1, T5C_USINT, 10, static_cast<uint16_t>(bytes.size()), 2, 3, 4, 2, 3, 4});
    std::vector<uint8_t> out;
    for (size_t i = 0; i < bytes.size(); ++i) out.push_back(v8(10 + i));
    return out;
  };
  using V = std::vector<uint8_t>;
  // The first byte is the most significant: 0x8001 shifted left gives 0x0002, and with rotation
  // the lost top bit returns as 0x0003.
  EXPECT_EQ(mbshift({0x80, 0x01}, 0, 2, 1, false, false, false), (V{0x00, 0x02}));
  EXPECT_EQ(v8(1), 1);
  EXPECT_EQ(mbshift({0x80, 0x01}, 0, 2, 1, false, true, false), (V{0x00, 0x03}));
  EXPECT_EQ(mbshift({0x80, 0x01}, 0, 2, 1, true, false, true), (V{0xC0, 0x00}));
  // Position 1 leaves the first byte alone; 0x8001 rotated right becomes 0xC000.
  EXPECT_EQ(mbshift({0x01, 0x80, 0x01}, 1, 2, 1, true, true, false), (V{0x01, 0xC0, 0x00}));
  EXPECT_EQ(mbshift({0x12, 0x34}, 0, 2, 8, false, true, false), (V{0x34, 0x12}));
  // A refused call must leave the bytes as they were and set BOOL 1 to 0. In the last case -2 + 4
  // wraps to 2, which equals the array length, so a range check on the 32-bit sum alone would let
  // it through.
  const struct {
    const char* what;
    int32_t pos, count, shifts;
  } refused[] = {{"no bytes", 0, 0, 1}, {"past the array", 1, 2, 1}, {"256 shifts", 0, 2, 256},
                 {"negative position", -1, 2, 1}, {"position + bytes wrapping 32 bits", -2, 4, 1}};
  for (auto c : refused) {
    EXPECT_EQ(mbshift({0x80, 0x01}, c.pos, c.count, c.shifts, false, false, true), (V{0x80, 0x01})) << c.what;
    EXPECT_EQ(v8(1), 0) << c.what;
  }
  // INT elements: the position counts elements, the length bytes.
  set16(10, 0x0180);
  setD(2, 0);
  setD(3, 2);
  setD(4, 1);
  set8(2, 0);
  set8(3, 0);
  set8(4, 0);
  call(134, {1, T5C_INT, 10, 1, 2, 3, 4, 2, 3, 4});
  EXPECT_EQ(v16(10), 0x0200);  // memory order 80 01 -> 00 02
  call(134, {1, T5C_REAL, 10, 1, 2, 3, 4, 2, 3, 4});
  EXPECT_EQ(v8(1), 0);

  // Refills six DINTs with 100 to 105 before each move. Source and destination both start at index
  // 10 here, so the ranges can overlap.
  auto moveblock = [&](int32_t sp, int32_t dp, int32_t count, uint16_t ns, uint16_t nd, uint16_t dst) {
    for (int i = 0; i < 6; ++i) setD(10 + i, 100 + i);
    setD(2, sp);
    setD(3, dp);
    setD(4, count);
    call(95, {1, T5C_DINT, 10, ns, dst, nd, 2, 3, 4});
    std::vector<int32_t> out;
    for (int i = 0; i < 6; ++i) out.push_back(d(10 + i));
    return out;
  };
  using I = std::vector<int32_t>;
  // Copying upward one element at a time would reread what it had just written and give 100 five
  // times.
  EXPECT_EQ(moveblock(0, 1, 4, 6, 6, 10), (I{100, 100, 101, 102, 103, 105}));  // no smearing
  EXPECT_EQ(v8(1), 1);
  EXPECT_EQ(moveblock(2, 0, 3, 6, 6, 10), (I{102, 103, 104, 103, 104, 105}));
  EXPECT_EQ(moveblock(0, 0, 0, 6, 6, 10), (I{100, 101, 102, 103, 104, 105}));
  EXPECT_EQ(v8(1), 0);
  EXPECT_EQ(moveblock(-2, 0, 4, 6, 6, 10), (I{100, 101, 102, 103, 104, 105}));  // wraps 32 bits
  EXPECT_EQ(v8(1), 0);
  // The whole declared destination is checked, so 40 elements are refused although just two would
  // be written.
  EXPECT_EQ(moveblock(0, 0, 2, 6, 40, 10), (I{100, 101, 102, 103, 104, 105}));  // destination past the area
  EXPECT_EQ(v8(1), 0);
  // STRING is not moved.
  setD(4, 1);
  call(95, {1, T5C_STRING, 1, 2, 2, 2, 2, 3, 4});
  EXPECT_EQ(v8(1), 0);

  // The declared length comes back as given, with no area check: 42 elements from index 10 reach
  // further than the 40 refused above.
  call(161, {1, T5C_DINT, 10, 42});  // COUNTOF
  EXPECT_EQ(d(1), 42);
}

}  // namespace
