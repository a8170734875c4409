// LREAL instruction group. Until the operations are built, each sub-operation
// consumes exactly its operands, keeps the word stack in shape (results are 0)
// and returns 0 (not done).
#include "ladder/lad_lreal.h"

#include "ladder/ladder.h"

namespace {

// Word-stack effect of a sub-operation in words (negative: popped).
int stackEffect(unsigned sub) {
  if (sub <= 5) return -8;
  if (sub == 6) return -12;
  if ((sub >= 16 && sub <= 20) || sub == 64) return -4;
  if (sub >= 32 && sub <= 34) return 4;
  if (sub == 35) return 1;
  if (sub == 36 || sub == 37) return 2;
  return 0;
}

}  // namespace

uint8_t LogicLreal(LadderPos* position, uint16_t** top, uint8_t) {
  uint16_t sub, t;
  PlcRegAddr a;
  if (!Lad_Token(position, &sub)) return 0;
  bool ok = true;
  switch (sub) {
    case 32: case 33: case 34: case 35: case 36: case 37:
      ok = Lad_RegRef(position, &a);
      break;
    case 38: case 48:
      ok = Lad_RegRef(position, &a) && Lad_RegRef(position, &a);
      break;
    case 39:  // text, LREAL register, a skipped word, maximum length, 20-byte format
      ok = Lad_RegRef(position, &a) && Lad_RegRef(position, &a) && Lad_Token(position, &t) &&
           Lad_Token(position, &t) && Lad_Skip(position, 10);
      break;
    case 49:
      ok = Lad_RegRef(position, &a) && Lad_Skip(position, 4);
      break;
    default:
      break;
  }
  if (!ok) return 0;
  int effect = stackEffect(sub);
  if (effect < 0) {
    if (*top - w_stack < -effect) return Lad_Bad();
    *top += effect;
  } else if (effect > 0) {
    if (&w_stack[LAD_WSTACK] - *top < effect) return Lad_Bad();
    for (int k = 0; k < effect; ++k) *(*top)++ = 0;
  }
  return 0;
}
