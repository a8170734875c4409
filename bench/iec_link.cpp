// The IEC workbench link and the CAN exchange, each next to a plain
// reference run in the same process:
// - a read-objects request filling the 1,022-byte answer, under the lock;
// - 1 MB written by file-transfer frames over loopback TCP through the
//   communication server, next to a plain socket server that answers the
//   same frames (ratio reference / ours, target at least 0.5);
// - system calls per idle service pass with 8 TCP clients (counted by
//   strace around two runs of the program itself: --idle-passes N);
// - the CAN exchange of 300 received messages with 1,000 mappings (a port
//   without a bus: no system call) next to a plain loop doing the same
//   copies and conversions (target at most 3x).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "iec/comm/t5_cs.h"
#include "iec/comm/t5_vmsrv.h"
#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "iec/target/t5_vmcan.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/t5_image.h"
#include "support/t5_link.h"

namespace {

using t5link::Be16;
using t5link::Be32;
using t5link::Bytes;
using t5link::Cat;

DevRoot& root() {
  static DevRoot r;
  return r;
}

uint16_t benchPort() {
  static uint16_t port = OwnNetworkNamespace() ? T5CS_WORKBENCH_PORT : static_cast<uint16_t>(21100 + getpid() % 1000);
  return port;
}

// ---- read objects ----

void BM_ReadObjects1022(benchmark::State& st) {
  root();
  t5img::App a;
  a.programs = {{{68}}};
  t5img::StartApp(t5img::Image(a));
  Bytes data = {204};
  for (int i = 0; i < 204; ++i) data = Cat({data, {9, 0, 1}});
  Bytes req = Cat({{1, T5VMREQ_READ}, Be16(static_cast<uint16_t>(data.size())), data});
  std::recursive_mutex lock;
  uint8_t out[1100];
  for (auto _ : st) {
    if (!lock.try_lock()) continue;
    uint16_t n = T5VM_Serve(pCode, pDB, req.data(), static_cast<uint16_t>(req.size()), out);
    lock.unlock();
    benchmark::DoNotOptimize(n);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 1022);
  t5img::StopApp();
}

// ---- 1 MB over loopback ----

constexpr size_t kMb = 1 << 20;
constexpr uint16_t kPiece = 1020;

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &on, sizeof on);
  return fd;
}

bool readN(int fd, uint8_t* buf, size_t n, const std::function<void()>& pass) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (r > 0) got += static_cast<size_t>(r);
    else if (r == 0) return false;
    else pass();
  }
  return true;
}

Bytes writeFrame(const uint8_t* data, uint16_t n) {
  return t5link::Frame(T5CSRQ_FILETRANSFER, Cat({{2}, Be16(n), Bytes(data, data + n)}));
}

void BM_TransferMbCommServer(benchmark::State& st) {
  root();
  static T5CommServer cs;
  T5CS_Open(&cs, T5CsSettings{benchPort(), 0, nullptr});
  auto pass = [&] {
    T5CS_Activate(&cs);
    uint16_t slot;
    T5CS_GetQuestion(&cs, &slot);
  };
  int fd = connectTo(benchPort());
  for (int i = 0; i < 10; ++i) pass();
  Bytes content(kMb, 0x5A);
  uint8_t answer[16];
  for (auto _ : st) {
    Bytes open = t5link::Frame(T5CSRQ_FILETRANSFER, Cat({{1}, Be32(kMb), t5link::Text("bench.bin")}));
    ::send(fd, open.data(), open.size(), 0);
    readN(fd, answer, 8, pass);
    for (size_t at = 0; at < kMb; at += kPiece) {
      uint16_t n = static_cast<uint16_t>(kMb - at < kPiece ? kMb - at : kPiece);
      Bytes f = writeFrame(content.data() + at, n);
      ::send(fd, f.data(), f.size(), 0);
      readN(fd, answer, 8, pass);
    }
    Bytes close = t5link::Frame(T5CSRQ_FILETRANSFER, {3});
    ::send(fd, close.data(), close.size(), 0);
    readN(fd, answer, 12, pass);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kMb);
  ::close(fd);
  T5CS_Close(&cs);
}

// The reference: a plain server of the same frames (header, payload, an
// 8-byte answer), polled in the same thread, writing the bytes to a file.
void BM_TransferMbPlainEcho(benchmark::State& st) {
  root();
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(benchPort() + 1));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  int fd = connectTo(static_cast<uint16_t>(benchPort() + 1));
  int s = ::accept(l, nullptr, nullptr);
  FILE* file = std::fopen(root().host("/plain.bin").c_str(), "wb");
  uint8_t frame[1100];
  size_t have = 0;
  auto pass = [&] {
    ssize_t r = ::recv(s, frame + have, sizeof frame - have, MSG_DONTWAIT);
    if (r > 0) have += static_cast<size_t>(r);
    if (have < 4) return;
    size_t len = 4u + (frame[2] << 8 | frame[3]);
    if (have < len) return;
    if (frame[5] == 2) std::fwrite(frame + 8, 1, len - 8, file);
    uint8_t reply[12] = {'T', '5', 0, 8, 19, 0, 0, frame[5]};
    ::send(s, reply, frame[5] == 3 ? 12 : 8, 0);
    have = 0;
  };
  Bytes content(kMb, 0x5A);
  uint8_t answer[16];
  for (auto _ : st) {
    for (size_t at = 0; at < kMb; at += kPiece) {
      uint16_t n = static_cast<uint16_t>(kMb - at < kPiece ? kMb - at : kPiece);
      Bytes f = writeFrame(content.data() + at, n);
      ::send(fd, f.data(), f.size(), 0);
      readN(fd, answer, 8, pass);
    }
    std::fflush(file);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kMb);
  std::fclose(file);
  ::close(fd);
  ::close(s);
  ::close(l);
}

