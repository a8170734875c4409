// Field formatters and editors on bare descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "data/fld.h"
#include "data/pgm_sections.h"
#include "hmi/pgm.h"
#include "support/devroot.h"
#include "support/run_cmd.h"

namespace {

// Runs the field formatters and editors on one hand-filled descriptor and checks the text they
// leave in its buffer, the state they keep in it or the value they hand out. A test describes the
// field with field() and then calls an Update function; a last argument of 1 opens an edit, and
// the matching Edit function takes keys until Enter. Cases within a test share d and buf, and
// field() resets just the six members it is given, so text pointer, table, noData and wide carry
// over from case to case.
class FldTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    FLD_Init();
    std::memset(&d, 0, sizeof d);
    // Nonzero filler, so text() ends at the right place only if the formatter wrote its own
    // terminator.
    std::memset(buf, 0x55, sizeof buf);
    d.text = buf;
    // Half of what buf holds: the formatters must keep to the size they are told, not to the real
    // array.
    d.textSize = 64;
  }
  // Limits are raw 32-bit patterns. Signed fields pass a cast negative number and real fields pass
  // fbits(), so the same min and max serve each type.
  FldDesc& field(uint8_t type, uint8_t len, uint8_t decimals = 0, uint32_t min = 0, uint32_t max = 0xFFFFFFFFu,
                 uint8_t flags = 0) {
    d.type = type;
    d.len = len;
    d.decimals = decimals;
    d.min = min;
    d.max = max;
    d.flags = flags;
    return d;
  }
  // Reads through d.text, not buf, because some tests point the descriptor at a buffer of their
  // own.
  std::string text() const { return std::string(d.text); }
  // Real values and limits travel as uint32_t. memcpy takes the bits unchanged, where a cast would
  // convert the number: 1.0f becomes 0x3F800000, not 1.
  static uint32_t fbits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
  }
  // Feeds keys to the number editor; returns the last result.
  int num(std::initializer_list<uint8_t> keys, uint32_t* out = nullptr) {
    // Receives a committed value the caller did not ask for; such callers look at d.editValue
    // instead.
    uint32_t dummy = 0xDEADBEEF;
    int r = 0;
    for (uint8_t k : keys) r = FLD_NumEdit(&d, out ? out : &dummy, k);
    return r;
  }
  static uint8_t dg(int n) { return static_cast<uint8_t>(FLDK_DIGIT0 + n); }
  FldDesc d;
  char buf[128];
};

