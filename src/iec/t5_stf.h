// Standard functions called by the interpreter (opcode 285).
#pragma once

#include <cstdint>

// Runs the standard function whose call starts at `call`: {function number,
// N, N operand indices}, `words` being the number of words readable there.
// 1 when it ran, 0 when it failed or is not available (the application stops).
int T5VMStf_Execute(uint8_t* db, const uint16_t* call, uint32_t words);
