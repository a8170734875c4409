// System services and fault handling.
#include "core/sys_services.h"

#include <sys/reboot.h>

#include "comm/ocb.h"
#include "platform/platform.h"

void SYS_MenuOption(int, int) {}

void SYS_MenuOption2(int n) {
  if ((n >= 0 && n <= 4) || n == 7 || n == 10 || n == 11 || n == 13) OCB_DfltPortChange(n);
}

void SYS_WarmReset() { PLAT_Reboot(RB_AUTOBOOT); }
