// Sockets of the namespace from the kernel's tables, and bounded waits on them.
#include "support/sock_wait.h"

#include <thread>

#include <dirent.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace sockwait {

// Works in two steps: the socket inodes behind the process's descriptors are gathered from its fd
// directory, then rows of its TCP table are counted when both the local port and the inode match.
// Counting goes by inode, so two descriptors of one socket count once. If the fd directory cannot
// be opened the set stays empty and the result is 0.
int ProcessPortSockets(int pid, std::initializer_list<uint16_t> ports) {
  std::set<std::string> mine;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      char link[64] = {};
      // The link reads like "socket:[12345]", 14 characters: the digits start at offset 8 and 14 -
      // 9 = 5 of them are kept, without the bracket. The zeroed buffer, read one byte short, keeps
      // the text terminated.
      if (::readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1) > 8 &&
          std::strncmp(link, "socket:[", 8) == 0)
        mine.insert(std::string(link + 8, std::strlen(link) - 9));
    }
    ::closedir(d);
  }
  int n = 0;
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  // The heading has to go first: its second word is no hex number, and std::stoul would throw on
  // it.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // The address column is hex, "0100007F:1F90" for port 8080.
    const unsigned port = static_cast<unsigned>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    for (uint16_t p : ports)
      if (port == p && mine.count(inode)) ++n;
  }
  return n;
}

namespace {

// Socket inode -> this process's descriptor.
std::map<unsigned long, int> OwnInodes() {
  std::map<unsigned long, int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char link[64];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    // readlink() does not terminate what it writes, and sscanf below needs a string.
    link[n] = 0;
    unsigned long inode = 0;
    // Links to files and pipes fail the pattern and are left out. If two descriptors share a
    // socket, the one listed later is kept.
    if (std::sscanf(link, "socket:[%lu]", &inode) == 1) out[inode] = std::atoi(e->d_name);
  }
  ::closedir(d);
  return out;
}

// Appends to `out`, so the TCP and UDP tables can be read one after the other into one list. A
// table that cannot be opened adds nothing, and a row that does not give all six values is
// skipped.
void ReadTable(const char* path, bool udp, const std::map<unsigned long, int>& own, std::vector<Sock>& out) {
  FILE* f = std::fopen(path, "r");
  if (!f) return;
  char line[512];
  if (!std::fgets(line, sizeof line, f)) {  // the heading
    std::fclose(f);
    return;
  }
  while (std::fgets(line, sizeof line, f)) {
    unsigned local = 0, remote = 0, state = 0, tx = 0, rx = 0;
    unsigned long inode = 0;
    // sl local:port remote:port st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line, " %*d: %*x:%x %*x:%x %x %x:%x %*x:%*x %*x %*u %*d %lu", &local, &remote, &state, &tx,
                    &rx, &inode) != 6)
      continue;
    Sock s;
    s.udp = udp;
    s.local = static_cast<uint16_t>(local);
    s.remote = static_cast<uint16_t>(remote);
    s.state = static_cast<int>(state);
    s.rxQueue = rx;
    s.txQueue = tx;
    // The kernel lists inode 0 for a socket that no descriptor holds, such as a connection still
    // waiting to be accepted. ServerEnd() relies on this.
    s.open = inode != 0;
    auto it = own.find(inode);
    if (inode != 0 && it != own.end()) s.fd = it->second;
    out.push_back(s);
  }
  std::fclose(f);
}

}  // namespace

std::vector<Sock> Sockets() {
  // Taken before the tables are read, so a socket that another thread opens in between is listed
  // with fd -1.
  std::map<unsigned long, int> own = OwnInodes();
  std::vector<Sock> out;
  // A thread can be in a network namespace of its own; /proc/self would show the main thread's.
  ReadTable("/proc/thread-self/net/tcp", false, own, out);
  ReadTable("/proc/thread-self/net/udp", true, own, out);
  return out;
}

// The state test passes over connections that are already closing. With several matches the first
// in the kernel's table wins.
std::optional<Sock> ClientTo(uint16_t port) {
  for (const Sock& s : Sockets())
    if (!s.udp && s.fd >= 0 && s.remote == port && (s.state == kEstablished || s.state == kConnecting)) return s;
  return std::nullopt;
}

// For TCP this also returns accepted connections, since they share the listener's local port.
std::vector<Sock> BoundTo(uint16_t port, bool udp) {
  std::vector<Sock> out;
  for (const Sock& s : Sockets())
    if (s.udp == udp && s.fd >= 0 && s.local == port) out.push_back(s);
  return out;
}

bool Listening(uint16_t port) {
  for (const Sock& s : Sockets())
    if (!s.udp && s.local == port && s.state == kListening) return true;
  return false;
}

// The server's row is the client's with the ports swapped: for a client on port 40000 connected to
// 502, it has local 502 and remote 40000. Because fd must be negative, only a server in another
// process is found.
std::optional<Sock> ServerEnd(int fd, uint16_t port) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) return std::nullopt;
  const uint16_t mine = ntohs(a.sin_port);
  for (const Sock& s : Sockets())
    if (!s.udp && s.local == port && s.remote == mine && s.open && s.fd < 0) return s;
  return std::nullopt;
}

bool ServerRead(int fd, uint16_t port) {
  // The kernel's tables change without a notice to wait on: looked at
  // between yields, bounded against a hung server.
  for (int looks = 0; looks < kBoundLooks; ++looks) {
    // No result means not accepted yet, which keeps the loop going just as unread bytes do.
    std::optional<Sock> s = ServerEnd(fd, port);
    if (s && s->rxQueue == 0) return true;
    std::this_thread::yield();
  }
  return false;
}

