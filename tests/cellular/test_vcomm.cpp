// Virtual serial ports over Ethernet: channel codes, TCP and UDP peers on
// loopback (in a network namespace of the test's own), reconnection, the
// close cycle after a driver stops, and a protocol driver on a channel
// against a python3-pymodbus server.
#include <gtest/gtest.h>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "comm/pmgr.h"
#include "comm/vcommetn.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "core/tables/nvram.h"
#include "devices/touch.h"
#include "net/enet.h"
#include "net/nx_api.h"
#include "support/devroot.h"
#include "support/driver_image.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/sock_wait.h"

namespace {

constexpr uint16_t kTcp = 15050, kUdp = 15051, kModbus = 15052;
constexpr uint32_t kHome = 0x7F000001;

int Listener(uint32_t address, uint16_t port) { return sockwait::Listen(address, port, 4, SOCK_NONBLOCK); }

// Old settings layout: address, port, flags at 12.
std::vector<uint8_t> Settings(uint32_t address, uint16_t port, uint16_t flags = 0) {
  std::vector<uint8_t> s(24, 0);
  std::memcpy(&s[0], &address, 4);
  std::memcpy(&s[4], &port, 2);
  std::memcpy(&s[12], &flags, 2);
  return s;
}

class VComm : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    _nx_packet_pool_create(&EnetPacketPoolCtrl, "Packet Pool", NX_PAYLOAD, EnetPacketPool, NX_POOL_AREA);
    NxIpInstance& ip = Enet_IpInstance[0];
    std::memset(&ip, 0, sizeof ip);
    std::snprintf(ip.name, sizeof ip.name, "eth0");
    ip.packetPool = &EnetPacketPoolCtrl;
    ip.linkUp = 1;
    ip.nextClientPort = 41000;
    ASSERT_EQ(EtnVComm_Init(&ip, &EnetPacketPoolCtrl), NX_SUCCESS);
  }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
    PanelTest::TearDown();
  }
  int keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }
  // Passes of the socket layer's poll on the manual clock (10 ms each).
  bool until(const std::function<bool()>& pred, int max = 3000) {
    for (int i = 0; i < max; ++i) {
      if (pred()) return true;
      EnetThread();
      advanceCounts(100);
      std::this_thread::yield();  // the loopback peer runs between passes
    }
    return pred();
  }
  int accept(int listener) {
    int fd = -1;
    until([&] {
      fd = ::accept4(listener, nullptr, nullptr, 0);
      return fd >= 0;
    });
    return keep(fd);
  }
  bool connected(int code) {
    return until([&] { return EtnVComm_CheckRx(code) != VCOMM_NOT_CONNECTED; });
  }
  std::vector<int> fds_;
};

TEST_F(VComm, ChannelCodes) {
  struct Case {
    int code;
    int interface, channel;  // -1: no channel
  } cases[] = {
      {3, 0, 0},      {0x2000, 0, 0}, {0x2105, 0, 37}, {2, 0, 2},      {66, 0, 63},     {0x4003, 1, 3},
      {0x8101, 2, 33}, {0x0810, 2, 16}, {0x2260, -1, -1}, {70, -1, -1}, {0x2140, -1, -1},
  };
  for (const Case& c : cases) {
    int i = -9, ch = -9;
    bool ok = EtnVComm_Resolve(c.code, &i, &ch);
    EXPECT_EQ(ok, c.interface >= 0) << std::hex << c.code;
    if (ok) {
      EXPECT_EQ(i, c.interface) << std::hex << c.code;
      EXPECT_EQ(ch, c.channel) << std::hex << c.code;
    }
  }
  // A code that names no channel touches nothing.
  EXPECT_EQ(EtnVComm_Open(0x2260, Settings(kHome, kTcp).data()), 0);
  EXPECT_EQ(EtnVComm_PutTx(0x2260, 7), 0);
  EXPECT_EQ(EtnVComm_GetRx(0x2260), 0);
  EXPECT_EQ(EtnVComm_Close(0x2260), 0);
}

