// Reports from the real `panel` process: a page of every field kind at its
// limits, a trigger set again while its page is written, the medium pulled
// while a page goes to it, a folder in the file's place, and a name taken
// from the clock; and the data log's minute rows across a year's and a
// week's end on the manual clock.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/report_table.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using namespace reports;

constexpr uint8_t ACK = pclient::ACK;
constexpr uint32_t kTrigger = 700, kStatus = 702, kValues = 710;
constexpr const char* kFile = "/mnt/USB0/REPORTS/R.TXT";
// The pulls are made on the stick, whose presence the report asks at each
// look at a pending request (the card's state is refreshed once a second,
// by when a page may be done).
constexpr const char* kStickFile = "/mnt/USB1/REPORTS/R.TXT";

std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// The lines of a report file, each without its CR.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\r', at);
    if (end == std::string::npos) {
      out.push_back(text.substr(at) + "<cut>");
      break;
    }
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Where two texts first differ, with a little of each from there.
std::string FirstDifference(const std::string& got, const std::string& want) {
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  if (at == got.size() && at == want.size()) return "same";
  const size_t from = at > 40 ? at - 40 : 0;
  return "at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + ": got " +
         ::testing::PrintToString(got.substr(from, 120)) + ", want " + ::testing::PrintToString(want.substr(from, 120));
}

// A page of `count` lines, "LINE nnn" and a tail that makes it long enough
// for a card to be pulled in the middle of its write.
Report LongPage(int count, uint8_t flags, const std::string& path = "\\REPORTS\\R.TXT") {
  Report r;
  r.path = path;
  r.trigger = Addr(kTrigger);
  r.status = Addr(kStatus);
  r.flags = flags;
  r.page = static_cast<uint16_t>(count);
  for (int k = 0; k < count; ++k) {
    char t[80];
    std::snprintf(t, sizeof t, "LINE %03d the quick brown fox jumps over the lazy dog", k);
    r.lines.push_back({static_cast<uint16_t>(k), t});
  }
  return r;
}

std::string LongPageText(int count) {
  std::string s;
  for (int k = 0; k < count; ++k) {
    char t[80];
    std::snprintf(t, sizeof t, "LINE %03d the quick brown fox jumps over the lazy dog\r", k);
    s += t;
  }
  return s;
}

class ReportFilesE2E : public ::testing::Test {
 protected:
  void start(const std::vector<Report>& table) {
    root_.mkdirs("/mnt/USB0");
    root_.mkdirs("/mnt/USB1");
    root_.insertCard();
    root_.insertStick();
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
    tables::App app;
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(
        *host_, {{0, tables::LadderBody({tables::END}, 0)}, {5, app.io}, {6, app.net}, {24, Table(table)}}));
  }
  void write(uint32_t word, uint16_t v) { ASSERT_EQ(host_->writeRegister(Addr(word), 16, le16(v)), ACK); }
  void writeBytes(uint32_t word, const std::vector<uint8_t>& b) {
    ASSERT_EQ(host_->writeRegister(Addr(word), static_cast<uint8_t>(b.size() * 8), b), ACK);
  }
  uint16_t read(uint32_t word) {
    auto v = host_->readRegister(Addr(word), 16);
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0xDEAD;
  }
  // Sets the trigger and waits until the page is done (status 19); the
  // status codes seen on the way, in order, each once per change.
  std::vector<uint16_t> print(double seconds = kHungSeconds) {
    write(kStatus, 0);
    write(kTrigger, 1);
    std::vector<uint16_t> seen;
    PanelProcess::waitFor(
        [&] {
          const uint16_t s = read(kStatus);
          if (seen.empty() || seen.back() != s) seen.push_back(s);
          return s == 19;
        },
        seconds);
    return seen;
  }
  std::string file(const char* path = kFile) const { return root_.readText(path); }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// ---- Fields at their limits ---------------------------------------------------------

