// Change events and external exchange: the comparison pass over 1,024
// watched DINT variables (none changed, and all changed) next to a memcmp
// loop over the same values in the same run (packed, and with each last value
// in a 64-byte record as the table keeps it); one exchange pass whose remote
// runtime accepted the connection and stays silent (the cycle must not
// wait for it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "ieclib/ea/t5_ea.h"
#include "ieclib/eax/t5_eax.h"
#include "ieclib/evs/t5_evs.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/t5_events.h"
#include "support/t5_image.h"

namespace {

constexpr uint32_t kItems = 1024;

DevRoot& root() {
  static DevRoot r;
  return r;
}

uint8_t* server() {
  static uint8_t* mem = [] {
    OwnNetworkNamespace();
    T5EvsSettings s{{1024, 0, 8000, 16000}, 0, 0};
    auto* m = static_cast<uint8_t*>(std::calloc(1, T5Evs_GetMemorySize(s)));
    T5Evs_Open(m, s);
    return m;
  }();
  return mem;
}

// An application of 1,025 DINT variables, each watched by a static event.
void startWatched() {
  root();
  t5img::App a;
  a.alloc[t5img::A32] = a.init[t5img::A32] = a.decl[t5img::A32] = kItems + 1;
  a.tasks = {};
  a.programs = {{{68}}};
  std::vector<t5img::StaticEvent> ev;
  for (uint16_t i = 1; i <= kItems; ++i) ev.push_back({T5C_DINT, i, i});
  a.staticEvents = t5img::StaticEvents(ev);
  t5img::StartApp(t5img::Image(a));
  T5EA_Open(pCode, pDB, server());
  T5EA_ManageChangeEvents(pDB, server());  // values known, no client
}

uint8_t* values() { return T5Db_Table(pDB, T5TB_DATA32) + 4; }

void BM_ChangePassUnchanged(benchmark::State& state) {
  startWatched();
  for (auto _ : state) T5EA_ManageChangeEvents(pDB, server());
  state.counters["items"] = T5EA_GetCount(pDB);
  t5img::StopApp();
}

void BM_ChangePassAllChanged(benchmark::State& state) {
  startWatched();
  uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    for (uint32_t i = 0; i < kItems; ++i) UTIL_PutDword(values() + 4 * i, n);
    T5EA_ManageChangeEvents(pDB, server());
  }
  t5img::StopApp();
}

// The reference: the same 1,024 values compared with a copy of the last
// ones, value by value, the changed ones copied.
void BM_MemcmpUnchanged(benchmark::State& state) {
  std::vector<uint8_t> cur(4 * kItems, 1), last(4 * kItems, 1);
  for (auto _ : state) {
    uint32_t changed = 0;
    for (uint32_t i = 0; i < kItems; ++i) {
      if (std::memcmp(cur.data() + 4 * i, last.data() + 4 * i, 4) != 0) {
        std::memcpy(last.data() + 4 * i, cur.data() + 4 * i, 4);
        ++changed;
      }
      benchmark::DoNotOptimize(last.data());
    }
    benchmark::DoNotOptimize(changed);
  }
}

// The same comparison with each last value kept in a 64-byte record, as the
// table keeps it: the bare memory walk of the pass.
void BM_MemcmpRecordsUnchanged(benchmark::State& state) {
  std::vector<uint8_t> cur(4 * kItems, 1), records(64 * kItems, 1);
  for (auto _ : state) {
    uint32_t changed = 0;
    for (uint32_t i = kItems; i-- > 0;) {
      uint8_t* last = records.data() + 64 * i + 32;
      if (std::memcmp(cur.data() + 4 * i, last, 4) != 0) {
        std::memcpy(last, cur.data() + 4 * i, 4);
        ++changed;
      }
      benchmark::DoNotOptimize(last);
    }
    benchmark::DoNotOptimize(changed);
  }
}

void BM_ExchangePassSilentPeer(benchmark::State& state) {
  root();
  OwnNetworkNamespace();
  t5ev::Listener remote;
  t5img::App a;
  a.tasks = {};
  a.programs = {{{68}}};
  t5img::EaxTables(a, {{remote.port(), 0, "127.0.0.1", {{T5C_INT, 2, 1}, {T5C_DINT, 1, 1, 5}}}});
  t5img::StartApp(t5img::Image(a));
  t5ev::Socket peer = remote.accept([] { T5EAX_Activate(pCode, pDB, 1000); });
  uint32_t now = 1000;
  for (auto _ : state) T5EAX_Activate(pCode, pDB, now++ % 2000 + 1000);
  state.counters["connected"] = peer.open();
  t5img::StopApp();
}

}  // namespace

BENCHMARK(BM_ChangePassUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcmpUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcmpRecordsUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangePassAllChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExchangePassSilentPeer)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
