// Register image save (it runs on every mode change) and the power-down
// sequence from the power-fail signal to the power-off hook, on a temporary
// simulated device root. Beside them: the snapshot with its CRC alone, and an
// in-place rewrite of the same bytes, to show what the atomic replace costs.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/tables/crc.h"
#include "core/run/main_loop.h"
#include "core/regs/plc_reg.h"
#include "core/tables/reg_image.h"
#include "core/services/sys_services.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "core/run/power_down.h"

namespace {

void BM_AutoSaveRegisters(benchmark::State& st) {
  DevRoot root;
  CrtAutoSaveRegFile();
  for (auto _ : st) {
    ++plc_reg[2000];
    benchmark::DoNotOptimize(AutoSaveRegisters());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * (PLC_REG_BYTES + BBRAM_SIZE));
}

void BM_SnapshotAndCrc(benchmark::State& st) {
  static uint8_t image[PLC_REG_BYTES];
  for (auto _ : st) {
    std::memcpy(image, plc_reg, PLC_REG_BYTES);
    benchmark::DoNotOptimize(crc16(image, PLC_REG_BYTES));
  }
}

// The same two files rewritten in place (truncate, write, fsync), no rename.
void BM_InPlaceRewrite(benchmark::State& st) {
  DevRoot root;
  std::string files[2] = {root.host("/mnt/cfg/bbram.dta"), root.host("/mnt/cfg/autoreg.dta")};
  const void* data[2] = {bbram, plc_reg};
  size_t len[2] = {BBRAM_SIZE, PLC_REG_BYTES + 8};
  static uint8_t image[PLC_REG_BYTES + 8];
  data[1] = image;
  for (auto _ : st) {
    std::memcpy(image + 8, plc_reg, PLC_REG_BYTES);
    for (int i = 0; i < 2; ++i) {
      int fd = ::open(files[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      benchmark::DoNotOptimize(::write(fd, data[i], len[i]));
      ::fsync(fd);
      ::close(fd);
    }
  }
}

sigjmp_buf g_off;
void powerOffHook(int) { siglongjmp(g_off, 1); }

void BM_PowerDownSignalToPowerOff(benchmark::State& st) {
  DevRoot root;
  CrtAutoSaveRegFile();
  GPIOInit();
  PLAT_SetPowerOffHandler(powerOffHook);
  for (auto _ : st) {
    PowerdownSignal = 0;
    kill(getpid(), 44);
    if (sigsetjmp(g_off, 1) == 0 && PowerdownSignal) PowerDown();
  }
  PLAT_SetPowerOffHandler(nullptr);
  signal(44, SIG_DFL);
  StopWatchdog();
}

}  // namespace

BENCHMARK(BM_AutoSaveRegisters)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotAndCrc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InPlaceRewrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowerDownSignalToPowerOff)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
