// PID loop: integer step, auto-tuner and the ladder instruction decoder.
#include "ladder/lad_pid.h"

#include <cstring>

#include "ladder/lad_opcodes.h"
#include "ladder/ladder.h"

PidState pid_st[PID_LOOPS];
PidTune pid_at[PID_LOOPS];
// One scratch area serves the loops in turn: fbk_pid fills it during a step and the term functions
// read it, so its values hold within that step only.
PidScratch pid_int;

// Indexed by the rule family and row that auto_tune picks. Columns 0 and 1 scale the gain, column
// 3 over column 2 and the period gives the integral, and 4 over 5 the derivative; the last family
// has 0 for both and yields a proportional loop.
const int32_t rule[3][4][6] = {
    {{10, 17, 1, 20000000, 1, 800},
     {1, 3, 1, 20000000, 1, 800},
     {1, 5, 1, 20000000, 1, 800},
     {10, 85, 1, 20000000, 1, 800}},
    {{10, 22, 1, 12000000, 0, 1},
     {10, 37, 1, 12000000, 0, 1},
     {10, 62, 1, 12000000, 0, 1},
     {1, 10, 1, 12000000, 0, 1}},
    {{1, 2, 1, 0, 0, 1}, {10, 34, 1, 0, 0, 1}, {10, 57, 1, 0, 0, 1}, {10, 95, 1, 0, 0, 1}},
};

