// Cost of the per-pass socket poll with 0, 200 and 660 registered sockets
// (listening records sharing one port, plus idle established connections).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/nx_api.h"
#include "platform/net_sim.h"
#include "support/devroot.h"

namespace {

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
  for (auto _ : state) EnetThread();
  for (auto& s : socks) _nx_tcp_socket_delete(&s);
  state.counters["sockets"] = n;
}

}  // namespace

BENCHMARK(BM_EnetThread)->Arg(0)->Arg(200)->Arg(660)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
