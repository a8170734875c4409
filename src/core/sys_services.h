// System services: hardware check, watchdog, LEDs and outputs, resets.
#pragma once

#include <cstdint>

// Parameter table (touch-calibration parameters) kept in config.pgm: an 8-byte
// table header and up to 65,528 bytes.
constexpr uint32_t FLASH_PARM_SIZE = 65536;
extern uint8_t flash_parm_tbl[FLASH_PARM_SIZE];

// Hardware watchdog handle, -1 while closed.
extern int wdog;
void StartWatchdog();
void StopWatchdog();

extern uint8_t SYS_fGrayScale;  // grayscale display

// Identity record, MAC addresses, kernel tuning, kernel and initrd versions.
void SYS_HardwareCheck();
// Sign-on text into *out, fault handlers, system menu; the forced-defaults flag.
int SYS_Init(char** out, int unused);
void TickleWatchdogReal();
// 1 when the battery is good.
int SYS_BattTest();
// Waits n x 10 ms of the free-running counter.
void SYS_Wait(int n);

// Sets min(length, 1024) bytes to 0xFF, as a flash sector erase leaves them.
int SYS_BlockErase(void* buffer, uint32_t length);

void SYS_MenuOption(int n, int on);
void SYS_MenuOption2(int n);
void SYS_WarmReset();
// Busy-waits n x 10 ms on the free-running counter.
void SYS_Wait(int n);
