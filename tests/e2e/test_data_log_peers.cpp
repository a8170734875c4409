// The data logger of the real `panel` process on the manual clock: rows come
// by the controller's clock and not by passes, the clock set back and forth
// (a daylight-saving change, a night that ends the year), rows that wait for
// the card across midnight, the controller stopped, restarted, powered off
// and on (across an hour: the files' system marks) and given a new table
// while its files are on the card, a group whose header is longer than a
// row, and files a pull or another hand left damaged (empty, a long junk
// tail, a folder in a file's place). Files are read back as plain text, line
// by line, as a PC would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "support/bytes.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint64_t kSecond = 1000000000ull;
constexpr int kPowerFail = 44;  // the power-fail service's signal
constexpr uint32_t kEnable = 900, kTrig = 901, kValue = 2000, kLogStatus = 2050, kFastStatus = 2052,
                   kSlowStatus = 2054;
constexpr const char* kFast = "/mnt/USB0/LOGS/FAST/";
constexpr const char* kSlow = "/mnt/USB0/LOGS/SLOW/";

uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }
std::vector<uint8_t> words(const std::vector<uint16_t>& ws) {
  std::vector<uint8_t> b;
  for (uint16_t w : ws) b.insert(b.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
  return b;
}

// Two groups on one unsigned item "Level": FAST every 10 s into hourly files,
// SLOW every minute into daily files; dates mm/dd/yyyy, times hh:mm:ss.
// `level` names the column, so that another table differs from this one.
std::vector<uint8_t> TwoGroups(const std::string& level = "Level") {
  const std::string strings = "FASTSLOW\\LOGS" + level;
  const uint32_t name = 13, nameLength = static_cast<uint32_t>(level.size());
  Bytes b;
  b.u32(0).u32(0x444C4F47).u32(0).u32(wordAddr(kEnable)).u32(wordAddr(kLogStatus)).u16(0).u16(2);
  b.u32(0).u32(4).u32(0).u32(wordAddr(kFastStatus)).u32(10).u32(0).u32(8).u32(5).u32(2).u32(1).u32(1);
  b.u32(wordAddr(kValue)).u32(4).u32(name).u32(nameLength);
  b.u32(4).u32(4).u32(0).u32(wordAddr(kSlowStatus)).u32(1).u32(1).u32(8).u32(5).u32(2).u32(1).u32(1);
  b.u32(wordAddr(kValue)).u32(4).u32(name).u32(nameLength);
  b.str(strings);
  std::vector<uint8_t> v = b.vec();
  v.resize(std::max<size_t>(v.size(), 84), 0);
  UTIL_PutDword(v.data(), static_cast<uint32_t>(v.size()));
  return v;
}

// The data lines of a CSV text (after its header), CR LF cut off; a line
// without its CR LF is shown in <>.
std::vector<std::string> Rows(const std::string& text) {
  std::vector<std::string> out;
  size_t at = text.find("\r\n");
  if (at == std::string::npos) return out;
  at += 2;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      out.push_back("<" + text.substr(at) + ">");
      break;
    }
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

class DataLogRunE2E : public ::testing::Test {
 protected:
  // The controller on the manual clock with a card in, the table downloaded
  // with the clock held, the clock set to `clock` (second, minute, hour,
  // day, month, year) and the logger enabled, in run mode.
  void start(const std::vector<uint16_t>& clock, bool card = true, const std::vector<uint8_t>& table = TwoGroups()) {
    root_.mkdirs("/mnt/USB0");
    if (card) root_.insertCard();
    ASSERT_NO_FATAL_FAILURE(launch());
    PanelClockDriver driver(*panel_);
    driver.setRate(0);  // the clock stands while the tables go down
    tables::App app;
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_NO_FATAL_FAILURE(
        DownloadTables(*host_, {{0, tables::LadderBody({tables::END}, 0)}, {5, app.io}, {6, app.net}, {22, table}}));
    driver.halt();
    ASSERT_EQ(host_->setMode(2), ACK);
    ASSERT_NO_FATAL_FAILURE(setClockStill(clock));
    write(kValue, 7);
    write(kEnable, 1);
  }
  void launch() {
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    {
      PanelClockDriver drive(*panel_);
      ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
      ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
    }
  }
  uint8_t setClock(const std::vector<uint16_t>& s) { return host_->writeRegister(wordAddr(127 + 44), 96, words(s)); }
  // The clock set while the manual clock stands, after the passes that let
  // the controller's clock catch up with it (a second a scan): it then moves
  // only by tick().
  void setClockStill(const std::vector<uint16_t>& clock) {
    std::vector<uint16_t> before = clockWords();
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      if (!passes(20)) return false;
      const std::vector<uint16_t> now = clockWords();
      const bool still = now == before;
      before = now;
      return still;
    }));
    ASSERT_EQ(setClock(clock), ACK);
    ASSERT_TRUE(passes(20));
    ASSERT_EQ(clockWords(), clock);
  }
  // Second, minute, hour, day, month, year of the controller's clock.
  std::vector<uint16_t> clockWords() {
    const std::vector<uint16_t> r = panel_->registers();
    if (r.size() < 177) return {};
    return std::vector<uint16_t>(r.begin() + 171, r.begin() + 177);
  }
  int secondOfDay() {
    const std::vector<uint16_t> c = clockWords();
    return c.empty() ? -1 : c[2] * 3600 + c[1] * 60 + c[0];
  }
  void write(uint32_t word, uint16_t v) { ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, words({v})), ACK); }
  // Whole passes of the loop (a register snapshot ends each).
  bool passes(int n) {
    for (int k = 0; k < n; ++k)
      if (panel_->registers().empty()) return false;
    return true;
  }
  // The clock moved on a second at a time, each second seen by a pass.
  void tick(int seconds) {
    for (int k = 0; k < seconds; ++k) {
      const int want = (secondOfDay() + 1) % 86400;
      panel_->advanceClock(kSecond);
      ASSERT_TRUE(PanelProcess::waitFor([&] { return secondOfDay() == want; })) << secondOfDay() << " " << want;
    }
  }
  // Passes until the files hold what `done` waits for (the writer puts one
  // row on the card in a few passes); false when they never do.
  bool settle(const std::function<bool()>& done) {
    for (int k = 0; k < 400; ++k) {
      if (panel_->registers().empty()) return false;
      if (done()) return true;
    }
    return false;
  }
  // The same, with the clock moved on a second after every 30 passes, at most
  // `seconds` times (the card's slot is looked at by the clock).
  bool settleTicking(const std::function<bool()>& done, int seconds) {
    for (int k = 0; k <= seconds; ++k) {
      for (int n = 0; n < 30; ++n) {
        if (panel_->registers().empty()) return false;
        if (done()) return true;
      }
      if (k < seconds) panel_->advanceClock(kSecond);
    }
    return false;
  }
  std::vector<std::string> rows(const std::string& file) { return Rows(root_.readText(file)); }
  uint16_t sysWord(uint32_t word) {
    const std::vector<uint16_t> r = panel_->registers();
    return word < r.size() ? r[word] : 0xDEAD;
  }
  uint32_t fill(uint32_t statusWord) { return sysWord(statusWord + 1); }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// Passes without a clock step add no row. The clock moved on a minute in
