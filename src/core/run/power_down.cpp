// SoC pin set-up and the power-down sequence.
#include "core/run/power_down.h"

#include <cstdio>

#include "core/run/fault.h"
#include "core/run/main_loop.h"
#include "core/services/sys_services.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_image.h"
#include "iec/corvane.h"
#include "platform/platform.h"
#include "platform/soc_sim.h"

namespace {

// SoC window offsets.
constexpr uint32_t kPersist0 = 0x3E060;
constexpr uint32_t kBatteryField = 0x2C0E2;
constexpr uint32_t kPowerReset = 0x2C100;
// The signal the power-fail service sends when the supply fails.
constexpr int kPowerFailSignal = 44;

}  // namespace

void GPIO_ResetState() { GPIOPtr = nullptr; }

void GPIOInit() {
  GenLogFile_Prepare();
  GPIOPtr = PLAT_SocMap();
  PLAT_SocWrite32(kPersist0, 0x10021);
  if ((PLAT_SocRead16(kBatteryField) & 0x3FFu) > 413) PLAT_SocWrite32(kPowerReset, 0x3E770006);
  PLAT_SocWrite32(0x38000, (PLAT_SocRead32(0x38000) & 0x3FFFFFFFu) | 0x04000000u);
  PLAT_SocWrite32(0x38140, PLAT_SocRead32(0x38140) & ~0xFu);
  PLAT_SocWrite32(0x38028, 0x01000000);
  static const struct {
    uint32_t offset, orBits, andBits;
  } pins[] = {
      {0x110, 0x00000C00, 0xFFFFFFFF}, {0x320, 0x00600000, 0xFFFFFFFF},
      {0xB30, 0x00004030, 0xFFFFFFFF}, {0xB00, 0x00200000, 0xFFFFFFFF},
      {0xB40, 0x00000000, 0xFFFFC1FF}, {0x3C0, 0x00660000, 0xFFFFFFFF},
      {0x160, 0x30000F00, 0xFFFFFFFF}, {0x3D0, 0x06000000, 0xFFFFFFFF},
  };
  for (const auto& p : pins) PLAT_SocWrite32(p.offset, (PLAT_SocRead32(p.offset) & p.andBits) | p.orBits);

  PLAT_SetSignalHandler(kPowerFailSignal, PowerDownSignaled);
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "echo %d > /proc/powerdown", static_cast<int>(PLAT_ProcessId()));
  PLAT_System(cmd);

  PLAT_SocWrite32(0xB20, PLAT_SocRead32(0xB20) | 0x08000000u);
  PLAT_SocWrite32(0x150, (PLAT_SocRead32(0x150) & 0x00C00000u) | 0x00150000u);
  PLAT_SocWrite32(0x3B0, PLAT_SocRead32(0x3B0) | 0x00006000u);
}

// The signal may land on any thread: the control thread's wait is woken so
// the power-down starts at once, not after the wait's full time.
void PowerDownSignaled(int) {
  PowerdownSignal = 1;
  PLAT_LoopWake();
}

void PowerDown() {
  StopWatchdog();
  StartWatchdog();
  set_watchdog_time(60);
  int saved = AutoSaveRegisters();
  if (Corvane_RuntimeOn()) {
    CorvaneStop();
    PLAT_System("sync");
  }
  // Clean only when the registers are on flash as they are now.
  RegImage_MarkCleanStop(saved);
  PLAT_SleepNs(25000);
  PLAT_SocSync(0x730, 8);
  for (;;) {
    PLAT_SocWrite32(kPowerReset, 0x3E770001);
    PLAT_PowerOff();
    PLAT_SleepNs(1000000);
  }
}