TEST_F(FldTest, NumberDisplayFills) {
  // The fill character names the reason: '+' too many digits for len, '<' below min, '>' above
  // max. The sign does not count in len, so -123 fits three digits and -1000 does not. Decimals do
  // count: 5 with two decimals is ".05" at len 2 and "0.05" at len 4. The last row needs care in
  // the formatter, since the magnitude 2147483648 does not fit a signed 32-bit integer.
  struct Case {
    uint8_t type, len, dec;
    uint32_t min, max;
    uint8_t flags;
    uint32_t v;
    const char* want;
  } cases[] = {
      {FLD_UNSIGNED, 4, 0, 0, 99999, 0, 9999, "9999"},
      {FLD_UNSIGNED, 4, 0, 0, 99999, 0, 10000, "++++"},
      {FLD_SIGNED, 3, 0, static_cast<uint32_t>(-5000), 5000, 0, static_cast<uint32_t>(-123), "-123"},
      {FLD_SIGNED, 3, 0, static_cast<uint32_t>(-5000), 5000, 0, static_cast<uint32_t>(-1000), "+++"},
      {FLD_UNSIGNED, 2, 2, 0, 100, 0, 5, ".05"},
      {FLD_UNSIGNED, 4, 2, 0, 100, 0, 5, "0.05"},
      {FLD_UNSIGNED, 4, 2, 0, 100, FLDF_LEADING_ZEROS, 5, "00.05"},
      {FLD_UNSIGNED, 4, 0, 10, 100, 0, 5, "<<<<"},
      {FLD_UNSIGNED, 4, 0, 10, 100, 0, 500, ">>>>"},
      {FLD_SIGNED, 4, 0, static_cast<uint32_t>(-10), 10, 0, static_cast<uint32_t>(-11), "<<<<"},
      {FLD_HEX, 4, 0, 0, 0xFFFF, 0, 0xBEEF, "BEEF"},
      {FLD_BINARY, 4, 0, 0, 15, FLDF_LEADING_ZEROS, 5, "0101"},
      {FLD_PASSWORD, 4, 0, 0, 9999, 0, 1234, "****"},
      {FLD_SIGNED, 10, 0, 0x80000000u, 0x7FFFFFFF, 0, 0x80000000u, "-2147483648"},
  };
  for (const Case& c : cases) {
    field(c.type, c.len, c.dec, c.min, c.max, c.flags);
    FLD_NumUpdate(&d, c.v, 0);
    EXPECT_EQ(text(), c.want) << "type " << int(c.type) << " value " << c.v;
  }
  // Limits are not applied while editing.
  field(FLD_UNSIGNED, 4, 0, 10, 100);
  // Typing has to pass through values outside the limits, so 500 stays visible although max is
  // 100. An open edit also pads to the full len.
  FLD_NumUpdate(&d, 500, 1);
  EXPECT_EQ(text(), "0500");
  // No data, when the program asks for it.
  field(FLD_UNSIGNED, 4, 0, 0, 100);
  d.noData = FLDN_NO_DATA;
  FLD_NumUpdate(&d, 5, 0);
  EXPECT_EQ(text(), "5") << "program does not ask: digits";
  PGM_bShowAsterixForNodata = 1;
  FLD_NumUpdate(&d, 5, 0);
  EXPECT_EQ(text(), "****");
}

TEST_F(FldTest, RealDisplayFills) {
  // For reals, len counts the digits before the point only. With len 0, 0.5 drops its zero, and
  // 1.5 has no room for the 1, giving three fills: no digits, the point and two decimals. -12.25
  // is exact in binary, so one decimal is a true tie and rounds to the even digit, "-12.2".
  struct Case {
    uint8_t type, len, dec, flags;
    float v;
    const char* want;
  } cases[] = {
      {FLD_REAL, 0, 2, 0, 0.5f, ".50"},  {FLD_REAL, 0, 2, 0, -0.5f, "-.50"},
      {FLD_REAL, 0, 2, 0, 1.5f, "+++"},  {FLD_REAL, 3, 2, FLDF_LEADING_ZEROS, 1.5f, "001.50"},
      {FLD_REAL, 3, 1, 0, -12.25f, "-12.2"}, {FLD_REAL_EXP, 1, 2, 0, 1234.5f, "1.23E+03"},
      {FLD_REAL, 2, 0, 0, 99.0f, "99"},
      // Negative zero (typed "-0", or written by a peer) shows its sign in
      // the width a negative value has.
      {FLD_REAL, 1, 2, 0, -0.0f, "-0.00"}, {FLD_REAL, 0, 2, 0, -0.0f, "-.00"},
  };
  for (const Case& c : cases) {
    // Limits far beyond the values, so a fill can come only from the field's width.
    field(c.type, c.len, c.dec, fbits(-1e30f), fbits(1e30f), c.flags);
    FLD_FloatUpdate(&d, fbits(c.v), 0);
    EXPECT_EQ(text(), c.want) << c.v;
  }
  field(FLD_REAL, 2, 1, fbits(-1e30f), fbits(1e30f));
  FLD_FloatUpdate(&d, 0x7FC00000u, 0);
  EXPECT_EQ(text(), "eeee") << "NaN";
  // Equal to max and so still inside the limits; the width check answers. The '+' and 'e' fills
  // count the point, 2 + 1 + 1 = 4, while the limit fill below is 3 long.
  FLD_FloatUpdate(&d, fbits(1e30f), 0);
  EXPECT_EQ(text(), "++++") << "too long for the field";
  field(FLD_REAL, 2, 1, fbits(0.0f), fbits(10.0f));
  FLD_FloatUpdate(&d, fbits(11.0f), 0);
  EXPECT_EQ(text(), ">>>");
}

