// Resource files: check, directory and resources, property tokens.
#include "iec/t5_rc.h"

#include <bit>
#include <cstring>

#include "core/base/bytes.h"
#include "iec/comm/t5_sp5.h"
#include "iec/t5_code.h"
#include "iec/t5_db.h"
#include "iec/t5_tools.h"
#include "iec/target/t5_file.h"

namespace {

// Reads resource files and decodes the property tokens inside a resource. The loaders and the file
// check go through open(), which hands back a file handle and the decoded header; the loaders then
// test the directory and entries against the real file size before they read them into a heap
// block. That block is locked while it is filled and unlocked before its handle is returned, so a
// caller locks it again to reach the data. The token readers share value(), which refuses a token
// that does not end before `end`, and they keep no state between calls.
constexpr uint32_t kCrcPiece = 64;
constexpr uint32_t kCompactBlocks = 16;

struct Header {
  uint32_t fileSize = 0, dataSize = 0, count = 0, crc = 0;
  // The default format 0xFF differs from the accepted format 0, so an unfilled header cannot pass
  // the file check.
  uint8_t format = 0xFF, kind = 0;
};

// The resource file of kind 1 to 4, from the runtime's file table.
const char* fileOf(uint16_t kind) {
  return kind >= 1 && kind <= 4
             ? T5File_GetItemName(static_cast<uint16_t>(T5FILE_RESOURCE_BASE + kind), T5FILE_KIND_RUNTIME)
             : nullptr;
}

// Opens the kind's file and reads its header; null when either fails.
T5FileHandle open(uint16_t kind, Header* h) {
  const char* name = fileOf(kind);
  if (!name) return nullptr;
  T5FileHandle f = T5Vfs_OpenReadRand(name, &h->fileSize);
  if (!f) return nullptr;
  uint8_t b[T5RC_HEADER];
  // A file shorter than the 16-byte header is closed here, because the caller gets null and has
  // nothing left to close.
  if (T5Vfs_Read(f, 0, T5RC_HEADER, b) != T5RC_HEADER) {
    T5Vfs_Close(f);
    return nullptr;
  }
  h->format = b[0];
  h->kind = b[2];
  h->dataSize = UTIL_GetDword(b + 4);
  h->count = UTIL_GetDword(b + 8);
  h->crc = UTIL_GetDword(b + 12);
  return f;
}

// The directory and the resources lie inside the file.
bool shapeFits(const Header& h) {
  // The size test comes first so that the subtraction cannot wrap, and the product is taken in 64
  // bits so that a huge count cannot wrap into range. A 100-byte file leaves 84 bytes after the
  // header, room for at most 7 entries.
  return h.fileSize >= T5RC_HEADER && uint64_t{h.count} * T5RC_ENTRY <= h.fileSize - T5RC_HEADER;
}
// Fits 32 bits only once shapeFits has accepted the header, so call that first.
uint32_t dataStart(const Header& h) { return T5RC_HEADER + T5RC_ENTRY * h.count; }
// Summed in 64 bits, as offset and size come straight from the file. With 3 entries the data
// starts at 16 + 36 = 52; offset 10 and size 20 then need a file of at least 82 bytes.
bool entryFits(const Header& h, const uint8_t* e) {
  uint64_t end = uint64_t{dataStart(h)} + UTIL_GetDword(e + 8) + UTIL_GetDword(e);
  return end <= h.fileSize;
}

// A heap block of `size` bytes, locked: its handle, 0 when there is no room.
uint32_t newBlock(T5Heap* heap, uint32_t size, uint8_t** p) {
  uint32_t handle = T5Heap_Alloc(heap, size ? size : 1);
  *p = handle ? T5Heap_Lock(heap, handle) : nullptr;
  // A block that cannot be locked is given back, so the caller sees 0 for either failure. On
  // success the block is still locked and the caller must unlock it.
  if (handle && !*p) {
    T5Heap_Free(heap, handle);
    return 0;
  }
  return handle;
}

// Size of the value of a token's type (0 for none; UINT32 max for a text).
constexpr uint32_t kText = 0xFFFFFFFFu;
// The type must be below T5RCS_END, the length of the table. Types 14 to 17 begin with a type code
// byte: 14 adds a 16-bit index, 15 a 32-bit offset, 16 a 16-bit count and first index, 17 a 16-bit
// count and 32-bit offset.
uint32_t valueSize(uint8_t type) {
  static const uint8_t kSizes[T5RCS_END] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 4, 0, 2, 3, 5, 5, 7};
  return type == 12 ? kText : kSizes[type];
}

