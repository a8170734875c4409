// IEC VM database: sizing, table links, build and shutdown.
#include "iec/t5_db.h"

#include <cstring>

#include "core/base/bytes.h"
#include "iec/t5_fbl.h"
#include "iec/t5_heap.h"
#include "iec/t5_map.h"
#include "iec/t5_rsc.h"
#include "iec/t5_tic.h"
#include "iec/t5_vm.h"
#include "iec/t5_warm.h"
#include "iec/target/t5_asi.h"
#include "iec/target/t5_ddk.h"
#include "iec/target/t5_vmcan.h"
#include "ieclib/eax/t5_eax.h"
#include "ieclib/mb/t5_mb.h"
#include "ieclib/stdlib/t5_str.h"

namespace {

// Turns a checked code image into the single memory block the application runs from, and takes
// that block down again. The steps depend on one another: T5VM_GetDBSize writes table sizes into a
// header, T5VM_BuildDBMainLinks turns those sizes into offsets, and T5VM_BuildEx then fills the
// tables through the offsets. A reloaded block takes the shorter path through T5VM_LinkHotDB,
// which recomputes the offsets instead of relying on the saved ones. Nearly all state sits inside
// the block; the exception is a heap made of separate allocations, kept in two file-level pointers
// that T5Db_Heap and T5VM_ShutDown consult.
constexpr uint32_t kLogRaw = 128;
constexpr uint32_t kExecSize = 1024;
constexpr uint32_t kRscCount = 128, kRscSize = 12;
constexpr uint32_t kUnresCount = 16, kUnresSize = 16;
constexpr uint32_t kSamplingSize = 960;
constexpr uint32_t kEaCount = 1024, kEaSize = 64;
constexpr uint32_t kStrOverhead = 3;  // maximum, length, NUL
constexpr uint32_t kMallocPage = 64;

// In 64 bits: a table size read from a saved database may be anything up to
// 2^32 - 1, and must not wrap to a small one when rounded.
uint64_t round8(uint64_t n) { return (n + 7u) & ~uint64_t{7}; }

// Fills a descriptor from the sizes the code asks for; false (the descriptor
// left empty) when a raw size passes the device's bound or an element size
// or count does not fit its 16-bit field.
bool setDesc(uint8_t* header, int t, uint64_t raw, uint64_t sizeOf, uint64_t alloc) {
  // Address, count and used count are not touched here; T5VM_GetDBSize has zeroed the header
  // beforehand. The largest count that passes is 65535, so a table of 65536 elements is refused
  // rather than stored as 0.
  uint8_t* d = header + T5_DESC * static_cast<uint32_t>(t);
  if (raw > T5_DBMAXSIZE || sizeOf > 0xFFFF || alloc > 0xFFFF) return false;
  UTIL_PutDword(d + T5DESC_RAW, static_cast<uint32_t>(raw));
  UTIL_PutWord(d + T5DESC_SIZEOF, static_cast<uint16_t>(sizeOf));
  UTIL_PutWord(d + T5DESC_ALLOC, static_cast<uint16_t>(alloc));
  return true;
}
// Both numbers are cut to 16 bits. Area sizing and the external variables therefore compare them
// with the table's allocation, itself a 16-bit value, before calling.
void setCounts(uint8_t* db, int t, uint32_t count, uint32_t used) {
  uint8_t* d = T5Db_Desc(db, t);
  UTIL_PutWord(d + T5DESC_COUNT, static_cast<uint16_t>(count));
  UTIL_PutWord(d + T5DESC_USED, static_cast<uint16_t>(used));
}

// A malloc-form heap lives outside the block; one running database owns it.
const uint8_t* g_mallocOwner;
// A host pointer has no place in a block that may be reloaded elsewhere, so the block stores only
// the marker T5CD_HEAP_MALLOC and the real pointer stays here.
T5Heap* g_mallocHeap;

// ---- status and code descriptor ----

void initiateStatus(const T5CodeImage& c, uint8_t* db) {
  uint8_t* st = T5Db_Table(db, T5TB_STATUS);
  // Besides resetting the counters, this zeroes the sixteenth name byte. The copy below writes at
  // most 15 characters and relies on that byte as the terminator of a long name.
  std::memset(st, 0, T5STATUS_SIZE);
  uint32_t a = c.section(T5SEC_APP);
  std::strncpy(reinterpret_cast<char*>(st + T5ST_NAME), T5VMCode_GetAppName(c), 15);
  UTIL_PutDword(st + T5ST_TRIGGER, c.d(a + 24));
  UTIL_PutDword(st + T5ST_APPID, c.d(a + 16));
  UTIL_PutDword(st + T5ST_APPID + 4, c.d(a + 20));
  uint32_t ref = c.d(a + 28);
  // The wanted value lies in the four bytes just before offset ref. With ref below 4 the
  // subtraction would wrap to a huge offset, so 0 is stored instead.
  UTIL_PutDword(st + T5ST_APPID + 8, ref >= 4 ? c.d(ref - 4) : 0);
  UTIL_PutDword(st + T5ST_APPID + 12, c.w(a + 34));
  uint32_t s15 = c.section(T5SEC_STATUS15);
  UTIL_PutDword(st + T5ST_MSREMAIN + 4, s15 ? c.d(s15) : 0);
  uint16_t flags = T5FLAG_BUILD;
  // A zero word here makes the application start in run state. The flags are then 0x8401, or
  // 0x9401 when there is also a complex-type segment.
  if (c.w(a + 32) == 0) flags |= T5FLAG_RUN;
  if (T5VMCode_GetCTSegAllocSize(c)) flags |= T5FLAG_CTSEG;
  UTIL_PutWord(st + T5ST_FLAGS, flags);
  uint32_t f2 = 0;
  uint32_t ext = c.section(T5SEC_EXT);
  // This bit works in reverse: it is set by default and stays clear only when the extension table
  // has at least 10 entries and bit 0 of its options entry is set.
  if (!ext || c.d(ext) < 10 || !(T5VMCode_GetExt(c, T5EXT_OPTIONS) & 1u)) f2 |= 0x04;
  uint32_t init = c.section(T5SEC_INIT);
  uint32_t opt = init ? c.d(init + T5INIT_OPTIONS) : 0;
  if (opt & 1u) f2 |= 0x08;
  if (opt & 2u) f2 |= 0x80;
  if (opt & 4u) f2 |= 0x200;
  // The entry's value is used directly as a bit mask here, not as an offset into the image. A
  // table too short to hold it yields 0, which leaves both bits clear.
  uint32_t o2 = T5VMCode_GetExt(c, T5EXT_OPTIONS2);
  if (o2 & 1u) f2 |= 0x20;
  if ((o2 & 2u) && ext && c.d(ext) >= 20) f2 |= 0x100;
  UTIL_PutDword(st + T5ST_FLAGS2, f2);
}

// The sign of the configured size picks the form: positive puts the heap inside the block right
// after the 112-byte code descriptor, negative uses separate allocations, zero means no heap.
// T5CD_HEAP then holds an offset, the marker or 0, which is what T5Db_Heap decodes.
int allocHeap(const T5CodeImage& c, uint8_t* db, bool hot) {
  uint8_t* cd = T5Db_Table(db, T5TB_CODE);
  int32_t size = T5VMCode_GetHeapSize(c);
  if (size > 0) {
    uint8_t* buf = cd + T5CODEDESC_SIZE;
    T5Heap* h = hot ? T5Heap_RelocateHeapBuffer(buf, static_cast<uint32_t>(size), 0)
                    : T5Heap_CreateHeapBuffer(buf, static_cast<uint32_t>(size), 0);
    if (!h) return T5RET_HEAP;
    // Kept as a distance from the block's start, so it still holds when the block is loaded at
    // another address.
    UTIL_PutDword(cd + T5CD_HEAP, static_cast<uint32_t>(h - db));
    return T5RET_OK;
  }
  if (size < 0) {
    // Separately allocated heap memory is not part of a saved block, so a hot restart has nothing
    // to relocate and is refused.
    if (hot) return T5RET_HEAP;
    // Only one such heap is tracked at a time. An earlier one is deleted whichever database owned
    // it, and that database then gets null from T5Db_Heap.
    if (g_mallocHeap) T5Heap_DeleteHeap(g_mallocHeap);
    g_mallocHeap = T5Heap_CreateHeapMalloc(kMallocPage);
    g_mallocOwner = db;
    if (!g_mallocHeap) return T5RET_HEAP;
    UTIL_PutDword(cd + T5CD_HEAP, T5CD_HEAP_MALLOC);
    return T5RET_OK;
  }
  UTIL_PutDword(cd + T5CD_HEAP, 0);
  return T5RET_OK;
}

}  // namespace