// Every field kind with the widths, decimals and values at their edges: the
// page is written whole, no line passes 131 characters, and the values whose
// text is known read as the formats give them.
TEST_F(ReportFilesE2E, EveryFieldKindAtItsLimitsGivesWholeLines) {
  constexpr uint32_t kLastWord = 54587;  // the register file's last word
  Report r;
  r.trigger = Addr(kTrigger);
  r.status = Addr(kStatus);
  const uint32_t v = kValues;
  // Line 0: 32-bit unsigned at its top, 16-bit signed at its bottom, hex.
  r.lines.push_back({0, "[\x01][\x01][\x01]"});
  r.fields.push_back({UNSIGNED, 10, 0, 32, NUMBER, Addr(v)});
  r.fields.push_back({SIGNED, 6, 0, 16, NUMBER | RIGHT, Addr(v + 2), 0x7FFFFFFF, 0x80000000});
  r.fields.push_back({HEX, 8, 0, 32, NUMBER, Addr(v + 4)});
  // Line 1: a text of 8 characters with no terminator before the next
  // register's text, and one with control bytes.
  r.lines.push_back({1, "<\x01><\x01>"});
  r.fields.push_back({0, 8, 0, 0, TEXT, Addr(v + 10)});
  r.fields.push_back({0, 4, 0, 0, TEXT, Addr(v + 20)});
  // Line 2: the widest fields of every kind, together far past a line.
  r.lines.push_back({2, "\x01|\x01|\x01|\x01|\x01|\x01|\x01|\x01|\x01"});
  r.fields.push_back({UNSIGNED, 255, 0, 32, NUMBER | CENTRE, Addr(v)});
  r.fields.push_back({UNSIGNED, 255, 0, 32, NUMBER | ZEROS, Addr(v)});
  r.fields.push_back({0, 255, 0, 0, TEXT, Addr(kLastWord)});  // reads past the register file
  r.fields.push_back({REAL, 255, 200, 32, NUMBER, Addr(v + 30), 0x7F7FFFFF, 0xFF7FFFFF});
  r.fields.push_back({REAL_EXP, 255, 255, 32, NUMBER | RIGHT, Addr(v + 30), 0x7F7FFFFF, 0xFF7FFFFF});
  r.fields.push_back({LREAL, 255, 100, 64, NUMBER | CENTRE, Addr(v + 32)});
  r.fields.push_back({IP, 255, 0, 32, NUMBER, Addr(v)});
  r.fields.push_back({0, 255, 0xFF, 32, SECONDS, Addr(v), 0xFFFFFFFF, 0});
  r.fields.push_back({0, 255, 0xFF, 48, TIME, Addr(v + 40)});
  // Line 3: an enumeration whose table lies outside the text tables, and a
  // time field on the register file's last word.
  r.lines.push_back({3, "(\x01)(\x01)"});
  r.fields.push_back({0, 40, 0, 16, ENUMERATION, Addr(v), 0xFFFFFFFF, 0x7FFFFFF0});
  r.fields.push_back({0, 20, 0, 48, TIME, Addr(kLastWord)});
  // Line 4: a signed 8-bit value, a real too large for its width.
  r.lines.push_back({4, "{\x01}{\x01}"});
  r.fields.push_back({SIGNED, 4, 0, 8, NUMBER, Addr(v + 50), 0x7FFFFFFF, 0x80000000});
  r.fields.push_back({REAL, 4, 1, 32, NUMBER, Addr(v + 30), 0x7F7FFFFF, 0xFF7FFFFF});
  r.page = 5;
  ASSERT_NO_FATAL_FAILURE(start({r}));

  ASSERT_NO_FATAL_FAILURE(writeBytes(v, {0xFF, 0xFF, 0xFF, 0xFF}));  // 4294967295
  ASSERT_NO_FATAL_FAILURE(write(v + 2, 0x8000));                    // -32768
  ASSERT_NO_FATAL_FAILURE(writeBytes(v + 4, {0xEF, 0xBE, 0xAD, 0xDE}));
  ASSERT_NO_FATAL_FAILURE(writeBytes(v + 10, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'X', 'Y'}));
  ASSERT_NO_FATAL_FAILURE(writeBytes(v + 20, {'a', 1, 31, 'z'}));
  ASSERT_NO_FATAL_FAILURE(writeBytes(v + 30, {0xFF, 0xFF, 0x7F, 0x7F}));  // the largest float
  ASSERT_NO_FATAL_FAILURE(writeBytes(v + 32, {0, 0, 0, 0, 0, 0, 0xF0, 0xFF}));  // -inf
  ASSERT_NO_FATAL_FAILURE(writeBytes(v + 40, {59, 0, 59, 0, 23, 0}));
  ASSERT_NO_FATAL_FAILURE(write(v + 50, 0x0080));  // -128 in 8 bits
  ASSERT_NO_FATAL_FAILURE(writeBytes(kLastWord, {'Q', 'R'}));

  const std::vector<uint16_t> seen = print();
  ASSERT_EQ(seen.back(), 19) << ::testing::PrintToString(seen);
  ASSERT_TRUE(panel_->running()) << panel_->output();
  const std::vector<std::string> lines = Lines(file());
  ASSERT_EQ(lines.size(), 5u) << file();
  for (const std::string& l : lines) EXPECT_LE(l.size(), 131u) << l;
  EXPECT_EQ(lines[0], "[4294967295][-32768][DEADBEEF]");
  EXPECT_EQ(lines[1], "<ABCDEFGH><a  z>");
  EXPECT_EQ(lines[2].size(), 131u) << lines[2];
  EXPECT_EQ(lines[4].substr(0, 6), "{-128}") << lines[4];
  EXPECT_EQ(lines[4].substr(6), "{+++++}") << "three digits, the point and one decimal";
}

