// Timers (on-delay, off-delay, retentive; 16- and 32-bit; four time bases)
// and up/down counters.
#include "ladder/lad_timer.h"

#include "ladder/lad_opcodes.h"
#include "ladder/ladder.h"

namespace {

// Decodes timer and counter instructions from the token stream into operand structs, then runs
// them against the register file. The LogicXxx entry points do both steps in one call. The decoder
// must read the operands in stream order, because each read advances the shared position. No state
// is kept here: count, previous rung and done flag sit in the instruction's own registers between
// scans.
enum class Kind { OnDelay, OffDelay, Retentive };

struct TimerDef {
  Kind kind;
  uint32_t divisor;  // FrtTicks per unit
};

// A tick is 0.1 ms, so 10 ticks make a 1 ms unit and 10000 make 1 s.
constexpr uint32_t kMs = 10, k10ms = 100, k100ms = 1000, k1s = 10000;

// Opcode pairs (even: register preset, odd: immediate preset).
bool timerDef16(unsigned op, TimerDef* d) {
  // Clearing bit 0 folds the immediate form onto its register twin; decodeTimer reads that bit
  // separately.
  switch (op & ~1u) {
    case LOP_TON16_10MS_REG: *d = {Kind::OnDelay, k10ms}; return true;
    case LOP_TOF16_10MS_REG: *d = {Kind::OffDelay, k10ms}; return true;
    case LOP_TON16_100MS_REG: *d = {Kind::OnDelay, k100ms}; return true;
    case LOP_TOF16_100MS_REG: *d = {Kind::OffDelay, k100ms}; return true;
    case LOP_TONR16_10MS_REG: *d = {Kind::Retentive, k10ms}; return true;
    case LOP_TONR16_100MS_REG: *d = {Kind::Retentive, k100ms}; return true;
    case LOP_TONR16_1S_REG: *d = {Kind::Retentive, k1s}; return true;
    case LOP_TON16_1S_REG: *d = {Kind::OnDelay, k1s}; return true;
    case LOP_TOF16_1S_REG: *d = {Kind::OffDelay, k1s}; return true;
    case LOP_TONR16_1MS_REG: *d = {Kind::Retentive, kMs}; return true;
    case LOP_TON16_1MS_REG: *d = {Kind::OnDelay, kMs}; return true;
    case LOP_TOF16_1MS_REG: *d = {Kind::OffDelay, kMs}; return true;
    default: return false;
  }
}

// Each time base owns six consecutive opcodes: retentive, on-delay and off-delay, two each. Opcode
// 469 falls in the group at 466, k = 3 / 2 = 1, so it is a 1 ms on-delay timer, and being odd it
// takes an immediate preset.
bool timerDef32(unsigned op, TimerDef* d) {
  static const uint32_t divisors[] = {k1s, kMs, k10ms, k100ms};  // the 32-bit groups in opcode order
  static const unsigned bases[] = {450, 466, 482, 498};
  for (int g = 0; g < 4; ++g) {
    if (op < bases[g] || op >= bases[g] + 6) continue;
    unsigned k = (op - bases[g]) / 2;
    d->kind = k == 0 ? Kind::Retentive : k == 1 ? Kind::OnDelay : Kind::OffDelay;
    d->divisor = divisors[g];
    return true;
  }
  return false;
}

// Immediate preset (one token / two tokens) or a register word.
bool readPreset(LadderPos* pos, bool immediate, bool wide, uint32_t* preset) {
  // Only the register's index is stored, so the run step reads the preset afresh on each
  // execution.
  if (!immediate) return Lad_WordOp(pos, wide ? 2 : 1, preset);
  if (wide) return Lad_Dword(pos, preset);
  uint16_t v;
  if (!Lad_Token(pos, &v)) return false;
  *preset = v;
  return true;
}

bool decodeTimer(LadderPos* pos, bool wide, LadTimerOps* t) {
  uint16_t op;
  TimerDef def;
  if (!Lad_Token(pos, &op)) return false;
  if (!(wide ? timerDef32(op, &def) : timerDef16(op, &def))) return Lad_Bad();
  *t = LadTimerOps{};
  t->kind = static_cast<uint8_t>(def.kind == Kind::OnDelay    ? LAD_TIMER_ON_DELAY
                                 : def.kind == Kind::OffDelay ? LAD_TIMER_OFF_DELAY
                                                              : LAD_TIMER_RETENTIVE);
  t->wide = wide;
  t->immediate = op & 1u;
  t->divisor = def.divisor;
  // For divisor 100 this is 42949673; 250 elapsed ticks times it, shifted right by 32, give 2
  // whole units.
  t->magic = Lad_TimerMagic(def.divisor);
  // Only retentive timers carry a reset operand, ahead of the register; reading one for other
  // kinds would shift the operands that follow.
  if (def.kind == Kind::Retentive && !Lad_BitRef(pos, &t->reset)) return false;
  // Three words cover a 32-bit accumulator and its status word, two the 16-bit pair.
  return Lad_WordOp(pos, wide ? 3 : 2, &t->reg) && readPreset(pos, t->immediate, wide, &t->preset);
}

bool decodeCounter(LadderPos* pos, bool down, bool immediate, bool wide, LadCounterOps* c) {
  *c = LadCounterOps{};
  c->down = down;
  c->immediate = immediate;
  c->wide = wide;
  return Lad_BitRef(pos, &c->reset) && Lad_WordOp(pos, wide ? 3 : 2, &c->reg) &&
         readPreset(pos, immediate, wide, &c->preset);
}

}  // namespace

