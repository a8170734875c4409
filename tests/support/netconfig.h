// Builders of the Ethernet configuration blocks that travel inside the I/O
// configuration table: typed records, ciphered user strings.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/devroot.h"

namespace netconfig {

constexpr char kKey[] = "Qx7m 2P zAk wRT Lo h9NN MBa fe JuKoQdz ?";

struct Records {
  Bytes b;
  Records& rec(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) b.u32(w);
    b.u32(0).u32(0);  // the two words after every record
    return *this;
  }
  // A user entry: name, password, home text ciphered; access level; more.
  Records& users(const std::vector<std::array<std::string, 3>>& list, uint32_t kind = 0x08000000u,
                 const std::vector<uint8_t>& levels = {}) {
    b.u32(kind);
    for (size_t n = 0; n < list.size(); ++n) {
      for (const std::string& s : list[n]) {
        size_t used = (s.size() + 4) & ~size_t{3};
        b.u8(static_cast<uint8_t>(s.size()));
        for (size_t i = 0; i < s.size(); ++i) b.u8(static_cast<uint8_t>(s[i] ^ kKey[i % 40]));
        b.fill(used - 1 - s.size(), 0);
      }
      b.u8(n < levels.size() ? levels[n] : 0).u8(n + 1 < list.size() ? 1 : 0).u8(0).u8(0);
    }
    b.u32(0).u32(0);
    return *this;
  }
};

// Options record: options word, gateway, status and version registers.
inline Records& Options(Records& r, uint32_t options, uint32_t gateway = 0, uint32_t versionReg = 0, uint32_t statusReg = 0) {
  return r.rec({0x20000000u, 0, options, gateway, 0, versionReg, 16, statusReg, 16, 0, 0});
}

// The body of the Ethernet module's I/O configuration record (its 16-bit
// size is the record's length): configuration length, address, mask, records.
inline std::vector<uint8_t> Block(const Records& r, uint32_t ip, uint32_t mask = 0xFFFFFF00u) {
  Bytes b;
  b.u32(static_cast<uint32_t>(12 + r.b.size())).u32(ip).u32(mask).raw(r.b.vec());
  return b.vec();
}

// An I/O configuration with both module slots empty and the Ethernet
// module's block (eth0's), then eth1's when one is given.
inline std::vector<uint8_t> IoTable(const std::vector<uint8_t>& block, const std::vector<uint8_t>& eth1 = {}) {
  Bytes io;
  io.u16(0x00FF).u16(0).u16(0x00FF).u16(0);
  io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block);
  if (!eth1.empty()) io.u16(64000).u16(static_cast<uint16_t>(eth1.size())).raw(eth1);
  io.u16(0xFFFF).u16(0xFFFF);
  return io.vec();
}

}  // namespace netconfig
