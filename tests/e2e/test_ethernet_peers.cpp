// The real controller's Ethernet configuration, supervisor and Modbus UDP
// server driven from outside, in a network namespace of the test's own:
// datagrams of odd shapes and from many senders, a UDP server beside a TCP
// one whose slots are all taken, configurations that move the Modbus server
// between TCP and UDP or to another port while clients are connected, and,
// on real veth interfaces, addresses and masks the host refuses, a new
// gateway, a cable pulled and an interface removed and made again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/far_end.h"
#include "support/master_script.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using Msg = std::vector<uint8_t>;
using pclient::ACK;
constexpr uint16_t kModbus = 502;

// The Ethernet block of eth0: every feature on, the Modbus server on TCP
// (udp false) or UDP port 502.
std::vector<uint8_t> IoTable(bool udp, uint32_t address = 0xC0A8010Au, uint32_t mask = 0xFFFFFF00u,
                             uint16_t port = kModbus) {
  netconfig::Records r;
  netconfig::Options(r, 0, (address & 0xFFFFFF00u) | 1);
  r.rec({0x01000000u, 0x40000u, udp ? 1u : 0u, port, 0});
  return netconfig::IoTable(netconfig::Block(r, address, mask));
}

// Read `count` holding registers from 0 with transaction `t` and unit `unit`.
Msg ReadHolding(uint16_t t, uint16_t count = 1, uint8_t unit = 1) {
  return {static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0, 0, 0, 6, unit, 3, 0, 0,
          static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
}

// A UDP socket of the test connected to the controller's Modbus port on
// eth0 (127.0.0.1) or, with `address`, another interface's.
class UdpPeer {
 public:
  explicit UdpPeer(uint32_t address = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kModbus);
    a.sin_addr.s_addr = htonl(address);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(const Msg& m) const { return ::send(fd_, m.data(), m.size(), 0) == static_cast<ssize_t>(m.size()); }
  // The next datagram, within the bound of a hung controller.
  std::optional<Msg> receive() const {
    if (!sockwait::Ready(fd_, POLLIN)) return std::nullopt;
    uint8_t b[2048];
    ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return Msg(b, b + n);
  }
  // A datagram already here, without waiting.
  std::optional<Msg> waiting() const {
    uint8_t b[2048];
    ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return Msg(b, b + n);
  }

 private:
  int fd_ = -1;
};

// The value of the first register in a read answer, or -1.
int Value(const std::optional<Msg>& a) {
  if (!a || a->size() < 11 || (*a)[7] != 3) return -1;
  return (*a)[9] << 8 | (*a)[10];
}

class EthernetPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  // Starts the controller, downloads the program and the I/O configuration
  // and sets run mode; analogue output word 0 holds `value`.
  void start(const std::vector<uint8_t>& io, uint16_t value = 0x1234) {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&link_, &client_), "");
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*client_, {{0, tables::LadderBody({tables::END}, 0)}, {5, io}}));
    ASSERT_EQ(client_->writeRegister(0x6000, 16, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}), ACK);
  }
  // A new I/O configuration while running.
  void reconfigure(const std::vector<uint8_t>& io) {
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*client_, {{5, io}}));
  }
  // The UDP server answers `peer` (it binds once the configuration is in).
  bool udpServes(const UdpPeer& peer) {
    uint16_t t = 0x7000;
    return PanelProcess::waitFor([&] {
      while (peer.waiting()) {
      }
      ++t;
      if (!peer.send(ReadHolding(t))) return false;
      std::optional<Msg> a = peer.receive();
      return a && a->size() >= 2 && (*a)[0] == (t >> 8) && (*a)[1] == (t & 0xFF);
    });
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

// Datagrams of every odd shape, each followed by a good read: the first
// answer that comes back is the odd one's when it is served, else the
// read's, so "no answer" is shown by order, not by waiting.
TEST_F(EthernetPeersE2E, UdpServerAnswersWhatItServesAndDropsTheRest) {
  ASSERT_NO_FATAL_FAILURE(start(IoTable(true)));
  UdpPeer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(udpServes(peer));
  Msg twoReads = ReadHolding(0x21);
  Msg second = ReadHolding(0x22);
  twoReads.insert(twoReads.end(), second.begin(), second.end());
  Msg oversize = ReadHolding(0x23);
  oversize.resize(1900, 0xEE);  // trailing bytes past the MBAP length
  Msg whole(1900, 0);           // a request announcing all of its 1,900 bytes
  whole[0] = 0, whole[1] = 0x24, whole[4] = (1894 >> 8), whole[5] = 1894 & 0xFF, whole[6] = 1, whole[7] = 3;
  struct Case {
    const char* name;
    Msg sent;
    std::optional<Msg> answer;  // nothing: dropped unanswered
  } cases[] = {
      {"truncated header", {0, 0x11, 0, 0, 0}, std::nullopt},
      {"header alone", {0, 0x12, 0, 0, 0, 6}, std::nullopt},
      {"length past the datagram", {0, 0x13, 0, 0, 0, 9, 1, 3, 0, 0, 0, 1}, std::nullopt},
      {"length 1 (no function)", {0, 0x14, 0, 0, 0, 1, 1, 3, 0, 0, 0, 1}, std::nullopt},
      {"protocol id 7: answered with 0", {0, 0x15, 0, 7, 0, 6, 1, 3, 0, 0, 0, 1},
       Msg{0, 0x15, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34}},
      {"unit id echoed", ReadHolding(0x16, 1, 0xF7), Msg{0, 0x16, 0, 0, 0, 5, 0xF7, 3, 2, 0x12, 0x34}},
      {"two requests: the first is served", twoReads, Msg{0, 0x21, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34}},
      {"bytes past the length are ignored", oversize, Msg{0, 0x23, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34}},
      {"longer than the request buffer", whole, std::nullopt},
      {"function 8: exception 1", {0, 0x31, 0, 0, 0, 6, 1, 8, 0, 0, 0, 0}, Msg{0, 0x31, 0, 0, 0, 3, 1, 0x88, 1}},
      {"function 0x41: exception 1", {0, 0x32, 0, 0, 0, 2, 1, 0x41}, Msg{0, 0x32, 0, 0, 0, 3, 1, 0xC1, 1}},
      {"unmapped register: exception 2", {0, 0x33, 0, 0, 0, 6, 1, 3, 0x1F, 0x40, 0, 1},
       Msg{0, 0x33, 0, 0, 0, 3, 1, 0x83, 2}},
      {"129 registers: exception 3", ReadHolding(0x34, 129), Msg{0, 0x34, 0, 0, 0, 3, 1, 0x83, 3}},
      {"function 7", {0, 0x35, 0, 0, 0, 2, 1, 7}, Msg{0, 0x35, 0, 0, 0, 3, 1, 7, 0}},
  };
  uint16_t t = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer.send(c.sent));
    ASSERT_TRUE(peer.send(ReadHolding(++t)));
    if (c.answer) {
      EXPECT_EQ(peer.receive(), c.answer);
    }
    std::optional<Msg> read = peer.receive();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, (Msg{static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34}));
  }
  EXPECT_FALSE(peer.waiting().has_value());
}