// one step is caught up a second a pass: the rows of that minute, each
// stamped with its own second and no more. The clock set an hour on gives
// one row per group, in the next hour's file.
TEST_F(DataLogRunE2E, RowsComeByTheClockNotByPassesAndAClockSetAddsOne) {
  ASSERT_NO_FATAL_FAILURE(start({0, 0, 10, 17, 6, 2026}));
  const std::string fast10 = std::string(kFast) + "061710.CSV", slow = std::string(kSlow) + "260617.CSV";
  ASSERT_TRUE(settle([&] { return rows(fast10).size() == 1 && rows(slow).size() == 1; }))
      << root_.readText(fast10) << "|" << root_.readText(slow);
  ASSERT_TRUE(passes(100));
  EXPECT_EQ(rows(fast10), std::vector<std::string>{"06/17/2026,10:00:00,7"});
  EXPECT_EQ(rows(slow), std::vector<std::string>{"06/17/2026,10:00:00,7"});
  write(kValue, 8);
  panel_->advanceClock(60 * kSecond);
  ASSERT_TRUE(settle([&] { return rows(fast10).size() == 7 && rows(slow).size() == 2; }))
      << root_.readText(fast10) << "|" << root_.readText(slow);
  ASSERT_TRUE(passes(100));
  write(kValue, 9);
  ASSERT_EQ(setClock({0, 1, 11, 17, 6, 2026}), ACK);
  const std::string fast11 = std::string(kFast) + "061711.CSV";
  ASSERT_TRUE(settle([&] { return rows(fast11).size() == 1 && rows(slow).size() == 3; }))
      << root_.readText(fast11) << "|" << root_.readText(slow);
  ASSERT_TRUE(passes(100));
  EXPECT_EQ(rows(fast10), (std::vector<std::string>{"06/17/2026,10:00:00,7", "06/17/2026,10:00:10,8",
                                                     "06/17/2026,10:00:20,8", "06/17/2026,10:00:30,8",
                                                     "06/17/2026,10:00:40,8", "06/17/2026,10:00:50,8",
                                                     "06/17/2026,10:01:00,8"}));
  EXPECT_EQ(rows(fast11), std::vector<std::string>{"06/17/2026,11:01:00,9"});
  EXPECT_EQ(rows(slow), (std::vector<std::string>{"06/17/2026,10:00:00,7", "06/17/2026,10:01:00,8",
                                                   "06/17/2026,11:01:00,9"}));
}

