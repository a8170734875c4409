// Movable-block heap: buffer and malloc forms.
#include "iec/t5_heap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "iec/t5_db.h"

namespace {

// Manages blocks addressed by 1-based handles, so that a block can move while its handle stays the
// same. The functions that take a heap branch on the kind word of its record: one form works
// inside a single caller-supplied buffer, the other allocates each block separately. In the buffer
// form, allocation only appends at the top of the used area, and freeing only marks the slot. The
// space comes back when a compaction pass or a full sweep slides unlocked blocks down. A pointer
// obtained by locking therefore holds only until the unlock. The slot hint is shared by all heaps
// of the process.
constexpr char kMagic[4] = {'T', '5', 'S', 'H'};
// Record fields.
constexpr uint32_t kBase = 0, kUsed = 4, kUsable = 8, kKind = 12, kSlots = 16, kFreed = 20;
// The top two bits of a slot's size word are the locked and freed flags, which leaves 30 bits for
// the size.
constexpr uint32_t kSizeMask = 0x3FFFFFFFu;

// A heap pointer is the address of its record, and fields are read by byte offset from it.
uint32_t get(const T5Heap* h, uint32_t f) { return UTIL_GetDword(h + f); }
void put(T5Heap* h, uint32_t f, uint32_t v) { UTIL_PutDword(h + f, v); }

// Buffer of a buffer-form record.
uint8_t* bufferOf(T5Heap* h) { return h + T5HEAP_RECORD - (get(h, kUsable) + T5HEAP_MIN); }
// Slot h (1-based) of a buffer-form heap.
uint8_t* slot(T5Heap* h, uint32_t handle) { return h - 8u * handle; }
uint32_t slotSize(T5Heap* h, uint32_t handle) { return UTIL_GetDword(slot(h, handle)); }
uint32_t slotAddr(T5Heap* h, uint32_t handle) { return UTIL_GetDword(slot(h, handle) + 4); }
// Size 0 marks an empty slot, so setSlot(h, i, 0, 0) gives the slot back for reuse.
void setSlot(T5Heap* h, uint32_t handle, uint32_t size, uint32_t addr) {
  UTIL_PutDword(slot(h, handle), size);
  UTIL_PutDword(slot(h, handle) + 4, addr);
}

// Malloc form: the record first, then the pages. Each block starts with a
// 16-byte head holding its size (16 keeps the data aligned as malloc's).
constexpr uint32_t kMallocHead = 16;
// The sum is made in size_t so that adding the head cannot wrap a 32-bit size. The block comes
// back zeroed, as in the buffer form.
void* mallocBlock(uint32_t size) {
  auto* p = static_cast<uint8_t*>(std::calloc(1, size_t{kMallocHead} + size));
  if (p) std::memcpy(p, &size, sizeof size);
  return p;
}
// The record must stay the first member: the heap pointer handed out is its address, and mallocOf
// casts it straight back.
struct MallocHeap {
  uint8_t record[T5HEAP_RECORD];
  uint32_t pageSize;
  void** first;  // page: pageSize block pointers, then the next page
};
MallocHeap* mallocOf(T5Heap* h) { return reinterpret_cast<MallocHeap*>(h); }
// A page has n + 1 entries, and the last one, index n, holds the link to the next page instead of
// a block.
void**& nextPage(void** page, uint32_t n) { return reinterpret_cast<void**&>(page[n]); }

// Slots below the hint of the last heap that allocated are all in use, so
// that a run of allocations does not scan them again. Only a cache: another
// heap, a new or emptied heap, or a slot freed below it resets it.
struct SlotHint {
  const T5Heap* heap = nullptr;
  uint32_t first = 1;
} g_hint;
// A hint left by another heap says nothing about this one, so the scan then starts at slot 1.
uint32_t hintFor(const T5Heap* h) { return g_hint.heap == h ? g_hint.first : 1; }
void setHint(const T5Heap* h, uint32_t first) { g_hint = {h, first}; }
void lowerHint(const T5Heap* h, uint32_t freedSlot) {
  if (g_hint.heap == h && freedSlot < g_hint.first) g_hint.first = freedSlot;
}

// True for live and freed blocks alike; callers that need a live block test T5HEAP_FREED
// themselves.
bool validHandle(T5Heap* h, uint32_t handle) {
  return handle != 0 && handle <= get(h, kSlots) && slotSize(h, handle) != 0;
}

// A slot whose block lies inside the used area.
bool slotInside(T5Heap* h, uint32_t handle) {
  uint32_t s = slotSize(h, handle);
  if (s == 0) return true;
  // The end is computed in 64 bits, so a damaged offset near the 32-bit limit cannot wrap round
  // and pass.
  uint64_t addr = slotAddr(h, handle), end = addr + (s & kSizeMask);
  return addr >= get(h, kBase) && end <= uint64_t{get(h, kBase)} + get(h, kUsed);
}

// One compaction pass; true when something changed.
bool compactPass(T5Heap* h) {
  // A pass makes at most one change: it returns a freed block at the top, merges two freed
  // neighbours, or swaps a freed block with the live one above it. Repeated passes so carry free
  // space upward.
  bool changed = false;
  uint32_t slots = get(h, kSlots);
  if (get(h, kFreed) != 0) {
    uint8_t* buf = bufferOf(h);
    uint32_t top = get(h, kBase) + get(h, kUsed);
    for (uint32_t i = 1; i <= slots && !changed; ++i) {
      uint32_t s = slotSize(h, i);
      if (!(s & T5HEAP_FREED)) continue;
      uint32_t addr = slotAddr(h, i), size = s & kSizeMask, end = addr + size;
      // The topmost block is freed, so lowering the used size returns its bytes with nothing to
      // move.
      if (end == top) {
        put(h, kUsed, addr - get(h, kBase));
        setSlot(h, i, 0, 0);
        lowerHint(h, i);
        put(h, kFreed, get(h, kFreed) - 1);
        changed = true;
        break;
      }
      uint32_t k = 0;
      // Slots are not in address order, so the upper neighbour is found by looking for the block
      // that starts where this one ends.
      for (uint32_t j = 1; j <= slots; ++j)
        if (j != i && slotSize(h, j) != 0 && slotAddr(h, j) == end) {
          k = j;
          break;
        }
      if (!k) continue;
      uint32_t ks = slotSize(h, k);
      if (ks & T5HEAP_FREED) {
        // The lower slot takes over both sizes and keeps its flags; the upper slot becomes empty.
        setSlot(h, i, (s & ~kSizeMask) | (size + (ks & kSizeMask)), addr);
        setSlot(h, k, 0, 0);
        lowerHint(h, k);
        put(h, kFreed, get(h, kFreed) - 1);
        changed = true;
      } else if (!(ks & T5HEAP_LOCKED)) {
        uint32_t ksize = ks & kSizeMask;
        // Regions may overlap, hence memmove. With 8 freed bytes at 12 and a live block of 4 at
        // 20, the live block goes to 12 and the freed one then starts at 16.
        std::memmove(buf + addr, buf + end, ksize);
        setSlot(h, k, ks, addr);
        setSlot(h, i, s, addr + ksize);
        changed = true;
      }
    }
  }
  while (slots > 0 && slotSize(h, slots) == 0) --slots;
  // Only empty slots at the end of the table can be dropped, because a handle is a slot's
  // position.
  put(h, kSlots, slots);
  return changed;
}

}  // namespace

