// Timers and counters of the ladder program. All state lives in the
// instruction's registers; time comes from the scan's latched 14-bit stamp.
#pragma once

#include <cstdint>

#include "ladder/ladder.h"

// position points at the opcode; now = low 14 bits of the scan's FrtTicks.
// Each returns the output (0 or 1) and leaves position after the operands.
uint8_t LogicTimers(LadderPos* position, uint8_t rung, uint16_t now);
uint8_t Logic32bTimers(LadderPos* position, uint8_t rung, uint16_t now);
// position points at the opcode (LOP_CTU16_REG..LOP_CTD16_IMM).
uint8_t LogicCounters(LadderPos* position, uint8_t rung);
// position points at the sub-operation token after LOP_COUNTER32.
uint8_t Logic32bCounters(LadderPos* position, uint8_t rung);

enum : uint8_t { LAD_TIMER_ON_DELAY = 0, LAD_TIMER_OFF_DELAY = 1, LAD_TIMER_RETENTIVE = 2 };

// A timer with its operands resolved; the preset is the immediate value or
// its register's word.
struct LadTimerOps {
  uint8_t kind;
  bool wide;
  bool immediate;
  uint32_t divisor;  // FrtTicks per unit
  uint32_t magic;    // ceil(2^32 / divisor): whole units by one multiply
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
// One execution with resolved operands: the output (0 or 1). The timer is
// inline: the decoded scan runs it without a call.
inline uint8_t Lad_TimerRun(const LadTimerOps& t, uint8_t rung, uint16_t now);
uint8_t Lad_CounterRun(const LadCounterOps& c, uint8_t rung);

// Preset value: the immediate, or the register's (signed) value.
inline int64_t Lad_PresetOf(bool immediate, bool wide, uint32_t preset) {
  if (immediate) return wide ? static_cast<int64_t>(static_cast<int32_t>(preset)) : static_cast<int64_t>(preset);
  return wide ? static_cast<int64_t>(static_cast<int32_t>(Lad_GetU32(preset)))
              : static_cast<int64_t>(static_cast<int16_t>(plc_reg[preset]));
}

// Whole time-base units in `elapsed` counts (below 2^14): the product with
// ceil(2^32 / divisor) is exact for every elapsed count and base.
inline uint32_t Lad_TimerMagic(uint32_t divisor) {
  return static_cast<uint32_t>(((uint64_t{1} << 32) + divisor - 1) / divisor);
}
inline uint32_t Lad_TimerUnits(uint32_t elapsed, uint32_t magic) {
  return static_cast<uint32_t>(static_cast<uint64_t>(elapsed) * magic >> 32);
}

// The 16-bit on-delay timer, the most frequent one, on its accumulator and
// status words with its preset resolved. The rung is chosen without a branch
// (inputs follow the plant, not a pattern a predictor learns): the enabled
// step is worked out and kept only when enabled.
[[gnu::always_inline]] inline uint8_t Lad_OnDelay16At(uint16_t* words, int32_t preset, uint32_t divisor,
                                                      uint32_t magic, uint8_t rung, uint16_t now) {
  now &= 0x3FFFu;
  const bool first = SysBit(SB_FIRST_SCAN);
  int32_t acc = words[0];
  uint16_t stamp = words[1] & 0x3FFFu;
  if (acc < preset && !first) {
    uint32_t elapsed = (static_cast<uint32_t>(now) - stamp) & 0x3FFFu;
    uint32_t units = Lad_TimerUnits(elapsed, magic);
    uint32_t remainder = elapsed - units * divisor;
    // No wrap: a value carried past 65535 has passed every preset there is.
    acc += static_cast<int32_t>(units);
    if (units != 0) stamp = static_cast<uint16_t>((now - remainder) & 0x3FFFu);
  } else {
    stamp = now;
  }
  const bool done = acc >= preset;
  if (done) acc = preset;
  const bool on = rung != 0;
  words[0] = on ? static_cast<uint16_t>(acc) : 0;
  words[1] = on ? static_cast<uint16_t>((done ? 0xC000u : 0x4000u) | stamp) : now;
  return on && done ? 1 : 0;
}

[[gnu::always_inline]] inline uint8_t Lad_OnDelay16(const LadTimerOps& t, uint8_t rung, uint16_t now) {
  const int32_t preset = static_cast<int32_t>(Lad_PresetOf(t.immediate, false, t.preset));
  return Lad_OnDelay16At(&plc_reg[t.reg], preset, t.divisor, t.magic, rung, now);
}

[[gnu::always_inline]] inline uint8_t Lad_TimerRun(const LadTimerOps& t, uint8_t rung, uint16_t now) {
  if (t.kind == LAD_TIMER_ON_DELAY && !t.wide) return Lad_OnDelay16(t, rung, now);
  const bool wide = t.wide;
  const uint8_t kind = t.kind;
  const uint32_t reg = t.reg;
  const int64_t preset = Lad_PresetOf(t.immediate, wide, t.preset);

  now &= 0x3FFFu;
  uint16_t& status = plc_reg[reg + (wide ? 2 : 1)];
  auto readAcc = [&]() -> int64_t {
    return wide ? static_cast<int64_t>(static_cast<int32_t>(Lad_GetU32(reg))) : plc_reg[reg];
  };
  auto writeAcc = [&](int64_t v) {
    if (wide) Lad_PutU32(reg, static_cast<uint32_t>(v));
    else plc_reg[reg] = static_cast<uint16_t>(v);
  };

  if (kind == LAD_TIMER_RETENTIVE && Lad_GetBit(t.reset)) {
    writeAcc(0);
    status = now;
    return 0;
  }
  bool first = SysBit(SB_FIRST_SCAN);
  bool off = kind == LAD_TIMER_OFF_DELAY;
  if (off && !wide && first) writeAcc(preset);

  bool enable = off ? rung == 0 : rung != 0;
  if (!enable) {
    if (kind != LAD_TIMER_RETENTIVE) writeAcc(0);
    status = static_cast<uint16_t>(now | (off ? 0x8000u : 0u));
    return off ? 1 : 0;
  }

  int64_t acc = readAcc();
  uint16_t stamp = status & 0x3FFFu;
  if (acc < preset && !first) {
    uint32_t elapsed = (static_cast<uint32_t>(now) - stamp) & 0x3FFFu;
    uint32_t units = Lad_TimerUnits(elapsed, t.magic);
    uint32_t remainder = elapsed - units * t.divisor;
    // No wrap: a value carried past the top of its width has passed every
    // preset there is, and is held at the preset below.
    acc += units;
    if (units != 0) stamp = static_cast<uint16_t>((now - remainder) & 0x3FFFu);
  } else {
    stamp = now;
  }

  uint8_t out;
  uint16_t bits;
  if (acc < preset) {
    out = off ? 1 : 0;
    bits = off ? 0x8000u : 0x4000u;
  } else {
    acc = preset;
    out = off ? 0 : 1;
    bits = off ? 0u : 0xC000u;
  }
  writeAcc(acc);
  status = static_cast<uint16_t>(bits | stamp);
  return out;
}


