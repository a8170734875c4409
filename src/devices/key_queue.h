// Key and touch queues.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

// Ladder instruction 391 (simulated key press): advances the position past
// its operands and returns 1 or 0.
uint8_t PressKeyProcess(LadderPos* position, uint8_t rung);

// Empties both queues and opens the touch panel.
void KEY_Init();
// Empties the key queue.
void KEY_Flush();
