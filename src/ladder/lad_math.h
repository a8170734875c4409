// Arithmetic, bitwise, shift and compare instructions on the word stack, and
// the value helpers the conversions share.
#pragma once

#include <cstdint>
#include <cstring>

// A REAL is invalid (infinity or NaN) when its exponent bits are all ones.
inline bool LadReal_Valid(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return (b & 0x7F800000u) != 0x7F800000u;
}

// Truncation toward zero with defined results for every input: NaN gives 0,
// values beyond the type's range give its nearest limit.
int32_t LadSat_S32(double x);
uint32_t LadSat_U32(double x);