// The clock set back an hour (the end of daylight saving) and later on two
// hours: each set gives one row per group at once (the week's wrap rule
// takes a time before the last row as a new week), never a flood, and every
// row goes to the file its own stamp names, an earlier hour's file taking
// rows again at its end.
TEST_F(DataLogRunE2E, TheClockSetBackAndOnGivesOneRowEachIntoItsStampsFile) {
  ASSERT_NO_FATAL_FAILURE(start({55, 59, 1, 25, 10, 2026}));
  const std::string f1 = std::string(kFast) + "102501.CSV", f2 = std::string(kFast) + "102502.CSV",
                    f3 = std::string(kFast) + "102503.CSV", slow = std::string(kSlow) + "261025.CSV";
  ASSERT_NO_FATAL_FAILURE(tick(10));
  ASSERT_TRUE(settle([&] { return rows(f2).size() == 1 && rows(slow).size() == 1; }))
      << root_.readText(f2) << "|" << root_.readText(slow);
  ASSERT_EQ(setClock({5, 0, 1, 25, 10, 2026}), ACK);
  ASSERT_TRUE(settle([&] { return rows(f1).size() == 2 && rows(slow).size() == 2; }))
      << root_.readText(f1) << "|" << root_.readText(slow);
  ASSERT_NO_FATAL_FAILURE(tick(10));
  ASSERT_TRUE(settle([&] { return rows(f1).size() == 3; })) << root_.readText(f1);
  ASSERT_EQ(setClock({15, 0, 3, 25, 10, 2026}), ACK);
  ASSERT_TRUE(settle([&] { return rows(f3).size() == 1 && rows(slow).size() == 3; }))
      << root_.readText(f3) << "|" << root_.readText(slow);
  ASSERT_TRUE(passes(100));
  EXPECT_EQ(rows(f1), (std::vector<std::string>{"10/25/2026,01:59:55,7", "10/25/2026,01:00:05,7",
                                                 "10/25/2026,01:00:15,7"}));
  EXPECT_EQ(rows(f2), std::vector<std::string>{"10/25/2026,02:00:05,7"});
  EXPECT_EQ(rows(f3), std::vector<std::string>{"10/25/2026,03:00:15,7"});
  EXPECT_EQ(rows(slow), (std::vector<std::string>{"10/25/2026,01:59:55,7", "10/25/2026,01:00:05,7",
                                                   "10/25/2026,03:00:15,7"}));
}

