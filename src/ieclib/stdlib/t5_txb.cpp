// Text buffers in the application heap. Text blocks grow to exactly what each
// set or append needs; the heap is compacted at the start of each operation
// so that blocks never move while one is in use.
#include "ieclib/stdlib/t5_txb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "iec/t5_db.h"
#include "iec/t5_heap.h"
#include "iec/target/t5_file.h"

namespace {

constexpr uint32_t kMagic = 0, kCapacity = 4, kPos = 8, kText = 12, kDescSize = 16;
constexpr uint32_t kFilePiece = 1024;

uint8_t* St(uint8_t* db) { return T5Db_Table(db, T5TB_STATUS); }
void SetError(uint8_t* db, uint32_t e) { UTIL_PutDword(St(db) + T5ST_TXBERROR, e); }
void AddCount(uint8_t* db, int d) {
  uint32_t n = UTIL_GetDword(St(db) + T5ST_TXBCOUNT);
  UTIL_PutDword(St(db) + T5ST_TXBCOUNT, d < 0 ? (n ? n - 1 : 0) : n + 1);
}

// A heap block. Each set or append that grows a buffer leaves its old text
// block freed, and the few compaction steps of an operation and a cycle
// return them more slowly than buffers grown in turn make them: a block that
// does not fit takes back all the room freed blocks hold.
uint32_t AllocBlock(T5Heap* heap, uint32_t size) {
  return T5Heap_AllocCompacting(heap, std::max(size, T5TXB_MINBLOCK));
}

// A buffer's descriptor, read whole and written back whole.
struct Txb {
  T5Heap* heap = nullptr;
  uint32_t h = 0, cap = 0, pos = 0, text = 0;
  void save() const {
    if (uint8_t* d = T5Heap_Lock(heap, h)) {
      UTIL_PutDword(d + kCapacity, cap);
      UTIL_PutDword(d + kPos, pos);
      UTIL_PutDword(d + kText, text);
      T5Heap_Unlock(heap, h);
    }
  }
};

// Reads the descriptor of h; an invalid handle sets error 4 when `report`.
bool Open(uint8_t* db, uint32_t h, Txb* t, bool report = true) {
  t->heap = T5Db_Heap(db);
  t->h = h;
  uint8_t* d = T5Heap_Lock(t->heap, h);
  bool ok = d && UTIL_GetDword(d + kMagic) == T5TXB_MAGIC;
  if (ok) {
    t->cap = UTIL_GetDword(d + kCapacity);
    t->pos = UTIL_GetDword(d + kPos);
    t->text = UTIL_GetDword(d + kText);
  }
  if (d) T5Heap_Unlock(t->heap, h);
  // A freed handle may now name a text block whose bytes start with the
  // magic: a descriptor is one only when it names another block that holds
  // its capacity, so nothing is ever written past a block.
  ok = ok && t->text != h && t->cap != 0 && t->cap <= T5Heap_BlockSize(t->heap, t->text);
  if (!ok && report) SetError(db, T5TXB_BADHANDLE);
  return ok;
}

// Heap present: compacted (`passes`) and returned.
T5Heap* Heap(uint8_t* db, uint32_t passes = 4) {
  T5Heap* heap = db ? T5Db_Heap(db) : nullptr;
  if (heap && passes) T5Heap_Compact(heap, passes);
  return heap;
}

// The text (locked; Unlock after use) and its length within the capacity.
struct TextRef {
  T5Heap* heap;
  uint32_t handle;
  char* p;
  TextRef(const Txb& t) : heap(t.heap), handle(t.text), p(reinterpret_cast<char*>(T5Heap_Lock(t.heap, t.text))) {}
  ~TextRef() {
    if (p) T5Heap_Unlock(heap, handle);
  }
  TextRef(const TextRef&) = delete;
  TextRef& operator=(const TextRef&) = delete;
};
uint32_t LengthOf(const char* p, uint32_t cap) { return p ? static_cast<uint32_t>(strnlen(p, cap)) : 0; }

// Capacity raised to at least `size`: a new block of exactly that size
// takes the text. Error 9 and false when the heap has no room.
bool Reserve(uint8_t* db, Txb& t, uint32_t size) {
  if (size <= t.cap) return true;
  uint32_t nb = AllocBlock(t.heap, size);
  uint8_t* np = nb ? T5Heap_Lock(t.heap, nb) : nullptr;
  if (!np) {
    if (nb) T5Heap_Free(t.heap, nb);
    SetError(db, T5TXB_NOMEMORY);
    return false;
  }
  {
    TextRef old(t);
    uint32_t len = std::min(LengthOf(old.p, t.cap), size - 1);
    if (len) std::memcpy(np, old.p, len);
    np[len] = 0;
  }
  T5Heap_Unlock(t.heap, nb);
  T5Heap_Free(t.heap, t.text);
  t.text = nb;
  t.cap = size;
  t.save();
  return true;
}

// Appends n bytes (up to a NUL among them) behind the text.
uint32_t AppendRaw(uint8_t* db, Txb& t, const char* bytes, uint32_t n) {
  n = static_cast<uint32_t>(strnlen(bytes, n));
  uint32_t len;
  {
    TextRef r(t);
    len = LengthOf(r.p, t.cap);
  }
  if (!Reserve(db, t, len + n + 1)) return 0;
  TextRef r(t);
  if (!r.p) return 0;
  std::memmove(r.p + len, bytes, n);
  r.p[len + n] = 0;
  SetError(db, T5TXB_OK);
  return 1;
}

}  // namespace

