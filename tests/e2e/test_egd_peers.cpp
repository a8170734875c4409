// The real controller's Ethernet Global Data against a peer on 127.0.0.5,
// in a network namespace of the test's own, on the held manual clock: the
// peer hears the controller's produced exchanges and produces the one the
// controller consumes; the test pulls the cable by the simulated
// interface's file.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../net/eip_client.h"
#include "support/devroot.h"
#include "support/egd_pdu.h"
#include "support/far_end.h"
#include "support/loop_trace.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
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
  // Two more PDUs, taken on the held clock: the consumer's time-out counts
  // from there, however long the snapshots above took on a loaded machine
  // (the second shows 1 even if that was long enough for a time-out).
  std::vector<uint16_t> r;
  for (int k = 0; k < 2; ++k) {
    eip::SendTo(peer, egd::Pdu(kPeer, 45, request++, 0, first), INADDR_LOOPBACK, kPort);
    r = regs();
  }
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

// The largest exchanges a PDU carries, 1,488 data bytes behind the header,
// and one of 1,469 (the first size past a 1,500-byte datagram): the peer's
// PDUs reach the consumers' registers whole, and the controller's own
// producer of 1,488 bytes reaches the peer whole.
TEST_F(EgdPeersE2E, PdusOfTheLargestExchangesArriveWhole) {
  constexpr uint32_t kBig = 1488, kOdd = 1469;
  constexpr uint32_t kBigData = 4000, kOddData = 5000, kProduced = 6000, kStatus = 3990;
  netconfig::Records rec;
  netconfig::Options(rec, 0, 0xC0A80101u);
  rec.b.u32(0x80000001u).u32(47).u32(kPeer).u32(0).u32(60000);
  rec.b.u32(RegBit(kBigData)).u32(kBig).u32(RegBit(kStatus)).u32(0x8000).u32(0).u32(0);
  rec.b.u32(0x80000001u).u32(48).u32(kPeer).u32(0).u32(60000);
  rec.b.u32(RegBit(kOddData)).u32(kOdd).u32(RegBit(kStatus + 1)).u32(0x8000).u32(0).u32(0);
  rec.b.u32(0x80000003u).u32(49).u32(kPeer).u32(100).u32(0);
  rec.b.u32(RegBit(kProduced)).u32(kBig).u32(0).u32(0);

  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root_, o);
  PanelClockDriver clock(panel, 1000000);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectTool(&link, &host), "");
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(
      *host, {{0, tables::LadderBody({tables::END}, 0)}, {5, netconfig::IoTable(netconfig::Block(rec, 0xC0A8010Au))}}));
  // The first and the last word of the produced data.
  ASSERT_EQ(host->writeRegister(RegBit(kProduced), 16, {0x5A, 0xA5}), pclient::ACK);
  ASSERT_EQ(host->writeRegister(RegBit(kProduced + kBig / 2 - 1), 16, {0x3C, 0xC3}), pclient::ACK);

  int peer = eip::Udp(kPeer, kPort);
  ASSERT_GE(peer, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{peer};
  Msg big(kBig), odd(kOdd);
  for (size_t k = 0; k < big.size(); ++k) big[k] = static_cast<uint8_t>(k * 7 + 1);
  for (size_t k = 0; k < odd.size(); ++k) odd[k] = static_cast<uint8_t>(k * 5 + 3);
  auto holds = [](const std::vector<uint16_t>& r, uint32_t word, const Msg& data) {
    if (r.size() < word + (data.size() + 1) / 2) return false;
    for (size_t k = 0; k < data.size(); ++k)
      if (static_cast<uint8_t>(r[word + k / 2] >> (8 * (k % 2))) != data[k]) return false;
    return true;
  };
  uint16_t request = 1;
  std::vector<uint16_t> r;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    eip::SendTo(peer, egd::Pdu(kPeer, 47, request, 0, big), INADDR_LOOPBACK, kPort);
    eip::SendTo(peer, egd::Pdu(kPeer, 48, request++, 0, odd), INADDR_LOOPBACK, kPort);
    panel.registers();
    r = panel.registers();
    return holds(r, kBigData, big) && holds(r, kOddData, odd);
  })) << "statuses " << (r.size() > kStatus + 1 ? r[kStatus] : 0) << " " << (r.size() > kStatus + 1 ? r[kStatus + 1] : 0);
  EXPECT_EQ(r[kStatus], 1);
  EXPECT_EQ(r[kStatus + 1], 1);

  eip::Bytes8 produced;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    for (const eip::Bytes8& d : eip::Datagrams(peer))
      if (d.size() > 12 && eip::get32(d, 8) == 49) produced = d;
    return !produced.empty();
  })) << panel.output();
  ASSERT_EQ(produced.size(), 32u + kBig);
  EXPECT_EQ(eip::get16(produced, 32), 0xA55Au);
  EXPECT_EQ(eip::get16(produced, 32 + kBig - 2), 0xC33Cu);
  EXPECT_TRUE(panel.running()) << panel.output();
}

