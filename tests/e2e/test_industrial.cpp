// The real controller serving SRTP, EtherNet/IP and EGD from a downloaded
// Ethernet block, in a network namespace of the test's own: what the
// programming protocol writes, the three protocols carry; class 1 I/O and
// EGD multicast as frames on a veth pair, read by tshark's dissectors.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "../net/eip_client.h"
#include "../net/srtp_client.h"
#include "support/devroot.h"
#include "support/far_end.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/tables.h"
#include "support/tool_host.h"
#include "wire_capture.h"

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

class IndustrialE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  // The controller running an empty ladder whose feature word is `features`
  // (bit 15: 16-bit register operands), with the I/O configuration above.
  void start(uint32_t features) {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&link_, &host_), "");
    ASSERT_NO_FATAL_FAILURE(
        DownloadTablesAndRun(*host_, {{0, tables::LadderBody({tables::END}, features)}, {5, IoConfig()}}));
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

TEST_F(IndustrialE2E, ProtocolsCarryTheRegistersTheToolWrote) {
  // A ladder of 16-bit register operands.
  ASSERT_NO_FATAL_FAILURE(start(0x8000));
  PanelProcess& panel = *panel_;
  pclient::Client& host = *host_;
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
  // 60 bits of selector 76 (the M area): the last four come in a byte of
  // their own, the bits past them clear. The area starts at bit 0x3800 while
  // register tokens are 16 bits long, as the ladder here has them.
  ASSERT_EQ(host.writeRegister(0x3800, 64, values), ACK);
  int bits = srtp::Connect(18245);
  a = Exchange(bits, srtp::Request(2, 0x04, 76, 0, 60), 64);
  ::close(bits);
  std::vector<uint8_t> sixty = values;
  sixty[7] &= 0x0F;
  ASSERT_EQ(a.size(), 64u) << panel.output();
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 56, a.end()), sixty);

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

// ---- On the wire -----------------------------------------------------------

constexpr uint32_t kOwn = 0xC0A80A0Au, kFar = 0xC0A80A14u;  // 192.168.10.10 and .20 on the veth pair
// The class 1 multicast group of host 10 on a /24: 239.192.1.0 + 32 x 9.
constexpr uint32_t kIoGroup = 0xEFC00220u;
constexpr uint32_t kEgdOut = 0xE0000705u, kEgdIn = 0xE0000709u;  // EGD groups 5 and 9

// EtherNet/IP: 8 bytes produced from R200, 4 consumed into R300, the status
// word in R340. EGD: exchange 44 produced to group 5 every 50 ms from R200
// (status in R330); exchange 45 consumed from the far end in group 9 into
// R310 (status in R320, time-out 5 s).
std::vector<uint8_t> WireIoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0);
  r.rec({0x10000002u, 0, 0, 0, 0, RegBit(200), 8});
  r.rec({0x10000000u, 0, 0, 0, 0, RegBit(300), 4});
  r.rec({0x30000000u, 0, 0, 0, 0, RegBit(340), 2});
  r.b.u32(0x80000003u).u32(44).u32(5).u32(50).u32(0);
  r.b.u32(RegBit(200)).u32(8).u32(RegBit(330)).u32(0x8000).u32(0).u32(0);
  r.b.u32(0x80000001u).u32(45).u32(kFar).u32(9).u32(5000);
  r.b.u32(RegBit(310)).u32(4).u32(RegBit(320)).u32(0x8000).u32(0).u32(0);
  std::vector<uint8_t> block = netconfig::Block(r, kOwn);
  Bytes io;
  io.u16(0x00FF).u16(0).u16(0x00FF).u16(0);
  io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block);
  io.u16(0xFFFF).u16(0xFFFF);
  return io.vec();
}

// A UDP socket on port, member of group on the far end's address (0: none).
int FarUdp(uint16_t port, uint32_t group) {
  int fd = eip::Udp(INADDR_ANY, port);
  in_addr own = {htonl(kFar)};
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &own, sizeof own);
  if (group) {
    ip_mreq m = {};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(kFar);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  }
  return fd;
}

// A ladder of 32-bit register operands: SRTP's M area is that program's own,
// from its first pass in run mode on, whichever of the program's first scan
// and the network's run set-up comes first in that pass.
TEST_F(IndustrialE2E, SrtpServesTheMAreaOfThe32BitOperandProgram) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  PanelProcess& panel = *panel_;
  pclient::Client& host = *host_;
  const std::vector<uint8_t> values = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  ASSERT_EQ(host.writeRegister(0x1001C000u, 64, values), ACK);
  ASSERT_EQ(host.writeRegister(0x3800, 64, std::vector<uint8_t>(8, 0xEE)), ACK);
  std::vector<uint8_t> a;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    int fd = srtp::Connect(18245);
    a = Exchange(fd, srtp::Request(1, 0x04, 76, 0, 64), 64);
    ::close(fd);
    return a.size() == 64;
  })) << panel.output();
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 56, a.end()), values) << "the M area of 16-bit operands was served";
}

