// The real `panel` process with a modem board of the simulated device in I/O
// slot 1 and the modem tool on the board's port, in a network namespace of
// the test's own: shared by the cellular, GSM driver and messaging tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "support/devroot.h"
#include "support/modem_tool.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tool_host.h"

class ModemBoardE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    for (const char* d : {"/sim", "/sim/io", "/sim/modem"}) ::mkdir(root_.host(d).c_str(), 0755);
  }
  // The modem goes first, the controller last.
  void TearDown() override {
    modem_.reset();
    host_.reset();
    link_.reset();
    clock_.reset();
    panel_.reset();
  }
  // The board of identifier `board` in slot 1, the controller on the manual
  // clock (moved by a driver at its own pace) and the tool on ttySP0.
  void startBoard(uint16_t board) {
    char t[32];
    std::snprintf(t, sizeof t, "id = 0x%04X\n", board);
    root_.writeText("/sim/io/slot1", t);
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
  }
  // Holds the clock while the tool sends tables: the packet timers run out
  // only on a host that stops sending, never on a slow one. The modem's long
  // waits pass fast again (rate 5) once it goes.
  class DownloadClock {
   public:
    explicit DownloadClock(PanelClockDriver& c) : c_(c) { c_.setRate(0); }
    ~DownloadClock() { c_.setRate(5); }
    DownloadClock(const DownloadClock&) = delete;
    DownloadClock& operator=(const DownloadClock&) = delete;

   private:
    PanelClockDriver& c_;
  };

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
  std::unique_ptr<ModemTool> modem_;
};