bool T5Heap_IsMalloc(const T5Heap* heap) { return heap && (get(heap, kKind) & T5HEAP_MALLOCKIND); }

// Length is rounded down to a multiple of 4. With 103 bytes, 100 are used: the record starts at 76
// and 64 bytes remain for blocks and slots. The caller keeps ownership of the buffer.
T5Heap* T5Heap_CreateHeapBuffer(uint8_t* buffer, uint32_t length, uint32_t kind) {
  length &= ~3u;
  if (!buffer || length < T5HEAP_MIN) return nullptr;
  std::memset(buffer, 0, length);
  std::memcpy(buffer, kMagic, 4);
  UTIL_PutDword(buffer + 4, length);
  UTIL_PutDword(buffer + 8, T5HEAP_HEADER);
  T5Heap* h = buffer + length - T5HEAP_RECORD;
  setHint(h, 1);
  put(h, kBase, T5HEAP_HEADER);
  // bufferOf finds the buffer's start from this value, so it must not change afterwards.
  put(h, kUsable, length - T5HEAP_MIN);
  put(h, kKind, kind & ~T5HEAP_MALLOCKIND);
  return h;
}

// Pages hold at least 3 entries, and none is allocated until the first block is asked for.
T5Heap* T5Heap_CreateHeapMalloc(uint32_t pageSize) {
  auto* m = new (std::nothrow) MallocHeap{};
  if (!m) return nullptr;
  m->pageSize = pageSize < 3 ? 3 : pageSize;
  put(m->record, kKind, T5HEAP_MALLOCKIND);
  return m->record;
}

