// Touch screen, beeper, screen saver and the system tick.
#pragma once

#include <cstdint>

#include "core/services/timer.h"  // the tick counters TimerISR advances

extern uint8_t beep_enable;
extern uint8_t saver_state;   // 0 off, 1 counting down, 2 dark, 3 waking
extern uint8_t saver_mode;    // 1 while dark or waking
extern uint32_t saver_preset; // tick services
extern uint32_t saver_countdown;

extern uint8_t beep_override;
extern uint16_t beep_count;
// Previous touch sample (raw or range-scaled units).
extern int32_t x_last, y_last;

// Touch states.
constexpr uint16_t TCH_IDLE = 0;
constexpr uint16_t TCH_FIRST = 1;
constexpr uint16_t TCH_RECHECK = 2;
constexpr uint16_t TCH_PRESSED = 3;
// Release modes.
constexpr uint16_t TCH_MODE_NORMAL = 0;
constexpr uint16_t TCH_MODE_TRACK = 1;
constexpr uint16_t TCH_MODE_CALIBRATE = 2;
// Kernel builds up to this one cross the axes and report no pressure weight.
constexpr int TCH_LAST_CROSSED_BUILD = 3548;
// Touch queue actions handed to the callback.
constexpr int TCH_PRESS = 512;
constexpr int TCH_RELEASE = 256;

// TCH_Ctrl commands.
enum : int {
  TCH_CTRL_NORMAL = 0,
  TCH_CTRL_TRACK = 1,
  TCH_CTRL_CALIBRATE = 2,
  TCH_CTRL_SET_XOFF = 4,
  TCH_CTRL_SET_YOFF = 5,
  TCH_CTRL_SET_XSCALE = 6,
  TCH_CTRL_SET_YSCALE = 7,
  TCH_CTRL_GET_XOFF = 8,
  TCH_CTRL_GET_YOFF = 9,
  TCH_CTRL_GET_XSCALE = 10,
  TCH_CTRL_GET_YSCALE = 11,
  TCH_CTRL_DEF_XOFF = 12,
  TCH_CTRL_DEF_YOFF = 13,
  TCH_CTRL_DEF_XSCALE = 14,
  TCH_CTRL_DEF_YSCALE = 15,
  TCH_CTRL_SENSITIVITY = 16,
  TCH_CTRL_SET_XRANGE = 17,
  TCH_CTRL_SET_YRANGE = 18,
};

// What the touch driver asks of the modules above it; a null hook answers
// "no" or does nothing.
struct TouchHooks {
  // A touch in the top of the right-hand edge strip may slide the key panel
  // in now (no boot installer, the panel not already sliding).
  int (*edgeKeyAllowed)();
  // Slides the key panel in (and notes a recovery request at power-up).
  void (*edgeKey)();
  // This pass is a nested time slice: the panel is read only by the control
  // thread's own pass.
  int (*inSlice)();
};
void TCH_SetHooks(const TouchHooks& hooks);

// Beep lengths in counts of the beeper's timer, by what the screens use them for.
constexpr int BEEP_CLICK = 3;      // a touch or key taken
constexpr int BEEP_MEDIUM = 40;    // a text field opened for typing
constexpr int BEEP_LONG = 50;      // refused or failed; self-test faults
constexpr int BEEP_LONGEST = 125;  // denied by the access level

void TCH_BeepEnable(int on);
int TCH_Beep(int count);
void TCH_BeepOvrd(int on);
void TCH_ScreenSaver(int minutes);
int TCH_TickleSaver(int value);
// The screen was lit by a new backlight level: a dark saver counts down again.
void TCH_SaverLit();
// Calibration and behaviour; returns 0 when a scale or raw range of 0 is refused.
int TCH_Ctrl(int command, int32_t* value);
// Release mode set by TCH_Ctrl (TCH_MODE_*).
uint16_t TCH_ReleaseMode();
// Opens the touch panel and takes the calibration record; -1 when the device
// does not open (the panel is then not sampled).
int TCH_Open(void (*callback)(int action, int x, int y));
// The polled tick service: ticks, beeper, screen saver, power status every
// 100 ms and the touch panel.
void TimerISR();
// Every counter, calibration value and flag as a fresh process has them; the
// panel device is closed (the hooks stay).
void TCH_ResetState();
// Touch state and release mode (diagnostics and tests).
uint16_t TCH_State();
uint16_t TCH_ReleaseDelta();
// 1 while the beeper sounds.
int TCH_BeeperOn();
