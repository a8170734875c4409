// Workbench side of the IEC runtime's link for tests.
#include "support/t5_link.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/sock_wait.h"

namespace t5link {

// Plays the workbench side of the link: it builds framed requests and exchanges bytes over
// loopback TCP, a discovery datagram or a pseudo-terminal. A frame is 'T5', a big-endian length, a
// kind byte and the rest; Serial and Rtu add a CRC behind their input. With a pass function the
// server can run in this same thread, so the waiting loops call it between short polls and
// `passes` limits the rounds. Without one, the socket code mostly waits through sockwait::Ready.
uint16_t Crc16(const Bytes& b, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= b[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// Starts from all ones and has no final inversion, so empty input gives 0xFFFFFFFF. The polynomial
// is not that of the common CRC-32, so a library routine for that one cannot replace the loop.
uint32_t TransferCrc(const Bytes& b) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t x : b) {
    crc ^= x;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA000A001u : crc >> 1;
  }
  return crc;
}

Bytes Be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Text(const std::string& s, bool nul) {
  Bytes b(s.begin(), s.end());
  if (nul) b.push_back(0);
  return b;
}

Bytes Frame(uint8_t kind, const Bytes& rest) {
  // The length counts the kind byte but not the four bytes before it: 6 bytes of rest give 7.
  return Cat({{'T', '5'}, Be16(static_cast<uint16_t>(rest.size() + 1)), {kind}, rest});
}

Bytes Rc(uint8_t kind, uint16_t code) { return Cat({{'T', '5', 0, 3, kind}, Be16(code)}); }

Bytes Serial(const Bytes& frame) {
  uint16_t crc = Crc16(frame, frame.size());
  // The CRC goes high byte first here and low byte first in Rtu.
  return Cat({frame, {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)}});
}

Bytes Rtu(const Bytes& body) {
  uint16_t crc = Crc16(body, body.size());
  return Cat({body, {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)}});
}

Bytes VmRequest(uint8_t tag, uint8_t code, const Bytes& data) {
  return Frame(1, Cat({{tag, code}, Be16(static_cast<uint16_t>(data.size())), data}));
}

Bytes Words(std::initializer_list<uint16_t> words) {
  Bytes b;
  for (uint16_t w : words) {
    Bytes x = Be16(w);
    b.insert(b.end(), x.begin(), x.end());
  }
  return b;
}

bool Execute(Client& c, std::initializer_list<uint16_t> words) {
  // Words travel high byte first, unlike in the code image. Success needs a 0 in byte 6 of the
  // answer, counted from the start of the frame.
  if (!c.send(VmRequest(4, 3, Words(words)))) return false;
  auto a = c.readFrame();
  return a && a->size() >= 7 && (*a)[6] == 0;
}

int ReadInt(Client& c, uint16_t index) {
  if (!c.send(VmRequest(3, 2, Cat({{1, 10}, Be16(index)})))) return -1;
  auto a = c.readFrame();
  if (!a || a->size() < 16 || (*a)[6] != 0 || (*a)[9] != 1 || (*a)[10] != 10) return -1;
  if (((*a)[11] << 8 | (*a)[12]) != index) return -1;
  // The value is not sign-extended: an INT of -5 comes back as 65531, which keeps -1 free for
  // failure.
  return (*a)[14] << 8 | (*a)[15];
}

Client::~Client() { close(); }

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// `passes` has no effect without a pass function. A hang-up or error also ends the wait with true,
// so the caller's next socket call has to find out what happened.
bool Client::await(short events, int passes) {
  if (!pass_) return sockwait::Ready(fd_, events);
  for (int i = 0; i < passes; ++i) {
    pass_();
    pollfd p{fd_, events, 0};
    if (::poll(&p, 1, 1) == 1) return true;
  }
  return false;
}

bool Client::connect(uint16_t port, int passes) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) return false;
  if (!await(POLLOUT, passes)) return false;
  // The socket also becomes writable when a non-blocking connect has failed, so SO_ERROR decides
  // the outcome.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err) return false;
  // Let a server in this thread accept it.
  if (pass_)
    for (int k = 0; k < 5; ++k) pass_();
  return true;
}

bool Client::send(const Bytes& b) {
  size_t done = 0;
  // Continues after partial sends, and on a full buffer lets the server run to drain it. The round
  // limit ends the loop if the server stops reading; MSG_NOSIGNAL makes a closed peer an error
  // instead of a SIGPIPE.
  for (int i = 0; i < 10000 && done < b.size(); ++i) {
    ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n > 0) done += static_cast<size_t>(n);
    else if (n < 0 && errno != EAGAIN) return false;
    else if (pass_) pass_();
    else if (!sockwait::Ready(fd_, POLLOUT)) return false;
  }
  return done == b.size();
}

