// The real controller's Ethernet Global Data against a peer on 127.0.0.5,
// in a network namespace of the test's own, on the held manual clock: the
// peer hears the controller's produced exchanges and produces the one the
// controller consumes; the test pulls the cable by the simulated
// interface's file.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../net/eip_client.h"
#include "support/devroot.h"
#include "support/egd_pdu.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using Msg = std::vector<uint8_t>;

constexpr uint32_t kPeer = 0x7F000005u;
constexpr uint16_t kPort = 18246;
uint32_t RegBit(uint32_t word) { return 1024u + 16u * word; }

// Exchanges in this order: 44 produced to the peer every 100 ms from R3000
// with no status item; 45 consumed from the peer (no group, time-out
// 500 ms) into R3010, its status in R3020; 46 produced every 100 ms from
// R3001 and from bit address 1000, which is no register (its 4 bytes go
// out as zeros), its status in R3021.
constexpr uint32_t kData = 3010, kConsumerStatus = 3020, kProducerStatus = 3021;

Msg IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  r.b.u32(0x80000003u).u32(44).u32(kPeer).u32(100).u32(0);
  r.b.u32(RegBit(3000)).u32(2).u32(0).u32(0);
  r.b.u32(0x80000001u).u32(45).u32(kPeer).u32(0).u32(500);
  r.b.u32(RegBit(kData)).u32(4).u32(RegBit(kConsumerStatus)).u32(0x8000).u32(0).u32(0);
  r.b.u32(0x80000003u).u32(46).u32(kPeer).u32(100).u32(0);
  r.b.u32(RegBit(3001)).u32(2).u32(1000).u32(4).u32(RegBit(kProducerStatus)).u32(0x8000).u32(0).u32(0);
  return netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au));
}

// Puts the cable of the simulated eth0 in or pulls it: the file is replaced
// whole, as the controller writes it too.
void Cable(const DevRoot& root, bool in) {
  std::string text = root.readText("/sim/net/eth0");
  const std::string from = in ? "running 0\n" : "running 1\n", to = in ? "running 1\n" : "running 0\n";
  size_t at = text.find(from);
  if (at == std::string::npos) return;
  text.replace(at, from.size(), to);
  root.writeText("/sim/net/eth0.new", text);
  std::filesystem::rename(root.host("/sim/net/eth0.new"), root.host("/sim/net/eth0"));
}

class EgdPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  DevRoot root_;
};

