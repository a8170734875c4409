// A Modbus TCP server that a test answers by hand: it listens on one address
// and port, takes the client's requests whole (by their MBAP length), one at
// a time, and sends whatever bytes the test gives it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "support/panel_process.h"

class HandModbusServer {
 public:
  using Msg = std::vector<uint8_t>;
  HandModbusServer(uint32_t address, uint16_t port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    ok_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 4) == 0;
  }
  ~HandModbusServer() {
    hangUp();
    ::close(listen_);
  }
  HandModbusServer(const HandModbusServer&) = delete;
  HandModbusServer& operator=(const HandModbusServer&) = delete;

  bool ok() const { return ok_; }
  // Takes the client's next connection (a hung controller's bound).
  bool accept() {
    hangUp();
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, kHungMs) != 1) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // Whether a connection waits at the listener now (no waiting).
  bool connectionWaiting() const {
    pollfd p{listen_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Whether bytes (or a hang-up) wait on the connection now (no waiting).
  bool bytesWaiting() const {
    pollfd p{conn_, POLLIN, 0};
    return conn_ >= 0 && ::poll(&p, 1, 0) == 1;
  }
  // The next whole request; empty when none came or the client hung up.
  Msg request() {
    Msg q = take(7);
    if (q.size() < 7) return {};
    size_t length = static_cast<size_t>(q[4] << 8 | q[5]);
    if (length < 1) return {};
    Msg rest = take(length - 1);
    if (rest.size() != length - 1) return {};
    q.insert(q.end(), rest.begin(), rest.end());
    return q;
  }
  void send(const Msg& m) { ::send(conn_, m.data(), m.size(), MSG_NOSIGNAL); }
  void hangUp() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }
  // Ends the connection with a reset.
  void reset() {
    linger l{1, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    hangUp();
  }

 private:
  Msg take(size_t n) {
    Msg b(n);
    size_t have = 0;
    while (have < n) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, kHungMs) != 1) break;
      ssize_t got = ::recv(conn_, b.data() + have, n - have, 0);
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    b.resize(have);
    return b;
  }
  int listen_ = -1, conn_ = -1;
  bool ok_ = false;
};
