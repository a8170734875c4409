// Local time in system registers 44-50, UTC in register words 54291-54296, the
// hardware clock, time zone and daylight saving.
#pragma once

#include <cstdint>

struct RtcRecord {
  uint16_t second, minute, hour, day, month, year, weekday;  // weekday 1 = Sunday
};

struct UtcRecord {
  uint16_t second, minute, hour, day, month, year;
};

extern RtcRecord RTCTime;
extern uint32_t LastTickRTC, LastTickUTC;
extern uint8_t dstActive, DstUpdated, RtcUpdated, UtcUpdated, NTP_UserModifiedTime;
extern int16_t timezoneValue;
extern uint8_t timezoneAdvance, timezoneModField;

int DayOfWeek(int year, int month, int day);  // 0 = Sunday
int CheckLeap(int year);
// Week of the year as file names count it: (days before the date in its
// year + weekday of 1 January) / 7 + 1, the first week 1.
int WeekOfYear(int year, int month, int day);
int RtcCheck(const RtcRecord* r);
int UtcCheck(const UtcRecord* r, int leap);

int RTCOpen();
// Closes the clock device; the next read opens and reads it again.
void RTCClose();
int RTCRead(RtcRecord* r);
// Reads the clock into *r with its weekday; 0 (and *r untouched) when the
// clock cannot be read.
int RtcGet(RtcRecord* r);
int RtcSet(const RtcRecord* r);
// Writes the clock again after a register save: a time other than the
// clock's own is a set (RtcSet); the clock's own time goes to the device
// only, so the system time is not stepped back to its last whole second.
// While a set is pending (the registers not yet refreshed from it) the
// clock's own time goes to the device, whatever the registers hold.
int RtcRewrite(const RtcRecord* r);
int RtcTimeSet(uint16_t second, uint16_t minute, uint16_t hour);
int RtcDateSet(uint16_t day, uint16_t month, uint16_t year);

int UtcGet(const UtcRecord* r, uint32_t out[2]);
int UtcSet(uint32_t in[2], UtcRecord* out);
int UtcUpdate(UtcRecord* out);
int SyncUtcWithRtc(const RtcRecord* local, UtcRecord* utc, int offsetMinutes, int dst);
int SyncRtcWithUtc(RtcRecord* local, const UtcRecord* utc, int offsetMinutes, int dst);
void DstUpdate(RtcRecord* r);

// The UTC record in the register file.
UtcRecord* Rtc_UtcWords();
// Remembers the time-zone word and sets the direction flags from its sign.
void Rtc_SetTimezone(int16_t offsetMinutes);
// Start-up: daylight-saving state from word 54290; UTC derived from the clock.
void Rtc_InitDst();
void Rtc_InitUtcFromClock();

// Clock device closed and the clock's update and daylight-saving flags cleared.
void RTC_ResetState();
