// The trend graph of the real `panel` process paged through trend files the
// test writes on the simulated card: keys and the date/time pop-up are
// tapped with the tap tool, and the chart is read back from the frame buffer
// and compared with the rows that went in.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint16_t kTrig = 2300, kPen = 2301;
constexpr uint16_t kRed = 0xF800, kBlack = 0x0000;
// The graph at (100, 50)-(599, 399): key row 354-391, key centres.
constexpr int kKeyY = 372, kFfwd = 556, kFwd = 478, kPause = 400, kBack = 322, kFback = 244, kOpen = 166;
// The date/time pop-up: 548 x 458 centred; its "Esc" key.
constexpr int kPopL = 126, kPopT = 11, kEscX = kPopL + 287 + 37, kEscY = kPopT + 358 + 37;
// Inside the plot: right of the value axis, above the time axis.
constexpr int kPlotX0 = 107, kPlotX1 = 590, kPlotY0 = 56, kPlotY1 = 340;

uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }

// The shown picture's pixels of one colour in a region, row by row.
std::vector<bool> pixels(int x0, int y0, int x1, int y1, uint16_t colour) {
  return E2E_PixelsOf(x0, y0, x1, y1, colour);
}

size_t count(const std::vector<bool>& v) {
  size_t n = 0;
  for (bool b : v) n += b;
  return n;
}

