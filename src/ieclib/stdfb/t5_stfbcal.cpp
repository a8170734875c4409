// Calendar blocks (clock reading, an alarm at a date and time, a period in
// days and milliseconds) and the step helpers of textual sequences.
#include "iec/target/t5_rtclk.h"
#include "ieclib/stdfb/t5_stfbrt.h"
#include "ieclib/stdlib/t5_vars.h"

using namespace t5lib;
using namespace t5fb;

// LOCAL; YEAR, MONTH, DAY, HOUR, MINUTE, SECOND, MILLISECOND, TIME OF DAY, DAYLIGHT.
uint32_t T5stfb_DTCURDATETIME(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd, 46, 0, true);
  T5DateStamp d = 0;
  T5TimeStamp t = 0;
  // One call supplies both stamps, so the date and time outputs come from the same reading.
  T5RtClk_GetCurDateTimeStamp(B(db, op[0]) ? 1 : 0, &d, &t, nullptr);
  PutD(db, op[1], static_cast<int32_t>(d >> 16));
  PutD(db, op[2], static_cast<int32_t>((d >> 8) & 0xFF));
  PutD(db, op[3], static_cast<int32_t>(d & 0xFF));
  // The time stamp counts milliseconds of the day: 45296789 splits into 12 h, 34 min, 56 s and 789
  // ms.
  PutD(db, op[4], static_cast<int32_t>(t / 3600000));
  PutD(db, op[5], static_cast<int32_t>(t / 60000 % 60));
  PutD(db, op[6], static_cast<int32_t>(t / 1000 % 60));
  PutD(db, op[7], static_cast<int32_t>(t % 1000));
  PutT(db, op[8], t);
  PutB(db, op[9], false);  // the clock reports no daylight-saving state
  return 0;
}

// DTAT (12 bytes): target date, target time, pulse, done, armed.
// YEAR, MONTH, DAY, TIME OF DAY, RESET; PULSE, DONE.
uint32_t T5stfb_DTAT(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  constexpr uint32_t kDate = 0, kTime = 4, kPulse = 8, kDone = 9, kArmed = 10;
  if (cmd != kRun || !in) return Describe(cmd, 29, 12, false);
  // The target is read only on the first run and while RESET is TRUE; later input changes have no
  // effect until the next RESET. This run does not look at the clock, so the pulse comes on a
  // later run at the earliest.
  if (!in[kArmed] || B(db, op[4])) {
    uint32_t year = static_cast<uint32_t>(D(db, op[0]));
    uint32_t month = static_cast<uint32_t>(D(db, op[1])) & 0xFF, day = static_cast<uint32_t>(D(db, op[2])) & 0xFF;
    // The packing matches the clock's date stamp, so dates compare as plain integers: 2024, 3, 15
    // gives 0x07E8030F. Masking month and day to a byte keeps them out of the neighbouring fields.
    SetField(in, kDate, year * 65536u + month * 256u + day);
    SetField(in, kTime, T(db, op[3]));
    in[kArmed] = 1;
    in[kDone] = in[kPulse] = 0;
  } else if (in[kDone]) {
    // PULSE lasts one run, while DONE holds until RESET.
    in[kPulse] = 0;
  } else {
    T5DateStamp today = 0;
    T5TimeStamp now = 0;
    T5RtClk_GetCurDateTimeStamp(1, &today, &now, nullptr);
    const uint32_t target = Field<uint32_t>(in, kDate);
    // Year 0: every year (month and day compared), month 0 too: every month
    // (day), day 0 too: every day.
    bool dateOk;
    // The mask drops the parts of today that the target leaves open. Target 0x030F (15 March, year
    // 0) is compared with 0x0310 when today is 0x07E80310, and passes.
    if (target >> 16) dateOk = target <= today;
    else if (target & 0xFF00) dateOk = target <= (today & 0xFFFF);
    else if (target & 0xFF) dateOk = target <= (today & 0xFF);
    else dateOk = true;
    if (dateOk && Field<uint32_t>(in, kTime) <= now) in[kDone] = in[kPulse] = 1;
  }
  PutB(db, op[5], in[kPulse]);
  PutB(db, op[6], in[kDone]);
  return 0;
}

