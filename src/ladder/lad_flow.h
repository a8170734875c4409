// Flow computations (LOP_FLOW): ITS-90 to IPTS-68 temperatures, the
// temperature and pressure volume-correction factors of crude oils, refined
// products and lubricating oils for a known base density, the iterative
// search for the base density from an observed density, and LREAL helpers.
//
// Operands are register references in the 16-bit form whatever the
// program's token mode; values are read and written 32 bits at a time through
// PlcReg_Get/PlcReg_Set. An LREAL takes 64 bits: the high half of the double
// first, then the low half (each half low word first).
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

// Sub-functions (the token after the opcode).
enum : uint16_t {
  FLOW_ITS90_TO_68 = 0,
  FLOW_CORRECTION = 1,
  FLOW_LREAL_TO_REAL = 2,
  FLOW_REAL_TO_LREAL = 3,
  FLOW_DIVIDE = 4,
  FLOW_MULTIPLY = 5,
  FLOW_BASE_DENSITY = 6,
  FLOW_ROUND = 7,
};

// position: the sub-function token after the opcode. Consumes it and its
// operands; returns 1 on success, 0 when a value is out of range or the
// sub-function is unknown. A false rung reads and writes nothing and returns
// 1 (0 for FLOW_BASE_DENSITY).
uint8_t Flow_Funs(LadderPos* position, uint8_t rung);

// Sub-function 6 (base density from an observed density, then the
// correction to alternate conditions); position: its first operand.
uint8_t Flow_11_1_7_1(LadderPos* position, uint8_t rung);
