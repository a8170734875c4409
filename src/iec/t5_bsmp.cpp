// Boolean sampling trace.
#include "iec/t5_bsmp.h"

#include <cstring>

#include "core/base/bytes.h"
#include "iec/t5_db.h"
#include "iec/target/t5_bytes.h"
#include "iec/target/t5_rtclk.h"

namespace {

// Record fields (table 27).
constexpr uint32_t kPeriod = 0, kStamp = 4, kRemaining = 8, kCountHigh = 12, kCountLow = 16, kDate = 20,
                   kTime = 24, kStartDelay = 28, kStopDelay = 30, kVars = 32, kFlags = 48, kStartTrigger = 50,
                   kStopTrigger = 52, kFill = 54, kLastStart = 56, kLastStop = 57, kSamples = 58;
// The record is a fixed header followed by one byte per sample. T5VMBsmp_Set clears exactly this
// many bytes, so a new field has to lie inside this range.
constexpr uint32_t kRecord = kSamples + T5BSMP_SAMPLES;
constexpr uint32_t kSettingsSize = 32, kDataSize = 922;
constexpr uint32_t kDay = 86400000u;
// Settings words.
constexpr uint32_t kSetFlags = 0, kSetPeriodHigh = 1, kSetPeriodLow = 2, kSetStartTrigger = 3,
                   kSetStopTrigger = 4, kSetStartDelay = 5, kSetStopDelay = 6, kSetCount = 8, kSetVars = 9;
constexpr uint16_t kRunFlags = T5BSMP_SAMPLING | T5BSMP_FILLED | T5BSMP_STARTED;

uint8_t* record(uint8_t* db) { return T5Db_Table(db, T5TB_BSAMPLING); }
uint16_t flags(const uint8_t* r) { return UTIL_GetWord(r + kFlags); }
void setFlags(uint8_t* r, uint16_t f) { UTIL_PutWord(r + kFlags, f); }
uint32_t period(const uint8_t* r) { return UTIL_GetDword(r + kPeriod); }
uint32_t now(uint8_t* db) { return UTIL_GetDword(T5Db_Table(db, T5TB_STATUS) + T5ST_CURTIME); }
// Milliseconds between two times of day, also across midnight: from 86399990 to 10 gives 20. Whole
// days in a longer gap are lost.
uint32_t elapsed(uint32_t from, uint32_t to) { return (to + kDay - from % kDay) % kDay; }

// Value of BOOL variable i (checked against the 8-bit table when configured).
uint8_t boolVar(uint8_t* db, uint16_t i) { return i < T5Db_Alloc(db, T5TB_DATA8) ? T5Db_Table(db, T5TB_DATA8)[i] : 0; }

// Tells only whether the new level fits the wanted direction. The callers first test that the
// value changed, and both tests together make an edge.
bool edge(uint8_t v, const uint8_t* r, uint16_t fallingFlag) {
  return (flags(r) & fallingFlag) ? v == 0 : v != 0;
}

void recordStop(uint8_t* r) {
  T5DateStamp d = 0;
  T5TimeStamp t = 0;
  T5RtClk_GetCurDateTimeStamp(1, &d, &t, nullptr);
  UTIL_PutDword(r + kDate, d);
  UTIL_PutDword(r + kTime, t);
}

void stop(uint8_t* r) {
  setFlags(r, static_cast<uint16_t>(flags(r) & ~T5BSMP_SAMPLING));
  recordStop(r);
}

// STARTED stays set after a stop, so the start trigger and T5VMBsmp_Ctl do not call this again
// until T5VMBsmp_Set clears the record. With a period, stamping the current time puts the first
// sample one full period later.
void begin(uint8_t* db, uint8_t* r) {
  setFlags(r, static_cast<uint16_t>(flags(r) | T5BSMP_SAMPLING | T5BSMP_STARTED));
  if (period(r)) UTIL_PutDword(r + kStamp, now(db));
}

void takeSample(uint8_t* db, uint8_t* r) {
  // The 64-bit total is kept as two dwords and goes on counting after the buffer wraps, so it also
  // includes samples already overwritten.
  uint64_t n = (uint64_t{UTIL_GetDword(r + kCountHigh)} << 32 | UTIL_GetDword(r + kCountLow)) + 1;
  UTIL_PutDword(r + kCountHigh, static_cast<uint32_t>(n >> 32));
  UTIL_PutDword(r + kCountLow, static_cast<uint32_t>(n));
  uint8_t sample = 0;
  for (uint32_t k = 0; k < T5BSMP_VARS; ++k) {
    uint16_t i = UTIL_GetWord(r + kVars + 2 * k);
    // The first zero index ends the list, so the variables must be stored without gaps. Variable k
    // gives bit k: if only the second one is set, the sample is 0x02.
    if (!i) break;
    if (boolVar(db, i)) sample |= static_cast<uint8_t>(1u << k);
  }
  uint16_t fill = UTIL_GetWord(r + kFill);
  if (fill >= T5BSMP_SAMPLES) fill = 0;
  r[kSamples + fill] = sample;
  UTIL_PutWord(r + kFill, ++fill);
}

}  // namespace

