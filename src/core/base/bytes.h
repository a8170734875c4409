// Little-endian byte order helpers for downloaded tables, frames and the
// register file: 32- and 64-bit values stored as 16-bit words, lowest word
// first, at addresses that are only 2-byte aligned.
#pragma once

#include <cstdint>

uint32_t UTIL_GetDword(const void* address);
void UTIL_PutDword(void* address, uint32_t value);
float UTIL_GetFloat(const void* address);
double UTIL_GetDouble(const void* address);
void UTIL_PutDouble(void* address, double value);

// Little-endian 16-bit word at any byte address.
inline uint16_t UTIL_GetWord(const void* address) {
  const uint8_t* p = static_cast<const uint8_t*>(address);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void UTIL_PutWord(void* address, uint16_t value) {
  uint8_t* p = static_cast<uint8_t*>(address);
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

// Bounded view of a downloaded record of len bytes: a field that does not lie
// wholly inside the record reads as 0, and nothing past it is ever touched.
struct UTIL_Record {
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  bool has(uint32_t off, uint32_t n) const { return data && off <= len && n <= len - off; }
  uint8_t byte(uint32_t off) const { return has(off, 1) ? data[off] : 0; }
  uint16_t word(uint32_t off) const { return has(off, 2) ? UTIL_GetWord(data + off) : 0; }
  uint32_t dword(uint32_t off) const { return has(off, 4) ? UTIL_GetDword(data + off) : 0; }
};
