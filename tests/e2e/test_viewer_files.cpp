// The viewers of the real `panel` process fed with card files that others
// wrote: the recipe pop-up over recipe files a PC made (names twice, names
// and values of full length) and the trend graph's history over trend files
// that another graph or a damaged card left. Touches go through the tap
// tool, the screen is read back from the frame buffer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "graphics/gdi_dc.h"
#include "graphics/gdi_font.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/recipes.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint16_t kProd = 3000, kFlour = 3010, kNote = 3020, kField = 2200;

uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }
std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// Pixels of a region of the shown picture in one colour.
int countColour(int x0, int y0, int x1, int y1, uint16_t colour) {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  if (!FB_Snapshot(&rgb, &w, &h)) return -1;
  uint8_t want[3];
  FB_Rgb565To888(colour, want);
  int n = 0;
  for (int y = std::max(y0, 0); y <= y1 && y < h; ++y)
    for (int x = std::max(x0, 0); x <= x1 && x < w; ++x) {
      const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      n += p[0] == want[0] && p[1] == want[1] && p[2] == want[2];
    }
  return n;
}

class ViewerFilesE2E : public ::testing::Test {
 protected:
  void start() {
    root_.mkdirs("/mnt/USB0");
    root_.mkdirs("/mnt/cfg");
    root_.insertCard();
    E2E_Calibrate(root_);
    // Noon of 9 June 2026: a test's rows never cross into the next day.
    root_.writeText("/sim/rtc", "1781006400 " + std::to_string(::time(nullptr)) + "\n");
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
    GdiFont font;
    ASSERT_EQ(GDI_LoadFont(&font, sysfontFont, sysfontFontSize), 1);
    rowH_ = font.ascent + font.descent;
  }
  void download(const screens::Body& screen, const screens::Body& strings, const recipes::Body& recipeTable) {
    LadderImage img = Ladder("END", true);
    tables::App app;
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_EQ(host_->commLock(1), ACK);
    ASSERT_EQ(host_->download(0, tables::LadderBody(img.tokens, img.features())), ACK);
    ASSERT_EQ(host_->download(5, app.io), ACK);
    ASSERT_EQ(host_->download(6, app.net), ACK);
    if (!recipeTable.empty()) {
      ASSERT_EQ(host_->download(25, recipeTable), ACK);
    }
    ASSERT_EQ(host_->download(8, strings), ACK);
    ASSERT_EQ(host_->download(7, screen), ACK);
    ASSERT_EQ(host_->commLock(0), ACK);
    ASSERT_EQ(host_->setMode(2), ACK);
  }
  void write(uint32_t word, uint16_t v) { ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, le16(v)), ACK); }
  uint16_t read(uint32_t word) {
    auto v = host_->readRegister(wordAddr(word), 16);
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0xDEAD;
  }
  void tap(int x, int y) {
    std::string o;
    ASSERT_TRUE(E2E_Tap(root_, x, y, &o)) << o;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
  int rowH_ = 0;
};

// ---- The recipe pop-up -------------------------------------------------------------

// A recipe (Flour unsigned, Note eight characters of text, both saved) and a
// recipe field whose Enter action is `action` (1 load, 3 browse) and that a
// tap at (150, 120) opens.
class RecipePopUpFiles : public ViewerFilesE2E {
 protected:
  void open(const std::string& file, uint16_t action) {
    ASSERT_NO_FATAL_FAILURE(start());
    root_.writeText("/mnt/USB0/MIX.CSV", file);
    using namespace recipes;
    const Body table =
        Table({Recipe{"Mix", "A:\\MIX.CSV", Addr(kProd), false,
                      {{"Flour", SAVED | NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(kFlour), ""},
                       {"Note", SAVED | TEXT, 0, 8, 0, 8, 0, 0, Addr(kNote), ""}}}});
    screens::Def field(2, 0x0105, {100, 100, 299, 149});
    field.u16(18, 0xFFDF).u16(20, 0).u16(34, static_cast<uint16_t>(wordAddr(kField))).u8(36, 0x50).u16(56, 14);
    field.u8(59, 16).u16(38, action).u32(52, 0);
    screens::Program program;
    screens::Page page;
    page.objects = {field};
    program.pages = {page};
    ASSERT_NO_FATAL_FAILURE(download(screens::Build(program), screens::Strings({{"x"}}).body, table));
    tap(150, 120);
    // The first product is the current one: its row turns black.
    ASSERT_TRUE(PanelProcess::waitFor([&] { return countColour(88, rowTop(0) + 2, 88, rowTop(0) + 2, 0) == 1; }))
        << panel_->output();
  }
  int rowTop(int r) const { return 42 + r * (rowH_ + 2); }
  // Black text pixels in the right part of a row that is not selected
  // (black on grey): a value's text, right-aligned.
  int valueInk(int r, int from) { return countColour(from, rowTop(r), 620, rowTop(r) + rowH_, 0x0000); }
  void key(int k) { tap(647 + 32, 80 + 66 * k + 31); }
};

// Two products of one name: the one chosen is the one shown, and its
// values (not those of the first of that name) fill the ingredient list.
TEST_F(RecipePopUpFiles, TheChosenOfTwoProductsOfOneNameShowsItsOwnValues) {
  ASSERT_NO_FATAL_FAILURE(open("Name,Flour,Note\r\nA,1,x\r\nB,2,y\r\nA,3,wwwwwwww\r\n", 3));
  const int none = valueInk(1, 400);
  tap(300, rowTop(2) + rowH_ / 2);  // the second "A"
  ASSERT_TRUE(PanelProcess::waitFor([&] { return countColour(88, rowTop(2) + 2, 88, rowTop(2) + 2, 0) == 1; }));
  key(5);  // Enter: its ingredient list
  // Row 1 is Note: "wwwwwwww" reaches far left of where "x" would end.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return valueInk(1, 400) > none + 40; }, 20))
      << "the Note of the first A is shown: " << valueInk(1, 400);
  EXPECT_GT(valueInk(1, 400), 0);
}

}  // namespace
