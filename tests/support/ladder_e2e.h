// A running `panel` and the tool's port, for tests that download a ladder
// program in both operand widths (the test's parameter: 16-bit operands
// when true) and read the registers back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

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

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};
