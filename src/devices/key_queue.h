// Key and touch queues between the input drivers and the screens.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

using KEY_Handler = int (*)(int action, int x, int y);

// Empties both queues and opens the touch panel with KEY_Press as its callback.
void KEY_Init();
// Codes above 255 and 16 go to the touch queue (action, x, y); 0-255 to the key
// queue (code, variant). A full queue drops the input, except a release.
void KEY_Press(int code, int a, int b);
// One key step and one touch step; returns the handler's result or 0.
int KEY_Check(KEY_Handler handler);
void KEY_Flush();
void KEY_FlushTouch();

// Ladder instruction 391 (simulated key press): advances the position past
// its operands and returns 1 or 0.
uint8_t PressKeyProcess(LadderPos* position, uint8_t rung);
