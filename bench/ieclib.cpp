// IEC standard library: 10^6 calls through instruction 285 (a repeat block)
// of MOD, CRC16 and NUMTOSTRING next to the same functions called directly in
// the same run; EXPT(1.0, 2^31 - 1); a cycle of 10,000 TON instances next to
// a plain C++ loop of that logic, alone and in turn (BM_Ton10kRatio). The "mallocs" counter is the number of heap
// allocations made while the measured loops ran (expected: 0).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <vector>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "iec/t5_tic.h"
#include "ieclib/stdfb/t5_stfbrt.h"
#include "ieclib/stdlib/t5_stf.h"
#include "ieclib/stdlib/t5_str.h"
#include "support/devroot.h"
#include "support/t5_image.h"

// Heap allocations of the whole process, counted while `g_counting` is set.
namespace {
bool g_counting = false;
long g_mallocs = 0;
}  // namespace
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer owns malloc: its hook counts instead.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
namespace {
[[maybe_unused]] const bool kHooked = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void*, size_t) {
      if (g_counting) ++g_mallocs;
    },
    [](const volatile void*) {}) != 0;
}  // namespace
#else
// The platform's malloc marks each allocation and hands it to the C
// library's: that hand-over is wrapped at link time to count.
extern "C" void* __real___libc_malloc(size_t size);
extern "C" void* __wrap___libc_malloc(size_t size) {
  if (g_counting) ++g_mallocs;
  return __real___libc_malloc(size);
}
#endif

