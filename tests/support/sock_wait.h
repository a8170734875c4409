// Waits of tests on the sockets their far ends answer on: the IPv4 sockets
// of the network namespace as the kernel lists them (with this process's
// descriptor for its own, the code under test's included), and poll() with
// a bound that only ends a hung test.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace sockwait {

// A peer silent this long has hung; never a measure of speed.
constexpr int kBoundMs = 30000;
// Looks at the kernel's socket tables before a server counts as hung.
constexpr int kBoundLooks = 300000;

// The kernel's TCP states the tests look for.
constexpr int kEstablished = 1, kConnecting = 2, kListening = 10;

struct Sock {
  bool udp = false;
  uint16_t local = 0, remote = 0;  // ports
  int state = 0;                   // the kernel's state number
  int fd = -1;                     // this process's descriptor; -1 for another process's socket
  uint32_t rxQueue = 0;            // bytes received and not yet read (listening: connections not accepted)
  uint32_t txQueue = 0;            // bytes sent and not yet acknowledged by the other end
  bool open = false;               // a descriptor of some process holds it (an accepted connection)
};

// Every IPv4 TCP and UDP socket of the calling thread's network namespace.
std::vector<Sock> Sockets();
// The descriptors process `pid` holds of IPv4 TCP sockets whose local port
// is one of `ports` (listening, or connected to a client).
int ProcessPortSockets(int pid, std::initializer_list<uint16_t> ports);
// This process's TCP socket connected or connecting to `port`.
std::optional<Sock> ClientTo(uint16_t port);
// This process's sockets (TCP or UDP) bound to local `port`.
std::vector<Sock> BoundTo(uint16_t port, bool udp = false);
// A socket of any process listens on TCP `port`.
bool Listening(uint16_t port);
// The server's end of the connection that this process's descriptor `fd`
// opened to TCP `port` (on loopback), once the server has accepted it.
std::optional<Sock> ServerEnd(int fd, uint16_t port);
// Waits until the server has accepted the connection of `fd` and read every
// byte sent on it so far; false after the bound.
bool ServerRead(int fd, uint16_t port);
// Waits until nothing is in flight on the loopback connection of `fd` to
// `port`, either way: what one end sent is acknowledged or has reached the
// other end's receive queue (on a busy machine a segment can wait for the
// kernel's deferred work after send() has returned). Whole small messages
// only: a message counts as arrived once any of it has. False after the bound.
bool Settled(int fd, uint16_t port);

// poll() until one of `fds` is ready; false after `ms`.
bool Ready(std::vector<pollfd> fds, int ms = kBoundMs);
bool Ready(int fd, short events, int ms = kBoundMs);

// A TCP connection to `port` on loopback, each write its own segment
// (TCP_NODELAY), with the given receive buffer when above 0 (a small one
// makes what the client leaves unread back up into the server); -1 when it
// is refused.
int ConnectLoopback(uint16_t port, int receiveBuffer = 0);
// A TCP socket listening on `port` on loopback (SO_REUSEADDR, the socket
// type flags given, e.g. SOCK_CLOEXEC or SOCK_NONBLOCK); -1 when the port
// cannot be had.
int ListenLoopback(uint16_t port, int backlog, int flags = SOCK_CLOEXEC);
// The same on the IPv4 address `ip` (host order).
int Listen(uint32_t ip, uint16_t port, int backlog, int flags = SOCK_CLOEXEC);
// Sends all of `bytes` in one call; false when the connection took less.
bool SendAll(int fd, const std::vector<uint8_t>& bytes);
// Whether the peer has closed the connection by now, without waiting (what
// it sent before is read away).
bool ClosedNow(int fd);
// Exactly n bytes, within the bound of a hung peer; nothing when the
// connection ends or stays silent before.
std::optional<std::vector<uint8_t>> ReadExactly(int fd, size_t n);

// Waits until interface `name` is up with its transmit queue attached. The
// kernel activates a device in its link watch, which can run well after
// "ip link set up" on a busy machine; frames sent before that are dropped.
bool LinkActive(const char* name);

// How a client leaves a server: close, reset (linger 0), half-close (its
// sending side shut, the descriptor kept), or silence (it stays connected
// and sends nothing more; the caller keeps the descriptor).
enum class Leave { Close, Reset, HalfClose, Silence };
inline const char* const kLeaveNames[] = {"close", "reset", "half-close", "silence"};
void LeaveBy(int fd, Leave how);

}  // namespace sockwait
