// Media files on a temporary simulated card, each beside a reference:
// a 800x480 bitmap capture next to one write of the same bytes, a listing of
// 512 files next to readdir and stat of them, and an application image of
// about 6 MB saved and loaded through the intercepted programming port next
// to a host moving the same tables over the programming port's
// pseudo-terminal. Prints times; never a pass/fail.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_once.h"
#include "comm/ocb.h"
#include "core/files/cf_api.h"
#include "core/files/fx_layer.h"
#include "core/protocol/cmd.h"
#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "core/tables/nvram.h"
#include "data/capture.h"
#include "data/dpram.h"
#include "data/mcmd.h"
#include "data/pgm_file.h"
#include "devices/char_timer.h"
#include "devices/sci.h"
#include "devices/vcomm.h"
#include "devices/vdr.h"
#include "graphics/gdi_dc.h"
#include "hmi/pgm.h"
#include "iec/corvane.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/fake_port.h"
#include "support/gfx.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"

namespace {

void mkdirs(const DevRoot& root, const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) ::mkdir(root.host(cur).c_str(), 0755);
    if (i < path.size()) cur += path[i];
  }
}

// A root with the card in and the file layer at its start.
void cardIn(const DevRoot& root) {
  mkdirs(root, "/sys/block/mmcblk0");
  mkdirs(root, "/mnt/USB0");
  root.writeText("/dev/mmcblk0p1", "");
  Fx_Reset();
  CF_Init();
  CF_GetStatus(FX_DRIVE_A);
}

std::vector<uint16_t> picture() {
  std::vector<uint16_t> px(800 * 480);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint16_t>((i * 7) & 0x7FFF);
  return px;
}

void BM_SaveBitmap800x480(benchmark::State& st) {
  DevRoot root;
  cardIn(root);
  std::vector<uint16_t> px = picture();
  CaptBmpReq q{800, 480, px.data(), 1, 0};
  for (auto _ : st) benchmark::DoNotOptimize(SaveBitmap("A:\\CAPT.BMP", &q));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 768054);
}

void BM_OneWriteOfItsBytes(benchmark::State& st) {
  DevRoot root;
  cardIn(root);
  std::vector<uint16_t> px = picture();
  const std::string path = root.host("/mnt/USB0/CAPT.BMP");
  for (auto _ : st) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    benchmark::DoNotOptimize(::write(fd, px.data(), 768054 - 54));
    ::close(fd);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 768054);
}

void manyFiles(const DevRoot& root) {
  mkdirs(root, "/mnt/USB0/MANY");
  for (int i = 0; i < 512; ++i) root.writeText("/mnt/USB0/MANY/F" + std::to_string(1000 + i) + ".DAT", "x");
}

void BM_GetDirectory512(benchmark::State& st) {
  DevRoot root;
  cardIn(root);
  manyFiles(root);
  static char pattern[] = "MANY\\*.*";
  for (auto _ : st) {
    CfmDirReq q{0, pattern, 0};
    benchmark::DoNotOptimize(GetDirectory(0, &q, 0));
  }
}

void BM_ReaddirAndStat512(benchmark::State& st) {
  DevRoot root;
  cardIn(root);
  manyFiles(root);
  const std::string dir = root.host("/mnt/USB0/MANY");
  for (auto _ : st) {
    DIR* d = ::opendir(dir.c_str());
    struct stat s;
    while (dirent* e = ::readdir(d)) benchmark::DoNotOptimize(::stat((dir + "/" + e->d_name).c_str(), &s));
    ::closedir(d);
  }
}

// ---- Application image of about 6 MB -----------------------------------------

// About 6 MB: 2.75 MB the image moves over the protocol, the rest from memory.
tables::App sampleTables() {
  tables::App app;
  app.ladder = tables::LadderBody(std::vector<uint16_t>(BenchSize(1000000), 1), 0);  // 2 MB of tokens
  app.io = tables::Pattern(BenchSize(500000), 3);
  app.report = tables::Pattern(BenchSize(250000), 4);
  app.screen = tables::Pattern(BenchSize(1000000), 5);
  app.strings = tables::Pattern(BenchSize(500000), 6);
  app.texts = tables::Pattern(BenchSize(500000), 7);
  app.fonts = tables::Pattern(BenchSize(1500000), 8);
  return app;
}