// ---- Triggers -------------------------------------------------------------------------

// A trigger set again while its page is being written is not lost and not
// counted twice: the page is written once more after the first, however
// often the bit was set meanwhile, and the bit reads 0 once that page starts.
TEST_F(ReportFilesE2E, ATriggerSetAgainDuringItsPageGivesOneMorePage) {
  ASSERT_NO_FATAL_FAILURE(start({LongPage(120, APPEND)}));
  write(kStatus, 0);
  write(kTrigger, 1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kStatus) == 12; }));
  for (int k = 0; k < 3; ++k) write(kTrigger, 1);
  const std::string two = LongPageText(120) + LongPageText(120);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return file().size() >= two.size() && read(kStatus) == 19; }))
      << file().size();
  EXPECT_EQ(read(kTrigger), 0);
  for (int k = 0; k < 20; ++k) ASSERT_FALSE(panel_->registers().empty());
  EXPECT_EQ(FirstDifference(file(), two), "same");
}

// A table of 300 reports (the count is a 16-bit word): the polling cycle
// reaches every one of them. Reports 256 and 299, triggered together, each
// write their page and find their trigger cleared.
TEST_F(ReportFilesE2E, EveryReportOfALongTableIsPolled) {
  constexpr int kReports = 300;
  constexpr uint32_t kTriggers = 1000, kStatuses = 1100;
  std::vector<Report> table;
  for (int i = 0; i < kReports; ++i) {
    Report r;
    r.trigger = Addr(kTriggers) + static_cast<uint32_t>(i);
    r.status = Addr(kStatuses + static_cast<uint32_t>(i));
    r.path = "\\MANY\\R" + std::to_string(i) + ".TXT";
    r.lines = {{0, "REPORT " + std::to_string(i)}};
    table.push_back(r);
  }
  ASSERT_NO_FATAL_FAILURE(start(table));
  for (int i : {256, 299}) write(kStatuses + i, 0);
  write(kTriggers + 256 / 16, 1u << (256 % 16));
  write(kTriggers + 299 / 16, static_cast<uint16_t>(1u << (299 % 16)));
  for (int i : {256, 299}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(PanelProcess::waitFor([&] { return read(kStatuses + i) == 19; })) << read(kStatuses + i);
    EXPECT_EQ(file(("/mnt/USB0/MANY/R" + std::to_string(i) + ".TXT").c_str()), "REPORT " + std::to_string(i) + "\r");
  }
  EXPECT_EQ(read(kTriggers + 256 / 16), 0);
  EXPECT_EQ(read(kTriggers + 299 / 16), 0);
}

