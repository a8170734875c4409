// The real `panel` process driven on its serial ports: the programming tool
// on the first port (ttySP0), and the far end of logical port 1's line
// (ttySP3) for a peer of the test's own. Shared by the tests of the serial
// instructions of a downloaded ladder program.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

// A Modbus ASCII frame: ':', the bytes and their LRC in upper-case hex, CR LF.
inline std::vector<uint8_t> ModbusAscii(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out = {':'};
  uint8_t lrc = 0;
  auto hex = [&](uint8_t b) {
    out.push_back(static_cast<uint8_t>("0123456789ABCDEF"[b >> 4]));
    out.push_back(static_cast<uint8_t>("0123456789ABCDEF"[b & 15]));
  };
  for (uint8_t b : body) {
    hex(b);
    lrc = static_cast<uint8_t>(lrc + b);
  }
  hex(static_cast<uint8_t>(-lrc));
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

class SerialPanelE2E : public ::testing::Test {
 protected:
  static uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }

  // With the manual clock, a driver keeps it moving (a millisecond a step)
  // until the test halts it; with holdClock it holds once the start-up is
  // over, before the tool connects.
  void start(bool manualClock = false, bool holdClock = false) {
    PanelProcess::Options options;
    options.manualClock = manualClock;
    panel_ = std::make_unique<PanelProcess>(root_, options);
    if (manualClock) clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    if (clock_ && holdClock) clock_->setRate(0);
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
  }
  // The other end of logical port 1.
  void openLine() {
    std::string error;
    line_ = pclient::Open(root_.host("/sim/ttySP3"), &error);
    ASSERT_TRUE(line_) << error;
  }
  uint16_t read(uint32_t word) {
    auto v = host_->readRegister(wordAddr(word), 16);
    EXPECT_TRUE(v.has_value() && v->size() == 2) << host_->lastError();
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0;
  }
  void write(uint32_t word, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}),
              pclient::ACK);
  }
  // In program mode, downloads a ladder program (16-bit tokens) with empty
  // I/O slots and network table; the caller puts it in run mode.
  void downloadLadder(const std::string& program) {
    LadderImage img = Ladder(program);
    tables::App app;
    ASSERT_EQ(host_->setMode(0), pclient::ACK);
    ASSERT_NO_FATAL_FAILURE(
        DownloadTables(*host_, {{0, tables::LadderBody(img.tokens, img.features())}, {5, app.io}, {6, app.net}}));
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> line_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};
