// Serial Modbus and protocol-driver figures.
//  - Slave turnaround: a libmodbus RTU master reads 10 holding registers from
//    the controller's slave (engine over the serial driver) and, as the
//    reference, from a libmodbus slave over the same kind of pseudo-terminal
//    pair, at 9,600 and 115,200 baud. Requests/s = items_per_second. A
//    pseudo-terminal carries bytes at once, so libmodbus alone would answer
//    as soon as the last byte is in, where a slave on a real line must first
//    see the frame-end silence; the reference keeps that silence (the 3.5
//    characters of the baud rate, counter "silence_us") before it answers.
//    The controller's counter "silence_us" is the silence its driver set.
//  - Driver exchange: PMGR_Scan plus PMGR_TheLoop for four drivers (one per
//    serial port) x 512 change-of-value entries of 16 words, every driver's
//    32 KB of buffers full, next to the same compares and copies written
//    directly.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <modbus/modbus.h>
#include <poll.h>
#include <string>
#include <thread>
#include <ctime>
#include <vector>

#include "comm/modapi.h"
#include "comm/pmgr.h"
#include "comm/talk.h"
#include "core/regs/plc_reg.h"
#include "core/tables/nvram.h"
#include "devices/char_timer.h"
#include "devices/sci.h"
#include "devices/touch.h"
#include "platform/platform.h"
#include "platform/serial_sim.h"
#include "support/devroot.h"
#include "support/driver_image.h"

namespace {

DevRoot& root() {
  static DevRoot r;
  return r;
}

modbus_t* master(const std::string& path, int baud) {
  modbus_t* m = modbus_new_rtu(path.c_str(), baud, 'N', 8, 1);
  modbus_set_slave(m, 17);
  modbus_connect(m);
  modbus_set_response_timeout(m, 2, 0);
  return m;
}

void ControllerSlave(benchmark::State& state) {
  root();
  PLAT_ClockUseReal();
  RCT_Init();
  fRun = 0;
  // A kernel that reports the RTU silence itself (build 3545 and later).
  std::memcpy(PlcRegBytes() + 2u * REGW_KERNEL_REV, "2.6.35.45\0", 10);
  SCI2_Init(0);
  const int baud = static_cast<int>(state.range(0));
  const uint8_t mode[6] = {static_cast<uint8_t>(baud == 9600 ? 5 : 9), 0, 3, 0, 0, 0x33};
  Vcomm_Drv[0].Open(0, mode);
  ModbusReset();
  ModbusRequest r = {};
  r.station = 17;
  r.control = &plc_reg[200];
  r.data = PlcRegBytes() + 600;
  r.status = &plc_reg[210];
  ModbusInit(0, &r);
  std::atomic<bool> stop{false};
  std::thread slave([&] {
    // The controller's main loop polls the port once per pass; here a pass
    // follows the next at once.
    while (!stop) {
      ModbusExecute(0);
      std::this_thread::yield();
    }
  });
  modbus_t* m = master(SerialSim_PeerPath("/dev/ttySP0"), baud);
  uint16_t regs[10];
  int errors = 0;
  for (auto _ : state)
    if (modbus_read_registers(m, 0, 10, regs) != 10) ++errors;
  stop = true;
  slave.join();
  modbus_close(m);
  modbus_free(m);
  SerialSimState line{};
  if (SerialSim_State("/dev/ttySP0", &line)) state.counters["silence_us"] = line.silenceUs;
  state.counters["errors"] = errors;
  state.SetItemsProcessed(state.iterations());
}

void LibmodbusSlave(benchmark::State& state) {
  root();
  SCI2_Init(0);  // makes the pair; the reference slave opens the device end itself
  const int baud = static_cast<int>(state.range(0));
  modbus_t* s = modbus_new_rtu(PLAT_Path("/dev/ttySP0").c_str(), baud, 'N', 8, 1);
  modbus_set_slave(s, 17);
  modbus_connect(s);
  modbus_set_indication_timeout(s, 0, 50000);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 100, 0);
  // The frame-end silence of a slave on a real line: 3.5 characters.
  const uint32_t silenceUs = cnt_tbl[baud == 9600 ? 5 : 9];
  std::atomic<bool> stop{false};
  std::thread slave([&] {
    uint8_t q[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop) {
      int n = modbus_receive(s, q);
      if (n <= 0) continue;
      timespec quiet{0, static_cast<long>(silenceUs) * 1000};
      nanosleep(&quiet, nullptr);
      modbus_reply(s, q, n, map);
    }
  });
  modbus_t* m = master(SerialSim_PeerPath("/dev/ttySP0"), baud);
  uint16_t regs[10];
  int errors = 0;
  for (auto _ : state)
    if (modbus_read_registers(m, 0, 10, regs) != 10) ++errors;
  stop = true;
  slave.join();
  modbus_close(m);
  modbus_free(m);
  modbus_close(s);
  modbus_free(s);
  modbus_mapping_free(map);
  state.counters["silence_us"] = silenceUs;
  state.counters["errors"] = errors;
  state.SetItemsProcessed(state.iterations());
}

