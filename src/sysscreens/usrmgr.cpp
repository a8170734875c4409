// User manager. The user table (login_tbl) lists users with a name, a password
// and an access level 1-7, held in the table or read live from registers.
// Without a table of at least USR_MIN_TABLE bytes every access level is
// granted and nobody can log in.
#include "sysscreens/usrmgr.h"

#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/regs/sys_reg.h"
#include "core/services/timer.h"
#include "core/tables/nvram.h"
#include "net/port80.h"
#include "webhmi/dravo.h"

uint8_t IsUserConfigValid;
uint8_t UserLoggedIn;
uint8_t UserAccessLevel;
UsrCurrent CurUser;
UsrInfo usrInfo;

namespace {

// Table header offsets.
constexpr uint32_t kCount = 0, kFlags = 1, kTimeout = 2, kBlock = 4, kWebMode = 8;
constexpr uint32_t kEntriesPlain = 4, kEntriesPublished = 12;
// Entry offsets.
constexpr uint32_t kEFlags = 0, kEIndex = 2, kELevel = 4, kEName = 8, kEPassword = 24;
// Link numbers at or above this are register bit addresses.
constexpr uint32_t kRegisterLink = 1024;
// The login block's name lies 32 bits after its counter; when the block
// names IEC variables, whose addresses count bytes, 4 bytes after it.
constexpr uint32_t kBlockNameOffset = 32, kIecBlockNameOffset = 4;
// Width codes: n bytes.
constexpr uint32_t kBytes = 0xC0;
constexpr int kClockSeconds = 44;
constexpr uint32_t kFrtPerSecond = 10000;
constexpr uint8_t kWebRunning = 4;

const uint8_t* PuserData;
// The slots' links are records of the manager's own: a table of 255 users
// needs up to five per user, far more than the screen program's link pool
// holds, and every service linked after the users would find it full. Every
// slot shares the two links of the one login block.
RCB g_slotLinks[USR_SLOTS][3];  // name, password, level
RCB g_blockCounter, g_blockName;
uint32_t startTick;
uint16_t startTime;
uint32_t count;
bool loggedByRegisters;

UTIL_Record table() { return {usrInfo.hdr, usrInfo.length}; }

// Points one of the manager's link records at a register (as SYS_32LinkReg
// would link it); null for link 0.
RCB* ownLink(RCB* rcb, uint32_t link, uint32_t width) {
  if (link == 0) return nullptr;
  *rcb = RCB{};
  SYS_ChgLink(rcb, link, width);
  return rcb;
}
uint8_t flags() { return table().byte(kFlags); }
bool published() { return (flags() & USRF_PUBLISH) != 0; }
uint32_t entriesStart() { return published() ? kEntriesPublished : kEntriesPlain; }

// Entry i, or null when it is past the table's end or names no valid slot.
const uint8_t* entry(int i) {
  uint32_t off = entriesStart() + USR_ENTRY_BYTES * static_cast<uint32_t>(i);
  if (!table().has(off, USR_ENTRY_BYTES)) return nullptr;
  const uint8_t* e = usrInfo.hdr + off;
  if (UTIL_GetWord(e + kEIndex) >= USR_SLOTS) return nullptr;
  return e;
}

int userCount() { return table().byte(kCount); }

// Reads a register-held text of n bytes into out (NUL-terminated).
void readText(const RCB* link, char* out, uint32_t n) {
  std::memset(out, 0, n + 1);
  if (link) SYS_ReadReg(out, link, n);
}

void writeBlockName(const char* name) {
  // Every slot links the same login block; the first linked one serves.
  for (int i = 0; i < USR_SLOTS; ++i) {
    if (usrInfo.slot[i].blockName) {
      // A 16-byte register field, padded with zeros; a full one has no terminator.
      char buf[USR_NAME_LEN] = {};
      std::memcpy(buf, name, strnlen(name, USR_NAME_LEN));
      SYS_WriteReg(usrInfo.slot[i].blockName, buf, USR_NAME_LEN);
      return;
    }
  }
}

const RCB* counterLink() {
  const RCB* c = usrInfo.slot[usrInfo.loggedSlot].counter;
  return c ? c : usrInfo.slot[0].counter;
}

void writeCounter(uint16_t value) {
  if (const RCB* c = counterLink()) SYS_WriteReg(c, &value, 2);
}

void logIn(const uint8_t* e, const char* name, const char* password) {
  std::memset(&CurUser, 0, sizeof CurUser);
  std::strncpy(CurUser.name, name, USR_NAME_LEN);
  std::strncpy(CurUser.password, password, USR_PASS_LEN);
  uint16_t slot = UTIL_GetWord(e + kEIndex);
  if (const RCB* lv = usrInfo.slot[slot].level) {
    uint32_t v = 0;
    SYS_ReadReg(&v, lv, 4);
    CurUser.level = static_cast<uint8_t>(v);
  } else {
    CurUser.level = e[kELevel];
  }
  UserAccessLevel = CurUser.level;
  usrInfo.loggedSlot = slot;
  UserLoggedIn = 1;
  startTick = FPGA_GetFrt();
  count = 0;
  if (published()) writeBlockName(CurUser.name);
  loggedByRegisters = (UTIL_GetWord(e + kEFlags) & USRE_REGISTERS) != 0;
  // Stored users count from the next change of the clock's seconds as well.
  startTime = SYS_ReadSys(kClockSeconds);
}

}  // namespace

