// Values of two registers from a register snapshot: the low word first.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace regwords {

inline uint32_t dword(const std::vector<uint16_t>& r, uint32_t w) {
  return r[w] | static_cast<uint32_t>(r[w + 1]) << 16;
}

inline float realOf(const std::vector<uint16_t>& r, uint32_t w) {
  uint32_t b = dword(r, w);
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

}  // namespace regwords