// Writes single fields and clears nothing, so the heap reference and retain record survive a call
// on a running database. A fresh build has to zero the descriptor first. The type list and string
// table are stored as offsets into the code image, not into the block.
void T5VM_SetCodeDescriptor(const T5CodeImage& c, uint8_t* db) {
  uint8_t* cd = T5Db_Table(db, T5TB_CODE);
  UTIL_PutDword(cd + T5CD_MAGIC, T5CD_MAGIC_VALUE);
  UTIL_PutDword(cd + T5CD_CODESIZE, c.size);
  UTIL_PutDword(cd + T5CD_STAMP, T5VMCode_GetFullBuildStamp(c));
  UTIL_PutDword(cd + T5CD_SFCCRC, T5VMCode_GetSfcCrc(c));
  UTIL_PutDword(cd + T5CD_VARTYPES, T5VMCode_GetVarTypeList(c));
  UTIL_PutDword(cd + T5CD_PASSWORD, T5VMCode_GetPassword(c));
  UTIL_PutDword(cd + T5CD_CTUSED, T5VMCode_GetCTSegUsedSize(c));
  uint32_t table = T5VMCode_GetDefStringTable(c);
  UTIL_PutDword(cd + T5CD_STRTABLENO, table ? 1 : 0);
  UTIL_PutDword(cd + T5CD_STRTABLE, table);
}

