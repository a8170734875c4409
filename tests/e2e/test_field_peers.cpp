// Data-entry fields and push buttons on the real `panel` process at their
// limits: a page downloaded with the programming client, registers written
// as the ladder would, touches written into the touch FIFO on the manual
// clock, and the registers and the frame buffer read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "data/fld.h"
#include "devices/vdr.h"
#include "hmi/objects/kpad.h"
#include "platform/touch_sim.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/keypad_taps.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/screen_e2e.h"
#include "support/screen_panel.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"
#include "support/touch_bytes.h"

namespace {

using screens::Def;
using screens::Rect;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t EDIT = 2;
constexpr uint16_t kWhite = 0xFFDF, kBlack = 0x0000, kBlue = 0x001F, kRed = 0xF800;
constexpr uint8_t kU16 = 0x50, kU32 = 0x60;

uint32_t Word(uint32_t w) { return 1024u + 16u * w; }
uint16_t Bit(uint32_t w, int b) { return static_cast<uint16_t>(Word(w) + b); }

uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// A framed data-entry field in font 0, right-aligned (flags 0) unless said.
Def Edit(Rect r, uint8_t fieldType, uint8_t length, uint8_t decimals, uint32_t word, uint8_t width, uint32_t min,
         uint32_t max, uint8_t flags = 0, uint32_t attributes = 0x0105) {
  Def d(EDIT, attributes, r);
  d.u16(18, kWhite).u16(20, kBlack).u16(32, kBlack).u16(34, static_cast<uint16_t>(Word(word))).u8(36, width);
  d.u32(40, min).u32(44, max).u16(56, fieldType).u8(58, flags).u8(59, length).u8(60, decimals).u8(61, 0);
  return d;
}

using touch::Lift;
using touch::Press;
using touch::Tap;

using touch::KeyboardTap;
using touch::KeypadTap;

Bytes Digit(int d) { return KeypadTap(static_cast<uint8_t>(FLDK_DIGIT0 + d)); }

class FieldPeersE2E : public ScreenPanelE2E {
 protected:
  // Page 1 (white) with the objects, page 2 (cyan) empty.
  void download(const std::vector<Def>& objects, const screens::StringTable* strings = nullptr, uint16_t flags = 0) {
    screens::Program program;
    program.flags = flags;
    screens::Page p;
    p.colour = kWhite;
    p.objects = objects;
    screens::Page second;
    second.index = 1;
    second.colour = 0x07FF;
    program.pages = {p, second};
    if (strings) {
      ASSERT_EQ(host_->download(8, strings->body), pclient::ACK) << host_->lastError();
    }
    ASSERT_EQ(host_->download(7, screens::Build(program)), pclient::ACK) << host_->lastError();
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  void setDword(uint32_t w, uint32_t v) {
    ASSERT_NO_FATAL_FAILURE(setWord(w, static_cast<uint16_t>(v)));
    ASSERT_NO_FATAL_FAILURE(setWord(w + 1, static_cast<uint16_t>(v >> 16)));
  }
  // A text into consecutive words, low byte first, zeros after it.
  void setText(uint32_t w, const std::string& text, size_t bytes) {
    std::string t = text;
    t.resize(bytes + (bytes & 1), '\0');
    for (size_t i = 0; i < t.size(); i += 2)
      ASSERT_NO_FATAL_FAILURE(setWord(w + static_cast<uint32_t>(i / 2),
                                      static_cast<uint16_t>(static_cast<uint8_t>(t[i]) | static_cast<uint8_t>(t[i + 1]) << 8)));
  }

  // Whether two areas of the screen show the same pixels.
  static bool samePixels(int ax, int ay, int bx, int by, int w, int h) {
    std::vector<uint8_t> rgb;
    int sw = 0, sh = 0;
    if (!FB_Snapshot(&rgb, &sw, &sh)) return false;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t a = 3 * (static_cast<size_t>(ay + y) * sw + ax + x), b = 3 * (static_cast<size_t>(by + y) * sw + bx + x);
        if (std::memcmp(&rgb[a], &rgb[b], 3) != 0) return false;
      }
    return true;
  }
  // Whether an area holds a pixel of that colour.
  static bool holds(uint16_t colour, int x0, int y0, int x1, int y1) {
    std::vector<uint8_t> rgb;
    int sw = 0, sh = 0;
    if (!FB_Snapshot(&rgb, &sw, &sh)) return false;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const uint8_t* p = &rgb[3 * (static_cast<size_t>(y) * sw + x)];
        if ((p[0] << 16 | p[1] << 8 | p[2]) == FB_Rgb(colour)) return true;
      }
    return false;
  }

};