// DTEVERY (16 bytes): whole days, milliseconds, last stamp, output.
// RUN, DAYS, TIME; Q.
uint32_t T5stfb_DTEVERY(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  constexpr uint32_t kDays = 0, kMs = 4, kLast = 8, kOut = 12;
  if (!in || (cmd != kRun && cmd != kHotRestart)) return Describe(cmd, 30, 16, false);
  const uint32_t now = Now(db);
  if (cmd == kHotRestart) {
    // Restamping leaves the time across the restart out of the period. An empty stamp stays empty,
    // so a block that was not running still gives its first pulse.
    if (HasStamp(Field<uint32_t>(in, kLast))) SetField(in, kLast, Kept(now));
    return 0;
  }
  if (!B(db, op[0])) {
    // Clearing the stamp too makes the next RUN start over with an immediate pulse.
    std::memset(in, 0, 16);
  } else if (!HasStamp(Field<uint32_t>(in, kLast))) {
    SetField(in, kLast, Kept(now));
    in[kOut] = 1;
  } else if (in[kOut]) {
    // The stamp is left as it is, so the time since the pulse is counted by the next run.
    in[kOut] = 0;
  } else {
    uint32_t days = Field<uint32_t>(in, kDays);
    // Adding up the time between runs, with whole days carried apart, allows periods longer than a
    // day although the stamp is a time of day.
    uint32_t ms = Field<uint32_t>(in, kMs) + Elapsed(now, StampOf(Field<uint32_t>(in, kLast)));
    while (ms > kDayMs) {
      ms -= kDayMs;
      ++days;
    }
    if (days >= static_cast<uint32_t>(D(db, op[1])) && ms >= T(db, op[2])) {
      // Any overshoot is dropped: with DAYS 0 and TIME 1000, a run at 1010 ms fires and the next
      // period counts from there.
      days = ms = 0;
      in[kOut] = 1;
    }
    SetField(in, kDays, days);
    SetField(in, kMs, ms);
    SetField(in, kLast, Kept(now));
  }
  PutB(db, op[3], in[kOut]);
  return 0;
}

namespace {

// Step helper (12 bytes): duration, last stamp, state.
// COMMAND; ACTIVE, DURATION, FIRST, ANY, LAST.
constexpr uint32_t kDuration = 0, kStepLast = 4, kState = 8;
enum StepState : uint8_t { kInactive = 0, kFirst = 1, kActiveStep = 2, kLastCycle = 3 };

// Command 1 activates, 0 deactivates and 2 only repeats the outputs; other values let an active
// step go on without starting an inactive one. Runs at 0, 10 and 20 ms with command 1 give FIRST,
// then ACTIVE with durations 10 and 20; two runs with 0 then give LAST and inactive.
uint32_t step(uint16_t cmd, uint8_t* db, uint8_t* in, const uint16_t* op, uint32_t id, bool initial) {
  if (!in || (cmd != kRun && cmd != kHotRestart && cmd != kInitInstance)) return Describe(cmd, id, 12, false);
  const uint32_t now = Now(db);
  if (cmd == kInitInstance) {
    // The initial step is already in its first cycle before a command arrives, so command 1 on the
    // first run moves it on to ACTIVE.
    if (initial) in[kState] = kFirst;
    return 0;
  }
  if (cmd == kHotRestart) {
    if (HasStamp(Field<uint32_t>(in, kStepLast))) SetField(in, kStepLast, Kept(now));
    return 0;
  }
  const int32_t command = D(db, op[0]);
  uint8_t s = in[kState] <= kLastCycle ? in[kState] : uint8_t{kInactive};
  auto accumulate = [&] {
    uint32_t last = Field<uint32_t>(in, kStepLast);
    if (!HasStamp(last)) return;
    // The 64-bit sum cannot wrap, and the duration stops at kDayMs.
    uint64_t d = uint64_t{Field<uint32_t>(in, kDuration)} + Elapsed(now, StampOf(last));
    SetField(in, kDuration, static_cast<uint32_t>(d > kDayMs ? kDayMs : d));
  };
  auto restart = [&] {
    s = kFirst;
    SetField(in, kDuration, uint32_t{0});
  };
  if (command == 1) {
    if (s == kInactive || s == kLastCycle) restart();
    else {
      s = kActiveStep;
      accumulate();
    }
  } else if (command == 0) {
    // A step deactivated during its first cycle goes straight to inactive, without a LAST cycle.
    // The duration stays readable until the next activation clears it.
    s = s == kActiveStep ? kLastCycle : kInactive;
  } else if (command != 2) {
    if (s == kFirst || s == kActiveStep) {
      s = kActiveStep;
      accumulate();
    } else if (s == kLastCycle) {
      s = kInactive;
    }
  }
  in[kState] = s;
  // Command 2 keeps the old stamp, so the next counting run still includes the time that passed
  // meanwhile.
  if (command != 2) SetField(in, kStepLast, Kept(now));
  PutB(db, op[1], s == kActiveStep);
  PutT(db, op[2], Field<uint32_t>(in, kDuration));
  PutB(db, op[3], s == kFirst);
  PutB(db, op[4], s == kFirst || s == kActiveStep);
  PutB(db, op[5], s == kLastCycle);
  return 0;
}

}  // namespace

uint32_t T5stfb_ISFCSTEP(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return step(cmd, db, in, op, 41, false);
}
uint32_t T5stfb_ISFCINITSTEP(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  return step(cmd, db, in, op, 42, true);
}
