// The viewers of the real `panel` process fed with card files that others
// wrote: the recipe pop-up over a recipe file a PC made (a name twice) and
// the trend graph's history over trend files that another graph, another
// writer or a pulled card left (a header alone, values at the text's
// limits, rows of another pen count, no file at all). Touches go through
// the tap tool, the screen is read back from the frame buffer (pixels, and
// the date/time pop-up's fields through Tesseract).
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
int countColour(int x0, int y0, int x1, int y1, uint16_t colour) { return E2E_CountColour(x0, y0, x1, y1, colour); }

class ViewerFilesE2E : public ::testing::Test {
 protected:
  void start() {
    // Noon of 9 June 2026: a test's rows never cross into the next day.
    E2E_CardCalibratedAt(root_, kE2E_Noon9June2026);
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

// ---- Trend history ---------------------------------------------------------------

constexpr uint16_t kTrig = 2300, kPen = 2301;
// Key centres of the graph at (100, 50)-(599, 399): the key row is 354-391.
constexpr int kKeyY = 372, kFwd = 478, kPause = 400, kBack = 322, kFback = 244, kOpen = 166;
// The date/time pop-up: 548 x 458 centred.
constexpr int kPopL = 126, kPopT = 11;

// A one-pen graph sampling each second into hourly files under TREND\, with
// the key panel and the cursor, 300 points from 0 to 100. The trigger stays
// off, so the graph itself writes nothing.
class TrendHistoryFiles : public ViewerFilesE2E {
 protected:
  void open() {
    ASSERT_NO_FATAL_FAILURE(start());
    const screens::StringTable strings = screens::Strings({{"TREND\\"}});
    const uint16_t length = 68 + 8 + 16;
    screens::Def graph(10, 0x4001 | 0x010, {100, 50, 599, 399}, length);
    graph.ownLength(length);
    graph.u16(18, 0xFFDF).u16(20, 0).u8(28, 1).u8(40, 2).u16(44, 1).u16(46, 300)
        .u16(48, static_cast<uint16_t>(wordAddr(kTrig))).u8(50, 16).u8(51, 0x08 | 0x10).u32(52, 0).u32(56, 100);
    graph.u16(68, 0xF800).u16(70, 1).u16(72, static_cast<uint16_t>(wordAddr(kPen))).u8(74, 16);
    graph.u32(76 + 4, 0x04 | 0x08 | 0x10).u32(76 + 12, strings.offsets[0]);
    screens::Program program;
    screens::Page page;
    page.objects = {graph};
    program.pages = {page};
    ASSERT_NO_FATAL_FAILURE(download(screens::Build(program), strings.body, {}));
    // The graph is up: its key panel's grey.
    ASSERT_TRUE(PanelProcess::waitFor([&] { return countColour(kOpen, 360, kOpen, 360, 0xC638) == 1; }))
        << panel_->output();
  }
  // The card's file of the controller's current hour.
  std::string hourFile() {
    const std::vector<uint16_t> regs = panel_->registers();
    char name[64];
    std::snprintf(name, sizeof name, "/mnt/USB0/TREND/%02d/%02d%02d%02d.CSV", regs[127 + 49] % 100,
                  regs[127 + 48], regs[127 + 47], regs[127 + 46]);
    return name;
  }
  bool popUpShown() { return countColour(400, kPopT + 20, 400, kPopT + 20, 0x003F) == 1; }
  // "Open" is refused while the window loads: taps until the pop-up is up.
  void openPopUp() {
    for (int i = 0; i < 20 && !popUpShown(); ++i) {
      tap(kOpen, kKeyY);
      PanelProcess::waitFor([&] { return popUpShown(); }, 2);
    }
    ASSERT_TRUE(popUpShown());
  }
  // The pop-up's end date and time as Tesseract reads them.
  std::string popUpEnd() { return E2E_Read(root_, kPopL + 25, kPopT + 236 + rowH_, 260, 112); }
  std::string popUpStart() { return E2E_Read(root_, kPopL + 25, kPopT + 116, 260, 112); }
};

// A trend file that holds its header only (a card pulled between the header
// and the first rows): "Pause" finds no row and completes an empty window
// that keeps the end it asked for, the clock's (not the end of no row, 1
// January 1970). Nothing is read past the file's end, so the playback is not
// given up with its keys locked: "<<" then pages to the hour before.
TEST_F(TrendHistoryFiles, AFileOfItsHeaderOnlyGivesAnEmptyWindow) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string file = hourFile();
  root_.mkdirs(file.substr(0, file.rfind('/')));
  root_.writeText(file, "Date,Time,Pen1\r");
  tap(kPause, kKeyY);
  ASSERT_NO_FATAL_FAILURE(openPopUp());
  const std::string end = popUpEnd();
  EXPECT_TRUE(E2E_Holds(end, "09-Jun-2026", 1)) << end;
  EXPECT_FALSE(E2E_Holds(end, "01-Jan-1970", 2)) << end;
  // "<<" is taken once the window is in: a page of 300 s before 12:00:00.
  std::string start;
  for (int i = 0; i < 6 && !E2E_Holds(start, "11:55:00", 2); ++i) {
    tap(kPopL + 287 + 37, kPopT + 358 + 37);  // Esc
    ASSERT_TRUE(PanelProcess::waitFor([&] { return !popUpShown(); }));
    tap(kFback, kKeyY);
    ASSERT_NO_FATAL_FAILURE(openPopUp());
    start = popUpStart();
  }
  EXPECT_TRUE(E2E_Holds(start, "11:55:00", 2)) << start;
}

// ">" on the last row of the file asks for the row after it, at the file's
// end: the window completes without a new row (its end stays the last
// row's) instead of giving up with "Attempt to read past file.".
TEST_F(TrendHistoryFiles, OneNewerThanTheLastRowKeepsTheWindow) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string file = hourFile();
  root_.mkdirs(file.substr(0, file.rfind('/')));
  // Rows 12:00:00 to 12:01:39 at 50 (the plot's middle), ahead of the clock.
  std::string rows = "Date,Time,Pen1\r";
  for (int i = 0; i < 100; ++i) {
    char row[40];
    std::snprintf(row, sizeof row, "09-06-2026,12:%02d:%02d PM,%06d\r", i / 60, i % 60, 50);
    rows += row;
  }
  root_.writeText(file, rows);
  tap(kPause, kKeyY);
  // The window is in when its line is drawn.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return countColour(150, 60, 150, 350, 0xF800) > 0; }));
  tap(kFwd, kKeyY);
  ASSERT_NO_FATAL_FAILURE(openPopUp());
  const std::string end = popUpEnd();
  EXPECT_TRUE(E2E_Holds(end, "12:01:39", 0)) << end;
}

