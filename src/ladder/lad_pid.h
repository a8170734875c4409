// PID loop instructions (opcodes 240-243, 523-526).
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

// position: first token after the opcode; now: the scan's FrtTicks; rung: the
// logic-stack top (cleared when the step reports non-zero); indirect: 1 for
// 523-526. Returns the position after the operands.
LadderPos IEC_NON_IEC_PidParser(LadderPos position, uint16_t opcode, uint32_t now, uint8_t* rung,
                                int indirect);
