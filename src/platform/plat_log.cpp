#include "platform/plat_log.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <atomic>

namespace {

constexpr int kRemembered = 32;  // distinct repeated messages kept at a time
constexpr size_t kLineMax = 512;

struct Repeat {
  uint64_t hash = 0;
  int64_t printedAt = 0;  // host monotonic seconds of the last print
  time_t printedWall = 0;
  unsigned suppressed = 0;
  bool used = false;
};

// The control thread also logs from its time-slice signal handler, which may
// interrupt a message of its own: the table is guarded by a lock that a thread
// never waits for while it holds it, and lines go out with one write(2),
// stamped without the C library's time-zone lock.
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
thread_local bool t_inside = false;
std::atomic<long> g_utcOffset{0};
std::atomic<bool> g_offsetKnown{false};
Repeat g_repeats[kRemembered];

class Guard {
 public:
  Guard() {
    if (t_inside) return;  // a signal handler interrupting this thread's own message
    t_inside = true;
    while (g_lock.test_and_set(std::memory_order_acquire)) sched_yield();
    held_ = true;
  }
  ~Guard() {
    if (!held_) return;
    g_lock.clear(std::memory_order_release);
    t_inside = false;
  }
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Civil date of a count of days since 1970-01-01.
void civil(long days, int* y, int* m, int* d) {
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const long doe = days - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

// "YYYY-MM-DD HH:MM:SS" (seconds of local time) into out.
void stampOf(time_t t, char* out, size_t n, bool timeOnly) {
  if (!g_offsetKnown.load()) {
    // The first message comes from start-up, outside any signal handler.
    struct tm lt;
    if (::localtime_r(&t, &lt)) g_utcOffset = lt.tm_gmtoff;
    g_offsetKnown = true;
  }
  long s = static_cast<long>(t) + g_utcOffset.load();
  long days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  long sec = s - days * 86400;
  int y, mo, d;
  civil(days, &y, &mo, &d);
  if (timeOnly)
    std::snprintf(out, n, "%02ld:%02ld:%02ld", sec / 3600, sec / 60 % 60, sec % 60);
  else
    std::snprintf(out, n, "%04d-%02d-%02d %02ld:%02ld:%02ld", y, mo, d, sec / 3600, sec / 60 % 60, sec % 60);
}

uint64_t hashOf(const char* a, const char* b) {
  uint64_t h = 1469598103934665603ull;
  for (const char* s : {a, "\x1f", b})
    for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
  return h;
}

int64_t monotonicSeconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

void emit(const char* subsystem, const char* text, const char* tail) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  char stamp[40];
  stampOf(now.tv_sec, stamp, sizeof stamp, false);
  // One write per line, so lines of two threads never mix.
  char line[kLineMax + 128];
  int n = std::snprintf(line, sizeof line, "%s.%03ld [%s] %s%s\n", stamp, now.tv_nsec / 1000000L, subsystem, text,
                        tail);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  if (line[len - 1] != '\n') line[len - 1] = '\n';
  ssize_t w = ::write(2, line, len);
  (void)w;
}

}  // namespace

void PLAT_Log(const char* subsystem, const char* fmt, ...) {
  char text[kLineMax];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  Guard guard;
  emit(subsystem, text, "");
}

void PLAT_LogLimited(const char* subsystem, const char* fmt, ...) {
  char text[kLineMax];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  uint64_t h = hashOf(subsystem, text);
  int64_t now = monotonicSeconds();
  Guard guard;
  if (!guard.held()) return;  // a repeat said from inside a message: left out
  Repeat* slot = nullptr;
  Repeat* oldest = &g_repeats[0];
  for (Repeat& r : g_repeats) {
    if (r.used && r.hash == h) {
      slot = &r;
      break;
    }
    if (!r.used || (oldest->used && r.printedAt < oldest->printedAt)) oldest = &r;
  }
  if (slot && now - slot->printedAt < PLAT_LOG_REPEAT_SECONDS) {
    ++slot->suppressed;
    return;
  }
  char tail[64] = "";
  if (slot && slot->suppressed) {
    char at[40];
    stampOf(slot->printedWall, at, sizeof at, true);
    std::snprintf(tail, sizeof tail, " (%u more since %s)", slot->suppressed, at);
  }
  if (!slot) slot = oldest;
  slot->used = true;
  slot->hash = h;
  slot->printedAt = now;
  slot->printedWall = ::time(nullptr);
  slot->suppressed = 0;
  emit(subsystem, text, tail);
}

void PLAT_LogResetState() {
  Guard guard;
  for (Repeat& r : g_repeats) r = Repeat{};
}
