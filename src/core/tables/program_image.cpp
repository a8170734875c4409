// Application program images on internal flash.
#include "core/tables/program_image.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/services/sys_services.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "core/tables/reg_image.h"
#include "platform/platform.h"

uint8_t* corvane_code_ptr;
uint8_t* CorvaneI0_VarLoc;

namespace {

constexpr const char* kCfgDir = "/mnt/cfg";
constexpr const char* kLadder = "/mnt/cfg/ladder.pgm";
constexpr const char* kConfig = "/mnt/cfg/config.pgm";
constexpr const char* kNet = "/mnt/cfg/netconfig.pgm";
constexpr const char* kBitmaps = "/mnt/cfg/bmpslots.pgm";
constexpr const char* kCommit = "/mnt/cfg/pgm.commit";
constexpr const char* kT5Cod = "/mnt/cfg/t5.cod";
constexpr mode_t kMode = 0600;

constexpr uint32_t kLadderMax = NV_LADDER_SIZE - NV_HDR;
constexpr uint32_t kNetMax = NV_NETCONFIG_SIZE - NV_HDR;
constexpr uint32_t kSecurityMax = NV_SECURITY_SIZE;

// config.pgm, in file order. Kind 0: a table with its NvBlockHdr; 1: the
// security block; 2: the bitmap map; 3: the bitmap store (length from the map).
struct Piece {
  int kind;
  uint8_t* block;
  uint32_t maxBody;
};

const Piece kPieces[] = {
    {0, io_config_bl, 1040376},   {1, nullptr, kSecurityMax},  {0, vkt_pgm_bl, 1048568},
    {2, rom_map_tbl, NV_MAP_SIZE}, {3, bmp_table, NV_BMP_TOTAL_BOUND},
    {0, string_table_bl, 520184}, {0, text_table_bl, 520184},  {0, font_table_bl, 4194296},
    {0, promgr_table_bl, 4194296}, {0, sms_table_bl, 131064},  {0, datalog_table, 131064},
    {0, flash_parm_tbl, 65528},   {0, copendnet_tbl, 131064},  {0, report_table, 262136},
    {0, recipe_tbl, 262136},      {0, login_tbl, 65528},       {0, mqtt_tbl, 8388600},
};

static_assert(1040376 + NV_HDR <= NV_IOCONFIG_SIZE && 1048568 + NV_HDR <= NV_SCREEN_SIZE &&
              520184 + NV_HDR <= NV_STRING_SIZE && 520184 + NV_HDR <= NV_TEXT_SIZE &&
              4194296 + NV_HDR <= NV_FONT_SIZE && 4194296 + NV_HDR <= NV_PROMGR_SIZE &&
              131064 + NV_HDR <= NV_SMS_SIZE && 131064 + NV_HDR <= NV_DATALOG_SIZE &&
              65528 + NV_HDR <= FLASH_PARM_SIZE && 131064 + NV_HDR <= NV_CANOPEN_SIZE &&
              262136 + NV_HDR <= NV_REPORT_SIZE && 262136 + NV_HDR <= NV_RECIPE_SIZE &&
              65528 + NV_HDR <= NV_LOGIN_SIZE && 8388600 + NV_HDR <= NV_MQTT_SIZE);

uint8_t* securityBytes() { return PlcRegBytes() + 2u * REGW_SECURITY; }

std::string newName(const char* path) { return std::string(path) + ".new"; }

// ---- File helpers (EINTR-safe: the time slice interrupts system calls) ------

class Out {
 public:
  explicit Out(const char* path) {
    PLAT_Unlink(path);
    fd_ = PLAT_Open(path, O_WRONLY | O_CREAT | O_TRUNC, kMode);
    ok_ = fd_ >= 0 && ::fchmod(fd_, kMode) == 0;
  }
  ~Out() {
    if (fd_ >= 0) ::close(fd_);
  }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  bool ok() const { return ok_; }
  void put(const void* data, size_t n) {
    if (ok_) ok_ = PLAT_WriteAll(fd_, data, n);
  }
  void put16(uint16_t v) {
    uint8_t b[2];
    UTIL_PutWord(b, v);
    put(b, 2);
  }
  void fail() { ok_ = false; }
  // Syncs and closes; the watchdog is held off around a sync that may outlast it.
  bool finish(bool holdWatchdog) {
    if (ok_) {
      bool wd = holdWatchdog && wdog >= 0;
      if (wd) StopWatchdog();
      ok_ = PLAT_Fsync(fd_);
      if (wd) StartWatchdog();
    }
    if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) ok_ = false;
    fd_ = -1;
    return ok_;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class In {
 public:
  explicit In(const char* path) { fd_ = PLAT_Open(path, O_RDONLY); }
  ~In() {
    if (fd_ >= 0) ::close(fd_);
  }
  In(const In&) = delete;
  In& operator=(const In&) = delete;

  bool open() const { return fd_ >= 0; }
  // True when all n bytes were read.
  bool get(void* data, size_t n) { return PLAT_ReadAll(fd_, data, n) == static_cast<ssize_t>(n); }

 private:
  int fd_ = -1;
};

bool exists(const char* path) { return PLAT_Access(path, F_OK) == 0; }
bool missing(const char* path) {
  struct stat st;
  return PLAT_Stat(path, &st) != 0 && errno == ENOENT;
}

void syncDir() {
  int fd = PLAT_Open(kCfgDir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  PLAT_Fsync(fd);
  ::close(fd);
}

// ---- Save transaction -------------------------------------------------------

const char* const kFiles[] = {kLadder, kConfig, kNet, kBitmaps};

void dropNewFiles() {
  for (const char* f : kFiles) PLAT_Unlink(newName(f).c_str());
}

// A save that was cut short: completed when its commit mark is on flash,
// otherwise its half-written files are dropped.
void recoverSave() {
  PLAT_Unlink((std::string(kCommit) + ".tmp").c_str());
  if (!exists(kCommit)) {
    dropNewFiles();
    return;
  }
  for (const char* f : kFiles) {
    std::string n = newName(f);
    if (exists(n.c_str())) PLAT_Rename(n.c_str(), f);
  }
  syncDir();
  PLAT_Unlink(kCommit);
  syncDir();
}

// Every new file is complete and synced: make the mark durable, then move the
// files into place. A cut after the mark is completed by recoverSave.
bool commitSave(const char* const* files, int count) {
  static const char mark[] = "commit";
  if (!PLAT_WriteFileAtomic(kCommit, mark, sizeof mark - 1, kMode)) return false;
  bool ok = true;
  for (int i = 0; i < count; ++i)
    if (PLAT_Rename(newName(files[i]).c_str(), files[i]) != 0) ok = false;
  syncDir();
  if (ok) {
    PLAT_Unlink(kCommit);
    syncDir();
  }
  return ok;
}

// Replaces one file alone (temporary name, sync, rename, folder sync).
bool replaceFile(const char* path, bool (*write)(const char*)) {
  std::string n = newName(path);
  if (!write(n.c_str())) {
    PLAT_Unlink(n.c_str());
    return false;
  }
  if (PLAT_Rename(n.c_str(), path) != 0) {
    PLAT_Unlink(n.c_str());
    return false;
  }
  syncDir();
  return true;
}

// ---- Writers ------------------------------------------------------------------

bool writeBlock(Out& out, const uint8_t* block, uint32_t maxBody) {
  uint32_t len = NvHdr_Length(block);
  if (len > maxBody) {
    out.fail();
    return false;
  }
  out.put(block, NV_HDR + len);
  return out.ok();
}

bool writeLadderFile(const char* path) {
  Out out(path);
  writeBlock(out, ladder_bl, kLadderMax);
  return out.finish(false);
}

bool writeConfigFile(const char* path) {
  Out out(path);
  for (const Piece& p : kPieces) {
    if (!out.ok()) break;
    switch (p.kind) {
      case 0:
        writeBlock(out, p.block, p.maxBody);
        break;
      case 1: {
        uint16_t s = SysReg(SR_SECURITY_LEN);
        if (s > p.maxBody) {
          out.fail();
          break;
        }
        out.put16(s);
        out.put16(SysReg(SR_SECURITY_CRC));
        out.put(securityBytes(), s);
        break;
      }
      case 2:
        out.put(p.block, NV_MAP_SIZE);
        break;
      case 3: {
        uint32_t t = UTIL_GetDword(rom_map_tbl + NV_MAP_TOTAL + 4);
        if (t > p.maxBody) out.fail();
        else out.put(p.block, t);
        break;
      }
    }
  }
  return out.finish(true);
}

bool writeNetFile(const char* path) {
  Out out(path);
  writeBlock(out, net_config_bl, kNetMax);
  return out.finish(false);
}

// Bitmap slots live at slot x 262,144 in the store, while config.pgm keeps only
// the first T bytes (T = the sum of the slot lengths). Every slot that reaches
// past T is kept here instead: {slot byte, 32-bit length, the slot's bytes}.
bool slotBeyondTotal(uint32_t k, uint32_t* len) {
  uint32_t t = UTIL_GetDword(rom_map_tbl + NV_MAP_TOTAL + 4);
  *len = UTIL_GetDword(rom_map_tbl + 8 * k + 4);
  if (*len == 0 || *len > NV_BMP_SLOT_SIZE) return false;
  return static_cast<uint64_t>(k) * NV_BMP_SLOT_SIZE + *len > t;
}

bool writeBitmapFile(const char* path) {
  Out out(path);
  for (uint32_t k = 0; k < NV_BMP_SLOTS && out.ok(); ++k) {
    uint32_t len;
    if (!slotBeyondTotal(k, &len)) continue;
    uint8_t h[5] = {static_cast<uint8_t>(k)};
    UTIL_PutDword(h + 1, len);
    out.put(h, sizeof h);
    out.put(bmp_table + k * NV_BMP_SLOT_SIZE, len);
  }
  return out.finish(true);  // up to about 16 MB: a sync that may outlast the watchdog
}

// ---- Readers ------------------------------------------------------------------

// Header and body into a table; a stored length beyond the piece's capacity
// fails before the body is read.
bool readBlock(In& in, uint8_t* block, uint32_t maxBody) {
  uint8_t hdr[NV_HDR];
  if (!in.get(hdr, NV_HDR)) return false;
  uint32_t len = NvHdr_Length(hdr);
  if (len > maxBody) return false;
  bool ok = in.get(block + NV_HDR, len);
  std::memcpy(block, hdr, NV_HDR);
  return ok;
}

bool readConfig(In& in) {
  for (const Piece& p : kPieces) {
    switch (p.kind) {
      case 0:
        if (!readBlock(in, p.block, p.maxBody)) return false;
        break;
      case 1: {
        // The block ends where the "WATCHBAT" marker starts.
        uint8_t h[4];
        if (!in.get(h, 4)) return false;
        uint16_t s = UTIL_GetWord(h);
        if (s > p.maxBody) return false;
        if (!in.get(securityBytes(), s)) return false;
        SysReg(SR_SECURITY_LEN) = s;
        SysReg(SR_SECURITY_CRC) = UTIL_GetWord(h + 2);
        break;
      }
      case 2:
        if (!in.get(p.block, NV_MAP_SIZE)) return false;
        break;
      case 3: {
        uint32_t t = UTIL_GetDword(rom_map_tbl + NV_MAP_TOTAL + 4);
        if (t > p.maxBody || !in.get(p.block, t)) return false;
        break;
      }
    }
  }
  return true;
}

bool loadNetConfig() {
  In in(kNet);
  if (!in.open()) return missing(kNet);
  uint8_t buf[NV_NETCONFIG_SIZE];
  if (!in.get(buf, NV_HDR)) return false;
  uint32_t len = NvHdr_Length(buf);
  if (len > kNetMax || !in.get(buf + NV_HDR, len)) return false;
  // The start-up check never judges this table: a body its CRC does not
  // match is refused here (an empty one carries a zero header).
  if (len != 0 && crc16(buf + NV_HDR, len) != NvHdr_Crc(buf)) return false;
  std::memcpy(net_config_bl, buf, NV_HDR + len);
  return true;
}

bool loadBitmapSlots() {
  In in(kBitmaps);
  if (!in.open()) return missing(kBitmaps);
  uint8_t h[5];
  while (in.get(h, 1)) {
    if (!in.get(h + 1, 4)) return false;
    uint32_t k = h[0], len = UTIL_GetDword(h + 1);
    if (k >= NV_BMP_SLOTS || len > NV_BMP_SLOT_SIZE) return false;
    if (!in.get(bmp_table + k * NV_BMP_SLOT_SIZE, len)) return false;
  }
  return true;
}

// ---- IEC application ----------------------------------------------------------

ProgramImageHooks g_hooks{};
bool g_stored;  // the last SaveProgram committed the application's files

void notify(void (*listener)()) {
  if (listener) listener();
}

bool isCorvaneBlock(const uint8_t* body, uint32_t len) {
  return len >= 16 && body[0] == 0x4A && body[1] == 0x00 && std::memcmp(body + 4, "XTI", 4) == 0;
}

// After the ladder program was written: the IEC side starts again from it.
void restartIec() {
  if (PlcReg_IecRuntime()) {
    CorvaneStop();
    notify(g_hooks.iecDiscard);
  }
  CorvaneStart();
}

}  // namespace

int LoadCorvane(uint8_t* body) {
  CorvaneI0_VarLoc = nullptr;
  uint32_t len = NvHdr_Length(body - NV_HDR);
  if (len > kLadderMax) len = 0;
  if (!isCorvaneBlock(body, len)) {
    corvane_code_ptr = nullptr;
    notify(g_hooks.iecAbsent);
    return 1;
  }
  uint32_t codeLen = UTIL_GetDword(body + 8);
  if (codeLen > len - 16) {
    // The code would run past the program: no IEC application.
    corvane_code_ptr = nullptr;
    notify(g_hooks.iecAbsent);
    return 0;
  }
  corvane_code_ptr = body + 16;
  PLAT_Unlink(kT5Cod);
  if (PLAT_WriteFileAtomic(kT5Cod, corvane_code_ptr, codeLen, kMode) && codeLen > 0)
    CorvaneI0_VarLoc = corvane_code_ptr + codeLen;
  notify(g_hooks.iecLoaded);
  return 1;
}

int CorvaneStart() { return LoadCorvane(ladder); }

void CorvaneStop() {
  notify(g_hooks.iecStop);
}

int T5SaveLadderPgm() {
  recoverSave();
  if (replaceFile(kLadder, writeLadderFile)) return 1;
  PersStatus_SetBits(PSTAT_LADDER_SAVE);
  return 0;
}

int SaveLadder() {
  recoverSave();
  if (!replaceFile(kLadder, writeLadderFile)) {
    PersStatus_SetBits(PSTAT_LADDER_SAVE);
    return 0;
  }
  restartIec();
  return 1;
}

bool ProgramImage_Stored() { return g_stored; }

int SaveProgram() {
  g_stored = false;
  recoverSave();
  if (!writeLadderFile(newName(kLadder).c_str())) {
    dropNewFiles();
    PersStatus_SetBits(PSTAT_LADDER_SAVE);
    return 0;
  }
  restartIec();
  bool ok = writeConfigFile(newName(kConfig).c_str()) && writeNetFile(newName(kNet).c_str()) &&
            writeBitmapFile(newName(kBitmaps).c_str()) && commitSave(kFiles, 4);
  if (!ok) {
    if (!exists(kCommit)) dropNewFiles();
    PersStatus_SetBits(PSTAT_APP_SAVE);
    return 0;
  }
  g_stored = true;
  int r = AutoSaveRegisters();
  if (!r) PersStatus_SetBits(PSTAT_APP_SAVE);
  return r;
}

int LoadLadder() {
  recoverSave();
  In in(kLadder);
  if (!in.open()) {
    if (missing(kLadder)) return 1;
    PersStatus_SetBits(PSTAT_LADDER_LOAD);
    return 0;
  }
  bool ok = readBlock(in, ladder_bl, kLadderMax) &&
            crc16(ladder, NvHdr_Length(ladder_bl)) == NvHdr_Crc(ladder_bl) && CorvaneStart();
  notify(g_hooks.ladderLoaded);
  if (!ok) PersStatus_SetBits(PSTAT_LADDER_LOAD);
  return ok ? 1 : 0;
}

int LoadProgram() {
  if (!LoadLadder()) return 0;
  In in(kConfig);
  bool ok;
  if (in.open()) ok = readConfig(in);
  else ok = missing(kConfig);
  if (ok) ok = loadNetConfig() && loadBitmapSlots();
  if (!ok) PersStatus_SetBits(PSTAT_APP_LOAD);
  return ok ? 1 : 0;
}

int DeleteProgram() {
  recoverSave();
  int gone = 1;
  for (const char* f : {kLadder, kConfig}) {
    if (PLAT_Unlink(f) != 0 && errno != ENOENT) gone = 0;
  }
  PLAT_Unlink(kNet);
  PLAT_Unlink(kBitmaps);
  return gone;
}

void ProgramImage_SetHooks(const ProgramImageHooks& hooks) { g_hooks = hooks; }

void ProgramImage_ResetState() {
  corvane_code_ptr = nullptr;
  CorvaneI0_VarLoc = nullptr;
}
