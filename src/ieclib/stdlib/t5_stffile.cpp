// File and application-array standard functions. Open files and arrays are
// rows of the application's resource table, so that they are closed and
// freed when the application ends; a file identifier is the row's token.
#include <cstdio>

#include "core/base/bytes.h"
#include "iec/t5_rsc.h"
#include "iec/t5_warm.h"
#include "iec/target/t5_file.h"
#include "ieclib/stdlib/t5_stf.h"
#include "ieclib/stdlib/t5_stfsvc.h"

using namespace t5lib;

namespace {

// The open file of identifier `id`, null unless this application holds it.
FILE* fileOf(uint8_t* db, int32_t id, uint8_t** row = nullptr) {
  // Identifier 0 is what open() hands out on failure, so it is turned away before the table is
  // searched.
  if (id == 0) return nullptr;
  uint8_t* r = T5VMRsc_FindData(db, static_cast<uint32_t>(id));
  // The table holds arrays as well as files, so the kind must be checked before the host pointer
  // is taken for a FILE*.
  if (!r || UTIL_GetWord(r + T5RSC_KIND) != T5RSC_FILE) return nullptr;
  if (row) *row = r;
  return static_cast<FILE*>(T5VMRsc_GetHost(db, r));
}

FILE* operandFile(uint8_t* db, uint16_t index) { return fileOf(db, D(db, index)); }

uint32_t open(uint8_t* db, const uint16_t* a, int mode) {
  int32_t id = 0;
  // The row is found before the file is opened, so a full table never leaves an open file that no
  // row could hold.
  if (uint8_t* r = T5VMRsc_GetFreeItem(db)) {
    char path[kTextRoom];
    Text(db, a[1], path);
    FILE* f = mode == 2 ? T5File_OpenAppend(path) : T5File_Open(path, mode);
    if (f) {
      // The row is filled in only once the file is open; a failed open leaves the row unclaimed
      // and id at 0.
      UTIL_PutDword(r + T5RSC_BYTES, 0);
      UTIL_PutWord(r + T5RSC_ID, 1);
      UTIL_PutWord(r + T5RSC_KIND, T5RSC_FILE);
      id = static_cast<int32_t>(T5VMRsc_Attach(db, r, f));
    }
  }
  PutD(db, a[0], id);
  return 1;
}

uint32_t boolean(uint8_t* db, const uint16_t* a, bool v) {
  PutB(db, a[0], v);
  return 1;
}

// Element size of a value type for the raw transfers, 0 for STRING and
// types without one.
uint32_t sizeOf(uint16_t t) {
  Storage s;
  return t != T5C_STRING && StorageOf(t, &s) ? s.size : 0;
}

// FR_READ and FR_WRITE: t, file, array, n, position, count. The slice
// [position, position + count) must lie inside the n elements.
uint32_t transferRange(uint8_t* db, const uint16_t* a, bool write) {
  const uint16_t t = a[1];
  FILE* f = operandFile(db, a[2]);
  const uint32_t n = a[4];
  // Position and count keep only their low 16 bits, so 65537 acts as 1. Their sum is then at most
  // 131070 and the range test below cannot wrap.
  const uint32_t pos = static_cast<uint32_t>(D(db, a[5])) & 0xFFFFu;
  const uint32_t count = static_cast<uint32_t>(D(db, a[6])) & 0xFFFFu;
  const uint32_t size = sizeOf(t);
  uint32_t done = 0;
  uint8_t* p = size ? Array(db, t, a[3], n) : nullptr;
  // With 10 elements, position 8 and count 2 pass, while count 3 transfers nothing and the result
  // is 0.
  if (f && p && pos + count <= n) {
    done = write ? T5File_Fwrite(f, size, count, p + size * pos) : T5File_Fread(f, size, count, p + size * pos);
  }
  PutD(db, a[0], static_cast<int32_t>(done));
  return 1;
}

}  // namespace

// ---- open files ----

uint32_t _STFS_F_ROPEN(uint8_t* db, const uint16_t* a) { return open(db, a, 0); }
uint32_t _STFS_F_WOPEN(uint8_t* db, const uint16_t* a) { return open(db, a, 1); }
uint32_t _STFS_F_AOPEN(uint8_t* db, const uint16_t* a) { return open(db, a, 2); }

