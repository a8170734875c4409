// Counters of what the controller sends to a peer that is missing or
// refuses, in the test's own network namespace: TCP connection requests seen
// on the loopback wire, and a name server that answers every query with
// "no such name".
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// Counts the TCP SYN segments (connection requests, retransmissions
// included) sent to a port on the loopback interface. A packet socket sees
// each loopback frame twice, going out and coming in: only the outgoing copy
// counts (outgoing frames reach only the sockets of every protocol).
class SynCount {
 public:
  explicit SynCount(uint16_t port) : port_(port) {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    a.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    ok_ = fd_ >= 0 && a.sll_ifindex > 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~SynCount() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int count() const { return count_.load(); }

 private:
  void run() {
    uint8_t b[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_ll from{};
      socklen_t l = sizeof from;
      ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (n < 20 || from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP) || (b[0] >> 4) != 4 || b[9] != IPPROTO_TCP) continue;
      size_t ihl = static_cast<size_t>(b[0] & 0x0F) * 4;
      if (static_cast<size_t>(n) < ihl + 14) continue;
      const uint8_t* t = b + ihl;
      uint16_t dst = static_cast<uint16_t>(t[2] << 8 | t[3]);
      uint8_t flags = t[13];
      if (dst == port_ && (flags & 0x02) && !(flags & 0x10)) count_.fetch_add(1);
    }
  }
  uint16_t port_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// A name server on UDP port 53 of 127.0.0.1 that knows no name: every query
// is answered "no such name" (no answer records) and counted.
class NoSuchName {
 public:
  NoSuchName() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~NoSuchName() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int queries() const { return queries_.load(); }

 private:
  void run() {
    uint8_t q[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t l = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (n < 12) continue;
      queries_.fetch_add(1);
      std::vector<uint8_t> r(q, q + n);
      r[2] = 0x81;  // response, recursion desired
      r[3] = 0x83;  // recursion available, name error
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), l);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};
