// The screen loop on the real `panel` process, driven as an operator and a
// programming client would: the controller-status pop-up in its modes over
// run-mode changes, page changes and system screens; the display-error box
// on the user, alarm and system sides; and the language register switching
// the texts of a program of several languages. The controller runs on the
// manual clock; registers are written over the programming port, touches
// into the touch FIFO, and the screen is read back from the frame buffer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/fb_snapshot.h"
#include "support/ladder_asm.h"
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
using touch::Tap;

constexpr uint16_t kWhite = 0xFFDF, kBlue = 0x001F, kRed = 0xF800, kCyan = 0x07FF;
constexpr uint16_t kBadPage = 0xFFEC;      // the page standing in for a missing screen
constexpr uint16_t kDialogTitle = 0x003F;  // the status pop-up's title bar
// The status pop-up at 800 x 480: a 430 x 190 box centred, its title bar
// 4 pixels in, the OK key below the lamps.
constexpr int kTitleX = 195, kTitleY = 160, kOkX = 400, kOkY = 276;
// The display-error box: its message band and the "Attempt to recover" key.
constexpr int kRecoverX = 400, kRecoverY = 290;
constexpr uint16_t kLang = 3100, kEdit = 3101;

uint16_t WordBit(uint32_t w) { return static_cast<uint16_t>(1024u + 16u * w); }

class ScreenLoopPeersE2E : public ScreenPanelE2E {
 protected:
  // The application: a ladder that runs (so the RUN lamp is steady in run
  // mode), and the given screen program and strings, then idle.
  void load(const screens::Program& program, const screens::Body& strings = tables::App::Empty()) {
    const LadderImage img = Ladder("LD R0.0; OUT R100.0; END", true);
    tables::App app;
    app.io = {0xFF, 0x00, 0, 0, 0xFF, 0x00, 0, 0, 0x00, 0xFA, 0, 0};  // the simulated unit's modules
    ASSERT_EQ(host_->setMode(0), pclient::ACK);
    ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{0, tables::LadderBody(img.tokens, img.features())},
                                                    {5, app.io},
                                                    {6, app.net},
                                                    {8, strings},
                                                    {7, screens::Build(program)}}));
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  // Page 1 white with a page button to page 2 at (20..139, 20..79); page 2
  // cyan with a page button back to page 1 at the same place.
  static screens::Program TwoPages() {
    screens::Program program;
    screens::Page one, two;
    one.colour = kWhite;
    one.objects = {screens::PageButton({20, 20, 139, 79}, 2)};
    two.index = 1;
    two.colour = kCyan;
    two.objects = {screens::PageButton({20, 20, 139, 79}, 1)};
    program.pages = {one, two};
    return program;
  }
  void sysWrite(int n, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(3072u + 16u * static_cast<uint32_t>(n - 1), 16,
                                   {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}),
              pclient::ACK);
  }
  void mode(uint8_t m) {
    ASSERT_EQ(host_->setMode(m), pclient::ACK);
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  // Passes covering `ms` of the clock.
  void run(int ms) {
    for (int t = 0; t < ms; t += 20) ASSERT_NO_FATAL_FAILURE(step());
  }
  static bool shows(uint16_t colour, int x, int y) { return FB_ShownAt(x, y) == FB_Rgb(colour); }
  static bool popUp() { return shows(kDialogTitle, kTitleX, kTitleY); }
  void tap(int x, int y) { ASSERT_NO_FATAL_FAILURE(taps({Tap(x, y)})); }
};