// The real formatter against python3's % operator over a generated table.
TEST_F(FldTest, RealConversionsMatchPython) {
  std::vector<double> values;
  uint32_t seed = 12345;
  for (int i = 0; i < 300; ++i) {
    // A fixed seed with unsigned wraparound gives the same table on every run.
    seed = seed * 1103515245u + 12345u;
    // The remainder stays within 1999999 either way, so values stay within about 2006 and four
    // integer digits. No field below can overflow into a fill.
    double v = (static_cast<int32_t>(seed) % 2000000) / 997.0;
    if (i % 3 == 0) v = -v;
    if (i % 7 == 0) v *= 1e-4;
    values.push_back(v);
  }
  std::ostringstream script;
  // Seventeen significant digits bring a double back exactly, so both sides format the same
  // number.
  script.precision(17);
  script << "vals=[";
  for (double v : values) script << v << ",";
  script << "]\nfor v in vals:\n";
  // One format for each of the four descriptors below, in the same order; a change to one needs
  // the other changed too.
  script << " print('%.3f|%08.2f|%.4E|%.19f' % (v, v, v, v))\n";
  std::string out;
  ASSERT_EQ(RunCommand({"python3", "-c", script.str()}, &out), 0) << out;
  std::istringstream lines(out);
  for (double v : values) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::vector<std::string> want;
    std::stringstream ls(line);
    for (std::string part; std::getline(ls, part, '|');) want.push_back(part);
    // Must stop the test here, because want[0] to want[3] are indexed without a further check.
    ASSERT_EQ(want.size(), 4u);
    field(FLD_LREAL, 12, 3);
    LrealToStr(&d, v, 0);
    EXPECT_EQ(text(), want[0]);
    // Five digits, the point and two decimals make the 8 of %08.2f. In both, a minus sign takes
    // the place of one padding zero.
    field(FLD_LREAL, 5, 2);
    LrealToStr(&d, v, 1);
    EXPECT_EQ(text(), want[1]);
    field(FLD_REAL_EXP, 1, 4);
    LrealToStr(&d, v, 0);
    EXPECT_EQ(text(), want[2]);
    // Nineteen decimals go past the precision of a double, so the formatter must print the exact
    // binary value and not pad with zeros.
    field(FLD_LREAL, 20, 19);
    LrealToStr(&d, v, 0);
    EXPECT_EQ(text(), want[3]);
  }
}

// The web HMI's 40-byte buffer: fills and conversions never pass its end.
TEST_F(FldTest, LrealFillsStayInsideTheCallersBuffer) {
  // One byte more than textSize admits; small[40] is the guard that shows a write past the end.
  char small[41];
  std::memset(small, 0x55, sizeof small);
  field(FLD_LREAL, 20, 19);
  d.text = small;
  d.textSize = 40;
  // The full fill would be 20 + 1 + 19 = 40 characters, but the terminator needs a place in the 40
  // bytes, so 39 remain.
  LrealToStr(&d, -1e300, 0);
  EXPECT_EQ(std::string(small), std::string(39, '+'));
  EXPECT_EQ(small[40], 0x55);
  // Infinity gets the same 'e' fill as NaN, not the '+' of a number that is too long.
  LrealToStr(&d, 1.0 / 0.0, 0);
  EXPECT_EQ(std::string(small), std::string(39, 'e'));
  // A 32-bit real too long for its conversion buffer shows the '+' fill.
  field(FLD_REAL, 30, 10, fbits(-3e38f), fbits(3e38f));
  d.text = buf;
  d.textSize = 64;
  FLD_FloatUpdate(&d, fbits(3e38f), 0);
  EXPECT_EQ(text(), std::string(41, '+'));
}

