// Local clock of the IEC runtime.
#include "iec/target/t5_rtclk.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/platform.h"

namespace {

// Broken-down time and milliseconds of one clock read. Date and time taken from the same Reading
// belong together even when midnight passes between two calls.
struct Reading {
  tm t{};
  uint32_t ms = 0;
};

Reading read(bool local) {
  timeval tv{};
  PLAT_GetTimeOfDay(&tv);
  Reading r;
  time_t s = tv.tv_sec;
  PLAT_NoSlice noSlice;  // the time-zone lock of the conversions
  if (local) {
    // localtime_r need not look at the time-zone setting itself, so tzset picks up a change made
    // while the process runs.
    tzset();
    localtime_r(&s, &r.t);
  } else {
    gmtime_r(&s, &r.t);
  }
  r.ms = static_cast<uint32_t>(tv.tv_usec / 1000);
  return r;
}

// 13:05:09 with 250 ms gives (46800 + 300 + 9) * 1000 + 250 = 47,109,250.
T5TimeStamp timeOf(const Reading& r) {
  return (static_cast<uint32_t>(r.t.tm_hour) * 3600u + static_cast<uint32_t>(r.t.tm_min) * 60u +
          static_cast<uint32_t>(r.t.tm_sec)) * 1000u + r.ms;
}

// tm counts years from 1900 and months from 0, so both are shifted to calendar numbers before
// packing.
T5DateStamp dateOf(const Reading& r) { return T5RtClk_DateOf(r.t.tm_year + 1900, r.t.tm_mon + 1, r.t.tm_mday); }

}  // namespace

T5DateStamp T5RtClk_DateOf(int year, int month, int day) {
  return static_cast<uint32_t>(year) << 16 | static_cast<uint32_t>(month) << 8 | static_cast<uint32_t>(day);
}

T5TimeStamp T5RtClk_GetCurTimeStamp() { return timeOf(read(true)); }

T5DateStamp T5RtClk_GetCurDateStamp() { return dateOf(read(true)); }

void T5RtClk_GetCurDateTimeStamp(int local, T5DateStamp* date, T5TimeStamp* time, uint8_t* flag) {
  Reading r = read(local != 0);
  if (date) *date = dateOf(r);
  if (time) *time = timeOf(r);
  if (flag) *flag = 0;
}

// dst needs 11 bytes for the longest text, a date with a four-digit year and its NUL. The returned
// length leaves the NUL out.
uint8_t T5RtClk_GetString(int kind, char* dst) {
  static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  Reading r = read(true);
  int n;
  if (kind == 1) n = std::sprintf(dst, "%02u:%02u:%02u", unsigned(r.t.tm_hour), unsigned(r.t.tm_min), unsigned(r.t.tm_sec));
  else if (kind == 2) n = std::sprintf(dst, "%s", kDays[r.t.tm_wday % 7]);
  else n = std::sprintf(dst, "%04u/%02u/%02u", unsigned(r.t.tm_year + 1900), unsigned(r.t.tm_mon + 1),
                          unsigned(r.t.tm_mday));
  return static_cast<uint8_t>(n);
}
