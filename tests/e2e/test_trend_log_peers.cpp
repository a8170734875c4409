// Trend log files written by the real `panel` process while its clock is set
// from outside (programming port, manual clock held still) and the card goes
// out and comes back: every row lands in the file its own stamp names, and
// every row taken is written once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint32_t kClock = 127 + 44, kMediaStatus = 127 + 175;
constexpr uint16_t kTrig = 2300, kPen = 2301;
constexpr uint64_t kMs = 1000000ull;

uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }
std::vector<uint8_t> le16(const std::vector<uint16_t>& words) {
  std::vector<uint8_t> b;
  for (uint16_t w : words) b.insert(b.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
  return b;
}

// second, minute, hour, day, month, year
using Stamp = std::array<uint16_t, 6>;

class TrendLogPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/sys", "/sys/block", "/dev", "/mnt", "/mnt/USB0", "/mnt/cfg"})
      ::mkdir(root_.host(d).c_str(), 0755);
    root_.insertCard();
    PanelProcess::Options options;
    options.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, options);
    {
      PanelClockDriver drive(*panel_);
      ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    }
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
  }
  void TearDown() override {
    host_.reset();
    link_.reset();
    panel_.reset();
  }
  void write(uint16_t word, uint16_t v) { ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, le16({v})), ACK); }
  void setClock(const Stamp& s) {
    ASSERT_EQ(host_->writeRegister(wordAddr(kClock), 96, le16({s[0], s[1], s[2], s[3], s[4], s[5]})), ACK);
  }
  uint16_t reg(uint32_t word) {
    const std::vector<uint16_t> r = panel_->registers();
    return r.size() > word ? r[word] : 0xDEAD;
  }
  // A one-pen graph logging into the card's TREND folder: hourly files
  // sampling every second (unit 2), or daily files sampling every 0.5 s;
  // with a ladder program when one is given.
  void runGraph(bool hourly, const std::string& ladder = "") {
    const screens::StringTable strings = screens::Strings({{"TREND\\"}});
    screens::Program program = screens::OnePenTrendGraph(
        static_cast<uint16_t>(wordAddr(kTrig)), static_cast<uint16_t>(wordAddr(kPen)), strings.offsets[0]);
    if (hourly) program.pages[0].objects[0].u8(40, 2).u16(44, 1);
    tables::App app;
    ASSERT_EQ(host_->setMode(0), ACK);
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> list = {
        {5, app.io}, {6, app.net}, {8, strings.body}, {7, screens::Build(program)}};
    if (!ladder.empty()) {
      const LadderImage img = Ladder(ladder, true);
      list.insert(list.begin(), {0, tables::LadderBody(img.tokens, img.features())});
    }
    ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, list));
    write(kPen, 7);
    write(kTrig, 1);
    ASSERT_EQ(host_->setMode(2), ACK);
  }
  // Moves the clock by ms in steps of 100 ms, with a pass after each step.
  void run(int ms) {
    for (int t = 0; t < ms; t += 100) {
      panel_->advanceClock(100 * kMs);
      ASSERT_FALSE(panel_->registers().empty());
    }
  }
  // Pulls the card and moves the clock until the controller has seen it go.
  void pullCard() {
    root_.pullCard();
    ASSERT_TRUE(PanelProcess::waitFor(
        [&] {
          panel_->advanceClock(50 * kMs);
          return reg(kMediaStatus) != 0;
        },
        30));
  }
  // Every trend file on the card: "YY/NAME.csv" -> its bytes.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    DIR* years = opendir(root_.host("/mnt/USB0/TREND").c_str());
    if (!years) return out;
    while (dirent* y = readdir(years)) {
      if (y->d_name[0] == '.') continue;
      const std::string dir = "/mnt/USB0/TREND/" + std::string(y->d_name);
      DIR* d = opendir(root_.host(dir).c_str());
      for (dirent* f = d ? readdir(d) : nullptr; f; f = readdir(d))
        if (f->d_name[0] != '.') out[std::string(y->d_name) + "/" + f->d_name] = root_.readText(dir + "/" + f->d_name);
      if (d) closedir(d);
    }
    closedir(years);
    return out;
  }
  // The rows of every file, after its header.
  static std::vector<std::string> rowsOf(const std::string& file) {
    std::vector<std::string> rows;
    for (size_t at = 15; at + 30 <= file.size(); at += 30) rows.push_back(file.substr(at, 30));
    return rows;
  }
  void heldRequests(bool pull);
  size_t rowCount() {
    size_t n = 0;
    for (const auto& [name, text] : files()) n += rowsOf(text).size();
    return n;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// The name a row's own stamp gives: "YY/MMDDhh.CSV" or "YY/YYMMDD.CSV" (the
// card, as vfat, lists the short names in capitals).
std::string fileOfRow(const std::string& row, bool hourly) {
  int h = std::stoi(row.substr(11, 2));
  const bool pm = row[20] == 'P';
  if (pm && h != 12) h += 12;
  if (!pm && h == 12) h = 0;
  char hh[3];
  std::snprintf(hh, sizeof hh, "%02d", h);
  const std::string yy = row.substr(8, 2), mm = row.substr(3, 2), dd = row.substr(0, 2);
  return yy + "/" + (hourly ? mm + dd + hh : yy + mm + dd) + ".CSV";
}

// Rows taken at 10 AM and, after the clock was set twelve hours on, at 10 PM
// wait together while the card is out. When it is back, the 10 PM rows go to
// the file of hour 22, not into the morning's file of hour 10 (their date
// and 12-hour hour read alike).
TEST_F(TrendLogPeersE2E, RowsOfTheSameTwelveHourHourGoToTheirOwnHourlyFiles) {
  ASSERT_NO_FATAL_FAILURE(setClock({0, 0, 10, 15, 12, 2026}));
  ASSERT_NO_FATAL_FAILURE(runGraph(true));
  ASSERT_NO_FATAL_FAILURE(run(2000));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return rowCount() >= 1; }, 30));
  ASSERT_NO_FATAL_FAILURE(pullCard());
  ASSERT_NO_FATAL_FAILURE(run(3000));
  ASSERT_NO_FATAL_FAILURE(setClock({0, 30, 22, 15, 12, 2026}));
  ASSERT_NO_FATAL_FAILURE(run(3000));
  root_.insertCard();
  // The clock stands once the card is back: every row taken is written.
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] {
        panel_->advanceClock(20 * kMs);
        return reg(kMediaStatus) == 0;
      },
      30));
  auto pmRows = [&] {
    size_t n = 0;
    for (const auto& [name, text] : files())
      for (const std::string& row : rowsOf(text)) n += row[20] == 'P';
    return n;
  };
  // The ring drains in order: the last row taken while out comes last.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return pmRows() >= 3; }, 30)) << [&] {
    std::string all;
    for (const auto& [name, text] : files()) all += name + ":\n" + text + "\n";
    return all;
  }();
  size_t am = 0, pm = 0;
  for (const auto& [name, text] : files()) {
    EXPECT_EQ(text.substr(0, 15), "Date,Time,Pen1\r") << name;
    for (const std::string& row : rowsOf(text)) {
      EXPECT_EQ(fileOfRow(row, true), name) << row;
      EXPECT_EQ(row.substr(23), "000007\r") << row;
      ++(row[20] == 'P' ? pm : am);
    }
  }
  EXPECT_GE(am, 5u);
  EXPECT_GE(pm, 3u);
}

