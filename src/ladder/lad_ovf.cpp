// Overflow-flag arithmetic, integer square roots and the alarm instruction.
#include "ladder/lad_ovf.h"

#include "ladder/ladder.h"

int LH_AddInt32(int32_t* result, int32_t a, int32_t b) {
  // Added as unsigned, where wrapping is defined; signed overflow is undefined in C++.
  uint32_t r = static_cast<uint32_t>(a) + static_cast<uint32_t>(b);
  *result = static_cast<int32_t>(r);
  // Overflow needs operands of one sign and a result of the other: INT32_MAX + 1 wraps to
  // INT32_MIN and returns 1.
  return ((a < 0) == (b < 0)) && ((*result < 0) != (a < 0)) ? 1 : 0;
}

int LH_AddUInt32(uint32_t* result, uint32_t a, uint32_t b) {
  *result = a + b;
  // A wrapped sum is smaller than either operand.
  return *result < a ? 1 : 0;
}

int LH_SubInt32(int32_t* result, int32_t a, int32_t b) {
  uint32_t r = static_cast<uint32_t>(a) - static_cast<uint32_t>(b);
  *result = static_cast<int32_t>(r);
  // Subtraction can overflow only when the operands differ in sign.
  return ((a < 0) != (b < 0)) && ((*result < 0) != (a < 0)) ? 1 : 0;
}

int LH_SubUInt32(uint32_t* result, uint32_t a, uint32_t b) {
  *result = a - b;
  return a < b ? 1 : 0;
}

int LH_MulInt32(int32_t* result, int32_t a, int32_t b) {
  int64_t p = static_cast<int64_t>(a) * b;
  *result = static_cast<int32_t>(static_cast<uint32_t>(p));
  if (a == 0 || b == 0) return 0;
  return (p < INT32_MIN || p > INT32_MAX) ? 1 : 0;
}

int LH_MulUInt32(uint32_t* result, uint32_t a, uint32_t b) {
  uint64_t p = static_cast<uint64_t>(a) * b;
  *result = static_cast<uint32_t>(p);
  return p > UINT32_MAX ? 1 : 0;
}

uint16_t isqrt(uint16_t x) {
  uint32_t r = 0;
  for (uint32_t t = 128; t != 0; t >>= 1) {
    // A bit stays if the square still fits: x = 10 keeps 2, then 1, since 3 x 3 = 9.
    uint32_t c = r + t;
    if (c * c <= x) r = c;
  }
  return static_cast<uint16_t>(r);
}

uint32_t lsqrt(uint32_t x) {
  uint32_t r = 0;
  // The largest candidate is 65,535, whose square still fits in 32 bits.
  for (uint32_t t = 32768; t != 0; t >>= 1) {
    uint32_t c = r + t;
    if (c * c <= x) r = c;
  }
  return r;
}

// The nine operand words are taken as they stand in both token modes.
LadderPos Alarm_Handler(LadderPos position, uint8_t*) {
  Lad_Skip(&position, 9);
  return position;
}
