// Fixture of the programming-protocol tests: the command server on a fake
// programming port, a client on the other end, the manual clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "comm/canopen.h"
#include "comm/ocb.h"
#include "core/protocol/cmd.h"
#include "core/run/main_loop.h"
#include "core/regs/plc_reg.h"
#include "core/run/plc_scan.h"
#include "core/tables/reg_image.h"
#include "graphics/gdi_dc.h"
#include "hmi/pgm.h"
#include "iec/corvane.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/fake_port.h"
#include "support/gfx.h"
#include "support/proto_client.h"

// Messages the controller showed with SystemMsg (line 1, line 2).
inline std::vector<std::pair<std::string, std::string>> g_shownMessages;

// Command-server and link state back to a fresh start, with a display to
// show the download notices on.
inline void ResetProtocolState(const DevRoot& root) {
  SetKernelBuild(root, 25);
  ASSERT_EQ(GDI_Init(), 1);
  pDC = GDI_GetDisplayDC();
  g_shownMessages.clear();
  SystemMsgListener = [](const char* a, const char* b) {
    g_shownMessages.emplace_back(a ? a : "", b ? b : "");
  };
  SysReg(29) = 1;  // own network ID
}

class CmdTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    ResetProtocolState(root_);
    if (HasFatalFailure()) return;
    port_ = std::make_unique<FakePort>(0);
    Cmd_Init();
    link_ = std::make_unique<LoopTransport>(*port_, [] {
      Cmd_Check();
      Datagram_Check();
    });
    client_ = std::make_unique<pclient::Client>(*link_, 0, 1);
  }

  void TearDown() override {
    client_.reset();
    link_.reset();
    port_.reset();
    PLAT_SetRebootHandler(nullptr);
    PanelTest::TearDown();
  }

  // Raw bytes to the controller, then the first answer byte (-1: none).
  int rawExchange(const std::vector<uint8_t>& bytes, int timeoutMs = 100) {
    link_->send(bytes);
    return link_->receive(timeoutMs);
  }
  std::vector<uint8_t> frame(uint8_t cmd, const std::vector<uint8_t>& data, bool longForm = false) {
    return pclient::Frame(cmd, data, crc_header[3], longForm);
  }
  void runMs(int ms) { link_->run(ms); }

  std::unique_ptr<FakePort> port_;
  std::unique_ptr<LoopTransport> link_;
  std::unique_ptr<pclient::Client> client_;
};
