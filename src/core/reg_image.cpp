// Register images, identity files and power-down.
#include "core/reg_image.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "core/main_loop.h"
#include "core/sys_services.h"
#include "platform/platform.h"

uint8_t tinyImage[TINY_IMAGE_SIZE];
volatile uint8_t* GPIOPtr = nullptr;

// Until the SoC register window is built the word lives in memory only.
static uint16_t persStatus;
uint16_t PersStatus_Get() { return persStatus; }
void PersStatus_Put(uint16_t word) { persStatus = word; }
void PersStatus_SetBits(uint16_t bits) { persStatus = static_cast<uint16_t>(persStatus | bits); }

// Until the register images are built: nothing is kept across starts.
int AutoSaveRegisters() { return 1; }
bool AutoLoadRegisters() { return true; }

// Until the identity files are built a downloaded identity is not applied.
int SaveAndSetMACID() { return 1; }

void PowerDownSignaled(int) { PowerdownSignal = 1; }

void GPIOInit() {
  struct sigaction sa = {};
  sa.sa_handler = PowerDownSignaled;
  sigemptyset(&sa.sa_mask);
  sigaction(44, &sa, nullptr);
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "echo %d > /proc/powerdown", static_cast<int>(getpid()));
  PLAT_System(cmd);
}

void PowerDown() {
  StopWatchdog();
  AutoSaveRegisters();
  PLAT_PowerOff();
}