// The token's value when the whole token lies before `end`, else null; *type its value type.
const uint8_t* value(const uint8_t* t, const uint8_t* end, uint8_t* type) {
  *type = T5RCS_END;
  // The property and type bytes must both be there before the type is read. A truncated token
  // leaves *type at T5RCS_END, while an end marker reports its own type byte.
  if (!t || !end || t >= end || end - t < 2) return nullptr;
  uint8_t vt = t[1];
  if (vt >= T5RCS_END) {
    *type = vt;
    return nullptr;
  }
  uint32_t n = valueSize(vt);
  const uint8_t* v = t + 2;
  if (n == kText) {
    // The terminating NUL must lie before `end`; this is what lets T5Rcs_NextToken use strlen on
    // the text later.
    if (!std::memchr(v, 0, static_cast<size_t>(end - v))) return nullptr;
  } else if (static_cast<size_t>(end - v) < n) {
    return nullptr;
  }
  *type = vt;
  return v;
}

// Storage size of a variable of this type in the complex-type segment at p.
uint32_t storageSize(uint8_t type, const uint8_t* p, uint32_t room) {
  // A string's size depends on its first byte: 20 there gives 23 bytes. Unlisted types give 0,
  // which segment() refuses.
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 1;
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_DINT: case T5C_REAL: case T5C_TIME: case T5C_UDINT: return 4;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return 8;
    case T5C_STRING: return room ? p[0] + 3u : 1;
    default: return 0;
  }
}

// Segment address of `count` variables of `type` at `offset`, null when outside.
uint8_t* segment(uint8_t* db, uint8_t type, uint32_t offset, uint32_t count) {
  // The offset is tested before it is subtracted, and the product is taken in 64 bits. Ten 4-byte
  // variables at offset 100 need a segment of at least 140 bytes.
  uint32_t seg = T5Db_TableSize(db, T5TB_CTSEG);
  if (!seg || offset >= seg) return nullptr;
  uint8_t* p = T5Db_Table(db, T5TB_CTSEG) + offset;
  uint32_t size = storageSize(type, p, seg - offset);
  if (!size || uint64_t{size} * count > seg - offset) return nullptr;
  return p;
}

}  // namespace

int T5Rc_CheckRCFile(uint16_t kind) {
  Header h;
  T5FileHandle f = open(kind, &h);
  if (!f) return 0;
  // The sum is widened to 64 bits so that a data size near the 32-bit limit cannot wrap round to
  // the file size.
  bool ok = h.format == 0 && h.kind == kind && h.fileSize == uint64_t{h.dataSize} + T5RC_HEADER;
  uint32_t crc = T5SP5Ftls_Crc(0, nullptr, 0);
  uint8_t piece[kCrcPiece];
  // The checksum is carried from piece to piece, starting from the value obtained with no data.
  // For 100 data bytes the loop reads 64 and then 36.
  for (uint32_t at = T5RC_HEADER; ok && at < h.fileSize; at += kCrcPiece) {
    uint32_t n = h.fileSize - at < kCrcPiece ? h.fileSize - at : kCrcPiece;
    ok = T5Vfs_Read(f, static_cast<int32_t>(at), n, piece) == n;
    crc = T5SP5Ftls_Crc(n, piece, crc);
  }
  T5Vfs_Close(f);
  return ok && crc == h.crc ? 1 : 0;
}

uint32_t T5Rc_LoadRCDirectory(T5Heap* heap, uint16_t kind, uint32_t* count) {
  if (count) *count = 0;
  Header h;
  T5FileHandle f = open(kind, &h);
  if (!f) return 0;
  uint32_t handle = 0;
  uint8_t* p = nullptr;
  uint32_t size = T5RC_ENTRY * h.count;
  // shapeFits must run before the allocation: `size` is a 32-bit product and is only meaningful
  // once the count is known to fit the file.
  if (h.count && shapeFits(h) && (handle = newBlock(heap, size, &p)) != 0) {
    bool ok = T5Vfs_Read(f, T5RC_HEADER, size, p) == size;
    // One entry that leaves the file discards the whole directory, so a returned handle holds only
    // entries that fit.
    for (uint32_t i = 0; ok && i < h.count; ++i) ok = entryFits(h, p + T5RC_ENTRY * i);
    T5Heap_Unlock(heap, handle);
    if (!ok) {
      T5Heap_Free(heap, handle);
      handle = 0;
    }
  }
  T5Vfs_Close(f);
  if (handle && count) *count = h.count;
  return handle;
}

