// Media instructions of the ladder program: the file instructions (opcodes
// 248-254) and the recipe instruction (opcode 368). Each decodes its operands
// here, with the interpreter's checked decoders, and hands them to the file
// and recipe services in data/. Each takes the program position, advances it
// past its operands and returns the byte that replaces the rung.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

// The position points at the opcode; power out is 1 when the status is 0 (done).
uint8_t File_Access(LadderPos* position, uint8_t rung);
// Opcode 368, the position after the opcode (an inline name is skipped too).
// Power out: the recipe status is success.
uint8_t RecipeLadderBlock(LadderPos* position, uint8_t rung);
