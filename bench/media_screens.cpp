// System screens on media: the media browser listing 512 files of a simulated
// card and painting its listing box, next to readdir, stat, std::sort and
// the same rows drawn with direct drawing calls (target 2x); the boot
// installer's 8 MB firmware copy with its size check (a cp command through
// the platform's shell, which on the simulated device carries out cp in this
// process), next to a read/write copy loop in this process on the same files,
// the same size check included (target 1.5x). cp run as a process (its start
// included) and the shell's dispatch of an empty command are printed as
// labelled figures. Prints times; never a pass/fail.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "copy_loop.h"
#include "core/files/cf_api.h"
#include "core/files/fx_layer.h"
#include "core/run/main_loop.h"
#include "data/capture.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "platform/media_sim.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/gfx.h"
#include "support/run_cmd.h"
#include "sysscreens/browser.h"

namespace {

void mkdirs(const std::string& host) {
  std::string cur;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || (host[i] == '/' && i > 0)) ::mkdir(cur.c_str(), 0755);
    if (i < host.size()) cur += host[i];
  }
}

// The display's root with a card of 512 files (made once).
const DevRoot& card() {
  BenchDisplay();
  static bool made = false;
  static DevRoot* root = nullptr;
  if (!made) {
    made = true;
    root = NewProgramRoot();
    SetKernelBuild(*root, 25);
    if (GDI_Init() != 1) std::abort();
    pDC = GDI_GetDisplayDC();
    mkdirs(root->host("/sys/block/mmcblk0"));
    mkdirs(root->host("/mnt/USB0"));
    root->writeText("/dev/mmcblk0p1", "");
    for (int i = 0; i < 512; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "/mnt/USB0/F%04d.CSV", (i * 7919) % 10000);
      root->writeText(name, std::string(static_cast<size_t>(i), 'x'));
    }
    Fx_Reset();
    CF_Init();
    CF_GetStatus(FX_DRIVE_A);
  }
  return *root;
}

void BM_BrowserListing512(benchmark::State& st) {
  card();
  MB_ResetState();
  MB_Layout(false);
  static char pattern[] = "*.*";
  for (auto _ : st) {
    dirParm = CfmDirReq{0, pattern, 0};
    MB_Listed(GetDirectory(0, &dirParm, 0));
    MB_RepaintAll();
    Dynamic_Paint(pDC, 0, This_Data.thisObj.left, This_Data.thisObj.top);
    benchmark::ClobberMemory();
  }
  if (This_Data.count < 500) st.SkipWithError("listing short");
}

struct Row {
  std::string name, ext;
  bool dir;
  off_t size;
  time_t mtime;
};

// readdir, stat, std::sort and the visible rows drawn directly.
void BM_ReaddirSortPaint512(benchmark::State& st) {
  const DevRoot& root = card();
  const std::string dir = root.host("/mnt/USB0");
  GdiDC* dc = pDC;
  const GdiRect& list = This_Data.list;
  const int h = This_Data.rowHeight > 0 ? This_Data.rowHeight : 20, cw = This_Data.charWidth > 0 ? This_Data.charWidth : 10;
  const int rows = This_Data.rows > 0 ? This_Data.rows : 15;
  std::vector<Row> v;
  for (auto _ : st) {
    v.clear();
    DIR* d = ::opendir(dir.c_str());
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      struct stat s;
      std::string p = dir + "/" + e->d_name;
      ::stat(p.c_str(), &s);
      std::string n = e->d_name;
      size_t dot = n.find('.');
      v.push_back({n.substr(0, dot), dot == std::string::npos ? "" : n.substr(dot + 1), S_ISDIR(s.st_mode), s.st_size,
                   s.st_mtime});
    }
    ::closedir(d);
    std::sort(v.begin(), v.end(), [](const Row& a, const Row& b) {
      if (a.dir != b.dir) return a.dir;
      return a.name != b.name ? a.name < b.name : a.ext < b.ext;
    });
    GDI_SetPen(dc, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc, 0xFFDF);
    GDI_Rectangle(dc, list.left + 1, list.top + 1, list.right - 1, list.bottom - 1);
    GDI_SelectFont(dc, 32, nullptr, nullptr);
    GDI_SetTextColor(dc, 0);
    GDI_SetFillColor(dc, GDI_NONE);
    for (int r = 0; r < rows && r < static_cast<int>(v.size()); ++r) {
      const Row& e = v[static_cast<size_t>(r)];
      int y = list.top + 1 + r * h, x = list.left + 3;
      GDI_SetFillColor(dc, r == 0 ? 0xFFEC : 0xFFDF);
      GDI_Rectangle(dc, list.left + 1, y, list.right - 1, y + h);
      GDI_SetFillColor(dc, GDI_NONE);
      char col[32];
      std::snprintf(col, sizeof col, "%.8s", e.name.c_str());
      GDI_ByteTextOut(dc, x, y, col);
      std::snprintf(col, sizeof col, ".%.3s", e.ext.c_str());
      GDI_ByteTextOut(dc, x + 8 * cw, y, col);
      std::snprintf(col, sizeof col, "%10u", static_cast<unsigned>(e.size));
      GDI_ByteTextOut(dc, x + 11 * cw, y, col);
      struct tm t;
      localtime_r(&e.mtime, &t);
      std::snprintf(col, sizeof col, "%02d-%02d-%02d", t.tm_mon + 1, t.tm_mday, t.tm_year % 100);
      GDI_ByteTextOut(dc, x + 22 * cw, y, col);
      std::snprintf(col, sizeof col, "%2d:%02d%c", t.tm_hour % 12 ? t.tm_hour % 12 : 12, t.tm_min,
                    t.tm_hour < 12 ? 'a' : 'p');
      GDI_ByteTextOut(dc, x + 30 * cw, y, col);
    }
    benchmark::ClobberMemory();
  }
}