uint32_t T5Rc_LoadRCByIndex(T5Heap* heap, uint16_t kind, uint32_t number) {
  Header h;
  T5FileHandle f = open(kind, &h);
  if (!f) return 0;
  uint32_t handle = 0;
  uint8_t e[T5RC_ENTRY];
  // Numbers start at 1, so entry 3 is read at 16 + 12 * 2 = 40. Only the requested entry is
  // tested; a bad neighbour does not stop this load.
  if (number >= 1 && number <= h.count && shapeFits(h) &&
      T5Vfs_Read(f, static_cast<int32_t>(T5RC_HEADER + T5RC_ENTRY * (number - 1)), T5RC_ENTRY, e) == T5RC_ENTRY &&
      entryFits(h, e)) {
    uint32_t size = UTIL_GetDword(e);
    uint8_t* p = nullptr;
    // The test keeps the added 8-byte head from wrapping the block size. A 20-byte resource takes
    // 28 bytes, beginning with the words 20 and 8.
    if (uint64_t{size} + T5RC_BLOCKHEAD <= 0xFFFFFFFFu && (handle = newBlock(heap, size + T5RC_BLOCKHEAD, &p)) != 0) {
      UTIL_PutDword(p, size);
      UTIL_PutDword(p + 4, T5RC_BLOCKHEAD);
      bool ok = T5Vfs_Read(f, static_cast<int32_t>(dataStart(h) + UTIL_GetDword(e + 8)), size, p + T5RC_BLOCKHEAD) == size;
      T5Heap_Unlock(heap, handle);
      if (!ok) {
        T5Heap_Free(heap, handle);
        handle = 0;
      }
    }
  }
  T5Vfs_Close(f);
  return handle;
}

// Only for handles from T5Rc_LoadRCByIndex: a directory block has no size and offset words in
// front, its entries start at once. Pair each successful call with T5Rc_UnlockRC and drop the
// pointer then.
uint8_t* T5Rc_LockRC(T5Heap* heap, uint32_t handle, uint32_t* size) {
  uint8_t* p = T5Heap_Lock(heap, handle);
  if (!p) return nullptr;
  if (size) *size = UTIL_GetDword(p);
  return p + UTIL_GetDword(p + 4);
}

void T5Rc_UnlockRC(T5Heap* heap, uint32_t handle) { T5Heap_Unlock(heap, handle); }
void T5Rc_FreeRC(T5Heap* heap, uint32_t handle) { T5Heap_Free(heap, handle); }
void T5Rc_FreeAllRC(T5Heap* heap) { T5Heap_FreeAll(heap); }
void T5Rc_Compact(T5Heap* heap) { T5Heap_Compact(heap, kCompactBlocks); }
void T5Rc_Release(T5Heap* heap) { T5Heap_DeleteHeap(heap); }
T5Heap* T5Rc_Init_Malloc(uint32_t size) { return T5Heap_CreateHeapMalloc(size); }
T5Heap* T5Rc_Init_Buffer(uint8_t* buffer, uint32_t size, uint32_t count) {
  return T5Heap_CreateHeapBuffer(buffer, size, count);
}

// ---- tokens ----

const uint8_t* T5Rcs_NextToken(const uint8_t* t, const uint8_t* end) {
  uint8_t type = 0;
  const uint8_t* v = value(t, end, &type);
  // Returning the same pointer is the stop signal, so a walk must compare the result with the
  // token it passed in. A type 2 token advances by 4 bytes, the text "abc" by 6.
  if (!v) return t;
  uint32_t n = valueSize(type);
  if (n == kText) n = static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(v))) + 1;
  return v + n;
}

uint8_t T5Rcs_GetProp(const uint8_t* t, const uint8_t* end, uint8_t* type) {
  uint8_t vt = 0;
  const uint8_t* v = value(t, end, &vt);
  // Check this type before using the property: the property byte is returned even when the value
  // is cut off, and 0 stands for a missing head.
  if (type) *type = v || vt >= T5RCS_END ? vt : T5RCS_END;
  return t && end && end - t >= 2 ? t[0] : 0;
}

uint8_t T5Rcs_GetObjType(const uint8_t* t, const uint8_t* end) {
  uint8_t type = 0;
  // A value type the unsigned reader does not take gives 0 too. A 16-bit value 0x0105 gives object
  // type 5.
  return T5Rcs_GetProp(t, end, &type) == T5RCS_OBJTYPE ? static_cast<uint8_t>(T5RCS_GetUnsignedProp(t, end)) : 0;
}

