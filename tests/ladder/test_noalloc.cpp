// A scan allocates nothing: every operator new in this binary is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "ladder_fixture.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

class NoAlloc : public LadderTest {};

TEST_F(NoAlloc, ScanOfEveryFamilyAllocatesNothing) {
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
