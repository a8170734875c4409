// Timers (on-delay, off-delay, retentive; 16- and 32-bit; four time bases)
// and up/down counters.
#include "ladder/lad_timer.h"

#include "ladder/ladder.h"

namespace {

enum class Kind { OnDelay, OffDelay, Retentive };

struct TimerDef {
  Kind kind;
  uint32_t divisor;  // FrtTicks per unit
};

constexpr uint32_t kMs = 10, k10ms = 100, k100ms = 1000, k1s = 10000;

// Opcode pairs (even: register preset, odd: immediate preset).
bool timerDef16(unsigned op, TimerDef* d) {
  switch (op & ~1u) {
    case 204: *d = {Kind::OnDelay, k10ms}; return true;
    case 206: *d = {Kind::OffDelay, k10ms}; return true;
    case 208: *d = {Kind::OnDelay, k100ms}; return true;
    case 210: *d = {Kind::OffDelay, k100ms}; return true;
    case 212: *d = {Kind::Retentive, k10ms}; return true;
    case 214: *d = {Kind::Retentive, k100ms}; return true;
    case 458: *d = {Kind::Retentive, k1s}; return true;
    case 460: *d = {Kind::OnDelay, k1s}; return true;
    case 462: *d = {Kind::OffDelay, k1s}; return true;
    case 474: *d = {Kind::Retentive, kMs}; return true;
    case 476: *d = {Kind::OnDelay, kMs}; return true;
    case 478: *d = {Kind::OffDelay, kMs}; return true;
    default: return false;
  }
}

bool timerDef32(unsigned op, TimerDef* d) {
  static const uint32_t divisors[] = {k1s, kMs, k10ms, k100ms};  // groups 450, 466, 482, 498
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

// Preset: immediate (one token / two tokens) or a register (signed).
bool readPreset(LadderPos* pos, bool immediate, bool wide, int64_t* preset) {
  if (immediate) {
    if (wide) {
      uint32_t v;
      if (!Lad_Dword(pos, &v)) return false;
      *preset = static_cast<int32_t>(v);
    } else {
      uint16_t v;
      if (!Lad_Token(pos, &v)) return false;
      *preset = v;
    }
    return true;
  }
  uint32_t w;
  if (!Lad_WordOp(pos, wide ? 2 : 1, &w)) return false;
  *preset = wide ? static_cast<int64_t>(static_cast<int32_t>(Lad_GetU32(w)))
                 : static_cast<int64_t>(static_cast<int16_t>(plc_reg[w]));
  return true;
}

uint8_t runTimer(LadderPos* pos, uint8_t rung, uint16_t now, bool wide) {
  uint16_t op;
  TimerDef def;
  if (!Lad_Token(pos, &op)) return 0;
  if (!(wide ? timerDef32(op, &def) : timerDef16(op, &def))) {
    Lad_Bad();
    return 0;
  }
  uint32_t reset = 0, reg;
  int64_t preset;
  if (def.kind == Kind::Retentive && !Lad_BitRef(pos, &reset)) return 0;
  if (!Lad_WordOp(pos, wide ? 3 : 2, &reg) || !readPreset(pos, op & 1u, wide, &preset)) return 0;

  now &= 0x3FFFu;
  uint16_t& status = plc_reg[reg + (wide ? 2 : 1)];
  auto readAcc = [&]() -> int64_t {
    return wide ? static_cast<int64_t>(static_cast<int32_t>(Lad_GetU32(reg))) : plc_reg[reg];
  };
  auto writeAcc = [&](int64_t v) {
    if (wide) Lad_PutU32(reg, static_cast<uint32_t>(v));
    else plc_reg[reg] = static_cast<uint16_t>(v);
  };

  if (def.kind == Kind::Retentive && Lad_GetBit(reset)) {
    writeAcc(0);
    status = now;
    return 0;
  }
  bool first = SysBit(1);
  bool off = def.kind == Kind::OffDelay;
  if (off && !wide && first) writeAcc(preset);

  bool enable = off ? rung == 0 : rung != 0;
  if (!enable) {
    if (def.kind != Kind::Retentive) writeAcc(0);
    status = static_cast<uint16_t>(now | (off ? 0x8000u : 0u));
    return off ? 1 : 0;
  }

  int64_t acc = readAcc();
  uint16_t stamp = status & 0x3FFFu;
  if (acc < preset && !first) {
    uint32_t elapsed = (static_cast<uint32_t>(now) - stamp) & 0x3FFFu;
    uint32_t units = elapsed / def.divisor;
    uint32_t remainder = elapsed - units * def.divisor;
    acc = wide ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(acc) + units))
               : static_cast<int64_t>((static_cast<uint32_t>(acc) + units) & 0xFFFFu);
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

uint8_t runCounter(LadderPos* pos, uint8_t rung, bool down, bool immediate, bool wide) {
  uint32_t reset, reg;
  int64_t preset;
  if (!Lad_BitRef(pos, &reset) || !Lad_WordOp(pos, wide ? 3 : 2, &reg) ||
      !readPreset(pos, immediate, wide, &preset))
    return 0;
  uint16_t& status = plc_reg[reg + (wide ? 2 : 1)];
  int64_t count = wide ? static_cast<int64_t>(static_cast<int32_t>(Lad_GetU32(reg)))
                       : static_cast<int64_t>(static_cast<int16_t>(plc_reg[reg]));
  const int64_t maxCount = wide ? INT32_MAX : INT16_MAX;
  const int64_t minCount = wide ? -static_cast<int64_t>(INT32_MAX) : INT16_MIN;

  if (rung) {
    if (!(status & 0x4000u)) {
      if (!down && count < maxCount) ++count;
      if (down && count > minCount) --count;
    }
    status |= 0x4000u;
  } else {
    status &= static_cast<uint16_t>(~0x4000u);
  }
  if (Lad_GetBit(reset)) count = down ? preset : 0;
  // The count as its register holds it: a 16-bit preset above 32,767 loads a
  // negative count, judged done in this very execution.
  if (!wide) count = static_cast<int16_t>(static_cast<uint16_t>(count));

  if (wide) Lad_PutU32(reg, static_cast<uint32_t>(count));
  else plc_reg[reg] = static_cast<uint16_t>(count);

  bool done = down ? count <= 0 : count >= preset;
  if (done) status |= 0x8000u;
  else status &= 0x7FFFu;
  return done ? 1 : 0;
}

}  // namespace

uint8_t LogicTimers(LadderPos* position, uint8_t rung, uint16_t now) {
  return runTimer(position, rung, now, false);
}

uint8_t Logic32bTimers(LadderPos* position, uint8_t rung, uint16_t now) {
  return runTimer(position, rung, now, true);
}

uint8_t LogicCounters(LadderPos* position, uint8_t rung) {
  uint16_t op;
  if (!Lad_Token(position, &op)) return 0;
  if (op < 200 || op > 203) {
    Lad_Bad();
    return 0;
  }
  return runCounter(position, rung, op >= 202, op & 1u, false);
}

uint8_t Logic32bCounters(LadderPos* position, uint8_t rung) {
  uint16_t sub;
  if (!Lad_Token(position, &sub)) return 0;
  if (sub > 3) {
    Lad_Bad();
    return 0;
  }
  return runCounter(position, rung, sub >= 2, sub & 1u, true);
}
