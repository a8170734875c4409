// Linear interpolation on curves and surfaces held by the program, and
// playback of the signals compiled into the application. Single precision.
#include <algorithm>

#include "ieclib/stdfb/t5_stfbrt.h"
#include "ieclib/stdlib/t5_stf.h"
#include "ieclib/stdlib/t5_vars.h"

using namespace t5lib;
using namespace t5fb;

namespace {

// ERR codes.
constexpr int32_t kNotComputed = -1, kOk = 0, kBadSizes = 1, kXOrder = 2, kYOrder = 3, kXOut = 4, kYOut = 5;

const float* reals(uint8_t* db, uint16_t index, uint32_t n) {
  return reinterpret_cast<const float*>(Array(db, T5C_REAL, index, n));
}
float at(const float* a, uint32_t i) {
  float v;
  std::memcpy(&v, a + i, 4);
  return v;
}
bool increasing(const float* a, uint32_t n) {
  for (uint32_t i = 0; i + 1 < n; ++i)
    if (!(at(a, i + 1) > at(a, i))) return false;
  return true;
}
// First segment i with a[i] <= x <= a[i+1]; n - 1 when none.
uint32_t segment(const float* a, uint32_t n, float x) {
  for (uint32_t i = 0; i + 1 < n; ++i)
    if (at(a, i) <= x && x <= at(a, i + 1)) return i;
  return n - 1;
}

// A stored signal: its point list in the code image.
struct Signal {
  T5CodeImage code;
  uint32_t points = 0;  // offset of the first point
  uint32_t count = 0;
  uint32_t time(uint32_t k) const { return code.d(points + 8 * k); }
  float value(uint32_t k) const {
    uint32_t bits = code.d(points + 8 * k + 4);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  uint32_t duration() const { return count ? time(count - 1) : 0; }
};

// Signal n of the code's signal directory; count 0 when missing or unusable.
Signal findSignal(uint8_t* db, int32_t n) {
  Signal s;
  s.code = Code(db);
  uint32_t dir = s.code.p ? T5VMCode_GetExt(s.code, T5EXT_SIGNALS) : 0;
  if (!dir || n < 1 || static_cast<uint32_t>(n) > s.code.w(dir + 2)) return s;
  uint32_t off = s.code.d(dir + 4u * static_cast<uint32_t>(n));
  uint32_t count = off && s.code.has(off, 4) ? s.code.d(off) : 0;
  if (count < 2 || uint64_t{8} * count > s.code.size || !s.code.has(off + 4, 8 * count)) return s;
  s.points = off + 4;
  s.count = count;
  return s;
}

float valueAt(const Signal& s, uint32_t t) {
  if (s.count == 0) return 0;
  if (s.count == 1 || t <= s.time(0)) return s.value(0);
  uint32_t k = s.count - 1;
  for (uint32_t i = 0; i + 1 < s.count; ++i)
    if (s.time(i + 1) > t) {
      k = i;
      break;
    }
  if (s.time(k) == t) return s.value(k);
  while (k + 1 < s.count && s.time(k) == s.time(k + 1)) ++k;
  if (k == s.count - 1) return s.value(k);
  uint32_t d = s.time(k + 1) - s.time(k);
  if (d == 0) return s.value(k);
  return s.value(k) + static_cast<float>(t - s.time(k)) * (s.value(k + 1) - s.value(k)) / static_cast<float>(d);
}

}  // namespace

float T5stfb_GetSigVal(uint8_t* db, int32_t number, uint32_t t) { return valueAt(findSignal(db, number), t); }

// X, XAXIS[n], YAXIS[m]; Y, OK, ERR.
uint32_t T5stfb_CURVELIN(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd, 44, 0, true);
  const float x = R(db, op[0]);
  const uint32_t n = op[2], m = op[4];
  float y = 0;
  int32_t err = kNotComputed;
  const float* xs = reals(db, op[1], n);
  const float* ys = reals(db, op[3], m);
  if (n < 2 || m != n || !xs || !ys) err = kBadSizes;
  else if (!increasing(xs, n)) err = kXOrder;
  else if (x < at(xs, 0)) {
    y = at(ys, 0);
    err = kXOut;
  } else if (uint32_t i = segment(xs, n, x); i + 1 < n) {
    y = at(ys, i) + (at(ys, i + 1) - at(ys, i)) / (at(xs, i + 1) - at(xs, i)) * (x - at(xs, i));
    err = kOk;
  } else {
    y = at(ys, n - 1);
    err = kYOut;
  }
  PutR(db, op[5], y);
  PutB(db, op[6], err == kOk);
  PutD(db, op[7], err);
  return 0;
}

