// System services and fault handling.
#include "core/sys_services.h"

#include <sys/reboot.h>

#include "comm/ocb.h"
#include "core/main_loop.h"
#include "platform/platform.h"

#include <cstring>

uint8_t flash_parm_tbl[FLASH_PARM_SIZE];
int wdog = -1;

void StartWatchdog() {
  if (WatchDogDisable) return;
  if (wdog < 0) wdog = PLAT_WdOpen();
  if (wdog >= 0) PLAT_WdSetTimeout(wdog, 5);
}

void StopWatchdog() {
  if (wdog < 0) return;
  PLAT_WdMagicClose(wdog);
  wdog = -1;
}

int SYS_BlockErase(void* buffer, uint32_t length) {
  std::memset(buffer, 0xFF, length < 1024 ? length : 1024);
  return 1;
}

void SYS_MenuOption(int, int) {}

void SYS_MenuOption2(int n) {
  if ((n >= 0 && n <= 4) || n == 7 || n == 10 || n == 11 || n == 13) OCB_DfltPortChange(n);
}

void SYS_WarmReset() { PLAT_Reboot(RB_AUTOBOOT); }
