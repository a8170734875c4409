// Register access cost per address form, next to a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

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

}  // namespace

BENCHMARK(BM_Ptr)->DenseRange(0, 5);
BENCHMARK(BM_Get)->DenseRange(0, 5);
BENCHMARK(BM_Set)->DenseRange(0, 5);
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(2)->Arg(4);
BENCHMARK_TEMPLATE(BM_MemcpyFixed, 2);
BENCHMARK_TEMPLATE(BM_MemcpyFixed, 4);
BENCHMARK_MAIN();
