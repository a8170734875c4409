// Files on the drives, next to their references:
// - retr and stor of 1 MB over the USB pseudo-terminal of the real `panel`
//   process, next to upload and download of a 1 MB table on that link;
// - CF_CopyFile of 8 MB, next to cp;
// - CSV write and read of 10,000 values, next to a plain snprintf / strtol loop.
// Prints figures; never a pass/fail.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_once.h"
#include "copy_loop.h"
#include "core/files/cf_api.h"
#include "core/files/cf_csv.h"
#include "core/files/fx_layer.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"

namespace {

constexpr size_t kMB = 1u << 20;
// What one USB transfer moves: 1 MB (less in a smoke run).
constexpr size_t kUsbBytes = BenchSize(kMB);

// Byte i is i * 31 plus its 512-byte block number, cut to 8 bits: byte 1 is 31, while byte 512 is
// 1, since 512 * 31 leaves 0 and i >> 9 adds 1. Without the block term the data would repeat every
// 256 bytes.
std::vector<uint8_t> body(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  return v;
}

// The real controller with a host on its USB port.
struct UsbHost {
  // Members go in reverse order, so the declaration order matters: the client goes before the link
  // it was built on, then the link, then the process, and the root directory last.
  DevRoot root;
  std::unique_ptr<PanelProcess> panel;
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  std::string error;

  // Brings the chain up step by step and stops at the first failure with false. The reason is then
  // in error, which the benchmarks pass to SkipWithError.
  bool start() {
    panel = std::make_unique<PanelProcess>(root);
    if (panel->registers().empty()) return fail("the controller did not start");
    std::string peer = root.host("/sim/ttyGS0");
    // The port is opened only once its path exists under the root, so the check is repeated up to
    // the limit instead of being made once.
    if (!PanelProcess::waitFor([&] { return access(peer.c_str(), F_OK) == 0; }, 10)) return fail("no USB port");
    // Open is handed the error string itself, so a failure here returns false without going
    // through fail(), which would replace the text.
    link = pclient::Open(peer, &error);
    if (!link) return false;
    host = std::make_unique<pclient::Client>(*link, 0, 1);
    pclient::Answer id = host->request(9, {}, true);
    // The answer must hold exactly one byte, because data[0] becomes the target of all later
    // requests.
    if (id.kind != pclient::Answer::Packet || id.data.size() != 1) return fail("no network ID");
    host->setTarget(id.data[0]);
    return true;
  }
  bool fail(const char* e) {
    error = e;
    return false;
  }
};

// Arg 0: table download / upload; 1: stor / retr of a file.
void BM_UsbWrite1MB(benchmark::State& state) {
  UsbHost u;
  // SkipWithError does not leave the function by itself, so it is paired with a return here and in
  // the timed loops.
  if (!u.start()) return state.SkipWithError(u.error.c_str());
  const std::vector<uint8_t> data = body(kUsbBytes);
  for (auto _ : state) {
    // Both calls yield a code compared with pclient::ACK, so one check serves either argument.
    int b = state.range(0) == 0 ? u.host->download(0, data) : u.host->fxpStor("Z:\\BENCH.BIN", data);
    if (b != pclient::ACK) return state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUsbBytes));
  state.SetLabel(state.range(0) == 0 ? "table download" : "stor");
}

void BM_UsbRead1MB(benchmark::State& state) {
  UsbHost u;
  if (!u.start()) return state.SkipWithError(u.error.c_str());
  const std::vector<uint8_t> data = body(kUsbBytes);
  // The table and the file are both loaded whichever argument runs, before the timed loop, so that
  // the read has something of the expected length to fetch.
  if (u.host->download(0, data) != pclient::ACK || u.host->fxpStor("Z:\\BENCH.BIN", data) != pclient::ACK)
    return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    auto v = state.range(0) == 0 ? u.host->upload(0) : u.host->fxpRetr("Z:\\BENCH.BIN");
    // The result is tested for presence before its size is read; a short transfer ends the run,
    // since the byte rate assumes kUsbBytes per iteration.
    if (!v || v->size() != kUsbBytes) return state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUsbBytes));
  state.SetLabel(state.range(0) == 0 ? "table upload" : "retr");
}


