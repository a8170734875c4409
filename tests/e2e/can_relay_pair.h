// Two real `panel` processes on one simulated CAN bus, each with the PC tool
// on its programming port: the second takes another network ID (system
// register 29) and holds 0x1234 in R3000, so the first one's tool reaches it
// through the first controller's CAN relay. Shared by the relay tests.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <memory>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tool_host.h"

struct CanRelayPair {
  void start() {
    rootA.mkdirs("/sim/can0");
    rootB.mkdirs("/sim");
    ASSERT_EQ(0, ::symlink(rootA.host("/sim/can0").c_str(), rootB.host("/sim/can0").c_str()));
    a = std::make_unique<PanelProcess>(rootA);
    b = std::make_unique<PanelProcess>(rootB);
    ASSERT_FALSE(a->registers().empty()) << a->output();
    ASSERT_FALSE(b->registers().empty()) << b->output();
    ASSERT_EQ("", ConnectPort(rootA.host("/sim/ttySP0"), &linkA, &toolA));
    ASSERT_EQ("", ConnectPort(rootB.host("/sim/ttySP0"), &linkB, &toolB));
    const uint8_t idA = static_cast<uint8_t>(a->sysReg(29));
    other = static_cast<uint8_t>(idA == 2 ? 3 : 2);
    toolB->setTarget(static_cast<uint8_t>(b->sysReg(29)));
    ASSERT_EQ(pclient::ACK, toolB->writeRegister(3072 + 16 * 28, 16, {other, 0}));
    toolB->setTarget(other);
    ASSERT_EQ(pclient::ACK, toolB->writeRegister(1024 + 16 * 3000, 16, {0x34, 0x12}));
    toolA->setTarget(other);
  }

  DevRoot rootA, rootB;
  std::unique_ptr<PanelProcess> a, b;
  std::unique_ptr<pclient::Transport> linkA, linkB;
  std::unique_ptr<pclient::Client> toolA, toolB;
  uint8_t other = 0;  // the second controller's network ID
};
