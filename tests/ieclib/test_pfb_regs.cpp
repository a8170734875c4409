// The controller's register-style custom blocks: type-generic maths and
// LIM, scaling, bits of INT arrays, register counters, array moves, string
// and number-text blocks, schedules and angles, called through their rows.
#include <gtest/gtest.h>

#include <cstring>

#include "core/regs/plc_reg.h"
#include "ieclib/blocks/t5_pfbmath.h"
#include "pfb_fixture.h"

namespace {

using namespace lib;
using namespace pfb;

// Calls the register blocks by row name and compares what they leave in the registers with worked
// results. A test puts inputs into numbered registers, passes those numbers to fn as operands and
// reads the outputs back through the typed accessors. Blocks that serve several types take a type
// code as first operand, which decides the registers the later numbers refer to; an array's number
// is followed by its declared count. SetUp starts the library before each test. Several tests
// preset an output to the wrong value, so that a block which does not write it fails.
class PfbRegs : public PfbTest {
 protected:
  void SetUp() override {
    PfbTest::SetUp();
    startLib();
  }
  // The cast keeps the bit pattern: -5 is stored as 65531 and i16 reads it back as -5.
  void ints(uint32_t first, std::vector<int16_t> v) {
    for (size_t k = 0; k < v.size(); ++k) set16(first + k, static_cast<uint16_t>(v[k]));
  }
  // Callers read past the elements a block may touch, so a write beyond the end shows up in the
  // comparison.
  std::vector<int16_t> read(uint32_t first, uint32_t n) {
    std::vector<int16_t> v;
    for (uint32_t k = 0; k < n; ++k) v.push_back(i16(first + k));
    return v;
  }
};

TEST_F(PfbRegs, TypeGenericMathsByTypeCode) {
  // INT 1 = 1, INT 2 = N 1: ROR gives 0x8000.
  ints(1, {1, 1, 0, -5, 0});
  fn("ROR", {T5C_INT, 1, 2, 3});
  EXPECT_EQ(i16(3), -32768);
  fn("ABS", {T5C_INT, 4, 5});
  EXPECT_EQ(i16(5), 5);
  // 65531 has the bits of -5, which as INT became 5 above; as UINT it is positive already and must
  // come back unchanged.
  set16(6, 65531);
  fn("ABS", {T5C_UINT, 6, 7});
  EXPECT_EQ(v16(7), 65531);
  // The remainder takes the sign of the dividend: -7 = -2 * 3 - 1 gives -1. A zero divisor gives
  // 0, which replaces the -1 still in DINT 4.
  setD(1, -7), setD(2, 3), setD(3, 0);
  fn("MOD", {T5C_DINT, 1, 2, 4});
  EXPECT_EQ(d(4), -1);
  fn("MOD", {T5C_DINT, 1, 3, 4});
  EXPECT_EQ(d(4), 0);
  set8(1, 1), set8(2, 1);
  fn("XOR_MASK", {T5C_BOOL, 1, 2, 3});
  EXPECT_EQ(v8(3), 1) << "B is not applied to BOOL";
  // 0x81 shifted by 1 is 0x102, of which the byte keeps 0x02. A shift by 8, the full width, leaves
  // 0.
  set8(4, 0x81), set8(5, 1), set8(6, 8);
  fn("SHL", {T5C_USINT, 4, 5, 7});
  EXPECT_EQ(v8(7), 0x02);
  fn("SHL", {T5C_USINT, 4, 6, 7});
  EXPECT_EQ(v8(7), 0);
  // The root of a negative number is 0 for both types, so a REAL result does not become NaN.
  setD(5, -4);
  fn("SQRT", {T5C_DINT, 5, 6});
  EXPECT_EQ(d(6), 0);
  setR(7, -4.0f);
  fn("SQRT", {T5C_REAL, 7, 8});
  EXPECT_EQ(r(8), 0.0f);
  setStr(S1, "AB"), setStr(S2, "XYZ");
  set8(8, 1);
  fn("SEL", {T5C_STRING, 8, S1, S2, S3});
  EXPECT_EQ(str(S3), "XYZ");
  // The quotient of INT32_MIN and -1 would be 2147483648, one more than a DINT holds, so a plain
  // C++ remainder is undefined for this pair.
  setD(9, INT32_MIN), setD(10, -1);
  fn("MOD", {T5C_DINT, 9, 10, 11});
  EXPECT_EQ(d(11), 0) << "no overflow trap";
}

TEST_F(PfbRegs, LimTakesInvertedRangesAndARealMargin) {
  // With lo above hi the test turns round: for 10 and 5, 7 lies between them and fails while 3
  // lies outside and passes. REAL limits have some slack, as 9.5 passes a lower limit of 10 but
  // 8.9 does not; the DINT -6 gets none below -5.
  struct {
    uint16_t type;
    double lo, x, hi;
    bool q;
  } cases[] = {{T5C_UDINT, 5, 10, 10, true}, {T5C_UDINT, 10, 7, 5, false}, {T5C_UDINT, 10, 3, 5, true},
               {T5C_REAL, 10, 9.5, 20, true}, {T5C_REAL, 10, 8.9, 20, false}, {T5C_DINT, -5, -6, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.lo << " " << c.x << " " << c.hi);
    for (uint32_t k = 0; k < 3; ++k) {
      double v = k == 0 ? c.lo : k == 1 ? c.x : c.hi;
      if (c.type == T5C_REAL) setR(1 + k, static_cast<float>(v));
      else setD(1 + k, static_cast<int32_t>(v));
    }
    // Q starts as the opposite of the expected answer, so an unwritten Q cannot pass.
    set8(1, !c.q);
    fn("LIM", {c.type, 1, 2, 3, 1});
    EXPECT_EQ(v8(1), c.q);
  }
}

TEST_F(PfbRegs, ScaleIntTakesAZeroSpanAsOne) {
  // 50 of 0..100 mapped to 0..1000 is 50 * 1000 / 100 = 500.
  ints(1, {50, 0, 100, 0, 1000});
  fn("SCALEINT", {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(i16(6), 500);
  // Both input limits are 0, so the divisor is taken as 1: 3 * 10 / 1 = 30. The result is not cut
  // to the upper output limit of 10.
  ints(1, {3, 0, 0, 0, 10});
  fn("SCALEINT", {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(i16(6), 30);
  setR(1, 5), setR(2, 0), setR(3, 10), setR(4, 0), setR(5, 100);
  fn("SCALEREAL", {1, 2, 3, 4, 5, 6});
  EXPECT_FLOAT_EQ(r(6), 50.0f);
}

// ARR is INT 10, 11 (declared 2); SIZE INT 1, BITNO INT 2.
TEST_F(PfbRegs, BitBlocksStayInsideTheArray) {
  // BITNO counts from 1 across the array: 16 is the top bit of the first INT (-32768) and 17 the
  // lowest bit of the second. Numbers below 1, a negative SIZE and a bit beyond the declared count
  // give false and leave the array alone, even where SIZE alone would allow the bit.
  struct {
    const char* block;
    int16_t size, bitno;
    uint16_t declared;
    bool q;
    std::vector<int16_t> arr;
  } cases[] = {
      {"BITSET", 4, 17, 2, true, {0, 1}},    {"BITSET", 4, 16, 2, true, {-32768, 0}},
      {"BITTEST", 1, 9, 2, false, {0, 0}},   {"BITSET", 4, 0, 2, false, {0, 0}},
      {"BITSET", 4, -3, 2, false, {0, 0}},   {"BITSET", 4, 17, 1, false, {0, 0}},
      {"BITCLEAR", 4, 1, 2, true, {0, 0}},   {"BITSET", -1, 1, 2, false, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.block << " SIZE " << c.size << " BITNO " << c.bitno);
    ints(10, {0, 0});
    // BITCLEAR needs a bit that is set, or the expected zeros would be there without any work
    // done.
    if (std::strcmp(c.block, "BITCLEAR") == 0) ints(10, {1, 0});
    ints(1, {c.size, c.bitno});
    set8(1, 1);
    fn(c.block, {10, c.declared, 1, 2, 1});
    EXPECT_EQ(v8(1), c.q);
    // Both INTs are compared even when only one is declared, which catches a write of bit 17 into
    // the undeclared one.
    EXPECT_EQ(read(10, 2), c.arr);
  }
  // Value 2 is the second bit of the second INT: 16 + 2 = 18.
  ints(10, {0, 2});
  ints(1, {4, 18});
  fn("BITTEST", {10, 2, 1, 2, 1});
  EXPECT_EQ(v8(1), 1);
}

TEST_F(PfbRegs, RegisterCountersCountEveryCallWhileTrue) {
  Inst ctu = make(&t5pfb::CTU);
  EXPECT_EQ(ctu.data.size(), 2u + 8);
  set8(1, 1), set8(2, 0), set16(1, 3);
  // The input stays true and is not edge-triggered, so each call counts until the preset 3 is
  // reached; the last two calls change nothing.
  for (int k = 0; k < 5; ++k) run(ctu, {1, 2, 1, 3, 2});
  EXPECT_EQ(i16(2), 3);
  EXPECT_EQ(v8(3), 1);
  // Reset wins over the count input, which is still true.
  set8(2, 1);
  run(ctu, {1, 2, 1, 3, 2});
  EXPECT_EQ(i16(2), 0);
  EXPECT_EQ(v8(3), 0);
  Inst ctd = make(&t5pfb::CTD);
  set8(2, 1);
  run(ctd, {1, 2, 1, 3, 2});  // load 3
  set8(2, 0);
  // From 3 the calls give 2, 1, 0 and 0: the count stops at zero, where Q is true.
  for (int k = 0; k < 4; ++k) run(ctd, {1, 2, 1, 3, 2});
  EXPECT_EQ(i16(2), 0);
  EXPECT_EQ(v8(3), 1);
}

// Arrays at INT 10.. and DINT 10..; counts and SHIFTS in INT 1, LEN DINT 1,
// DIR BOOL 1, FILLIN and OUTV INT 2, 3.
TEST_F(PfbRegs, ShiftsAndRotationsKeepToLenAndTheDeclaredCount) {
  // OUTV is the last element pushed out: two shifts up drop 4, then 3. Seven shifts of four
  // elements stop after four, so OUTV is 1 and not the fill value 9. Rotations wrap, 5 of 4 being
  // the same as 1, and a negative SHIFTS or LEN changes nothing. LEN is cut to the declared count,
  // and the fifth element stands guard behind it.
  struct {
    const char* block;
    int16_t shifts;
    int32_t len;
    uint16_t declared;
    bool up;
    std::vector<int16_t> arr;
    int16_t outv;
  } cases[] = {
      {"MULTISHIFT", 1, 4, 4, true, {9, 1, 2, 3, 5}, 4},  {"MULTISHIFT", 1, 4, 4, false, {2, 3, 4, 9, 5}, 1},
      {"MULTISHIFT", 2, 9, 4, true, {9, 9, 1, 2, 5}, 3},  {"MULTISHIFT", 7, 4, 4, true, {9, 9, 9, 9, 5}, 1},
      {"MULTIROT", 1, 4, 4, true, {4, 1, 2, 3, 5}, 0},    {"MULTIROT", 5, 4, 4, true, {4, 1, 2, 3, 5}, 0},
      {"MULTIROT", 1, 4, 4, false, {2, 3, 4, 1, 5}, 0},   {"MULTIROT", -1, 4, 4, true, {1, 2, 3, 4, 5}, 0},
      {"MULTIROT", 1, 40, 3, true, {3, 1, 2, 4, 5}, 0},   {"MULTIROT", 1, -2, 4, true, {1, 2, 3, 4, 5}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.block << " SHIFTS " << c.shifts << " LEN " << c.len);
    ints(10, {1, 2, 3, 4, 5});
    // OUTV starts at 0 and has to stay so for MULTIROT, which has no such operand.
    ints(1, {c.shifts, 9, 0});
    setD(1, c.len);
    set8(1, c.up);
    if (std::strcmp(c.block, "MULTISHIFT") == 0) fn(c.block, {T5C_INT, 1, 10, c.declared, 1, 1, 2, 3});
    else fn(c.block, {T5C_INT, 1, 10, c.declared, 1, 1});
    EXPECT_EQ(read(10, 5), c.arr);
    EXPECT_EQ(i16(3), c.outv);
  }
}

TEST_F(PfbRegs, FillAndMoveKeepToTheDeclaredCounts) {
  ints(1, {1, 2});
  // The INT value 1 fills both halves of each DINT: 1 * 65536 + 1 = 65537. N is 2, so DINT 12
  // stays 0.
  fn("FILL", {T5C_DINT, 1, 10, 8, 2});
  EXPECT_EQ(d(10), 65537);
  EXPECT_EQ(d(11), 65537);
  EXPECT_EQ(d(12), 0);
  ints(1, {-1, 9});
  fn("FILL", {T5C_INT, 1, 10, 3, 2});
  EXPECT_EQ(read(10, 4), (std::vector<int16_t>{-1, -1, -1, 0})) << "N 9 cut to 3 declared";
  ints(20, {5, 6, 7, 8});
  ints(1, {4});
  // Four elements are asked for but the target declares two, so the third stays 0.
  fn("MVB", {T5C_INT, 20, 4, 24, 2, 1});
  EXPECT_EQ(read(24, 3), (std::vector<int16_t>{5, 6, 0}));
  setR(20, 1.5f);
  fn("MVB", {T5C_REAL, 20, 4, 24, 4, 1});
  EXPECT_EQ(d(24), 0) << "REAL is not moved";
  ints(1, {-4});
  fn("FILL", {T5C_INT, 2, 10, 4, 1});
  EXPECT_EQ(i16(10), -1) << "a negative N fills nothing";
}

// DST USINT 10.. (declared 12), DEC INT 1, WIDTH INT 2, PAD BOOL 1, OK BOOL 2.
TEST_F(PfbRegs, NumbersAsFixedFormatText) {
  // DEC places the point and WIDTH counts every character, point and sign included. The zero
  // before the point is given up when there is no room: 5 with DEC 3 is ".005" in width 4. Too
  // many digits are cut at the end with OK false, while a WIDTH above the declared 12 or a
  // negative DEC leaves the old text. Without PAD only the REAL block fills up with spaces.
  struct {
    const char* block;
    double value;
    int16_t dec, width;
    bool pad;
    const char* text;
    bool ok;
  } cases[] = {
      {"INTTOASCII", 1234, 2, 6, true, "012.34", true},    {"INTTOASCII", 1234, 2, 6, false, "12.34", true},
      {"INTTOASCII", 5, 3, 4, false, ".005", true},        {"INTTOASCII", 12, 4, 8, false, "0.0012", true},
      {"DINTTOASCII", 123456, 0, 4, false, "1234", false}, {"REALTOASCII", 3.14159, 2, 6, false, "  3.14", true},
      {"REALTOASCII", 2.5, 1, 5, true, "002.5", true},     {"INTTOASCII", 7, 0, 40, true, "unchanged", false},
      {"INTTOASCII", 7, -1, 3, true, "unchanged", false},  {"DINTTOASCII", 1, 0, 20, true, "unchanged", false},
      {"DINTTOASCII", -2147483648.0, 0, 11, false, "-2147483648", true},
      // A minus sign stays in front of the point, the fraction's zeros and the padding.
      {"INTTOASCII", -5, 3, 8, false, "-0.005", true},     {"INTTOASCII", -5, 3, 5, false, "-.005", true},
      {"INTTOASCII", -12, 1, 6, true, "-001.2", true},     {"DINTTOASCII", -5, 0, 4, true, "-005", true},
      {"REALTOASCII", -2.5, 1, 6, true, "-002.5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.block << " " << c.value << " DEC " << c.dec << " WIDTH " << c.width);
    text8(10, "unchanged");
    if (c.block[0] == 'I') set16(3, static_cast<uint16_t>(c.value));
    else if (c.block[0] == 'D') setD(3, static_cast<int32_t>(c.value));
    else setR(3, static_cast<float>(c.value));
    ints(1, {c.dec, c.width});
    set8(1, c.pad), set8(2, !c.ok);
    fn(c.block, {3, 10, 12, 1, 2, 1, 2});
    EXPECT_EQ(bytes(10), c.text);
    EXPECT_EQ(v8(2), c.ok);
  }
}

TEST_F(PfbRegs, StringBlocks) {
  setStr(S1, "HELLO"), setStr(S2, "J");
  setD(1, 1), setD(2, 0);
  fn("STRINGREPLACE", {S1, S2, 1, 2, S3});
  EXPECT_EQ(str(S3), "JELLO");
  setStr(S2, "ABC");
  text8(10, "AB");
  // A text that is only the beginning of the other is not equal.
  fn("CMPSTRINGCONST", {10, 4, S2, 1});
  EXPECT_EQ(v8(1), 0);
  text8(10, "ABC");
  fn("CMPSTRINGCONST", {10, 4, S2, 1});
  EXPECT_EQ(v8(1), 1);
  // SETSTRING keeps to DST's declared count.
  std::memset(&v8(10), '.', 8);
  setStr(S1, "HELLO");
  // Three bytes are copied and no NUL is added; the dots behind them show that nothing else was
  // written. OK is true although the text was cut.
  fn("SETSTRING", {S1, 10, 3, 2});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&v8(10)), 5), "HEL..");
  EXPECT_EQ(v8(2), 1);
  // A text without NUL inside its declared count ends there.
  fn("STRINGLENA", {10, 6, 4});
  EXPECT_EQ(i16(4), 6);
  // Conversion stops at the first character that is no digit, and a number too large for a DINT is
  // held at its maximum.
  text8(10, "-12x");
  fn("ASCIITOINT", {10, 8, 5});
  EXPECT_EQ(i16(5), -12);
  text8(10, "99999999999");
  fn("ASCIITODINT", {10, 12, 5});
  EXPECT_EQ(d(5), INT32_MAX);
  text8(10, "AB"), text8(20, "AC");
  // Only the first byte is compared, so AB and AC count as equal.
  set16(6, 1);
  fn("CMPSTRINGVAR", {10, 4, 20, 4, 6, 3});
  EXPECT_EQ(v8(3), 1);
  set16(6, 9);
  fn("CMPSTRINGVAR", {10, 4, 20, 4, 6, 3});
  EXPECT_EQ(v8(3), 0) << "more bytes asked for than declared";
}

TEST_F(PfbRegs, SchedulesReadTheClockRegisters) {
  auto at = [](uint16_t h, uint16_t m) {
    SysReg(45) = m;
    SysReg(46) = h;
  };
  // 22:00 to 6:00 runs over midnight, so a time matches after the start or before the end; the end
  // minute itself is outside.
  ints(1, {22, 0, 6, 0});
  const std::pair<std::pair<uint16_t, uint16_t>, bool> cases[] = {
      {{23, 30}, true}, {{5, 59}, true}, {{6, 0}, false}, {{12, 0}, false}};
  for (const auto& [hm, q] : cases) {
    at(hm.first, hm.second);
    fn("TIMEOFDAY", {1, 2, 3, 4, 1});
    EXPECT_EQ(v8(1), q) << hm.first << ":" << hm.second;
  }
  ints(1, {24, 0, 6, 0});
  at(23, 30);
  fn("TIMEOFDAY", {1, 2, 3, 4, 1});
  EXPECT_EQ(v8(1), 0);
  SysReg(49) = 2025;
  // Both years share one DINT, the end year 2030 in the high word and the start year 2020 in the
  // low word; 2025 lies between them.
  setD(1, 2030 * 65536 + 2020);
  fn("STARTENDYEAR", {1, 2});
  EXPECT_EQ(v8(2), 1);
  SysReg(50) = 7;
  set16(5, 0x41);
  fn("DAYSOFWEEK", {5, 3});
  EXPECT_EQ(v8(3), 1);
  setR(1, 180.0f);
  fn("DEGTORAD", {1, 2});
  EXPECT_EQ(r(2), 3.1415927f);
  fn("RADTODEG", {2, 3});
  EXPECT_NEAR(r(3), 180.0f, 1e-4);
}

TEST_F(PfbRegs, SunPositionAtNoon) {
  // 21 June 2024, 12:00 UT at latitude 0, longitude 0: the sun stands about
  // 23.4 degrees from the zenith, to the north.
  ints(1, {2024, 6, 21, 12, 0, 0});
  setLR(1, 0.0), setLR(2, 0.0);
  fn("SUNPOS", {1, 2, 3, 4, 5, 6, 1, 2, 3, 4});
  EXPECT_NEAR(lr(4), 23.4, 0.3);
  // North is where the azimuth wraps, so a small deviation reads as just above 0 or just below
  // 360.
  EXPECT_TRUE(lr(3) < 5 || lr(3) > 355) << lr(3);
}

}  // namespace