uint32_t _STFS_F_CLOSE(uint8_t* db, const uint16_t* a) {
  uint8_t* row = nullptr;
  FILE* f = fileOf(db, D(db, a[1]), &row);
  // There is no separate close call: the handle is given up through its row, so f must not be used
  // afterwards, only compared with null.
  if (f) T5VMRsc_Free(db, row);
  return boolean(db, a, f != nullptr);
}

uint32_t _STFS_F_ISREADY(uint8_t* db, const uint16_t* a) { return boolean(db, a, operandFile(db, a[1]) != nullptr); }

uint32_t _STFS_F_EOF(uint8_t* db, const uint16_t* a) {
  FILE* f = operandFile(db, a[1]);
  // An identifier that is not open also gives FALSE, so a loop that waits for the end should check
  // F_ISREADY too.
  return boolean(db, a, f && T5File_Eof(f));
}

uint32_t _STFS_F_SEEK(uint8_t* db, const uint16_t* a) {
  FILE* f = operandFile(db, a[1]);
  // The last operand, a[3], is handed over ahead of a[2], the reverse of their order in the call.
  return boolean(db, a, f && T5File_Fseek(f, D(db, a[3]), D(db, a[2])));
}

uint32_t _STFS_F_FLUSH(uint8_t* db, const uint16_t* a) {
  FILE* f = operandFile(db, a[1]);
  return boolean(db, a, f && T5File_Fflush(f));
}

uint32_t _STFS_FA_READ(uint8_t* db, const uint16_t* a) {
  int32_t v = 0;
  if (FILE* f = operandFile(db, a[1])) {
    uint8_t b[4];
    // Fewer than four bytes left gives 0, which the application cannot tell from a stored 0. The
    // bytes are decoded by the counterpart of the call FA_WRITE encodes them with.
    if (T5File_Fread(f, 1, 4, b) == 4) v = static_cast<int32_t>(UTIL_GetDword(b));
  }
  PutD(db, a[0], v);
  return 1;
}

uint32_t _STFS_FA_WRITE(uint8_t* db, const uint16_t* a) {
  FILE* f = operandFile(db, a[1]);
  uint8_t b[4];
  UTIL_PutDword(b, static_cast<uint32_t>(D(db, a[2])));
  return boolean(db, a, f && T5File_Write(f, b, 4));
}

uint32_t _STFS_FM_READ(uint8_t* db, const uint16_t* a) {
  FILE* f = operandFile(db, a[1]);
  // Without an open file the result string keeps its old text.
  if (!f) return 1;
  uint8_t* r = T5VMStr_Record(db, a[0]);
  char line[kTextRoom];
  // The line is read before the lock is tested, so the file moves on even when the string is
  // locked and not changed. The string's first byte, its capacity, limits the read.
  const uint32_t n = T5File_ReadLine(f, line, r ? r[0] : 0);
  if (r && !Locked(db, a[0], kLockString)) T5VMStr_AscForce(r, line, n);
  return 1;
}

uint32_t _STFS_FM_WRITE(uint8_t* db, const uint16_t* a) {
  FILE* f = operandFile(db, a[1]);
  const uint8_t* s = T5VMStr_Record(db, a[2]);
  // A string record is capacity, length, then text from byte 2. Taking the smaller of the two
  // keeps the write inside the record: capacity 20 with length 30 writes 20 characters.
  const uint32_t n = s ? (s[1] < s[0] ? s[1] : s[0]) : 0;
  // An empty or absent string skips the text but still writes the line end, giving an empty line.
  return boolean(db, a, f && (!n || T5File_Write(f, s + 2, n)) && T5File_Write(f, "\n", 1));
}

uint32_t _STFS_FB_READ(uint8_t* db, const uint16_t* a) {
  const uint16_t t = a[1];
  FILE* f = operandFile(db, a[2]);
  Storage s;
  bool ok = false;
  if (f && t != T5C_STRING && StorageOf(t, &s)) {
    if (uint8_t* v = Var(db, t, a[3])) {
      // A locked variable reports success without reading, so the file position does not advance.
      if (Locked(db, a[3], s.lock)) {
        ok = true;
      } else {
        uint8_t tmp[8];
        // The value goes through tmp so that a short read leaves the variable as it was.
        ok = T5File_Fread(f, 1, s.size, tmp) == s.size;
        if (ok) std::memcpy(v, tmp, s.size);
      }
    }
  }
  return boolean(db, a, ok);
}

