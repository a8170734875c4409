// Binding of IEC variables to the register file.
#include "iec/corvane_bind.h"

#include <cstring>
#include <string>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/regs/sys_reg.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "iec/t5_map.h"

// Ties the variables of a running IEC application to the controller's register file and carries
// values between them in both directions. CorvaneBuildRegRows turns the application's binding
// slots into six static row tables, each row caching a register pointer and a variable pointer.
// The CorvaneUpdate passes walk these rows and use the last synchronised value to tell which side
// has moved. Cached variable pointers hold only for the database they were looked up in, so the
// tables must be emptied or rebuilt when it is released or changed. Variable writes to system
// registers go through PlcReg_Set after their pass instead of straight to memory.
VmDbRegRow VmDbWordInput_ptr[WORD_INPUT_ROWS];
VmDbRegRow VmDbWordOutput_ptr[WORD_OUTPUT_ROWS];
VmDbRegRow VmDbBitInput_ptr[BOOL_INPUT_ROWS];
VmDbRegRow VmDbBitOutput_ptr[BOOL_OUTPUT_ROWS];
VmDbSRRow VmDbWordSR_ptr[WORD_SR_ROWS];
VmDbRegRow VmDbBitSys_ptr[BOOL_SYS_ROWS];
// Rows in use per table. The table sizes fit the slot map exactly: word inputs, for example, can
// come from 32 word slots plus 512 analogue slots, which makes 544.
uint32_t WordInputEntries, WordOutputEntries, BoolInputEntries, BoolOutputEntries, WordSREntries,
    BoolSysEntries;
// A set bit makes the next system register or system bit pass copy one way, register to variable.
// That pass clears it; a pass that returns early for want of a database leaves it set.
uint8_t FistScanRegFlag;
uint32_t corvane_total_variables_enumerated;

