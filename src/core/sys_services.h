// System services: hardware check, watchdog, LEDs and outputs, resets.
#pragma once

#include <cstdint>

void SYS_MenuOption(int n, int on);
void SYS_MenuOption2(int n);
void SYS_WarmReset();
// Busy-waits n x 10 ms on the free-running counter.
void SYS_Wait(int n);
// Fills min(length, 1024) bytes with 0xFF; returns 1.
int SYS_BlockErase(uint8_t* buffer, uint32_t length);
