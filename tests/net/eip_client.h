// A small EtherNet/IP originator for the tests: encapsulation messages, CIP
// requests and Forward Open data built field by field from the public
// structure, raw TCP and UDP on loopback.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace eip {

using Bytes8 = std::vector<uint8_t>;

inline void add16(Bytes8& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void add32(Bytes8& b, uint32_t v) {
  add16(b, v);
  add16(b, v >> 16);
}
// Fields of a reply; one past its end is a failure of the test and reads as 0.
inline uint32_t get8(const Bytes8& b, size_t at) {
  if (at < b.size()) return b[at];
  ADD_FAILURE() << "a reply of " << b.size() << " bytes has no byte " << at;
  return 0;
}
inline uint32_t get16(const Bytes8& b, size_t at) { return get8(b, at) | get8(b, at + 1) << 8; }
inline uint32_t get32(const Bytes8& b, size_t at) { return get16(b, at) | get16(b, at + 2) << 16; }

inline Bytes8 Encap(uint16_t command, const Bytes8& data = {}, uint32_t session = 0) {
  Bytes8 b;
  add16(b, command);
  add16(b, static_cast<uint32_t>(data.size()));
  add32(b, session);
  add32(b, 0);
  for (int k = 0; k < 8; ++k) b.push_back(static_cast<uint8_t>(0xC0 + k));
  add32(b, 0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// CIP request: service, 8-bit class / instance (/ attribute) path, data.
inline Bytes8 Cip(uint8_t service, uint8_t cls, uint8_t inst, int attr = -1, const Bytes8& data = {}) {
  Bytes8 b = {service, static_cast<uint8_t>(attr >= 0 ? 3 : 2), 0x20, cls, 0x24, inst};
  if (attr >= 0) {
    b.push_back(0x30);
    b.push_back(static_cast<uint8_t>(attr));
  }
  for (uint8_t d : data) b.push_back(d);
  return b;
}

// SendRRData carrying one unconnected message.
inline Bytes8 RR(const Bytes8& msg) {
  Bytes8 d;
  add32(d, 0);
  add16(d, 0);
  add16(d, 2);
  add16(d, 0);
  add16(d, 0);
  add16(d, 0xB2);
  add16(d, static_cast<uint32_t>(msg.size()));
  d.insert(d.end(), msg.begin(), msg.end());
  return Encap(0x6F, d);
}

// SendUnitData on a class 3 connection.
inline Bytes8 Unit(uint32_t connId, uint16_t count, const Bytes8& msg) {
  Bytes8 d;
  add32(d, 0);
  add16(d, 0);
  add16(d, 2);
  add16(d, 0xA1);
  add16(d, 4);
  add32(d, connId);
  add16(d, 0xB1);
  add16(d, static_cast<uint32_t>(msg.size() + 2));
  add16(d, count);
  d.insert(d.end(), msg.begin(), msg.end());
  return Encap(0x70, d);
}

struct Open {
  uint32_t otId = 0x1000, toId = 0x2000;
  uint16_t serial = 1, vendor = 0x77;
  uint32_t origSerial = 0xABCD;
  uint8_t multiplier = 0;
  uint32_t otRpi = 10000, toRpi = 10000;
  uint16_t otParams = 0, toParams = 0;
  uint8_t transport = 0x01;
  Bytes8 path = {0x20, 0x04, 0x24, 0x01, 0x2C, 0x65, 0x2C, 0x64};
  int extra = 0;  // bytes added to (or, negative, taken from) the data
};

// The Forward Open request to Connection Manager instance 1.
inline Bytes8 ForwardOpen(const Open& o) {
  Bytes8 d = {0x0A, 0x0E};
  add32(d, o.otId);
  add32(d, o.toId);
  add16(d, o.serial);
  add16(d, o.vendor);
  add32(d, o.origSerial);
  d.push_back(o.multiplier);
  d.insert(d.end(), {0, 0, 0});
  add32(d, o.otRpi);
  add16(d, o.otParams);
  add32(d, o.toRpi);
  add16(d, o.toParams);
  d.push_back(o.transport);
  d.push_back(static_cast<uint8_t>(o.path.size() / 2));
  d.insert(d.end(), o.path.begin(), o.path.end());
  if (o.extra > 0) d.insert(d.end(), static_cast<size_t>(o.extra), 0);
  if (o.extra < 0) d.erase(d.end() - std::min<std::ptrdiff_t>(-o.extra, std::ssize(d)), d.end());
  return Cip(0x54, 0x06, 0x01, -1, d);
}

inline Bytes8 ForwardClose(uint16_t serial, uint16_t vendor, uint32_t origSerial) {
  Bytes8 d = {0x0A, 0x0E};
  add16(d, serial);
  add16(d, vendor);
  add32(d, origSerial);
  d.push_back(0);
  d.push_back(0);
  return Cip(0x4E, 0x06, 0x01, -1, d);
}

// TCP connection to port from a chosen loopback source address.
inline int ConnectFrom(uint32_t source, uint16_t port, uint32_t target = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;  // each send goes out at once, answered or not
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(source);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(target);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

inline int Udp(uint32_t address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

inline void SendTo(int fd, const Bytes8& b, uint32_t address, uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Each datagram waiting now.
inline std::vector<Bytes8> Datagrams(int fd) {
  std::vector<Bytes8> out;
  uint8_t b[1600];
  ssize_t n;
  while ((n = ::recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0) out.emplace_back(b, b + n);
  return out;
}

// Class 1 O->T datagram: sequenced address, CIP count, run/idle header, data.
inline Bytes8 OtDatagram(uint32_t connId, uint32_t seq, uint16_t count, const Bytes8& data) {
  Bytes8 b;
  add16(b, 2);
  add16(b, 0x8002);
  add16(b, 8);
  add32(b, connId);
  add32(b, seq);
  add16(b, 0xB1);
  add16(b, static_cast<uint32_t>(data.size() + 6));
  add16(b, count);
  add32(b, 1);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace eip
