// Timers and counters of the ladder program. All state lives in the
// instruction's registers; time comes from the scan's latched 14-bit stamp.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

// position points at the opcode; now = low 14 bits of the scan's FrtTicks.
// Each returns the output (0 or 1) and leaves position after the operands.
uint8_t LogicTimers(LadderPos* position, uint8_t rung, uint16_t now);
uint8_t Logic32bTimers(LadderPos* position, uint8_t rung, uint16_t now);
// position points at the opcode (200 to 203).
uint8_t LogicCounters(LadderPos* position, uint8_t rung);
// position points at the sub-operation token after opcode 199.
uint8_t Logic32bCounters(LadderPos* position, uint8_t rung);

// A timer with its operands resolved (kind: 0 on-delay, 1 off-delay, 2
// retentive); the preset is the immediate value or its register's word.
struct LadTimerOps {
  uint8_t kind;
  bool wide;
  bool immediate;
  uint32_t divisor;  // FrtTicks per unit
  uint32_t reset;    // reset bit of a retentive timer (bit index)
  uint32_t reg;      // accumulator word; the status word follows it
  uint32_t preset;
};
// A counter with its operands resolved.
struct LadCounterOps {
  bool down;
  bool immediate;
  bool wide;
  uint32_t reset;  // bit index
  uint32_t reg;
  uint32_t preset;
};
// Decoders at the opcode (at the sub-operation token for the 32-bit counter);
// false with lad_fault set when an operand cannot be used.
bool Lad_TimerDecode(LadderPos* position, bool wide, LadTimerOps* t);
bool Lad_CounterDecode(LadderPos* position, bool wide, LadCounterOps* c);
// One execution with resolved operands: the output (0 or 1).
uint8_t Lad_TimerRun(const LadTimerOps& t, uint8_t rung, uint16_t now);
uint8_t Lad_CounterRun(const LadCounterOps& c, uint8_t rung);
