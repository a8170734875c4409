// Values entered on the real `panel` process through the numeric keypad and
// the on-screen keyboard: data-entry fields on a downloaded page, taps
// written into the touch FIFO on the manual clock, the registers read back
// from the register snapshots and written meanwhile by a programming tool as
// the ladder would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/fld.h"
#include "devices/vdr.h"
#include "hmi/objects/kpad.h"
#include "platform/touch_sim.h"
#include "support/alarm_pgm.h"
#include "support/devroot.h"
#include "support/keypad_taps.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/screen_e2e.h"
#include "support/screen_panel.h"
#include "support/screen_pgm.h"
#include "sysscreens/users.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using screens::Def;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kWhite = 0xFFDF;

// Width codes of the value links: signed or unsigned bits.
constexpr uint8_t kS16 = 0x10, kU16 = 0x50, kU32 = 0x60;

uint32_t Word(uint32_t w) { return 1024u + 16u * w; }

// A selectable, framed data-entry field (field type, digits or characters,
// decimals, value register word and width code, limits).
Def Edit(screens::Rect r, uint8_t fieldType, uint8_t length, uint8_t decimals, uint32_t word, uint8_t width,
         uint32_t min, uint32_t max) {
  return screens::EntryField(r, fieldType, length, decimals, static_cast<uint16_t>(Word(word)), width, min, max);
}

// The fields of the page: left of the pop-ups, one under the other.
struct Field {
  uint32_t word;
  int y;  // centre on the screen, x is kFieldX
};
constexpr int kFieldX = 40;
constexpr Field kU16Field{3000, 30}, kS16Field{3001, 90}, kLimited{3002, 150}, kU32Field{3004, 210},
    kText{3010, 270};
constexpr Field kProtected{3020, 330}, kReal{3030, 400};
constexpr uint32_t kTextWord2 = 3012;  // the text's third word: one byte of it, one byte after it

using touch::KeyboardTap;
using touch::KeypadTap;
using touch::Tap;

// Keypad keys for a typed number: digits, '-' for the sign key.
std::vector<uint8_t> Typed(const std::string& s) {
  std::vector<uint8_t> keys;
  for (char c : s) keys.push_back(c == '-' ? FLDK_SIGN : static_cast<uint8_t>(FLDK_DIGIT0 + (c - '0')));
  return keys;
}

