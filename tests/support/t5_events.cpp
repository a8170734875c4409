/*
 * Builds and parses T5 event frames and carries them over non-blocking loopback TCP connections. A
 * test gets a Socket, which owns its descriptor, either from Connect() or from a Listener.
 * Received bytes gather in the socket's pending buffer: frame() cuts one frame off its front by
 * the length field, and drain() hands over whatever is there. With a pump, the waits are counted
 * tries that look at the socket, run the pump so the side under test can advance, and then pause
 * briefly.
 */
#include "support/t5_events.h"

#include "support/sock_wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace t5ev {

namespace {
void be16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void be32(std::vector<uint8_t>& b, uint32_t v) {
  be16(b, static_cast<uint16_t>(v >> 16));
  be16(b, static_cast<uint16_t>(v));
}
uint32_t getBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
// At most 5 ms, so the default 200 tries on a silent connection last about a second, plus the time
// spent in the pump.
void shortWait(int fd) {
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 5);
}
}  // namespace

// The event count and each data size are stored in one byte, so neither may exceed 255.
std::vector<uint8_t> Frame(const std::vector<Event>& events) {
  std::vector<uint8_t> f = {'T', '5', 0, 0, 18, static_cast<uint8_t>(events.size())};
  for (const Event& e : events) {
    f.push_back(e.kind);
    f.push_back(e.sub);
    f.push_back(static_cast<uint8_t>(e.data.size()));
    f.push_back(e.client);
    be32(f, e.date);
    be32(f, e.time);
    f.insert(f.end(), e.data.begin(), e.data.end());
  }
  // The length leaves out the four bytes up to and including itself: one event with 3 data bytes
  // gives 2 + 12 + 3 = 17 in a frame of 21.
  uint16_t n = static_cast<uint16_t>(f.size() - 4);
  f[2] = static_cast<uint8_t>(n >> 8);
  f[3] = static_cast<uint8_t>(n);
  return f;
}

// Checks the length field against the real size first, then walks the events with a bounds check
// before each read. On false, `events` may still hold those parsed before the error.
bool Parse(const std::vector<uint8_t>& f, std::vector<Event>* events) {
  events->clear();
  if (f.size() < 6 || f[0] != 'T' || f[1] != '5' || f[4] != 18) return false;
  if (size_t(f[2] << 8 | f[3]) + 4 != f.size()) return false;
  size_t pos = 6;
  for (unsigned i = 0; i < f[5]; ++i) {
    if (pos + 12 > f.size()) return false;
    Event e;
    e.kind = f[pos];
    e.sub = f[pos + 1];
    size_t n = f[pos + 2];
    e.client = f[pos + 3];
    e.date = getBe32(&f[pos + 4]);
    e.time = getBe32(&f[pos + 8]);
    if (pos + 12 + n > f.size()) return false;
    e.data.assign(f.begin() + static_cast<long>(pos + 12), f.begin() + static_cast<long>(pos + 12 + n));
    events->push_back(e);
    pos += 12 + n;
  }
  // Bytes left over after the counted events make the frame malformed.
  return pos == f.size();
}

std::vector<uint8_t> Ack(uint8_t prefs, uint32_t key, int64_t maxFrame) {
  // Kind, flags and the 4-byte key make 6; the optional maximum adds 4.
  std::vector<uint8_t> a = {'T', '5', 0, static_cast<uint8_t>(maxFrame < 0 ? 6 : 10), 18, prefs};
  be32(a, key);
  if (maxFrame >= 0) be32(a, static_cast<uint32_t>(maxFrame));
  return a;
}

std::vector<uint8_t> StaticData(uint16_t number, uint8_t type, uint16_t index, const std::vector<uint8_t>& valueBE) {
  std::vector<uint8_t> d;
  be16(d, number);
  d.push_back(type);
  be16(d, index);
  d.insert(d.end(), valueBE.begin(), valueBE.end());
  return d;
}

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test, moving a socket onto itself would close its own descriptor.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
    // Bytes of the connection given up must not be read as the start of a frame from the new one.
    pending_.clear();
  }
  return *this;
}

// Resetting fd_ makes a second call, or the destructor after it, do nothing. Bytes already
// received stay available to drain().
void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Socket::send(const std::vector<uint8_t>& bytes) const {
  size_t done = 0;
  // A full send buffer uses up a try without a pause, so a peer that does not read ends this with
  // false.
  for (int tries = 0; fd_ >= 0 && done < bytes.size() && tries < 200; ++tries) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno != EAGAIN) return false;
  }
  return done == bytes.size();
}

// Returns what frame() left over first, then what the socket holds now.
std::vector<uint8_t> Socket::drain() {
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = fd_ >= 0 ? ::recv(fd_, buf, sizeof buf, 0) : -1;
    if (n <= 0) break;
    pending_.insert(pending_.end(), buf, buf + n);
  }
  std::vector<uint8_t> out;
  out.swap(pending_);
  return out;
}

bool Socket::frame(const Pump& pump, std::vector<uint8_t>* out, int tries) {
  for (int t = 0; t < tries && fd_ >= 0; ++t) {
    uint8_t buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) pending_.insert(pending_.end(), buf, buf + n);
    if (pending_.size() >= 4) {
      // A length field of 17 means 21 bytes; until that many are pending the loop goes on reading.
      size_t len = size_t(pending_[2] << 8 | pending_[3]) + 4;
      if (pending_.size() >= len) {
        out->assign(pending_.begin(), pending_.begin() + static_cast<long>(len));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(len));
        return true;
      }
    }
    // Tested only after the buffer, so a complete frame received before the peer closed is still
    // returned.
    if (n == 0) return false;
    // A pump means the caller drives the other side itself, so the wait must stay short for the
    // pump to run again.
    if (pump) {
      pump();
      shortWait(fd_);
    } else if (!sockwait::Ready(fd_, POLLIN)) {
      return false;  // the peer in another process stayed silent past the bound of a hung one
    }
  }
  return false;
}

bool Socket::closedByPeer(const Pump& pump, int tries) {
  for (int t = 0; t < tries && fd_ >= 0; ++t) {
    uint8_t buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    // Data that comes before the close is thrown away, and each such read uses up a try.
    if (n > 0) continue;
    if (pump) pump();
    shortWait(fd_);
  }
  return false;
}

Socket Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return Socket();
  }
  // Only set now, so that connect() above blocks until the connection stands or is refused.
  nonBlocking(fd);
  return Socket(fd);
}

// On failure fd_ stays -1 and port() 0, and accept() then returns a closed socket at once.
Listener::Listener(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  nonBlocking(fd_);
  // Read back from the kernel, which picks the number when port 0 was asked for.
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Socket Listener::accept(const Pump& pump, int tries) {
  for (int t = 0; t < tries && fd_ >= 0; ++t) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) {
      // On Linux an accepted socket does not inherit the listener's non-blocking mode.
      nonBlocking(c);
      return Socket(c);
    }
    if (pump) pump();
    shortWait(fd_);
  }
  return Socket();
}

}  // namespace t5ev