// ---- Driver exchange -------------------------------------------------------------

constexpr int DRIVERS = 4, ENTRIES = 512, WORDS = 16;
constexpr uint32_t FIRST_WORD = 2000;

void putU16(std::vector<uint8_t>& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void putU32(std::vector<uint8_t>& b, uint32_t v) {
  putU16(b, uint16_t(v));
  putU16(b, uint16_t(v >> 16));
}

bool installDrivers() {
  std::vector<uint8_t> image = DriverImage("memdrv");
  if (image.empty()) return false;
  std::vector<uint8_t> tail, head;
  const uint32_t off = 16 + 32 * DRIVERS;
  std::vector<uint32_t> words;
  for (int d = 0; d < DRIVERS; ++d) {
    uint32_t imageAt = off + uint32_t(tail.size());
    tail.insert(tail.end(), image.begin(), image.end());
    uint32_t cfgAt = off + uint32_t(tail.size());
    std::vector<uint8_t> cfg(46, 0);
    cfg[1] = uint8_t(d);
    tail.insert(tail.end(), cfg.begin(), cfg.end());
    uint32_t devAt = off + uint32_t(tail.size());
    std::vector<uint8_t> dev(28, 0);
    dev[26] = 28;
    tail.insert(tail.end(), dev.begin(), dev.end());
    uint32_t recAt = off + uint32_t(tail.size());
    for (int e = 0; e < ENTRIES; ++e) {
      uint32_t word = FIRST_WORD + uint32_t(d * ENTRIES + e) * WORDS;
      putU16(tail, PMGR_REC_READ | PMGR_REC_COV);
      putU16(tail, 0);
      putU32(tail, 1024 + 16 * word);
      putU32(tail, 0);
      putU16(tail, 22);
      tail.insert(tail.end(), {1, 2, 0, WORDS});
      putU16(tail, 0);
      putU16(tail, 0);
    }
    words.insert(words.end(), {imageAt, cfgAt, devAt, 1, recAt, ENTRIES, 0, 314});
  }
  putU32(head, off + uint32_t(tail.size()));
  putU32(head, 0);
  putU32(head, DRIVERS);
  putU32(head, 5);
  for (size_t k = 0; k < words.size(); k += 8) {
    for (int j = 0; j < 7; ++j) putU32(head, words[k + j]);
    putU16(head, uint16_t(words[k + 7]));
    putU16(head, 0);
  }
  head.insert(head.end(), tail.begin(), tail.end());
  if (head.size() > NV_PROMGR_SIZE - NV_HDR) return false;
  std::memcpy(promgr_table, head.data(), head.size());
  return true;
}

void DriverExchange(benchmark::State& state) {
  root();
  RCT_Init();
  for (int p : {0, 1, 2, 3}) {
    static int (*const init[4])(int) = {SCI2_Init, SCI0_Init, SCI3_Init, SCI1_Init};
    init[p](p);
  }
  TalkInit();
  for (int p = 0; p < 4; ++p) Talk_Release(p);
  if (!installDrivers()) {
    state.SkipWithError("no driver image");
    return;
  }
  NV_EditorFeatures |= 1u;
  SysReg(5) = 2;
  PMGR_Start();
  for (int d = 0; d < DRIVERS; ++d)
    if (PMGR_DriverState(d) == PMGR_STOPPED) {
      state.SkipWithError("driver not started");
      return;
    }
  for (auto _ : state) {
    ++sysDTic;
    PMGR_Scan();
    for (int d = 0; d < DRIVERS; ++d) PMGR_TheLoop(d);
  }
  PMGR_Stop();
  state.SetItemsProcessed(state.iterations() * DRIVERS * ENTRIES);
}

// The same work written directly: per entry, put the read values where the
// program left the registers alone, then look for a change.
void DirectExchange(benchmark::State& state) {
  static uint16_t a[DRIVERS * ENTRIES][WORDS], b[DRIVERS * ENTRIES][WORDS];
  uint16_t* regs = plc_reg + FIRST_WORD;
  for (auto _ : state) {
    int changes = 0;
    for (int e = 0; e < DRIVERS * ENTRIES; ++e) {
      uint16_t* r = regs + e * WORDS;
      for (int k = 0; k < WORDS; ++k)
        if (r[k] == b[e][k]) r[k] = b[e][k] = a[e][k];
      for (int k = 0; k < WORDS; ++k)
        if (r[k] != b[e][k]) {
          b[e][k] = r[k];
          ++changes;
          break;
        }
    }
    benchmark::DoNotOptimize(changes);
  }
  state.SetItemsProcessed(state.iterations() * DRIVERS * ENTRIES);
}

}  // namespace

BENCHMARK(ControllerSlave)->Arg(9600)->Arg(115200)->Iterations(40)->UseRealTime();
BENCHMARK(LibmodbusSlave)->Arg(9600)->Arg(115200)->Iterations(40)->UseRealTime();
BENCHMARK(DriverExchange);
BENCHMARK(DirectExchange);
BENCHMARK_MAIN();
