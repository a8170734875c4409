// Register access cost per address form, next to a plain memcpy of the same
// bytes. With one fixed address the compiler hoists the address checks out
// of the loop, so the word and double-word figures that count are the ones
// with varying addresses (/Varying): a pass reads a table of addresses spread
// over the plain register file, next to memcpy reading the same bytes (from
// the same table of byte offsets) in the same run.
#include <benchmark/benchmark.h>

#include <time.h>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/regs/plc_reg.h"

namespace {

struct Form {
  const char* name;
  PlcRegAddr addr;
  uint32_t bits;
};

const Form kForms[] = {
    {"bit", 1024 + 16 * 2000 + 3, 1},
    {"word", 1024 + 16 * 2000, 16},
    {"dword", 1024 + 16 * 2000, 32},
    {"window1_word", 0x10008000 + 16 * 10, 16},
    {"window3_word", 0x10030000 + 16 * 10, 16},
    {"external_word", 0x80000000u | (2u << 15) | 5u, 16},
};

void BM_Ptr(benchmark::State& st) {
  const Form& f = kForms[st.range(0)];
  st.SetLabel(f.name);
  for (auto _ : st) benchmark::DoNotOptimize(PlcReg_Ptr(f.addr, f.bits));
}

void BM_Get(benchmark::State& st) {
  const Form& f = kForms[st.range(0)];
  st.SetLabel(f.name);
  uint8_t out[4];
  for (auto _ : st) {
    PlcReg_Get(out, f.addr, f.bits);
    benchmark::DoNotOptimize(out);
  }
}

void BM_Set(benchmark::State& st) {
  const Form& f = kForms[st.range(0)];
  st.SetLabel(f.name);
  uint8_t in[4] = {1, 2, 3, 4};
  for (auto _ : st) {
    PlcReg_Set(f.addr, in, f.bits);
    benchmark::ClobberMemory();
  }
}

// The limit: copying the same bytes with nothing to decode.
void BM_Memcpy(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  uint8_t out[4];
  for (auto _ : st) {
    std::memcpy(out, PlcRegBytes() + 4000, n);
    benchmark::DoNotOptimize(out);
  }
}

// The same with the size known when compiled (a plain load and store).
template <size_t N>
void BM_MemcpyFixed(benchmark::State& st) {
  uint8_t out[4];
  for (auto _ : st) {
    std::memcpy(out, PlcRegBytes() + 4000, N);
    benchmark::DoNotOptimize(out);
  }
}

// Word addresses spread over the plain register file (bit address 1024 + 16 w),
// and the byte offset of each: the work the reference does not have to do.
constexpr size_t kAddrs = 4096;  // a power of two
struct Varying {
  std::vector<PlcRegAddr> addr;
  std::vector<uint32_t> offset;
};
const Varying& varying() {
  static const Varying v = [] {
    Varying t;
    uint32_t seed = 12345;
    for (size_t k = 0; k < kAddrs; ++k) {
      seed = seed * 1103515245u + 12345u;
      const uint32_t w = (seed >> 8) % (PLC_REG_WORDS / 2 - 2);  // the plain file, room for a dword
      t.addr.push_back(1024u + 16u * w);
      t.offset.push_back(2u * w);
    }
    for (uint32_t w = 0; w < PLC_REG_WORDS; ++w) plc_reg[w] = static_cast<uint16_t>(w * 40503u);
    return t;
  }();
  return v;
}

// Both sides read into a variable of the value's own size, as callers do,
// and fold every value read into one sum, so that neither waits on a
// store-and-reload of its result each pass. The sum passes through an empty
// asm after each read: one read at a time, as a caller makes them (else the
// compiler turns the memcpy loop, which has no branch, into vector loads).
inline void fold(uint32_t& sum, uint32_t v) {
  sum += v;
  asm("" : "+r"(sum));
}
template <uint32_t Bits>
using Value = std::conditional_t<Bits == 16, uint16_t, uint32_t>;
template <uint32_t Bits>
inline uint32_t readGet(const PlcRegAddr* a, size_t k) {
  Value<Bits> v;
  PlcReg_Get(&v, a[k], Bits);
  return v;
}
template <uint32_t Bits>
inline uint32_t readMemcpy(const uint32_t* o, size_t k) {
  Value<Bits> v;
  std::memcpy(&v, PlcRegBytes() + o[k], sizeof v);
  return v;
}

template <uint32_t Bits>
void BM_GetVarying(benchmark::State& st) {
  const Varying& v = varying();
  const PlcRegAddr* a = v.addr.data();
  size_t k = 0;
  uint32_t sum = 0;
  for (auto _ : st) {
    fold(sum, readGet<Bits>(a, k));
    k = (k + 1) & (kAddrs - 1);
  }
  benchmark::DoNotOptimize(sum);
}

template <uint32_t Bits>
void BM_MemcpyVarying(benchmark::State& st) {
  const Varying& v = varying();
  const uint32_t* o = v.offset.data();
  size_t k = 0;
  uint32_t sum = 0;
  for (auto _ : st) {
    fold(sum, readMemcpy<Bits>(o, k));
    k = (k + 1) & (kAddrs - 1);
  }
  benchmark::DoNotOptimize(sum);
}

double threadNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Get and memcpy in one loop, a pass over the whole table each, timed on the
// thread's own CPU clock so that a busy machine's load falls on both alike:
// ns per read of each and their ratio.
template <uint32_t Bits>
void BM_GetVaryingRatio(benchmark::State& st) {
  const Varying& v = varying();
  const PlcRegAddr* a = v.addr.data();
  const uint32_t* o = v.offset.data();
  double getNs = 0, copyNs = 0;
  uint32_t sum = 0;
  for (auto _ : st) {
    const double t0 = threadNs();
    for (size_t k = 0; k < kAddrs; ++k) fold(sum, readGet<Bits>(a, k));
    benchmark::DoNotOptimize(sum);
    const double t1 = threadNs();
    for (size_t k = 0; k < kAddrs; ++k) fold(sum, readMemcpy<Bits>(o, k));
    benchmark::DoNotOptimize(sum);
    const double t2 = threadNs();
    getNs += t1 - t0;
    copyNs += t2 - t1;
  }
  const double reads = static_cast<double>(st.iterations()) * kAddrs;
  st.counters["get_ns"] = getNs / reads;
  st.counters["memcpy_ns"] = copyNs / reads;
  st.counters["ratio"] = getNs / copyNs;
}

}  // namespace

BENCHMARK_TEMPLATE(BM_GetVarying, 16);
BENCHMARK_TEMPLATE(BM_MemcpyVarying, 16);
BENCHMARK_TEMPLATE(BM_GetVaryingRatio, 16);
BENCHMARK_TEMPLATE(BM_GetVarying, 32);
BENCHMARK_TEMPLATE(BM_MemcpyVarying, 32);
BENCHMARK_TEMPLATE(BM_GetVaryingRatio, 32);
BENCHMARK(BM_Ptr)->DenseRange(0, 5);
BENCHMARK(BM_Get)->DenseRange(0, 5);
BENCHMARK(BM_Set)->DenseRange(0, 5);
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK_TEMPLATE(BM_MemcpyFixed, 2);
BENCHMARK_TEMPLATE(BM_MemcpyFixed, 4);
BENCHMARK_MAIN();
