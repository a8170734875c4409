// CRC-16/MODBUS, table-driven, eight bytes per step.
#include "core/tables/crc.h"

#include <array>

namespace {

using Tables = std::array<std::array<uint16_t, 256>, 8>;

// t[0] is the classic byte table; t[k][b] advances t[k-1][b] by one more zero
// byte, so eight input bytes fold in with eight look-ups.
constexpr Tables makeTables() {
  Tables t{};
  for (unsigned b = 0; b < 256; ++b) {
    uint16_t c = static_cast<uint16_t>(b);
    for (int i = 0; i < 8; ++i) c = static_cast<uint16_t>((c & 1u) ? (c >> 1) ^ 0xA001u : c >> 1);
    t[0][b] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (unsigned b = 0; b < 256; ++b) {
      uint16_t c = t[k - 1][b];
      t[k][b] = static_cast<uint16_t>((c >> 8) ^ t[0][c & 0xFFu]);
    }
  return t;
}

constexpr Tables kTab = makeTables();

}  // namespace

uint16_t crc16_next(const void* data, uint32_t length, uint16_t crc) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t c = crc;
  while (length >= 8) {
    c ^= static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
    c = kTab[7][c & 0xFFu] ^ kTab[6][c >> 8] ^ kTab[5][p[2]] ^ kTab[4][p[3]] ^ kTab[3][p[4]] ^
        kTab[2][p[5]] ^ kTab[1][p[6]] ^ kTab[0][p[7]];
    p += 8;
    length -= 8;
  }
  while (length--) c = (c >> 8) ^ kTab[0][(c ^ *p++) & 0xFFu];
  return static_cast<uint16_t>(c);
}

uint16_t crc16(const void* data, uint32_t length) { return crc16_next(data, length, 0xFFFF); }
