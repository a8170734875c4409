// Retained registers and retained IEC variables of the real `panel` across a
// download of another application, the programming tool's register clear,
// mode changes and power cycles: every retained area's edges and the
// non-retained areas beside them, checked word by word.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr int kPowerFail = 44;

// The bit address of a register word; the two register windows have their own.
uint32_t WordAddr(uint32_t word) {
  if (word >= 53248) return 0x1001C000u + 16 * (word - 53248);
  if (word >= 52224) return 0x10008000u + 16 * (word - 52224);
  return 1024 + 16 * word;
}

// The first and last word of every retained area the tool can write, and of
// the non-retained areas beside them (cleared at every start of I/O).
const uint32_t kRetained[] = {0, 31, 64, 127, 832, 959, 1984, 52223, 53248, 54271};
const uint32_t kNonRetained[] = {704, 831, 52224, 53247};

uint16_t Sentinel(uint32_t word) { return static_cast<uint16_t>(0x5A00 ^ word); }

// Raises the power-fail signal and waits for the power-down to switch off.
void PowerFail(PanelProcess& panel) {
  ASSERT_EQ(kill(panel.pid(), kPowerFail), 0);
  ASSERT_EQ(panel.waitExit(kHungSeconds), 0) << panel.output();
}

class RetainDownloadE2E : public ::testing::Test {
 protected:
  void start() {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
  }
  void powerCycle() {
    host_.reset();
    link_.reset();
    ASSERT_NO_FATAL_FAILURE(PowerFail(*panel_));
    panel_.reset();
    ASSERT_NO_FATAL_FAILURE(start());
  }
  void download(const std::string& source) {
    LadderImage img = Ladder(source);
    tables::App app;
    ASSERT_NO_FATAL_FAILURE(
        DownloadTablesAndRun(*host_, {{0, tables::LadderBody(img.tokens, img.features())}, {5, app.io}, {6, app.net}}));
  }
  void writeSentinels() {
    for (uint32_t w : kRetained)
      ASSERT_EQ(host_->writeRegister(WordAddr(w), 16, {static_cast<uint8_t>(Sentinel(w)), static_cast<uint8_t>(Sentinel(w) >> 8)}), ACK);
    for (uint32_t w : kNonRetained)
      ASSERT_EQ(host_->writeRegister(WordAddr(w), 16, {static_cast<uint8_t>(Sentinel(w)), static_cast<uint8_t>(Sentinel(w) >> 8)}), ACK);
  }
  // The word as the tool reads it; -1 when refused.
  int word(uint32_t w) {
    auto got = host_->readRegister(WordAddr(w), 16);
    if (!got || got->size() != 2) return -1;
    return (*got)[0] | (*got)[1] << 8;
  }
  // Each retained word holds its sentinel (keep) or 0, each non-retained word 0.
  void expectRetained(bool keep, const char* when) {
    SCOPED_TRACE(when);
    for (uint32_t w : kRetained) EXPECT_EQ(word(w), keep ? Sentinel(w) : 0) << "word " << w;
    for (uint32_t w : kNonRetained) EXPECT_EQ(word(w), 0) << "word " << w;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// A download of another application keeps the retained areas (and what it
// ran with stays after a power cycle); the tool's clear empties exactly the
// retained areas, keeps the system registers, and the
// next power cycle brings back the cleared file, not the one before.
TEST_F(RetainDownloadE2E, DownloadKeepsRetainedAreasAndTheClearLastsAcrossAPowerCycle) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download("LD R2001.1; OUT R2001.2\nEND"));
  ASSERT_NO_FATAL_FAILURE(writeSentinels());
  const int netId = word(127 + 29);
  ASSERT_GT(netId, 0);

  // Another application, downloaded while running, then run again.
  ASSERT_NO_FATAL_FAILURE(download("LD R2002.1; OUT R2002.2\nLD R2002.3; OUT R2002.4\nEND"));
  ASSERT_EQ(host_->getMode(), 2);
  expectRetained(true, "after the download");
  ASSERT_NO_FATAL_FAILURE(powerCycle());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return host_->getMode() == 2; })) << panel_->output();
  expectRetained(true, "after a power cycle");

  // The clear in run mode.
  ASSERT_NO_FATAL_FAILURE(writeSentinels());
  ASSERT_EQ(host_->writeRegister(WordAddr(2000), 0, {}), ACK);
  expectRetained(false, "after the clear");
  EXPECT_EQ(word(127 + 29), netId);
  EXPECT_EQ(host_->getMode(), 2);
  ASSERT_NO_FATAL_FAILURE(powerCycle());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return host_->getMode() == 2; })) << panel_->output();
  expectRetained(false, "after the clear and a power cycle");
}

