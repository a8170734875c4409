// Block parameter access, CRC-16 and I/O channel helpers.
#include "iec/t5_tools.h"

#include <cstring>

#include "core/base/bytes.h"
#include "iec/t5_cnv.h"
#include "iec/t5_db.h"
#include "ieclib/stdlib/t5_str.h"

namespace {

// Finds the database address of a variable given as type and index, and builds typed I/O channel
// access on top of that. A type is first mapped to its table, element size and lock bit; scalar
// lookups then index the table, while array lookups go through the complex-type segment when the
// database has one. Channel functions turn a group-relative number into a variable index, take the
// same scalar path, and convert numbers according to the variable's REAL or LREAL flag. A failed
// lookup is a null address, which ends as an ignored write or a zero, empty or null read.
constexpr uint8_t kRealFlag = 0x04, kLRealFlag = 0x08;

// `lock` is a mask: the lock table holds one byte per index with one bit per class, so a DINT and
// a TIME of the same index lock independently (0x04 and 0x10).
struct Class {
  int table;
  uint16_t size;
  uint8_t lock;
};

// Types that share a row share storage and lock bit: REAL 5 and DINT 5 are the same four bytes.
// TIME is as wide but has its own table. An unknown type leaves *c unchanged.
bool classOf(uint16_t type, Class* c) {
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: *c = {T5TB_DATA8, 1, 0x01}; return true;
    case T5C_INT: case T5C_UINT: *c = {T5TB_DATA16, 2, 0x02}; return true;
    case T5C_DINT: case T5C_REAL: case T5C_UDINT: *c = {T5TB_DATA32, 4, 0x04}; return true;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: *c = {T5TB_DATA64, 8, 0x08}; return true;
    case T5C_TIME: *c = {T5TB_TIME, 4, 0x10}; return true;
    // The 4 is not the room for the text; T5Tools_GetAnyParam replaces it with the size of the
    // record itself.
    case T5C_STRING: *c = {T5TB_STRING, 4, 0x20}; return true;
    default: return false;
  }
}

bool isLocked(uint8_t* db, uint32_t index, uint8_t bit) {
  // An index past the lock table counts as unlocked.
  return index < T5Db_Alloc(db, T5TB_LOCK) && (T5Db_Table(db, T5TB_LOCK)[index] & bit);
}

bool hasSegment(uint8_t* db) { return T5Db_TableSize(db, T5TB_CTSEG) != 0; }

// Segment address at the offset held by DINT `index`, null outside.
uint8_t* segmentAt(uint8_t* db, uint16_t index) {
  if (index >= T5Db_Alloc(db, T5TB_DATA32)) return nullptr;
  int32_t off = static_cast<int32_t>(UTIL_GetDword(T5Db_Table(db, T5TB_DATA32) + 4u * index));
  // Only the start is checked: an offset equal to the segment size is refused, but how many
  // elements may follow is for the caller to know.
  if (off < 0 || static_cast<uint32_t>(off) >= T5Db_TableSize(db, T5TB_CTSEG)) return nullptr;
  return T5Db_Table(db, T5TB_CTSEG) + off;
}

// The operand has two meanings. With a segment, `index` names the DINT that holds a byte offset,
// and `table` and `size` play no part; without one, index 3 of a 2-byte table gives base + 6.
uint8_t* arrayOf(uint8_t* db, int table, uint16_t size, uint16_t index) {
  if (hasSegment(db)) return segmentAt(db, index);
  if (index >= T5Db_Alloc(db, table)) return nullptr;
  return T5Db_Table(db, table) + uint32_t{size} * index;
}

// Channel `chan` of a group: its variable index, false past the count.
bool channel(const uint8_t* group, uint16_t chan, uint16_t* index) {
  // With first index 100 and count 8, channel 7 gives variable 107 and channel 8 is refused,
  // leaving *index unset.
  if (!group || chan >= UTIL_GetWord(group + 2)) return false;
  *index = static_cast<uint16_t>(UTIL_GetWord(group) + chan);
  return true;
}

