// A running `panel` on the manual clock with its touch FIFO open and the
// tool's port connected: the base of tests that download screens, touch
// them and read registers and pixels back.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/screen_e2e.h"
#include "support/tool_host.h"
#include "support/touch_bytes.h"

class ScreenPanelE2E : public ::testing::Test {
 protected:
  static constexpr uint64_t kStepNs = 1000000;

  void SetUp() override {
    root_.setUname("Linux panel 2.6.35.3-3549 #1 PREEMPT armv5tejl GNU/Linux");
    E2E_Calibrate(root_);
    ASSERT_NO_FATAL_FAILURE(StartOnManualClockWithTool(root_, &panel_, &driver_, &link_, &host_));
    // The clock stands while the tool talks and moves only by the test's steps.
    driver_->setRate(0);
    fifo_ = ::open(root_.host("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fifo_, 0);
  }
  void TearDown() override {
    if (fifo_ >= 0) ::close(fifo_);
  }

  // The clock on by `ms`, then a pass finished after everything written.
  void step(uint64_t ms = 20) {
    panel_->advanceClock(ms * kStepNs);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  }
  // Passes enough for what was written so far (fields read their registers
  // every 150 ms; the objects take one queued touch a pass).
  void settle(int passes = 12) {
    for (int k = 0; k < passes; ++k) ASSERT_NO_FATAL_FAILURE(step());
  }
  void put(const touch::Bytes& b) { ASSERT_EQ(::write(fifo_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Each touch written once the controller has worked through the last one.
  void taps(const std::vector<touch::Bytes>& list) {
    for (const touch::Bytes& b : list) {
      ASSERT_NO_FATAL_FAILURE(put(b));
      ASSERT_NO_FATAL_FAILURE(settle(3));
    }
  }
  uint16_t word(uint32_t w) {
    std::vector<uint16_t> r = panel_->registers();
    return r.empty() ? 0xDEAD : r[w];
  }
  // Register word w (bit address 1024 + 16 w) over the tool's port.
  void setWord(uint32_t w, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(1024u + 16u * w, 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}),
              pclient::ACK);
  }
  void screen(uint8_t n) { ASSERT_EQ(host_->writeRegister(3072, 16, {n, 0}), pclient::ACK); }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> driver_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
  int fifo_ = -1;
};