std::optional<Bytes> Client::read(size_t n, int passes) {
  Bytes out;
  while (out.size() < n) {
    if (!await(POLLIN, passes)) return std::nullopt;
    uint8_t buf[2048];
    // Takes no more than is still missing, so bytes of a following frame stay in the socket for
    // the next read.
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t got = ::recv(fd_, buf, want, 0);
    if (got <= 0) return std::nullopt;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

std::optional<Bytes> Client::readFrame(int passes) {
  auto head = read(4, passes);
  if (!head) return std::nullopt;
  uint16_t len = static_cast<uint16_t>((*head)[2] << 8 | (*head)[3]);
  auto body = read(len, passes);
  if (!body) return std::nullopt;
  return Cat({*head, *body});
}

bool Client::closedByPeer(int passes) {
  uint8_t b[256];
  if (!pass_) {
    // Whatever comes first is read past, until the end or a hung server.
    while (sockwait::Ready(fd_, POLLIN))
      if (::recv(fd_, b, sizeof b, 0) <= 0) return true;
    return false;
  }
  // A round drops at most one unread byte, so with 10 bytes pending the close is seen in round 11
  // at the earliest.
  for (int i = 0; i < passes; ++i) {
    pass_();
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1) == 1 && ::recv(fd_, b, 1, 0) <= 0) return true;
  }
  return false;
}

bool Client::quiet(int passes) {
  pollfd p{fd_, POLLIN, 0};
  // Here `passes` is a timeout in milliseconds. A close by the peer makes the socket readable too,
  // so it does not count as quiet.
  if (!pass_) return ::poll(&p, 1, passes) == 0;
  return !await(POLLIN, passes);
}

namespace {

// The answer comes back to this socket's own port, so the caller must keep it open until then and
// close it afterwards.
int DiscoverySocket(const std::string& datagram) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(11173);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

std::string Answer(int fd) {
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::string Discover(const std::string& datagram, const std::function<void()>& pass, int passes) {
  int fd = DiscoverySocket(datagram);
  std::string answer;
  for (int i = 0; i < passes && answer.empty(); ++i) {
    pass();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1) == 1) answer = Answer(fd);
  }
  ::close(fd);
  return answer;
}

std::string Discover(const std::string& datagram) {
  int fd = DiscoverySocket(datagram);
  std::string answer = sockwait::Ready(fd, POLLIN) ? Answer(fd) : std::string();
  ::close(fd);
  return answer;
}

Pty::Pty() {
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
  // Raw mode on both ends stops the terminal layer from echoing, translating or holding back
  // bytes. Non-blocking mode lets readAll end once nothing is left.
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  ::tcgetattr(master, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(master, TCSANOW, &t);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  ::fcntl(slave, F_SETFL, O_NONBLOCK);
}

Pty::~Pty() {
  if (master >= 0) ::close(master);
  if (slave >= 0) ::close(slave);
}

void Pty::write(const Bytes& b) const {
  // Bytes already waiting at the slave count towards the target: 3 waiting and 8 written make 11.
  // The slave must not be read during this call, or the target is missed.
  int before = 0;
  ::ioctl(slave, FIONREAD, &before);
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(master, b.data() + done, b.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN && sockwait::Ready(master, POLLOUT)) {
      continue;
    } else {
      ADD_FAILURE() << "the pseudo-terminal took " << done << " of " << b.size() << " bytes";
      return;
    }
  }
  // Written bytes reach the slave through the line discipline's worker, in
  // one or more pushes: an edge-triggered watch wakes on each push, so the
  // wait ends when all of them are there to be read.
  const int want = before + static_cast<int>(b.size());
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, slave, &ev);
  // The watch was added before this first count, so a push that arrives between count and wait
  // still wakes it.
  for (;;) {
    int waiting = 0;
    ::ioctl(slave, FIONREAD, &waiting);
    if (waiting >= want) break;
    epoll_event got{};
    int n = ::epoll_wait(ep, &got, 1, sockwait::kBoundMs);
    if (n == 0 || (n < 0 && errno != EINTR)) {
      ADD_FAILURE() << "the pseudo-terminal's slave holds " << waiting << " of " << want << " bytes";
      break;
    }
  }
  ::close(ep);
}

Bytes Pty::readAll() const {
  Bytes out;
  uint8_t buf[2048];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::optional<Bytes> Pty::read(size_t n, const std::function<void()>& pass, int passes) const {
  Bytes out;
  // If the rounds run out, the bytes taken so far are dropped, not kept for a later call.
  for (int i = 0; i < passes && out.size() < n; ++i) {
    pass();
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 1) != 1) continue;
    uint8_t buf[2048];
    ssize_t got = ::read(master, buf, n - out.size() < sizeof buf ? n - out.size() : sizeof buf);
    if (got > 0) out.insert(out.end(), buf, buf + got);
  }
  if (out.size() < n) return std::nullopt;
  return out;
}

}  // namespace t5link
