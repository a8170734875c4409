// The instance record of the 12-byte timer blocks and the on-delay timer's
// body, shared by the TON handler and by the interpreter, which runs it in
// line for block calls whose instance is a TON.
#pragma once

#include <cstdint>
#include <cstring>

#include "ieclib/stdfb/t5_stfbrt.h"
#include "ieclib/stdlib/t5_vars.h"

namespace t5fb {

// Instance of the 12-byte timers: elapsed (or remaining), last stamp, two flags.
constexpr uint32_t kElapsed = 0, kLast = 4, kFlagA = 8, kFlagB = 9, kTimerSize = 12;

struct Timer {
  uint8_t* in;
  uint32_t now;
  uint32_t elapsed() const { return Field<uint32_t>(in, kElapsed); }
  void setElapsed(uint32_t v) { SetField(in, kElapsed, v); }
  bool hasLast() const { return HasStamp(Field<uint32_t>(in, kLast)); }
  uint32_t last() const { return StampOf(Field<uint32_t>(in, kLast)); }
  void setLast(uint32_t v) { SetField(in, kLast, Kept(v)); }
  bool a() const { return in[kFlagA]; }
  bool b() const { return in[kFlagB]; }
  void setA(bool v) { in[kFlagA] = v; }
  void setB(bool v) { in[kFlagB] = v; }
  // elapsed += time since the last stamp; last = now.
  void accumulate() {
    setElapsed(elapsed() + t5lib::Elapsed(now, last()));
    setLast(now);
  }
  void clear() { std::memset(in, 0, kTimerSize); }
};

// TON's step on its instance: x the value of IN, pt that of PT, now the
// cycle's time; out(Q, ET) then takes the done flag and the elapsed time.
// The record's fields are read once and each written only where its value
// changes, so that a run of calls keeps them in registers.
template <typename Out>
inline void TonStep(uint8_t* in, uint32_t now, bool x, uint32_t pt, Out out) {
  if (!x) {
    SetField<uint32_t>(in, kElapsed, 0);
    in[kFlagA] = 0;
    in[kFlagB] = 0;
    return out(false, 0u);
  }
  const bool started = in[kFlagA];
  if (in[kFlagB]) {
    if (!started) {
      SetField(in, kLast, Kept(now));
      in[kFlagA] = 1;
    }
    return out(true, Field<uint32_t>(in, kElapsed));
  }
  // Counting: the time since the last stamp, none when it starts now.
  uint32_t et = Field<uint32_t>(in, kElapsed);
  if (started) {
    // A stamp of this day at or before now: no wrap to take into account.
    const uint32_t then = StampOf(Field<uint32_t>(in, kLast));
    et += then <= now && now < t5lib::kDayMs ? now - then : t5lib::Elapsed(now, then);
  }
  SetField(in, kLast, Kept(now));
  if (!started) in[kFlagA] = 1;
  if (et >= pt) {
    SetField(in, kElapsed, pt);
    in[kFlagB] = 1;
    return out(true, pt);
  }
  SetField(in, kElapsed, et);
  return out(false, et);
}

// TON: IN, PT; Q, ET. Flags: started, done. v: the BOOL, TIME and lock
// tables; now: the cycle's time.
inline void TonRun(const t5lib::BoolTimeVars& v, uint32_t now, uint8_t* in, const uint16_t* op) {
  TonStep(in, now, v.B(op[0]), v.T(op[1]), [&](bool q, uint32_t et) {
    v.PutB(op[2], q);
    v.PutT(op[3], et);
  });
}

}  // namespace t5fb