// One byte per variable index serves both widths, REAL and LREAL being different bits of it. An
// image without the list yields 0, so its variables count as integers.
uint8_t typeFlags(const T5CodeImage& code, uint16_t index) {
  uint32_t list = T5VMCode_GetVarTypeList(code);
  return list ? code.b(list + index) : 0;
}

// Writable address of a channel's variable, null when absent or locked.
uint8_t* writable(const uint8_t* group, uint8_t* db, uint16_t chan, uint16_t type, uint16_t* index) {
  if (!channel(group, chan, index)) return nullptr;
  uint8_t locked = 0;
  uint8_t* p = T5Tools_GetAnyParam(db, type, *index, &locked, nullptr);
  return locked ? nullptr : p;
}

// Lock state is not asked for, so a locked variable still reads its stored value.
uint8_t* readable(const uint8_t* group, uint8_t* db, uint16_t chan, uint16_t type, uint16_t* index) {
  if (!channel(group, chan, index)) return nullptr;
  return T5Tools_GetAnyParam(db, type, *index, nullptr, nullptr);
}

// Number of a 32- or 64-bit channel variable as stored (REAL or integer).
template <typename T>
void writeNumber(uint8_t* p, T value, uint16_t valueType, uint16_t varType) {
  // Destination comes first in both pairs of arguments. T must match `valueType`, since the
  // converter sees only an address: DINT 3 written to a REAL variable is stored as 3.0.
  T5VMCnv_ConvBin(p, &value, varType, valueType);
}

}  // namespace

uint8_t* T5Tools_GetAnyParam(uint8_t* db, uint16_t type, uint16_t index, uint8_t* locked, uint16_t* size) {
  Class c{};
  if (!db || !classOf(type, &c)) return nullptr;
  uint8_t* p = nullptr;
  uint16_t bytes = c.size;
  if (type == T5C_STRING) {
    p = T5Db_String(db, index);
    // A record is maximum length, current length, then the characters: a maximum of 20 takes 23
    // bytes. 255 gives 258, so the size needs 16 bits.
    if (p) bytes = static_cast<uint16_t>(p[0] + 3);
  } else if (index < T5Db_Alloc(db, c.table)) {
    p = T5Db_Table(db, c.table) + uint32_t{c.size} * index;
  }
  // The optional outputs are written only on success; after a null result they still hold what the
  // caller put there.
  if (!p) return nullptr;
  if (locked) *locked = isLocked(db, index, c.lock) ? 1 : 0;
  if (size) *size = bytes;
  return p;
}

uint8_t* T5Tools_GetAnyArray(uint8_t* db, uint16_t type, uint16_t index) {
  Class c{};
  if (!db || !classOf(type, &c)) return nullptr;
  if (type == T5C_STRING) return T5Tools_GetStringArray(db, index, nullptr);
  return arrayOf(db, c.table, c.size, index);
}

uint8_t* T5Tools_GetD8Array(uint8_t* db, uint16_t index) { return arrayOf(db, T5TB_DATA8, 1, index); }
uint8_t* T5Tools_GetD16Array(uint8_t* db, uint16_t index) { return arrayOf(db, T5TB_DATA16, 2, index); }
uint8_t* T5Tools_GetD32Array(uint8_t* db, uint16_t index) { return arrayOf(db, T5TB_DATA32, 4, index); }
uint8_t* T5Tools_GetTimeArray(uint8_t* db, uint16_t index) { return arrayOf(db, T5TB_TIME, 4, index); }
uint8_t* T5Tools_GetD64Array(uint8_t* db, uint16_t index) { return arrayOf(db, T5TB_DATA64, 8, index); }