// Arg 0: cp (a process per copy, as a user would run it: its start counts);
// 1: CF_CopyFile; 2: a read/write loop of 64 KB blocks in this process, the
// reference for CF_CopyFile.
void BM_Copy8MB(benchmark::State& state) {
  DevRoot root;
  PLAT_Init();
  Fx_Reset();
  CF_Init();
  // The source is written once, outside the timing. The same file is /mnt/cfg/SRC.BIN here and
  // Z:\SRC.BIN for CF_CopyFile; cp and CopyLoop need the host path that root.host() gives.
  root.writeFile("/mnt/cfg/SRC.BIN", body(8 * kMB));
  for (auto _ : state) {
    if (state.range(0) == 0) {
      std::string out;
      if (RunCommand({"cp", root.host("/mnt/cfg/SRC.BIN"), root.host("/mnt/cfg/DST.BIN")}, &out) != 0)
        return state.SkipWithError("cp failed");
    } else if (state.range(0) == 2) {
      if (!CopyLoop(root.host("/mnt/cfg/SRC.BIN"), root.host("/mnt/cfg/DST.BIN")))
        return state.SkipWithError("copy loop failed");
    } else if (CF_CopyFile(0, "Z:\\SRC.BIN", "Z:\\DST.BIN") != CF_OK) {
      return state.SkipWithError("copy failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 8 * kMB));
  static const char* const kLabel[] = {"cp process", "CF_CopyFile", "copy loop in process"};
  // The argument indexes the table directly, so a further Arg needs a label here and a branch
  // above; without a branch it would run CF_CopyFile.
  state.SetLabel(kLabel[state.range(0)]);
}

constexpr uint32_t kValues = 10000;

// Arg 0: snprintf into a stdio file; 1: CF_WriteFile.
void BM_CsvWrite10k(benchmark::State& state) {
  DevRoot root;
  PLAT_Init();
  Fx_Reset();
  CF_Init();
  static uint8_t area[DPRAM_FILE_DATA_SIZE * 4];
  // Each value takes two bytes, low byte first. Value 1000 gets 7000 & 255 = 88 and 1000 >> 3 =
  // 125, which reads back as 125 * 256 + 88 = 32088.
  for (uint32_t i = 0; i < kValues; ++i) {
    area[2 * i] = static_cast<uint8_t>(i * 7);
    area[2 * i + 1] = static_cast<uint8_t>(i >> 3);
  }
  for (auto _ : state) {
    if (state.range(0) == 0) {
      FILE* f = std::fopen(root.host("/mnt/cfg/REF.CSV").c_str(), "w");
      char text[16];
      for (uint32_t i = 0; i < kValues; ++i) {
        int n = std::snprintf(text, sizeof text, "%hu", static_cast<unsigned short>(area[2 * i] | area[2 * i + 1] << 8));
        std::fwrite(text, 1, static_cast<size_t>(n), f);
        // Ten values go on a line: value 9 is followed by a newline because (9 + 1) % 10 is 0.
        // This matches q.row below.
        std::fputc((i + 1) % 10 == 0 ? '\n' : ',', f);
      }
      std::fclose(f);
    } else {
      // The request is built anew in each iteration, so filling it is part of the measured time.
      // dataSize counts bytes, count counts values, and done has to outlive the call because the
      // request holds its address.
      DpramFileReq q;
      std::strcpy(q.path, "Z:\\VALUES.CSV");
      q.kind = 1;
      q.data = area;
      q.dataSize = sizeof area;
      q.type = CSV_UINT16;
      q.count = kValues;
      q.row = 10;
      q.mode = 3;
      q.lineEnd = 1;
      uint32_t done = 0;
      q.done = &done;
      if (CF_WriteFile(0, &q) != CF_OK) return state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
  state.SetLabel(state.range(0) == 0 ? "snprintf" : "CF_WriteFile");
}

// Arg 0: strtol over the read file; 1: CF_ReadFile.
void BM_CsvRead10k(benchmark::State& state) {
  DevRoot root;
  PLAT_Init();
  Fx_Reset();
  CF_Init();
  std::string text;
  // The text is made once: 38,890 digits, 9,000 commas and 1,000 two-byte line ends, 49,890 bytes
  // in all. With 10,000 values the modulo never takes effect; it would keep larger counts within
  // 16 bits.
  for (uint32_t i = 0; i < kValues; ++i) text += std::to_string(i % 60000) + ((i + 1) % 10 == 0 ? "\r\n" : ",");
  root.writeText("/mnt/cfg/VALUES.CSV", text);
  static uint8_t area[DPRAM_FILE_DATA_SIZE * 4];
  for (auto _ : state) {
    if (state.range(0) == 0) {
      FILE* f = std::fopen(root.host("/mnt/cfg/VALUES.CSV").c_str(), "r");
      char field[32];
      uint32_t k = 0;
      // c is an int so that EOF stays distinct from every byte value.
      int n = 0, c;
      while ((c = std::fgetc(f)) != EOF) {
        // A comma or a newline completes a value. Since 10,000 is a multiple of ten the text ends
        // in a newline, so no value is left pending at EOF.
        if (c == ',' || c == '\n') {
          field[n] = 0;
          uint16_t v = static_cast<uint16_t>(std::strtol(field, nullptr, 10));
          std::memcpy(area + 2 * k++, &v, 2);
          n = 0;
        } else if (c != '\r' && n < 31) {
          field[n++] = static_cast<char>(c);
        }
      }
      std::fclose(f);
      benchmark::DoNotOptimize(k);
    } else {
      DpramFileReq q;
      std::strcpy(q.path, "Z:\\VALUES.CSV");
      q.data = area;
      q.dataSize = sizeof area;
      q.type = CSV_UINT16;
      q.count = kValues;
      uint32_t done = 0;
      q.done = &done;
      if (CF_ReadFile(2, &q) != CF_OK) return state.SkipWithError("read failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
  state.SetLabel(state.range(0) == 0 ? "strtol" : "CF_ReadFile");
}

// The transfer involves another process, so wall time is what counts. The fixed single iteration
// avoids trial runs to find a count, each of which would start the controller again.
BENCHMARK(BM_UsbWrite1MB)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UsbRead1MB)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is needed to include the cp child process, whose work does not show in this process's
// CPU time.
BENCHMARK(BM_Copy8MB)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CsvWrite10k)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CsvRead10k)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