// ---- programs, tasks, areas ----

void T5VMCode_SetProgramPointers(const T5CodeImage& c, uint8_t* db) {
  uint8_t* rows = T5Db_Table(db, T5TB_PROG);
  uint32_t nrows = T5Db_Alloc(db, T5TB_PROG);
  uint32_t frames = T5VMCode_GetCallStackSize(c);
  uint32_t stackAlloc = T5Db_Alloc(db, T5TB_CALLSTACK);
  uint32_t nextSave = frames;  // the first frames are the running stack
  uint32_t e = c.section(T5SEC_PROGRAMS);
  // Rows count from 1 and row 0 stays unused, which is why sizing adds one to the program count.
  // The walk ends at the first entry whose first word is 0, at the end of the image, or when the
  // table is full.
  for (uint32_t row = 1; e && c.has(e, 12) && c.d(e) && row < nrows; ++row, e += 12) {
    uint8_t* r = rows + T5PRG_SIZE * row;
    UTIL_PutDword(r + T5PRG_CODE, c.d(e));
    UTIL_PutDword(r + T5PRG_WORD2, c.d(e + 4));
    UTIL_PutWord(r + T5PRG_KIND, c.w(e + 8));
    uint32_t save = 0;
    // Only programs of kind 0 get their own stack save area, and only while the call stack table
    // has room. With 10 frames and 30 allocated, the first two such programs get 10 and 20, and a
    // third gets 0. Since frame 0 belongs to the running stack, 0 can stand for no save area.
    if (c.w(e + 8) == 0 && nextSave + frames <= stackAlloc) {
      save = nextSave;
      nextSave += frames;
    }
    UTIL_PutDword(r + T5PRG_SAVEAREA, save);
  }
  setCounts(db, T5TB_PROG, T5VMCode_GetNbProg(c), T5VMCode_GetNbProg(c));
}

int T5VMCode_BuildTaskList(const T5CodeImage& c, uint8_t* db) {
  uint32_t n = T5VMCode_GetNbTask(c);
  // The table is sized for exactly T5MAX_TASK rows, so a longer chain must be refused before any
  // row is written.
  if (n > T5MAX_TASK) return T5RET_TASKS;
  uint8_t* rows = T5Db_Table(db, T5TB_TASK);
  uint32_t rec = c.section(T5SEC_TASKS);
  for (uint32_t i = 0; i < n; ++i) {
    // A task record starts with its own length, then the distance to its program list, then the
    // name. For a record at 1000 with words 20 and 12, the name is at 1004, the program list at
    // 1012 and the next record at 1020.
    UTIL_PutDword(rows + T5TASK_SIZE * i, rec + 4);
    UTIL_PutDword(rows + T5TASK_SIZE * i + 4, rec + c.w(rec + 2));
    rec += c.w(rec);
  }
  setCounts(db, T5TB_TASK, n, n);
  return T5RET_OK;
}

// The list must keep the order of T5Area, as must the error codes in T5VM_AreaSizing. The index is
// not range-checked, so callers pass 0 to 5.
int T5Db_AreaTable(int area) {
  static const int kTables[T5AREA_COUNT] = {T5TB_DATA8, T5TB_DATA16, T5TB_DATA32, T5TB_DATA64, T5TB_TIME, T5TB_STRING};
  return kTables[area];
}

// Sizing check of one area: used count = initialised, count = declared.
int T5VM_AreaSizing(const T5CodeImage& c, uint8_t* db, int area) {
  static const int kErrors[T5AREA_COUNT] = {T5RET_DATA8, T5RET_DATA16, T5RET_DATA32, T5RET_DATA64, T5RET_TIME, T5RET_STRING};
  int table = T5Db_AreaTable(area), err = kErrors[area];
  uint32_t alloc = T5Db_Alloc(db, table);
  uint32_t init = T5VMCode_GetInitCount(c, area), decl = T5VMCode_GetDeclCount(c, area);
  if (init > alloc || decl > alloc) return err;
  // The used count stored here becomes the upper limit for initial values in T5VMCode_ApplyInit,
  // so this has to run before that method.
  setCounts(db, table, decl, init);
  return T5RET_OK;
}

