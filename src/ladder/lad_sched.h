// Calendar conditions: time-of-day window, day of week, day of month, month of
// year and year range against the clock in system registers 44-50. The ladder
// instructions (LOP_SCHED_TIME_OF_DAY, LOP_SCHED_DAY_OF_WEEK_IMM..LOP_SCHED_YEAR_REG)
// and the IEC schedule blocks share the comparison rules; nothing is
// remembered between calls.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

// Ladder: each takes the position after the opcode and the rung, advances past
// the operands whatever the outcome and returns 1 when the rung is true and
// the condition holds, else 0.
uint8_t Schedule_TimeOfDay(LadderPos* position, uint8_t rung);
uint8_t Schedule_DayOfWeekImm(LadderPos* position, uint8_t rung);
uint8_t Schedule_DayOfWeekReg(LadderPos* position, uint8_t rung);
uint8_t Schedule_DayOfMonthImm(LadderPos* position, uint8_t rung);
uint8_t Schedule_DayOfMonthReg(LadderPos* position, uint8_t rung);
uint8_t Schedule_MonthOfYearImm(LadderPos* position, uint8_t rung);
uint8_t Schedule_MonthOfYearReg(LadderPos* position, uint8_t rung);
uint8_t Schedule_YearImm(LadderPos* position, uint8_t rung);
uint8_t Schedule_YearReg(LadderPos* position, uint8_t rung);

// IEC entry points; each returns 1 or 0.
// True from on (inclusive) to off (exclusive), across midnight when off < on;
// seconds are ignored, on = off is never true.
uint8_t T5Schedule_TimeOfDay(uint32_t onHour, uint32_t onMinute, uint32_t offHour, uint32_t offMinute);
// Bit k of the mask stands for weekday k + 1 (1 = Sunday); masks of 128 or more give 0.
uint8_t T5Schedule_DayOfWeek(uint32_t mask);
// Bit k stands for day k + 1; a mask with bit 31 set gives 0.
uint8_t T5Schedule_DayOfMonth(uint32_t mask);
// Bit k stands for month k + 1; masks above 4,095 give 0.
uint8_t T5Schedule_MonthOfYear(uint32_t mask);
// range: a 32-bit value, start year in its low 16 bits, end year in its high
// 16 bits; a start below 2000 or an end above 2100 gives 0.
uint8_t T5Schedule_Year(const uint32_t* range);