TEST_F(VComm, TcpPacketsAndCounts) {
  int listener = keep(Listener(kHome, kTcp));
  ASSERT_GE(listener, 0);
  const int code = 0x2001;
  EXPECT_EQ(EtnVComm_PutTx(code, 1), 0);  // not open
  ASSERT_EQ(EtnVComm_Open(code, Settings(kHome, kTcp).data()), 1);
  EXPECT_EQ(EtnVComm_PutTx(code, 1), VCOMM_NOT_CONNECTED);  // the first attempt is under way
  ASSERT_TRUE(connected(code));
  int peer = accept(listener);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(EtnVComm_Conn_Cnt(0), 1);
  // 1,461 bytes one by one: a full packet of 1,460 at once, the last byte at DoTx.
  for (int k = 0; k < 1461; ++k) ASSERT_EQ(EtnVComm_PutTx(code, static_cast<uint8_t>(k)), static_cast<uint8_t>(k));
  std::vector<uint8_t> got(2000);
  ssize_t n = 0;
  until([&] {
    ssize_t r = ::recv(peer, got.data() + n, got.size() - static_cast<size_t>(n), MSG_DONTWAIT);
    if (r > 0) n += r;
    return n >= 1460;
  });
  EXPECT_EQ(n, 1460);
  EXPECT_EQ(EtnVComm_CountTx(code), 1);
  EXPECT_EQ(EtnVComm_DoTx(code), 1);
  until([&] {
    ssize_t r = ::recv(peer, got.data() + n, got.size() - static_cast<size_t>(n), MSG_DONTWAIT);
    if (r > 0) n += r;
    return n >= 1461;
  });
  ASSERT_EQ(n, 1461);
  EXPECT_EQ(got[1460], static_cast<uint8_t>(1460));
  // Bytes from the peer.
  ::send(peer, "abc", 3, 0);
  ASSERT_TRUE(until([&] { return EtnVComm_CheckRx(code) == 1; }));
  EXPECT_EQ(EtnVComm_GetRx(code), 'a');
  uint8_t two[4] = {};
  EXPECT_EQ(EtnVComm_GetNRx(code, two, 4), 2);
  EXPECT_EQ(two[1], 'c');
  EXPECT_EQ(EtnVComm_GetRx(code), -1);
  // What the peer sent before it hung up is read out whole, also after the
  // hang-up has closed the channel's connection.
  ::send(peer, "xyz", 3, 0);
  ::shutdown(peer, SHUT_RDWR);
  ASSERT_TRUE(until([&] { return EtnVComm_CheckRx(code) == 1; }));
  EXPECT_EQ(EtnVComm_GetRx(code), 'x');
  ASSERT_TRUE(until([&] { return VCommConnEth[0].ch[1].tcp.state != NX_TCP_ESTABLISHED; }));
  EXPECT_EQ(EtnVComm_GetRx(code), 'y');
  EXPECT_EQ(EtnVComm_GetNRx(code, two, 4), 1);
  EXPECT_EQ(two[0], 'z');
}

TEST_F(VComm, UdpIsConnectedAtTheFirstOperation) {
  int udp = keep(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(kUdp);
  a.sin_addr.s_addr = htonl(kHome);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A driver of version 313 or later: transport at 12 (UDP), local port given.
  std::vector<uint8_t> s(24, 0);
  const uint32_t address = kHome;
  const uint16_t port = kUdp, local = 15053, udpTransport = 1, flags = 0x08;
  std::memcpy(&s[0], &address, 4);
  std::memcpy(&s[4], &port, 2);
  std::memcpy(&s[8], &local, 2);
  std::memcpy(&s[12], &udpTransport, 2);
  std::memcpy(&s[20], &flags, 2);
  // The layout follows the version of the driver on port byte 0x40.
  std::vector<uint8_t> block(200, 0);
  const uint32_t size = 200, count = 1, cfg = 100;
  std::memcpy(&block[0], &size, 4);
  std::memcpy(&block[8], &count, 4);
  std::memcpy(&block[16 + 4], &cfg, 4);
  const uint16_t version = 314;
  std::memcpy(&block[16 + 28], &version, 2);
  block[cfg + 1] = 0x40;
  std::memcpy(promgr_table, block.data(), block.size());
  // Interface 1 for this one.
  NxIpInstance& ip1 = Enet_IpInstance[1];
  std::snprintf(ip1.name, sizeof ip1.name, "eth1");
  ip1.interfaceIndex = 1;
  ip1.packetPool = &EnetPacketPoolCtrl;
  ip1.linkUp = 1;
  ASSERT_EQ(EtnVComm_Init(&ip1, &EnetPacketPoolCtrl), NX_SUCCESS);
  const int code = 0x4002;
  ASSERT_EQ(EtnVComm_Open(code, s.data()), 1);
  EXPECT_EQ(EtnVComm_Conn_Cnt(1), 0);
  EXPECT_EQ(EtnVComm_CheckRx(code), 0);  // no data, but connected
  EXPECT_EQ(EtnVComm_Conn_Cnt(1), 1);
  EXPECT_EQ(EtnVComm_PutnTx(code, reinterpret_cast<const uint8_t*>("ping"), 4), 4);
  EXPECT_EQ(EtnVComm_DoTx(code), 4);
  char buf[16] = {};
  sockaddr_in from = {};
  socklen_t fl = sizeof from;
  ASSERT_EQ(::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl), 4);
  EXPECT_STREQ(buf, "ping");
  EXPECT_EQ(ntohs(from.sin_port), local);
  ::sendto(udp, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), fl);
  ASSERT_TRUE(until([&] { return EtnVComm_CheckRx(code) == 1; }));
  EXPECT_EQ(EtnVComm_GetRx(code), 'p');
  std::memset(promgr_table, 0, 64);
  // Link down: checks report it; data operations do nothing.
  ip1.linkUp = 0;
  EXPECT_EQ(EtnVComm_CheckRx(code), VCOMM_LINK_DOWN);
  EXPECT_EQ(EtnVComm_PutTx(code, 1), 0);
}

