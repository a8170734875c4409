// Multi-register shift and rotate (LOP_MULTI_SHIFT, LOP_MULTI_ROTATE,
// LOP_IEC_MULTI_SHIFT, LOP_IEC_MULTI_ROTATE). Each takes the
// position of the element-code token, advances it past the operands and
// returns 1 when the move was carried out.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

uint8_t Multi_Shift(LadderPos* position);
uint8_t Multi_Rotate(LadderPos* position);
uint8_t IEC_Multi_Shift(LadderPos* position);
uint8_t IEC_Multi_Rotate(LadderPos* position);