// Rows taken at 23:59:59 on 31 December while no card is in reach the card
// after midnight: they go to the files of their own hour and day.
TEST_F(DataLogRunE2E, RowsOfTheYearsLastSecondKeepTheirFilesWhenWrittenAfterMidnight) {
  ASSERT_NO_FATAL_FAILURE(start({59, 59, 23, 31, 12, 2025}, false));
  const std::string fast = std::string(kFast) + "123123.CSV", slow = std::string(kSlow) + "251231.CSV";
  ASSERT_TRUE(settle([&] { return sysWord(kLogStatus) != 0; }));
  ASSERT_TRUE(passes(20));
  ASSERT_NO_FATAL_FAILURE(tick(2));  // 00:00:01
  root_.insertCard();
  // At most 7 s more: the group of 10 s takes no row of the new year.
  ASSERT_TRUE(settleTicking([&] { return rows(fast).size() == 1 && rows(slow).size() == 1; }, 7))
      << root_.readText(fast) << "|" << root_.readText(slow);
  ASSERT_TRUE(passes(50));
  EXPECT_EQ(rows(fast), std::vector<std::string>{"12/31/2025,23:59:59,7"});
  EXPECT_EQ(rows(slow), std::vector<std::string>{"12/31/2025,23:59:59,7"});
  EXPECT_FALSE(root_.exists(std::string(kFast) + "010100.CSV"));
  EXPECT_FALSE(root_.exists(std::string(kSlow) + "260101.CSV"));
}

// Stopped and started, and then powered off and on, with the same table: the
// day's files keep their rows and take the next ones at their end.
TEST_F(DataLogRunE2E, StopStartAndAPowerCycleKeepTheDaysRows) {
  ASSERT_NO_FATAL_FAILURE(start({0, 0, 10, 17, 6, 2026}));
  const std::string fast = std::string(kFast) + "061710.CSV", slow = std::string(kSlow) + "260617.CSV";
  ASSERT_TRUE(settle([&] { return rows(fast).size() == 1 && rows(slow).size() == 1; }))
      << root_.readText(fast) << "|" << root_.readText(slow);
  ASSERT_EQ(host_->setMode(0), ACK);
  write(kValue, 8);
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_NO_FATAL_FAILURE(tick(10));
  ASSERT_TRUE(settle([&] { return rows(fast).size() == 2; })) << root_.readText(fast);
  // Off (as a power cut) and on again, same card, same table.
  const std::string fastBefore = root_.readText(fast), slowBefore = root_.readText(slow);
  link_.reset();
  host_.reset();
  panel_->stop();
  ASSERT_NO_FATAL_FAILURE(launch());
  write(kEnable, 0);
  ASSERT_NO_FATAL_FAILURE(setClockStill({0, 5, 10, 17, 6, 2026}));
  write(kValue, 9);
  ASSERT_EQ(host_->setMode(2), ACK);
  write(kEnable, 1);
  ASSERT_TRUE(settle([&] { return Rows(root_.readText(fast)).back() == "06/17/2026,10:05:00,9" &&
                                  Rows(root_.readText(slow)).back() == "06/17/2026,10:05:00,9"; }))
      << root_.readText(fast) << "|" << root_.readText(slow);
  // The files go on after what they held (a row or so the restarted
  // controller took before its clock was set may lie between).
  EXPECT_EQ(root_.readText(fast).substr(0, fastBefore.size()), fastBefore) << root_.readText(fast);
  EXPECT_EQ(root_.readText(slow).substr(0, slowBefore.size()), slowBefore) << root_.readText(slow);
  EXPECT_EQ(root_.readText(fast).find("Date", 1), std::string::npos);
  EXPECT_EQ(rows(fast).front(), "06/17/2026,10:00:00,7");
}

