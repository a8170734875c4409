// Cost of the per-pass socket poll with 0, 200 and 660 registered sockets
// (listening records sharing one port per 22 ports), beside the plain way of
// the same work: one poll() over a pollfd array of the same descriptors and
// events, kept from pass to pass, then a walk over the results. Both run in
// turn, each timed on the thread's CPU clock.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "net/nx_api.h"
#include "platform/net_sim.h"
#include "support/devroot.h"

namespace {

// Passes of each side between two clock readings (a reading costs about a
// microsecond here).
constexpr int kBatch = 16;

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

__attribute__((noinline)) int PlainPoll(std::vector<pollfd>& fds) {
  if (fds.empty() || ::poll(fds.data(), static_cast<nfds_t>(fds.size()), 0) < 0) return 0;
  int ready = 0;
  for (const pollfd& p : fds)
    if (p.revents) ++ready;
  return ready;
}

void BM_EnetThread(benchmark::State& state) {
  static DevRoot root;
  ::setenv("PANEL_PORT_BASE", "49000", 1);
  PLAT_NetInit();
  NX_Reset();
  NxIpInstance ip{};
  std::snprintf(ip.name, sizeof ip.name, "eth0");
  int n = static_cast<int>(state.range(0));
  std::vector<NxTcpSocket> socks(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    NxTcpSocket& s = socks[static_cast<size_t>(k)];
    s.descriptor = -1;
    _nx_tcp_socket_create(&ip, &s, "bench", 0, 0, 128, 1024, nullptr, nullptr);
    // Sockets of 22 ports, each port's records sharing its listening socket.
    uint16_t port = static_cast<uint16_t>(1000 + k % 22);
    if (k < 22) _nx_tcp_server_socket_listen(&ip, port, &s, 16, [](NxTcpSocket*, uint32_t) {});
    else _nx_tcp_server_socket_relisten(&ip, port, &s);
  }
  // The plain side: the same descriptors, polled for input as listeners are.
  std::vector<pollfd> fds;
  for (const NxTcpSocket& s : socks)
    if (s.descriptor >= 0) fds.push_back({s.descriptor, POLLIN, 0});
  double ours = 0, ref = 0;
  for (auto _ : state) {
    double t0 = CpuSeconds();
    for (int k = 0; k < kBatch; ++k) EnetThread();
    double t1 = CpuSeconds();
    for (int k = 0; k < kBatch; ++k) benchmark::DoNotOptimize(PlainPoll(fds));
    double t2 = CpuSeconds();
    ours += t1 - t0;
    ref += t2 - t1;
  }
  for (auto& s : socks) _nx_tcp_socket_delete(&s);
  const double passes = static_cast<double>(state.iterations()) * kBatch;
  state.counters["sockets"] = n;
  state.counters["polled_fds"] = static_cast<double>(fds.size());
  state.counters["ours_us"] = ours / passes * 1e6;
  state.counters["plain_poll_us"] = ref / passes * 1e6;
  state.counters["ratio"] = ref > 0 ? ours / ref : 0;
}

}  // namespace

BENCHMARK(BM_EnetThread)->Arg(0)->Arg(200)->Arg(660)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