// Lays the strings end to end in the string buffer, each taking its maximum plus 3 bytes, and
// records where each starts. With a buffer at 5000 and maxima 10 and 20, string 1 is at 5000,
// string 2 at 5013, and 36 bytes are taken.
int T5VMCode_SetStringPointers(const T5CodeImage& c, uint8_t* db) {
  uint32_t count = T5Db_Alloc(db, T5TB_STRING);
  uint8_t* table = T5Db_Table(db, T5TB_STRING);
  uint32_t dataOff = T5Db_TableOffset(db, T5TB_STRBUF);
  uint32_t dataSize = T5Db_TableSize(db, T5TB_STRBUF);
  uint32_t init = c.section(T5SEC_INIT);
  uint32_t sl = init ? c.d(init + T5INIT_STRLEN) : 0;
  uint32_t cursor = 0;
  for (uint32_t i = 1; sl && i < count; ++i) {
    // Strings are numbered from 1 but their maxima are stored from position 0, hence the minus
    // one. A maximum of 0 ends the list early.
    uint8_t max = c.b(sl + i - 1);
    if (max == 0) break;
    if (cursor + max + kStrOverhead > dataSize) return T5RET_STRING;
    UTIL_PutDword(table + 4 * i, dataOff + cursor);
    // Only the maximum is written. Length and text stay as they are, so calling this on a block
    // that already holds strings does not erase them.
    db[dataOff + cursor] = max;
    cursor += max + kStrOverhead;
  }
  return T5RET_OK;
}

namespace {
// Initial values of one list: index from `from` up to the used count.
template <typename Store>
void applyList(const T5CodeImage& c, uint32_t off, uint32_t entry, uint8_t* db, int table, uint32_t from,
               Store store) {
  if (!off) return;
  uint32_t used = T5Db_Used(db, table);
  // Each entry opens with a 16-bit index, and index 0 marks the end of the list, so element 0
  // cannot be given an initial value this way.
  for (; c.has(off, entry) && c.w(off); off += entry) {
    uint32_t idx = c.w(off);
    // Entries outside the window are skipped rather than ending the walk, so the list need not be
    // sorted. With from 4 and a used count of 10, indices 4 to 9 are stored.
    if (idx < used && idx >= from) store(idx, off);
  }
}
}  // namespace

// Needs the used counts from T5VM_AreaSizing and the pointers from T5VMCode_SetStringPointers to
// be in place. Raising from and ctFrom limits the writes to newly added variables, so existing
// ones keep their values.
void T5VMCode_ApplyInit(const T5CodeImage& c, uint8_t* db, const uint32_t from[6], uint32_t ctFrom) {
  uint32_t s = c.section(T5SEC_INIT);
  // Without this section nothing is written at all, including the complex-type records further
  // down, although those come from the extension table.
  if (!s) return;
  uint8_t* d8 = T5Db_Table(db, T5TB_DATA8);
  uint8_t* d16 = T5Db_Table(db, T5TB_DATA16);
  uint8_t* d32 = T5Db_Table(db, T5TB_DATA32);
  uint8_t* d64 = T5Db_Table(db, T5TB_DATA64);
  uint8_t* dt = T5Db_Table(db, T5TB_TIME);
  applyList(c, c.d(s + T5INIT_8), 4, db, T5TB_DATA8, from[T5AREA_8],
            [&](uint32_t i, uint32_t o) { d8[i] = c.b(o + 2); });
  applyList(c, c.d(s + T5INIT_16), 4, db, T5TB_DATA16, from[T5AREA_16],
            [&](uint32_t i, uint32_t o) { UTIL_PutWord(d16 + 2 * i, c.w(o + 2)); });
  // The value sits at offset 4 of an 8-byte entry; the two bytes after the index are not read.
  applyList(c, c.d(s + T5INIT_32), 8, db, T5TB_DATA32, from[T5AREA_32],
            [&](uint32_t i, uint32_t o) { UTIL_PutDword(d32 + 4 * i, c.d(o + 4)); });
  applyList(c, c.d(s + T5INIT_64), 12, db, T5TB_DATA64, from[T5AREA_64], [&](uint32_t i, uint32_t o) {
    UTIL_PutDword(d64 + 8 * i, c.d(o + 4));
    UTIL_PutDword(d64 + 8 * i + 4, c.d(o + 8));
  });
  applyList(c, c.d(s + T5INIT_TIME), 8, db, T5TB_TIME, from[T5AREA_TIME],
            [&](uint32_t i, uint32_t o) { UTIL_PutDword(dt + 4 * i, c.d(o + 4)); });
  // STRING values: index, length, text, padded to an even size.
  uint32_t off = c.d(s + T5INIT_STRVAL);
  uint32_t used = T5Db_Used(db, T5TB_STRING);
  while (off && c.has(off, 3) && c.w(off)) {
    uint32_t idx = c.w(off), len = c.b(off + 2);
    uint32_t n = 3 + len;
    // Entries start on even distances from one another. A text of 4 characters takes 7 bytes and
    // is padded to 8, while one of 5 fills 8 exactly.
    n += n & 1u;
    if (!c.has(off, n)) break;
    uint8_t* str = T5Db_String(db, idx);
    // T5Db_String gives null for an index with no storage. Such an entry is passed over and the
    // walk continues with the next one.
    if (str && idx < used && idx >= from[T5AREA_STRING]) T5VMStr_AscForce(str, c.p + off + 3, len);
    off += n;
  }
  // Complex-type segment records from offset ctFrom on.
  uint32_t ct = T5VMCode_GetExt(c, T5EXT_CTSEG);
  if (ct) {
    uint8_t* seg = T5Db_Table(db, T5TB_CTSEG);
    uint32_t segSize = T5Db_TableSize(db, T5TB_CTSEG);
    // Records begin 8 bytes into the entry: a length byte, a 32-bit segment offset, then the data.
    // A record with 4 data bytes is 9 long, and a length of 0 ends the chain.
    for (uint32_t r = ct + 8; c.has(r, 1) && c.b(r) && c.has(r, 5u + c.b(r)); r += 5u + c.b(r)) {
      uint32_t len = c.b(r), at = c.d(r + 1);
      // Comparing len with the space left, instead of adding at and len, avoids wrapping for large
      // offsets. In a 100-byte segment, 4 bytes at 96 are copied, but 5 bytes at 96 are skipped.
      if (at >= ctFrom && at <= segSize && len <= segSize - at) std::memcpy(seg + at, c.p + r + 5, len);
    }
  }
}