// Killed (no power-fail signal, so nothing is saved at the end) in the
// first run after the table went down: the register image saved when the
// run began already holds the table's checksum, so the next start takes the
// table as the same and goes on in the day's files. They were made anew.
TEST_F(DataLogRunE2E, AKillInTheFirstRunAfterTheDownloadKeepsTheDaysRows) {
  ASSERT_NO_FATAL_FAILURE(start({0, 0, 10, 17, 6, 2026}));
  const std::string fast = std::string(kFast) + "061710.CSV", slow = std::string(kSlow) + "260617.CSV";
  ASSERT_NO_FATAL_FAILURE(tick(10));
  ASSERT_TRUE(settle([&] { return rows(fast).size() == 2 && rows(slow).size() == 1; }))
      << root_.readText(fast) << "|" << root_.readText(slow);
  const std::string fastBefore = root_.readText(fast), slowBefore = root_.readText(slow);
  link_.reset();
  host_.reset();
  panel_->stop();
  ASSERT_NO_FATAL_FAILURE(launch());
  write(kEnable, 0);
  ASSERT_NO_FATAL_FAILURE(setClockStill({0, 5, 10, 17, 6, 2026}));
  write(kValue, 9);
  ASSERT_EQ(host_->setMode(2), ACK);
  write(kEnable, 1);
  ASSERT_TRUE(settle([&] { return Rows(root_.readText(fast)).back() == "06/17/2026,10:05:00,9" &&
                                  Rows(root_.readText(slow)).back() == "06/17/2026,10:05:00,9"; }))
      << root_.readText(fast) << "|" << root_.readText(slow);
  EXPECT_EQ(root_.readText(fast).substr(0, fastBefore.size()), fastBefore) << root_.readText(fast);
  EXPECT_EQ(root_.readText(slow).substr(0, slowBefore.size()), slowBefore) << root_.readText(slow);
}

// Off across an hour change: the file each group was writing keeps its
// system mark through the cut, and loses it at the group's first write after
// start when that write goes to another file (the hourly group's next hour);
// a group that goes on in the same file (the daily one) keeps its mark. The
// hour's file used to stay marked for ever, undeletable through the
// controller. The marks are read as the file transfer lists them.
TEST_F(DataLogRunE2E, APowerCutAcrossTheHourLeavesOnlyTheFilesBeingWrittenMarked) {
  ASSERT_NO_FATAL_FAILURE(start({0, 0, 10, 17, 6, 2026}));
  const std::string fast10 = std::string(kFast) + "061710.CSV", fast11 = std::string(kFast) + "061711.CSV",
                    slow = std::string(kSlow) + "260617.CSV";
  // "F NAME SIZE time date RSH" for one file; its attribute letters.
  auto marks = [&](const std::string& file) -> std::string {
    int code = 0;
    auto text = host_->fxpList("A:\\LOGS\\" + file, &code);
    if (!text || text->size() < 5) return "code " + std::to_string(code);
    return text->substr(text->size() - 5, 3);
  };
  ASSERT_TRUE(settle([&] { return rows(fast10).size() == 1 && rows(slow).size() == 1; }))
      << root_.readText(fast10) << "|" << root_.readText(slow);
  EXPECT_EQ(marks("FAST\\061710.CSV"), "rSh");
  EXPECT_EQ(marks("SLOW\\260617.CSV"), "rSh");
  // Disabled, so that the restarted controller logs nothing before its
  // clock is set; then the power fails (the power-fail signal: the
  // controller saves what it keeps and switches off).
  write(kEnable, 0);
  ASSERT_TRUE(passes(20));
  link_.reset();
  host_.reset();
  ASSERT_EQ(kill(panel_->pid(), kPowerFail), 0);
  {
    PanelClockDriver drive(*panel_);
    ASSERT_EQ(panel_->waitExit(30), 0) << panel_->output();
  }
  ASSERT_NO_FATAL_FAILURE(launch());
  write(kEnable, 0);
  ASSERT_NO_FATAL_FAILURE(setClockStill({0, 5, 11, 17, 6, 2026}));
  write(kValue, 9);
  ASSERT_EQ(host_->setMode(2), ACK);
  write(kEnable, 1);
  ASSERT_TRUE(settle([&] { return rows(fast11).size() == 1 && rows(slow).size() == 2; }))
      << root_.readText(fast11) << "|" << root_.readText(slow);
  EXPECT_EQ(rows(fast11), std::vector<std::string>{"06/17/2026,11:05:00,9"});
  EXPECT_EQ(rows(fast10), std::vector<std::string>{"06/17/2026,10:00:00,7"});
  EXPECT_EQ(marks("FAST\\061711.CSV"), "rSh");
  EXPECT_EQ(marks("FAST\\061710.CSV"), "rsh") << "the hour before the cut keeps its mark";
  EXPECT_EQ(marks("SLOW\\260617.CSV"), "rSh");
}

