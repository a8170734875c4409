// The IEC runtime's Modbus, next to libmodbus on loopback in the same run:
// - the configured client polling a libmodbus server with cycles back to
//   back (exchanges/s) next to a libmodbus client polling the same server
//   (ratio ours / libmodbus), and with cycles paced at 1 ms (exchanges per
//   cycle, target at least 0.5: one exchange per two cycles);
// - MBSLAVETCP answering a libmodbus client that polls without pause
//   (requests per cycle, target 1);
// - the client's cycle with a silent server (median, 99.9th percentile
//   and longest pass in microseconds, next to the longest empty timed step
//   of the same run: no call waits for the peer).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "ieclib/mb/t5_mb.h"
#include "ieclib/stdfb/t5_stfb.h"
#include "support/devroot.h"
#include "support/libmodbus_server.h"
#include "support/netns.h"
#include "support/sock_wait.h"
#include "support/t5_image.h"
#include "support/t5_mbconfig.h"

namespace {

DevRoot& root() {
  static DevRoot r;
  return r;
}
uint16_t port(uint16_t base) {
  static bool own = OwnNetworkNamespace();
  return own ? base : static_cast<uint16_t>(base + 1000 + getpid() % 1000);
}

// libmodbus server thread (holding registers 0..99).
class Server : public LibModbusServer {
 public:
  explicit Server(uint16_t p) : LibModbusServer(p, 0, 100, 0, 0, 4) {}
};

// An application whose client polls 127.0.0.1:p (cyclic, period 0); INT 1
// counts its successful exchanges.
void startClient(uint16_t p, uint16_t timeout = 1000) {
  t5mbcfg::Config c;
  c.cnx = {{.id = 1, .port = p, .flags = 1, .text = "127.0.0.1"}};
  c.reqs = {{.id = 1, .cnx = 1, .fc = 3, .addr = 0, .count = 10, .timeout = timeout, .dataLen = 20}};
  c.binds = {{.req = 1, .type = 11, .index = 1, .role = 6}, {.req = 1, .type = 11, .index = 2}};
  t5img::App a;
  a.programs = {{{68}}};
  a.mbConfig = t5mbcfg::Entry(c);
  t5img::StartApp(t5img::Image(a));
}
uint16_t exchanges() { return UTIL_GetWord(T5Db_Table(pDB, T5TB_DATA16) + 2); }

// One cycle on the real millisecond clock (time-outs as on the device).
void cycle() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  T5MB_Activate(pDB, static_cast<uint32_t>(ms.count() % 86400000));
  T5MB_Exchange(pDB);
}

