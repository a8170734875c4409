// Gradient fills and pies in Mpixel/s, each next to pixman filling the same
// spans (one solid fill per span, as the gradient changes colour per row), and
// an 800 x 480 composite with gradient layer and video hole next to memcpy of
// the same bytes.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstdlib>
#include <cstring>

#include "devices/pxp.h"
#include "devices/vdr.h"
#include "graphics/gdi_arc.h"
#include "graphics/gdi_dc.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_grad.h"
#include "support/devroot.h"
#include "support/gfx.h"

namespace {

GdiDC* g_dc;

// A temporary device root with a display of kernel build 32 (pixel pipeline).
void setUp() {
  if (g_dc) return;
  static DevRoot root;
  SetKernelBuild(root, 32);
  if (GDI_Init() != 1) std::abort();
  g_dc = GDI_GetDisplayDC();
}

uint32_t* bits() { return reinterpret_cast<uint32_t*>(g_dc->pixels); }
int strideWords() { return VDR_ScreenWidth() / 2; }

void rate(benchmark::State& st, int64_t pixels) {
  st.counters["pixels/s"] =
      benchmark::Counter(static_cast<double>(pixels) * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

// The pipeline flag chooses the output path: each run sets it for the path it
// measures (third argument 1: the gradient layer) and puts it back.
void BM_GradientRect_Gdi(benchmark::State& st) {
  setUp();
  int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
  bool layer = st.range(2) != 0;
  uint8_t keep = fPxpEnable;
  fPxpEnable = layer ? 1 : 0;
  GDI_SetPen(g_dc, 0, 1, 0);
  GDI_SetFillColor(g_dc, 0x001F);
  GDI_SetEndColor(g_dc, 0xF800);
  GDI_SetGradient(g_dc, GRAD_LINEAR);
  for (auto _ : st) {
    GDI_GradientRect(g_dc, 0, 0, 0, 0, w, h);
    benchmark::ClobberMemory();
  }
  fPxpEnable = keep;
  rate(st, static_cast<int64_t>(w) * h);
}

void BM_GradientRows_Pixman(benchmark::State& st) {
  setUp();
  int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
  for (auto _ : st) {
    for (int y = 0; y < h; ++y) pixman_fill(bits(), strideWords(), 16, 0, y, w, 1, static_cast<uint32_t>(y * 0x41));
    benchmark::ClobberMemory();
  }
  rate(st, static_cast<int64_t>(w) * h);
}

void BM_GradEllipse_Gdi(benchmark::State& st) {
  setUp();
  uint8_t keep = fPxpEnable;
  fPxpEnable = 0;
  GDI_SetPen(g_dc, 1, 1, 0);
  GDI_SetFillColor(g_dc, 0x001F);
  GDI_SetGradient(g_dc, GRAD_MIRRORED);
  for (auto _ : st) {
    GDI_GradEllipse(g_dc, 0, 0, 0, 0, 478, 478);
    benchmark::ClobberMemory();
  }
  fPxpEnable = keep;
  rate(st, 179000);  // about pi x 239 x 239
}

// The spans of a nearly whole filled pie with a thin outline, by pixman: on
// each row the slice's halves and the outline's two pieces, as the pie draws
// them.
void BM_PieSpans_Pixman(benchmark::State& st) {
  setUp();
  static uint16_t quad[GDI_QUAD_ENTRIES];
  int b = CreateEllipse(quad, 239, 239);
  const int c = 239;
  for (auto _ : st) {
    for (int j = 0; j <= b; ++j) {
      int k = j < b ? (quad[j] == quad[j + 1] ? quad[j] : quad[j + 1] + 1) : 0;
      for (int y : {c - j, c + j}) {
        if (k > 0) {
          pixman_fill(bits(), strideWords(), 16, c - k + 1, y, k, 1, 0x07E0);
          pixman_fill(bits(), strideWords(), 16, c + 1, y, k - 1, 1, 0x07E0);
        }
        pixman_fill(bits(), strideWords(), 16, c - quad[j], y, quad[j] - k + 1, 1, 0);
        pixman_fill(bits(), strideWords(), 16, c + k, y, quad[j] - k + 1, 1, 0);
      }
    }
    benchmark::ClobberMemory();
  }
  rate(st, 179000);
}

void BM_Pie_Gdi(benchmark::State& st) {
  setUp();
  GDI_SetPen(g_dc, 1, static_cast<int>(st.range(0)), 0);
  GDI_SetFillColor(g_dc, 0x07E0);
  for (auto _ : st) {
    GDI_Pie(g_dc, 0, 0, 479, 479, 479, 240, 479, 250);  // nearly the whole circle
    benchmark::ClobberMemory();
  }
  rate(st, 179000);
}

void BM_Composite_LayerAndHole(benchmark::State& st) {
  setUp();
  PXP_GradientEnabled(1);
  GdiRect hole{100, 100, 400, 300};
  PXP_HoleRect(&hole, 1);
  for (auto _ : st) {
    VDR_SetActiveFrame(g_dc);
    benchmark::ClobberMemory();
  }
  PXP_HoleRect(nullptr, 0);
  PXP_GradientEnabled(0);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * VDR_ScreenWidth() * VDR_ScreenHeight() * 4);
}

// The same bytes copied between the same buffers: the gradient layer (slot 5)
// into the displayed buffer (slot 0) of the frame-buffer mapping.
void BM_Composite_Memcpy(benchmark::State& st) {
  setUp();
  size_t bytes = static_cast<size_t>(VDR_ScreenWidth()) * VDR_ScreenHeight() * 4;
  uint8_t* slot1 = reinterpret_cast<uint8_t*>(g_dc->pixels);
  uint8_t* slot0 = slot1 - bytes;
  uint8_t* slot5 = slot1 + 4 * bytes;
  for (auto _ : st) {
    std::memcpy(slot0, slot5, bytes);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * VDR_ScreenWidth() * VDR_ScreenHeight() * 4);
}

}  // namespace

BENCHMARK(BM_GradientRect_Gdi)->Args({800, 480, 0})->Args({800, 480, 1})->Args({64, 64, 0});
BENCHMARK(BM_GradientRows_Pixman)->Args({800, 480})->Args({64, 64});
BENCHMARK(BM_GradEllipse_Gdi);
BENCHMARK(BM_PieSpans_Pixman);
BENCHMARK(BM_Pie_Gdi)->Arg(1)->Arg(8);
BENCHMARK(BM_Composite_LayerAndHole);
BENCHMARK(BM_Composite_Memcpy);

BENCHMARK_MAIN();