uint32_t T5XS_LiveCount(uint8_t* db) { return UTIL_GetDword(St(db) + T5ST_TXBCOUNT); }
uint32_t T5XS_LastError(uint8_t* db) { return UTIL_GetDword(St(db) + T5ST_TXBERROR); }
void T5XS_SetError(uint8_t* db, uint32_t error) { SetError(db, error); }

uint32_t T5XS_Alloc(uint8_t* db, uint32_t capacity, const char* text) {
  T5Heap* heap = Heap(db);
  if (!heap) return 0;
  const uint32_t len = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
  if (text && len + 1 > capacity) capacity = len + 1;
  if (capacity == 0) return 0;
  uint32_t h = AllocBlock(heap, kDescSize);
  uint32_t tb = h ? AllocBlock(heap, capacity) : 0;
  uint8_t* d = h ? T5Heap_Lock(heap, h) : nullptr;
  uint8_t* p = tb ? T5Heap_Lock(heap, tb) : nullptr;
  if (!d || !p) {
    if (d) T5Heap_Unlock(heap, h);
    if (p) T5Heap_Unlock(heap, tb);
    if (tb) T5Heap_Free(heap, tb);
    if (h) T5Heap_Free(heap, h);
    SetError(db, T5TXB_NOMEMORY);
    return 0;
  }
  UTIL_PutDword(d + kMagic, T5TXB_MAGIC);
  UTIL_PutDword(d + kCapacity, capacity);
  UTIL_PutDword(d + kPos, 0);
  UTIL_PutDword(d + kText, tb);
  if (len) std::memcpy(p, text, len);
  p[len] = 0;
  T5Heap_Unlock(heap, tb);
  T5Heap_Unlock(heap, h);
  AddCount(db, +1);
  SetError(db, T5TXB_OK);
  return h;
}

uint32_t T5XS_Free(uint8_t* db, uint32_t h) {
  Txb t;
  if (!Heap(db, 0) || !Open(db, h, &t)) return 0;
  T5Heap_Free(t.heap, t.text);
  // The magic goes with the block: a stale handle is never taken for a buffer.
  if (uint8_t* d = T5Heap_Lock(t.heap, h)) {
    UTIL_PutDword(d + kMagic, 0);
    T5Heap_Unlock(t.heap, h);
  }
  T5Heap_Free(t.heap, h);
  AddCount(db, -1);
  SetError(db, T5TXB_OK);
  T5Heap_Compact(t.heap, 4);
  return 1;
}