// A new table downloaded while the groups log (the column renamed): each
// group's file of the hour or day is made anew with the new header, and the
// rows go on from the first scan in run mode; the table downloaded again
// unchanged keeps the files as they are.
TEST_F(DataLogRunE2E, ANewTableMakesTheFilesAnewAndTheSameTableKeepsThem) {
  ASSERT_NO_FATAL_FAILURE(start({0, 0, 10, 17, 6, 2026}));
  const std::string fast = std::string(kFast) + "061710.CSV", slow = std::string(kSlow) + "260617.CSV";
  ASSERT_NO_FATAL_FAILURE(tick(10));
  ASSERT_TRUE(settle([&] { return rows(fast).size() == 2 && rows(slow).size() == 1; }))
      << root_.readText(fast) << "|" << root_.readText(slow);
  auto download = [&](const std::vector<uint8_t>& table) {
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{22, table}}));
    ASSERT_EQ(host_->setMode(2), ACK);
  };
  write(kValue, 8);
  ASSERT_NO_FATAL_FAILURE(download(TwoGroups("Depth")));
  ASSERT_TRUE(settle([&] { return root_.readText(fast).rfind("Date,Time,Depth\r\n", 0) == 0 &&
                                  root_.readText(slow).rfind("Date,Time,Depth\r\n", 0) == 0 &&
                                  rows(fast).size() == 1 && rows(slow).size() == 1; }))
      << root_.readText(fast) << "|" << root_.readText(slow);
  EXPECT_EQ(rows(fast), std::vector<std::string>{"06/17/2026,10:00:10,8"});
  EXPECT_EQ(rows(slow), std::vector<std::string>{"06/17/2026,10:00:10,8"});
  write(kValue, 9);
  ASSERT_NO_FATAL_FAILURE(download(TwoGroups("Depth")));
  ASSERT_NO_FATAL_FAILURE(tick(10));
  ASSERT_TRUE(settle([&] { return rows(fast).size() == 2; })) << root_.readText(fast);
  ASSERT_TRUE(passes(50));
  EXPECT_EQ(rows(fast), (std::vector<std::string>{"06/17/2026,10:00:10,8", "06/17/2026,10:00:20,9"}));
  EXPECT_EQ(rows(slow), std::vector<std::string>{"06/17/2026,10:00:10,8"});
}

// A folder where the hour's file should be: the group's status shows the
// failed open, the folder and what it holds are left alone, and the rows go
// on in the next hour's file.
TEST_F(DataLogRunE2E, AFolderInTheFilesPlaceIsLeftAloneAndTheNextHourLogs) {
  const std::string f10 = std::string(kFast) + "061710.CSV", f11 = std::string(kFast) + "061711.CSV";
  root_.mkdirs(f10);
  root_.writeText(f10 + "/KEEP.TXT", "kept");
  ASSERT_NO_FATAL_FAILURE(start({50, 59, 10, 17, 6, 2026}));
  ASSERT_TRUE(settle([&] { return sysWord(kFastStatus) != 0; })) << sysWord(kFastStatus);
  ASSERT_NO_FATAL_FAILURE(tick(10));
  ASSERT_TRUE(settle([&] { return rows(f11).size() == 1; })) << root_.readText(f11);
  EXPECT_EQ(rows(f11), std::vector<std::string>{"06/17/2026,11:00:00,7"});
  EXPECT_EQ(sysWord(kFastStatus), 0);
  EXPECT_EQ(root_.readText(f10 + "/KEEP.TXT"), "kept");
}

// A file of the hour that another hand wrote (not the group's header, its
// last line without a line end, as a PC editor leaves it) keeps every byte,
// and the group's rows follow it each on a line of their own. (The first row
// used to run on from that last line.)
TEST_F(DataLogRunE2E, AFileAnotherHandLeftWithoutALineEndKeepsItAndTheRowsStandOnTheirOwnLines) {
  const std::string f10 = std::string(kFast) + "061710.CSV", f11 = std::string(kFast) + "061711.CSV";
  ASSERT_NO_FATAL_FAILURE(start({50, 59, 10, 17, 6, 2026}));
  ASSERT_TRUE(settle([&] { return rows(f10).size() == 1; })) << root_.readText(f10);
  const std::string other = "Level at eleven\r\nchecked by Joe";
  root_.put(f11, other);
  ASSERT_NO_FATAL_FAILURE(tick(10));
  ASSERT_TRUE(settle([&] { return root_.readText(f11).find("11:00:00,7\r\n") != std::string::npos; }))
      << root_.readText(f11);
  ASSERT_NO_FATAL_FAILURE(tick(10));
  ASSERT_TRUE(settle([&] { return root_.readText(f11).find("11:00:10,7\r\n") != std::string::npos; }))
      << root_.readText(f11);
  EXPECT_EQ(root_.readText(f11), other + "\r\n06/17/2026,11:00:00,7\r\n06/17/2026,11:00:10,7\r\n");
}

