// Recipe commands of the ladder program (opcode 368).
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

// position after the opcode; advanced past the operands and an inline name.
uint8_t RecipeLadderBlock(LadderPos* position, uint8_t rung);
