// Ladder instruction 391: a simulated key press.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

// Advances the position past its operands, presses or releases the key by the
// bit at its address and returns 1 when it did, else 0.
uint8_t PressKeyProcess(LadderPos* position, uint8_t rung);