class KeypadInputE2E : public ScreenPanelE2E {
 protected:
  void SetUp() override {
    ScreenPanelE2E::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(download());
    settle();
  }
  // The page of fields (with `extra` objects), after the user table when
  // one is given.
  void download(const std::vector<Def>& extra = {}, const Bytes& users = {}) {
    if (!users.empty()) {
      ASSERT_EQ(host_->download(29, users), pclient::ACK) << host_->lastError();
    }
    screens::Program program;
    screens::Page p;
    p.colour = kWhite;
    auto rect = [](const Field& f) {
      return screens::Rect{5, static_cast<int16_t>(f.y - 20), 115, static_cast<int16_t>(f.y + 20)};
    };
    p.objects = {
        Edit(rect(kU16Field), FLD_UNSIGNED, 5, 0, kU16Field.word, kU16, 0, 0xFFFFFFFFu),
        Edit(rect(kS16Field), FLD_SIGNED, 5, 0, kS16Field.word, kS16, 0x80000000u, 0x7FFFFFFFu),
        Edit(rect(kLimited), FLD_UNSIGNED, 4, 0, kLimited.word, kU16, 10, 500),
        Edit(rect(kU32Field), FLD_UNSIGNED, 10, 0, kU32Field.word, kU32, 0, 0xFFFFFFFFu),
        Edit(rect(kText), FLD_TEXT, 5, 0, kText.word, 0, 0, 0),
        Edit(rect(kProtected), FLD_UNSIGNED, 5, 0, kProtected.word, kU16, 0, 60000).access(3),
        // A real of one integer digit and two decimals, -9.99 to 9.99.
        Edit({5, 370, 115, 430}, FLD_REAL, 3, 2, kReal.word, kU32, 0xC11FD70Au, 0x411FD70Au).u8(61, 3),
    };
    p.objects.insert(p.objects.end(), extra.begin(), extra.end());
    screens::Page second;
    second.index = 1;
    second.colour = 0x07FF;
    program.pages = {p, second};
    ASSERT_EQ(host_->download(7, screens::Build(program)), pclient::ACK) << host_->lastError();
  }
  // Passes enough for every touch written so far: the driver reads the FIFO
  // whole in one pass, the objects take one queued touch a pass.
  void settle(int passes = 8) { ScreenPanelE2E::settle(passes); }
  void openField(const Field& f) { ASSERT_NO_FATAL_FAILURE(taps({Tap(kFieldX, f.y)})); }
  void keys(const std::vector<uint8_t>& codes) {
    for (uint8_t c : codes) ASSERT_NO_FATAL_FAILURE(taps({KeypadTap(c)}));
  }
  uint16_t word(uint32_t w) {
    std::vector<uint16_t> r = panel_->registers();
    return r.empty() ? 0xFFFF : r[w];
  }
  // The login panel at (150, 100)-(549, 399): user box, password box and
  // button in three rows under its title (rows of about 85 pixels).
  static Def LoginPanel() {
    return Def(34, 0x0105, {150, 100, 549, 399}).ownLength(74).u16(18, 0xE71C).u16(20, 0).u16(32, 0);
  }
  // The user "ann" (level 3, idle time-out 2 s) of the users table, logged
  // in on the login panel with the on-screen keyboard.
  static Bytes Users() { return users::Body(users::Table{0x02, 2, 0, 0, -1, {{2, 0, 3, "ann", "pw"}}}); }
  void logIn() {
    const int titleBottom = 128, row = (399 - titleBottom - 16) / 3;
    const int userY = titleBottom + row / 2, passY = titleBottom + row + 4 + row / 2,
              buttonY = titleBottom + 2 * row + 8 + row / 2, buttonX = 495;
    auto type = [&](const std::string& text) {
      for (char c : text) ASSERT_NO_FATAL_FAILURE(taps({KeyboardTap(static_cast<uint16_t>(std::toupper(c)))}));
      ASSERT_NO_FATAL_FAILURE(taps({KeyboardTap(FLDK_ENTER)}));
    };
    ASSERT_NO_FATAL_FAILURE(taps({Tap(350, userY)}));
    ASSERT_NO_FATAL_FAILURE(type("ann"));
    ASSERT_NO_FATAL_FAILURE(taps({Tap(350, passY)}));
    ASSERT_NO_FATAL_FAILURE(type("pw"));
    ASSERT_NO_FATAL_FAILURE(taps({Tap(buttonX, buttonY)}));
  }
};

