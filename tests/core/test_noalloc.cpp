// A scan pass and a main-loop pass allocate nothing: every operator new of this
// binary is counted while a test holds the count open. The time slice runs
// both inside its signal handler, where an allocation could deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define NOALLOC_TRACE() __sanitizer_print_stack_trace()
#else
#define NOALLOC_TRACE() ((void)0)
#endif

#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "core/run/plc_scan.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "graphics/gdi_dc.h"
#include "support/devroot.h"
#include "support/gfx.h"
#include "support/ladder_asm.h"

namespace {
std::atomic<long> g_allocations{0};
std::atomic<bool> g_counting{false};
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting.load()) {
    ++g_allocations;
    if (std::getenv("PANEL_NOALLOC_TRACE")) NOALLOC_TRACE();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

class NoAllocTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    SetKernelBuild(root_, 25);
    ASSERT_EQ(GDI_Init(), 1);
    pDC = GDI_GetDisplayDC();
    LadderInstall(Ladder("LD R0.0; OUT R10.0; LDW R20; LDW R21; ADD; STW R22; END"));
    SysReg(167) = 1000;  // a slice never fires during the test
  }
  long countWhile(void (*pass)(), int passes) {
    for (int i = 0; i < 3; ++i) pass();  // first passes set up what they keep
    long before = g_allocations.load();
    g_counting = true;
    for (int i = 0; i < passes; ++i) {
      advanceCounts(37);
      pass();
    }
    g_counting = false;
    return g_allocations.load() - before;
  }
};

TEST_F(NoAllocTest, ScanAndMainLoopPassesAllocateNothing) {
  for (uint8_t mode : {PLC_MODE_RUN, PLC_MODE_IDLE}) {
    SCOPED_TRACE(int(mode));
    SetPlcMode(mode);
    ASSERT_EQ(SysReg(5), mode);
    plc_reg[0] = 1;
    plc_reg[20] = 2;
    EXPECT_EQ(countWhile(PlcScan, 20), 0) << "scan pass";
    EXPECT_EQ(countWhile(The_Loop, 20), 0) << "main-loop pass";
    if (mode == PLC_MODE_RUN) {
      EXPECT_EQ(plc_reg[10] & 1, 1) << "the scans ran the program";
    }
  }
}

}  // namespace