// Takes over a buffer that already holds a heap, without clearing it. Returns null unless header,
// record and slots agree with each other and with the length.
T5Heap* T5Heap_RelocateHeapBuffer(uint8_t* buffer, uint32_t length, uint32_t) {
  length &= ~3u;
  if (!buffer || length < T5HEAP_MIN || std::memcmp(buffer, kMagic, 4) != 0 ||
      UTIL_GetDword(buffer + 4) != length)
    return nullptr;
  T5Heap* h = buffer + length - T5HEAP_RECORD;
  // Block offsets count from the buffer: nothing moves with it. A record that
  // does not describe this buffer is refused.
  if (get(h, kUsable) != length - T5HEAP_MIN || (get(h, kKind) & T5HEAP_MALLOCKIND) ||
      uint64_t{get(h, kUsed)} + 8ull * get(h, kSlots) > get(h, kUsable))
    return nullptr;
  uint32_t freed = 0;
  for (uint32_t i = 1; i <= get(h, kSlots); ++i) {
    if (!slotInside(h, i)) return nullptr;
    freed += (slotSize(h, i) & T5HEAP_FREED) != 0;
  }
  // The stored count must match the flags, since both compactions skip their work when it is 0.
  if (freed != get(h, kFreed)) return nullptr;
  UTIL_PutDword(buffer + 8, T5HEAP_HEADER);
  put(h, kBase, T5HEAP_HEADER);
  setHint(h, 1);
  return h;
}

// Returns a handle, or 0 on failure. The block is zeroed, and an emptied slot is reused before the
// table grows.
uint32_t T5Heap_Alloc(T5Heap* h, uint32_t size) {
  if (!h || size == 0 || size > kSizeMask) return 0;
  if (T5Heap_IsMalloc(h)) {
    if (size > T5_DBMAXSIZE) return 0;  // more than the device's memory holds
    MallocHeap* m = mallocOf(h);
    uint32_t n = m->pageSize;
    void** last = nullptr;
    uint32_t base = 0;
    for (void** p = m->first; p; last = p, p = nextPage(p, n), base += n)
      for (uint32_t i = 0; i < n; ++i)
        if (!p[i]) {
          p[i] = mallocBlock(size);
          // Handles run on across pages: with 3 entries a page, the first entry of the second page
          // is handle 4. A failed allocation leaves the entry null and so still available.
          return p[i] ? base + i + 1 : 0;
        }
    auto** page = static_cast<void**>(std::calloc(n + 1, sizeof(void*)));
    if (!page) return 0;
    page[0] = mallocBlock(size);
    if (!page[0]) {
      std::free(page);
      return 0;
    }
    if (last) nextPage(last, n) = page;
    else m->first = page;
    return base + 1;
  }
  // Sizes are rounded up to 4, so 5 bytes take 8 and block offsets stay multiples of 4.
  uint32_t n = (size + 3) & ~3u;
  uint32_t slots = get(h, kSlots), used = get(h, kUsed);
  // Blocks grow up and slots grow down into the same space. Eight bytes for a new slot are
  // demanded even if an empty one gets reused.
  if (uint64_t{used} + 8ull * slots + n + 8 > get(h, kUsable)) return 0;
  uint32_t handle = 0;
  for (uint32_t i = hintFor(h); i <= slots; ++i)
    if (slotSize(h, i) == 0) {
      handle = i;
      break;
    }
  if (!handle) {
    handle = slots + 1;
    put(h, kSlots, handle);
  }
  // Slots up to this one are now in use, so the next search can start after it.
  setHint(h, handle + 1);
  uint32_t addr = get(h, kBase) + used;
  // Space given back by a compaction still holds old bytes.
  std::memset(bufferOf(h) + addr, 0, n);
  setSlot(h, handle, n, addr);
  put(h, kUsed, used + n);
  return handle;
}

