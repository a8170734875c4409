// RSA key generation of the web server (1,024 bits, e = 65,537) next to
// `openssl genrsa 1024` run the same way many times in the same program.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "webhmi/server/dravo_rsa.h"

namespace {

void BM_DravoRsaMakeKey1024(benchmark::State& state) {
  for (auto _ : state) {
    DravoRsaKey* k = dravo_rsa_alloc();
    if (dravo_rsa_make_key(k, 1024, 65537) != 0) state.SkipWithError("key generation failed");
    dravo_rsa_free(k);
  }
}
BENCHMARK(BM_DravoRsaMakeKey1024)->Unit(benchmark::kMillisecond)->Iterations(20);

// The outside reference, including its process start.
void BM_OpensslGenrsa1024(benchmark::State& state) {
  for (auto _ : state) {
    if (std::system("openssl genrsa 1024 > /dev/null 2>&1") != 0) state.SkipWithError("openssl failed");
  }
}
BENCHMARK(BM_OpensslGenrsa1024)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_OpensslStartOnly(benchmark::State& state) {
  for (auto _ : state) {
    if (std::system("openssl version > /dev/null 2>&1") != 0) state.SkipWithError("openssl failed");
  }
}
BENCHMARK(BM_OpensslStartOnly)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
