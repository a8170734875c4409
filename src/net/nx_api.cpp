// Socket layer and IP interfaces over non-blocking BSD sockets.
#include "net/nx_api.h"

#include "core/services/timer.h"
#include "platform/net_sim.h"
#include "platform/plat_wait.h"
#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <span>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

NxPacketPool EnetPacketPoolCtrl;
NxPacket EnetPacketPool[NX_POOL_PACKETS];
NxIpInstance Enet_IpInstance[NX_INTERFACES];
NxTcpSocket* ConnSock[NX_CONNSOCK];

namespace {

constexpr int kBacklog = 16;  // a listener's queue, whatever the caller asks
constexpr uint32_t kCreateMss = 1536;

bool descriptorOpen(int fd) {
  if (fd < 0) return false;
  int fl = ::fcntl(fd, F_GETFL);
  return fl != -1 && fl != 0;
}

bool makeNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return false;
  if (::fcntl(fd, F_SETFL, fl | O_NONBLOCK | O_RDWR) < 0) return false;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return true;
}

// A record's IP settings on its platform socket: time to live (multicast
// datagrams too), type of service, and the don't-fragment bit only when the
// create call asked for it. An accepted TCP connection gets its record's.
void applyIpSettings(int fd, uint32_t ttl, uint32_t tos, uint32_t fragment) {
  int v = static_cast<int>(ttl);
  if (v >= 1 && v <= 255) {
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &v, sizeof v);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v);
  }
  v = static_cast<int>(tos & 0xFF);
  if (v) ::setsockopt(fd, IPPROTO_IP, IP_TOS, &v, sizeof v);
  v = fragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
}

NxPacket* findFree(NxPacketPool* pool) {
  NxPacket* p = pool->first;
  for (uint32_t k = 0; p && k < pool->totalCount; ++k, p = p->next) {
    if (p->state == NX_PACKET_FREE) {
      pool->freeCount = pool->totalCount - k;
      return p;
    }
  }
  pool->freeCount = 0;
  return nullptr;
}

void reportSockets();

// Closes a descriptor the main loop's wait may hold, taking it out of the
// wait first.
void closeWatched(int fd) {
  PLAT_LoopUnwatch(fd);
  ::close(fd);
}

// One past the last entry of the registry in use: the walks of every pass
// stop there.
int g_connTop;

void take(NxPacket* p) {
  p->state = NX_PACKET_ALLOCATED;
  p->prepend = p->dataStart;
  p->append = p->prepend;
  p->length = 0;
}

// The entries of the registry up to the last one in use.
std::span<NxTcpSocket* const> usedEntries() { return {ConnSock, static_cast<size_t>(g_connTop)}; }

// Lowers the walks' end past entries freed at the end of the registry.
void trimTop() {
  while (g_connTop > 0 && !ConnSock[g_connTop - 1]) --g_connTop;
}

void registerSocket(NxTcpSocket* s) {
  PLAT_LoopAddReporter(reportSockets);
  for (int k = 0; k < g_connTop; ++k)
    if (ConnSock[k] == s) return;
  for (int k = 0; k < NX_CONNSOCK; ++k) {
    if (!ConnSock[k]) {
      ConnSock[k] = s;
      if (k >= g_connTop) g_connTop = k + 1;
      return;
    }
  }
}

void unregisterSocket(NxTcpSocket* s) {
  for (int k = 0; k < g_connTop; ++k)
    if (ConnSock[k] == s) ConnSock[k] = nullptr;
  trimTop();
}

bool liveServer(const NxTcpSocket* e) { return e && e->isClient == 0 && e->descriptor >= 0; }

void dropTail(NxTcpSocket* s) {
  if (s->tail) _nx_packet_release(s->tail);
  s->tail = nullptr;
  s->tailOffset = 0;
}

int connDescriptor(const NxTcpSocket* s) { return s->isClient ? s->descriptor : s->acceptedDescriptor; }

// A port's listening descriptor that its last server record let go of when
// that record's connection ended: the clients waiting in its queue stay
// there for the record that listens on the port next (the service's next
// pass relistens), instead of being turned away with the descriptor. One
// that no record takes by the end of the pass after is closed, and so is one
// of an unlistened port.
struct ParkedListener {
  int fd = -1;  // -1: entry free
  NxIpInstance* ip = nullptr;
  uint32_t port = 0;
  NxListenHook hook = nullptr;
  uint32_t walk = 0;  // the poll's count when it was parked
};
constexpr int kParkedMax = 16;
ParkedListener g_parked[kParkedMax];
uint32_t g_walks;  // EnetThread calls

void park(int fd, NxIpInstance* ip, uint32_t port, NxListenHook hook) {
  ParkedListener* slot = nullptr;
  for (ParkedListener& e : g_parked) {
    if (e.fd < 0) {
      slot = &e;
      break;
    }
    if (!slot || g_walks - e.walk > g_walks - slot->walk) slot = &e;
  }
  if (slot->fd >= 0) closeWatched(slot->fd);  // every entry taken: the oldest goes
  *slot = {fd, ip, port, hook, g_walks};
}

// Takes the parked listener of (ip, port) out of the list into *out; false
// when there is none.
bool unpark(NxIpInstance* ip, uint32_t port, ParkedListener* out) {
  for (ParkedListener& e : g_parked) {
    if (e.fd < 0 || e.ip != ip || e.port != port) continue;
    *out = e;
    e.fd = -1;
    return true;
  }
  return false;
}

void closeParked(NxIpInstance* ip, uint32_t port) {
  ParkedListener e;
  while (unpark(ip, port, &e)) closeWatched(e.fd);
}

// Closes the parked listeners that no record took in the pass after.
void expireParked() {
  for (ParkedListener& e : g_parked) {
    if (e.fd < 0 || g_walks - e.walk < 2) continue;
    closeWatched(e.fd);
    e.fd = -1;
  }
}

// The record listens on port (of ip, when one is given).
void markListening(NxTcpSocket* s, uint32_t port, NxIpInstance* ip) {
  s->bound = 1;
  s->localPort = port;
  s->state = NX_TCP_LISTEN_STATE;
  s->listenQueue = kBacklog;
  s->isClient = 0;
  s->peerPort = 0;
  if (ip) s->ipInstance = ip;
}