namespace {
// Turns a handle into its page entry. With 3 entries a page, handle 5 is index 1 of the second
// page. Null means that the handle is 0 or past the last page.
void** mallocEntry(T5Heap* h, uint32_t handle) {
  MallocHeap* m = mallocOf(h);
  if (handle == 0) return nullptr;
  uint32_t page = (handle - 1) / m->pageSize;
  void** p = m->first;
  while (p && page--) p = nextPage(p, m->pageSize);
  return p ? &p[(handle - 1) % m->pageSize] : nullptr;
}
}  // namespace

// In the buffer form the bytes stay counted as used until a compaction returns them. Freeing twice
// has no effect, so the freed count is not raised again.
void T5Heap_Free(T5Heap* h, uint32_t handle) {
  if (!h) return;
  if (T5Heap_IsMalloc(h)) {
    void** e = mallocEntry(h, handle);
    if (e && *e) {
      std::free(*e);
      *e = nullptr;
    }
    return;
  }
  if (!validHandle(h, handle)) return;
  uint32_t s = slotSize(h, handle);
  if (s & T5HEAP_FREED) return;
  UTIL_PutDword(slot(h, handle), s | T5HEAP_FREED);
  put(h, kFreed, get(h, kFreed) + 1);
}

// In the buffer form a lock is a single flag, not a count: a second lock returns null until the
// block is unlocked. The malloc form keeps no lock state, as its blocks do not move.
uint8_t* T5Heap_Lock(T5Heap* h, uint32_t handle) {
  if (!h) return nullptr;
  if (T5Heap_IsMalloc(h)) {
    void** e = mallocEntry(h, handle);
    return e && *e ? static_cast<uint8_t*>(*e) + kMallocHead : nullptr;
  }
  if (!validHandle(h, handle)) return nullptr;
  uint32_t s = slotSize(h, handle);
  if (s & (T5HEAP_FREED | T5HEAP_LOCKED)) return nullptr;
  UTIL_PutDword(slot(h, handle), s | T5HEAP_LOCKED);
  return bufferOf(h) + slotAddr(h, handle);
}

// The buffer form reports the rounded size, the malloc form the exact size asked for.
uint32_t T5Heap_BlockSize(T5Heap* h, uint32_t handle) {
  if (!h) return 0;
  if (T5Heap_IsMalloc(h)) {
    void** e = mallocEntry(h, handle);
    uint32_t size = 0;
    if (e && *e) std::memcpy(&size, *e, sizeof size);
    return size;
  }
  if (!validHandle(h, handle) || (slotSize(h, handle) & T5HEAP_FREED)) return 0;
  return slotSize(h, handle) & kSizeMask;
}

void T5Heap_Unlock(T5Heap* h, uint32_t handle) {
  if (!h || T5Heap_IsMalloc(h) || !validHandle(h, handle)) return;
  uint32_t s = slotSize(h, handle);
  if (s & T5HEAP_FREED) return;
  UTIL_PutDword(slot(h, handle), s & ~T5HEAP_LOCKED);
}

// Leaves out the 8 slot bytes that T5Heap_Alloc also demands. Freed blocks not yet compacted count
// as used. The malloc form has no fixed limit and answers -1.
int32_t T5Heap_GetFreeSpace(T5Heap* h) {
  if (!h) return 0;
  if (T5Heap_IsMalloc(h)) return -1;
  int64_t f = int64_t{get(h, kUsable)} - (int64_t{get(h, kUsed)} + 8ll * get(h, kSlots) + 8);
  return f < 0 ? 0 : static_cast<int32_t>(f);
}

uint32_t T5Heap_NbAlloc(T5Heap* h) {
  if (!h) return 0;
  uint32_t n = 0;
  if (T5Heap_IsMalloc(h)) {
    MallocHeap* m = mallocOf(h);
    for (void** p = m->first; p; p = nextPage(p, m->pageSize))
      for (uint32_t i = 0; i < m->pageSize; ++i) n += p[i] != nullptr;
    return n;
  }
  // Block offsets start after the header, so offset 0 can only be an empty slot.
  for (uint32_t i = 1; i <= get(h, kSlots); ++i)
    if (slotAddr(h, i) && !(slotSize(h, i) & T5HEAP_FREED)) ++n;
  return n;
}

