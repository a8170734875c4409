// The real controller on the Ethernet side, in a network namespace of the
// test's own: the PC tool's link on TCP 18501 and Modbus TCP with mbpoll.
#include <gtest/gtest.h>

#include <sstream>

#include "support/devroot.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/tables.h"

namespace {

using pclient::ACK;

// The I/O configuration: both module slots empty, the Ethernet module's
// block with every feature on and address 192.168.1.10.
std::vector<uint8_t> IoConfigWithEthernet() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  std::vector<uint8_t> block = netconfig::Block(r, 0xC0A8010Au);
  Bytes io;
  io.u16(0x00FF).u16(0).u16(0x00FF).u16(0);
  io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block);
  io.u16(0xFFFF).u16(0xFFFF);
  return io.vec();
}

std::vector<uint16_t> PollValues(const std::string& out) {
  std::vector<uint16_t> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t c = line.find("]:");
    if (line.rfind("[", 0) == 0 && c != std::string::npos) v.push_back(static_cast<uint16_t>(std::stoul(line.substr(c + 2))));
  }
  return v;
}

class EnetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  DevRoot root_;
};

TEST_F(EnetE2E, ToolDownloadsOverTcpAndModbusClientsReadAndWrite) {
  PanelProcess panel(root_);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::string error;
  std::unique_ptr<pclient::Transport> link;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (link = pclient::Open("dorix:127.0.0.1", &error)) != nullptr; }, 10))
      << error;
  pclient::Client host(*link, 0, 1);
  pclient::Answer id = host.request(9, {}, true);  // the network ID: a local command
  ASSERT_EQ(id.kind, pclient::Answer::Packet) << host.lastError();
  host.setTarget(id.data.at(0));
  ASSERT_EQ(host.commLock(1), ACK) << host.lastError();
  ASSERT_EQ(host.download(0, tables::LadderBody({tables::END}, 0)), ACK);
  ASSERT_EQ(host.download(5, IoConfigWithEthernet()), ACK);
  ASSERT_EQ(host.commLock(0), ACK);
  ASSERT_EQ(host.setMode(2), ACK);
  ASSERT_EQ(host.writeRegister(0x6000, 16, {0x34, 0x12}), ACK);  // analogue output word 0

  std::string out;
  bool read = PanelProcess::waitFor([&] {
    return RunCommand({"mbpoll", "-m", "tcp", "-0", "-r", "0", "-c", "2", "-1", "-t", "4", "127.0.0.1"}, &out) == 0;
  }, 15);
  ASSERT_TRUE(read) << out << panel.output();
  std::vector<uint16_t> v = PollValues(out);
  ASSERT_EQ(v.size(), 2u) << out;
  EXPECT_EQ(v[0], 0x1234);

  // A write with mbpoll reaches the register file; the tool reads it back.
  ASSERT_EQ(RunCommand({"mbpoll", "-m", "tcp", "-0", "-r", "10000", "-t", "4", "127.0.0.1", "4660", "22136"}, &out), 0)
      << out;
  auto back = host.readRegister(0x8000, 32);
  ASSERT_TRUE(back.has_value()) << host.lastError();
  EXPECT_EQ(*back, (std::vector<uint8_t>{0x34, 0x12, 0x78, 0x56}));

  // The status word and the module version of the configuration's registers
  // are not configured here; the DPR statistics reach register 1552 on.
  EXPECT_EQ(host.getMode(), 2);
}

}  // namespace