void USRMGR_ResetState() {
  std::memset(&usrInfo, 0, sizeof usrInfo);
  std::memset(&CurUser, 0, sizeof CurUser);
  IsUserConfigValid = 0;
  UserLoggedIn = 0;
  UserAccessLevel = 0;
  PuserData = nullptr;
  count = 0;
  startTick = 0;
  startTime = 0;
  loggedByRegisters = false;
}

void USRMGR_Init() {
  USRMGR_ResetState();
  uint32_t length = NvHdr_Length(login_tbl);
  if (length < USR_MIN_TABLE) return;
  if (length > NV_LOGIN_BOUND) length = NV_LOGIN_BOUND;
  IsUserConfigValid = 1;
  usrInfo.hdr = login_tbl + NV_HDR;
  usrInfo.length = length;
  PuserData = usrInfo.hdr + entriesStart();
  int n = userCount();

  if (published()) {
    uint32_t block = table().dword(kBlock);
    if (block > kRegisterLink && n > 0) {
      RCB* counter = ownLink(&g_blockCounter, block, kBytes | 2);
      const uint32_t nameAt = block + (PlcReg_IecBound() ? kIecBlockNameOffset : kBlockNameOffset);
      RCB* name = ownLink(&g_blockName, nameAt, kBytes | USR_NAME_LEN);
      uint16_t zero = 0;
      char empty[USR_NAME_LEN] = {};
      SYS_WriteReg(counter, &zero, 2);
      SYS_WriteReg(name, empty, USR_NAME_LEN);
      for (int i = 0; i < n && i < USR_SLOTS; ++i) {
        usrInfo.slot[i].counter = counter;
        usrInfo.slot[i].blockName = name;
      }
    }
  }
  if (flags() & USRF_ENABLED) {
    for (int i = 0; i < n; ++i) {
      const uint8_t* e = entry(i);
      if (!e) continue;
      const uint16_t slot = UTIL_GetWord(e + kEIndex);
      UsrSlot& s = usrInfo.slot[slot];
      RCB* links = g_slotLinks[slot];
      if (UTIL_GetWord(e + kEFlags) & USRE_REGISTERS) {
        s.name = ownLink(&links[0], UTIL_GetDword(e + kEName), kBytes | USR_NAME_LEN);
        s.password = ownLink(&links[1], UTIL_GetDword(e + kEPassword), kBytes | USR_PASS_LEN);
      }
      uint32_t level = UTIL_GetDword(e + kELevel);
      if (level > kRegisterLink) s.level = ownLink(&links[2], level, kBytes | 4);
    }
  }
  // The web server restarts with the new users. A server that is not
  // running is stopped at once: a stop request without a server thread
  // would never be carried out, and the server would never start again.
  if (published() && table().dword(kWebMode) == USR_WEB_TRACKING) dravo_request_stop();
}

