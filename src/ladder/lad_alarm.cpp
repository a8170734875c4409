// Alarm list and sequence step instructions. Until they are built, each
// consumes exactly its operands so the program stays in step; the step-active
// test reports false and the step branch continues after its offsets.
#include "ladder/ladder.h"

namespace {

bool opAlarmList(unsigned) {  // 41
  uint16_t imm;
  for (int k = 0; k < 3; ++k)
    if (!Lad_Token(&lad_pc, &imm)) return Lad_Fail();
  // A, B and the four inputs use the bit-operand form.
  for (int k = 0; k < 6; ++k) {
    if (!Lad_Skip(&lad_pc, RegTokLen_16b ? 1 : 2)) return Lad_Fail();
  }
  return true;
}

bool opStepActive(unsigned) {  // 360
  uint32_t s;
  if (!Lad_WordOp(&lad_pc, 1, &s)) return Lad_Fail();
  return Lad_LPush(0) || Lad_Fail();
}

bool opStepBranch(unsigned) {  // 361
  uint32_t s;
  if (!Lad_WordOp(&lad_pc, 3, &s) || !Lad_Skip(&lad_pc, 8)) return Lad_Fail();
  return true;
}

}  // namespace

void LadAlarm_Register(LadOpFn* t) {
  t[41] = opAlarmList;
  t[360] = opStepActive;
  t[361] = opStepBranch;
}
