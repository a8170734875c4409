// System services and fault handling.
#include "core/sys_services.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/reboot.h>
#include <unistd.h>

#include "comm/ocb.h"
#include "core/main_loop.h"
#include "core/nvram.h"
#include "core/plc_reg.h"
#include "core/reg_image.h"
#include "core/timer.h"
#include "net/enet.h"
#include "platform/platform.h"

// SYS_HardwareCheck loads the identity record, hands on its MAC addresses, runs a fixed list of
// shell commands and publishes the kernel and RAM disk versions in PLC registers. The watchdog
// functions share one handle, wdog: starting opens it only when it is closed, and tickling or
// stopping does nothing while it is negative. The remaining functions are short wrappers over
// registers, the platform layer and the timer.
uint8_t flash_parm_tbl[FLASH_PARM_SIZE];
int wdog = -1;

void StartWatchdog() {
  if (WatchDogDisable) return;
  // A repeated start keeps the open handle and only sets the timeout again; after a negative
  // result the next start tries again.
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
  // Other numbers, such as 5 or 12, are ignored without a report.
  if ((n >= 0 && n <= 4) || n == 7 || n == 10 || n == 11 || n == 13) OCB_DfltPortChange(n);
}

void SYS_WarmReset() { PLAT_Reboot(RB_AUTOBOOT); }

uint8_t SYS_fGrayScale;

namespace {
char g_productId[24] = "Controller: 15.50";
}

void SYS_HardwareCheck() {
  FILE* f = PLAT_Fopen("/mnt/cfg/TINYIMGE.BIN", "rb");
  if (f) {
    // One byte read is enough to go on; whatever a short file does not cover keeps its earlier
    // content in tinyImage.
    if (std::fread(tinyImage, 1, TINY_IMAGE_SIZE, f) > 0) {
      tinyImage[4] = 24;
      tinyImage[5] = 0;
      Etn_SetMacId(tinyImage + 8, 0);
      // Port 0 has its address at bytes 8 to 13, port 1 at 14 to 19; a zero second byte of the
      // latter means port 1 is not set.
      if (tinyImage[15] != 0) Etn_SetMacId(tinyImage + 14, 1);
    }
    std::fclose(f);
  }
  // The last command writes the text parsed below, so the list must run before rev.txt is opened.
  // The two writeback settings, 0.1 s and 0.2 s, make Linux write changed file data out early.
  static const char* const kCommands[] = {
      "killall -9 inetd",
      "echo 10 >  /proc/sys/vm/dirty_writeback_centisecs",
      "echo 20 >  /proc/sys/vm/dirty_expire_centisecs",
      "echo 0 > /proc/sys/net/ipv4/conf/eth0/arp_filter",
      "echo 0 > /proc/sys/net/ipv4/conf/eth1/arp_filter",
      "echo 1 > /proc/sys/net/ipv4/conf/all/arp_ignore",
      "echo 1 > /proc/sys/net/ipv4/conf/all/proxy_arp",
      "echo 5 > /proc/sys/net/ipv4/tcp_retries2",
      "uname -a > /dev/shm/rev.txt",
  };
  for (const char* c : kCommands) PLAT_System(c);

  // Kernel revision: digits and dots of the release text, bounded.
  char rev[10] = {};
  int n = 0;
  f = PLAT_Fopen("/dev/shm/rev.txt", "r");
  if (f) {
    char collected[64];
    int ch;
    while ((ch = std::fgetc(f)) != EOF) {
      if ((ch >= '0' && ch <= '9') || ch == '.') {
        // Each 4 ahead of the first collected character is skipped, and a space ends the scan only
        // once something has been collected.
        if (ch == '4' && n == 0) continue;
        if (n < static_cast<int>(sizeof collected)) collected[n++] = static_cast<char>(ch);
      } else if (ch == ' ' && n > 0) {
        break;
      }
    }
    std::fclose(f);
    if (n >= 9) {
      std::memcpy(rev, collected, 7);
      rev[7] = collected[n - 2];
      rev[8] = collected[n - 1];
      rev[9] = 0;
    }
  }
  uint16_t initrd = 0;
  f = PLAT_Fopen("/usr/version", "r");
  if (f) {
    int ch;
    // Stops at the first character that is not a digit; a missing file leaves version 0.
    while ((ch = std::fgetc(f)) != EOF && ch >= '0' && ch <= '9')
      initrd = static_cast<uint16_t>(initrd * 10 + (ch - '0'));
    std::fclose(f);
  }
  plc_reg[REGW_INITRD_VER] = initrd;
  std::memcpy(&plc_reg[REGW_KERNEL_REV], rev, sizeof rev);
}

int SYS_Init(char** out, int) {
  SysReg(37) = 581;
  if (out) *out = g_productId;
  SYS_fGrayScale = 0;
  return fwload_set_def ? 1 : 0;
}

void TickleWatchdogReal() {
  if (wdog >= 0) PLAT_WdKeepAlive(wdog);
}

int SYS_BattTest() {
  uint16_t state = plc_reg[REGW_BATTERY_STATE];
  // These states fail the battery whatever its voltage; in other states the reading must exceed
  // 3000, so exactly 3000 fails.
  if (state == 3 || state == 7 || state == 10) return 0;
  return plc_reg[REGW_BATTERY_VOLTS] > 3000 ? 1 : 0;
}

// n must not be negative, as the cast would turn it into a huge unsigned wait.
void SYS_Wait(int n) { Delay(static_cast<uint32_t>(n) * 10u); }
