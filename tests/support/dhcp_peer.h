// DHCP servers of a test on the far end ("srv0") of the controller's eth0
// veth: they read the client's messages as whole IPv4 frames and broadcast
// crafted replies, so a test can answer, refuse or misbehave at will.
#pragma once

#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/panel_process.h"

namespace dhcppeer {

using Msg = std::vector<uint8_t>;

inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void Put32(Msg& m, uint32_t v) {
  for (int k = 0; k < 4; ++k) m.push_back(static_cast<uint8_t>(v >> (24 - 8 * k)));
}
inline uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}
// Option bytes: {code, length, value...}.
inline Msg Opt(uint8_t code, const Msg& value) {
  Msg m = {code, static_cast<uint8_t>(value.size())};
  m.insert(m.end(), value.begin(), value.end());
  return m;
}
inline Msg Addr(uint32_t a) {
  Msg m;
  Put32(m, a);
  return m;
}

class Servers {
 public:
  struct Heard {
    uint8_t type = 0;
    uint32_t xid = 0, ciaddr = 0;
    uint8_t mac[6] = {};
    Msg requested;  // option 50
  };
  Servers() {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_IP);
    a.sll_ifindex = static_cast<int>(if_nametoindex("srv0"));
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Servers() {
    if (fd_ >= 0) ::close(fd_);
  }
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The client's next message of that type (others passed over); false when
  // none came within the bound of a hung controller.
  bool next(uint8_t type, Heard* h, int waitMs = kHungMs) {
    for (int looks = 0; looks < 100000; ++looks) {
      if (!read(h, waitMs)) return false;
      if (h->type == type) return true;
    }
    return false;
  }
  // The types of the client's messages that wait at srv0 now.
  std::vector<uint8_t> waiting() {
    std::vector<uint8_t> types;
    Heard h;
    while (read(&h, 0)) types.push_back(h.type);
    return types;
  }
  // A reply with yiaddr `address` and the option bytes `options` (no end
  // option added), to the client that sent `to`, from 192.0.2.1.
  void answer(const Heard& to, uint32_t address, const Msg& options) {
    Msg m(16, 0);
    m[0] = 2;
    m[1] = 1;
    m[2] = 6;
    for (int k = 0; k < 4; ++k) m[4 + k] = static_cast<uint8_t>(to.xid >> (24 - 8 * k));
    Put32(m, address);
    m.resize(28, 0);
    m.insert(m.end(), to.mac, to.mac + 6);
    m.resize(236, 0);
    m.insert(m.end(), {99, 130, 83, 99});
    m.insert(m.end(), options.begin(), options.end());
    Msg d = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 255, 255, 255, 255};
    size_t udp = 8 + m.size();
    d.insert(d.end(), {0, 67, 0, 68, static_cast<uint8_t>(udp >> 8), static_cast<uint8_t>(udp), 0, 0});
    d.insert(d.end(), m.begin(), m.end());
    d[2] = static_cast<uint8_t>(d.size() >> 8);
    d[3] = static_cast<uint8_t>(d.size());
    uint16_t c = Checksum(d.data(), 20);
    d[10] = static_cast<uint8_t>(c >> 8);
    d[11] = static_cast<uint8_t>(c);
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_IP);
    a.sll_ifindex = static_cast<int>(if_nametoindex("srv0"));
    a.sll_halen = 6;
    std::memset(a.sll_addr, 0xFF, 6);
    ASSERT_EQ(::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(d.size()));
  }

 private:
  // One client message (UDP to port 67); false when none came within waitMs.
  bool read(Heard* h, int waitMs) {
    uint8_t f[1600];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, waitMs) != 1) return false;
      ssize_t n = ::recv(fd_, f, sizeof f, 0);
      if (n < 28 + 240 || f[9] != 17 || (f[22] << 8 | f[23]) != 67) continue;
      const uint8_t* m = f + 28;
      size_t length = static_cast<size_t>(n) - 28;
      *h = Heard{};
      h->xid = Get32(m + 4);
      h->ciaddr = Get32(m + 12);
      std::memcpy(h->mac, m + 28, 6);
      for (size_t k = 240; k + 2 < length && m[k] != 255; k += 2u + m[k + 1]) {
        if (k + 2u + m[k + 1] > length) break;
        if (m[k] == 53) h->type = m[k + 2];
        if (m[k] == 50) h->requested.assign(m + k + 2, m + k + 2 + m[k + 1]);
      }
      return true;
    }
  }
  int fd_ = -1;
};

}  // namespace dhcppeer