// Enter stores a typed number only when the field's limits and the register
// both hold it: a value the register's bits cannot keep leaves the register
// as it was (with what the ladder wrote while the keypad was open), instead
// of storing its low bits as another number.
TEST_F(KeypadInputE2E, EnterStoresOnlyWhatTheLimitsAndTheRegisterHold) {
  struct Case {
    const char* what;
    Field field;
    std::string typed;
    bool stored;          // else the register keeps the value set before Enter
    uint16_t expected;    // the register word after Enter when stored
  } cases[] = {
      {"16-bit unsigned at its top", kU16Field, "65535", true, 65535},
      {"16-bit unsigned past its top", kU16Field, "99999", false, 0},
      {"16-bit unsigned one past its top", kU16Field, "65536", false, 0},
      {"16-bit signed at its bottom", kS16Field, "32768-", true, 0x8000},
      {"16-bit signed at its top", kS16Field, "32767", true, 0x7FFF},
      {"16-bit signed one below its bottom", kS16Field, "32769-", false, 0},
      {"16-bit signed past its top", kS16Field, "40000", false, 0},
      {"16-bit signed negative zero", kS16Field, "0-", true, 0},
      {"limits 10-500 at the bottom", kLimited, "10", true, 10},
      {"limits 10-500 below", kLimited, "9", false, 0},
      {"limits 10-500 at the top", kLimited, "500", true, 500},
      {"limits 10-500 above", kLimited, "501", false, 0},
  };
  uint16_t marker = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(setWord(c.field.word, 7));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_NO_FATAL_FAILURE(openField(c.field));
    ASSERT_NO_FATAL_FAILURE(keys(Typed(c.typed)));
    // The ladder writes while the keypad is open.
    ++marker;
    ASSERT_NO_FATAL_FAILURE(setWord(c.field.word, marker));
    ASSERT_NO_FATAL_FAILURE(keys({FLDK_ENTER}));
    EXPECT_EQ(word(c.field.word), c.stored ? c.expected : marker);
  }
  // A 32-bit register takes the 16-bit value refused above.
  ASSERT_NO_FATAL_FAILURE(openField(kU32Field));
  ASSERT_NO_FATAL_FAILURE(keys(Typed("99999")));
  ASSERT_NO_FATAL_FAILURE(keys({FLDK_ENTER}));
  EXPECT_EQ(word(kU32Field.word) | uint32_t{word(kU32Field.word + 1)} << 16, 99999u);
}

// A text of five bytes in 16-bit registers: the characters lie low byte
// first, the byte after the fifth (the high byte of the third word) is not
// the field's and keeps its value, a sixth character is refused, and a
// shorter text leaves no characters of the longer one after its end.
TEST_F(KeypadInputE2E, TextKeepsItsBytesInTheRegisters) {
  auto pair = [](char lo, int hi) { return static_cast<uint16_t>(static_cast<uint8_t>(lo) | hi << 8); };
  ASSERT_NO_FATAL_FAILURE(setWord(kText.word, pair('H', 'E')));
  ASSERT_NO_FATAL_FAILURE(setWord(kText.word + 1, pair('L', 'L')));
  ASSERT_NO_FATAL_FAILURE(setWord(kTextWord2, pair('O', 0xAB)));
  ASSERT_NO_FATAL_FAILURE(settle());
  auto type = [&](const std::string& letters) {
    ASSERT_NO_FATAL_FAILURE(openField(kText));
    for (char c : letters) ASSERT_NO_FATAL_FAILURE(taps({KeyboardTap(static_cast<uint16_t>(c))}));
    ASSERT_NO_FATAL_FAILURE(taps({KeyboardTap(FLDK_ENTER)}));
  };
  ASSERT_NO_FATAL_FAILURE(type("ABCDEF"));
  EXPECT_EQ(word(kText.word), pair('a', 'b'));
  EXPECT_EQ(word(kText.word + 1), pair('c', 'd'));
  EXPECT_EQ(word(kTextWord2), pair('e', 0xAB));
  ASSERT_NO_FATAL_FAILURE(type("HI"));
  EXPECT_EQ(word(kText.word), pair('h', 'i'));
  EXPECT_EQ(word(kText.word + 1), 0);
  EXPECT_EQ(word(kTextWord2), pair(0, 0xAB));
}

// Taps written faster than the screens take them: the touch queue keeps 31
// entries, so twelve taps (24 entries) all arrive; of twenty taps the first
// fifteen arrive whole and a later release replaces the newest entry, so the
// queue still ends with a release and nothing presses on.
TEST_F(KeypadInputE2E, TapsFasterThanTheScreensAreTakenUpToTheQueue) {
  ASSERT_NO_FATAL_FAILURE(setWord(kU16Field.word, 0));
  ASSERT_NO_FATAL_FAILURE(settle());
  uint16_t expected = 0;
  for (int n : {12, 20}) {
    SCOPED_TRACE(n);
    ASSERT_NO_FATAL_FAILURE(openField(kU16Field));
    Bytes burst;
    for (int i = 0; i < n; ++i) {
      Bytes t = KeypadTap(FLDK_UP);
      burst.insert(burst.end(), t.begin(), t.end());
    }
    ASSERT_NO_FATAL_FAILURE(put(burst));
    ASSERT_NO_FATAL_FAILURE(settle(2 * n + 8));
    ASSERT_NO_FATAL_FAILURE(keys({FLDK_ENTER}));
    expected = static_cast<uint16_t>(expected + std::min(n, 15));
    EXPECT_EQ(word(kU16Field.word), expected);
  }
}