namespace {

// IEC variable address fields.
constexpr uint32_t kAreaShift = 26, kAreaMask = 7, kComplexBit = 1u << 29, kIndexMask = 0xFFFFFu;
enum Area : uint32_t { kArea8 = 0, kArea16 = 1, kArea32 = 2, kArea64 = 3, kAreaString = 4,
                       kAreaTime = 5, kAreaBool = 6, kAreaNone = 7 };

// Register ranges (bit addresses).
constexpr uint32_t kBitInEnd = 1280, kBitOutEnd = 1536, kSysBitEnd = 2048, kSysBitWritable = 1792;
constexpr uint32_t kWordInEnd = 2560, kWordOutEnd = 3072;
constexpr uint32_t kExtSR = 0x10030000u;
constexpr uint32_t kDiscInEnd = 10240, kDiscOutEnd = 12288;
constexpr uint32_t kAnaIn = 0x4000, kAnaInEnd = 0x6000, kAnaOutEnd = 0x8000;

// System registers the IEC side may write (within their limits).
constexpr uint16_t kWritableSR[] = {1, 2, 3, 5, 10, 29, 30, 32, 33, 57, 58, 62, 164, 167, 174, 184};

// Pending IEC writes of system registers, applied after the pass.
uint32_t g_pending[WORD_SR_ROWS];
// Lets the system register pass notice that a PlcReg_Set call has replaced the rows it is still
// walking.
uint32_t g_generation;  // grows whenever the tables are rebuilt or emptied

struct Located {
  uint8_t* p;
  uint32_t room;
};

// Decodes a variable address into a pointer and the bytes left in its area. For 0xC4000005, bits
// 26 to 28 give area 1 (16-bit) and the low 20 bits give index 5, so the pointer is 10 bytes into
// the table. Without a whole database the result is null, so rows must be built after the database
// is published.
Located locate(uint32_t a, uint8_t* fallback) {
  uint8_t* db = pDB;
  if (!db || !Corvane_DbWhole()) return {nullptr, 0};
  uint32_t index = a & kIndexMask;
  auto in = [&](int table, uint32_t width) -> Located {
    uint32_t alloc = table == T5TB_CTSEG ? T5Db_TableSize(db, table) : T5Db_Alloc(db, table);
    if (index >= alloc) return {nullptr, 0};
    return {T5Db_Table(db, table) + index * width, (alloc - index) * width};
  };
  // Tested before the area field: with this bit set the index is a plain byte offset into the
  // CTSEG table, bounded by the table's size instead of its allocated count.
  if (a & kComplexBit) return in(T5TB_CTSEG, 1);
  switch ((a >> kAreaShift) & kAreaMask) {
    case kArea16: return in(T5TB_DATA16, 2);
    case kArea32: return in(T5TB_DATA32, 4);
    case kArea64: return in(T5TB_DATA64, 8);
    case kAreaString: {
      uint8_t* entry = T5Db_String(db, index);
      if (!entry) return {nullptr, 0};
      // Skips the two leading bytes of the entry; the first of them serves as the room.
      return {entry + 2, entry[0]};
    }
    case kAreaTime: return in(T5TB_TIME, 4);
    // The fallback comes back with room 0, so a caller that checks the room must treat this area
    // separately.
    case kAreaNone: return {fallback, 0};
    default: return in(T5TB_DATA8, 1);
  }
}

// Bytes of the variable a word row moves: 8-bit areas one, the others two.
uint8_t varWidth(uint32_t loc, uint32_t room) {
  // Variables of 32 or 64 bits still move just their first two bytes. A complex address has no
  // usable area field, so its width depends on the room alone.
  uint32_t area = (loc >> kAreaShift) & kAreaMask;
  if (!(loc & kComplexBit) && (area == kArea8 || area == kAreaBool)) return 1;
  return room >= 2 ? 2 : 1;
}

uint16_t readVar(const VmDbRegRow& r) {
  return r.width == 1 ? r.var[0] : UTIL_GetWord(r.var);
}
uint16_t readReg(const VmDbRegRow& r) {
  return r.width == 1 ? r.reg[0] : UTIL_GetWord(r.reg);
}
void writeVar(VmDbRegRow& r, uint16_t v) {
  if (r.width == 1) r.var[0] = static_cast<uint8_t>(v);
  else UTIL_PutWord(r.var, v);
}
void writeReg(VmDbRegRow& r, uint16_t v) {
  if (r.width == 1) r.reg[0] = static_cast<uint8_t>(v);
  else UTIL_PutWord(r.reg, v);
}

bool isWritableSR(uint32_t n) {
  for (uint16_t w : kWritableSR)
    if (w == n) return true;
  return false;
}

template <size_t N>
VmDbRegRow* append(VmDbRegRow (&table)[N], uint32_t& count) {
  // A full table yields null and leaves the count alone, so callers drop the row instead of
  // writing past the end.
  return count < N ? &table[count++] : nullptr;
}

// A new row's last synchronised value makes its first synchronisation go
// the row's way: an output row takes the register as unchanged, so the
// variable (its initial, retained or hot value) is written to it; an input
// row takes the variable as unchanged, so it receives the register.
void addBitRow(VmDbRegRow (&table)[BOOL_INPUT_ROWS], uint32_t& count, uint32_t c, uint8_t* var, bool output) {
  if (VmDbRegRow* r = append(table, count)) {
    *r = {c, PlcRegBytes() + (c - 1024) / 8, var, static_cast<uint8_t>(1u << (c & 7)),
          static_cast<uint8_t>(~(1u << (c & 7))), 0, static_cast<uint8_t>(c & 7), 0, 1};
    r->last = output ? ((*r->reg & r->on) ? 1 : 0) : (*r->var ? 1 : 0);
  }
}

void addWordRow(VmDbRegRow (&table)[WORD_INPUT_ROWS], uint32_t& count, uint32_t c, uint8_t* var,
                uint8_t width, bool output) {
  if (VmDbRegRow* r = append(table, count)) {
    *r = {c, PlcRegBytes() + (c - 1024) / 8, var, 0, 0, 0, 0, 0, width};
    // Example for an output: register 5, variable 9, lastw 5. The first syncWord sees the register
    // unchanged and writes 9 to it. As an input, lastw would be 9 and the variable would become 5.
    r->lastw = output ? readReg(*r) : readVar(*r);
  }
}

// Number of binding slots really present after the code in the ladder table.
uint32_t slotsPresent() {
  // The slot pointer must lie within the ladder table, and slots are counted up to the table's
  // stored length, so a short table yields fewer slots instead of reads beyond its end.
  if (!CorvaneI0_VarLoc) return 0;
  uint32_t len = NvHdr_Length(ladder_bl);
  if (CorvaneI0_VarLoc < ladder || CorvaneI0_VarLoc > ladder + len) return 0;
  uint32_t room = static_cast<uint32_t>(ladder + len - CorvaneI0_VarLoc) / 4;
  return room < CORVANE_SLOTS ? room : CORVANE_SLOTS;
}

// Bit rows: unchanged side takes the other; both changed, the variable wins.
inline void syncBit(VmDbRegRow& r) {
  // Both sides are reduced to 0 or 1, so when they differ exactly one of them still equals last,
  // and the other is the one that moved. With last 1, register 0 and variable 1, the variable
  // becomes 0.
  uint8_t reg = (*r.reg & r.on) ? 1 : 0;
  uint8_t var = *r.var ? 1 : 0;
  if (reg != var) {
    if (var == r.last) *r.var = reg;
    else if (var) *r.reg |= r.on;
    else *r.reg &= r.off;
  }
  r.last = *r.var ? 1 : 0;
}

// Word rows: unchanged side takes the other; both changed, the register wins.
inline void syncWord(VmDbRegRow& r) {
  // With lastw 10, register 10 and variable 12, the register becomes 12. With lastw 10, register
  // 11 and variable 12, the variable becomes 11.
  uint16_t reg = readReg(r), var = readVar(r);
  if (reg != var) {
    if (reg == r.lastw) writeReg(r, var);
    else writeVar(r, reg);
  }
  r.lastw = readReg(r);
}

// Input and output rows rest while the runtime is stopping or suspended. The system register and
// system bit passes check just for a database and so go on.
bool ioAlive() { return pDB && iVmAlive == 1; }

}  // namespace

