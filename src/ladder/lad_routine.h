// Contract of ladder instructions served by routines of other modules: the
// routine gets the program position (pointing at its opcode or just after it,
// as each instruction defines), advances it past its own operands and returns
// the byte that replaces the rung value.
//
// Routines read their operands only through the checked decoders of
// ladder/ladder.h (Lad_Token, Lad_RegRef ...): a read past the end of the
// program marks it faulty, and the interpreter then ends the scan with an
// error instead of running on desynchronised tokens.
#pragma once

#include <cstdint>

using LadderPos = const uint16_t*;
using LadderRoutine = uint8_t (*)(LadderPos* position, uint8_t rung);