// The clock set forward over a year's end and over 29 February, and back
// into a day already logged: rows go to the daily file of their own date
// (the new year's folder, 29 February in a leap year only), a day logged
// again gets its rows appended after its first ones, no file appears for
// the days jumped over, and no row is written twice.
TEST_F(TrendLogPeersE2E, DailyFilesFollowTheClockOverYearEndsAndLeapDays) {
  ASSERT_NO_FATAL_FAILURE(setClock({58, 59, 23, 31, 12, 2026}));
  ASSERT_NO_FATAL_FAILURE(runGraph(false));
  struct Step {
    Stamp set;
    const char* files;  // the day files that rows of this step reach
  };
  const Step steps[] = {
      {{58, 59, 23, 31, 12, 2026}, "26/261231.CSV 27/270101.CSV"},
      {{58, 59, 23, 28, 2, 2027}, "27/270228.CSV 27/270301.CSV"},
      {{58, 59, 23, 28, 2, 2028}, "28/280228.CSV 28/280229.CSV"},
      {{57, 59, 23, 31, 12, 2026}, "26/261231.CSV 27/270101.CSV"},
  };
  size_t taken = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.files);
    ASSERT_NO_FATAL_FAILURE(setClock(step.set));
    ASSERT_NO_FATAL_FAILURE(run(4000));
    taken += 8;  // a sample every 0.5 s of the clock
  }
  const auto dump = [&] {
    std::string all;
    for (const auto& [name, text] : files()) all += name + ":\n" + text + "\n";
    return all;
  };
  // The clock stands: every row taken reaches the card (the first sample,
  // taken when the graph starts, comes on top).
  ASSERT_TRUE(PanelProcess::waitFor([&] { return rowCount() >= taken; }, 30)) << dump();
  std::map<std::string, std::string> want;
  for (const Step& step : steps) {
    const std::string names = step.files;
    for (size_t at = 0; at < names.size(); at += 14) want[names.substr(at, 13)];
  }
  const auto got = files();
  std::vector<std::string> names, wanted;
  for (const auto& [name, text] : got) names.push_back(name);
  for (const auto& [name, text] : want) wanted.push_back(name);
  EXPECT_EQ(names, wanted) << dump();
  size_t rows = 0;
  for (const auto& [name, text] : got) {
    EXPECT_EQ(text.substr(0, 15), "Date,Time,Pen1\r") << name;
    EXPECT_EQ((text.size() - 15) % 30, 0u) << name;
    for (const std::string& row : rowsOf(text)) {
      EXPECT_EQ(fileOfRow(row, false), name) << row;
      EXPECT_EQ(row.substr(23), "000007\r") << row;
      ++rows;
    }
  }
  EXPECT_LE(rows, taken + 2) << "rows written twice\n" << dump();
  // 31 December was logged twice: the rows of the second visit follow the
  // first ones, their time going back.
  const std::vector<std::string> dec = rowsOf(got.count("26/261231.CSV") ? got.at("26/261231.CSV") : "");
  ASSERT_GE(dec.size(), 3u) << dump();
  EXPECT_EQ(dec.front().substr(0, 22), "31-12-2026,11:59:58 PM");
  bool back = false;
  for (size_t k = 1; k < dec.size(); ++k) back = back || dec[k].substr(11, 8) < dec[k - 1].substr(11, 8);
  EXPECT_TRUE(back) << dump();
}