namespace {

constexpr uint32_t MIN_STEP = 100;            // 10 ms in FrtTicks
constexpr uint32_t ONOFF_HOLD = 5000;         // 0.5 s between on/off switches
constexpr uint32_t COUNTS_PER_SECOND = 10000;
constexpr int32_t SLEW_PER_COUNT = 320;       // 32,000 counts per slew time, per 100 counts
constexpr int16_t TUNE_BASE_BAND = 25;

int32_t clamp32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int16_t clamp16(int32_t v) {
  if (v > INT16_MAX) return INT16_MAX;
  if (v < INT16_MIN) return INT16_MIN;
  return static_cast<int16_t>(v);
}

int32_t adds(int32_t a, int32_t b) {
  int32_t r;
  adds32_limited(&r, a, b);
  return r;
}
int32_t subs(int32_t a, int32_t b) {
  int32_t r;
  subs32_limited(&r, a, b);
  return r;
}
int32_t muls(int32_t a, int32_t b) {
  int32_t r;
  muls32_limited(&r, a, b);
  return r;
}

// p / 100 as a 32-bit value. A product beyond 32 bits is divided through its
// halves: high x 42,949,672 + high x 95 / 100 + low / 100.
int32_t div100(int64_t p) {
  if (p >= INT32_MIN && p <= INT32_MAX) return static_cast<int32_t>(p) / 100;
  int32_t hi = static_cast<int32_t>(p >> 32);
  uint32_t lo = static_cast<uint32_t>(p);
  // 50 x 2^32 / 100 is exactly 2^31, one more than INT32_MAX, so high halves from 50 up are
  // limited without computing them.
  if (hi > 49) return INT32_MAX;
  if (hi < -51) return INT32_MIN;
  return clamp32(static_cast<int64_t>(hi) * 42949672 + hi * 95 / 100 + lo / 100);
}

int16_t check_deadband(const PidBlock& b, int32_t error) {
  int16_t hi = b.w[PID_W_DB_HIGH], lo = b.w[PID_W_DB_LOW];
  if (error > lo && error < hi) return 0;
  // With limits of -10 and 10 an error of 15 becomes 5, so the result grows from 0 at the band's
  // edge; without the flag it stays 15.
  if (b.w[PID_W_FLAGS] & PID_F_DB_OFFSET) {
    if (error >= hi) error -= hi;
    else if (error <= lo) error -= lo;
  }
  return clamp16(error);
}

int32_t calc_diff_term(const PidBlock& b, PidState& s) {
  int16_t td = b.w[PID_W_DERIV];
  if (td == 0) return 0;
  int16_t x = (b.w[PID_W_FLAGS] & PID_F_DERIV_PV) ? b.w[PID_W_PV] : pid_int.error;
  int32_t d = static_cast<int32_t>(x) - s.lastDiff;
  s.lastDiff = x;
  // td * d cannot overflow: d spans 17 bits and the largest product is 2,147,450,880. The scaled
  // form can, hence muls.
  int32_t num = (b.w[PID_W_FLAGS] & PID_F_DERIV_FINE) ? td * d : muls(d, static_cast<int32_t>(td) * 100);
  // A longer time would turn negative in the signed cast below. elapsed is not 0, as fbk_pid
  // requires at least MIN_STEP.
  if (pid_int.elapsed > INT32_MAX) return clamp32(static_cast<int64_t>(num) / pid_int.elapsed);
  return num / static_cast<int32_t>(pid_int.elapsed);
}

uint16_t integ(const PidBlock& b) { return static_cast<uint16_t>(b.w[PID_W_INTEG]); }
bool dependent(const PidBlock& b) { return (b.w[PID_W_FLAGS] & PID_F_DEPENDENT) != 0; }

int32_t calc_int_term(const PidBlock& b, PidState& s) {
  uint16_t n = integ(b);
  if (n == 0) {
    s.intAcc = 0;
    s.intRem = 0;
    return 0;
  }
  // Halving n pairs with the division by 500 below and keeps the product within 32 bits. An odd n
  // above 1 acts as the even number beneath it, so 5 works as 4.
  int32_t a = n >= 2 ? static_cast<int32_t>(pid_int.error) * (n / 2) : pid_int.error;
  int64_t p = static_cast<int64_t>(a) * static_cast<int64_t>(pid_int.elapsed);
  if (dependent(b)) p = mul_int64_by_int16(p, b.w[PID_W_GAIN]);
  // Hundredths that do not fill a unit are kept for the next step: q2 = 250 adds 2 and carries 50.
  // Without this, small errors at short steps would add nothing.
  int32_t q2 = adds(div100(p), s.intRem);
  s.intRem = static_cast<int16_t>(q2 % 100);
  s.intAcc = adds(s.intAcc, q2 / 100);
  // Example for the independent form: error 100 with n = 20 over 10,000 counts (one second) adds
  // 1,000 to the accumulator, which reads as 2.
  return n == 1 ? s.intAcc / 1000 : s.intAcc / 500;
}

// Integral that makes the formula give exactly `out`.
void adjust_int_term(const PidBlock& b, PidState& s, int32_t out) {
  uint16_t n = integ(b);
  s.intRem = 0;
  if (n == 0) {
    s.intAcc = 0;
    return;
  }
  int32_t gain = b.w[PID_W_GAIN], e = pid_int.error;
  int32_t x;
  if (dependent(b)) {
    // This is calc_initial_output solved for the integral: out 600, bias 100, error 10, no
    // derivative and gain 200 give 48,000, and (2,000 + 48,000) / 100 + 100 is 600 again.
    x = subs(muls(subs(out, b.w[PID_W_BIAS]), 100), muls(adds(e, pid_int.diff), gain));
  } else {
    x = subs(subs(subs(out, b.w[PID_W_BIAS]), pid_int.diff), muls(gain, e) / 100);
  }
  s.intAcc = muls(x, n == 1 ? 1000 : 500);
}

// p arrives already multiplied by the gain in the independent form; in the dependent form it is
// the bare error, and the gain is applied to the sum here.
int32_t calc_initial_output(const PidBlock& b, int32_t p) {
  if (dependent(b))
    return adds(adds(muls(adds(pid_int.diff, p), b.w[PID_W_GAIN]), pid_int.integ) / 100, b.w[PID_W_BIAS]);
  return adds(adds(adds(pid_int.diff, p), pid_int.integ), b.w[PID_W_BIAS]);
}

// Returns true when the output was limited.
bool slew_rate_limit(const PidBlock& b, PidState& s, int32_t* out) {
  uint32_t slew = static_cast<uint16_t>(b.w[PID_W_SLEW]);
  uint32_t moved = pid_int.elapsed > INT32_MAX / SLEW_PER_COUNT ? INT32_MAX : pid_int.elapsed * SLEW_PER_COUNT;
  uint32_t total = moved + s.slewRem;  // the remainder is below the unit: no carry out
  // slew must not be 0, as unit is a divisor; the caller tests it. The remainder carries slow
  // rates over: slew 1,000 at 100 counts a step allows 0, 0, 0, then 1.
  uint32_t unit = slew * 100;
  uint32_t allowU = total / unit;
  s.slewRem = total - allowU * unit;
  int64_t allow = allowU;
  int64_t delta = static_cast<int64_t>(*out) - s.lastOut;
  if (delta > allow) *out = clamp32(s.lastOut + allow);
  else if (delta < -allow) *out = clamp32(s.lastOut - allow);
  else return false;
  return true;
}

// Relay test, at most one stage per step: the output is switched between its limits through the
// manual word as the process value crosses the reference by more than the band. Two swings are run
// first to settle, the next is measured, and stage 6 turns its size and period into constants.
// Stage 7 waits for the request to end.
void auto_tune(const PidLoopRef& ref, PidBlock& b, PidTune& t) {
  int16_t* w = b.w;
  int32_t dev = (w[PID_W_FLAGS] & PID_F_REVERSE) ? static_cast<int32_t>(w[PID_W_PV]) - t.reference
                                                 : static_cast<int32_t>(t.reference) - w[PID_W_PV];
  int32_t h = t.band;
  switch (t.stage) {
    case 0:
      t.repeat = 1;
      // 25 shifted left by 0 to 7 gives a band of 25 to 3,200.
      t.band = static_cast<int16_t>(TUNE_BASE_BAND << ((ref.options >> 5) & 7));
      t.reference = (ref.flags & PID_REF_TUNE_2_3) ? static_cast<int16_t>(w[PID_W_SP] * 2 / 3) : w[PID_W_SP];
      t.mode = PID_F_MANUAL;
      t.savedOut = w[PID_W_MANUAL];
      w[PID_W_MANUAL] = w[PID_W_OUT_LOW];
      t.stage = 1;
      break;
    case 1:
      if (dev > h) {
        w[PID_W_MANUAL] = w[PID_W_OUT_HIGH];
        t.stage = 2;
      }
      break;
    case 2:
      if (dev < -h) {
        w[PID_W_MANUAL] = w[PID_W_OUT_LOW];
        if (t.repeat) {
          t.repeat = 0;
          t.stage = 1;
        } else {
          t.stage = 3;
        }
      }
      break;
    case 3:
      t.maxPos = 0;
      if (dev > h) {
        w[PID_W_MANUAL] = w[PID_W_OUT_HIGH];
        t.first = ref.now;
        t.stage = 4;
      }
      break;
    case 4:
      t.maxNeg = 0;
      if (dev > t.maxPos) t.maxPos = clamp16(dev);
      if (dev < -h) {
        w[PID_W_MANUAL] = w[PID_W_OUT_LOW];
        t.stage = 5;
      }
      break;
    case 5:
      if (dev < t.maxNeg) t.maxNeg = clamp16(dev);
      if (dev > h) {
        w[PID_W_MANUAL] = t.savedOut;
        t.second = ref.now;
        t.stage = 6;
      }
      break;
    case 6: {
      int64_t amp = 2 * (static_cast<int64_t>(t.maxPos) - t.maxNeg);
      int64_t period = 2 * static_cast<int64_t>(static_cast<int32_t>(t.second - t.first));
      // No swing or no time measured: start over, which also keeps the divisions below from
      // dividing by 0.
      if (amp <= 0 || period <= 0) {
        t.stage = 0;
        break;
      }
      t.mode = static_cast<uint16_t>(w[PID_W_FLAGS]) & PID_F_MODE_BITS;
      int family = (ref.options >> 1) & 3;
      if (family == 3) family = 2;
      const int32_t* r = rule[family][(ref.options >> 3) & 3];
      // Multiplying first keeps the digits: an output range of 32,000 and amp 2,000 give k =
      // 2,037, and the rule 10/17 then gives gain 1,198, that is 11.98.
      int64_t k = (static_cast<int64_t>(w[PID_W_OUT_HIGH]) - w[PID_W_OUT_LOW]) * 9040 / 71 / amp;
      int64_t gain = k * r[0] / r[1];
      if (gain > INT16_MAX) gain = INT16_MAX;
      w[PID_W_GAIN] = static_cast<int16_t>(gain);
      bool indep = !dependent(b);
      int64_t in = r[3] / (period * r[2]);
      // The independent form does not apply the gain to the integral and derivative, so it is
      // worked into the constants.
      if (indep) in = in * gain / 100;
      if (in > 65535) in = 65535;
      if (in < 0) in = 0;
      t.savedInt = static_cast<uint16_t>(in);
      w[PID_W_INTEG] = static_cast<int16_t>(t.savedInt);
      int64_t dt = period * r[4] / r[5];
      if (indep) dt = dt * gain / 100;
      if (w[PID_W_FLAGS] & PID_F_DERIV_FINE) dt *= 100;
      // Capped before the sign change, so the negated value fits 16 bits too.
      if (dt > INT16_MAX) dt = INT16_MAX;
      if (w[PID_W_FLAGS] & PID_F_DERIV_PV) dt = -dt;
      w[PID_W_DERIV] = static_cast<int16_t>(dt);
      t.stage = 7;
      break;
    }
    default:
      break;
  }
  // A zero constant keeps the integral empty during the test; fbk_pid puts the saved one back at
  // the end of the step.
  if (t.stage <= 5) w[PID_W_INTEG] = 0;
}

int tpResult(const PidBlock& b, const PidState& s) {
  if (!(b.w[PID_W_FLAGS] & PID_F_TIME_PROP)) return PID_OK;
  return (b.w[PID_W_FLAGS] & PID_F_NEGATE) ? 1 - s.tpOff : s.tpOff;
}

void timeProportion(const PidBlock& b, PidState& s, uint32_t now, int32_t out) {
  int32_t c = b.w[PID_W_CYCLE], hi = b.w[PID_W_OUT_HIGH], lo = b.w[PID_W_OUT_LOW];
  if (c <= 0) {  // on/off switching with a 0.5 s hold
    if (now - s.cycleStart < ONOFF_HOLD) return;
    uint8_t off = out >= (hi + lo) / 2 ? 0 : 1;
    if (off != s.tpOff) {
      s.tpOff = off;
      s.cycleStart = now;
    }
    return;
  }
  uint32_t cycle = static_cast<uint32_t>(c) * COUNTS_PER_SECOND;
  switch (s.tpState) {
    case 0:
      s.cycleStart = now;
      [[fallthrough]];
    case 1:
      // At the low limit the state stays 0, so the cycle starts anew at the step where the output
      // rises.
      if (out == lo) {
        s.tpOff = 1;
        s.tpState = 0;
      } else {
        s.tpOff = 0;
        s.tpState = 2;
      }
      break;
    case 2: {
      uint32_t t = now - s.cycleStart;
      if (t >= cycle) {
        s.tpState = 0;
        s.tpOff = 0;
      } else if (out == hi) {
        // This branch also covers equal limits, which would make the next test divide by 0.
        s.tpOff = 0;
      } else if (static_cast<int64_t>(t / static_cast<uint32_t>(c)) >
                 (static_cast<int64_t>(out) - lo) * COUNTS_PER_SECOND / (hi - lo)) {
        // Time is compared in ten-thousandths of the cycle: with a 2 s cycle and an output at a
        // quarter of its range, the switch goes off just after 0.5 s. State 3 then holds it off
        // until the cycle ends.
        s.tpOff = 1;
        s.tpState = 3;
      } else {
        s.tpOff = 0;
      }
      break;
    }
    case 3:
      if (now - s.cycleStart >= cycle) {
        s.tpState = 0;
        s.tpOff = 0;
      } else {
        s.tpOff = 1;
      }
      break;
    default:
      s.tpState = 0;
      break;
  }
}

}  // namespace