// Run, stop, run in quick succession, then a power cycle in stop: the
// retained values stay and the controller comes back in the mode it was left.
TEST_F(RetainDownloadE2E, QuickModeChangesAndAPowerCycleInStopKeepValuesAndMode) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download("LD R2001.1; OUT R2001.2\nEND"));
  ASSERT_NO_FATAL_FAILURE(writeSentinels());
  for (uint8_t m : {0, 2, 0, 2, 0}) ASSERT_EQ(host_->setMode(m), ACK);
  EXPECT_EQ(host_->getMode(), 0);
  ASSERT_NO_FATAL_FAILURE(powerCycle());
  EXPECT_EQ(host_->getMode(), 0);
  for (uint32_t w : kRetained) EXPECT_EQ(word(w), Sentinel(w)) << "word " << w;
  ASSERT_EQ(host_->setMode(2), ACK);
  expectRetained(true, "run after the power cycle");
}

// The power fails with a download half-way: the next start runs the last
// whole application (not the half of the new one), in the mode the download
// left, with every retained word as it was.
TEST_F(RetainDownloadE2E, PowerFailDuringADownloadKeepsTheLastApplicationAndTheRetainedWords) {
  ASSERT_NO_FATAL_FAILURE(start());
  LadderImage first = Ladder("LD R2001.1; OUT R2001.2\nEND");
  const std::vector<uint8_t> firstBody = tables::LadderBody(first.tokens, first.features());
  ASSERT_NO_FATAL_FAILURE(download("LD R2001.1; OUT R2001.2\nEND"));
  ASSERT_NO_FATAL_FAILURE(writeSentinels());

  std::string source;
  for (int i = 0; i < 40; ++i) source += "LD R2003." + std::to_string(i % 16) + "; OUT R2004." + std::to_string(i % 16) + "\n";
  LadderImage second = Ladder(source + "END");
  const std::vector<uint8_t> secondBody = tables::LadderBody(second.tokens, second.features());
  ASSERT_GT(secondBody.size(), 128u);
  ASSERT_EQ(host_->commLock(1), ACK);
  ASSERT_TRUE(host_->request(4, {0}).is(ACK)) << host_->lastError();
  ASSERT_TRUE(host_->sendData(secondBody.data(), 64));
  ASSERT_TRUE(host_->readAnswer().is(ACK));
  const uint16_t mode = panel_->sysReg(5);
  ASSERT_NO_FATAL_FAILURE(powerCycle());
  EXPECT_EQ(host_->getMode(), mode);
  EXPECT_EQ(host_->upload(0), firstBody);
  EXPECT_EQ(panel_->sysReg(4) & 0x0004, 0) << "no user-program fault";
  for (uint32_t w : kRetained) EXPECT_EQ(word(w), Sentinel(w)) << "word " << w;
  ASSERT_EQ(host_->setMode(2), ACK);
  EXPECT_EQ(host_->getMode(), 2);
  expectRetained(true, "run after the power cycle");
}

// An IEC application with DINT 1 retained (initial 7) and DINT 2 not.
t5img::App RetainedDint() {
  t5img::App app;
  app.name = "Keep";
  app.init32 = {{1, 7}, {2, 9}};
  app.hasRetain = true;
  app.retain.count[t5img::A32] = 1;
  app.retain.first[t5img::A32] = 1;
  app.retain.crc = 0x4B454550;
  return app;
}

class RetainIecE2E : public IecPanelE2E {
 protected:
  void powerCycle() {
    client_.reset();
    link_.reset();
    ASSERT_NO_FATAL_FAILURE(PowerFail(*panel_));
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &client_), "");
  }
  int setDint(uint32_t index, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    return client_->writeRegister(t5img::VarLoc(2, index), 32,
                                  {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8),
                                   static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 24)});
  }
  bool running() { return client_->getMode() == 2 && read(2, 1, 32) != INT64_MIN; }
};