// A closed record takes over the listening descriptor fd of (ip, port).
void takeListener(NxIpInstance* ip, uint32_t port, NxTcpSocket* s, int fd, NxListenHook hook) {
  if (s->descriptor >= 0 && s->descriptor != fd) closeWatched(s->descriptor);
  s->descriptor = fd;
  s->listenNotify = hook;
  markListening(s, port, ip);
  s->ipInstance = ip;
  registerSocket(s);
}

// The sockets the next EnetThread looks at, for the main loop's wait: what
// each one's state waits for.
void reportSockets() {
  for (int k = 0; k < g_connTop; ++k) {
    const NxTcpSocket* s = ConnSock[k];
    if (!s || s->descriptor < 0) continue;
    switch (s->state) {
      case NX_TCP_SYN_SENT:
        if (!s->connectFailed) PLAT_LoopReport(s->descriptor, POLLOUT);
        break;
      // Input a service leaves unread (a request it cannot take yet) waits
      // for its next read instead of ending every wait.
      case NX_TCP_ESTABLISHED: {
        short events = static_cast<short>((s->inputHeld ? 0 : POLLIN | POLLRDHUP) |
                                          (s->tail || !s->writable ? POLLOUT : 0));
        PLAT_LoopOwnerReads(connDescriptor(s), false);
        if (events) PLAT_LoopReport(connDescriptor(s), events);
        break;
      }
      case NX_TCP_LISTEN_STATE:
        PLAT_LoopOwnerReads(s->descriptor, false);
        PLAT_LoopReport(s->descriptor, POLLIN);
        break;
      // The peer has ended its sending; what is sent to it still goes.
      case NX_TCP_CLOSE_WAIT:
        if (s->tail || !s->writable) PLAT_LoopReport(connDescriptor(s), POLLOUT);
        break;
      default:
        break;
    }
  }
}

// Sends what is left of a partly sent packet: true once nothing is left.
bool flushTail(NxTcpSocket* s) {
  if (!s->tail) return true;
  int fd = connDescriptor(s);
  if (!descriptorOpen(fd)) {
    dropTail(s);
    return true;
  }
  uint32_t left = s->tail->length - s->tailOffset;
  ssize_t n = ::send(fd, s->tail->prepend + s->tailOffset, left, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    dropTail(s);  // the connection failed: the poll will see it
    return true;
  }
  s->tailOffset += static_cast<uint32_t>(n);
  if (s->tailOffset >= s->tail->length) {
    dropTail(s);
    return true;
  }
  return false;
}

int openTcp(NxIpInstance* ip) {
  int fd = NX_AvoidZero(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return -1;
  int one = 1;
  struct timeval tv = {10, 0};
  if (!makeNonBlocking(fd) || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
      (ip && PLAT_NetBindDevice(fd, ip->name) != 0) ||
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    ::close(fd);
    return -1;
  }
  PLAT_LoopUnwatch(fd);  // nothing learnt about an earlier descriptor of that number holds
  return fd;
}

int ifIndex(const NxIpInstance* ip) { return ip ? static_cast<int>(ip->interfaceIndex & 3) : 0; }

// Bind and listen of a closed record (re-creating its platform socket when
// it has none).
unsigned listenOn(NxIpInstance* ip, uint32_t port, NxTcpSocket* s) {
  if (s->descriptor < 0) {
    int fd = openTcp(ip ? ip : s->ipInstance);
    if (fd < 0) return NX_NOT_SUCCESSFUL;
    s->descriptor = fd;
  }
  if (PLAT_NetBind(s->descriptor, ifIndex(ip ? ip : s->ipInstance), static_cast<uint16_t>(port)) != 0)
    return NX_NOT_BOUND;
  applyIpSettings(s->descriptor, s->timeToLive, s->typeOfService, s->fragment);  // its SYN-ACKs
  if (::listen(s->descriptor, kBacklog) != 0) {
    PLAT_NetLogBind(s->descriptor, PLAT_NetBindAddress(ifIndex(ip ? ip : s->ipInstance)), static_cast<uint16_t>(port), errno);
    return NX_NOT_SUCCESSFUL;
  }
  PLAT_NetLogBind(s->descriptor, PLAT_NetBindAddress(ifIndex(ip ? ip : s->ipInstance)), static_cast<uint16_t>(port), 0);
  markListening(s, port, ip);
  return NX_SUCCESS;
}

uint32_t readMss(int fd) {
  int mss = 0;
  socklen_t l = sizeof mss;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &l) != 0) return kCreateMss;
  return static_cast<uint32_t>(mss);
}

uint16_t devicePort(const struct sockaddr_in& a) { return PLAT_NetDevicePort(ntohs(a.sin_port)); }

}  // namespace

int NX_AvoidZero(int fd) {
  if (fd != 0) return fd;
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
  ::close(fd);
  return d;
}

// ---- Packets -------------------------------------------------------------------

unsigned _nx_packet_pool_create(NxPacketPool* pool, const char* name, uint32_t payloadSize, void* area,
                                uint32_t areaSize) {
  std::memset(pool, 0, sizeof *pool);
  pool->name = name;
  pool->area = static_cast<uint8_t*>(area);
  pool->areaSize = areaSize;
  pool->payloadSize = payloadSize > NX_PAYLOAD ? NX_PAYLOAD : payloadSize;
  uint32_t step = sizeof(NxPacket);
  pool->totalCount = areaSize / (pool->payloadSize + NX_PACKET_HEADER);
  NxPacket* prev = nullptr;
  for (uint32_t k = 0; k < pool->totalCount; ++k) {
    NxPacket* p = reinterpret_cast<NxPacket*>(pool->area + k * step);
    std::memset(p, 0, offsetof(NxPacket, payload));
    p->state = NX_PACKET_FREE;
    p->dataStart = p->payload;
    p->dataEnd = p->payload + pool->payloadSize;
    p->prepend = p->append = p->dataStart;
    if (prev) prev->next = p;
    else pool->first = p;
    prev = p;
  }
  pool->freeCount = pool->totalCount;
  return NX_SUCCESS;
}

unsigned _nx_packet_allocate(NxPacketPool* pool, NxPacket** packet, uint32_t, uint32_t) {
  NxPacket* p = pool ? findFree(pool) : nullptr;
  *packet = p;
  if (!p) return NX_NOT_SUCCESSFUL;
  take(p);
  return NX_SUCCESS;
}

