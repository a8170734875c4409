// Clock and UTC: the hardware clock is read once and written on every set; in
// between a software copy advances one second per 10,000 counter counts.
#include "core/services/rtc.h"

#include <cstring>
#include <ctime>
#include <unistd.h>

#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "platform/platform.h"

RtcRecord RTCTime;
uint32_t LastTickRTC, LastTickUTC;
uint8_t dstActive, DstUpdated, RtcUpdated, UtcUpdated, NTP_UserModifiedTime;
int16_t timezoneValue;
uint8_t timezoneAdvance, timezoneModField;

namespace {

int g_rtcFd = -1;
bool g_adjusting = false;  // a UTC or daylight-saving adjustment is writing the clock

constexpr uint8_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int monthLength(int month, bool leap) {
  if (month < 1 || month > 12) return 31;
  return month == 2 && leap ? 29 : kMonthDays[month - 1];
}

// Days since 1970-01-01 of a Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (*m <= 2));
}

int64_t toSeconds(int year, int month, int day, int hour, int minute, int second) {
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

void fromSeconds(int64_t s, int* year, int* month, int* day, int* hour, int* minute, int* second) {
  int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
  int64_t rem = s - days * 86400;
  civilFromDays(days, year, month, day);
  *hour = static_cast<int>(rem / 3600);
  *minute = static_cast<int>(rem % 3600 / 60);
  *second = static_cast<int>(rem % 60);
}

// One second forward with carries; February has 29 days when `leap`.
template <typename R>
void addSecond(R* r, bool leap) {
  if (++r->second < 60) return;
  r->second = 0;
  if (++r->minute < 60) return;
  r->minute = 0;
  if (++r->hour < 24) return;
  r->hour = 0;
  if (++r->day <= monthLength(r->month, leap)) return;
  r->day = 1;
  if (++r->month <= 12) return;
  r->month = 1;
  ++r->year;
}

// Local record moved by `minutes` (either sign), calendar carried.
void shiftMinutes(const uint16_t src[6], int minutes, int out[6]) {
  int64_t s = toSeconds(src[5], src[4], src[3], src[2], src[1], src[0]) + int64_t{minutes} * 60;
  fromSeconds(s, &out[5], &out[4], &out[3], &out[2], &out[1], &out[0]);
}

bool writeDevice(const RtcRecord* r) {
  if (g_rtcFd < 0 && !RTCOpen()) return false;
  struct tm t;
  std::memset(&t, 0, sizeof t);
  t.tm_sec = r->second;
  t.tm_min = r->minute;
  t.tm_hour = r->hour;
  t.tm_mday = r->day;
  t.tm_mon = r->month - 1;
  t.tm_year = r->year - 1900;
  return PLAT_RtcSetTime(g_rtcFd, &t) == 0;
}

}  // namespace

int DayOfWeek(int year, int month, int day) {
  static const int t[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 1 || month > 12) return 0;
  if (month < 3) year -= 1;
  int v = (year + year / 4 - year / 100 + year / 400 + t[month - 1] + day) % 7;
  return v < 0 ? v + 7 : v;
}

int CheckLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 1 : 0; }

int WeekOfYear(int year, int month, int day) {
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  if (month < 1 || month > 12) month = 1;
  const int leap = month > 2 && CheckLeap(year) ? 1 : 0;
  return (day + leap + kBefore[month - 1] + DayOfWeek(year, 1, 1)) / 7 + 1;
}

int RtcCheck(const RtcRecord* r) {
  if (!r) return 0;
  if (r->second >= 60 || r->minute >= 60 || r->hour > 23) return 0;
  if (r->month < 1 || r->month > 12) return 0;
  // Gregorian leap years: 1900 has no 29 February, as the weekday and UTC
  // (which are Gregorian) and the clock device know.
  if (r->day < 1 || r->day > monthLength(r->month, CheckLeap(r->year) != 0)) return 0;
  return r->year >= 1 && r->year <= 2099 ? 1 : 0;
}

int UtcCheck(const UtcRecord* r, int leap) {
  if (!r) return 0;
  if (r->second >= 60 || r->minute >= 60 || r->hour > 23) return 0;
  if (r->month < 1 || r->month > 12) return 0;
  if (r->day < 1 || r->day > monthLength(r->month, leap != 0)) return 0;
  return r->year >= 1 && r->year <= 2036 ? 1 : 0;
}

