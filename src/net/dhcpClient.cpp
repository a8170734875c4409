// DHCP client: DISCOVER, OFFER, REQUEST, ACK, INFORM, renewal and RELEASE
// over a link-layer packet socket of the interface.
#include "net/dhcpClient.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/services/timer.h"
#include "core/tables/mac_id.h"
#include "platform/net_sim.h"

DhcpOffered dhcpOffered[2];

namespace {

constexpr int MESSAGE = 548;
constexpr uint8_t COOKIE[4] = {99, 130, 83, 99};
constexpr int COOKIE_AT = 236, OPTIONS_AT = 240, OPTIONS_END = 312;
constexpr uint16_t CLIENT_PORT = 68, SERVER_PORT = 67;
constexpr uint32_t TICKS_PER_S = 10000;
constexpr uint32_t BROADCAST = 0xFFFFFFFFu;
constexpr uint8_t EXCHANGE_NONE = 0, EXCHANGE_ASKING = 1, EXCHANGE_RELEASING = 2;
// At most this many frames are dropped before a request (the socket's
// receive buffer holds fewer).
constexpr int DHCP_DROP_MAX = 4096;

struct DhcpProcCtrl {
  int32_t state;
  uint8_t messageType, haveAddress, leaseValid, exchangeStatus, renewTimerRunning, running;
  uint8_t restartHeld;  // an exchange a reply ended: the next one waits out the reply time
  int socket;
  int ifIndex;
  uint8_t mac[6];
  uint8_t message[MESSAGE];
  uint8_t received[MESSAGE];
  uint8_t datagram[DHCP_DATAGRAM];
  uint32_t replyTimer;
  uint64_t leaseElapsed;  // ticks since the lease timer started (64 bits: long leases never wrap)
  uint32_t leaseLast;
  uint32_t transactionId, offeredAddress;
  uint8_t leaseLost;  // a held lease was refused or ran out: the interface gives its address up
  uint64_t renewAt;   // lease-timer ticks of the next renewing REQUEST
};

DhcpProcCtrl dhcpProcCtrl[2] = {{0, 0, 0, 0, 0, 0, 0, 0, -1, 0, {}, {}, {}, {}, 0, 0, 0, 1, 0},
                                {0, 0, 0, 0, 0, 0, 0, 0, -1, 0, {}, {}, {}, {}, 0, 0, 0, 1, 0}};

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint32_t checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  return sum;
}
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
uint32_t pseudo(uint32_t src, uint32_t dst, uint16_t udpLength) {
  return (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + 17u + udpLength;
}

// Builds the DHCP message of the given type.
size_t setQryPacket(DhcpProcCtrl& c, uint8_t type, int i) {
  uint8_t* m = c.message;
  std::memset(m, 0, MESSAGE);
  m[0] = 1;
  m[1] = 1;
  m[2] = 6;
  put32(m + 4, c.transactionId);
  if (type == DHCP_DISCOVER) m[10] = 0x80;
  if (type == DHCP_RELEASE || type == DHCP_INFORM || type == DHCP_RENEW) put32(m + 12, c.offeredAddress);
  std::memcpy(m + 28, c.mac, 6);
  std::memcpy(m + COOKIE_AT, COOKIE, 4);
  size_t p = OPTIONS_AT;
  auto opt = [&](uint8_t code, const uint8_t* data, uint8_t len) {
    m[p++] = code;
    m[p++] = len;
    std::memcpy(m + p, data, len);
    p += len;
  };
  uint8_t t = type == DHCP_RENEW ? DHCP_REQUEST : type;
  opt(53, &t, 1);
  uint8_t id[7] = {1};
  std::memcpy(id + 1, c.mac, 6);
  opt(61, id, 7);
  uint8_t a[4];
  if ((type == DHCP_DISCOVER || type == DHCP_REQUEST || type == DHCP_RENEW) && c.haveAddress) {
    put32(a, c.offeredAddress);
    opt(50, a, 4);
  }
  if (type == DHCP_REQUEST || type == DHCP_RELEASE) {
    put32(a, dhcpOffered[i].serverId);
    opt(54, a, 4);
  }
  if (type != DHCP_RELEASE) {
    const uint8_t list[3] = {1, 3, 6};
    opt(55, list, 3);
  }
  m[p++] = 255;
  return MESSAGE;
}

// Wraps the message in IPv4 and UDP and sends it to the broadcast hardware address.
void sendUdpPacket(DhcpProcCtrl& c, uint32_t destination) {
  uint8_t* d = c.datagram;
  std::memset(d, 0, DHCP_DATAGRAM);
  d[0] = 0x45;
  d[2] = static_cast<uint8_t>(DHCP_DATAGRAM >> 8);
  d[3] = static_cast<uint8_t>(DHCP_DATAGRAM & 0xFF);
  d[8] = 64;
  d[9] = 17;
  put32(d + 16, destination);
  uint16_t h = fold(checksum(d, 20));
  d[10] = static_cast<uint8_t>(h >> 8);
  d[11] = static_cast<uint8_t>(h);
  uint8_t* u = d + 20;
  const uint16_t udpLength = static_cast<uint16_t>(DHCP_DATAGRAM - 20);
  u[0] = 0; u[1] = CLIENT_PORT;
  u[2] = 0; u[3] = SERVER_PORT;
  u[4] = static_cast<uint8_t>(udpLength >> 8);
  u[5] = static_cast<uint8_t>(udpLength);
  std::memcpy(u + 8, c.message, MESSAGE);
  uint16_t s = fold(checksum(u, udpLength, pseudo(0, destination, udpLength)));
  if (s == 0) s = 0xFFFF;
  u[6] = static_cast<uint8_t>(s >> 8);
  u[7] = static_cast<uint8_t>(s);
  if (c.socket < 0) return;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_IP);
  to.sll_ifindex = c.ifIndex;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xFF, 6);
  // A failed send is covered by the reply time-out.
  (void)::sendto(c.socket, d, DHCP_DATAGRAM, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// One received datagram into c.received; its length, or 0.
size_t readUdpPacket(DhcpProcCtrl& c) {
  if (c.socket < 0) return 0;
  uint8_t frame[1600];
  for (;;) {
    ssize_t n = ::recv(c.socket, frame, sizeof frame, MSG_DONTWAIT);
    if (n <= 0) return 0;
    const uint8_t* payload = nullptr;
    int len = DHCP_CheckDatagram(frame, static_cast<size_t>(n), &payload);
    if (len < 0) continue;  // not for the client: look at the next one
    size_t k = static_cast<size_t>(len) < sizeof c.received ? static_cast<size_t>(len) : sizeof c.received;
    std::memset(c.received, 0, sizeof c.received);
    std::memcpy(c.received, payload, k);
    return k;
  }
}

// Drops every frame the socket holds. The transaction id never changes, so
// a reply that came before a request (a second server's answer to the
// INFORM, a late answer) would pass for that request's: only what comes
// after the request counts.
void dropHeld(DhcpProcCtrl& c) {
  if (c.socket < 0) return;
  uint8_t frame[1];
  for (int k = 0; k < DHCP_DROP_MAX && ::recv(c.socket, frame, sizeof frame, MSG_DONTWAIT | MSG_TRUNC) >= 0; ++k) {
  }
}

bool timerPassed(uint32_t start, uint32_t ticks) { return FPGA_GetFrt() - start >= ticks; }

void leaseTick(DhcpProcCtrl& c) {
  uint32_t now = FPGA_GetFrt();
  c.leaseElapsed += static_cast<uint32_t>(now - c.leaseLast);
  c.leaseLast = now;
}

// An address a host can hold: not 0.x.x.x, loopback, multicast, reserved
// or broadcast.
bool hostAddress(uint32_t a) {
  uint32_t first = a >> 24;
  return first != 0 && first != 127 && first < 224;
}

// A renewal time that does not reach the end of the lease: half the lease
// when the given (or default) renewal time would come after it.
void boundRenewal(DhcpOffered& o) {
  uint32_t renewal = o.renewalTime != 0 ? o.renewalTime : DHCP_DEFAULT_RENEWAL_S;
  if (o.leaseTime != 0 && o.leaseTime != 0xFFFFFFFFu && renewal >= o.leaseTime)
    o.renewalTime = o.leaseTime / 2 != 0 ? o.leaseTime / 2 : 1;
}

// A lease without a usable mask (none, or not ones then zeros) takes the
// mask of its address's class: a mask of 0 put every address on-link on the
// interface, and one the host refuses left it without an address.
void boundMask(DhcpOffered& o) {
  const uint32_t m = o.mask;
  if (m != 0 && (~m & (~m + 1)) == 0) return;
  const uint32_t first = o.address >> 24;
  o.mask = first < 128 ? 0xFF000000u : first < 192 ? 0xFFFF0000u : 0xFFFFFF00u;
}

void startLeaseTimer(DhcpProcCtrl& c, const DhcpOffered& o) {
  c.leaseElapsed = 0;
  c.leaseLast = FPGA_GetFrt();
  c.renewTimerRunning = 1;
  c.renewAt = static_cast<uint64_t>(o.renewalTime) * TICKS_PER_S;
}

// The lease's own end (none for a lease of 0 or of all ones).
bool leaseEnded(const DhcpProcCtrl& c, const DhcpOffered& o) {
  return o.leaseTime != 0 && o.leaseTime != 0xFFFFFFFFu &&
         c.leaseElapsed >= static_cast<uint64_t>(o.leaseTime) * TICKS_PER_S;
}

// A held lease refused or run out: the exchange starts again.
void loseLease(DhcpProcCtrl& c) {
  c.leaseValid = 0;
  c.exchangeStatus = EXCHANGE_ASKING;
  c.renewTimerRunning = 0;
  c.leaseLost = 1;
}

}  // namespace

