// CRC-16/MODBUS, table-driven over bytes.
#include "core/crc.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> makeTable() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    // Runs the eight bit steps for each possible byte once, at compile time.
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? static_cast<uint16_t>((c >> 1) ^ 0xA001u) : static_cast<uint16_t>(c >> 1);
    t[static_cast<size_t>(i)] = c;
  }
  return t;
}

constexpr std::array<uint16_t, 256> kTable = makeTable();

}  // namespace

uint16_t crc16_next(const void* data, size_t length, uint16_t crc) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // The low byte of crc XOR the data byte selects the entry; a length of 0 returns crc unchanged,
  // so pieces can be chained.
  for (size_t i = 0; i < length; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ p[i]) & 0xFFu]);
  return crc;
}

uint16_t crc16(const void* data, size_t length) { return crc16_next(data, length, 0xFFFF); }
