// The media browser on the real `panel` against media written by other
// machines: what the listing shows is what an operation on a row reaches.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graphics/gdi_font.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"

namespace {

constexpr uint16_t kTitleBar = 0x003F, kPaper = 0xFFDF;
// 800 x 480: the window (75, 0)-(725, 480); keys at y 415-475; the message
// box's left button at (310, 273).
constexpr int kWinX = 75, kKeyY = 445, kBoxButtonY = 273, kLeftX = 310;
constexpr int kDown = 2, kDel = 3;
constexpr uint32_t kSr3 = (3 + 191) * 16;

int keyX(int index) { return kWinX + 15 + 78 * index + 37; }

class BrowserPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    E2E_Calibrate(root_);
    root_.insertCard();
  }
  // The browser of the card, opened from the system menu's media page.
  void openBrowser() {
    PanelProcess::Options options;
    options.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, options);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer_.c_str(), F_OK) == 0; }));
    screens::Program program;
    program.pages = {screens::Page{}};
    download(7, screens::Build(program));
    ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(790, 470) == FB_Rgb(kPaper); }));
    pclient({"write", std::to_string(kSr3), "16", "0D00"});
    ASSERT_TRUE(PanelProcess::waitFor([&] { return FB_ShownAt(kWinX + 10, 12) == FB_Rgb(kTitleBar); }))
        << "the browser";
  }
  void pclient(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {E2E_Tool("pclient"), "--timeout", std::to_string(kHungMs), peer_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text;
    ASSERT_EQ(RunCommand(argv, &text), 0) << text;
  }
  void download(int type, const std::vector<uint8_t>& body) {
    std::string file = root_.path() + "/table" + std::to_string(type) + ".bin";
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
    pclient({"download", std::to_string(type), file});
  }
  void tap(int x, int y) {
    std::string out;
    ASSERT_TRUE(E2E_Tap(root_, x, y, &out)) << out;
  }
  // Taps a legend key until `done` holds, the clock standing still so that
  // no listing refresh swallows the tap and no press is taken for a held key.
  bool tapKeyUntil(int key, const std::function<bool()>& done) {
    clock_->setRate(0);
    struct Resume {
      PanelClockDriver& c;
      ~Resume() { c.setRate(1); }
    } resume{*clock_};
    for (int i = 0; i < 5; ++i) {
      std::string out;
      if (!E2E_Tap(root_, keyX(key), kKeyY, &out)) {
        ADD_FAILURE() << out;
        return false;
      }
      if (PanelProcess::waitFor(done, 10)) return true;
    }
    return false;
  }
  std::string listing() { return E2E_Read(root_, 90, 50, 560, 80); }
  bool listingHolds(const std::string& text) { return E2E_Holds(listing(), text, 1); }
  std::string fileBar() {
    GdiFont f;
    GDI_LoadFont(&f, sysfontFont, sysfontFontSize);
    const int h = f.ascent + f.descent, listBottom = 480 - 90 - 2 * h;
    return E2E_Read(root_, 90, listBottom + 10, 560, h);
  }
  bool boxShown() { return FB_ShownAt(215, 170) == FB_Rgb(kTitleBar); }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;  // ends before the process
  std::string peer_;
};

