// The numeric keypad, the on-screen keyboard, selector switches and the
// display-error box of the real `panel` process, driven by touches written
// into its touch FIFO on the manual clock: every key of the keyboard, the
// pads' border pixels, the field formats through the pad's keys, the pad's
// countdown, the trigger input of the selector and the recover key's edges.
// Registers are written as the ladder would with the programming client and
// read back from the register snapshots; the frame buffer is read back too.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data/fld.h"
#include "devices/vdr.h"
#include "hmi/objects/kpad.h"
#include "sim/fb_snapshot.h"
#include "support/keypad_taps.h"
#include "support/screen_panel.h"
#include "support/screen_pgm.h"
#include "reg_words.h"

namespace {

using screens::Def;
using touch::KeyboardTap;
using touch::KeypadTap;
using touch::Tap;

constexpr uint16_t kWhite = 0xFFDF, kBlack = 0x0000, kTitleBar = 0x003F;
constexpr uint8_t kS16 = 0x10, kU16 = 0x50, kU32 = 0x60;
constexpr uint8_t kSelector = 11;

uint32_t Word(uint32_t w) { return 1024u + 16u * w; }

// The fields of the page: one under the other at the left of the pop-ups,
// centre x kFieldX, 40 pixels high.
struct Field {
  uint32_t word;
  int y;
};
constexpr int kFieldX = 40;
constexpr Field kBinary{3000, 30}, kHex{3001, 80}, kSigned{3002, 130}, kReal{3004, 180}, kIp{3006, 230},
    kPassword{3008, 280}, kLimited{3009, 330}, kPlain{3010, 380}, kCountdown{3011, 430};
// Text fields on the second page: 5 characters, 8 characters, 100
// characters, and a password of 8 characters shown as stars.
constexpr Field kShort{3100, 30}, kSix{3110, 90}, kLong{3120, 150}, kStars{3180, 210};
// Selectors on the third page: 3 positions on kPosition with the trigger
// kTrigger, a single button of 4 states on kState with the trigger kStep,
// and 3 positions at 100..399 x 300..379 taking touches on kTouched.
constexpr uint32_t kPosition = 3200, kTrigger = 3201, kState = 3202, kStep = 3203, kTouched = 3204, kLock = 3205,
                   kTriggerLock = 3206;

screens::Rect RectOf(const Field& f) {
  return screens::Rect{5, static_cast<int16_t>(f.y - 20), 115, static_cast<int16_t>(f.y + 20)};
}

Def Edit(const Field& f, uint8_t type, uint8_t length, uint8_t decimals, uint8_t width, uint32_t min = 0,
         uint32_t max = 0xFFFFFFFFu) {
  return screens::EntryField(RectOf(f), type, length, decimals, static_cast<uint16_t>(Word(f.word)), width, min,
                             max);
}

// A selector of n positions (or one button of `states`) side by side at
// rect on `value`, with a trigger input unless 0.
Def Selector(screens::Rect rect, uint32_t attributes, uint8_t n, uint8_t states, uint32_t value, uint32_t trigger) {
  Def d(kSelector, attributes, rect);
  d.u16(18, 0xC638).u16(20, kBlack).u8(28, n).u16(32, 0xFFE0).u16(34, 0x07E0);
  d.u8(39, states).u16(40, 1).u16(42, static_cast<uint16_t>(Word(value))).u8(44, kU16);
  if (trigger) d.u16(36, static_cast<uint16_t>(Word(trigger))).u8(38, 0x08);
  return d;
}

class KeypadTouchE2E : public ScreenPanelE2E {
 protected:
  void SetUp() override {
    ScreenPanelE2E::SetUp();
    if (HasFatalFailure()) return;
    screens::Program program;
    screens::Page numbers, texts, selectors;
    numbers.colour = texts.colour = selectors.colour = kWhite;
    // -99.99 .. 99.99 as 32-bit reals.
    constexpr uint32_t kMinus99 = 0xC2C7FAE1u, kPlus99 = 0x42C7FAE1u;
    numbers.objects = {
        Edit(kBinary, FLD_BINARY, 8, 0, kU16),
        Edit(kHex, FLD_HEX, 4, 0, kU16),
        Edit(kSigned, FLD_SIGNED, 5, 0, kS16, 0x80000000u, 0x7FFFFFFFu),
        Edit(kReal, FLD_REAL, 4, 2, kU32, kMinus99, kPlus99),
        Edit(kIp, FLD_IP, 12, 0, kU32),
        Edit(kPassword, FLD_PASSWORD, 4, 0, kU16),
        Edit(kLimited, FLD_UNSIGNED, 3, 0, kU16, 10, 500),
        Edit(kPlain, FLD_UNSIGNED, 5, 0, kU16),
        Edit(kCountdown, FLD_UNSIGNED, 5, 0, kU16).u8(58, FLDF_COUNTDOWN),
    };
    texts.index = 1;
    texts.objects = {Edit(kShort, FLD_TEXT, 5, 0, 0), Edit(kSix, FLD_TEXT, 8, 0, 0), Edit(kLong, FLD_TEXT, 100, 0, 0),
                     Edit(kStars, FLD_USER_PASSWORD, 8, 0, 0)};
    selectors.index = 2;
    selectors.objects = {
        Selector({100, 100, 399, 179}, 0x0009, 3, 0, kPosition, kTrigger)
            .mask(0x0008)
            .control(static_cast<uint16_t>(Word(kTriggerLock))),
        Selector({450, 100, 549, 179}, 0x0009, 1, 4, kState, kStep),
        Selector({100, 300, 399, 379}, 0x4009, 3, 0, kTouched, 0).mask(0x0008).control(
            static_cast<uint16_t>(Word(kLock))),
    };
    program.pages = {numbers, texts, selectors};
    ASSERT_EQ(host_->download(7, screens::Build(program)), pclient::ACK) << host_->lastError();
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  void open(const Field& f) { ASSERT_NO_FATAL_FAILURE(taps({Tap(kFieldX, f.y)})); }
  void pad(const std::vector<uint8_t>& codes) {
    for (uint8_t c : codes) ASSERT_NO_FATAL_FAILURE(taps({KeypadTap(c)}));
  }
  void board(const std::vector<uint16_t>& codes) {
    for (uint16_t c : codes) ASSERT_NO_FATAL_FAILURE(taps({KeyboardTap(c)}));
  }
  uint32_t dword(uint32_t w) { return word(w) | uint32_t{word(w + 1)} << 16; }
  void setDword(uint32_t w, uint32_t v) {
    ASSERT_NO_FATAL_FAILURE(setWord(w, static_cast<uint16_t>(v)));
    ASSERT_NO_FATAL_FAILURE(setWord(w + 1, static_cast<uint16_t>(v >> 16)));
  }
  // The text of `words` registers from w on, low byte first, to its first NUL.
  std::string text(uint32_t w, int words) { return regwords::textOf(panel_->registers(), w, words); }
  void setText(uint32_t w, const std::string& s, int words) {
    const std::vector<uint16_t> v = regwords::textWords(s, words);
    for (size_t i = 0; i < v.size(); ++i) ASSERT_NO_FATAL_FAILURE(setWord(w + static_cast<uint32_t>(i), v[i]));
  }
  static bool padShown() {
    const GdiRect p = touch::OnScreen(KPAD_Rect);
    return FB_ShownAt(p.left + 20, p.top + 15) == FB_Rgb(kTitleBar);
  }
  static bool boardShown() {
    const GdiRect b = touch::OnScreen(ASCKPD_Rect);
    return FB_ShownAt(b.left + 20, b.top + 15) == FB_Rgb(kTitleBar);
  }
};

// Each field format entered through the keypad's keys: the hexadecimal
// digit keys tap through their letters, keys a format has no use for are
// drawn disabled and type nothing, reals take as many digits as the field
// has, an IP address moves on after three digits or by the arrows, and the
// arrows on a limited field jump to the limit first.
TEST_F(KeypadTouchE2E, EachFormatStoresWhatItsKeysType) {
  auto digit = [](int d) { return static_cast<uint8_t>(FLDK_DIGIT0 + d); };
  struct Case {
    const char* what;
    Field field;
    uint32_t before;
    std::vector<uint8_t> keys;  // Enter follows
    uint32_t stored;            // 16 bits unless the field's register is 32
    bool wide;
  } cases[] = {
      {"binary: the digit 5 is disabled", kBinary, 0, {digit(1), digit(0), digit(5), digit(1)}, 5, false},
      {"binary: sign and point are disabled", kBinary, 0, {digit(1), FLDK_SIGN, FLDK_POINT, digit(1)}, 3, false},
      {"hex: 2 taps through A and B", kHex, 0, {digit(2), digit(2), digit(2), digit(3)}, 0xB3, false},
      {"hex: 3 taps through D, E and F", kHex, 0, {digit(3), digit(3), digit(3), digit(3)}, 0xF, false},
      {"hex: the sign is disabled", kHex, 0, {digit(1), FLDK_SIGN}, 1, false},
      {"signed: sign after the digits", kSigned, 0, {digit(5), FLDK_SIGN}, 0xFFFB, false},
      {"signed: the point is disabled", kSigned, 0, {digit(4), FLDK_POINT, digit(2)}, 42, false},
      {"real: a third decimal is refused", kReal, 0, {digit(1), FLDK_POINT, digit(2), digit(5), digit(7)},
       0x3FA00000u, true},
      {"real: a third integer digit is refused", kReal, 0, {FLDK_SIGN, digit(1), digit(2), digit(3)}, 0xC1400000u,
       true},
      {"real: the arrows are disabled", kReal, 0x40000000u, {FLDK_UP, FLDK_LEFT}, 0x40000000u, true},
      {"IP: three digits move on to the next octet", kIp, 0,
       {digit(1), digit(9), digit(2), digit(1), digit(6), digit(8), digit(0), digit(0), digit(1), digit(0), digit(0),
        digit(5)},
       0xC0A80105u, true},
      {"IP: the arrows pick the octet", kIp, 0x0A000001u, {FLDK_RIGHT, FLDK_RIGHT, digit(7), FLDK_LEFT, FLDK_UP},
       0x0A010701u, true},
      {"password: the arrows are disabled", kPassword, 9, {digit(1), FLDK_LEFT, digit(2), FLDK_UP, digit(3)}, 123,
       false},
      {"limited: up from below the minimum", kLimited, 5, {FLDK_UP}, 10, false},
      {"limited: down from above the maximum", kLimited, 600, {FLDK_DOWN}, 500, false},
      {"limited: up at the maximum is refused", kLimited, 500, {FLDK_UP, FLDK_UP}, 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.wide) {
      ASSERT_NO_FATAL_FAILURE(setDword(c.field.word, c.before));
    } else {
      ASSERT_NO_FATAL_FAILURE(setWord(c.field.word, static_cast<uint16_t>(c.before)));
    }
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NO_FATAL_FAILURE(open(c.field));
    ASSERT_TRUE(padShown());
    ASSERT_NO_FATAL_FAILURE(pad(c.keys));
    ASSERT_NO_FATAL_FAILURE(pad({FLDK_ENTER}));
    EXPECT_FALSE(padShown());
    EXPECT_EQ(c.wide ? dword(c.field.word) : word(c.field.word), c.stored);
  }
}

// Touches on the keypad's border pixels: a key's first and last pixels
// type, the pixel past them and the pad's own frame type nothing, and a
// touch beside the pad reaches nothing under it.
TEST_F(KeypadTouchE2E, TheKeypadTakesTouchesOnItsKeysToTheLastPixel) {
  const GdiRect p = touch::OnScreen(KPAD_Rect);
  auto key = [](uint8_t code) {
    for (int i = 0; i < KPAD_KeyCount(); ++i)
      if (KPAD_KeyCode(i) == code) return KPAD_KeyRect(i);
    return GdiRect{};
  };
  const GdiRect one = key(FLDK_DIGIT0 + 1), two = key(FLDK_DIGIT0 + 2), enter = key(FLDK_ENTER);
  ASSERT_NO_FATAL_FAILURE(setWord(kPlain.word, 7));
  ASSERT_NO_FATAL_FAILURE(setWord(kBinary.word, 0));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(open(kPlain));
  ASSERT_NO_FATAL_FAILURE(taps({
      Tap(p.left + one.left, p.top + one.top),            // 1
      Tap(p.left + one.left - 1, p.top + one.top),        // left of it
      Tap(p.left + one.left, p.top + one.bottom + 1),     // below it
      Tap(p.left + two.right, p.top + two.bottom),        // 2
      Tap(p.left + two.right + 1, p.top + two.bottom),    // right of it
      Tap(p.left, p.top), Tap(p.right, p.bottom),         // the pad's corners
      Tap(kFieldX, kBinary.y),                            // the binary field beside the pad
      Tap(p.left + enter.right + 1, p.top + enter.top),   // right of Enter
      Tap(p.left + enter.left, p.top + enter.bottom + 1), // below Enter
  }));
  ASSERT_TRUE(padShown());
  ASSERT_NO_FATAL_FAILURE(taps({Tap(p.left + enter.right, p.top + enter.bottom)}));
  EXPECT_FALSE(padShown());
  EXPECT_EQ(word(kPlain.word), 12);
  EXPECT_EQ(word(kBinary.word), 0);
}

// A keypad with the countdown flag shows :30 and cancels the edit 31 seconds
// after it opened, keys or not: the register keeps its value.
TEST_F(KeypadTouchE2E, TheCountdownCancelsTheEditAfterThirtyOneSeconds) {
  ASSERT_NO_FATAL_FAILURE(setWord(kCountdown.word, 7));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(open(kCountdown));
  const GdiRect p = touch::OnScreen(KPAD_Rect);
  std::string shown = E2E_Read(root_, p.right - 90, p.top + 110, 70, 40);
  EXPECT_TRUE(E2E_Holds(shown, ":30", 1)) << shown;
  ASSERT_NO_FATAL_FAILURE(pad({FLDK_DIGIT0 + 4}));
  for (int i = 0; i < 300; ++i) ASSERT_NO_FATAL_FAILURE(step(100));  // 30 s and the taps'
  ASSERT_TRUE(padShown()) << "open after 30 seconds";
  ASSERT_NO_FATAL_FAILURE(pad({FLDK_DIGIT0 + 2}));
  for (int i = 0; i < 15; ++i) ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_FALSE(padShown()) << "closed after 31 seconds";
  EXPECT_EQ(word(kCountdown.word), 7);
}

// Every character key of the keyboard types what its label shows: plain,
// with the one-shot shift before each, with caps lock, and with both.
TEST_F(KeypadTouchE2E, EveryKeyOfTheKeyboardTypesItsLabel) {
  ASSERT_NO_FATAL_FAILURE(screen(2));
  ASSERT_NO_FATAL_FAILURE(settle());
  const std::string plain = "-=[]\\;',./1234567890qwertyuiopasdfghjklzxcvbnm ";
  const std::string shifted = "_+{}|:\"<>?!@#$%^&*()QWERTYUIOPASDFGHJKLZXCVBNM ";
  const std::string caps = "-=[]\\;',./1234567890QWERTYUIOPASDFGHJKLZXCVBNM ";
  const std::string both = "_+{}|:\"<>?!@#$%^&*()qwertyuiopasdfghjklzxcvbnm ";
  std::vector<uint16_t> keys;
  for (int i = 0; i < ASCKPD_KeyCount(); ++i) {
    const uint16_t c = ASCKPD_KeyCode(i);
    if (c >= 32 && c < 127) keys.push_back(c);
  }
  ASSERT_EQ(keys.size(), plain.size());
  struct Case {
    const char* what;
    bool capsLock, shift;
    const std::string& typed;
  } cases[] = {{"plain", false, false, plain},
               {"shift", false, true, shifted},
               {"caps lock", true, false, caps},
               {"caps lock and shift", true, true, both}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(open(kLong));
    ASSERT_TRUE(boardShown());
    if (c.capsLock) {
      ASSERT_NO_FATAL_FAILURE(board({FLDK_CAPS}));
    }
    for (uint16_t k : keys) {
      if (c.shift) {
        ASSERT_NO_FATAL_FAILURE(board({FLDK_SHIFT}));
      }
      ASSERT_NO_FATAL_FAILURE(board({k}));
    }
    ASSERT_NO_FATAL_FAILURE(board({FLDK_ENTER}));
    EXPECT_FALSE(boardShown());
    EXPECT_EQ(text(kLong.word, 50), c.typed);
  }
}

// The digit row's labels change with the one-shot shift: shifted once the
// Shift key is let go, back to the digits once the next key is let go.
TEST_F(KeypadTouchE2E, TheShiftedLabelsShowUntilTheNextKey) {
  ASSERT_NO_FATAL_FAILURE(screen(2));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(open(kLong));
  const GdiRect b = touch::OnScreen(ASCKPD_Rect);
  GdiRect one{};
  for (int i = 0; i < ASCKPD_KeyCount(); ++i)
    if (ASCKPD_KeyCode(i) == '1') one = ASCKPD_KeyRect(i);
  auto label = [&] {
    return E2E_PixelsOf(b.left + one.left + 6, b.top + one.top + 6, b.left + one.right - 6, b.top + one.bottom - 6,
                        kBlack);
  };
  const std::vector<bool> digit = label();
  ASSERT_FALSE(digit.empty());
  ASSERT_NO_FATAL_FAILURE(board({FLDK_SHIFT}));
  const std::vector<bool> bang = label();
  EXPECT_NE(bang, digit) << "the shifted label";
  ASSERT_NO_FATAL_FAILURE(board({'1'}));
  EXPECT_EQ(label(), digit) << "the digit again";
  ASSERT_NO_FATAL_FAILURE(board({'2', FLDK_ENTER}));
  EXPECT_EQ(text(kLong.word, 50), "!2");
}

// A key held down: a digit of the keypad and a letter and Backspace of the
// keyboard repeat one second after the press and then every 100 ms; held
// 1.35 s, each acts five times. The clock moves in steps of 10 ms.
TEST_F(KeypadTouchE2E, HeldKeysRepeatAfterASecondEveryTenthOfASecond) {
  struct Case {
    const char* what;
    Field field;
    bool keyboard;
    std::string before;              // text fields
    std::vector<uint16_t> first;     // keys before the hold
    uint16_t held;
    std::string typed;               // text fields
    uint16_t number;                 // number fields
  } cases[] = {
      {"a digit of the keypad", kPlain, false, "", {}, FLDK_DIGIT0 + 1, "", 11111},
      {"a letter of the keyboard", kLong, true, "", {}, 'A', "aaaaa", 0},
      {"backspace of the keyboard", kLong, true, "abcdefghij", {FLDK_RIGHT}, FLDK_BACKSPACE, "abcde", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(screen(c.keyboard ? 2 : 1));
    if (c.keyboard) {
      ASSERT_NO_FATAL_FAILURE(setText(c.field.word, c.before, 50));
    } else {
      ASSERT_NO_FATAL_FAILURE(setWord(c.field.word, 0));
    }
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NO_FATAL_FAILURE(open(c.field));
    ASSERT_NO_FATAL_FAILURE(board(c.first));
    const touch::Bytes tap = c.keyboard ? KeyboardTap(c.held) : KeypadTap(static_cast<uint8_t>(c.held));
    ASSERT_NO_FATAL_FAILURE(put(touch::Bytes(tap.begin(), tap.end() - TOUCH_EVENT_BYTES)));
    for (int i = 0; i < 135; ++i) ASSERT_NO_FATAL_FAILURE(step(10));
    ASSERT_NO_FATAL_FAILURE(put(touch::Lift()));
    ASSERT_NO_FATAL_FAILURE(settle(3));
    if (c.keyboard) {
      ASSERT_NO_FATAL_FAILURE(board({FLDK_ENTER}));
      EXPECT_EQ(text(c.field.word, 50), c.typed);
    } else {
      ASSERT_NO_FATAL_FAILURE(pad({FLDK_ENTER}));
      EXPECT_EQ(word(c.field.word), c.number);
    }
  }
}

// The ladder writes a text field's registers while its keyboard is open:
// Escape leaves what the ladder wrote and the field shows it; Enter stores
// what was typed. A second Shift before a key cancels the first.
TEST_F(KeypadTouchE2E, TheKeyboardLeavesWhatTheLadderWroteUnlessEntered) {
  ASSERT_NO_FATAL_FAILURE(screen(2));
  ASSERT_NO_FATAL_FAILURE(setText(kSix.word, "abc", 4));
  ASSERT_NO_FATAL_FAILURE(settle());
  for (bool enter : {false, true}) {
    SCOPED_TRACE(enter ? "enter" : "escape");
    ASSERT_NO_FATAL_FAILURE(open(kSix));
    ASSERT_NO_FATAL_FAILURE(board({FLDK_SHIFT, FLDK_SHIFT, '1', 'Q'}));
    ASSERT_NO_FATAL_FAILURE(setText(kSix.word, "ladder", 4));
    ASSERT_NO_FATAL_FAILURE(board({enter ? FLDK_ENTER : FLDK_ESCAPE}));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(text(kSix.word, 4), enter ? "1q" : "ladder");
  }
}

// Backspace at the start of the text, keys past its capacity, insertion at
// the cursor and Right and Left on a selected or empty text.
TEST_F(KeypadTouchE2E, TextKeysAtTheStartAndEndOfTheText) {
  ASSERT_NO_FATAL_FAILURE(screen(2));
  ASSERT_NO_FATAL_FAILURE(settle());
  struct Case {
    const char* what;
    std::string before;
    std::vector<uint16_t> keys;  // Enter follows
    std::string stored;
  } cases[] = {
      {"backspace with the cursor on the first character", "abc",
       {FLDK_LEFT, FLDK_LEFT, FLDK_LEFT, FLDK_BACKSPACE}, "abc"},
      {"backspace on the selected text clears it", "abc", {FLDK_BACKSPACE, 'Q'}, "q"},
      {"backspace after right deletes the last character", "abc", {FLDK_RIGHT, FLDK_BACKSPACE}, "ab"},
      {"characters go in at the cursor", "abc", {FLDK_LEFT, FLDK_LEFT, 'X', 'Y'}, "axybc"},
      {"a full text takes no more", "abcde", {FLDK_LEFT, FLDK_LEFT, 'X'}, "abcde"},
      {"typing past the capacity", "abcd", {'1', '2', '3', '4', '5', '6'}, "12345"},
      {"left on an empty text", "", {FLDK_LEFT, 'K'}, "k"},
      {"escape keeps the text", "abc", {'Z', FLDK_ESCAPE}, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(setText(kShort.word, c.before, 3));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NO_FATAL_FAILURE(open(kShort));
    ASSERT_NO_FATAL_FAILURE(board(c.keys));
    if (boardShown()) {
      ASSERT_NO_FATAL_FAILURE(board({FLDK_ENTER}));
    }
    EXPECT_FALSE(boardShown());
    EXPECT_EQ(text(kShort.word, 3), c.stored);
  }
}

// The keyboard's display: columns [first, last] of the display row that
// hold the selected text's black background.
struct Span {
  int first = -1, last = -1;
  int width() const { return first < 0 ? 0 : last - first + 1; }
};
Span SelectedSpan() {
  const GdiRect b = touch::OnScreen(ASCKPD_Rect);
  const int x0 = b.left + 25, x1 = b.right - 84, y0 = b.top + 52, y1 = b.top + 113;
  std::vector<bool> px = E2E_PixelsOf(x0, y0, x1, y1, kBlack);
  Span s;
  const int w = x1 - x0 + 1;
  for (int x = 0; x < w && !px.empty(); ++x)
    for (int y = 0; y <= y1 - y0; ++y)
      if (px[static_cast<size_t>(y * w + x)]) {
        if (s.first < 0) s.first = x0 + x;
        s.last = x0 + x;
        break;
      }
  return s;
}

// A touch on a character of the keyboard's display puts the cursor on it,
// where the next character goes in: in a text that fits, in one too long
// for the display, whose selected part shows its last characters, and in a
// password shown as stars, whose characters are narrower and wider than a
// star.
TEST_F(KeypadTouchE2E, ATouchOnTheDisplayedTextPlacesTheCursor) {
  ASSERT_NO_FATAL_FAILURE(screen(2));
  ASSERT_NO_FATAL_FAILURE(settle());
  struct Case {
    const char* what;
    Field field;
    int words;
    std::string six;   // six characters of one width as shown
    std::string text;
  } cases[] = {
      {"a text that fits", kSix, 4, "aaaaaa", "aaaaaa"},
      {"a text longer than the display", kLong, 50, "aaaaaa", std::string(99, 'a')},
      {"a password", kStars, 4, "iiiWWW", "iiiWWW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The width of one character as the display shows it.
    ASSERT_NO_FATAL_FAILURE(setText(c.field.word, c.six, c.words));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NO_FATAL_FAILURE(open(c.field));
    const Span six = SelectedSpan();
    ASSERT_GT(six.width(), 0);
    const int w = six.width() / 6;
    ASSERT_EQ(six.width(), 6 * w);
    ASSERT_NO_FATAL_FAILURE(board({FLDK_ESCAPE}));
    const int n = static_cast<int>(c.text.size());
    ASSERT_NO_FATAL_FAILURE(setText(c.field.word, c.text, c.words));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NO_FATAL_FAILURE(open(c.field));
    const Span all = SelectedSpan();
    ASSERT_EQ(all.first, six.first);
    const int shown = all.width() / w, first = n - shown;
    // The third character shown.
    ASSERT_NO_FATAL_FAILURE(taps({Tap(all.first + 2 * w + w / 2, touch::OnScreen(ASCKPD_Rect).top + 82)}));
    ASSERT_NO_FATAL_FAILURE(board({'X', FLDK_ENTER}));
    std::string expected = c.text;
    expected.insert(static_cast<size_t>(first + 2), "x");
    EXPECT_EQ(text(c.field.word, c.words), expected) << shown << " of " << n << " shown";
  }
}

// A long text walked through from its end with Left to its start, or with
// Backspace down to 21 characters (smaller ones are shown in a larger font):
// the caret stays in the keyboard's display, the shown part moving under
// it; Right then moves the caret without moving the shown part, and a touch
// on the third character shown puts the next character there. The
// characters are all alike: on the top row of the text's cells only the
// caret's inverted cell is black, and the glyphs left of it tell which
// character it is on.
TEST_F(KeypadTouchE2E, TheCaretStaysInTheDisplayAsItMovesThroughALongText) {
  constexpr int n = 60;
  const GdiRect b = touch::OnScreen(ASCKPD_Rect);
  const int left = b.left + 27, right = b.right - 86;
  ASSERT_NO_FATAL_FAILURE(screen(2));
  for (uint16_t walk : {FLDK_BACKSPACE, FLDK_LEFT}) {
    SCOPED_TRACE(walk == FLDK_LEFT ? "left" : "backspace");
    ASSERT_NO_FATAL_FAILURE(setText(kLong.word, std::string(n, 'a'), 50));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NO_FATAL_FAILURE(open(kLong));
    // The selected text's cells are black: their top row.
    int top = -1;
    for (int y = b.top + 52; y < b.top + 113 && top < 0; ++y)
      if (E2E_CountColour(left, y, right, y, kBlack) > 0) top = y;
    ASSERT_GE(top, 0);
    auto caret = [&] {
      std::vector<bool> px = E2E_PixelsOf(left - 2, top, right + 2, top, kBlack);
      Span s;
      for (size_t i = 0; i < px.size(); ++i)
        if (px[i]) {
          if (s.first < 0) s.first = left - 2 + static_cast<int>(i);
          s.last = left - 2 + static_cast<int>(i);
        }
      return s;
    };
    // Glyphs drawn left of x: runs of columns holding black.
    auto glyphsBefore = [&](int x) {
      const int w = x - left, h = 30;
      if (w <= 0) return 0;
      std::vector<bool> px = E2E_PixelsOf(left, top, x - 1, top + h - 1, kBlack);
      int runs = 0;
      bool inRun = false;
      for (int c = 0; c < w; ++c) {
        bool ink = false;
        for (int r = 0; r < h && !ink; ++r) ink = px[static_cast<size_t>(r * w + c)];
        if (ink && !inRun) ++runs;
        inRun = ink;
      }
      return runs;
    };
    ASSERT_NO_FATAL_FAILURE(board({FLDK_RIGHT}));  // the caret after the text
    int first = -1;
    const int steps = walk == FLDK_LEFT ? n : n - 21;
    for (int k = 1; k <= steps; ++k) {
      SCOPED_TRACE(k);
      ASSERT_NO_FATAL_FAILURE(board({walk}));
      const Span c = caret();
      ASSERT_GT(c.width(), 0) << "the caret shows";
      EXPECT_GE(c.first, left);
      EXPECT_LE(c.last, right);
      const int cursor = n + 1 - k;  // 1-based: on a character, or after the text
      first = cursor - 1 - glyphsBefore(c.first);
      EXPECT_GE(first, 0);
      EXPECT_LE(first, cursor - 1);
    }
    if (walk == FLDK_BACKSPACE) {
      EXPECT_EQ(first, 0);
      ASSERT_NO_FATAL_FAILURE(board({FLDK_ENTER}));
      EXPECT_EQ(text(kLong.word, 50), std::string(21, 'a'));
      continue;
    }
    ASSERT_EQ(first, 0);
    for (int k = 0; k < 10; ++k) ASSERT_NO_FATAL_FAILURE(board({FLDK_RIGHT}));
    EXPECT_EQ(glyphsBefore(caret().first), 10) << "the shown part stays";
    // The third character shown: the caret's cell is one character wide.
    const Span c = caret();
    const int w = c.width();
    ASSERT_EQ(c.first, left + 10 * w);
    ASSERT_NO_FATAL_FAILURE(taps({Tap(left + 2 * w + w / 2, b.top + 82)}));
    ASSERT_NO_FATAL_FAILURE(board({'X', FLDK_ENTER}));
    EXPECT_EQ(text(kLong.word, 50), std::string(2, 'a') + "x" + std::string(n - 2, 'a'));
  }
}

// The selector's trigger input: the lowest rising bit picks the position,
// a bit that stays set picks nothing again, bits past the positions count
// for nothing, and a single button steps on each rising bit 0.
TEST_F(KeypadTouchE2E, TheTriggerInputSelectsOnRisingBits) {
  ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 0));
  ASSERT_NO_FATAL_FAILURE(setWord(kStep, 0));
  ASSERT_NO_FATAL_FAILURE(setWord(kPosition, 0));
  ASSERT_NO_FATAL_FAILURE(setWord(kState, 0));
  ASSERT_NO_FATAL_FAILURE(setWord(kTriggerLock, 0x0008));
  ASSERT_NO_FATAL_FAILURE(screen(3));
  ASSERT_NO_FATAL_FAILURE(settle());
  struct Case {
    const char* what;
    uint32_t reg;
    uint16_t bits;
    int ladder;  // written to the position first, -1 none
    uint16_t position;
  } cases[] = {
      {"bits 1 and 2 rise together", kTrigger, 0b0110, -1, 1},
      {"they stay set", kTrigger, 0b0110, 2, 2},
      {"bit 1 falls", kTrigger, 0b0100, -1, 2},
      {"bit 0 rises", kTrigger, 0b0101, -1, 0},
      {"bit 3 lies past the positions", kTrigger, 0b1000, -1, 0},
      {"bit 3 and then bit 2", kTrigger, 0b1100, -1, 2},
      {"the single button: bit 0 rises", kStep, 1, -1, 1},
      {"it stays set", kStep, 1, -1, 1},
      {"bit 1 is not the button's", kStep, 2, -1, 1},
      {"bit 0 rises again", kStep, 3, -1, 2},
      {"and again from the last state", kStep, 0, 3, 3},
      {"wraps to the first", kStep, 1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t value = c.reg == kTrigger ? kPosition : kState;
    if (c.ladder >= 0) {
      ASSERT_NO_FATAL_FAILURE(setWord(value, static_cast<uint16_t>(c.ladder)));
    }
    ASSERT_NO_FATAL_FAILURE(settle(3));
    ASSERT_NO_FATAL_FAILURE(setWord(c.reg, c.bits));
    ASSERT_NO_FATAL_FAILURE(settle(3));
    EXPECT_EQ(word(value), c.position);
  }
  // Bits that rise while touch is off select nothing, then or later.
  ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 0));
  ASSERT_NO_FATAL_FAILURE(settle(3));
  ASSERT_NO_FATAL_FAILURE(setWord(kTriggerLock, 0));
  ASSERT_NO_FATAL_FAILURE(settle(3));
  ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 0b0010));
  ASSERT_NO_FATAL_FAILURE(settle(3));
  EXPECT_EQ(word(kPosition), 2);
  ASSERT_NO_FATAL_FAILURE(setWord(kTriggerLock, 0x0008));
  ASSERT_NO_FATAL_FAILURE(settle(3));
  EXPECT_EQ(word(kPosition), 2);
  ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 0b0011));
  ASSERT_NO_FATAL_FAILURE(settle(3));
  EXPECT_EQ(word(kPosition), 0);
}

