// Operand access of the standard functions and blocks: variables by index,
// read as 0 outside their area and written only when their lock bit is clear
// (forced values keep their value); typed access by type code; array operands
// checked whole against their area.
#pragma once

#include <cstdint>
#include <cstring>

#include "iec/t5_code.h"
#include "iec/t5_db.h"

namespace t5lib {

// Lock bits by storage class.
constexpr uint8_t kLock8 = 0x01, kLock16 = 0x02, kLock32 = 0x04, kLock64 = 0x08, kLockTime = 0x10,
                  kLockString = 0x20;

constexpr uint32_t kDayMs = 86400000u;

// (now - then) on the millisecond clock of the day; stamps of the day
// without the division.
inline uint32_t Elapsed(uint32_t now, uint32_t then) {
  if ((now < kDayMs) & (then < kDayMs)) return now >= then ? now - then : now - then + kDayMs;
  return (now - then + kDayMs) % kDayMs;
}

// Table start and allocated rows read from the block's descriptors in line:
// operand access is on every call of a function or block.
inline uint8_t* TableOf(uint8_t* db, int table) {
  uint32_t off;
  std::memcpy(&off, db + T5_DESC * static_cast<uint32_t>(table) + T5DESC_ADDR, 4);
  return db + off;
}
inline uint32_t AllocOf(const uint8_t* db, int table) {
  uint16_t n;
  std::memcpy(&n, db + T5_DESC * static_cast<uint32_t>(table) + T5DESC_ALLOC, 2);
  return n;
}

inline uint8_t* Status(uint8_t* db) { return TableOf(db, T5TB_STATUS); }
inline uint32_t Now(uint8_t* db) {
  uint32_t v;
  std::memcpy(&v, Status(db) + T5ST_CURTIME, 4);
  return v;
}

inline uint8_t* At(uint8_t* db, int table, uint32_t size, uint32_t index) {
  return index < AllocOf(db, table) ? TableOf(db, table) + size * index : nullptr;
}
inline bool Locked(uint8_t* db, uint32_t index, uint8_t bit) {
  return index < AllocOf(db, T5TB_LOCK) && (TableOf(db, T5TB_LOCK)[index] & bit);
}

// A table's start and allocated rows, read once for several accesses.
struct Area {
  uint8_t* p;
  uint32_t n;
};
inline Area AreaOf(uint8_t* db, int table) { return {TableOf(db, table), AllocOf(db, table)}; }

template <typename T>
T Get(Area a, uint32_t index) {
  T v{};
  if (index < a.n) std::memcpy(&v, a.p + sizeof(T) * index, sizeof v);
  return v;
}
// Writes unless the variable is locked in `locks` (or `force`); false when not written.
template <typename T>
bool Put(Area a, Area locks, uint8_t bit, uint32_t index, T v, bool force = false) {
  if (index >= a.n || (!force && index < locks.n && (locks.p[index] & bit))) return false;
  std::memcpy(a.p + sizeof(T) * index, &v, sizeof v);
  return true;
}

template <typename T>
T Get(uint8_t* db, int table, uint16_t index) {
  return Get<T>(AreaOf(db, table), index);
}
template <typename T>
bool Put(uint8_t* db, int table, uint8_t lock, uint16_t index, T v, bool force = false) {
  return Put<T>(AreaOf(db, table), AreaOf(db, T5TB_LOCK), lock, index, v, force);
}

inline uint8_t U8(uint8_t* db, uint16_t i) { return Get<uint8_t>(db, T5TB_DATA8, i); }
inline bool B(uint8_t* db, uint16_t i) { return U8(db, i) != 0; }
inline uint16_t U16(uint8_t* db, uint16_t i) { return Get<uint16_t>(db, T5TB_DATA16, i); }
inline int32_t D(uint8_t* db, uint16_t i) { return Get<int32_t>(db, T5TB_DATA32, i); }
inline float R(uint8_t* db, uint16_t i) { return Get<float>(db, T5TB_DATA32, i); }
inline int64_t L(uint8_t* db, uint16_t i) { return Get<int64_t>(db, T5TB_DATA64, i); }
inline double LR(uint8_t* db, uint16_t i) { return Get<double>(db, T5TB_DATA64, i); }
inline uint32_t T(uint8_t* db, uint16_t i) { return Get<uint32_t>(db, T5TB_TIME, i); }

inline bool PutU8(uint8_t* db, uint16_t i, uint8_t v, bool force = false) {
  return Put<uint8_t>(db, T5TB_DATA8, kLock8, i, v, force);
}
inline bool PutB(uint8_t* db, uint16_t i, bool v, bool force = false) { return PutU8(db, i, v ? 1 : 0, force); }
inline bool PutU16(uint8_t* db, uint16_t i, uint16_t v) { return Put<uint16_t>(db, T5TB_DATA16, kLock16, i, v); }
inline bool PutD(uint8_t* db, uint16_t i, int32_t v, bool force = false) {
  return Put<int32_t>(db, T5TB_DATA32, kLock32, i, v, force);
}
inline bool PutR(uint8_t* db, uint16_t i, float v) { return Put<float>(db, T5TB_DATA32, kLock32, i, v); }
inline bool PutL(uint8_t* db, uint16_t i, int64_t v) { return Put<int64_t>(db, T5TB_DATA64, kLock64, i, v); }
inline bool PutLR(uint8_t* db, uint16_t i, double v) { return Put<double>(db, T5TB_DATA64, kLock64, i, v); }
inline bool PutT(uint8_t* db, uint16_t i, uint32_t v) { return Put<uint32_t>(db, T5TB_TIME, kLockTime, i, v); }

// The BOOL, TIME and lock tables read once, for a block reading and writing
// several operands: the rules of B, T, PutB and PutT.
struct BoolTimeVars {
  Area b8, time, locks;
  explicit BoolTimeVars(uint8_t* db)
      : b8(AreaOf(db, T5TB_DATA8)), time(AreaOf(db, T5TB_TIME)), locks(AreaOf(db, T5TB_LOCK)) {}
  BoolTimeVars(Area b, Area t, Area l) : b8(b), time(t), locks(l) {}
  bool B(uint16_t i) const { return Get<uint8_t>(b8, i) != 0; }
  uint32_t T(uint16_t i) const { return Get<uint32_t>(time, i); }
  bool PutB(uint16_t i, bool v) const { return Put<uint8_t>(b8, locks, kLock8, i, v ? 1 : 0); }
  bool PutT(uint16_t i, uint32_t v) const { return Put<uint32_t>(time, locks, kLockTime, i, v); }
};

// Storage of a type code: table, element size, lock bit; false for STRING
// and codes without a numeric storage.
struct Storage {
  int table;
  uint32_t size;
  uint8_t lock;
};
bool StorageOf(uint16_t type, Storage* s);

// Address of variable (type, index) of a numeric type, null when none.
uint8_t* Var(uint8_t* db, uint16_t type, uint16_t index);

// First element of array operand `index` of n elements of `type`, null
// unless all n elements lie inside their area (the complex-type segment
// when the application has one). STRING arrays are not handled.
uint8_t* Array(uint8_t* db, uint16_t type, uint16_t index, uint32_t n);

// Code image of the running application when `db` is its database (string
// tables, signals); p null otherwise.
T5CodeImage Code(uint8_t* db);

}  // namespace t5lib
