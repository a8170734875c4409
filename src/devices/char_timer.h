// Character timers: five polled software timers with callbacks that time the
// silences on the serial lines (RTU frame ends, reply waits). Counts are those
// of the free-running counter (FPGA_GetFrt, 100 microseconds), which runs on
// the monotonic clock: setting the time of day neither fires nor stretches a
// running timer. A timer expires when somebody services them (RctISR), never
// on its own.
#pragma once

#include <cstdint>

constexpr int RCT_TIMERS = 5;

struct RctTimer {
  uint16_t state;       // 0 free, 1 allocated and stopped, 2 running
  uint16_t afterExpiry; // 1 stops, 2 reloads and keeps running
  uint32_t countsLeft;  // counts still to run, valid at stamp
  uint32_t period;      // counts loaded by a start or a reload
  uint32_t stamp;       // time base value of the last update
  void (*callback)();
};

extern RctTimer tmr[RCT_TIMERS];
extern uint8_t fRun;
// Inter-character silence in microseconds per serial baud index 0..12.
extern const uint32_t cnt_table[13];

void RCT_Init();
// Handle 1..5 of the first free timer, 0 when all are taken.
int RCT_Allocate(void (*callback)());
void RCT_Release(int handle);
// mode 1: value is a baud index (cnt_table), one-shot; 2: value in
// microseconds, reloading; other: value in microseconds, one-shot.
void RCT_Set(int handle, uint32_t value, int mode);
void RCT_Stop(int handle);
void RCT_Start(int handle);
// The service: expires timers whose counts have run out.
void RctISR(int unused = 0);
void RCT_RegCaptureCallback(void (*callback)());
// Every timer free and cleared, no capture callback, the service idle.
void RCT_ResetState();
