// System services: hardware check and kernel tuning, watchdog, indicators,
// function keys, backlight, the battery-backed area, the parameter table,
// battery test, resets and waits. The fault screen is in core/fault.cpp.
#include "core/services/sys_services.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/reboot.h>
#include <unistd.h>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/regs/sys_reg.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "core/tables/mac_id.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_image.h"
#include "core/tables/touch_calib.h"
#include "platform/platform.h"
#include "platform/soc_sim.h"

// Brings the unit up and gives the rest of the program its board services: identity, watchdog, key
// and backlight handling, battery-backed storage, resets and waits. SYS_HardwareCheck loads the
// identity image, runs the tuning commands and publishes the kernel and version-file numbers in
// plc_reg. Most other functions work on system registers or on the global buffers defined here.
// Fault, menu, display and port actions go through g_hooks, so SYS_SetHooks must run before
// SYS_Init for its hooks to take effect.
char productId[24];
char KernelRev[10];
uint16_t InitRdVer;
uint8_t BoardID;
uint8_t SYS_fGrayScale;
int WatchDogDisable;
const void* pSystemMenu[SYS_MENU_ENTRIES];
uint16_t nSystemMenus;
// -1 means no watchdog is open; keep-alive, timeout and stop then do nothing.
std::atomic<int> wdog{-1};
uint8_t bbram[BBRAM_SIZE];
// Starts at 128 because the first 128 bytes of bbram are set apart: SYS_ClearCmd leaves them
// alone.
uint32_t oAllocatedBBR = 128;
uint8_t flash_parm_tbl[FLASH_PARM_SIZE];
TouchCalib PrmTbl;
uint8_t SYS_Exception;
uintptr_t SYS_ExceptionAddr;

namespace {

const char kFirmwareVersion[] = "15.50 12-Apr-2021";
SysServicesHooks g_hooks{};

void call(void (*hook)()) {
  if (hook) hook();
}
uint8_t fOptimize;
int lastFunctionKey;  // 0 = none

// The kernel revision text from the "uname -a" output: digits and dots in order
// (a leading 4 skipped), up to the first blank after them. Characters 7 and 8
// are the last two collected. The text is kept as read, however short or odd;
// the build number formed from it then reads as 0 (KernelBuildNumber).
void readKernelRev() {
  // A missing file leaves the text all zero, which KernelBuildNumber reads as 0.
  std::memset(KernelRev, 0, sizeof KernelRev);
  int fd = PLAT_Open("/dev/shm/rev.txt", O_RDONLY);
  if (fd < 0) return;
  char collected[sizeof KernelRev] = {};
  size_t count = 0;
  char last[2] = {0, 0};
  char c;
  while (PLAT_ReadAll(fd, &c, 1) == 1) {
    // For "Linux panel 4.1.15-1234 #7" the 4 and the dash are dropped, the first seven kept are
    // ".1.1512" and the last two "34", so KernelBuildNumber gives 5134.
    if ((c >= '0' && c <= '9') || c == '.') {
      if (count == 0 && c == '4') continue;
      // Counting goes on past the array's end, but nothing more is stored; last keeps following
      // the text.
      if (count < sizeof collected) collected[count] = c;
      ++count;
      last[0] = last[1];
      last[1] = c;
    } else if (c == ' ' && count > 0) {
      break;
    }
  }
  PLAT_Close(fd);
  std::memcpy(KernelRev, collected, 7);
  KernelRev[7] = last[0];
  KernelRev[8] = last[1];
  KernelRev[9] = 0;
}

void readInitRdVersion() {
  char buf[32] = {};
  ssize_t n = PLAT_ReadFile("/usr/version", buf, sizeof buf - 1);
  InitRdVer = 0;
  // Stops at the first non-digit, so "12-a" gives 12 and an unreadable or empty file gives 0.
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
    InitRdVer = static_cast<uint16_t>(InitRdVer * 10 + (buf[i] - '0'));
}

void syncStorage() {
  PLAT_Sync();
}

}  // namespace

// ---- Start-up and identity ---------------------------------------------------

