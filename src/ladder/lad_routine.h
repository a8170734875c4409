// Contract of ladder instructions served by routines of other modules: the
// routine gets the program position (pointing at its opcode or just after it,
// as each instruction defines), advances it past its own operands and returns
// the byte that replaces the rung value.
#pragma once

#include <cstdint>

using LadderPos = const uint16_t*;
using LadderRoutine = uint8_t (*)(LadderPos* position, uint8_t rung);
