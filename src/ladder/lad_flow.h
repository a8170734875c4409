// Flow computations (opcode 381).
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

// position: the sub-function token after the opcode. Returns the new rung.
uint8_t Flow_Funs(LadderPos* position, uint8_t rung);