uint8_t* T5Tools_GetStringArray(uint8_t* db, uint16_t index, uint8_t* inSegment) {
  if (!db) return nullptr;
  if (hasSegment(db)) {
    // Set before the lookup, so the caller learns which layout applies even when the offset is
    // bad.
    if (inSegment) *inSegment = 1;
    return segmentAt(db, index);
  }
  if (inSegment) *inSegment = 0;
  if (index == 0 || index >= T5Db_Alloc(db, T5TB_STRING)) return nullptr;
  return T5Db_String(db, index);
}

uint8_t* T5Tools_GetCTParam(uint8_t* db, uint16_t index) {
  return db && hasSegment(db) ? segmentAt(db, index) : nullptr;
}

// Works lowest bit first, so the polynomial is the reflected one and the register shifts right. No
// data returns 0xFFFF; the ASCII digits "123456789" give 0x4B37.
uint16_t T5Tools_Crc16(const uint8_t* data, uint16_t length) {
  uint16_t crc = 0xFFFF;
  for (uint16_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// ---- I/O channel helpers ----

void T5IOX_WriteChanBool(const uint8_t* g, uint8_t* db, uint16_t chan, uint8_t value) {
  uint16_t i;
  if (uint8_t* p = writable(g, db, chan, T5C_BOOL, &i)) *p = value;
}
void T5IOX_WriteChanSint(const uint8_t* g, uint8_t* db, uint16_t chan, uint8_t value) {
  // BOOL and SINT share table and lock bit, and the BOOL writer stores the byte without reducing
  // it to 0 or 1, so all eight bits survive.
  T5IOX_WriteChanBool(g, db, chan, value);
}
void T5IOX_WriteChanInt(const uint8_t* g, uint8_t* db, uint16_t chan, int16_t value) {
  uint16_t i;
  if (uint8_t* p = writable(g, db, chan, T5C_INT, &i)) UTIL_PutWord(p, static_cast<uint16_t>(value));
}
void T5IOX_WriteChanDint(const uint8_t* g, uint8_t* db, const T5CodeImage& code, uint16_t chan, int32_t value) {
  uint16_t i;
  // The address is asked for as DINT because REAL lives in the same slots; the variable's own flag
  // then selects the stored format.
  if (uint8_t* p = writable(g, db, chan, T5C_DINT, &i))
    writeNumber(p, value, T5C_DINT, (typeFlags(code, i) & kRealFlag) ? T5C_REAL : T5C_DINT);
}
void T5IOX_WriteChanReal(const uint8_t* g, uint8_t* db, const T5CodeImage& code, uint16_t chan, float value) {
  uint16_t i;
  if (uint8_t* p = writable(g, db, chan, T5C_DINT, &i))
    writeNumber(p, value, T5C_REAL, (typeFlags(code, i) & kRealFlag) ? T5C_REAL : T5C_DINT);
}
void T5IOX_WriteChanLint(const uint8_t* g, uint8_t* db, const T5CodeImage& code, uint16_t chan, int64_t value) {
  uint16_t i;
  if (uint8_t* p = writable(g, db, chan, T5C_LINT, &i))
    writeNumber(p, value, T5C_LINT, (typeFlags(code, i) & kLRealFlag) ? T5C_LREAL : T5C_LINT);
}
void T5IOX_WriteChanLReal(const uint8_t* g, uint8_t* db, const T5CodeImage& code, uint16_t chan, double value) {
  uint16_t i;
  if (uint8_t* p = writable(g, db, chan, T5C_LINT, &i))
    writeNumber(p, value, T5C_LREAL, (typeFlags(code, i) & kLRealFlag) ? T5C_LREAL : T5C_LINT);
}
void T5IOX_WriteChanCString(const uint8_t* g, uint8_t* db, uint16_t chan, const char* text) {
  uint16_t i;
  uint8_t* p = writable(g, db, chan, T5C_STRING, &i);
  // The scan stops at 255 characters, the most a length byte can express.
  if (p && text) T5VMStr_AscForce(p, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(strnlen(text, 255)));
}
void T5IOX_WriteChanBinString(const uint8_t* g, uint8_t* db, uint16_t chan, const uint8_t* counted) {
  uint16_t i;
  uint8_t* p = writable(g, db, chan, T5C_STRING, &i);
  if (p && counted) T5VMStr_AscForce(p, counted + 1, counted[0]);
}

uint8_t T5IOX_ReadChanBool(const uint8_t* g, uint8_t* db, uint16_t chan) {
  uint16_t i;
  uint8_t* p = readable(g, db, chan, T5C_BOOL, &i);
  return p ? *p : 0;
}
uint8_t T5IOX_ReadChanSint(const uint8_t* g, uint8_t* db, uint16_t chan) { return T5IOX_ReadChanBool(g, db, chan); }
int16_t T5IOX_ReadChanInt(const uint8_t* g, uint8_t* db, uint16_t chan) {
  uint16_t i;
  uint8_t* p = readable(g, db, chan, T5C_INT, &i);
  return p ? static_cast<int16_t>(UTIL_GetWord(p)) : 0;
}
int32_t T5IOX_ReadChanDint(const uint8_t* g, uint8_t* db, const T5CodeImage& code, uint16_t chan) {
  uint16_t i;
  int32_t v = 0;
  // `v` keeps its 0 when the channel has no variable; otherwise a REAL variable is converted on
  // the way out.
  if (uint8_t* p = readable(g, db, chan, T5C_DINT, &i))
    T5VMCnv_ConvBin(&v, p, T5C_DINT, (typeFlags(code, i) & kRealFlag) ? T5C_REAL : T5C_DINT);
  return v;
}
float T5IOX_ReadChanReal(const uint8_t* g, uint8_t* db, const T5CodeImage& code, uint16_t chan) {
  uint16_t i;
  float v = 0;
  if (uint8_t* p = readable(g, db, chan, T5C_DINT, &i))
    T5VMCnv_ConvBin(&v, p, T5C_REAL, (typeFlags(code, i) & kRealFlag) ? T5C_REAL : T5C_DINT);
  return v;
}
int64_t T5IOX_ReadChanLint(const uint8_t* g, uint8_t* db, const T5CodeImage& code, uint16_t chan) {
  uint16_t i;
  int64_t v = 0;
  if (uint8_t* p = readable(g, db, chan, T5C_LINT, &i))
    T5VMCnv_ConvBin(&v, p, T5C_LINT, (typeFlags(code, i) & kLRealFlag) ? T5C_LREAL : T5C_LINT);
  return v;
}
double T5IOX_ReadChanLReal(const uint8_t* g, uint8_t* db, const T5CodeImage& code, uint16_t chan) {
  uint16_t i;
  double v = 0;
  if (uint8_t* p = readable(g, db, chan, T5C_LINT, &i))
    T5VMCnv_ConvBin(&v, p, T5C_LREAL, (typeFlags(code, i) & kLRealFlag) ? T5C_LREAL : T5C_LINT);
  return v;
}
void T5IOX_ReadChanCString(const uint8_t* g, uint8_t* db, uint16_t chan, char* text) {
  uint16_t i;
  // Terminated first, so a failed lookup leaves an empty string.
  text[0] = 0;
  if (uint8_t* p = readable(g, db, chan, T5C_STRING, &i)) {
    // The length byte allows 255 characters, which with the NUL fills the 256 bytes asked of the
    // caller.
    std::memcpy(text, p + 2, p[1]);
    text[p[1]] = 0;
  }
}
const uint8_t* T5IOX_ReadChanBinString(const uint8_t* g, uint8_t* db, uint16_t chan) {
  uint16_t i;
  uint8_t* p = readable(g, db, chan, T5C_STRING, &i);
  // Skips the maximum length, leaving the counted form T5IOX_WriteChanBinString accepts. It points
  // into the database, so later writes to the variable show through.
  return p ? p + 1 : nullptr;
}
