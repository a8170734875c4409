// Data-entry fields and their keypads on the real `panel` process at the
// edges of their use: an empty text in the on-screen keyboard, a keyboard
// that went with its page, a timer above its field's digits, and a keypad
// under the alarm viewer that the ladder opened. Taps go into the touch FIFO
// on the manual clock; the registers are read back from the register
// snapshots and written as the ladder would with the programming client.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data/fld.h"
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

constexpr uint16_t kWhite = 0xFFDF;
constexpr uint8_t kU16 = 0x50;

uint32_t Word(uint32_t w) { return 1024u + 16u * w; }

// A selectable, framed data-entry field in font 0.
Def Edit(screens::Rect r, uint8_t fieldType, uint8_t length, uint8_t decimals, uint32_t word, uint8_t width,
         uint32_t min = 0, uint32_t max = 0xFFFFFFFFu) {
  return screens::EntryField(r, fieldType, length, decimals, static_cast<uint16_t>(Word(word)), width, min, max);
}

// Fields of the page: one under the other at the left, centre x kFieldX.
struct Field {
  uint32_t word;
  int y;
};
constexpr int kFieldX = 40;
constexpr Field kText{3000, 30}, kNumber{3100, 90}, kTimer{3200, 150};
constexpr uint32_t kOpenViewer = 3300;
constexpr uint8_t kU32 = 0x60;
// The alarm viewer's Escape key on 800 x 480: the window starts at x 80,
// its keys at y 395.
constexpr int kViewerEscX = 80 + 523 + 38, kViewerKeyY = 395 + 32;

screens::Rect RectOf(const Field& f) {
  return screens::Rect{5, static_cast<int16_t>(f.y - 20), 115, static_cast<int16_t>(f.y + 20)};
}