// The card out for longer than the ring holds, then back while a sample
// falls due at every pass: the ring's rows reach the file once and in
// order, behind the rows written before the pull, and the writer keeps up
// to the last sample taken. (A row's stamp is the clock's second when the
// sample is taken, which may step two seconds after a late pass, so rows
// are counted, not their seconds.)
TEST_F(TrendLogPeersE2E, ACardOutLongerThanTheRingLosesOnlyTheOldestRows) {
  ASSERT_NO_FATAL_FAILURE(setClock({0, 0, 10, 15, 12, 2026}));
  ASSERT_NO_FATAL_FAILURE(runGraph(true));
  ASSERT_NO_FATAL_FAILURE(run(1500));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return rowCount() >= 1; }, 30));
  ASSERT_NO_FATAL_FAILURE(pullCard());
  ASSERT_NO_FATAL_FAILURE(run(45000));  // 45 rows for a ring of 34
  root_.insertCard();
  // A sample at every pass while the writer drains the ring.
  for (int k = 0; k < 40; ++k) {
    panel_->advanceClock(1000 * kMs);
    ASSERT_FALSE(panel_->registers().empty());
  }
  ASSERT_EQ(reg(kMediaStatus), 0);
  const std::vector<uint16_t> r = panel_->registers();
  ASSERT_GT(r.size(), kClock + 2);
  const int now = r[kClock + 2] * 3600 + r[kClock + 1] * 60 + r[kClock];
  auto seconds = [](const std::string& row) {
    int h = std::stoi(row.substr(11, 2)) % 12 + (row[20] == 'P' ? 12 : 0);
    return h * 3600 + std::stoi(row.substr(14, 2)) * 60 + std::stoi(row.substr(17, 2));
  };
  std::vector<int> stamps;
  auto collect = [&] {
    stamps.clear();
    for (const auto& [name, text] : files())
      for (const std::string& row : rowsOf(text)) stamps.push_back(seconds(row));
    return !stamps.empty() && stamps.back() >= now - 1;
  };
  // The clock stands: the ring drains up to the last sample taken.
  ASSERT_TRUE(PanelProcess::waitFor(collect, 30)) << now << " " << (stamps.empty() ? -1 : stamps.back());
  std::string seq;
  for (int t : stamps) seq += std::to_string(t - 36000) + " ";
  for (size_t k = 1; k < stamps.size(); ++k)
    EXPECT_GE(stamps[k], stamps[k - 1]) << "a row out of order at " << k << ": " << seq;
  // The ring's 34 rows and one for each second after the card came back
  // (30 of the 40 at least, by when the card is found).
  EXPECT_GE(stamps.size(), 34u + 30u) << seq;
  EXPECT_LE(stamps.size(), 2u + 34u + 40u) << seq;
}