// ---- The medium pulled under a page -------------------------------------------------

// The stick pulled while an appended page is written to it: the write in
// flight may have reached it whole before its answer came, or in part (the
// device put only the start of the line on it). Once the stick is back the
// page goes on from that line, so the file holds the old text and the page,
// each line once and whole. While the stick is out the status shows its code.
TEST_F(ReportFilesE2E, AStickPulledUnderAnAppendedPageKeepsEachLineOnce) {
  constexpr int kLines = 241;
  const std::string old = "old page\r";
  const std::string page = LongPageText(kLines);
  ASSERT_NO_FATAL_FAILURE(start({LongPage(kLines, APPEND, "B:\\REPORTS\\R.TXT")}));
  for (size_t cut : {size_t{0}, size_t{30}}) {
    SCOPED_TRACE(testing::Message() << cut << " bytes of the line in flight missing");
    root_.mkdirs("/mnt/USB1/REPORTS");
    root_.writeText(kStickFile, old);
    write(kStatus, 0);
    write(kTrigger, 1);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return file(kStickFile).size() > old.size() + 5 * 62; }));
    root_.pullStick();
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      const uint16_t s = read(kStatus);
      return s == 2 || s == 19;
    }));
    ASSERT_EQ(read(kStatus), 2) << "the page ended before the stick went";
    // A few passes: the request in flight has been served.
    for (int k = 0; k < 5; ++k) ASSERT_FALSE(panel_->registers().empty());
    const std::string kept = file(kStickFile);
    ASSERT_EQ(kept.substr(0, old.size()), old);
    ASSERT_EQ(FirstDifference(kept.substr(old.size()), page.substr(0, kept.size() - old.size())), "same");
    ASSERT_EQ(kept.back(), '\r');
    // The write in flight met the stick gone, so its line is not in the file:
    // the device may have put it there whole or in part before the pull.
    const std::string rest = page.substr(kept.size() - old.size());
    const std::string line = rest.substr(0, rest.find('\r') + 1);
    root_.writeText(kStickFile, kept + line.substr(0, line.size() - cut));
    for (int k = 0; k < 5; ++k) ASSERT_FALSE(panel_->registers().empty());
    EXPECT_EQ(read(kStatus), 2) << "the status keeps the stick's code while it is out";
    root_.insertStick();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kStatus) == 19; })) << read(kStatus);
    EXPECT_EQ(FirstDifference(file(kStickFile), old + page), "same");
  }
}

// The stick pulled while a page replaces its file: the old report stays
// whole while the page cannot be finished, and once the stick is back the
// page is written from its start and replaces it; no piece of it is left
// beside the file.
TEST_F(ReportFilesE2E, AStickPulledUnderAReplacingPageLeavesTheOldReportUntilThePageIsWhole) {
  constexpr int kLines = 241;
  const std::string old = "old page\r";
  root_.mkdirs("/mnt/USB1/REPORTS");
  root_.writeText(kStickFile, old);
  ASSERT_NO_FATAL_FAILURE(start({LongPage(kLines, 0, "B:\\REPORTS\\R.TXT")}));
  write(kStatus, 0);
  write(kTrigger, 1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kStatus) == 12; }));
  root_.pullStick();
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    const uint16_t s = read(kStatus);
    return s == 2 || s == 19;
  }));
  ASSERT_EQ(read(kStatus), 2) << "the page ended before the stick went";
  EXPECT_EQ(file(kStickFile), old);
  root_.insertStick();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kStatus) == 19; })) << read(kStatus);
  EXPECT_EQ(FirstDifference(file(kStickFile), LongPageText(kLines)), "same");
  EXPECT_FALSE(root_.exists(std::string(kStickFile) + "~"));
}

// ---- Names ---------------------------------------------------------------------------

