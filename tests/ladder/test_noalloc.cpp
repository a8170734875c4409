// A scan allocates nothing: every operator new in this binary is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "ladder_fixture.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// The array and nothrow forms reach these through the library's defaults;
// the aligned forms are replaced too so that they are counted and freed alike.
// All of them stay out of line: inlined into the caller, GCC 12 pairs the
// malloc() and free() inside them with the caller's new and delete and
// reports a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t al) {
  ++g_allocations;
  std::size_t a = static_cast<std::size_t>(al);
  std::size_t rounded = n ? (n + a - 1) / a * a : a;  // aligned_alloc wants a multiple
  if (void* p = std::aligned_alloc(a, rounded)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

class NoAlloc : public LadderTest {};

TEST_P(NoAlloc, ScanOfEveryFamilyAllocatesNothing) {
  LadderInstall(Ladder(
      "LD R0.0; LD R0.1; AND; LD R0.2; OR; OUT R10.0; REPUSH; PULSE R10.1\n"
      "LDW R20; LDW R21; ADD; STW R22; LDID #1.5f; LDID #2.5f; MULR; SQRTR; STD R24\n"
      "LD R0.3; CVT 76 R24; STD R26; LDI #5; LDI #6; LT; OUT R10.2\n"
      "LD R0.4; TIMER 205 R30 #10; CTR 201 R0.5 R32 #3; OUT R10.3\n"
      "LD R0.6; CALL sub; LD R0.6; SCRCHG #3; LD R0.0; ALMSCR #2\n"
      "LD R0.0; MOV R200 R201; BMOV R210 R220 #5; PTR R80 Y101 #2; PLD R80 #0; STW R230\n"
      "NUMSTR Y4001 R20 #0 #2 #6 \"%d\"; STRVAL R232 Y4001 #1; CSMOV R80 R80\n"
      "LREAL 32 R20; LREAL 74; STL R240; MSHIFT #0 R300 #100 #3 R0.5 R310.0 R0.6\n"
      "ALMLIST #4 #11 #1 R3000 R3100 R0.1 R0.2 R0.3 R0.4; POP; END\n"
      "sub: LD R0.7; OP 91; REF R40 R41; TOK 2; OP 543; TOK 33; REF R42; POP; LD R0.0; TRUE; RET"));
  plc_reg[0] = 0xDF;  // every rung true, the counter's reset off
  SysBitSet(1, true);
  ASSERT_EQ(LadderScan(), -1);
  long before = g_allocations.load();
  for (int k = 0; k < 10; ++k) {
    advanceCounts(37);
    ASSERT_EQ(LadderScan(), -1);
  }
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_EQ(SysReg(1), 3);  // the subroutine and the rest ran
}

}  // namespace

namespace {

TEST_P(NoAlloc, ControlInstructionsAllocateNothing) {
  // PID with auto-tune, a time window, a day mask, the base-density search
  // (always fifteen iterations) and the sun position.
  LadderInstall(Ladder(
      "LD R0.0; OP 242; TOK 1; REF R100; REF R200; REF R201; REF R10.0; REF R10.1; REF R10.2; REF R10.3; TOK 0;"
      " REF R202; REF R10.4; OUT R11.0\n"
      "LD R0.0; OP 370; REF A8; REF A0; REF A17; REF A0; OUT R11.1\n"
      "LD R0.0; OP 372; TOK 0x7F; OUT R11.2\n"
      "LD R0.0; OP 381; TOK 6; TOK 7424; TOK 1; TOK 1; TOK 9024; OUT R11.3\n"
      "LD R0.0; OP 244; REF R300; REF R310; REF R312; REF R320; REF R322; OUT R11.4; END"));
  const double flowIn[] = {800.0, 40.0, 15.0, 0.0, 1.0, 0.0, 0.0, 341.0957, 0.0, 0.0};
  for (int k = 0; k < 10; ++k) {  // LREALs high half first
    uint64_t b;
    std::memcpy(&b, &flowIn[k], 8);
    setDword(400 + 4 * k, static_cast<uint32_t>(b >> 32));
    setDword(402 + 4 * k, static_cast<uint32_t>(b));
  }
  plc_reg[100 + 3] = 100;     // gain
  plc_reg[100 + 7] = 1000;    // output high
  plc_reg[0] = 1;
  plc_reg[10] = 0x8;          // tune requested
  SysBitSet(1, true);
  ASSERT_EQ(LadderScan(), -1);
  long before = g_allocations.load();
  for (int k = 0; k < 10; ++k) {
    advanceCounts(1000);
    plc_reg[201] = static_cast<uint16_t>(k * 50);
    ASSERT_EQ(LadderScan(), -1);
  }
  EXPECT_EQ(g_allocations.load(), before);
  EXPECT_TRUE(bit(11, 3));  // the search ran and converged
}

}  // namespace

LADDER_BOTH_PATHS(NoAlloc);
