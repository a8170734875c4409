// The monotonic clock in nanoseconds, for a benchmark's own timings.
#pragma once

#include <cstdint>
#include <ctime>

inline int64_t nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}
