// In the tests' build every benchmark runs as a smoke test: once, however
// many iterations, repetitions or seconds it asks for. The benchmark programs
// are linked with the library's three set-up calls wrapped (ld --wrap), so
// that each asks the library for one iteration and one repetition instead;
// `--benchmark_min_time=0` does the same for those that ask for nothing.
// Figures printed by such a run mean nothing. Each runs in a network
// namespace of its own, so that the ports it opens meet no other program's.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "platform/platform.h"
#include "support/netns.h"

using benchmark::internal::Benchmark;

// The library's own set-up calls (the member functions, `this` first).
Benchmark* RealIterations(Benchmark* self, benchmark::IterationCount n) __asm__(
    "__real__ZN9benchmark8internal9Benchmark10IterationsEl");
Benchmark* RealRepetitions(Benchmark* self, int n) __asm__("__real__ZN9benchmark8internal9Benchmark11RepetitionsEi");

Benchmark* OneIteration(Benchmark* self, benchmark::IterationCount) __asm__(
    "__wrap__ZN9benchmark8internal9Benchmark10IterationsEl");
Benchmark* OneRepetition(Benchmark* self, int) __asm__("__wrap__ZN9benchmark8internal9Benchmark11RepetitionsEi");
Benchmark* OneIterationForMinTime(Benchmark* self, double) __asm__(
    "__wrap__ZN9benchmark8internal9Benchmark7MinTimeEd");

Benchmark* OneIteration(Benchmark* self, benchmark::IterationCount) { return RealIterations(self, 1); }
Benchmark* OneRepetition(Benchmark* self, int) { return RealRepetitions(self, 1); }
// A benchmark that asks for a minimum time gets one iteration instead (the
// library takes either, never both).
Benchmark* OneIterationForMinTime(Benchmark* self, double) { return RealIterations(self, 1); }

namespace {
[[maybe_unused]] const bool kOwnNetwork = [] {
  if (!OwnNetworkNamespace()) std::fprintf(stderr, "(no network namespace of our own: needs root)\n");
  return true;
}();
}  // namespace

// OpenSSL keeps an error state per thread, freed as the thread ends while the
// library is up; a benchmark's controller thread that ends after the
// library's exit clean-up leaves it behind. (Its allocation's stack, unwound
// the fast way, ends in the library's allocator.)
extern "C" const char* __lsan_default_suppressions() { return "leak:CRYPTO_zalloc\n" PLAT_LOADER_SUPPRESSIONS; }
