// Calendar conditions against the clock in system registers 44-50, as ladder
// instructions (both token modes) and as the IEC entry points.
#include <gtest/gtest.h>

#include <string>

#include "ladder/lad_sched.h"
#include "ladder_fixture.h"

namespace {

class Schedules : public LadderTest {
 protected:
  // second, minute, hour, day, month, year, weekday (1 = Sunday).
  static void clock(uint16_t hour, uint16_t minute, uint16_t second = 0, uint16_t day = 15, uint16_t month = 6,
                    uint16_t year = 2024, uint16_t weekday = 4) {
    uint16_t* c = &SysReg(44);
    c[0] = second, c[1] = minute, c[2] = hour, c[3] = day, c[4] = month, c[5] = year, c[6] = weekday;
  }
  // Runs "rung; instruction; OUT R11.0" followed by a marker rung that shows
  // the instruction's operands were stepped over; returns the condition.
  bool eval(const std::string& instruction, bool rung = true, bool mode16 = true) {
    plc_reg[0] = rung ? 3 : 2;  // R0.1: the marker rung
    plc_reg[11] = 0;
    int r = run("LD R0.0; " + instruction + "; OUT R11.0; LD R0.1; OUT R11.1; END", mode16);
    EXPECT_EQ(r, -1) << instruction;
    EXPECT_TRUE(bit(11, 1)) << "operands not stepped over: " << instruction;
    return bit(11, 0);
  }
  static std::string window(int onH, int onM, int offH, int offM) {
    return "OP 370; REF A" + std::to_string(onH) + "; REF A" + std::to_string(onM) + "; REF A" +
           std::to_string(offH) + "; REF A" + std::to_string(offM);
  }
};

TEST_P(Schedules, TimeOfDayWindow) {
  struct {
    int onH, onM, offH, offM, hour, minute, second;
    bool expect;
  } cases[] = {
      {22, 0, 6, 0, 23, 59, 0, true},   {22, 0, 6, 0, 5, 59, 59, true}, {22, 0, 6, 0, 6, 0, 0, false},
      {22, 0, 6, 0, 12, 0, 0, false},   {22, 0, 6, 0, 22, 0, 0, true},  {8, 0, 8, 0, 8, 0, 0, false},
      {8, 0, 8, 0, 20, 0, 0, false},    {8, 30, 17, 0, 8, 29, 59, false}, {8, 30, 17, 0, 8, 30, 0, true},
      {8, 30, 17, 0, 16, 59, 59, true}, {8, 30, 17, 60, 12, 0, 0, false}, {24, 0, 6, 0, 23, 0, 0, false},
      {0, 0, 23, 59, 0, 0, 0, true},
  };
  for (bool mode16 : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.onH << ":" << c.onM << "-" << c.offH << ":" << c.offM << " at "
                                      << c.hour << ":" << c.minute << ":" << c.second << (mode16 ? "" : " 32-bit"));
      clock(static_cast<uint16_t>(c.hour), static_cast<uint16_t>(c.minute), static_cast<uint16_t>(c.second));
      EXPECT_EQ(T5Schedule_TimeOfDay(c.onH, c.onM, c.offH, c.offM), c.expect ? 1 : 0);
      EXPECT_EQ(eval(window(c.onH, c.onM, c.offH, c.offM), true, mode16), c.expect);
      EXPECT_FALSE(eval(window(c.onH, c.onM, c.offH, c.offM), false, mode16));
    }
  }
}

TEST_P(Schedules, TimeOfDayValuesFromRegisters) {
  // Values of 1024 and more name registers: R300 = 22 (escape form in the
  // 16-bit mode: R4100 lies beyond the single-token range).
  clock(23, 10);
  plc_reg[300] = 22;
  plc_reg[4100] = 30;
  for (bool mode16 : {true, false}) {
    EXPECT_TRUE(eval("OP 370; REF R300; REF A0; REF A6; REF R4100", true, mode16));
    plc_reg[300] = 24;  // out of range from the register: false, still stepped over
    EXPECT_FALSE(eval("OP 370; REF R300; REF A0; REF A6; REF R4100", true, mode16));
    plc_reg[300] = 22;
  }
}

TEST_P(Schedules, MasksForWeekdayDayAndMonth) {
  clock(12, 0, 0, 31, 12, 2024, 7);  // Saturday 31 December
  struct {
    std::string instruction;
    bool expect;
  } cases[] = {
      {"OP 372; TOK 0x40", true},         // bit 6: weekday 7
      {"OP 372; TOK 0x3F", false},
      {"OP 372; TOK 0xC0", false},        // 128 and more: never
      {"OP 374; DW 0x40000000", true},    // bit 30: the 31st
      {"OP 374; DW 0xC0000000", false},   // bit 31 set: never
      {"OP 374; DW 0x3FFFFFFF", false},
      {"OP 376; TOK 0x800", true},        // December
      {"OP 376; TOK 0x1800", false},      // above 4,095
      {"OP 373; REF R300", true},         // register masks
      {"OP 375; REF R302", true},
      {"OP 377; REF R304", true},
  };
  plc_reg[300] = 0x41;
  setDword(302, 0x40000001);
  plc_reg[304] = 0xFFF;
  for (const auto& c : cases) {
    EXPECT_EQ(eval(c.instruction), c.expect) << c.instruction;
    EXPECT_FALSE(eval(c.instruction, false)) << c.instruction;
  }
  EXPECT_TRUE(eval("OP 375; REF R302", true, false));  // 32-bit operand form
  plc_reg[304] = 0x1000;
  EXPECT_FALSE(eval("OP 377; REF R304"));

  EXPECT_EQ(T5Schedule_DayOfWeek(0x40), 1);
  EXPECT_EQ(T5Schedule_DayOfWeek(0xC0), 0);
  EXPECT_EQ(T5Schedule_DayOfMonth(0x40000000), 1);
  EXPECT_EQ(T5Schedule_DayOfMonth(0xFFFFFFFFu), 0);
  EXPECT_EQ(T5Schedule_MonthOfYear(0xFFF), 1);
  EXPECT_EQ(T5Schedule_MonthOfYear(0x1000), 0);
  // A clock field of 0 matches no bit.
  clock(12, 0, 0, 0, 0, 2024, 0);
  EXPECT_EQ(T5Schedule_DayOfWeek(0x7F), 0);
  EXPECT_EQ(T5Schedule_DayOfMonth(0x7FFFFFFF), 0);
  EXPECT_EQ(T5Schedule_MonthOfYear(0xFFF), 0);
}

TEST_P(Schedules, YearRange) {
  clock(12, 0, 0, 1, 1, 2024);
  struct {
    uint16_t start, end;
    bool expect;
  } cases[] = {{2000, 2100, true}, {1999, 2100, false}, {2000, 2101, false}, {2024, 2024, true},
               {2025, 2030, false}, {2000, 2023, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "-" << c.end);
    uint32_t range = c.start | static_cast<uint32_t>(c.end) << 16;
    EXPECT_EQ(T5Schedule_Year(&range), c.expect ? 1 : 0);
    EXPECT_EQ(eval("OP 378; TOK " + std::to_string(c.start) + "; TOK " + std::to_string(c.end)), c.expect);
    plc_reg[300] = c.start;
    plc_reg[301] = c.end;
    EXPECT_EQ(eval("OP 379; REF R300"), c.expect);
    EXPECT_EQ(eval("OP 379; REF R300", true, false), c.expect);
    EXPECT_FALSE(eval("OP 379; REF R300", false));
  }
}

}  // namespace

LADDER_BOTH_PATHS(Schedules);
