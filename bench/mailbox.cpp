// The file-service mailbox and register links, next to their references:
// - a 4,096-word CSV write posted through the mailbox and served by the
//   media-file manager (post, two passes, poll), next to CF_WriteFile called
//   directly with the same request: target at most 1.2x beyond the two passes;
// - an idle SYS_Update + CFM_Update pass, next to an empty pass (the media
//   side's CFM_TheLoop alone, which both include);
// - SYS_ReadReg over 1,224 page links, next to PlcReg_Get of the same
//   registers from a table of their addresses, and next to a 2-byte load from
//   a table of their byte offsets: target at most 1.5x. The ratio row runs
//   the three in turn, timed on the thread's CPU clock; each folds the value
//   into a sum held in a register, so no side is hoisted or vectorised.
// Prints figures; never a pass/fail.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/files/cf_api.h"
#include "core/files/cf_csv.h"
#include "core/files/fx_layer.h"
#include "core/protocol/cmd.h"
#include "core/protocol/fxp.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/run/main_loop.h"
#include "core/services/tx_api.h"
#include "data/cfm.h"
#include "data/dpram.h"
#include "data/sys_update.h"
#include "hmi/objects/key.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

constexpr uint32_t kWords = 4096;
uint32_t g_cfi[4], g_cfo[2];

// A device root with the card in, the mailbox and the media-file manager as
// the screen side opens them.
void setUp() {
  static DevRoot* root = nullptr;
  if (root) return;
  root = NewProgramRoot();
  PLAT_ClockUseManual(1000000000ull);
  PlcReg_ResetState();
  Fx_Reset();
  CF_Init();
  Fxp_Initialise();
  _txe_queue_create(&qcb_cfi, "CFI_REQUEST", 4, g_cfi, sizeof g_cfi);
  _txe_queue_create(&qcb_cfo, "CFI_RESPONSE", 2, g_cfo, sizeof g_cfo);
  Dpram_Init();
  SYS_UpdateReset();
  SYS_ResetRCBs(2);
  CFM_Open();
  Sys_CFinitTime = 0;
  Sys_AutoLoad = 0;
  Sys_ManualLoadKey = 0;
  Cmd_Downloading = 0;
  ::mkdir(root->host("/sys").c_str(), 0755);
  ::mkdir(root->host("/sys/block").c_str(), 0755);
  ::mkdir(root->host("/sys/block/mmcblk0").c_str(), 0755);
  root->writeText("/dev/mmcblk0p1", "");
  BackTskSample();
  uint32_t total, free;
  CF_GetFreeSpace(FX_DRIVE_A, &total, &free);
  for (int i = 0; i < 6; ++i) {
    CFM_TheLoop();
    SYS_Update();
    CFM_Update();
  }
}

void pass() {
  CFM_TheLoop();
  SYS_Update();
  CFM_Update();
}

struct CsvWrite {
  std::vector<uint8_t> values = std::vector<uint8_t>(kWords * 2);
  uint32_t done = 0;
  DpramFileReq request() {
    for (uint32_t i = 0; i < kWords; ++i) {
      values[2 * i] = static_cast<uint8_t>(i);
      values[2 * i + 1] = static_cast<uint8_t>(i >> 8);
    }
    DpramFileReq q;
    std::snprintf(q.path, sizeof q.path, "%s", "\\BENCH.CSV");
    q.kind = 1;
    q.data = values.data();
    q.type = 1;  // 16-bit values
    q.count = kWords;
    q.mode = 3;  // overwrite: every round writes the same file anew
    q.row = 16;
    q.done = &done;
    return q;
  }
};

void BM_CsvWriteThroughMailbox(benchmark::State& state) {
  setUp();
  CsvWrite w;
  DpramFileReq q = w.request();
  for (auto _ : state) {
    if (CF_DpramWriteFile(0, &q) != -2) return state.SkipWithError("not posted");
    pass();
    pass();
    int16_t r;
    while ((r = CF_DpramWriteFile(DPRAM_POLL, &q)) == -2) pass();
    if (r != 0 || w.done != kWords) return state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWords));
}
BENCHMARK(BM_CsvWriteThroughMailbox)->Unit(benchmark::kMicrosecond);

void BM_CsvWriteDirect(benchmark::State& state) {
  setUp();
  CsvWrite w;
  DpramFileReq q = w.request();
  for (auto _ : state) {
    DpramFileReq r = q;
    if (CF_WriteFile(0, &r) != 0 || w.done != kWords) return state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWords));
}
BENCHMARK(BM_CsvWriteDirect)->Unit(benchmark::kMicrosecond);

