// Signal-processing blocks: moving averages, hysteresis, limit alarm,
// integrator, differentiator and ramp. REAL arithmetic in single precision
// unless said.
#include <cmath>

#include "ieclib/stdfb/t5_stfbrt.h"
#include "ieclib/stdlib/t5_vars.h"

using namespace t5lib;
using namespace t5fb;

namespace {

constexpr uint32_t kWindowMax = 128;

// Moving average over up to 128 samples of type S (float or double): double
// sum, average, samples, next index, window, count.
// RUN, X, N; AVERAGE.
template <typename S>
uint32_t average(uint16_t cmd, uint8_t* db, uint8_t* in, const uint16_t* op, uint32_t id, uint32_t size) {
  constexpr uint32_t kSum = 0, kAvg = 8, kSamples = 8 + sizeof(S);
  constexpr uint32_t kIndex = kSamples + kWindowMax * sizeof(S), kWindow = kIndex + 4, kCount = kIndex + 8;
  static_assert(kCount + 4 <= (sizeof(S) == 4 ? 536u : 1056u), "record size");
  if (!in || (cmd != kRun && cmd != kInitInstance)) return Describe(cmd, id, size, false);
  if (cmd == kInitInstance) {
    SetField(in, kWindow, kWindowMax);
    return 0;
  }
  auto put = [&](S v) {
    if constexpr (sizeof(S) == 4) PutR(db, op[3], v);
    else PutLR(db, op[3], v);
  };
  if (!B(db, op[0])) {
    int32_t n = D(db, op[2]);
    SetField(in, kWindow, static_cast<uint32_t>(n < 0 ? 0 : n > int32_t{kWindowMax} ? kWindowMax : n));
    SetField(in, kSum, 0.0);
    SetField(in, kAvg, S{0});
    SetField(in, kIndex, uint32_t{0});
    SetField(in, kCount, uint32_t{0});
    put(0);
    return 0;
  }
  const uint32_t window = Field<uint32_t>(in, kWindow);
  if (window == 0 || window > kWindowMax) {
    put(0);
    return 0;
  }
  uint32_t index = Field<uint32_t>(in, kIndex) % window, count = Field<uint32_t>(in, kCount);
  double sum = Field<double>(in, kSum);
  if (count >= window) sum -= Field<S>(in, kSamples + index * sizeof(S));
  S x;
  if constexpr (sizeof(S) == 4) x = R(db, op[1]);
  else x = LR(db, op[1]);
  SetField(in, kSamples + index * sizeof(S), x);
  sum += x;
  if (count < window) ++count;
  if (++index >= window) index = 0;
  // A NaN or infinity in the running sum stays there after its sample has
  // left the window (inf - inf is NaN): the sum is then taken again from
  // the samples held, which are at 0 .. count - 1.
  if (!std::isfinite(sum)) {
    sum = 0;
    for (uint32_t k = 0; k < count; ++k) sum += Field<S>(in, kSamples + k * sizeof(S));
  }
  S avg = static_cast<S>(sum / count);
  SetField(in, kSum, sum);
  SetField(in, kAvg, avg);
  SetField(in, kIndex, index);
  SetField(in, kCount, count);
  put(avg);
  return 0;
}

}  // namespace

uint32_t T5stfb_AVERAGE(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return average<float>(cmd, db, in, op, 17, 536);
}
uint32_t T5stfb_AVERAGEL(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return average<double>(cmd, db, in, op, 43, 1056);
}

// XIN1, XIN2, EPS; Q.
uint32_t T5stfb_HYSTER(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun || !in) return Describe(cmd, 16, 1, false);
  // A negative EPS counts by its size: taken as it is, the band would turn
  // Q on and off in every call for an input inside it.
  float x1 = R(db, op[0]), x2 = R(db, op[1]), eps = std::fabs(R(db, op[2]));
  if (!in[0] && x1 > x2 + eps) in[0] = 1;
  else if (in[0] && x1 < x2 - eps) in[0] = 0;
  PutB(db, op[3], in[0]);
  return 0;
}

// HYSTERACC (24 bytes): accumulated deviation (double), held value, last
// stamp, started. X, BAND, TIME FACTOR; Y.
uint32_t T5stfb_HYSTERACC(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  constexpr uint32_t kAcc = 0, kHeld = 8, kLast = 12, kStarted = 16;
  if (cmd != kRun || !in) return Describe(cmd, 54, 24, false);
  const uint32_t now = Now(db);
  const float x = R(db, op[0]), band = R(db, op[1]), factor = R(db, op[2]);
  float held = Field<float>(in, kHeld);
  double acc = Field<double>(in, kAcc);
  if (!in[kStarted]) {
    held = x;
    acc = 0;
    in[kStarted] = 1;
  } else {
    double d = std::fabs(double{x} - double{held});
    // A NaN deviation (a NaN input, or the NaN it left held) is followed as
    // a large change, so the output takes the next number at once.
    if (d > band || std::isnan(d)) {
      held = x;
      acc = 0;
    } else {
      acc += Elapsed(now, Field<uint32_t>(in, kLast)) * d / 1000;
      if (acc > band * factor) {
        held = x;
        acc = 0;
      }
    }
  }
  SetField(in, kAcc, acc);
  SetField(in, kHeld, held);
  SetField(in, kLast, now);
  PutR(db, op[3], held);
  return 0;
}

