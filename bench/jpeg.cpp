// JPEG encoding of an 800 x 480 screen: the controller's encoder next to the
// system JPEG library with the same tables (quality 75 scales the Annex K
// tables by one half), the same 4:4:4 sampling and the fast integer DCT. The
// library side includes turning RGB565 into its 8-bit input rows. A tiny
// picture shows the encoder's per-call table set-up.
//
// The library runs with its SIMD code unless JSIMD_FORCENONE=1 is set, which
// it reads once per process: run as is, this program measures with SIMD and
// then runs itself again with SIMD off, so both figures come out of one run.
// BM_JpegRatio encodes with both in one loop, timed on the thread's CPU
// clock, so that a busy machine's load falls on both alike.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

#include <vector>

#include "graphics/jpeg_enc.h"

namespace {

constexpr int kW = 800, kH = 480;

const std::vector<uint16_t>& screen() {
  static std::vector<uint16_t> px = [] {
    std::vector<uint16_t> p(static_cast<size_t>(kW) * kH);
    uint32_t seed = 1;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        seed = seed * 1103515245 + 12345;
        int r = x * 31 / kW, g = y * 63 / kH, b = (x / 40 + y / 30) % 2 ? 31 : 4;
        if (seed >> 29 == 0) g ^= 7;
        p[static_cast<size_t>(y) * kW + x] = static_cast<uint16_t>(r << 11 | g << 5 | b);
      }
    return p;
  }();
  return px;
}

void BM_JpegCompress_Screen(benchmark::State& st) {
  const std::vector<uint16_t>& px = screen();
  std::vector<uint8_t> out(kW * kH * 2);
  uint32_t n = 0;
  for (auto _ : st) {
    n = JpegCompress(out.data(), static_cast<uint32_t>(out.size()), px.data(), kW, kH, JPEG_FMT_RGB565);
    benchmark::DoNotOptimize(n);
  }
  st.counters["bytes"] = n;
}

const char* simdLabel() { return std::getenv("JSIMD_FORCENONE") ? "library without SIMD" : "library with SIMD"; }

// One screen through the library; its size in bytes.
unsigned long libjpegEncode(const std::vector<uint16_t>& px, std::vector<uint8_t>& row) {
  unsigned long size = 0;
  {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = kW;
    c.image_height = kH;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 75, TRUE);
    c.dct_method = JDCT_IFAST;
    for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      const uint16_t* s = px.data() + static_cast<size_t>(c.next_scanline) * kW;
      for (int x = 0; x < kW; ++x) {
        row[3 * x] = static_cast<uint8_t>(s[x] >> 8 & 0xF8);
        row[3 * x + 1] = static_cast<uint8_t>(s[x] >> 3 & 0xFC);
        row[3 * x + 2] = static_cast<uint8_t>(s[x] << 3 & 0xF8);
      }
      JSAMPROW r[1] = {row.data()};
      jpeg_write_scanlines(&c, r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::free(mem);
  }
  return size;
}

void BM_Libjpeg_Screen(benchmark::State& st) {
  const std::vector<uint16_t>& px = screen();
  std::vector<uint8_t> row(kW * 3);
  unsigned long size = 0;
  for (auto _ : st) size = libjpegEncode(px, row);
  st.counters["bytes"] = static_cast<double>(size);
  st.SetLabel(simdLabel());
}

double threadNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void BM_JpegRatio(benchmark::State& st) {
  const std::vector<uint16_t>& px = screen();
  std::vector<uint8_t> out(kW * kH * 2), row(kW * 3);
  double oursNs = 0, libNs = 0;
  for (auto _ : st) {
    const double t0 = threadNs();
    benchmark::DoNotOptimize(
        JpegCompress(out.data(), static_cast<uint32_t>(out.size()), px.data(), kW, kH, JPEG_FMT_RGB565));
    const double t1 = threadNs();
    benchmark::DoNotOptimize(libjpegEncode(px, row));
    const double t2 = threadNs();
    oursNs += t1 - t0;
    libNs += t2 - t1;
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["ours_ms"] = oursNs / n / 1e6;
  st.counters["library_ms"] = libNs / n / 1e6;
  st.counters["ratio"] = oursNs / libNs;
  st.SetLabel(simdLabel());
}

void BM_JpegCompress_TableSetUp(benchmark::State& st) {
  std::vector<uint16_t> px(64, 0);
  std::vector<uint8_t> out(1024);
  for (auto _ : st) benchmark::DoNotOptimize(JpegCompress(out.data(), 1024, px.data(), 8, 8, JPEG_FMT_X555));
}

}  // namespace

BENCHMARK(BM_JpegCompress_Screen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libjpeg_Screen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegCompress_TableSetUp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JpegRatio)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::vector<char*> again(argv, argv + argc);
  again.push_back(nullptr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (std::getenv("JSIMD_FORCENONE")) return 0;
  // Again with the library's SIMD code off (read when the library starts).
  std::fflush(stdout);
  setenv("JSIMD_FORCENONE", "1", 1);
  execv("/proc/self/exe", again.data());
  std::perror("bench_jpeg: run again without SIMD");
  return 1;
}
