// Industrial Ethernet services of the controller, one thread running scans
// and supervisor passes as the main loop does:
// - request/answer rates of one client: SRTP 3-word reads and EtherNet/IP
//   Get_Attribute_Single against libmodbus reading 3 registers from the
//   controller's own Modbus TCP server in the same run (SRTP and Modbus
//   answer one pass after arrival, EtherNet/IP in the same pass);
// - T->O inter-arrival of a class 1 connection at RPI 10, 20 and 100 ms next
//   to the pass period;
// - the supervisor pass with 128 produced EGD exchanges next to the same
//   pass with EGD off.
// Ports below 1024 are moved by PANEL_PORT_BASE; traffic stays on loopback.
#include <benchmark/benchmark.h>

#include <modbus/modbus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "../tests/net/eip_client.h"
#include "../tests/net/srtp_client.h"
#include "core/regs/plc_reg.h"
#include "core/run/plc_scan.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "net/dpr.h"
#include "net/enet.h"
#include "panel_run.h"
#include "platform/net_sim.h"
#include "support/devroot.h"
#include "support/netconfig.h"
#include "mono_clock.h"

namespace {

// Shared by the EtherNet/IP client's connections and by the EGD exchange records.
constexpr uint32_t kPeer = 0x7F000005u;
constexpr int kEgdExchanges = 128;

// Sixteen bits per register from 0x8000 up: register 200 gives 0x8000 + 3200 = 0x8C80.
uint32_t RegBit(uint32_t word) { return 0x8000 + 16 * word; }

// The loop thread adds to the counters and benchmarks take differences of them, so nothing is
// reset between runs. `egd` goes the other way: a benchmark sets it and the loop applies it on its
// next pass.
struct Controller {
  DevRoot root;
  std::thread loop;
  std::atomic<bool> stop{false}, egd{false};
  std::atomic<int64_t> passes{0}, enetNs{0}, passEnd{0};

  Controller() {
    ::setenv("PANEL_PORT_BASE", "48100", 1);
    PLAT_NetInit();
    Timer_Init(&fpga_port, 100);
    std::memset(plc_reg, 0, sizeof plc_reg);
    uint8_t end[2] = {9, 0};
    std::memcpy(ladder, end, 2);
    // The header holds the CRC and length of the bytes just copied, so it has to follow the copy.
    NvHdr_Set(ladder_bl, crc16(ladder, 2), 2);
    netconfig::Records r;
    netconfig::Options(r, 0);
    r.rec({0x10000002u, 0, 0, 0, 0, RegBit(200), 8});
    r.rec({0x10000000u, 0, 0, 0, 0, RegBit(300), 8});
    // Exchange ids run from 1 to 128 and their registers start 4 apart: 400 for the first, 908 for
    // the last.
    for (int k = 0; k < kEgdExchanges; ++k) {
      r.b.u32(0x80000003u).u32(static_cast<uint32_t>(k + 1)).u32(kPeer).u32(10).u32(0);
      r.b.u32(RegBit(400 + 4 * k)).u32(8).u32(0).u32(0);
    }
    std::vector<uint8_t> block = netconfig::Block(r, 0x7F000001u);
    Bytes io;
    io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block).u16(0xFFFF).u16(0xFFFF);
    std::memcpy(io_config_bl + NV_HDR, io.data(), io.size());
    NvHdr_Set(io_config_bl, crc16(io.data(), io.size()), static_cast<uint32_t>(io.size()));
    // Skips the storage header and the two 16-bit words (64000 and the size) to point at the block
    // itself. The CRC above covers those words and the trailing 0xFFFF pair too.
    EtnConfp = io_config_bl + NV_HDR + 4;
    SetPlcMode(2);
    // Started last: the thread reads the tables filled above without a lock.
    loop = std::thread([this] {
      while (!stop) {
        PlcScan();
        // Set on the loop's own thread, between passes, so EnetMain never sees the bit change
        // midway; the other enable bits keep their values.
        if (egd) Dpr_Configuration[0].protocolEnables |= PE_EGD;
        else Dpr_Configuration[0].protocolEnables &= static_cast<uint8_t>(~PE_EGD);
        // The clock starts after the scan, so enetNs holds EnetMain's time alone.
        int64_t t = nowNs();
        EnetMain(0);
        int64_t e = nowNs();
        enetNs += e - t;
        ++passes;
        passEnd = e;
      }
    });
    // Passes until the link is up (2 s).
    usleep(2500000);
  }
  ~Controller() {
    // The flag must precede the join or the loop never ends, and the join must come before the
    // members the thread uses are destroyed.
    stop = true;
    loop.join();
  }
};

// Built on first use and shared by every benchmark; callers fetch it before their timed loop,
// which keeps the start-up wait out of the figures.
Controller& controller() {
  static Controller c;
  return c;
}

// kSrtp and kEip index `sessions` in runClient; kModbus returns before that lookup and must stay
// outside its two entries.
enum Proto { kSrtp, kEip, kModbus };