int T5VMBsmp_Set(uint8_t* db, uint16_t, const uint16_t* s, uint32_t words) {
  uint8_t* r = record(db);
  // The old configuration and its samples are wiped before the new settings are checked, so a call
  // that returns 1 leaves the recorder empty and disabled. A null block is the plain reset.
  std::memset(r, 0, kRecord);
  if (!s) return 0;
  // The first test guards the read of the count word in the second. The block must hold all
  // announced indexes, even those beyond T5BSMP_VARS that are then dropped.
  if (words < kSetVars || words < kSetVars + s[kSetCount]) return 1;
  uint32_t n = s[kSetCount] < T5BSMP_VARS ? s[kSetCount] : T5BSMP_VARS;
  uint32_t room = T5Db_Alloc(db, T5TB_DATA8);
  // Every index must name a variable of the 8-bit table.
  auto valid = [&](uint16_t i) { return i == 0 || i < room; };
  bool ok = valid(s[kSetStartTrigger]) && valid(s[kSetStopTrigger]);
  for (uint32_t k = 0; k < n; ++k) ok = ok && valid(s[kSetVars + k]);
  if (!ok) return 1;
  // The run state belongs to the recorder, so these bits are masked out of the settings; a STARTED
  // bit let in here would block the start trigger.
  setFlags(r, static_cast<uint16_t>(s[kSetFlags] & ~kRunFlags));
  UTIL_PutDword(r + kPeriod, uint32_t{s[kSetPeriodHigh]} << 16 | s[kSetPeriodLow]);
  UTIL_PutWord(r + kStartTrigger, s[kSetStartTrigger]);
  UTIL_PutWord(r + kStopTrigger, s[kSetStopTrigger]);
  UTIL_PutWord(r + kStartDelay, s[kSetStartDelay]);
  UTIL_PutWord(r + kStopDelay, s[kSetStopDelay]);
  for (uint32_t k = 0; k < n; ++k) UTIL_PutWord(r + kVars + 2 * k, s[kSetVars + k]);
  // Both triggers start from the present values, so a variable already at its trigger level must
  // first leave it and come back before it counts as an edge.
  r[kLastStart] = s[kSetStartTrigger] ? boolVar(db, s[kSetStartTrigger]) : 0;
  r[kLastStop] = s[kSetStopTrigger] ? boolVar(db, s[kSetStopTrigger]) : 0;
  if ((flags(r) & (T5BSMP_ENABLED | T5BSMP_STARTNOW)) == (T5BSMP_ENABLED | T5BSMP_STARTNOW)) begin(db, r);
  return 0;
}

void T5VMBsmp_ResetContent(uint8_t* db, uint16_t id) { T5VMBsmp_Set(db, id, nullptr, 0); }

void T5VMBsmp_Ctl(uint8_t* db, uint16_t, uint16_t on) {
  uint8_t* r = record(db);
  uint16_t f = flags(r);
  if (!(f & T5BSMP_ENABLED)) return;
  if (on && !(f & T5BSMP_STARTED)) begin(db, r);
  else if (!on && (f & T5BSMP_SAMPLING)) stop(r);
}