int adds32_limited(int32_t* result, int32_t a, int32_t b) {
  int64_t v = static_cast<int64_t>(a) + b;
  *result = clamp32(v);
  return *result != v;
}

int subs32_limited(int32_t* result, int32_t a, int32_t b) {
  int64_t v = static_cast<int64_t>(a) - b;
  *result = clamp32(v);
  return *result != v;
}

int muls32_limited(int32_t* result, int32_t a, int32_t b) {
  int64_t v = __MULSQ(a, b);
  *result = clamp32(v);
  return *result != v;
}

int64_t __MULSQ(int32_t a, int32_t b) { return static_cast<int64_t>(a) * b; }

int64_t mul_int64_by_int16(int64_t a, int16_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, static_cast<int64_t>(b), &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}

void PID_Reset() {
  std::memset(pid_st, 0, sizeof pid_st);
  std::memset(pid_at, 0, sizeof pid_at);
  std::memset(&pid_int, 0, sizeof pid_int);
}

// Runs one step when the sample time has passed: the terms, the slew limit, the output limits,
// then the integral is brought into line with what was really put out. ref and block are both read
// and written; what lasts between steps is in pid_st and pid_at.
int fbk_pid(PidLoopRef* ref, PidBlock* block) {
  if (ref->loop >= PID_LOOPS) return PID_BAD_LOOP;
  PidState& s = pid_st[ref->loop];
  PidTune& t = pid_at[ref->loop];
  int16_t* w = block->w;
  uint16_t flags = static_cast<uint16_t>(w[PID_W_FLAGS]);
  bool tp = (flags & PID_F_TIME_PROP) != 0;
  uint32_t now = ref->now;

  if (flags & PID_F_INIT) {
    s.lastTime = now;
    s.cycleStart = now;
    s.tpState = 0;
    s.tpOff = 1;
    return PID_INITIALISED;
  }

  bool tune = (ref->flags & PID_REF_TUNE_REQ) != 0;
  if (!tune) {
    ref->flags &= static_cast<uint8_t>(~PID_REF_TUNE_DONE);
    // Dropping the request resets the tuner, so the next request starts from stage 0.
    t.stage = 0;
  } else if (t.stage == 7) {
    ref->flags |= PID_REF_TUNE_DONE;
  }

  if (w[PID_W_DB_HIGH] < w[PID_W_DB_LOW]) return tp ? 1 : PID_BAD_DEADBAND;
  if (w[PID_W_OUT_HIGH] < w[PID_W_OUT_LOW]) return tp ? 1 : PID_BAD_LIMITS;

  // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFCE to 50 is 100.
  uint32_t elapsed = now - s.lastTime;
  uint32_t sample = static_cast<uint32_t>(static_cast<uint16_t>(w[PID_W_SAMPLE])) * 100u;
  if (elapsed < sample || elapsed < MIN_STEP) return tpResult(*block, s);

  s.lastTime = now;
  pid_int.elapsed = elapsed;
  if (!tune) {
    t.mode = flags & PID_F_MODE_BITS;
  } else {
    t.savedInt = static_cast<uint16_t>(w[PID_W_INTEG]);
    auto_tune(*ref, *block, t);
  }

  int32_t error = (flags & PID_F_REVERSE) ? static_cast<int32_t>(w[PID_W_PV]) - w[PID_W_SP]
                                          : static_cast<int32_t>(w[PID_W_SP]) - w[PID_W_PV];
  pid_int.error = check_deadband(*block, error);
  pid_int.diff = calc_diff_term(*block, s);

  // The mode comes from t.mode, not from flags: during the relay test it is manual although the
  // block may say automatic.
  bool manual = (t.mode & PID_F_MANUAL) != 0;
  int32_t accBefore = s.intAcc;
  int16_t remBefore = s.intRem;
  int32_t out;
  if (!manual) {
    pid_int.integ = calc_int_term(*block, s);
    int32_t p = dependent(*block) ? pid_int.error : muls(pid_int.error, w[PID_W_GAIN]) / 100;
    out = calc_initial_output(*block, p);
  } else {
    pid_int.integ = 0;
    if ((t.mode & PID_F_RAMP_UP) && w[PID_W_MANUAL] < INT16_MAX) ++w[PID_W_MANUAL];
    if ((t.mode & PID_F_RAMP_DOWN) && w[PID_W_MANUAL] > INT16_MIN) --w[PID_W_MANUAL];
    out = w[PID_W_MANUAL];
  }

  if (w[PID_W_SLEW] != 0 && slew_rate_limit(*block, s, &out) && !(flags & PID_F_MANUAL)) {
    out = clamp16(out);
    adjust_int_term(*block, s, out);
  }

  bool clamped = false;
  if (out >= w[PID_W_OUT_HIGH]) {
    out = w[PID_W_OUT_HIGH];
    clamped = true;
  } else if (out <= w[PID_W_OUT_LOW]) {
    out = w[PID_W_OUT_LOW];
    clamped = true;
  }

  if (!manual) {
    if (clamped) {
      // While the output sits on a limit the integral must not go on growing: it either returns to
      // its value from before this step or is recomputed to give the limit itself.
      if (flags & PID_F_INT_HOLD) {
        s.intAcc = accBefore;
        s.intRem = remBefore;
      } else {
        adjust_int_term(*block, s, out);
      }
    }
    // The manual word follows the automatic output, and in manual the integral follows the output,
    // so with an integral in use a change of mode does not make the output jump.
    w[PID_W_MANUAL] = static_cast<int16_t>(out);
  } else {
    adjust_int_term(*block, s, out);
  }
  pid_int.out = out;

  s.lastOut = static_cast<int16_t>(out);
  if (tp) timeProportion(*block, s, now, out);
  if (flags & PID_F_NEGATE) w[PID_W_OUT] = out == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-out);
  else w[PID_W_OUT] = static_cast<int16_t>(out);
  if (tune) w[PID_W_INTEG] = static_cast<int16_t>(t.savedInt);
  return tpResult(*block, s);
}

