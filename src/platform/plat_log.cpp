#include "platform/plat_log.h"

#include <time.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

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

std::mutex g_mutex;
Repeat g_repeats[kRemembered];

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
  struct tm t;
  ::localtime_r(&now.tv_sec, &t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t);
  // One write per line, so lines of two threads never mix.
  char line[kLineMax + 128];
  int n = std::snprintf(line, sizeof line, "%s.%03ld [%s] %s%s\n", stamp, now.tv_nsec / 1000000L, subsystem, text,
                        tail);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  if (line[len - 1] != '\n') line[len - 1] = '\n';
  std::fwrite(line, 1, len, stderr);
  std::fflush(stderr);
}

}  // namespace

void PLAT_Log(const char* subsystem, const char* fmt, ...) {
  char text[kLineMax];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(g_mutex);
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
  std::lock_guard<std::mutex> lock(g_mutex);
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
    struct tm t;
    ::localtime_r(&slot->printedWall, &t);
    char at[16];
    std::strftime(at, sizeof at, "%H:%M:%S", &t);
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
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Repeat& r : g_repeats) r = Repeat{};
}
