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

#include "comm/ocb.h"
#include "core/files/cf_api.h"
#include "core/files/fx_layer.h"
#include "core/protocol/cmd.h"
#include "core/regs/plc_reg.h"
#include "core/tables/nvram.h"
#include "data/capture.h"
#include "data/dpram.h"
#include "data/mcmd.h"
#include "data/pgm_file.h"
#include "devices/char_timer.h"
#include "devices/sci.h"
#include "devices/vdr.h"
#include "graphics/gdi_dc.h"
#include "hmi/pgm.h"
#include "iec/corvane.h"
#include "support/devroot.h"
#include "support/fake_port.h"
#include "support/gfx.h"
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

// The controller's side: command server on the programming port's driver,
// whose device is a pseudo-terminal the host holds.
struct Controller {
  DevRoot root;
  int pty = -1;
  Controller() {
    cardIn(root);
    SetKernelBuild(root, 25);
    GDI_Init();
    pDC = GDI_GetDisplayDC();
    CorvaneRuntime = 0;
    PGM_state = 5;
    SysReg(29) = 1;
    SysReg(37) = 0x55;
    SysReg(38) = 312;
    RCT_Init();
    Dpram_Init();
    ProgrammingPort = 0;
    pty = OpenPtyAt(root.host("/dev/ttySP0"));
    SCI0_Init(0);
    Cmd_Init();
    PGM_FileReset();
    tables::App app;
    app.ladder = tables::LadderBody(std::vector<uint16_t>(1000000, 1), 0);  // 2 MB of tokens
    app.io = tables::Pattern(500000, 3);
    app.report = tables::Pattern(250000, 4);
    app.screen = tables::Pattern(1000000, 5);
    app.strings = tables::Pattern(500000, 6);
    app.texts = tables::Pattern(500000, 7);
    app.fonts = tables::Pattern(1500000, 8);
    tables::Install(app);
  }
  ~Controller() {
    PGM_FileReset();
    if (pty >= 0) ::close(pty);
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

// The same tables through the pseudo-terminal: uploads of the tables the image
// takes over the protocol, then downloads of them.
void hostTransfer(benchmark::State& st, bool download) {
  Controller c;
  PumpTransport link(::dup(c.pty), [] { Cmd_Check(); });
  pclient::Client host(link, 0, 1);
  const uint8_t types[] = {4, 0, 5, 6, 24, 29, 33};
  std::vector<std::vector<uint8_t>> bodies;
  for (uint8_t t : types) {
    auto b = host.upload(t);
    if (!b) {
      st.SkipWithError("upload failed");
      return;
    }
    bodies.push_back(*b);
  }
  for (auto _ : st) {
    for (size_t i = 0; i < bodies.size(); ++i) {
      if (download) {
        if (host.download(types[i], bodies[i]) != pclient::ACK) {
          st.SkipWithError("download failed");
          return;
        }
      } else if (!host.upload(types[i])) {
        st.SkipWithError("upload failed");
        return;
      }
    }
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