class TrendGraphPeersE2E : public ::testing::Test {
 protected:
  // A one-pen graph with files and the key panel (no cursor), hourly files
  // of 1-second rows, 100 points from 0 to 200; the trigger stays off, so
  // the graph itself writes nothing. The clock starts at noon, 9 June 2026.
  void open() {
    E2E_CardCalibratedAt(root_, kE2E_Noon9June2026);
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
    const screens::StringTable strings = screens::Strings({{"TREND\\"}});
    const uint16_t length = 68 + 8 + 16;
    screens::Def graph(10, 0x4001, {100, 50, 599, 399}, length);
    graph.ownLength(length);
    graph.u16(18, 0xFFDF).u16(20, 0).u8(28, 1).u8(40, 2).u16(44, 1).u16(46, 100)
        .u16(48, static_cast<uint16_t>(wordAddr(kTrig))).u8(50, 16).u8(51, 0x08 | 0x10).u32(52, 0).u32(56, 200);
    graph.u16(68, kRed).u16(70, 1).u16(72, static_cast<uint16_t>(wordAddr(kPen))).u8(74, 16);
    graph.u32(76 + 4, 0x04 | 0x08).u32(76 + 12, strings.offsets[0]);
    screens::Program program;
    screens::Page page;
    page.objects = {graph};
    program.pages = {page};
    const LadderImage img = Ladder("END", true);
    tables::App app;
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{0, tables::LadderBody(img.tokens, img.features())},
                                                    {5, app.io},
                                                    {6, app.net},
                                                    {8, strings.body},
                                                    {7, screens::Build(program)}}));
    ASSERT_EQ(host_->setMode(2), ACK);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return count(pixels(kOpen, 360, kOpen, 360, 0xC638)) == 1; }))
        << panel_->output();
  }
  // The hour file of 9 June 2026, 12 o'clock: `rows` rows a second apart
  // from 12:00:ss, row i holding the value i.
  void hourFile(int firstSecond, int rows) {
    std::string text = "Date,Time,Pen1\r";
    for (int i = 0; i < rows; ++i) {
      const int s = firstSecond + i;
      char row[48];
      std::snprintf(row, sizeof row, "09-06-2026,12:%02d:%02d PM,%06d\r", s / 60, s % 60, i);
      text += row;
    }
    root_.mkdirs("/mnt/USB0/TREND/26");
    root_.writeText("/mnt/USB0/TREND/26/060912.CSV", text);
  }
  void tap(int x, int y) {
    std::string o;
    ASSERT_TRUE(E2E_Tap(root_, x, y, &o)) << o;
  }
  // System register 175, the media status (-1 while unknown).
  int mediaStatus() {
    const std::vector<uint16_t> r = panel_->registers();
    return r.size() > 127 + 175 ? r[127 + 175] : -1;
  }
  std::vector<bool> chart() { return pixels(kPlotX0, kPlotY0, kPlotX1, kPlotY1, kRed); }
  // A window drawn: pen pixels, no spinner (black) inside the plot, and not
  // the chart it replaces.
  bool drawn(const std::vector<bool>& before) {
    const std::vector<bool> now = chart();
    return count(now) > 0 && count(pixels(kPlotX0, kPlotY0, kPlotX1, kPlotY1, kBlack)) == 0 && now != before;
  }
  bool popUpShown() { return count(pixels(400, kPopT + 20, 400, kPopT + 20, 0x003F)) == 1; }
  // "Open" is refused while a window loads: taps until the pop-up is up.
  void openPopUp() {
    for (int i = 0; i < 20 && !popUpShown(); ++i) {
      tap(kOpen, kKeyY);
      PanelProcess::waitFor([&] { return popUpShown(); }, 2);
    }
    ASSERT_TRUE(popUpShown());
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// One point newer than the file's last row, and one point older than its
// first: neither finds a row beyond the window, so the window stays whole
// and the same (handed back unchanged through the pop-up, it draws the same
// chart). The rows start at 12:00:30, off the places the file's arithmetic
// gives them, so each step reads a row the window already holds: it was
// taken as a new point (the last one twice, the first one twice) and the
// window moved by one. (A step with no file at all dropped a point and
// drew the one it had dropped at the other edge.)
TEST_F(TrendGraphPeersE2E, OnePointStepsPastTheEndsOfTheDataKeepTheWindow) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(hourFile(30, 200));
  tap(kPause, kKeyY);  // the file's last 100 rows
  ASSERT_TRUE(PanelProcess::waitFor([&] { return drawn({}); }));
  const std::vector<bool> newest = chart();
  struct Step {
    const char* name;
    int x;
  };
  for (const Step& step : {Step{"newest", kFwd}, Step{"oldest", kBack}}) {
    SCOPED_TRACE(step.name);
    const std::vector<bool> before = chart();
    tap(step.x, kKeyY);
    ASSERT_NO_FATAL_FAILURE(openPopUp());
    tap(kEscX, kEscY);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return !popUpShown() && chart() == before; }))
        << count(chart()) << " pen pixels, " << count(before) << " before";
    if (step.x == kFwd) {
      // The file's first 100 rows for the step older.
      tap(kFback, kKeyY);
      ASSERT_TRUE(PanelProcess::waitFor([&] { return drawn(newest); }));
    }
  }
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// "Pause" while the card is out: the window cannot be read and the plot
// says why. With the card back the read goes on by itself and shows the
// file's rows: the same chart as a window read with the card in.
TEST_F(TrendGraphPeersE2E, AWindowAskedForWhileTheCardIsOutIsReadWhenItIsBack) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(hourFile(0, 150));
  tap(kPause, kKeyY);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return drawn({}); }));
  const std::vector<bool> rows = chart();
  tap(kPause, kKeyY);  // "Play"
  ASSERT_TRUE(PanelProcess::waitFor([&] { return count(chart()) == 0; }));
  root_.pullCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return mediaStatus() > 0; }));
  tap(kPause, kKeyY);
  // The reason in the plot, in the frame's colour.
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] { return count(pixels(kPlotX0, 190, kPlotX1, 215, kBlack)) > 0 && count(chart()) == 0; }));
  root_.insertCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return mediaStatus() == 0; }));
  // The read is tried again until the card is back.
  EXPECT_TRUE(PanelProcess::waitFor([&] { return chart() == rows; }))
      << count(chart()) << " pen pixels, " << count(rows) << " with the card in";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