// A value at the text's lower limit (another writer's file: -99999 in six
// characters) is drawn at the chart's bottom, never wrapped round to the
// top (-99999 read as 16 bits is 31073, above a chart of 0 to 100).
TEST_F(TrendHistoryFiles, AValueAtTheTextsLowerLimitStaysAtTheBottom) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string file = hourFile();
  root_.mkdirs(file.substr(0, file.rfind('/')));
  std::string rows = "Date,Time,Pen1\r";
  for (int i = 0; i < 100; ++i) {
    char row[40];
    std::snprintf(row, sizeof row, "09-06-2026,12:%02d:%02d PM,-99999\r", i / 60, i % 60);
    rows += row;
  }
  root_.writeText(file, rows);
  tap(kPause, kKeyY);
  // x 190 is a point's column right of the cursor's read-out.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return countColour(190, 55, 190, 350, 0xF800) > 0; }));
  EXPECT_GT(countColour(190, 250, 190, 350, 0xF800), 0);
  EXPECT_EQ(countColour(190, 55, 190, 200, 0xF800), 0) << "drawn at the top";
}

// A card without trend files: "Pause" finds none and marks the end of newer
// data; "<" then meets no file either, marks the end of older data and
// frees the keys: "Open" is taken again (a missing file met while an end
// mark stood was never handled, so the load never ended and every key but
// a page change stayed refused).
TEST_F(TrendHistoryFiles, NoFileOnEitherSideLeavesTheKeysFree) {
  ASSERT_NO_FATAL_FAILURE(open());
  tap(kPause, kKeyY);
  // The window is given up with its message.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return countColour(250, 190, 450, 215, 0x0000) > 0; }));
  tap(kBack, kKeyY);
  ASSERT_NO_FATAL_FAILURE(openPopUp());
}

// A file of the same name written by a graph of four pens (rows of 51
// bytes, read as rows of 30): only rows that start with a stamp are taken,
// so the window's start and end are days of rows, never a date made of
// other columns (it read as year 0).
TEST_F(TrendHistoryFiles, RowsOfAnotherPenCountGiveNoDatesOfTheirOtherColumns) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string file = hourFile();
  root_.mkdirs(file.substr(0, file.rfind('/')));
  std::string rows = "Date,Time,Pen1,Pen2,Pen3,Pen4\r";
  for (int i = 0; i < 100; ++i) {
    char row[80];
    std::snprintf(row, sizeof row, "09-06-2026,12:%02d:%02d PM,%06d,%06d,%06d,%06d\r", i / 60, i % 60, 50, 60, 70,
                  80);
    rows += row;
  }
  root_.writeText(file, rows);
  tap(kPause, kKeyY);
  ASSERT_NO_FATAL_FAILURE(openPopUp());
  const std::string start = popUpStart(), end = popUpEnd();
  EXPECT_TRUE(E2E_Holds(start, "09-Jun-2026", 1)) << start;
  EXPECT_TRUE(E2E_Holds(end, "09-Jun-2026", 1)) << end;
}

}  // namespace