uint8_t* CorvaneCalculateVmDbAddress(const uint32_t* address, int, int, uint8_t* fallback) {
  if (!address) return nullptr;
  return locate(*address, fallback).p;
}

uint32_t CorvaneVmDbRoom(uint32_t address) { return locate(address, nullptr).room; }

// Maps slots to register bit addresses, one bit or 16 bits apart by range. Slot 1024 gives 2048,
// slot 1344 gives 8192 and slot 5440 gives 16384 (0x4000). The ranges tested in
// CorvaneBuildRegRows rely on this layout.
uint32_t CorvaneSlotAddress(uint32_t i) {
  if (i < 1024) return 1024 + i;
  if (i < 1280) return 16 * i - 14336;
  if (i < 1344) return kExtSR + 16 * (i - 1280);
  if (i < 5440) return i + 6848;
  return 16 * i - 70656;
}

void CorvaneClearRegRows() {
  WordInputEntries = WordOutputEntries = BoolInputEntries = BoolOutputEntries = 0;
  WordSREntries = BoolSysEntries = 0;
  ++g_generation;
}

void CorvaneBuildRegRows() {
  // Clearing first also advances the generation, so a rebuild is noticed even if it yields the
  // same rows.
  CorvaneClearRegRows();
  if (!pDB) return;
  uint32_t slots = slotsPresent();
  for (uint32_t i = 0; i < slots; ++i) {
    uint32_t loc = UTIL_GetDword(CorvaneI0_VarLoc + 4 * i);
    // A zero entry marks an unbound slot.
    if (loc == 0) continue;
    Located v = locate(loc, nullptr);
    // A slot whose variable does not exist (area 7, empty STRING entry,
    // beyond its area) gets no row.
    if (!v.p || v.room == 0) continue;
    uint32_t c = CorvaneSlotAddress(i);
    if (i < 1024) {
      // Slot 300 has address 1324, which falls in the output range; its register byte is (1324 -
      // 1024) / 8 = 37 and its bit is 4, mask 0x10.
      if (c < kBitInEnd) addBitRow(VmDbBitInput_ptr, BoolInputEntries, c, v.p, false);
      else if (c < kBitOutEnd) addBitRow(VmDbBitOutput_ptr, BoolOutputEntries, c, v.p, true);
      else if (VmDbRegRow* r = append(VmDbBitSys_ptr, BoolSysEntries))
        *r = {c, PlcRegBytes() + (c - 1024) / 8, v.p, static_cast<uint8_t>(1u << (c & 7)),
              static_cast<uint8_t>(~(1u << (c & 7))), 0,
              static_cast<uint8_t>((c & 7) | (c >= kSysBitWritable ? CORVANE_SYSBIT_WRITABLE : 0)),
              0, 1};
    } else if (i < 1344 && c < kWordOutEnd) {
      uint8_t w = varWidth(loc, v.room);
      if (c < kWordInEnd) addWordRow(VmDbWordInput_ptr, WordInputEntries, c, v.p, w, false);
      else addWordRow(VmDbWordOutput_ptr, WordOutputEntries, c, v.p, w, true);
    } else if (i < 1344) {
      bool ext = c >= kExtSR;
      uint8_t* reg = ext ? PlcReg_Ptr(c, 16) : PlcRegBytes() + (c - 1024) / 8;
      // An extended register may have no memory behind it; its slot is then skipped and uses no
      // row.
      if (!reg || WordSREntries >= WORD_SR_ROWS) continue;
      VmDbSRRow& r = VmDbWordSR_ptr[WordSREntries++];
      r = {c, reg, v.p, 0, 0, 0, 0, varWidth(loc, v.room)};
      // System registers are numbered from 1 (address 3072 gives 1), while the limits lookup
      // counts from 0. Extended registers get 0 here and so stay read-only for the IEC side.
      uint32_t n = ext ? 0 : (c - 3072) / 16 + 1;
      if (n && isWritableSR(n)) {
        int16_t lo = 0, hi = 0;
        VmDbWordSR_MinMax(&lo, &hi, static_cast<int>(n - 1));
        r.min = static_cast<uint16_t>(lo);
        r.max = static_cast<uint16_t>(hi);
        r.flags = CORVANE_SR_WRITABLE;
      }
    } else if (i < 5440) {
      if (c < kDiscInEnd) addBitRow(VmDbBitInput_ptr, BoolInputEntries, c, v.p, false);
      else if (c < kDiscOutEnd) addBitRow(VmDbBitOutput_ptr, BoolOutputEntries, c, v.p, true);
    } else {
      uint8_t w = varWidth(loc, v.room);
      if (c >= kAnaIn && c < kAnaInEnd) addWordRow(VmDbWordInput_ptr, WordInputEntries, c, v.p, w, false);
      else if (c < kAnaOutEnd) addWordRow(VmDbWordOutput_ptr, WordOutputEntries, c, v.p, w, true);
    }
  }
}

