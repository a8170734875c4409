// Trends and recipes, each next to a reference in the same run:
// - one update of a 4-pen trend graph with a 700-pixel plot (a sample taken
//   and drawn, the plot copied to the screen), filling and scrolling, next to
//   one GDI_BitBlt of the plot;
// - merging a 1,024-byte chunk of trend rows next to strtol of its rows;
// - loading and saving the last of 2,000 products of a 1 MB recipe file next
//   to reading it (and copying it) in 512-byte blocks; and the same save run
//   by the media side inside the time-sliced screen side of main-loop passes,
//   with the scans it let through and system register 6 (the average scan
//   time) before and after.
// Prints figures; nothing passes or fails.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "comm/pmgr.h"
#include "core/base/bytes.h"
#include "core/files/cf_api.h"
#include "core/files/fx_layer.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/run/main_loop.h"
#include "core/run/plc_scan.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "data/recipe.h"
#include "data/trendread.h"
#include "devices/vdr.h"
#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_dc.h"
#include "hmi/objects/graph.h"
#include "hmi/objects/types.h"
#include "support/devroot.h"
#include "support/gfx.h"
#include "support/recipes.h"
#include "support/screen_pgm.h"
#include "webhmi/dravo.h"

namespace {

// ---- The device: display, registers, card, slice handler ----------------------------

struct Device {
  DevRoot root;
  Device() {
    SetKernelBuild(root, 20);
    if (GDI_Init() != 1) std::abort();
    pDC = GDI_GetDisplayDC();
    pMemDC = GDI_CreateDC(0, 1);
    pMem2DC = GDI_CreateDC(0, 4);
    Timer_Init(&fpga_port, 100);
    std::memset(plc_reg, 0, sizeof plc_reg);
    uint8_t end[2] = {9, 0};
    std::memcpy(ladder, end, 2);
    NvHdr_Set(ladder_bl, crc16(ladder, 2), 2);
    struct sigaction sa = {};
    sa.sa_handler = TimerIRQ;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    for (const char* d : {"/sys", "/sys/block", "/sys/block/mmcblk0", "/dev", "/mnt", "/mnt/USB0"})
      ::mkdir(root.host(d).c_str(), 0755);
    root.writeText("/dev/mmcblk0p1", "");
    Fx_Reset();
    CF_Init();
  }
};

Device& device() {
  static Device d;
  return d;
}

// ---- Graph update ------------------------------------------------------------------

constexpr uint16_t kPenWord = 2001, kTrigWord = 2000;

struct Graph {
  std::vector<uint8_t> def;
  std::vector<uint8_t> record;
  GraphData* g = nullptr;
};

Graph& graph4() {
  static Graph gr;
  if (gr.g) return gr;
  device();
  // Plot columns 46 .. 745 (700 pixels), four pens, scrolling, a sample at
  // every update.
  screens::Def d(10, 1, {40, 40, 750, 440}, 68 + 32);
  d.ownLength(68 + 32);
  d.u16(18, 0xFFDF).u16(20, 0).u8(28, 4).u8(40, 0).u16(44, 0).u16(46, 2000)
      .u16(48, static_cast<uint16_t>(1024 + 16 * kTrigWord)).u8(50, 16).u8(51, 0x04).u32(52, 0).u32(56, 1000);
  for (int p = 0; p < 4; ++p)
    d.u16(68 + 8 * p, static_cast<uint16_t>(0xF800 >> (p * 3))).u16(70 + 8 * p, 1)
        .u16(72 + 8 * p, static_cast<uint16_t>(1024 + 16 * (kPenWord + p))).u8(74 + 8 * p, 16);
  gr.def = d.bytes();
  gr.record.assign(GRAPH_RecSize + 64, 0);
  gr.g = reinterpret_cast<GraphData*>(gr.record.data());
  gr.g->head.dc = pDC;
  SYS_ResetRCBs(0);
  GRAPH_Create(gr.def.data(), &gr.g->head);
  GdiRect all{0, 0, 32767, 32767};
  GDI_SetClipRect(pDC, &all, nullptr);
  SysReg(5) = 2;
  plc_reg[kTrigWord] = 1;
  return gr;
}

void sampleAndDraw(Graph& gr, int i) {
  for (int p = 0; p < 4; ++p) plc_reg[kPenWord + p] = static_cast<uint16_t>((i * (p + 3)) % 1000);
  GRAPH_Signal(gr.def.data(), &gr.g->head, OBJ_SIG_UPDATE, 0);
  GRAPH_Paint(gr.def.data(), &gr.g->head, OBJ_PART_DYNAMIC);
}

void BM_GraphUpdate4Pens(benchmark::State& st) {
  Graph& gr = graph4();
  const bool scrolling = st.range(0);
  int i = 0;
  // Scrolling: the chart is full before the timing starts; filling: a new
  // trend starts whenever the chart is full.
  GRAPH_Signal(gr.def.data(), &gr.g->head, OBJ_SIG_UPDATE, 1);
  GRAPH_Paint(gr.def.data(), &gr.g->head, OBJ_PART_DYNAMIC);
  while (scrolling && gr.g->columns < gr.g->plotW) sampleAndDraw(gr, i++);
  for (auto _ : st) {
    if (!scrolling && gr.g->columns >= gr.g->plotW - 1) {
      // A new trend: the trigger drops and rises.
      plc_reg[kTrigWord] = 0;
      GRAPH_Signal(gr.def.data(), &gr.g->head, OBJ_SIG_UPDATE, 0);
      plc_reg[kTrigWord] = 1;
    }
    sampleAndDraw(gr, i++);
    benchmark::ClobberMemory();
  }
  st.SetLabel(scrolling ? "scrolling" : "filling");
}

void BM_GraphPlotBitBlt(benchmark::State& st) {
  Graph& gr = graph4();
  const GdiRect& p = gr.g->head.value;
  for (auto _ : st) {
    GDI_BitBlt(pDC, p.left, p.top, gr.g->plotW, gr.g->plotH, pMemDC, p.left, p.top);
    benchmark::ClobberMemory();
  }
  st.SetLabel("reference");
}

// ---- Merging a chunk ----------------------------------------------------------------

// A 1,024-byte chunk: 34 one-pen rows (20 rows of four pens with pens = 4).
void fillChunk(int pens) {
  const int L = TrendRowLength(pens), rows = TREND_READ_BYTES / L;
  std::memset(TrendReadBuff, 0, sizeof TrendReadBuff);
  for (int r = 0; r < rows; ++r) {
    char row[64];
    int n = std::snprintf(row, sizeof row, "15-03-2024,10:%02d:%02d AM", r / 60, r % 60);
    for (int p = 0; p < pens; ++p) n += std::snprintf(row + n, sizeof row - n, ",%06d", r * 10 + p);
    row[n] = '\r';
    std::memcpy(TrendReadBuff + r * L, row, static_cast<size_t>(L));
  }
}

void BM_MergeChunk(benchmark::State& st) {
  device();
  const int pens = static_cast<int>(st.range(0));
  static std::vector<uint8_t> def, record;
  screens::Def d(10, 1, {40, 40, 750, 440}, static_cast<size_t>(68 + 8 * pens + 16));
  d.ownLength(static_cast<uint16_t>(68 + 8 * pens + 16));
  d.u8(28, static_cast<uint8_t>(pens)).u8(40, 2).u16(44, 1).u16(46, 800).u8(51, 0x08 | 0x10).u32(56, 1000);
  d.u32(68 + 8 * pens + 4, 0x04 | 0x08);
  def = d.bytes();
  record.assign(GRAPH_RecSize + 64, 0);
  GraphData* g = reinterpret_cast<GraphData*>(record.data());
  g->head.dc = pDC;
  SYS_ResetRCBs(0);
  GRAPH_Create(def.data(), &g->head);
  g->hist = &HistReadConfig;
  fillChunk(pens);
  const int L = TrendRowLength(pens), rows = TREND_READ_BYTES / L;
  for (auto _ : st) {
    HistReadConfig = TrendReadRec{};
    HistReadConfig.rowsPerPoint = 1;
    HistReadConfig.targetPoints = 800;
    HistReadConfig.rowsPerRead = static_cast<uint8_t>(rows);
    HistReadConfig.transferred = static_cast<uint32_t>(rows * L);
    HistReadConfig.direction = 1;
    HistReadConfig.filesLeft = 1;
    HistReadConfig.size = 1u << 20;
    graph::merge(def.data(), g);
    benchmark::DoNotOptimize(HisData[rows - 1]);
  }
  st.SetBytesProcessed(st.iterations() * rows * L);
}

void BM_MergeChunkStrtol(benchmark::State& st) {
  const int pens = static_cast<int>(st.range(0));
  fillChunk(pens);
  const int L = TrendRowLength(pens), rows = TREND_READ_BYTES / L;
  int32_t out[GRAPH_HIS_POINTS][10];
  for (auto _ : st) {
    for (int r = 0; r < rows; ++r) {
      const char* row = reinterpret_cast<const char*>(TrendReadBuff + r * L);
      char* end;
      int k = 0;
      out[r][k++] = static_cast<int32_t>(std::strtol(row, &end, 10));       // day
      out[r][k++] = static_cast<int32_t>(std::strtol(row + 3, &end, 10));   // month
      out[r][k++] = static_cast<int32_t>(std::strtol(row + 6, &end, 10));   // year
      out[r][k++] = static_cast<int32_t>(std::strtol(row + 11, &end, 10));  // hour
      out[r][k++] = static_cast<int32_t>(std::strtol(row + 14, &end, 10));  // minute
      out[r][k++] = static_cast<int32_t>(std::strtol(row + 17, &end, 10));  // second
      for (int p = 0; p < pens; ++p) out[r][k++] = static_cast<int32_t>(std::strtol(row + 23 + 7 * p, &end, 10));
    }
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(st.iterations() * rows * L);
  st.SetLabel("reference");
}

// ---- Recipe file of 1 MB --------------------------------------------------------------

constexpr int kProducts = 2000, kIngredients = 40;

void recipeFile() {
  static bool done = false;
  if (done) return;
  done = true;
  Device& dv = device();
  recipes::Recipe r{"Big", "A:\\BIG.CSV", recipes::Addr(3000), false, {}};
  std::string header = "Name";
  for (int k = 0; k < kIngredients; ++k) {
    r.ingredients.push_back({"I" + std::to_string(k), recipes::SAVED | recipes::NUMERIC, recipes::UNSIGNED, 10, 0,
                             32, 0x7FFFFFFF, 0, recipes::Addr(static_cast<uint32_t>(4000 + 2 * k)), ""});
    header += ",I" + std::to_string(k);
  }
  recipes::Install(recipes::Table({r}));
  std::string file = header + "\n";
  for (int p = 0; p < kProducts; ++p) {
    file += "Product" + std::to_string(p);
    for (int k = 0; k < kIngredients; ++k) file += "," + std::to_string(1000000000 + p * 100 + k);
    file += "\n";
  }
  dv.root.writeText("/mnt/USB0/BIG.CSV", file);
}

void BM_RecipeLoadLast(benchmark::State& st) {
  recipeFile();
  char name[RCP_NAME_ROOM];
  RecipeProductRef p{name, kProducts - 1, 1};
  RecipeCmd c{RCP_LOAD, 0, &p, nullptr, nullptr};
  for (auto _ : st)
    if (RecipeBlock(&c) != RS_SUCCESS) st.SkipWithError("load failed");
}

void BM_RecipeSaveLast(benchmark::State& st) {
  recipeFile();
  char name[RCP_NAME_ROOM];
  RecipeProductRef p{name, kProducts - 1, 1};
  RecipeCmd c{RCP_SAVE, 0, &p, nullptr, nullptr};
  for (int k = 0; k < kIngredients; ++k) plc_reg[4000 + 2 * k] = static_cast<uint16_t>(k);
  for (auto _ : st)
    if (RecipeBlock(&c) != RS_SUCCESS) st.SkipWithError("save failed");
}

void BM_Read512(benchmark::State& st) {
  recipeFile();
  static uint8_t block[512];
  for (auto _ : st) {
    CfFile f;
    CF_Open(&f, "A:\\BIG.CSV", 0);
    uint32_t n = 0;
    while (CF_Read(&f, block, sizeof block, &n) == CF_OK) benchmark::DoNotOptimize(block);
    CF_Close(&f);
  }
  st.SetLabel("reference");
}

void BM_Copy512(benchmark::State& st) {
  recipeFile();
  static uint8_t block[512];
  for (auto _ : st) {
    CfFile in, out;
    CF_Open(&in, "A:\\BIG.CSV", 0);
    CF_Open(&out, "A:\\BIG.CPY", CF_OPEN_CREATE);
    uint32_t n = 0, w = 0;
    while (CF_Read(&in, block, sizeof block, &n) == CF_OK) CF_Write(&out, block, n, &w);
    CF_Close(&out);
    CF_Close(&in);
  }
  st.SetLabel("reference");
}

// The save runs as the screen side's work of main-loop passes: the time slice
// keeps the scan going; the scans counted through a driver slice.
int g_nested;
void countSlice(int) {
  if (Sliced) ++g_nested;
}
void saveAsScreenWork() {
  static char name[RCP_NAME_ROOM];
  static RecipeProductRef p{name, kProducts - 1, 1};
  static RecipeCmd c{RCP_SAVE, 0, &p, nullptr, nullptr};
  RecipeBlock(&c);
}

void BM_RecipeSaveInMainLoop(benchmark::State& st) {
  recipeFile();
  std::memset(promgr_table, 0, 64);
  UTIL_PutDword(promgr_table + 8, 1);
  UTIL_PutWord(promgr_table + 16 + 28, 400);
  DriverSlice = countSlice;
  SysReg(5) = 2;
  SysReg(167) = 2;
  ScreenSideWork = nullptr;
  for (int i = 0; i < 2000; ++i) MainLoopPass();
  const double before = SysReg(6);
  ScreenSideWork = saveAsScreenWork;
  int scans = 0;
  for (auto _ : st) {
    g_nested = 0;
    The_Loop();
    scans += g_nested;
  }
  ScreenSideWork = nullptr;
  for (int i = 0; i < 100; ++i) MainLoopPass();
  st.counters["SR6_before"] = before;
  st.counters["SR6_after"] = SysReg(6);
  st.counters["scans_per_save"] = benchmark::Counter(double(scans) / double(st.iterations()));
  DriverSlice = PMGR_TheLoop;
  SysReg(5) = 0;
  // The web HMI thread the passes started ends here: it must not outlive the
  // objects it reads when the program exits.
  dravo_ResetState();
}

}  // namespace

BENCHMARK(BM_GraphUpdate4Pens)->Arg(0)->Arg(1);
BENCHMARK(BM_GraphPlotBitBlt);
BENCHMARK(BM_MergeChunk)->Arg(1)->Arg(4);
BENCHMARK(BM_MergeChunkStrtol)->Arg(1)->Arg(4);
BENCHMARK(BM_RecipeLoadLast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecipeSaveLast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecipeSaveInMainLoop)->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