TEST_F(FldTest, TimeDateAndTimerPatterns) {
  // Words run from the smallest unit up: second, minute, hour or day, month, year. Each item is
  // checked alone, so {0, 13, 1990} marks the month as above, day and year as below, and keeps the
  // separators. The year 2150 fails only where the pattern shows two digits.
  struct Case {
    uint8_t sel;
    uint16_t w[3];
    const char* want;
  } cases[] = {
      {0x21, {5, 7, 2024}, "07/05/2024"},  {0x10, {5, 7, 2150}, "07/05/>>"}, {0x20, {5, 7, 2150}, "07/05/2150"},
      {0x03, {0, 30, 0}, "12:30 AM"},      {0x04, {9, 5, 15}, "03:05:09 PM"}, {0x30, {1, 2, 2001}, "01-Feb-01"},
      {0x10, {0, 13, 1990}, ">>/<</<<"},  {0x02, {61, 1, 2}, "02:01:>>"},
  };
  for (const Case& c : cases) {
    field(FLD_TIME, 0, c.sel);
    FLD_TimeUpdate(&d, c.w, 0);
    EXPECT_EQ(text(), c.want) << std::hex << int(c.sel);
  }
  // The value is a count of the pattern's resolution: 599 tenths are 59.9 s, 3723004 ms are 1 h 2
  // min 3.004 s. The width of the leading item comes from max: 5999 s is 99:59, two digits, so
  // 6000 s (100:00) fills all items. Display drops the leading zero, editing keeps it.
  struct Timer {
    uint8_t sel;
    uint32_t max, v;
    int edit;
    const char* want;
  } timers[] = {
      {0x14, 0xFFFFFFFF, 599, 0, "0:59.9"},
      {0x01, 36000, 3723, 0, "1:02:03"},
      {0x01, 359999, 3723, 1, "01:02:03"},
      {0x00, 5999, 5999, 0, "99:59"},
      {0x39, 7200000, 3723004, 0, "1:02:03.004"},
      // A leading item past the digits its maximum gives.
      {0x00, 5999, 6000, 0, ">>:>>"},
      {0x05, 359999, 3600000, 0, ">>:>>:>>.>"},
  };
  for (const Timer& t : timers) {
    field(FLD_SECTIMER, 0, t.sel, 0, t.max);
    FLD_SecTimeUpdate(&d, t.v, t.edit);
    EXPECT_EQ(text(), t.want);
  }
}

TEST_F(FldTest, EnumerationIpAndBar) {
  // Enumeration table without texts: selection only (texts are program strings).
  uint8_t table[4 + 3 * 8] = {0};
  table[2] = 3;
  uint32_t values[3] = {10, 20, 30};
  for (int i = 0; i < 3; ++i) std::memcpy(table + 4 + 8 * i, &values[i], 4);
  field(FLD_ENUM, 8);
  d.table = table;
  // For an enumeration, editValue holds the index of the entry, not its value; Enter translates it
  // back, so index 0 delivers 10.
  FLD_EnumUpdate(&d, 15, 1);
  EXPECT_EQ(d.editValue, 1u) << "between two entries: the upper one";
  FLD_EnumUpdate(&d, 99, 1);
  EXPECT_EQ(d.editValue, 2u) << "above the last: the last";
  uint32_t out = 0;
  EXPECT_EQ(FLD_EnumEdit(&d, &out, FLDK_UP), FLDR_CHANGED);
  EXPECT_EQ(d.editValue, 0u) << "up from the third selects the first";
  EXPECT_EQ(FLD_EnumEdit(&d, &out, FLDK_ENTER), FLDR_COMMITTED);
  EXPECT_EQ(out, 10u);

  field(FLD_IP, 0);
  FLD_IPUpdate(&d, 0, 0);
  EXPECT_EQ(text(), "0.0.0.0");
  // The first octet is the high byte: C0, A8, 00, 0A. Editing pads each octet to three digits,
  // which gives every digit a fixed position.
  FLD_IPUpdate(&d, 0xC0A8000A, 0);
  EXPECT_EQ(text(), "192.168.0.10");
  FLD_IPUpdate(&d, 0xC0A8000A, 1);
  EXPECT_EQ(text(), "192.168.000.010");

  field(FLD_UNSIGNED, 3, 0, 0, 100);
  FLD_BarUpdate(&d, 50, 0);
  EXPECT_EQ(text(), std::string("\x0e\x0c ", 3)) << "7.5 steps of 15 round to 8: a full cell and 3/5";
  // An empty range leaves nothing to divide by. The value 9 above max gives blanks here, not the
  // '>' fill of a number.
  field(FLD_UNSIGNED, 2, 0, 5, 5);
  FLD_BarUpdate(&d, 9, 0);
  EXPECT_EQ(text(), "  ") << "max equal to min: empty";
}

