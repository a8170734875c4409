// Alarms and data logs next to the plain work in the same run:
// - ALRM_Update over 2,048 quiet alarms next to a native pass that reads the
//   same trigger bits a 32-bit word at a time and looks for changes against
//   the last pass (target: at most 2x);
// - one scan sampling 10 groups of 30 items next to a native copy of their
//   values, item by item from a table of addresses and sizes, with fixed-size
//   loads (target: at most 3x, no allocation), and next to one memcpy per
//   group, the lower bound;
// The ratio rows run both sides in turn, each timed on the thread's CPU clock.
// - the text of a data-log row next to snprintf of the same text (target: at
//   most 1.5x);
// - the scans (main-loop passes) one alarm-file line and one data-log row take
//   on the card, printed as the counter "scans".
#include <benchmark/benchmark.h>

#include <bit>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/base/bytes.h"
#include "core/files/cf_api.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/run/main_loop.h"
#include "core/services/tx_api.h"
#include "core/tables/nvram.h"
#include "data/alarm.h"
#include "data/cfm.h"
#include "data/dpram.h"
#include "data/scan_services.h"
#include "data/sys_update.h"
#include "devices/key_queue.h"
#include "graphics/gdi_dc.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "platform/platform.h"
#include "support/alarm_pgm.h"
#include "support/devroot.h"
#include "support/gfx.h"
#include "support/tables.h"
#include "media_world.h"