// A protected field's keypad stays open while the login it was opened under
// ends (the idle time-out of two seconds): its Enter then writes nothing. The
// user logs in on the login pop-up with the on-screen keyboard.
TEST_F(KeypadInputE2E, EnterAfterTheLoginEndedWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(download({LoginPanel()}, Users()));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(setWord(kProtected.word, 42));
  for (bool timedOut : {false, true}) {
    SCOPED_TRACE(timedOut ? "the login ended" : "logged in");
    ASSERT_NO_FATAL_FAILURE(logIn());
    ASSERT_NO_FATAL_FAILURE(openField(kProtected));
    ASSERT_NO_FATAL_FAILURE(keys(Typed("123")));
    if (timedOut) {
      ASSERT_NO_FATAL_FAILURE(step(3000));
    }
    ASSERT_NO_FATAL_FAILURE(keys({FLDK_ENTER}));
    EXPECT_EQ(word(kProtected.word), timedOut ? 42 : 123);
    ASSERT_NO_FATAL_FAILURE(setWord(kProtected.word, 42));
    ASSERT_NO_FATAL_FAILURE(step(3000));  // logged out before the next login
    ASSERT_NO_FATAL_FAILURE(settle());
  }
}

// A protected momentary button held while the login it was pressed under
// ends (the idle time-out of two seconds): the lift still turns its bit off.
TEST_F(KeypadInputE2E, AMomentaryButtonLetGoAfterTheLoginEndedGoesOff) {
  constexpr uint32_t kState = 3040;
  const Def button = screens::PushButton({600, 10, 699, 69}, 0, static_cast<uint16_t>(Word(kState))).access(3);
  ASSERT_NO_FATAL_FAILURE(download({LoginPanel(), button}, Users()));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(logIn());
  ASSERT_NO_FATAL_FAILURE(put(touch::Press(650, 40)));
  ASSERT_NO_FATAL_FAILURE(settle(3));
  EXPECT_EQ(word(kState), 1);
  ASSERT_NO_FATAL_FAILURE(step(3000));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(put(touch::Lift()));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(word(kState), 0);
}

// A protected alarm list opened as the viewer by a logged-in user, who then
// goes idle until the login ends (two seconds): "Ack All" and "Clr All" do
// nothing, and once the user has logged in again "Ack All" acknowledges.
TEST_F(KeypadInputE2E, TheAlarmViewerAcknowledgesNothingAfterTheLoginEnded) {
  constexpr uint32_t kTrigger = 3050;
  screens::AlarmSection section;
  section.alarms = {{1, "Pump"}, {1, "Valve"}};
  section.trigger = static_cast<uint16_t>(Word(kTrigger));
  screens::Program program;
  screens::Page page;
  page.colour = kWhite;
  // A list on the active alarms of group 1 whose viewer has the clear keys.
  Def list = Def(17, 0x0109, {600, 10, 699, 69}).u16(18, kWhite).u8(35, 0x80).u16(36, 1).u16(46, 1).access(3);
  page.objects = {LoginPanel(), list};
  program.pages = {page};
  program.alarms = screens::BuildAlarms(section);
  const LadderImage img = Ladder("END", true);
  tables::App app;
  ASSERT_EQ(host_->setMode(0), pclient::ACK);
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{29, Users()},
                                                        {0, tables::LadderBody(img.tokens, img.features())},
                                                        {5, app.io},
                                                        {6, app.net},
                                                        {7, screens::Build(program)},
                                                        {8, screens::AlarmStrings(section).body}}));
  ASSERT_NO_FATAL_FAILURE(settle());
  // System register 181: bit 0 while an alarm waits for its acknowledgement.
  auto unacknowledged = [&] { return word(127 + 181) & 1; };
  ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 3));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_EQ(unacknowledged(), 1);
  constexpr int kAckAllX = 80 + 357 + 38, kClrAllX = 80 + 440 + 38, kEscX = 80 + 523 + 38, kKeyY = 395 + 32;
  ASSERT_NO_FATAL_FAILURE(logIn());
  ASSERT_NO_FATAL_FAILURE(taps({Tap(650, 40)}));
  ASSERT_NO_FATAL_FAILURE(step(3000));  // the login ends with the viewer open
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(taps({Tap(kAckAllX, kKeyY), Tap(kClrAllX, kKeyY)}));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(unacknowledged(), 1);
  EXPECT_EQ(word(127 + 182), 1) << "the alarms still stand";
  ASSERT_NO_FATAL_FAILURE(taps({Tap(kEscX, kKeyY)}));
  ASSERT_NO_FATAL_FAILURE(logIn());
  ASSERT_NO_FATAL_FAILURE(taps({Tap(650, 40)}));
  ASSERT_NO_FATAL_FAILURE(taps({Tap(kAckAllX, kKeyY)}));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(unacknowledged(), 0);
}

