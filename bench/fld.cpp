// Field formatters next to snprintf of the same conversions, in the same run:
// 100,000 values through the number formatter (a signed 8-digit field with two
// decimals against "%.2f" of the scaled value) and through the real formatter
// ("%.3f"); and the key panel drawn pixel by pixel next to one DIB write of the
// same image (the limit).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/gdi_bitmap.h"
#include "graphics/gdi_dc.h"
#include "data/fld.h"
#include "hmi/objects/key.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/gfx.h"

namespace {

constexpr int kValues = 100000;

// A fixed seed gives every benchmark the same sequence, from -10,000,000 to 9,999,999. The first
// step makes s 1103527590, whose remainder 3527590 becomes -6472410. The unsigned product wraps by
// definition, which a signed one would not.
std::vector<int32_t> ints() {
  std::vector<int32_t> v(kValues);
  uint32_t s = 1;
  for (auto& x : v) {
    s = s * 1103515245u + 12345u;
    x = static_cast<int32_t>(s % 20000000) - 10000000;
  }
  return v;
}

// The descriptor keeps the pointer to buf, so the buffer must outlive it and hold at least the 48
// bytes set as textSize. For a signed field min and max are the bit patterns of the lowest and
// highest int32_t.
FldDesc field(uint8_t type, uint8_t len, uint8_t decimals, char* buf) {
  FldDesc d{};
  d.type = type;
  d.len = len;
  d.decimals = decimals;
  d.min = type == FLD_SIGNED ? 0x80000000u : 0;
  d.max = type == FLD_SIGNED ? 0x7FFFFFFFu : 0xFFFFFFFFu;
  d.text = buf;
  d.textSize = 48;
  return d;
}

void BM_NumberFormatter(benchmark::State& state) {
  auto v = ints();
  char buf[48];
  // Eight digits are enough for every value, the longest being -10,000,000.
  FldDesc d = field(FLD_SIGNED, 8, 2, buf);
  for (auto _ : state) {
    for (int32_t x : v) {
      // The value is passed as its unsigned bit pattern; the field type is what marks it as
      // signed.
      FLD_NumUpdate(&d, static_cast<uint32_t>(x), 0);
      benchmark::DoNotOptimize(buf[0]);
    }
  }
  // One iteration formats the whole vector, so items are counted per value and the rates compare
  // directly with the snprintf runs.
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_NumberFormatter);

void BM_NumberSnprintf(benchmark::State& state) {
  auto v = ints();
  char buf[48];
  for (auto _ : state) {
    for (int32_t x : v) {
      std::snprintf(buf, sizeof buf, "%d.%02d", x / 100, (x < 0 ? -x : x) % 100);
      benchmark::DoNotOptimize(buf[0]);
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_NumberSnprintf);

void BM_RealFormatter(benchmark::State& state) {
  auto v = ints();
  char buf[48];
  FldDesc d = field(FLD_LREAL, 6, 3, buf);
  // The values stay within about 10,030.1 of zero (10,000,000 / 997), far inside these limits.
  d.lmin = -1e300;
  d.lmax = 1e300;
  for (auto _ : state) {
    for (int32_t x : v) {
      // The division is inside the timed loop here and in the snprintf run, so both carry its
      // cost.
      FLD_LrealUpdate(&d, x / 997.0, 0);
      benchmark::DoNotOptimize(buf[0]);
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_RealFormatter);

void BM_RealSnprintf(benchmark::State& state) {
  auto v = ints();
  char buf[48];
  for (auto _ : state) {
    for (int32_t x : v) {
      std::snprintf(buf, sizeof buf, "%.3f", x / 997.0);
      benchmark::DoNotOptimize(buf[0]);
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_RealSnprintf);

// A 65 x 470 24-bit key image written to a temporary file.
struct Panel {
  GdiDC* dc = nullptr;
  std::vector<uint16_t> pixels;
  Panel() {
    // Static, so the directory outlives the constructor and is still there for later calls.
    static DevRoot root;
    // The kernel build is set before GDI_Init, so that the display starts up under it.
    SetKernelBuild(root, 20);
    if (GDI_Init() != 1) std::abort();
    dc = GDI_GetDisplayDC();
    // BMP rows are padded to four bytes: 65 * 3 = 195 becomes (195 + 3) & ~3 = 196. The file is
    // then 54 + 196 * 470 = 92,174 bytes.
    const int w = 65, h = 470, row = (w * 3 + 3) & ~3;
    std::vector<uint8_t> f(54 + static_cast<size_t>(row) * h);
    // Stores the low n bytes of v, lowest first, as BMP headers require.
    auto put = [&](size_t at, uint32_t v, int n) {
      for (int i = 0; i < n; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    f[0] = 'B';
    f[1] = 'M';
    put(2, static_cast<uint32_t>(f.size()), 4);
    // The pixels start after the 14-byte file header and the 40-byte info header.
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, w, 4);
    put(22, h, 4);
    put(26, 1, 2);
    put(28, 24, 2);
    put(34, static_cast<uint32_t>(row * h), 4);
    for (size_t i = 54; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7);
    std::string host = PLAT_Path("/keysbench.bmp");
    // If the file cannot be created, no image is loaded here and the benchmarks check
    // KEY_ImagePresent() before drawing. Closing it first flushes the bytes that KEY_LoadImage
    // reads.
    if (FILE* out = std::fopen(host.c_str(), "wb")) {
      std::fwrite(f.data(), 1, f.size(), out);
      std::fclose(out);
      KEY_LoadImage("/keysbench.bmp");
    }
    // The pixels are taken back from the loaded image, so the DIB run writes what KEY_ImagePixel
    // reports. Rows are packed at 65 * 2 = 130 bytes, the bytesPerRow used there.
    pixels.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pixels[static_cast<size_t>(y) * w + x] = KEY_ImagePixel(x, y);
  }
};

// Built on the first call and shared, so file creation and loading stay out of the timed loops.
Panel& panel() {
  static Panel p;
  return p;
}

void BM_KeyPaintBMP(benchmark::State& state) {
  Panel& p = panel();
  if (!p.dc || !KEY_ImagePresent()) return state.SkipWithError("no display or image");
  // The clip covers the whole 800 x 480 area; the image at x = 735 ends exactly at 735 + 65 = 800.
  GdiRect all{0, 0, 800, 480};
  GDI_SetClipRect(p.dc, &all, nullptr);
  for (auto _ : state) KEY_PaintBMP(p.dc, 735, 0);
}
BENCHMARK(BM_KeyPaintBMP);

void BM_KeyWriteDIB(benchmark::State& state) {
  Panel& p = panel();
  if (!p.dc || !KEY_ImagePresent()) return state.SkipWithError("no display or image");
  GdiRect all{0, 0, 800, 480};
  GDI_SetClipRect(p.dc, &all, nullptr);
  GdiDIB dib{};
  dib.width = 65;
  dib.height = 470;
  dib.bytesPerRow = 130;
  dib.bitsPerPixel = 16;
  dib.background = 0xFFFF;
  // The descriptor only points at the pixels, which the static Panel keeps alive.
  dib.data = reinterpret_cast<const uint8_t*>(p.pixels.data());
  for (auto _ : state) GDI_WriteDIB(p.dc, 735, 0, 65, 470, &dib, 0, 0);
}
BENCHMARK(BM_KeyWriteDIB);

}  // namespace

BENCHMARK_MAIN();