TEST_F(FldTest, BuiltinEnumerationTexts) {
  const uint32_t values[] = {0, 5, 9};
  const char* texts[] = {"Off", "Standby", "Running"};
  uint8_t table[64];
  ASSERT_GT(FLD_BuiltinEnumTable(table, sizeof table, values, texts, 3), 0u);
  // Header and entries take 4 + 3 * 8 = 28 bytes and the letters alone 17 more, so 40 is too
  // small. The refused call must leave the first table intact, as it is used below.
  EXPECT_EQ(FLD_BuiltinEnumTable(table, 40, values, texts, 3), 0u) << "does not fit";
  field(FLD_ENUM, 4);
  d.table = table;
  d.wide = 1;  // built-in texts are 8-bit whatever the program uses
  FLD_EnumUpdate(&d, 3, 0);
  EXPECT_EQ(text(), "Stan") << "the upper entry, cut to len";
  EXPECT_EQ(d.wide, 0);
  FLD_EnumUpdate(&d, 100, 0);
  EXPECT_EQ(text(), "Runn");
  // Texts shorter than len are not padded, but the no-data stars fill all of it.
  d.len = 20;
  FLD_EnumUpdate(&d, 0, 0);
  EXPECT_EQ(text(), "Off");
  PGM_bShowAsterixForNodata = 1;
  d.noData = FLDN_NO_DATA;
  FLD_EnumUpdate(&d, 0, 0);
  EXPECT_EQ(text(), std::string(20, '*'));
}

TEST_F(FldTest, NumberEditorTyping) {
  field(FLD_UNSIGNED, 3, 0, 0, 999);
  FLD_NumUpdate(&d, 456, 1);
  uint32_t out = 0;
  EXPECT_EQ(num({dg(1)}), FLDR_CHANGED);
  EXPECT_EQ(d.editValue, 1u) << "the first digit replaces the value";
  num({dg(2), dg(3)});
  EXPECT_EQ(d.editValue, 123u);
  EXPECT_EQ(num({dg(4)}), FLDR_IGNORED) << "a 3-digit field refuses a fourth digit";
  EXPECT_EQ(num({FLDK_ENTER}, &out), FLDR_COMMITTED);
  EXPECT_EQ(out, 123u);

  // Hexadecimal multi-tap: 2, A, B in one position.
  field(FLD_HEX, 4, 0, 0, 0xFFFF);
  FLD_NumUpdate(&d, 0, 1);
  // Repeating the key changes the current digit instead of adding one; a different key closes the
  // position, so 1 then makes 0xB1.
  num({18});
  EXPECT_EQ(d.editValue, 2u);
  num({18});
  EXPECT_EQ(d.editValue, 0xAu);
  num({18});
  EXPECT_EQ(d.editValue, 0xBu);
  num({dg(1)});
  EXPECT_EQ(d.editValue, 0xB1u);

  // Up on a value below min jumps to min.
  field(FLD_UNSIGNED, 4, 0, 100, 200);
  // A plain step from 5 would give 6, still below min, so Up goes straight to 100.
  FLD_NumUpdate(&d, 5, 1);
  num({FLDK_UP});
  EXPECT_EQ(d.editValue, 100u);
  // Left moves the cursor from ones to tens, which makes each step 10. Of the two Downs that
  // follow, 110 to 100 is taken and 100 to 90 is not.
  num({FLDK_LEFT, FLDK_UP});
  EXPECT_EQ(d.editValue, 110u) << "cursor on the tens";
  num({FLDK_DOWN, FLDK_DOWN});
  EXPECT_EQ(d.editValue, 100u) << "below min refused";

  // Password: one star per digit typed; cursor keys dropped.
  field(FLD_PASSWORD, 4, 0, 0, 9999);
  FLD_NumUpdate(&d, 1234, 1);
  // The first digit replaces 1234, so the stars count 7 and 8 and not the old value.
  num({dg(7), dg(8)});
  EXPECT_EQ(text(), "**");
  EXPECT_EQ(num({FLDK_LEFT}), FLDR_IGNORED);

  // Signed with sign and out-of-range commit: the buffer stays untouched.
  field(FLD_SIGNED, 4, 0, static_cast<uint32_t>(-100), 100);
  FLD_NumUpdate(&d, 0, 1);
  num({dg(5), dg(0), FLDK_SIGN});
  EXPECT_EQ(static_cast<int32_t>(d.editValue), -50);
  // A marker: since the return code is the same for a refused value, only out and d.stored show
  // that nothing was written.
  out = 77;
  num({dg(0)});
  EXPECT_EQ(static_cast<int32_t>(d.editValue), -500);
  EXPECT_EQ(num({FLDK_ENTER}, &out), FLDR_COMMITTED) << "Enter answers 1 even out of range";
  EXPECT_EQ(out, 77u);
  EXPECT_EQ(d.stored, 0);
}