namespace {
// Database offset of the variable an external-variable pair names, 0 when
// its type has no storage class or its index lies outside the table.
uint32_t xvTarget(uint8_t* db, uint16_t type, uint16_t index) {
  int table = 0;
  uint32_t size = 0;
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: table = T5TB_DATA8; size = 1; break;
    case T5C_INT: case T5C_UINT: table = T5TB_DATA16; size = 2; break;
    case T5C_DINT: case T5C_REAL: case T5C_UDINT: table = T5TB_DATA32; size = 4; break;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: table = T5TB_DATA64; size = 8; break;
    case T5C_TIME: table = T5TB_TIME; size = 4; break;
    case T5C_STRING: {
      // A string resolves to its own record in the string buffer, not to its slot in the pointer
      // table.
      uint8_t* str = T5Db_String(db, index);
      return str ? static_cast<uint32_t>(str - db) : 0;
    }
    default: return 0;
  }
  // The limit is the allocated count, not the used one. For an accepted T5C_INT with index 5 and
  // its table at 2000, the result is 2010. No real variable can yield 0, because tables start
  // after the 640-byte header.
  if (index >= T5Db_Alloc(db, table)) return 0;
  return T5Db_TableOffset(db, table) + size * index;
}

}  // namespace

// External variables: one pointer (database offset) per {type, index} pair
// of the code, in order from entry 0.
int T5VMCode_SetXVPointers(const T5CodeImage& c, uint8_t* db) {
  uint32_t s = c.section(T5SEC_XV);
  uint32_t n = 0;
  // The pairs are counted before anything is stored, so a list longer than the table is refused
  // without writing past it. A zero index ends the list.
  for (uint32_t p = s; p && c.has(p, 4) && c.w(p + 2); p += 4) ++n;
  if (n > T5Db_Alloc(db, T5TB_XV)) return T5RET_XV;
  setCounts(db, T5TB_XV, n, n);
  uint8_t* table = T5Db_Table(db, T5TB_XV);
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t off = xvTarget(db, c.w(s + 4 * k), c.w(s + 4 * k + 2));
    // One unresolvable pair fails the whole call, with the counts and earlier pointers already
    // written. The caller must treat the table as unusable on a nonzero result.
    if (!off) return T5RET_XV;
    UTIL_PutDword(table + 4 * k, off);
  }
  // The map was built before the table was filled: its external items follow it now.
  T5VMMap_UpdateXVPointers(db, c);
  return T5RET_OK;
}


// ---- descriptors ----

uint8_t* T5Db_Desc(uint8_t* header, int t) { return header + T5_DESC * static_cast<uint32_t>(t); }

// A nonzero raw size takes precedence; otherwise the size is element size times allocated count.
// The status table has raw 0 and gives 248 x 1 = 248. Two 16-bit factors cannot overflow 32 bits.
uint32_t T5Db_TableSize(const uint8_t* header, int t) {
  const uint8_t* d = header + T5_DESC * static_cast<uint32_t>(t);
  uint32_t raw = UTIL_GetDword(d + T5DESC_RAW);
  if (raw) return raw;
  return uint32_t{UTIL_GetWord(d + T5DESC_SIZEOF)} * UTIL_GetWord(d + T5DESC_ALLOC);
}

// Meaningful only once T5VM_BuildDBMainLinks has run. After sizing alone the offset is 0, and
// T5Db_Table would point at the header itself.
uint32_t T5Db_TableOffset(const uint8_t* db, int t) {
  return UTIL_GetDword(db + T5_DESC * static_cast<uint32_t>(t) + T5DESC_ADDR);
}
uint8_t* T5Db_Table(uint8_t* db, int t) { return db + T5Db_TableOffset(db, t); }
uint16_t T5Db_Count(const uint8_t* db, int t) {
  return UTIL_GetWord(db + T5_DESC * static_cast<uint32_t>(t) + T5DESC_COUNT);
}
uint16_t T5Db_Used(const uint8_t* db, int t) {
  return UTIL_GetWord(db + T5_DESC * static_cast<uint32_t>(t) + T5DESC_USED);
}
uint16_t T5Db_Alloc(const uint8_t* db, int t) {
  return UTIL_GetWord(db + T5_DESC * static_cast<uint32_t>(t) + T5DESC_ALLOC);
}
uint16_t T5Db_Flags(const uint8_t* db) {
  return UTIL_GetWord(db + T5Db_TableOffset(db, T5TB_STATUS) + T5ST_FLAGS);
}
void T5Db_SetFlags(uint8_t* db, uint16_t f) { UTIL_PutWord(T5Db_Table(db, T5TB_STATUS) + T5ST_FLAGS, f); }