namespace {

bool tuneForm(uint16_t opcode) {
  return opcode == LOP_PID_TUNE || opcode == LOP_PID_DEP_TUNE || opcode == LOP_PID_PTR_TUNE ||
         opcode == LOP_PID_PTR_DEP_TUNE;
}
bool dependentForm(uint16_t opcode) {
  return opcode == LOP_PID_DEP || opcode == LOP_PID_DEP_TUNE || opcode == LOP_PID_PTR_DEP ||
         opcode == LOP_PID_PTR_DEP_TUNE;
}

}  // namespace

LadderPos IEC_NON_IEC_PidParser(LadderPos position, uint16_t opcode, uint32_t now, uint8_t* rung,
                                int indirect) {
  bool tune = tuneForm(opcode);
  uint16_t loop, options = 0;
  PlcRegAddr blockRef;
  uint32_t spWord, pvWord, outWord, manBit, upBit, downBit, reqBit = 0, doneBit = 0;
  if (!Lad_Token(&position, &loop) || !Lad_RegRef(&position, &blockRef) || !Lad_WordOp(&position, 1, &spWord) ||
      !Lad_WordOp(&position, 1, &pvWord) || !Lad_BitRef(&position, &manBit) || !Lad_BitRef(&position, &upBit) ||
      !Lad_BitRef(&position, &downBit))
    return position;
  if (tune && (!Lad_BitRef(&position, &reqBit) || !Lad_Token(&position, &options))) return position;
  if (!Lad_WordOp(&position, 1, &outWord)) return position;
  if (tune && !Lad_BitRef(&position, &doneBit)) return position;

  // The block: direct, 16 words from the operand; indirect, at the byte offset
  // that the operand's register pair holds. A pointer that leaves the register
  // file is a bad value (the rung is cleared), not a bad program.
  uint32_t word, byte = 0;
  bool inside = true;
  if (indirect) {
    if (!Lad_WordAt(blockRef, 2, &word)) return position;
    inside = Lad_PtrRoom(word, PID_WORDS * 2, &byte);
  } else {
    if (!Lad_WordAt(blockRef, PID_WORDS, &word)) return position;
    byte = word * 2;
  }
  if (!inside || loop >= PID_LOOPS) {
    *rung = 0;
    return position;
  }

  uint8_t* image = PlcRegBytes() + byte;
  PidBlock b;
  // The step works on a copy, joined low byte first, which is written back at the end; with the
  // rung off the block is left as it was.
  for (int k = 0; k < PID_WORDS; ++k)
    b.w[k] = static_cast<int16_t>(image[2 * k] | image[2 * k + 1] << 8);
  if (dependentForm(opcode)) b.w[PID_W_FLAGS] |= PID_F_DEPENDENT;
  else b.w[PID_W_FLAGS] &= static_cast<int16_t>(~PID_F_DEPENDENT);
  if (!*rung) {
    // A loop whose rung is off counts no time: its next step measures from
    // the last scan that saw it off, not from its last step (or, for a loop
    // off since start-up, from the counter's origin).
    pid_st[loop].lastTime = now;
    return position;
  }

  uint16_t flags = static_cast<uint16_t>(b.w[PID_W_FLAGS]) | PID_F_EXECUTED;
  if (SysBit(SB_FIRST_SCAN)) flags |= PID_F_INIT;
  else flags &= static_cast<uint16_t>(~PID_F_INIT);
  b.w[PID_W_PV] = static_cast<int16_t>(plc_reg[pvWord]);
  // Without PID_F_LOCAL the setpoint and mode bits are replaced from the operands; with it the
  // block's own values stand. The process value comes from its operand in both cases.
  if (!(flags & PID_F_LOCAL)) {
    b.w[PID_W_SP] = static_cast<int16_t>(plc_reg[spWord]);
    flags &= static_cast<uint16_t>(~PID_F_MODE_BITS);
    if (Lad_GetBit(manBit)) flags |= PID_F_MANUAL;
    if (Lad_GetBit(upBit)) flags |= PID_F_RAMP_UP;
    if (Lad_GetBit(downBit)) flags |= PID_F_RAMP_DOWN;
  }
  b.w[PID_W_FLAGS] = static_cast<int16_t>(flags);

  PidLoopRef ref{now, loop, 0, 0};
  if (tune) {
    ref.flags = static_cast<uint8_t>((Lad_GetBit(reqBit) ? PID_REF_TUNE_REQ : 0) | (options & 0xFFu));
    // Example: options 0x2300 puts 0x23 here, which auto_tune reads as a band of 50 and rule
    // family 1, row 0.
    ref.options = static_cast<uint8_t>(options >> 8);
  }
  if (fbk_pid(&ref, &b) != PID_OK) *rung = 0;

  // Written even when the sample time has not passed; the block then still holds its last output.
  plc_reg[outWord] = static_cast<uint16_t>(b.w[PID_W_OUT]);
  if (tune) Lad_PutBit(doneBit, (ref.flags & PID_REF_TUNE_DONE) != 0);
  for (int k = 0; k < PID_WORDS; ++k) {
    image[2 * k] = static_cast<uint8_t>(b.w[k]);
    image[2 * k + 1] = static_cast<uint8_t>(static_cast<uint16_t>(b.w[k]) >> 8);
  }
  return position;
}