uint8_t Lad_CounterRun(const LadCounterOps& c, uint8_t rung) {
  const bool wide = c.wide, down = c.down;
  const uint32_t reg = c.reg;
  const int64_t preset = Lad_PresetOf(c.immediate, wide, c.preset);
  uint16_t& status = plc_reg[reg + (wide ? 2 : 1)];
  int64_t count = wide ? static_cast<int64_t>(static_cast<int32_t>(Lad_GetU32(reg)))
                       : static_cast<int64_t>(static_cast<int16_t>(plc_reg[reg]));
  const int64_t maxCount = wide ? INT32_MAX : INT16_MAX;
  const int64_t minCount = wide ? -static_cast<int64_t>(INT32_MAX) : INT16_MIN;

  if (rung) {
    // Bit 0x4000 remembers the rung of the previous execution, so only a false-to-true change
    // counts, and the count stops at its limit instead of wrapping.
    if (!(status & 0x4000u)) {
      if (!down && count < maxCount) ++count;
      if (down && count > minCount) --count;
    }
    status |= 0x4000u;
  } else {
    status &= static_cast<uint16_t>(~0x4000u);
  }
  // Reset comes after counting and so overrides an edge in the same execution. The edge bit is
  // already updated, so a rung held true through the reset adds no count when it ends.
  if (Lad_GetBit(c.reset)) count = down ? preset : 0;
  // The count as its register holds it: a 16-bit preset above 32,767 loads a
  // negative count, judged done in this very execution.
  if (!wide) count = static_cast<int16_t>(static_cast<uint16_t>(count));

  if (wide) Lad_PutU32(reg, static_cast<uint32_t>(count));
  else plc_reg[reg] = static_cast<uint16_t>(count);

  // A down counter is done at zero or below, an up counter at its preset or above.
  bool done = down ? count <= 0 : count >= preset;
  if (done) status |= 0x8000u;
  else status &= 0x7FFFu;
  return done ? 1 : 0;
}

bool Lad_TimerDecode(LadderPos* position, bool wide, LadTimerOps* t) { return decodeTimer(position, wide, t); }

bool Lad_CounterDecode(LadderPos* position, bool wide, LadCounterOps* c) {
  uint16_t code;
  if (!Lad_Token(position, &code)) return false;
  // The 32-bit sub-operation uses bit 1 for down and bit 0 for immediate: 3 is a down counter with
  // an immediate preset.
  if (wide ? code > 3 : (code < LOP_CTU16_REG || code > LOP_CTD16_IMM)) return Lad_Bad();
  return wide ? decodeCounter(position, code >= 2, code & 1u, true, c)
              : decodeCounter(position, code >= LOP_CTD16_REG, code & 1u, false, c);
}

// When decoding fails the registers stay untouched and the output is 0; the dispatcher then stops
// the scan on lad_fault.
uint8_t LogicTimers(LadderPos* position, uint8_t rung, uint16_t now) {
  LadTimerOps t;
  return decodeTimer(position, false, &t) ? Lad_TimerRun(t, rung, now) : 0;
}

uint8_t Logic32bTimers(LadderPos* position, uint8_t rung, uint16_t now) {
  LadTimerOps t;
  return decodeTimer(position, true, &t) ? Lad_TimerRun(t, rung, now) : 0;
}

uint8_t LogicCounters(LadderPos* position, uint8_t rung) {
  LadCounterOps c;
  return Lad_CounterDecode(position, false, &c) ? Lad_CounterRun(c, rung) : 0;
}

uint8_t Logic32bCounters(LadderPos* position, uint8_t rung) {
  LadCounterOps c;
  return Lad_CounterDecode(position, true, &c) ? Lad_CounterRun(c, rung) : 0;
}