uint32_t T5XS_SetAllocSize(uint8_t* db, uint32_t h, uint32_t size) {
  Txb t;
  if (!Heap(db) || !Open(db, h, &t)) return 0;
  if (!Reserve(db, t, size)) return 0;
  SetError(db, T5TXB_OK);
  return 1;
}

uint32_t T5XS_Set(uint8_t* db, uint32_t h, const void* bytes, uint32_t n) {
  Txb t;
  if (!Heap(db) || !Open(db, h, &t)) return 0;
  if (!Reserve(db, t, n + 1)) return 0;
  {
    TextRef r(t);
    if (!r.p) return 0;
    if (n) std::memmove(r.p, bytes, n);
    r.p[n] = 0;
  }
  t.pos = 0;
  t.save();
  SetError(db, T5TXB_OK);
  return 1;
}

uint32_t T5XS_Append(uint8_t* db, uint32_t h, const char* text) {
  Txb t;
  if (!Heap(db) || !Open(db, h, &t)) return 0;
  return AppendRaw(db, t, text ? text : "", text ? static_cast<uint32_t>(std::strlen(text)) : 0);
}

uint32_t T5XS_AppendBytes(uint8_t* db, uint32_t h, const void* bytes, uint32_t n) {
  Txb t;
  if (!Heap(db) || !Open(db, h, &t)) return 0;
  return AppendRaw(db, t, static_cast<const char*>(bytes), n);
}

uint32_t T5XS_AppendXS(uint8_t* db, uint32_t h, uint32_t src) {
  Txb t, s;
  if (!Heap(db) || !Open(db, h, &t) || !Open(db, src, &s)) return 0;
  uint32_t len, slen;
  {
    TextRef r(t);
    len = LengthOf(r.p, t.cap);
  }
  {
    TextRef r(s);
    slen = LengthOf(r.p, s.cap);
  }
  if (!Reserve(db, t, len + slen + 1)) return 0;
  if (src == h) s = t;  // its own text, now in the grown block
  TextRef d(t);
  if (src == h) {
    std::memmove(d.p + len, d.p, slen);
  } else {
    TextRef r(s);
    if (!d.p || !r.p) return 0;
    std::memcpy(d.p + len, r.p, slen);
  }
  d.p[len + slen] = 0;
  SetError(db, T5TXB_OK);
  return 1;
}

uint32_t T5XS_Copy(uint8_t* db, uint32_t h, uint32_t src) {
  Txb t, s;
  if (!Heap(db) || !Open(db, h, &t) || !Open(db, src, &s)) return 0;
  if (src == h) {
    t.pos = 0;
    t.save();
    SetError(db, T5TXB_OK);
    return 1;
  }
  uint32_t slen;
  {
    TextRef r(s);
    slen = LengthOf(r.p, s.cap);
  }
  if (!Reserve(db, t, slen + 1)) return 0;
  {
    TextRef d(t), r(s);
    if (!d.p || !r.p) return 0;
    std::memcpy(d.p, r.p, slen);
    d.p[slen] = 0;
  }
  t.pos = 0;
  t.save();
  SetError(db, T5TXB_OK);
  return 1;
}

uint32_t T5XS_Get(uint8_t* db, uint32_t h, char* dst, uint32_t n) {
  Txb t;
  if (!Heap(db) || !Open(db, h, &t)) return 0;
  SetError(db, T5TXB_OK);
  if (n == 0) return 0;
  TextRef r(t);
  const uint32_t k = std::min(LengthOf(r.p, t.cap), n - 1);
  if (k) std::memcpy(dst, r.p, k);
  dst[k] = 0;
  return k;
}

