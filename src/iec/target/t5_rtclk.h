// Local clock of the IEC runtime: date and time stamps from the system clock.
#pragma once

#include <cstdint>

// (year << 16) | (month 1..12 << 8) | day; 2021-04-12 is 0x07E5040C.
using T5DateStamp = uint32_t;
// Milliseconds since midnight, 0 .. 86,399,999.
using T5TimeStamp = uint32_t;

T5TimeStamp T5RtClk_GetCurTimeStamp();
T5DateStamp T5RtClk_GetCurDateStamp();
// Both stamps from one reading, local time when `local` is not 0, else UTC;
// each output may be null; *flag (optional) is set to 0.
void T5RtClk_GetCurDateTimeStamp(int local, T5DateStamp* date, T5TimeStamp* time, uint8_t* flag);
// Kind 1 "hh:mm:ss", 2 the English day name, other "yyyy/mm/dd"; the length.
uint8_t T5RtClk_GetString(int kind, char* dst);

// The stamps of a broken-down time (tests and the callers above).
T5DateStamp T5RtClk_DateOf(int year, int month, int day);