// H, X, L, EPS; QH, Q, QL.
uint32_t T5stfb_LIM_ALRM(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun || !in) return Describe(cmd, 18, 2, false);
  float h = R(db, op[0]), x = R(db, op[1]), l = R(db, op[2]), eps = R(db, op[3]);
  if (x > h) in[0] = 1;
  else if (x < h - eps) in[0] = 0;
  if (x < l) in[1] = 1;
  else if (x > l + eps) in[1] = 0;
  PutB(db, op[4], in[0]);
  PutB(db, op[5], in[0] || in[1]);
  PutB(db, op[6], in[1]);
  return 0;
}

// INTEGRAL (8 bytes): last stamp, output. RUN, R1, XIN, X0, CYCLE; Q, XOUT.
uint32_t T5stfb_INTEGRAL(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  constexpr uint32_t kLast = 0, kOut = 4;
  if (!in || (cmd != kRun && cmd != kHotRestart)) return Describe(cmd, 20, 8, false);
  const uint32_t now = Now(db);
  if (cmd == kHotRestart || !HasStamp(Field<uint32_t>(in, kLast))) SetField(in, kLast, Kept(now));
  if (cmd == kHotRestart) return 0;
  const bool reset = B(db, op[1]);
  float out = Field<float>(in, kOut);
  if (reset) {
    out = R(db, op[3]);
    SetField(in, kLast, Kept(now));
  } else if (B(db, op[0])) {
    uint32_t dt = Elapsed(now, StampOf(Field<uint32_t>(in, kLast)));
    if (dt > T(db, op[4])) {
      SetField(in, kLast, Kept(now));
      out += static_cast<float>(dt) * R(db, op[2]);
    }
  } else {
    SetField(in, kLast, Kept(now));
  }
  SetField(in, kOut, out);
  PutB(db, op[5], !reset);
  PutR(db, op[6], out);
  return 0;
}

// DERIVATE (20 bytes): last stamp (-1 not started), three last samples,
// output. RUN, XIN, CYCLE; XOUT.
uint32_t T5stfb_DERIVATE(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  constexpr uint32_t kLast = 0, kS1 = 4, kS2 = 8, kS3 = 12, kOut = 16;
  constexpr uint32_t kNotStarted = 0xFFFFFFFFu;
  if (!in || (cmd != kRun && cmd != kHotRestart && cmd != kInitInstance)) return Describe(cmd, 15, 20, false);
  const uint32_t now = Now(db);
  if (cmd == kInitInstance) {
    SetField(in, kLast, kNotStarted);
    return 0;
  }
  if (cmd == kHotRestart) {
    if (Field<uint32_t>(in, kLast) != kNotStarted) SetField(in, kLast, now);
    return 0;
  }
  const float x = R(db, op[1]);
  if (Field<uint32_t>(in, kLast) == kNotStarted) {
    SetField(in, kLast, now);
    SetField(in, kS1, x);
    SetField(in, kS2, x);
    SetField(in, kS3, x);
  }
  if (B(db, op[0])) {
    uint32_t dt = Elapsed(now, Field<uint32_t>(in, kLast));
    if (dt != 0 && dt > T(db, op[2])) {
      float s1 = Field<float>(in, kS1), s2 = Field<float>(in, kS2), s3 = Field<float>(in, kS3);
      SetField(in, kOut, (3 * (x - s3) + s1 - s2) / (10 * static_cast<float>(dt)));
      SetField(in, kS3, s2);
      SetField(in, kS2, s1);
      SetField(in, kS1, x);
      SetField(in, kLast, now);
    }
  }
  PutR(db, op[3], Field<float>(in, kOut));
  return 0;
}

// RAMP (20 bytes): last stamp, output, rise, fall, time base.
// TARGET, RISE, FALL, BASE, RESET; OUT.
uint32_t T5stfb_RAMP(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  constexpr uint32_t kLast = 0, kOut = 4, kRise = 8, kFall = 12, kBase = 16;
  if (cmd != kRun || !in) return Describe(cmd, 27, 20, false);
  const uint32_t now = Now(db);
  const float target = R(db, op[0]);
  float out = Field<float>(in, kOut);
  const uint32_t last = Field<uint32_t>(in, kLast);
  if (B(db, op[4]) || !HasStamp(last)) {
    // The rates and the base are read only here.
    SetField(in, kRise, R(db, op[1]));
    SetField(in, kFall, R(db, op[2]));
    SetField(in, kBase, static_cast<float>(T(db, op[3])));
    out = target;
  } else if (std::isnan(out)) {
    // A NaN target taken at the start compares with nothing: the output
    // takes the next target at once instead of staying NaN.
    out = target;
  } else if (uint32_t dt = Elapsed(now, StampOf(last))) {
    const float rise = Field<float>(in, kRise), fall = Field<float>(in, kFall), base = Field<float>(in, kBase);
    // A base of 0 makes the output jump to the target.
    if (target > out && rise > 0) out = base == 0 ? target : std::fmin(target, out + static_cast<float>(dt) * rise / base);
    else if (target < out && fall > 0) out = base == 0 ? target : std::fmax(target, out - static_cast<float>(dt) * fall / base);
  }
  SetField(in, kOut, out);
  SetField(in, kLast, Kept(now));
  PutR(db, op[5], out);
  return 0;
}