// Copies registers to variables, except where a writable row's variable has changed since the last
// pass and is within its limits. Such a change wins even if the register moved too.
void CorvaneUpdateWordSRRegs() {
  if (!pDB) return;
  bool first = FistScanRegFlag & CORVANE_FIRST_SR;
  uint32_t pending = 0;
  for (uint32_t i = 0; i < WordSREntries; ++i) {
    VmDbSRRow& r = VmDbWordSR_ptr[i];
    uint16_t reg = r.width == 1 ? r.reg[0] : UTIL_GetWord(r.reg);
    uint16_t var = r.width == 1 ? r.var[0] : UTIL_GetWord(r.var);
    bool writable = (r.flags & (CORVANE_SR_WRITABLE | CORVANE_SR_NOCHECK)) && !first;
    if (reg != var) {
      bool inRange = (r.flags & CORVANE_SR_NOCHECK) || (var >= r.min && var <= r.max);
      if (writable && var != r.last && inRange) {
        // Queued because PlcReg_Set may restart the application and rebuild the tables during the
        // loop. A row is queued at most once per pass, so the queue cannot outgrow the table.
        g_pending[pending++] = i;  // through the controller's own write, below
        continue;
      }
      if (r.width == 1) r.var[0] = static_cast<uint8_t>(reg);
      else UTIL_PutWord(r.var, reg);
    }
    // Not reached for queued rows, whose last value is set after their write.
    r.last = reg;
  }
  FistScanRegFlag &= static_cast<uint8_t>(~CORVANE_FIRST_SR);
  // IEC writes of system registers get their limits and side effects; a
  // refused value is taken back from the register.
  uint32_t generation = g_generation;
  for (uint32_t k = 0; k < pending; ++k) {
    VmDbSRRow& r = VmDbWordSR_ptr[g_pending[k]];
    uint8_t v[2] = {r.var[0], r.width == 1 ? uint8_t{0} : r.var[1]};
    PlcReg_Set(r.addr, v, 16);
    if (generation != g_generation) return;  // the write restarted the application
    // Reads back what the register really holds, so a refused or adjusted value reaches the
    // variable and is not taken for a new IEC write on the next pass.
    uint16_t reg = r.width == 1 ? r.reg[0] : UTIL_GetWord(r.reg);
    if (r.width == 1) r.var[0] = static_cast<uint8_t>(reg);
    else UTIL_PutWord(r.var, reg);
    r.last = reg;
  }
}

void CorvaneUpdateBitSysRegs() {
  if (!pDB) return;
  bool first = FistScanRegFlag & CORVANE_FIRST_SB;
  for (uint32_t i = 0; i < BoolSysEntries; ++i) {
    VmDbRegRow& r = VmDbBitSys_ptr[i];
    // Read-only bits, and all bits on the first pass, overwrite the variable, so whatever the
    // program stored there is lost.
    if (!first && (r.bitno & CORVANE_SYSBIT_WRITABLE)) {
      syncBit(r);
    } else {
      *r.var = (*r.reg & r.on) ? 1 : 0;
      r.last = *r.var;
    }
  }
  FistScanRegFlag &= static_cast<uint8_t>(~CORVANE_FIRST_SB);
}