TEST_F(ScreenLoopPeersE2E, StatusPopUpsComeAndGoAsTheirModeSays) {
  ASSERT_NO_FATAL_FAILURE(load(TwoPages()));
  ASSERT_TRUE(shows(kWhite, 790, 470));
  ASSERT_FALSE(popUp());

  // Mode 2: every change of the lamps raises it, and it stays until OK.
  ASSERT_NO_FATAL_FAILURE(sysWrite(180, 2));
  ASSERT_NO_FATAL_FAILURE(mode(2));
  ASSERT_TRUE(popUp()) << "no pop-up on entering run in mode 2";
  ASSERT_NO_FATAL_FAILURE(run(3000));
  EXPECT_TRUE(popUp()) << "a mode-2 pop-up closed by itself";
  ASSERT_NO_FATAL_FAILURE(tap(kOkX, kOkY));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_FALSE(popUp()) << "OK left the pop-up up";
  EXPECT_TRUE(shows(kWhite, kTitleX, kTitleY));

  // Mode 1: leaving run raises it and it stays; coming back to OK and
  // running closes it about a second later, by itself.
  ASSERT_NO_FATAL_FAILURE(sysWrite(180, 1));
  ASSERT_NO_FATAL_FAILURE(mode(0));
  ASSERT_TRUE(popUp()) << "no pop-up on leaving run in mode 1";
  ASSERT_NO_FATAL_FAILURE(run(3000));
  EXPECT_TRUE(popUp());
  ASSERT_NO_FATAL_FAILURE(mode(2));
  ASSERT_NO_FATAL_FAILURE(run(600));
  EXPECT_TRUE(popUp()) << "closed well before a second";
  ASSERT_NO_FATAL_FAILURE(run(1000));
  EXPECT_FALSE(popUp()) << "a steady OK and RUN in mode 1 left the pop-up up";
  // Entering run went to the first screen; the pop-up took nothing with it.
  EXPECT_TRUE(shows(kWhite, kTitleX, kTitleY));
  EXPECT_EQ(panel_->sysReg(1), 1);

  // Mode 0: none.
  ASSERT_NO_FATAL_FAILURE(sysWrite(180, 0));
  ASSERT_NO_FATAL_FAILURE(mode(0));
  EXPECT_FALSE(popUp());
  ASSERT_NO_FATAL_FAILURE(mode(2));
  EXPECT_FALSE(popUp());
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

TEST_F(ScreenLoopPeersE2E, AStatusPopUpFollowsThePageAndIsDroppedOverSystemScreens) {
  ASSERT_NO_FATAL_FAILURE(load(TwoPages()));
  ASSERT_NO_FATAL_FAILURE(sysWrite(180, 2));
  ASSERT_NO_FATAL_FAILURE(mode(2));
  ASSERT_TRUE(popUp());
  // A screen chosen from outside while it is up: the new page shows under it.
  ASSERT_NO_FATAL_FAILURE(screen(2));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(shows(kCyan, 790, 470));
  EXPECT_TRUE(popUp()) << "the pop-up went with its page while its question stands";
  // The page button under it is not pressed through it.
  ASSERT_NO_FATAL_FAILURE(tap(80, 50));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(panel_->sysReg(1), 2);
  ASSERT_NO_FATAL_FAILURE(tap(kOkX, kOkY));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_FALSE(popUp());

  // A change while a system screen is shown raises nothing, then or later.
  ASSERT_NO_FATAL_FAILURE(sysWrite(3, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(mode(0));
  ASSERT_NO_FATAL_FAILURE(sysWrite(3, 0));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(shows(kCyan, 790, 470));
  EXPECT_FALSE(popUp()) << "a change seen over a system screen came up on the user screen";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

TEST_F(ScreenLoopPeersE2E, AStatusPopUpComesOverTheFaultPageAndLeavesItThere) {
  // Page 3 holds an object of a type past the table: opening it faults the
  // display.
  screens::Program program = TwoPages();
  screens::Page bad;
  bad.index = 2;
  bad.colour = kRed;
  bad.objects = {Def(40, 1, {100, 100, 199, 199}).ownLength(32)};
  program.pages.push_back(bad);
  ASSERT_NO_FATAL_FAILURE(load(program));
  ASSERT_NO_FATAL_FAILURE(sysWrite(180, 2));
  ASSERT_NO_FATAL_FAILURE(settle());
  if (popUp()) {
    ASSERT_NO_FATAL_FAILURE(tap(kOkX, kOkY));
  }
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_FALSE(popUp());
  ASSERT_NO_FATAL_FAILURE(screen(3));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_TRUE(shows(kWhite, 790, 470));
  ASSERT_FALSE(shows(kRed, 150, 150));
  std::string text = E2E_Read(root_, 0, 0, 400, 80);
  EXPECT_TRUE(E2E_Holds(text, "DISPLAY FAULT")) << text;
  ASSERT_NO_FATAL_FAILURE(mode(2));
  ASSERT_TRUE(popUp()) << "no pop-up over the fault page";
  ASSERT_NO_FATAL_FAILURE(tap(kOkX, kOkY));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_FALSE(popUp());
  // Entering run asked for the first screen; the fault stands until a new
  // program, and a system screen still opens over it and goes back to it.
  text = E2E_Read(root_, 0, 0, 400, 80);
  EXPECT_TRUE(E2E_Holds(text, "DISPLAY FAULT")) << text;
  ASSERT_NO_FATAL_FAILURE(sysWrite(3, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_FALSE(shows(kWhite, 790, 470));
  ASSERT_NO_FATAL_FAILURE(sysWrite(3, 0));
  ASSERT_NO_FATAL_FAILURE(settle());
  text = E2E_Read(root_, 0, 0, 400, 80);
  EXPECT_TRUE(E2E_Holds(text, "DISPLAY FAULT")) << text;
  ASSERT_NO_FATAL_FAILURE(load(TwoPages()));
  EXPECT_TRUE(shows(kWhite, 790, 470));
  EXPECT_TRUE(shows(0xC638, 80, 50)) << "the first page is not back";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

TEST_F(ScreenLoopPeersE2E, TheDisplayErrorNamesTheScreenAndRecoversOnItsOwnSide) {
  ASSERT_NO_FATAL_FAILURE(load(TwoPages()));
  ASSERT_NO_FATAL_FAILURE(screen(2));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_TRUE(shows(kCyan, 790, 470));
  struct Case {
    int reg;
    uint16_t value;
    const char* message;
  } cases[] = {{2, 7, "Alarm screen 7 undefined"},
               {3, 24, "System screen 24 undefined"},
               {1, 0, "User screen value invalid"},
               {1, 9, "User screen 9 undefined"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_NO_FATAL_FAILURE(sysWrite(c.reg, c.value));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_TRUE(shows(kBadPage, 790, 470));
    const std::string text = E2E_Read(root_, 212, 186, 376, 70);
    EXPECT_TRUE(E2E_Holds(text, c.message)) << text;
    ASSERT_NO_FATAL_FAILURE(tap(kRecoverX, kRecoverY));
    ASSERT_NO_FATAL_FAILURE(settle());
    // The alarm and system requests are withdrawn; a user screen goes back
    // in the history, here empty, so to the first screen.
    EXPECT_EQ(panel_->sysReg(c.reg), c.reg == 1 ? 1 : 0);
    EXPECT_TRUE(shows(c.reg == 1 ? kWhite : kCyan, 790, 470));
    if (c.reg == 1) {
      ASSERT_NO_FATAL_FAILURE(screen(2));
      ASSERT_NO_FATAL_FAILURE(settle());
    }
  }

  // A page button on an alarm screen switches nothing.
  ASSERT_NO_FATAL_FAILURE(sysWrite(2, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_TRUE(shows(kWhite, 790, 470));
  ASSERT_NO_FATAL_FAILURE(tap(80, 50));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(panel_->sysReg(1), 2);
  EXPECT_EQ(panel_->sysReg(2), 1);
  EXPECT_TRUE(shows(kWhite, 790, 470));
  ASSERT_NO_FATAL_FAILURE(sysWrite(2, 0));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(shows(kCyan, 790, 470));
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A page button that is not touchable switches on a rise of its trigger
// bit: not on one that is set as its page opens, and only on a user screen.
TEST_F(ScreenLoopPeersE2E, ATriggeredPageButtonSwitchesOnARiseOnUserScreensOnly) {
  constexpr uint16_t kTrigger = 3102;
  screens::Program program = TwoPages();
  program.pages[0].objects.push_back(
      screens::PageButton({200, 20, 319, 79}, 2, 0x0009).u16(32, WordBit(kTrigger)).u8(34, 0x41));
  ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 1));
  ASSERT_NO_FATAL_FAILURE(load(program));
  ASSERT_NO_FATAL_FAILURE(screen(1));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_TRUE(shows(kWhite, 790, 470));
  EXPECT_EQ(panel_->sysReg(1), 1) << "a trigger set as the page opened switched";
  // Touching it does nothing either.
  ASSERT_NO_FATAL_FAILURE(tap(260, 50));
  EXPECT_EQ(panel_->sysReg(1), 1);
  ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 0));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(panel_->sysReg(1), 1);
  ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(panel_->sysReg(1), 2);
  EXPECT_TRUE(shows(kCyan, 790, 470));
  // The same page as the alarm screen: a rise switches nothing.
  ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 0));
  ASSERT_NO_FATAL_FAILURE(sysWrite(2, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_TRUE(shows(kWhite, 790, 470));
  ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(panel_->sysReg(1), 2);
  EXPECT_EQ(panel_->sysReg(2), 1);
  EXPECT_TRUE(shows(kWhite, 790, 470));
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// Three languages whose one text is "I", "IIIIII" and "III": the ink of the
// text box says which is shown.
class LanguagePeersE2E : public ScreenLoopPeersE2E {
 protected:
  static constexpr Rect kBox{100, 100, 499, 159};
  void loadLanguages(uint32_t count, const std::vector<Def>& extra = {}) {
    strings_ = screens::Strings({{"I"}, {"IIIIII"}, {"III"}});
    screens::Program program = TwoPages();
    program.languages = count;
    program.languageLink = WordBit(kLang);
    program.pages[0].objects.push_back(screens::Text(kBox, strings_.offsets[0], kWhite, kBlue));
    for (const Def& d : extra) program.pages[0].objects.push_back(d);
    ASSERT_NO_FATAL_FAILURE(load(program, strings_.body));
  }
  // Language 0 and, below the text, an entry field on kEdit holding 42.
  void loadWithField() {
    ASSERT_NO_FATAL_FAILURE(setWord(kLang, 0));
    ASSERT_NO_FATAL_FAILURE(setWord(kEdit, 42));
    ASSERT_NO_FATAL_FAILURE(
        loadLanguages(3, {screens::EntryField({100, 300, 299, 349}, 1, 5, 0, WordBit(kEdit), 16, 0, 60000)}));
  }
  static int ink() { return E2E_CountColour(kBox.left, kBox.top, kBox.right, kBox.bottom, kBlue); }
  screens::StringTable strings_;
};

TEST_F(LanguagePeersE2E, TheLanguageRegisterSwitchesTheTextsOfThePageShown) {
  ASSERT_NO_FATAL_FAILURE(setWord(kLang, 0));
  ASSERT_NO_FATAL_FAILURE(loadLanguages(3));
  const int one = ink();
  ASSERT_GT(one, 0);
  ASSERT_NO_FATAL_FAILURE(setWord(kLang, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(ink(), 6 * one);
  // Past the last language, and back to the one shown: nothing changes.
  for (uint16_t v : {3, 0xFFFF, 1}) {
    ASSERT_NO_FATAL_FAILURE(setWord(kLang, v));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(ink(), 6 * one) << "language " << v;
  }
  ASSERT_NO_FATAL_FAILURE(setWord(kLang, 2));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(ink(), 3 * one);
  // Another page and back: the language stays.
  ASSERT_NO_FATAL_FAILURE(screen(2));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(screen(1));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(ink(), 3 * one);
  // A new download starts in the language the register names.
  ASSERT_NO_FATAL_FAILURE(loadLanguages(3));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(ink(), 3 * one);
  // A program of one language, or of none, keeps its first texts.
  for (uint32_t count : {1u, 0u}) {
    ASSERT_NO_FATAL_FAILURE(loadLanguages(count));
    ASSERT_NO_FATAL_FAILURE(setWord(kLang, 1));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(ink(), one) << count << " languages";
  }
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

TEST_F(LanguagePeersE2E, ALanguageChangeOverTheSystemMenuKeepsItsPage) {
  ASSERT_NO_FATAL_FAILURE(setWord(kLang, 0));
  ASSERT_NO_FATAL_FAILURE(loadLanguages(3));
  const int one = ink();
  for (uint16_t page : {1, 18}) {
    SCOPED_TRACE(page);
    ASSERT_NO_FATAL_FAILURE(sysWrite(3, page));
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_FALSE(shows(kWhite, 790, 470));
    const std::string before = E2E_Read(root_, 100, 0, 600, 200);
    ASSERT_NO_FATAL_FAILURE(setWord(kLang, page == 1 ? 1 : 2));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(panel_->sysReg(3), page);
    const std::string after = E2E_Read(root_, 100, 0, 600, 200);
    EXPECT_EQ(before, after);
  }
  ASSERT_NO_FATAL_FAILURE(sysWrite(3, 0));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(ink(), 3 * one);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

TEST_F(LanguagePeersE2E, ALanguageChangeUnderAnOpenKeypadWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(loadWithField());
  const int one = ink();
  ASSERT_NO_FATAL_FAILURE(tap(200, 325));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_FALSE(shows(kWhite, 660, 20)) << "the keypad did not open";
  ASSERT_NO_FATAL_FAILURE(setWord(kLang, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  // The page came back in the new language, without the keypad.
  EXPECT_TRUE(shows(kWhite, 660, 20));
  EXPECT_EQ(ink(), 6 * one);
  // Where the keypad's keys were, a tap does nothing to the register.
  ASSERT_NO_FATAL_FAILURE(tap(400, 420));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(word(kEdit), 42);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

TEST_F(LanguagePeersE2E, AStatusPopUpWaitsForTheKeypadAndOutlivesALanguageChange) {
  ASSERT_NO_FATAL_FAILURE(loadWithField());
  const int one = ink();
  // Mode 2 after a program check raises one at once: answered first.
  ASSERT_NO_FATAL_FAILURE(sysWrite(180, 2));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_TRUE(popUp());
  ASSERT_NO_FATAL_FAILURE(tap(kOkX, kOkY));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_FALSE(popUp());
  ASSERT_NO_FATAL_FAILURE(tap(200, 325));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_FALSE(shows(kWhite, 660, 20)) << "the keypad did not open";
  ASSERT_NO_FATAL_FAILURE(mode(2));
  EXPECT_FALSE(popUp()) << "the pop-up came up over the keypad";
  ASSERT_FALSE(shows(kWhite, 660, 20)) << "the keypad went";
  ASSERT_NO_FATAL_FAILURE(setWord(kLang, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(popUp()) << "the pop-up did not come once the keypad had gone";
  ASSERT_NO_FATAL_FAILURE(setWord(kLang, 2));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(popUp()) << "a language change dropped the pop-up";
  ASSERT_NO_FATAL_FAILURE(tap(kOkX, kOkY));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_FALSE(popUp());
  EXPECT_EQ(ink(), 3 * one);
  EXPECT_EQ(word(kEdit), 42);
  // It stays up when an alarm screen opens under it (in idle: in run the
  // ladder owns that register).
  ASSERT_NO_FATAL_FAILURE(mode(0));
  EXPECT_TRUE(popUp());
  ASSERT_NO_FATAL_FAILURE(sysWrite(2, 2));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(shows(kCyan, 790, 470));
  EXPECT_TRUE(popUp()) << "no pop-up over the alarm screen";
  ASSERT_NO_FATAL_FAILURE(tap(kOkX, kOkY));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_FALSE(popUp());
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A power cut in run mode without a register backup: the next start asks
// whether to run with the retained registers, on a box that fills the
// screen and holds its lines above its keys. Without auto-run OK answers;
// with it a countdown runs the controller by itself. The power-up status
// pop-up follows.
class RegisterQuestionE2E : public ScreenLoopPeersE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(RegisterQuestionE2E, APowerCutInRunAsksOnTheWholeScreen) {
  const bool autorun = GetParam();
  ASSERT_NO_FATAL_FAILURE(load(TwoPages()));
  ASSERT_NO_FATAL_FAILURE(sysWrite(180, 2));
  if (autorun) {
    ASSERT_NO_FATAL_FAILURE(sysWrite(164, static_cast<uint16_t>(panel_->sysReg(164) | 0x10)));
  }
  ASSERT_NO_FATAL_FAILURE(mode(2));
  ASSERT_NO_FATAL_FAILURE(tap(kOkX, kOkY));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_FALSE(popUp());
  ::close(fifo_);
  fifo_ = -1;
  host_.reset();
  link_.reset();
  driver_.reset();
  panel_->stop();

  PanelProcess::Options options;
  options.manualClock = true;
  panel_ = std::make_unique<PanelProcess>(root_, options);
  // The clock stands while the question is read.
  driver_ = std::make_unique<PanelClockDriver>(*panel_, 0);
  // The box's title bar runs across the screen, 4 pixels in from its
  // 2-pixel margin.
  ASSERT_TRUE(PanelProcess::waitFor([] { return shows(kDialogTitle, 10, 20) && shows(kDialogTitle, 790, 20); }))
      << panel_->output();
  std::string text;
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] { return E2E_Holds(text = E2E_Read(root_, 6, 56, 560, 240), "Retained values are from"); }))
      << text;
  EXPECT_TRUE(E2E_Holds(text, autorun ? "No Register Backup / AUTORUN Enabled" : "AUTORUN Disabled", 3)) << text;
  EXPECT_TRUE(E2E_Holds(text, "Press Cancel:Go to IDLE Mode", 3)) << text;
  if (autorun) {
    EXPECT_TRUE(E2E_Holds(text, "Proceeding to RUN Mode in 30 sec.", 3)) << text;
  }
  // Nothing of the text reaches the keys' row (drawn 410-451).
  EXPECT_EQ(E2E_CountColour(6, 300, 793, 405, 0x0000), 0);
  if (autorun) {
    driver_->setRate(5);
  } else {
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      return (fifo_ = ::open(root_.host("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK)) >= 0;
    }));
    driver_->setRate(5);
    ASSERT_NO_FATAL_FAILURE(put(touch::Press(320, 430)));  // OK
  }
  ASSERT_FALSE(panel_->registers().empty()) << "the question still stands";
  if (fifo_ >= 0) {
    ASSERT_NO_FATAL_FAILURE(put(touch::Lift()));
  }
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
  driver_->setRate(0);
  if (fifo_ < 0) {
    fifo_ = ::open(root_.host("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fifo_, 0);
  }
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(panel_->sysReg(5), 2);
  EXPECT_TRUE(popUp()) << "no power-up status pop-up";
  const std::string title = E2E_Read(root_, 189, 149, 422, 35, true);
  EXPECT_TRUE(E2E_Holds(title, "Power-up Controller Status")) << title;
  ASSERT_NO_FATAL_FAILURE(tap(kOkX, kOkY));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_FALSE(popUp());
  EXPECT_TRUE(shows(kWhite, 790, 470));
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

INSTANTIATE_TEST_SUITE_P(AutoRun, RegisterQuestionE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Enabled" : "Disabled"; });

}  // namespace
