// Operand access of the standard functions and blocks.
#include "ieclib/stdlib/t5_vars.h"

#include "core/base/bytes.h"
#include "iec/corvane.h"

namespace t5lib {

// REAL shares table and lock bit with DINT, and LREAL with LINT, so a type code picks only width
// and place, not interpretation. On false *s stays unset.
bool StorageOf(uint16_t type, Storage* s) {
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: *s = {T5TB_DATA8, 1, kLock8}; return true;
    case T5C_INT: case T5C_UINT: *s = {T5TB_DATA16, 2, kLock16}; return true;
    case T5C_DINT: case T5C_REAL: case T5C_UDINT: *s = {T5TB_DATA32, 4, kLock32}; return true;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: *s = {T5TB_DATA64, 8, kLock64}; return true;
    case T5C_TIME: *s = {T5TB_TIME, 4, kLockTime}; return true;
    default: return false;
  }
}

uint8_t* Var(uint8_t* db, uint16_t type, uint16_t index) {
  Storage s;
  return StorageOf(type, &s) ? At(db, s.table, s.size, index) : nullptr;
}

uint8_t* Array(uint8_t* db, uint16_t type, uint16_t index, uint32_t n) {
  Storage s;
  if (!db || !StorageOf(type, &s)) return nullptr;
  // 64 bits wide, as 0x20000000 LINT elements make 2^32 bytes, which would wrap to 0 and pass the
  // range check.
  const uint64_t bytes = uint64_t{n} * s.size;
  if (T5Db_TableSize(db, T5TB_CTSEG)) {
    // The operand is a DINT holding the array's offset in the segment.
    if (index >= T5Db_Alloc(db, T5TB_DATA32)) return nullptr;
    int32_t off = static_cast<int32_t>(UTIL_GetDword(T5Db_Table(db, T5TB_DATA32) + 4u * index));
    // The sign is tested before the cast, which would turn a negative offset huge. Ending exactly
    // at the segment's end is allowed: offset 90 plus 10 bytes fits 100.
    if (off < 0 || uint64_t(off) + bytes > T5Db_TableSize(db, T5TB_CTSEG)) return nullptr;
    return T5Db_Table(db, T5TB_CTSEG) + off;
  }
  // Without a segment the operand is itself the first row: index 8 with n 3 needs 11 rows.
  if (uint64_t{index} + n > T5Db_Alloc(db, s.table)) return nullptr;
  return T5Db_Table(db, s.table) + s.size * index;
}

T5CodeImage Code(uint8_t* db) { return db && db == pDB ? pCode : T5CodeImage{}; }

}  // namespace t5lib