// The IPv4 multicast groups joined on `device` in this namespace, as
// /proc/net/igmp shows them: the group in host order.
std::set<uint32_t> Joined(const std::string& device) {
  std::ifstream in("/proc/net/igmp");
  std::set<uint32_t> groups;
  std::string line;
  bool mine = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] != '\t') {
      std::istringstream cols(line);
      std::string idx, name;
      cols >> idx >> name;
      mine = name == device;
      continue;
    }
    if (!mine) continue;
    uint32_t le = static_cast<uint32_t>(std::stoul(line.substr(line.find_first_not_of('\t'), 8), nullptr, 16));
    groups.insert(ntohl(le));
  }
  return groups;
}

uint32_t Group(uint32_t g) { return 0xE0000700u + g; }

// An Ethernet block whose consumers (exchanges 50 on, from 192.168.10.20)
// each join one of `groups`; `options` 0x10 turns EGD off.
Msg GroupsConfig(const std::vector<uint32_t>& groups, uint32_t options = 0) {
  netconfig::Records r;
  netconfig::Options(r, options);
  for (size_t k = 0; k < groups.size(); ++k) {
    r.b.u32(0x80000001u).u32(static_cast<uint32_t>(50 + k)).u32(0xC0A80A14u).u32(groups[k]).u32(60000);
    r.b.u32(RegBit(static_cast<uint32_t>(3100 + k))).u32(2).u32(0).u32(0);
  }
  return netconfig::IoTable(netconfig::Block(r, 0xC0A80A0Au));
}

// The controller's eth0 is one end of a veth pair in the test's namespace:
// its consumers' groups show in the kernel's membership list. A new
// configuration leaves every group it no longer consumes, the eighth and
// later ones too, and one with EGD off leaves them all.
TEST_F(EgdPeersE2E, EveryGroupJoinedIsLeftAgain) {
  std::string out;
  VethPairs pairs({"eth0"});
  ASSERT_EQ(RunCommand({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "peer0"}, &out), 0) << out;
  ASSERT_EQ(RunCommand({"ip", "link", "set", "peer0", "up"}, &out), 0) << out;
  ::setenv("PANEL_NETNS", "1", 1);
  PanelProcess panel(root_);
  ::unsetenv("PANEL_NETNS");
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link, &host), "");
  const std::vector<uint32_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host, {{0, tables::LadderBody({tables::END}, 0)}, {5, GroupsConfig(nine)}}));
  std::set<uint32_t> all;
  for (uint32_t g : nine) all.insert(Group(g));
  std::set<uint32_t> joined;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    joined = Joined("eth0");
    return std::includes(joined.begin(), joined.end(), all.begin(), all.end());
  })) << joined.size() << " groups " << panel.output();

  // Only group 1 consumed now: the other eight are left, 8 and 9 too.
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host, {{5, GroupsConfig({1})}}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return Joined("eth0").count(Group(2)) == 0; })) << panel.output();
  joined = Joined("eth0");
  for (uint32_t g = 2; g <= 9; ++g) EXPECT_EQ(joined.count(Group(g)), 0u) << "group " << g << " still joined";
  EXPECT_EQ(joined.count(Group(1)), 1u);

  // EGD off: group 1 is left too.
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host, {{5, GroupsConfig({1}, 0x10)}}));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return Joined("eth0").count(Group(1)) == 0; })) << "group 1 kept with EGD off";
  EXPECT_TRUE(panel.running()) << panel.output();
}

// An exchange left undefined joins no group, whatever its group register
// holds, so the block is not set up again on every pass for it (each time
// leaving and joining the defined consumer's group): over 30 passes of the
// control thread, as strace sees them, no group is left or joined.
TEST_F(EgdPeersE2E, UndefinedConsumerWithAGroupRegisterJoinsNothing) {
  constexpr uint32_t kGroupReg = 3200, kStatus = 3201;
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  r.b.u32(0x80000001u).u32(50).u32(kPeer).u32(1).u32(60000);
  r.b.u32(RegBit(3100)).u32(2).u32(RegBit(kStatus)).u32(0x8000).u32(0).u32(0);
  r.b.u32(0x80040000u).u32(51).u32(kPeer).u32(RegBit(kGroupReg)).u32(60000);
  r.b.u32(RegBit(3101)).u32(2).u32(0).u32(0);
  PanelProcess panel(root_);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectTool(&link, &host), "");
  ASSERT_NO_FATAL_FAILURE(DownloadTables(
      *host, {{0, tables::LadderBody({tables::END}, 0)}, {5, netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au))}}));
  ASSERT_EQ(host->writeRegister(RegBit(kGroupReg), 16, {5, 0}), pclient::ACK);
  ASSERT_EQ(host->writeRegister(RegBit(kStatus), 16, {0xFF, 0}), pclient::ACK);
  ASSERT_EQ(host->setMode(2), pclient::ACK) << host->lastError();
  // The first running pass sets the block up and shows status 0.
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    std::vector<uint16_t> regs = panel.registers();
    return regs.size() > kStatus && regs[kStatus] == 0;
  })) << panel.output();

  ControlThreadTrace trace(panel.pid(), root_.host("/sim/egd.strace"));
  ASSERT_TRUE(trace.waitsSeen(30)) << panel.output();
  trace.stop();
  int changes = 0;
  for (const std::string& line : trace.trace())
    changes += line.find("IP_DROP_MEMBERSHIP") != std::string::npos || line.find("IP_ADD_MEMBERSHIP") != std::string::npos;
  EXPECT_EQ(changes, 0) << "group memberships changed while nothing was configured";
  EXPECT_TRUE(panel.running()) << panel.output();
}

}  // namespace
