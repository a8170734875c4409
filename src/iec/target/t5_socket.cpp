// Non-blocking BSD sockets of the IEC runtime.
#include "iec/target/t5_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The accept, connect and create paths run this before they hand a socket out, so that no later
// call on it can stall the runtime's cycle.
bool nonBlocking(int fd) {
  int on = 1;
  return ::ioctl(fd, FIONBIO, &on) == 0;
}

// Results are ignored on purpose of use: a connection without these options still works.
// Keep-alive finds a peer that vanished silently, and no-delay sends small telegrams at once.
void tcpOptions(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Plain close of a socket that never carried a connection.
void drop(T5Socket* s) {
  if (*s > 0) ::close(*s);
  *s = T5_INVSOCKET;
}

bool parseAddress(const char* ip, in_addr* out) {
  if (!ip) return false;
  return ::inet_pton(AF_INET, ip, out) == 1;
}

// Any failure closes the socket, leaves T5_INVSOCKET in *s and returns 1, so the caller has
// nothing to clean up.
int listenOn(uint16_t port, int backlog, const char* ip, T5Socket* s) {
  *s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*s < 0) {
    *s = T5_INVSOCKET;
    return 1;
  }
  // Lets the port be bound again after a restart while old connections on it still sit in
  // TIME_WAIT.
  int on = 1;
  ::setsockopt(*s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // A null ip keeps INADDR_ANY. The socket is made non-blocking before it listens, so an accept
  // without a waiting client returns at once.
  if ((ip && !parseAddress(ip, &a.sin_addr)) || !nonBlocking(*s) ||
      ::bind(*s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(*s, backlog) != 0) {
    drop(s);
    return 1;
  }
  return 0;
}

int udpOn(uint16_t port, const char* ip, T5Socket* s) {
  *s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (*s < 0) {
    *s = T5_INVSOCKET;
    return 1;
  }
  if (!nonBlocking(*s)) {
    drop(s);
    return 1;
  }
  // With neither port nor address the socket stays unbound and the system picks a port at the
  // first send. An address with port 0 is still bound.
  if (port || ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if ((ip && !parseAddress(ip, &a.sin_addr)) || ::bind(*s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      drop(s);
      return 1;
    }
  }
  return 0;
}

// Writable within no time: 1, 0 not yet, -1 error or failed connection.
int writable(int fd) {
  if (fd < 0) return -1;
  // The zero timeout makes this a pure state query.
  pollfd p{fd, POLLOUT, 0};
  int r = ::poll(&p, 1, 0);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  // A refused connect can report POLLOUT together with POLLERR, so the error bits are tested
  // before writability counts as success.
  if (p.revents & (POLLNVAL | POLLERR)) return -1;
  if ((p.revents & POLLHUP) && !(p.revents & POLLOUT)) return -1;
  return (p.revents & POLLOUT) ? 1 : 0;
}

}  // namespace

int T5Socket_Initialize(void*) { return 0; }
void T5Socket_Terminate() {}

int T5Socket_CreateListeningSocket(uint16_t port, int backlog, T5Socket* s, void*) {
  return listenOn(port, backlog, nullptr, s);
}

int T5Socket_CreateListeningSocketOn(uint16_t port, int backlog, const char* ip, T5Socket* s) {
  if (!ip) {
    *s = T5_INVSOCKET;
    return 1;
  }
  return listenOn(port, backlog, ip, s);
}

T5Socket T5Socket_Accept(T5Socket listener, void*) {
  if (listener < 0) return T5_INVSOCKET;
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return T5_INVSOCKET;
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is set
  // again here.
  if (!nonBlocking(fd)) {
    ::close(fd);
    return T5_INVSOCKET;
  }
  tcpOptions(fd);
  return fd;
}

int T5Socket_CreateConnectedSocket(const char* ip, uint16_t port, T5Socket* s, uint8_t* pending) {
  *pending = 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  *s = T5_INVSOCKET;
  if (!parseAddress(ip, &a.sin_addr)) return 1;
  *s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*s < 0) {
    *s = T5_INVSOCKET;
    return 1;
  }
  if (!nonBlocking(*s)) {
    drop(s);
    return 1;
  }
  tcpOptions(*s);
  // A non-blocking connect usually ends in EINPROGRESS. The caller then polls
  // T5Socket_CheckPendingConnect until it returns 0 or sets *failed.
  if (::connect(*s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
  if (errno == EINPROGRESS) {
    *pending = 1;
    return 0;
  }
  drop(s);
  return 1;
}

int T5Socket_CheckPendingConnect(T5Socket s, uint8_t* failed) {
  int r = writable(s);
  *failed = r < 0 ? 1 : 0;
  return r == 1 ? 0 : 1;
}

uint16_t T5Socket_Send(T5Socket s, uint16_t n, const void* data, uint8_t* failed) {
  *failed = 0;
  if (s < 0) {
    *failed = 1;
    return 0;
  }
  // A connect in progress and a full send buffer look alike here: nothing is sent, *failed stays 0
  // and the caller tries again later.
  if (T5Socket_CheckPendingConnect(s, failed) != 0) return 0;
  if (n == 0) return 0;
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
  // the process. The count can be below n, and the caller sends the rest.
  ssize_t r = ::send(s, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (r < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    *failed = 1;
    return 0;
  }
  return static_cast<uint16_t>(r);
}

uint16_t T5Socket_Receive(T5Socket s, uint16_t n, void* buf, uint8_t* failed) {
  *failed = 0;
  if (s < 0) {
    *failed = 1;
    return 0;
  }
  // Must come before recv: a zero-byte read returns 0, which the code below takes for a closed
  // peer.
  if (n == 0) return 0;
  // Without waiting: nothing ready reads as EAGAIN, a closed peer as 0.
  ssize_t got = ::recv(s, buf, n, MSG_DONTWAIT);
  if (got == 0) {
    *failed = 1;
    return 0;
  }
  if (got < 0) {
    if (errno == EBADF || errno == ENOTSOCK) *failed = 1;
    return 0;  // nothing ready; a reset peer reads as closed on the next pass
  }
  return static_cast<uint16_t>(got);
}

int T5Socket_PeerGone(T5Socket s) {
  if (s < 0) return 1;
  uint8_t b;
  // MSG_PEEK leaves the byte queued, so the next T5Socket_Receive still gets it.
  ssize_t got = ::recv(s, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0) return 1;
  if (got > 0) return 0;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : 1;
}

void T5Socket_CloseSocket(T5Socket s) {
  if (s <= 0) return;
  // Linger on with time 0 makes close reset the connection: unsent data is dropped and no
  // TIME_WAIT keeps the port busy.
  linger l{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(s);
}

int T5Socket_UdpCreate(uint16_t port, T5Socket* s) { return udpOn(port, nullptr, s); }

int T5Socket_UdpCreateOn(uint16_t port, const char* ip, T5Socket* s) {
  if (!ip) {
    *s = T5_INVSOCKET;
    return 1;
  }
  return udpOn(port, ip, s);
}

int T5Socket_AcceptBroadcast(T5Socket s) {
  int on = 1;
  return s >= 0 && ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 ? 0 : 1;
}

void T5Socket_UdpAddrMake(void* addr16, const char* text, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  char host[64] = {};
  if (text) {
    size_t len = std::strlen(text);
    const char* colon = len < sizeof host ? std::strchr(text, ':') : nullptr;
    size_t hostLen = colon ? static_cast<size_t>(colon - text) : len;
    if (hostLen >= sizeof host) hostLen = sizeof host - 1;
    std::memcpy(host, text, hostLen);
    if (colon) port = static_cast<uint16_t>(std::strtoul(colon + 1, nullptr, 10));
    parseAddress(host, &a.sin_addr);
  }
  a.sin_port = htons(port);
  std::memcpy(addr16, &a, T5_ADDR_SIZE);
}

int T5Socket_UdpSendTo(T5Socket s, const void* addr16, const void* data, uint16_t n) {
  if (s < 0) return 1;
  sockaddr_in a;
  std::memcpy(&a, addr16, sizeof a);
  ssize_t r = ::sendto(s, data, n, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return r == static_cast<ssize_t>(n) ? 0 : 1;
}

// A datagram longer than size is cut to size and its rest is lost. An empty datagram returns 0,
// just as when none waits.
uint16_t T5Socket_UdpRecvFrom(T5Socket s, void* buf, uint16_t size, void* addr16) {
  if (s < 0) return 0;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ssize_t r = ::recvfrom(s, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &len);
  if (r <= 0) return 0;
  if (addr16) std::memcpy(addr16, &a, T5_ADDR_SIZE);
  return static_cast<uint16_t>(r);
}
