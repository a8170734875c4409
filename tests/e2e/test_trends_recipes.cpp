// Recipes and trends on the real `panel` process: a recipe file on the
// simulated card loaded and saved by ladder instruction 368 (statuses read
// with the programming-protocol client, the saved file compared by python3),
// a product loaded by taps through the recipe pop-up, and a trend graph's rows
// written to trend files on the card.
#include <gtest/gtest.h>

#include <dirent.h>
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
constexpr uint16_t kProd = 3000, kFlour = 3010, kNote = 3020, kStatus = 2100, kStatus2 = 2101, kField = 2200;
constexpr uint16_t kTrig = 2300, kPen = 2301;

uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }
std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
std::string tool(const std::string& name) { return std::string(PANEL_BINARY_DIR) + "/" + name; }

// Opcode 368 with a constant product index and its status register.
std::string recipeInsn(int mode, uint32_t status, uint32_t index) {
  return "OP 368; TOK " + std::to_string(mode) + "; DW 1; DW " + std::to_string(wordAddr(status)) + "; DW 0; DW " +
         std::to_string(index);
}

class TrendsRecipesE2E : public ::testing::Test {
 protected:
  // manualClock: the clock runs at the real pace through start-up, then
  // stands until the test moves it.
  void start(bool manualClock = false) {
    // A calibration whose raw ranges equal the screen. The clock starts at
    // noon (9 June 2026), so the rows of a test never cross into the next
    // day's trend file.
    E2E_CardCalibratedAt(root_, kE2E_Noon9June2026);
    PanelProcess::Options options;
    options.manualClock = manualClock;
    panel_ = std::make_unique<PanelProcess>(root_, options);
    if (manualClock) clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    if (clock_) clock_->setRate(0);
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_EQ(ConnectPort(peer_, &link_, &host_), "");
  }
  void download(const std::string& ladder, const screens::Body& screen, const screens::Body& strings) {
    LadderImage img = Ladder(ladder, true);
    tables::App app;
    using namespace recipes;
    const Body recipes =
        Table({Recipe{"Mix", "A:\\MIX.CSV", Addr(kProd), false,
                      {{"Flour", SAVED | NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(kFlour), ""},
                       {"Note", SAVED | TEXT, 0, 8, 0, 8, 0, 0, Addr(kNote), ""}}}});
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{0, tables::LadderBody(img.tokens, img.features())},
                                                    {5, app.io},
                                                    {6, app.net},
                                                    {25, recipes},
                                                    {8, strings},
                                                    {7, screen}}));
  }
  void write(uint32_t word, uint16_t v) { ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, le16(v)), ACK); }
  // A one-pen graph sampling every 0.5 s (unit: 10-ms counts) into daily
  // files, downloaded and running.
  void runGraph() {
    const screens::StringTable strings = screens::Strings({{"TREND\\"}});
    const screens::Program program = screens::OnePenTrendGraph(
        static_cast<uint16_t>(wordAddr(kTrig)), static_cast<uint16_t>(wordAddr(kPen)), strings.offsets[0]);
    ASSERT_NO_FATAL_FAILURE(download("END", screens::Build(program), strings.body));
    write(kPen, 1234);
    write(kTrig, 1);
    ASSERT_EQ(host_->setMode(2), ACK);
  }
  // Every trend file of the card's TREND folder, one after another.
  std::string trendRows() {
    std::string rows;
    DIR* years = opendir(root_.host("/mnt/USB0/TREND").c_str());
    if (!years) return rows;
    while (dirent* y = readdir(years)) {
      if (y->d_name[0] == '.') continue;
      const std::string dir = "/mnt/USB0/TREND/" + std::string(y->d_name);
      DIR* files = opendir(root_.host(dir).c_str());
      for (dirent* f = files ? readdir(files) : nullptr; f; f = readdir(files))
        if (f->d_name[0] != '.') rows += root_.readText(dir + "/" + f->d_name);
      if (files) closedir(files);
    }
    closedir(years);
    return rows;
  }
  uint16_t read(uint32_t word) {
    auto v = host_->readRegister(wordAddr(word), 16);
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0xDEAD;
  }
  void tap(int x, int y) {
    std::string o;
    ASSERT_EQ(RunCommand({tool("tap"), "-r", root_.path(), "tap", std::to_string(x), std::to_string(y)}, &o), 0)
        << o;
  }
  static std::string python(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"python3", "-c", program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(RunCommand(argv, &out), 0) << out;
    return out;
  }

  DevRoot root_;
  std::string peer_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;  // ends before the process
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