// ---- sizing and links ----

int T5VM_GetDBSize(const T5CodeImage& c, uint8_t* h) {
  if (T5VMCode_CheckCode(c) != T5RET_OK) return T5RET_ERROR;
  std::memset(h, 0, T5_DBHEADER);
  uint32_t strData = 0;
  uint32_t nbString = T5VMCode_GetNbString(c, &strData);
  int32_t heap = T5VMCode_GetHeapSize(c);
  bool fits = true;
  // setDesc stands first in the expression so that it still runs after an earlier failure, while a
  // single false result sticks until the end.
  auto set = [&](int t, uint64_t raw, uint64_t sizeOf, uint64_t alloc) { fits = setDesc(h, t, raw, sizeOf, alloc) && fits; };
  set(T5TB_STATUS, 0, T5STATUS_SIZE, 1);
  set(T5TB_LOG, kLogRaw, 0, 0);
  set(T5TB_EXEC, 0, 1, kExecSize);
  set(T5TB_CODE, (heap > 0 ? uint64_t{static_cast<uint32_t>(heap)} : 0) + T5CODEDESC_SIZE, 0, 0);
  set(T5TB_PROG, 0, T5PRG_SIZE, uint64_t{T5VMCode_GetNbProgAlloc(c)} + 1);
  set(T5TB_LOCK, 0, 1, T5VMCode_GetNbLockFlags(c));
  set(T5TB_DATA8, 0, 1, T5VMCode_GetNbData8(c));
  set(T5TB_DATA16, 0, 2, T5VMCode_GetNbData16(c));
  set(T5TB_DATA32, 0, 4, T5VMCode_GetNbData32(c));
  set(T5TB_DATA64, 0, 8, T5VMCode_GetNbData64(c));
  set(T5TB_TIME, 0, 4, T5VMCode_GetNbTime(c));
  set(T5TB_ACTIME, 0, 8, T5VMCode_GetNbActiveTime(c));
  set(T5TB_STRING, 0, 4, nbString);
  set(T5TB_STRBUF, strData, 0, 0);
  set(T5TB_RSC, 0, kRscSize, kRscCount);
  set(T5TB_STEP, 0, 12, T5VMCode_GetNbStep(c));
  set(T5TB_TRANS, 0, 4, T5VMCode_GetNbTrans(c));
  set(T5TB_UNRES, 0, kUnresSize, kUnresCount);
  set(T5TB_XV, 0, 4, T5VMCode_GetNbXV(c));
  set(T5TB_FCLASS, 0, T5FCL_SIZE, T5VMFbl_GetNbClass());
  set(T5TB_FBINST, 0, T5FBI_SIZE, T5VMFbl_GetNbInstanceRows(c));
  set(T5TB_FCLSDATA, T5VMFbl_GetClassDataSize(), 0, 0);
  set(T5TB_FBINSTDATA, T5VMFbl_GetInstanceDataSize(c), 0, 0);
  set(T5TB_CUSFCT, 0, T5CFC_SIZE, T5VMFbl_GetNbCustomRows(c));
  set(T5TB_BSAMPLING, 0, kSamplingSize, 1);
  set(T5TB_TASK, 0, T5TASK_SIZE, T5MAX_TASK);
  set(T5TB_CALLSTACK, 0, 4, T5VMCode_GetCallStackAllocSize(c));
  set(T5TB_EA, 0, kEaSize, kEaCount);
  set(T5TB_EAXCNX, 0, T5EAX_CNX, T5EAX_GetNbCnx(c));
  set(T5TB_EAXVAR, 0, T5EAX_VAR, T5EAX_GetNbVar(c));
  set(T5TB_MBC, T5MB_GetMemorySizing(c, T5VMCode_MBClientConfig(c)), 0, 0);
  set(T5TB_CTSEG, T5VMCode_GetCTSegAllocSize(c), 0, 0);
  set(T5TB_IODATA, T5Ios_GetMemorySizing(c), 0, 0);
  set(T5TB_ASI, T5VMAsi_GetSizing(c), 0, 0);
  if (T5VMCan_GetDBSize(h, c)) fits = false;
  set(T5TB_DRVKIT, T5DDKC_GetSize(c), 0, 0);
  // The map's own code is returned ahead of the fits test, so it takes precedence over a table
  // that was too large.
  int r = T5VMMap_GetSizing(h, c);
  if (r) return r;
  // The whole block, counted without wrapping, within the device's bound.
  uint64_t total = T5_DBHEADER;
  for (int t = 0; t < T5_NBTABLE; ++t) total += (uint64_t{T5Db_TableSize(h, t)} + 7u) & ~uint64_t{7};
  return fits && total <= T5_DBMAXSIZE ? T5RET_OK : T5RET_ERROR;
}