// A key held on the keypad while the ladder switches to another screen: the
// keypad goes with its page and nothing is stored, the finger's lift on the
// other screen presses nothing there, and back on the first screen the
// field opens a fresh keypad whose first digit replaces the value.
TEST_F(KeypadInputE2E, AKeyHeldAcrossAScreenChangeStoresNothing) {
  auto screen = [&](uint8_t n) { ASSERT_EQ(host_->writeRegister(3072, 16, {n, 0}), pclient::ACK); };
  ASSERT_NO_FATAL_FAILURE(setWord(kU16Field.word, 42));
  ASSERT_NO_FATAL_FAILURE(openField(kU16Field));
  ASSERT_NO_FATAL_FAILURE(keys(Typed("12")));
  const Bytes three = KeypadTap(static_cast<uint8_t>(FLDK_DIGIT0 + 3));
  const Bytes hold(three.begin(), three.end() - TOUCH_EVENT_BYTES);  // without the lift
  ASSERT_NO_FATAL_FAILURE(put(hold));
  ASSERT_NO_FATAL_FAILURE(settle(3));
  ASSERT_NO_FATAL_FAILURE(screen(2));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(step(1500));  // the held key's repeat time passes on the other screen
  ASSERT_NO_FATAL_FAILURE(put(touch::Lift()));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(panel_->sysReg(1), 2);
  EXPECT_EQ(word(kU16Field.word), 42);
  ASSERT_NO_FATAL_FAILURE(screen(1));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(step(1500));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(word(kU16Field.word), 42);
  ASSERT_NO_FATAL_FAILURE(openField(kU16Field));
  ASSERT_NO_FATAL_FAILURE(keys(Typed("7")));
  ASSERT_NO_FATAL_FAILURE(keys({FLDK_ENTER}));
  EXPECT_EQ(word(kU16Field.word), 7);
}

// A real typed as "-0" is stored as negative zero and shown with its sign in
// the field's width ("-0.00"), not as a value too wide for it ("++++").
TEST_F(KeypadInputE2E, NegativeZeroShowsInARealField) {
  ASSERT_NO_FATAL_FAILURE(openField(kReal));
  ASSERT_NO_FATAL_FAILURE(keys({FLDK_SIGN, FLDK_DIGIT0, FLDK_ENTER}));
  EXPECT_EQ(word(kReal.word + 1), 0x8000);
  EXPECT_EQ(word(kReal.word), 0);
  std::string text = E2E_Read(root_, 8, 373, 104, 55);  // inside the frame
  EXPECT_TRUE(E2E_Holds(text, "-0.00", 1)) << text;
}

}  // namespace
