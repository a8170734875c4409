// Register operands as downloaded programs write them: the operand width of
// the loaded ladder program, which the serial, CANopen and Ethernet
// protocols follow too, and the three windows that 32-bit register
// addresses reach.
#pragma once

#include <cstdint>

#include "core/regs/plc_reg.h"

// 1: 16-bit register tokens (with the 1776/1777 escapes); 0: 32-bit operands.
// The ladder engine sets it on the first scan of a program.
extern uint8_t RegTokLen_16b;

// A 32-bit register address moved out of its window onto the register file
// words it stands for; other addresses are returned as they are.
inline PlcRegAddr PlcReg_Remap(uint32_t a) {
  if (a - 0x10008000u < 0x4000u) return a - 0x0FF3BC00u;
  if (a - 0x1001C000u < 0x4000u) return a - 0x0FF4BC00u;
  if (a - 0x10030000u < 0x1000u) return a - 0x0FF5BC00u;
  return a;
}
