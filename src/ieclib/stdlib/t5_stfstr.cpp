// String standard functions: thin adapters to the STRING runtime. Positions
// are 1-based here. A STRING result is written only when its lock bit is
// clear; otherwise the whole function is skipped.
#include "core/base/bytes.h"
#include "ieclib/stdlib/t5_stf.h"
#include "ieclib/stdlib/t5_str.h"
#include "ieclib/stdlib/t5_vars.h"

using namespace t5lib;

namespace {

// Connects the string functions of the program to the T5VMStr routines, which do the work on
// operand indices. Functions with a STRING result test its lock through this helper first, and
// positions are shifted by zeroBased on the way. Array conversions share two templates that check
// the array and take the copying routine as a parameter. String tables need an order of calls:
// STRINGTABLE records the chosen table in the code descriptor, and LOADSTRING then looks up its
// texts there.
bool stringLocked(uint8_t* db, uint16_t i) { return Locked(db, i, kLockString); }

// 0-based position of a 1-based one; -1 (none) below 1.
int32_t zeroBased(int32_t p) { return p < 1 ? -1 : p - 1; }

// A ..TOSTRING array copy guarded by the DINT result's lock; the target is
// written without consulting its own.
template <typename F>
uint32_t arrayToString(uint8_t* db, const uint16_t* a, uint16_t type, F copy) {
  if (Locked(db, a[0], kLock32)) return 1;
  const uint32_t n = a[2];
  const uint8_t* arr = Array(db, type, a[1], n);
  // An array that cannot be resolved gives 0, and the copy is not called, so the target string
  // stays as it was.
  PutD(db, a[0], arr ? copy(db, arr, n, a[3], D(db, a[4])) : 0);
  return 1;
}
template <typename F>
uint32_t stringToArray(uint8_t* db, const uint16_t* a, uint16_t type, F copy) {
  if (Locked(db, a[0], kLock32)) return 1;
  // The operand order differs from arrayToString: here a[1] is the source string, a[2] the array
  // and a[3] its element count.
  const uint32_t n = a[3];
  uint8_t* arr = Array(db, type, a[2], n);
  PutD(db, a[0], arr ? copy(db, a[1], arr, n) : 0);
  return 1;
}

}  // namespace

uint32_t _STFS_MLEN(uint8_t* db, const uint16_t* a) {
  PutD(db, a[0], T5VMStr_GetLength(db, a[1]));
  return 1;
}
uint32_t _STFS_F_LEN(uint8_t* db, const uint16_t* a) {
  PutU16(db, a[0], T5VMStr_GetLength(db, a[1]));
  return 1;
}
uint32_t _STFS_LEFT(uint8_t* db, const uint16_t* a) {
  if (!stringLocked(db, a[0])) T5VMStr_Left(db, a[0], a[1], D(db, a[2]));
  return 1;
}
uint32_t _STFS_RIGHT(uint8_t* db, const uint16_t* a) {
  if (!stringLocked(db, a[0])) T5VMStr_Right(db, a[0], a[1], D(db, a[2]));
  return 1;
}
uint32_t _STFS_MID(uint8_t* db, const uint16_t* a) {
  // The program passes the length before the position, while the runtime routine wants the
  // position first; hence a[3] ahead of a[2]. DELETE does the same.
  if (!stringLocked(db, a[0])) T5VMStr_Mid(db, a[0], a[1], zeroBased(D(db, a[3])), D(db, a[2]));
  return 1;
}
uint32_t _STFS_INSERT(uint8_t* db, const uint16_t* a) {
  if (!stringLocked(db, a[0])) T5VMStr_Insert(db, a[0], a[1], a[2], zeroBased(D(db, a[3])));
  return 1;
}
uint32_t _STFS_DELETE(uint8_t* db, const uint16_t* a) {
  if (!stringLocked(db, a[0])) T5VMStr_Delete(db, a[0], a[1], zeroBased(D(db, a[3])), D(db, a[2]));
  return 1;
}
uint32_t _STFS_REPLACE(uint8_t* db, const uint16_t* a) {
  if (stringLocked(db, a[0])) return 1;
  // Both steps go through the result, which may be s1 itself.
  const int32_t p = zeroBased(D(db, a[4])), count = D(db, a[3]);
  // The deletion moves s1 into the result, so the insertion below has to work on the result. Both
  // use the same offset: position 3 becomes 2, where the old characters are removed and the new
  // text goes in.
  T5VMStr_Delete(db, a[0], a[1], p, count);
  T5VMStr_Insert(db, a[0], a[0], a[2], p);
  return 1;
}
uint32_t _STFS_FIND(uint8_t* db, const uint16_t* a) {
  PutD(db, a[0], T5VMStr_Find(db, a[1], a[2]));
  return 1;
}
uint32_t _STFS_CHAR(uint8_t* db, const uint16_t* a) {
  if (!stringLocked(db, a[0])) T5VMStr_Char(db, a[0], D(db, a[1]));
  return 1;
}
uint32_t _STFS_ASCII(uint8_t* db, const uint16_t* a) {
  PutD(db, a[0], T5VMStr_Ascii(db, a[1], zeroBased(D(db, a[2]))));
  return 1;
}
uint32_t _STFS_NUMTOSTRING(uint8_t* db, const uint16_t* a) {
  if (!stringLocked(db, a[0])) T5VMStr_NumToStr(db, a[0], a[1], a[2], D(db, a[3]), D(db, a[4]));
  return 1;
}
uint32_t _STFS_HTOA(uint8_t* db, const uint16_t* a) {
  // The DINT is passed on as its bit pattern, so -1 goes in as FFFFFFFF.
  if (!stringLocked(db, a[0])) T5VMStr_HtoA(db, a[0], static_cast<uint32_t>(D(db, a[1])));
  return 1;
}
uint32_t _STFS_ATOH(uint8_t* db, const uint16_t* a) {
  PutD(db, a[0], static_cast<int32_t>(T5VMStr_AtoH(db, a[1])));
  return 1;
}
uint32_t _STFS_CRC16(uint8_t* db, const uint16_t* a) {
  PutU16(db, a[0], T5VMStr_Crc16(db, a[1]));
  return 1;
}

