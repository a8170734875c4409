// User tables for tests: a readable list of users in, the downloaded table body
// (type 29) out.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/regs/plc_reg.h"
#include "support/devroot.h"

namespace users {

struct User {
  uint16_t flags = 2;  // 1 credentials in registers, 2 stored
  uint16_t index = 0;
  uint32_t level = 1;  // above 1024: register bit address holding the level
  std::string name;
  std::string password;
  uint32_t nameReg = 0, passReg = 0;  // register bit addresses (flags 1)
};

struct Table {
  uint8_t flags = 0x02;
  uint16_t timeout = 60;
  uint32_t block = 0;  // login block (flags 0x10)
  uint32_t webMode = 0;
  int count = -1;      // -1: the number of users
  std::vector<User> list;
};

inline std::vector<uint8_t> Body(const Table& t) {
  Bytes b;
  b.u8(static_cast<uint8_t>(t.count < 0 ? t.list.size() : static_cast<size_t>(t.count))).u8(t.flags).u16(t.timeout);
  if (t.flags & 0x10) b.u32(t.block).u32(t.webMode);
  for (const User& u : t.list) {
    b.u16(u.flags).u16(u.index).u32(u.level);
    if (u.flags & 1) {
      b.u32(u.nameReg).fill(12, 0).u32(u.passReg).fill(8, 0);
    } else {
      std::string n = u.name.substr(0, 16), p = u.password.substr(0, 11);
      b.str(n).fill(16 - n.size(), 0).str(p).fill(12 - p.size(), 0);
    }
  }
  std::vector<uint8_t> v = b.vec();
  if (v.size() < 40) v.resize(40, 0);  // a table of users is never shorter
  return v;
}

inline uint32_t RegBit(uint32_t word) { return 1024 + 16 * word; }

// Puts a text into the register words from `word` on (NUL-padded to n bytes).
inline void SetText(uint32_t word, const std::string& s, size_t n) {
  auto* p = reinterpret_cast<uint8_t*>(&plc_reg[word]);
  std::memset(p, 0, n);
  std::memcpy(p, s.data(), std::min(s.size(), n));
}
inline std::string GetText(uint32_t word, size_t n) {
  const auto* p = reinterpret_cast<const char*>(&plc_reg[word]);
  return std::string(p, strnlen(p, n));
}

}  // namespace users