void SYS_HardwareCheck() {
  uint8_t image[TINY_IMAGE_SIZE];
  // Only a read of exactly TINY_IMAGE_SIZE bytes replaces tinyImage; otherwise the addresses below
  // come from what it already held.
  if (PLAT_ReadFile("/mnt/cfg/TINYIMGE.BIN", image, sizeof image) == TINY_IMAGE_SIZE) {
    std::memcpy(tinyImage, image, sizeof image);
    UTIL_PutWord(tinyImage + 4, 24);
  }
  MacId_Set(tinyImage + 8, 0);
  // The second address is set only when its second byte is non-zero.
  if (tinyImage[15] != 0) MacId_Set(tinyImage + 14, 1);

  static const char* const commands[] = {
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
  // Has to come before readKernelRev, because the last command writes the file it reads.
  for (const char* cmd : commands) PLAT_System(cmd);

  int fd = PLAT_Open("/sys/class/graphics/fbcon/cursor_blink", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    const char zero = 0;
    PLAT_WriteAll(fd, &zero, 1);
    PLAT_Close(fd);
  }

  readKernelRev();
  readInitRdVersion();
  plc_reg[REGW_INITRD_VER] = InitRdVer;
  // Packs two characters a word, low byte first: '.' and '1' become 0x312E.
  for (int i = 0; i < 5; ++i)
    plc_reg[REGW_KERNEL_REV + i] = static_cast<uint16_t>(static_cast<uint8_t>(KernelRev[2 * i]) |
                                                         static_cast<uint8_t>(KernelRev[2 * i + 1]) << 8);
}

int SYS_Init(char** out, int) {
  std::memset(productId, 0, sizeof productId);
  // "%.5s" keeps the version without its date: "Controller: 15.50".
  std::snprintf(productId, sizeof productId, "Controller: %.5s", kFirmwareVersion);
  SysReg(SR_MODEL) = 581;
  call(g_hooks.faultInstall);
  if (out) *out = productId;
  call(g_hooks.menuReset);
  SYS_fGrayScale = 0;
  return fwload_set_def ? 1 : 0;
}

// Copies the whole identity image, not just an address, so destination needs TINY_IMAGE_SIZE
// bytes.
int SYS_GetMACID(uint8_t* destination) {
  std::memcpy(destination, tinyImage, TINY_IMAGE_SIZE);
  return 1;
}

int SYS_GetModel() { return 0; }

// ---- Watchdog ----------------------------------------------------------------

void StartWatchdog() {
  if (WatchDogDisable || wdog >= 0) return;
  wdog = PLAT_WdOpen();
  if (wdog == 6) {
    // Descriptor 6 is kept for the version file (as the device expects).
    PLAT_WdClose(wdog);
    // Open takes the lowest free number, so this fills the 6 just released and the watchdog then
    // gets another one.
    PLAT_Open("/usr/version", O_RDONLY);
    wdog = PLAT_WdOpen();
  }
  if (wdog >= 0) PLAT_WdSetTimeout(wdog, 5);
}

void TickleWatchdogReal() {
  if (wdog >= 0) PLAT_WdKeepAlive(wdog);
}

void StopWatchdog() {
  if (wdog < 0) return;
  PLAT_WdMagicClose(wdog);
  wdog = -1;
}

void set_watchdog_time(int seconds) {
  if (wdog >= 0) PLAT_WdSetTimeout(wdog, seconds);
}

int LogicTickleWatchdog(int x) { return x; }

// ---- Indicators, keys, display --------------------------------------------------

int SYS_GetRunLed() {
  uint16_t mode = SysReg(SR_MODE);
  if (mode == 0) return 0;
  // Mode 2 gives 1 unless the first ladder word is 9; other non-zero modes give 2.
  if (mode == 2 && UTIL_GetWord(ladder) != 9) return 1;
  return 2;
}

int SYS_GetOkLed() {
  // An empty port setup or active forcing outranks the status, so 2 is returned even when a status
  // is shown.
  if (SysReg(SR_PORT_SETUP) == 0 || SysBit(SB_FORCING_ACTIVE)) return 2;
  return SysReg(SR_STATUS_SHOWN) == 0 ? 1 : 0;
}

int SYS_SetStatusLeds(int x) { return x; }
int SYS_Contrast(int x) { return x; }
int SYS_RunMode() { return SysReg(SR_MODE); }
int SYS_KeyEnabled() { return SysReg(SR_KEYS_DISABLED) == 0 ? 1 : 0; }

// Keys 1 to 10 drive bits 0 to 9 of plc_reg[48]; key 3 is 0x0004. Mode 1 toggles the bit on each
// press, other modes set it. Any other key value ends the press, and in mode 0 that clears the bit
// of the last function key.
int SYS_KeyPut(int key) {
  SysReg(SR_LAST_KEY) = static_cast<uint16_t>(key);
  if (key >= 1 && key <= 10) {
    uint16_t bit = static_cast<uint16_t>(1u << (key - 1));
    if (SysReg(SR_FKEY_MODE) == 1) plc_reg[48] ^= bit;
    else plc_reg[48] |= bit;
    lastFunctionKey = key;
  } else {
    if (lastFunctionKey && SysReg(SR_FKEY_MODE) == 0)
      plc_reg[48] &= static_cast<uint16_t>(~(1u << (lastFunctionKey - 1)));
    lastFunctionKey = 0;
  }
  return 1;
}

// With direct 0 the level is capped at 100 and stored in SR_BACKLIGHT before the device is opened,
// so the register changes even if the open fails. A non-zero direct drives the device and leaves
// the register alone.
void BKLT_Ctrl(int direct, int level) {
  if (level < 0) level = 0;
  if (direct == 0) {
    level = std::min(level, 100);
    SysReg(SR_BACKLIGHT) = static_cast<uint16_t>(level);
  }
  int fd = PLAT_Open("/sys/class/backlight/mxs-bl/brightness", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char text[16];
  int n = std::snprintf(text, sizeof text, "%d", level);
  ssize_t w = ::write(fd, text, static_cast<size_t>(n));
  (void)w;
  ::close(fd);
}

void SYS_InitGFX() {
  // The screen saver, the beeper and the pop-up mode follow their registers.
  SysReg_Apply(185);
  SysReg_Apply(183);
  // Direct mode, so full brightness here does not overwrite the level in SR_BACKLIGHT.
  BKLT_Ctrl(1, 100);
  SysReg_Apply(180);
  call(g_hooks.displayStarted);
}

void SYS_MenuOption(int n, int on) {
  if (n == 0) PLAT_SocWrite32(on ? 0x734u : 0x738u, 0x4000u);
  else if (n == 1) PLAT_SocWrite32(on ? 0x724u : 0x728u, 0x08000000u);
}

void SYS_MenuOption2(int n) {
  if ((n >= 0 && n <= 4) || n == 7 || n == 10 || n == 11 || n == 13) {
    if (g_hooks.defaultPort) g_hooks.defaultPort(n);
  }
}

// Returns the former setting so that a caller can put it back afterwards.
int SYS_PackRegs(int on) {
  int previous = fOptimize;
  fOptimize = static_cast<uint8_t>(on);
  return previous;
}

// Words of the screen-program table counted from the start of its 8-byte
// header: SYS_ReadSeg(2, 0) is the table's data length.
uint32_t SYS_ReadSeg(int kind, int index) {
  if (kind == 1) return UTIL_GetWord(vkt_pgm_bl + 2 * index);
  if (kind == 2) return UTIL_GetDword(vkt_pgm_bl + 4 * (index + 1));
  return 0;
}

void SYS_WriteSeg(int kind, int index, uint32_t value) {
  // Index 5 is the last one written: bytes 10-11 as a word, bytes 24-27 as a double word.
  if (index < 0 || index > 5) return;
  if (kind == 1) UTIL_PutWord(vkt_pgm_bl + 2 * index, static_cast<uint16_t>(value));
  else if (kind == 2) UTIL_PutDword(vkt_pgm_bl + 4 * (index + 1), value);
}

// ---- Battery-backed area ----------------------------------------------------

void SYS_InitBBR() { oAllocatedBBR = 128; }
uint32_t SYS_AllocBBR() { return oAllocatedBBR; }
// Rounds up to an even size: 5 adds 6, 4 adds 4.
void SYS_ExpandBBR(uint32_t n) { oAllocatedBBR += (n + 1u) & ~1u; }

void SYS_WriteCmd(const void* source, uint32_t offset, uint16_t length) {
  // Checked before the subtraction below, which would wrap for a larger offset; a block that runs
  // past the end is cut short.
  if (offset > BBRAM_SIZE - 1) return;
  uint32_t n = std::min<uint32_t>(length, BBRAM_SIZE - offset);
  std::memcpy(bbram + offset, source, n);
}

// Returns the bytes really copied, which is less than length near the end of the area.
uint32_t SYS_ReadCmd(void* destination, uint32_t offset, uint32_t length) {
  if (offset > BBRAM_SIZE - 1) return 0;
  uint32_t n = std::min<uint32_t>(length, BBRAM_SIZE - offset);
  std::memcpy(destination, bbram + offset, n);
  return n;
}

void SYS_ClearCmd() { std::memset(bbram + 128, 0, BBRAM_SIZE - 128); }

// The size is in 16-bit words, so 3 copies 6 bytes; source and destination must not overlap.
int SYS_FlashWrite(const void* source, void* destination, uint32_t words) {
  std::memcpy(destination, source, static_cast<size_t>(words) * 2u);
  return 1;
}

int SYS_BlockErase(void* buffer, uint32_t length) {
  // Fills with 0xFF, as erased flash reads, and at most 1024 bytes whatever length asks for.
  std::memset(buffer, 0xFF, std::min<uint32_t>(length, 1024));
  return 1;
}

// ---- Parameter table ---------------------------------------------------------

int SYS_SaveParmTbl(const TouchCalib* table) { return StrTchClb(table); }

// Every call reads the table again into the shared PrmTbl, so changes made through an earlier
// pointer are overwritten.
TouchCalib* SYS_GetParmTbl() {
  ReadTchClb(&PrmTbl);
  return &PrmTbl;
}

// The table is a length word that must be 8, a CRC word, then the 8 bytes the CRC covers. A zeroed
// header fails on the length.
int SYS_ValidateParmTbl() {
  return UTIL_GetWord(flash_parm_tbl) == 8 &&
                 UTIL_GetWord(flash_parm_tbl + 2) == crc16(flash_parm_tbl + 4, 8)
             ? 1
             : 0;
}

// ---- Battery, resets, waits ----------------------------------------------------

int SYS_BattTest() {
  if (AutoregFailed) return 0;
  uint16_t state = plc_reg[REGW_BATTERY_STATE];
  if (state == 3 || state == 7 || state == 10) return 0;
  // The reading must exceed 3000; exactly 3000 fails.
  return plc_reg[REGW_BATTERY_VOLTS] > 3000 ? 1 : 0;
}

// Registers are saved and the stop marked before the sync, and the sync comes before the reboot
// because reboot itself does not flush file data.
void SYS_WarmReset() {
  PersStatus_Put(PSTAT_CLEAN);
  RegImage_MarkCleanStop(AutoSaveRegisters());
  syncStorage();
  PLAT_Reboot(RB_AUTOBOOT);
}

// Unlike SYS_WarmReset, this saves nothing: program, saved registers and register file are cleared
// before the restart.
void SYS_VDG() {
  DeleteProgram();
  DelAutoRegFile();
  ClrRegFile();
  syncStorage();
  PLAT_Reboot(RB_AUTOBOOT);
}

void SYS_Wait(int n) {
  // The unsigned difference from this start stays right when the counter wraps.
  uint32_t start = FPGA_GetFrt();
  // At 10,000 counts a second, n is in hundredths of a second: 50 gives 5000 counts, half a
  // second. Zero or less returns at once.
  uint32_t counts = n > 0 ? static_cast<uint32_t>(n) * 100u : 0;
  while (FPGA_GetFrt() - start < counts) PLAT_SleepNs(100000);
}

int SYS_Test(int type) {
  if (type == 1)
    for (;;) PLAT_SleepNs(1000000);  // the watchdog resets the unit
  return 0;
}

int SYS_GetPriority() {
  uint16_t v = SysReg(SR_TIME_SLICE);
  if (v >= 2 && v <= 50) return v;
  // A value outside 2 to 50 is also corrected in the register, so later readers see 2.
  SysReg(SR_TIME_SLICE) = 2;
  return 2;
}

void SYS_ResetState() {
  std::memset(bbram, 0, sizeof bbram);
  // The parameter table's header is saved with the program: an empty one.
  std::memset(flash_parm_tbl, 0, NV_HDR);
  wdog = -1;
  WatchDogDisable = 0;
}

// Replaces the whole set; hooks left null are skipped when their moment comes.
void SYS_SetHooks(const SysServicesHooks& hooks) { g_hooks = hooks; }
