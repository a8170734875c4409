// The object manager on the real `panel` process: screen numbers written by a
// programming client and by page buttons (pages that exist, do not exist or lie
// past the page table), the history, pages of odd objects and damaged pages,
// and the selector switch, driven through pclient and the tap tool and read
// back from the frame buffer.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"

namespace {

using screens::Def;
using screens::Rect;

constexpr uint16_t SELCT = 11;
constexpr uint16_t kRed = 0xF800, kBlue = 0x001F, kGreen = 0x07E0, kWhite = 0xFFDF, kBlack = 0x0000,
                   kGrey = 0xC638, kYellow = 0xFFE0;
constexpr uint16_t kBadPage = 0xFFEC;  // colour of the page that stands in for a missing screen
constexpr uint16_t kTarget = 3000, kPosition = 3001;
// The display-error box's "Attempt to recover" key lies below the centre.
constexpr int kRecoverX = 400, kRecoverY = 290;

uint16_t regBit(uint16_t word) { return static_cast<uint16_t>(1024 + 16 * word); }
// Bit address of system register n in the programming protocol.
uint16_t sysBit(int n) { return static_cast<uint16_t>((n + 191) * 16); }

class ScreenManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    E2E_Calibrate(root_);
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer_.c_str(), F_OK) == 0; }));
  }

  void download(const std::string& table, const std::vector<uint8_t>& body) {
    std::string file = root_.path() + "/table" + table + ".bin", out;
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body.data()),
                                                static_cast<std::streamsize>(body.size()));
    ASSERT_EQ(E2E_Download(peer_, table, file, &out), 0) << out;
  }

  // Writes a 16-bit value at a bit address; the client's exit code.
  int writeAt(uint16_t bit, uint16_t v) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "%02X%02X", v & 0xFF, v >> 8);
    std::string o;
    return RunCommand({E2E_Tool("pclient"), "--timeout", std::to_string(kHungMs), peer_, "write", std::to_string(bit),
                       "16", hex},
                      &o);
  }
  long read(uint16_t word) {
    std::string o;
    if (RunCommand({E2E_Tool("pclient"), "--timeout", std::to_string(kHungMs), peer_, "read",
                    std::to_string(regBit(word)), "16"},
                   &o) != 0)
      return -1;
    return std::stol(o.substr(2, 2), nullptr, 16) << 8 | std::stol(o.substr(0, 2), nullptr, 16);
  }
  void tap(int x, int y) {
    std::string o;
    ASSERT_TRUE(E2E_Tap(root_, x, y, &o)) << o;
  }
  void tapTool(const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {E2E_Tool("tap"), "-r", root_.path()};
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::string o;
    ASSERT_EQ(RunCommand(cmd, &o), 0) << o;
  }
  static bool shows(uint16_t colour, int x = 790, int y = 470) { return FB_ShownAt(x, y) == FB_Rgb(colour); }
  static bool waitShows(uint16_t colour, int x = 790, int y = 470) {
    return PanelProcess::waitFor([=] { return shows(colour, x, y); });
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::string peer_;
};

// A selector switch of n positions side by side at 100..399 x 200..279 on
// kPosition; buttons 114..200, 206..292, 298..384 for three.
Def Selector(uint8_t n, uint8_t states = 0) {
  Def d(SELCT, 0x4009, {100, 200, 399, 279});
  d.u16(18, kGrey).u16(20, kBlack).u8(28, n).u16(32, kYellow).u16(34, kGreen);
  d.u8(39, states).u16(40, 1).u16(42, regBit(kPosition)).u8(44, 0x50);
  return d;
}

// Page 1 (red): a page button to page 2 that pushes the history, a back
// button, and a button whose target comes from register kTarget. Page 2
// (blue): a back button, a selector switch and a button to the screen in
// kTarget that pushes the history.
screens::Program TwoPages() {
  screens::Program program;
  screens::Page one, two;
  one.index = 0;
  one.colour = kRed;
  one.objects = {screens::PageButton({20, 20, 139, 79}, 2, 0x4049),
                 screens::PageButton({200, 20, 319, 79}, 0, 0x4089),
                 screens::PageButton({380, 20, 499, 79}, 0, 0x4029).u16(32, 0).u16(36, regBit(kTarget)).u8(38, 0x50)};
  two.index = 1;
  two.colour = kBlue;
  two.objects = {screens::PageButton({200, 20, 319, 79}, 0, 0x4089), Selector(3),
                 screens::PageButton({380, 20, 499, 79}, 0, 0x4069).u16(32, 0).u16(36, regBit(kTarget)).u8(38, 0x50)};
  program.pages = {one, two};
  return program;
}

