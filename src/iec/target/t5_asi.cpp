// AS-i mapping and I/O hooks.
#include "iec/target/t5_asi.h"

#include <cstring>

#include "core/base/bytes.h"
#include "iec/t5_db.h"
#include "iec/t5_tools.h"

namespace {

// Table header.
constexpr uint32_t kCount = 0, kVars = 2, kAllocMasters = 4, kAllocVars = 6, kMasterAt = 8, kVarAt = 12,
                   kConfig = 16;
// Master record.
constexpr uint32_t kDef = 0, kProfiles = 4, kInput = 260, kOutput = 292, kLists = 324, kStatus = 364,
                   kInCount = 366, kInFirst = 368, kOutCount = 370, kOutFirst = 372;
// An image gives each slave one nibble, so 32 bytes cover addresses 0 to 63; a list gives each
// slave one bit, so 8 bytes cover the same range.
constexpr uint32_t kImage = 32, kList = 8;
// Variable record.
constexpr uint32_t kVDef = 0, kVAddr = 4, kVLock = 8, kVLockMask = 12, kVSlave = 13, kVMask = 14, kVKind = 15,
                   kVMaster = 16, kVType = 18;
// Definitions.
constexpr uint32_t kCfgHead = 8, kVarDef = 16, kVarDefCt = 20;
// Set in byte 5 of a definition whose value lies in the complex-type segment; such a definition is
// 20 bytes long, its last dword being the offset in that segment.
constexpr uint8_t kCtFlag = 0x80;
constexpr uint8_t kMaxSlave = 63;
enum AsiKind : uint8_t { kIn = 1, kOut = 2, kFlag = 3, kListBit = 4, kInInv = 5, kOutInv = 6 };

// A configuration whose head does not fit the image counts as none, so callers test for 0 before
// they read its counts.
uint32_t config(const T5CodeImage& c) {
  uint32_t at = T5VMCode_AsiConfig(c);
  return at && c.has(at, kCfgHead) ? at : 0;
}

// `m` counts from 0, while variable records hold master numbers from 1: callers subtract 1 after
// ruling out 0.
uint8_t* masterRec(uint8_t* t, uint32_t m) { return t + T5ASI_HEADER + T5ASI_MASTER * m; }
// Variable records start behind the allocated masters, so kAllocMasters must be in the header
// before this is called.
uint8_t* varRec(uint8_t* t, uint32_t v) {
  return t + T5ASI_HEADER + T5ASI_MASTER * UTIL_GetWord(t + kAllocMasters) + T5ASI_VAR * v;
}

// Variables of one index share a lock byte, and each type group tests its own bit of it. External
// types miss the cases, because their flag is part of the value, and get 0x80.
uint8_t lockMask(uint16_t type) {
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 0x01;
    case T5C_INT: case T5C_UINT: return 0x02;
    case T5C_DINT: case T5C_UDINT: return 0x04;
    case T5C_TIME: return 0x10;
    default: return (type & T5C_EXTERN) ? 0x80 : 0;
  }
}

// Bytes of a value of the type (external flag aside); 0 for one the
// mapping does not move.
uint32_t valueWidth(uint16_t type) {
  switch (type & ~T5C_EXTERN) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 1;
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_DINT: case T5C_UDINT: case T5C_TIME: return 4;
    default: return 0;
  }
}

// Bytes the table needs for its allocated counts.
uint64_t tableBytes(uint32_t masters, uint32_t vars) {
  return T5ASI_HEADER + uint64_t{T5ASI_MASTER} * masters + uint64_t{T5ASI_VAR} * vars;
}

// A definition's size, from its own flags (0 past the image); the next
// one follows it.
uint32_t varDefSize(const T5CodeImage& c, uint32_t at) {
  // The flag byte is read only once the short form is known to fit; the longer form is then
  // checked again.
  if (!c.has(at, kVarDef)) return 0;
  uint32_t size = (c.b(at + 5) & kCtFlag) ? kVarDefCt : kVarDef;
  return c.has(at, size) ? size : 0;
}