// ---- idle passes with 8 clients ----

int idlePasses(long n) {
  root();
  static T5CommServer cs;
  T5CS_Open(&cs, T5CsSettings{benchPort(), 0, nullptr});
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(connectTo(benchPort()));
    T5CS_Activate(&cs);
  }
  for (int i = 0; i < 10; ++i) T5CS_Activate(&cs);
  std::fprintf(stderr, "clients: %d\n", T5CS_GetNbHostTCP(&cs));
  for (long i = 0; i < n; ++i) T5CS_Activate(&cs);
  for (int fd : clients) ::close(fd);
  T5CS_Close(&cs);
  return 0;
}

// Total system calls of a run of this program with --idle-passes n.
long syscallsOf(const char* self, long n) {
  std::string out = root().host("/strace.txt");
  std::string cmd = std::string("strace -f -c -o ") + out + " " + self + " --idle-passes " + std::to_string(n) +
                    " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return -1;
  FILE* f = std::fopen(out.c_str(), "r");
  if (!f) return -1;
  char line[256];
  long total = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strstr(line, "total")) {
      double pct, secs;
      long usecs, calls;
      if (std::sscanf(line, "%lf %lf %ld %ld", &pct, &secs, &usecs, &calls) == 4) total = calls;
    }
  }
  std::fclose(f);
  return total;
}

// ---- CAN exchange ----

constexpr int kMessages = 300, kMappings = 1000;

void BM_CanExchange(benchmark::State& st) {
  root();
  t5img::CanDef def;
  // A port without a bus (its name is not "can..."): the exchange's copies
  // alone, as the reference does them.
  def.ports[0].name = "bench";
  for (int m = 0; m < kMessages; ++m) def.rcv.push_back(t5img::CanMsg{static_cast<uint32_t>(0x100 + m)});
  for (int k = 0; k < kMappings; ++k) {
    t5img::CanMap map;
    map.msg = static_cast<uint16_t>(k % kMessages);
    map.kind = 1;
    map.pos = static_cast<uint8_t>((k / kMessages) * 2);
    map.length = 2;
    map.swap = 1;
    map.canType = T5C_UINT;
    map.varType = T5C_DINT;
    map.varIndex = static_cast<uint16_t>(1 + k);
    def.maps.push_back(map);
  }
  t5img::App a;
  a.programs = {{{68}}};
  a.alloc[t5img::A32] = a.init[t5img::A32] = a.decl[t5img::A32] = kMappings + 1;
  a.canDef = t5img::CanDefinition(def);
  if (t5img::StartApp(t5img::Image(a)) != 0) {
    st.SkipWithError("start failed");
    return;
  }
  uint8_t* msgs = T5Db_Table(pDB, T5TB_CAN2);
  for (int m = 0; m < kMessages; ++m)
    for (int b = 0; b < 8; ++b) msgs[T5CAN_MSG * m + T5CANM_DATA + b] = static_cast<uint8_t>(m + b);
  uint32_t now = 1000;
  for (auto _ : st) {
    for (int m = 0; m < kMessages; ++m) UTIL_PutWord(msgs + T5CAN_MSG * m + T5CANM_FLAGS, T5CANMSG_RECEIVED);
    T5VMCan_Exchange(pCode, pDB, now++);
  }
  st.counters["mappings"] = kMappings;
  t5img::StopApp();
}

// The same copies in plain code: flags set, two bytes swapped and widened
// into each variable, flags cleared.
void BM_CanPlainLoop(benchmark::State& st) {
  std::vector<uint8_t> msgs(kMessages * 40);
  std::vector<int32_t> vars(kMappings + 1);
  struct Map {
    uint16_t msg;
    uint8_t pos;
  };
  std::vector<Map> maps;
  for (int k = 0; k < kMappings; ++k)
    maps.push_back({static_cast<uint16_t>(k % kMessages), static_cast<uint8_t>((k / kMessages) * 2)});
  for (int m = 0; m < kMessages; ++m)
    for (int b = 0; b < 8; ++b) msgs[40 * m + 12 + b] = static_cast<uint8_t>(m + b);
  for (auto _ : st) {
    for (int m = 0; m < kMessages; ++m) msgs[40 * m + 32] = 1;
    for (int k = 0; k < kMappings; ++k) {
      const uint8_t* msg = &msgs[40 * maps[k].msg];
      if (!(msg[32] & 1)) continue;
      const uint8_t* d = msg + 12 + maps[k].pos;
      vars[1 + k] = static_cast<uint16_t>(d[0] << 8 | d[1]);
    }
    for (int m = 0; m < kMessages; ++m) msgs[40 * m + 32] = 0;
    benchmark::DoNotOptimize(vars.data());
  }
  st.counters["mappings"] = kMappings;
}

BENCHMARK(BM_ReadObjects1022);
BENCHMARK(BM_TransferMbCommServer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransferMbPlainEcho)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanExchange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CanPlainLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--idle-passes") == 0) return idlePasses(std::atol(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  long few = syscallsOf(argv[0], 0), many = syscallsOf(argv[0], 10000);
  if (few >= 0 && many >= 0)
    std::printf("system calls per idle pass with 8 clients: %.2f\n", static_cast<double>(many - few) / 10000.0);
  else
    std::printf("system calls per idle pass: strace not available\n");
  benchmark::Shutdown();
  return 0;
}
