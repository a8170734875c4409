// In process: Modbus TCP reads per second with 1 and 32 libmodbus clients,
// against the controller's server (one thread running scans and supervisor
// passes with no wait and no screen side, so not the controller as it runs:
// bench_modbus_tcp_run measures that) and against libmodbus's own server in
// the same run;
// the scan time is reported with and without that load. Each client reads
// 10 holding registers 100 times per connection, then reconnects, so that
// 32 clients take turns on the controller's 16 connections.
// Ports are moved by PANEL_PORT_BASE; traffic stays on loopback.
#include <benchmark/benchmark.h>

#include <modbus/modbus.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/run/plc_scan.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "net/enet.h"
#include "platform/net_sim.h"
#include "support/devroot.h"
#include "support/netconfig.h"
#include "mono_clock.h"

namespace {

// Below the ephemeral range, where a client connection of an earlier row can
// hold the port.
constexpr uint16_t kReferencePort = 28700;
constexpr int kReadsPerConnection = 100;

// The controller: a device root, a Modbus TCP server on interface 0, and a
// thread that runs scans and supervisor passes for the whole program.
struct Controller {
  DevRoot root;
  std::thread loop;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> scanNs{0}, scans{0}, enetNs{0};

  Controller() {
    ::setenv("PANEL_PORT_BASE", "48000", 1);
    PLAT_NetInit();
    Timer_Init(&fpga_port, 100);
    std::memset(plc_reg, 0, sizeof plc_reg);
    uint8_t end[2] = {9, 0};
    std::memcpy(ladder, end, 2);
    NvHdr_Set(ladder_bl, crc16(ladder, 2), 2);
    netconfig::Records r;
    netconfig::Options(r, 0);
    std::vector<uint8_t> block = netconfig::Block(r, 0x7F000001u);
    Bytes io;
    io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block).u16(0xFFFF).u16(0xFFFF);
    std::memcpy(io_config_bl + NV_HDR, io.data(), io.size());
    NvHdr_Set(io_config_bl, crc16(io.data(), io.size()), static_cast<uint32_t>(io.size()));
    EtnConfp = io_config_bl + NV_HDR + 4;
    SetPlcMode(2);
    loop = std::thread([this] {
      while (!stop) {
        int64_t t = nowNs();
        PlcScan();
        scanNs += nowNs() - t;
        ++scans;
        t = nowNs();
        EnetMain(0);
        enetNs += nowNs() - t;
      }
    });
  }
  ~Controller() {
    stop = true;
    loop.join();
  }
  uint16_t port() const { return PLAT_NetPort(502); }
};

Controller& controller() {
  static Controller c;
  return c;
}

// libmodbus's server: one thread, select over every connection.
struct Reference {
  std::thread th;
  std::atomic<bool> stop{false};
  Reference() {
    th = std::thread([this] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", kReferencePort);
      modbus_mapping_t* map = modbus_mapping_new(0, 0, 4096, 0);
      int ls = modbus_tcp_listen(ctx, 64);
      if (ls < 0) {
        std::fprintf(stderr, "libmodbus server: cannot listen on port %u: %s\n", kReferencePort, std::strerror(errno));
        std::exit(1);
      }
      fd_set all;
      FD_ZERO(&all);
      FD_SET(ls, &all);
      int top = ls;
      uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
      while (!stop) {
        fd_set rd = all;
        struct timeval tv = {0, 100000};
        if (select(top + 1, &rd, nullptr, nullptr, &tv) <= 0) continue;
        for (int fd = 0; fd <= top; ++fd) {
          if (!FD_ISSET(fd, &rd)) continue;
          if (fd == ls) {
            int c = accept(ls, nullptr, nullptr);
            if (c >= 0) {
              FD_SET(c, &all);
              if (c > top) top = c;
            }
            continue;
          }
          modbus_set_socket(ctx, fd);
          int n = modbus_receive(ctx, q);
          if (n > 0) {
            modbus_reply(ctx, q, n, map);
          } else if (n == -1) {
            close(fd);
            FD_CLR(fd, &all);
          }
        }
      }
      close(ls);
      modbus_mapping_free(map);
      modbus_free(ctx);
    });
  }
  ~Reference() {
    stop = true;
    th.join();
  }
};

Reference& reference() {
  static Reference r;
  return r;
}

// n clients for the given time; the number of successful reads.
int64_t runClients(uint16_t port, int n, double seconds) {
  std::atomic<int64_t> reads{0};
  int64_t end = nowNs() + static_cast<int64_t>(seconds * 1e9);
  std::vector<std::thread> clients;
  for (int c = 0; c < n; ++c) {
    clients.emplace_back([&] {
      uint16_t regs[10];
      while (nowNs() < end) {
        modbus_t* m = modbus_new_tcp("127.0.0.1", port);
        modbus_set_response_timeout(m, 5, 0);
        if (modbus_connect(m) == 0) {
          for (int k = 0; k < kReadsPerConnection && nowNs() < end; ++k)
            if (modbus_read_registers(m, 0, 10, regs) == 10) ++reads;
          modbus_close(m);
        }
        modbus_free(m);
      }
    });
  }
  for (auto& t : clients) t.join();
  return reads;
}

void BM_ModbusReads(benchmark::State& state, bool ours) {
  uint16_t port = ours ? controller().port() : (reference(), kReferencePort);
  if (ours) controller();
  int64_t total = 0;
  int64_t scanNs0 = controller().scanNs, scans0 = controller().scans, enet0 = controller().enetNs;
  for (auto _ : state) total += runClients(port, static_cast<int>(state.range(0)), 1.0);
  state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  int64_t scans = controller().scans - scans0;
  if (scans > 0)
    state.counters["scan_us"] = static_cast<double>(controller().scanNs - scanNs0) / 1000.0 / static_cast<double>(scans);
  if (scans > 0 && ours)
    state.counters["pass_us"] = static_cast<double>(controller().enetNs - enet0) / 1000.0 / static_cast<double>(scans);
  state.counters["SR6"] = SysReg(6);
}

void BM_ScanIdle(benchmark::State& state) {
  controller();
  int64_t scanNs0 = controller().scanNs, scans0 = controller().scans;
  for (auto _ : state) usleep(200000);
  int64_t scans = controller().scans - scans0;
  if (scans > 0)
    state.counters["scan_us"] = static_cast<double>(controller().scanNs - scanNs0) / 1000.0 / static_cast<double>(scans);
  state.counters["SR6"] = SysReg(6);
}

}  // namespace

BENCHMARK(BM_ScanIdle)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ModbusReads, controller_in_process, true)->Arg(1)->Arg(32)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ModbusReads, libmodbus, false)->Arg(1)->Arg(32)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// Printed with the run's context: what these figures are of.
const bool kMeasures = (benchmark::AddCustomContext(
                            "measures",
                            "the controller's Modbus TCP server in this process, one thread running scans and supervisor "
                            "passes with no wait and no screen side: not the controller as it runs (bench_modbus_tcp_run "
                            "measures the process)"),
                         true);

BENCHMARK_MAIN();
