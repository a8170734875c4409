// Calendar conditions of the ladder program (opcodes 370, 372-379). Each takes
// the position after the opcode and the rung, advances past the operands and
// returns 1 when the rung is true and the condition holds.
#pragma once

#include <cstdint>

#include "ladder/lad_routine.h"

uint8_t Schedule_TimeOfDay(LadderPos* position, uint8_t rung);
uint8_t Schedule_DayOfWeekImm(LadderPos* position, uint8_t rung);
uint8_t Schedule_DayOfWeekReg(LadderPos* position, uint8_t rung);
uint8_t Schedule_DayOfMonthImm(LadderPos* position, uint8_t rung);
uint8_t Schedule_DayOfMonthReg(LadderPos* position, uint8_t rung);
uint8_t Schedule_MonthOfYearImm(LadderPos* position, uint8_t rung);
uint8_t Schedule_MonthOfYearReg(LadderPos* position, uint8_t rung);
uint8_t Schedule_YearImm(LadderPos* position, uint8_t rung);
uint8_t Schedule_YearReg(LadderPos* position, uint8_t rung);