void BM_ClientBackToBack(benchmark::State& st) {
  root();
  uint16_t p = port(15601);
  Server server(p);
  startClient(p);
  uint64_t total = 0;
  uint16_t last = exchanges();
  for (auto _ : st) {
    cycle();
    uint16_t n = exchanges();
    total += static_cast<uint16_t>(n - last);
    last = n;
  }
  st.counters["exchanges/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  st.counters["exchanges/cycle"] = static_cast<double>(total) / static_cast<double>(st.iterations());
  t5img::StopApp();
}

void BM_LibmodbusClient(benchmark::State& st) {
  uint16_t p = port(15602);
  Server server(p);
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", p);
  while (modbus_connect(ctx) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  uint16_t regs[10];
  uint64_t total = 0;
  for (auto _ : st) total += modbus_read_registers(ctx, 0, 10, regs) == 10;
  st.counters["exchanges/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  modbus_close(ctx);
  modbus_free(ctx);
}

void BM_ClientPaced1ms(benchmark::State& st) {
  root();
  uint16_t p = port(15603);
  Server server(p);
  startClient(p);
  uint64_t total = 0, cycles = 0;
  uint16_t last = exchanges();
  for (auto _ : st) {
    cycle();
    ++cycles;
    uint16_t n = exchanges();
    total += static_cast<uint16_t>(n - last);
    last = n;
    std::this_thread::sleep_for(std::chrono::microseconds(1000));
  }
  st.counters["exchanges/cycle"] = static_cast<double>(total) / static_cast<double>(cycles);
  t5img::StopApp();
}

// MBSLAVETCP (enable BOOL 1, port DINT 1, listening BOOL 2) with a
// libmodbus client polling from a thread.
void BM_MbslavetcpPaced1ms(benchmark::State& st) {
  root();
  uint16_t p = port(15604);
  t5mbcfg::Config c;
  c.cnx = {{.id = 1, .port = 1, .flags = 0x100, .text = "map"}};
  c.reqs = {{.id = 1, .cnx = 1, .fc = 3, .addr = 0, .count = 10, .dataLen = 20}};
  t5img::App a;
  a.programs = {{{68}}};
  a.mbConfig = t5mbcfg::Entry(c);
  a.init8 = {{1, 1}};
  a.init32 = {{1, p}};
  t5img::StartApp(t5img::Image(a));
  std::vector<uint8_t> inst(T5stfb_MBSLAVETCP(3, pDB, nullptr, nullptr, nullptr) + 8);
  T5stfb_MBSLAVETCP(6, pDB, nullptr, inst.data(), nullptr);
  const uint16_t ops[] = {1, 1, 2};
  T5stfb_MBSLAVETCP(0, pDB, nullptr, inst.data(), ops);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> answered{0};
  std::thread client([&] {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", p);
    modbus_set_slave(ctx, 1);
    while (!stop && modbus_connect(ctx) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint16_t regs[10];
    while (!stop)
      if (modbus_read_registers(ctx, 0, 10, regs) == 10) ++answered;
    modbus_close(ctx);
    modbus_free(ctx);
  });
  uint64_t cycles = 0, start = 0;
  bool first = true;
  for (auto _ : st) {
    if (first) {
      start = answered;
      first = false;
    }
    T5stfb_MBSLAVETCP(0, pDB, nullptr, inst.data(), ops);
    ++cycles;
    std::this_thread::sleep_for(std::chrono::microseconds(1000));
  }
  st.counters["requests/cycle"] = static_cast<double>(answered - start) / static_cast<double>(cycles);
  st.counters["requests/s"] = benchmark::Counter(static_cast<double>(answered - start), benchmark::Counter::kIsRate);
  stop = true;
  // The client's last request may wait for its answer: served a little longer.
  for (int i = 0; i < 100; ++i) {
    T5stfb_MBSLAVETCP(0, pDB, nullptr, inst.data(), ops);
    std::this_thread::sleep_for(std::chrono::microseconds(1000));
  }
  client.join();
  T5stfb_MBSLAVETCP(7, pDB, nullptr, inst.data(), nullptr);
  t5img::StopApp();
}

// A server that accepts and never answers: the longest client pass.
void BM_ClientSilentPeer(benchmark::State& st) {
  root();
  uint16_t p = port(15605);
  int l = sockwait::ListenLoopback(p, 4, 0);
  startClient(p, 20);
  // Next to each pass, an empty timed step: what the machine's own noise gives.
  std::vector<double> pass, empty;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    cycle();
    auto t1 = std::chrono::steady_clock::now();
    auto t2 = std::chrono::steady_clock::now();
    pass.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    empty.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  double over = static_cast<double>(std::count_if(pass.begin(), pass.end(), [](double us) { return us > 1000; }));
  st.counters["passes_over_1ms"] = over;
  std::sort(pass.begin(), pass.end());
  std::sort(empty.begin(), empty.end());
  st.counters["pass_p999_us"] = pass[pass.size() * 999 / 1000];
  st.counters["pass_max_us"] = pass.back();
  st.counters["empty_max_us"] = empty.back();
  st.counters["pass_median_us"] = pass[pass.size() / 2];
  t5img::StopApp();
  ::close(l);
}

BENCHMARK(BM_ClientBackToBack)->MinTime(1.0);
BENCHMARK(BM_LibmodbusClient)->MinTime(1.0);
BENCHMARK(BM_ClientPaced1ms)->Iterations(2000);
BENCHMARK(BM_MbslavetcpPaced1ms)->Iterations(2000);
BENCHMARK(BM_ClientSilentPeer)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