TEST_F(FldTest, NumberEditorThirtyTwoBitGuards) {
  struct Case {
    uint8_t type;
    int32_t start;  // typed as digits after the first
    int digit;
    bool accepted;
  } cases[] = {
      {FLD_SIGNED, 214748364, 7, true},   {FLD_SIGNED, 214748364, 8, false},
      {FLD_SIGNED, -214748364, 8, true},  {FLD_SIGNED, -214748364, 9, false},
      {FLD_UNSIGNED, 429496729, 5, true}, {FLD_UNSIGNED, 429496729, 6, false},
      {FLD_PASSWORD, 429496729, 6, false},
  };
  for (const Case& c : cases) {
    // The widest limits of the type and ten digits of room, so only the 32-bit guard can refuse
    // the tenth digit. The guard is not symmetric: 2147483647 is the top for signed, but
    // -2147483648 is allowed.
    field(c.type, 10, 0, c.type == FLD_SIGNED ? 0x80000000u : 0, c.type == FLD_SIGNED ? 0x7FFFFFFF : 0xFFFFFFFF);
    FLD_NumUpdate(&d, 0, 1);
    std::string digits = std::to_string(std::abs(static_cast<int64_t>(c.start)));
    for (char ch : digits) num({dg(ch - '0')});
    // The sign comes after the digits, so the last digit is appended to a number that is already
    // negative.
    if (c.start < 0) num({FLDK_SIGN});
    ASSERT_EQ(static_cast<int32_t>(d.editValue), c.start);
    int r = num({dg(c.digit)});
    EXPECT_EQ(r == FLDR_CHANGED, c.accepted) << c.start << " then " << c.digit;
  }
  // Keys of 56 and more never reach a number, real, IP or timer editor.
  for (uint8_t type : {FLD_UNSIGNED, FLD_REAL, FLD_IP, FLD_SECTIMER}) {
    field(type, 4, 1, 0, 0xFFFFFFFF);
    if (type == FLD_IP) FLD_IPUpdate(&d, 0, 1);
    else if (type == FLD_SECTIMER) FLD_SecTimeUpdate(&d, 0, 1);
    else FLD_NumUpdate(&d, 0, 1);
    uint32_t v = 0;
    // An int counter, because a uint8_t would wrap to 0 after 255 and the loop would not end.
    for (int k = FLD_FILTER_KEYS; k < 256; ++k) {
      uint8_t key = static_cast<uint8_t>(k);
      int r = type == FLD_REAL ? FLD_FloatEdit(&d, &v, key)
              : type == FLD_IP ? FLD_IPEdit(&d, &v, key)
              : type == FLD_SECTIMER ? FLD_SecTimeEdit(&d, &v, key)
                                     : FLD_NumEdit(&d, &v, key);
      EXPECT_EQ(r, FLDR_IGNORED) << "type " << int(type) << " key " << k;
    }
  }
}

