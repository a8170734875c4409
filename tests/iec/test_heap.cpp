// Movable-block heap: buffer and malloc forms.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "iec/t5_db.h"
#include "iec/t5_heap.h"

namespace {

class HeapTest : public ::testing::Test {
 protected:
  T5Heap* make(uint32_t len) {
    buf_.assign(len + 64, 0xEE);
    return T5Heap_CreateHeapBuffer(buf_.data(), len, 0);
  }
  std::vector<uint8_t> buf_;
};

TEST_F(HeapTest, SizesAndRoom) {
  EXPECT_EQ(make(35), nullptr);
  T5Heap* h = make(36);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(T5Heap_Alloc(h, 1), 0u) << "a heap of 36 bytes has no usable room";
  h = make(36 + 16);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(T5Heap_GetFreeSpace(h), 8);
  uint32_t a = T5Heap_Alloc(h, 5);  // takes 8, plus its 8-byte slot
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(T5Heap_GetFreeSpace(h), 0);
  EXPECT_EQ(T5Heap_Alloc(h, 1), 0u);
  EXPECT_EQ(T5Heap_Alloc(h, 0), 0u);
  EXPECT_EQ(buf_[36 + 16], 0xEE) << "nothing written past the buffer";
}

TEST_F(HeapTest, FreedSlotsWaitForCompaction) {
  T5Heap* h = make(256);
  uint32_t a = T5Heap_Alloc(h, 8), b = T5Heap_Alloc(h, 8);
  T5Heap_Free(h, a);
  EXPECT_EQ(T5Heap_NbAlloc(h), 1u);
  uint32_t c = T5Heap_Alloc(h, 8);
  EXPECT_EQ(c, 3u) << "the freed slot is not reused before compaction";
  EXPECT_EQ(T5Heap_Lock(h, a), nullptr);
  EXPECT_GE(T5Heap_Compact(h, 32), 1u);
  EXPECT_EQ(T5Heap_Alloc(h, 8), a);
  (void)b;
}

// Compaction moves unlocked blocks down with their data; a locked block never
// moves, and a freed block below it stays until it is unlocked.
TEST_F(HeapTest, CompactionMovesOnlyUnlockedBlocks) {
  T5Heap* h = make(512);
  uint32_t a = T5Heap_Alloc(h, 16), b = T5Heap_Alloc(h, 16), c = T5Heap_Alloc(h, 16);
  std::memset(T5Heap_Lock(h, b), 0xB0, 16);
  T5Heap_Unlock(h, b);
  std::memset(T5Heap_Lock(h, c), 0xC0, 16);
  T5Heap_Unlock(h, c);
  uint8_t* pb = T5Heap_Lock(h, b);  // stays locked
  EXPECT_EQ(T5Heap_Lock(h, b), nullptr) << "locks do not nest";
  T5Heap_Free(h, a);
  int32_t before = T5Heap_GetFreeSpace(h);
  EXPECT_EQ(T5Heap_Compact(h, 32), 0u);
  EXPECT_EQ(T5Heap_GetFreeSpace(h), before);
  EXPECT_EQ(pb[0], 0xB0);
  T5Heap_Unlock(h, b);
  EXPECT_GE(T5Heap_Compact(h, 32), 1u);
  EXPECT_EQ(T5Heap_GetFreeSpace(h), before + 16) << "slot 1 stays below the live ones";
  uint8_t* nb = T5Heap_Lock(h, b);
  uint8_t* nc = T5Heap_Lock(h, c);
  ASSERT_TRUE(nb && nc);
  EXPECT_LT(nb, pb) << "b moved down into a's place";
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(nb[i], 0xB0);
    EXPECT_EQ(nc[i], 0xC0);
  }
}