int32_t T5RCS_GetSignedProp(const uint8_t* t, const uint8_t* end) {
  uint8_t type = 0;
  const uint8_t* v = value(t, end, &type);
  if (!v) return 0;
  // The casts extend the sign, so byte 0xFF of type 1 reads as -1.
  switch (type) {
    case 1: return static_cast<int8_t>(v[0]);
    case 2: return static_cast<int16_t>(UTIL_GetWord(v));
    case 3: return static_cast<int32_t>(UTIL_GetDword(v));
    default: return 0;
  }
}

uint32_t T5RCS_GetUnsignedProp(const uint8_t* t, const uint8_t* end) {
  uint8_t type = 0;
  const uint8_t* v = value(t, end, &type);
  if (!v) return 0;
  // Another value type reads as 0, just like a stored zero; T5Rcs_GetProp tells them apart.
  switch (type) {
    case 5: return v[0];
    case 6: case 13: return UTIL_GetWord(v);
    case 7: return UTIL_GetDword(v);
    default: return 0;
  }
}

int64_t T5RCS_GetLintProp(const uint8_t* t, const uint8_t* end) {
  uint8_t type = 0;
  const uint8_t* v = value(t, end, &type);
  if (!v || (type != 4 && type != 8)) return 0;
  // The low half comes first. A type 8 value above the signed range comes back negative.
  return static_cast<int64_t>(uint64_t{UTIL_GetDword(v)} | uint64_t{UTIL_GetDword(v + 4)} << 32);
}

uint32_t T5RCS_GetRealProp(const uint8_t* t, const uint8_t* end) {
  uint8_t type = 0;
  const uint8_t* v = value(t, end, &type);
  return v && type == 9 ? UTIL_GetDword(v) : 0;
}

double T5RCS_GetLrealProp(const uint8_t* t, const uint8_t* end) {
  uint8_t type = 0;
  const uint8_t* v = value(t, end, &type);
  if (!v || type != 10) return 0;
  return std::bit_cast<double>(uint64_t{UTIL_GetDword(v)} | uint64_t{UTIL_GetDword(v + 4)} << 32);
}

void T5RCS_GetPairProp(const uint8_t* t, const uint8_t* end, int16_t* a, int16_t* b) {
  uint8_t type = 0;
  const uint8_t* v = value(t, end, &type);
  bool pair = v && type == 11;
  if (a) *a = pair ? static_cast<int16_t>(UTIL_GetWord(v)) : 0;
  if (b) *b = pair ? static_cast<int16_t>(UTIL_GetWord(v + 2)) : 0;
}

const char* T5RCS_GetStringProp(const uint8_t* t, const uint8_t* end) {
  uint8_t type = 0;
  const uint8_t* v = value(t, end, &type);
  // Points into the resource itself, so it lasts only as long as the resource stays locked.
  return v && type == 12 ? reinterpret_cast<const char*>(v) : nullptr;
}

uint8_t* T5RCS_GetVarProp(const uint8_t* t, const uint8_t* end, uint8_t* db, uint8_t* type) {
  uint8_t vt = 0;
  const uint8_t* v = value(t, end, &vt);
  // The type code is stored even when the address turns out null or no database is given.
  if (type) *type = v && (vt == 14 || vt == 15) ? v[0] : 0;
  if (!v || !db) return nullptr;
  if (vt == 14) return T5Tools_GetAnyParam(db, v[0], UTIL_GetWord(v + 1), nullptr, nullptr);
  if (vt == 15) return segment(db, v[0], UTIL_GetDword(v + 1), 1);
  return nullptr;
}

uint8_t* T5RCS_GetArrayProp(const uint8_t* t, const uint8_t* end, uint8_t* db, uint8_t* type, uint16_t* count) {
  uint8_t vt = 0;
  const uint8_t* v = value(t, end, &vt);
  bool array = v && (vt == 16 || vt == 17);
  if (type) *type = array ? v[0] : 0;
  if (count) *count = array ? UTIL_GetWord(v + 1) : 0;
  if (!array || !db) return nullptr;
  uint16_t n = UTIL_GetWord(v + 1);
  if (vt == 17) return n ? segment(db, v[0], UTIL_GetDword(v + 3), n) : nullptr;
  uint32_t first = UTIL_GetWord(v + 3);
  // The last index must fit 16 bits, or the cast below would wrap to a low element. First 65530
  // with 10 elements ends at 65539 and is refused.
  if (!n || first + n - 1 > 0xFFFF) return nullptr;
  // Every element must exist, the last one included.
  if (!T5Tools_GetAnyParam(db, v[0], static_cast<uint16_t>(first + n - 1), nullptr, nullptr)) return nullptr;
  return T5Tools_GetAnyParam(db, v[0], static_cast<uint16_t>(first), nullptr, nullptr);
}