// A folder where the page's file should be: the page cannot be written, the
// status says on every pass which step failed (14 appending, 15 creating),
// the folder and what it holds stay as they are, nothing is left beside it,
// and once the folder is gone the page is written.
TEST_F(ReportFilesE2E, AFolderInTheFilesPlaceIsLeftAndThePageWaitsForItsName) {
  Report appended = LongPage(3, APPEND), replaced = LongPage(3, 0, "\\REPORTS\\S.TXT");
  appended.trigger = Addr(kTrigger, 0);
  replaced.trigger = Addr(kTrigger, 1);
  ASSERT_NO_FATAL_FAILURE(start({appended, replaced}));
  for (const char* name : {"R.TXT", "S.TXT"}) {
    SCOPED_TRACE(name);
    const std::string folder = std::string("/mnt/USB0/REPORTS/") + name;
    root_.mkdirs(folder);
    root_.writeText(folder + "/KEEP.TXT", "kept");
    write(kStatus, 0);
    write(kTrigger, name[0] == 'R' ? 1 : 2);
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      const uint16_t s = read(kStatus);
      return s != 0 && s != 12;
    }));
    std::vector<uint16_t> seen;
    for (int k = 0; k < 20; ++k) {
      ASSERT_FALSE(panel_->registers().empty());
      const uint16_t s = read(kStatus);
      if (seen.empty() || seen.back() != s) seen.push_back(s);
    }
    EXPECT_EQ(seen, std::vector<uint16_t>{static_cast<uint16_t>(name[0] == 'R' ? 14 : 15)});
    EXPECT_EQ(root_.readText(folder + "/KEEP.TXT"), "kept");
    EXPECT_FALSE(root_.exists(folder + "~"));
    ASSERT_EQ(std::system(("rm -rf " + root_.host(folder)).c_str()), 0);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kStatus) == 19; })) << read(kStatus);
    EXPECT_EQ(FirstDifference(file(folder.c_str()), LongPageText(3)), "same");
  }
}

// A page whose file name takes the clock ($m$s): the stick pulled under it
// and put back a minute later. The page goes on in the file it began in,
// named once for the page, so the folder holds the page whole under that
// name and no piece of it elsewhere.
TEST_F(ReportFilesE2E, APageStaysInTheFileItWasNamedForWhenItsOpeningIsRepeated) {
  constexpr int kLines = 241;
  const std::string page = LongPageText(kLines);
  root_.mkdirs("/mnt/USB1/REPORTS");
  ASSERT_NO_FATAL_FAILURE(start({LongPage(kLines, APPEND, "B:\\REPORTS\\R$m$s.TXT")}));
  auto files = [&] {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(root_.host("/mnt/USB1/REPORTS").c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  write(kStatus, 0);
  write(kTrigger, 1);
  std::string name;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    const std::vector<std::string> now = files();
    if (now.size() != 1) return false;
    name = now[0];
    return file(("/mnt/USB1/REPORTS/" + name).c_str()).size() > 5 * 62;
  }));
  root_.pullStick();
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    const uint16_t s = read(kStatus);
    return s == 2 || s == 19;
  }));
  ASSERT_EQ(read(kStatus), 2) << "the page ended before the stick went";
  // The clock a minute on (system registers 44-49: second, minute, hour,
  // day, month, year).
  const uint16_t minute = static_cast<uint16_t>((std::stoi(name.substr(1, 2)) + 1) % 60);
  std::vector<uint8_t> clock;
  for (uint16_t w : {uint16_t{0}, minute, uint16_t{10}, uint16_t{31}, uint16_t{12}, uint16_t{2025}})
    clock.insert(clock.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
  ASSERT_EQ(host_->writeRegister(Addr(127 + 44), 96, clock), ACK);
  for (int k = 0; k < 5; ++k) ASSERT_FALSE(panel_->registers().empty());
  root_.insertStick();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kStatus) == 19; })) << read(kStatus);
  // A new file takes its name once the page is whole.
  if (name.back() == '~') name.pop_back();
  EXPECT_EQ(files(), std::vector<std::string>{name});
  EXPECT_EQ(FirstDifference(file(("/mnt/USB1/REPORTS/" + name).c_str()), page), "same");
}