// X, Y, XAXIS[n], YAXIS[m], ZTABLE[k] (row-major by X); Z, OK, ERR.
uint32_t T5stfb_SURFLIN(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd, 45, 0, true);
  float x = R(db, op[0]), y = R(db, op[1]);
  const uint32_t n = op[3], m = op[5], k = op[7];
  const float* xs = reals(db, op[2], n);
  const float* ys = reals(db, op[4], m);
  const float* zs = reals(db, op[6], k);
  float z = 0;
  int32_t err = kNotComputed;
  if (n < 2 || m < 2 || uint64_t{k} != uint64_t{n} * m || !xs || !ys || !zs) err = kBadSizes;
  else if (!increasing(xs, n)) err = kXOrder;
  else if (!increasing(ys, m)) err = kYOrder;
  else {
    // A NaN lies on no axis: it is outside, taken at the axis's end (as
    // CURVELIN finds no segment for it), never a computed success.
    bool xClamped = !(x >= at(xs, 0) && x <= at(xs, n - 1)), yClamped = !(y >= at(ys, 0) && y <= at(ys, m - 1));
    x = x < at(xs, 0) ? at(xs, 0) : xClamped ? at(xs, n - 1) : x;
    y = y < at(ys, 0) ? at(ys, 0) : yClamped ? at(ys, m - 1) : y;
    err = xClamped ? kXOut : yClamped ? kYOut : kOk;
    uint32_t i = segment(xs, n, x), j = segment(ys, m, y);
    if (i + 1 >= n) i = n - 2;
    if (j + 1 >= m) j = m - 2;
    float fy = (y - at(ys, j)) / (at(ys, j + 1) - at(ys, j));
    float z0 = at(zs, i * m + j) + (at(zs, i * m + j + 1) - at(zs, i * m + j)) * fy;
    float z1 = at(zs, (i + 1) * m + j) + (at(zs, (i + 1) * m + j + 1) - at(zs, (i + 1) * m + j)) * fy;
    z = (z1 - z0) / (at(xs, i + 1) - at(xs, i)) * (x - at(xs, i)) + z0;
  }
  PutR(db, op[8], z);
  PutB(db, op[9], err == kOk);
  PutD(db, op[10], err);
  return 0;
}

// SIGPLAY (32 bytes): signal (offset of its points in the code image),
// value, signal number, position, last stamp, last sampling stamp, duration,
// end. RUN, SIGNAL, RESET, PERIOD; END, VALUE, POSITION.
uint32_t T5stfb_SIGPLAY(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  constexpr uint32_t kSignal = 0, kValue = 4, kNumber = 8, kPosition = 12, kLast = 16, kSample = 20,
                     kDuration = 24, kEnd = 28;
  if (!in || (cmd != kRun && cmd != kHotRestart)) return Describe(cmd, 40, 32, false);
  const uint32_t now = Now(db);
  auto lookup = [&](int32_t number) {
    Signal s = findSignal(db, number);
    SetField(in, kSignal, s.points);
    SetField(in, kDuration, s.duration());
    SetField(in, kNumber, number);
    return s;
  };
  if (cmd == kHotRestart) {
    SetField(in, kLast, Kept(now));
    SetField(in, kSample, uint32_t{0});
    lookup(Field<int32_t>(in, kNumber));
    return 0;
  }
  const bool reset = B(db, op[2]);
  const int32_t number = D(db, op[1]);
  if (!reset && number != Field<int32_t>(in, kNumber)) lookup(number);
  if (!HasStamp(Field<uint32_t>(in, kLast))) SetField(in, kLast, Kept(now));
  if (reset) {
    std::memset(in, 0, 32);
    PutB(db, op[4], false);
    PutR(db, op[5], 0);
    PutT(db, op[6], 0);
    return 0;
  }
  const Signal s = findSignal(db, Field<int32_t>(in, kNumber));
  const uint32_t dt = Elapsed(now, StampOf(Field<uint32_t>(in, kLast)));
  if (B(db, op[0]) && !in[kEnd] && Field<uint32_t>(in, kSignal) && s.count && dt != 0) {
    const uint32_t duration = Field<uint32_t>(in, kDuration);
    // Held at the largest time: a signal near 2^32 ms long would otherwise
    // wrap to its start instead of ending.
    uint32_t position =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{Field<uint32_t>(in, kPosition)} + dt, UINT32_MAX));
    const uint32_t sample = Field<uint32_t>(in, kSample);
    if (position < duration) {
      if (!(HasStamp(sample) && Elapsed(now, StampOf(sample)) < T(db, op[3]))) {
        SetField(in, kValue, valueAt(s, position));
        SetField(in, kSample, Kept(now));
      }
    } else if (!HasStamp(sample)) {
      SetField(in, kValue, valueAt(s, position));
      SetField(in, kSample, Kept(now));
    } else {
      in[kEnd] = 1;
      position = duration;
      SetField(in, kValue, valueAt(s, duration));
    }
    SetField(in, kPosition, position);
  }
  SetField(in, kLast, Kept(now));
  PutB(db, op[4], in[kEnd]);
  PutR(db, op[5], Field<float>(in, kValue));
  PutT(db, op[6], Field<uint32_t>(in, kPosition));
  return 0;
}

// SIGSCALE (signal, t): nothing while the result carries a lock.
uint32_t _STFS_SIGSCALE(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32 | kLockString)) return 1;
  PutR(db, a[0], T5stfb_GetSigVal(db, D(db, a[1]), T(db, a[2])));
  return 1;
}
