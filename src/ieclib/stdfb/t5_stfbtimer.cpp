// Timer and pulse blocks on the cycle's millisecond clock (TMUSEC on the
// seconds since start). Elapsed time wraps at midnight.
#include <cmath>

#include "ieclib/stdfb/t5_stfbrt.h"
#include "ieclib/stdfb/t5_stfbton.h"
#include "ieclib/stdlib/t5_vars.h"

using namespace t5lib;
using namespace t5fb;

namespace {

uint32_t seconds(uint8_t* db) { return Field<uint32_t>(Status(db), T5ST_SECONDS); }

// Handler frame of a time-based block: describing commands, hot restart
// (last = now), runs.
template <typename Run>
uint32_t timed(uint16_t cmd, uint8_t* db, uint8_t* in, uint32_t id, uint32_t size, uint32_t lastAt, Run run) {
  // A null instance is described even for a run command, so the run bodies can use `in` without
  // checking it.
  if (!in || (cmd != kRun && cmd != kHotRestart)) return Describe(cmd, id, size, false);
  // Only the stamp moves: elapsed time and flags survive the restart, and the time spent stopped
  // is not counted.
  if (cmd == kHotRestart) SetField(in, lastAt, Kept(Now(db)));
  else run(db, in);
  return 0;
}

void ton(uint8_t* db, uint8_t* in, const uint16_t* op) { TonRun(BoolTimeVars(db), Now(db), in, op); }

// TOF: IN, PT; Q, ET. Flags: started, output.
void tof(uint8_t* db, uint8_t* in, const uint16_t* op) {
  const BoolTimeVars v(db);
  Timer t{in, Now(db)};
  // While IN is true Q is held on and the time at 0. The started flag remembers this for the call
  // that sees IN fall.
  if (v.B(op[0])) {
    t.setElapsed(0);
    t.setB(true);
    t.setA(true);
  } else {
    // First call after IN fell: the delay is measured from this call, not from an older stamp.
    // With PT 500 and IN seen false at 10000, Q is still on at 10499 and goes off at 10500.
    if (t.a()) {
      t.setLast(t.now);
      t.setA(false);
    }
    if (t.b()) {
      t.accumulate();
      uint32_t pt = v.T(op[1]);
      if (t.elapsed() >= pt) {
        // A late call can overshoot, so ET is set to exactly PT. It stays there until IN is true
        // again, because with the output flag off nothing accumulates. A PT of 0 drops Q in the
        // first call with IN false.
        t.setElapsed(pt);
        t.setB(false);
      }
    }
  }
  v.PutB(op[2], t.b());
  v.PutT(op[3], t.elapsed());
}

// TP: IN, PT; Q, ET. Flags: armed, output.
void tp(uint8_t* db, uint8_t* in, const uint16_t* op) {
  const BoolTimeVars v(db);
  Timer t{in, Now(db)};
  bool x = v.B(op[0]);
  // The armed flag makes this an edge: a held IN starts one pulse, and further edges during the
  // pulse neither restart nor lengthen it.
  if (x && !t.a()) {
    t.setLast(t.now);
    t.setA(true);
    t.setB(true);
  }
  if (t.b()) {
    t.accumulate();
    uint32_t pt = v.T(op[1]);
    if (t.elapsed() >= pt) {
      t.setB(false);
      t.setElapsed(pt);
    }
  }
  // Rearming needs both the pulse finished and IN false. If IN is still true at the end, ET stays
  // at PT; if IN fell earlier, ET returns to 0 in the same call that ends the pulse.
  if (!t.b() && !x) {
    t.setA(false);
    t.setElapsed(0);
  }
  v.PutB(op[2], t.b());
  v.PutT(op[3], t.elapsed());
}

// The reset variants: IN, PT, R; Q, ET.
template <void (*Body)(uint8_t*, uint8_t*, const uint16_t*)>
void withReset(uint8_t* db, uint8_t* in, const uint16_t* op) {
  if (!B(db, op[2])) {
    // The bodies expect Q and ET at positions 2 and 3, but here R sits at 2, so the operands are
    // closed up around it.
    const uint16_t ops[4] = {op[0], op[1], op[3], op[4]};
    Body(db, in, ops);
    return;
  }
  Timer{in, 0}.clear();
  PutB(db, op[3], false);
  PutT(db, op[4], 0);
}

// TMU and TMUSEC: RUN, R, PT; Q, ET. Flag: done.
template <bool Seconds>
void tmu(uint8_t* db, uint8_t* in, const uint16_t* op) {
  Timer t{in, Seconds ? seconds(db) : Now(db)};
  if (B(db, op[1])) {
    t.clear();
  } else if (B(db, op[0]) && !t.a()) {
    if (!t.hasLast()) t.setLast(t.now);
    // The seconds count runs from start and is subtracted directly; the millisecond clock wraps at
    // midnight and has to go through Elapsed.
    uint32_t dt = Seconds ? t.now - t.last() : Elapsed(t.now, t.last());
    t.setElapsed(t.elapsed() + dt);
    uint32_t pt = Seconds ? static_cast<uint32_t>(D(db, op[2])) : T(db, op[2]);
    if (t.elapsed() >= pt) {
      t.setElapsed(pt);
      // Done latches: later calls skip this branch, and ET stays at the PT reached until R.
      t.setA(true);
    }
  }
  // Stamped in calls without RUN too, so a pause adds nothing: 300 ms of running, a long pause and
  // 200 ms more give 500.
  t.setLast(t.now);
  PutB(db, op[3], t.a());
  if (Seconds) PutD(db, op[4], static_cast<int32_t>(t.elapsed()));
  else PutT(db, op[4], t.elapsed());
}

// TMD: RUN, R, PT; Q, remaining. Flag: done.
void tmd(uint8_t* db, uint8_t* in, const uint16_t* op) {
  Timer t{in, Now(db)};
  if (B(db, op[1])) {
    t.clear();
    // The elapsed field holds the remaining time here. PT is read only under R, so a changed PT
    // counts from the next reset.
    t.setElapsed(T(db, op[2]));
  } else if (B(db, op[0]) && !t.a()) {
    if (!t.hasLast()) t.setLast(t.now);
    uint32_t dt = Elapsed(t.now, t.last()), rem = t.elapsed();
    // Comparing first keeps the unsigned subtraction from wrapping: 120 left and 150 passed gives
    // 0 and done. With nothing loaded, the first RUN call is done at once.
    if (dt < rem) {
      t.setElapsed(rem - dt);
    } else {
      t.setElapsed(0);
      t.setA(true);
    }
  }
  t.setLast(t.now);
  PutB(db, op[3], t.a());
  PutT(db, op[4], t.elapsed());
}

// BLINK (RUN, CYCLE; Q) and BLINKA (RUN, T1, T2; Q). Flags: started, output.
template <bool Asymmetric>
void blink(uint8_t* db, uint8_t* in, const uint16_t* op) {
  Timer t{in, Now(db)};
  const uint16_t q = Asymmetric ? op[3] : op[2];
  if (!B(db, op[0])) {
    t.clear();
  } else {
    if (!t.a()) {
      t.setLast(t.now);
      t.setA(true);
    }
    t.accumulate();
    // T1 is the length of the off phase and T2 of the on phase; BLINK uses half of CYCLE for both,
    // rounded down (1001 gives 500).
    uint32_t limit = Asymmetric ? T(db, t.b() ? op[2] : op[1]) : T(db, op[1]) / 2;
    if (t.elapsed() >= limit) {
      // The overshoot is dropped, and a call toggles at most once. With a limit of 500 and a call
      // every 30 ms, Q changes after 510.
      t.setElapsed(0);
      t.setB(!t.b());
    }
  }
  PutB(db, q, t.b());
}

// PLS: RUN, PERIOD; Q for one call per period.
void pls(uint8_t* db, uint8_t* in, const uint16_t* op) {
  Timer t{in, Now(db)};
  if (!B(db, op[0])) {
    t.clear();
  } else if (t.b()) {
    t.setB(false);  // the stamp stays: this call's time counts in the next
  } else {
    if (!t.a()) {
      t.setLast(t.now);
      t.setA(true);
    }
    t.accumulate();
    // With PERIOD 100 and a call every 10 ms, Q is on at 100, the call at 110 only clears it, and
    // the call at 120 adds 20, so the next pulse still comes at 200. A PERIOD of 0 gives Q in
    // every second call.
    if (t.elapsed() >= T(db, op[1])) {
      t.setElapsed(0);
      t.setB(true);
    }
  }
  PutB(db, op[2], t.b());
}

// SIG_GEN (16 bytes): last, elapsed, counter, output, started.
// RUN, PERIOD, MAXIMUM; Q, COUNTER, ZERO, SINE.
constexpr uint32_t kSgLast = 0, kSgElapsed = 4, kSgCounter = 8, kSgOutput = 12, kSgStarted = 13;
void sigGen(uint8_t* db, uint8_t* in, const uint16_t* op) {
  const uint32_t now = Now(db);
  const int32_t mx = D(db, op[2]);
  int32_t counter = Field<int32_t>(in, kSgCounter);
  if (B(db, op[0])) {
    // Calls without RUN do not refresh the stamp, so it is taken anew at each start; otherwise the
    // idle time would count as elapsed.
    if (!in[kSgStarted]) {
      SetField(in, kSgLast, Kept(now));
      in[kSgStarted] = 1;
    }
    uint32_t elapsed = Field<uint32_t>(in, kSgElapsed) + Elapsed(now, StampOf(Field<uint32_t>(in, kSgLast)));
    SetField(in, kSgLast, Kept(now));
    if (elapsed >= T(db, op[1])) {
      in[kSgOutput] = !in[kSgOutput];
      elapsed = 0;
      // The counter includes MAXIMUM: 3 gives 0, 1, 2, 3, 0. If MAXIMUM drops below the counter,
      // the next step goes to 0. Q toggles at each step, so its full cycle takes two periods.
      counter = counter < mx ? counter + 1 : 0;
    }
    SetField(in, kSgElapsed, elapsed);
  } else {
    in[kSgOutput] = 0;
    in[kSgStarted] = 0;
    SetField(in, kSgElapsed, uint32_t{0});
    counter = 0;
  }
  SetField(in, kSgCounter, counter);
  PutB(db, op[3], in[kSgOutput]);
  PutD(db, op[4], counter);
  PutB(db, op[5], counter == 0);
  // 6.2826 and single precision as the block always had; the sine in double.
  float sine = 0;
  // A MAXIMUM of 0 would divide by zero, so SINE stays 0. With MAXIMUM 4, counters 0 to 4 give
  // about 0, 1, 0, -1, 0.
  if (mx != 0) sine = static_cast<float>(std::sin(static_cast<double>(static_cast<float>(counter) / static_cast<float>(mx) * 6.2826f)));
  PutR(db, op[6], sine);
}

}  // namespace

