// Fixture of the Ethernet tests: a network namespace of the test process's
// own (loopback only), the Ethernet side reset, the command server ready.
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "../core/cmd_fixture.h"
#include "net/dorix.h"
#include "net/dpr.h"
#include "net/emodbus.h"
#include "net/enet.h"
#include "net/nx_api.h"
#include "platform/net_sim.h"
#include "support/netns.h"

class NetTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ResetProtocolState();
    Enet_Reset();
    EtnConfp = nullptr;
    Cmd_Init();
  }
  void TearDown() override {
    Enet_Reset();
    EtnConfp = nullptr;
    PanelTest::TearDown();
  }
  // One main-loop share of the Ethernet side and the command server.
  void pass(int n = 1) {
    for (int i = 0; i < n; ++i) {
      EnetMain(0);
      Cmd_Check();
    }
  }
};
