// A running `panel` and the tool's port, for tests that download a ladder
// program in both operand widths (the test's parameter: 16-bit operands
// when true) and read the registers back.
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

// A program that runs each case once, on a true rung, in the first scan:
// case k leaves its flag in R2920 + k / 16, bit k % 16; R2900.1 keeps the
// block to the first scan and R2930 counts the scans after it. `setup` runs
// before the cases.
inline std::string LadderOnceCases(const std::string& setup, const std::vector<const char*>& cases) {
  std::string s = "LD R2900.1; JMP done\n" + setup;
  int n = 0;
  for (const char* c : cases) {
    s += "LD R2900.0; TRUE; " + std::string(c) + "; OUT R" + std::to_string(2920 + n / 16) + "." +
         std::to_string(n % 16) + "\n";
    ++n;
  }
  s += "LD R2900.0; TRUE; SETC R2900.1\n";
  s += "done: LDW R2930; LDI #1; ADD; STW R2930\n";
  s += "END";
  return s;
}

class LadderPanelE2E : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
  }
  // The program in this run's operand width, with the empty application's
  // I/O and network tables.
  void downloadLadder(const std::string& source) {
    const LadderImage image = Ladder(source, GetParam());
    const tables::App app;
    ASSERT_NO_FATAL_FAILURE(DownloadTables(
        *host_, {{0, tables::LadderBody(image.tokens, image.features())}, {5, app.io}, {6, app.net}}));
  }
  // Register word `word` (bit address 1024 + 16 word) over the tool's port.
  void write(uint32_t word, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(1024 + 16 * word, 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}),
              pclient::ACK)
        << host_->lastError();
  }

  // The registers a few scans after a LadderOnceCases block ran (a test
  // failure, and zeros, when the process ended or the block never ran).
  std::vector<uint16_t> afterOnceCases() {
    std::vector<uint16_t> regs;
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      regs = panel_->registers();
      return !panel_->running() || (!regs.empty() && regs[2930] >= 3);
    })) << panel_->output();
    EXPECT_TRUE(panel_->running()) << panel_->output();
    if (regs.empty() || !panel_->running()) regs.assign(54588, 0);
    return regs;
  }
  // Byte `byte` of the register file in a snapshot, low byte first.
  static uint8_t byteOf(const std::vector<uint16_t>& regs, uint32_t byte) {
    uint16_t w = regs[byte / 2];
    return static_cast<uint8_t>(byte % 2 ? w >> 8 : w);
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// A running `panel` on the manual clock, which stands still once it has
// started, and the tool's port: time moves only by the test's steps, so the
// time values read back are exact.
class LadderClockPanel : public ::testing::Test {
 protected:
  void start() { ASSERT_NO_FATAL_FAILURE(StartOnHaltedClockWithTool(root_, &panel_, &link_, &host_)); }
  void stopTool() {
    host_.reset();
    link_.reset();
  }
  // The registers of a pass that began after this call: the second of two
  // snapshots, each taken at the end of a pass.
  std::vector<uint16_t> pass() {
    EXPECT_FALSE(panel_->registers().empty());
    std::vector<uint16_t> r = panel_->registers();
    EXPECT_FALSE(r.empty()) << panel_->output();
    if (r.empty()) r.assign(54588, 0);
    return r;
  }
  // Moves the clock by ns, then the registers of a pass after it.
  std::vector<uint16_t> step(uint64_t ns) {
    panel_->advanceClock(ns);
    return pass();
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};