TEST_F(ScreenManagerE2E, ScreensWithoutAPageShowTheDisplayErrorAndRecoverToTheFirstScreen) {
  download("7", screens::Build(TwoPages()));
  ASSERT_TRUE(waitShows(kRed));

  // From the client: a number inside the table without a page, the table's
  // last entry, and one past the table (refused by the client's range).
  for (uint16_t n : {7, 1023}) {
    ASSERT_EQ(writeAt(sysBit(1), n), 0);
    ASSERT_TRUE(waitShows(kBadPage)) << "screen " << n;
    EXPECT_EQ(panel_->sysReg(1), n);
    tap(kRecoverX, kRecoverY);
    ASSERT_TRUE(waitShows(kRed)) << "recovered from screen " << n;
    EXPECT_EQ(panel_->sysReg(1), 1);
  }
  // One past the table is refused.
  writeAt(sysBit(1), 1024);
  EXPECT_EQ(panel_->sysReg(1), 1);

  // From a page button whose register names a missing screen.
  ASSERT_EQ(writeAt(regBit(kTarget), 9), 0);
  tap(440, 50);
  ASSERT_TRUE(waitShows(kBadPage));
  EXPECT_EQ(panel_->sysReg(1), 9);
  tap(kRecoverX, kRecoverY);
  ASSERT_TRUE(waitShows(kRed));
  EXPECT_EQ(panel_->sysReg(1), 1);
  EXPECT_TRUE(panel_->running());
}

TEST_F(ScreenManagerE2E, ASwitchTheRegisterRefusesLeavesTheHistoryAlone) {
  download("7", screens::Build(TwoPages()));
  ASSERT_TRUE(waitShows(kRed));
  tap(80, 50);  // to page 2, pushing page 1
  ASSERT_TRUE(waitShows(kBlue));
  // Page 2's pushing button to a screen past the table: system register 1
  // refuses it, the page stays, and nothing is pushed.
  ASSERT_EQ(writeAt(regBit(kTarget), 5000), 0);
  ASSERT_EQ(writeAt(regBit(kPosition), 2), 0);
  tap(440, 50);
  tap(157, 240);  // the selector takes the tap after the button's
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kPosition) == 0; }));
  EXPECT_TRUE(shows(kBlue));
  EXPECT_EQ(panel_->sysReg(1), 2);
  // One back returns to page 1, where the user came from.
  tap(260, 50);
  ASSERT_TRUE(waitShows(kRed)) << "back stayed on screen " << panel_->sysReg(1);
  EXPECT_EQ(panel_->sysReg(1), 1);
}

TEST_F(ScreenManagerE2E, BackButtonsStepThroughTheHistoryAndDoNothingWithoutOne) {
  download("7", screens::Build(TwoPages()));
  ASSERT_TRUE(waitShows(kRed));
  // No history yet: the back button stays on the first screen.
  tap(260, 50);
  tap(80, 50);  // then to page 2, pushing page 1
  ASSERT_TRUE(waitShows(kBlue));
  EXPECT_EQ(panel_->sysReg(1), 2) << "the back button on an empty history changed nothing";
  tap(260, 50);
  ASSERT_TRUE(waitShows(kRed));
  EXPECT_EQ(panel_->sysReg(1), 1);
  // The history is spent: back again stays.
  tap(260, 50);
  ASSERT_EQ(writeAt(regBit(kTarget), 1), 0);
  tap(440, 50);  // a switch to the page on display reopens nothing
  tap(80, 50);
  ASSERT_TRUE(waitShows(kBlue));
  // A screen chosen from outside empties the history.
  ASSERT_EQ(writeAt(sysBit(1), 1), 0);
  ASSERT_TRUE(waitShows(kRed));
  ASSERT_EQ(writeAt(sysBit(1), 2), 0);
  ASSERT_TRUE(waitShows(kBlue));
  ASSERT_EQ(writeAt(regBit(kPosition), 2), 0);
  tap(260, 50);
  tap(157, 240);  // the selector takes the tap after the back button's
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kPosition) == 0; }));
  EXPECT_TRUE(shows(kBlue)) << "back after a switch from outside has nowhere to go";
  EXPECT_EQ(panel_->sysReg(1), 2);
}

