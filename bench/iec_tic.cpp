// IEC interpreter next to the same loop in C++ in the same run: a
// 1,000,000-pass repeat block of ADD + MOV for DINT, INT and REAL, a FOR
// loop of 1,000,000 rounds written with jumps (the same ADD + MOV, the
// counter's add, compare and jumps), and a repeat block of one standard
// block call (TON, CTU) next to the same block's logic in plain C++; and the
// time of one IEC cycle per scan for an empty and a 10,000-instruction
// application (median, 99th percentile and worst).
// Each native loop reads and writes its variables in memory on every pass,
// as the interpreter does, without tying the pass to the whole array, and
// starts a 32-byte fetch block of its own (as the interpreter's loops do):
// placed across two, the same loop runs up to 1.7 times slower. Each IEC row
// also times itself and its reference in turn (iec_ms, native_ms, ratio:
// medians of three rounds of thread CPU time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "iec/t5_fbl.h"
#include "iec/t5_tic.h"
#include "ieclib/stdfb/t5_stfbrt.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/t5_image.h"

namespace {

DevRoot& root() {
  static DevRoot r;
  return r;
}

void startApp(const std::vector<uint16_t>& code, uint32_t init32 = 1) {
  root();
  t5img::App a;
  for (int k = 0; k < 6; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 8;
  a.tasks = {};
  a.programs = {{code}};
  a.init32 = {{2, init32}};
  a.init16 = {{2, 1}};
  t5img::StartApp(t5img::Image(a));
}

// Thread CPU time of one call of f, in ms.
template <typename F>
double cpuMs(F&& f) {
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  f();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
}
// The IEC run beside its native reference: three rounds of one each, in
// turn, in the same process; their medians and the ratio as counters.
template <typename Iec, typename Native>
void sideBySide(benchmark::State& st, Iec&& iec, Native&& native) {
  double a[3], b[3];
  for (int r = 0; r < 3; ++r) {
    a[r] = cpuMs(iec);
    b[r] = cpuMs(native);
  }
  std::sort(a, a + 3);
  std::sort(b, b + 3);
  st.counters["iec_ms"] = a[1];
  st.counters["native_ms"] = b[1];
  st.counters["ratio"] = a[1] / b[1];
}

// The native loops: out of line, each loop at the start of a fetch block.
#define NATIVE_LOOP [[gnu::noinline, gnu::optimize("align-loops=32")]]

template <typename T>
NATIVE_LOOP void nativePasses(T* p) {
  for (int i = 0; i < 1000000; ++i) {
    benchmark::DoNotOptimize(p);
    p[1] = static_cast<T>(p[1] + p[2]);
    p[3] = p[1];
  }
}

// FOR i := 1 TO n: v1 := v1 + v2; v3 := v1 with i, n, v1-v3 and the loop's
// condition in memory, as the IEC loop keeps them.
struct ForVars {
  int32_t i, n, v1, v2, v3, one;
  uint8_t done;
};
NATIVE_LOOP void nativeFor(ForVars* p) {
  p->i = 1;
  for (;;) {
    benchmark::DoNotOptimize(p);
    p->done = p->i > p->n;
    if (p->done) break;
    p->v1 += p->v2;
    p->v3 = p->v1;
    p->i += p->one;
  }
}

// Repeat block: v1 := v1 + v2; v3 := v1 (1,000,000 passes).
template <typename T>
void repeatBlock(benchmark::State& st, uint16_t add, uint16_t mov, uint32_t one) {
  startApp({564, add, 1, 1, 2, mov, 3, 1, 565, 4, 68}, one);
  for (auto _ : st) T5VMTic_Run(pDB, pCode, 1);
  st.counters["passes"] = 1e6;
  T v[4] = {0, 0, 1, 0};
  sideBySide(st, [] { T5VMTic_Run(pDB, pCode, 1); }, [&] { nativePasses<T>(v); });
  t5img::StopApp();
}
void BM_IecRepeatDint(benchmark::State& st) { repeatBlock<int32_t>(st, 8, 45, 1); }
void BM_IecRepeatInt(benchmark::State& st) { repeatBlock<int16_t>(st, 355, 371, 1); }
void BM_IecRepeatReal(benchmark::State& st) { repeatBlock<float>(st, 9, 46, 0x3F800000u); }

// FOR i := 1 TO n (DINT 4 and 5, n 1,000,000) around v1 := v1 + v2;
// v3 := v1, compiled as a loop of jumps: the compare and the jump out, the
// body, the counter's add and the jump back.
void BM_IecForLoopDint(benchmark::State& st) {
  root();
  t5img::App a;
  for (int k = 0; k < 6; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 8;
  a.tasks = {};
  //   0: i := 1          8: done := i > n      16: IF done GOTO 48 (the end)
  //  22: v1 := v1 + v2  30: v3 := v1           36: i := i + one     44: GOTO 8
  a.programs = {{{271, 4, 0, 1, 19, 1, 4, 5, 65, 1, 26, 8, 1, 1, 2, 45, 3, 1, 8, 4, 4, 6, 67,
                  static_cast<uint16_t>(-40), 68}}};
  a.init32 = {{2, 1}, {5, 1000000}, {6, 1}};
  t5img::StartApp(t5img::Image(a));
  const uint32_t loops = T5VMTic_DecodedLoops();
  for (auto _ : st) T5VMTic_Run(pDB, pCode, 1);
  if (T5VMTic_DecodedLoops() == loops) st.SkipWithError("the loop did not run decoded");
  st.counters["rounds"] = 1e6;
  ForVars v{0, 1000000, 0, 1, 0, 1, 0};
  sideBySide(st, [] { T5VMTic_Run(pDB, pCode, 1); }, [&] { nativeFor(&v); });
  t5img::StopApp();
}
void BM_NativeForLoopDint(benchmark::State& st) {
  ForVars v{0, 1000000, 0, 1, 0, 1, 0};
  for (auto _ : st) nativeFor(&v);
  st.counters["rounds"] = 1e6;
}

// Cost of a block call (287, two operands) next to the empty repeat block.
uint32_t emptyHandler(uint16_t, uint8_t*, uint8_t*, uint8_t* data, const uint16_t* operands) {
  benchmark::DoNotOptimize(data);
  return operands ? operands[0] : 0;
}
void callBlock(benchmark::State& st, bool withCall) {
  root();
  t5img::App a;
  a.tasks = {};
  a.lastInstance = 1;
  a.programs = {{withCall ? std::vector<uint16_t>{564, 287, 1, 2, 1, 2, 565, 4, 68}
                          : std::vector<uint16_t>{564, 565, 4, 68}}};
  t5img::StartApp(t5img::Image(a));
  UTIL_PutDword(T5Db_Table(pDB, T5TB_FBINST) + T5FBI_SIZE + T5FBI_HANDLER, T5VMFbl_HandlerId(&emptyHandler));
  for (auto _ : st) T5VMTic_Run(pDB, pCode, 1);
  st.counters["passes"] = 1e6;
  t5img::StopApp();
}
void BM_IecRepeatEmpty(benchmark::State& st) { callBlock(st, false); }
void BM_IecRepeatBlockCall(benchmark::State& st) { callBlock(st, true); }

// The variables escape through a pointer and memory is clobbered on each
// pass, so every pass loads v[1] and v[2] and stores v[1] and v[3]; handing
// the array itself over would, for 8 bytes, load it whole into a register
// after the narrow stores and stall every pass.
template <typename T>
void nativeLoop(benchmark::State& st) {
  T v[4] = {0, 0, 1, 0};
  for (auto _ : st) nativePasses<T>(v);
  st.counters["passes"] = 1e6;
}
void BM_NativeRepeatDint(benchmark::State& st) { nativeLoop<int32_t>(st); }
void BM_NativeRepeatInt(benchmark::State& st) { nativeLoop<int16_t>(st); }
void BM_NativeRepeatReal(benchmark::State& st) { nativeLoop<float>(st); }

// A standard block called on each pass: TON (IN, PT, Q, ET) and CTU (CU,
// RESET, PV, Q, CV) by instance 1; the native loop runs the same block's
// logic in plain C++ on variables and an instance record of its own.
const std::vector<uint16_t> kTonCall = {1, 1, 2, 2};
const std::vector<uint16_t> kCtuCall = {1, 2, 1, 3, 3};

void startBlockApp(const char* name, const std::vector<uint16_t>& operands) {
  root();
  t5img::App a;
  for (int k = 0; k < 6; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 8;
  a.init8 = {{1, 1}};
  a.init32 = {{1, 0x7FFFFFFF}};
  a.initTime = {{1, 1000000}};
  a.classes = {{1, name}};
  a.lastInstance = 1;
  a.tasks = {};
  std::vector<uint16_t> code = {564, 287, 1, static_cast<uint16_t>(operands.size())};
  code.insert(code.end(), operands.begin(), operands.end());
  for (uint16_t w : {uint16_t{565}, uint16_t{4}, uint16_t{68}}) code.push_back(w);
  a.programs = {{code}};
  t5img::StartApp(t5img::Image(a));
}

// TON: the instance (elapsed, last stamp, started, done) and its IN, PT, Q,
// ET, the clock standing still as in the repeat block.
struct NativeTon {
  uint32_t elapsed, last;
  bool started, done;
  uint8_t in, q;
  uint32_t pt, et, now;
};
NATIVE_LOOP void nativeTonPasses(NativeTon* t) {
  for (int i = 0; i < 1000000; ++i) {
    benchmark::DoNotOptimize(t);
    if (t->in) {
      if (!t->started) {
        t->last = t->now;
        t->started = true;
      }
      if (!t->done) {
        t->elapsed += t->now - t->last;
        t->last = t->now;
        if (t->elapsed >= t->pt) {
          t->elapsed = t->pt;
          t->done = true;
        }
      }
    } else {
      t->elapsed = 0;
      t->started = t->done = false;
    }
    t->q = t->done;
    t->et = t->elapsed;
  }
}
// CTU: the count and its CU, RESET, PV, Q, CV.
struct NativeCtu {
  int32_t count, pv, cv;
  uint8_t cu, reset, q;
};
NATIVE_LOOP void nativeCtuPasses(NativeCtu* c) {
  for (int i = 0; i < 1000000; ++i) {
    benchmark::DoNotOptimize(c);
    if (c->reset) c->count = 0;
    else if (c->cu && c->count < c->pv) ++c->count;
    c->q = c->count >= c->pv;
    c->cv = c->count;
  }
}

template <typename Native>
void iecBlockLoop(benchmark::State& st, const char* name, const std::vector<uint16_t>& operands, Native native) {
  startBlockApp(name, operands);
  for (auto _ : st) T5VMTic_Run(pDB, pCode, 1);
  st.counters["passes"] = 1e6;
  sideBySide(st, [] { T5VMTic_Run(pDB, pCode, 1); }, native);
  t5img::StopApp();
}
NativeTon g_ton{0, 0, false, false, 1, 0, 1000000, 0, 5000};
NativeCtu g_ctu{0, 0x7FFFFFFF, 0, 1, 0, 0};
void BM_IecRepeatTon(benchmark::State& st) {
  iecBlockLoop(st, "TON", kTonCall, [] { nativeTonPasses(&g_ton); });
}
void BM_NativeRepeatTon(benchmark::State& st) {
  for (auto _ : st) nativeTonPasses(&g_ton);
  st.counters["passes"] = 1e6;
}
void BM_IecRepeatCtu(benchmark::State& st) {
  iecBlockLoop(st, "CTU", kCtuCall, [] { nativeCtuPasses(&g_ctu); });
}
void BM_NativeRepeatCtu(benchmark::State& st) {
  for (auto _ : st) nativeCtuPasses(&g_ctu);
  st.counters["passes"] = 1e6;
}

// One _VMThread per "scan": jitter over 10,000 scans.
void vmThreadScans(benchmark::State& st, uint32_t instructions) {
  std::vector<uint16_t> code;
  for (uint32_t i = 0; i < instructions / 2; ++i)
    for (uint16_t w : {uint16_t{8}, uint16_t{1}, uint16_t{1}, uint16_t{2}, uint16_t{45}, uint16_t{3},
                       uint16_t{1}})
      code.push_back(w);
  code.push_back(68);
  startApp(code);
  iVmAlive = T5VM_ALIVE;
  std::vector<double> us;
  for (auto _ : st) {
    us.clear();
    for (int i = 0; i < 10000; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      _VMThread(nullptr);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(us.begin(), us.end());
  st.counters["median_us"] = us[us.size() / 2];
  st.counters["p99_us"] = us[us.size() * 99 / 100];
  st.counters["worst_us"] = us.back();
  t5img::StopApp();
}
void BM_VmThreadEmpty(benchmark::State& st) { vmThreadScans(st, 0); }
void BM_VmThread10k(benchmark::State& st) { vmThreadScans(st, 10000); }

}  // namespace

BENCHMARK(BM_IecRepeatDint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeRepeatDint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IecRepeatInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeRepeatInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IecRepeatReal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeRepeatReal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IecForLoopDint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeForLoopDint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IecRepeatTon)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeRepeatTon)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IecRepeatCtu)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeRepeatCtu)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IecRepeatEmpty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IecRepeatBlockCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmThreadEmpty)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmThread10k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
