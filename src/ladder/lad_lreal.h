// LREAL instruction group (LOP_LREAL).
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

// position: the sub-operation token after the opcode; top: the word-stack top
// pointer, moved by the operation's stack effect. Returns the new rung value.
uint8_t LogicLreal(LadderPos* position, uint16_t** top, uint8_t rung);
