// The fixture of the alarm end-to-end tests on the real `panel` process: a
// program of alarms whose triggers are register bits, logged to an alarm file
// on the card, with an active-list and a log indicator on its page; the file,
// its status register, the alarm status register and the screen read back.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "alarm_screen.h"
#include "core/base/bytes.h"
#include "support/alarm_pgm.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace alarm_peers {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint32_t kTriggerWord = 1000, kFileStatusWord = 1500;
constexpr const char* kAlarmFile = "/mnt/USB0/ALARMS/ALM.CSV";
constexpr const char* kHeader = "Date,Time,Event,Group,Alarm Name\r";
// Status colours of the section builder: log full, log with entries.
constexpr uint16_t kLogFull = 0x8410, kLogEntries = 0x07FF, kLogEmpty = 0xC618;
// Viewer keys on 800 x 480: the window starts at x 80, the keys at y 395.
constexpr int kAckAllX = 80 + 357 + 38, kEscX = 80 + 523 + 38, kKeyY = 395 + 32;

inline uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }
inline std::string tool(const std::string& name) { return std::string(PANEL_BINARY_DIR) + "/" + name; }

using alarm_screen::Indicator;
using alarm_screen::rgbOf;
using alarm_screen::shownAt;

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\r') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

class AlarmPeersE2E : public ::testing::Test {
 protected:
  // The panel with the card in and a program of `count` alarms of group 1
  // whose triggers are the bits from register word kTriggerWord, logged to
  // the alarm file, with an active-list indicator and a log indicator.
  void start(int count) {
    std::vector<screens::AlarmDef> alarms;
    for (int n = 1; n <= count; ++n) alarms.push_back({1, "Alarm " + std::to_string(n)});
    start(alarms);
  }
  void start(const std::vector<screens::AlarmDef>& alarms, const std::vector<screens::Def>& more = {}) {
    root_.insertCard();
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_NO_FATAL_FAILURE(download(alarms, more));
  }
  // The panel started on the root as it stands (the card as the test left
  // it), with the programmer's port connected.
  void boot() {
    root_.mkdirs("/mnt/USB0");
    root_.mkdirs("/mnt/cfg");
    std::vector<uint8_t> cal;
    for (uint32_t v : {800u, 480u, 0u, 0u, 800u, 480u})
      for (int b = 0; b < 4; ++b) cal.push_back(static_cast<uint8_t>(v >> (8 * b)));
    root_.writeFile("/mnt/cfg/cal.dta", cal);
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
  }
  // A power-down through the power-fail signal: the battery-backed RAM and
  // the registers are saved and the process ends.
  void powerDown() {
    ASSERT_EQ(::kill(panel_->pid(), 44), 0);
    ASSERT_EQ(panel_->waitExit(30), 0) << panel_->output();
    host_.reset();
    link_.reset();
    panel_.reset();
  }
  // Stops the controller, downloads the program (date and time codes of the
  // alarm file as given) and runs it.
  void download(const std::vector<screens::AlarmDef>& alarms, const std::vector<screens::Def>& more = {},
                uint8_t dateCode = 3, uint8_t timeCode = 2) {
    const LadderImage img = Ladder("END", true);
    screens::AlarmSection s;
    s.alarms = alarms;
    s.trigger = static_cast<uint16_t>(wordAddr(kTriggerWord));
    s.optionWord = 0x0001;
    s.dateCode = dateCode;
    s.timeCode = timeCode;
    s.fileStatus = wordAddr(kFileStatusWord);
    s.basePath = basePath_;
    s.remoteAck = remoteAck_;
    s.remoteClr = remoteClr_;
    if (remoteAck_ || remoteClr_) s.optionWord |= 0x0002;
    screens::Program program;
    screens::Page page;
    page.objects = {Indicator({100, 100, 199, 159}, 1), Indicator({300, 100, 399, 159}, 0)};
    page.objects.insert(page.objects.end(), more.begin(), more.end());
    program.pages = {page};
    program.alarms = screens::BuildAlarms(s);
    tables::App app;
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{0, tables::LadderBody(img.tokens, img.features())},
                                                          {5, app.io},
                                                          {6, app.net},
                                                          {7, screens::Build(program)},
                                                          {8, screens::AlarmStrings(s).body}}));
    // The screens run (the log indicator shows an empty log; without alarms
    // it has no colours of its own).
    if (alarms.empty()) ASSERT_EQ(host_->getMode(), 2);
    else ASSERT_TRUE(PanelProcess::waitFor([] { return shownAt(350, 130) == rgbOf(kLogEmpty); }, 30)) << panel_->output();
  }
  // The programmer's port and the panel, still answering.
  bool answering() { return panel_->running() && !panel_->registers().empty(); }
  // The first `bits` trigger bits set in one write (of whole bytes).
  void raise(int bits) {
    std::vector<uint8_t> b((bits + 7) / 8, 0);
    for (int i = 0; i < bits; ++i) b[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    ASSERT_EQ(host_->writeRegister(wordAddr(kTriggerWord), static_cast<uint8_t>(8 * b.size()), b), ACK);
  }
  uint16_t read(uint32_t word) {
    auto v = host_->readRegister(wordAddr(word), 16);
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0xDEAD;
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
  // Every queued line written: the writer's status reads 0 (no event waiting)
  // on several snapshots in a row while the file no longer grows.
  bool fileSettled() {
    size_t size = alarmFile().size();
    for (int k = 0; k < 3; ++k) {
      if (read(kFileStatusWord) != 0) return false;
      if (panel_->registers().empty()) return false;
    }
    return alarmFile().size() == size;
  }

  std::string basePath_ = "\\ALARMS\\ALM.CSV";
  uint32_t remoteAck_ = 0, remoteClr_ = 0;  // bit addresses of the remote request arrays
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

inline const std::regex kStamp("[0-9]{2}/[0-9]{2}/[0-9]{4},[0-9]{2}:[0-9]{2}:[0-9]{2},");

}  // namespace alarm_peers