// ---- Data log periods on the manual clock --------------------------------------------

// A group sampling once a minute into daily files, with the controller's
// clock stepped a second at a time across Saturday 31 December 2022 to
// Sunday 1 January 2023: a row at the start, then one each 60 s of clock,
// also across the week's wrap; each row goes to the file of its own day.
TEST(DataLogClockE2E, MinuteRowsCrossTheYearAndTheWeekIntoTheirDaysFiles) {
  constexpr uint32_t kEnable = 900, kValue = 2000;
  DevRoot root;
  root.mkdirs("/mnt/USB0");
  root.insertCard();
  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root, o);
  auto driver = std::make_unique<PanelClockDriver>(panel);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectPort(root.host("/sim/ttySP0"), &link, &host), "");
  driver->setRate(0);  // the clock stands while the tables go down
  // One group: folder TANK in \LOGS, period 1 minute, daily files, date
  // yyyy-mm-dd, time hh:mm:ss, one unsigned item "Level".
  Bytes b;
  b.u32(0).u32(0x444C4F47).u32(0).u32(Addr(kEnable)).u32(0).u16(0).u16(1);
  b.u32(0).u32(4).u32(0).u32(0).u32(1).u32(1).u32(4).u32(5).u32(11).u32(1).u32(1);
  b.u32(Addr(kValue)).u32(4).u32(9).u32(5);
  b.str("TANK\\LOGSLevel");
  std::vector<uint8_t> table = b.vec();
  table.resize(std::max<size_t>(table.size(), 84), 0);
  UTIL_PutDword(table.data(), static_cast<uint32_t>(table.size()));
  tables::App app;
  ASSERT_EQ(host->setMode(0), ACK);
  ASSERT_NO_FATAL_FAILURE(
      DownloadTables(*host, {{0, tables::LadderBody({tables::END}, 0)}, {5, app.io}, {6, app.net}, {22, table}}));
  driver->halt();
  // The clock (system registers 44-49): 31 Dec 2022 23:58:30, a Saturday.
  std::vector<uint8_t> rec;
  for (uint16_t w : {uint16_t{30}, uint16_t{58}, uint16_t{23}, uint16_t{31}, uint16_t{12}, uint16_t{2022}})
    rec.insert(rec.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
  ASSERT_EQ(host->writeRegister(Addr(127 + 44), 96, rec), ACK);
  ASSERT_EQ(host->writeRegister(Addr(kValue), 16, le16(7)), ACK);
  ASSERT_EQ(host->writeRegister(Addr(kEnable), 16, le16(1)), ACK);
  ASSERT_EQ(host->setMode(2), ACK);
  // 200 s of clock (to 00:01:50), a second at a time, each step seen by a pass.
  for (int k = 0; k < 200; ++k) {
    panel.advanceClock(1000000000ull);
    ASSERT_FALSE(panel.registers().empty());
  }
  // The last row reaches its file through a few passes more.
  for (int k = 0; k < 20; ++k) ASSERT_FALSE(panel.registers().empty());
  const std::string old = root.readText("/mnt/USB0/LOGS/TANK/221231.CSV");
  const std::string fresh = root.readText("/mnt/USB0/LOGS/TANK/230101.CSV");
  // The clock's start may be seen a second late; rows keep 60 s apart.
  const std::regex row2022("Date,Time,Level\r\n2022-12-31,23:58:3[0-2],7\r\n2022-12-31,23:59:3[0-2],7\r\n");
  const std::regex row2023("Date,Time,Level\r\n2023-01-01,00:00:3[0-2],7\r\n2023-01-01,00:01:3[0-2],7\r\n");
  EXPECT_TRUE(std::regex_match(old, row2022)) << old;
  EXPECT_TRUE(std::regex_match(fresh, row2023)) << fresh;
}

}  // namespace
