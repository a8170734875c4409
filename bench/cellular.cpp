// Cellular modem and virtual serial channel costs. Figures only:
// - ModemCycle + SMS_Scanner per call, idle and with 256 send records, next
//   to an empty main-loop pass;
// - bytes through a modem socket (AT#SSENDEXT to the modem model, on to a TCP
//   peer) next to the same bytes raw through a pseudo-terminal pair;
// - a virtual serial channel next to a plain loopback TCP socket, one packet
//   per pass in both;
// each with the allocations per call (counted by this program's operator new;
// the modem model and its adapter allocate, the controller's side does not).
// Transfers are timed in real time.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "comm/at_cmd.h"
#include "comm/gsmgprs.h"
#include "comm/sms.h"
#include "comm/vcommetn.h"
#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "core/run/plc_scan.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "devices/vcomm.h"
#include "net/enet.h"
#include "net/nx_api.h"
#include "platform/platform.h"
#include "sim/modem_sim.h"
#include "support/devroot.h"
#include "support/sms_table.h"
#include "webhmi/dravo.h"

namespace {
// Atomic because the count takes in every thread of the process, such as the web HMI thread that
// the main-loop passes start. The counter is never reset: each benchmark takes its value just
// before the timed loop and reports the difference.
std::atomic<uint64_t> g_allocs{0};
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// malloc(0) may return null without being out of memory, so a request for 0 bytes asks for 1; null
// then means failure alone and becomes bad_alloc. The count goes up before the attempt.
void* operator new(std::size_t n) {
  ++g_allocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms of delete must go to free, because the replaced operator new takes its memory from
// malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The member root is constructed before the body runs, so the device root exists when the timer
// and the tables are set up. The ladder program is two bytes long, and its header carries the CRC
// and length of just those two bytes; change the three together.
struct Device {
  DevRoot root;
  Device() {
    Timer_Init(&fpga_port, 100);
    std::memset(plc_reg, 0, sizeof plc_reg);
    uint8_t end[2] = {9, 0};
    std::memcpy(ladder, end, 2);
    NvHdr_Set(ladder_bl, crc16(ladder, 2), 2);
  }
};
// Built on the first call and shared by the benchmarks after that, so the registers are cleared
// once only and keep what an earlier benchmark left in them.
Device& device() {
  static Device d;
  return d;
}

// Port 2's far end is the modem model in this process; written bytes reach it
// when the line is next read.
struct ModelLine {
  // Not owned: the model lives on the stack of the running benchmark. Bytes written by the
  // controller wait in pending, and the model's answers wait in rx until they are read one by one.
  ModemSim* m = nullptr;
  std::string rx, pending;
  uint8_t settings[6] = {9, 0, 3, 0, 0, 1};
} g_line;

// Hands over the written bytes first and collects the model's output after, so an answer the model
// gives at once can be read in the same call. With no model attached, pending is kept and nothing
// moves.
void deliver() {
  if (g_line.m && !g_line.pending.empty()) {
    g_line.m->input(reinterpret_cast<const uint8_t*>(g_line.pending.data()), g_line.pending.size());
    g_line.pending.clear();
  }
  if (g_line.m) g_line.rx += g_line.m->take();
}

// Puts the model behind port 2 by filling a fresh driver entry. The lambdas capture nothing, so
// the state they share has to live in g_line.
void attachModel(ModemSim* m) {
  g_line.m = m;
  VcommDrv& d = Vcomm_Drv[2];
  d = VcommDrv{};
  // The entry points at g_line's own array, so the six bytes Open copies there are what a reader
  // of d.settings sees.
  d.settings = g_line.settings;
  d.Open = [](int, const uint8_t* mode) {
    std::memcpy(g_line.settings, mode, 6);
    return 1;
  };
  d.CheckRx = [](int) {
    deliver();
    return g_line.rx.empty() ? 0 : 1;
  };
  // An empty line gives 0, which is also a valid byte; only CheckRx tells the two apart.
  d.GetRx = [](int) -> uint8_t {
    deliver();
    if (g_line.rx.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(g_line.rx[0]);
    g_line.rx.erase(0, 1);
    return b;
  };
  // Drops what the model has ready and what was already fetched, but leaves pending alone: a
  // command written before the flush still reaches the model.
  d.FlushRx = [](int) {
    if (g_line.m) g_line.m->clearOutput();
    g_line.rx.clear();
  };
  // Takes all n bytes at once, so the caller never sees a partial write. The model gets them at
  // the next deliver().
  d.PutnTx = [](int, const uint8_t* p, int n) {
    g_line.pending.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    return n;
  };
  d.RtuTx = [](int) { return 0; };
}

// One turn of the simulation: the controller runs, its bytes reach the model, the model works,
// then the manual clock moves on. A count is 100,000 ns, so the default 1000 counts make 0.1 s and
// the 2500 used during set-up 0.25 s.
void pass(ModemSim& m, int counts = 1000) {
  ModemCycle();
  deliver();
  m.poll();
  PLAT_ClockAdvanceNs(static_cast<uint64_t>(counts) * 100000u);
}

// An initialised internal module, idle, with a messaging table of n send records.
void cellularSetUp(ModemSim& m, int sends) {
  device();
  // From here time moves only when pass() advances it, so the modem's start-up delays cost no real
  // waiting.
  PLAT_ClockUseManual(1000000000ull);
  AT_ResetState();
  GSMGPRS_ResetState();
  SMS_ResetState();
  IoIdList[1] = 0x6E0F;
  smstable::Table t;
  t.contacts = {{"+393330000001", 1}};
  // Each record gets a bit address of its own, in consecutive registers from plc_reg[4000] on.
  // Record 255 gets 1024 + 64000 + 255 = 65279, the last bit of plc_reg[4015].
  for (int k = 0; k < sends; ++k) t.sends.push_back({"value", 1, 1024u + 16u * 4000u + static_cast<uint32_t>(k), ""});
  smstable::Install(smstable::Build(t));
  attachModel(&m);
  SMS_Start();
  TelitPowerON = 1;
  // Runs until the modem is idle and its one-time poll is done, for at most 20000 passes, which is
  // 5000 s of simulated time.
  for (int i = 0; i < 20000 && !(at_status.state == AT_ST_IDLE && (at_status.pollFlags & AT_POLL_ONETIME)); ++i)
    pass(m, 2500);
  SysReg(5) = 2;
}

void report(benchmark::State& st, uint64_t allocs) {
  st.counters["allocs/call"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(st.iterations()));
}

void BM_EmptyMainLoopPass(benchmark::State& st) {
  device();
  SysReg(5) = 0;
  ScreenSideWork = nullptr;
  uint64_t a0 = g_allocs;
  for (auto _ : st) MainLoopPass();
  report(st, g_allocs - a0);
  // The web HMI thread the passes started ends here: it must not outlive the
  // objects it reads when the program exits.
  dravo_ResetState();
}
BENCHMARK(BM_EmptyMainLoopPass);

// The argument is the number of send records. The timed loop calls neither pass() nor the clock,
// so every call sees the same instant and the model is not polled.
void BM_ModemCycleAndSmsScanner(benchmark::State& st) {
  ModemSim m(ModemSim::CELLULAR, device().root.host("/sim-modem"));
  cellularSetUp(m, static_cast<int>(st.range(0)));
  uint64_t a0 = g_allocs;
  for (auto _ : st) {
    ModemCycle();
    SMS_Scanner();
  }
  report(st, g_allocs - a0);
  st.SetLabel(st.range(0) ? "256 send records" : "idle");
  // The driver entry is emptied before m goes out of scope, so no later call on port 2 reaches a
  // destroyed model. The real clock is put back for the benchmarks that follow.
  Vcomm_Drv[2] = VcommDrv{};
  PLAT_ClockUseReal();
}
BENCHMARK(BM_ModemCycleAndSmsScanner)->Arg(0)->Arg(256);

// Binds to port 0, which lets the system pick a free port, and reads the choice back with
// getsockname in host byte order. The caller closes the returned socket. The backlog lets a
// connection complete before accept, so one thread can play both ends.
int listenAny(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return fd;
}

// Reads without blocking until nothing is left or the peer has closed, and adds to *n rather than
// setting it.
void drain(int fd, uint64_t* n) {
  char buf[8192];
  for (ssize_t r; (r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) *n += static_cast<uint64_t>(r);
}

void BM_BytesThroughModemSocket(benchmark::State& st) {
  ModemSim m(ModemSim::CELLULAR, device().root.host("/sim-modem2"));
  cellularSetUp(m, 0);
  at_status.signal = 20;
  uint16_t port;
  int listener = listenAny(&port);
  ModemConnRequest r = {};
  r.socket = 0;
  r.flags = SOCK_F_DIAL;
  r.address = 0x7F000001;
  r.port = port;
  // The request is repeated, with a pass between tries, until it returns 0. Only then is there a
  // connection for the accept below to take.
  for (int i = 0; i < 4000 && ModemDataConnRequest(&r) != 0; ++i) pass(m);
  int peer = ::accept(listener, nullptr, nullptr);
  std::vector<uint8_t> block(1499, 0x55);
  uint64_t got = 0, a0 = g_allocs;
  // The send is retried until the block is accepted, then passes run until socket 0 has nothing
  // left to transmit, so an iteration covers the whole trip of one block. Draining the peer each
  // time keeps its receive buffer from filling up. The clock jumps 0.1 s per pass, but the row is
  // timed in real time, so simulated waits add only the work of their passes.
  for (auto _ : st) {
    while (ModemDataSend(0, block.data(), static_cast<int>(block.size()), 1) != 0) pass(m);
    while (socket_info_st[0].txLength) pass(m);
    drain(peer, &got);
  }
  report(st, g_allocs - a0);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 1499);
  ::close(peer);
  ::close(listener);
  Vcomm_Drv[2] = VcommDrv{};
  PLAT_ClockUseReal();
}
BENCHMARK(BM_BytesThroughModemSocket)->UseRealTime();

void BM_BytesRawThroughPseudoTerminal(benchmark::State& st) {
  // Raw mode, set below, is essential: in line mode the terminal holds input back until a newline,
  // and a block of 0x55 has none, so the read loop would never finish.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ::grantpt(master);
  ::unlockpt(master);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
  struct termios t;
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  std::vector<uint8_t> block(1499, 0x55);
  char buf[4096];
  for (auto _ : st) {
    size_t sent = 0, got = 0;
    // Writing and reading alternate, so a partial write is continued after the slave has been
    // emptied. The slave does not block: a read that finds nothing returns -1 and the loop tries
    // again.
    while (got < block.size()) {
      if (sent < block.size()) {
        ssize_t w = ::write(master, block.data() + sent, block.size() - sent);
        if (w > 0) sent += static_cast<size_t>(w);
      }
      ssize_t n = ::read(slave, buf, sizeof buf);
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 1499);
  ::close(slave);
  ::close(master);
}
BENCHMARK(BM_BytesRawThroughPseudoTerminal)->UseRealTime();

// The packet pool must exist before the IP instance points at it, and both before EtnVComm_Init
// receives them.
void enetSetUp() {
  device();
  Enet_Reset();
  _nx_packet_pool_create(&EnetPacketPoolCtrl, "Packet Pool", NX_PAYLOAD, EnetPacketPool, NX_POOL_AREA);
  NxIpInstance& ip = Enet_IpInstance[0];
  std::memset(&ip, 0, sizeof ip);
  std::snprintf(ip.name, sizeof ip.name, "eth0");
  ip.packetPool = &EnetPacketPoolCtrl;
  ip.linkUp = 1;
  EtnVComm_Init(&ip, &EnetPacketPoolCtrl);
}

void BM_VirtualChannelPacketPerPass(benchmark::State& st) {
  enetSetUp();
  uint16_t port;
  int listener = listenAny(&port);
  // The channel's settings: the address in host byte order in bytes 0 to 3, the port, also in host
  // order, in bytes 4 and 5, the rest zero.
  std::vector<uint8_t> s(24, 0);
  const uint32_t a = 0x7F000001;
  std::memcpy(&s[0], &a, 4);
  std::memcpy(&s[4], &port, 2);
  EtnVComm_Open(0x2000, s.data());
  // Opening does not wait for the connection. EnetThread is turned by hand until the channel stops
  // reporting that it is not connected, and only then is the peer accepted.
  for (int i = 0; i < 100000 && EtnVComm_CheckRx(0x2000) == VCOMM_NOT_CONNECTED; ++i) EnetThread();
  int peer = ::accept(listener, nullptr, nullptr);
  std::vector<uint8_t> block(1460, 0x5A);
  uint64_t got = 0, a0 = g_allocs;
  for (auto _ : st) {
    EtnVComm_PutnTx(0x2000, block.data(), static_cast<int>(block.size()));
    EtnVComm_DoTx(0x2000);  // the supervisor's poll runs in every pass either way: not counted
    drain(peer, &got);
  }
  report(st, g_allocs - a0);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 1460);
  ::close(peer);
  ::close(listener);
  // The channel is reset before the network layer whose IP instance and packet pool it was given.
  EtnVComm_Reset();
  Enet_Reset();
}
BENCHMARK(BM_VirtualChannelPacketPerPass)->UseRealTime();

void BM_LoopbackTcpPacketPerPass(benchmark::State& st) {
  uint16_t port;
  int listener = listenAny(&port);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // connect has already completed through the listen backlog, so this accept finds the connection
  // waiting and no second thread is needed.
  int peer = ::accept(listener, nullptr, nullptr);
  std::vector<uint8_t> block(1460, 0x5A);
  uint64_t got = 0;
  for (auto _ : st) {
    ::send(c, block.data(), block.size(), MSG_NOSIGNAL);
    drain(peer, &got);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 1460);
  ::close(c);
  ::close(peer);
  ::close(listener);
}
BENCHMARK(BM_LoopbackTcpPacketPerPass)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
