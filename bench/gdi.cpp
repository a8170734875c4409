// Drawing throughput on the frame-buffer pages: solid fills, block transfers
// and unkeyed 16-bit bitmaps in Mpixel/s, each next to pixman doing the same
// operation on the same buffers; one full-page copy next to memcpy.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/regs/plc_reg.h"
#include "devices/vdr.h"
#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_dc.h"
#include "graphics/gdi_draw.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/gfx.h"

namespace {

GdiDC* g_dc;   // display context, main page
GdiDC* g_off;  // page 1

// A temporary device root with a display of kernel build 20 (static pages).
void setUp() {
  // g_dc doubles as the done flag: every benchmark calls setUp, and only the first call does the
  // work. The root is static so that it stays for all of them.
  if (g_dc) return;
  static DevRoot root;
  SetKernelBuild(root, 20);
  if (GDI_Init() != 1) std::abort();
  g_dc = GDI_GetDisplayDC();
  g_off = GDI_CreateDC(0, 1);
  // Gives the source page varied content; the product wraps at 16 bits, so pixel 9363 gets 65541 -
  // 65536 = 5. The page is treated as one run of pixels without gaps between rows.
  for (int i = 0; i < VDR_ScreenWidth() * VDR_ScreenHeight(); ++i) g_off->pixels[i] = static_cast<uint16_t>(i * 7);
}

// pixman takes 32-bit pointers whatever the pixel size.
uint32_t* bits(GdiDC* dc) { return reinterpret_cast<uint32_t*>(dc->pixels); }
// pixman_fill and pixman_blt count strides in 32-bit words, two pixels each: 400 for an 800-pixel
// row. The width must be even.
int strideWords() { return VDR_ScreenWidth() / 2; }

// pixels is the count for one iteration, multiplied by the iterations; kIsRate then divides by the
// measured time. A 799 x 480 fill counts 383,520 per iteration.
void rate(benchmark::State& st, int64_t pixels) {
  st.counters["pixels/s"] =
      benchmark::Counter(static_cast<double>(pixels) * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

// ---- Solid fills -------------------------------------------------------------

void BM_Fill_Gdi(benchmark::State& st) {
  setUp();
  int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
  GDI_SetPen(g_dc, 0, 1, 0);
  GDI_SetFillColor(g_dc, 0x07E0);
  for (auto _ : st) {
    // Starting at x = 1 makes the fill begin on an odd pixel, and a width of 799 then reaches 800.
    // The pixman run uses the same origin and size, so change both together.
    GDI_Rectangle(g_dc, 1, 0, 1 + w, h);
    // Makes the compiler treat the written pixels as observed, so repeated identical drawing
    // cannot be dropped.
    benchmark::ClobberMemory();
  }
  rate(st, static_cast<int64_t>(w) * h);
}

void BM_Fill_Pixman(benchmark::State& st) {
  setUp();
  int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
  for (auto _ : st) {
    pixman_fill(bits(g_dc), strideWords(), 16, 1, 0, w, h, 0x07E0);
    benchmark::ClobberMemory();
  }
  rate(st, static_cast<int64_t>(w) * h);
}

// ---- Block transfer (page 1 to the main page) -----------------------------------

void BM_BitBlt_Gdi(benchmark::State& st) {
  setUp();
  int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
  int sx = static_cast<int>(st.range(2));  // 1: source and destination of different parity
  for (auto _ : st) {
    // With sx = 1 a width of 799 reads columns 1 to 799, the last one of an 800-pixel row; 800
    // would run past it.
    GDI_BitBlt(g_dc, 0, 0, w, h, g_off, sx, 0);
    benchmark::ClobberMemory();
  }
  rate(st, static_cast<int64_t>(w) * h);
}

void BM_BitBlt_Pixman(benchmark::State& st) {
  setUp();
  int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
  int sx = static_cast<int>(st.range(2));
  for (auto _ : st) {
    // pixman_blt takes the source first, the reverse of GDI_BitBlt, and the source position before
    // the destination position.
    pixman_blt(bits(g_off), bits(g_dc), strideWords(), strideWords(), 16, 16, sx, 0, 0, 0, w, h);
    benchmark::ClobberMemory();
  }
  rate(st, static_cast<int64_t>(w) * h);
}

// ---- Unkeyed 16-bit bitmap ------------------------------------------------------

struct Bitmap {
  // Both dib and image point into this vector, so it must not be resized. The object must not be
  // copied either, as two destructors would then release one image.
  std::vector<uint16_t> pixels;
  GdiDIB dib{};
  pixman_image_t* image = nullptr;
  Bitmap(int w, int h) : pixels(static_cast<size_t>(w) * h) {
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint16_t>(i * 13);
    dib.width = static_cast<int16_t>(w);
    dib.height = static_cast<int16_t>(h);
    // The field is 16 bits wide, so widths above 16,383 would not fit.
    dib.bytesPerRow = static_cast<int16_t>(2 * w);
    dib.bitsPerPixel = 16;
    dib.data = reinterpret_cast<const uint8_t*>(pixels.data());
    // This stride is in bytes, unlike that of pixman_fill, and pixman requires a multiple of four,
    // so w must be even.
    image = pixman_image_create_bits(PIXMAN_r5g6b5, w, h, reinterpret_cast<uint32_t*>(pixels.data()), 2 * w);
  }
  // Releases only pixman's image object; the pixels belong to the vector, which is destroyed after
  // this body has run.
  ~Bitmap() { pixman_image_unref(image); }
};

void BM_WriteDIB_Gdi(benchmark::State& st) {
  setUp();
  int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
  Bitmap b(w, h);
  for (auto _ : st) {
    GDI_WriteDIB(g_dc, 3, 0, w, h, &b.dib, 0, 0);
    benchmark::ClobberMemory();
  }
  rate(st, static_cast<int64_t>(w) * h);
}

void BM_WriteDIB_Pixman(benchmark::State& st) {
  setUp();
  int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
  Bitmap b(w, h);
  const int sw = VDR_ScreenWidth(), sh = VDR_ScreenHeight();
  // Wraps the frame buffer without owning it, so the unref after the loop leaves the page's memory
  // alone.
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_r5g6b5, sw, sh, bits(g_dc), 2 * sw);
  for (auto _ : st) {
    // The SRC operator without a mask replaces the destination, and both images are r5g6b5, so
    // this is a plain copy to x = 3 like the GDI_WriteDIB run.
    pixman_image_composite32(PIXMAN_OP_SRC, b.image, nullptr, dst, 0, 0, 0, 0, 3, 0, w, h);
    benchmark::ClobberMemory();
  }
  pixman_image_unref(dst);
  rate(st, static_cast<int64_t>(w) * h);
}

// ---- One full page ------------------------------------------------------------------

void BM_PageCopy_Driver(benchmark::State& st) {
  setUp();
  for (auto _ : st) {
    GDI_BitBlt(g_dc, 0, 0, VDR_ScreenWidth(), VDR_ScreenHeight(), g_off, 0, 0);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * VDR_ScreenWidth() * VDR_ScreenHeight() * 2);
}

// Presenting on a build-20 display: the page copy plus the 3-3-2 picture.
void BM_PageCopy_Present(benchmark::State& st) {
  setUp();
  // Page 1 is made the active frame for the copies; the main page is put back after the loop so
  // that later benchmarks do not inherit the change.
  VDR_SetActiveFrame(g_off);
  for (auto _ : st) {
    VDR_CopyPage();
    benchmark::ClobberMemory();
  }
  VDR_SetActiveFrame(g_dc);
  // Only the 16-bit page is counted, 768,000 bytes at 800 x 480. The 3-3-2 picture adds to the
  // time but not to the bytes.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * VDR_ScreenWidth() * VDR_ScreenHeight() * 2);
}

void BM_PageCopy_Memcpy(benchmark::State& st) {
  setUp();
  for (auto _ : st) {
    // One block copy is enough because the rows follow each other without gaps, and memcpy needs
    // the two pages not to overlap.
    std::memcpy(g_dc->pixels, g_off->pixels, static_cast<size_t>(VDR_ScreenWidth()) * VDR_ScreenHeight() * 2);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * VDR_ScreenWidth() * VDR_ScreenHeight() * 2);
}

}  // namespace

// Each pair is registered with the same sizes, so its figures can be set side by side; keep the
// lists in step.
BENCHMARK(BM_Fill_Gdi)->Args({799, 480})->Args({31, 200});
BENCHMARK(BM_Fill_Pixman)->Args({799, 480})->Args({31, 200});
// The third value is the source column, and column plus width must stay within the row.
BENCHMARK(BM_BitBlt_Gdi)->Args({800, 480, 0})->Args({799, 480, 1})->Args({64, 64, 1});
BENCHMARK(BM_BitBlt_Pixman)->Args({800, 480, 0})->Args({799, 480, 1})->Args({64, 64, 1});
BENCHMARK(BM_WriteDIB_Gdi)->Args({400, 240})->Args({32, 32});
BENCHMARK(BM_WriteDIB_Pixman)->Args({400, 240})->Args({32, 32});
BENCHMARK(BM_PageCopy_Driver);
BENCHMARK(BM_PageCopy_Present);
BENCHMARK(BM_PageCopy_Memcpy);

BENCHMARK_MAIN();
