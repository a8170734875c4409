// The debug log of the real `panel` process: the cellular engine's lines
// (tools/modemsim on the cellular board in slot 1) collected while the
// application's mask register lets them through and written, once per scan,
// to the day's file \DEBUG\dlog_YYMMDD.log on the card. Driven through the
// card pulled and put back, the mask cleared and set, and the clock moved to
// the last seconds of a year.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modem_board.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sms_table.h"
#include "support/tables.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint32_t kBlock = 5000, kSignal = 5100, kMask = 5400;  // the status word follows the mask
constexpr uint32_t kClock = 127 + 44;

uint32_t Reg(uint32_t word) { return 1024u + 16u * word; }

std::vector<uint8_t> Words(const std::vector<uint16_t>& words) {
  std::vector<uint8_t> b;
  for (uint16_t w : words) b.insert(b.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
  return b;
}

class DebugLogE2E : public ModemBoardE2E {
 protected:
  // The card in, the cellular board's table with the debug mask register,
  // the clock set, an empty program in run mode, the module initialised.
  void startLogging(uint16_t mask, const std::vector<uint16_t>& clock) {
    root_.insertCard();
    smstable::Table t;
    t.contacts = {{"+393330000001", 1}};
    t.gsme.statusReg = Reg(kBlock);
    t.gsme.signalReg = Reg(kSignal);
    t.gsme.debugReg = Reg(kMask);
    t.gsme.apn = "apn";
    t.gsme.port = "2101";
    std::vector<uint8_t> sms = smstable::Build(t);
    ASSERT_NO_FATAL_FAILURE(startBoard(0x6E0F));
    modem_ = std::make_unique<ModemTool>(root_, "cellular", "ttySP2");
    setMask(mask);
    ASSERT_EQ(host_->writeRegister(Reg(kClock), 96, Words(clock)), ACK);
    ASSERT_NO_FATAL_FAILURE(downloadAndRun(sms));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return (reg(kBlock) & 0x01) != 0; }, 120)) << panel_->output();
  }
  // Lines the controller sent to the modem so far (each one is logged).
  size_t modemLines() const {
    std::string log = root_.exists("/sim/modem/log") ? root_.readText("/sim/modem/log") : std::string();
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  // Waits until the controller has sent the modem n more lines.
  bool modemSends(size_t n) {
    const size_t from = modemLines();
    return PanelProcess::waitFor([&] { return modemLines() >= from + n; }, 60);
  }
  void setMask(uint16_t mask) { ASSERT_EQ(host_->writeRegister(Reg(kMask), 16, Words({mask})), ACK); }
  uint16_t reg(uint32_t word) {
    std::vector<uint16_t> r = panel_->registers();
    return word < r.size() ? r[word] : 0xDEAD;
  }
  // The log files on the card by name, and their text.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    const std::string dir = root_.host("/mnt/USB0/DEBUG");
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out[e->d_name] = root_.readText("/mnt/USB0/DEBUG/" + std::string(e->d_name));
      ::closedir(d);
    }
    return out;
  }
  // Every line of the text ends with CR LF and none is empty or cut.
  static ::testing::AssertionResult wholeLines(const std::string& text) {
    if (text.empty()) return ::testing::AssertionFailure() << "empty";
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find("\r\n", at);
      if (end == std::string::npos) return ::testing::AssertionFailure() << "unended tail: " << text.substr(at);
      at = end + 2;
    }
    return ::testing::AssertionSuccess();
  }
};

// The day's file takes the lines as they come; with the card out they wait
// in memory (the status word shows the card's code) and reach the same file
// whole once it is back.
TEST_F(DebugLogE2E, LinesReachTheDaysFileAndWaitForAPulledCard) {
  ASSERT_NO_FATAL_FAILURE(startLogging(0x0001, {0, 0, 10, 5, 3, 2027}));
  const std::string day = "DLOG_270305.LOG";
  ASSERT_TRUE(PanelProcess::waitFor([&] { return files()[day].find("AT") != std::string::npos; }, 120))
      << panel_->output();
  EXPECT_TRUE(wholeLines(files()[day]));

  root_.pullCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(kMask + 1) == 2; }, 60)) << "status " << reg(kMask + 1);
  const size_t before = files()[day].size();
  // The engine goes on logging while the card is out; the card comes back.
  ASSERT_TRUE(modemSends(3));
  EXPECT_EQ(files()[day].size(), before);
  root_.insertCard();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return files()[day].size() > before; }, 60));
  EXPECT_TRUE(wholeLines(files()[day]));
  EXPECT_EQ(files().size(), 1u);
}

// Clearing the mask drops what is buffered and closes the file; setting it
// again logs on into the same day's file.
TEST_F(DebugLogE2E, AClearedMaskStopsTheLogAndASetOneGoesOn) {
  ASSERT_NO_FATAL_FAILURE(startLogging(0x0001, {0, 0, 10, 5, 3, 2027}));
  const std::string day = "DLOG_270305.LOG";
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !files()[day].empty(); }, 120)) << panel_->output();
  // Another bit than the engine's: nothing more is stored.
  ASSERT_NO_FATAL_FAILURE(setMask(0x0004));
  std::string held;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    std::string now = files()[day];
    bool same = now == held;
    held = now;
    return same;
  }));
  // Lines the engine sends now are masked: the file stands still.
  ASSERT_TRUE(modemSends(3));
  EXPECT_EQ(files()[day], held);
  ASSERT_NO_FATAL_FAILURE(setMask(0));
  ASSERT_NO_FATAL_FAILURE(setMask(0x0001));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return files()[day].size() > held.size(); }, 60));
  EXPECT_EQ(files()[day].substr(0, held.size()), held);
  EXPECT_TRUE(wholeLines(files()[day]));
}

// The last seconds of a year and the first of the next: each day's lines
// go to the file named from the clock when they are written, and both
// files hold whole lines.
TEST_F(DebugLogE2E, TheYearsLastSecondsAndTheNextYearsFirstGetAFileEach) {
  ASSERT_NO_FATAL_FAILURE(startLogging(0x0001, {0, 0, 10, 30, 12, 2027}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return files().count("DLOG_271230.LOG") != 0; }, 120));
  ASSERT_EQ(host_->writeRegister(Reg(kClock), 96, Words({30, 59, 23, 31, 12, 2027})), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !files()["DLOG_271231.LOG"].empty(); }, 60)) << panel_->output();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !files()["DLOG_280101.LOG"].empty(); }, 60));
  for (const auto& [name, text] : files()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name == "DLOG_271230.LOG" || name == "DLOG_271231.LOG" || name == "DLOG_280101.LOG");
    EXPECT_TRUE(wholeLines(text));
  }
}

}  // namespace