// Each field shows the same text as a text field (type 6) holding what it
// should show: a number of more digits than a 32-bit value has shows its
// last digits too, and a seconds timer whose minutes need more digits than
// its maximum gives shows '>' for its digits rather than the last ones.
TEST_F(FieldPeersE2E, WideNumbersAndOverflowingTimersShowWhatTheValueIs) {
  constexpr uint32_t kWide = 3000, kWideDec = 3002, kTimer = 3004, kRefs = 3100;
  constexpr int kRefBytes = 60;
  struct Row {
    const char* what;
    Def field;
    uint32_t word;
    uint32_t value;
    std::string shown;
  } rows[] = {
      {"46 digits with leading zeros", Edit({5, 5, 395, 35}, FLD_UNSIGNED, 46, 0, kWide, kU32, 0, 0xFFFFFFFFu, 0x80),
       kWide, 5, std::string(45, '0') + "5"},
      {"46 digits, 45 of them decimals", Edit({5, 45, 395, 75}, FLD_UNSIGNED, 46, 45, kWideDec, kU32, 0, 0xFFFFFFFFu),
       kWideDec, 12345, "0." + std::string(40, '0') + "12345"},
      {"minutes past the timer's two digits", Edit({5, 85, 395, 115}, FLD_SECTIMER, 5, 0x00, kTimer, kU32, 0, 5999),
       kTimer, 6000, ">>:>>"},
  };
  std::vector<Def> objects;
  for (const Row& r : rows) objects.push_back(r.field);
  for (int k = 0; k < 3; ++k) {
    Rect ref{405, static_cast<int16_t>(5 + 40 * k), 795, static_cast<int16_t>(35 + 40 * k)};
    objects.push_back(Edit(ref, FLD_TEXT, kRefBytes, 0, kRefs + 32 * k, 0, 0, 0));
  }
  ASSERT_NO_FATAL_FAILURE(download(objects));
  int k = 0;
  for (const Row& r : rows) {
    ASSERT_NO_FATAL_FAILURE(setDword(r.word, r.value));
    ASSERT_NO_FATAL_FAILURE(setText(kRefs + 32 * k, r.shown, kRefBytes));
    ++k;
  }
  ASSERT_NO_FATAL_FAILURE(settle());
  k = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const int top = 5 + 40 * k;
    EXPECT_TRUE(holds(kBlack, 300, top + 5, 389, top + 25)) << "the reference shows its text";
    EXPECT_TRUE(samePixels(6, top + 1, 406, top + 1, 389, 29));
    ++k;
  }
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

struct Lreal {
  uint8_t length, decimals;
  double value;
} constexpr kLreals[] = {{20, 5, std::numeric_limits<double>::quiet_NaN()},
                         {20, 5, -std::numeric_limits<double>::infinity()},
                         {250, 40, -std::numeric_limits<double>::max()}};

