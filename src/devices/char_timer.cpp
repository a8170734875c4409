// Character timers.
#include "devices/char_timer.h"

#include <csignal>

#include "core/services/timer.h"

RctTimer tmr[RCT_TIMERS];
uint8_t fRun;

const uint32_t cnt_table[13] = {150000, 150000, 150000, 150000, 150000, 26666, 26666,
                                26666,  26666,  26666,  26666,  26666,  26730};

namespace {

void (*g_captureCallback)() = nullptr;
// RctISR runs from the main loop, from receive checks and from the nested pass
// of the time slice; a service that interrupts another one would walk the
// timers twice, so the inner one does nothing.
volatile sig_atomic_t g_inService = 0;

bool validHandle(int handle) { return handle >= 1 && handle <= RCT_TIMERS; }

}  // namespace

void RCT_Init() {
  for (RctTimer& t : tmr) t.state = 0;
}

void RCT_ResetState() {
  for (RctTimer& t : tmr) t = RctTimer{};
  fRun = 0;
  g_captureCallback = nullptr;
  g_inService = 0;
}

int RCT_Allocate(void (*callback)()) {
  for (int i = 0; i < RCT_TIMERS; ++i) {
    if (tmr[i].state == 0) {
      tmr[i].callback = callback;
      tmr[i].state = 1;
      return i + 1;
    }
  }
  return 0;
}

void RCT_Release(int handle) {
  if (validHandle(handle)) tmr[handle - 1].state = 0;
}

void RCT_Set(int handle, uint32_t value, int mode) {
  if (!validHandle(handle)) return;
  RctTimer& t = tmr[handle - 1];
  if (mode == 1) {
    // Callers pass baud indexes 0..12; anything else gets the slowest silence.
    t.period = (value < 13 ? cnt_table[value] : cnt_table[0]) / 100;
    t.afterExpiry = 1;
  } else {
    t.period = value / 100;
    t.afterExpiry = mode == 2 ? 2 : 1;
  }
}

void RCT_Stop(int handle) {
  if (validHandle(handle)) tmr[handle - 1].state = 1;
}

void RCT_Start(int handle) {
  if (!validHandle(handle)) return;
  RctTimer& s = tmr[handle - 1];
  if (s.period == 0) return;
  uint32_t now = FPGA_GetFrt();
  if (fRun == 0) {
    s.countsLeft = s.period;
    s.stamp = now;
    s.state = 2;
    fRun = 1;
    return;
  }
  for (int i = 0; i < RCT_TIMERS; ++i) {
    RctTimer& t = tmr[i];
    if (&t == &s) {
      t.countsLeft = t.period;
      t.state = 2;
      t.stamp = now;
    } else if (t.state == 2) {
      uint32_t elapsed = now - t.stamp;
      // A running timer keeps at least 8 counts after another one starts.
      if (t.countsLeft > elapsed + 8u && elapsed + 8u > elapsed) t.countsLeft -= elapsed;
      else t.countsLeft = 8;
      t.stamp = now;
    }
  }
}

void RctISR(int) {
  if (g_inService) return;
  g_inService = 1;
  bool haveNow = false;
  uint32_t now = 0;
  bool running = false;
  for (int i = 0; i < RCT_TIMERS; ++i) {
    RctTimer& t = tmr[i];
    if (t.state != 2) continue;
    if (!haveNow) {
      now = FPGA_GetFrt();
      haveNow = true;
    }
    uint32_t elapsed = now - t.stamp;
    if (t.countsLeft < elapsed) {
      if (t.callback) t.callback();
      t.state = t.afterExpiry;
      if (t.state == 2) {
        t.countsLeft = t.period;
        t.stamp = now;
        running = true;
      }
    } else {
      t.countsLeft = t.countsLeft + t.stamp - now;
      t.stamp = now;
      running = true;
    }
  }
  fRun = running ? 1 : 0;
  g_inService = 0;
}

void RCT_RegCaptureCallback(void (*callback)()) { g_captureCallback = callback; }