uint32_t NX_PacketsAllocate(NxPacketPool* pool, NxPacket** packets, uint32_t count) {
  if (!pool || count == 0) return 0;
  // One walk of the chain takes what that many allocations in a row would.
  uint32_t n = 0, k = 0;
  for (NxPacket* p = pool->first; p && k < pool->totalCount && n < count; ++k, p = p->next) {
    if (p->state != NX_PACKET_FREE) continue;
    take(p);
    packets[n++] = p;
    pool->freeCount = pool->totalCount - k;
  }
  if (n < count) pool->freeCount = 0;
  return n;
}

unsigned _nx_packet_release(NxPacket* packet) {
  if (!packet) return NX_SUCCESS;
  packet->state = NX_PACKET_FREE;
  packet->link[1] = nullptr;
  packet->link2[0] = nullptr;
  packet->prepend = packet->dataStart;
  packet->append = packet->dataStart;
  packet->length = 0;
  return NX_SUCCESS;
}

unsigned _nx_packet_data_append(NxPacket* packet, const void* data, uint32_t length, NxPacketPool*,
                                uint32_t) {
  if (!packet || packet->state != NX_PACKET_ALLOCATED) return NX_NOT_SUCCESSFUL;
  // Never past the payload: an append that does not fit is refused whole.
  if (length > static_cast<uint32_t>(packet->dataEnd - packet->append)) return NX_NOT_SUCCESSFUL;
  if (length) std::memcpy(packet->append, data, length);
  packet->append += length;
  packet->length += length;
  return NX_SUCCESS;
}

unsigned _nx_packet_copy(NxPacket* packet, NxPacket** copy, NxPacketPool* pool, uint32_t wait) {
  *copy = nullptr;
  if (!packet || packet->length == 0) return NX_INVALID_PACKET;
  NxPacket* c;
  if (_nx_packet_allocate(pool, &c, 0, wait) != NX_SUCCESS) return NX_NOT_SUCCESSFUL;
  _nx_packet_data_append(c, packet->prepend, packet->length, pool, wait);
  if (c->length != packet->length) {
    _nx_packet_release(c);
    return NX_INVALID_PACKET;
  }
  *copy = c;
  return NX_SUCCESS;
}

// ---- TCP -----------------------------------------------------------------------

unsigned _nx_tcp_socket_create(NxIpInstance* ip, NxTcpSocket* s, const char* name, uint32_t tos,
                               uint32_t fragment, uint32_t ttl, uint32_t window, NxTcpHook urgent,
                               NxTcpHook disconnect) {
  if (s->name && s->descriptor >= 0) {
    dropTail(s);
    closeWatched(s->descriptor);
    s->descriptor = -1;
  }
  int fd = openTcp(ip ? ip : s->ipInstance);
  if (fd < 0) return NX_NOT_SUCCESSFUL;
  if (name) {
    std::memset(s, 0, sizeof *s);
    s->name = name;
    s->ipInstance = ip;
    s->typeOfService = tos;
    s->timeToLive = ttl;
    s->fragment = (fragment & 0x4000) ? 0x4000 : 0;
    s->windowSize[0] = s->windowSize[1] = s->windowSize[2] = window;
    s->urgentNotify = urgent;
    s->disconnectNotify = disconnect;
    s->maxSegment = kCreateMss;
    s->writable = 1;
    s->windowStatus = 0;
  }
  s->descriptor = fd;
  s->state = NX_TCP_CLOSED;
  s->isClient = 1;
  s->acceptedDescriptor = -1;
  s->receiveNotify = nullptr;
  return NX_SUCCESS;
}

unsigned _nx_tcp_client_socket_bind(NxTcpSocket* s, uint32_t port, uint32_t) {
  if (s->bound) return NX_ALREADY_BOUND;
  if (s->descriptor < 0 &&
      _nx_tcp_socket_create(s->ipInstance, s, nullptr, 0, 0, 0, 0, nullptr, nullptr) != NX_SUCCESS)
    return NX_NOT_SUCCESSFUL;
  if (port != 0) {
    if (PLAT_NetBind(s->descriptor, ifIndex(s->ipInstance), static_cast<uint16_t>(port)) != 0)
      return NX_NOT_BOUND;
    s->localPort = port;
  }
  s->bound = 1;
  return NX_SUCCESS;
}

unsigned _nx_tcp_client_socket_unbind(NxTcpSocket* s) {
  if (s->state != NX_TCP_CLOSED) return NX_NOT_CLOSED;
  if (!s->bound) return NX_NOT_BOUND;
  s->bound = 0;
  return NX_SUCCESS;
}

