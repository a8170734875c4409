// Touch screen, beeper, screen saver and the system tick.
#include "devices/touch.h"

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
