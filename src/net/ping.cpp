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
constexpr uint32_t kEchoBytes = 28;

uint16_t icmpChecksum(const uint8_t* p, int n) {
  uint32_t sum = 0;
  for (int i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

unsigned _nx_icmp_enable(NxIpInstance* ip) {
  ip->pingTarget = ip->pingState = ip->pingSentTime = ip->pingElapsed = 0;
  if (ip->icmpDescriptor > 0) ::close(ip->icmpDescriptor);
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

unsigned _nx_icmp_ping(NxIpInstance* ip, uint32_t target, const void*, uint32_t, NxPacket** response,
                       uint32_t waitMs) {
  if (response) *response = nullptr;
  uint32_t now = FPGA_GetFrt();
  uint32_t wait = 10u * waitMs;
  if (ip->pingState == 1 && now - ip->pingSentTime > wait) {
    ip->pingState = 0;
    ip->pingSentTime = now;
    return NX_WAIT_ERROR;
  }
  NxPacket* p = nullptr;
  if (ip->pingState == 1 && ip->pingTarget == target) {
    if (_nx_packet_allocate(ip->packetPool, &p, 0, 0) != NX_SUCCESS) return NX_NOT_SUCCESSFUL;
    struct sockaddr_in from;
    socklen_t l = sizeof from;
    ssize_t n = ip->icmpDescriptor >= 0
                    ? ::recvfrom(ip->icmpDescriptor, p->prepend, kEchoBytes, MSG_DONTWAIT,
                                 reinterpret_cast<struct sockaddr*>(&from), &l)
                    : -1;
    unsigned r = NX_NOT_SUCCESSFUL;
    if (n > 0 && ntohl(from.sin_addr.s_addr) == target) {
      ++ip->rxCount;
      r = NX_SUCCESS;
      if (response) *response = p;
      if (now - ip->pingSentTime > wait) ip->pingState = 0;
    }
    _nx_packet_release(p);
    return r;
  }
  if (_nx_packet_allocate(ip->packetPool, &p, 0, 0) != NX_SUCCESS) return NX_NOT_SUCCESSFUL;
  uint8_t* b = p->prepend;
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
    pi.result = static_cast<int32_t>(tchTic - pi.sentTime);
  } else if (r == NX_IN_PROGRESS) {
    pi.sentTime = tchTic;
  } else if (ip->rxCount != ip->txCount && tchTic - pi.sentTime > timeoutMs) {
    pi.result = -1;
    ip->rxCount = ip->txCount;
  }
  return pi.result;
}