int DHCP_CheckDatagram(const uint8_t* f, size_t n, const uint8_t** payload) {
  if (n <= 27 || f[0] != 0x45 || f[9] != 17) return -1;
  size_t total = static_cast<size_t>(f[2] << 8 | f[3]);
  if (total > DHCP_DATAGRAM || total > n || total < 28) return -1;
  if (fold(checksum(f, 20)) != 0) return -1;
  const uint8_t* u = f + 20;
  if ((u[2] << 8 | u[3]) != CLIENT_PORT) return -1;
  size_t udpLength = static_cast<size_t>(u[4] << 8 | u[5]);
  if (udpLength != total - 20) return -1;
  if ((u[6] | u[7]) != 0) {
    uint32_t src = get32(f + 12), dst = get32(f + 16);
    if (fold(checksum(u, udpLength, pseudo(src, dst, static_cast<uint16_t>(udpLength)))) != 0) return -1;
  }
  *payload = u + 8;
  return static_cast<int>(total - 28);
}

int DHCP_ParseMessage(const uint8_t* m, size_t length, DhcpOffered* o) {
  if (length < OPTIONS_AT || std::memcmp(m + COOKIE_AT, COOKIE, 4) != 0) return 0;
  o->address = get32(m + 16);
  int type = 0;
  size_t end = length < OPTIONS_END + static_cast<size_t>(OPTIONS_AT) ? length : OPTIONS_END + OPTIONS_AT;
  size_t p = OPTIONS_AT;
  while (p < end) {
    uint8_t code = m[p];
    if (code == 255) break;
    if (code == 0) {
      ++p;
      continue;
    }
    if (p + 2 > end) break;
    uint8_t len = m[p + 1];
    const uint8_t* v = m + p + 2;
    if (p + 2 + len > end) break;  // an option past the message ends the walk
    switch (code) {
      case 53: if (len >= 1) type = v[0]; break;
      case 1: if (len >= 4) o->mask = get32(v); break;
      case 3: if (len >= 4) o->router = get32(v); break;
      case 6:
        if (len >= 4) o->dns1 = get32(v);
        if (len >= 8) o->dns2 = get32(v + 4);
        break;
      case 51: if (len >= 4) o->leaseTime = get32(v); break;
      case 54: if (len >= 4) o->serverId = get32(v); break;
      case 58: if (len >= 4) o->renewalTime = get32(v); break;
      case 59: if (len >= 4) o->rebindingTime = get32(v); break;
      default: break;
    }
    p += 2u + len;
  }
  return type;
}