class EntryEdgesE2E : public ScreenPanelE2E {
 protected:
  void SetUp() override {
    ScreenPanelE2E::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(download());
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  void download() {
    screens::Program program;
    screens::Page p;
    p.colour = kWhite;
    p.objects = {
        Edit(RectOf(kText), FLD_TEXT, 8, 0, kText.word, 0),
        Edit(RectOf(kNumber), FLD_UNSIGNED, 5, 0, kNumber.word, kU16),
        // Minutes and seconds ("M:S", whole seconds) up to 99:59.
        Edit(RectOf(kTimer), FLD_SECTIMER, 5, 0x00, kTimer.word, kU32, 0, 5999),
        // An alarm list that the ladder opens as the viewer (no alarms).
        Def(17, 0x0009, {600, 400, 790, 470})
            .u16(18, kWhite)
            .u16(32, static_cast<uint16_t>(Word(kOpenViewer)))
            .u8(34, kU16)
            .u8(35, 0x80)
            .u16(36, 1)
            .u16(46, 1),
    };
    screens::Page second;
    second.index = 1;
    second.colour = 0x07FF;
    program.pages = {p, second};
    ASSERT_EQ(host_->download(7, screens::Build(program)), pclient::ACK) << host_->lastError();
  }
  void open(const Field& f) { ASSERT_NO_FATAL_FAILURE(taps({Tap(kFieldX, f.y)})); }
  void board(const std::vector<uint16_t>& codes) {
    for (uint16_t c : codes) ASSERT_NO_FATAL_FAILURE(taps({KeyboardTap(c)}));
  }
  void pad(const std::vector<uint8_t>& codes) {
    for (uint8_t c : codes) ASSERT_NO_FATAL_FAILURE(taps({KeypadTap(c)}));
  }
  // The text of `words` registers from w on, low byte first, to its first NUL.
  std::string text(uint32_t w, int words) { return regwords::textOf(panel_->registers(), w, words); }
  void setText(uint32_t w, const std::string& s, int words) {
    const std::vector<uint16_t> v = regwords::textWords(s, words);
    for (size_t i = 0; i < v.size(); ++i) ASSERT_NO_FATAL_FAILURE(setWord(w + static_cast<uint32_t>(i), v[i]));
  }
};

// Backspace on a text field that holds no text, first and again, then
// characters typed after it: the keyboard's display shows what there is to
// show, and Enter stores the typed text.
TEST_F(EntryEdgesE2E, BackspaceOnAnEmptyTextKeepsTheKeyboardWorking) {
  ASSERT_NO_FATAL_FAILURE(setText(kText.word, "", 4));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(open(kText));
  ASSERT_NO_FATAL_FAILURE(board({FLDK_BACKSPACE, FLDK_BACKSPACE, FLDK_BACKSPACE}));
  ASSERT_NO_FATAL_FAILURE(board({'O', 'K', FLDK_ENTER}));
  EXPECT_EQ(text(kText.word, 4), "ok");
}

// Caps lock or Shift pressed on the keyboard, which then goes with its page
// (the ladder switches the screen): the keyboard opened afresh shows both
// off, and the keys type what they show.
TEST_F(EntryEdgesE2E, AKeyboardOpenedAfreshTypesWhatItsKeysShow) {
  struct Case {
    const char* what;
    uint16_t latch;
  } cases[] = {{"caps lock", FLDK_CAPS}, {"shift", FLDK_SHIFT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(open(kText));
    ASSERT_NO_FATAL_FAILURE(board({c.latch}));
    ASSERT_NO_FATAL_FAILURE(screen(2));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NO_FATAL_FAILURE(screen(1));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NO_FATAL_FAILURE(open(kText));
    ASSERT_NO_FATAL_FAILURE(board({'A', '1', 'B', FLDK_ENTER}));
    EXPECT_EQ(text(kText.word, 4), "a1b");
  }
}

// A timer above its field's maximum (200 minutes in a field of two minute
// digits) opened on the keypad and entered unchanged: the register keeps its
// value. Typed down to a value the field takes, it is stored.
TEST_F(EntryEdgesE2E, ATimerAboveItsDigitsEnteredUnchangedKeepsItsValue) {
  ASSERT_NO_FATAL_FAILURE(setWord(kTimer.word, 12000));
  ASSERT_NO_FATAL_FAILURE(setWord(kTimer.word + 1, 0));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(open(kTimer));
  ASSERT_NO_FATAL_FAILURE(pad({FLDK_ENTER}));
  EXPECT_EQ(word(kTimer.word), 12000);
  EXPECT_EQ(word(kTimer.word + 1), 0);
  ASSERT_NO_FATAL_FAILURE(setWord(kTimer.word, 125));  // 2:05
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(open(kTimer));
  ASSERT_NO_FATAL_FAILURE(pad({FLDK_DIGIT0 + 1, FLDK_ENTER}));  // the first minute digit: 12:05
  EXPECT_EQ(word(kTimer.word), 725);
}

// The ladder opens the alarm viewer while a keypad is open: once the viewer
// is closed with its Escape key, the page shows again around the keypad, the
// keypad takes the keys again and its Enter stores what was typed before and
// after.
TEST_F(EntryEdgesE2E, AKeypadUnderTheAlarmViewerTakesKeysOnceTheViewerCloses) {
  ASSERT_NO_FATAL_FAILURE(setWord(kNumber.word, 7));
  ASSERT_NO_FATAL_FAILURE(setWord(kOpenViewer, 0));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(open(kNumber));
  ASSERT_NO_FATAL_FAILURE(pad({FLDK_DIGIT0 + 1, FLDK_DIGIT0 + 2}));
  ASSERT_NO_FATAL_FAILURE(setWord(kOpenViewer, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  // (700, 20) lies in the viewer's title bar, right of the keypad.
  ASSERT_EQ(FB_ShownAt(700, 20), FB_Rgb(0x003F)) << "the viewer is open";
  ASSERT_NO_FATAL_FAILURE(taps({Tap(kViewerEscX, kViewerKeyY)}));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(FB_ShownAt(700, 20), FB_Rgb(kWhite)) << "the page under the viewer";
  ASSERT_NO_FATAL_FAILURE(pad({FLDK_DIGIT0 + 3, FLDK_ENTER}));
  EXPECT_EQ(word(kNumber.word), 123);
  // The page takes touches again: the field opens a fresh keypad.
  ASSERT_NO_FATAL_FAILURE(open(kNumber));
  ASSERT_NO_FATAL_FAILURE(pad({FLDK_DIGIT0 + 4, FLDK_ENTER}));
  EXPECT_EQ(word(kNumber.word), 4);
}

}  // namespace