// Many senders, each on a port of its own, send at once: whatever each one
// gets back is the answer to its own request, and the server goes on serving
// after the burst.
TEST_F(EthernetPeersE2E, UdpAnswersGoBackToTheirOwnSenders) {
  ASSERT_NO_FATAL_FAILURE(start(IoTable(true)));
  std::vector<std::unique_ptr<UdpPeer>> peers;
  for (int n = 0; n < 40; ++n) {
    peers.push_back(std::make_unique<UdpPeer>());
    ASSERT_TRUE(peers.back()->ok());
  }
  ASSERT_TRUE(udpServes(*peers[0]));
  for (int round = 0; round < 3; ++round)
    for (size_t n = 0; n < peers.size(); ++n)
      ASSERT_TRUE(peers[n]->send(ReadHolding(static_cast<uint16_t>(0x1000 * (round + 1) + n))));
  // The kernel queues them all; each sender gets the answers to its own
  // three requests, in order, and then is served again.
  for (size_t n = 0; n < peers.size(); ++n) {
    SCOPED_TRACE(n);
    for (int round = 0; round < 3; ++round) {
      std::optional<Msg> a = peers[n]->receive();
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(*a, (Msg{static_cast<uint8_t>(0x10 * (round + 1)), static_cast<uint8_t>(n), 0, 0, 0, 5, 1, 3, 2, 0x12,
                         0x34}));
    }
  }
  for (size_t n = 0; n < peers.size(); ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(udpServes(*peers[n]));
  }
}

