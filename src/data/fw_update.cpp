// Firmware update from media.
#include "data/fw_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/files/cf_api.h"
#include "core/regs/plc_reg.h"
#include "core/services/sys_services.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_image.h"
#include "data/capture.h"
#include "platform/media_sim.h"
#include "platform/platform.h"
#include "platform/soc_sim.h"

namespace {

// Finds a newer firmware image on the card, copies it to the firmware volume and restarts the
// controller. GetFirmwareDir picks the highest numbered folder and, when it beats the running
// version, passes its image through SD_check_fw_file and then Load_fw_file_from_mSD. That order
// matters: the check parks the mode register in controller_mode and the load puts it back. The
// copy goes to a staging name first, and FW_CommitImage renames it over the old image.
constexpr char kImageName[] = "vmt9ewc";
constexpr char kFirmDir[] = "/mnt/firm";
constexpr char kFirmImage[] = "/mnt/firm/firmware";
constexpr char kFirmCopy[] = "/mnt/firm/firmware.new";
constexpr char kFirmMark[] = "/mnt/firm/qr7e";
constexpr char kMountPoint[] = "/mnt/USB";
constexpr uint32_t RESTART_FLAG = 0x3E090;
constexpr uint32_t RESTART_CLEAR = 0x3E0A0;
constexpr uint32_t RESTART_VALUE = 0x8000;
constexpr uint8_t ATTR_DIRECTORY_ONLY = 0x10;
constexpr int COPY_PIECE = 65536;

// Mode register as SD_check_fw_file found it. Load_fw_file_from_mSD writes it back, so a load
// without a check before it would restore a stale value.
uint16_t controller_mode;
char bnMntD[20];
// Stays set after a successful load, so no second search starts while the restart is on its way.
uint8_t g_autoLoading;
CfmDirEntry g_fwEntries[CFM_DIR_ENTRIES];
CfmDirEntry* g_fwTable[CFM_DIR_ENTRIES];

uint16_t& fwReg() { return SysReg(SR_FW_TRIGGERS); }

// The image was checked on the card: a stick listed before it in /sys/block
// must not be the medium it is copied from.
bool findCard() { return FW_FindMedium(bnMntD, sizeof bnMntD, true); }

// Copies the image; true only when every byte arrived, the sizes match and
// the copy is on storage.
bool copyImage(const char* from) {
  static uint8_t piece[COPY_PIECE];
  int in = PLAT_Open(from, O_RDONLY);
  if (in < 0) return false;
  int out = PLAT_Open(kFirmCopy, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = out >= 0;
  off_t copied = 0;
  while (ok) {
    const ssize_t n = PLAT_ReadAll(in, piece, sizeof piece);
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = PLAT_WriteAll(out, piece, static_cast<size_t>(n));
    copied += n;
  }
  struct stat src{}, dst{};
  // All three counts must agree: a source of 100000 bytes needs 100000 copied and 100000 in the
  // copy.
  ok = ok && PLAT_Fsync(out) && PLAT_Fstat(in, &src) == 0 && PLAT_Fstat(out, &dst) == 0 &&
       src.st_size == dst.st_size && dst.st_size == copied;
  PLAT_Close(in);
  if (out >= 0) PLAT_Close(out);
  return ok;
}

}  // namespace

void FW_Reset() { g_autoLoading = 0; }

// The rename alone decides the result: a file that cannot be removed does not stop it. Entries are
// matched by exact text, so a staged path not spelled with the /mnt/firm prefix would be deleted
// before its rename.
bool FW_CommitImage(const char* staged, const char* target, const char* keep) {
  if (DIR* d = PLAT_Opendir(kFirmDir)) {
    char path[300];
    while (dirent* e = PLAT_Readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::snprintf(path, sizeof path, "%s/%s", kFirmDir, e->d_name);
      // The old image goes only by the rename below: a cut before it leaves
      // the old image under its name, never the volume without one.
      if (!std::strcmp(path, staged) || !std::strcmp(path, target) || (keep && !std::strcmp(path, keep))) continue;
      PLAT_Unlink(path);
    }
    PLAT_Closedir(d);
  }
  return PLAT_Rename(staged, target) == 0;
}

bool FW_FindMedium(char* node, size_t room, bool cardOnly) {
  DIR* d = PLAT_Opendir("/sys/block");
  if (!d) return false;
  bool found = false;
  char path[64];
  while (dirent* e = PLAT_Readdir(d)) {
    const bool mmc = std::strstr(e->d_name, "mmcblk") != nullptr;
    if (!mmc && (cardOnly || !std::strstr(e->d_name, "sd"))) continue;
    // snprintf returns the length without the terminator, so a result equal to room is already too
    // long. With room 20, /dev/mmcblk0p1 (14 characters) fits; a path of 20 or more drops the
    // entry.
    if (std::snprintf(path, sizeof path, "/dev/%s%s", e->d_name, mmc ? "p1" : "1") >= static_cast<int>(room))
      continue;
    int fd = PLAT_Open(path, O_RDONLY);
    if (fd < 0) {
      if (std::snprintf(path, sizeof path, "/dev/%s", e->d_name) >= static_cast<int>(room)) continue;
      fd = PLAT_Open(path, O_RDONLY);
    }
    if (fd < 0) continue;
    PLAT_Close(fd);
    std::memcpy(node, path, std::strlen(path) + 1);
    found = true;
    break;
  }
  PLAT_Closedir(d);
  return found;
}

// On success the mode register stays 0 and the caller must go on to Load_fw_file_from_mSD, which
// restores it; the failure paths restore it here.
int SD_check_fw_file(const char* path) {
  controller_mode = SysReg(SR_MODE);
  SysReg(SR_MODE) = 0;
  CfFile file;
  if (CF_Open(&file, path, 0) != CF_OK) {
    SysReg(SR_MODE) = controller_mode;
    return 0;
  }
  uint32_t size = 0;
  CF_Size(&file, &size);
  CF_Close(&file);
  if (size == 0) {
    SysReg(SR_MODE) = controller_mode;
    return 0;
  }
  return 1;
}

int Load_fw_file_from_mSD(const char* path) {
  fwReg() &= static_cast<uint16_t>(~(FW_COPY_FAILED | FW_SEARCH_PENDING));
  char from[300];
  const char* rel = path;
  while (*rel == '\\' || *rel == '/') ++rel;
  std::snprintf(from, sizeof from, "%s/%s", kMountPoint, rel);
  // Card paths may use either slash: \UPDATE\V0120305\vmt9ewc becomes
  // /mnt/USB/UPDATE/V0120305/vmt9ewc.
  for (char* p = from; *p; ++p)
    if (*p == '\\') *p = '/';
  bool ok = findCard();
  bool mounted = false;
  if (ok) {
    const int m = PLAT_Mount(bnMntD, kMountPoint, "vfat", 0, nullptr);
    mounted = m == 0;
    // EBUSY counts as already mounted; mounted stays false then, so a failure below does not
    // unmount what this call did not mount.
    ok = mounted || errno == EBUSY;
  }
  if (ok) {
    // The old volume stays whole until the new image is known good.
    PLAT_Mkdir(kFirmDir, 0755);
    ok = copyImage(from);
    ok = ok && FW_CommitImage(kFirmCopy, kFirmImage, kFirmMark);
    PLAT_Sync();
  }
  // Put back on both outcomes, and before AutoSaveRegisters runs, so the 0 set for the copy is not
  // what gets saved.
  SysReg(SR_MODE) = controller_mode;
  if (!ok) {
    // Nothing saved or erased, the marker kept, no restart. The card goes
    // from the update's mount point, so a later try mounts the card then in
    // the slot, not a pulled one the mount would still hold.
    if (mounted) PLAT_Umount2(kMountPoint, MNT_FORCE);
    PLAT_Unlink(kFirmCopy);
    fwReg() |= FW_COPY_FAILED;
    return -1;
  }
  // FW_CommitImage spared the marker, so it is dropped only once the new image has its name.
  if (plc_reg[REGW_INITRD_VER] != 1) PLAT_Unlink(kFirmMark);
  if (!(fwReg() & FW_KEEP_SEARCH)) fwReg() &= static_cast<uint16_t>(~FW_UPDATE_SEARCH);
  fwReg() &= static_cast<uint16_t>(~FW_UPDATE_NOW);
  StopWatchdog();
  if (!(fwReg() & FW_ERASE_APP)) {
    SaveProgram();
    RegImage_MarkCleanStop(AutoSaveRegisters());
  } else {
    DeleteProgram();
    DelAutoRegFile();
    ClrRegFile();
  }
  PLAT_SocWrite32(RESTART_FLAG, RESTART_VALUE);
  PLAT_SleepNs(50000);
  PLAT_SocWrite32(RESTART_CLEAR, 0);
  PLAT_System("reboot");
  PLAT_Reboot(RB_AUTOBOOT);
  return 0;
}

// Returns the listing's result, not the update's: a failed load shows only in the register bits.
// request may be null; its count is 0 on the early return, else the number of entries listed.
int GetFirmwareDir(int slot, CfmDirReq* request, uint32_t) {
  static char pattern[] = "UPDATE\\*.*";
  CfmDirReq local{0, pattern, 1};
  if (!request) request = &local;
  request->count = 0;
  if (CF_GetStatus(slot) != CF_OK || g_autoLoading) {
    fwReg() &= static_cast<uint16_t>(~(FW_COPY_FAILED | FW_SEARCH_PENDING));
    return CF_BAD_FORMAT;
  }
  CfmDirReq q{0, pattern, 1};
  uint32_t n = 0;
  const int r = CFM_ListInto(slot, &q, g_fwEntries, g_fwTable, &n);
  int bestVersion = -1, bestBuild = -1;
  const CfmDirEntry* best = nullptr;
  for (uint32_t i = 0; r == CF_OK && i < n; ++i) {
    const CfmDirEntry* e = g_fwTable[i];
    // The attributes must equal the directory bit exactly, so a folder carrying a further bit is
    // passed over.
    if (e->attributes != ATTR_DIRECTORY_ONLY || e->name[0] != 'V') continue;
    int version = 0, build = 0;
    bool digits = true;
    // Digits 1 to 4 form the version and 5 to 7 the build: V0120305 gives 120 and 305.
    for (int k = 1; k <= 7; ++k) {
      const char c = e->name[k];
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      (k <= 4 ? version : build) = (k <= 4 ? version : build) * 10 + (c - '0');
    }
    if (!digits) continue;
    if (version > bestVersion || (version == bestVersion && build > bestBuild)) {
      bestVersion = version;
      bestBuild = build;
      best = e;
    }
  }
  if (best) {
    const int running = SysReg(SR_FIRMWARE), runningBuild = SysReg(SR_FIRMWARE_BUILD);
    // The build decides only between equal versions: against a running 120 build 305, V0120306
    // loads, V0120305 does not, and V0121000 loads despite its lower build.
    if (bestVersion > running || (bestVersion == running && bestBuild > runningBuild)) {
      char path[64];
      std::snprintf(path, sizeof path, "UPDATE/%.8s/%s", best->name, kImageName);
      if (SD_check_fw_file(path)) {
        g_autoLoading = 1;
        if (Load_fw_file_from_mSD(path) < 0) {
          fwReg() |= FW_COPY_FAILED;
          g_autoLoading = 0;
        }
      } else {
        fwReg() &= static_cast<uint16_t>(~FW_SEARCH_PENDING);
      }
    } else {
      fwReg() &= static_cast<uint16_t>(~FW_SEARCH_PENDING);
    }
  }
  request->count = n;
  return r;
}
