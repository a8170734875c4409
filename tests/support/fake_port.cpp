/*
 * Puts in-memory byte queues behind the controller's port-operations table and lets a protocol
 * client talk to them or to a pseudo-terminal. A FakePort enters itself in g_ports and its
 * callbacks in Vcomm_Drv, so a callback finds its queues by port number. Both transports run a
 * controller pass and move the manual clock while receive waits, so the controller can answer on
 * the caller's own thread.
 */
#include "support/fake_port.h"

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "comm/ocb.h"
#include "devices/vcomm.h"
#include "platform/platform.h"

namespace {

// An entry is valid from a FakePort's constructor to its destructor; the callbacks use it without
// a null check.
FakePort* g_ports[VCOMM_PORTS];

FakePort& at(int port) { return *g_ports[port]; }

// While txEmpty is true the bytes in tx count as sent, so they stay for the client to read.
void dropWaitingTx(FakePort& p) {
  if (!p.txEmpty) p.tx.clear();
}

int fakeOpen(int port, const uint8_t* mode) {
  // A refused mode leaves queues, settings and the open count as they were.
  if (mode[0] > 9) return 0;
  FakePort& p = at(port);
  p.rx.clear();
  dropWaitingTx(p);
  std::memcpy(p.settings, mode, 6);
  ++p.opens;
  return 1;
}
int fakeCheckRx(int port) { return at(port).rx.empty() ? 0 : 1; }
uint16_t fakeCountRx(int port) { return static_cast<uint16_t>(at(port).rx.size()); }
void fakeFlushRx(int port) {
  at(port).rx.clear();
  ++at(port).flushes;
}
uint8_t fakeGetRx(int port) {
  // Needs a byte in rx; front() on an empty queue is undefined.
  uint8_t b = at(port).rx.front();
  at(port).rx.pop_front();
  return b;
}
int fakeEmptyTx(int port) {
  FakePort& p = at(port);
  // With drainPolls at 3 the third poll reports empty; at 0 a waiting transmitter stays waiting.
  if (!p.txEmpty && p.drainPolls > 0 && --p.drainPolls == 0) p.txEmpty = true;
  return p.txEmpty ? 1 : 0;
}
void fakeFlushTx(int port) { dropWaitingTx(at(port)); }
uint8_t fakePutTx(int port, uint8_t b) {
  at(port).tx.push_back(b);
  return b;
}
int fakePutnTx(int port, const uint8_t* d, int n) {
  at(port).tx.insert(at(port).tx.end(), d, d + n);
  return n;
}

}  // namespace

FakePort::FakePort(int port) : port_(port) {
  std::memcpy(settings, dorix_mode, sizeof settings);
  g_ports[port] = this;
  VcommDrv d{};
  d.settings = settings;
  d.Open = fakeOpen;
  d.CheckRx = fakeCheckRx;
  d.CountRx = fakeCountRx;
  d.FlushRx = fakeFlushRx;
  d.GetRx = fakeGetRx;
  d.EmptyTx = fakeEmptyTx;
  d.FlushTx = fakeFlushTx;
  d.PutTx = fakePutTx;
  d.PutnTx = fakePutnTx;
  Vcomm_Drv[port] = d;
}

FakePort::~FakePort() {
  Vcomm_Drv[port_] = VcommDrv{};
  g_ports[port_] = nullptr;
}

LoopTransport::LoopTransport(FakePort& port, std::function<void()> pass, int msPerPass)
    : port_(port), pass_(std::move(pass)), msPerPass_(msPerPass) {}

bool LoopTransport::send(const uint8_t* data, size_t n) {
  port_.rx.insert(port_.rx.end(), data, data + n);
  return true;
}

int LoopTransport::receive(int timeoutMs) {
  // A timeout of 5 ms with 2 ms passes runs three passes, then gives up at 6. msPerPass_ must be
  // positive for the wait to end.
  for (int waited = 0;; waited += msPerPass_) {
    if (!port_.tx.empty()) {
      uint8_t b = port_.tx.front();
      port_.tx.pop_front();
      return b;
    }
    if (waited >= timeoutMs) return -1;
    pass_();
    PLAT_ClockAdvanceNs(static_cast<uint64_t>(msPerPass_) * 1000000u);
  }
}

void LoopTransport::run(int ms) {
  for (int t = 0; t < ms; t += msPerPass_) {
    pass_();
    PLAT_ClockAdvanceNs(static_cast<uint64_t>(msPerPass_) * 1000000u);
  }
}

int OpenPtyAt(const std::string& hostLinkPath) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char name[128];
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    if (m >= 0) close(m);
    return -1;
  }
  struct termios t;
  // Raw mode keeps the terminal from echoing or translating protocol bytes.
  if (tcgetattr(m, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(m, TCSANOW, &t);
  }
  // symlink fails on an existing path, so a leftover link goes first.
  unlink(hostLinkPath.c_str());
  if (symlink(name, hostLinkPath.c_str()) != 0) {
    close(m);
    return -1;
  }
  return m;
}

PumpTransport::PumpTransport(int fd, std::function<void()> pass) : fd_(fd), pass_(std::move(pass)) {}

PumpTransport::~PumpTransport() {
  if (fd_ >= 0) close(fd_);
}

bool PumpTransport::send(const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd_, data, n);
    if (w <= 0) {
      struct pollfd p = {fd_, POLLOUT, 0};
      poll(&p, 1, 10);
      continue;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int PumpTransport::receive(int timeoutMs) {
  for (int waited = 0;; ++waited) {
    uint8_t b;
    if (read(fd_, &b, 1) == 1) return b;
    if (waited >= timeoutMs) return -1;
    pass_();
    PLAT_ClockAdvanceNs(1000000u);
    // Bytes cross a pseudo-terminal a moment after they are written.
    struct pollfd p = {fd_, POLLIN, 0};
    poll(&p, 1, 1);
  }
}

void PumpTransport::run(int ms) {
  for (int t = 0; t < ms; ++t) {
    pass_();
    PLAT_ClockAdvanceNs(1000000u);
    usleep(200);
  }
}