void BM_IdleServicePass(benchmark::State& state) {
  setUp();
  for (auto _ : state) pass();
}
BENCHMARK(BM_IdleServicePass);

void BM_EmptyPass(benchmark::State& state) {
  setUp();
  for (auto _ : state) CFM_TheLoop();
}
BENCHMARK(BM_EmptyPass);

// 1,224 16-bit links to consecutive register words, signed.
constexpr int kLinks = RCB_PAGE_POOL;
constexpr uint32_t kFirstWord = 100;  // every link fits the 16-bit link form

void BM_ReadRegOverPageLinks(benchmark::State& state) {
  setUp();
  SYS_ResetRCBs(0);
  std::vector<RCB*> links;
  for (int i = 0; i < kLinks; ++i) {
    RCB* r = SYS_LinkReg(RCB_LINK_FIRST_ADDRESS + 16u * (kFirstWord + static_cast<uint32_t>(i)), 0x0010);
    if (!r) return state.SkipWithError("pool full");
    links.push_back(r);
  }
  int32_t sum = 0;
  for (auto _ : state) {
    for (RCB* r : links) {
      int16_t v;
      SYS_ReadReg(&v, r, sizeof v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLinks));
}
BENCHMARK(BM_ReadRegOverPageLinks);

std::vector<RCB*> MakeLinks() {
  SYS_ResetRCBs(0);
  std::vector<RCB*> links;
  for (int i = 0; i < kLinks; ++i) {
    RCB* r = SYS_LinkReg(RCB_LINK_FIRST_ADDRESS + 16u * (kFirstWord + static_cast<uint32_t>(i)), 0x0010);
    if (!r) return {};
    links.push_back(r);
  }
  return links;
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Rounds over the links between two clock readings.
constexpr int kBatch = 8;

void BM_ReadRegRatio(benchmark::State& state) {
  setUp();
  std::vector<RCB*> links = MakeLinks();
  if (links.empty()) return state.SkipWithError("pool full");
  // The same registers, as a table of addresses and of byte offsets.
  std::vector<uint32_t> address, offset;
  for (RCB* r : links) {
    address.push_back(r->address);
    offset.push_back(2u * ((r->address - RCB_LINK_FIRST_ADDRESS) / 16u));
  }
  const uint8_t* file = reinterpret_cast<const uint8_t*>(plc_reg);
  for (int i = 0; i < kLinks; ++i) plc_reg[kFirstWord + static_cast<uint32_t>(i)] = static_cast<uint16_t>(i * 97 - 40000);
  for (size_t i = 0; i < links.size(); ++i) {
    int16_t a, b, c;
    SYS_ReadReg(&a, links[i], sizeof a);
    PlcReg_Get(&b, address[i], 16);
    std::memcpy(&c, file + offset[i], 2);
    if (a != b || b != c) return state.SkipWithError("the three reads differ");
  }
  double ours = 0, get = 0, load = 0;
  for (auto _ : state) {
    int32_t sum = 0;
    double t0 = CpuSeconds();
    for (int k = 0; k < kBatch; ++k)
    for (RCB* r : links) {
      int16_t v;
      SYS_ReadReg(&v, r, sizeof v);
      sum += v;
      asm volatile("" : "+r"(sum));
    }
    double t1 = CpuSeconds();
    for (int k = 0; k < kBatch; ++k)
    for (uint32_t a : address) {
      int16_t v;
      PlcReg_Get(&v, a, 16);
      sum += v;
      asm volatile("" : "+r"(sum));
    }
    double t2 = CpuSeconds();
    for (int k = 0; k < kBatch; ++k)
    for (uint32_t o : offset) {
      int16_t v;
      std::memcpy(&v, file + o, 2);
      sum += v;
      asm volatile("" : "+r"(sum));
    }
    double t3 = CpuSeconds();
    benchmark::DoNotOptimize(sum);
    ours += t1 - t0;
    get += t2 - t1;
    load += t3 - t2;
  }
  double reads = static_cast<double>(state.iterations()) * kLinks * kBatch;
  state.counters["ReadReg_ns"] = ours / reads * 1e9;
  state.counters["PlcReg_Get_ns"] = get / reads * 1e9;
  state.counters["load_ns"] = load / reads * 1e9;
  state.counters["ratio_Get"] = ours / get;
  state.counters["ratio_load"] = ours / load;
}
BENCHMARK(BM_ReadRegRatio);

}  // namespace

BENCHMARK_MAIN();