uint32_t firstVarDef(const T5CodeImage& c, uint32_t cfg) { return cfg + kCfgHead + T5ASI_MASTERDEF * c.w(cfg + 2); }

// True when all n definitions lie inside the image.
bool varsFit(const T5CodeImage& c, uint32_t cfg, uint32_t n) {
  // Definitions differ in size, so only a walk can prove that they fit. build() relies on it: a
  // size of 0 in its own loop would leave it on the same definition.
  uint32_t at = firstVarDef(c, cfg);
  for (uint32_t v = 0; v < n; ++v) {
    uint32_t size = varDefSize(c, at);
    if (!size) return false;
    at += size;
  }
  return true;
}

// Copies one definition into its record and resolves the variable's address. The record is cleared
// first, so every early exit leaves kVAddr at 0, which the other functions read as "not linked".
void linkVar(const T5CodeImage& c, uint8_t* table, uint8_t* db, uint32_t v, uint32_t def) {
  uint8_t* r = varRec(table, v);
  std::memset(r, 0, T5ASI_VAR);
  UTIL_PutDword(r + kVDef, def);
  uint16_t master = c.w(def);
  uint8_t slave = c.b(def + 2);
  uint16_t type = c.w(def + 6);
  r[kVSlave] = slave;
  r[kVKind] = c.b(def + 3);
  r[kVMask] = c.b(def + 4);
  UTIL_PutWord(r + kVMaster, master);
  UTIL_PutWord(r + kVType, type);
  r[kVLockMask] = lockMask(type);
  // A slave address past the bus, or a master that is not configured, leaves
  // the variable unlinked.
  if (slave > kMaxSlave || master == 0 || master > UTIL_GetWord(table + kCount)) return;
  uint8_t* p = nullptr;
  uint16_t index = c.w(def + 8);
  if (c.b(def + 5) & kCtFlag) {
    // Linked when the value's own bytes fit the segment (a BOOL up to its
    // last byte); a type the mapping does not move needs one.
    uint32_t off = c.d(def + 16), seg = T5Db_TableSize(db, T5TB_CTSEG);
    uint32_t width = valueWidth(type) ? valueWidth(type) : 1;
    // `off < seg` comes first so that the subtraction cannot wrap. In a segment of 100 bytes a
    // DINT at 96 is linked and one at 97 is not.
    if (index == 0 && off < seg && seg - off >= width) p = T5Db_Table(db, T5TB_CTSEG) + off;
  } else {
    if (type & T5C_EXTERN) {
      // The index numbers an external variable: its address is the one the
      // external pointer table holds, checked against the block.
      uint32_t width = valueWidth(type);
      if (width && index < T5Db_Alloc(db, T5TB_XV)) {
        // 64 bits keep `off + width` from wrapping, and the lower bound also rejects an empty
        // pointer of 0. The record keeps the address found now; the exchange does not look at the
        // pointer table again.
        uint64_t off = UTIL_GetDword(T5Db_Table(db, T5TB_XV) + 4u * index);
        if (off >= T5_DBHEADER && off + width <= T5VM_GetTotalDBSize(db)) p = db + off;
      }
    } else {
      p = T5Tools_GetAnyParam(db, type, index, nullptr, nullptr);
    }
    // An index past the lock table leaves kVLock at 0, which locked() takes as never locked.
    // Complex-type values do not come here and stay without a lock too.
    uint32_t lockAt = T5Db_TableOffset(db, T5TB_LOCK) + index;
    if (p && index < T5Db_Alloc(db, T5TB_LOCK)) UTIL_PutDword(r + kVLock, lockAt);
  }
  // Kept as an offset from the database start, so it does not depend on where the database lies in
  // memory.
  if (p) UTIL_PutDword(r + kVAddr, static_cast<uint32_t>(p - db));
}

