// Register images on internal flash (autoreg.dta, bbram.dta), the register
// backup file, the clean-shutdown mark and the persistent status word.
#include "core/tables/reg_image.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/services/rtc.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_backup.h"
#include "platform/platform.h"
#include "platform/soc_sim.h"

uint8_t AutoregFailed;
volatile uint8_t popupInput, popupDone;
uint32_t tickAeNoBck;

namespace {

constexpr char kAutoReg[] = "/mnt/cfg/autoreg.dta";
constexpr char kBbram[] = "/mnt/cfg/bbram.dta";
constexpr char kBkpReg[] = "/mnt/cfg/bkpreg.dta";
constexpr char kSaved[] = "/mnt/cfg/saved.dat";
constexpr char kRetnReg[] = "/mnt/cfg/retnreg.dta";
constexpr char kOemInfo[] = "/mnt/cfg/oeminfo";
constexpr char kSavedText[] = "Saved autoreg.dta";
constexpr mode_t kFileMode = 0600;
constexpr uint32_t kImageFileSize = REG_IMAGE_HDR + PLC_REG_BYTES;

// SoC window offsets.
constexpr uint32_t kPersistStatus = 0x3E090;   // persistent register 3
constexpr uint32_t kPersistCounter = 0x3E0A0;  // persistent register 4

// Serialises saves of the control thread, the watchdog-scan thread and the fault
// handler; a save that cannot get it in time (a fault inside a save) fails
// instead of waiting for ever.
std::timed_mutex g_saveMutex;
uint8_t g_saveImage[kImageFileSize];  // snapshot being written
uint8_t g_loadImage[kImageFileSize];  // image being read
uint8_t g_loadBbram[BBRAM_SIZE];      // battery-backed area being read
bool g_stopCounted;                   // this start has counted its stop
bool g_notLoaded;                     // the images were not loaded: nothing is saved over them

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

// The read brought a whole image of this register file: every byte, and a
// length word that names this register file's size. An image whose length
// word says otherwise (another model's register file, or no image at all)
// is not whole, whatever its CRC: nothing of it is taken.
bool imageWhole(ssize_t n) {
  return n == static_cast<ssize_t>(kImageFileSize) && UTIL_GetDword(g_loadImage + 4) == PLC_REG_BYTES;
}

bool imageCrcMatches() {
  return UTIL_GetWord(g_loadImage) == crc16(g_loadImage + REG_IMAGE_HDR, PLC_REG_BYTES);
}

// The image replaces the register file, except the kernel revision text and
// the initrd version: they describe the system running now, which may not be
// the one the image was saved under (a kernel update, a backup from before
// it), and the touch panel, the watchdog thread and the frame buffer go by them.
void takeLoadedImage() {
  uint16_t rev[5], initrd = plc_reg[REGW_INITRD_VER];
  std::memcpy(rev, &plc_reg[REGW_KERNEL_REV], sizeof rev);
  std::memcpy(plc_reg, g_loadImage + REG_IMAGE_HDR, PLC_REG_BYTES);
  std::memcpy(&plc_reg[REGW_KERNEL_REV], rev, sizeof rev);
  plc_reg[REGW_INITRD_VER] = initrd;
}

RegImageHooks g_hooks{};

// Asks the operator through a start-up dialog; popupInput holds the answer.
void askOperator(bool fullScreen, int dialog) {
  popupDone = 0;
  popupInput = 0;
  if (g_hooks.askOperator) g_hooks.askOperator(fullScreen, dialog);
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
  // No nested pass inside a save: one that ran the power-down would wait on
  // this save's lock for its own and switch off with no image saved.
  PLAT_NoSlice noSlice;
  if (g_notLoaded) return 0;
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
  std::memcpy(&clock, &SysReg(SR_CLOCK), sizeof clock);
  RtcRewrite(&clock);
  return ok ? 1 : 0;
}

bool AutoLoadRegisters() {
  // The area is taken whole or not at all. A missing file, or the empty one
  // of a first start, clears it. A file of another size, or something else in
  // its place, is refused: the area starts cleared, the status word says so,
  // and the register image is still read. A read that fails leaves everything
  // as it is for the next attempt, and says so.
  size_t n = 0;
  struct stat st;
  if (PLAT_Stat(kBbram, &st) == 0) {
    if (S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(BBRAM_SIZE)) {
      if (PLAT_ReadFile(kBbram, g_loadBbram, BBRAM_SIZE) != static_cast<ssize_t>(BBRAM_SIZE)) {
        PersStatus_SetBits(PSTAT_REG_LOAD);
        return false;
      }
      n = BBRAM_SIZE;
    } else if (!S_ISREG(st.st_mode) || st.st_size != 0) {
      PersStatus_SetBits(PSTAT_REG_LOAD);
    }
  }
  std::memcpy(bbram, g_loadBbram, n);
  std::memset(bbram + n, 0, BBRAM_SIZE - n);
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
      bool complete = imageWhole(n);
      if (complete) takeLoadedImage();
      else PersStatus_SetBits(PSTAT_REG_LOAD);
      result = complete && imageCrcMatches();
      SysReg(SR_STATUS) &= static_cast<uint16_t>(~PLC_ST_BATTERY);
      AutoregFailed = 0;
    } else {
      // Unclean shutdown: offer the backup, else the last image.
      bool done = false;
      result = false;
      if (exists(kBkpReg) && imageWhole(readImage(kBkpReg)) && imageCrcMatches()) {
        takeLoadedImage();
        done = true;
        if (!(SysReg(SR_OPTIONS) & SR164_AUTO_LOAD_RUN) && SysReg(SR_POPUP_MODE) != 0) {
          askOperator(false, 10);
          if (!popupInput) done = false;
        } else if (SysReg(SR_OPTIONS) & SR164_AUTO_LOAD_RUN) {
          SysReg(SR_MODE) = (SysReg(SR_OPTIONS) & SR164_SAVE_RUN) ? PLC_MODE_RUN : PLC_MODE_IDLE;
        }
        result = done;
      }
      if (!done) {
        n = readImage(kAutoReg);
        if (imageWhole(n)) {
          takeLoadedImage();
          if (imageCrcMatches()) {
            if (SysReg(SR_POPUP_MODE) != 0) {
              if (SysReg(SR_OPTIONS) & SR164_SAVE_RUN) {
                tickAeNoBck = FPGA_GetFrt();
                askOperator(true, 11);
              } else {
                askOperator(true, 12);
              }
              SysReg(SR_MODE) = popupInput ? 2 : 0;
            } else {
              SysReg(SR_MODE) = 2;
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

  // An unclean stop counts once, however many attempts the start-up makes.
  uint16_t status = PersStatus_Get();
  if (!(status & PSTAT_CLEAN) && !g_stopCounted) PersCounter_Put(PersCounter_Get() + 1);
  g_stopCounted = true;
  SysReg(SR_UNCLEAN_STARTS) = static_cast<uint16_t>(PersCounter_Get());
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
    SysReg(SR_NET_ID) = UTIL_GetWord(net);
    SysReg(SR_NET_RATE) = UTIL_GetWord(net + 2);
  }
  return 1;
}

int DelAutoRegFile() {
  uint8_t net[4];
  UTIL_PutWord(net, SysReg(SR_NET_ID));
  UTIL_PutWord(net + 2, SysReg(SR_NET_RATE));
  bool kept = PLAT_WriteFileAtomic(kRetnReg, net, sizeof net, kFileMode) == 1;
  PersStatus_Put(kept ? PSTAT_CLEAN : PSTAT_CLEAN | PSTAT_REG_SAVE);
  PersCounter_Put(0);
  return PLAT_Unlink(kAutoReg) == 0 ? 1 : 0;
}

int ClrRegFile() {
  crcsize_tbl[BKP_MARKER] = 0;
  crcsize_tbl[BKP_RESTORED] = 0xFF;
  if (PlcReg_IecRuntime() && g_hooks.iecRetainDelete) g_hooks.iecRetainDelete();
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
  if (!PLAT_WriteFileAtomic(kSaved, kSavedText, sizeof kSavedText - 1, kFileMode)) PersStatus_SetBits(PSTAT_REG_SAVE);
}

int RegImage_MarkCleanStop(int imageSaved) {
  if (g_notLoaded) return 0;  // the mark on flash still vouches for the image there
  if (imageSaved && PLAT_WriteFileAtomic(kSaved, kSavedText, sizeof kSavedText - 1, kFileMode)) {
    PersStatus_SetBits(PSTAT_CLEAN);
    return 1;
  }
  // The image on flash may be older than the registers: no mark (not even an
  // old one), so the next start takes the unclean path and says so.
  PersStatus_SetBits(PSTAT_REG_SAVE);
  PLAT_Unlink(kSaved);
  PersStatus_Put(static_cast<uint16_t>(PersStatus_Get() & ~PSTAT_CLEAN));
  return 0;
}

void SetLoadState(int state) {
  popupInput = state == 1 ? 1 : 0;
  popupDone = 1;
}

void RegImage_ResetState() {
  AutoregFailed = 0;
  g_stopCounted = false;
  g_notLoaded = false;
  popupInput = 0;
  popupDone = 0;
}

void RegImage_SetHooks(const RegImageHooks& hooks) { g_hooks = hooks; }

void RegImage_NotLoaded() { g_notLoaded = true; }
