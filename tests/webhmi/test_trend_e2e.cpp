// Trend history on the real controller in a network namespace of the test's
// own: a python3 browser page asks "queryfilter" for part of an hour of a
// trend file the python model generated, and of the files a trend graph of a
// downloaded screen program wrote; the answers are the model's frame means of
// that range only, read from the card through the mailbox.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/loop_trace.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"
#include "tests/webhmi/trend_e2e.h"
#include "tests/webhmi/trend_fixture.h"
#include "tests/webhmi/web_start.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint16_t kTrig = 2300, kPen = 2301;
uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }

class TrendE2E : public TrendPanelTest {};

TEST_F(TrendE2E, AQueryOverPartOfAnHourAnswersTheMeansOfThatRangeOnly) {
  int64_t t = 0, first = 0;
  ASSERT_NO_FATAL_FAILURE(hourFile(4, "LOG\\", &t, &first));
  const int64_t start = first + 700, end = first + 1300;
  const TrendItems want = expected(4, 2, start, end, t, 20, "LOG\\");
  ASSERT_FALSE(want.empty());
  std::string answer = query(4, start, end, 2, 20, "LOG\\");
  EXPECT_EQ(ParseItems(answer), want) << answer;
  for (const TrendItem& i : ParseItems(answer)) {
    EXPECT_GE(i[2], start);
    EXPECT_LE(i[2], end);
  }
  EXPECT_EQ(page({"call", "p", "queryfilter", "type[]=v:1", "PenCount[]=v:9"}), "{\"result\":[]}");
  EXPECT_EQ(page({"call", "p", "readhistory", "address[]=1"}).find("\"error\":510"), 1u);
}

// The web HMI's trend reads go through the control thread's mailbox: each
// request wakes the loop from its wait (mode 0, where nothing else would end
// it for 50 ms), and the query answers as it did.
TEST_F(TrendE2E, EveryMailboxRequestOfAQueryWakesTheLoop) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  int64_t t = 0, first = 0;
  ASSERT_NO_FATAL_FAILURE(hourFile(1, "", &t, &first));
  const int64_t start = first + 100, end = first + 400;
  const TrendItems want = expected(1, 2, start, end, t, 20, "");
  ASSERT_FALSE(want.empty());
  ControlThreadTrace trace(panel_->pid(), root_.host("/sim/loop.strace"));
  ASSERT_TRUE(trace.waitsSeen(3));
  const std::string answer = query(1, start, end, 2, 20, "");
  EXPECT_EQ(ParseItems(answer), want) << answer;
  trace.stop();
  // At least the chunks of the range (a line a second, 34 lines to a
  // chunk), each an open, a read and a close.
  const size_t chunks = static_cast<size_t>((end - start) / 34);
  const int wake = WakeDescriptor(panel_->pid());
  ASSERT_GE(wake, 0) << "the loop waits on no wake descriptor";
  size_t woken = 0;
  for (const std::string& w : trace.trace()) woken += ReportsInput(w, wake);
  EXPECT_GE(woken, 2 * chunks) << "the requests did not wake the loop";
}

TEST_F(TrendE2E, AQueryReadsTheFilesATrendGraphWrote) {
  // A one-pen graph sampling every half second into daily files under TREND\.
  std::string peer = root_.host("/sim/ttySP0");
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectPort(peer, &link, &host), "");
  const screens::StringTable strings = screens::Strings({{"TREND\\"}});
  const screens::Program program = screens::OnePenTrendGraph(
      static_cast<uint16_t>(wordAddr(kTrig)), static_cast<uint16_t>(wordAddr(kPen)), strings.offsets[0]);
  LadderImage img = Ladder("END", true);
  tables::App app;
  ASSERT_EQ(host->setMode(0), ACK);
  ASSERT_NO_FATAL_FAILURE(DownloadTables(*host, {{0, tables::LadderBody(img.tokens, img.features())},
                                                 {5, app.io},
                                                 {6, app.net},
                                                 {8, strings.body},
                                                 {7, screens::Build(program)}}));
  auto write = [&](uint32_t word, uint16_t v) {
    ASSERT_EQ(host->writeRegister(wordAddr(word), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}), ACK);
  };
  write(kPen, 100);
  write(kTrig, 1);
  ASSERT_EQ(host->setMode(2), ACK);
  // Values change while the graph samples: 100, then 700, then 400.
  for (uint16_t v : {700, 400}) {
    const int64_t from = now();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return now() >= from + 3; }, 30));
    write(kPen, v);
  }
  const int64_t stop = now() + 3;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return now() >= stop + 2; }, 30));
  write(kTrig, 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return page({"create", "p"}).find("sessionid") != std::string::npos; }, 90))
      << panel_->output();
  // The range: the rows the graph wrote (two a second: a second's first row
  // must lie after the start, a row not after it ends its chunk).
  std::string rows;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_.host("/mnt/USB0/TREND")))
    if (e.is_regular_file()) rows += root_.readText(e.path().string().substr(root_.path().size())).substr(15);
  ASSERT_GE(rows.size(), 10 * 30u) << rows;
  const int64_t first = dravo_convert_logtime_utc(rows.substr(0, 22).c_str());
  const int64_t last = dravo_convert_logtime_utc(rows.substr(rows.size() - 30, 22).c_str());
  ASSERT_GT(first, 0);
  const TrendItems want = expected(1, 3, first - 1, last, last, 4, "TREND\\");
  ASSERT_GE(want.size(), 2u) << rows << first << " " << last << " " << root_.path();
  std::string answer = query(1, first - 1, last, 3, 4, "TREND\\");
  EXPECT_EQ(ParseItems(answer), want) << answer;
  bool changed = false;
  for (const TrendItem& i : want) changed = changed || i[1] != want.front()[1];
  EXPECT_TRUE(changed) << "the frames follow the register";
}

}  // namespace
