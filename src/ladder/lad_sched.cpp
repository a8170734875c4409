// Calendar conditions. Until they are built, each consumes exactly its
// operands and reports the condition as not met.
#include "ladder/lad_sched.h"

#include "ladder/ladder.h"

namespace {

uint8_t refs(LadderPos* position, int n) {
  PlcRegAddr a;
  for (int k = 0; k < n; ++k)
    if (!Lad_RegRef(position, &a)) return 0;
  return 0;
}

uint8_t tokens(LadderPos* position, uint32_t n) {
  Lad_Skip(position, n);
  return 0;
}

}  // namespace

uint8_t Schedule_TimeOfDay(LadderPos* p, uint8_t) { return refs(p, 4); }
uint8_t Schedule_DayOfWeekImm(LadderPos* p, uint8_t) { return tokens(p, 1); }
uint8_t Schedule_DayOfWeekReg(LadderPos* p, uint8_t) { return refs(p, 1); }
uint8_t Schedule_DayOfMonthImm(LadderPos* p, uint8_t) { return tokens(p, 2); }
uint8_t Schedule_DayOfMonthReg(LadderPos* p, uint8_t) { return refs(p, 1); }
uint8_t Schedule_MonthOfYearImm(LadderPos* p, uint8_t) { return tokens(p, 1); }
uint8_t Schedule_MonthOfYearReg(LadderPos* p, uint8_t) { return refs(p, 1); }
uint8_t Schedule_YearImm(LadderPos* p, uint8_t) { return tokens(p, 2); }
uint8_t Schedule_YearReg(LadderPos* p, uint8_t) { return refs(p, 1); }