uint32_t T5VM_GetTotalDBSize(const uint8_t* h) {
  uint64_t total = T5_DBHEADER;
  for (int t = 0; t < T5_NBTABLE; ++t) total += round8(T5Db_TableSize(h, t));
  // A sum too large for 32 bits is held at 0xFFFFFFF0 instead of wrapping to a small number that
  // could match a real block size.
  return total > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(total);
}

// Tables follow each other in index order, each rounded up to 8 bytes: status at 640, log at 888,
// execution buffer at 1016, code descriptor at 2040. An empty table gets the same offset as the
// one after it. Offsets are written before the size is compared, so after a nonzero result the
// block must not be used.
int T5VM_BuildDBMainLinks(uint8_t* db, uint32_t size) {
  uint64_t off = T5_DBHEADER;
  for (int t = 0; t < T5_NBTABLE; ++t) {
    UTIL_PutDword(T5Db_Desc(db, t) + T5DESC_ADDR, static_cast<uint32_t>(off));
    off += round8(T5Db_TableSize(db, t));
  }
  return off <= size ? T5RET_OK : T5RET_ERROR;
}

// ---- build ----

int T5VM_Build(const T5CodeImage& c, uint8_t* db) { return T5VM_BuildEx(c, db, 1, 1); }

namespace {
// The service layers of the build (I/O, driver kit, AS-i, CAN); what opened
// is closed again when a later step fails.
int buildServices(const T5CodeImage& c, uint8_t* db, int withIo, int withDrvKit) {
  int r;
  if (withIo && (r = T5Ios_Open(c, db))) return r;
  if (withDrvKit && (r = T5DDKC_Build(db, c))) {
    if (withIo) T5Ios_Close(db);
    return r;
  }
  if ((r = T5VMAsi_Open(c, T5Db_Table(db, T5TB_ASI), db)) || (r = T5VMCan_Build(c, db))) {
    T5VMCan_Close(db);
    if (withDrvKit) T5DDKC_Close(db);
    if (withIo) T5Ios_Close(db);
    return r;
  }
  return T5RET_OK;
}
}  // namespace

// The block must already be sized and linked, since every table is reached through its offset.
// Steps run in dependency order, and the first nonzero code ends the build and is returned.
int T5VM_BuildEx(const T5CodeImage& c, uint8_t* db, int withIo, int withDrvKit) {
  if (T5VMCode_CheckCode(c) != T5RET_OK) return T5RET_ERROR;
  setCounts(db, T5TB_RSC, kRscCount, kRscCount);
  initiateStatus(c, db);
  uint8_t* st = T5Db_Table(db, T5TB_STATUS);
  UTIL_PutWord(st + T5ST_STACKFRAMES, static_cast<uint16_t>(T5VMCode_GetCallStackSize(c)));
  st[T5ST_CSVSEP] = ';';
  st[T5ST_CSVDP] = '.';
  // Has to precede both the descriptor fields and the heap setup, because clearing it later would
  // wipe the heap reference.
  std::memset(T5Db_Table(db, T5TB_CODE), 0, T5CODEDESC_SIZE);
  T5VM_SetCodeDescriptor(c, db);
  T5VMCode_SetProgramPointers(c, db);
  int r = allocHeap(c, db, false);
  if (r) return r;
  for (int area = 0; area < T5AREA_COUNT; ++area)
    if ((r = T5VM_AreaSizing(c, db, area))) return r;
  // Follows area sizing and precedes the initial values, since T5Db_String finds no string until
  // its pointer is set.
  if ((r = T5VMCode_SetStringPointers(c, db))) return r;
  T5VMPrg_ActivateAllPrograms(db);
  const uint32_t all[T5AREA_COUNT] = {};
  T5VMCode_ApplyInit(c, db, all, 0);
  // The chain stops at the first step that fails, and r then holds that step's code.
  if ((r = T5VMMap_Build(db, c)) || (r = T5VMFbl_Link(c, db)) || (r = T5VMFbl_InitInstances(c, db, 1)) ||
      (r = T5VMFbl_InitCustomFunctions(c, db)))
    return r;
  T5VMWarm_PrepareData(c, db);
  // Comes after the string pointers, which STRING externals resolve through, and after the map,
  // which this call updates at its end.
  if ((r = T5VMCode_SetXVPointers(c, db))) return r;
  if ((r = T5VMCode_BuildTaskList(c, db))) return r;
  T5MB_Build(c, T5VMCode_MBClientConfig(c), T5Db_Table(db, T5TB_MBC), T5Db_TableSize(db, T5TB_MBC), db);
  setCounts(db, T5TB_EA, kEaCount, 0);
  if ((r = buildServices(c, db, withIo, withDrvKit))) return r;
  T5EAX_Build(c, db);
  return T5EAX_Link(c, db);
}

