// PID loop instructions. Until the loop is built, the decoder consumes exactly
// the instruction's operands and clears the rung (no step was computed).
#include "ladder/lad_pid.h"

#include "ladder/ladder.h"

LadderPos IEC_NON_IEC_PidParser(LadderPos position, uint16_t opcode, uint32_t, uint8_t* rung, int) {
  bool tune = opcode == 242 || opcode == 243 || opcode == 525 || opcode == 526;
  uint16_t t;
  PlcRegAddr a;
  // loop number; block, setpoint, PV, manual, ramp-up, ramp-down references.
  if (!Lad_Token(&position, &t)) return position;
  for (int k = 0; k < 6; ++k)
    if (!Lad_RegRef(&position, &a)) return position;
  if (tune && (!Lad_RegRef(&position, &a) || !Lad_Token(&position, &t))) return position;
  if (!Lad_RegRef(&position, &a)) return position;  // output
  if (tune && !Lad_RegRef(&position, &a)) return position;  // tune finished
  *rung = 0;
  return position;
}