TEST_F(FldTest, RealIpAndTimerEditors) {
  field(FLD_REAL, 3, 2, fbits(-1000.f), fbits(1000.f));
  FLD_FloatUpdate(&d, fbits(1.f), 1);
  uint32_t bits = 0;
  for (uint8_t k : {dg(1), dg(2), FLDK_POINT, dg(3), dg(4)}) FLD_FloatEdit(&d, &bits, k);
  EXPECT_EQ(FLD_FloatEdit(&d, &bits, dg(5)), FLDR_IGNORED) << "a third decimal digit";
  EXPECT_EQ(text(), "12.34");
  FLD_FloatEdit(&d, &bits, FLDK_ENTER);
  float f;
  std::memcpy(&f, &bits, 4);
  EXPECT_FLOAT_EQ(f, 12.34f);

  field(FLD_REAL_EXP, 2, 2, fbits(-1e30f), fbits(1e30f));
  FLD_FloatUpdate(&d, 0, 1);
  // The first point starts the decimals, the second moves on to the exponent. The sign key then
  // acts on the exponent and leaves the mantissa positive.
  for (uint8_t k : {dg(1), FLDK_POINT, dg(5), FLDK_POINT, dg(3), FLDK_SIGN}) FLD_FloatEdit(&d, &bits, k);
  EXPECT_EQ(text(), "1.5E-3");

  field(FLD_IP, 0);
  FLD_IPUpdate(&d, 0x0A000001, 1);
  uint32_t ip = 0;
  // 300 does not fit an octet and becomes 255 with the cursor held in place, so the next digits
  // overwrite it. A valid third digit moves on by itself: 192 then 168 needs no cursor key.
  for (uint8_t k : {dg(3), dg(0), dg(0)}) FLD_IPEdit(&d, &ip, k);
  EXPECT_EQ(d.editValue >> 24, 255u);
  EXPECT_EQ(d.itemWidth, 3) << "cursor stays on the first octet";
  for (uint8_t k : {dg(1), dg(9), dg(2), dg(1), dg(6), dg(8)}) FLD_IPEdit(&d, &ip, k);
  EXPECT_EQ(text(), "192.168.000.001");

  // Seconds timer M:S, resolution 0, max 5999: a 2-digit minute item.
  field(FLD_SECTIMER, 0, 0x00, 10, 5999);
  FLD_SecTimeUpdate(&d, 60, 1);
  EXPECT_EQ(text(), "01:00");
  uint32_t v = 0;
  // Two digits fill the minutes and the next goes to the seconds: 99 * 60 + 59 = 5999, exactly
  // max.
  for (uint8_t k : {dg(9), dg(9), dg(5), dg(9)}) FLD_SecTimeEdit(&d, &v, k);
  EXPECT_EQ(FLD_SecTimeEdit(&d, &v, FLDK_ENTER), FLDR_COMMITTED);
  EXPECT_EQ(v, 5999u);
  FLD_SecTimeUpdate(&d, 60, 1);
  v = 42;
  // 00:05 is 5 s, under the min of 10, so v keeps its marker 42.
  for (uint8_t k : {dg(0), dg(0), dg(0), dg(5)}) FLD_SecTimeEdit(&d, &v, k);
  FLD_SecTimeEdit(&d, &v, FLDK_ENTER);
  EXPECT_EQ(v, 42u) << "below min: nothing delivered";
  EXPECT_EQ(d.editValue, 60u);
  // 1,193 h plus 59 min at 1 ms passes 32 bits: out of range, not wrapped.
  field(FLD_SECTIMER, 0, 0x31, 0, 0xFFFFFFFF);
  d.text = buf;
  std::strcpy(buf, "1193:59:00");
  EXPECT_EQ(FLD_TimeConvert(&d), 0);
  std::strcpy(buf, "1193:02:47");
  EXPECT_EQ(FLD_TimeConvert(&d), 1);
  EXPECT_EQ(d.editValue, 1193u * 3600000 + 2 * 60000 + 47000);
}