TEST_F(VComm, RetryAfterTenSecondsAndAddressRegister) {
  const int code = 0x2003;
  // Address from register word 4000; nobody listens at first.
  plc_reg[4000] = static_cast<uint16_t>(kHome);
  plc_reg[4001] = static_cast<uint16_t>(kHome >> 16);
  ASSERT_EQ(EtnVComm_Open(code, Settings(1024 + 16 * 4000, kTcp, 0x01).data()), 1);
  EXPECT_EQ(EtnVComm_CheckRx(code), VCOMM_NOT_CONNECTED);
  const uint32_t attempt = _tx_time_get();
  for (int i = 0; i < 50; ++i) {
    EnetThread();
    std::this_thread::yield();
  }
  int listener = keep(Listener(kHome, kTcp));
  // Within 10 s of the last attempt nothing is tried again.
  until([&] { return _tx_time_get() - attempt >= 9900; });
  EXPECT_EQ(EtnVComm_CheckRx(code), VCOMM_NOT_CONNECTED);
  int none = ::accept4(listener, nullptr, nullptr, 0);
  EXPECT_LT(none, 0);
  ASSERT_TRUE(connected(code));
  EXPECT_GE(_tx_time_get() - attempt, 10000u);
  int first = accept(listener);
  ASSERT_GE(first, 0);
  // A new address in the register: the channel reconnects there.
  const uint32_t other = 0x7F000002;
  int listener2 = keep(Listener(other, kTcp));
  plc_reg[4000] = static_cast<uint16_t>(other);
  plc_reg[4001] = static_cast<uint16_t>(other >> 16);
  ASSERT_TRUE(connected(code));
  int second = accept(listener2);
  ASSERT_GE(second, 0);
  char c;
  EXPECT_EQ(::recv(first, &c, 1, 0), 0);  // the first connection was closed
}

TEST_F(VComm, StoppedDriverChannelsAreDisconnected) {
  int listener = keep(Listener(kHome, kTcp));
  const int codes[] = {0x2000, 0x2001, 0x2002};
  for (int code : codes) {
    ASSERT_EQ(EtnVComm_Open(code, Settings(kHome, kTcp).data()), 1);
    ASSERT_TRUE(connected(code));
  }
  std::vector<int> peers;
  for (int k = 0; k < 3; ++k) peers.push_back(accept(listener));
  EXPECT_EQ(EtnVComm_Conn_Cnt(0), 3);
  for (int code : codes) EXPECT_EQ(EtnVComm_Close(code), 1);
  EXPECT_EQ(EtnVComm_Close(codes[0]), 0);  // already closed
  EXPECT_EQ(EtnVComm_Conn_Cnt(0), 0);
  int closed = 0;
  until([&] {
    EtnVComm_Scan(0);
    closed = 0;
    for (int fd : peers) {
      char c;
      if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++closed;
    }
    return closed == 3;
  }, 20);
  EXPECT_EQ(closed, 3);
  // With nothing busy left the request ends.
  for (int k = 0; k < 4; ++k) EtnVComm_Scan(0);
  EXPECT_EQ(VCommConnEth[0].closeRequest, 0);
}