// The controller's eth0 is one end of a veth pair; on the other, in a second
// namespace, an originator opens a class 1 connection whose T->O data goes to
// the interface's multicast group, an EGD peer listens to group 5 and sends
// to group 9, and dumpcap records the frames for tshark.
TEST_F(IndustrialE2E, ClassOneIoAndEgdMulticastOnTheWire) {
  std::string out;
  VethPairs pairs({"eth0"});
  FarEnd far;
  ASSERT_GT(far.pid(), 0);
  ASSERT_EQ(RunCommand({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "peer0"}, &out), 0) << out;
  ASSERT_EQ(RunCommand({"ip", "link", "set", "peer0", "netns", std::to_string(far.pid())}, &out), 0) << out;
  ASSERT_EQ(far.run({"ip", "addr", "add", "192.168.10.20/24", "dev", "peer0"}, &out), 0) << out;
  ASSERT_EQ(far.run({"ip", "link", "set", "peer0", "up"}, &out), 0) << out;
  ASSERT_EQ(far.run({"ip", "link", "set", "lo", "up"}, &out), 0) << out;
  const std::string capFile = root_.path() + "/sim/wire.pcapng", capLog = root_.path() + "/sim/dumpcap.log";
  Capture cap(far, capFile, capLog);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return root_.readText("/sim/dumpcap.log").find("Capturing on") != std::string::npos; }))
      << root_.readText("/sim/dumpcap.log");

  ::setenv("PANEL_NETNS", "1", 1);
  PanelProcess panel(root_);
  ::unsetenv("PANEL_NETNS");
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> client;
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link, &client), "");
  pclient::Client& host = *client;
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(host, {{0, tables::LadderBody({tables::END}, 0)}, {5, WireIoConfig()}}));
  const std::vector<uint8_t> values = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ASSERT_EQ(host.writeRegister(RegBit(200), 64, values), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    RunCommand({"ip", "-4", "addr", "show", "dev", "eth0"}, &out);
    return out.find("192.168.10.10/24") != std::string::npos;
  })) << out << panel.output();

  int egdIn = -1, egdOut = -1, ioIn = -1, session = -1;
  ASSERT_TRUE(far.inside([&] {
    egdIn = FarUdp(18246, kEgdOut);
    egdOut = FarUdp(0, 0);
    ioIn = FarUdp(2222, kIoGroup);
  }));
  struct Close {
    std::vector<int*> fds;
    ~Close() {
      for (int* fd : fds)
        if (*fd >= 0) ::close(*fd);
    }
  } closeAll{{&egdIn, &egdOut, &ioIn, &session}};

  // EGD: the produced exchange reaches group 5; a PDU to group 9 (which the
  // controller joined) reaches R310 and shows status 1 in R320.
  std::vector<eip::Bytes8> egd;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    for (auto& d : eip::Datagrams(egdIn)) egd.push_back(d);
    return egd.size() >= 3;
  })) << panel.output();
  eip::Bytes8 pdu(32, 0);
  pdu[0] = 0x0D;
  pdu[1] = 0x01;
  pdu[4] = 192, pdu[5] = 168, pdu[6] = 10, pdu[7] = 20;
  pdu[8] = 45;
  pdu.insert(pdu.end(), {0xCA, 0xFE, 0xBA, 0xBE});
  std::optional<std::vector<uint8_t>> consumed;
  uint16_t request = 0;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    pdu[2] = static_cast<uint8_t>(request++);
    eip::SendTo(egdOut, pdu, kEgdIn, 18246);
    consumed = host.readRegister(RegBit(310), 32);
    return consumed && *consumed == std::vector<uint8_t>{0xCA, 0xFE, 0xBA, 0xBE};
  }));
  auto egdStatus = host.readRegister(RegBit(320), 16);
  ASSERT_TRUE(egdStatus);
  EXPECT_EQ((*egdStatus)[0], 1);

  // EtherNet/IP: a session and a class 1 Forward Open, T->O multicast every
  // 20 ms, O->T point-to-point with a long time-out.
  ASSERT_TRUE(far.inside([&] {
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      if (session >= 0) ::close(session);
      session = eip::ConnectFrom(INADDR_ANY, 44818, kOwn);
      return Exchange(session, eip::Encap(0x65, {1, 0, 0, 0}), 28).size() == 28;
    }));
  }));
  eip::Open o;
  o.otId = 0x31000001u;
  o.toId = 0x32000002u;
  o.toParams = 0x2000 | (8 + 2);
  o.otParams = 0x4000 | (4 + 6);
  o.toRpi = 20000;
  o.otRpi = 1000000;
  o.multiplier = 7;  // O->T time-out 512 s
  std::vector<uint8_t> a = Exchange(session, eip::RR(eip::ForwardOpen(o)), 24 + 16 + 30 + 40);
  ASSERT_EQ(a.size(), 24u + 16u + 30u + 40u);
  EXPECT_EQ(a[24 + 16 + 2], 0) << "Forward Open refused";
  std::vector<eip::Bytes8> io;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    for (auto& d : eip::Datagrams(ioIn)) io.push_back(d);
    return io.size() >= 5;
  })) << panel.output();
  eip::Bytes8 ot = eip::OtDatagram(o.otId, 1, 0, {0xA1, 0xB2, 0xC3, 0xD4});
  eip::SendTo(ioIn, ot, kOwn, 2222);
  std::optional<std::vector<uint8_t>> back;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    back = host.readRegister(RegBit(300), 32);
    return back && *back == std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4};
  }));
  auto eipStatus = host.readRegister(RegBit(340), 16);
  ASSERT_TRUE(eipStatus);
  EXPECT_EQ((*eipStatus)[0], 2) << "two I/O connections";
  // The capture's socket hands frames over in blocks that close some time
  // after their first frame; 50 more T->O datagrams (at least 20 ms apart)
  // let every frame above reach the file before the capture stops.
  const size_t seen = io.size();
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    for (auto& d : eip::Datagrams(ioIn)) io.push_back(d);
    return io.size() >= seen + 50;
  }));
  ASSERT_EQ(cap.stop(), 0) << root_.readText("/sim/dumpcap.log");

  // What tshark reads from the frames.
  // The Forward Open reply names O->T at the controller and T->O at the group.
  auto sockaddrs = cap.fields("enip.sinaddr && ip.src == 192.168.10.10", {"enip.sinaddr", "enip.sinport"});
  ASSERT_EQ(sockaddrs.size(), 1u);
  EXPECT_EQ(sockaddrs[0][0], "192.168.10.10 239.192.2.32");
  EXPECT_EQ(sockaddrs[0][1], "2222 2222");
  // T->O: class 1 datagrams from the controller to the group's MAC, the
  // connection id it was given, sequence numbers one apart, the registers.
  // The datagrams keep their sockets' settings: time to live 128, fragments allowed.
  auto to = cap.fields("udp.dstport == 2222 && ip.src == 192.168.10.10",
                       {"eth.dst", "ip.dst", "ip.ttl", "enip.cpf.sai.connid", "enip.cpf.sai.seq", "cip.seq",
                        "cipio.data", "enip.fwd_open_in", "ip.flags.df"});
  ASSERT_GE(to.size(), 5u);
  for (size_t k = 0; k < to.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(to[k][0], "01:00:5e:40:02:20");
    EXPECT_EQ(to[k][1], "239.192.2.32");
    EXPECT_EQ(to[k][2], "128");
    EXPECT_EQ(to[k][8], "0");
    EXPECT_EQ(to[k][3], "0x32000002");
    EXPECT_EQ(to[k][6], "1122334455667788");
    EXPECT_FALSE(to[k][7].empty()) << "tied to its Forward Open";
    if (k > 0) {
      EXPECT_EQ(std::stoul(to[k][4]), std::stoul(to[k - 1][4]) + 1);
      EXPECT_EQ(std::stoul(to[k][5]), std::stoul(to[k - 1][5]) + 1);
    }
  }
  // EGD: PDUs from the controller to group 5, request ids one apart.
  auto pdus = cap.fields("egd && ip.src == 192.168.10.10",
                         {"eth.dst", "ip.dst", "ip.ttl", "egd.type", "egd.ver", "egd.rid", "egd.pid", "egd.exid", "data.data",
                          "ip.flags.df"});
  ASSERT_GE(pdus.size(), 3u);
  for (size_t k = 0; k < pdus.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(pdus[k][0], "01:00:5e:00:07:05");
    EXPECT_EQ(pdus[k][1], "224.0.7.5");
    EXPECT_EQ(pdus[k][2], "128");
    EXPECT_EQ(pdus[k][9], "0");
    EXPECT_EQ(pdus[k][3], "13");
    EXPECT_EQ(pdus[k][4], "1");
    EXPECT_EQ(pdus[k][6], "192.168.10.10");
    EXPECT_EQ(pdus[k][7], "0x0000002c");
    EXPECT_EQ(pdus[k][8], "1122334455667788");
    if (k > 0) {
      EXPECT_EQ(std::stoul(pdus[k][5]), (std::stoul(pdus[k - 1][5]) + 1) & 0xFFFF);
    }
  }
  // The controller joined group 9 with an IGMP report (its source address
  // is whatever eth0 held at the time; the far end never joins group 9).
  auto joins = cap.fields("igmp && !(ip.src == 192.168.10.20)", {"igmp.maddr"});
  bool joined = false;
  for (auto& j : joins) joined = joined || j[0].find("224.0.7.9") != std::string::npos;
  EXPECT_TRUE(joined);
}

}  // namespace
