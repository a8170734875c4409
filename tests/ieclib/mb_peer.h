// Far ends of the runtime Modbus tests on loopback (in the test's own network
// namespace): a scripted Modbus TCP server polled by the test between
// cycles, and a running python3-pymodbus or libmodbus server.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/libmodbus_server.h"
#include "support/sock_wait.h"

namespace mbpeer {

using Bytes = std::vector<uint8_t>;

inline uint16_t Be(const Bytes& b, size_t i) { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); }

// Scripted Modbus TCP server: frames received whole (MBAP), each answered
// by `reply` (empty: no answer). poll() does what is waiting, never blocks.
class TcpPeer {
 public:
  explicit TcpPeer(uint16_t port) {
    lfd_ = sockwait::ListenLoopback(port, 4, SOCK_NONBLOCK);
    ok_ = lfd_ >= 0;
  }
  ~TcpPeer() {
    if (cfd_ >= 0) ::close(cfd_);
    ::close(lfd_);
  }
  bool ok() const { return ok_; }
  void poll() {
    if (cfd_ < 0) {
      cfd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK);
      if (cfd_ < 0) return;
    }
    uint8_t tmp[512];
    ssize_t n;
    while ((n = ::read(cfd_, tmp, sizeof tmp)) > 0) buf_.insert(buf_.end(), tmp, tmp + n);
    if (n == 0) {
      // The client hung up: the next poll takes its next connection.
      ::close(cfd_);
      cfd_ = -1;
      buf_.clear();
      return;
    }
    while (buf_.size() >= 6 && buf_.size() >= 6u + Be(buf_, 4)) {
      Bytes f(buf_.begin(), buf_.begin() + 6 + Be(buf_, 4));
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(f.size()));
      frames.push_back(f);
      if (reply) send(reply(f));
    }
  }
  void send(const Bytes& b) {
    if (cfd_ >= 0 && !b.empty() && ::send(cfd_, b.data(), b.size(), MSG_NOSIGNAL) > 0) ++sent;
  }
  bool connected() const { return cfd_ >= 0; }
  // The descriptor the next thing for poll() arrives on: the connection, or
  // the listener before one was accepted.
  int fd() const { return cfd_ >= 0 ? cfd_ : lfd_; }

  std::vector<Bytes> frames;
  std::function<Bytes(const Bytes&)> reply;
  size_t sent = 0;  // answers written

 private:
  int lfd_ = -1, cfd_ = -1;
  bool ok_ = false;
  Bytes buf_;
};

// A register server behind `reply`: holding registers in `regs` (read 3,
// write 6 and 16), exception 2 outside.
struct Registers {
  std::vector<uint16_t> regs = std::vector<uint16_t>(200, 0);
  Bytes answer(const Bytes& f) {
    Bytes a(f.begin(), f.begin() + 8);
    uint16_t addr = Be(f, 8), count = Be(f, 10);
    if (f[7] == 3 && addr + count <= regs.size()) {
      a.push_back(static_cast<uint8_t>(2 * count));
      for (uint16_t i = 0; i < count; ++i) {
        a.push_back(static_cast<uint8_t>(regs[addr + i] >> 8));
        a.push_back(static_cast<uint8_t>(regs[addr + i]));
      }
    } else if (f[7] == 16 && addr + count <= regs.size()) {
      for (uint16_t i = 0; i < count; ++i) regs[addr + i] = Be(f, 13 + 2 * i);
      a.push_back(f[8]); a.push_back(f[9]); a.push_back(f[10]); a.push_back(f[11]);
    } else if (f[7] == 6 && addr < regs.size()) {
      regs[addr] = count;
      a.push_back(f[8]); a.push_back(f[9]); a.push_back(f[10]); a.push_back(f[11]);
    } else {
      a[7] = static_cast<uint8_t>(a[7] | 0x80);
      a.push_back(2);
    }
    a[4] = 0;
    a[5] = static_cast<uint8_t>(a.size() - 6);
    return a;
  }
};

// python3-pymodbus server (TCP or UDP) with holding registers
// 0x1000 + i at addresses 0.., coils alternating; stopped and reaped at
// destruction.
class PyServer {
 public:
  PyServer(uint16_t port, bool udp = false) {
    std::string script =
        "from pymodbus.server import StartTcpServer, StartUdpServer\n"
        "from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext\n"
        "store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [0x1000 + i for i in range(100)]),"
        " co=ModbusSequentialDataBlock(0, [i % 2 for i in range(100)]), zero_mode=True)\n"
        "ctx = ModbusServerContext(slaves=store, single=True)\n";
    script += std::string(udp ? "StartUdpServer" : "StartTcpServer") + "(context=ctx, address=('127.0.0.1', " +
              std::to_string(port) + "))\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PyServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// libmodbus TCP server in a thread of the test (holding registers
// 0x2000 + i); joined at destruction.
class LibServer : public LibModbusServer {
 public:
  explicit LibServer(uint16_t port) : LibModbusServer(port, 100, 100, 100, 100) {
    for (int i = 0; i < 100; ++i) setReg(i, static_cast<uint16_t>(0x2000 + i));
  }
};

}  // namespace mbpeer
