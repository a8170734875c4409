// Ethernet Global Data PDUs as a producer sends them, built field by field:
// a 32-byte header (type 0x0D, version 1, request identifier, producer's
// IPv4 address in network order, exchange identifier, time stamp, status)
// and the data.
#pragma once

#include <cstdint>
#include <vector>

namespace egd {

inline std::vector<uint8_t> Pdu(uint32_t producer, uint32_t id, uint16_t request, uint16_t status,
                                const std::vector<uint8_t>& data, uint32_t seconds = 0) {
  std::vector<uint8_t> m(32, 0);
  m[0] = 0x0D;
  m[1] = 0x01;
  m[2] = static_cast<uint8_t>(request);
  m[3] = static_cast<uint8_t>(request >> 8);
  for (int k = 0; k < 4; ++k) {
    m[4 + k] = static_cast<uint8_t>(producer >> (24 - 8 * k));
    m[8 + k] = static_cast<uint8_t>(id >> (8 * k));
    m[12 + k] = static_cast<uint8_t>(seconds >> (8 * k));
  }
  m[20] = static_cast<uint8_t>(status);
  m[21] = static_cast<uint8_t>(status >> 8);
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

}  // namespace egd