// The tool's clear with an IEC application loaded forgets its retained
// variables: neither the next run nor the next power cycle brings back the
// value from before the clear.
TEST_F(RetainIecE2E, ClearForgetsRetainedVariablesAcrossRunAndPowerCycle) {
  ASSERT_NO_FATAL_FAILURE(startWith(RetainedDint()));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return running(); })) << panel_->output();
  ASSERT_EQ(setDint(1, 1234), ACK);
  ASSERT_EQ(client_->setMode(0), ACK);
  ASSERT_EQ(client_->setMode(2), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return running(); })) << panel_->output();
  ASSERT_EQ(read(2, 1, 32), 1234) << "kept through stop and run";

  ASSERT_EQ(client_->writeRegister(WordAddr(2000), 0, {}), ACK);
  EXPECT_FALSE(root_.exists("/mnt/cfg/t5.ret"));
  ASSERT_EQ(client_->setMode(0), ACK);
  ASSERT_EQ(client_->setMode(2), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return running(); })) << panel_->output();
  EXPECT_EQ(read(2, 1, 32), 7) << "the run after the clear starts from the initial value";
  EXPECT_EQ(read(2, 2, 32), 9);

  ASSERT_NO_FATAL_FAILURE(powerCycle());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return running(); })) << panel_->output();
  EXPECT_EQ(read(2, 1, 32), 7) << "nor does the power cycle";
}

// Cleared in run mode and then switched off without a stop: the power-down
// saves nothing of the application that was cleared.
TEST_F(RetainIecE2E, ClearInRunThenPowerCycleStartsFromInitialValues) {
  ASSERT_NO_FATAL_FAILURE(startWith(RetainedDint()));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return running(); })) << panel_->output();
  ASSERT_EQ(setDint(1, 4321), ACK);
  ASSERT_EQ(client_->writeRegister(WordAddr(2000), 0, {}), ACK);
  ASSERT_NO_FATAL_FAILURE(powerCycle());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return running(); })) << panel_->output();
  EXPECT_EQ(read(2, 1, 32), 7);
}

// Another IEC application downloaded over one whose retained DINT 1 holds
// 1234: the value is kept only when the retained declarations are the same,
// and never lands on a variable the new application declares differently.
TEST_F(RetainIecE2E, DownloadOfAnotherApplicationKeepsRetainedValuesOnlyForTheSameLayout) {
  struct Case {
    const char* name;
    uint32_t first, count, crc;
    int64_t dint1, dint2;
  };
  const Case cases[] = {
      {"same retained set", 1, 1, 0x4B454550, 1234, 9},
      {"a second retained DINT", 1, 2, 0x4B454551, 7, 9},
      {"the retained DINT moved", 2, 1, 0x4B454552, 7, 9},
      {"no retained variable", 1, 0, 0, 7, 9},
  };
  ASSERT_NO_FATAL_FAILURE(startWith(RetainedDint()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The running application is the first one again, its DINT 1 at 1234.
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, t5img::AppBlock(t5img::Image(RetainedDint()), t5img::Bindings({}))));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return running(); })) << panel_->output();
    ASSERT_EQ(setDint(1, 1234), ACK);
    ASSERT_EQ(setDint(2, 5678), ACK);
    t5img::App other = RetainedDint();
    other.name = "Other";
    other.programs = {{{8, 3, 3, 3, 68}}};  // code of its own
    other.hasRetain = c.count > 0;
    other.retain.count[t5img::A32] = c.count;
    other.retain.first[t5img::A32] = c.first;
    other.retain.crc = c.crc;
    other.init32 = {{1, 7}, {2, 9}, {3, 0}};
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, t5img::AppBlock(t5img::Image(other), t5img::Bindings({}))));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return running(); })) << panel_->output();
    EXPECT_EQ(read(2, 1, 32), c.dint1);
    EXPECT_EQ(read(2, 2, 32), c.dint2);
  }
}