uint32_t T5XS_GetLine(uint8_t* db, uint32_t h, char* dst, uint32_t n) {
  Txb t;
  if (n == 0 || !Heap(db) || !Open(db, h, &t)) return 0;
  TextRef r(t);
  if (!r.p || t.pos >= t.cap || r.p[t.pos] == 0) {
    dst[0] = 0;
    return 0;
  }
  SetError(db, T5TXB_OK);
  uint32_t k = 0;
  while (t.pos < t.cap && r.p[t.pos] != 0) {
    const char ch = r.p[t.pos];
    if (ch == '\n') {
      ++t.pos;
      break;
    }
    if (k == n - 1) {
      SetError(db, T5TXB_TRUNCATED);
      // No room for a single character: nothing is read and the line
      // stays, so a caller looping on the result does not loop for ever.
      if (k == 0) {
        dst[0] = 0;
        return 0;
      }
      break;
    }
    dst[k++] = ch;
    ++t.pos;
  }
  dst[k] = 0;
  t.save();
  return 1;
}

uint32_t T5XS_Rewind(uint8_t* db, uint32_t h) {
  Txb t;
  if (!Heap(db) || !Open(db, h, &t)) return 0;
  t.pos = 0;
  t.save();
  SetError(db, T5TXB_OK);
  return 1;
}

uint32_t T5XS_GetLength(uint8_t* db, uint32_t h) {
  Txb t;
  if (!Heap(db) || !Open(db, h, &t)) return 0;
  SetError(db, T5TXB_OK);
  TextRef r(t);
  return LengthOf(r.p, t.cap);
}

uint32_t T5XS_SaveToFile(uint8_t* db, uint32_t h, const char* path) {
  Txb t;
  if (!Heap(db) || !Open(db, h, &t)) return 0;
  // The text takes the file's place once whole: a write that fails leaves
  // the old file.
  bool ok;
  {
    TextRef r(t);
    ok = r.p && T5File_Replace(path, r.p, LengthOf(r.p, t.cap)) == 1;
  }
  SetError(db, ok ? T5TXB_OK : T5TXB_WRITEFAIL);
  return ok ? 1 : 0;
}

uint32_t T5XS_SetFile(uint8_t* db, uint32_t h, const char* path) {
  Txb t;
  if (!Heap(db) || !Open(db, h, &t)) return 0;
  TextRef r(t);
  if (!r.p) return 0;
  r.p[0] = 0;
  t.pos = 0;
  t.save();
  T5FileHandle f = T5File_Open(path, 0);
  if (!f) {
    SetError(db, T5TXB_READFAIL);
    return 0;
  }
  uint32_t len = 0;
  const uint32_t room = t.cap ? t.cap - 1 : 0;
  while (len < room) {
    const uint32_t want = std::min(kFilePiece, room - len);
    const uint32_t got = T5File_Fread(f, 1, want, r.p + len);
    len += got;
    if (got < want) break;
  }
  // A read that failed (a medium gone, a device error) is no text of the
  // file: the buffer stays empty.
  const bool failed = std::ferror(f) != 0;
  r.p[failed ? 0 : len] = 0;
  T5File_Close(f);
  SetError(db, failed ? T5TXB_READFAIL : T5TXB_OK);
  return failed ? 0 : 1;
}

uint32_t T5XS_GetTextHandle(uint8_t* db, uint32_t h) {
  Txb t;
  return db && T5Db_Heap(db) && Open(db, h, &t, false) ? t.text : 0;
}

uint32_t T5XS_GetCapacity(uint8_t* db, uint32_t h) {
  Txb t;
  return db && T5Db_Heap(db) && Open(db, h, &t, false) ? t.cap : 0;
}

uint32_t T5XS_AnsiToUtf8(uint8_t* db, uint32_t) {
  if (Heap(db)) SetError(db, T5TXB_UNSUPPORTED);
  return 0;
}
uint32_t T5XS_Utf8ToAnsi(uint8_t* db, uint32_t h) { return T5XS_AnsiToUtf8(db, h); }