uint32_t T5stfb_TON(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  // The lambda holds only the operand pointer, and timed calls it before returning.
  return timed(c, db, in, 9, kTimerSize, kLast, [op](uint8_t* d, uint8_t* i) { ton(d, i, op); });
}
uint32_t T5stfb_TOF(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return timed(c, db, in, 10, kTimerSize, kLast, [op](uint8_t* d, uint8_t* i) { tof(d, i, op); });
}
uint32_t T5stfb_TP(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return timed(c, db, in, 11, kTimerSize, kLast, [op](uint8_t* d, uint8_t* i) { tp(d, i, op); });
}
uint32_t T5stfb_TOFR(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return timed(c, db, in, 23, kTimerSize, kLast, [op](uint8_t* d, uint8_t* i) { withReset<tof>(d, i, op); });
}
uint32_t T5stfb_TPR(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return timed(c, db, in, 24, kTimerSize, kLast, [op](uint8_t* d, uint8_t* i) { withReset<tp>(d, i, op); });
}
uint32_t T5stfb_TMU(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return timed(c, db, in, 36, kTimerSize, kLast, [op](uint8_t* d, uint8_t* i) { tmu<false>(d, i, op); });
}
uint32_t T5stfb_TMD(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return timed(c, db, in, 37, kTimerSize, kLast, [op](uint8_t* d, uint8_t* i) { tmd(d, i, op); });
}
uint32_t T5stfb_TMUSEC(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  // The stamp of this block is in seconds; the restart in timed would store milliseconds in it. A
  // null instance still goes on to timed to be described.
  if (c == kHotRestart && in) {
    SetField(in, kLast, Kept(seconds(db)));
    return 0;
  }
  return timed(c, db, in, 52, kTimerSize, kLast, [op](uint8_t* d, uint8_t* i) { tmu<true>(d, i, op); });
}
uint32_t T5stfb_BLINK(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return timed(c, db, in, 19, kTimerSize, kLast, [op](uint8_t* d, uint8_t* i) { blink<false>(d, i, op); });
}
uint32_t T5stfb_BLINKA(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return timed(c, db, in, 28, kTimerSize, kLast, [op](uint8_t* d, uint8_t* i) { blink<true>(d, i, op); });
}
uint32_t T5stfb_PLS(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return timed(c, db, in, 25, kTimerSize, kLast, [op](uint8_t* d, uint8_t* i) { pls(d, i, op); });
}
uint32_t T5stfb_SIG_GEN(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  // SIG_GEN has its own record layout, so it passes its own size and stamp offset rather than
  // those of the shared timer record.
  return timed(c, db, in, 1, 16, kSgLast, [op](uint8_t* d, uint8_t* i) { sigGen(d, i, op); });
}