uint32_t _STFS_FB_WRITE(uint8_t* db, const uint16_t* a) {
  const uint16_t t = a[1];
  FILE* f = operandFile(db, a[2]);
  bool ok = false;
  // Unlike FM_WRITE, only the characters are written, with no line end or length, and an absent
  // string is a failure.
  if (f && t == T5C_STRING) {
    const uint8_t* s = T5VMStr_Record(db, a[3]);
    const uint32_t n = s ? (s[1] < s[0] ? s[1] : s[0]) : 0;
    ok = s && (!n || T5File_Write(f, s + 2, n));
  } else if (f) {
    const uint32_t size = sizeOf(t);
    const uint8_t* v = size ? Var(db, t, a[3]) : nullptr;
    ok = v && T5File_Write(f, v, size);
  }
  return boolean(db, a, ok);
}

uint32_t _STFS_FR_READ(uint8_t* db, const uint16_t* a) { return transferRange(db, a, false); }
uint32_t _STFS_FR_WRITE(uint8_t* db, const uint16_t* a) { return transferRange(db, a, true); }

// ---- named files: nothing at all while the result is locked ----

uint32_t _STFS_F_EXIST(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  char path[kTextRoom];
  Text(db, a[1], path);
  return boolean(db, a, T5File_Exist(path));
}

uint32_t _STFS_F_GETSIZE(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32)) return 1;
  char path[kTextRoom];
  Text(db, a[1], path);
  PutD(db, a[0], static_cast<int32_t>(T5File_GetSize(path)));
  return 1;
}

uint32_t _STFS_F_COPY(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  char from[kTextRoom], to[kTextRoom];
  Text(db, a[1], from);
  Text(db, a[2], to);
  return boolean(db, a, T5File_Copy(from, to));
}

uint32_t _STFS_F_DELETE(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  char path[kTextRoom];
  Text(db, a[1], path);
  return boolean(db, a, T5File_Delete(path));
}

uint32_t _STFS_F_RENAME(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  char from[kTextRoom], to[kTextRoom];
  Text(db, a[1], from);
  Text(db, a[2], to);
  return boolean(db, a, T5File_Rename(from, to));
}

uint32_t _STFS_F_SAVERETAIN(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  char path[kTextRoom];
  // The order of the tests matters: Text fills path, which the two calls after it use, and nothing
  // is saved once a test fails.
  return boolean(db, a, Text(db, a[1], path) && T5File_Reachable(path) && T5VMWarm_SaveToFile(db, path));
}

uint32_t _STFS_F_LOADRETAIN(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  char path[kTextRoom];
  return boolean(db, a, Text(db, a[1], path) && T5File_Reachable(path) && T5VMWarm_LoadFromFile(db, path));
}

// ---- application arrays (the row keeps the id + 1) ----

uint32_t _STFS_ARCREATE(uint8_t* db, const uint16_t* a) {
  const int32_t id = D(db, a[1]);
  // Identifiers 0 to 126 become 1 to 127 in the table, which leaves 0 out. Others give 2 without
  // reaching the table. Elements are 4 bytes, the same size ARREAD and ARWRITE pass.
  const int r = id < 0 || id > 126 ? 2 : T5VMRsc_CreateArray(db, id + 1, D(db, a[2]), 4);
  PutD(db, a[0], r);
  return 1;
}

uint32_t _STFS_ARREAD(uint8_t* db, const uint16_t* a) {
  const int32_t id = D(db, a[1]);
  uint8_t b[4] = {};
  // A failed read clears b again, in case it was partly filled, so the result is 0.
  if (id < 0 || id > 126 || !T5VMRsc_ReadArray(db, id + 1, D(db, a[2]), 4, b)) std::memset(b, 0, 4);
  PutD(db, a[0], static_cast<int32_t>(UTIL_GetDword(b)));
  return 1;
}

uint32_t _STFS_ARWRITE(uint8_t* db, const uint16_t* a) {
  const int32_t id = D(db, a[1]);
  uint8_t b[4];
  UTIL_PutDword(b, static_cast<uint32_t>(D(db, a[3])));
  // The value was encoded with UTIL_PutDword to match the decoding in ARREAD.
  PutD(db, a[0], id < 0 || id > 126 ? 2 : T5VMRsc_WriteArray(db, id + 1, D(db, a[2]), 4, b));
  return 1;
}