// eth0's Modbus server on TCP with all 16 connections taken (a 17th client
// waits in the listen queue) while eth1's (127.0.0.2) serves on UDP: the
// UDP server goes on answering, and the waiting client is served once a
// connection ends (or an idle one gives way).
TEST_F(EthernetPeersE2E, UdpOnEth1ServesWhileEth0sTcpSlotsAreAllTaken) {
  netconfig::Records r0, r1;
  netconfig::Options(r0, 0, 0xC0A80101u);
  netconfig::Options(r1, 0, 0xC0A80201u);
  r1.rec({0x01000000u, 0x40000u, 1, kModbus, 0});
  std::vector<uint8_t> b0 = netconfig::Block(r0, 0xC0A8010Au), b1 = netconfig::Block(r1, 0xC0A8020Au);
  Bytes io;
  io.u16(0x00FF).u16(0).u16(0x00FF).u16(0);
  io.u16(64000).u16(static_cast<uint16_t>(b0.size())).raw(b0);
  io.u16(64000).u16(static_cast<uint16_t>(b1.size())).raw(b1);
  io.u16(0xFFFF).u16(0xFFFF);
  ASSERT_NO_FATAL_FAILURE(start(io.vec()));
  UdpPeer peer(0x7F000002u);
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(udpServes(peer));
  std::vector<int> fds;
  for (int n = 0; n < 16; ++n) {
    SCOPED_TRACE(n);
    int fd = sockwait::ConnectLoopback(kModbus);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(sockwait::SendAll(fd, ReadHolding(static_cast<uint16_t>(n))));
    ASSERT_EQ(Value(sockwait::ReadExactly(fd, 11)), 0x1234);
  }
  // The 17th: connected by the kernel, waiting for a slot while the others
  // keep working.
  int waiting = sockwait::ConnectLoopback(kModbus);
  ASSERT_GE(waiting, 0);
  ASSERT_TRUE(sockwait::SendAll(waiting, ReadHolding(99)));
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(udpServes(peer));
    ASSERT_TRUE(sockwait::SendAll(fds[0], ReadHolding(200)));
    ASSERT_EQ(Value(sockwait::ReadExactly(fds[0], 11)), 0x1234);
  }
  ::close(fds[5]);
  EXPECT_EQ(Value(sockwait::ReadExactly(waiting, 11)), 0x1234);
  ASSERT_TRUE(udpServes(peer));
  ::close(waiting);
  for (int fd : fds) ::close(fd);
}

// The Modbus server moves from TCP to UDP and back by a new configuration
// while clients are connected: the TCP clients are let go and port 502 no
// longer listens while the server is on UDP; back on TCP the UDP port is
// given up.
TEST_F(EthernetPeersE2E, TransportChangeEndsTheOldServer) {
  ASSERT_NO_FATAL_FAILURE(start(IoTable(false)));
  int fd = -1;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    if (fd >= 0) ::close(fd);
    fd = sockwait::ConnectLoopback(kModbus);
    return fd >= 0 && sockwait::SendAll(fd, ReadHolding(1)) && Value(sockwait::ReadExactly(fd, 11)) == 0x1234;
  }));

  ASSERT_NO_FATAL_FAILURE(reconfigure(IoTable(true)));
  UdpPeer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(udpServes(peer));
  // The TCP client is let go and nothing listens on TCP 502.
  EXPECT_TRUE(PanelProcess::waitFor([&] { return sockwait::ClosedNow(fd); }));
  ::close(fd);
  fd = -1;
  EXPECT_FALSE(sockwait::Listening(kModbus));
  EXPECT_LT(sockwait::ConnectLoopback(kModbus), 0);

  ASSERT_NO_FATAL_FAILURE(reconfigure(IoTable(false)));
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    if (fd >= 0) ::close(fd);
    fd = sockwait::ConnectLoopback(kModbus);
    return fd >= 0 && sockwait::SendAll(fd, ReadHolding(2)) && Value(sockwait::ReadExactly(fd, 11)) == 0x1234;
  }));
  ::close(fd);
  // No UDP socket of the controller is left on 502.
  std::vector<sockwait::Sock> all = sockwait::Sockets();
  EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const sockwait::Sock& s) {
    return s.udp && s.local == kModbus;
  }));

  // A new port on TCP: the client of the old one is let go, the old port
  // no longer listens.
  fd = -1;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    if (fd >= 0) ::close(fd);
    fd = sockwait::ConnectLoopback(kModbus);
    return fd >= 0 && sockwait::SendAll(fd, ReadHolding(3)) && Value(sockwait::ReadExactly(fd, 11)) == 0x1234;
  }));
  ASSERT_NO_FATAL_FAILURE(reconfigure(IoTable(false, 0xC0A8010Au, 0xFFFFFF00u, 1502)));
  int moved = -1;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    if (moved >= 0) ::close(moved);
    moved = sockwait::ConnectLoopback(1502);
    return moved >= 0 && sockwait::SendAll(moved, ReadHolding(4)) && Value(sockwait::ReadExactly(moved, 11)) == 0x1234;
  }));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return sockwait::ClosedNow(fd); }));
  EXPECT_FALSE(sockwait::Listening(kModbus));
  ::close(fd);
  ::close(moved);
}