// A file whose stored name holds a backslash ("x\y.txt" beside a folder x
// with y.txt) is not listed: every path reads its backslash as a separator
// and names the folder's file. Del on the last row shown deletes KEEP.TXT,
// never x/y.txt.
TEST_F(BrowserPeersE2E, ANameHoldingABackslashIsNotListedNorReachedThroughAFolder) {
  root_.put("/mnt/USB0/x/y.txt", "inner");
  root_.put("/mnt/USB0/x\\y.txt", "outer");
  root_.put("/mnt/USB0/KEEP.TXT", "keep");
  ASSERT_NO_FATAL_FAILURE(openBrowser());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return listingHolds("KEEP.TXT"); }, 30)) << listing();

  // X, KEEP.TXT and nothing after it: a third Down stays on KEEP.TXT.
  ASSERT_TRUE(tapKeyUntil(kDown, [&] { return E2E_Holds(fileBar(), "KEEP.TXT", 1); })) << fileBar();
  clock_->setRate(0);
  tap(keyX(kDown), kKeyY);
  // Two snapshots: the second comes from a pass begun after the tap.
  for (int k = 0; k < 2; ++k) ASSERT_FALSE(panel_->registers().empty());
  std::string bar = fileBar();
  EXPECT_TRUE(E2E_Holds(bar, "KEEP.TXT", 1)) << bar;
  ASSERT_TRUE(tapKeyUntil(kDel, [&] { return boxShown(); })) << "Delete File?";
  tap(kLeftX, kBoxButtonY);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return !root_.exists("/mnt/USB0/KEEP.TXT"); }, 30)) << "KEEP.TXT deleted";
  EXPECT_EQ(root_.readText("/mnt/USB0/x/y.txt"), "inner");
  EXPECT_EQ(root_.readText("/mnt/USB0/x\\y.txt"), "outer");
}

// Scrolled to the end of a long card, the card is pulled: the box says
// "Media Card Not Present" within the next refresh. Another card with three
// files put in: the listing shows those three and the selection is pulled
// back onto the last of them, not left on a row past the end.
TEST_F(BrowserPeersE2E, ACardSwappedWhileScrolledShowsItsAbsenceThenTheNewCard) {
  for (int i = 0; i < 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/mnt/USB0/OLD%02d.TXT", i);
    root_.put(name, "old");
  }
  ASSERT_NO_FATAL_FAILURE(openBrowser());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return listingHolds("OLD00"); }, 30)) << listing();

  // Down held for 8 s of the clock in steps of 100 ms, a pass after each: a
  // repeat every 100 ms after the first second runs the selection to the
  // last file (steps that meet a listing refresh are made up by the rest).
  clock_->setRate(0);
  auto touch = [&](const std::vector<std::string>& step) {
    std::vector<std::string> argv = {E2E_Tool("tap"), "-r", root_.path()};
    argv.insert(argv.end(), step.begin(), step.end());
    std::string out;
    ASSERT_EQ(RunCommand(argv, &out), 0) << out;
  };
  ASSERT_NO_FATAL_FAILURE(touch({"press", std::to_string(keyX(kDown)), std::to_string(kKeyY)}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return E2E_Holds(fileBar(), "OLD01.TXT", 1); })) << fileBar();
  for (int i = 0; i < 80; ++i) {
    panel_->advanceClock(100000000ull);
    // Two snapshots: the second comes from a pass begun after the step.
    for (int k = 0; k < 2; ++k) ASSERT_FALSE(panel_->registers().empty());
  }
  EXPECT_TRUE(PanelProcess::waitFor([&] { return E2E_Holds(fileBar(), "OLD39.TXT", 1); }, 30)) << fileBar();
  ASSERT_NO_FATAL_FAILURE(touch({"release"}));
  clock_->setRate(1);

  root_.pullCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return listingHolds("Media Card Not Present"); }, 30)) << listing();
  for (int i = 0; i < 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/mnt/USB0/OLD%02d.TXT", i);
    ::unlink(root_.host(name).c_str());
  }
  for (const char* n : {"/mnt/USB0/NEWA.TXT", "/mnt/USB0/NEWB.TXT", "/mnt/USB0/NEWC.TXT"}) root_.put(n, "new");
  root_.insertCard();
  std::string shown;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return E2E_Holds(shown = listing(), "NEWA.TXT", 1); }, 30))
      << "the new card's files: " << shown;
  for (const char* n : {"NEWB.TXT", "NEWC.TXT"}) EXPECT_TRUE(E2E_Holds(shown, n, 1)) << shown;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return E2E_Holds(fileBar(), "NEWC", 1); }, 30)) << fileBar();
}

}  // namespace
