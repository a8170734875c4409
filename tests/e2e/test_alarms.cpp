// Alarms and logs on the real `panel` process: a ladder program raises an
// alarm from a register the programming client writes, the alarm status
// register follows, the alarm file on the card gets its lines, a tap opens
// the viewer whose Ack key adds a line, a data log grows by its period, and
// the history log survives a power-down and a new start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "alarm_screen.h"
#include "core/base/bytes.h"
#include "sim/fb_snapshot.h"
#include "support/alarm_pgm.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint32_t kTriggerWord = 1000, kFileStatusWord = 1500, kEnableWord = 900, kValueWord = 2000;
constexpr uint16_t kLogEntries = 0x07FF, kLogEmpty = 0xC618;  // status colours 5 and 6
constexpr const char* kAlarmFile = "/mnt/USB0/ALARMS/ALM.CSV";
constexpr const char* kLogDir = "/mnt/USB0/LOGS/TANK";

uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }
std::string tool(const std::string& name) { return std::string(PANEL_BINARY_DIR) + "/" + name; }

using alarm_screen::Indicator;
using alarm_screen::rgbOf;
using alarm_screen::shownAt;

// The data-log table: one group of one item every second, hourly files.
std::vector<uint8_t> DataLog() {
  const std::string strings = "TANK\\LOGSLevel";
  Bytes b;
  b.u32(0).u32(0x444C4F47).u32(0).u32(wordAddr(kEnableWord)).u32(0).u16(0).u16(1);
  b.u32(0).u32(4).u32(0).u32(0).u32(1).u32(0).u32(4).u32(5).u32(2).u32(1).u32(1);
  b.u32(wordAddr(kValueWord)).u32(4).u32(9).u32(5);
  b.str(strings);
  std::vector<uint8_t> v = b.vec();
  if (v.size() < 84) v.resize(84, 0);
  UTIL_PutDword(v.data(), static_cast<uint32_t>(v.size()));
  return v;
}

class AlarmsE2E : public ::testing::Test {
 protected:
  void SetUp() override { OwnNetworkNamespace(); }
  void start() {
    for (const char* d : {"/sys", "/sys/block", "/sys/block/mmcblk0", "/dev", "/mnt", "/mnt/USB0", "/mnt/cfg"})
      ::mkdir(root_.host(d).c_str(), 0755);
    root_.writeText("/dev/mmcblk0p1", "");
    std::vector<uint8_t> cal;
    for (uint32_t v : {800u, 480u, 0u, 0u, 800u, 480u})
      for (int b = 0; b < 4; ++b) cal.push_back(static_cast<uint8_t>(v >> (8 * b)));
    if (!root_.exists("/mnt/cfg/cal.dta")) root_.writeFile("/mnt/cfg/cal.dta", cal);
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    const std::string peer = root_.host("/sim/ttySP0");
    ASSERT_EQ(ConnectPort(peer, &link_, &host_), "");
  }
  void write(uint32_t word, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}), ACK);
  }
  uint32_t sr181() {
    auto v = host_->readRegister(wordAddr(127 + 181), 32);
    return v && v->size() == 4 ? UTIL_GetDword(v->data()) : 0xDEADBEEF;
  }
  void tap(int x, int y) {
    std::string o;
    ASSERT_EQ(RunCommand({tool("tap"), "-r", root_.path(), "tap", std::to_string(x), std::to_string(y)}, &o), 0) << o;
  }
  std::string alarmFile() const { return root_.readText(kAlarmFile); }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

