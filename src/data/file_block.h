// File instructions of the ladder program (opcodes 248-254).
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

// Frees the file channels; called on the first scan of a program.
void File_Init();
// position points at the opcode; advanced past the instruction. Returns 1 when
// the instruction's status is done.
uint8_t File_Access(LadderPos* position, uint8_t rung);