// Values at the ends of every format, in fields too small for them: each
// field draws within its own rectangle and the process goes on.
TEST_F(FieldPeersE2E, ValuesAtTheirLimitsDrawOnlyInsideTheirFields) {
  struct Field {
    uint8_t type, length, decimals, flags;
    uint32_t min, max, value;
  } fields[] = {
      {FLD_SIGNED, 11, 0, 0x80, 0x80000000u, 0x7FFFFFFFu, 0x80000000u},
      {FLD_SIGNED, 3, 0, 0, 0x80000000u, 0x7FFFFFFFu, 0x80000000u},
      {FLD_UNSIGNED, 10, 3, 0x80, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {FLD_UNSIGNED, 255, 255, 0x80, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {FLD_UNSIGNED, 5, 0, 0, 100, 10, 50},  // limits reversed
      {FLD_HEX, 12, 2, 0x80, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {FLD_BINARY, 40, 8, 0x80, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {FLD_PASSWORD, 200, 0, 0, 0, 0xFFFFFFFFu, 7},
      {FLD_REAL, 3, 2, 0, FloatBits(-1e38f), FloatBits(1e38f), FloatBits(std::numeric_limits<float>::quiet_NaN())},
      {FLD_REAL, 3, 2, 0, FloatBits(-1e38f), FloatBits(1e38f), FloatBits(-std::numeric_limits<float>::infinity())},
      {FLD_REAL, 200, 100, 0x80, FloatBits(-3.4e38f), FloatBits(3.4e38f), FloatBits(-3.4e38f)},
      {FLD_REAL_EXP, 40, 20, 0x80, FloatBits(-3.4e38f), FloatBits(3.4e38f), FloatBits(3.4e38f)},
      {FLD_REAL, 0, 0, 0, FloatBits(-1.0f), FloatBits(1.0f), FloatBits(0.5f)},
      {FLD_TIME, 8, 0x04, 0, 0, 0, 0xFFFFFFFFu},
      {FLD_TIME, 10, 0x80, 0, 0, 0, 0xFFFFFFFFu},
      {FLD_TIME, 10, 0x9F, 0, 0, 0, 0x12345678u},  // a selector past the patterns
      {FLD_SECTIMER, 8, 0x35, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {FLD_SECTIMER, 8, 0xFF, 0, 0, 0, 0xFFFFFFFFu},
      {FLD_IP, 15, 0, 0x80, 0, 0, 0xFFFFFFFFu},
      {FLD_ENUM, 20, 0, 0, 0, 0, 3},  // no enumeration table
  };
  std::vector<Def> objects;
  std::vector<Rect> rects;
  int k = 0;
  for (const Field& f : fields) {
    Rect r{static_cast<int16_t>(10 + 195 * (k % 4)), static_cast<int16_t>(10 + 45 * (k / 4)),
           static_cast<int16_t>(190 + 195 * (k % 4)), static_cast<int16_t>(40 + 45 * (k / 4))};
    rects.push_back(r);
    objects.push_back(Edit(r, f.type, f.length, f.decimals, 3000 + 4 * static_cast<uint32_t>(k), kU32, f.min, f.max,
                           f.flags, 0x0101));
    ++k;
  }
  // Texts without a terminator, of control bytes and bytes above 127, and
  // one of many lines in a field of one line.
  const Rect controls{10, 300, 100, 330}, lines{200, 300, 300, 330};
  rects.push_back(controls);
  rects.push_back(lines);
  objects.push_back(Edit(controls, FLD_TEXT, 12, 0, 3200, 0, 0, 0, 0, 0x0101));
  objects.push_back(Edit(lines, FLD_TEXT, 200, 0, 3300, 0, 0, 0, 0, 0x0101));
  // 64-bit reals between the largest limits: not a number, infinite, and the
  // most negative value in a field of zero-filled digits.
  for (size_t i = 0; i < std::size(kLreals); ++i) {
    const Rect r{static_cast<int16_t>(400 + 130 * i), 300, static_cast<int16_t>(500 + 130 * i), 330};
    rects.push_back(r);
    Def d = Edit(r, FLD_LREAL, kLreals[i].length, kLreals[i].decimals, 3500 + 4 * static_cast<uint32_t>(i), 0xC8, 0, 0,
                 0x80, 0x0101);
    d.ownLength(82);
    uint64_t lo, hi;
    const double min = -std::numeric_limits<double>::max(), max = std::numeric_limits<double>::max();
    std::memcpy(&lo, &min, 8);
    std::memcpy(&hi, &max, 8);
    for (int b = 0; b < 4; ++b) {
      d.u16(66 + 2 * b, static_cast<uint16_t>(lo >> (16 * b)));
      d.u16(74 + 2 * b, static_cast<uint16_t>(hi >> (16 * b)));
    }
    objects.push_back(d);
  }
  ASSERT_NO_FATAL_FAILURE(download(objects));
  k = 0;
  for (const Field& f : fields) {
    ASSERT_NO_FATAL_FAILURE(setDword(3000 + 4 * static_cast<uint32_t>(k), f.value));
    ASSERT_NO_FATAL_FAILURE(setDword(3002 + 4 * static_cast<uint32_t>(k), f.value));
    ++k;
  }
  ASSERT_NO_FATAL_FAILURE(setText(3200, std::string("\x01\n\r\t\x1B\x7F\xFF\x80\x0E\x0AWW", 12), 12));
  ASSERT_NO_FATAL_FAILURE(setText(3300, std::string(200, 'W'), 200));
  for (size_t i = 0; i < std::size(kLreals); ++i) {
    uint64_t bits;
    std::memcpy(&bits, &kLreals[i].value, sizeof bits);
    for (uint32_t w = 0; w < 4; ++w)
      ASSERT_NO_FATAL_FAILURE(setWord(3500 + 4 * static_cast<uint32_t>(i) + w, static_cast<uint16_t>(bits >> (16 * w))));
  }
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(E2E_StrayPixel(rects, FB_Rgb(kWhite)), "");
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// Captions and units wider and taller than their fields, the rounded style
// in fields of a few pixels and fields of one pixel: each draws within its
// own rectangle.
TEST_F(FieldPeersE2E, CaptionsUnitsAndRoundedFacesTooBigForTheirFieldsStayInside) {
  const screens::StringTable strings =
      screens::Strings({{"A CAPTION FAR WIDER THAN ITS FIELD", "ONE\nTWO\nTHREE\nFOUR\nFIVE", " UNITS FAR TOO WIDE"}});
  const uint32_t wide = strings.offsets[0], tall = strings.offsets[1], units = strings.offsets[2];
  struct Case {
    Rect r;
    uint8_t type, length;
    uint32_t attributes, caption;
    uint8_t position;
  } cases[] = {
      {{10, 10, 109, 39}, FLD_UNSIGNED, 5, 0x0905, wide, 0x21},
      {{150, 10, 249, 39}, FLD_UNSIGNED, 5, 0x0905, wide, 0x22},
      {{290, 10, 389, 39}, FLD_UNSIGNED, 5, 0x0905, wide, 0x24},
      {{430, 10, 529, 39}, FLD_UNSIGNED, 5, 0x0905, tall, 0x11},
      {{570, 10, 669, 39}, FLD_UNSIGNED, 5, 0x0905, tall, 0x41},
      {{10, 100, 109, 129}, FLD_TEXT, 20, 0x0905, tall, 0x11},
      {{150, 100, 249, 129}, FLD_TEXT, 20, 0x0905, tall, 0x41},
      {{290, 100, 389, 129}, FLD_UNSIGNED, 10, 0x0915, wide, 0x21},
      {{430, 100, 435, 105}, FLD_UNSIGNED, 5, 0x10105, 0, 0},
      {{470, 100, 472, 102}, FLD_UNSIGNED, 5, 0x10905, wide, 0x24},
      {{510, 100, 510, 100}, FLD_UNSIGNED, 5, 0x0915, tall, 0x11},
      {{550, 100, 649, 129}, FLD_SIGNED, 11, 0x10905, tall, 0x41},
  };
  std::vector<Def> objects;
  std::vector<Rect> rects;
  uint32_t word = 3000;
  for (const Case& c : cases) {
    rects.push_back(c.r);
    Def d = Edit(c.r, c.type, c.length, 0, word, kU32, 0x80000000u, 0x7FFFFFFFu, 0, c.attributes);
    d.u32(22, c.caption).u8(26, c.position).u8(27, 0).u32(62, units);
    objects.push_back(d);
    word += 16;
  }
  ASSERT_NO_FATAL_FAILURE(download(objects, &strings));
  word = 3000;
  for (const Case& c : cases) {
    if (c.type == FLD_TEXT) ASSERT_NO_FATAL_FAILURE(setText(word, "WWWWWWWWWWWWWWWWWWWW", 20));
    else ASSERT_NO_FATAL_FAILURE(setDword(word, 0x80000000u));
    word += 16;
  }
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(E2E_StrayPixel(rects, FB_Rgb(kWhite)), "");
  // Opening the keypad on a captioned field and closing it again leaves
  // nothing behind either.
  ASSERT_NO_FATAL_FAILURE(taps({Tap(60, 25)}));
  ASSERT_NO_FATAL_FAILURE(taps({Tap(60, 25)}));
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// In a program of 16-bit texts, a field's units are drawn after its value
// as in one of 8-bit texts: the field shows what a text field holding the
// value and the units shows.
TEST_F(FieldPeersE2E, UnitsFollowTheValueInAProgramOf16BitTexts) {
  const screens::StringTable strings = screens::Strings({{" KG"}}, true);
  constexpr uint32_t kValue = 3000, kRef = 3100;
  Def field = Edit({5, 5, 395, 35}, FLD_UNSIGNED, 5, 0, kValue, kU16, 0, 65535, 0x80, 0x0115);
  field.u32(62, strings.offsets[0]);
  ASSERT_NO_FATAL_FAILURE(
      download({field, Edit({405, 5, 795, 35}, FLD_TEXT, 20, 0, kRef, 0, 0, 0)}, &strings, 0x100));
  ASSERT_NO_FATAL_FAILURE(setWord(kValue, 42));
  ASSERT_NO_FATAL_FAILURE(setText(kRef, "00042 KG", 20));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(holds(kBlack, 300, 10, 389, 30)) << "the reference shows its text";
  EXPECT_TRUE(samePixels(6, 6, 406, 6, 389, 29));
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A text field of 255 characters opens the keyboard on its text and an
// Enter writes that text back: opening it neither empties the field nor
// the registers.
TEST_F(FieldPeersE2E, TheLongestTextFieldKeepsItsTextThroughTheKeyboard) {
  constexpr uint32_t kText = 3100;  // 128 words
  ASSERT_NO_FATAL_FAILURE(download({Edit({5, 5, 395, 45}, FLD_TEXT, 255, 0, kText, 0, 0, 0)}));
  ASSERT_NO_FATAL_FAILURE(setText(kText, "HELLO", 256));
  ASSERT_NO_FATAL_FAILURE(setWord(kText + 127, 0xAB00));  // the byte after the text
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(taps({Tap(200, 25)}));
  ASSERT_NO_FATAL_FAILURE(taps({KeyboardTap(FLDK_ENTER)}));
  EXPECT_EQ(word(kText), 'H' | 'E' << 8);
  EXPECT_EQ(word(kText + 1), 'L' | 'L' << 8);
  EXPECT_EQ(word(kText + 2), 'O');
  EXPECT_EQ(word(kText + 127), 0xAB00);
  // A letter typed at the end of the text goes after it.
  ASSERT_NO_FATAL_FAILURE(taps({Tap(200, 25)}));
  ASSERT_NO_FATAL_FAILURE(taps({KeyboardTap(FLDK_RIGHT), KeyboardTap('X'), KeyboardTap(FLDK_ENTER)}));
  EXPECT_EQ(word(kText + 2), 'O' | 'x' << 8);
  EXPECT_EQ(word(kText + 127), 0xAB00);
}

// Entries the field or its register cannot take: a read-only system
// register keeps its value, limits given reversed take nothing (Up jumps
// to the minimum, still above the maximum), and a field of three digits
// refuses the keys past them.
TEST_F(FieldPeersE2E, EntriesPastTheFieldOrARegisterThatTakesNoneStoreNothingWrong) {
  constexpr uint32_t kReadOnly = 128 + 3, kReversed = 3000, kThree = 3001;  // system register 4
  ASSERT_NO_FATAL_FAILURE(download({Edit({5, 5, 115, 45}, FLD_UNSIGNED, 5, 0, kReadOnly, kU16, 0, 65535),
                                    Edit({5, 65, 115, 105}, FLD_UNSIGNED, 5, 0, kReversed, kU16, 100, 10),
                                    Edit({5, 125, 115, 165}, FLD_UNSIGNED, 3, 0, kThree, kU16, 0, 999)}));
  ASSERT_NO_FATAL_FAILURE(setWord(kReversed, 50));
  ASSERT_NO_FATAL_FAILURE(setWord(kThree, 7));
  ASSERT_NO_FATAL_FAILURE(settle());
  const uint16_t before = word(kReadOnly);
  ASSERT_NE(before, 77);
  ASSERT_NO_FATAL_FAILURE(taps({Tap(60, 25), Digit(7), Digit(7), KeypadTap(FLDK_ENTER)}));
  EXPECT_EQ(word(kReadOnly), before);
  ASSERT_NO_FATAL_FAILURE(taps({Tap(60, 85), Digit(5), Digit(0), KeypadTap(FLDK_ENTER)}));
  EXPECT_EQ(word(kReversed), 50);
  ASSERT_NO_FATAL_FAILURE(taps({Tap(60, 85), KeypadTap(FLDK_UP), KeypadTap(FLDK_ENTER)}));
  EXPECT_EQ(word(kReversed), 50);
  ASSERT_NO_FATAL_FAILURE(taps({Tap(60, 145), Digit(1), Digit(2), Digit(3), Digit(4), Digit(5), KeypadTap(FLDK_ENTER)}));
  EXPECT_EQ(word(kThree), 123);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// Every button style, with and without a bezel and ON/OFF captions, in
// rectangles of a few pixels, thin ones, and with side tabs on the screen's
// left and right edges, on and off: each draws within its rectangle.
TEST_F(FieldPeersE2E, ButtonsOfEveryStyleInSmallRectanglesStayInside) {
  constexpr uint32_t kState = 3500;
  const screens::StringTable strings = screens::Strings({{"ON AND ON AND ON", "OFF\nOFF\nOFF\nOFF"}});
  std::vector<Def> objects;
  std::vector<Rect> rects;
  const Rect sizes[] = {{0, 0, 5, 5}, {0, 0, 59, 7}, {0, 0, 7, 59}, {0, 0, 0, 0}};
  int k = 0;
  for (uint16_t style : {0x0000, 0x0010, 0x0040, 0x0020, 0x2000})
    for (uint16_t extra : {0x0000, 0x0180, 0x1180})
      for (const Rect& size : sizes) {
        const int16_t x = static_cast<int16_t>(20 + 75 * (k % 10)), y = static_cast<int16_t>(20 + 75 * (k / 10));
        Rect r{x, y, static_cast<int16_t>(x + size.right), static_cast<int16_t>(y + size.bottom)};
        rects.push_back(r);
        objects.push_back(screens::PushButton(r, 3, Bit(kState, k % 16), 0x4819)
                              .u16(40, static_cast<uint16_t>(style | extra | 3))
                              .u8(47, 0).u32(48, strings.offsets[0]).u32(52, strings.offsets[1]));
        ++k;
      }
  // Side tabs against both edges of the screen.
  for (Rect r : {Rect{0, 440, 39, 479}, Rect{760, 440, 799, 479}, Rect{0, 400, 5, 405}, Rect{794, 400, 799, 405}}) {
    rects.push_back(r);
    objects.push_back(screens::PushButton(r, 3, Bit(kState, 0), 0x4A19).u16(40, 0x0183).u32(48, strings.offsets[0]));
  }
  ASSERT_NO_FATAL_FAILURE(download(objects, &strings));
  for (uint16_t v : {0xFFFF, 0x0000}) {
    SCOPED_TRACE(v);
    ASSERT_NO_FATAL_FAILURE(setWord(kState, v));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(E2E_StrayPixel(rects, FB_Rgb(kWhite)), "");
  }
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A momentary button let go only after its page has gone, after its
// control register hid it, or after a new program replaced its page, leaves
// its bit at 0; the lift that follows presses nothing.
TEST_F(FieldPeersE2E, AMomentaryButtonHeldWhileItsPageGoesOrItHidesGoesOff) {
  constexpr uint32_t kState = 3500, kCtrl = 3501;
  const std::vector<Def> page = {
      screens::PushButton({100, 100, 199, 159}, 0, Bit(kState, 0)),
      screens::PushButton({300, 100, 399, 159}, 0, Bit(kState, 1)).mask(1).control(static_cast<uint16_t>(Word(kCtrl))),
      screens::PushButton({500, 100, 599, 159}, 3, Bit(kState, 2))};
  ASSERT_NO_FATAL_FAILURE(download(page));
  ASSERT_NO_FATAL_FAILURE(setWord(kCtrl, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  // Held while the ladder changes the page.
  ASSERT_NO_FATAL_FAILURE(put(Press(150, 130)));
  ASSERT_NO_FATAL_FAILURE(settle(3));
  EXPECT_EQ(word(kState), 0x1);
  ASSERT_NO_FATAL_FAILURE(screen(2));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(panel_->sysReg(1), 2);
  EXPECT_EQ(word(kState), 0);
  ASSERT_NO_FATAL_FAILURE(put(Lift()));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(screen(1));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(word(kState), 0);
  // Held while its control register hides it.
  ASSERT_NO_FATAL_FAILURE(put(Press(350, 130)));
  ASSERT_NO_FATAL_FAILURE(settle(3));
  EXPECT_EQ(word(kState), 0x2);
  ASSERT_NO_FATAL_FAILURE(setWord(kCtrl, 0));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(word(kState), 0);
  ASSERT_NO_FATAL_FAILURE(put(Lift()));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(word(kState), 0);
  // Held while a new screen program comes down.
  ASSERT_NO_FATAL_FAILURE(put(Press(150, 130)));
  ASSERT_NO_FATAL_FAILURE(settle(3));
  EXPECT_EQ(word(kState), 0x1);
  ASSERT_NO_FATAL_FAILURE(download(page));
  EXPECT_EQ(word(kState), 0);
  ASSERT_NO_FATAL_FAILURE(put(Lift()));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(word(kState), 0);
  // The toggle beside them still works: one tap on, one off.
  ASSERT_NO_FATAL_FAILURE(taps({Tap(550, 130)}));
  EXPECT_EQ(word(kState), 0x4);
  ASSERT_NO_FATAL_FAILURE(taps({Tap(550, 130)}));
  EXPECT_EQ(word(kState), 0);
}

// A live, scrolling trend graph (type 10) of 16-bit pens over min..max,
// sampling every 0.1 s while the word `trigger` is set.
Def Graph(Rect r, const std::vector<uint32_t>& penWords, int32_t min, int32_t max, uint32_t trigger,
          uint8_t flags = 0x04) {
  static const uint16_t colours[] = {kRed, kBlue, 0x07E0, 0xF81F};
  const uint16_t length = static_cast<uint16_t>(68 + 8 * penWords.size());
  Def g(10, 0x1, r, length);
  g.ownLength(length);
  g.u16(18, kWhite).u16(20, kBlack).u8(28, static_cast<uint8_t>(penWords.size())).u8(40, 0).u8(42, 5).u8(43, 5)
      .u16(44, 10).u16(46, 100).u16(48, static_cast<uint16_t>(Word(trigger))).u8(50, 16).u8(51, flags)
      .u32(52, static_cast<uint32_t>(min)).u32(56, static_cast<uint32_t>(max));
  for (size_t i = 0; i < penWords.size(); ++i)
    g.u16(68 + 8 * i, colours[i % 4]).u16(70 + 8 * i, 1).u16(72 + 8 * i, static_cast<uint16_t>(Word(penWords[i])))
        .u8(74 + 8 * i, 16);
  return g;
}

// Trend graphs on the screen's edges and corners, with ranges of one value,
// reversed and bipolar, and pens at the ends of 16 bits, before a sample, at
// one sample and after the chart has scrolled: each draws only inside its
// rectangle, and a pen within a sound range is drawn.
TEST_F(FieldPeersE2E, TrendGraphsAtTheEdgesDrawOnlyInsideThem) {
  constexpr uint32_t kTrig = 3600, kLow = 3601, kHigh = 3602, kMid = 3603;
  const Rect corner{0, 0, 69, 99}, edge{730, 380, 799, 479}, flat{0, 380, 69, 479}, reversed{730, 0, 799, 99},
      bipolar{360, 180, 429, 279};
  tables::App app;
  screens::Program program;
  screens::Page p;
  p.colour = kWhite;
  p.objects = {Graph(corner, {kLow, kHigh, kMid}, 0, 1000, kTrig), Graph(edge, {kLow, kHigh, kMid}, -100, 100, kTrig),
               Graph(flat, {kLow, kHigh, kMid}, 50, 50, kTrig), Graph(reversed, {kLow, kHigh, kMid}, 100, -100, kTrig),
               Graph(bipolar, {kLow, kHigh, kMid}, -1000, 1000, kTrig, 0x84)};
  program.pages = {p};
  ASSERT_EQ(host_->setMode(0), pclient::ACK);
  ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{0, app.ladder},
                                                  {5, app.io},
                                                  {6, app.net},
                                                  {7, screens::Build(program)}}));
  ASSERT_EQ(host_->setMode(2), pclient::ACK);
  const std::vector<Rect> rects = {corner, edge, flat, reversed, bipolar};
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(E2E_StrayPixel(rects, FB_Rgb(kWhite)), "") << "no sample yet";
  ASSERT_NO_FATAL_FAILURE(setWord(kLow, 0x8000));
  ASSERT_NO_FATAL_FAILURE(setWord(kHigh, 0x7FFF));
  ASSERT_NO_FATAL_FAILURE(setWord(kMid, 20));
  ASSERT_NO_FATAL_FAILURE(setWord(kTrig, 1));
  ASSERT_NO_FATAL_FAILURE(step(100));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(E2E_StrayPixel(rects, FB_Rgb(kWhite)), "") << "one sample";
  // More samples than the charts have columns: they scroll.
  for (int i = 0; i < 80; ++i) ASSERT_NO_FATAL_FAILURE(step(100));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(E2E_StrayPixel(rects, FB_Rgb(kWhite)), "") << "scrolled";
  // The middle pen (green) of the graphs with a range.
  EXPECT_TRUE(holds(0x07E0, corner.left, corner.top, corner.right, corner.bottom));
  EXPECT_TRUE(holds(0x07E0, edge.left, edge.top, edge.right, edge.bottom));
  EXPECT_TRUE(holds(0x07E0, bipolar.left, bipolar.top, bipolar.right, bipolar.bottom));
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