// Stops at the first pass that changes nothing and returns how many passes did change something. A
// count of 0 is taken as 1.
uint32_t T5Heap_Compact(T5Heap* h, uint32_t passes) {
  if (!h || T5Heap_IsMalloc(h)) return 0;
  if (passes == 0) passes = 1;
  uint32_t changed = 0;
  for (uint32_t i = 0; i < passes; ++i) {
    if (!compactPass(h)) break;
    ++changed;
  }
  return changed;
}

uint32_t T5Heap_CompactAll(T5Heap* h) {
  if (!h || T5Heap_IsMalloc(h) || get(h, kFreed) == 0) return 0;
  uint32_t slots = get(h, kSlots);
  std::vector<std::pair<uint32_t, uint32_t>> order;  // {address, slot} of the blocks
  for (uint32_t i = 1; i <= slots; ++i)
    if (slotSize(h, i) != 0) order.emplace_back(slotAddr(h, i), i);
  // Going up by address means that a block slides only into space whose content has already been
  // moved or freed.
  std::sort(order.begin(), order.end());
  uint8_t* buf = bufferOf(h);
  uint32_t dst = get(h, kBase), returned = 0;
  uint32_t gap = 0;  // a freed slot met since the last locked block, kept for the gap below the next one
  auto drop = [&](uint32_t i) {
    setSlot(h, i, 0, 0);
    lowerHint(h, i);
    ++returned;
  };
  for (const auto& [addr, i] : order) {
    const uint32_t s = slotSize(h, i), size = s & kSizeMask;
    if (s & T5HEAP_FREED) {
      if (gap) drop(gap);
      gap = i;
    } else if (s & T5HEAP_LOCKED) {
      // The kept slot now describes the whole hole. With 8 freed bytes at 12, a live block of 4 at
      // 20 and a locked one at 24, the live block moves to 12 and the slot becomes 8 freed bytes
      // at 16.
      if (gap && dst < addr) setSlot(h, gap, T5HEAP_FREED | (addr - dst), dst);
      else if (gap) drop(gap);
      gap = 0;
      dst = addr + size;
    } else {
      if (addr != dst) {
        std::memmove(buf + dst, buf + addr, size);
        setSlot(h, i, s, dst);
      }
      dst += size;
    }
  }
  // Nothing locked lies above this last freed slot, so its space simply falls off the top.
  if (gap) drop(gap);
  put(h, kUsed, dst - get(h, kBase));
  put(h, kFreed, get(h, kFreed) - returned);
  while (slots > 0 && slotSize(h, slots) == 0) --slots;
  put(h, kSlots, slots);
  return returned;
}

uint32_t T5Heap_AllocCompacting(T5Heap* h, uint32_t size) {
  uint32_t handle = T5Heap_Alloc(h, size);
  // The second try is made only if the sweep returned at least one freed block.
  if (!handle && T5Heap_CompactAll(h)) handle = T5Heap_Alloc(h, size);
  return handle;
}

// The heap itself survives and can allocate again. All its handles, and the pointers locked from
// them, become invalid.
void T5Heap_FreeAll(T5Heap* h) {
  if (!h) return;
  if (T5Heap_IsMalloc(h)) {
    MallocHeap* m = mallocOf(h);
    void** p = m->first;
    while (p) {
      void** next = nextPage(p, m->pageSize);
      for (uint32_t i = 0; i < m->pageSize; ++i) std::free(p[i]);
      std::free(p);
      p = next;
    }
    m->first = nullptr;
    return;
  }
  put(h, kSlots, 0);
  put(h, kFreed, 0);
  put(h, kUsed, 0);
  setHint(h, 1);
}

// A buffer-form heap is only emptied, since its memory belongs to the caller. The kind word
// outlives T5Heap_FreeAll, so it can still be tested afterwards.
void T5Heap_DeleteHeap(T5Heap* h) {
  if (!h) return;
  T5Heap_FreeAll(h);
  if (T5Heap_IsMalloc(h)) delete mallocOf(h);
}
