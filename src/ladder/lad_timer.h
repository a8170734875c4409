// Timers and counters of the ladder program. All state lives in the
// instruction's registers; time comes from the scan's latched 14-bit stamp.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

// position points at the opcode; now = low 14 bits of the scan's FrtTicks.
// Each returns the output (0 or 1) and leaves position after the operands.
uint8_t LogicTimers(LadderPos* position, uint8_t rung, uint16_t now);
uint8_t Logic32bTimers(LadderPos* position, uint8_t rung, uint16_t now);
// position points at the opcode (200 to 203).
uint8_t LogicCounters(LadderPos* position, uint8_t rung);
// position points at the sub-operation token after opcode 199.
uint8_t Logic32bCounters(LadderPos* position, uint8_t rung);
