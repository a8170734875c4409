// Main-loop passes per second with an idle screen side, and the scan period the
// time slice achieves while the screen side is busy, for system register 167 =
// 2, 10 and 50 ms. Figures only; nothing passes or fails.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstring>
#include <ctime>

#include "comm/pmgr.h"
#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "core/run/plc_scan.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "support/devroot.h"
#include "webhmi/dravo.h"

namespace {

int64_t realNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// A scratch device root for the whole run, with the empty ladder program and
// the slice handler.
struct Device {
  DevRoot root;
  Device() {
    Timer_Init(&fpga_port, 100);
    std::memset(plc_reg, 0, sizeof plc_reg);
    uint8_t end[2] = {9, 0};
    std::memcpy(ladder, end, 2);
    NvHdr_Set(ladder_bl, crc16(ladder, 2), 2);
    struct sigaction sa = {};
    sa.sa_handler = TimerIRQ;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
  }
};

Device& device() {
  static Device d;
  return d;
}

void BM_MainLoopPassIdleScreen(benchmark::State& st) {
  device();
  SysReg(5) = static_cast<uint16_t>(st.range(0));
  SysReg(167) = 10;
  ScreenSideWork = nullptr;
  for (auto _ : st) MainLoopPass();
  st.SetItemsProcessed(st.iterations());
  st.SetLabel(st.range(0) ? "run mode" : "idle mode");
  SysReg(5) = 0;
  // The web HMI thread the passes started ends here: it must not outlive the
  // objects it reads when the program exits.
  dravo_ResetState();
}
BENCHMARK(BM_MainLoopPassIdleScreen)->Arg(0)->Arg(2);

// Nested scans seen through a driver slice of a driver that runs in slices.
int g_nested;
int64_t g_firstNs, g_lastNs;
void countSlice(int) {
  if (!Sliced) return;
  int64_t now = realNs();
  if (g_nested++ == 0) g_firstNs = now;
  g_lastNs = now;
}
constexpr int64_t kBusyNs = 200000000;
void busyScreen() {
  int64_t end = realNs() + kBusyNs;
  while (realNs() < end) {
  }
}

void BM_ScanPeriodBusyScreen(benchmark::State& st) {
  device();
  std::memset(promgr_table, 0, 64);
  UTIL_PutDword(promgr_table + 8, 1);
  UTIL_PutWord(promgr_table + 16 + 28, 400);
  DriverSlice = countSlice;
  ScreenSideWork = busyScreen;
  SysReg(5) = 2;
  SysReg(167) = static_cast<uint16_t>(st.range(0));
  int nested = 0, intervals = 0;
  double spanMs = 0;
  for (auto _ : st) {
    g_nested = 0;
    The_Loop();
    nested += g_nested;
    if (g_nested > 1) {
      spanMs += double(g_lastNs - g_firstNs) / 1e6;
      intervals += g_nested - 1;
    }
  }
  st.counters["scans_per_busy_pass"] = benchmark::Counter(double(nested) / st.iterations());
  st.counters["scan_period_ms"] = benchmark::Counter(intervals ? spanMs / intervals : 0);
  st.counters["slice_ms"] = benchmark::Counter(double(st.range(0)));
  DriverSlice = PMGR_TheLoop;
  ScreenSideWork = nullptr;
  SysReg(5) = 0;
}
BENCHMARK(BM_ScanPeriodBusyScreen)->Arg(2)->Arg(10)->Arg(50)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
