// Object manager: opening a page of 100 and 1,024 filled rectangles next to
// the limit, the same objects created and painted directly over the same
// background; an idle update pass of 200 objects next to a full paint of them.
// Read the ratios OpenPage/Direct (target 1.3) and UpdateIdle/PaintAll
// (target below 0.02) from the times printed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/run/main_loop.h"
#include "core/tables/nvram.h"
#include "devices/key_queue.h"
#include "graphics/gdi_dc.h"
#include "graphics/gdi_draw.h"
#include "hmi/objects/types.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "support/devroot.h"
#include "support/gfx.h"
#include "support/screen_pgm.h"

namespace {

int g_loaded = -1;

void setUp(int objects) {
  BenchDisplay();
  if (g_loaded == objects) return;
  screens::Program p;
  screens::Page page;
  page.colour = 0xFFDF;
  int cols = 32, rows = (objects + cols - 1) / cols;
  int cw = 800 / cols, ch = 480 / std::max(rows, 1);
  for (int i = 0; i < objects; ++i) {
    int16_t x = static_cast<int16_t>(i % cols * cw), y = static_cast<int16_t>(i / cols * ch);
    page.objects.push_back(screens::Shape(screens::RECTANGLE, {x, y, static_cast<int16_t>(x + cw - 3),
                                                               static_cast<int16_t>(y + ch - 3)},
                                          static_cast<uint16_t>(0x0841 * (i % 31)), 0, 1, 1));
  }
  p.pages = {page};
  screens::Body b = screens::Build(p);
  std::memcpy(vkt_pgm, b.data(), b.size());
  NvHdr_Set(vkt_pgm_bl, 0, static_cast<uint32_t>(b.size()));
  PGM_Create(1);
  PGM_state = PGM_INIT;
  PGM_TheLoop();
  if (PGM_state != PGM_RUNNING || num_dobjs != objects) std::abort();
  g_loaded = objects;
}

void BM_OpenPage(benchmark::State& st) {
  int n = static_cast<int>(st.range(0));
  setUp(n);
  for (auto _ : st) {
    OBJM_DestroyPage();
    OBJM_OpenPage(pDC, tPage[1]);
  }
  st.counters["objects"] = n;
}

// The limit: the background fill and each object's Create and Paint, called
// directly with records of the caller's own.
void BM_Direct(benchmark::State& st) {
  int n = static_cast<int>(st.range(0));
  setUp(n);
  std::vector<uint8_t*> defs;
  uint8_t* def = const_cast<uint8_t*>(tPage[1]) + OBJM_FirstObjOffset(tPage[1]);
  for (int i = 0; i < n; ++i, def += ObjDef_Length(def)) defs.push_back(def);
  std::vector<uint8_t> pool(static_cast<size_t>(n) * 64 + 64);
  GdiRect all = {0, 0, 0x7FFF, 0x7FFF};
  for (auto _ : st) {
    SYS_ResetRCBs(0);
    GDI_SetClipRect(pDC, &all, nullptr);
    GDI_SetPen(pDC, 0, 1, GDI_NONE);
    GDI_SetFillColor(pDC, 0xFFDF);
    GDI_Rectangle(pDC, 0, 0, 800, 480);
    for (int i = 0; i < n; ++i) {
      ObjData* rec = reinterpret_cast<ObjData*>(pool.data() + 64 * i);
      rec->dc = pDC;
      rec->state = 0;
      SHAPE_Create(defs[i], rec);
      SHAPE_Paint(defs[i], rec, OBJ_PART_BOTH);
    }
    benchmark::ClobberMemory();
  }
  st.counters["objects"] = n;
}

void BM_UpdateIdle(benchmark::State& st) {
  setUp(200);
  OBJM_Update(pDC);
  for (auto _ : st) OBJM_Update(pDC);
}

void BM_PaintAll(benchmark::State& st) {
  setUp(200);
  for (auto _ : st) OBJM_PaintPage();
}

BENCHMARK(BM_OpenPage)->Arg(100)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Direct)->Arg(100)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateIdle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PaintAll)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