TEST_F(FldTest, TimeEditorItems) {
  field(FLD_TIME, 0, 0x03);  // H:M X
  // Hour 1, one Down from hour 0, which the 12-hour pattern shows as 12 AM.
  uint16_t w[3] = {0, 0, 1};
  FLD_TimeUpdate(&d, w, 1);
  uint16_t out[3] = {};
  FLD_TimeEdit(&d, out, FLDK_DOWN);
  EXPECT_EQ(text(), "12:00 AM");
  EXPECT_EQ(d.timeWords[2], 0u);
  w[2] = 13;
  FLD_TimeUpdate(&d, w, 1);
  FLD_TimeEdit(&d, out, FLDK_DOWN);
  EXPECT_EQ(d.timeWords[2], 12u) << "afternoon: 12 stays in the half day";

  field(FLD_TIME, 0, 0x70);  // y-m-d
  // The two year items differ at 2095: y stays there on Up, while k wraps to 1996.
  uint16_t y[3] = {1, 1, 2095};
  FLD_TimeUpdate(&d, y, 1);
  FLD_TimeEdit(&d, out, FLDK_UP);
  EXPECT_EQ(d.timeWords[2], 2095u);
  field(FLD_TIME, 0, 0x80);  // k-m-d
  FLD_TimeUpdate(&d, y, 1);
  FLD_TimeEdit(&d, out, FLDK_UP);
  EXPECT_EQ(d.timeWords[2], 1996u);
  // Right goes from year to month. Down from January wraps to 12 without borrowing from the year.
  FLD_TimeEdit(&d, out, FLDK_RIGHT);
  FLD_TimeEdit(&d, out, FLDK_DOWN);
  EXPECT_EQ(text(), "1996-12-01");
  EXPECT_EQ(FLD_TimeEdit(&d, out, FLDK_ENTER), FLDR_COMMITTED);
  EXPECT_EQ(out[1], 12u);
}

TEST_F(FldTest, TextEditorAndFilter) {
  char t[8] = "";
  field(FLD_TEXT, 5);  // capacity 4 while the owner raises len by one
  d.text = t;
  d.textSize = sizeof t;
  FLD_LitUpdate(&d, 1);
  for (uint8_t k : {'A', 'B', 'C', 'D'}) EXPECT_EQ(FLD_LitEdit(&d, k), FLDR_CHANGED);
  EXPECT_STREQ(t, "abcd");
  EXPECT_EQ(FLD_LitEdit(&d, 'E'), FLDR_FULL);
  // Shift and caps.
  std::strcpy(t, "");
  // The text was changed behind the editor's back, so the edit is opened again to bring its state
  // in line.
  FLD_LitUpdate(&d, 1);
  FLD_LitEdit(&d, FLDK_CAPS);
  FLD_LitEdit(&d, 'Q');
  // Shift reverses caps for letters, so Q comes out small, and it still holds for the next key,
  // turning 1 into '!'.
  FLD_LitEdit(&d, FLDK_SHIFT);
  FLD_LitEdit(&d, 'Q');
  FLD_LitEdit(&d, '1');
  EXPECT_STREQ(t, "Qq!");
  FLD_LitEdit(&d, FLDK_ESCAPE);
  EXPECT_EQ(FLD_CapsLock(), 0);
  // Left on an empty text in state 1: the next character becomes the first.
  t[0] = 0;
  FLD_LitUpdate(&d, 1);
  FLD_LitEdit(&d, FLDK_LEFT);
  EXPECT_EQ(d.cursor, 1);
  // A small x also shows that neither shift nor caps has survived from the part above.
  FLD_LitEdit(&d, 'X');
  EXPECT_STREQ(t, "x");
}

}  // namespace
