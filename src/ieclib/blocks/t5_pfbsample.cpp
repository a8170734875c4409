// Sample blocks of the custom block table.
#include "ieclib/blocks/t5_pfbsample.h"

#include "ieclib/stdfb/t5_stfbrt.h"
#include "ieclib/stdlib/t5_vars.h"

using namespace t5lib;
using namespace t5fb;

namespace t5pfb {

namespace {

// PID instance (16 bytes): stamp, accepted error, integral, limit flag,
// initialised.
constexpr uint32_t kStamp = 0, kError = 4, kIntegral = 8, kLimit = 12, kInit = 13, kPidSize = 16;

// Operands: inputs, then outputs.
enum PidOp : uint32_t {
  // Each name is an index into op, so the order must match the block's operand list: kAuto is 0,
  // kOut is 16, kLow is 22.
  kAuto, kPv, kSp, kManual, kGain, kTi, kTd, kPeriod, kOutMin, kOutMax, kIntEnable, kIntHold,
  kPresetEnable, kPreset, kDeadBand, kFeedForward, kOut, kErrOut, kPOut, kIOut, kDOut, kHigh, kLow,
};

void pidRun(uint8_t* db, uint8_t* in, const uint16_t* op) {
  const uint32_t now = Now(db);
  // The first run after an init or hot restart only sets the stamp: dt then comes out 0 and the
  // step is left for a later call.
  if (!in[kInit]) {
    SetField(in, kStamp, now);
    in[kInit] = 1;
  }
  const uint32_t dt = Elapsed(now, Field<uint32_t>(in, kStamp));
  // Between steps the outputs keep their last values. The dt == 0 test matters when the period is
  // 0, where two calls on the same tick must not step twice.
  if (dt == 0 || dt < T(db, op[kPeriod])) return;
  SetField(in, kStamp, now);
  const float e = R(db, op[kSp]) - R(db, op[kPv]);
  const float previous = Field<float>(in, kError), band = R(db, op[kDeadBand]);
  // The error moves only when it differs from the last accepted one by at least the band: with 5
  // accepted and a band of 2, 6 keeps 5 while 7 is taken.
  float accepted = previous;
  if (band < 0 || e - previous >= band || previous - e >= band) accepted = e;
  SetField(in, kError, accepted);
  PutR(db, op[kErrOut], accepted);
  const float gain = R(db, op[kGain]), ti = R(db, op[kTi]);
  const float d = (e - previous) * R(db, op[kTd]) * gain;
  const float p = accepted * gain;
  const bool automatic = B(db, op[kAuto]);
  float integral = Field<float>(in, kIntegral);
  // A preset wins over hold, limit and manual. Otherwise p, gain included, is integrated over
  // seconds: dt 500, p 4 and ti 2 add 1. The limit flag tested here is still that of the previous
  // step.
  if (B(db, op[kPresetEnable])) integral = R(db, op[kPreset]);
  else if (!B(db, op[kIntHold]) && !in[kLimit] && automatic && ti != 0)
    integral += (static_cast<float>(dt) / 1000) * p / ti;
  SetField(in, kIntegral, integral);
  // Disabling removes the integral from the output only; the stored sum goes on accumulating.
  const float i = B(db, op[kIntEnable]) ? integral : 0;
  float out = (automatic ? p + i + d : R(db, op[kManual])) + R(db, op[kFeedForward]);
  const float mn = R(db, op[kOutMin]), mx = R(db, op[kOutMax]);
  bool high = false, low = false;
  if (out < mn) {
    out = mn;
    low = true;
  } else if (out > mx) {
    out = mx;
    high = true;
  }
  // While limited the integral does not grow.
  in[kLimit] = high || low;
  PutR(db, op[kOut], out);
  PutR(db, op[kPOut], p);
  PutR(db, op[kIOut], i);
  PutR(db, op[kDOut], d);
  PutB(db, op[kHigh], high);
  PutB(db, op[kLow], low);
}

// Counters (8 bytes): value, then the last state of up to four inputs.
constexpr uint32_t kValue = 0, kLastIn = 4, kCounterSize = 8;

struct Edges {
  uint8_t* in;
  uint8_t* db;
  const uint16_t* op;
  // Rising edge of input k (operand k); the state is remembered.
  bool rising(uint32_t k) {
    // The memory byte changes on every call, so each input has to be sampled on each run. The
    // counters therefore read all their edges before choosing a branch.
    bool now = B(db, op[k]), was = in[kLastIn + k];
    in[kLastIn + k] = now;
    return now && !was;
  }
};

uint32_t counterDescribe(uint16_t cmd) { return cmd == kInstanceSize ? kCounterSize : 0; }

}  // namespace

uint32_t PID(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  switch (cmd) {
    case kRun:
      if (in) pidRun(db, in, op);
      return 0;
    case kInstanceSize: return kPidSize;
    case kInitInstance:
    case kHotRestart:
      if (in) {
        // Makes the next run stamp afresh, so time spent stopped is not integrated. The stored
        // error and integral stay.
        in[kInit] = 0;
        SetField(in, kStamp, Now(db));
      }
      return 0;
    case kAcceptsAny: return 1;
    default: return 0;
  }
}

// CU, RESET, PV; done, CV.
uint32_t CTUR(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun || !in) return counterDescribe(cmd);
  Edges e{in, db, op};
  int32_t v = Field<int32_t>(in, kValue), pv = D(db, op[2]);
  // Reset acts on its edge, so holding it does not block later counts; a count edge in the same
  // call is lost.
  bool up = e.rising(0), reset = e.rising(1);
  if (reset) v = 0;
  else if (up && v < pv) ++v;
  SetField(in, kValue, v);
  PutB(db, op[3], v >= pv);
  PutD(db, op[4], v);
  return 0;
}

// CD, LOAD, PV; done, CV.
uint32_t CTDR(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun || !in) return counterDescribe(cmd);
  Edges e{in, db, op};
  int32_t v = Field<int32_t>(in, kValue), pv = D(db, op[2]);
  bool down = e.rising(0), load = e.rising(1);
  // Loading takes pv as it is; zero or a negative value reports done at once.
  if (load) v = pv;
  else if (down && v > 0) --v;
  SetField(in, kValue, v);
  PutB(db, op[3], v <= 0);
  PutD(db, op[4], v);
  return 0;
}

// CU, CD, RESET, LOAD, PV; up done, down done, CV.
uint32_t CTUDR(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun || !in) return counterDescribe(cmd);
  Edges e{in, db, op};
  int32_t v = Field<int32_t>(in, kValue), pv = D(db, op[4]);
  // Priority is reset, load, up, down. With both count edges at v 5, up wins if pv is 9, giving 6,
  // but at pv 5 down applies, giving 4.
  bool up = e.rising(0), down = e.rising(1), reset = e.rising(2), load = e.rising(3);
  if (reset) v = 0;
  else if (load) v = pv;
  else if (up && v < pv) ++v;
  else if (down && v > 0) --v;
  SetField(in, kValue, v);
  PutB(db, op[5], v >= pv);
  PutB(db, op[6], v <= 0);
  PutD(db, op[7], v);
  return 0;
}

}  // namespace t5pfb
