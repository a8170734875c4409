// Movable-block heap of an IEC application, addressed by handle.
//
// Buffer form: a 12-byte header {"T5SH", length, block-area offset}, blocks
// placed upward, handle slots of 8 bytes {size word, block offset} growing
// down from the 24-byte record at the buffer's end. Block addresses are
// offsets from the buffer's start, so a buffer saved inside the database and
// loaded at another address needs no shifting.
// Malloc form: separately allocated blocks in handle pages.
#pragma once

#include <cstdint>

using T5Heap = uint8_t;  // the heap record

constexpr uint32_t T5HEAP_HEADER = 12;
constexpr uint32_t T5HEAP_RECORD = 24;
constexpr uint32_t T5HEAP_MIN = T5HEAP_HEADER + T5HEAP_RECORD;
constexpr uint32_t T5HEAP_LOCKED = 0x80000000u;
constexpr uint32_t T5HEAP_FREED = 0x40000000u;
constexpr uint32_t T5HEAP_MALLOCKIND = 0x80000000u;

T5Heap* T5Heap_CreateHeapBuffer(uint8_t* buffer, uint32_t length, uint32_t kind);
T5Heap* T5Heap_CreateHeapMalloc(uint32_t pageSize);
T5Heap* T5Heap_RelocateHeapBuffer(uint8_t* buffer, uint32_t length, uint32_t unused);
uint32_t T5Heap_Alloc(T5Heap* heap, uint32_t size);
void T5Heap_Free(T5Heap* heap, uint32_t handle);
uint8_t* T5Heap_Lock(T5Heap* heap, uint32_t handle);
void T5Heap_Unlock(T5Heap* heap, uint32_t handle);
// Bytes of a live block (at least what was asked for), 0 for no block.
uint32_t T5Heap_BlockSize(T5Heap* heap, uint32_t handle);
int32_t T5Heap_GetFreeSpace(T5Heap* heap);
uint32_t T5Heap_NbAlloc(T5Heap* heap);
uint32_t T5Heap_Compact(T5Heap* heap, uint32_t passes);
// Buffer form: every freed block returned in one sweep up the used area
// (live blocks slide down, a locked block stays and the gap below it stays
// freed); the number of freed blocks returned. 0 for the malloc form.
uint32_t T5Heap_CompactAll(T5Heap* heap);
// T5Heap_Alloc; when the block does not fit while freed blocks hold room,
// they are all returned first (T5Heap_CompactAll) and the block tried again.
// Blocks that are not locked may move.
uint32_t T5Heap_AllocCompacting(T5Heap* heap, uint32_t size);
void T5Heap_FreeAll(T5Heap* heap);
void T5Heap_DeleteHeap(T5Heap* heap);
bool T5Heap_IsMalloc(const T5Heap* heap);