TEST_F(ScreenManagerE2E, OddObjectsAndTextsDrawOnlyWhatFits) {
  const std::string longText(3000, 'W');
  const screens::StringTable strings = screens::Strings({{"", longText, "ONE\nTWO", "OK"}});
  using screens::Shape;
  using screens::Text;
  const auto oddButton = [&](Rect r, uint32_t attributes, uint8_t icon) {
    return screens::PageButton(r, 1, attributes).u16(20, kBlack).u32(22, strings.offsets[2]).u8(26, 0x11)
        .ownLength(48).u8(44, icon);
  };
  screens::Program program;
  screens::Page page;
  page.colour = kWhite;
  page.objects = {
      // Shapes of no size, inside out, off every edge and larger than any screen.
      Shape(screens::RECTANGLE, {300, 300, 300, 300}, kRed, kRed),
      Shape(screens::RECTANGLE, {350, 330, 340, 320}, kRed, kRed),
      Shape(screens::ELLIPSE, {-32768, -32768, -32000, -32000}, kRed, kRed),
      Shape(screens::ROUNDED, {900, 500, 32767, 32767}, kRed, kRed, 1, 255),
      Shape(screens::LINE_UP, {-32768, -32768, 32767, 32767}, kRed, kRed, 1, 255),
      // Texts: empty, too long for its box, more lines than fit, a string
      // offset past the table, a font that does not exist, a box too small
      // for its own margins.
      Text({20, 100, 119, 139}, strings.offsets[0], kGrey, kBlack),
      Text({140, 100, 239, 139}, strings.offsets[1], kGrey, kBlack, 0x805),
      Text({260, 100, 359, 119}, strings.offsets[2], kGrey, kBlack),
      Text({380, 100, 479, 139}, 0x7FFFFFF0u, kGrey, kBlack),
      Text({500, 100, 599, 139}, strings.offsets[3], kGrey, kBlack, 0x801, 0x24, 250),
      Text({620, 100, 622, 102}, strings.offsets[1], kGrey, kBlack, 0x8C5),
      // Selectors of 255 positions in a small box and of none.
      Def(SELCT, 0x4009, {20, 200, 79, 239}).u16(18, kGrey).u16(20, kBlack).u8(28, 255).u16(32, kYellow)
          .u16(34, kGreen).u16(40, 1).u16(42, regBit(kPosition)).u8(44, 0x50),
      Def(SELCT, 0x4009, {100, 200, 119, 209}).u16(18, kGrey).u16(20, kBlack).u8(28, 0).u16(32, kYellow)
          .u16(34, kGreen).u16(40, 0).u16(42, regBit(kPosition)).u8(44, 0x50),
      // Page buttons of every shape, with icons and texts, too small for
      // their own insets, inside out or reaching past the screen.
      oddButton({20, 300, 20, 300}, 0x3081F, 5), oddButton({40, 300, 43, 303}, 0x10A1D, 3),
      oddButton({60, 320, 50, 310}, 0x2081D, 255), oddButton({80, 300, 109, 309}, 0x30A1D, 7),
      oddButton({-100, 350, 30, 479}, 0x20A1D, 12), oddButton({760, -50, 900, 30}, 0x1081D, 1),
      // Selectors with an indicator strip and captions at every side, in
      // boxes smaller than their margins.
      Def(SELCT, 0x4A0D, {150, 300, 155, 305}).u16(18, kGrey).u16(20, kBlack).u32(22, strings.offsets[2])
          .u8(26, 0x10).u8(28, 4).u16(40, 0).u16(42, regBit(kPosition)).u8(44, 0x50),
      Def(SELCT, 0x4A0D, {170, 300, 175, 305}).u16(18, kGrey).u16(20, kBlack).u32(22, strings.offsets[1])
          .u8(26, 0x21).u8(28, 2).u16(40, 1).u16(42, regBit(kPosition)).u8(44, 0x50),
      Def(SELCT, 0x4A0D, {190, 300, 195, 305}).u16(18, kGrey).u16(20, kBlack).u32(22, strings.offsets[2])
          .u8(26, 0x40).u8(28, 1).u8(39, 0).u16(42, regBit(kPosition)).u8(44, 0x50),
      // Last, a marker that shows the page was painted to its end.
      Shape(screens::RECTANGLE, {600, 400, 699, 449}, kBlue, kBlue),
  };
  program.pages = {page};
  download("8", strings.body);
  download("7", screens::Build(program));
  ASSERT_TRUE(waitShows(kBlue, 650, 425)) << std::hex << FB_ShownAt(650, 425) << panel_->running() << panel_->sysReg(4) << panel_->output();
  EXPECT_TRUE(shows(kWhite, 790, 470)) << "a shape past the bottom-right corner drew nothing on the screen";
  EXPECT_TRUE(shows(kWhite, 5, 200)) << "nor one past the top-left corner";
  // Texts stay inside their boxes: nothing drawn between them.
  for (int x : {130, 250, 370, 490, 610})
    EXPECT_TRUE(shows(kWhite, x, 120)) << "between the texts at " << x;
  EXPECT_TRUE(shows(kWhite, 300, 125)) << "below the text box of two lines in one";
  // The selectors' taps and register values do nothing untoward.
  ASSERT_EQ(writeAt(regBit(kPosition), 9999), 0);
  tap(50, 220);   // between two buttons of one pixel
  tap(110, 205);  // a box too small for its button
  tap(52, 220);   // the fourth button
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kPosition) == 3; })) << read(kPosition);
  EXPECT_TRUE(panel_->running());
  EXPECT_TRUE(shows(kBlue, 650, 425));
}