namespace {

constexpr uint32_t kTriggerWord = 1000, kEnableWord = 900, kItemsWord = 3000;
constexpr int kGroups = 10, kItems = 30;

uint32_t addr(uint32_t word) { return 1024 + 16 * word; }

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A device root with the card in, the media side, a display and the clock.
void world() {
  static bool made = false;
  if (made) return;
  made = true;
  MediaWorld(true);
  const uint16_t clock[7] = {58, 59, 23, 31, 12, 2025, 4};
  for (int k = 0; k < 7; ++k) SysReg(44 + k) = clock[k];
}

void loadAlarms(int count, bool file) {
  screens::AlarmSection s;
  for (int i = 0; i < count; ++i) s.alarms.push_back({1, "Alarm " + std::to_string(i + 1)});
  s.trigger = static_cast<uint16_t>(addr(kTriggerWord));
  if (file) {
    s.optionWord = 1;
    s.dateCode = 3;
    s.timeCode = 2;
    s.basePath = "\\ALARMS\\BENCH.CSV";
    s.fileStatus = addr(1500);
  }
  screens::Program p;
  p.pages = {screens::Page{}};
  p.alarms = screens::BuildAlarms(s);
  tables::App app;
  app.screen = screens::Build(p);
  app.strings = screens::AlarmStrings(s).body;
  tables::Install(app);
  OBJM_Init();
  PGM_Create(1);
  PGM_state = PGM_INIT;
  PGM_TheLoop();
  if (PGM_state != PGM_RUNNING) std::abort();
}

// ---- Alarm pass -------------------------------------------------------------------------

void BM_AlarmUpdate2048Quiet(benchmark::State& state) {
  world();
  loadAlarms(ALRM_MAX, false);
  std::memset(alarmBuf, 0, sizeof alarmBuf);
  for (auto _ : state) {
    ALRM_Update();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AlarmUpdate2048Quiet);

// The native pass: each word of trigger bits against the last pass; a change
// would be handled bit by bit (none happens here).
uint32_t g_lastTriggers[ALRM_MAX / 32];

__attribute__((noinline)) uint32_t NativeAlarmPass(const uint8_t* bits) {
  uint32_t raised = 0;
  for (int w = 0; w < ALRM_MAX / 32; ++w) {
    uint32_t t;
    std::memcpy(&t, bits + 4 * w, 4);
    for (uint32_t changed = t ^ g_lastTriggers[w]; changed; changed &= changed - 1) ++raised;
    g_lastTriggers[w] = t;
    raised += static_cast<uint32_t>(std::popcount(t));
  }
  return raised;
}

void BM_AlarmUpdate2048Quiet_Native(benchmark::State& state) {
  world();
  std::memset(alarmBuf, 0, sizeof alarmBuf);
  for (auto _ : state) {
    benchmark::DoNotOptimize(NativeAlarmPass(alarmBuf));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AlarmUpdate2048Quiet_Native);

// Both in turn, 64 passes of each a batch.
void BM_AlarmUpdate2048QuietRatio(benchmark::State& state) {
  world();
  loadAlarms(ALRM_MAX, false);
  std::memset(alarmBuf, 0, sizeof alarmBuf);
  double ours = 0, ref = 0;
  for (auto _ : state) {
    double t0 = CpuSeconds();
    for (int k = 0; k < 64; ++k) {
      ALRM_Update();
      benchmark::ClobberMemory();
    }
    double t1 = CpuSeconds();
    for (int k = 0; k < 64; ++k) {
      benchmark::DoNotOptimize(NativeAlarmPass(alarmBuf));
      benchmark::ClobberMemory();
    }
    double t2 = CpuSeconds();
    ours += t1 - t0;
    ref += t2 - t1;
  }
  double passes = 64.0 * static_cast<double>(state.iterations());
  state.counters["ours_ns"] = ours / passes * 1e9;
  state.counters["native_ns"] = ref / passes * 1e9;
  state.counters["ratio"] = ours / ref;
}
BENCHMARK(BM_AlarmUpdate2048QuietRatio);

// ---- Data-log sampling ------------------------------------------------------------------

// 10 groups of 30 32-bit items, each with its trigger bit in kTriggerWord.
void loadDataLog(uint32_t period) {
  std::string strings = "G\\L";
  Bytes groups;
  for (int g = 0; g < kGroups; ++g) {
    groups.u32(0).u32(1).u32(addr(kTriggerWord) + static_cast<uint32_t>(g)).u32(0).u32(period).u32(0);
    groups.u32(1).u32(2).u32(2).u32(1).u32(kItems);
    for (int i = 0; i < kItems; ++i)
      groups.u32(addr(kItemsWord + static_cast<uint32_t>(2 * (g * kItems + i)))).u32(5).u32(0).u32(1);
  }
  Bytes b;
  b.u32(0).u32(0x444C4F47).u32(0).u32(addr(kEnableWord)).u32(0).u16(0).u16(kGroups).raw(groups.vec()).str(strings);
  std::vector<uint8_t> body = b.vec();
  UTIL_PutDword(body.data(), static_cast<uint32_t>(body.size()));
  std::memcpy(datalog_table + NV_HDR, body.data(), body.size());
  NvHdr_Set(datalog_table, tables::RefCrc16(body), static_cast<uint32_t>(body.size()));
  LOG_ResetState();
  LOG_Start();
  plc_reg[kEnableWord] = 1;
  for (uint32_t w = 0; w < 2 * kGroups * kItems; ++w) plc_reg[kItemsWord + w] = static_cast<uint16_t>(w * 40503u);
}

// One scan in which every group's period (a second) is due: 10 rows of 30
// items sampled. The rings are emptied outside the timing before they fill.
void BM_SampleTenGroups(benchmark::State& state) {
  world();
  loadDataLog(1);
  SysReg(175) = 2;  // no medium: the writer only waits
  LOG_Update();
  int rows = 0;
  for (auto _ : state) {
    SysReg(44) = static_cast<uint16_t>((SysReg(44) + 1) % 60);
    LOG_Update();
    if (++rows == 25) {
      state.PauseTiming();
      loadDataLog(1);
      LOG_Update();
      rows = 0;
      state.ResumeTiming();
    }
  }
  SysReg(175) = 0;
}
BENCHMARK(BM_SampleTenGroups);

// The same values into a buffer of rows, item by item from a table of
// addresses and sizes, each copied with a load and store of its own size.
struct NativeItem {
  const uint8_t* source;
  uint32_t size;
};
NativeItem g_items[kGroups * kItems];
uint8_t g_rows[kGroups][12 + 4 * kItems];

void NativeItemsInit() {
  for (int k = 0; k < kGroups * kItems; ++k)
    g_items[k] = {reinterpret_cast<const uint8_t*>(&plc_reg[kItemsWord + 2 * k]), 4};
  benchmark::DoNotOptimize(g_items);
}

__attribute__((noinline)) void NativeSample() {
  for (int g = 0; g < kGroups; ++g) {
    uint8_t* out = g_rows[g];
    std::memcpy(out, &SysReg(44), 12);
    out += 12;
    for (int i = 0; i < kItems; ++i) {
      const NativeItem& it = g_items[g * kItems + i];
      switch (it.size) {
        case 2: {
          uint16_t v;
          std::memcpy(&v, it.source, 2);
          std::memcpy(out, &v, 2);
          break;
        }
        case 4: {
          uint32_t v;
          std::memcpy(&v, it.source, 4);
          std::memcpy(out, &v, 4);
          break;
        }
        default:
          *out = *it.source;
          break;
      }
      out += it.size;
    }
  }
}

void BM_SampleTenGroups_Native(benchmark::State& state) {
  world();
  NativeItemsInit();
  for (auto _ : state) {
    NativeSample();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SampleTenGroups_Native);

// Both in turn, 20 scans of ours (a second apart, every group due) beside 20
// native copies; the rings are emptied outside the timing before each batch.
void BM_SampleTenGroupsRatio(benchmark::State& state) {
  constexpr int kBatch = 20;
  world();
  NativeItemsInit();
  SysReg(175) = 2;
  double ours = 0, ref = 0;
  for (auto _ : state) {
    loadDataLog(1);
    LOG_Update();
    double t0 = CpuSeconds();
    for (int k = 0; k < kBatch; ++k) {
      SysReg(44) = static_cast<uint16_t>((SysReg(44) + 1) % 60);
      LOG_Update();
    }
    double t1 = CpuSeconds();
    for (int k = 0; k < kBatch; ++k) {
      NativeSample();
      benchmark::ClobberMemory();
    }
    double t2 = CpuSeconds();
    ours += t1 - t0;
    ref += t2 - t1;
  }
  SysReg(175) = 0;
  double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ours_ns"] = ours / n * 1e9;
  state.counters["native_ns"] = ref / n * 1e9;
  state.counters["ratio"] = ours / ref;
}
BENCHMARK(BM_SampleTenGroupsRatio);

void BM_SampleTenGroups_MemcpyBlocks(benchmark::State& state) {
  world();
  static uint8_t rows[kGroups][12 + 4 * kItems];
  for (auto _ : state) {
    for (int g = 0; g < kGroups; ++g) {
      std::memcpy(rows[g], &SysReg(44), 12);
      std::memcpy(rows[g] + 12, &plc_reg[kItemsWord + 2 * g * kItems], 4 * kItems);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SampleTenGroups_MemcpyBlocks);

// ---- Row text --------------------------------------------------------------------------

void BM_RowText(benchmark::State& state) {
  world();
  loadDataLog(0);
  SysReg(175) = 2;
  plc_reg[kTriggerWord] = 0;
  LOG_Update();
  plc_reg[kTriggerWord] = 1;
  LOG_Update();
  char text[700];
  for (auto _ : state) benchmark::DoNotOptimize(LOG_RowText(0, text, sizeof text));
  SysReg(175) = 0;
}
BENCHMARK(BM_RowText);

void BM_RowText_Snprintf(benchmark::State& state) {
  world();
  char text[700];
  for (auto _ : state) {
    int n = std::snprintf(text, sizeof text, "%02d/%02d/%04d,%02d:%02d:%02d", 12, 31, 2025, 23, 59, 58);
    for (int i = 0; i < kItems; ++i)
      n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ",%lu",
                         static_cast<unsigned long>(UTIL_GetDword(&plc_reg[kItemsWord + 2 * i])));
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "\r\n");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_RowText_Snprintf);

// ---- Scans per line and per row ---------------------------------------------------------

constexpr uint32_t kFileStatusWord = 1500;

// Each iteration: one alarm event, then scans (each followed by a main-loop
// pass of the media side) until the alarm file writer reports the line closed.
void BM_ScansPerAlarmLine(benchmark::State& state) {
  world();
  loadAlarms(2, true);
  AlarmLogToCF_Start();
  long scans = 0, lines = 0;
  for (auto _ : state) {
    plc_reg[kTriggerWord] ^= 1;  // alarm 1 raised or returned: one event
    MediaPass();
    PGM_TheLoop();
    plc_reg[kFileStatusWord] = 0;
    for (int k = 0; k < 1000 && plc_reg[kFileStatusWord] != 19; ++k, ++scans) {
      AlarmLogToCF_Scanner();
      MediaPass();
    }
    ++lines;
  }
  state.counters["scans"] = static_cast<double>(scans) / static_cast<double>(lines);
}
BENCHMARK(BM_ScansPerAlarmLine)->Iterations(50);

// Each iteration: one row sampled, then scans until the file has grown by it.
void BM_ScansPerDataLogRow(benchmark::State& state) {
  world();
  loadDataLog(0);
  const std::string file = PLAT_Path("/mnt/USB0/L/G/123123.CSV");
  auto size = [&] {
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 ? st.st_size : 0;
  };
  long scans = 0, rows = 0;
  for (auto _ : state) {
    const auto before = size();
    plc_reg[kTriggerWord] = 0;
    LOG_Update();
    MediaPass();
    plc_reg[kTriggerWord] = 1;
    for (int k = 0; k < 1000 && size() == before; ++k, ++scans) {
      LOG_Update();
      MediaPass();
    }
    ++rows;
  }
  state.counters["scans"] = static_cast<double>(scans) / static_cast<double>(rows);
}
BENCHMARK(BM_ScansPerDataLogRow)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