// Sends the next request only after the previous answer, so the count reflects round-trip time.
// The deadline is checked between requests, and the last one may run past it.
int64_t runClient(Proto p, double seconds) {
  int64_t end = nowNs() + static_cast<int64_t>(seconds * 1e9);
  int64_t reads = 0;
  uint8_t b[256];
  if (p == kModbus) {
    modbus_t* m = modbus_new_tcp("127.0.0.1", PLAT_NetPort(502));
    modbus_set_response_timeout(m, 5, 0);
    if (modbus_connect(m) == 0) {
      uint16_t regs[3];
      while (nowNs() < end)
        if (modbus_read_registers(m, 10000, 3, regs) == 3) ++reads;
      modbus_close(m);
    }
    modbus_free(m);
    return reads;
  }
  // One connection per protocol for every iteration (a session is not opened per second).
  static int sessions[2] = {-1, -1};
  int& fd = sessions[p];
  if (fd < 0) {
    fd = p == kSrtp ? srtp::Connect(18245) : eip::ConnectFrom(kPeer, 44818);
    if (p == kEip) {
      auto reg = eip::Encap(0x65, {1, 0, 0, 0});
      ::send(fd, reg.data(), reg.size(), 0);
      if (panelrun::RecvAll(fd, b, 28) != 0) return 0;
    }
  }
  const std::vector<uint8_t> q = p == kSrtp ? srtp::Request(1, 0x04, 8, 0, 3) : eip::RR(eip::Cip(0x0E, 1, 1, 1));
  // RecvAll takes exactly this many bytes; a wrong length would shift every later answer in the
  // stream. For EtherNet/IP: 24 of encapsulation, 16 of item framing, 4 of CIP reply header and a
  // 2-byte value.
  const size_t answer = p == kSrtp ? 56 : 46;
  while (nowNs() < end) {
    ::send(fd, q.data(), q.size(), 0);
    if (panelrun::RecvAll(fd, b, answer) != 0) break;
    ++reads;
  }
  return reads;
}

void BM_Reads(benchmark::State& state, Proto p) {
  controller();
  int64_t total = 0;
  for (auto _ : state) total += runClient(p, 1.0);
  state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void BM_TtoOInterArrival(benchmark::State& state) {
  Controller& c = controller();
  uint32_t rpiMs = static_cast<uint32_t>(state.range(0));
  int fd = eip::ConnectFrom(kPeer, 44818);
  int udp = eip::Udp(kPeer, 2222);
  uint8_t b[512];
  auto reg = eip::Encap(0x65, {1, 0, 0, 0});
  ::send(fd, reg.data(), reg.size(), 0);
  panelrun::RecvAll(fd, b, 28);
  eip::Open o;
  // The RPI doubles as the connection serial, so the three runs differ, and ForwardClose names the
  // same connection by it.
  o.serial = static_cast<uint16_t>(rpiMs);
  o.toParams = 0x4000 | 10;
  o.otParams = 0;
  // RPIs travel in microseconds: 10 ms becomes 10000.
  o.toRpi = o.otRpi = rpiMs * 1000;
  auto fo = eip::RR(eip::ForwardOpen(o));
  ::send(fd, fo.data(), fo.size(), 0);
  panelrun::RecvAll(fd, b, 70);
  std::vector<int64_t> gaps;
  int64_t passes0 = c.passes, t0 = nowNs();
  for (auto _ : state) {
    int64_t end = nowNs() + 1000000000;
    int64_t last = 0;
    // A silent stream returns to the deadline check after 200 ms instead of blocking forever.
    timeval tv = {0, 200000};
    ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (nowNs() < end) {
      if (::recv(udp, b, sizeof b, 0) <= 0) continue;
      int64_t t = nowNs();
      // The first datagram of an iteration only sets the starting point.
      if (last) gaps.push_back(t - last);
      last = t;
    }
  }
  double passMs = static_cast<double>(nowNs() - t0) / 1e6 / static_cast<double>(std::max<int64_t>(1, c.passes - passes0));
  double mean = 0, worst = 0;
  for (int64_t g : gaps) mean += static_cast<double>(g) / 1e6;
  if (!gaps.empty()) mean /= static_cast<double>(gaps.size());
  // Largest deviation either way: at RPI 10, gaps of 9 and 12 ms give 2.
  for (int64_t g : gaps) worst = std::max(worst, std::fabs(static_cast<double>(g) / 1e6 - rpiMs));
  state.counters["mean_ms"] = mean;
  state.counters["worst_dev_ms"] = worst;
  state.counters["pass_ms"] = passMs;
  auto close = eip::RR(eip::ForwardClose(o.serial, o.vendor, o.origSerial));
  ::send(fd, close.data(), close.size(), 0);
  panelrun::RecvAll(fd, b, 54);
  ::close(udp);
  ::close(fd);
}

void BM_PassCost(benchmark::State& state) {
  Controller& c = controller();
  c.egd = state.range(0) != 0;
  // Lets the loop apply the flag before the counters are sampled.
  usleep(300000);
  int64_t n0 = c.passes, ns0 = c.enetNs;
  for (auto _ : state) usleep(500000);
  int64_t n = c.passes - n0;
  // Taken from the loop's counters, since this thread only sleeps; the benchmark's own time says
  // nothing about the pass.
  state.counters["pass_us"] = n ? static_cast<double>(c.enetNs - ns0) / 1000.0 / static_cast<double>(n) : 0;
  c.egd = false;
}

}  // namespace

BENCHMARK_CAPTURE(BM_Reads, srtp_3_words, kSrtp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reads, eip_get_attribute, kEip)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reads, modbus_3_registers, kModbus)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// The argument is the RPI in milliseconds.
BENCHMARK(BM_TtoOInterArrival)->Arg(10)->Arg(20)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassCost)->Arg(0)->Arg(1)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
// Printed with the run's context: what these figures are of.
const bool kMeasures = (benchmark::AddCustomContext(
                            "measures",
                            "the controller's servers in this process, one thread running scans and supervisor passes "
                            "with no wait and no screen side: not the controller as it runs (bench_modbus_tcp_run "
                            "measures the process and its SRTP, EtherNet/IP and programming-link servers)"),
                         true);

BENCHMARK_MAIN();