TEST_F(ScreenManagerE2E, APageThatCannotOpenFaultsTheDisplayUntilANewProgram) {
  // Page 2 holds an object of an unknown type; page 3 more objects than a
  // page can hold.
  screens::Program program = TwoPages();
  screens::Page bad, full;
  bad.index = 2;
  bad.colour = kGreen;
  bad.objects = {screens::Shape(screens::RECTANGLE, {0, 0, 99, 99}, kRed, kRed),
                 Def(40, 1, {100, 100, 199, 199}).ownLength(32)};
  full.index = 3;
  full.colour = kGreen;
  full.objects.assign(1025, screens::Shape(screens::RECTANGLE, {10, 10, 19, 19}, kRed, kRed));
  program.pages.push_back(bad);
  program.pages.push_back(full);
  for (uint16_t n : {3, 4}) {
    download("7", screens::Build(program));
    ASSERT_TRUE(waitShows(kRed)) << "page 1 of the program, before screen " << n;
    ASSERT_EQ(writeAt(sysBit(1), n), 0);
    ASSERT_TRUE(waitShows(kWhite)) << "the fault page, screen " << n;
    EXPECT_FALSE(shows(kGreen, 300, 300));
  }
  // A new program clears the fault.
  download("7", screens::Build(TwoPages()));
  ASSERT_TRUE(waitShows(kRed));

  // Damaged programs: a page chain that promises a page more than it holds,
  // and a definition whose own length is 0. Both are refused whole ("No
  // User Screens to Display" on the fault page); the next good one shows.
  screens::Program more = TwoPages();
  more.pageCount = 3;
  screens::Program zero = TwoPages();
  zero.pages[1].objects.push_back(screens::Shape(screens::RECTANGLE, {0, 0, 9, 9}, kRed, kRed, 0x1001).u16(30, 0));
  for (const screens::Program& damaged : {more, zero}) {
    download("7", screens::Build(damaged));
    ASSERT_TRUE(waitShows(kWhite));
    download("7", screens::Build(TwoPages()));
    ASSERT_TRUE(waitShows(kRed));
  }
  EXPECT_TRUE(panel_->running());
}

