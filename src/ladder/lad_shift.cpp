// Multi-register shift and rotate. Until they are built, each consumes exactly
// its operands and reports that nothing was moved.
#include "ladder/lad_shift.h"

#include "ladder/ladder.h"

namespace {

// Element code, then start, length, count, direction and, for shifts, output
// and fill: each a register reference.
uint8_t skip(LadderPos* position, int references) {
  uint16_t code;
  PlcRegAddr a;
  if (!Lad_Token(position, &code)) return 0;
  for (int k = 0; k < references; ++k)
    if (!Lad_RegRef(position, &a)) return 0;
  return 0;
}

}  // namespace

uint8_t Multi_Shift(LadderPos* position) { return skip(position, 6); }
uint8_t Multi_Rotate(LadderPos* position) { return skip(position, 4); }
uint8_t IEC_Multi_Shift(LadderPos* position) { return skip(position, 6); }
uint8_t IEC_Multi_Rotate(LadderPos* position) { return skip(position, 4); }
