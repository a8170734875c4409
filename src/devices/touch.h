// Touch screen, beeper, screen saver and the system tick.
#pragma once

#include <cstdint>

extern uint8_t beep_enable;
extern uint8_t saver_state;   // 0 off, 1 counting down, 2 dark, 3 waking
extern uint8_t saver_mode;    // 1 while dark or waking
extern uint32_t saver_preset; // tick services
extern uint32_t saver_countdown;

// Tick counters advanced by TimerISR.
extern uint32_t tchTic;            // milliseconds
extern uint16_t sysTic;            // 10 ms, wraps
extern uint32_t sysDTic;           // 10 ms, never reset
extern uint8_t sysFlash;           // blink phase, toggled every 500 ms
extern uint8_t beep_override;
extern uint16_t beep_count;

void TCH_BeepEnable(int on);
int TCH_Beep(int count);
void TCH_BeepOvrd(int on);
void TCH_ScreenSaver(int minutes);
int TCH_Open(void (*callback)(int action, int x, int y));
// The polled tick service: ticks, beeper, power status every 100 ms.
void TimerISR();