// Lays the table out from the code. With `keepAlloc` the allocated counts already in the header
// stand: a table for 2 masters and 10 variables takes 8 variables, but refuses 11, or a different
// number of masters, since the variable records lie behind the masters. The checks come before the
// first write, so a refusal leaves the table as it was.
int build(const T5CodeImage& c, uint8_t* table, uint8_t* db, bool keepAlloc) {
  uint32_t cfg = config(c);
  uint16_t allocM = UTIL_GetWord(table + kAllocMasters), allocV = UTIL_GetWord(table + kAllocVars);
  if (!cfg) {
    // Zero counts make the exchange and close loops run over nothing.
    std::memset(table, 0, T5ASI_HEADER);
    return T5RET_OK;
  }
  uint16_t masters = c.w(cfg + 2), vars = c.w(cfg + 4);
  if (!keepAlloc) {
    allocM = masters;
    allocV = vars;
  }
  // The records are laid out over the table's own bytes: allocated counts
  // read back from a saved database never reach past them.
  if (masters != allocM || vars > allocV || tableBytes(allocM, allocV) > T5Db_TableSize(db, T5TB_ASI) ||
      !c.has(cfg + kCfgHead, T5ASI_MASTERDEF * masters))
    return T5RET_ASI;
  if (!varsFit(c, cfg, vars)) return T5RET_ASI;
  std::memset(table, 0, T5ASI_HEADER + T5ASI_MASTER * allocM + T5ASI_VAR * allocV);
  // The counts go in before the loops below: linkVar() checks master numbers against kCount, and
  // varRec() needs kAllocMasters.
  UTIL_PutWord(table + kCount, masters);
  UTIL_PutWord(table + kVars, vars);
  UTIL_PutWord(table + kAllocMasters, allocM);
  UTIL_PutWord(table + kAllocVars, allocV);
  UTIL_PutDword(table + kMasterAt, static_cast<uint32_t>(table - db) + T5ASI_HEADER);
  UTIL_PutDword(table + kVarAt, static_cast<uint32_t>(table - db) + T5ASI_HEADER + T5ASI_MASTER * allocM);
  UTIL_PutDword(table + kConfig, cfg);
  for (uint32_t m = 0; m < masters; ++m) {
    uint8_t* r = masterRec(table, m);
    uint32_t def = cfg + kCfgHead + T5ASI_MASTERDEF * m;
    UTIL_PutDword(r + kDef, def);
    // The definition supplies the first half of the profile area; the second half keeps the zeros
    // of the memset.
    std::memcpy(r + kProfiles, c.p + def, T5ASI_PROFILES / 2);
  }
  for (uint32_t v = 0, at = firstVarDef(c, cfg); v < vars; ++v, at += varDefSize(c, at)) {
    linkVar(c, table, db, v, at);
    uint8_t* vr = varRec(table, v);
    uint16_t m = UTIL_GetWord(vr + kVMaster);
    // This test must precede the master lookup: only a linked variable is known to have a master
    // number from 1 to the count, so that `m - 1` names a record.
    if (!UTIL_GetDword(vr + kVAddr)) continue;
    uint8_t* mr = masterRec(table, m - 1u);
    bool out = vr[kVKind] == kOut || vr[kVKind] == kOutInv;
    // Flags and list bits count as inputs. The first index is set while the count is still 0: with
    // variables 0 and 2 as inputs and 1 as an output of one master, inputs get first 0, count 2,
    // and outputs first 1, count 1. The count is therefore no proof of a gapless run.
    uint32_t countAt = out ? kOutCount : kInCount, firstAt = out ? kOutFirst : kInFirst;
    if (UTIL_GetWord(mr + countAt) == 0) UTIL_PutWord(mr + firstAt, static_cast<uint16_t>(v));
    UTIL_PutWord(mr + countAt, static_cast<uint16_t>(UTIL_GetWord(mr + countAt) + 1));
  }
  return T5RET_OK;
}

// A hot start skips the initialisation when the hardware is still open. Bit 0 of the
// configuration's first word asks for the configuration to be applied, which is done before it is
// read back.
void targetStart(const T5CodeImage& c, uint8_t* table, bool hot) {
  uint32_t cfg = config(c);
  if (!hot || !T5Asi_IsHWOpen()) T5Asi_Init(table);
  if (cfg && (c.w(cfg) & 0x01)) T5Asi_ApplyConfig(table);
  T5Asi_ReadConfig(table);
}