// ---- string tables of the application code ----

uint32_t _STFS_STRINGTABLE(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const int32_t n = D(db, a[1]);
  const T5CodeImage code = Code(db);
  // Table numbers start at 1; zero, a negative number or an absent code image gives offset 0,
  // which counts as not found.
  uint32_t off = n > 0 && code.p ? T5VMCode_GetStringTable(code, static_cast<uint32_t>(n)) : 0;
  // The 8 bytes are the table's header, the first and last identifier, which LOADSTRING reads.
  bool ok = off && code.has(off, 8);
  if (ok) {
    uint8_t* cd = T5Db_Table(db, T5TB_CODE);
    // Written only on success, so a failed call leaves the table chosen before active.
    UTIL_PutDword(cd + T5CD_STRTABLENO, static_cast<uint32_t>(n));
    UTIL_PutDword(cd + T5CD_STRTABLE, off);
  }
  PutB(db, a[0], ok);
  return 1;
}

uint32_t _STFS_LOADSTRING(uint8_t* db, const uint16_t* a) {
  if (stringLocked(db, a[0])) return 1;
  uint8_t* d = T5VMStr_Record(db, a[0]);
  if (!d) return 1;
  const T5CodeImage code = Code(db);
  // The active table: its offset in the code image, kept by the code descriptor.
  const uint32_t table = UTIL_GetDword(T5Db_Table(db, T5TB_CODE) + T5CD_STRTABLE);
  const uint32_t id = static_cast<uint32_t>(D(db, a[1]));
  uint32_t text = 0;
  if (code.p && table && code.has(table, 8)) {
    const uint32_t first = code.d(table), last = code.d(table + 4);
    // After the header comes one 4-byte entry per identifier: with the table at 1000 and first =
    // 10, identifier 12 has its entry at 1000 + 8 + 4 * 2 = 1016. For an identifier below first
    // the difference wraps, but the range test below keeps that slot from being used.
    const uint64_t slot = uint64_t{table} + 8 + 4 * uint64_t{id - first};
    if (id >= first && id <= last && slot + 4 <= code.size) {
      uint32_t rel = code.d(static_cast<uint32_t>(slot));
      // Entries are offsets from the start of the table, and 0 means there is no text. The size
      // test also ensures that the length byte read below lies inside the image.
      if (rel && uint64_t{table} + rel < code.size) text = table + rel;
    }
  }
  // A text is a length byte followed by its characters, and all of it must lie inside the image.
  // Anything not found gives an empty string, not the old content.
  if (text && code.has(text, 1u + code.b(text))) T5VMStr_AscForce(d, code.p + text + 1, code.b(text));
  else T5VMStr_AscForce(d, "", 0);
  return 1;
}

// ---- arrays and strings ----

uint32_t _STFS_ARRAYTOSTRING(uint8_t* db, const uint16_t* a) {
  // The element type and the copying routine have to match, because the type decides how the array
  // is resolved and the routine how its elements are read.
  return arrayToString(db, a, T5C_USINT, T5VMStr_FromD8);
}
uint32_t _STFS_ARRAYTOSTRING16(uint8_t* db, const uint16_t* a) {
  return arrayToString(db, a, T5C_INT, T5VMStr_FromD16);
}
uint32_t _STFS_ARRAYTOSTRING32(uint8_t* db, const uint16_t* a) {
  return arrayToString(db, a, T5C_DINT, T5VMStr_FromD32);
}
uint32_t _STFS_STRINGTOARRAY(uint8_t* db, const uint16_t* a) {
  return stringToArray(db, a, T5C_USINT, T5VMStr_ToD8);
}
uint32_t _STFS_SRINGTOARRAY16(uint8_t* db, const uint16_t* a) {
  return stringToArray(db, a, T5C_INT, T5VMStr_ToD16);
}
uint32_t _STFS_SRINGTOARRAY32(uint8_t* db, const uint16_t* a) {
  return stringToArray(db, a, T5C_DINT, T5VMStr_ToD32);
}