// The 8 MB image on the installer medium (the card mounted at /mnt/USB).
const DevRoot& medium() {
  const DevRoot& root = card();
  static bool made = false;
  if (!made) {
    made = true;
    std::string image(8u << 20, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31);
    root.writeText("/mnt/USB0/vmt9ew", image);
    mkdirs(root.host("/mnt/firm"));
    PLAT_Mount("/dev/mmcblk0p1", "/mnt/USB", "vfat", 0, nullptr);
  }
  return root;
}

off_t sizeOf(const char* device) {
  struct stat s;
  return PLAT_Stat(device, &s) == 0 ? s.st_size : -1;
}

void BM_InstallerFirmwareCopy8MB(benchmark::State& st) {
  medium();
  for (auto _ : st) {
    bool ok = PLAT_System("cp /mnt/USB/vmt9ew  /mnt/firm/firmware") == 0 &&
              sizeOf("/mnt/USB/vmt9ew") == sizeOf("/mnt/firm/firmware");
    if (!ok) st.SkipWithError("copy failed");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * (8 << 20));
}

void BM_CpProcess8MB(benchmark::State& st) {
  const DevRoot& root = medium();
  const std::string from = root.host("/mnt/USB0/vmt9ew"), to = root.host("/mnt/firm/firmware");
  std::string out;
  for (auto _ : st)
    if (RunCommand({"cp", from, to}, &out) != 0) st.SkipWithError("cp failed");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * (8 << 20));
}

// The same copy in this process, then the size check.
bool CopyChecked(const std::string& from, const std::string& to) {
  bool ok = CopyLoop(from, to);
  struct stat a, b;
  return ok && ::stat(from.c_str(), &a) == 0 && ::stat(to.c_str(), &b) == 0 && a.st_size == b.st_size;
}

void BM_CopyLoopInProcess8MB(benchmark::State& st) {
  const DevRoot& root = medium();
  const std::string from = root.host("/mnt/USB0/vmt9ew"), to = root.host("/mnt/firm/firmware");
  for (auto _ : st)
    if (!CopyChecked(from, to)) st.SkipWithError("copy failed");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * (8 << 20));
}

// The installer's copy and the copy loop in turn, wall time of each.
void BM_FirmwareCopyRatio(benchmark::State& st) {
  const DevRoot& root = medium();
  const std::string from = root.host("/mnt/USB0/vmt9ew"), to = root.host("/mnt/firm/firmware");
  double ours = 0, ref = 0;
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  for (auto _ : st) {
    double t0 = now();
    bool ok = PLAT_System("cp /mnt/USB/vmt9ew  /mnt/firm/firmware") == 0 &&
              sizeOf("/mnt/USB/vmt9ew") == sizeOf("/mnt/firm/firmware");
    double t1 = now();
    ok = CopyChecked(from, to) && ok;
    double t2 = now();
    if (!ok) st.SkipWithError("copy failed");
    ours += t1 - t0;
    ref += t2 - t1;
  }
  double n = static_cast<double>(st.iterations());
  st.counters["installer_ms"] = ours / n * 1e3;
  st.counters["copy_loop_ms"] = ref / n * 1e3;
  st.counters["ratio"] = ours / ref;
}

// The platform shell's dispatch of a command that does nothing.
void BM_ShellStartOnly(benchmark::State& st) {
  medium();
  for (auto _ : st)
    if (PLAT_System("true") != 0) st.SkipWithError("shell failed");
}

BENCHMARK(BM_BrowserListing512)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReaddirSortPaint512)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InstallerFirmwareCopy8MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpProcess8MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyLoopInProcess8MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirmwareCopyRatio)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(BM_ShellStartOnly)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
