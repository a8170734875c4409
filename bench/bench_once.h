// A benchmark built with the tests runs once, as a smoke test on the
// sanitized debug build (PANEL_BENCH_ONCE): there the work of one iteration
// that moves megabytes through the controller is cut to a small part, so
// that the smoke run stays short. Its figures mean nothing either way.
#pragma once

#include <cstddef>

#ifdef PANEL_BENCH_ONCE
inline constexpr size_t kBenchCut = 64;
#else
inline constexpr size_t kBenchCut = 1;
#endif

// The amount a benchmark moves: all of it when it measures, a 64th (at
// least `least`) in a smoke run.
constexpr size_t BenchSize(size_t full, size_t least = 1) {
  return full / kBenchCut > least ? full / kBenchCut : least;
}