namespace {

DevRoot& root() {
  static DevRoot r;
  return r;
}

constexpr uint32_t kPasses = 1000000;

double threadNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// The application: DINT 1..7, REAL -0.25 at 8, strings of maximum 20.
void startApp(const std::vector<uint16_t>& code) {
  root();
  t5img::App a;
  for (int k = 0; k < 5; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 16;
  a.strMax = {20, 20};
  a.alloc[t5img::ASTRING] = a.init[t5img::ASTRING] = a.decl[t5img::ASTRING] = 3;
  a.initStr = {{2, "123456789"}};
  a.tasks = {};
  a.programs = {{code}};
  uint32_t quarter;
  float q = -0.25f;
  std::memcpy(&quarter, &q, 4);
  a.init32 = {{2, static_cast<uint32_t>(-7)}, {3, 2}, {4, 1}, {5, 6}, {6, 2}, {8, quarter}};
  t5img::StartApp(t5img::Image(a));
}

struct Call {
  uint16_t fn;
  std::vector<uint16_t> ops;
};
const Call kMod{24, {1, 2, 3}}, kCrc{93, {1, 2}}, kNum{196, {1, 3, 8, 5, 6}};

// Through 285: a repeat block of 10^6 passes of the one call.
void through285(benchmark::State& st, const Call& c) {
  std::vector<uint16_t> code = {564, 285, c.fn, static_cast<uint16_t>(c.ops.size())};
  code.insert(code.end(), c.ops.begin(), c.ops.end());
  for (uint16_t w : {565, 4, 68}) code.push_back(w);
  startApp(code);
  g_mallocs = 0;
  g_counting = true;
  for (auto _ : st) T5VMTic_Run(pDB, pCode, 1);
  g_counting = false;
  st.counters["mallocs"] = static_cast<double>(g_mallocs);
  st.counters["calls"] = kPasses;
  t5img::StopApp();
}

// The same function called directly, 10^6 times, on the same operands.
void direct(benchmark::State& st, const Call& c, T5StdFunc fn) {
  startApp({68});
  g_mallocs = 0;
  g_counting = true;
  for (auto _ : st)
    for (uint32_t i = 0; i < kPasses; ++i) {
      benchmark::DoNotOptimize(fn(pDB, c.ops.data()));
      benchmark::ClobberMemory();
    }
  g_counting = false;
  st.counters["mallocs"] = static_cast<double>(g_mallocs);
  st.counters["calls"] = kPasses;
  t5img::StopApp();
}

void BM_Mod285(benchmark::State& st) { through285(st, kMod); }
void BM_ModDirect(benchmark::State& st) { direct(st, kMod, _STFS_MOD); }
void BM_Crc16_285(benchmark::State& st) { through285(st, kCrc); }
void BM_Crc16Direct(benchmark::State& st) { direct(st, kCrc, _STFS_CRC16); }
void BM_NumToString285(benchmark::State& st) { through285(st, kNum); }
void BM_NumToStringDirect(benchmark::State& st) { direct(st, kNum, _STFS_NUMTOSTRING); }

// EXPT(1.0, 2^31 - 1): 2^31 - 1 steps of the running product, bounded work.
void BM_ExptOneToMaxPower(benchmark::State& st) {
  startApp({68});
  float one = 1.0f;
  uint32_t bits;
  std::memcpy(&bits, &one, 4);
  UTIL_PutDword(T5Db_Table(pDB, T5TB_DATA32) + 4 * 9, bits);
  UTIL_PutDword(T5Db_Table(pDB, T5TB_DATA32) + 4 * 10, 0x7FFFFFFFu);
  const uint16_t ops[] = {11, 9, 10};
  for (auto _ : st) {
    benchmark::DoNotOptimize(_STFS_EXPT(pDB, ops));
    benchmark::ClobberMemory();
  }
  t5img::StopApp();
}

// A cycle of 10,000 TON instances (287, each on its own IN, Q and ET)
// next to a plain C++ loop of the same logic over records of its own.
constexpr uint16_t kTimers = 10000;

void startTonApp() {
  root();
  t5img::App a;
  for (int k = 0; k < 5; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 8;
  a.alloc[t5img::A8] = a.init[t5img::A8] = a.decl[t5img::A8] = 2 * kTimers + 2;
  a.alloc[t5img::ATIME] = a.init[t5img::ATIME] = a.decl[t5img::ATIME] = kTimers + 2;
  a.initTime = {{1, 1000000}};
  a.classes = {{1, "TON"}};
  a.lastInstance = kTimers;
  std::vector<uint16_t> code;
  for (uint16_t i = 1; i <= kTimers; ++i) {
    a.init8.push_back({i, 1});
    for (uint16_t w : {uint16_t{287}, i, uint16_t{4}, i, uint16_t{1}, static_cast<uint16_t>(kTimers + i),
                       static_cast<uint16_t>(i + 1)})
      code.push_back(w);
  }
  code.push_back(68);
  a.programs = {{code}};
  t5img::StartApp(t5img::Image(a));
}

void BM_Ton10kCycle(benchmark::State& st) {
  startTonApp();
  g_mallocs = 0;
  g_counting = true;
  for (auto _ : st) T5VMTic_Run(pDB, pCode, 1);
  g_counting = false;
  st.counters["mallocs"] = static_cast<double>(g_mallocs);
  st.counters["timers"] = kTimers;
  t5img::StopApp();
}

struct NativeTon {
  uint32_t elapsed, last;
  bool started, done;
};
struct NativeTons {
  std::vector<NativeTon> t = std::vector<NativeTon>(kTimers);
  std::vector<uint8_t> in = std::vector<uint8_t>(kTimers, 1), q = std::vector<uint8_t>(kTimers);
  std::vector<uint32_t> et = std::vector<uint32_t>(kTimers);
  uint32_t pt = 1000000, now = 0;

  // Out of line on a 64-byte line of its own, so that a change elsewhere in
  // the program does not move the reference.
  [[gnu::noinline, gnu::aligned(64), gnu::optimize("align-loops=64")]] void cycle() {
    benchmark::DoNotOptimize(now);
    for (uint32_t i = 0; i < kTimers; ++i) {
      NativeTon& x = t[i];
      if (in[i]) {
        if (!x.started) {
          x.last = now;
          x.started = true;
        }
        if (!x.done) {
          x.elapsed += now - x.last;
          x.last = now;
          if (x.elapsed >= pt) {
            x.elapsed = pt;
            x.done = true;
          }
        }
      } else {
        x = {};
      }
      q[i] = x.done;
      et[i] = x.elapsed;
    }
    benchmark::ClobberMemory();
  }
};

void BM_Ton10kNative(benchmark::State& st) {
  NativeTons n;
  for (auto _ : st) n.cycle();
  st.counters["timers"] = kTimers;
}

// Both in turn, batch after batch on the thread's CPU clock, so that the
// load of a shared machine falls on both alike.
void BM_Ton10kRatio(benchmark::State& st) {
  startTonApp();
  NativeTons n;
  double iecNs = 0, nativeNs = 0;
  constexpr int kBatch = 8;
  for (auto _ : st) {
    const double t0 = threadNs();
    for (int k = 0; k < kBatch; ++k) T5VMTic_Run(pDB, pCode, 1);
    const double t1 = threadNs();
    for (int k = 0; k < kBatch; ++k) n.cycle();
    const double t2 = threadNs();
    iecNs += t1 - t0;
    nativeNs += t2 - t1;
  }
  const double cycles = static_cast<double>(st.iterations()) * kBatch;
  st.counters["iec_us"] = iecNs / cycles / 1e3;
  st.counters["native_us"] = nativeNs / cycles / 1e3;
  st.counters["ratio"] = iecNs / nativeNs;
  t5img::StopApp();
}

}  // namespace

BENCHMARK(BM_Mod285)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc16_285)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc16Direct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumToString285)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumToStringDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExptOneToMaxPower)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Ton10kCycle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ton10kNative)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ton10kRatio)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
