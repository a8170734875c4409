// Ladder interpreter. Until the instruction set is built only bit contacts, the
// opcodes without operands that do nothing, and END are understood; any other
// opcode is reported as a bad token.
#include "ladder/ladder.h"

#include "core/nvram.h"
#include "core/plc_reg.h"
#include "core/timer.h"
#include "graphics/util.h"
#include "iec/corvane.h"

int LogicUpdate(const uint8_t* program) {
  uint32_t t = FPGA_GetFrt();
  SysRegSetDword(149, t);
  if (CorvaneRuntime) {
    _VMThread(nullptr);
    return -1;
  }
  const uint8_t* p = program;
  // Bounded by the ladder table: the program cannot run past its area.
  for (uint32_t guard = 0; guard < (NV_LADDER_SIZE - NV_HDR) / 2; ++guard) {
    uint16_t token = UTIL_GetWord(p);
    p += 2;
    if (token >= 1024) continue;
    switch (token) {
      case 66: case 67: case 72: case 88: case 89: case 138: case 139:
      case 159: case 180: case 181: case 185: case 186:
        continue;
      default:
        break;
    }
    if (token == 9) {
      SysReg(2) = 0;
      SysBitSet(1, false);
      SysBitSet(10, false);
      return -1;
    }
    return static_cast<int>((p - program) / 2);
  }
  return static_cast<int>((p - program) / 2);
}