unsigned dhcpInit(NxIpInstance* ip, int enabled) {
  if (!ip) return NX_NOT_SUCCESSFUL;
  int i = std::strcmp(ip->name, "eth1") == 0 ? 1 : 0;
  DhcpProcCtrl& c = dhcpProcCtrl[i];
  if (c.socket >= 0) ::close(c.socket);
  c.socket = -1;
  c.running = static_cast<uint8_t>(enabled);
  c.exchangeStatus = EXCHANGE_ASKING;
  c.transactionId = 1;
  c.leaseValid = 0;
  std::memcpy(c.mac, tinyImage + 8 + 6 * i, 6);
  // On a simulated root in loopback mode there is no link to ask on (and a
  // broadcast never reaches the machine's interfaces): the exchange runs
  // unanswered. Namespace mode uses the test's own interfaces.
  if (PLAT_NetMode() == PLAT_NET_LOOPBACK) return NX_SUCCESS;
  if (!PLAT_NetControlsAllowed()) return NX_NOT_SUCCESSFUL;
  c.ifIndex = static_cast<int>(if_nametoindex(ip->name));
  if (c.ifIndex == 0) return NX_NOT_SUCCESSFUL;
  c.socket = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (c.socket < 0) return NX_NOT_SUCCESSFUL;
  sockaddr_ll a{};
  a.sll_family = AF_PACKET;
  a.sll_protocol = htons(ETH_P_IP);
  a.sll_ifindex = c.ifIndex;
  a.sll_halen = 6;
  std::memset(a.sll_addr, 0xFF, 6);
  if (::bind(c.socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(c.socket);
    c.socket = -1;
    return NX_NOT_SUCCESSFUL;
  }
  return NX_SUCCESS;
}

void dhcpScan(int wanted, int i) {
  if (i < 0 || i > 1) return;
  DhcpProcCtrl& c = dhcpProcCtrl[i];
  DhcpOffered& o = dhcpOffered[i];
  c.running = static_cast<uint8_t>(wanted);
  switch (c.state) {
    case DHCP_START:
      c.state = DHCP_SEND;
      c.messageType = DHCP_DISCOVER;
      break;
    case DHCP_SEND:
      if (c.messageType == DHCP_DISCOVER) {
        o = DhcpOffered{};
        c.exchangeStatus = EXCHANGE_ASKING;
      } else if (c.messageType == DHCP_REQUEST) {
        c.exchangeStatus = EXCHANGE_ASKING;
      }
      setQryPacket(c, c.messageType, i);
      dropHeld(c);
      sendUdpPacket(c, c.messageType == DHCP_RELEASE || c.messageType == DHCP_RENEW ? o.serverId : BROADCAST);
      if (c.messageType == DHCP_RELEASE) c.exchangeStatus = EXCHANGE_NONE;
      c.replyTimer = FPGA_GetFrt();
      c.state = DHCP_WAIT;
      break;
    case DHCP_WAIT: {
      size_t n = readUdpPacket(c);
      if (n == 0) {
        // (an unanswered renewal leaves the lease held; asked again at renewAt)
        if (timerPassed(c.replyTimer, DHCP_REPLY_TICKS)) c.state = DHCP_IDLE;
        break;
      }
      bool expected = c.messageType == DHCP_DISCOVER || c.messageType == DHCP_REQUEST || c.messageType == DHCP_RENEW;
      // A reply to another client on the segment is passed over and the wait
      // goes on: restarting for it sent a new DISCOVER, whose answer restarted
      // the other client in turn.
      if (expected && (get32(c.received + 4) != c.transactionId || std::memcmp(c.received + 28, c.mac, 6) != 0)) break;
      DhcpOffered got = o;
      int type = DHCP_ParseMessage(c.received, n, &got);
      // Only the reply the message asks for counts: a second server's OFFER
      // that comes while the REQUEST waits for its ACK (taking it sent a new
      // REQUEST to that server, while the first one had acknowledged), an
      // ACK to a DISCOVER, or an address no host can hold (0.0.0.0, the
      // broadcast) is passed over and the wait goes on.
      bool wantOffer = c.messageType == DHCP_DISCOVER;
      if (expected && (type == DHCP_OFFER || type == DHCP_ACK) &&
          ((type == DHCP_OFFER) != wantOffer || !hostAddress(got.address)))
        break;
      if (c.messageType == DHCP_RENEW && type != DHCP_ACK) {
        // Only the server's NAK takes a held lease away; anything else is
        // passed over and the wait goes on.
        if (type != DHCP_NAK) break;
        loseLease(c);
        c.restartHeld = 1;
        c.state = DHCP_IDLE;
        break;
      }
      if (!expected || (type != DHCP_OFFER && type != DHCP_ACK)) {
        // A NAK, or a reply of no use, ends the exchange; the next one starts
        // once the reply time of this one has passed, so a server that
        // refuses at once is not asked again on every pass.
        if (expected) c.restartHeld = 1;
        c.state = DHCP_IDLE;
        break;
      }
      o = got;
      c.offeredAddress = got.address;
      c.haveAddress = 1;
      if (type == DHCP_OFFER) {
        c.state = DHCP_SEND;
        c.messageType = DHCP_REQUEST;
      } else {
        c.messageType = DHCP_INFORM;
        c.exchangeStatus = EXCHANGE_NONE;
        c.leaseValid = 1;
        c.state = DHCP_SEND;
        c.renewTimerRunning = 0;
        boundRenewal(o);
        boundMask(o);
        if (o.renewalTime != 0) startLeaseTimer(c, o);
      }
      break;
    }
    case DHCP_RELEASE_STATE:
      c.state = DHCP_SEND;
      c.exchangeStatus = EXCHANGE_RELEASING;
      c.messageType = DHCP_RELEASE;
      c.leaseValid = 0;
      break;
    default:  // idle
      if (!wanted) {
        if (c.leaseValid) c.state = DHCP_RELEASE_STATE;
        break;
      }
      if (!c.leaseValid) {
        if (c.restartHeld && !timerPassed(c.replyTimer, DHCP_REPLY_TICKS)) break;
        c.restartHeld = 0;
        c.state = DHCP_START;
        break;
      }
      if (!c.renewTimerRunning) {
        if (o.renewalTime == 0) o.renewalTime = DHCP_DEFAULT_RENEWAL_S;
        startLeaseTimer(c, o);
      }
      leaseTick(c);
      if (leaseEnded(c, o)) {
        loseLease(c);
        c.state = DHCP_START;
        break;
      }
      if (c.leaseElapsed >= c.renewAt) {
        // The lease stays in force while it is renewed: the address and the
        // services on it go on until the server answers, refuses, or the
        // lease ends. Unanswered, the REQUEST is sent again a minute later.
        c.state = DHCP_SEND;
        c.messageType = DHCP_RENEW;
        c.renewAt = c.leaseElapsed + DHCP_RENEW_RETRY_TICKS;
      }
      break;
  }
}

int dhcpLeaseLost(int i) {
  if (i < 0 || i > 1 || !dhcpProcCtrl[i].leaseLost) return 0;
  dhcpProcCtrl[i].leaseLost = 0;
  return 1;
}

int dhcpBusy(int i) { return i >= 0 && i < 2 ? dhcpProcCtrl[i].exchangeStatus : 0; }

uint32_t getFromDhcp(int i, int setting, int* busy) {
  if (i < 0 || i > 1) return 0;
  const DhcpProcCtrl& c = dhcpProcCtrl[i];
  if (busy) *busy = c.exchangeStatus;
  if (!c.leaseValid) return 0;
  const DhcpOffered& o = dhcpOffered[i];
  switch (setting) {
    case DHCP_ADDRESS: return o.address;
    case DHCP_MASK: return o.mask;
    case DHCP_ROUTER: return o.router;
    case DHCP_DNS: return o.dns1;
    default: return 0;
  }
}

void dhcpReset() {
  for (DhcpProcCtrl& c : dhcpProcCtrl) {
    if (c.socket >= 0) ::close(c.socket);
    c = DhcpProcCtrl{};
    c.socket = -1;
    c.transactionId = 1;
  }
  for (DhcpOffered& o : dhcpOffered) o = DhcpOffered{};
}
