// Date and time helpers of the trend graph's history playback.
#include <algorithm>
#include <cstdint>

#include "core/services/rtc.h"
#include "hmi/objects/graph.h"

namespace {

// Days before each month in a common year; dayNumber adds the leap day itself.
constexpr uint32_t kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool monthOk(int m) { return m >= 1 && m <= 12; }

// Days since 1 January 1970 (1970 to 2099: every year divisible by 4 leaps).
int64_t dayNumber(const TrendDate& d) {
  // The clamp keeps the table index in range, so month 0 counts as January and 13 as December.
  const int m = std::clamp<int>(d.month, 1, 12);
  const int64_t y = d.year;
  // (y - 1969) / 4 counts only leap days of earlier years; the current year's is added from March
  // on. 1 March 1972 gives 730 + 0 + 59 + 0 + 1 = 790.
  return (y - 1970) * 365 + (y - 1969) / 4 + kDaysBefore[m - 1] + (d.day - 1) + (m > 2 && y % 4 == 0 ? 1 : 0);
}

}  // namespace

int TrendDaysOfMonth(int month, int year) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!monthOk(month)) return 31;
  return kDays[month - 1] + (month == 2 && CheckLeap(year) ? 1 : 0);
}

uint32_t Conversion_to_UTC_Time_func(const TrendDate& date, const TrendTime& time) {
  const int64_t s = dayNumber(date) * 86400 + time.hour * 3600 + time.minute * 60 + time.second;
  // Dates before 1970 give 0 instead of wrapping to a huge value.
  return static_cast<uint32_t>(std::clamp<int64_t>(s, 0, UINT32_MAX));
}

int DateDiff(const TrendDate& d1, const TrendTime& t1, const TrendDate& d2, const TrendTime& t2) {
  if (!monthOk(d1.month) || !monthOk(d2.month)) return -1;
  const int64_t days = dayNumber(d2) - dayNumber(d1);
  if (days < 0) return -1;
  return static_cast<int>(days > 0 && t1.hour > t2.hour ? days - 1 : days);
}

int TimeDiff(const TrendDate& d1, const TrendTime& t1, const TrendDate& d2, const TrendTime& t2, TrendTime* out) {
  const bool sameDate = d1.year == d2.year && d1.month == d2.month && d1.day == d2.day;
  const int a = t1.hour * 3600 + t1.minute * 60 + t1.second, b = t2.hour * 3600 + t2.minute * 60 + t2.second;
  // out stays unwritten on this return.
  if (sameDate && b <= a) return -1;
  int s = t2.second - t1.second, m = t2.minute - t1.minute, h = t2.hour - t1.hour;
  if (s < 0) {
    s += 60;
    --m;
  }
  if (m < 0) {
    m += 60;
    --h;
  }
  // Across midnight the hours wrap: 23:30 to 01:10 borrows to -23, then becomes 1, so out is 1:40.
  // Whole days between the dates are not counted.
  if (h < 0) h += 24;
  if (out) *out = TrendTime{static_cast<uint8_t>(h), static_cast<uint8_t>(m), static_cast<uint8_t>(s)};
  // Taken afresh from the clock hours, without the minute borrow: 10:50 to 12:10 returns 2 while
  // out holds 1:20.
  int hours = t2.hour - t1.hour;
  if (hours < 0 && !sameDate) hours += 24;
  return hours;
}

void ConvertMetaTrend(char* path, const TrendDate& date, const TrendTime& time) {
  // TrendStamp is filled by position, day first, unlike TrendDate, which starts with the year.
  Trend_ExpandName(path, TrendStamp{date.day, date.month, date.year, time.hour, time.minute, time.second}, true);
}