// Makes interface `i` (eth0 or eth1) a veth end whose peer sits in the far
// namespace on 192.168.1i.20/24, up.
void AddVeth(FarEnd& far, int i) {
  std::string out, eth = "eth" + std::to_string(i), peer = "peer" + std::to_string(i);
  ASSERT_EQ(RunCommand({"ip", "link", "add", eth, "type", "veth", "peer", "name", peer}, &out), 0) << out;
  ASSERT_EQ(RunCommand({"ip", "link", "set", peer, "netns", std::to_string(far.pid())}, &out), 0) << out;
  ASSERT_EQ(far.run({"ip", "addr", "add", "192.168.1" + std::to_string(i) + ".20/24", "dev", peer}, &out), 0) << out;
  ASSERT_EQ(far.run({"ip", "link", "set", peer, "up"}, &out), 0) << out;
}

// eth0 starts on 192.168.10.10/24 from its address backup.
void BackupAddress(const DevRoot& root) {
  Bytes bb;
  bb.u32(0).u32(0x12345678u).u32(0xC0A80A0Au).u32(0xFFFFFF00u).u32(0).u32(0);
  std::vector<uint8_t> image(106495, 0);
  std::copy(bb.vec().begin(), bb.vec().end(), image.begin());
  root.writeFile("/mnt/cfg/bbram.dta", image);
}

// The far namespace holds the peers of eth0 and eth1, its loopback up.
void JoinFar(FarEnd& far) {
  std::string out;
  ASSERT_GT(far.pid(), 0);
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(AddVeth(far, i));
  ASSERT_EQ(far.run({"ip", "link", "set", "lo", "up"}, &out), 0) << out;
}

// The tool, from the far side, downloads the I/O table file `io` to
// 192.168.10.10 and then runs `after` (e.g. "setmode", "2"); true once one
// try succeeded within 60 s, its output in *tool.
bool FarDownload(FarEnd& far, const std::string& io, const std::vector<std::string>& after, std::string* tool) {
  std::vector<std::string> argv = {std::string(PANEL_BINARY_DIR) + "/pclient", "--timeout", "10000",
                                   "dorix:192.168.10.10", "download", "5", io};
  argv.insert(argv.end(), after.begin(), after.end());
  return PanelProcess::waitFor([&] { return far.run(argv, tool) == 0; }, 60);
}

// mbpoll, from the far side, reads one holding register of 192.168.10.10.
bool FarRead(FarEnd& far, std::string* got) {
  return far.run({"mbpoll", "-m", "tcp", "-0", "-r", "0", "-c", "1", "-1", "-t", "4", "192.168.10.10"}, got) == 0;
}

