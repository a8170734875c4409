// Two controllers on one simulated CAN bus: the PC tool on the first one's
// programming port reads and writes registers of the second one, whose
// packets travel as SDO block downloads relayed by the first.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"

namespace {

struct Unit {
  std::unique_ptr<PanelProcess> panel;
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  uint8_t id = 0;
};

void connect(DevRoot& root, Unit& u) {
  u.panel = std::make_unique<PanelProcess>(root);
  ASSERT_FALSE(u.panel->registers().empty()) << u.panel->output();
  std::string port = root.host("/sim/ttySP0");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return access(port.c_str(), F_OK) == 0; }));
  std::string error;
  u.link = pclient::Open(port, &error);
  ASSERT_TRUE(u.link) << error;
  u.host = std::make_unique<pclient::Client>(*u.link, 0, 1);
  u.host->setTimeout(kHungMs);
  pclient::Answer id = u.host->request(9, {}, true);
  ASSERT_EQ(id.kind, pclient::Answer::Packet) << u.host->lastError();
  ASSERT_EQ(id.data.size(), 1u);
  u.id = id.data[0];
  u.host->setTarget(u.id);
}

TEST(CanRelayE2E, ToolReadsAndWritesRegistersOfAnotherController) {
  DevRoot rootA, rootB;
  ::mkdir(rootA.host("/sim").c_str(), 0777);
  ::mkdir(rootA.host("/sim/can0").c_str(), 0777);
  ::mkdir(rootB.host("/sim").c_str(), 0777);
  ASSERT_EQ(0, ::symlink(rootA.host("/sim/can0").c_str(), rootB.host("/sim/can0").c_str()));

  Unit a, b;
  connect(rootA, a);
  connect(rootB, b);
  ASSERT_FALSE(HasFatalFailure());
  // The second controller takes network ID 2 (system register 29), which
  // restarts its network on that node.
  const uint8_t other = static_cast<uint8_t>(a.id == 2 ? 3 : 2);
  ASSERT_EQ(pclient::ACK, b.host->writeRegister(3072 + 16 * 28, 16, {other, 0}));
  b.host->setTarget(other);
  ASSERT_EQ(pclient::ACK, b.host->writeRegister(1024 + 16 * 3000, 16, {0x34, 0x12}));
  b.host.reset();
  b.link.reset();
  ASSERT_EQ(0x1234, b.panel->registers()[(1024 + 16 * 3000 - 1024) / 16]);
  ASSERT_EQ(other, b.panel->sysReg(29));
  ASSERT_EQ(pclient::ACK, a.host->writeRegister(1024 + 16 * 3000, 16, {0x11, 0x11}));

  a.host->setTarget(other);
  a.host->setTimeout(kHungMs);
  auto v = a.host->readRegister(1024 + 16 * 3000, 16);
  ASSERT_TRUE(v) << a.host->lastError() << "\n" << a.panel->output() << b.panel->output();
  EXPECT_EQ(std::vector<uint8_t>({0x34, 0x12}), *v);
  auto many = a.host->readRegister(3072 + 16 * 28, 16);
  ASSERT_TRUE(many) << a.host->lastError();
  EXPECT_EQ(other, (*many)[0]);
  EXPECT_EQ(pclient::ACK, a.host->writeRegister(1024 + 16 * 3001, 16, {0x78, 0x56}));
  EXPECT_EQ(0x5678, b.panel->registers()[(1024 + 16 * 3001 - 1024) / 16]);
}

}  // namespace
