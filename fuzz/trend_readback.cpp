// Trend files read back into a trend graph's history: the first byte chooses
// the pens (1 to 4) and the playback state (searching the window's start or
// end, taking the start or end, the direction), the second the rows per
// point; the rest is the chunk the read delivered (at most 1,024 bytes) as it
// stands in the file, merged into the graph's points and drawn. Dates, times
// and values that lie must never read past the chunk or write past the
// history.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/run/main_loop.h"
#include "core/services/timer.h"
#include "data/trendlog.h"
#include "data/trendread.h"
#include "fuzz_common.h"
#include "graphics/gdi_dc.h"
#include "hmi/objects/graph.h"
#include "hmi/objects/types.h"
#include "support/devroot.h"
#include "support/gfx.h"
#include "support/screen_pgm.h"

namespace {

struct Graph {
  std::vector<uint8_t> def, record;
  GraphData* g = nullptr;
};
Graph g_graphs[5];

void setUp() {
  static DevRoot root;
  FuzzKeepRunning();
  PLAT_ClockUseManual(1000000000ull);
  SetKernelBuild(root, 20);
  if (GDI_Init() != 1) std::abort();
  pDC = GDI_GetDisplayDC();
  pMemDC = GDI_CreateDC(0, 1);
  pMem2DC = GDI_CreateDC(0, 4);
  Timer_Init(&fpga_port, 100);
  SYS_ResetRCBs(0);
  GRAPH_InitRings();
  // One history graph per pen count, as the merge benchmark makes it, each
  // with its trend kept in battery-backed memory and so a trend log of its
  // own, as a graph whose history is played back always has.
  for (int pens = 1; pens <= 4; ++pens) {
    screens::Def d(10, 1, {40, 40, 750, 440}, static_cast<size_t>(68 + 8 * pens + 16));
    d.ownLength(static_cast<uint16_t>(68 + 8 * pens + 16));
    d.u8(28, static_cast<uint8_t>(pens)).u8(40, 2).u16(44, 1).u16(46, 800).u8(51, 0x08 | 0x10).u32(56, 1000);
    d.u32(68 + 8 * pens + 4, 0x04 | 0x08);
    Graph& gr = g_graphs[pens];
    gr.def = d.bytes();
    gr.record.assign(GRAPH_RecSize + 64, 0);
    gr.g = reinterpret_cast<GraphData*>(gr.record.data());
    gr.g->head.dc = pDC;
    GRAPH_ReserveRing(gr.def.data());
    GRAPH_Create(gr.def.data(), &gr.g->head);
    if (!gr.g->log) std::abort();  // the target would not be the playback's
    gr.g->hist = &HistReadConfig;
    gr.g->log->his = HisData;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size < 2 || size - 2 > TREND_READ_BYTES) return 0;
  const uint8_t how = data[0];
  const int pens = 1 + (how & 3);
  Graph& gr = g_graphs[pens];
  std::memset(TrendReadBuff, 0, sizeof TrendReadBuff);
  std::memcpy(TrendReadBuff, data + 2, size - 2);
  const int L = TrendRowLength(pens);
  HistReadConfig = TrendReadRec{};
  HistReadConfig.rowsPerPoint = static_cast<uint16_t>(data[1] % 40);
  HistReadConfig.targetPoints = 800;
  HistReadConfig.pointsLoaded = static_cast<uint16_t>((how & 0x80) ? 790 : 0);
  HistReadConfig.rowsPerRead = static_cast<uint8_t>(TREND_READ_BYTES / L);
  HistReadConfig.transferred = static_cast<uint32_t>(size - 2);
  HistReadConfig.offsetUsed = static_cast<uint32_t>(data[1]) * 7;
  HistReadConfig.headerLength = static_cast<uint8_t>(L);
  HistReadConfig.direction = static_cast<int8_t>((how & 4) ? -1 : 1);
  if (how & 0x08) HistReadConfig.flags |= TRF_TAKE_START;
  if (how & 0x10) HistReadConfig.flags |= TRF_TAKE_END;
  if (how & 0x20) HistReadConfig.flags |= TRF_ROWS_PENDING;
  if (how & 0x40) HistReadConfig.flags |= (how & 8) ? TRF_SEARCH_END : TRF_SEARCH_START;
  HistReadConfig.filesLeft = 1;
  HistReadConfig.size = 1u << 20;
  graph::merge(gr.def.data(), gr.g);
  GRAPH_Paint(gr.def.data(), &gr.g->head, OBJ_PART_DYNAMIC);
  return 0;
}
