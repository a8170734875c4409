// Echo requests on a raw ICMP socket per interface, stepped without waiting.
#include "net/ping.h"

#include "core/services/timer.h"
#include "net/nx_api.h"
#include "platform/net_sim.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

PingInstance PingInst[4];

namespace {

constexpr uint32_t kIpHeader = 20;
// The 20-byte IPv4 header and the 8-byte ICMP header; the request carries no payload.
constexpr uint32_t kEchoBytes = 28;
// A received datagram is read as far as its longest IPv4 header and the
// ICMP header; at most this many are looked at in one step.
constexpr uint32_t kReadBytes = 68;
constexpr int kLooksPerStep = 64;

// Identifier of each interface's outstanding echo request.
uint16_t g_requestId[4];

// Ones' complement sum of big-endian 16-bit words. For type 8 and identifier 0x1234 the words add
// up to 0x1A34, and the checksum is 0xE5CB.
uint16_t icmpChecksum(const uint8_t* p, int n) {
  uint32_t sum = 0;
  for (int i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Whether the datagram (IPv4 header, then ICMP) is the target's echo reply
// to the request with identifier id. The raw socket also receives every other
// ICMP message of the host: errors and echo requests from the target, and
// late replies to earlier requests.
bool echoReply(const uint8_t* d, size_t n, uint32_t target, uint16_t id) {
  if (n < kIpHeader || (d[0] >> 4) != 4 || d[9] != 1) return false;
  // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x4F the longest header, 60.
  size_t header = 4u * (d[0] & 0x0F);
  if (header < kIpHeader || n < header + 8) return false;
  uint32_t source = static_cast<uint32_t>(d[12]) << 24 | static_cast<uint32_t>(d[13]) << 16 |
                    static_cast<uint32_t>(d[14]) << 8 | d[15];
  const uint8_t* icmp = d + header;
  return source == target && icmp[0] == 0 && icmp[1] == 0 && static_cast<uint16_t>(icmp[4] << 8 | icmp[5]) == id;
}

}  // namespace

unsigned _nx_icmp_enable(NxIpInstance* ip) {
  ip->pingTarget = ip->pingState = ip->pingSentTime = ip->pingElapsed = 0;
  if (ip->icmpDescriptor > 0) ::close(ip->icmpDescriptor);
  // Stays -1 unless every step below succeeds; _nx_icmp_ping then neither sends nor receives.
  ip->icmpDescriptor = -1;
  int fd = NX_AvoidZero(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (fd < 0) return NX_NOT_SUCCESSFUL;
  int one = 1;
  if (PLAT_NetBindDevice(fd, ip->name) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &one, sizeof one) != 0) {
    ::close(fd);
    return NX_NOT_SUCCESSFUL;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ip->icmpDescriptor = fd;
  return NX_SUCCESS;
}

// Each call does one step: it ends an expired exchange, looks for the reply to an outstanding one,
// or sends a new request. The state stays 1 after a reply, so the next request goes out only once
// the period has run out. Another target does not wait for that: its request is sent at once, and
// the new identifier shuts out late replies to the old one.
unsigned _nx_icmp_ping(NxIpInstance* ip, uint32_t target, const void*, uint32_t, NxPacket** response,
                       uint32_t waitMs) {
  if (response) *response = nullptr;
  uint32_t now = FPGA_GetFrt();
  // Ten counts of FPGA_GetFrt per millisecond: 500 ms becomes 5000.
  uint32_t wait = 10u * waitMs;
  if (ip->pingState == 1 && now - ip->pingSentTime > wait) {
    ip->pingState = 0;
    ip->pingSentTime = now;
    return NX_WAIT_ERROR;
  }
  NxPacket* p = nullptr;
  if (ip->pingState == 1 && ip->pingTarget == target) {
    // Borrowed only as a receive buffer; it is released below whether or not a reply came.
    if (_nx_packet_allocate(ip->packetPool, &p, 0, 0) != NX_SUCCESS) return NX_NOT_SUCCESSFUL;
    unsigned r = NX_NOT_SUCCESSFUL;
    for (int look = 0; look < kLooksPerStep && ip->icmpDescriptor >= 0; ++look) {
      ssize_t n = ::recv(ip->icmpDescriptor, p->prepend, kReadBytes, MSG_DONTWAIT);
      if (n <= 0) break;
      // Another ICMP message is dropped and the next one looked at, so unrelated traffic does not
      // hide the reply.
      if (!echoReply(p->prepend, static_cast<size_t>(n), target, g_requestId[ip->interfaceIndex & 3])) continue;
      ++ip->rxCount;
      r = NX_SUCCESS;
      if (response) *response = nullptr;  // the packet goes back to the pool below: only the result counts
      if (now - ip->pingSentTime > wait) ip->pingState = 0;
      break;
    }
    _nx_packet_release(p);
    return r;
  }
  if (_nx_packet_allocate(ip->packetPool, &p, 0, 0) != NX_SUCCESS) return NX_NOT_SUCCESSFUL;
  uint8_t* b = p->prepend;
  // The zeros matter: the ICMP checksum field must be 0 while the sum is taken, and the kernel
  // fills in the IPv4 checksum and a zero identification itself.
  std::memset(b, 0, kEchoBytes);
  b[0] = 0x45;
  b[3] = kEchoBytes;
  b[6] = 0x40;  // do not fragment
  b[8] = 64;
  b[9] = 1;
  uint32_t source = PLAT_NetSourceAddress(static_cast<int>(ip->interfaceIndex), ip->ipAddress);
  for (int k = 0; k < 4; ++k) {
    b[12 + k] = static_cast<uint8_t>(source >> (24 - 8 * k));
    b[16 + k] = static_cast<uint8_t>(target >> (24 - 8 * k));
  }
  uint8_t* icmp = b + kIpHeader;
  icmp[0] = 8;
  uint16_t id = static_cast<uint16_t>(std::rand());
  // Kept for echoReply, which compares it with the identifier in each reply.
  g_requestId[ip->interfaceIndex & 3] = id;
  icmp[4] = static_cast<uint8_t>(id >> 8);
  icmp[5] = static_cast<uint8_t>(id);
  uint16_t c = icmpChecksum(icmp, 8);
  icmp[2] = static_cast<uint8_t>(c >> 8);
  icmp[3] = static_cast<uint8_t>(c);
  struct sockaddr_in to;
  std::memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(target);
  unsigned r = NX_NOT_SUCCESSFUL;
  // Only a request that really left starts an exchange and counts in txCount; otherwise the next
  // step may try again.
  if (ip->icmpDescriptor >= 0 && ::sendto(ip->icmpDescriptor, b, kEchoBytes, MSG_DONTWAIT,
                                          reinterpret_cast<struct sockaddr*>(&to), sizeof to) > 0) {
    ip->pingState = 1;
    ip->pingTarget = target;
    ++ip->txCount;
    r = NX_IN_PROGRESS;
  }
  ip->pingSentTime = now;
  _nx_packet_release(p);
  return r;
}

void Ping_Init(NxIpInstance* ip) {
  // Resets the counters and the result but leaves the socket alone; _nx_icmp_enable opens that.
  ip->pingTarget = ip->pingState = ip->pingSentTime = ip->pingElapsed = 0;
  ip->rxCount = ip->txCount = 0;
  PingInstance& pi = PingInst[ip->interfaceIndex & 3];
  std::memset(&pi, 0, sizeof pi);
  pi.ipInstance = ip;
  pi.result = -1;
}

int32_t Ping_Scan(uint32_t target, uint32_t timeoutMs, int interface) {
  PingInstance& pi = PingInst[interface & 3];
  NxIpInstance* ip = pi.ipInstance ? pi.ipInstance : &Enet_IpInstance[interface & 3];
  // A result measured for another target or time-out is not shown for the new one.
  if (target != pi.lastTarget || timeoutMs != pi.lastTimeout) pi.result = -1;
  pi.lastTarget = target;
  pi.lastTimeout = timeoutMs;
  uint32_t broadcast = ip->network | ~ip->subnetMask;
  if (target == 0 || target == 0xFFFFFFFFu || target == broadcast || timeoutMs < 100) return pi.result;
  if (!ip->linkUp) {
    pi.result = -1;
    return pi.result;
  }
  NxPacket* response = nullptr;
  unsigned r = _nx_icmp_ping(ip, target, nullptr, 0, &response, timeoutMs);
  if (r == NX_SUCCESS) {
    // The round trip is measured in tchTic from the step that sent the request, so it is only as
    // fine as the interval between steps.
    pi.result = static_cast<int32_t>(tchTic - pi.sentTime);
  } else if (r == NX_IN_PROGRESS) {
    pi.sentTime = tchTic;
  } else if (ip->rxCount != ip->txCount && tchTic - pi.sentTime > timeoutMs) {
    // Reached when a request went unanswered past its time-out. An answered one leaves the two
    // counts equal, so its result stands while the rest of the period runs out. Levelling them
    // here keeps this loss from counting against the next exchange.
    pi.result = -1;
    ip->rxCount = ip->txCount;
  }
  return pi.result;
}