// Selectors are single bits; a combination such as 3 names no list and gives 0xFF.
uint8_t listIndex(uint8_t selector) {
  switch (selector) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 4;
    default: return 0xFF;
  }
}

// Value of an input variable record from its master's images.
uint32_t inputValue(uint8_t* table, const uint8_t* vr, bool* ok) {
  uint8_t* mr = masterRec(table, UTIL_GetWord(vr + kVMaster) - 1u);
  uint8_t slave = vr[kVSlave], mask = vr[kVMask];
  *ok = true;
  switch (vr[kVKind]) {
    case kIn:
    case kInInv: {
      // Two slaves share a byte, the even address in the low nibble: slave 5 is the high nibble of
      // byte 2.
      uint8_t byte = mr[kInput + slave / 2];
      uint8_t nibble = (slave & 1) ? byte >> 4 : byte & 0x0F;
      uint32_t v;
      // Either full mask takes the whole nibble as a number, so 0x5 inverted reads as 0xA. Other
      // masks apply to the nibble after the shift, the same for odd and even slaves.
      if (mask == 0x0F || mask == 0xF0) return vr[kVKind] == kInInv ? (~nibble & 0x0F) : nibble;
      v = (nibble & mask) ? 1 : 0;
      return vr[kVKind] == kInInv ? !v : v;
    }
    case kFlag: {
      // For this kind the mask is a flag number from 1 to 16, not a bit pattern: 10 reads bit 1 of
      // the second status byte.
      if (mask < 1 || mask > 16) break;
      uint8_t b = mr[kStatus + (mask - 1) / 8];
      return (b >> ((mask - 1) % 8)) & 1u;
    }
    case kListBit: {
      // The lists hold one bit per slave address.
      uint8_t li = listIndex(mask);
      // Slave 10, for example, is bit 2 of the list's second byte.
      uint8_t bit = vr[kVSlave];
      if (li == 0xFF || bit > 63) break;
      return (mr[kLists + kList * li + bit / 8] >> (bit % 8)) & 1u;
    }
    default: break;
  }
  *ok = false;
  return 0;
}

void storeValue(uint8_t* p, uint16_t type, uint32_t v) {
  switch (type & ~T5C_EXTERN) {
    case T5C_BOOL: *p = v ? 1 : 0; break;
    case T5C_SINT: case T5C_USINT: *p = static_cast<uint8_t>(v); break;
    case T5C_INT: case T5C_UINT: UTIL_PutWord(p, static_cast<uint16_t>(v)); break;
    case T5C_DINT: case T5C_UDINT: UTIL_PutDword(p, v); break;
    default: break;
  }
}

// Values are zero-extended, so a SINT of -1 arrives as 255; the outputs use only its low nibble or
// whether it is 0, which the width does not alter.
uint32_t loadValue(const uint8_t* p, uint16_t type) {
  switch (type & ~T5C_EXTERN) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return *p;
    case T5C_INT: case T5C_UINT: return UTIL_GetWord(p);
    case T5C_DINT: case T5C_UDINT: return UTIL_GetDword(p);
    default: return 0;
  }
}

bool locked(uint8_t* db, const uint8_t* vr) {
  uint32_t at = UTIL_GetDword(vr + kVLock);
  return at && (db[at] & vr[kVLockMask]);
}

}  // namespace

// The header is counted even without a configuration, since build() clears it and the hot-start
// check demands it.
uint32_t T5VMAsi_GetSizing(const T5CodeImage& c) {
  uint32_t cfg = config(c);
  if (!cfg) return T5ASI_HEADER;
  return T5ASI_HEADER + T5ASI_MASTER * c.w(cfg + 2) + T5ASI_VAR * c.w(cfg + 4);
}

int T5VMAsi_Open(const T5CodeImage& c, uint8_t* table, uint8_t* db) {
  int r = build(c, table, db, false);
  if (r) return r;
  if (config(c)) targetStart(c, table, false);
  return T5RET_OK;
}

