// Instructions the interpreter executes with the help of one routine: clock
// set, sun position and network ID. Until they are built, each consumes
// exactly its operands; clock set and network ID report failure on a true
// rung, sun position leaves the rung as it is.
#include "ladder/ladder.h"

namespace {

bool opClockSet(unsigned) {  // 230 (seven registers), 520 (pointer pair)
  uint32_t w;
  if (!Lad_WordOp(&lad_pc, lad_op[-1] == 230 ? 7 : 2, &w)) return Lad_Fail();
  if (*l_ptr) *l_ptr = 0;
  return true;
}

bool opNetworkId(unsigned) {  // 544: N is a constant up to 1024, else a register
  uint32_t n;
  uint16_t t;
  bool ok = RegTokLen_16b ? Lad_Token(&lad_pc, &t) : Lad_Dword(&lad_pc, &n);
  if (!ok) return Lad_Fail();
  if (*l_ptr) *l_ptr = 0;
  return true;
}

}  // namespace

void LadRoutine_Register(LadOpFn* t) {
  t[230] = t[520] = opClockSet;
  t[544] = opNetworkId;
}