// Touches on the selector's buttons at their first and last pixels select,
// the pixels around them do not; a register past the last position shows
// the last selected, a touch there writes nothing, and with touch switched
// off by the control register nothing is selected.
TEST_F(KeypadTouchE2E, SelectorButtonsTakeTouchesToTheirEdges) {
  ASSERT_NO_FATAL_FAILURE(setWord(kLock, 0x0008));
  ASSERT_NO_FATAL_FAILURE(setWord(kTouched, 1));
  ASSERT_NO_FATAL_FAILURE(screen(3));
  ASSERT_NO_FATAL_FAILURE(settle());
  // Buttons 114..200, 206..292, 298..384 across, 310..369 down.
  struct Case {
    const char* what;
    int x, y;
    uint16_t position;
  } cases[] = {
      {"the first button's top left pixel", 114, 310, 0},
      {"left of it", 113, 340, 0},
      {"above it", 150, 309, 0},
      {"the last button's bottom right pixel", 384, 369, 2},
      {"right of it", 385, 340, 2},
      {"below it", 350, 370, 2},
      {"the gap after the first", 203, 340, 2},
      {"the middle button's left pixel", 206, 340, 1},
      {"the first button's right pixel", 200, 369, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(taps({Tap(c.x, c.y)}));
    EXPECT_EQ(word(kTouched), c.position);
  }
  ASSERT_NO_FATAL_FAILURE(setWord(kTouched, 7));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(FB_ShownAt(340, 340), FB_Rgb(0xFFE0)) << "the last position shows selected";
  ASSERT_NO_FATAL_FAILURE(taps({Tap(340, 340)}));
  EXPECT_EQ(word(kTouched), 7);
  ASSERT_NO_FATAL_FAILURE(setWord(kLock, 0));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(taps({Tap(157, 340)}));
  EXPECT_EQ(word(kTouched), 7);
  ASSERT_NO_FATAL_FAILURE(setWord(kLock, 0x0008));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(taps({Tap(157, 340)}));
  EXPECT_EQ(word(kTouched), 0);
}

// The display-error box's recover key takes touches on the pixels its raised
// edge encloses, (cx - 170, cy + 19) up to (cx + 170, cy + 75) exclusive,
// and no further.
TEST_F(KeypadTouchE2E, TheRecoverKeyTakesTouchesToItsEdges) {
  struct Case {
    const char* what;
    int x, y;
    bool recovers;
  } cases[] = {
      {"left of the top left pixel", 229, 259, false}, {"above it", 230, 258, false},
      {"right of the bottom right pixel", 570, 314, false}, {"below it", 569, 315, false},
      {"the top left pixel", 230, 259, true}, {"the bottom right pixel", 569, 314, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(screen(9));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_EQ(panel_->sysReg(1), 9);
    EXPECT_EQ(FB_ShownAt(400, 160), FB_Rgb(0xF820)) << "the red title bar";
    ASSERT_NO_FATAL_FAILURE(taps({Tap(c.x, c.y)}));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(panel_->sysReg(1), c.recovers ? 1 : 9);
  }
}

}  // namespace