void T5VMBsmp_Activate(uint8_t* db) {
  uint8_t* r = record(db);
  if (!(flags(r) & T5BSMP_ENABLED)) return;
  const uint32_t t = now(db);
  const bool timed = period(r) != 0;
  // Start trigger.
  uint16_t start = UTIL_GetWord(r + kStartTrigger);
  if (start && !(flags(r) & T5BSMP_STARTED)) {
    uint8_t v = boolVar(db, start);
    if (!(flags(r) & T5BSMP_SAMPLING) && v != r[kLastStart] && edge(v, r, T5BSMP_STARTFALL)) {
      uint32_t delay = UTIL_GetWord(r + kStartDelay);
      if (!delay) {
        begin(db, r);
      } else {
        // This same pass goes on to the countdown below, hence the extra 1 for cycles: a delay of
        // 3 stores 4, leaves 3 now, and sampling begins three passes later. In timed mode the
        // fresh stamp makes the elapsed time 0 in this pass.
        UTIL_PutDword(r + kRemaining, timed ? delay * period(r) : delay + 1);
        if (timed) UTIL_PutDword(r + kStamp, t);
        setFlags(r, static_cast<uint16_t>(flags(r) | T5BSMP_STARTED));
      }
    }
    r[kLastStart] = v;
  }
  // Start delay: counted cycles, or the milliseconds elapsed since the last cycle.
  if (!(flags(r) & T5BSMP_SAMPLING)) {
    uint32_t left = UTIL_GetDword(r + kRemaining);
    if (!left) return;
    if (timed) {
      uint32_t dt = elapsed(UTIL_GetDword(r + kStamp), t);
      UTIL_PutDword(r + kStamp, t);
      left -= dt < left ? dt : left;
    } else {
      --left;
    }
    UTIL_PutDword(r + kRemaining, left);
    if (left) return;
    // Control falls through to sampling. Without a period the first sample is taken in this pass;
    // with one, the stamp was just renewed, so it comes a period later.
    setFlags(r, static_cast<uint16_t>(flags(r) | T5BSMP_SAMPLING));
  }
  // Sampling.
  uint32_t dt = 0;
  if (timed) {
    dt = elapsed(UTIL_GetDword(r + kStamp), t);
    if (dt < period(r)) return;
    // The stamp moves to the current time and not by one period, so lateness is not caught up.
    // With a period of 100 and a cycle of 70 ms, samples fall at 140, 280 and so on.
    UTIL_PutDword(r + kStamp, t);
  } else {
    UTIL_PutDword(r + kStamp, UTIL_GetDword(r + kStamp) + 1);
  }
  takeSample(db, r);
  if (UTIL_GetWord(r + kFill) >= T5BSMP_SAMPLES) {
    setFlags(r, static_cast<uint16_t>(flags(r) | T5BSMP_FILLED));
    if (flags(r) & T5BSMP_STOPFULL) {
      setFlags(r, static_cast<uint16_t>(flags(r) & ~T5BSMP_SAMPLING));
      return;
    }
    // The buffer is used as a ring: the next sample overwrites the oldest one, and FILLED tells
    // that the bytes from the fill position on hold older samples.
    UTIL_PutWord(r + kFill, 0);
  }
  // Stop delay.
  uint32_t left = UTIL_GetDword(r + kRemaining);
  // The start delay has run down to 0 before sampling, so the same field now serves the stop
  // delay. It shrinks only in passes that took a sample: without a period, a delay of 3 gives
  // three more samples.
  if (left) {
    if (timed) left -= dt < left ? dt : left;
    else --left;
    UTIL_PutDword(r + kRemaining, left);
    if (!left) stop(r);
    return;
  }
  // Stop trigger.
  uint16_t stopTrigger = UTIL_GetWord(r + kStopTrigger);
  if (!stopTrigger) return;
  uint8_t v = boolVar(db, stopTrigger);
  // Reached only after a sample was taken, so a pulse of the stop variable that falls between two
  // samples goes unseen.
  if (v != r[kLastStop] && edge(v, r, T5BSMP_STOPFALL)) {
    uint32_t delay = UTIL_GetWord(r + kStopDelay);
    if (!delay) {
      stop(r);
    } else {
      UTIL_PutDword(r + kRemaining, timed ? delay * period(r) : delay);
      if (timed) UTIL_PutDword(r + kStamp, t);
    }
  }
  r[kLastStop] = v;
}

uint32_t T5VMBsmp_GetSettingsSize() { return kSettingsSize; }
uint32_t T5VMBsmp_GetDataSize() { return kDataSize; }

void T5VMBsmp_GetSettings(uint8_t* db, uint16_t, uint8_t* out) {
  const uint8_t* r = record(db);
  // The leading word gives the length of what follows it, without its own two bytes.
  T5_PutBE16(out, kSettingsSize - 2);
  T5_PutBE16(out + 2, flags(r));
  T5_PutBE32(out + 4, period(r));
  T5_PutBE16(out + 8, UTIL_GetWord(r + kStartDelay));
  T5_PutBE16(out + 10, UTIL_GetWord(r + kStopDelay));
  T5_PutBE16(out + 12, UTIL_GetWord(r + kStartTrigger));
  T5_PutBE16(out + 14, UTIL_GetWord(r + kStopTrigger));
  for (uint32_t k = 0; k < T5BSMP_VARS; ++k) T5_PutBE16(out + 16 + 2 * k, UTIL_GetWord(r + kVars + 2 * k));
}

void T5VMBsmp_GetData(uint8_t* db, uint16_t, uint8_t* out) {
  uint8_t* r = record(db);
  if (flags(r) & T5BSMP_SAMPLING) recordStop(r);
  T5_PutBE16(out, kDataSize - 2);
  T5_PutBE32(out + 2, UTIL_GetDword(r + kCountHigh));
  T5_PutBE32(out + 6, UTIL_GetDword(r + kCountLow));
  T5_PutBE16(out + 10, flags(r));
  T5_PutBE16(out + 12, UTIL_GetWord(r + kFill));
  T5_PutBE32(out + 14, UTIL_GetDword(r + kDate));
  T5_PutBE32(out + 18, UTIL_GetDword(r + kTime));
  // The samples go out in buffer order, not in time order; the reader needs the fill position and
  // FILLED to find the oldest.
  std::memcpy(out + 22, r + kSamples, T5BSMP_SAMPLES);
}
