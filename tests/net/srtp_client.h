// A small SRTP client for the tests: messages built field by field, raw
// TCP on loopback, answers read without waiting (the server has answered
// by the time a pass returns).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace srtp {

using Msg = std::vector<uint8_t>;

inline void put16(Msg& m, size_t at, uint32_t v) {
  m[at] = static_cast<uint8_t>(v);
  m[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(Msg& m, size_t at, uint32_t v) {
  put16(m, at, v);
  put16(m, at + 2, v >> 16);
}
inline uint32_t get16(const Msg& m, size_t at) { return m[at] | m[at + 1] << 8; }
inline uint32_t get32(const Msg& m, size_t at) { return get16(m, at) | get16(m, at + 2) << 16; }

// A service request: the service field at 42 (byte 9 = 1).
inline Msg Request(uint16_t seq, uint8_t service, uint8_t selector = 0, uint16_t offset = 0, uint16_t length = 0,
                   uint8_t kind = 0xC0, const std::vector<uint8_t>& text = {}) {
  Msg m(56, 0);
  m[0] = 2;
  put16(m, 2, seq);
  put32(m, 4, static_cast<uint32_t>(text.size()));
  m[9] = 1;
  m[30] = 0x5A;
  m[31] = kind;
  put32(m, 32, 0x11223344u);
  put32(m, 36, 0x55667788u);
  m[42] = service;
  m[43] = selector;
  put16(m, 44, offset);
  put16(m, 46, length);
  for (uint8_t t : text) m.push_back(t);
  return m;
}

inline int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;  // each send goes out at once, answered or not
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

inline void Send(int fd, const Msg& m) { ::send(fd, m.data(), m.size(), MSG_NOSIGNAL); }

// Every byte waiting on the socket now.
inline Msg Drain(int fd) {
  Msg out;
  uint8_t b[4096];
  ssize_t n;
  while ((n = ::recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0) out.insert(out.end(), b, b + n);
  return out;
}

}  // namespace srtp
