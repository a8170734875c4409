// IEC application life cycle, each next to a reference in the same run:
// - an on-line change of a 60,000-variable application next to one memcpy
//   of its database; and, in the real process, what the change costs as the
//   unit runs: the longest IEC cycle (read over the workbench link) before
//   and after it, and the change request's round trip. System register 8 is
//   printed as well, labelled for what it is: the longest interval between
//   two ladder scans, which on this unit (no ladder program, an idle main
//   loop) is the main loop's idle wait, about 200 ms with or without a change.
//   The IEC cycle time has the resolution of its clock (1 ms): a change that
//   runs between two cycles leaves it unchanged, and its pause shows in the
//   round trip;
// - a 64 KB retain file written at stop next to PLAT_WriteFileAtomic of the
//   same bytes (target at most 1.2x);
// - keep-alive over 10,000 block instances next to direct calls of the same
//   handler (target at most 1.5x).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench_once.h"
#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "iec/t5_fbl.h"
#include "iec/t5_hot.h"
#include "iec/t5_vm.h"
#include "iec/t5_warm.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"
#include "support/t5_link.h"

namespace {

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// 60,000 INT variables (fewer in a smoke run) with their symbols; the change
// adds a program word.
t5img::App Big(bool changed) {
  t5img::App a;
  constexpr uint16_t kVars = static_cast<uint16_t>(BenchSize(60000));
  a.alloc[t5img::A16] = a.init[t5img::A16] = a.decl[t5img::A16] = kVars + 1;
  for (uint16_t i = 1; i <= kVars; ++i) a.map.push_back({"Var" + std::to_string(i), 11, i});
  a.init16 = {{3, 1}};
  a.programs = {{changed ? std::vector<uint16_t>{355, 2, 2, 3, 355, 4, 4, 3, 68} : std::vector<uint16_t>{355, 2, 2, 3, 68}}};
  return a;
}

struct Database {
  t5img::Body code[2];
  std::vector<uint8_t> db;
  Database() {
    code[0] = t5img::Image(Big(false));
    code[1] = t5img::Image(Big(true));
    T5CodeImage c{code[0].data(), static_cast<uint32_t>(code[0].size())};
    uint8_t header[T5_DBHEADER];
    T5VM_GetDBSize(c, header);
    db.assign(T5VM_GetTotalDBSize(header), 0);
    std::memcpy(db.data(), header, sizeof header);
    T5VM_BuildDBMainLinks(db.data(), static_cast<uint32_t>(db.size()));
    T5VM_BuildEx(c, db.data(), 1, 1);
  }
};

Database& Big60k() {
  static DevRoot root;
  static Database d;
  return d;
}

void BM_Change60k(benchmark::State& st) {
  Database& d = Big60k();
  int next = 1;
  st.counters["bytes"] = static_cast<double>(d.db.size());
  for (auto _ : st) {
    T5CodeImage c{d.code[next].data(), static_cast<uint32_t>(d.code[next].size())};
    int r = T5Def_Change(c, d.db.data(), nullptr, "t5", 1000);
    if (r) st.SkipWithError("change refused");
    next ^= 1;
  }
}

void BM_MemcpyDatabase60kOnce(benchmark::State& st) {
  Database& d = Big60k();
  std::vector<uint8_t> copy(d.db.size());
  for (auto _ : st) {
    std::memcpy(copy.data(), d.db.data(), d.db.size());
    benchmark::ClobberMemory();
  }
}

// The real process: the 60,000-variable application downloaded and running,
// its change sent over TCP 1100; the longest scan after it.
void BM_ChangeLongestScanInProcess(benchmark::State& st) {
  for (auto _ : st) {
    OwnNetworkNamespace();
    DevRoot root;
    PanelProcess panel(root);
    if (panel.registers().empty()) {
      st.SkipWithError("panel did not start");
      return;
    }
    std::unique_ptr<pclient::Transport> link;
    std::unique_ptr<pclient::Client> client;
    if (!PanelProcess::waitFor([&] { return pclient::Connect("dorix:127.0.0.1", &link, &client).empty(); }, 20)) {
      st.SkipWithError("no programming link");
      return;
    }
    pclient::Client& host = *client;
    host.setTimeout(20000);
    const std::vector<uint8_t> io = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
    std::vector<uint8_t> net(34, 0);
    net[6] = 0x40;
    t5img::Body code = t5img::Image(Big(false));
    host.commLock(1);
    host.download(0, t5img::AppBlock(code, t5img::Bindings({})));
    host.download(5, io);
    host.download(6, net);
    host.commLock(0);
    host.setMode(2);
    host.request(38, {});
    t5link::Client wb([] { usleep(1000); });
    if (!PanelProcess::waitFor([&] { return wb.connect(1100, 10); }, 10)) {
      st.SkipWithError("no workbench link");
      return;
    }
    using t5link::Be32;
    using t5link::Cat;
    using t5link::Frame;
    using t5link::Text;
    t5img::Body next = t5img::Image(Big(true));
    auto load = [&](uint8_t kind, const std::vector<uint8_t>& data) {
      return Frame(kind, Cat({{3}, Be32(static_cast<uint32_t>(data.size())), Text("Demo"), data}));
    };
    wb.send(load(2, {}));
    wb.readFrame(5000);
    for (size_t at = 0; at < next.size(); at += 900) {
      std::vector<uint8_t> piece(next.begin() + at, next.begin() + std::min(next.size(), at + 900));
      wb.send(load(3, piece));
      wb.readFrame(5000);
    }
    wb.send(load(4, {}));
    wb.readFrame(5000);
    // The longest IEC cycle so far (microseconds): a VM read of the timing
    // object, item 2.
    auto maxCycleUs = [&]() -> double {
      wb.send(t5link::VmRequest(1, 2, {1, 7, 0, 2}));
      auto a = wb.readFrame(5000);
      if (!a) return -1;
      const std::vector<uint8_t>& b = *a;
      for (size_t i = 0; i + 7 <= b.size(); ++i)
        if (b[i] == 7 && b[i + 1] == 0 && b[i + 2] == 2)
          return static_cast<double>(static_cast<uint32_t>(b[i + 3]) << 24 | static_cast<uint32_t>(b[i + 4]) << 16 |
                                     static_cast<uint32_t>(b[i + 5]) << 8 | b[i + 6]);
      return -1;
    };
    usleep(300000);
    constexpr uint32_t kSR8 = 3056 + 16 * 8;
    host.writeRegister(kSR8, 16, {0, 0});
    usleep(300000);
    auto before = host.readRegister(kSR8, 16);
    const double cycleBefore = maxCycleUs();
    const int64_t sent = NowNs();
    wb.send(Frame(8, Cat({{1, 0}, Text("Demo")})));
    auto rc = wb.readFrame(20000);
    const int64_t answered = NowNs();
    usleep(300000);
    auto after = host.readRegister(kSR8, 16);
    const double cycleAfter = maxCycleUs();
    if (!rc || rc->size() < 7 || (*rc)[5] || (*rc)[6] || !before || !after) {
      st.SkipWithError("change not accepted");
      return;
    }
    st.counters["ladder_scan_interval_max_before_ms"] = ((*before)[0] | (*before)[1] << 8) / 10.0;
    st.counters["ladder_scan_interval_max_after_ms"] = ((*after)[0] | (*after)[1] << 8) / 10.0;
    st.counters["iec_cycle_max_before_ms"] = cycleBefore / 1e3;
    st.counters["iec_cycle_max_after_ms"] = cycleAfter / 1e3;
    st.counters["change_round_trip_ms"] = static_cast<double>(answered - sent) / 1e6;
  }
}

// 16,384 retained DINTs: a 64 KB run, written at stop.
struct Retained {
  DevRoot root;
  t5img::Body code;
  std::vector<uint8_t> db;
  Retained() {
    t5img::App a;
    a.alloc[t5img::A32] = a.init[t5img::A32] = a.decl[t5img::A32] = 16385;
    a.hasRetain = true;
    a.retain.count[t5img::A32] = 16384;
    a.retain.first[t5img::A32] = 1;
    a.retain.crc = 1;
    code = t5img::Image(a);
    T5CodeImage c{code.data(), static_cast<uint32_t>(code.size())};
    uint8_t header[T5_DBHEADER];
    T5VM_GetDBSize(c, header);
    db.assign(T5VM_GetTotalDBSize(header), 0);
    std::memcpy(db.data(), header, sizeof header);
    T5VM_BuildDBMainLinks(db.data(), static_cast<uint32_t>(db.size()));
    T5VM_BuildEx(c, db.data(), 1, 1);
    PLAT_Mkdir("/mnt", 0755);
    PLAT_Mkdir("/mnt/cfg", 0755);
  }
};

Retained& Retain64k() {
  static Retained r;
  return r;
}

void BM_RetainFileAtStop64k(benchmark::State& st) {
  Retained& r = Retain64k();
  for (auto _ : st) T5VMWarm_ShutDown(r.db.data(), "/mnt/cfg/t5.ret");
}

void BM_WriteFileAtomic64k(benchmark::State& st) {
  Retained& r = Retain64k();
  std::vector<uint8_t> bytes(4 + 65536);
  std::memcpy(bytes.data() + 4, T5Db_Table(r.db.data(), T5TB_DATA32) + 4, 65536);
  for (auto _ : st) PLAT_WriteFileAtomic("/mnt/cfg/t5.ret", bytes.data(), bytes.size(), 0600);
}

// 10,000 instances wanting keep-alive; the handler counts in its instance.
uint32_t Counting(uint16_t command, uint8_t*, uint8_t*, uint8_t* instance, const uint16_t*) {
  if (command == T5FBCMD_KEEPALIVE && instance) ++instance[0];
  return 0;
}

struct Instances {
  DevRoot root;
  t5img::Body code;
  std::vector<uint8_t> db;
  Instances() {
    t5img::App a;
    a.classes = {{1, "TON"}};
    a.lastInstance = 10000;
    code = t5img::Image(a);
    T5CodeImage c{code.data(), static_cast<uint32_t>(code.size())};
    uint8_t header[T5_DBHEADER];
    T5VM_GetDBSize(c, header);
    db.assign(T5VM_GetTotalDBSize(header), 0);
    std::memcpy(db.data(), header, sizeof header);
    T5VM_BuildDBMainLinks(db.data(), static_cast<uint32_t>(db.size()));
    T5VM_BuildEx(c, db.data(), 1, 1);
    uint32_t id = T5VMFbl_HandlerId(&Counting);
    for (uint32_t k = 1; k <= 10000; ++k) {
      uint8_t* row = T5Db_Table(db.data(), T5TB_FBINST) + T5FBI_SIZE * k;
      UTIL_PutDword(row + T5FBI_HANDLER, id);
      UTIL_PutWord(row + T5FBI_FLAGS, T5FBI_KEEPALIVE);
    }
  }
};

Instances& KeepAlive10k() {
  static Instances i;
  return i;
}

void BM_KeepAlive10k(benchmark::State& st) {
  Instances& in = KeepAlive10k();
  for (auto _ : st) T5VMFbl_KeepAlive(in.db.data());
}

void BM_DirectCalls10k(benchmark::State& st) {
  Instances& in = KeepAlive10k();
  std::vector<uint8_t*> data;
  for (uint32_t k = 1; k <= 10000; ++k) {
    T5FbCall call;
    T5VMFbl_GetInstance(in.db.data(), k, &call);
    data.push_back(call.instanceData);
  }
  T5FbHandler h = &Counting;
  benchmark::DoNotOptimize(h);
  for (auto _ : st)
    for (uint8_t* d : data) h(T5FBCMD_KEEPALIVE, in.db.data(), nullptr, d, nullptr);
}

}  // namespace

BENCHMARK(BM_Change60k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyDatabase60kOnce)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangeLongestScanInProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetainFileAtStop64k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteFileAtomic64k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeepAlive10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectCalls10k)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
