// Ladder interpreter core: token forms, operand escapes and windows, stacks,
// jumps and calls, END and error positions.
#include <gtest/gtest.h>

#include "ladder_fixture.h"

namespace {

class Interpreter : public LadderTest {};

TEST_F(Interpreter, EndAloneClearsFirstScanBitsAndPublishes) {
  SysBitSet(1, true);
  SysBitSet(10, true);
  SysReg(2) = 77;
  advanceCounts(12345);
  uint32_t now = FPGA_GetFrt();
  EXPECT_EQ(run("END"), -1);
  EXPECT_FALSE(SysBit(1));
  EXPECT_FALSE(SysBit(10));
  EXPECT_EQ(SysReg(2), 0);
  EXPECT_EQ(SysRegDword(149), now);
}

}  // namespace