unsigned _nx_tcp_client_socket_connect(NxTcpSocket* s, uint32_t address, uint32_t port, uint32_t) {
  if (!s->bound) return NX_NOT_BOUND;
  if (s->state == NX_TCP_ESTABLISHED) return NX_SUCCESS;
  if (s->state == NX_TCP_SYN_SENT) return NX_IN_PROGRESS;
  if (s->state != NX_TCP_CLOSED) return NX_NOT_CLOSED;
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(PLAT_NetPort(static_cast<uint16_t>(port)));
  s->peerAddress = address;
  s->peerPort = port;
  s->isClient = 1;
  applyIpSettings(s->descriptor, s->timeToLive, s->typeOfService, s->fragment);
  if (::connect(s->descriptor, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 || errno == EISCONN) {
    s->state = NX_TCP_ESTABLISHED;
    s->maxSegment = readMss(s->descriptor);
    return NX_SUCCESS;
  }
  if (errno == EINPROGRESS || errno == EALREADY) {
    // Stays connecting whatever the wait: the poll completes it.
    s->state = NX_TCP_SYN_SENT;
    s->connectFailed = 0;
    registerSocket(s);
    return NX_IN_PROGRESS;
  }
  return NX_NOT_CONNECTED;
}

unsigned _nx_tcp_server_socket_listen(NxIpInstance* ip, uint32_t port, NxTcpSocket* s, uint32_t,
                                      NxListenHook hook) {
  if (s->state != NX_TCP_CLOSED) return NX_NOT_CLOSED;
  if (s->bound) return NX_ALREADY_BOUND;
  ParkedListener parked;
  if (unpark(ip, port, &parked)) {
    takeListener(ip, port, s, parked.fd, hook ? hook : s->listenNotify ? s->listenNotify : parked.hook);
    return NX_SUCCESS;
  }
  unsigned r = listenOn(ip, port, s);
  if (r != NX_SUCCESS) return r;
  if (hook) s->listenNotify = hook;
  registerSocket(s);
  return NX_SUCCESS;
}

unsigned _nx_tcp_server_socket_relisten(NxIpInstance* ip, uint32_t port, NxTcpSocket* s) {
  if (s->state != NX_TCP_CLOSED) return NX_NOT_CLOSED;
  for (NxTcpSocket* e : usedEntries()) {
    if (e == s || !liveServer(e) || e->localPort != port || e->ipInstance != ip) continue;
    takeListener(ip, port, s, e->descriptor, e->listenNotify);
    return NX_SUCCESS;
  }
  if (s->bound) return NX_ALREADY_BOUND;
  ParkedListener parked;
  if (unpark(ip, port, &parked)) {
    takeListener(ip, port, s, parked.fd, parked.hook);
    return s->listenNotify ? NX_SUCCESS : NX_NOT_SUCCESSFUL;
  }
  unsigned r = listenOn(ip, port, s);
  if (r != NX_SUCCESS) return r == NX_NOT_BOUND ? NX_NOT_SUCCESSFUL : r;
  registerSocket(s);
  return s->listenNotify ? NX_SUCCESS : NX_NOT_SUCCESSFUL;
}

unsigned _nx_tcp_server_socket_accept(NxTcpSocket* s, uint32_t wait) {
  if (s->state != NX_TCP_LISTEN_STATE) return NX_NOT_LISTEN_STATE;
  struct sockaddr_in a;
  socklen_t l = sizeof a;
  // Non-blocking and close-on-exec from the accept itself.
  PLAT_LoopTaken(s->descriptor);
  int fd = ::accept4(s->descriptor, reinterpret_cast<struct sockaddr*>(&a), &l, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return NX_NOT_SUCCESSFUL;
  fd = NX_AvoidZero(fd);
  if (fd < 0) return NX_NOT_SUCCESSFUL;
  PLAT_LoopUnwatch(fd);  // a new descriptor: nothing learnt about the number holds
  applyIpSettings(fd, s->timeToLive, s->typeOfService, s->fragment);
  s->maxSegment = readMss(fd);
  s->state = NX_TCP_ESTABLISHED;
  s->acceptedDescriptor = fd;
  s->peerAddress = ntohl(a.sin_addr.s_addr);
  s->peerPort = a.sin_port;
  s->writable = 1;
  s->windowStatus = 0;
  return wait == NX_NO_WAIT ? NX_IN_PROGRESS : NX_SUCCESS;
}

unsigned _nx_tcp_server_socket_unaccept(NxTcpSocket* s) {
  if (s->acceptedDescriptor < 0) return NX_NOT_SUCCESSFUL;
  dropTail(s);
  closeWatched(s->acceptedDescriptor);
  s->acceptedDescriptor = -1;
  if (s->state != NX_TCP_CLOSED) {
    s->state = NX_TCP_LISTEN_STATE;
    s->peerPort = 0;
  }
  return NX_SUCCESS;
}

unsigned _nx_tcp_server_socket_unlisten(NxIpInstance* ip, uint32_t port) {
  for (NxTcpSocket* e : usedEntries())
    if (liveServer(e) && e->localPort == port && e->ipInstance == ip) _nx_tcp_socket_delete(e);
  closeParked(ip, port);
  return NX_SUCCESS;
}

unsigned _nx_tcp_socket_disconnect(NxTcpSocket* s, uint32_t) {
  if (s->descriptor < 0) return NX_SUCCESS;
  dropTail(s);
  if (s->isClient) {
    unregisterSocket(s);
    closeWatched(s->descriptor);
  } else {
    unregisterSocket(s);
    // A record whose connection ends (rather than one that only listened)
    // leaves the port's queue to the record that listens next.
    const bool served = s->state == NX_TCP_ESTABLISHED || s->state == NX_TCP_CLOSE_WAIT;
    if (s->acceptedDescriptor >= 0) closeWatched(s->acceptedDescriptor);
    s->acceptedDescriptor = -1;
    bool shared = false;
    for (NxTcpSocket* e : usedEntries())
      if (liveServer(e) && e->descriptor == s->descriptor) shared = true;
    if (!shared && served && s->bound) park(s->descriptor, s->ipInstance, s->localPort, s->listenNotify);
    else if (!shared) closeWatched(s->descriptor);
  }
  s->state = NX_TCP_CLOSED;
  s->descriptor = -1;
  s->bound = 0;
  return NX_SUCCESS;
}

unsigned _nx_tcp_socket_delete(NxTcpSocket* s) { return _nx_tcp_socket_disconnect(s, 0); }

unsigned _nx_tcp_socket_send(NxTcpSocket* s, NxPacket* packet, uint32_t) {
  if (!packet || packet->state != NX_PACKET_ALLOCATED) return NX_INVALID_PACKET;
  unsigned r = NX_SUCCESS;
  int fd = connDescriptor(s);
  if (!s->bound) r = NX_NOT_BOUND;
  else if (s->state != NX_TCP_ESTABLISHED && s->state != NX_TCP_CLOSE_WAIT) r = NX_NOT_CONNECTED;
  else if (!flushTail(s) || s->writable == 0) r = NX_WINDOW_OVERFLOW;
  else if (fd < 0) r = NX_SUCCESS;
  else {
    ssize_t n = ::send(fd, packet->prepend, packet->length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) n = 0;
    if (n < 0) {
      // A descriptor no longer open drops the packet without an error.
      r = errno == EBADF ? NX_SUCCESS : NX_NOT_SUCCESSFUL;
    } else {
      if (s->ipInstance) ++s->ipInstance->txCount;
      if (static_cast<uint32_t>(n) < packet->length) {
        // Keep the tail: it goes out before anything else on this connection.
        s->tail = packet;
        s->tailOffset = static_cast<uint32_t>(n);
        return NX_SUCCESS;
      }
    }
  }
  _nx_packet_release(packet);
  return r;
}

unsigned NX_TcpSendPackets(NxTcpSocket* s, NxPacket* const* packets, uint32_t count, uint32_t* taken) {
  *taken = 0;
  if (count == 0) return NX_SUCCESS;
  for (uint32_t i = 0; i < count; ++i)
    if (!packets[i] || packets[i]->state != NX_PACKET_ALLOCATED) return NX_INVALID_PACKET;
  auto releaseAll = [&] {
    for (uint32_t i = 0; i < count; ++i) _nx_packet_release(packets[i]);
  };
  int fd = connDescriptor(s);
  unsigned r = NX_SUCCESS;
  if (!s->bound) r = NX_NOT_BOUND;
  else if (s->state != NX_TCP_ESTABLISHED && s->state != NX_TCP_CLOSE_WAIT) r = NX_NOT_CONNECTED;
  else if (!flushTail(s) || s->writable == 0) r = NX_WINDOW_OVERFLOW;
  if (r != NX_SUCCESS || fd < 0) {
    releaseAll();
    if (r == NX_SUCCESS) *taken = count;
    return r;
  }
  struct iovec iov[NX_SEND_PACKETS_MAX];
  uint32_t n = count < NX_SEND_PACKETS_MAX ? count : NX_SEND_PACKETS_MAX;
  for (uint32_t i = 0; i < n; ++i) iov[i] = {packets[i]->prepend, packets[i]->length};
  struct msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = n;
  ssize_t sent = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) sent = 0;
  if (sent < 0) {
    // A descriptor no longer open drops the packets without an error.
    r = errno == EBADF ? NX_SUCCESS : NX_NOT_SUCCESSFUL;
    releaseAll();
    if (r == NX_SUCCESS) *taken = count;
    return r;
  }
  // Packets taken whole go back to the pool; one taken in part (or the
  // first, when the socket took nothing) is the tail, sent before anything
  // else; the others stay with the caller.
  uint32_t i = 0;
  auto left = static_cast<uint64_t>(sent);
  for (; i < n && left >= packets[i]->length; ++i) {
    left -= packets[i]->length;
    if (s->ipInstance) ++s->ipInstance->txCount;
    _nx_packet_release(packets[i]);
  }
  if (i < n && (left > 0 || i == 0)) {
    if (s->ipInstance) ++s->ipInstance->txCount;
    s->tail = packets[i];
    s->tailOffset = static_cast<uint32_t>(left);
    ++i;
  }
  *taken = i;
  return NX_SUCCESS;
}

unsigned _nx_tcp_socket_receive(NxTcpSocket* s, NxPacket** packet, uint32_t) {
  return NX_TcpReceive(s, packet, NX_RECEIVE_MAX);
}

unsigned NX_TcpReceive(NxTcpSocket* s, NxPacket** packet, uint32_t max) {
  *packet = nullptr;
  if (max == 0) return NX_NO_PACKET;
  if (max > NX_RECEIVE_MAX) max = NX_RECEIVE_MAX;
  if (!s->bound) return NX_NOT_BOUND;
  NxPacket* p = s->ipInstance && s->ipInstance->packetPool ? findFree(s->ipInstance->packetPool)
                                                            : findFree(&EnetPacketPoolCtrl);
  if (!p) return NX_NO_PACKET;
  int fd = connDescriptor(s);
  if (fd < 0) return NX_NO_PACKET;
  take(p);
  PLAT_LoopTaken(fd);
  ssize_t n = ::recv(fd, p->prepend, max, MSG_DONTWAIT);  // a closed descriptor: no data
  if (n <= 0) {
    _nx_packet_release(p);
    return NX_NO_PACKET;
  }
  p->length = static_cast<uint32_t>(n);
  p->append = p->prepend + n;
  s->dataPending = 0;
  if (s->ipInstance) ++s->ipInstance->rxCount;
  *packet = p;
  return NX_SUCCESS;
}

namespace {
uint32_t frameWhole(const NxStreamFrame* f, const uint8_t* buffer, uint32_t header, NxFrameLength length) {
  return f->have < header ? header : length(buffer);
}
uint32_t frameKept(const NxStreamFrame* f, const uint8_t* buffer, uint32_t room, uint32_t header,
                   NxFrameLength length) {
  uint32_t n = frameWhole(f, buffer, header, length);
  if (n < header && f->have >= header) n = header;  // a length shorter than the header
  return n < room ? n : room;
}
}  // namespace

bool NX_TcpFrameRead(NxTcpSocket* s, NxStreamFrame* f, uint8_t* buffer, uint32_t room, uint32_t header,
                     NxFrameLength length) {
  // At most three reads: what is left of a passed-over frame, the header, the rest.
  for (int step = 0; step < 3; ++step) {
    NxPacket* p;
    if (f->skip) {
      if (NX_TcpReceive(s, &p, f->skip) != NX_SUCCESS) return false;
      f->skip -= p->length < f->skip ? p->length : f->skip;
      f->received += p->length;
      _nx_packet_release(p);
      continue;
    }
    uint32_t kept = frameKept(f, buffer, room, header, length);
    if (f->have >= kept) {
      if (f->have >= header) return true;
      continue;
    }
    if (NX_TcpReceive(s, &p, kept - f->have) != NX_SUCCESS) return false;
    std::memcpy(buffer + f->have, p->prepend, p->length);
    f->have += p->length;
    f->received += p->length;
    _nx_packet_release(p);
  }
  return f->have >= header && f->have >= frameKept(f, buffer, room, header, length);
}

void NX_TcpFrameTaken(NxStreamFrame* f, const uint8_t* buffer, uint32_t room, uint32_t header, NxFrameLength length) {
  uint32_t whole = frameWhole(f, buffer, header, length);
  uint32_t kept = frameKept(f, buffer, room, header, length);
  f->skip = whole > kept ? whole - kept : 0;
  f->have = 0;
}

bool NX_TcpPeerClosed(const NxTcpSocket* s) {
  if (!s || s->state != NX_TCP_ESTABLISHED) return false;
  struct pollfd p = {connDescriptor(s), POLLRDHUP, 0};
  if (p.fd < 0 || ::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

uint32_t NX_TcpUnacknowledged(const NxTcpSocket* s) {
  int fd = s ? connDescriptor(s) : -1;
  int n = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<uint32_t>(n);
}

bool NX_TcpConnectionWaiting(NxIpInstance* ip, uint32_t port) {
  for (NxTcpSocket* e : usedEntries()) {
    if (!liveServer(e) || e->localPort != port || e->ipInstance != ip) continue;
    struct pollfd p = {e->descriptor, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  }
  return false;
}

unsigned _nx_tcp_socket_receive_notify(NxTcpSocket* s, NxTcpHook hook) {
  s->receiveNotify = hook;
  return NX_SUCCESS;
}

unsigned _nx_tcp_socket_transmit_configure(NxTcpSocket*, uint32_t, uint32_t, uint32_t, uint32_t) {
  return NX_SUCCESS;
}

// ---- UDP -----------------------------------------------------------------------

unsigned _nx_udp_socket_create(NxIpInstance* ip, NxUdpSocket* s, const char* name, uint32_t tos,
                               uint32_t fragment, uint32_t ttl, uint32_t queue) {
  if (s->name && s->descriptor >= 0) {
    closeWatched(s->descriptor);
    s->descriptor = -1;
  }
  NxIpInstance* inst = ip ? ip : s->ipInstance;
  int fd = NX_AvoidZero(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return NX_NOT_SUCCESSFUL;
  int one = 1;
  if (!makeNonBlocking(fd) || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (inst && PLAT_NetBindDevice(fd, inst->name) != 0)) {
    ::close(fd);
    return NX_NOT_SUCCESSFUL;
  }
  if (name) {
    std::memset(s, 0, sizeof *s);
    s->name = name;
    s->ipInstance = ip;
    s->typeOfService = tos;
    s->timeToLive = ttl;
    s->fragment = (fragment & 0x4000) ? 0x4000 : 0;
    s->queueMaximum = queue;
  }
  applyIpSettings(fd, s->timeToLive, s->typeOfService, s->fragment);
  s->descriptor = fd;
  // The main loop waits on it; datagrams its owner does not read (a service
  // that is not configured, or stopped) are dropped at the next wait.
  PLAT_LoopWatch(fd);
  PLAT_LoopOwnerReads(fd, true);
  return NX_SUCCESS;
}

unsigned _nx_udp_socket_bind(NxUdpSocket* s, uint32_t port, uint32_t) {
  if (s->bound) return NX_ALREADY_BOUND;
  if (s->descriptor < 0 && _nx_udp_socket_create(s->ipInstance, s, nullptr, 0, 0, 0, 0) != NX_SUCCESS)
    return NX_NOT_SUCCESSFUL;
  if (port != 0) {
    if (PLAT_NetBind(s->descriptor, ifIndex(s->ipInstance), static_cast<uint16_t>(port)) != 0)
      return NX_NOT_BOUND;
    s->localPort = port;
  }
  s->bound = 1;
  return NX_SUCCESS;
}

unsigned _nx_udp_socket_unbind(NxUdpSocket* s) {
  if (!s->bound) return NX_NOT_BOUND;
  s->bound = 0;
  return NX_SUCCESS;
}

unsigned _nx_udp_socket_delete(NxUdpSocket* s) {
  if (s->descriptor >= 0) closeWatched(s->descriptor);
  s->descriptor = -1;
  s->bound = 0;
  return NX_SUCCESS;
}

unsigned _nx_udp_socket_send(NxUdpSocket* s, NxPacket* packet, uint32_t address, uint32_t port) {
  if (!packet || packet->state != NX_PACKET_ALLOCATED) return NX_INVALID_PACKET;
  unsigned r = NX_SUCCESS;
  if (!s->bound) {
    r = NX_NOT_BOUND;
  } else if (descriptorOpen(s->descriptor)) {
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(PLAT_NetPort(static_cast<uint16_t>(port)));
    if (::sendto(s->descriptor, packet->prepend, packet->length, MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<struct sockaddr*>(&a), sizeof a) < 0)
      r = NX_NOT_SUCCESSFUL;
    else if (s->ipInstance)
      ++s->ipInstance->txCount;
  }
  _nx_packet_release(packet);
  return r;
}

unsigned _nx_udp_socket_receive_port_detail(NxUdpSocket* s, NxPacket** packet, uint32_t* address,
                                            uint32_t* port) {
  *packet = nullptr;
  if (!s->bound) return NX_NOT_BOUND;
  NxPacket* p = s->ipInstance && s->ipInstance->packetPool ? findFree(s->ipInstance->packetPool)
                                                            : findFree(&EnetPacketPoolCtrl);
  if (!p || s->descriptor < 0) return NX_NO_PACKET;
  // When the main loop's wait found it quiet there is nothing to take.
  PLAT_LoopTaken(s->descriptor);
  if (!PLAT_LoopMayRead(s->descriptor)) return NX_NO_PACKET;
  take(p);
  struct sockaddr_in a;
  socklen_t l = sizeof a;
  // A datagram fills up to the whole payload: an EGD PDU carries up to
  // 1,488 data bytes behind its 32-byte header.
  ssize_t n = ::recvfrom(s->descriptor, p->prepend, NX_PAYLOAD, MSG_DONTWAIT,
                         reinterpret_cast<struct sockaddr*>(&a), &l);
  if (n <= 0) {
    _nx_packet_release(p);
    return NX_NO_PACKET;
  }
  p->length = static_cast<uint32_t>(n);
  p->append = p->prepend + n;
  if (s->ipInstance) ++s->ipInstance->rxCount;
  if (address) *address = ntohl(a.sin_addr.s_addr);
  if (port) *port = devicePort(a);
  *packet = p;
  return NX_SUCCESS;
}

unsigned _nx_udp_socket_receive(NxUdpSocket* s, NxPacket** packet, uint32_t) {
  return _nx_udp_socket_receive_port_detail(s, packet, nullptr, nullptr);
}

// ---- Poll ----------------------------------------------------------------------

void EnetThread() {
  ++g_walks;
  expireParked();
  // One poll for every registered socket, then each entry in index order.
  static struct pollfd fds[NX_CONNSOCK];
  static uint32_t polledState[NX_CONNSOCK];
  static int16_t entry[NX_CONNSOCK];
  int n = 0;
  for (int k = 0; k < g_connTop; ++k) {
    NxTcpSocket* s = ConnSock[k];
    if (!s) continue;
    if (s->descriptor < 0) {
      ConnSock[k] = nullptr;
      continue;
    }
    struct pollfd& p = fds[n];
    p.revents = 0;
    switch (s->state) {
      case NX_TCP_SYN_SENT:
        p.fd = s->descriptor;
        p.events = s->connectFailed ? 0 : POLLOUT;
        break;
      case NX_TCP_ESTABLISHED:
        p.fd = connDescriptor(s);
        p.events = POLLIN | POLLOUT | POLLRDHUP;
        break;
      case NX_TCP_LISTEN_STATE:
        p.fd = s->descriptor;
        p.events = POLLIN;
        break;
      case NX_TCP_CLOSE_WAIT:
        p.fd = connDescriptor(s);
        p.events = s->tail || !s->writable ? POLLOUT : 0;
        break;
      default:
        p.fd = s->descriptor;  // only to find a descriptor closed under it
        p.events = 0;
        break;
    }
    polledState[n] = s->state;
    entry[n++] = static_cast<int16_t>(k);
  }
  trimTop();
  // When the main loop's wait found every one of them quiet, nothing changed
  // (a socket that waits for nothing is looked at with the others). Nor when
  // all it found on a connection was input that its owner has read since:
  // what came after that ends the next wait.
  bool changed = false;
  for (int j = 0; j < n && !changed; ++j) {
    if (fds[j].events == 0 || !PLAT_LoopMayRead(fds[j].fd)) continue;
    bool took = false;
    changed = !(polledState[j] == NX_TCP_ESTABLISHED && !ConnSock[entry[j]]->receiveNotify &&
                PLAT_LoopFound(fds[j].fd, &took) == POLLIN && took);
  }
  if (n == 0 || !changed || ::poll(fds, static_cast<nfds_t>(n), 0) < 0) return;
  for (int j = 0; j < n; ++j) {
    int k = entry[j];
    NxTcpSocket* s = ConnSock[k];
    if (!s || fds[j].fd < 0) continue;
    // A hook earlier in this walk may have changed the record: next pass.
    if (s->state != polledState[j]) continue;
    short ev = fds[j].revents;
    if ((ev & POLLNVAL) && fds[j].fd == s->descriptor) {
      ConnSock[k] = nullptr;
      continue;
    }
    switch (s->state) {
      case NX_TCP_SYN_SENT: {
        if (!(ev & (POLLOUT | POLLERR | POLLHUP))) break;
        int err = 0;
        socklen_t l = sizeof err;
        struct sockaddr_in a;
        socklen_t al = sizeof a;
        if (::getsockopt(s->descriptor, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err == 0 &&
            ::getpeername(s->descriptor, reinterpret_cast<struct sockaddr*>(&a), &al) == 0) {
          s->state = NX_TCP_ESTABLISHED;
          s->maxSegment = readMss(s->descriptor);
        } else if (ev & (POLLERR | POLLHUP)) {
          s->connectFailed = 1;  // refused or unreachable: nothing more comes on it
        }
        break;
      }
      case NX_TCP_ESTABLISHED: {
        int fd = connDescriptor(s);
        if (fd != fds[j].fd) break;
        if (s->receiveNotify && (ev & POLLIN)) {
          int waiting = 0;
          if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
            s->dataPending = 1;
            s->receiveNotify(s);
            break;
          }
        }
        if (s->tail && (ev & POLLOUT)) flushTail(s);
        if (ev & POLLOUT) {
          s->writable = 1;
          s->windowStatus = 0;
        } else {
          s->writable = 0;
          s->windowStatus = 2;
        }
        if (ev & (POLLRDHUP | POLLHUP | POLLNVAL)) {
          // What the peer sent before it closed is taken first: the hang-up
          // counts once nothing is left to read.
          int waiting = 0;
          if (!(ev & (POLLERR | POLLNVAL)) &&
              (s->ownerHeld || (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0)))
            break;
          s->state = NX_TCP_CLOSE_WAIT;
          if (s->disconnectNotify) s->disconnectNotify(s);
        }
        break;
      }
      case NX_TCP_CLOSE_WAIT: {
        if (connDescriptor(s) != fds[j].fd || !(fds[j].events & POLLOUT)) break;
        if (ev & (POLLERR | POLLHUP)) {
          dropTail(s);  // gone both ways: the owner's next send fails
          s->writable = 1;
          break;
        }
        if (s->tail && (ev & POLLOUT)) flushTail(s);
        s->writable = (ev & POLLOUT) ? 1 : 0;
        break;
      }
      case NX_TCP_LISTEN_STATE:
        if (ev & POLLIN) {
          s->peerPort = 1;
          if (s->listenNotify) s->listenNotify(s, s->localPort);
        }
        break;
      default:
        break;
    }
  }
}

// ---- IP interfaces ---------------------------------------------------------------

namespace {
uint32_t g_linkNoted;  // FrtTicks when a link came up (one for all interfaces)
}

unsigned _nx_system_initialize() {
  PortDisable("eth1");
  return NX_SUCCESS;
}

void PortDisable(const char* name) {
  PLAT_NetIfDelAddr(name);
  PLAT_NetIfSetAddr(name, 0);
  PLAT_NetIfSetMask(name, 0);
  int flags = 0;
  if (PLAT_NetIfFlags(name, &flags) == 0) PLAT_NetIfSetFlags(name, flags & ~PLAT_IF_UP);
}

unsigned _nx_ip_create(NxIpInstance* ip, const char* name, uint32_t address, uint32_t mask,
                       NxPacketPool* pool) {
  std::memset(ip, 0, sizeof *ip);
  std::snprintf(ip->name, sizeof ip->name, "%s", name);
  ip->ipAddress = address;
  ip->subnetMask = mask;
  ip->network = address & mask;
  ip->packetPool = pool;
  ip->created = 1;
  ip->icmpDescriptor = -1;
  if (!std::strcmp(name, "mlan0")) {
    ip->interfaceIndex = 2;
    return NX_SUCCESS;
  }
  if (!std::strcmp(name, "uap0")) {
    ip->interfaceIndex = 3;
    return NX_SUCCESS;
  }
  ip->interfaceIndex = std::strlen(name) > 3 ? static_cast<uint32_t>(name[3] - '0') & 3 : 0;
  ip->ipAddress = 0;
  ip->subnetMask = 0;
  return _nx_ip_address_set(ip, address, mask);
}

bool NX_AddressSettable(uint32_t address, uint32_t mask) {
  const bool multicast = (address & 0xF0000000u) == 0xE0000000u;
  const bool contiguous = (~mask & (~mask + 1)) == 0;  // ones from the top, then zeros
  return !multicast && contiguous;
}

unsigned _nx_ip_address_set(NxIpInstance* ip, uint32_t address, uint32_t mask) {
  if (address == 0) {
    if (ip->clearAddressPending) {
      ip->clearAddressPending = 0;
    } else if (ip->staticAddress) {
      ip->staticAddress = 0;
      PortDisable(ip->name);
      ip->subnetMask = mask;
      ip->ipAddress = 0;
      return NX_SUCCESS;
    }
  }
  // Settings the host refuses are refused before the address the interface
  // holds is removed: it keeps working on that one.
  if (!NX_AddressSettable(address, mask)) return NX_NOT_SUCCESSFUL;
  int flags = 0;
  if (PLAT_NetIfFlags(ip->name, &flags) != 0) return NX_NOT_SUCCESSFUL;
  uint32_t held = 0, heldMask = 0;
  if (PLAT_NetIfGetAddr(ip->name, &held, &heldMask) == 0 && held != 0) PLAT_NetIfDelAddr(ip->name);
  if (PLAT_NetIfSetAddr(ip->name, address) != 0) return NX_NOT_SUCCESSFUL;
  if (PLAT_NetIfSetMask(ip->name, mask) != 0) return NX_NOT_SUCCESSFUL;
  if (ip->gateway) _nx_ip_gateway_address_set(ip, ip->gateway);
  if (PLAT_NetIfSetFlags(ip->name, flags | PLAT_IF_UP) != 0) return NX_NOT_SUCCESSFUL;
  ip->ipAddress = address;
  ip->subnetMask = mask;
  return NX_SUCCESS;
}

unsigned _nx_ip_address_get(NxIpInstance* ip, uint32_t* address, uint32_t* mask) {
  uint32_t a, m;
  if (PLAT_NetIfGetAddr(ip->name, &a, &m) != 0) return NX_NOT_SUCCESSFUL;
  ip->ipAddress = a;
  ip->subnetMask = m;
  if (address) *address = a;
  if (mask) *mask = m;
  return NX_SUCCESS;
}

unsigned _nx_ip_gateway_address_set(NxIpInstance* ip, uint32_t gateway) {
  // One default route on the interface: the routes through its previous
  // gateway go as well, and every copy through this one (the host keeps a
  // route added while the link was down apart from one added while it was
  // up). A route left through the old gateway kept the traffic.
  auto drop = [ip](uint32_t through) {
    for (int n = 0; through && n < 8 && PLAT_NetRouteDefault(ip->name, through, 0) == 0; ++n) {
    }
  };
  drop(gateway);
  // The route through the old gateway goes only once the host has taken the
  // new one: a gateway it refuses (the subnet's broadcast address) leaves
  // the interface its working route.
  if (gateway && PLAT_NetRouteDefault(ip->name, gateway, 1) != 0) return NX_NOT_SUCCESSFUL;
  if (ip->gateway != gateway) drop(ip->gateway);
  ip->gateway = gateway;
  return NX_SUCCESS;
}

unsigned _nx_ip_driver_direct_command(NxIpInstance* ip, uint32_t command, uint32_t* result) {
  uint32_t out = 0;
  if (ip->ipAddress != 0) {
    int flags = 0;
    if (PLAT_NetIfFlags(ip->name, &flags) == 0 && (flags & PLAT_IF_RUNNING)) {
      bool query = false;
      if (!ip->linkUp) {
        g_linkNoted = FPGA_GetFrt();
        ip->linkUp = 1;
        query = true;
      } else if (g_linkNoted != 0 && FPGA_GetFrt() - g_linkNoted > 100000u) {
        g_linkNoted = 0;
        query = true;
      }
      if (query) {
        int speed = 0, duplex = 0;
        if (PLAT_NetIfLink(ip->name, &speed, &duplex) == 0)
          ip->linkMode = (speed == 100 ? 1u : speed == 1000 ? 2u : 0u) | (duplex ? 0x100u : 0u);
      }
    } else {
      ip->linkUp = 0;
    }
    switch (command) {
      case NX_LINK_GET_SPEED: out = ip->linkMode & 0xFF; break;
      case NX_LINK_GET_DUPLEX_TYPE: out = (ip->linkMode & 0x100) ? 1 : 0; break;
      case NX_LINK_GET_RX_COUNT: out = ip->linkUp ? ip->rxCount : 0; break;
      case NX_LINK_GET_TX_COUNT: out = ip->linkUp ? ip->txCount : 0; break;
      default: break;
    }
  }
  if (result) *result = out;
  return NX_SUCCESS;
}

unsigned _nx_arp_enable(NxIpInstance*) { return NX_SUCCESS; }
unsigned _nx_igmp_enable(NxIpInstance*) { return NX_SUCCESS; }
unsigned _nx_udp_enable(NxIpInstance*) { return NX_SUCCESS; }
unsigned _nx_tcp_enable(NxIpInstance*) { return NX_SUCCESS; }

unsigned _nx_igmp_multicast_join(NxIpInstance* ip, uint32_t group, NxUdpSocket* s) {
  if (!s || s->descriptor < 0) return NX_NOT_SUCCESSFUL;
  struct ip_mreq m;
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(ip->ipAddress);
  ::setsockopt(s->descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  if (ip->multicastCount < NX_MULTICAST_MAX) ip->multicastGroups[ip->multicastCount++] = group;
  return NX_SUCCESS;
}

unsigned _nx_igmp_multicast_leave(NxIpInstance* ip, uint32_t group, NxUdpSocket* s) {
  if (!s || s->descriptor < 0) return NX_NOT_SUCCESSFUL;
  struct ip_mreq m;
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(ip->ipAddress);
  return ::setsockopt(s->descriptor, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) == 0 ? NX_SUCCESS
                                                                                        : NX_NOT_SUCCESSFUL;
}

unsigned _nx_arp_dynamic_entry_set(NxIpInstance* ip, uint32_t address, uint32_t macHigh, uint32_t macLow) {
  uint8_t mac[6] = {static_cast<uint8_t>(macHigh >> 8), static_cast<uint8_t>(macHigh),
                    static_cast<uint8_t>(macLow >> 24), static_cast<uint8_t>(macLow >> 16),
                    static_cast<uint8_t>(macLow >> 8),  static_cast<uint8_t>(macLow)};
  return PLAT_NetArpSet(ip->name, address, mac) == 0 ? NX_SUCCESS : NX_NOT_SUCCESSFUL;
}

void NX_RegisterSocket(NxTcpSocket* s) { registerSocket(s); }

void NX_Reset() {
  for (ParkedListener& e : g_parked) {
    if (e.fd >= 0) closeWatched(e.fd);
    e.fd = -1;
  }
  for (NxTcpSocket*& e : ConnSock) e = nullptr;
  g_connTop = 0;
  for (NxIpInstance& ip : Enet_IpInstance) {
    if (ip.icmpDescriptor > 0) ::close(ip.icmpDescriptor);
    std::memset(&ip, 0, sizeof ip);
    ip.icmpDescriptor = -1;
  }
  std::memset(&EnetPacketPoolCtrl, 0, sizeof EnetPacketPoolCtrl);
  g_linkNoted = 0;
}