// The card pulled while a stick is in (the logger writes to the card): the
// data-log status register shows the card's code on every pass, the rows
// wait in the ring, and they reach the card once it is back. (With a stick
// in, the media wait took the stick for the logger's medium: the register
// read 0 every other pass while the writer kept posting to the absent card.)
TEST_F(DataLogRunE2E, ACardPulledWhileAStickIsInShowsTheCardsCodeAndTheRowsWait) {
  root_.insertStick();
  ASSERT_NO_FATAL_FAILURE(start({0, 0, 10, 17, 6, 2026}));
  const std::string fast = std::string(kFast) + "061710.CSV";
  ASSERT_TRUE(settle([&] { return rows(fast).size() == 1; })) << root_.readText(fast);
  root_.pullCard();
  ASSERT_TRUE(settleTicking([&] { return sysWord(kLogStatus) == 2 && sysWord(127 + 175) == 2; }, 40))
      << sysWord(kLogStatus);
  write(kValue, 8);
  for (int k = 0; k < 20; ++k) ASSERT_EQ(sysWord(kLogStatus), 2) << "pass " << k << " sr175 " << sysWord(127 + 175);
  ASSERT_NO_FATAL_FAILURE(tick(20));
  for (int k = 0; k < 20; ++k) ASSERT_EQ(sysWord(kLogStatus), 2) << "pass " << k << " sr175 " << sysWord(127 + 175);
  ASSERT_EQ(rows(fast).size(), 1u);
  root_.insertCard();
  ASSERT_TRUE(settleTicking([&] { return rows(fast).size() >= 3; }, 40)) << root_.readText(fast);
  ASSERT_TRUE(settle([&] { return !rows(fast).empty() && rows(fast).back().substr(20) == "8"; })) << root_.readText(fast);
  ASSERT_TRUE(passes(50));
  // A row every 10 s from the first, each once, none lost while the card was out.
  const std::vector<std::string> r = rows(fast);
  ASSERT_GE(r.size(), 3u);
  for (size_t k = 0; k < r.size(); ++k) {
    char want[64];
    std::snprintf(want, sizeof want, "06/17/2026,10:%02d:%02d,", static_cast<int>(k / 6), static_cast<int>(10 * (k % 6)));
    EXPECT_EQ(r[k].substr(0, 20), want) << root_.readText(fast);
  }
  EXPECT_EQ(sysWord(kLogStatus), 0);
}

// ---- Wide groups ---------------------------------------------------------------------

// One group of 40 bit items named with 16 characters each, every 10 s into
// hourly files: a row of 105 characters, a header line of 691.
std::vector<uint8_t> FortyBits() {
  std::string strings = "WIDE\\LOGS";
  Bytes b;
  b.u32(0).u32(0x444C4F47).u32(0).u32(wordAddr(kEnable)).u32(wordAddr(kLogStatus)).u16(0).u16(1);
  b.u32(0).u32(4).u32(0).u32(wordAddr(kFastStatus)).u32(10).u32(0).u32(4).u32(5).u32(2).u32(1).u32(40);
  for (uint32_t i = 0; i < 40; ++i) {
    char name[17];
    std::snprintf(name, sizeof name, "Channel_%02u_value", i);
    b.u32(wordAddr(kValue) + i).u32(0).u32(static_cast<uint32_t>(strings.size())).u32(16);
    strings += name;
  }
  b.str(strings);
  std::vector<uint8_t> v = b.vec();
  UTIL_PutDword(v.data(), static_cast<uint32_t>(v.size()));
  return v;
}