TEST_F(VComm, DriverReadsAModbusTcpServer) {
  std::vector<uint8_t> image = DriverImage("tcpdrv");
  ASSERT_FALSE(image.empty());
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  struct Child {
    pid_t pid = -1;
    ~Child() {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } server;
  server.pid = ::fork();
  if (server.pid == 0) {
    const char* script =
        "import sys\n"
        "from pymodbus.server import StartTcpServer\n"
        "from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext\n"
        "store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(1, [0x1002 + i for i in range(16)]))\n"
        "StartTcpServer(context=ModbusServerContext(slaves=store, single=True), address=('127.0.0.1', 15052))\n";
    ::execl("/usr/bin/python3", "python3", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The driver block: one Ethernet driver on port byte 0x20, reading 4 words into register 100.
  Bytes cfg;
  cfg.u8(0).u8(0x20).u16(5).u32(0).u32(0).u32(0).u32(0).u16(0).u16(0).u32(0).u32(0).u32(0).u32(0).u16(0).u32(0);
  Bytes dev;
  dev.u32(0).u32(kHome).fill(12, 0).u16(0).u16(0).u16(kModbus).u16(28);
  Bytes rec;
  rec.u16(PMGR_REC_READ).u16(0).u32(1024 + 16 * 100).u32(0).u16(22).u8(1).u8(2).u8(0).u8(4).u16(0).u16(0);
  const uint32_t off = 16 + 32;
  const uint32_t imageAt = off, cfgAt = imageAt + static_cast<uint32_t>(image.size());
  const uint32_t devAt = cfgAt + static_cast<uint32_t>(cfg.size()), recAt = devAt + static_cast<uint32_t>(dev.size());
  const uint32_t size = recAt + static_cast<uint32_t>(rec.size());
  Bytes body;
  body.u32(size).u32(0).u32(1).u32(5);
  body.u32(imageAt).u32(cfgAt).u32(devAt).u32(1).u32(recAt).u32(1).u32(0).u16(314).u16(0);
  body.raw(image).raw(cfg.vec()).raw(dev.vec()).raw(rec.vec());
  std::memcpy(promgr_table, body.data(), body.size());
  plc_reg[4000] = static_cast<uint16_t>(kHome);
  plc_reg[4001] = static_cast<uint16_t>(kHome >> 16);
  plc_reg[4002] = kModbus;
  NV_EditorFeatures |= 1u;
  SysReg(5) = 2;
  // The server takes a moment to start: listening before the driver runs.
  int status = 0;
  auto ended = [&] {
    if (::waitpid(server.pid, &status, WNOHANG) != server.pid) return false;
    server.pid = -1;  // reaped: nothing left to stop
    return true;
  };
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sockwait::Listening(kModbus) || ended(); }, sockwait::kBoundMs / 1000))
      << "the python3-pymodbus server never listened";
  ASSERT_GT(server.pid, 0) << "the python3-pymodbus server ended with status " << status;
  PMGR_Start();
  ASSERT_EQ(PMGR_DriverState(0), PMGR_PASS_REQUESTED);
  // Between passes the test waits for what the driver waits for: the
  // channel's connection, then the server's answer to its request.
  bool read = false;
  for (int pass = 0; pass < 20000 && !read; ++pass) {
    auto before = sockwait::ClientTo(kModbus);
    bool connected = before && before->state == sockwait::kEstablished;
    ++sysDTic;
    PMGR_Scan();
    PMGR_TheLoop(0);
    bool asked = connected && PMGR_Host(0)->flags.yield;
    EnetThread();
    advanceCounts(100);
    read = plc_reg[103] == 0x1005;
    auto channel = sockwait::ClientTo(kModbus);
    if (read || !channel) continue;
    if (channel->state == sockwait::kConnecting) {
      ASSERT_TRUE(sockwait::Ready(channel->fd, POLLOUT)) << "the server never took the connection";
    } else if (asked) {
      ASSERT_TRUE(sockwait::Ready(channel->fd, POLLIN)) << "the server never answered";
    }
  }
  for (int k = 0; k < 4; ++k) EXPECT_EQ(plc_reg[100 + k], 0x1002 + k);
  EXPECT_EQ(EtnVComm_Conn_Cnt(0), 1);
  // Stopping the driver closes its channels.
  PMGR_Stop();
  EXPECT_EQ(EtnVComm_Conn_Cnt(0), 0);
  EXPECT_EQ(VCommConnEth[0].closeRequest, 1);
}

}  // namespace