// eth0 and eth1 as veth ends with their peers in a far namespace; the
// controller works the real interfaces (PANEL_NETNS). A new configuration
// asks eth0 for a setting the host refuses (a mask that is not a mask, a
// multicast address): the interface keeps the address it has, stays
// reachable, and the script's services of interface 0 are not restarted
// pass after pass for an address that never changed.
TEST_F(EthernetPeersE2E, RefusedAddressSettingsLeaveTheInterfaceAsItWas) {
  using namespace std::string_literals;
  std::string out;
  VethPairs pairs({"eth0", "eth1"});
  FarEnd far;
  ASSERT_NO_FATAL_FAILURE(JoinFar(far));
  BackupAddress(root_);
  InstallFakeMasterScript(root_);
  PanelProcess::Options options;
  options.env = {"PANEL_NETNS=1"};
  PanelProcess panel(root_, options);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  auto eth0 = [&] {
    RunCommand({"ip", "-4", "addr", "show", "dev", "eth0"}, &out);
    return out;
  };
  ASSERT_TRUE(PanelProcess::waitFor([&] { return eth0().find("192.168.10.10/24") != std::string::npos; }))
      << out << panel.output();
  const std::string pclient = std::string(PANEL_BINARY_DIR) + "/pclient", io = root_.path() + "/sim/io.bin";
  auto download = [&](uint32_t address, uint32_t mask) {
    root_.writeFile("/sim/io.bin", IoTable(false, address, mask));
    std::string tool;
    return FarDownload(far, io, {"setmode", "2"}, &tool);
  };
  auto mbpoll = [&] {
    std::string got;
    return FarRead(far, &got);
  };
  auto log = [&] { return root_.readText("/sim/master.log"); };
  ASSERT_TRUE(download(0xC0A80A0Au, 0xFFFFFF00u));
  ASSERT_TRUE(PanelProcess::waitFor(mbpoll, 60));

  struct Case {
    const char* name;
    uint32_t address, mask;
  } cases[] = {
      {"mask 255.0.255.0", 0xC0A80A0Au, 0xFF00FF00u},
      {"mask 255.255.255.1", 0xC0A80A0Au, 0xFFFFFF01u},
      {"multicast address 224.0.0.5", 0xE0000005u, 0xFFFFFF00u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t mark = log().size();
    ASSERT_TRUE(download(c.address, c.mask)) << panel.output();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return log().find("startall\n\0"s, mark) != std::string::npos; }))
        << log().substr(mark);
    // Passes go on (each read is answered in one): the address is kept and
    // nothing restarts the script's services of interface 0.
    for (int n = 0; n < 3; ++n) EXPECT_TRUE(PanelProcess::waitFor(mbpoll, 60));
    EXPECT_NE(eth0().find("192.168.10.10/24"), std::string::npos) << out;
    EXPECT_EQ(log().find("stop0"s, mark), std::string::npos) << log().substr(mark, 400);
  }
  // A good configuration with a new address is applied and restarts them.
  const size_t mark = log().size();
  // (the tool's set-mode after the download may find the old address gone)
  root_.writeFile("/sim/io.bin", IoTable(false, 0xC0A80A0Bu, 0xFFFFFF00u));
  far.run({pclient, "--timeout", "10000", "dorix:192.168.10.10", "download", "5", io, "setmode", "2"}, &out);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return eth0().find("192.168.10.11/24") != std::string::npos; })) << out;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return log().find("stop0\n\0start0\n\0"s, mark) != std::string::npos; }))
      << log().substr(mark);
}

// eth0 is removed (its veth pair deleted) and made again while a client
// works through it: the status word shows the link gone and back, and the
// controller brings the new interface up on its address (a new interface is
// down: only the controller's address set raises it) so the client reaches
// it again.
TEST_F(EthernetPeersE2E, AnInterfaceRemovedAndAddedIsBroughtUpAgain) {
  std::string out;
  VethPairs pairs({"eth0", "eth1"});
  FarEnd far;
  ASSERT_NO_FATAL_FAILURE(JoinFar(far));
  BackupAddress(root_);
  PanelProcess::Options options;
  options.env = {"PANEL_NETNS=1"};
  PanelProcess panel(root_, options);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  // The configuration: Modbus TCP, the status word of eth0 into R3010.
  constexpr int kStatus = 3010;
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80A01u, 0, 1024 + 16 * kStatus);
  root_.writeFile("/sim/io.bin", netconfig::IoTable(netconfig::Block(r, 0xC0A80A0Au)));
  std::string tool;
  ASSERT_TRUE(FarDownload(far, root_.path() + "/sim/io.bin", {"setmode", "2"}, &tool)) << tool << panel.output();
  auto mbpoll = [&] { return FarRead(far, &tool); };
  auto status = [&] {
    std::vector<uint16_t> regs = panel.registers();
    return regs.size() > kStatus ? regs[kStatus] : uint16_t{0};
  };
  ASSERT_TRUE(PanelProcess::waitFor(mbpoll, 60)) << tool;
  // Link up, full duplex (a veth end reports no speed the word names).
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (status() & 0x3100) == 0x2100; })) << std::hex << status();

  ASSERT_EQ(RunCommand({"ip", "link", "del", "eth0"}, &out), 0) << out;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (status() & 0x100) == 0; })) << std::hex << status();

  ASSERT_NO_FATAL_FAILURE(AddVeth(far, 0));
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    RunCommand({"ip", "-4", "addr", "show", "dev", "eth0"}, &out);
    return out.find("192.168.10.10/24") != std::string::npos && out.find(",UP") != std::string::npos;
  })) << out << panel.output();
  EXPECT_TRUE(PanelProcess::waitFor(mbpoll, 60)) << tool;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (status() & 0x100) != 0; })) << std::hex << status();
}