// Finds both rows of the connection in one listing per look, then judges the two directions
// separately. Unlike ServerRead(), it does not need the receiver to have read anything.
bool Settled(int fd, uint16_t port) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) return false;
  const uint16_t mine = ntohs(a.sin_port);
  // Looked at like ServerRead; nearly always settled at once.
  for (int looks = 0; looks < kBoundLooks; ++looks) {
    std::optional<Sock> near, far;
    for (const Sock& s : Sockets()) {
      if (s.udp) continue;
      if (s.local == mine && s.remote == port && s.fd == fd) near = s;
      // The far end may belong to this process or another, so its descriptor is not checked.
      if (s.local == port && s.remote == mine) far = s;
    }
    if (!near || near->state != kEstablished) return true;  // closed: nothing more comes
    // With 12 bytes sent, txQueue is 12 until they are acknowledged. They count as arrived earlier
    // if the far end's rxQueue is already above 0.
    bool out = near->txQueue == 0 || (far && far->rxQueue > 0);
    // A far end that is no longer listed has nothing left to deliver.
    bool back = !far || far->txQueue == 0 || near->rxQueue > 0;
    if (out && back) return true;
    std::this_thread::yield();
  }
  return false;
}

// Takes the vector by value because poll() writes its results into it. A hang-up or error also
// counts as ready, so callers learn of a closed peer from their next read.
bool Ready(std::vector<pollfd> fds, int ms) {
  if (fds.empty()) return false;
  for (;;) {
    int n = ::poll(fds.data(), fds.size(), ms);
    if (n > 0) return true;
    // A signal restarts the wait with the full `ms`; other errors end it like a timeout.
    if (n == 0 || errno != EINTR) return false;
  }
}

bool Ready(int fd, short events, int ms) { return Ready(std::vector<pollfd>{{fd, events, 0}}, ms); }

namespace {

constexpr int kOperUp = 6;  // operational state "up" (linux/if.h clashes with net/if.h)

// Asks for the link record of interface `index` on netlink socket fd and
// reads answers until it comes: whether it is up with a queue other than
// the "noop" one a device has until it is activated.
bool AskActive(int fd, int index) {
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  // Lets the loop below tell the answer from change notifications, which arrive on the same
  // subscribed socket.
  req.h.nlmsg_seq = 1;
  req.i.ifi_family = AF_UNSPEC;
  req.i.ifi_index = index;
  if (::send(fd, &req, sizeof req, 0) < 0) return false;
  // The headers are read in place, so the buffer needs their alignment.
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
      // The kernel refuses the request this way, for instance when the interface has gone since
      // its index was looked up.
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_seq != 1) continue;  // a notification: the answer follows
      auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      if (info->ifi_index != index) continue;
      // These starting values make a missing attribute count as not active.
      int oper = -1;
      std::string qdisc;
      int left = static_cast<int>(IFLA_PAYLOAD(h));
      for (auto* a = IFLA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == IFLA_OPERSTATE) oper = *static_cast<uint8_t*>(RTA_DATA(a));
        if (a->rta_type == IFLA_QDISC) qdisc = static_cast<const char*>(RTA_DATA(a));
      }
      return oper == kOperUp && !qdisc.empty() && qdisc != "noop";
    }
  }
}

}  // namespace

bool LinkActive(const char* name) {
  // Index 0 means no such interface. The function does not wait for one to appear.
  const int index = static_cast<int>(if_nametoindex(name));
  if (index == 0) return false;
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  // Subscribed before the first look, so no change between look and wait is missed.
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_groups = RTMGRP_LINK;
  bool active = false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Each link change of the namespace wakes the wait; a few dozen at most.
    for (int looks = 0; looks < 64 && !(active = AskActive(fd, index)); ++looks)
      if (!Ready(fd, POLLIN)) break;
  }
  ::close(fd);
  return active;
}

// Reads until the queue is empty, because the end of the stream only shows after the data before
// it. Running out of data, or an error other than a reset, gives false.
bool ClosedNow(int fd) {
  uint8_t b[256];
  for (;;) {
    ssize_t k = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (k == 0 || (k < 0 && errno == ECONNRESET)) return true;
    if (k < 0) return false;
  }
}

int ConnectLoopback(uint16_t port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set before the connection, so that the window offered follows it.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ListenLoopback(uint16_t port, int backlog, int flags) { return Listen(INADDR_LOOPBACK, port, backlog, flags); }

int Listen(uint32_t ip, uint16_t port, int backlog, int flags) {
  int fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
  if (fd < 0) return -1;
  // Lets a test listen again on a port whose earlier connections are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error, and so into false, where
  // SIGPIPE would end the test program.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::optional<std::vector<uint8_t>> ReadExactly(int fd, size_t n) {
  std::vector<uint8_t> out;
  uint8_t b[4096];
  while (out.size() < n) {
    // The bound applies to each wait, not to the whole read, so a peer that trickles bytes can
    // take longer in total.
    if (!Ready(fd, POLLIN)) return std::nullopt;
    // Never asks for more than is missing, so following bytes stay in the socket for the next
    // call: for n = 5000 the requests are at most 4096 and then 904 bytes.
    ssize_t k = ::recv(fd, b, std::min(sizeof b, n - out.size()), 0);
    if (k <= 0) return std::nullopt;
    out.insert(out.end(), b, b + k);
  }
  return out;
}

void LeaveBy(int fd, Leave how) {
  switch (how) {
    case Leave::Silence: return;
    case Leave::HalfClose: ::shutdown(fd, SHUT_WR); return;
    case Leave::Reset: {
      // Lingering for zero seconds makes the close below send a reset and drop unsent data.
      struct linger l = {1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
    case Leave::Close: break;
  }
  ::close(fd);
}

}  // namespace sockwait