// The power fails while a new application's ladder table is coming in: the
// next start runs the last whole IEC application with the retained value it
// had, not a value read through half a table.
TEST_F(RetainIecE2E, PowerFailDuringADownloadKeepsTheRetainedVariable) {
  ASSERT_NO_FATAL_FAILURE(startWith(RetainedDint()));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return running(); })) << panel_->output();
  ASSERT_EQ(setDint(1, 1234), ACK);
  t5img::App other = RetainedDint();
  other.name = "Other";
  const std::vector<uint8_t> body = t5img::AppBlock(t5img::Image(other), t5img::Bindings({}));
  ASSERT_GT(body.size(), 128u);
  ASSERT_EQ(client_->commLock(1), ACK);
  ASSERT_TRUE(client_->request(4, {0}).is(ACK)) << client_->lastError();
  ASSERT_TRUE(client_->sendData(body.data(), 64));
  ASSERT_TRUE(client_->readAnswer().is(ACK));
  ASSERT_NO_FATAL_FAILURE(powerCycle());
  ASSERT_EQ(client_->setMode(2), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return running(); })) << panel_->output();
  EXPECT_EQ(read(2, 1, 32), 1234);
  EXPECT_EQ(read(2, 2, 32), 9);
}

// Run mode set in the middle of a locked series saves what came so far; a
// power failure before the lock is released then starts that application,
// in run mode, with the retained words of before.
TEST_F(RetainDownloadE2E, RunDuringALockedSeriesThenPowerFailStartsTheSavedApplication) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download("LD R2001.1; OUT R2001.2\nEND"));
  ASSERT_NO_FATAL_FAILURE(writeSentinels());
  LadderImage next = Ladder("LD R2005.1; OUT R2005.2\nEND");
  const std::vector<uint8_t> nextBody = tables::LadderBody(next.tokens, next.features());
  ASSERT_EQ(host_->commLock(1), ACK);
  ASSERT_EQ(host_->download(0, nextBody), ACK) << host_->lastError();
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_NO_FATAL_FAILURE(powerCycle());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return host_->getMode() == 2; })) << panel_->output();
  EXPECT_EQ(host_->upload(0), nextBody);
  expectRetained(true, "after the power cycle");
}

// The clear in run mode, and in mode 1 followed by run, with a counting IEC
// application (DINT 1 += DINT 2, DINT 1 retained): a controller that says
// it runs goes on cycling, from the initial values.
TEST_F(RetainIecE2E, ClearOutsideIdleKeepsTheCycleRunningFromInitialValues) {
  t5img::App app = RetainedDint();
  app.init32 = {{1, 7}, {2, 0}};
  app.programs = {{{8, 1, 1, 2, 68}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  for (uint8_t mode : {2, 1}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return running(); })) << panel_->output();
    ASSERT_EQ(setDint(2, 0), ACK);
    ASSERT_EQ(setDint(1, 100000), ACK);
    ASSERT_EQ(client_->setMode(mode), ACK);
    ASSERT_EQ(client_->writeRegister(WordAddr(2000), 0, {}), ACK);
    ASSERT_EQ(client_->setMode(2), ACK);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 1, 32) == 7; })) << "DINT 1: " << read(2, 1, 32);
    ASSERT_EQ(setDint(2, 1), ACK);
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      int64_t v = read(2, 1, 32);
      return v > 7 && v < 100000;
    })) << "DINT 1: " << read(2, 1, 32);
  }
}

// The clear between the tables of a locked series that brings another IEC
// application: the series ends with the new application running, from its
// initial values, not from the retained value of the one before.
TEST_F(RetainIecE2E, ClearInALockedSeriesEndsWithTheNewApplicationFromInitialValues) {
  ASSERT_NO_FATAL_FAILURE(startWith(RetainedDint()));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return running(); })) << panel_->output();
  ASSERT_EQ(setDint(1, 1234), ACK);
  t5img::App other = RetainedDint();
  other.name = "Other";
  other.init32 = {{1, 11}, {2, 9}};
  ASSERT_EQ(client_->commLock(1), ACK);
  ASSERT_EQ(client_->download(0, t5img::AppBlock(t5img::Image(other), t5img::Bindings({}))), ACK)
      << client_->lastError();
  ASSERT_EQ(client_->writeRegister(WordAddr(2000), 0, {}), ACK);
  ASSERT_EQ(client_->download(5, kNoIo), ACK) << client_->lastError();
  ASSERT_EQ(client_->commLock(0), ACK);
  ASSERT_EQ(client_->setMode(2), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return running(); })) << panel_->output();
  EXPECT_EQ(read(2, 1, 32), 11);
  ASSERT_NO_FATAL_FAILURE(powerCycle());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return running(); })) << panel_->output();
  EXPECT_EQ(read(2, 1, 32), 11);
}

}  // namespace
