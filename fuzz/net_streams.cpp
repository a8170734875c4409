// Bytes from peers on the controller's listening and connected sockets, in a
// network namespace of the target's own: the first byte chooses the road,
// the rest arrives in pieces led by their length (times 8, plus 1), with
// supervisor passes between them.
//   0 ASCII over TCP (port 2101) into the receive block
//   1 Modbus TCP on its stream (port 502): requests cut across packets
//   2 a virtual serial port over TCP: what its far end sends, read back
//   3 EtherNet/IP class 1 I/O datagrams on UDP 2222 to an open connection
//   4 ICMP datagrams while a ping waits for its reply
//   5 a virtual serial port over UDP (a driver of the newer settings
//     layout on its port): datagrams from its far end, read back
// Answers are read and dropped. Nothing may be read past what arrived.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "comm/vcommetn.h"
#include "core/protocol/cmd.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "core/tables/nvram.h"
#include "fuzz_common.h"
#include "net/asciitcp.h"
#include "net/eip.h"
#include "net/eip_client.h"
#include "net/enet.h"
#include "net/net_install.h"
#include "net/ping.h"
#include "platform/net_sim.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/netconfig.h"

namespace {

using namespace eip;

enum Road : uint8_t { kAscii, kModbus, kVcomm, kEipIo, kPing, kVcommUdp, kRoads };

constexpr uint16_t kAsciiPort = 2101, kVcommPort = 15050;
constexpr uint32_t kPeer = 0x7F000005u;
constexpr int kVcommCode = 0x2001, kVcommUdpCode = 0x2002;
constexpr uint16_t kUdpLocal = 15053, kUdpFar = 15054;
uint32_t R(int n) { return 0x8000 + 16u * static_cast<uint32_t>(n - 1); }

int g_eip = -1, g_io = -1, g_icmp = -1, g_vcommListen = -1, g_vcommPeer = -1, g_vcommUdp = -1;

void pass(int n) {
  for (int i = 0; i < n; ++i) {
    EnetMain(0);
    Cmd_Check();
    PLAT_ClockAdvanceNs(2000000ull);
  }
}

void drain(int fd) {
  uint8_t b[4096];
  while (fd >= 0 && ::recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
  }
}

sockaddr_in address(uint32_t host, uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host);
  return a;
}

int tcpTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = address(INADDR_LOOPBACK, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The virtual port's far end: a listener the port connects to.
void vcommPeer() {
  if (g_vcommPeer >= 0) return;
  if (EtnVComm_CheckRx(kVcommCode) == VCOMM_NOT_CONNECTED) {
    std::vector<uint8_t> s(24, 0);
    const uint32_t home = INADDR_LOOPBACK;
    std::memcpy(&s[0], &home, 4);
    std::memcpy(&s[4], &kVcommPort, 2);
    EtnVComm_Open(kVcommCode, s.data());
  }
  for (int i = 0; i < 200 && g_vcommPeer < 0; ++i) {
    pass(1);
    g_vcommPeer = ::accept4(g_vcommListen, nullptr, nullptr, SOCK_CLOEXEC);
  }
  for (int i = 0; i < 50 && EtnVComm_CheckRx(kVcommCode) == VCOMM_NOT_CONNECTED; ++i) pass(1);
}

// The UDP channel: a driver block whose entry on port byte 0x20 is of version
// 314 gives the settings their newer layout (transport, local port).
void vcommUdp() {
  static bool open = false;
  if (open) return;
  open = true;
  std::vector<uint8_t> block(200, 0);
  const uint32_t blockSize = 200, count = 1, cfg = 100;
  std::memcpy(&block[0], &blockSize, 4);
  std::memcpy(&block[8], &count, 4);
  std::memcpy(&block[16 + 4], &cfg, 4);
  const uint16_t version = 314;
  std::memcpy(&block[16 + 28], &version, 2);
  block[cfg + 1] = 0x20;
  std::memcpy(promgr_table, block.data(), block.size());
  std::vector<uint8_t> s(24, 0);
  const uint32_t home = INADDR_LOOPBACK;
  const uint16_t transport = 1, flags = 0x08;
  std::memcpy(&s[0], &home, 4);
  std::memcpy(&s[4], &kUdpFar, 2);
  std::memcpy(&s[8], &kUdpLocal, 2);
  std::memcpy(&s[12], &transport, 2);
  std::memcpy(&s[20], &flags, 2);
  EtnVComm_Open(kVcommUdpCode, s.data());
  EtnVComm_CheckRx(kVcommUdpCode);
  pass(2);
}

void setUp() {
  static DevRoot root;
  FuzzOwnNetwork();
  FuzzKeepRunning();
  PLAT_NetInit();
  PLAT_ClockUseManual(1000000000ull);
  Timer_Init(&fpga_port, 100);
  SysReg(29) = 1;
  Cmd_Init();
  netconfig::Records r;
  netconfig::Options(r, 0x100);  // every service but the register pages
  r.rec({0x00800000u, 0, kAsciiPort, R(100), R(10), R(2000), R(11)});
  r.rec({0x10000002u, 0, 0, 0, 0, R(3000), 8});
  r.rec({0x10000000u, 0, 0, 0, 0, R(3100), 6});
  r.rec({0x40000000u, 0, 0, 1000, 0, R(3200), 0, R(3210), 0});
  InstallNetBlocks(r, 0xC0A8010Au);
  SysReg(5) = 2;
  const uint16_t noTerminator = 48;
  PlcReg_Set(R(2001), &noTerminator, 16);
  pass(6);

  // The virtual port's far end listens before the port opens.
  g_vcommListen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(g_vcommListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = address(INADDR_LOOPBACK, kVcommPort);
  if (::bind(g_vcommListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(g_vcommListen, 4) != 0)
    std::abort();

  // An EtherNet/IP session with both I/O directions open.
  g_eip = ConnectFrom(kPeer, EIP_PORT);
  pass(2);
  Bytes8 reg = Encap(0x65, {1, 0, 0, 0});
  ::send(g_eip, reg.data(), reg.size(), MSG_NOSIGNAL);
  pass(2);
  drain(g_eip);
  g_io = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = address(kPeer, EIP_IO_PORT);
  ::setsockopt(g_io, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(g_io, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) std::abort();

  g_vcommUdp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in far = address(INADDR_LOOPBACK, kUdpFar);
  if (::bind(g_vcommUdp, reinterpret_cast<sockaddr*>(&far), sizeof far) != 0) std::abort();

  // Raw ICMP: what arrives while a ping waits.
  g_icmp = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (g_icmp < 0) std::abort();
}

void openIo() {
  Open o;
  // Sizes in bytes: the produced area and its sequence count, the consumed
  // area with its sequence count and run/idle header.
  o.toParams = static_cast<uint16_t>(0x4000 | (8 + 2));
  o.otParams = 0x4000 | (6 + 6);
  o.toRpi = o.otRpi = 100000;
  o.multiplier = 7;
  Bytes8 m = RR(ForwardOpen(o));
  ::send(g_eip, m.data(), m.size(), MSG_NOSIGNAL);
  pass(2);
  drain(g_eip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size < 1 || size > 16384) return 0;
  const uint8_t road = data[0] % kRoads;
  int fd = -1;
  switch (road) {
    case kAscii:
      fd = tcpTo(kAsciiPort);
      break;
    case kModbus:
      fd = tcpTo(502);
      break;
    case kVcomm:
      vcommPeer();
      fd = g_vcommPeer;
      break;
    case kEipIo:
      openIo();
      break;
    case kVcommUdp:
      vcommUdp();
      break;
    default:
      break;
  }
  pass(2);
  size_t i = 1;
  while (i < size) {
    size_t n = data[i++] * 8u + 1;
    if (n > size - i) n = size - i;
    switch (road) {
      case kAscii:
      case kModbus:
      case kVcomm:
        if (fd >= 0) ::send(fd, data + i, n, MSG_NOSIGNAL);
        break;
      case kEipIo: {
        sockaddr_in to = address(INADDR_LOOPBACK, EIP_IO_PORT);
        ::sendto(g_io, data + i, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        break;
      }
      case kPing: {
        sockaddr_in to = address(INADDR_LOOPBACK, 0);
        ::sendto(g_icmp, data + i, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        break;
      }
      case kVcommUdp: {
        sockaddr_in to = address(INADDR_LOOPBACK, kUdpLocal);
        ::sendto(g_vcommUdp, data + i, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        break;
      }
      default:
        break;
    }
    i += n;
    pass(2);
    if (road == kVcomm || road == kVcommUdp) {
      const int code = road == kVcomm ? kVcommCode : kVcommUdpCode;
      uint8_t b[512];
      for (int k = 0; k < 64 && EtnVComm_CheckRx(code) == 1; ++k) {
        EtnVComm_CountRx(code);
        EtnVComm_GetRx(code);
        EtnVComm_GetNRx(code, b, static_cast<int>(sizeof b));
      }
    }
    if (road == kPing) Ping_Scan(INADDR_LOOPBACK, 200, 0);
    if (fd >= 0) drain(fd);
  }
  if (fd >= 0 && road != kVcomm) ::close(fd);
  drain(g_eip);
  drain(g_vcommPeer);
  drain(g_io);
  drain(g_vcommUdp);
  // Every connection the input opened ends before the next input.
  pass(4);
  return 0;
}
