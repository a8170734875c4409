// Calendar conditions of ladder rungs and IEC blocks.
#include "ladder/lad_sched.h"

#include "core/services/rtc.h"
#include "ladder/ladder.h"

namespace {

// Seven weekday bits, so 127 is the largest mask accepted.
constexpr uint32_t DOW_LIMIT = 128;
constexpr uint32_t MONTH_LIMIT = 4096;
constexpr uint32_t DOM_BAD_BIT = 0x80000000u;
constexpr uint32_t YEAR_FIRST = 2000;
constexpr uint32_t YEAR_LAST = 2100;
constexpr uint32_t CONSTANT_LIMIT = 1024;  // operand values below are numbers, not registers

// The clock, all seven words at once.
RtcRecord clockNow() {
  // Reads seven consecutive system registers, so their order must match the field order of
  // RtcRecord.
  const uint16_t* c = &SysReg(SR_CLOCK);
  return RtcRecord{c[0], c[1], c[2], c[3], c[4], c[5], c[6]};
}

// Compares minutes since midnight. For 22:00 to 06:00, on is 1320 and off is 360: 23:30 (1410)
// passes now >= on, while 06:00 (360) fails both tests. An hour or minute out of range gives 0
// before the clock is read.
uint8_t timeWindow(uint32_t onH, uint32_t onM, uint32_t offH, uint32_t offM) {
  if (onH >= 24 || offH >= 24 || onM >= 60 || offM >= 60) return 0;
  RtcRecord r = clockNow();
  uint32_t now = r.hour * 60u + r.minute, on = onH * 60 + onM, off = offH * 60 + offM;
  if (on <= now && now < off) return 1;
  if (off < on) return (now < off || now >= on) ? 1 : 0;
  return 0;
}

// Bit (field - 1) of the mask; a field of 0 matches nothing.
uint8_t maskBit(uint32_t mask, uint16_t field) {
  // The upper bound keeps the shift below 32, since shifting a 32-bit value further is undefined.
  if (field == 0 || field > 32) return 0;
  return (mask >> (field - 1)) & 1u;
}

// Both end years count. Two bounds are enough, because a start later than the end matches no year.
uint8_t yearRange(uint32_t start, uint32_t end) {
  if (start < YEAR_FIRST || end > YEAR_LAST) return 0;
  uint32_t y = clockNow().year;
  return (start <= y && y <= end) ? 1 : 0;
}

// A value operand of the time window: a number below 1024, else the register
// at that bit address.
bool value(LadderPos* position, uint32_t* v) {
  PlcRegAddr a;
  if (!Lad_RegRef(position, &a)) return false;
  // 1023 is still taken as a number; 1024 is the first register address.
  if (a < CONSTANT_LIMIT) {
    *v = a;
    return true;
  }
  uint32_t word;
  if (!Lad_WordAt(a, 1, &word)) return false;
  *v = plc_reg[word];
  return true;
}

}  // namespace

uint8_t T5Schedule_TimeOfDay(uint32_t onHour, uint32_t onMinute, uint32_t offHour, uint32_t offMinute) {
  return timeWindow(onHour, onMinute, offHour, offMinute);
}

// Mask 65 (bits 0 and 6) holds on weekdays 1 and 7.
uint8_t T5Schedule_DayOfWeek(uint32_t mask) {
  return mask < DOW_LIMIT ? maskBit(mask, clockNow().weekday) : 0;
}

// Without the bit 31 test, such a mask would still match on its lower bits.
uint8_t T5Schedule_DayOfMonth(uint32_t mask) {
  return (mask & DOM_BAD_BIT) ? 0 : maskBit(mask, clockNow().day);
}

uint8_t T5Schedule_MonthOfYear(uint32_t mask) {
  return mask < MONTH_LIMIT ? maskBit(mask, clockNow().month) : 0;
}

// 0x07EE07E4 means 2020 to 2030.
uint8_t T5Schedule_Year(const uint32_t* range) { return yearRange(*range & 0xFFFFu, *range >> 16); }

uint8_t Schedule_TimeOfDay(LadderPos* p, uint8_t rung) {
  uint32_t v[4];
  // Operands are decoded before the rung is looked at, here and in the instructions below, so a
  // false rung still moves the position past them.
  for (uint32_t& x : v)
    if (!value(p, &x)) return 0;
  return rung ? timeWindow(v[0], v[1], v[2], v[3]) : 0;
}

uint8_t Schedule_DayOfWeekImm(LadderPos* p, uint8_t rung) {
  uint16_t mask;
  if (!Lad_Token(p, &mask)) return 0;
  return rung ? T5Schedule_DayOfWeek(mask) : 0;
}

uint8_t Schedule_DayOfWeekReg(LadderPos* p, uint8_t rung) {
  uint32_t w;
  if (!Lad_WordOp(p, 1, &w)) return 0;
  return rung ? T5Schedule_DayOfWeek(plc_reg[w]) : 0;
}

uint8_t Schedule_DayOfMonthImm(LadderPos* p, uint8_t rung) {
  uint32_t mask;
  if (!Lad_Dword(p, &mask)) return 0;
  return rung ? T5Schedule_DayOfMonth(mask) : 0;
}

uint8_t Schedule_DayOfMonthReg(LadderPos* p, uint8_t rung) {
  uint32_t w;
  // Two registers, because 31 day bits do not fit in one.
  if (!Lad_WordOp(p, 2, &w)) return 0;
  return rung ? T5Schedule_DayOfMonth(Lad_GetU32(w)) : 0;
}

uint8_t Schedule_MonthOfYearImm(LadderPos* p, uint8_t rung) {
  uint16_t mask;
  if (!Lad_Token(p, &mask)) return 0;
  return rung ? T5Schedule_MonthOfYear(mask) : 0;
}

uint8_t Schedule_MonthOfYearReg(LadderPos* p, uint8_t rung) {
  uint32_t w;
  if (!Lad_WordOp(p, 1, &w)) return 0;
  return rung ? T5Schedule_MonthOfYear(plc_reg[w]) : 0;
}

uint8_t Schedule_YearImm(LadderPos* p, uint8_t rung) {
  uint16_t start, end;
  if (!Lad_Token(p, &start) || !Lad_Token(p, &end)) return 0;
  return rung ? yearRange(start, end) : 0;
}

uint8_t Schedule_YearReg(LadderPos* p, uint8_t rung) {
  uint32_t w;
  // Asking for two words covers the read of w + 1, the end year.
  if (!Lad_WordOp(p, 2, &w)) return 0;
  return rung ? yearRange(plc_reg[w], plc_reg[w + 1]) : 0;
}
