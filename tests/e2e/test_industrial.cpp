// The real controller serving SRTP, EtherNet/IP and EGD from a downloaded
// Ethernet block, in a network namespace of the test's own: what the
// programming protocol writes, the three protocols carry.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "../net/eip_client.h"
#include "../net/srtp_client.h"
#include "support/devroot.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using pclient::ACK;

constexpr uint32_t kPeer = 0x7F000005u;
uint32_t RegBit(uint32_t word) { return 0x8000 + 16 * word; }

// Every feature on, EtherNet/IP areas at registers 200 (8 bytes produced) and
// 300 (4 consumed), an EGD exchange 44 produced to the test every 100 ms.
std::vector<uint8_t> IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  r.rec({0x10000002u, 0, 0, 0, 0, RegBit(200), 8});
  r.rec({0x10000000u, 0, 0, 0, 0, RegBit(300), 4});
  r.b.u32(0x80000003u).u32(44).u32(kPeer).u32(100).u32(0);
  r.b.u32(RegBit(200)).u32(8).u32(0).u32(0);
  std::vector<uint8_t> block = netconfig::Block(r, 0xC0A8010Au);
  Bytes io;
  io.u16(0x00FF).u16(0).u16(0x00FF).u16(0);
  io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block);
  io.u16(0xFFFF).u16(0xFFFF);
  return io.vec();
}

// Sends a message and gathers the answer until it holds `want` bytes (within the hung-controller bound).
std::vector<uint8_t> Exchange(int fd, const std::vector<uint8_t>& m, size_t want) {
  timeval tv = {static_cast<time_t>(kHungSeconds), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
  std::vector<uint8_t> out;
  uint8_t b[2048];
  while (out.size() < want) {
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    out.insert(out.end(), b, b + n);
  }
  return out;
}

class IndustrialE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  DevRoot root_;
};

TEST_F(IndustrialE2E, ProtocolsCarryTheRegistersTheToolWrote) {
  PanelProcess panel(root_);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectTool(&link, &client), "");
  pclient::Client& host = *client;
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(host, {{0, tables::LadderBody({tables::END}, 0)}, {5, IoConfig()}}));
  const std::vector<uint8_t> values = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ASSERT_EQ(host.writeRegister(RegBit(200), 64, values), ACK);

  // SRTP: four words of selector 8 from offset 200.
  std::vector<uint8_t> a;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    int fd = srtp::Connect(18245);
    a = Exchange(fd, srtp::Request(1, 0x04, 8, 200, 4), 64);
    ::close(fd);
    return a.size() == 64;
  })) << panel.output();
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 56, a.end()), values);

  // EtherNet/IP: the production Assembly; a Set of the consumption one reaches the registers.
  int fd = eip::ConnectFrom(kPeer, 44818);
  a = Exchange(fd, eip::Encap(0x65, {1, 0, 0, 0}), 28);
  ASSERT_EQ(a.size(), 28u);
  a = Exchange(fd, eip::RR(eip::Cip(0x0E, 4, 101, 3)), 44 + 8);
  ASSERT_EQ(a.size(), 52u);
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 44, a.end()), values);
  a = Exchange(fd, eip::RR(eip::Cip(0x10, 4, 100, 3, {0xA1, 0xB2, 0xC3, 0xD4})), 44);
  ASSERT_EQ(a.size(), 44u);
  EXPECT_EQ(a[42], 0);
  ::close(fd);
  std::optional<std::vector<uint8_t>> back;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    back = host.readRegister(RegBit(300), 32);
    return back && *back == std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4};
  }));

  // EGD: the produced exchange carries the same registers.
  int udp = eip::Udp(kPeer, 18246);
  timeval tv = {static_cast<time_t>(kHungSeconds), 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t pdu[256];
  ssize_t n = ::recv(udp, pdu, sizeof pdu, 0);
  ::close(udp);
  ASSERT_EQ(n, 40) << panel.output();
  EXPECT_EQ(pdu[0], 0x0D);
  EXPECT_EQ(pdu[8], 44);
  EXPECT_EQ(std::vector<uint8_t>(pdu + 32, pdu + 40), values);
}

}  // namespace
