// Unaligned 32- and 64-bit values made of 16-bit words, low word first.
#include "core/base/bytes.h"

#include <cstring>

// Assembles 32- and 64-bit numbers from 16-bit words with UTIL_GetWord and UTIL_PutWord, which
// work byte by byte, so neither alignment nor the machine's byte order matters. Floats and doubles
// pass through an integer of equal size by memcpy, which keeps their bit pattern.
uint32_t UTIL_GetDword(const void* address) {
  const uint8_t* p = static_cast<const uint8_t*>(address);
  return static_cast<uint32_t>(UTIL_GetWord(p)) | static_cast<uint32_t>(UTIL_GetWord(p + 2)) << 16;
}

void UTIL_PutDword(void* address, uint32_t value) {
  uint8_t* p = static_cast<uint8_t*>(address);
  UTIL_PutWord(p, static_cast<uint16_t>(value & 0xFFFF));
  UTIL_PutWord(p + 2, static_cast<uint16_t>(value >> 16));
}

float UTIL_GetFloat(const void* address) {
  uint32_t bits = UTIL_GetDword(address);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

double UTIL_GetDouble(const void* address) {
  const uint8_t* p = static_cast<const uint8_t*>(address);
  uint64_t bits = 0;
  // Begins with the highest word at p + 6, so the word at p ends in bits 0 to 15.
  for (int i = 3; i >= 0; --i) bits = bits << 16 | UTIL_GetWord(p + 2 * i);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

void UTIL_PutDouble(void* address, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  uint8_t* p = static_cast<uint8_t*>(address);
  for (int i = 0; i < 4; ++i) UTIL_PutWord(p + 2 * i, static_cast<uint16_t>(bits >> (16 * i)));
}