// The controller's side: command server on the programming port's driver,
// whose device is a pseudo-terminal the host holds.
struct Controller : PanelTest {
  int pty = -1;
  void TestBody() override {}
  Controller() {
    // Every module back to its start, the manual clock (both sides step it).
    SetUp();
    cardIn(root_);
    SetKernelBuild(root_, 25);
    GDI_Init();
    pDC = GDI_GetDisplayDC();
    Corvane_SetRuntime(0);
    PGM_state = 5;
    SysReg(29) = 1;
    SysReg(37) = 0x55;
    SysReg(38) = 312;
    RCT_Init();
    Dpram_Init();
    ProgrammingPort = 0;
    pty = OpenPtyAt(root_.host("/dev/ttySP0"));
    SCI0_Init(0);
    Vcomm_Drv[0].Open(0, dorix_mode);  // the programming protocol on the port
    Cmd_Init();
    PGM_FileReset();
    tables::Install(sampleTables());
  }
  ~Controller() override {
    PGM_FileReset();
    if (pty >= 0) ::close(pty);
    TearDown();
  }
};

void BM_SavePgm6MB(benchmark::State& st) {
  Controller c;
  for (auto _ : st) {
    if (SavePgm("A:\\APP.PGM") != 0) {
      st.SkipWithError("save failed");
      return;
    }
  }
}

void BM_LoadPgm6MB(benchmark::State& st) {
  Controller c;
  if (SavePgm("A:\\APP.PGM") != 0) {
    st.SkipWithError("save failed");
    return;
  }
  for (auto _ : st) {
    if (PGM_ReadHeader(nullptr) != 0 || ValidatePgm("A:\\APP.PGM", nullptr) != 0 || LoadPgm() != 0) {
      st.SkipWithError("load failed");
      return;
    }
  }
}

// The same tables moved by a host over the programming port's
// pseudo-terminal of the real process: uploads of the tables the image takes
// over the protocol, or downloads of them.
void hostTransfer(benchmark::State& st, bool download) {
  DevRoot root;
  PanelProcess panel(root);
  if (panel.registers().empty()) {
    st.SkipWithError("the controller did not start");
    return;
  }
  const std::string peer = root.host("/sim/ttySP0");
  if (!PanelProcess::waitFor([&] { return access(peer.c_str(), F_OK) == 0; }, 10)) {
    st.SkipWithError("no programming port");
    return;
  }
  std::string error;
  auto link = pclient::Open(peer, &error);
  if (!link) {
    st.SkipWithError(error.c_str());
    return;
  }
  pclient::Client host(*link, 0, 1);
  pclient::Answer id = host.request(9, {}, true);
  if (id.kind != pclient::Answer::Packet || id.data.size() != 1) {
    st.SkipWithError("no network ID");
    return;
  }
  host.setTarget(id.data[0]);
  const tables::App app = sampleTables();
  const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> rows = {
      {4, app.security}, {0, app.ladder}, {5, app.io}, {6, app.net}, {24, app.report}, {29, app.logins},
      {33, app.mqtt}};
  host.setMode(0);
  host.commLock(1);
  for (const auto& r : rows)
    if (host.download(r.first, r.second) != pclient::ACK) {
      st.SkipWithError("download failed");
      return;
    }
  host.commLock(0);
  for (auto _ : st) {
    host.commLock(1);
    for (const auto& r : rows) {
      if (download ? host.download(r.first, r.second) != pclient::ACK : !host.upload(r.first)) {
        st.SkipWithError(("transfer failed: " + host.lastError()).c_str());
        return;
      }
    }
    host.commLock(0);
  }
}

void BM_HostUploadsSameTables(benchmark::State& st) { hostTransfer(st, false); }
void BM_HostDownloadsSameTables(benchmark::State& st) { hostTransfer(st, true); }

BENCHMARK(BM_SaveBitmap800x480)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneWriteOfItsBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetDirectory512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaddirAndStat512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SavePgm6MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostUploadsSameTables)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadPgm6MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostDownloadsSameTables)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