int T5VMAsi_CanHotStart(const T5CodeImage& c, const uint8_t* table, uint32_t tableSize) {
  // Every build leaves at least the header: a table without one is no
  // table this runtime saved, and its header would lie over the next.
  if (tableSize < T5ASI_HEADER) return T5RET_ASI;
  uint32_t cfg = config(c);
  // Code without a configuration counts as 0 masters, so it is accepted only over a table that was
  // allocated for none.
  uint16_t masters = cfg ? c.w(cfg + 2) : 0, vars = cfg ? c.w(cfg + 4) : 0;
  uint16_t allocM = UTIL_GetWord(table + kAllocMasters), allocV = UTIL_GetWord(table + kAllocVars);
  if (masters != allocM || vars > allocV) return T5RET_ASI;
  if (cfg && tableBytes(allocM, allocV) > tableSize) return T5RET_ASI;
  return T5RET_OK;
}

int T5VMAsi_HotStart(const T5CodeImage& c, uint8_t* table, uint8_t* db) {
  if (T5VMAsi_CanHotStart(c, table, T5Db_TableSize(db, T5TB_ASI))) return T5RET_ASI;
  // Laid out again from the code: without a configuration the header is
  // emptied, so no count read back from a saved database is used.
  if (build(c, table, db, true)) return T5RET_ASI;
  if (config(c)) targetStart(c, table, true);
  return T5RET_OK;
}

// Order matters: output variables go into the images, the hook exchanges them, then input
// variables are filled from the images. A lock holds back only the write to an input variable;
// outputs are sent regardless.
void T5VMAsi_Exchange(uint8_t* table, uint8_t* db) {
  uint16_t vars = UTIL_GetWord(table + kVars);
  for (uint32_t v = 0; v < vars; ++v) {
    uint8_t* vr = varRec(table, v);
    uint8_t kind = vr[kVKind];
    uint32_t addr = UTIL_GetDword(vr + kVAddr);
    if (!addr || (kind != kOut && kind != kOutInv)) continue;
    uint8_t* mr = masterRec(table, UTIL_GetWord(vr + kVMaster) - 1u);
    uint8_t slave = vr[kVSlave], mask = vr[kVMask];
    uint32_t value = loadValue(db + addr, UTIL_GetWord(vr + kVType));
    uint8_t& byte = mr[kOutput + slave / 2];
    uint8_t shift = (slave & 1) ? 4 : 0;
    if (mask == 0x0F || mask == 0xF0) {
      uint8_t nib = static_cast<uint8_t>((kind == kOutInv ? ~value : value) & 0x0F);
      // Only this slave's nibble is replaced: writing 0xA for slave 5 turns a byte of 0x73 into
      // 0xA3.
      byte = static_cast<uint8_t>((byte & ~(0x0F << shift)) | nib << shift);
      continue;
    }
    // Comparing the two conditions flips the state for the inverted kind. Only the masked bits
    // change, so several variables can share one slave's nibble.
    bool on = (value != 0) != (kind == kOutInv);
    uint8_t bits = static_cast<uint8_t>((mask & 0x0F) << shift);
    byte = static_cast<uint8_t>(on ? byte | bits : byte & ~bits);
  }
  T5Asi_Exchange(table);
  for (uint32_t v = 0; v < vars; ++v) {
    uint8_t* vr = varRec(table, v);
    uint8_t kind = vr[kVKind];
    uint32_t addr = UTIL_GetDword(vr + kVAddr);
    if (!addr || kind == kOut || kind == kOutInv || locked(db, vr)) continue;
    bool ok = false;
    uint32_t value = inputValue(table, vr, &ok);
    if (ok) storeValue(db + addr, UTIL_GetWord(vr + kVType), value);
  }
}

