// Application images on the card, made and loaded back by the real `panel`
// through the clone request bits of system register 164 (written with
// pclient): the application comes back whole, screens included, and stays so
// after a power cut.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/regs/plc_reg.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/flash_app.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"
#include "support/tables.h"

namespace {

constexpr uint16_t kPageColour = 0x07E0;
constexpr uint32_t kSr164 = 1024 + 16 * (127 + 164);

uint16_t sr(const std::vector<uint16_t>& regs, int n) { return regs[127 + n]; }
uint32_t srDword(const std::vector<uint16_t>& regs, int n) { return sr(regs, n) | uint32_t{sr(regs, n + 1)} << 16; }

class AppImageE2E : public ::testing::Test {
 protected:
  // An application with one green page and no bitmaps of its own (slot 0
  // holds the empty default, as a unit that never had any), and a register
  // image with a good battery, on internal flash.
  void SetUp() override {
    screens::Program program;
    screens::Page page;
    page.colour = kPageColour;
    program.pages = {page};
    tables::App app;
    app.screen = screens::Build(program);
    app.io = {0xFF, 0x00, 0, 0, 0xFF, 0x00, 0, 0, 0x00, 0xFA, 0, 0};
    screenLength_ = static_cast<uint32_t>(app.screen.size());
    SeedFlashApplication(root_, app);
    root_.insertCard();
  }
  void start() {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer_.c_str(), F_OK) == 0; }, 30));
  }
  void writeSr164(uint16_t v) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X%02X", v & 0xFF, v >> 8);
    std::string out;
    // The reply waits for nothing but the pass: only a hung controller takes 30 s.
    ASSERT_EQ(RunCommand({E2E_Tool("pclient"), "--timeout", std::to_string(kHungMs), peer_, "write", std::to_string(kSr164), "16", hex},
                         &out),
              0)
        << out;
  }
  // The screen tables as the registers mirror them, and the page on show.
  void expectScreens(const char* when) {
    SCOPED_TRACE(when);
    std::vector<uint16_t> regs = panel_->registers();
    ASSERT_FALSE(regs.empty());
    EXPECT_EQ(sr(regs, 4) & 0x4000, 0) << "no user-graphics fault";
    EXPECT_EQ(srDword(regs, 113), screenLength_) << "screen program";
    EXPECT_EQ(srDword(regs, 117), 8u) << "bitmap total: slot 0's empty default";
    EXPECT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(790, 470) == FB_Rgb(kPageColour); }, 30))
        << "the user page, not the fault page";
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::string peer_;
  uint32_t screenLength_ = 0;
};

TEST_F(AppImageE2E, ACloneWithoutUserBitmapsLoadsBackWithItsScreens) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(expectScreens("before"));
  writeSr164(0x0100);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (panel_->sysReg(164) & 0x0100) == 0; }, 90)) << "made";
  ASSERT_EQ(panel_->sysReg(164) & 0x0400, 0) << "no make error";
  ASSERT_TRUE(root_.exists("/mnt/USB0/AUTOLOAD.PGM"));

  // Loaded back: the controller saves and restarts.
  writeSr164(0x0200);
  ASSERT_EQ(panel_->waitExit(120), 0) << panel_->output();
  panel_.reset();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(expectScreens("after the load"));

  // A power cut, and the application is still whole.
  panel_->stop();
  panel_.reset();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(expectScreens("after a power cut"));
}

// A host that downloads the bitmap set with no slot marked: the controller
// answers 160, and the screens are still there after a power cut.
TEST_F(AppImageE2E, ABitmapSetWithoutSlotsKeepsTheScreensAcrossAPowerCut) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(expectScreens("before"));
  root_.writeFile("/sim/no-bitmaps.bin", {});
  std::string out;
  ASSERT_EQ(E2E_Download(peer_, "9@0xffffffff", root_.host("/sim/no-bitmaps.bin"), &out), 0) << out;
  ASSERT_NO_FATAL_FAILURE(expectScreens("after the download"));
  panel_->stop();
  panel_.reset();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(expectScreens("after a power cut"));
}

}  // namespace
