// Local I/O figures: I2C transfers and bytes of one scan's exchange per module
// kind, counted on the simulated bus, with the bus time they would take at 100
// and 400 kHz COMPUTED from those counts (the simulated bus keeps no clock,
// so no bus time is measured: the counters are named "computed_..."), FPGA register traffic of a
// pass with steady set-points, and the FPGA programming engine's time next to
// the bare transfer of the frames it moves.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "devices/fpga.h"
#include "devices/fpga_config.h"
#include "devices/io_api.h"
#include "devices/io_driver.h"
#include "devices/soc_bus.h"
#include "platform/platform.h"
#include "sim/fpga_sim.h"
#include "sim/io_sim.h"
#include "support/devroot.h"

namespace {

DevRoot& root() {
  static DevRoot r;
  return r;
}

void plugSlot(int slot, const std::string& text) {
  ::mkdir(root().host("/sim/io").c_str(), 0755);
  root().writeText(slot ? "/sim/io/slot1" : "/sim/io/slot0", text);
}

void start() {
  root();
  PLAT_ClockUseManual(1000000000ull);
  Fpga_Close();
  SimFpga_Reset();
  SimIo_Reset();
  IoApi_ResetState();
  Fpga_Init();
  plc_reg[167] = FPGA_GetVer();
}

uint8_t msgData[256];

void message(uint8_t type, int slot, uint16_t count) {
  IoMessage m = {};
  m.type = type;
  m.slot = static_cast<uint8_t>(slot);
  m.count = count;
  m.data = msgData;
  io_driver(&m);
}

struct Kind {
  const char* name;
  int slot;
  const char* file;
  uint16_t di, ai, dq, aq;  // bytes and words the scan moves
};

const Kind kKinds[] = {
    {"base12", 0, "id = 0xA60F\nai1 = 100\n", 2, 12, 3, 14},
    {"base32", 0, "id = 0xA40F\n", 4, 12, 3, 14},
    {"base32tc", 0, "id = 0xA20F\ncj = 400\n", 4, 12, 3, 14},
    {"mixed", 0, "id = 0x7F0E\n", 1, 5, 1, 0},
    {"base_ctl", 0, "id = 0xDF0E\n", 4, 12, 5, 14},
    {"metering", 0, "id = 0x500F\n", 3, 28, 1, 28},
    {"aout4", 1, "id = 0x8F0F\n", 0, 0, 0, 4},
    {"generic", 1, "id = 0xAE0F\n", 0, 0, 0, 0},
};

// One scan's messages to a module: inputs, outputs, service.
void BM_ScanExchange(benchmark::State& state) {
  const Kind& k = kKinds[state.range(0)];
  start();
  plugSlot(k.slot, k.file);
  plugSlot(1 - k.slot, "");
  SimIo_Load();
  uint16_t ids[3];
  get_io_info(ids);
  IoInit(ids, 3);
  std::vector<uint8_t> rec(176, 0);
  IoMessage cfg = {};
  cfg.type = IO_MSG_CONFIGURE;
  cfg.slot = static_cast<uint8_t>(k.slot);
  cfg.count = 176;
  cfg.data = rec.data();
  io_driver(&cfg);
  SimI2cStats before = SimI2c_Stats();
  uint64_t scans = 0;
  for (auto _ : state) {
    if (k.di) message(IO_MSG_GET_DI, k.slot, k.di);
    if (k.ai) message(IO_MSG_GET_AI, k.slot, k.ai);
    if (k.dq) message(IO_MSG_PUT_DQ, k.slot, k.dq);
    if (k.aq) message(IO_MSG_PUT_AQ, k.slot, k.aq);
    message(IO_MSG_SERVICE, k.slot, 0);
    ++scans;
  }
  SimI2cStats after = SimI2c_Stats();
  double transfers = static_cast<double>(after.transfers - before.transfers) / static_cast<double>(scans);
  double bytes = static_cast<double>(after.bytes - before.bytes) / static_cast<double>(scans);
  // Computed, not measured: each transfer a start, an address byte, its data
  // bytes (9 clocks each) and a stop, with no clock stretching, no module
  // response time and no gap between transfers. A lower bound of the wire time.
  double bits = transfers * (2 + 9) + bytes * 9;
  state.SetLabel(k.name);
  state.counters["i2c_transfers_per_scan"] = transfers;
  state.counters["i2c_bytes_per_scan"] = bytes;
  state.counters["computed_bus_us_100k"] = bits / 0.1;
  state.counters["computed_bus_us_400k"] = bits / 0.4;
  PLAT_ClockUseReal();
}
BENCHMARK(BM_ScanExchange)->DenseRange(0, static_cast<int>(sizeof kKinds / sizeof kKinds[0]) - 1);

// FPGA register traffic of one pass of a base module with PWM and counters
// running at steady set-points: reads only, no writes (target 0).
void BM_SteadySetpointSpi(benchmark::State& state) {
  start();
  plugSlot(0, "id = 0xA00F\ncnt1 = 5\n");
  SimIo_Load();
  uint16_t ids[3];
  get_io_info(ids);
  IoInit(ids, 3);
  std::vector<uint8_t> rec(176, 0);
  UTIL_PutWord(rec.data() + 9, 0x0011);                 // counter 1, PWM on channel 1
  UTIL_PutDword(rec.data() + 100, 1024 + 16 * 3100);   // readings
  UTIL_PutDword(rec.data() + 104, 1024 + 16 * 3200);   // presets
  UTIL_PutDword(rec.data() + 108, 1024 + 16 * 3300);   // pulse set-points
  UTIL_PutDword(reinterpret_cast<uint8_t*>(&plc_reg[3300]), 16000);
  UTIL_PutDword(reinterpret_cast<uint8_t*>(&plc_reg[3302]), 1000);
  IoMessage cfg = {};
  cfg.type = IO_MSG_CONFIGURE;
  cfg.count = 176;
  cfg.data = rec.data();
  io_driver(&cfg);
  message(IO_MSG_PUT_DQ, 0, 3);
  message(IO_MSG_GET_AI, 0, 12);
  message(IO_MSG_PUT_AQ, 0, 14);
  uint32_t frames = SimFpga_RegisterFrames(), writes = SimFpga_WriteFrames();
  uint64_t passes = 0;
  for (auto _ : state) {
    message(IO_MSG_GET_DI, 0, 2);
    message(IO_MSG_GET_AI, 0, 12);
    message(IO_MSG_PUT_DQ, 0, 3);
    message(IO_MSG_PUT_AQ, 0, 14);
    ++passes;
  }
  double n = static_cast<double>(passes);
  state.counters["spi_frames_per_pass"] = (SimFpga_RegisterFrames() - frames) / n;
  state.counters["spi_write_frames_per_pass"] = (SimFpga_WriteFrames() - writes) / n;
  // A frame is 4 header bytes and 1 to 4 data bytes.
  PLAT_ClockUseReal();
}
BENCHMARK(BM_SteadySetpointSpi);

std::vector<uint8_t> image() {
  std::vector<uint8_t> b = {1};
  uint32_t x = 12345;
  for (int f = 0; f < SIM_FPGA_FRAMES; ++f) {
    b.push_back(0);
    for (int i = 0; i < SIM_FPGA_FRAME_BYTES; ++i) {
      x = x * 1103515245u + 12345u;
      uint8_t v = static_cast<uint8_t>(x >> 16);
      b.push_back(v == 0xFF ? 0xFE : v);
    }
  }
  return b;
}

void writeImage() {
  ::mkdir(root().host("/mnt").c_str(), 0755);
  ::mkdir(root().host("/mnt/USB").c_str(), 0755);
  std::string head = "FPGA\r\nimage\r\n101\r\nx\r\nx\r\nx\r\nx\r\n";
  std::vector<uint8_t> f(head.begin(), head.end());
  std::vector<uint8_t> img = image();
  f.insert(f.end(), img.begin(), img.end());
  root().writeFile("/mnt/USB/qr7ef.hex", f);
}

// The whole erase-program-verify-refresh; waits move the manual clock.
// Argument: the settling spin's iterations (1,000 on the device; 0 leaves the
// engine's own work).
void BM_FpgaProgramming(benchmark::State& state) {
  start();
  Fpga_Close();
  writeImage();
  SSPIEm_SetSpin(static_cast<int>(state.range(0)));
  int ok = 0;
  for (auto _ : state) ok = FPGA_program();
  SSPIEm_SetSpin(-1);
  state.counters["result"] = ok;
  state.counters["frames_moved"] = 2.0 * SIM_FPGA_FRAMES;
  PLAT_ClockUseReal();
}
BENCHMARK(BM_FpgaProgramming)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

// Reference: the same frames moved with nothing but the SPI transfers (the
// command, 80 bytes out for programming, 80 in for verifying).
void BM_FramesMovedBare(benchmark::State& state) {
  start();
  Fpga_Close();
  std::vector<uint8_t> img = image();
  const SpiInit init = {1, 0, 12, 1};
  const SpiUsage cs = {1, 1};
  for (auto _ : state) {
    spi_init(&init);
    for (int pass = 0; pass < 2; ++pass) {
      for (int f = 0; f < SIM_FPGA_FRAMES; ++f) {
        uint8_t cmd[4] = {static_cast<uint8_t>(pass ? 0x56 : 0xE6), 0xFF, 0xFF, 0xFF};
        spi_enable_cs(&cs);
        for (uint8_t& c : cmd) spi_data_trans(1, &c, 1, 0);
        const uint8_t* d = img.data() + 2 + static_cast<size_t>(f) * (SIM_FPGA_FRAME_BYTES + 1);
        for (int i = 0; i < SIM_FPGA_FRAME_BYTES; ++i) {
          uint8_t b = d[i];
          spi_data_trans(1, &b, 1, pass);
        }
        spi_disable_cs(&cs);
      }
    }
    spi_close(&cs);
  }
  PLAT_ClockUseReal();
}
BENCHMARK(BM_FramesMovedBare)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
