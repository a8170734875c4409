// Touch screen, beeper, screen saver and the system tick.
#include "devices/touch.h"

#include "core/timer.h"

uint8_t beep_enable = 1;
uint8_t saver_state;
uint8_t saver_mode;
uint32_t saver_preset;
uint32_t saver_countdown;

void TCH_BeepEnable(int on) { beep_enable = on ? 1 : 0; }

int TCH_Beep(int count) { return count; }

void TCH_ScreenSaver(int minutes) {
  if (minutes) {
    saver_state = 1;
    saver_preset = static_cast<uint32_t>(minutes) * 6000u;
    saver_countdown = saver_preset;
  } else {
    saver_state = 0;
    saver_mode = 0;
  }
}

uint32_t tchTic;
uint16_t sysTic;
uint32_t sysDTic;
uint8_t sysFlash;

namespace {
bool g_tickPrimed = false;
uint32_t g_lastFrt, g_last10ms;
uint16_t g_lastFlash;
}  // namespace

// Ticks from the free-running counter; the touch panel is not sampled until
// its driver is built.
void TimerISR() {
  uint32_t now = FPGA_GetFrt();
  if (!g_tickPrimed) {
    g_tickPrimed = true;
    g_lastFrt = now;
    g_last10ms = tchTic;
    return;
  }
  uint32_t ms = (now - g_lastFrt) / 10;
  g_lastFrt += ms * 10;
  tchTic += ms;
  uint32_t ticks = (tchTic - g_last10ms) / 10;
  if (ticks) {
    g_last10ms += ticks * 10;
    sysTic = static_cast<uint16_t>(sysTic + ticks);
    sysDTic += ticks;
  }
  if (static_cast<uint16_t>(sysTic - g_lastFlash) >= 50) {
    g_lastFlash = sysTic;
    sysFlash ^= 1;
  }
}
