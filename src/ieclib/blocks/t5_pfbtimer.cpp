// Custom timers: on-delay, off-delay and retentive on-delay timers whose
// preset and elapsed time are integers in a fixed unit, measured on the
// scan's copy of the 100-microsecond counter (system register double word
// 149), so every timer of one cycle sees the same time.
#include <limits>

#include "core/regs/plc_reg.h"
#include "ieclib/blocks/t5_pfbctl.h"
#include "ieclib/blocks/t5_pfbctl_int.h"

namespace t5pfb {

namespace {

using namespace t5ctl;

// Instance (8 bytes): time of the last call plus one (0: never called, or
// not called since a hot restart), and the reference time the units are
// counted from; while the first field is 0, the second holds the time
// already counted towards the next unit instead (0 for a new instance).
constexpr uint32_t kLast = 0, kRef = 4, kTimerSize = 8;
constexpr uint16_t kHotRestart = 8;
constexpr int kScanTicks = 149;  // system register double word of the scan's counter copy

enum Kind { kOn, kOff, kRetentive };

template <bool Wide>
struct Width {
  using Value = int16_t;
  static Value get(uint8_t* db, uint16_t i) { return I(db, i); }
  static void set(uint8_t* db, uint16_t i, Value v) { SetI(db, i, v); }
};
template <>
struct Width<true> {
  using Value = int32_t;
  static Value get(uint8_t* db, uint16_t i) { return D(db, i); }
  static void set(uint8_t* db, uint16_t i, Value v) { SetD(db, i, v); }
};

template <Kind K, uint32_t Unit, bool Wide>
uint32_t timer(uint16_t cmd, uint8_t* db, uint8_t* in, const uint16_t* op) {
  if (cmd == kHotRestart && in) {
    // Kept across a hot restart or an on-line change: the time the
    // application stood still (and a counter that started again from 0 with
    // the process) does not count; the next call re-bases the reference.
    const uint32_t last = Get32(in + kLast);
    if (last != 0) {
      Put32(in + kRef, (last - 1) - Get32(in + kRef));
      Put32(in + kLast, 0);
    }
    return 0;
  }
  if (cmd != kRun) return Describe(cmd, kTimerSize);
  if (!in) return 0;
  using W = Width<Wide>;
  using V = typename W::Value;
  const uint32_t now = SysRegDword(kScanTicks);
  const uint32_t last = Get32(in + kLast);
  uint32_t ref = Get32(in + kRef);
  Put32(in + kLast, now + 1 ? now + 1 : 1);
  // The first call of an instance takes its reference: nothing before it
  // counts (after a hot restart, the part of a unit counted before it).
  if (last == 0) ref = now - ref;
  const uint16_t kIn = op[0];
  const uint16_t kPt = K == kRetentive ? op[2] : op[1];
  const uint16_t kQ = K == kRetentive ? op[3] : op[2];
  const uint16_t kEt = K == kRetentive ? op[4] : op[3];
  const bool input = B(db, kIn);
  bool restart, counting;
  if (K == kRetentive) {
    restart = B(db, op[1]);
    counting = !restart && input;
    if (!restart && !input) {
      // A pause of the retentive timer does not count: the reference moves on
      // with the time of the pause, keeping the fraction already counted.
      if (last != 0) ref += now - (last - 1);
      Put32(in + kRef, ref);
      return 0;
    }
  } else {
    restart = K == kOn ? !input : input;
    counting = !restart;
  }
  if (restart) {
    W::set(db, kEt, 0);
    SetB(db, kQ, K == kOff);
    Put32(in + kRef, now);
    return 0;
  }
  if (counting) {
    const V pt = W::get(db, kPt), et = W::get(db, kEt);
    if (et >= pt) {
      SetB(db, kQ, K != kOff);
      W::set(db, kEt, pt);
    } else {
      SetB(db, kQ, K == kOff);
      // Every whole unit since the reference counts, however long the step
      // between two calls; the count stops at the width's largest value
      // rather than turning negative below the preset.
      const uint32_t span = now - ref;
      const uint32_t n = span / Unit;
      if (n > 0) {
        const int64_t sum = int64_t{et} + n;
        W::set(db, kEt, static_cast<V>(sum > std::numeric_limits<V>::max() ? std::numeric_limits<V>::max() : sum));
        ref = now - span % Unit;
      }
    }
  }
  Put32(in + kRef, ref);
  return 0;
}

}  // namespace

#define T5PFB_TIMER(name, kind, unit, wide) \
  uint32_t name(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) { return timer<kind, unit, wide>(c, db, in, op); }
#define T5PFB_TIMERS(prefix, kind)                                                                         \
  T5PFB_TIMER(prefix##1MS, kind, 10, false) T5PFB_TIMER(prefix##1MS32, kind, 10, true)                     \
  T5PFB_TIMER(prefix##10MS, kind, 100, false) T5PFB_TIMER(prefix##10MS32, kind, 100, true)                 \
  T5PFB_TIMER(prefix##100MS, kind, 1000, false) T5PFB_TIMER(prefix##100MS32, kind, 1000, true)             \
  T5PFB_TIMER(prefix##1S, kind, 10000, false) T5PFB_TIMER(prefix##1S32, kind, 10000, true)
T5PFB_TIMERS(TON, kOn)
T5PFB_TIMERS(TOF, kOff)
T5PFB_TIMERS(TONR, kRetentive)
#undef T5PFB_TIMERS
#undef T5PFB_TIMER

}  // namespace t5pfb