int T5VMCode_AllocHeap(const T5CodeImage& c, uint8_t* db, bool hot) { return allocHeap(c, db, hot); }

void* T5VM_OpenDynaLinks() { return T5Bdll_OpenDynaLinks(); }
void T5VM_CloseDynaLinks(void* handle) { T5Bdll_CloseDynaLinks(handle); }

bool T5VM_CountsFit(const uint8_t* db) {
  for (int t = 0; t < T5_NBTABLE; ++t) {
    const uint8_t* d = db + T5_DESC * static_cast<uint32_t>(t);
    uint32_t alloc = UTIL_GetWord(d + T5DESC_ALLOC);
    // Matters for tables with a raw size, where the product is not what determines the space. With
    // raw 100, elements of 8 bytes and 20 allocated, 160 exceeds 100 and the block is refused.
    if (uint64_t{UTIL_GetWord(d + T5DESC_SIZEOF)} * alloc > T5Db_TableSize(db, t)) return false;
    if (UTIL_GetWord(d + T5DESC_COUNT) > alloc || UTIL_GetWord(d + T5DESC_USED) > alloc) return false;
  }
  return true;
}

int T5VM_LinkHotDB(uint8_t* db, uint32_t size) {
  // The order of the tests counts: the size must cover the header before its descriptors are read,
  // and the counts are checked before any table is walked.
  if (!db || size < T5_DBHEADER || T5VM_GetTotalDBSize(db) != size || !T5VM_CountsFit(db)) return T5RET_ERROR;
  if (T5VM_BuildDBMainLinks(db, size)) return T5RET_ERROR;
  // Goes last because it writes into tables, which needs the fresh offsets.
  T5VM_ForgetHostHandles(db);
  return T5RET_OK;
}

void T5VM_ForgetHostHandles(uint8_t* db) {
  for (uint32_t p = 0; p < T5Db_Alloc(db, T5TB_CAN1); ++p)
    UTIL_PutDword(T5Db_Table(db, T5TB_CAN1) + T5CAN_PORT * p + T5CANP_SOCKET, 0xFFFFFFFFu);
  // This is the last table in the block. When it is empty its offset is the end of the block, and
  // the write would land outside.
  if (T5Db_TableSize(db, T5TB_DRVKIT)) UTIL_PutWord(T5Db_Table(db, T5TB_DRVKIT), 0);
  T5EAX_ForgetSockets(db);
}

void T5VM_ShutDown(uint8_t* db, const char* retainPath) {
  if (!db) return;
  // Runs first, while the tables and the heap are still intact.
  T5VMWarm_ShutDown(db, retainPath);
  T5VMFbl_ShutDown(db);
  T5VMAsi_Close(T5Db_Table(db, T5TB_ASI), db);
  T5VMCan_Close(db);
  T5DDKC_Close(db);
  T5Ios_Close(db);
  T5VMRsc_FreeAll(db);
  T5Heap* h = T5Db_Heap(db);
  if (h) T5Heap_DeleteHeap(h);
  // Without this reset, the next build with a separate heap would delete the same heap a second
  // time.
  if (h && h == g_mallocHeap) {
    g_mallocHeap = nullptr;
    g_mallocOwner = nullptr;
  }
}

uint8_t* T5Db_Heap(uint8_t* db) {
  uint32_t off = UTIL_GetDword(T5Db_Table(db, T5TB_CODE) + T5CD_HEAP);
  // The marker alone is not enough. Another block carrying it, such as a copy, gets null because
  // it does not own the heap.
  if (off == T5CD_HEAP_MALLOC) return g_mallocOwner == db ? g_mallocHeap : nullptr;
  return off ? db + off : nullptr;
}

uint8_t* T5Db_String(uint8_t* db, uint32_t i) {
  if (i == 0 || i >= T5Db_Alloc(db, T5TB_STRING)) return nullptr;
  // Measured in 64 bits: an offset near 2^32 must not wrap past the checks.
  uint64_t off = UTIL_GetDword(T5Db_Table(db, T5TB_STRING) + 4 * i);
  if (off == 0) return nullptr;
  // A string (maximum, length, characters, end zero) lies whole in the string
  // buffer; an offset of a restored database that does not is no string.
  uint64_t from = static_cast<uint64_t>(T5Db_Table(db, T5TB_STRBUF) - db);
  uint64_t to = from + T5Db_TableSize(db, T5TB_STRBUF);
  // The second test ensures that the maximum byte lies inside the buffer before the third one
  // reads it. With a buffer from 5000 to 5036, a string at 5013 with maximum 20 ends exactly at
  // 5036 and passes, while 21 is rejected.
  if (off < from || off + 2u > to || off + 3u + db[off] > to) return nullptr;
  return db + off;
}