// Each exchange's status goes to its own status item's register, also when
// an exchange before it has none: the consumer's time-out shows in its
// register and the producers' statuses never do. PDUs go out once a period
// by the clock, whatever the passes, request identifiers one apart. With
// the cable out, each period that ends shows status 2 (nothing is produced
// or consumed) until the cable is back; the first PDU consumed then shows 7.
TEST_F(EgdPeersE2E, StatusesReachTheirOwnExchangesRegistersAndShowALostLink) {
  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root_, o);
  PanelClockDriver clock(panel, 1000000);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectTool(&link, &host), "");
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host, {{0, tables::LadderBody({tables::END}, 0)}, {5, IoConfig()}}));
  ASSERT_EQ(host->writeRegister(RegBit(3000), 32, {0x11, 0x22, 0x33, 0x44}), pclient::ACK);

  int peer = eip::Udp(kPeer, kPort);
  ASSERT_GE(peer, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{peer};
  // A snapshot of the registers a whole pass after now.
  auto regs = [&] {
    panel.registers();
    return panel.registers();
  };
  uint16_t request = 1;
  const Msg first = {1, 2, 3, 4}, second = {5, 6, 7, 8};
  // The clock runs until the link is up and the consumer takes the peer's PDUs.
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    eip::SendTo(peer, egd::Pdu(kPeer, 45, request++, 0, first), INADDR_LOOPBACK, kPort);
    std::vector<uint16_t> r = regs();
    return r.size() > kData + 1 && r[kData] == 0x0201 && r[kData + 1] == 0x0403;
  })) << panel.output();
  clock.setRate(0);
  std::vector<uint16_t> r = regs();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[kConsumerStatus], 1);

  // Held clock: passes alone produce nothing; each 100 ms one PDU of each
  // producer, request identifiers one apart.
  eip::Datagrams(peer);
  for (int k = 0; k < 3; ++k) ASSERT_FALSE(panel.registers().empty());
  EXPECT_TRUE(eip::Datagrams(peer).empty()) << "PDUs produced while the clock stood still";
  uint32_t last44 = 0x10000, last46 = 0x10000;
  for (int period = 0; period < 4; ++period) {
    SCOPED_TRACE(period);
    panel.advanceClock(100000000ull);
    ASSERT_FALSE(regs().empty());
    std::vector<eip::Bytes8> pdus = eip::Datagrams(peer);
    ASSERT_EQ(pdus.size(), 2u);
    for (const eip::Bytes8& d : pdus) {
      ASSERT_GE(d.size(), 34u);
      uint32_t id = eip::get32(d, 8), rid = eip::get16(d, 2);
      uint32_t& last = id == 44 ? last44 : last46;
      if (last != 0x10000) {
        EXPECT_EQ(rid, (last + 1) & 0xFFFF) << "exchange " << id;
      }
      last = rid;
      if (id == 44) {
        EXPECT_EQ(eip::get16(d, 32), 0x2211u);
      }
      if (id == 46) {
        ASSERT_EQ(d.size(), 38u);
        EXPECT_EQ(eip::get32(d, 34), 0u) << "bytes of another PDU in the data of an item with no register";
      }
    }
  }
  r = regs();
  EXPECT_EQ(r[kConsumerStatus], 1) << "a producer's status in the consumer's register";
  EXPECT_EQ(r[kProducerStatus], 1);

  // The peer falls silent: the consumer's time-out shows in its own
  // register, the producer goes on showing 1.
  for (int k = 0; k < 6; ++k) {
    panel.advanceClock(100000000ull);
    ASSERT_FALSE(regs().empty());
  }
  r = regs();
  EXPECT_EQ(r[kConsumerStatus], 6) << "the consumer's time-out";
  EXPECT_EQ(r[kProducerStatus], 1) << "the consumer's status in a producer's register";
  eip::SendTo(peer, egd::Pdu(kPeer, 45, request++, 0, second), INADDR_LOOPBACK, kPort);
  r = regs();
  EXPECT_EQ(r[kData], 0x0605);
  EXPECT_EQ(r[kConsumerStatus], 7);

  // The cable out: each period that ends shows 2, nothing is produced.
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    Cable(root_, false);
    panel.advanceClock(100000000ull);
    std::vector<uint16_t> s = regs();
    return s.size() > kProducerStatus && s[kConsumerStatus] == 2 && s[kProducerStatus] == 2;
  })) << "statuses " << regs()[kConsumerStatus] << " " << regs()[kProducerStatus];
  eip::Datagrams(peer);
  panel.advanceClock(100000000ull);
  ASSERT_FALSE(regs().empty());
  EXPECT_TRUE(eip::Datagrams(peer).empty()) << "PDUs produced with the cable out";

  // The cable back: the link comes up, PDUs flow, the first consumed shows 7.
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    Cable(root_, true);
    panel.advanceClock(100000000ull);
    std::vector<uint16_t> s = regs();
    return s.size() > kProducerStatus && s[kProducerStatus] == 1;
  })) << panel.output();
  eip::SendTo(peer, egd::Pdu(kPeer, 45, request++, 0, first), INADDR_LOOPBACK, kPort);
  r = regs();
  EXPECT_EQ(r[kData], 0x0201);
  EXPECT_EQ(r[kConsumerStatus], 7) << "the first PDU after the link came back";
  EXPECT_TRUE(panel.running()) << panel.output();
}

}  // namespace