TEST_F(ScreenManagerE2E, SelectorFollowsItsRegisterAndTaps) {
  screens::Program program = TwoPages();
  program.pages[0].objects.push_back(Selector(3));
  program.pages[1].objects = {screens::PageButton({200, 20, 319, 79}, 0, 0x4089), Selector(1, 4)};
  ASSERT_EQ(writeAt(regBit(kPosition), 7), 0);
  download("7", screens::Build(program));
  ASSERT_TRUE(waitShows(kRed));
  // Register 7 past the last position shows the last one selected.
  ASSERT_TRUE(waitShows(kYellow, 340, 240));
  EXPECT_TRUE(shows(kGreen, 157, 240));
  EXPECT_EQ(read(kPosition), 7) << "showing never writes";
  tap(157, 240);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kPosition) == 0; })) << read(kPosition) << " " << std::hex << FB_ShownAt(157,240) << " " << FB_ShownAt(340,240) << " " << FB_ShownAt(250,240)<< " " << FB_ShownAt(110,240)<< " " << FB_ShownAt(157,205);
  ASSERT_TRUE(waitShows(kYellow, 157, 240));
  EXPECT_TRUE(shows(kGreen, 340, 240));
  // Taps on the edges and in the gaps between buttons select nothing.
  tap(100, 240);
  tap(203, 240);
  tap(249, 240);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kPosition) == 1; }));

  // A single button of four states steps once per tap, and a finger held on
  // it while the page changes leaves nothing pressed behind.
  tap(80, 50);
  ASSERT_TRUE(waitShows(kBlue));
  ASSERT_EQ(writeAt(regBit(kPosition), 0), 0);
  for (int i = 1; i <= 4; ++i) {
    tap(249, 240);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kPosition) == i % 4; })) << "tap " << i;
  }
  tapTool({"press", "249", "240"});
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kPosition) == 1; }));
  ASSERT_EQ(writeAt(sysBit(1), 1), 0);
  ASSERT_TRUE(waitShows(kRed));
  tapTool({"release"});
  ASSERT_TRUE(waitShows(kYellow, 249, 240)) << "page 1's selector shows position 1";
  tap(340, 240);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kPosition) == 2; }));
  EXPECT_TRUE(panel_->running());
}

TEST_F(ScreenManagerE2E, AScreenChangedUnderAnOpenKeypadLeavesNoMorphBehind) {
  constexpr uint16_t kNumber = 3002;
  screens::Program program = TwoPages();
  Def field(2, 0x0105, {500, 300, 699, 349});
  field.u16(18, kWhite).u16(20, kBlack).u16(32, 0).u16(34, regBit(kNumber)).u8(36, 0x60);
  field.u32(40, 0).u32(44, 0xFFFFFFFF).u16(56, 1).u8(59, 5);
  program.pages[0].objects.push_back(field);
  download("7", screens::Build(program));
  ASSERT_TRUE(waitShows(kRed));
  const auto keypadShown = [] { return FB_ShownAt(140, 25) == FB_Rgb(0x003F); };

  tap(600, 320);
  ASSERT_TRUE(PanelProcess::waitFor(keypadShown));
  tap(188, 163);  // 1, typed but not entered
  ASSERT_EQ(writeAt(sysBit(1), 2), 0);
  ASSERT_TRUE(waitShows(kBlue));
  EXPECT_FALSE(keypadShown());
  // Touches reach page 2's objects, not the keypad of page 1.
  ASSERT_EQ(writeAt(regBit(kPosition), 2), 0);
  tap(571, 406);  // where the keypad's Enter was
  tap(157, 240);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kPosition) == 0; }));
  EXPECT_EQ(read(kNumber), 0) << "the abandoned entry wrote nothing";
  EXPECT_TRUE(shows(kBlue));

  // Back on page 1 the field opens a fresh keypad and enters a value.
  ASSERT_EQ(writeAt(sysBit(1), 1), 0);
  ASSERT_TRUE(waitShows(kRed));
  tap(600, 320);
  ASSERT_TRUE(PanelProcess::waitFor(keypadShown));
  tap(269, 163);  // 2
  tap(571, 406);  // Enter
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kNumber) == 2; })) << read(kNumber);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !keypadShown(); }));
  EXPECT_TRUE(shows(kRed));
}

}  // namespace
