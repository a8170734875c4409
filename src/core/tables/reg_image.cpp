// Register images, identity files, the persistent status word, GPIO set-up and
// power-down. Whole-file images in /mnt/cfg are replaced atomically (temporary
// file, fsync, rename, fsync of the folder): a cut during a write leaves the old
// image or the new one, never a mix.
#include "core/tables/reg_image.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "core/protocol/cmd.h"
#include "core/tables/crc.h"
#include "core/run/main_loop.h"
#include "core/tables/nvram.h"
#include "core/regs/plc_reg.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_backup.h"
#include "core/services/rtc.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "devices/key_queue.h"
#include "devices/touch.h"
#include "graphics/util.h"
#include "hmi/objm.h"
#include "iec/corvane.h"
#include "net/enet.h"
#include "platform/platform.h"
#include "platform/soc_sim.h"

uint8_t tinyImage[TINY_IMAGE_SIZE];
uint8_t AutoregFailed;
volatile uint8_t popupInput, popupDone;
uint32_t tickAeNoBck;
volatile uint8_t* GPIOPtr;

namespace {

constexpr char kAutoReg[] = "/mnt/cfg/autoreg.dta";
constexpr char kBbram[] = "/mnt/cfg/bbram.dta";
constexpr char kBkpReg[] = "/mnt/cfg/bkpreg.dta";
constexpr char kSaved[] = "/mnt/cfg/saved.dat";
constexpr char kRetnReg[] = "/mnt/cfg/retnreg.dta";
constexpr char kOemInfo[] = "/mnt/cfg/oeminfo";
constexpr char kCalib[] = "/mnt/cfg/cal.dta";
constexpr char kTinyImage[] = "/mnt/cfg/TINYIMGE.BIN";
constexpr char kMacList[] = "/mnt/USB/MACIDS.TXT";
constexpr char kSavedText[] = "Saved autoreg.dta";
constexpr mode_t kFileMode = 0600;
constexpr uint32_t kImageFileSize = REG_IMAGE_HDR + PLC_REG_BYTES;

// SoC window offsets.
constexpr uint32_t kPersist0 = 0x3E060;
constexpr uint32_t kPersistStatus = 0x3E090;   // persistent register 3
constexpr uint32_t kPersistCounter = 0x3E0A0;  // persistent register 4
constexpr uint32_t kBatteryField = 0x2C0E2;
constexpr uint32_t kPowerReset = 0x2C100;

// The maker's organisationally unique identifier (first three bytes of every
// MAC address the maker assigns).
constexpr uint8_t kMakerOui[3] = {0x02, 0x50, 0x4E};
constexpr uint8_t kBoardTwoPorts = 187;

// Serialises saves of the control thread, the watchdog-scan thread and the fault
// handler; a save that cannot get it in time (a fault inside a save) fails
// instead of waiting for ever.
std::timed_mutex g_saveMutex;
uint8_t g_saveImage[kImageFileSize];  // snapshot being written
uint8_t g_loadImage[kImageFileSize];  // image being read

bool exists(const char* path) { return PLAT_Access(path, F_OK) == 0; }

// Creates or truncates a file empty.
bool createEmpty(const char* path) {
  int fd = PLAT_Open(path, O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
  if (fd < 0) return false;
  bool ok = PLAT_Fsync(fd);
  ::close(fd);
  return ok;
}

// Reads a register image file into g_loadImage. Returns the bytes read, -1
// when the file does not open.
ssize_t readImage(const char* path) { return PLAT_ReadFile(path, g_loadImage, kImageFileSize); }

bool imageCrcMatches() {
  return UTIL_GetWord(g_loadImage) == crc16(g_loadImage + REG_IMAGE_HDR, PLC_REG_BYTES);
}

void takeLoadedImage() { std::memcpy(plc_reg, g_loadImage + REG_IMAGE_HDR, PLC_REG_BYTES); }

// Shows a start-up dialog over the display and waits for the answer.
void askOperator(const void* definition, int dialog) {
  KEY_Init();
  popupDone = 0;
  popupInput = 0;
  OBJM_CreatePopup(pDC, definition, SetLoadState, dialog);
  while (!popupDone) {
    TimerISR();
    OBJM_Update(pDC);
  }
}

bool carriesOui(const uint8_t* mac) { return std::memcmp(mac, kMakerOui, 3) == 0; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Six two-digit hexadecimal groups separated by one character each.
bool parseMac(const char* text, uint8_t* mac) {
  for (int i = 0; i < 6; ++i) {
    int hi = hexDigit(text[3 * i]), lo = hexDigit(text[3 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    mac[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Path of the fault backtrace file, prepared outside the signal handler.
char g_logPath[1024];
char g_logRoot[1024];

void prepareLogPath() {
  if (std::strcmp(g_logRoot, PLAT_Root()) == 0 && g_logPath[0]) return;
  std::string p = PLAT_Path("/mnt/cfg/logfile");
  std::snprintf(g_logPath, sizeof g_logPath, "%s", p.c_str());
  std::snprintf(g_logRoot, sizeof g_logRoot, "%s", PLAT_Root());
  // The first backtrace loads the unwinder; do it here, not in a fault.
  void* frame[2];
  backtrace(frame, 2);
}

}  // namespace

// ---- Persistent status -----------------------------------------------------------

uint16_t PersStatus_Get() { return static_cast<uint16_t>(PLAT_SocRead32(kPersistStatus)); }
void PersStatus_Put(uint16_t word) { PLAT_SocWrite32(kPersistStatus, word); }
void PersStatus_SetBits(uint16_t bits) { PersStatus_Put(static_cast<uint16_t>(PersStatus_Get() | bits)); }
uint32_t PersCounter_Get() { return PLAT_SocRead32(kPersistCounter); }
void PersCounter_Put(uint32_t value) { PLAT_SocWrite32(kPersistCounter, value); }

// ---- Register image -------------------------------------------------------------

int AutoSaveRegisters() {
  std::unique_lock<std::timed_mutex> lock(g_saveMutex, std::chrono::seconds(5));
  if (!lock.owns_lock()) {
    PersStatus_SetBits(PSTAT_REG_SAVE);
    return 0;
  }
  // Neither file is created here (first start and erase decide that); the
  // battery-backed area is saved even when the register image is missing.
  bool ok = true;
  if (exists(kBbram) && !PLAT_WriteFileAtomic(kBbram, bbram, BBRAM_SIZE, kFileMode)) ok = false;
  if (!exists(kAutoReg)) {
    if (!ok) PersStatus_SetBits(PSTAT_REG_SAVE);
    return 0;
  }
  std::memcpy(g_saveImage + REG_IMAGE_HDR, plc_reg, PLC_REG_BYTES);
  UTIL_PutWord(g_saveImage, crc16(g_saveImage + REG_IMAGE_HDR, PLC_REG_BYTES));
  UTIL_PutWord(g_saveImage + 2, 0);
  UTIL_PutDword(g_saveImage + 4, PLC_REG_BYTES);
  if (!PLAT_WriteFileAtomic(kAutoReg, g_saveImage, kImageFileSize, kFileMode)) ok = false;
  if (!ok) PersStatus_SetBits(PSTAT_REG_SAVE);
  RtcRecord clock;
  std::memcpy(&clock, &SysReg(44), sizeof clock);
  RtcSet(&clock);
  return ok ? 1 : 0;
}

bool AutoLoadRegisters() {
  ssize_t n = PLAT_ReadFile(kBbram, bbram, BBRAM_SIZE);
  if (n < 0) n = 0;
  std::memset(bbram + n, 0, BBRAM_SIZE - static_cast<size_t>(n));
  uint8_t oem;
  if (PLAT_ReadFile(kOemInfo, &oem, 1) == 1) crc_header[3] = oem;

  bool result;
  if (!exists(kAutoReg)) {
    // First start: empty images, and the table check installs defaults.
    if (CrtAutoSaveRegFile()) plc_reg[REGW_PERS_STATUS] = static_cast<uint16_t>(PersStatus_Get());
    fwload_set_def = 1;
    result = true;
  } else {
    if (exists(kSaved)) {
      // Clean shutdown: the image is trusted only with its CRC.
      PLAT_Unlink(kSaved);
      n = readImage(kAutoReg);
      bool complete = n == static_cast<ssize_t>(kImageFileSize);
      if (complete) takeLoadedImage();
      else PersStatus_SetBits(PSTAT_REG_LOAD);
      result = complete && imageCrcMatches();
      SysReg(SR_STATUS) &= static_cast<uint16_t>(~PLC_ST_BATTERY);
      AutoregFailed = 0;
    } else {
      // Unclean shutdown: offer the backup, else the last image.
      bool done = false;
      result = false;
      if (exists(kBkpReg) && readImage(kBkpReg) == static_cast<ssize_t>(kImageFileSize) &&
          imageCrcMatches()) {
        takeLoadedImage();
        done = true;
        if (!(SysReg(164) & 0x20) && SysReg(180) != 0) {
          askOperator(dialogObj, 10);
          if (!popupInput) done = false;
        } else if (SysReg(164) & 0x20) {
          SysReg(5) = (SysReg(164) & 0x10) ? 2 : 0;
        }
        result = done;
      }
      if (!done) {
        n = readImage(kAutoReg);
        if (n == static_cast<ssize_t>(kImageFileSize)) {
          takeLoadedImage();
          if (imageCrcMatches()) {
            if (SysReg(180) != 0) {
              if (SysReg(164) & 0x10) {
                tickAeNoBck = FPGA_GetFrt();
                askOperator(dialogFullObj, 11);
              } else {
                askOperator(dialogFullObj, 12);
              }
              SysReg(5) = popupInput ? 2 : 0;
            } else {
              SysReg(5) = 2;
            }
          }
          result = true;
        } else {
          PersStatus_SetBits(PSTAT_REG_LOAD);
          result = false;
        }
      }
      SysReg(SR_STATUS) |= PLC_ST_BATTERY;
      AutoregFailed = 1;
    }
    plc_reg[REGW_PERS_STATUS] = static_cast<uint16_t>(PersStatus_Get());
  }

  uint16_t status = PersStatus_Get();
  if (!(status & PSTAT_CLEAN)) PersCounter_Put(PersCounter_Get() + 1);
  SysReg(52) = static_cast<uint16_t>(PersCounter_Get());
  if (result) PersStatus_Put(static_cast<uint16_t>(PersStatus_Get() & ~PSTAT_CLEAN));
  return result;
}

int CrtAutoSaveRegFile() {
  createEmpty(kBbram);
  if (!createEmpty(kAutoReg)) {
    plc_reg[REGW_PERS_STATUS] = static_cast<uint16_t>(PersStatus_Get() | PSTAT_REG_CREATE);
    return 0;
  }
  uint8_t net[4];
  if (PLAT_ReadFile(kRetnReg, net, sizeof net) == static_cast<ssize_t>(sizeof net)) {
    SysReg(29) = UTIL_GetWord(net);
    SysReg(30) = UTIL_GetWord(net + 2);
  }
  return 1;
}

int DelAutoRegFile() {
  uint8_t net[4];
  UTIL_PutWord(net, SysReg(29));
  UTIL_PutWord(net + 2, SysReg(30));
  PLAT_WriteFileAtomic(kRetnReg, net, sizeof net, kFileMode);
  PersStatus_Put(PSTAT_CLEAN);
  PersCounter_Put(0);
  return PLAT_Unlink(kAutoReg) == 0 ? 1 : 0;
}

int ClrRegFile() {
  crcsize_tbl[BKP_MARKER] = 0;
  crcsize_tbl[BKP_RESTORED] = 0xFF;
  if (CorvaneRuntime) DelCorvaneRetentiveFile();
  return PLAT_Unlink(kBkpReg) == 0 ? 1 : 0;
}

// ---- Register backup file ----------------------------------------------------------

int BkpRegisters() {
  uint32_t length = UTIL_GetDword(crcsize_tbl + 4);
  // The length comes from the block itself; an erased or damaged one is kept
  // inside the block.
  uint64_t total = static_cast<uint64_t>(length) + 16u;
  if (total > BKP_BLOCK_SIZE) return 0;
  return PLAT_WriteFileAtomic(kBkpReg, crcsize_tbl, static_cast<size_t>(total), kFileMode);
}

int LoadRegisters(int) {
  // The block is erased first, so a short or missing file leaves no stale backup.
  std::memset(crcsize_tbl, 0xFF, BKP_BLOCK_SIZE);
  int fd = PLAT_Open(kBkpReg, O_RDONLY);
  if (fd < 0) {
    crcsize_tbl[BKP_RESTORED] = 0xFF;
    return 0;
  }
  ssize_t got = PLAT_ReadAll(fd, crcsize_tbl, BKP_BLOCK_SIZE);
  ::close(fd);
  size_t done = got < 0 ? 0 : static_cast<size_t>(got);
  if (done < 8) {
    std::memset(crcsize_tbl, 0xFF, BKP_BLOCK_SIZE);
    return 0;
  }
  uint64_t want = static_cast<uint64_t>(UTIL_GetDword(crcsize_tbl + 4)) + 16u;
  if (want > BKP_BLOCK_SIZE) want = BKP_BLOCK_SIZE;
  if (done < want) {
    std::memset(crcsize_tbl, 0xFF, BKP_BLOCK_SIZE);
    return 0;
  }
  return 1;
}

void CreateSavedFile() {
  PLAT_WriteFileAtomic(kSaved, kSavedText, sizeof kSavedText - 1, kFileMode);
}

// ---- Touch calibration -------------------------------------------------------------

int StrTchClb(const TouchCalib* table) {
  uint8_t buf[24];
  const int32_t fields[6] = {table->x_mx, table->y_mx, table->x_offset,
                             table->y_offset, table->x_scale, table->y_scale};
  for (int i = 0; i < 6; ++i) UTIL_PutDword(buf + 4 * i, static_cast<uint32_t>(fields[i]));
  return PLAT_WriteFileAtomic(kCalib, buf, sizeof buf, kFileMode);
}

int ReadTchClb(TouchCalib* table) {
  uint8_t buf[24];
  if (PLAT_ReadFile(kCalib, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return 0;
  int32_t* fields[6] = {&table->x_mx, &table->y_mx, &table->x_offset,
                        &table->y_offset, &table->x_scale, &table->y_scale};
  for (int i = 0; i < 6; ++i) *fields[i] = static_cast<int32_t>(UTIL_GetDword(buf + 4 * i));
  return 1;
}

// ---- Fault backtrace -------------------------------------------------------------

void GenLogFile_Prepare() { prepareLogPath(); }

int GenLogFile() {
  if (!g_logPath[0] || std::strcmp(g_logRoot, PLAT_Root()) != 0) prepareLogPath();
  void* frames[32];
  int n = backtrace(frames, 32);
  int fd = ::open(g_logPath, O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
  if (fd < 0) return 0;
  backtrace_symbols_fd(frames, n, fd);
  int ok = ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

// ---- MAC identities -----------------------------------------------------------------

int SaveAndSetMACID() {
  if (!carriesOui(tinyImage + 8)) return 1;
  PLAT_WriteFileAtomic(kTinyImage, tinyImage, TINY_IMAGE_SIZE, kFileMode);
  Etn_SetMacId(tinyImage + 8, 0);
  SysRegSetDword(35, static_cast<uint32_t>(tinyImage[10]) << 24 |
                         static_cast<uint32_t>(tinyImage[11]) << 16 |
                         static_cast<uint32_t>(tinyImage[12]) << 8 | tinyImage[13]);
  if (BoardID == kBoardTwoPorts) Etn_SetMacId(tinyImage + 14, 1);
  return 0;
}

int SaveMACID(uint8_t* record, int port) {
  if (port < 0 || port > 1) return 2;
  char list[129] = {};
  ssize_t n = PLAT_ReadFile(kMacList, list, 128);
  if (n < 0) return 3;
  // The next address at offset 0 and the last at offset 19, 17 characters each.
  uint8_t next[6], last[6];
  if (n < 36 || !parseMac(list, next) || !parseMac(list + 19, last)) return 2;
  if (!carriesOui(next) || !carriesOui(last)) return 2;

  uint8_t work[TINY_IMAGE_SIZE];
  std::memcpy(work, record, TINY_IMAGE_SIZE);
  uint8_t* place = work + 8 + 6 * port;
  bool hadOui = carriesOui(record + 8 + 6 * port);
  int result = 4;
  if (std::memcmp(next, last, 6) <= 0 && !hadOui) {
    std::memcpy(place, next, 6);
    uint32_t low = (static_cast<uint32_t>(next[3]) << 16 | next[4] << 8 | next[5]) + 1u;
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 3; ++i) {
      uint8_t b = static_cast<uint8_t>(low >> (16 - 8 * i));
      list[9 + 3 * i] = hex[b >> 4];
      list[10 + 3 * i] = hex[b & 15];
    }
    PLAT_System("rm /mnt/USB/MACIDS.TXT");
    int fd = PLAT_Open(kMacList, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool written = false;
    if (fd >= 0) {
      written = PLAT_WriteAll(fd, list, static_cast<size_t>(n)) && PLAT_Fsync(fd);
      ::close(fd);
    }
    char back[129] = {};
    result = written && PLAT_ReadFile(kMacList, back, 128) == n && std::memcmp(back, list, static_cast<size_t>(n)) == 0
                 ? 0
                 : 5;
  }
  bool zeroPrefix = place[0] == 0 && place[1] == 0 && place[2] == 0;
  if (!carriesOui(place) && !zeroPrefix) return result;
  if (hadOui) return PLAT_WriteFileAtomic(kTinyImage, record, TINY_IMAGE_SIZE, kFileMode) ? 0 : 1;
  if (result != 0) return result;
  if (!PLAT_WriteFileAtomic(kTinyImage, work, TINY_IMAGE_SIZE, kFileMode)) return 1;
  std::memcpy(record, work, TINY_IMAGE_SIZE);
  return 0;
}

void SetLoadState(int state) {
  popupInput = state == 1 ? 1 : 0;
  popupDone = 1;
}

// ---- GPIO and power-down ------------------------------------------------------------

void GPIOInit() {
  prepareLogPath();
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

  struct sigaction sa = {};
  sa.sa_handler = PowerDownSignaled;
  sigemptyset(&sa.sa_mask);
  sigaction(44, &sa, nullptr);
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "echo %d > /proc/powerdown", static_cast<int>(::getpid()));
  PLAT_System(cmd);

  PLAT_SocWrite32(0xB20, PLAT_SocRead32(0xB20) | 0x08000000u);
  PLAT_SocWrite32(0x150, (PLAT_SocRead32(0x150) & 0x00C00000u) | 0x00150000u);
  PLAT_SocWrite32(0x3B0, PLAT_SocRead32(0x3B0) | 0x00006000u);
}

void PowerDownSignaled(int) { PowerdownSignal = 1; }

void PowerDown() {
  StopWatchdog();
  StartWatchdog();
  set_watchdog_time(60);
  AutoSaveRegisters();
  if (CorvaneRuntime) {
    CorvaneStop();
    PLAT_System("sync");
  }
  CreateSavedFile();
  PersStatus_SetBits(PSTAT_CLEAN);
  PLAT_SleepNs(25000);
  PLAT_SocSync(0x730, 8);
  for (;;) {
    PLAT_SocWrite32(kPowerReset, 0x3E770001);
    PLAT_PowerOff();
    PLAT_SleepNs(1000000);
  }
}

void RegImage_ResetState() {
  AutoregFailed = 0;
  popupInput = 0;
  popupDone = 0;
  std::memset(tinyImage, 0, sizeof tinyImage);
}
