// Values of registers from a register snapshot: two registers low word
// first; texts low byte first.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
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

// The text of `words` registers from w on, low byte first, to its first NUL.
inline std::string textOf(const std::vector<uint16_t>& r, uint32_t w, int words) {
  std::string s;
  for (int i = 0; i < words && w + i < r.size(); ++i)
    for (int b : {r[w + i] & 0xFF, r[w + i] >> 8}) {
      if (!b) return s;
      s += static_cast<char>(b);
    }
  return s;
}

// The `words` register values that hold s, low byte first, padded with NULs.
inline std::vector<uint16_t> textWords(const std::string& s, int words) {
  auto at = [&](size_t k) { return k < s.size() ? static_cast<uint8_t>(s[k]) : uint8_t{0}; };
  std::vector<uint16_t> out;
  for (int i = 0; i < words; ++i) out.push_back(static_cast<uint16_t>(at(2 * i) | at(2 * i + 1) << 8));
  return out;
}

}  // namespace regwords