// A header line longer than a row goes to the file whole, with its line end,
// and the rows follow it on lines of their own.
TEST_F(DataLogRunE2E, AHeaderLongerThanARowGoesWholeBeforeTheRows) {
  ASSERT_NO_FATAL_FAILURE(start({0, 0, 10, 17, 6, 2026}, true, FortyBits()));
  const std::string file = "/mnt/USB0/LOGS/WIDE/061710.CSV";
  ASSERT_NO_FATAL_FAILURE(tick(10));
  ASSERT_TRUE(settle([&] { return Rows(root_.readText(file)).size() == 2; })) << root_.readText(file);
  std::string header = "Date,Time";
  for (int i = 0; i < 40; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, ",Channel_%02d_value", i);
    header += name;
  }
  // The items are bits 0-39 from the value word, which holds 7.
  std::string row;
  for (int i = 0; i < 40; ++i) row += i < 3 ? ",1" : ",0";
  const std::string text = root_.readText(file);
  ASSERT_EQ(text.substr(0, header.size() + 2), header + "\r\n") << text;
  const std::vector<std::string> r = Rows(text);
  ASSERT_EQ(r.size(), 2u) << text;
  EXPECT_EQ(r[0], "06/17/2026,10:00:00" + row);
  EXPECT_EQ(r[1], "06/17/2026,10:00:10" + row);
}

// ---- Files the card was pulled from ------------------------------------------------

// A group's next file was created and the card pulled before its header went
// in: the empty file found on the card gets the header before the row.
TEST_F(DataLogRunE2E, AnEmptyFileLeftByAPullGetsItsHeaderBeforeTheRow) {
  ASSERT_NO_FATAL_FAILURE(start({50, 59, 10, 17, 6, 2026}));
  const std::string f10 = std::string(kFast) + "061710.CSV", f11 = std::string(kFast) + "061711.CSV";
  ASSERT_TRUE(settle([&] { return rows(f10).size() == 1; })) << root_.readText(f10);
  root_.writeText(f11, "");
  ASSERT_NO_FATAL_FAILURE(tick(10));
  ASSERT_TRUE(settle([&] { return root_.readText(f11).find("11:00:00,7\r\n") != std::string::npos; }))
      << root_.readText(f11);
  EXPECT_EQ(root_.readText(f11), "Date,Time,Level\r\n06/17/2026,11:00:00,7\r\n");
}

// A card pulled in a write can leave more than a row's bytes after the last
// whole row (a cluster of zeros): only those bytes are cut, every whole row
// before them stays, and the rows that waited follow them.
TEST_F(DataLogRunE2E, ALongDamagedTailIsCutAndTheRowsBeforeItStay) {
  ASSERT_NO_FATAL_FAILURE(start({0, 0, 10, 17, 6, 2026}));
  const std::string f10 = std::string(kFast) + "061710.CSV";
  ASSERT_NO_FATAL_FAILURE(tick(10));
  ASSERT_TRUE(settle([&] { return rows(f10).size() == 2; })) << root_.readText(f10);
  const std::string whole = root_.readText(f10);
  root_.pullCard();
  ASSERT_TRUE(settleTicking([&] { return sysWord(kLogStatus) == 2; }, 40)) << sysWord(kLogStatus);
  root_.writeText(f10, whole + "06/17/2026,10:00:2" + std::string(4096, '\0'));
  write(kValue, 8);
  ASSERT_NO_FATAL_FAILURE(tick(10));
  root_.insertCard();
  ASSERT_TRUE(settleTicking([&] { return root_.readText(f10).find(",8\r\n") != std::string::npos; }, 40))
      << root_.readText(f10).size();
  ASSERT_TRUE(passes(50));
  const std::string text = root_.readText(f10);
  ASSERT_EQ(text.substr(0, whole.size()), whole) << text.size();
  const std::vector<std::string> r = rows(f10);
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r.back().substr(r.back().size() - 2), ",8");
  for (const std::string& row : r)
    EXPECT_TRUE(row.size() == 21 && row.rfind("06/17/2026,10:", 0) == 0) << "[" << row << "]";
}

}  // namespace
