// Ladder scan speed: time per token for bit contacts and for word opcodes,
// and the scan time of programs of about 1,000, 10,000 and 50,000 tokens
// next to the same logic written directly in C++ (the limit), in the same
// run. Each ladder figure is taken on the decoded form (/decoded) and on the
// interpreter of the stored tokens (/interpreted); the decoded form's size
// is reported with it.
#include <benchmark/benchmark.h>

#include <time.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "core/tables/nvram.h"
#include "ladder/lad_decode.h"
#include "ladder/ladder.h"
#include "platform/platform.h"
#include "support/ladder_asm.h"
#include "ladder_program.h"

namespace {

void prepare(const std::string& source, size_t* tokens) {
  PLAT_ClockUseManual(1000000000ull);
  std::memset(plc_reg, 0, sizeof plc_reg);
  for (uint32_t w = 100; w < 1000; ++w) plc_reg[w] = static_cast<uint16_t>(w * 2654435761u >> 7);
  LadderImage img = Ladder(source);
  LadderInstall(img);
  *tokens = img.tokens.size();
}

void perToken(benchmark::State& state, size_t tokens) {
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["ns_per_token"] = benchmark::Counter(static_cast<double>(state.iterations() * tokens),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void report(benchmark::State& state, size_t tokens) {
  perToken(state, tokens);
  if (state.range(0)) state.counters["form_bytes"] = LadDecode_Info().bytes;
}

// One scan of the installed program as the controller runs it (the tests'
// LadderScan adds its own checks around the same call).
inline int scan() { return LogicUpdate(ladder); }

// Fails the benchmark when the decoded path was asked for and scans ran on
// the interpreter instead (runs counts the scans run on a decoded form).
void checkPath(benchmark::State& state, uint32_t runsBefore, uint64_t scans) {
  if (state.range(0) && LadDecode_Info().runs - runsBefore != scans)
    state.SkipWithError("the decoded form did not run every scan");
}

// Selects the path of argument 0: 1 the decoded form, 0 the interpreter.
void choosePath(benchmark::State& state) {
  LadDecode_Enable(state.range(0) != 0);
  state.SetLabel(state.range(0) ? "decoded" : "interpreted");
}

// Scans the program of the given source repeatedly, the clock standing still.
void scanRepeatedly(benchmark::State& state, const std::string& source) {
  size_t tokens;
  prepare(source, &tokens);
  choosePath(state);
  const uint32_t runs = LadDecode_Info().runs;
  for (auto _ : state) benchmark::DoNotOptimize(scan());
  checkPath(state, runs, state.iterations());
  report(state, tokens);
}

// Rungs of ten contacts combined by nine ANDs into one coil: mostly contacts.
void BM_BitContacts(benchmark::State& state) {
  std::string src;
  char line[64];
  for (int k = 0; k < 200; ++k) {
    for (int c = 0; c < 10; ++c) {
      std::snprintf(line, sizeof line, "LD R%d.%d; ", 100 + k, c);
      src += line;
    }
    for (int c = 0; c < 9; ++c) src += "AND; ";
    std::snprintf(line, sizeof line, "OUT R%d.0\n", 2000 + k);
    src += line;
  }
  scanRepeatedly(state, src + "END");
}
BENCHMARK(BM_BitContacts)->Arg(1)->Arg(0);

// Word loads, an add and a store.
void BM_TableOpcodes(benchmark::State& state) {
  std::string src;
  char line[64];
  for (int k = 0; k < 500; ++k) {
    std::snprintf(line, sizeof line, "LDW R%d; LDW R%d; ADD; STW R%d\n", 300 + k, 600 + k, 1200 + k);
    src += line;
  }
  scanRepeatedly(state, src + "END");
}
BENCHMARK(BM_TableOpcodes)->Arg(1)->Arg(0);

// Groups of four rungs in the scan programs of about 1,000, 10,000 and
// 50,000 tokens.
constexpr int kGroups1k = 36, kGroups10k = kRungGroups, kGroups50k = 1515;
// Sizes between 10k and 50k tokens, to see where the ratio moves: the last
// group count whose words a token reaches directly (512, 14,300 tokens), the
// first that needs escapes (513), then about 26,000 and 38,000 tokens.
constexpr int kGroupsOneTokenMax = 512, kGroupsEscaped = 513, kGroups26k = 790, kGroups38k = 1150;

void prepareGroups(int groups, size_t* tokens) {
  prepare(ladderProgram(groups), tokens);
  fillLadderInputs(plc_reg, groups);
}

// Argument 0: the path (1 decoded, 0 interpreter); argument 1: rung groups.
void BM_Scan(benchmark::State& state) {
  size_t tokens;
  prepareGroups(static_cast<int>(state.range(1)), &tokens);
  choosePath(state);
  const uint32_t runs = LadDecode_Info().runs;
  for (auto _ : state) {
    PLAT_ClockAdvanceNs(1000000);  // 1 ms per scan
    benchmark::DoNotOptimize(scan());
  }
  checkPath(state, runs, state.iterations());
  report(state, tokens);
}
BENCHMARK(BM_Scan)->Args({1, kGroups10k})->Args({0, kGroups10k})->Args({1, kGroups50k});

// The same logic written directly in C++ on the register file, each group's
// words at constant offsets from the group's index.
inline bool getBit(uint32_t w, int b) { return (plc_reg[w] >> b) & 1u; }
inline void putBit(uint32_t w, int b, bool on) {
  if (on) plc_reg[w] |= static_cast<uint16_t>(1u << b);
  else plc_reg[w] &= static_cast<uint16_t>(~(1u << b));
}
// End of a rung: the next rung reads the register file as this one left it
// (a coil may write what a later contact reads), so the compiler carries no
// word from one rung into the next and does not merge the coils of a word,
// which the ladder cannot do either.
inline void rungEnd() { asm volatile("" ::: "memory"); }

// One group of four rungs, group k of a program of kGroups groups.
template <int kGroups>
[[gnu::always_inline]] inline void nativeGroup(int k, uint16_t now) {
  constexpr RungLayout l{kGroups};
  const uint32_t in = l.in(k), out = l.out(k);
  putBit(out, 0, (getBit(in, 0) && getBit(in, 1)) || getBit(in, 2));
  rungEnd();
  int32_t sum = static_cast<int16_t>(plc_reg[l.a(k)]) + static_cast<int16_t>(plc_reg[l.b(k)]);
  bool flag = sum >= -32768 && sum <= 32767;
  plc_reg[l.sum(k)] = static_cast<uint16_t>(sum);
  benchmark::DoNotOptimize(flag);
  rungEnd();
  putBit(out, 1, static_cast<int16_t>(plc_reg[l.a(k)]) > 100);
  rungEnd();
  // On-delay, 0.01 s base, preset 50; it does not count in the first scan.
  uint16_t& acc = plc_reg[l.timer(k)];
  uint16_t& st = plc_reg[l.timer(k) + 1];
  bool q;
  if (!getBit(in, 4)) {
    acc = 0;
    st = now;
    q = false;
  } else {
    uint16_t stamp = st & 0x3FFF;
    if (acc < 50 && !SysBit(1)) {
      uint32_t el = (now - stamp) & 0x3FFFu, units = el / 100;
      acc = static_cast<uint16_t>(acc + units);
      if (units) stamp = static_cast<uint16_t>((now - (el - units * 100)) & 0x3FFF);
    } else {
      stamp = now;
    }
    q = acc >= 50;
    if (q) acc = 50;
    st = static_cast<uint16_t>((q ? 0xC000 : 0x4000) | stamp);
  }
  putBit(out, 2, q);
  rungEnd();
}

// The groups in a loop: each word at a constant offset from the group's index.
// Function and loop start on a 64-byte line, so where the linker places the
// loop does not move the reference's time.
template <int kGroups>
[[gnu::noinline, gnu::aligned(64), gnu::optimize("align-loops=64")]] void nativeScan(uint16_t now) {
  for (int k = 0; k < kGroups; ++k) nativeGroup<kGroups>(k, now);
}

using NativeScanFn = void (*)(uint16_t);
NativeScanFn nativeOf(int groups) {
  switch (groups) {
    case kGroups1k: return nativeScan<kGroups1k>;
    case kGroups10k: return nativeScan<kGroups10k>;
    case kGroups50k: return nativeScan<kGroups50k>;
    case kGroupsOneTokenMax: return nativeScan<kGroupsOneTokenMax>;
    case kGroupsEscaped: return nativeScan<kGroupsEscaped>;
    case kGroups26k: return nativeScan<kGroups26k>;
    case kGroups38k: return nativeScan<kGroups38k>;
    default: return nullptr;
  }
}
void BM_ScanNative(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  size_t tokens;
  prepareGroups(groups, &tokens);
  const NativeScanFn native = nativeOf(groups);
  for (auto _ : state) {
    PLAT_ClockAdvanceNs(1000000);
    native(static_cast<uint16_t>(FPGA_GetFrt() & 0x3FFF));
    benchmark::ClobberMemory();
  }
  perToken(state, tokens);
}
BENCHMARK(BM_ScanNative)->Arg(kGroups10k)->Arg(kGroups50k);

// Both in one loop, batch after batch, so that a shared machine's load falls
// on both alike: ns per scan of each and their ratio. Each batch is timed on
// the thread's own CPU clock, so that time the thread waits for a core does
// not count against the batch it fell in. The batches' tenth percentile of
// each is given too (ladder_fast_ns, native_fast_ns, ratio_fast): on a core
// that others share, the batches they slowed least (not the fastest one: the
// thread's clock, read twice in a row, now and then shows no time at all).
double threadNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double tenthPercentile(std::vector<double>& v) {
  if (v.empty()) return 0;
  auto at = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 10);
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

// Argument 0: the path (1 decoded, 0 interpreter); argument 1: rung groups.
void BM_ScanRatio(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(1));
  size_t tokens;
  prepareGroups(groups, &tokens);
  choosePath(state);
  const NativeScanFn native = nativeOf(groups);
  const int batch = groups >= kGroups10k ? 16 : 128;
  double ladderNs = 0, nativeNs = 0;
  std::vector<double> ladderBatches, nativeBatches;
  const uint32_t runs = LadDecode_Info().runs;
  for (auto _ : state) {
    const double t0 = threadNs();
    for (int k = 0; k < batch; ++k) {
      PLAT_ClockAdvanceNs(1000000);
      benchmark::DoNotOptimize(scan());
    }
    const double t1 = threadNs();
    for (int k = 0; k < batch; ++k) {
      PLAT_ClockAdvanceNs(1000000);
      native(static_cast<uint16_t>(FPGA_GetFrt() & 0x3FFF));
      benchmark::ClobberMemory();
    }
    const double t2 = threadNs();
    ladderNs += t1 - t0;
    nativeNs += t2 - t1;
    ladderBatches.push_back(t1 - t0);
    nativeBatches.push_back(t2 - t1);
  }
  checkPath(state, runs, state.iterations() * batch);
  const double scans = static_cast<double>(state.iterations()) * batch;
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["ladder_ns"] = ladderNs / scans;
  state.counters["native_ns"] = nativeNs / scans;
  state.counters["ratio"] = ladderNs / nativeNs;
  const double ladderFast = tenthPercentile(ladderBatches), nativeFast = tenthPercentile(nativeBatches);
  state.counters["ladder_fast_ns"] = ladderFast / batch;
  state.counters["native_fast_ns"] = nativeFast / batch;
  state.counters["ratio_fast"] = ladderFast / nativeFast;
  if (state.range(0)) state.counters["form_bytes"] = LadDecode_Info().bytes;
}
BENCHMARK(BM_ScanRatio)
    ->Args({1, kGroups1k})
    ->Args({1, kGroups10k})
    ->Args({1, kGroups50k})
    ->Args({0, kGroups10k});

// The same at the sizes between (decoded form only), apart from the row above
// so that `ScanRatio/1/` keeps selecting the three sizes of the table.
void BM_ScanRatioSizes(benchmark::State& state) { BM_ScanRatio(state); }
BENCHMARK(BM_ScanRatioSizes)
    ->Args({1, kGroups10k})
    ->Args({1, kGroupsOneTokenMax})
    ->Args({1, kGroupsEscaped})
    ->Args({1, kGroups26k})
    ->Args({1, kGroups38k})
    ->Args({1, kGroups50k});

}  // namespace

BENCHMARK_MAIN();
