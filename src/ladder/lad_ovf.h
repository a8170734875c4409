// 32-bit arithmetic with an overflow flag, bit-by-bit integer square roots and
// the ladder alarm instruction.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

// Each stores the result modulo 2^32 and returns 1 on overflow, else 0.
int LH_AddInt32(int32_t* result, int32_t a, int32_t b);
int LH_AddUInt32(uint32_t* result, uint32_t a, uint32_t b);
int LH_SubInt32(int32_t* result, int32_t a, int32_t b);
int LH_SubUInt32(uint32_t* result, uint32_t a, uint32_t b);
int LH_MulInt32(int32_t* result, int32_t a, int32_t b);
int LH_MulUInt32(uint32_t* result, uint32_t a, uint32_t b);

// floor(sqrt(x)): 0..255 and 0..65535.
uint16_t isqrt(uint16_t x);
uint32_t lsqrt(uint32_t x);

// LOP_ALARM_HANDLER: consumes its nine operand words and changes nothing; returns the
// position after them.
LadderPos Alarm_Handler(LadderPos position, uint8_t* rungTop);