// The cable of eth0 pulled and plugged again: the status word shows the
// link gone, the interface holds the fallback address while it is out, takes
// its own back when it returns, the script's services of interface 0 are
// restarted once for it, and a client reaches the controller again.
TEST_F(EthernetPeersE2E, ACablePulledAndPluggedAgain) {
  using namespace std::string_literals;
  std::string out;
  VethPairs pairs({"eth0", "eth1"});
  FarEnd far;
  ASSERT_NO_FATAL_FAILURE(JoinFar(far));
  BackupAddress(root_);
  InstallFakeMasterScript(root_);
  PanelProcess::Options options;
  options.env = {"PANEL_NETNS=1"};
  PanelProcess panel(root_, options);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  constexpr int kStatus = 3010;
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80A01u, 0, 1024 + 16 * kStatus);
  root_.writeFile("/sim/io.bin", netconfig::IoTable(netconfig::Block(r, 0xC0A80A0Au)));
  std::string tool;
  ASSERT_TRUE(FarDownload(far, root_.path() + "/sim/io.bin", {"setmode", "2"}, &tool)) << tool << panel.output();
  auto mbpoll = [&] { return FarRead(far, &tool); };
  auto status = [&] {
    std::vector<uint16_t> regs = panel.registers();
    return regs.size() > kStatus ? regs[kStatus] : uint16_t{0};
  };
  auto eth0 = [&] {
    RunCommand({"ip", "-4", "addr", "show", "dev", "eth0"}, &out);
    return out;
  };
  auto log = [&] { return root_.readText("/sim/master.log"); };
  ASSERT_TRUE(PanelProcess::waitFor(mbpoll, 60)) << tool;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (status() & 0x100) != 0; })) << std::hex << status();
  const size_t mark = log().size();

  ASSERT_EQ(far.run({"ip", "link", "set", "peer0", "down"}, &out), 0) << out;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (status() & 0x100) == 0; })) << std::hex << status();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return eth0().find("192.168.254.128/24") != std::string::npos; })) << out;
  EXPECT_EQ(log().find("stop0"s, mark), std::string::npos);

  ASSERT_EQ(far.run({"ip", "link", "set", "peer0", "up"}, &out), 0) << out;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return eth0().find("192.168.10.10/24") != std::string::npos; })) << out;
  EXPECT_TRUE(PanelProcess::waitFor(mbpoll, 60)) << tool;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (status() & 0x100) != 0; })) << std::hex << status();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return log().find("stop0\n\0start0\n\0"s, mark) != std::string::npos; }))
      << log().substr(mark);
  // Once: passes go on (a read is answered) and no second restart follows.
  EXPECT_TRUE(PanelProcess::waitFor(mbpoll, 60)) << tool;
  const std::string after = log().substr(mark);
  EXPECT_EQ(after.find("stop0"), after.rfind("stop0")) << after;
}

