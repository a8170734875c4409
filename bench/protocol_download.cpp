// Download throughput of the programming protocol, end to end: a host on the
// other end of the simulated programming port downloads a 1 MB ladder table
// into the real `panel` process, with 64-byte packets and with a negotiated
// packet size of 1,024 bytes. Prints bytes per second; never a pass/fail.
// References, the plain way of the same work: the same 1 MB sent over a
// pseudo-terminal pair of this process in packets of the same size, each
// answered by a one-byte acknowledgement from a thread on the other end
// (stop and wait, as the protocol does), and the table written to a file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_once.h"
#include "support/devroot.h"
#include "support/fake_port.h"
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

  std::vector<uint8_t> body(BenchSize(1u << 20));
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

std::vector<uint8_t> Table() {
  std::vector<uint8_t> body(BenchSize(1u << 20));
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
  return body;
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    struct pollfd w = {fd, POLLIN, 0};
    if (poll(&w, 1, 5000) <= 0) return false;
    ssize_t r = read(fd, p, n);
    if (r <= 0) continue;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      struct pollfd q = {fd, POLLOUT, 0};
      if (poll(&q, 1, 5000) <= 0) return false;
      continue;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Stop and wait over a plain pseudo-terminal: a packet, then its ACK.
void BM_PlainPtyPackets1MB(benchmark::State& state) {
  const auto packet = static_cast<size_t>(state.range(0));
  DevRoot root;
  const std::string link = root.host("/dev/ttyPLAIN");
  int host = OpenPtyAt(link);
  int unit = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct termios t;
  if (host < 0 || unit < 0 || tcgetattr(unit, &t) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  cfmakeraw(&t);
  tcsetattr(unit, TCSANOW, &t);
  const std::vector<uint8_t> body = Table();
  std::vector<uint8_t> table(body.size());
  for (auto _ : state) {
    std::thread receiver([&] {
      for (size_t at = 0; at < table.size(); at += packet) {
        if (!ReadAll(unit, table.data() + at, std::min(packet, table.size() - at))) return;
        const uint8_t ack = 6;
        if (!WriteAll(unit, &ack, 1)) return;
      }
    });
    bool ok = true;
    for (size_t at = 0; ok && at < body.size(); at += packet) {
      uint8_t ack = 0;
      ok = WriteAll(host, body.data() + at, std::min(packet, body.size() - at)) && ReadAll(host, &ack, 1) && ack == 6;
    }
    receiver.join();
    if (!ok || table != body) state.SkipWithError("plain transfer failed");
  }
  close(unit);
  close(host);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

// The table written to a file and synced, the plain way of storing it.
void BM_PlainFileWrite1MB(benchmark::State& state) {
  DevRoot root;
  const std::vector<uint8_t> body = Table();
  const std::string path = root.host("/table.bin");
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && WriteAll(fd, body.data(), body.size()) && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!ok) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

BENCHMARK(BM_PlainPtyPackets1MB)->Arg(64)->Arg(1024)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainFileWrite1MB)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download1MB)->Arg(64)->Arg(1024)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
