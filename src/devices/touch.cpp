// Touch screen, beeper, screen saver and the system tick.
#include "devices/touch.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "platform/platform.h"

uint8_t beep_enable = 1;
uint8_t saver_state;
uint8_t saver_mode;
uint32_t saver_preset;
uint32_t saver_countdown;

uint32_t tchTic;
uint16_t sysTic;
uint32_t sysDTic;
uint8_t sysFlash;
uint8_t beep_override;
uint16_t beep_count;

namespace {
bool g_anchored = false;
uint32_t g_msAnchor;     // free-running count of the last millisecond step
uint32_t g_tenAnchor;    // tchTic of the last 10-ms step
uint32_t g_hundredAnchor;  // tchTic of the last 100-ms step
uint16_t g_flashTic;

// The power-fail service's status image into register words 54273-54277.
void readPowerStatus() {
  int fd = PLAT_Open("/proc/powerdown", O_RDWR);
  if (fd < 0) return;
  uint8_t buf[10];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n == static_cast<ssize_t>(sizeof buf))
    for (int i = 0; i < 5; ++i)
      plc_reg[REGW_POWER_STATUS + i] = static_cast<uint16_t>(buf[2 * i] | buf[2 * i + 1] << 8);
}
}  // namespace

void TCH_BeepEnable(int on) { beep_enable = on ? 1 : 0; }

int TCH_Beep(int count) {
  if (beep_enable) beep_count = static_cast<uint16_t>(count);
  return count;
}

void TCH_BeepOvrd(int on) { beep_override = on ? 1 : 0; }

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

// Until the touch panel driver exists no panel is sampled.
int TCH_Open(void (*)(int, int, int)) {
  sysTic = 0;
  sysFlash = 1;
  beep_count = 0;
  beep_override = 0;
  return 0;
}

void TimerISR() {
  uint32_t now = FPGA_GetFrt();
  if (!g_anchored) {
    g_anchored = true;
    g_msAnchor = now;
    g_tenAnchor = tchTic;
    g_hundredAnchor = tchTic;
    return;
  }
  uint32_t ms = (now - g_msAnchor) / 10u;
  if (ms == 0) return;
  g_msAnchor += ms * 10u;
  tchTic += ms;
  if (beep_count) --beep_count;
  uint32_t tens = (tchTic - g_tenAnchor) / 10u;
  if (tens == 0) return;
  g_tenAnchor += tens * 10u;
  sysTic = static_cast<uint16_t>(sysTic + tens);
  sysDTic += tens;
  if (static_cast<uint16_t>(sysTic - g_flashTic) > 49) {
    sysFlash = sysFlash == 0 ? 1 : 0;
    g_flashTic = sysTic;
  }
  uint32_t hundreds = (tchTic - g_hundredAnchor) / 100u;
  if (hundreds) {
    g_hundredAnchor += hundreds * 100u;
    readPowerStatus();
  }
}
