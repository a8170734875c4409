// Download throughput of the programming protocol, end to end: a host on the
// other end of the simulated programming port downloads a 1 MB ladder table
// into the real `panel` process, with 64-byte packets and with a negotiated
// packet size of 1,024 bytes. Prints bytes per second; never a pass/fail.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"

namespace {

void BM_Download1MB(benchmark::State& state) {
  const auto packet = static_cast<uint16_t>(state.range(0));
  DevRoot root;
  PanelProcess panel(root);
  if (panel.registers().empty()) {
    state.SkipWithError("the controller did not start");
    return;
  }
  std::string peer = root.host("/sim/ttySP0");
  if (!PanelProcess::waitFor([&] { return access(peer.c_str(), F_OK) == 0; }, 10)) {
    state.SkipWithError("no programming port");
    return;
  }
  std::string error;
  auto link = pclient::Open(peer, &error);
  if (!link) {
    state.SkipWithError(error.c_str());
    return;
  }
  pclient::Client host(*link, 0, 1);
  pclient::Answer id = host.request(9, {}, true);
  if (id.kind != pclient::Answer::Packet || id.data.size() != 1) {
    state.SkipWithError("no network ID");
    return;
  }
  host.setTarget(id.data[0]);

  std::vector<uint8_t> body(1u << 20);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  for (auto _ : state) {
    if (packet != 64 && host.negotiate(packet) != pclient::ACK) {
      state.SkipWithError("size not accepted");
      return;
    }
    if (host.download(0, body) != pclient::ACK) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["packets"] = static_cast<double>(body.size() / packet);
}

BENCHMARK(BM_Download1MB)->Arg(64)->Arg(1024)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