// Safe removals while the writer is busy (a row a second, the clock running
// fast): each holds the request it meets. The pen counts scans, so every row
// taken differs from every other: true when each row reached the card once.
// With `pull` the card goes out and comes back during each removal.
void TrendLogPeersE2E::heldRequests(bool pull) {
  constexpr uint32_t kRemove = 127 + 174;
  ASSERT_NO_FATAL_FAILURE(setClock({0, 0, 10, 15, 12, 2026}));
  ASSERT_NO_FATAL_FAILURE(runGraph(true, "LDW R" + std::to_string(kPen) + "; LDI #1; ADD; STW R" +
                                             std::to_string(kPen) + "; END"));
  {
    PanelClockDriver drive(*panel_);
    drive.setRate(50);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return rowCount() >= 2; }, 30));
    for (int cycle = 0; cycle < (pull ? 20 : 40); ++cycle) {
      SCOPED_TRACE(cycle);
      write(kRemove, 1);
      ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(kRemove) == 3; }, 30)) << reg(kRemove);
      if (pull) {
        root_.pullCard();
        ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(kMediaStatus) == 2; }, 30)) << reg(kMediaStatus);
        root_.insertCard();
      }
      write(kRemove, 0);
      ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(kRemove) == 0 && reg(kMediaStatus) == 0; }, 30));
    }
  }
  // The clock stands. Its registers may still be catching up, a second a
  // pass, with no sample taken meanwhile, so the last sample is known by its
  // pen instead: one more second of the clock takes one more, counting at
  // least what the pen holds now. The writer drains the ring up to it.
  const uint32_t count = reg(kPen) | uint32_t{reg(kPen + 1)} << 16;
  ASSERT_LT(count, 999999u);
  panel_->advanceClock(1000 * kMs);
  std::vector<std::string> rows;
  auto collect = [&] {
    rows.clear();
    for (const auto& [name, text] : files())
      for (const std::string& row : rowsOf(text)) rows.push_back(row);
    return !rows.empty() && std::stoul(rows.back().substr(rows.back().rfind(',') + 1)) >= count;
  };
  ASSERT_TRUE(PanelProcess::waitFor(collect, 30)) << count << " " << (rows.empty() ? "" : rows.back());
  std::set<std::string> seen;
  for (size_t k = 0; k < rows.size(); ++k)
    EXPECT_TRUE(seen.insert(rows[k]).second) << "row " << k << " again: " << rows[k];
}

// A removal asked and called off again: the writer waits for the held
// request's own answer (it took "suspended" for a medium gone, opened again
// and wrote the rows the held write had put in the file a second time).
TEST_F(TrendLogPeersE2E, RowsOfAWriteHeldByASafeRemovalAreWrittenOnce) { heldRequests(false); }

// The card pulled and put back during the removal: the held write is not
// carried out on the file opened on the card that went (it reached the same
// folder, and the rows were written again after it).
TEST_F(TrendLogPeersE2E, RowsOfAWriteHeldWhileTheCardWasOutAreWrittenOnce) { heldRequests(true); }

// A card pulled in a write can leave a cluster of zeros longer than a row
// after the day file's last whole row: the rows taken while the card was
// out follow the last whole row, and the zeros are gone, so every fixed
// place of the file holds a row. (Only the part of a row past the last
// multiple of the row length was cut: 136 rows of zeros stayed in front of
// the new ones.)
TEST_F(TrendLogPeersE2E, ALongJunkTailAPullLeftIsCutBeforeTheNextRows) {
  ASSERT_NO_FATAL_FAILURE(setClock({0, 0, 10, 15, 12, 2026}));
  ASSERT_NO_FATAL_FAILURE(runGraph(false));
  ASSERT_NO_FATAL_FAILURE(run(1500));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return rowCount() >= 2; }, 30));
  ASSERT_NO_FATAL_FAILURE(pullCard());
  const std::string file = "/mnt/USB0/TREND/26/261215.CSV";
  const std::string whole = root_.readText(file);
  ASSERT_EQ((whole.size() - 15) % 30, 0u) << whole;
  root_.writeText(file, whole + "15-12-2026,10:0" + std::string(4096, '\0'));
  write(kPen, 8);
  ASSERT_NO_FATAL_FAILURE(run(2000));
  root_.insertCard();
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] {
        panel_->advanceClock(100 * kMs);
        return root_.readText(file).find("000008\r") != std::string::npos && reg(kMediaStatus) == 0;
      },
      30))
      << root_.readText(file).size();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return rowCount() >= 2 + 4; }, 30));
  const std::string text = root_.readText(file);
  ASSERT_EQ(text.substr(0, whole.size()), whole);
  EXPECT_EQ(text.find('\0'), std::string::npos) << text.size();
  EXPECT_EQ((text.size() - 15) % 30, 0u) << text.size();
  for (const std::string& row : rowsOf(text)) EXPECT_EQ(row.substr(0, 11), "15-12-2026,") << row;
}

}  // namespace