int ValidateUser(const char* name, const char* password) {
  if (!name || !password || !*name || !*password) return 0;
  if (UserLoggedIn || !IsUserConfigValid || !(flags() & USRF_ENABLED)) return 0;
  int n = userCount();
  for (int i = 0; i < n; ++i) {
    const uint8_t* e = entry(i);
    if (!e) continue;
    uint16_t f = UTIL_GetWord(e + kEFlags);
    const UsrSlot& s = usrInfo.slot[UTIL_GetWord(e + kEIndex)];
    if (f & USRE_REGISTERS) {
      char reg[USR_NAME_LEN + 1];
      readText(s.name, reg, USR_NAME_LEN);
      if (!s.name || std::strncmp(reg, name, USR_NAME_LEN) != 0) continue;
      readText(s.password, reg, USR_PASS_LEN);
      if (std::strncmp(reg, password, USR_PASS_LEN) != 0 || std::strlen(password) > USR_PASS_LEN) return 0;
      logIn(e, name, password);
      return 1;
    }
    if (f & USRE_STORED) {
      if (std::strncmp(reinterpret_cast<const char*>(e + kEName), name, USR_NAME_LEN) != 0) continue;
      char stored[USR_PASS_LEN + 1] = {};
      std::memcpy(stored, e + kEPassword, USR_PASS_LEN);
      if (std::strcmp(stored, password) != 0) return 0;
      logIn(e, name, password);
      return 1;
    }
  }
  return 0;
}

void USRMGR_logout() {
  std::memset(&CurUser, 0, sizeof CurUser);
  UserLoggedIn = 0;
  UserAccessLevel = 0;
  usrInfo.loggedSlot = 0;
  count = 0;
  loggedByRegisters = false;
  if (IsUserConfigValid && published()) {
    if (usrInfo.slot[0].counter) {
      uint16_t zero = 0;
      SYS_WriteReg(usrInfo.slot[0].counter, &zero, 2);
    }
    writeBlockName("");
  }
}

void USRMGR_Update() {
  if (!IsUserConfigValid) return;
  if (UserLoggedIn) {
    if (published()) {
      uint16_t now = SYS_ReadSys(kClockSeconds);
      if (now != startTime) {
        writeCounter(static_cast<uint16_t>(count));
        ++count;
        startTime = now;
      }
    }
    uint32_t limit = table().word(kTimeout) * kFrtPerSecond;
    bool out = limit == 0 || FPGA_GetFrt() - startTick > limit;
    if (!out && loggedByRegisters) {
      const UsrSlot& s = usrInfo.slot[usrInfo.loggedSlot];
      char reg[USR_NAME_LEN + 1];
      readText(s.name, reg, USR_NAME_LEN);
      if (std::strncmp(reg, CurUser.name, USR_NAME_LEN) != 0) out = true;
      readText(s.password, reg, USR_PASS_LEN);
      if (std::strncmp(reg, CurUser.password, USR_PASS_LEN) != 0) out = true;
    }
    if (out) USRMGR_logout();
  }
  if (DravoServerState == kWebRunning && Dravo_UserLoggedIn() > 0 && published() &&
      table().dword(kWebMode) == USR_WEB_TRACKING)
    dravo_update_user_login_time();
}

int UserGotAccess(int level) {
  if (level == 0 || !IsUserConfigValid) return 1;
  return UserLoggedIn && level <= UserAccessLevel ? 1 : 0;
}

void USRMGR_resetTimeout() { startTick = FPGA_GetFrt(); }
