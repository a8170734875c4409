// Flow computations. Until they are built, each sub-function consumes exactly
// its operands (always in the 16-bit reference form) and returns 0.
#include "ladder/lad_flow.h"

#include "ladder/ladder.h"

namespace {

// r: register reference (16-bit form whatever the program's token mode),
// t: plain token.
bool operands(LadderPos* position, const char* kinds) {
  uint16_t t;
  PlcRegAddr a;
  for (const char* k = kinds; *k; ++k)
    if (*k == 'r' ? !Lad_RegRef16(position, &a) : !Lad_Token(position, &t)) return false;
  return true;
}

}  // namespace

uint8_t Flow_Funs(LadderPos* position, uint8_t) {
  static const char* const layouts[] = {"rttr", "trttr", "rr", "rr", "rttr", "rttr", "rttr", "rtr"};
  uint16_t sub;
  if (!Lad_Token(position, &sub)) return 0;
  if (sub < 8) operands(position, layouts[sub]);
  return 0;
}
