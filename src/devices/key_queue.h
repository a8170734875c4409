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
// Drops the presses at the head of the touch queue, never its newest entry.
void KEY_FlushDowns();
// Entries waiting in the touch and key queues.
int KEY_TouchCount();
int KEY_KeyCount();

// Simulated keys held (one image bit per key) and the repeat counter.
extern uint32_t PressKeyimageON;
extern uint16_t PressKeyDelayCounter;
extern uint16_t PressKeyDelay;

// Ladder instruction 391 (simulated key press): advances the position past
// its operands, presses or releases the key by the bit at its address and
// returns 1 when it did, else 0.
uint8_t PressKeyProcess(LadderPos* position, uint8_t rung);
// The IEC key-press block: the same with the key and input given.
uint8_t T5_PressKeyProcess(int key, int input);
