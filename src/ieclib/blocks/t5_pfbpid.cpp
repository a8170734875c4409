// PID blocks: configuration blocks that fill the 16-word PID block held in an
// INT array, and run blocks that step the controller's own PID loop
// (fbk_pid) on it once per call, each instance with its own loop number.
#include <cmath>

#include "core/services/timer.h"
#include "ieclib/blocks/t5_pfbctl.h"
#include "ieclib/blocks/t5_pfbctl_int.h"
#include "ladder/lad_pid.h"

uint8_t pid_Instance;

namespace t5pfb {

namespace {

using namespace t5ctl;

// Run-block instance: run state, loop number, the working copy of the 16
// words, and (the independent INT form) the array's first element.
constexpr uint32_t kStop = 0, kLoop = 1, kWork = 2, kArrayIndex = 36;
// Run states: stepping, stopped for good, or not called since the
// application started (the loop's time then starts at the next call).
constexpr uint8_t kRunning = 0, kStopped = 1, kFresh = 2;
constexpr uint16_t kHotRestart = 8;
constexpr uint32_t kIndSize = 72, kRunSize = 34;
constexpr uint8_t kNoLoop = 0xFF;

// The PID block of operands 0 and 1 when it has at least `words` words.
uint8_t* pidArray(uint8_t* db, const uint16_t* op, uint32_t words) {
  uint8_t* p;
  return ArrayOf(db, T5C_INT, op[0], op[1], &p) >= words ? p : nullptr;
}
int16_t word(const uint8_t* a, int w) { return static_cast<int16_t>(Get16(a + 2 * w)); }
void setWord(uint8_t* a, int w, int16_t v) { Put16(a + 2 * w, static_cast<uint16_t>(v)); }

// A REAL truncated into a word; values that do not fit give `outside`.
int16_t truncWord(float v, int16_t outside = 0) {
  if (!std::isfinite(v) || v >= 32768.0f || v <= -32769.0f) return outside;
  return static_cast<int16_t>(v);
}
// Saturating form for measured values.
int16_t clampWord(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<int16_t>(v);
}

bool within(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

uint16_t setFlags(uint8_t* db, const uint16_t* op, int first) {
  uint16_t f = 0;
  if (B(db, op[first])) f |= PID_F_REVERSE;
  if (B(db, op[first + 1])) f |= PID_F_DERIV_PV;
  if (B(db, op[first + 2])) f |= PID_F_NEGATE;
  if (B(db, op[first + 3])) f |= PID_F_DERIV_FINE;
  return f;
}

// Operands of SETPID: the array, SAMPLE, DBHIGH, DBLOW, GAIN, DERIV, INTEG,
// BIAS, OUTHIGH, OUTLOW, SLEW, then four flags (and SCALE in the REAL form).
enum : int { kSample = 2, kDbHigh, kDbLow, kGain, kDeriv, kInteg, kBias, kOutHigh, kOutLow, kSlew, kFlags };

uint32_t setPid(uint8_t* db, const uint16_t* op, bool real) {
  uint8_t* a = pidArray(db, op, PID_W_FLAGS + 1);
  if (!a) return 0;
  int16_t w[PID_W_FLAGS + 1] = {};
  auto in16 = [&](int k, int32_t lo, int32_t hi) -> int16_t {
    const int16_t v = I(db, op[k]);
    return within(v, lo, hi) ? v : 0;
  };
  w[PID_W_SAMPLE] = in16(kSample, 0, 32767);
  w[PID_W_DB_HIGH] = in16(kDbHigh, 0, 32000);
  w[PID_W_DB_LOW] = in16(kDbLow, 0, 32000);
  w[PID_W_SLEW] = in16(kSlew, 0, 32000);
  if (!real) {
    w[PID_W_GAIN] = in16(kGain, 0, 327);
    w[PID_W_DERIV] = in16(kDeriv, 0, 327);
    w[PID_W_INTEG] = in16(kInteg, 0, 32);
    w[PID_W_BIAS] = in16(kBias, -32000, 32000);
    w[PID_W_OUT_HIGH] = in16(kOutHigh, -32000, 32000);
    w[PID_W_OUT_LOW] = in16(kOutLow, -32000, 32000);
  } else {
    // Settings times 1000; a product beyond the word stores 0.
    auto milli = [&](int k, float below) -> int16_t {
      const float v = R(db, op[k]);
      return v >= 0.0f && v < below ? truncWord(v * 1000.0f) : 0;
    };
    w[PID_W_GAIN] = milli(kGain, 327.67f);
    w[PID_W_DERIV] = milli(kDeriv, 327.67f);
    w[PID_W_INTEG] = milli(kInteg, 32.767f);
    const float scale = R(db, op[kFlags + 4]);
    auto scaled = [&](int k) -> int16_t {
      const float v = R(db, op[k]);
      return v >= -32000.0f && v <= 32000.0f ? truncWord(v / scale) : 0;
    };
    w[PID_W_BIAS] = scaled(kBias);
    w[PID_W_OUT_HIGH] = scaled(kOutHigh);
    w[PID_W_OUT_LOW] = scaled(kOutLow);
  }
  w[PID_W_FLAGS] = static_cast<int16_t>(setFlags(db, op, kFlags));
  for (int k = 0; k <= PID_W_FLAGS; ++k) setWord(a, k, w[k]);
  return 0;
}

// Run blocks. Operands: the array, SP, PV, MAN, UP, DOWN, then by form.
struct RunForm {
  bool isa, real, tune, keepsArray;
};

uint32_t runPid(uint16_t cmd, uint8_t* db, uint8_t* in, const uint16_t* op, const RunForm& f) {
  const uint32_t size = f.keepsArray ? kIndSize : kRunSize;
  if (cmd == kInitInstance) {
    if (in) {
      in[kStop] = kFresh;
      in[kLoop] = pid_Instance;
      if (pid_Instance != kNoLoop) ++pid_Instance;
    }
    return 0;
  }
  if (cmd == kHotRestart) {
    if (in && in[kStop] == kRunning) in[kStop] = kFresh;
    // A kept instance keeps its loop: instances made later (an on-line
    // change after a hot start in a new process) number past it.
    if (in && in[kLoop] != kNoLoop && in[kLoop] >= pid_Instance) pid_Instance = static_cast<uint8_t>(in[kLoop] + 1);
    return 0;
  }
  if (cmd != kRun) return Describe(cmd, size);
  // Loops past the 64 the controller keeps state for stay idle.
  if (!in || in[kStop] == kStopped || in[kLoop] >= PID_LOOPS) return 0;
  uint8_t* a = pidArray(db, op, PID_WORDS);
  if (!a) return 0;
  enum : int { kSp = 2, kPv, kMan, kUp, kDown, kTune, kStep, kVariant, kRule, kLowSp };
  const int scaleOp = f.tune ? kLowSp + 1 : kDown + 1;
  const float scale = f.real ? R(db, op[scaleOp]) : 1.0f;
  const int outOp = scaleOp + (f.real ? 1 : 0);

  PidLoopRef ref{FPGA_GetFrt(), in[kLoop], 0, 0};
  PidBlock work;
  for (int k = 0; k < PID_WORDS; ++k) work.w[k] = word(a, k);
  if (f.keepsArray) Put32(in + kArrayIndex, op[0]);
  uint16_t flags = static_cast<uint16_t>(work.w[PID_W_FLAGS]);
  flags = static_cast<uint16_t>((f.isa ? flags | PID_F_DEPENDENT : flags & ~PID_F_DEPENDENT) | PID_F_EXECUTED);
  const int16_t pv = f.real ? clampWord(R(db, op[kPv]) / scale) : I(db, op[kPv]);
  work.w[PID_W_PV] = pv;
  setWord(a, PID_W_PV, pv);
  if (!(flags & PID_F_LOCAL)) {
    work.w[PID_W_SP] = f.real ? clampWord(R(db, op[kSp]) / scale) : I(db, op[kSp]);
    flags = static_cast<uint16_t>(flags & ~PID_F_MODE_BITS);
    if (B(db, op[kMan])) flags |= PID_F_MANUAL;
    if (B(db, op[kUp])) flags |= PID_F_RAMP_UP;
    if (B(db, op[kDown])) flags |= PID_F_RAMP_DOWN;
  }
  work.w[PID_W_FLAGS] = static_cast<int16_t>(flags);
  if (f.tune) {
    if (B(db, op[kTune])) ref.flags |= PID_REF_TUNE_REQ;
    if (B(db, op[kLowSp])) ref.flags |= PID_REF_TUNE_2_3;
    ref.options = static_cast<uint8_t>((D(db, op[kRule]) & 3) << 1 | (D(db, op[kVariant]) & 3) << 3 |
                                       (D(db, op[kStep]) & 7) << 5);
  }
  if (in[kStop] == kFresh) {
    // The loop's time starts now: its first step covers one sample time,
    // not the time since the controller started or since the loop's last
    // step in an earlier run (an integral of hours at once).
    PidBlock start = work;
    start.w[PID_W_FLAGS] = static_cast<int16_t>(static_cast<uint16_t>(start.w[PID_W_FLAGS]) | PID_F_INIT);
    PidLoopRef first = ref;
    fbk_pid(&first, &start);
    in[kStop] = kRunning;
  }
  // Only a loop that cannot run stops: a time-proportioned loop answers 1
  // for its output's off (or negated on) state, which is no fault.
  const uint16_t used = static_cast<uint16_t>(work.w[PID_W_FLAGS]);
  const bool proportioning = (used & PID_F_TIME_PROP) && !(used & PID_F_INIT) &&
                             work.w[PID_W_DB_HIGH] >= work.w[PID_W_DB_LOW] &&
                             work.w[PID_W_OUT_HIGH] >= work.w[PID_W_OUT_LOW];
  const int result = fbk_pid(&ref, &work) & 0xFFFF;
  if (result != 0 && !(proportioning && result == 1)) in[kStop] = kStopped;
  if (f.real) SetR(db, op[outOp], static_cast<float>(work.w[PID_W_OUT]) * scale);
  else SetI(db, op[outOp], work.w[PID_W_OUT]);
  if (f.tune) SetB(db, op[outOp + 1], (ref.flags & PID_REF_TUNE_DONE) != 0);
  for (int k = 0; k < PID_WORDS; ++k) {
    setWord(a, k, work.w[k]);
    setWord(in + kWork, k, work.w[k]);
  }
  return 0;
}

}  // namespace

uint32_t SETPID(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  return cmd == kRun ? setPid(db, op, false) : Describe(cmd);
}
uint32_t SETPID_R(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  return cmd == kRun ? setPid(db, op, true) : Describe(cmd);
}

// The array, MANUAL, DONE.
uint32_t SETPIDMAN(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  if (uint8_t* a = pidArray(db, op, PID_W_MANUAL + 1)) {
    setWord(a, PID_W_MANUAL, I(db, op[2]));
    SetB(db, op[3], true);
  }
  return 0;
}
// The array, MANUAL, FACTOR, DONE.
uint32_t SETPIDMAN_R(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  if (uint8_t* a = pidArray(db, op, PID_W_MANUAL + 1)) {
    setWord(a, PID_W_MANUAL, clampWord(R(db, op[2]) * R(db, op[3])));
    SetB(db, op[4], true);
  }
  return 0;
}
// The array, OUT.
uint32_t GETPIDMAN(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  if (uint8_t* a = pidArray(db, op, PID_W_OUT + 1)) SetI(db, op[2], word(a, PID_W_OUT));
  return 0;
}

#define T5PFB_PID_RUN(name, isa, real, tune, keeps)                                      \
  uint32_t name(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) { \
    return runPid(cmd, db, in, op, RunForm{isa, real, tune, keeps});                     \
  }
T5PFB_PID_RUN(PID_IND, false, false, false, true)
T5PFB_PID_RUN(PID_IND_R, false, true, false, true)
T5PFB_PID_RUN(PID_ISA, true, false, false, false)
T5PFB_PID_RUN(PID_ISA_R, true, true, false, false)
T5PFB_PID_RUN(PID_IND_AUTO, false, false, true, false)
T5PFB_PID_RUN(PID_IND_AUTO_R, false, true, true, false)
T5PFB_PID_RUN(PID_ISA_AUTO, true, false, true, false)
T5PFB_PID_RUN(PID_ISA_AUTO_R, true, true, true, false)
#undef T5PFB_PID_RUN

}  // namespace t5pfb
