// RSA key generation of the web server (1,024 bits, e = 65,537) beside
// OpenSSL's library call doing the same work in this process, taken in turn
// pass after pass. The `openssl genrsa` command is kept as a separate,
// labelled figure: it includes the tool's process start.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <ctime>

#include "webhmi/server/dravo_rsa.h"

namespace {

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool OursOnce() {
  DravoRsaKey* k = dravo_rsa_alloc();
  bool ok = dravo_rsa_make_key(k, 1024, 65537) == 0;
  dravo_rsa_free(k);
  return ok;
}

bool LibraryOnce() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY* key = nullptr;
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) > 0 &&
            EVP_PKEY_keygen(ctx, &key) > 0;  // e defaults to 65,537
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Both sides in turn, each timed on the thread's CPU clock; key generation
// time varies with the primes found, so many keys of each are averaged.
void BM_RsaMakeKey1024Ratio(benchmark::State& state) {
  double ours = 0, ref = 0;
  int64_t keys = 0;
  for (auto _ : state) {
    double t0 = CpuSeconds();
    if (!OursOnce()) state.SkipWithError("key generation failed");
    double t1 = CpuSeconds();
    if (!LibraryOnce()) state.SkipWithError("library key generation failed");
    double t2 = CpuSeconds();
    ours += t1 - t0;
    ref += t2 - t1;
    ++keys;
  }
  state.counters["ours_ms"] = ours / static_cast<double>(keys) * 1e3;
  state.counters["libcrypto_ms"] = ref / static_cast<double>(keys) * 1e3;
  state.counters["ratio"] = ref > 0 ? ours / ref : 0;
}
BENCHMARK(BM_RsaMakeKey1024Ratio)->Unit(benchmark::kMillisecond)->Iterations(200);

// The command, process start included (not comparable with the rows above).
void BM_OpensslCommandGenrsa1024(benchmark::State& state) {
  for (auto _ : state) {
    if (std::system("openssl genrsa 1024 > /dev/null 2>&1") != 0) state.SkipWithError("openssl failed");
  }
}
BENCHMARK(BM_OpensslCommandGenrsa1024)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_OpensslCommandStartOnly(benchmark::State& state) {
  for (auto _ : state) {
    if (std::system("openssl version > /dev/null 2>&1") != 0) state.SkipWithError("openssl failed");
  }
}
BENCHMARK(BM_OpensslCommandStartOnly)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
