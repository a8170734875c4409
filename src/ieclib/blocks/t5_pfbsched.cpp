// Schedule, sun-position and angle blocks over the ladder engine's back-ends,
// which read the clock registers.
#include "ieclib/blocks/t5_pfbsched.h"

#include "ladder/lad_sched.h"
#include "ladder/lad_sunpos.h"

namespace t5pfb {

// ONHOUR, ONMIN, OFFHOUR, OFFMIN (INT), Q.
uint32_t TIMEOFDAY(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const int32_t onH = I(db, o[0]), onM = I(db, o[1]), offH = I(db, o[2]), offM = I(db, o[3]);
  const bool valid = onH >= 0 && onH < 24 && offH >= 0 && offH < 24 && onM >= 0 && onM < 60 && offM >= 0 &&
                     offM < 60;
  SetB(db, o[4], valid && T5Schedule_TimeOfDay(onH, onM, offH, offM));
  return 0;
}

// MASK (INT), Q.
uint32_t DAYSOFWEEK(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const int32_t mask = I(db, o[0]);
  SetB(db, o[1], mask >= 0 && T5Schedule_DayOfWeek(static_cast<uint32_t>(mask)));
  return 0;
}
uint32_t MONTHSOFYEAR(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const int32_t mask = I(db, o[0]);
  SetB(db, o[1], mask >= 0 && T5Schedule_MonthOfYear(static_cast<uint32_t>(mask)));
  return 0;
}
// MASK (DINT), Q.
uint32_t DAYSOFMONTH(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetB(db, o[1], T5Schedule_DayOfMonth(static_cast<uint32_t>(t5lib::D(db, o[0]))));
  return Answer(c);
}
// YEARS (DINT: start in the low half, end in the high half), Q.
uint32_t STARTENDYEAR(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const uint32_t range = static_cast<uint32_t>(t5lib::D(db, o[0]));
  SetB(db, o[1], T5Schedule_Year(&range));
  return 0;
}

// YEAR, MONTH, DAY, HOUR, MINUTE, SECOND (INT), LATITUDE, LONGITUDE (LREAL);
// AZIMUTH, ZENITH (LREAL) in degrees.
uint32_t SUNPOS(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  SunPosTime t{I(db, o[0]), I(db, o[1]), I(db, o[2]), I(db, o[3]), I(db, o[4]), I(db, o[5])};
  SunPosLocation place{t5lib::LR(db, o[7]), t5lib::LR(db, o[6])};
  SunPosResult r{};
  sunpos(&t, &place, &r);
  SetLR(db, o[8], r.azimuth);
  SetLR(db, o[9], r.zenith);
  return 0;
}

// The turn is taken as 6.2831853 (as the ladder engine does).
constexpr double kTurn = 6.2831853;

uint32_t DEGTORAD(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetR(db, o[1], static_cast<float>(double{t5lib::R(db, o[0])} * kTurn / 360));
  return Answer(c);
}
uint32_t RADTODEG(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetR(db, o[1], static_cast<float>(double{t5lib::R(db, o[0])} * 360 / kTurn));
  return Answer(c);
}

}  // namespace t5pfb
