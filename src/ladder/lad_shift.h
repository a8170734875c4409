// Multi-register shift and rotate (opcodes 118, 119, 529, 530). Each takes the
// position of the element-code token, advances it past the operands and
// returns 1 when the move was carried out.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

uint8_t Multi_Shift(LadderPos* position);
uint8_t Multi_Rotate(LadderPos* position);
uint8_t IEC_Multi_Shift(LadderPos* position);
uint8_t IEC_Multi_Rotate(LadderPos* position);
