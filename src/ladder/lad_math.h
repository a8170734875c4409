// Value helpers shared by the word-stack instructions.
#pragma once

#include <cstdint>
#include <cstring>

// A REAL is invalid (infinity or NaN) when its exponent bits are all ones.
inline bool LadReal_Valid(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return (b & 0x7F800000u) != 0x7F800000u;
}

// A REAL and its bit pattern (as it stands in two registers or stack words).
inline float LadReal_FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
inline uint32_t LadReal_Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
