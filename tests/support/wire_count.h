// Counters of what the controller sends to a peer that is missing or
// refuses, in the test's own network namespace: TCP connection requests seen
// on the loopback wire, and a name server that answers every query with
// "no such name"; a name server that sends datagrams that are not its answer
// before the answer, and a listener that counts who connects.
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Counts the TCP SYN segments (connection requests, retransmissions
// included) sent to a port on the loopback interface. A packet socket sees
// each loopback frame twice, going out and coming in: only the outgoing copy
// counts (outgoing frames reach only the sockets of every protocol). The
// copy is queued on the socket before the segment is even delivered, so
// count() first takes in what is queued: a connection that is up has its
// request counted, however late the counting thread runs.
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
  int count() {
    drain();
    return count_.load();
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) drain();
    }
  }
  // Counts every frame queued on the socket now.
  void drain() {
    std::lock_guard<std::mutex> hold(drain_);
    uint8_t b[2048];
    for (;;) {
      sockaddr_ll from{};
      socklen_t l = sizeof from;
      ssize_t n = ::recvfrom(fd_, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &l);
      if (n < 0) return;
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
  std::mutex drain_;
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

// A listener on addr:port that only counts the connections it is offered.
class CountingListener {
 public:
  CountingListener(uint32_t addr, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~CountingListener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int connections() {
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++count_) ::close(c);
    return count_;
  }

 private:
  int fd_ = -1, count_ = 0;
  bool ok_ = false;
};

// A UDP socket bound to addr:port, or -1.
inline int UdpBound(uint32_t addr, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(addr);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The answer to query q (its id and question) with one A record of address,
// cut to `keep` bytes when that is not 0.
inline std::vector<uint8_t> AnswerA(const std::vector<uint8_t>& q, uint32_t address, uint16_t idDelta = 0,
                                    size_t keep = 0) {
  std::vector<uint8_t> r(q);
  uint16_t id = static_cast<uint16_t>((r[0] | r[1] << 8) + idDelta);
  r[0] = static_cast<uint8_t>(id);
  r[1] = static_cast<uint8_t>(id >> 8);
  r[2] = 0x81;
  r[3] = 0x80;
  r[6] = 0, r[7] = 1;  // one answer
  const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
  r.insert(r.end(), rr, rr + sizeof rr);
  for (int k = 24; k >= 0; k -= 8) r.push_back(static_cast<uint8_t>(address >> k));
  if (keep) r.resize(keep);
  return r;
}

// Which datagrams that are not its answer a DecoyNameServer sends first:
// all (another id, another sender address or port, an answer cut short),
// those from another address or port only, or those with the ids around
// the query's only.
enum class Decoys { All, Senders, OtherIds };

// A name server on 127.0.0.1:53 that answers each query first with
// datagrams that are not its answer, all naming `decoy`, and then with the
// answer naming `address`. Counts the queries.
class DecoyNameServer {
 public:
  DecoyNameServer(uint32_t address, uint32_t decoy, Decoys decoys = Decoys::All)
      : address_(address), decoy_(decoy), decoys_(decoys) {
    fd_ = UdpBound(0x7F000001u, 53);
    otherAddress_ = UdpBound(0x7F000002u, 53);
    otherPort_ = UdpBound(0x7F000001u, 5353);
    ok_ = fd_ >= 0 && otherAddress_ >= 0 && otherPort_ >= 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~DecoyNameServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {fd_, otherAddress_, otherPort_})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ok_; }
  int queries() const { return queries_.load(); }

 private:
  void run() {
    uint8_t b[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t l = sizeof from;
      ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (n < 12) continue;
      queries_.fetch_add(1);
      std::vector<uint8_t> q(b, b + n);
      auto to = [&](int fd, const std::vector<uint8_t>& r) {
        ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), l);
      };
      if (decoys_ == Decoys::OtherIds) to(fd_, AnswerA(q, decoy_, 0xFFFF));
      if (decoys_ != Decoys::Senders) to(fd_, AnswerA(q, decoy_, 1));
      if (decoys_ != Decoys::OtherIds) {
        to(otherAddress_, AnswerA(q, decoy_));
        to(otherPort_, AnswerA(q, decoy_));
      }
      if (decoys_ == Decoys::All) to(fd_, AnswerA(q, decoy_, 0, q.size() + 8));
      to(fd_, AnswerA(q, address_));
    }
  }
  uint32_t address_, decoy_;
  Decoys decoys_;
  int fd_ = -1, otherAddress_ = -1, otherPort_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};
