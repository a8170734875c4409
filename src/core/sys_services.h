// System services: hardware check, watchdog, LEDs and outputs, resets.
#pragma once

#include <cstdint>

extern int wdog;                // watchdog handle, -1 closed
extern uint8_t SYS_fGrayScale;  // grayscale display

// Identity record, MAC addresses, kernel tuning, kernel and initrd versions.
void SYS_HardwareCheck();
// Sign-on text into *out, fault handlers, system menu; the forced-defaults flag.
int SYS_Init(char** out, int unused);
void StartWatchdog();
void StopWatchdog();
void TickleWatchdogReal();
// 1 when the battery is good.
int SYS_BattTest();
// Waits n x 10 ms of the free-running counter.
void SYS_Wait(int n);

void SYS_MenuOption(int n, int on);
void SYS_MenuOption2(int n);
void SYS_WarmReset();