TEST_F(TrendsRecipesE2E, RecipesFromTheLadderAndThePopUp) {
  ASSERT_NO_FATAL_FAILURE(start());
  python(
      "import csv,sys\nw=csv.writer(open(sys.argv[1],'w',newline=''),lineterminator='\\n')\n"
      "w.writerow(['Name','Flour','Note'])\nfor i in range(1,6): w.writerow(['P%d'%i, i*100, 'n%d'%i])",
      {root_.host("/mnt/USB0/MIX.CSV")});
  // A recipe field (Enter loads) that a tap opens.
  screens::Def field(2, 0x0105, {100, 100, 299, 149});
  field.u16(18, 0xFFDF).u16(20, 0).u16(34, static_cast<uint16_t>(wordAddr(kField))).u8(36, 0x50).u16(56, 14);
  field.u8(59, 16).u16(38, 0x0001).u32(52, 0);
  screens::Program program;
  screens::Page page;
  page.objects = {field};
  program.pages = {page};
  const std::string ladder = "LD R0.0; " + recipeInsn(0, kStatus, 2) + "; OUT R11.0\nLD R0.1; " +
                             recipeInsn(1, kStatus2, 3) + "; OUT R11.1; END";
  ASSERT_NO_FATAL_FAILURE(download(ladder, screens::Build(program), screens::Strings({{"x"}}).body));
  write(0, 0);
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return static_cast<int16_t>(read(kStatus)) == -4; }, 30));

  // Load the third product (index 2).
  write(0, 1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kStatus) == 1; }, 30)) << static_cast<int16_t>(read(kStatus)) << panel_->output();
  EXPECT_EQ(read(kFlour), 300);
  EXPECT_EQ(read(kProd), 3) << "the product register holds the product's number";
  EXPECT_TRUE(read(11) & 1);

  // Save the registers into the fourth product.
  write(kFlour, 4321);
  write(0, 2);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kStatus2) == 1; }, 30))
      << static_cast<int16_t>(read(kStatus2));
  EXPECT_EQ(python("import csv,sys\nprint(list(csv.reader(open(sys.argv[1],newline='')))[4])",
                   {root_.host("/mnt/USB0/MIX.CSV")}),
            "['P4', '4321', 'n3']\n");

  // Taps: the field opens the pop-up, the fifth row is chosen and Enter loads it.
  GdiFont font;
  ASSERT_EQ(GDI_LoadFont(&font, sysfontFont, sysfontFontSize), 1);
  const int h = font.ascent + font.descent;
  tap(150, 120);
  const GdiRect fifth{86, static_cast<int16_t>(42 + 4 * (h + 2)), 620, static_cast<int16_t>(42 + 5 * (h + 2))};
  auto shows = [](int x, int y, uint16_t c) {
    std::vector<uint8_t> rgb;
    int w = 0, hh = 0;
    if (!FB_Snapshot(&rgb, &w, &hh) || x >= w || y >= hh) return false;
    uint8_t want[3];
    FB_Rgb565To888(c, want);
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
    return p[0] == want[0] && p[1] == want[1] && p[2] == want[2];
  };
  const int third = 42 + 2 * (h + 2);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return shows(88, third + 2, 0x0000); })) << "the current product";
  EXPECT_TRUE(shows(88, fifth.top + 2, 0xC638));
  tap(300, fifth.top + h / 2);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return shows(88, fifth.top + 2, 0x0000); })) << "selected";
  tap(647 + 32, 80 + 66 * 5 + 31);  // Enter
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kFlour) == 500; }, 30)) << read(kFlour);
  EXPECT_EQ(read(kProd), 5);
}

TEST_F(TrendsRecipesE2E, GraphRowsLandOnTheCard) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(runGraph());
  // Rows of at least three samples in the card's trend folder.
  std::string rows;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (rows = trendRows()).size() >= 15 + 3 * 30; }, 60)) << rows;
  EXPECT_EQ(rows.substr(0, 15), "Date,Time,Pen1\r");
  const std::vector<uint16_t> regs = panel_->registers();
  ASSERT_FALSE(regs.empty());
  char date[32];
  std::snprintf(date, sizeof date, "%02d-%02d-%04d,", regs[127 + 47], regs[127 + 48], regs[127 + 49]);
  const std::string row = rows.substr(15, 30);
  EXPECT_EQ(row.substr(0, 11), date) << row;
  EXPECT_EQ(row.substr(23), "001234\r") << row;
}

// A sample falls due every 0.5 s by the clock, however late the pass that
// takes it: the clock moves 6 s in steps of 0.3 s with passes after each,
// and every sample that fell due is in the file (12 or 13 with the first,
// by where the first falls; counted from the late passes it would be 10
// or 11).
TEST_F(TrendsRecipesE2E, GraphSamplesKeepTheirPeriodWhenPassesComeLate) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  ASSERT_NO_FATAL_FAILURE(runGraph());
  for (int k = 0; k < 2; ++k) ASSERT_FALSE(panel_->registers().empty());
  for (int i = 0; i < 20; ++i) {
    panel_->advanceClock(300000000ull);
    // Two snapshots: the second comes from a pass begun after the step.
    for (int k = 0; k < 2; ++k) ASSERT_FALSE(panel_->registers().empty());
  }
  auto samples = [&] {
    const std::string rows = trendRows();
    return rows.size() < 15 ? 0 : static_cast<int>((rows.size() - 15) / 30);
  };
  // The clock stands: no sample comes after these.
  EXPECT_TRUE(PanelProcess::waitFor([&] { return samples() >= 12; }, 30)) << trendRows();
  EXPECT_LE(samples(), 13) << trendRows();
}

}  // namespace