// Needs the table still laid out, because the masters are found through its header. T5Asi_Exit()
// is called even with no master.
void T5VMAsi_Close(uint8_t* table, uint8_t*) {
  uint16_t masters = UTIL_GetWord(table + kCount);
  for (uint32_t m = 0; m < masters; ++m) {
    uint8_t* r = masterRec(table, m);
    std::memset(r + kOutput, 0, kImage);
    std::memset(r + kLists, 0, 5 * kList);
  }
  // The cleared images go out as they are: copying the output variables in
  // again would leave the slaves' outputs on after the application stopped.
  if (masters) T5Asi_Exchange(table);
  T5Asi_Exit();
}

// `out` must hold T5ASI_PROFILES bytes; an unknown master fills them with 0xFF.
void T5VMAsi_GetMasterProfiles(const uint8_t* table, uint16_t master, uint8_t* out) {
  if (master == 0 || master > UTIL_GetWord(table + kCount)) {
    std::memset(out, 0xFF, T5ASI_PROFILES);
    return;
  }
  std::memcpy(out, table + T5ASI_HEADER + T5ASI_MASTER * (master - 1u) + kProfiles, T5ASI_PROFILES);
}

// The pointer leads into the table itself. Output bits written through it are overwritten at the
// next exchange wherever a linked output variable covers them.
uint8_t* T5VMAsi_MasterImage(uint8_t* table, uint16_t master, int output) {
  if (master == 0 || master > UTIL_GetWord(table + kCount)) return nullptr;
  return masterRec(table, master - 1u) + (output ? kOutput : kInput);
}

uint8_t* T5VMAsi_MasterStatus(uint8_t* table, uint16_t master) {
  if (master == 0 || master > UTIL_GetWord(table + kCount)) return nullptr;
  return masterRec(table, master - 1u) + kStatus;
}

uint8_t* T5VMAsi_MasterList(uint8_t* table, uint16_t master, uint8_t selector) {
  uint8_t li = listIndex(selector);
  if (li == 0xFF || master == 0 || master > UTIL_GetWord(table + kCount)) return nullptr;
  return masterRec(table, master - 1u) + kLists + kList * li;
}

// 0 stands both for a number past the last variable and for a variable that is not linked.
uint32_t T5VMAsi_VarAddress(const uint8_t* table, uint16_t n) {
  if (n >= UTIL_GetWord(table + kVars)) return 0;
  return UTIL_GetDword(table + T5ASI_HEADER + T5ASI_MASTER * UTIL_GetWord(table + kAllocMasters) + T5ASI_VAR * n + kVAddr);
}

// ---- target hooks ----

void* T5Asi_Init(uint8_t*) { return nullptr; }
// With 0 here, targetStart() initialises on hot starts as well as cold ones.
int T5Asi_IsHWOpen() { return 0; }
void T5Asi_Exit() {}
// Leaves the images untouched, so input variables read whatever the table already holds, which is
// zero after a build.
void T5Asi_Exchange(uint8_t*) {}
void T5Asi_ReadConfig(uint8_t*) {}
void T5Asi_ApplyConfig(uint8_t*) {}
int T5Asi_ReadPP(uint16_t, uint16_t) { return 0; }
int T5Asi_WritePP(uint16_t, uint16_t, uint16_t) { return 0; }
int T5Asi_SendParameter(uint16_t, uint16_t, uint16_t) { return 0; }
int T5Asi_ReadPI(uint16_t, uint16_t) { return 0; }
int T5Asi_StorePI(uint16_t) { return 0; }

namespace {
void* g_iosPrivate[2];
}

// Asks for no database memory; the other hooks here ignore their block pointer accordingly.
uint32_t T5Ios_GetMemorySizing(const T5CodeImage&) { return 0; }
int T5Ios_Open(const T5CodeImage&, uint8_t*) { return 0; }
int T5Ios_CanHotRestart(const T5CodeImage&, uint8_t*) { return 0; }
int T5Ios_HotRestart(const T5CodeImage&, uint8_t*) {
  g_iosPrivate[0] = g_iosPrivate[1] = nullptr;
  return 0;
}
void T5Ios_Close(uint8_t*) { g_iosPrivate[0] = g_iosPrivate[1] = nullptr; }
int T5Ios_Exchange(uint8_t*) { return 0; }