void CorvaneUpdateBitInputRegs() {
  if (!ioAlive()) return;
  for (uint32_t i = 0; i < BoolInputEntries; ++i) syncBit(VmDbBitInput_ptr[i]);
}

void CorvaneUpdateWordInputRegs() {
  if (!ioAlive()) return;
  for (uint32_t i = 0; i < WordInputEntries; ++i) syncWord(VmDbWordInput_ptr[i]);
}

void CorvaneUpdateBitOutputRegs() {
  if (!ioAlive()) return;
  for (uint32_t i = 0; i < BoolOutputEntries; ++i) syncBit(VmDbBitOutput_ptr[i]);
}

void CorvaneUpdateWordOutputRegs() {
  if (!ioAlive()) return;
  for (uint32_t i = 0; i < WordOutputEntries; ++i) syncWord(VmDbWordOutput_ptr[i]);
}

// Walks the whole variable map to count it, then sets the flag that the register port reports as
// bound. Without a database the flag is cleared but the previous total stays.
int EnumCorvaneVars() {
  if (!pDB) {
    corvane_variables_enumerateded = 0;
    return 0;
  }
  uint32_t pos = 0, n = 0;
  for (T5MapItem* it = T5Map_GetFirst(pDB, &pos); it; it = T5Map_GetNext(pDB, &pos)) {
    (void)T5Map_GetSymbol(pCode, it);
    ++n;
  }
  corvane_total_variables_enumerated = n;
  corvane_variables_enumerateded = 1;
  return 1;
}

T5MapItem* CorvaneEnumerateVarialbes(uint8_t* db, const T5CodeImage& code, const char* path) {
  if (!db || !path) return nullptr;
  // The path as a member path, as a single variable and as a map lookup,
  // each on a copy; the answer is the variable of that whole name.
  const std::string forParse(path), forSingle(path), forLookup(path);
  uint16_t type = 0;
  const char* typeName = nullptr;
  (void)T5VmSyb_Parse(db, code, forParse.c_str(), &type, &typeName);
  (void)T5VmSyb_ParseSingle(db, code, forSingle.c_str(), &type);
  const char* cursor = forLookup.c_str();
  (void)_T5VmSyb_GetMapItem(db, code, &cursor);
  // The three earlier results are dropped; this lookup alone decides the answer.
  return T5Map_GetBySymbol(db, code, path);
}

int ClearCorvaneFlags(int x) {
  corvane_variables_enumerateded = 0;
  corvane_total_variables_enumerated = 0;
  return x;
}

// Finds a register address by comparing variable pointers; the first matching row wins. Kinds 0
// and 1 choose the word or bit tables, with input selecting the direction; kinds 2 and 3 ignore
// input. Zero can mean "not bound" because row addresses start at 1024.
uint32_t CorvaneCalculateRegToken(const void* variable, int kind, int input) {
  auto find = [&](VmDbRegRow* rows, uint32_t n) -> uint32_t {
    for (uint32_t i = 0; i < n; ++i)
      if (rows[i].var == variable) return rows[i].addr;
    return 0;
  };
  switch (kind) {
    case 0: return input ? find(VmDbWordInput_ptr, WordInputEntries)
                         : find(VmDbWordOutput_ptr, WordOutputEntries);
    case 1: return input ? find(VmDbBitInput_ptr, BoolInputEntries)
                         : find(VmDbBitOutput_ptr, BoolOutputEntries);
    case 2:
      for (uint32_t i = 0; i < WordSREntries; ++i)
        if (VmDbWordSR_ptr[i].var == variable) return VmDbWordSR_ptr[i].addr;
      return 0;
    case 3: return find(VmDbBitSys_ptr, BoolSysEntries);
    default: return 0;
  }
}

// Hands over both calls and flag addresses, so the register file can ask through a function or
// read the live byte. The flags must therefore outlive the port.
void Corvane_InstallRegPort() {
  PlcRegIecPort port{};
  port.runtime = [] { return Corvane_RuntimeOn() != 0; };
  port.bound = [] { return corvane_variables_enumerateded != 0; };
  port.address = [](PlcRegAddr a, uint8_t* fallback) { return CorvaneCalculateVmDbAddress(&a, 0, 0, fallback); };
  port.room = CorvaneVmDbRoom;
  port.runtimeFlag = Corvane_RuntimeFlag();
  port.boundFlag = &corvane_variables_enumerateded;
  PlcReg_SetIecPort(port);
}