TEST_F(AlarmsE2E, ALadderAlarmReachesTheStatusTheCardAndTheViewerAndItsLogSurvivesAPowerDown) {
  // The clock starts two seconds before an hour, so the log's rows usually
  // run into the next hour's file.
  root_.writeText("/sim/rtc", "1781002798 " + std::to_string(::time(nullptr)) + "\n");
  ASSERT_NO_FATAL_FAILURE(start());
  // The ladder copies R0.0 into the first trigger bit.
  const LadderImage img = Ladder("LD R0.0; OUT R" + std::to_string(kTriggerWord) + ".0; END", true);
  screens::AlarmSection s;
  s.alarms = {{1, "Pump overload"}, {2, "Door open"}};
  s.trigger = static_cast<uint16_t>(wordAddr(kTriggerWord));
  s.optionWord = 0x0001;
  s.dateCode = 3;
  s.timeCode = 2;
  s.fileStatus = wordAddr(kFileStatusWord);
  s.basePath = "\\ALARMS\\ALM.CSV";
  screens::Program program;
  screens::Page page;
  page.objects = {Indicator({100, 100, 199, 159}, 1), Indicator({300, 100, 399, 159}, 0)};
  program.pages = {page};
  program.alarms = screens::BuildAlarms(s);
  tables::App app;
  ASSERT_EQ(host_->setMode(0), ACK);
  ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{0, tables::LadderBody(img.tokens, img.features() | 0x04)},
                                                  {5, app.io},
                                                  {6, app.net},
                                                  {7, screens::Build(program)},
                                                  {8, screens::AlarmStrings(s).body},
                                                  {22, DataLog()}}));
  write(kValueWord, 42);
  write(kEnableWord, 1);
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([] { return shownAt(350, 130) == rgbOf(kLogEmpty); }, 30)) << panel_->output();

  write(0, 1);  // the ladder raises alarm 1
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr181() == 0x00010001u; }, 30)) << std::hex << sr181();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(",ALM,01,Pump overload\r") != std::string::npos; },
                                    30))
      << alarmFile();
  EXPECT_EQ(alarmFile().substr(0, 33), "Date,Time,Event,Group,Alarm Name\r");
  ASSERT_TRUE(PanelProcess::waitFor([] { return shownAt(350, 130) == rgbOf(kLogEntries); }, 30));

  // A tap opens the viewer; its Ack key acknowledges the alarm under the cursor.
  tap(150, 130);
  ASSERT_TRUE(PanelProcess::waitFor([] { return shownAt(100, 10) == rgbOf(0x003F); }, 30)) << "the viewer";
  tap(80 + 25 + 38, 395 + 32);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(",ACK,01,Pump overload\r") != std::string::npos; },
                                    30))
      << alarmFile();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr181() == 0x00010000u; }, 30)) << std::hex << sr181();

  // The data log writes a row every second, each stamped one period after the last.
  std::string rows;
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] {
        struct stat st{};
        const std::string dir = root_.host(kLogDir);
        if (::stat(dir.c_str(), &st) != 0) return false;
        std::string out;
        RunCommand({"sh", "-c", "cat " + dir + "/*.CSV"}, &out);
        rows = out;
        // Three rows past the headers: a row can fall in the next hour's file.
        std::istringstream lines(out);
        int data = 0;
        for (std::string l; std::getline(lines, l);) data += l.rfind("Date", 0) != 0;
        return data >= 3;
      },
      30))
      << rows;
  std::istringstream in(rows);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "Date,Time,Level\r");
  std::vector<int> seconds;
  while (std::getline(in, line)) {
    if (line.rfind("Date", 0) == 0) continue;  // the next hour's file
    EXPECT_NE(line.find(",42\r"), std::string::npos) << line;
    const size_t comma = line.find(',');
    if (comma == std::string::npos || line.size() < comma + 9) continue;
    seconds.push_back(std::stoi(line.substr(comma + 1, 2)) * 3600 + std::stoi(line.substr(comma + 4, 2)) * 60 +
                      std::stoi(line.substr(comma + 7, 2)));
  }
  ASSERT_GE(seconds.size(), 3u);
  for (size_t k = 1; k < seconds.size(); ++k) EXPECT_EQ((seconds[k] - seconds[k - 1] + 86400) % 86400, 1) << rows;

  // Power-down: the battery-backed history log is saved and found again. The
  // trigger is off first, so that the new start raises nothing anew.
  write(0, 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr181() == 0; }, 30)) << std::hex << sr181();
  ASSERT_EQ(kill(panel_->pid(), 44), 0);
  ASSERT_EQ(panel_->waitExit(30), 0) << panel_->output();
  host_.reset();
  link_.reset();
  panel_.reset();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(PanelProcess::waitFor([] { return shownAt(350, 130) == rgbOf(kLogEntries); }, 30))
      << std::hex << shownAt(350, 130) << "\n"
      << panel_->output();
}

// The viewer's title bar carries the opener's title, or "Alarm Viewer" for
// an opener without one, read back from the screen.
TEST_F(AlarmsE2E, TheViewerTitleIsTheOpenersTitleOrAlarmViewer) {
  ASSERT_NO_FATAL_FAILURE(start());
  screens::AlarmSection s;
  s.alarms = {{1, "Pump overload"}};
  const std::vector<std::string> titles = {"Plant Alarms"};
  const screens::StringTable strings = screens::AlarmStrings(s, false, titles);
  screens::Def titled(17, 0x0909, {100, 100, 199, 159});  // 0x0800: the title is shown
  titled.u16(18, 0xFFDF).u32(22, strings.offsets[1]).u8(35, 0x81).u16(36, 1).u16(46, 0x0001);
  screens::Program program;
  screens::Page page;
  page.objects = {titled, Indicator({300, 100, 399, 159}, 1)};
  program.pages = {page};
  program.alarms = screens::BuildAlarms(s, false, titles);
  tables::App app;
  ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{0, tables::LadderBody({tables::END}, 0)},
                                                  {5, app.io},
                                                  {6, app.net},
                                                  {7, screens::Build(program)},
                                                  {8, strings.body}}));
  ASSERT_TRUE(PanelProcess::waitFor([] { return shownAt(350, 130) == rgbOf(0x07E0); }, 30)) << panel_->output();

  struct Case {
    int x;
    const char* title;
  } cases[] = {{150, "Plant Alarms"}, {350, "Alarm Viewer"}};
  for (const Case& c : cases) {
    tap(c.x, 130);
    ASSERT_TRUE(PanelProcess::waitFor([] { return shownAt(100, 10) == rgbOf(0x003F); }, 30))
        << c.title << "\n" << panel_->output();
    std::string read;
    EXPECT_TRUE(PanelProcess::waitFor(
        [&] { return E2E_Holds(read = E2E_Read(root_, 84, 4, 632, 35, true), c.title); }, 30))
        << c.title << ": " << read;
    tap(80 + 523 + 38, 395 + 32);  // Esc
    ASSERT_TRUE(PanelProcess::waitFor([] { return shownAt(100, 10) != rgbOf(0x003F); }, 30)) << c.title;
  }
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