int RTCOpen() {
  int fd = PLAT_RtcOpen();
  if (fd == 0) fd = PLAT_RtcOpen();
  if (fd < 0) return 0;
  g_rtcFd = fd;
  struct tm t;
  if (PLAT_RtcReadTime(fd, &t) != 0) return 1;
  RTCTime.second = static_cast<uint16_t>(t.tm_sec);
  RTCTime.minute = static_cast<uint16_t>(t.tm_min);
  RTCTime.hour = static_cast<uint16_t>(t.tm_hour);
  RTCTime.day = static_cast<uint16_t>(t.tm_mday);
  RTCTime.month = static_cast<uint16_t>(t.tm_mon + 1);
  RTCTime.year = static_cast<uint16_t>(t.tm_year < 96 ? 1996 : t.tm_year + 1900);
  LastTickRTC = FPGA_GetFrt();
  return 1;
}

void RTCClose() {
  if (g_rtcFd >= 0 && !PLAT_IsSimulated()) PLAT_Close(g_rtcFd);
  g_rtcFd = -1;
}

int RTCRead(RtcRecord* r) {
  if (g_rtcFd < 0 && !RTCOpen()) return 0;
  uint32_t t1 = FPGA_GetFrt();
  if (t1 - LastTickRTC >= 10000u) {
    addSecond(&RTCTime, CheckLeap(RTCTime.year) != 0);
    uint32_t t2 = FPGA_GetFrt();
    LastTickRTC += 10000u + (t2 - t1);
  }
  DstUpdate(&RTCTime);
  if (r) *r = RTCTime;
  return 1;
}

int RtcGet(RtcRecord* r) {
  if (!RTCRead(r)) return 0;  // the record keeps what it held
  if (RtcCheck(r)) r->weekday = static_cast<uint16_t>(DayOfWeek(r->year, r->month, r->day) + 1);
  return 1;
}

int RtcSet(const RtcRecord* in) {
  if (!in) return 0;
  RtcRecord r = *in;
  if (!RtcCheck(&r)) return 0;
  r.weekday = static_cast<uint16_t>(DayOfWeek(r.year, r.month, r.day) + 1);
  if (!writeDevice(&r)) return 0;
  RTCTime = r;
  SysReg(SR_STATUS) &= static_cast<uint16_t>(~PLC_ST_CLOCK_DEFAULT);
  if (!g_adjusting) {
    RtcUpdated = 1;
    NTP_UserModifiedTime = 1;
  }
  return 1;
}

namespace {

// RtcSet as part of an adjustment: the clock is written, but neither UTC nor
// the system time is made to follow.
int adjustClock(const RtcRecord* r) {
  bool was = g_adjusting;
  g_adjusting = true;
  int ok = RtcSet(r);
  g_adjusting = was;
  return ok;
}

bool sameTime(const RtcRecord& a, const RtcRecord& b) {
  return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day &&
         a.month == b.month && a.year == b.year;
}

}  // namespace

int RtcRewrite(const RtcRecord* r) {
  // A set the scan has not yet read into the clock registers leaves them
  // behind the clock: its own time is written, and the set stays pending.
  if (RtcUpdated) return adjustClock(&RTCTime);
  if (!r || !sameTime(*r, RTCTime)) return RtcSet(r);
  return adjustClock(r);
}

int RtcTimeSet(uint16_t second, uint16_t minute, uint16_t hour) {
  RtcRecord r;
  if (!RTCRead(&r)) return 0;
  r.second = second;
  r.minute = minute;
  r.hour = hour;
  return RtcSet(&r);
}

int RtcDateSet(uint16_t day, uint16_t month, uint16_t year) {
  RtcRecord r;
  if (!RTCRead(&r)) return 0;
  r.day = day;
  r.month = month;
  r.year = year;
  return RtcSet(&r);
}

int UtcGet(const UtcRecord* r, uint32_t out[2]) {
  if (!r || !out) return 0;
  // A time before 1970 (the default clock is 1900) or past what 32 bits of
  // seconds hold has no count: refused rather than wrapped into another year.
  const int64_t s = toSeconds(r->year, r->month, r->day, r->hour, r->minute, r->second);
  if (s < 0 || s > int64_t{UINT32_MAX}) return 0;
  out[0] = static_cast<uint32_t>(s);
  out[1] = 0;
  return 1;
}

int UtcSet(uint32_t in[2], UtcRecord* out) {
  if (!in || !out) return 0;
  in[0] += in[1] / 1000;
  in[1] %= 1000;
  int v[6];
  fromSeconds(in[0], &v[5], &v[4], &v[3], &v[2], &v[1], &v[0]);
  UtcRecord r;
  r.second = static_cast<uint16_t>(v[0]);
  r.minute = static_cast<uint16_t>(v[1]);
  r.hour = static_cast<uint16_t>(v[2]);
  r.day = static_cast<uint16_t>(v[3]);
  r.month = static_cast<uint16_t>(v[4]);
  r.year = static_cast<uint16_t>(v[5]);
  if (!UtcCheck(&r, CheckLeap(r.year))) return 0;
  *out = r;
  UtcUpdated = 1;
  return 1;
}