// A new configuration moves eth0's gateway: the default route goes through
// the new gateway alone (a route left through the old one, listed first,
// kept taking the traffic for other networks). A gateway the host refuses
// (the subnet's broadcast address) leaves the route through the one in use,
// where that route was taken down before the new one was refused.
TEST_F(EthernetPeersE2E, ANewGatewayReplacesTheOldDefaultRoute) {
  using namespace std::string_literals;
  std::string out;
  VethPairs pairs({"eth0", "eth1"});
  FarEnd far;
  ASSERT_NO_FATAL_FAILURE(JoinFar(far));
  BackupAddress(root_);
  InstallFakeMasterScript(root_);
  PanelProcess::Options options;
  options.env = {"PANEL_NETNS=1"};
  PanelProcess panel(root_, options);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  auto routes = [&] {
    RunCommand({"ip", "-4", "route", "show", "default"}, &out);
    return out;
  };
  auto download = [&](uint32_t gateway) {
    netconfig::Records r;
    netconfig::Options(r, 0, gateway);
    root_.writeFile("/sim/io.bin", netconfig::IoTable(netconfig::Block(r, 0xC0A80A0Au)));
    std::string tool;
    ASSERT_TRUE(FarDownload(far, root_.path() + "/sim/io.bin", {}, &tool)) << tool << panel.output();
  };
  for (uint32_t gateway : {0xC0A80A01u, 0xC0A80A02u, 0xC0A80A01u}) {
    const std::string via = "via 192.168.10." + std::to_string(gateway & 0xFF) + " ";
    SCOPED_TRACE(via);
    ASSERT_NO_FATAL_FAILURE(download(gateway));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return routes().find(via) != std::string::npos; })) << out;
    // One default route: the new one.
    const std::string now = routes();
    EXPECT_EQ(now.find("default"), now.rfind("default")) << now;
  }
  const size_t mark = root_.readText("/sim/master.log").size();
  ASSERT_NO_FATAL_FAILURE(download(0xC0A80AFFu));
  // The configuration was taken (its pass told the script), and the tool
  // answered by a later step of that pass or a later pass.
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] { return root_.readText("/sim/master.log").find("startall\n\0"s, mark) != std::string::npos; }));
  std::string tool;
  const std::string pclient = std::string(PANEL_BINARY_DIR) + "/pclient";
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] { return far.run({pclient, "--timeout", "10000", "dorix:192.168.10.10", "mode"}, &tool) == 0; }, 60))
      << tool;
  EXPECT_NE(routes().find("default via 192.168.10.1 "), std::string::npos) << out;
}

// eth1 does not exist when the controller starts (its services cannot be
// set up and are tried again every 10 s) and is made later, while a client
// works through eth0: eth1 comes up on its configured address and serves
// Modbus, and eth0 goes on serving.
TEST_F(EthernetPeersE2E, AnInterfaceMadeAfterTheStartIsServedOnceItAppears) {
  std::string out;
  VethPairs pairs({"eth0", "eth1"});
  FarEnd far;
  ASSERT_GT(far.pid(), 0);
  ASSERT_NO_FATAL_FAILURE(AddVeth(far, 0));
  ASSERT_EQ(far.run({"ip", "link", "set", "lo", "up"}, &out), 0) << out;
  BackupAddress(root_);
  PanelProcess::Options options;
  options.env = {"PANEL_NETNS=1"};
  PanelProcess panel(root_, options);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  netconfig::Records r0, r1;
  netconfig::Options(r0, 0, 0xC0A80A01u);
  netconfig::Options(r1, 0, 0xC0A80B01u);
  std::vector<uint8_t> b0 = netconfig::Block(r0, 0xC0A80A0Au), b1 = netconfig::Block(r1, 0xC0A80B0Au);
  Bytes io;
  io.u16(0x00FF).u16(0).u16(0x00FF).u16(0);
  io.u16(64000).u16(static_cast<uint16_t>(b0.size())).raw(b0);
  io.u16(64000).u16(static_cast<uint16_t>(b1.size())).raw(b1);
  io.u16(0xFFFF).u16(0xFFFF);
  root_.writeFile("/sim/io.bin", io.vec());
  std::string tool;
  ASSERT_TRUE(FarDownload(far, root_.path() + "/sim/io.bin", {"setmode", "2"}, &tool)) << tool << panel.output();
  // A client of eth0's Modbus server, connected throughout.
  std::string got;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return FarRead(far, &got); }, 60)) << got;
  EXPECT_NE(panel.output().find("services of eth1"), std::string::npos) << panel.output();

  ASSERT_NO_FATAL_FAILURE(AddVeth(far, 1));
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    RunCommand({"ip", "-4", "addr", "show", "dev", "eth1"}, &out);
    return out.find("192.168.11.10/24") != std::string::npos;
  }, 60)) << out << panel.output();
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    return far.run({"mbpoll", "-m", "tcp", "-0", "-r", "0", "-c", "1", "-1", "-t", "4", "192.168.11.10"}, &got) == 0;
  }, 60)) << got;
  EXPECT_TRUE(FarRead(far, &got)) << got;
}

}  // namespace
