// CRC-16/MODBUS, table-driven over bytes.
#include "core/crc.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> makeTable() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? static_cast<uint16_t>((c >> 1) ^ 0xA001u) : static_cast<uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}

constexpr auto kTable = makeTable();

}  // namespace

uint16_t crc16_next(const uint8_t* data, uint32_t length, uint16_t crc) {
  for (uint32_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ data[i]) & 0xFFu]);
  return crc;
}

uint16_t crc16(const uint8_t* data, uint32_t length) { return crc16_next(data, length, 0xFFFF); }