// Every freed block returned in one sweep: live blocks slide down with
// their data, a locked block stays, and the gap below it stays one freed
// block that the passes return once it is unlocked.
TEST_F(HeapTest, FullCompactionKeepsLockedBlocksAndData) {
  T5Heap* h = make(1024);
  std::vector<uint32_t> blocks;
  for (int k = 0; k < 8; ++k) {
    blocks.push_back(T5Heap_Alloc(h, 16));
    std::memset(T5Heap_Lock(h, blocks.back()), 0xA0 + k, 16);
    T5Heap_Unlock(h, blocks.back());
  }
  const int32_t empty = T5Heap_GetFreeSpace(h) + 8 * (16 + 8);
  for (int k : {0, 1, 3, 6}) T5Heap_Free(h, blocks[k]);
  uint8_t* locked = T5Heap_Lock(h, blocks[4]);
  EXPECT_EQ(T5Heap_CompactAll(h), 3u) << "the two below the locked block stay as one gap";
  EXPECT_EQ(T5Heap_Lock(h, blocks[4]), nullptr) << "still locked";
  EXPECT_EQ(locked[0], 0xA4);
  EXPECT_EQ(T5Heap_NbAlloc(h), 4u);
  T5Heap_Unlock(h, blocks[4]);
  EXPECT_EQ(T5Heap_CompactAll(h), 1u);
  EXPECT_EQ(T5Heap_CompactAll(h), 0u) << "nothing freed is left";
  // The live blocks hold their room; the emptied slots below the highest
  // live one stay in the slot area, free for the next blocks.
  EXPECT_EQ(T5Heap_GetFreeSpace(h), empty - 4 * 16 - 8 * 8);
  for (int k : {2, 4, 5, 7}) {
    uint8_t* p = T5Heap_Lock(h, blocks[k]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p[0], 0xA0 + k);
    EXPECT_EQ(p[15], 0xA0 + k);
    T5Heap_Unlock(h, blocks[k]);
  }
  EXPECT_NE(T5Heap_Alloc(h, static_cast<uint32_t>(T5Heap_GetFreeSpace(h))), 0u) << "the whole room is one run again";
}

TEST_F(HeapTest, TopmostBlockReturnsInOnePass) {
  T5Heap* h = make(256);
  T5Heap_Alloc(h, 8);
  uint32_t top = T5Heap_Alloc(h, 24);
  int32_t before = T5Heap_GetFreeSpace(h);
  T5Heap_Free(h, top);
  EXPECT_EQ(T5Heap_Compact(h, 1), 1u);
  EXPECT_EQ(T5Heap_GetFreeSpace(h), before + 24 + 8);
}

TEST_F(HeapTest, BadHandlesDoNothing) {
  T5Heap* h = make(128);
  uint32_t a = T5Heap_Alloc(h, 8);
  for (uint32_t bad : {0u, 2u, 99u, 0xFFFFFFFFu}) {
    T5Heap_Free(h, bad);
    T5Heap_Unlock(h, bad);
    EXPECT_EQ(T5Heap_Lock(h, bad), nullptr);
  }
  T5Heap_Free(h, a);
  T5Heap_Free(h, a);  // twice: counted once
  EXPECT_EQ(T5Heap_Compact(h, 32), 1u);
  EXPECT_EQ(T5Heap_NbAlloc(h), 0u);
}

// A heap copied to another address answers the same data at the same handles.
TEST_F(HeapTest, RelocatedHeapKeepsHandles) {
  T5Heap* h = make(128);
  uint32_t a = T5Heap_Alloc(h, 4), b = T5Heap_Alloc(h, 4);
  std::memcpy(T5Heap_Lock(h, b), "WXYZ", 4);
  T5Heap_Unlock(h, b);
  std::vector<uint8_t> moved(buf_.begin(), buf_.begin() + 128);
  T5Heap* r = T5Heap_RelocateHeapBuffer(moved.data(), 128, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::memcmp(T5Heap_Lock(r, b), "WXYZ", 4), 0);
  EXPECT_NE(T5Heap_Lock(r, a), nullptr);
  EXPECT_EQ(T5Heap_RelocateHeapBuffer(moved.data(), 124, 0), nullptr) << "other length";
  moved[0] = 'X';
  EXPECT_EQ(T5Heap_RelocateHeapBuffer(moved.data(), 128, 0), nullptr) << "no heap";
  // A slot that points outside the used area is refused.
  std::vector<uint8_t> bad(buf_.begin(), buf_.begin() + 128);
  bad[128 - 24 - 8 + 4] = 0x70;
  EXPECT_EQ(T5Heap_RelocateHeapBuffer(bad.data(), 128, 0), nullptr);
}

TEST(HeapMalloc, HandlesAcrossPages) {
  T5Heap* h = T5Heap_CreateHeapMalloc(3);
  ASSERT_NE(h, nullptr);
  uint32_t hs[4];
  for (uint32_t& x : hs) x = T5Heap_Alloc(h, 10);
  EXPECT_EQ(hs[3], 4u);
  EXPECT_EQ(T5Heap_NbAlloc(h), 4u);
  EXPECT_EQ(T5Heap_GetFreeSpace(h), -1);
  T5Heap_Free(h, 2);
  EXPECT_EQ(T5Heap_Lock(h, 2), nullptr);
  EXPECT_EQ(T5Heap_Alloc(h, 5), 2u) << "a freed entry is reused at once";
  EXPECT_EQ(T5Heap_Alloc(h, T5_DBMAXSIZE + 1), 0u) << "more than the device holds";
  uint8_t* p = T5Heap_Lock(h, 4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[9], 0);
  EXPECT_EQ(T5Heap_Compact(h, 32), 0u);
  T5Heap_DeleteHeap(h);
}

}  // namespace