UtcRecord* Rtc_UtcWords() { return reinterpret_cast<UtcRecord*>(&plc_reg[REGW_UTC]); }

int UtcUpdate(UtcRecord* out) {
  UtcRecord u;
  std::memcpy(&u, &plc_reg[REGW_UTC], sizeof u);
  uint32_t t1 = FPGA_GetFrt();
  if (t1 - LastTickUTC >= 10000u) {
    addSecond(&u, CheckLeap(u.year) != 0);
    std::memcpy(&plc_reg[REGW_UTC], &u, sizeof u);
    uint32_t t2 = FPGA_GetFrt();
    LastTickUTC += 10000u + (t2 - t1);
  }
  if (out) *out = u;
  return 1;
}

int SyncUtcWithRtc(const RtcRecord* local, UtcRecord* utc, int offsetMinutes, int dst) {
  if (!local || !utc) return 0;
  const uint16_t src[6] = {local->second, local->minute, local->hour,
                           local->day,    local->month,  local->year};
  int v[6];
  shiftMinutes(src, -offsetMinutes - (dst ? 60 : 0), v);
  UtcRecord r = {static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]),
                 static_cast<uint16_t>(v[2]), static_cast<uint16_t>(v[3]),
                 static_cast<uint16_t>(v[4]), static_cast<uint16_t>(v[5])};
  std::memcpy(utc, &r, sizeof r);
  LastTickUTC = LastTickRTC;
  return 1;
}

int SyncRtcWithUtc(RtcRecord* local, const UtcRecord* utc, int offsetMinutes, int dst) {
  if (!local || !utc) return 0;
  const uint16_t src[6] = {utc->second, utc->minute, utc->hour, utc->day, utc->month, utc->year};
  int v[6];
  shiftMinutes(src, offsetMinutes + (dst ? 60 : 0), v);
  RtcRecord r;
  r.second = static_cast<uint16_t>(v[0]);
  r.minute = static_cast<uint16_t>(v[1]);
  r.hour = static_cast<uint16_t>(v[2]);
  r.day = static_cast<uint16_t>(v[3]);
  r.month = static_cast<uint16_t>(v[4]);
  r.year = static_cast<uint16_t>(v[5]);
  r.weekday = static_cast<uint16_t>(DayOfWeek(r.year, r.month, r.day) + 1);
  int ok = adjustClock(&r);
  // A time the clock refused (past its last year) is never shown: the local
  // record and the clock's own copy keep the time they had.
  if (!ok) return 0;
  *local = r;
  LastTickRTC = LastTickUTC;
  return 1;
}

void DstUpdate(RtcRecord* r) {
  bool flag = (plc_reg[REGW_DST] & 0xFFu) != 0;
  if (flag == (dstActive != 0)) return;
  DstUpdated = 1;
  // The record itself is the base; the shift writes the clock.
  UtcRecord base = {r->second, r->minute, r->hour, r->day, r->month, r->year};
  uint32_t keepUtcTick = LastTickUTC;
  LastTickUTC = LastTickRTC;
  int ok = SyncRtcWithUtc(r, &base, flag ? 60 : -60, 0);
  LastTickUTC = keepUtcTick;
  DstUpdated = 0;
  // Only an hour really added counts as added: a shift the clock refused is
  // tried again, and clearing the flag then takes no hour away.
  if (ok) dstActive = flag ? 1 : 0;
}

void Rtc_SetTimezone(int16_t offsetMinutes) {
  timezoneValue = offsetMinutes;
  timezoneAdvance = offsetMinutes >= 0 ? 1 : 0;
  timezoneModField = timezoneAdvance;  // the sign again, in the same encoding
}

void Rtc_InitDst() { dstActive = (plc_reg[REGW_DST] & 0xFFu) != 0 ? 1 : 0; }

void Rtc_InitUtcFromClock() {
  RtcRecord local;
  std::memcpy(&local, &SysReg(SR_CLOCK), sizeof local);
  int16_t tz = static_cast<int16_t>(plc_reg[REGW_TIMEZONE]);
  SyncUtcWithRtc(&local, Rtc_UtcWords(), tz, (plc_reg[REGW_DST] & 0xFFu) != 0);
  Rtc_SetTimezone(tz);
}

void RTC_ResetState() {
  RTCClose();
  RtcUpdated = UtcUpdated = NTP_UserModifiedTime = dstActive = DstUpdated = 0;
  timezoneValue = 0;
  timezoneAdvance = timezoneModField = 0;
  g_adjusting = false;
}
