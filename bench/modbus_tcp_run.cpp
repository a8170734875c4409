// Modbus TCP server speed of the controller as it runs: the real `panel`
// process on a scratch device root, in a network namespace of the
// benchmark's own where it can make one, in run mode with a small ladder
// program and the network configuration that starts the TCP servers,
// driven by libmodbus clients on loopback. Beside it, libmodbus's own
// server (a select loop over its clients, modbus_receive and modbus_reply)
// in a process of its own on another port, driven the same way.
// Rows: read 100 holding registers and write 10, at 1, 8, 32 and 64
// clients, each client asking again as soon as its answer is in, the two
// servers taking turns in three rounds a row:
// answers a second, median and 99th percentile latency, requests that
// failed (no answer within 1 s, or the connection closed: the client then
// connects again), the server's wake-ups per answer (context switches
// of all its threads) and its CPU time per answer (user and kernel, from
// /proc), each beside the reference's figure and the ratio.
// Then the controller's other TCP servers with one client each: the
// programming link (a register read), SRTP (a 3-word read) and EtherNet/IP
// (Get_Attribute_Single), beside a 3-register Modbus read of the same
// process. Then the scan time (system registers 6-8) idle and at the end
// of each load on the controller, and the system calls of the controller
// per read and per write answered (strace, when installed).
// With --busy, every server runs on one core and its clients on another,
// and a `yes` runs pinned beside each (the server's core and the clients'
// are then shared with a busy process); the rows are those of one client.
// With --one, the rows are those of one client on cores not pinned. With
// --pinned, those of one client with the cores pinned as --busy pins them
// but no `yes` beside them: where the scheduler places the two sides no
// longer moves the figure. The one-client modes drive a bare server too (a
// blocking receive and a send, nothing else): the floor under both.
// Figures only; nothing passes or fails.
//
//   bench_modbus_tcp_run [--busy | --one | --pinned] [seconds per row, default 3] [panel binary]
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/select.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/net/eip_client.h"
#include "../tests/net/srtp_client.h"
#include "panel_run.h"
#include "support/ladder_asm.h"
#include "support/netns.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tracer.h"

namespace {

using panelrun::nowS;

constexpr uint16_t kPanelPort = 502;
constexpr uint16_t kReferencePort = 1502;
constexpr uint16_t kBarePort = 1503;
constexpr int kReadRegisters = 100, kWriteRegisters = 10;
constexpr int kRounds = 3;

// Busy mode: the servers' core and the clients' core (-1: not pinned).
int g_serverCpu = -1, g_clientCpu = -1;

void pinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Context switches of every thread of a process (voluntary and not): each
// time a thread went to sleep or gave way. Read from /proc.
long contextSwitches(pid_t pid) {
  long total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return 0;
  while (dirent* e = readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/status");
    for (std::string line; std::getline(f, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atol(line.substr(line.find(':') + 1).c_str());
  }
  return total;
}

// CPU time of a process, user and kernel, in clock ticks (/proc/PID/stat).
struct CpuTicks {
  long user = 0, system = 0;
};
CpuTicks cpuTicks(pid_t pid) {
  CpuTicks t;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  // The fields after the command's closing parenthesis, from the state on.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return t;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int k = 3; k <= 15 && rest >> field; ++k) {
    if (k == 14) t.user = std::atol(field.c_str());
    if (k == 15) t.system = std::atol(field.c_str());
  }
  return t;
}

double loadAverage() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

// libmodbus's server, as its example server runs: one select loop over the
// listening socket and every client, one request taken and answered at a
// time. Runs until killed.
[[noreturn]] void referenceServer(uint16_t port) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 1000, 1000);
  int server = modbus_tcp_listen(ctx, 128);
  if (!ctx || !map || server < 0) _exit(1);
  fd_set all;
  FD_ZERO(&all);
  FD_SET(server, &all);
  int top = server;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    fd_set ready = all;
    if (select(top + 1, &ready, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    for (int fd = 0; fd <= top; ++fd) {
      if (!FD_ISSET(fd, &ready)) continue;
      if (fd == server) {
        int c = accept(server, nullptr, nullptr);
        if (c < 0) continue;
        if (c >= FD_SETSIZE) {
          close(c);
          continue;
        }
        FD_SET(c, &all);
        top = std::max(top, c);
        continue;
      }
      modbus_set_socket(ctx, fd);
      int n = modbus_receive(ctx, query);
      if (n > 0) {
        modbus_reply(ctx, query, n, map);
      } else if (n == -1) {
        close(fd);
        FD_CLR(fd, &all);
      }
    }
  }
}

// The least a Modbus TCP server can do, as the floor under both: one
// client at a time, a blocking receive of one request (a request arrives
// whole in one segment on loopback) and one send of its answer (a read
// answers zeros, a write echoes its address and quantity); no poll, no
// checks. Runs until killed.
[[noreturn]] void bareServer(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) _exit(1);
  uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH], r[MODBUS_TCP_MAX_ADU_LENGTH] = {};
  for (;;) {
    const int c = accept(s, nullptr, nullptr);
    if (c < 0) continue;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (;;) {
      const ssize_t n = recv(c, q, sizeof q, 0);
      if (n < 12) break;
      std::memcpy(r, q, 8);
      size_t len = 12;
      if (q[7] == 3) {
        const size_t count = std::min<size_t>(static_cast<size_t>(q[10] << 8 | q[11]), 125);
        r[8] = static_cast<uint8_t>(2 * count);
        std::memset(r + 9, 0, 2 * count);
        len = 9 + 2 * count;
      } else {
        std::memcpy(r + 8, q + 8, 4);
      }
      r[4] = static_cast<uint8_t>((len - 6) >> 8);
      r[5] = static_cast<uint8_t>(len - 6);
      if (send(c, r, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) break;
    }
    close(c);
  }
}

pid_t startReference(uint16_t port) {
  return panelrun::StartReference([port] {
    pinTo(g_serverCpu);
    referenceServer(port);
  });
}

bool waitForPort(uint16_t port) {
  for (double end = nowS() + 30; nowS() < end;) {
    int fd = panelrun::ConnectTcp(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct ClientResult {
  std::vector<double> us;
  long failed = 0;
};

// One client: connects, waits for the start, then asks until the end.
void client(uint16_t port, bool write, const std::atomic<bool>* go, double end, ClientResult* r) {
  pinTo(g_clientCpu);
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_set_response_timeout(ctx, 1, 0);
  bool connected = modbus_connect(ctx) == 0;
  const int count = write ? kWriteRegisters : kReadRegisters;
  uint16_t regs[kReadRegisters];
  for (int i = 0; i < kReadRegisters; ++i) regs[i] = static_cast<uint16_t>(i * 7);
  r->us.reserve(1 << 16);
  while (!go->load()) std::this_thread::yield();
  while (nowS() < end) {
    if (!connected) {
      modbus_close(ctx);
      connected = modbus_connect(ctx) == 0;
      if (!connected) {
        ++r->failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
    }
    double t0 = nowS();
    int n = write ? modbus_write_registers(ctx, 0, count, regs) : modbus_read_registers(ctx, 0, count, regs);
    if (n == count) {
      r->us.push_back((nowS() - t0) * 1e6);
    } else {
      ++r->failed;
      connected = false;  // a lost answer leaves the stream out of step
    }
  }
  modbus_close(ctx);
  modbus_free(ctx);
}

// What the clients of one server saw over the rounds of a row.
struct Load {
  std::vector<double> us;
  long failed = 0;
  double seconds = 0;
  long switches = 0;  // the server's context switches while it served
  CpuTicks cpu;       // the server's CPU time while it served
  double wakeups() const { return us.empty() ? 0 : static_cast<double>(switches) / static_cast<double>(us.size()); }
  // Microseconds of the server's CPU a request, user and kernel.
  double cpuUs(long ticks) const {
    return us.empty() ? 0 : static_cast<double>(ticks) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK)) / static_cast<double>(us.size());
  }
  double rate() const { return seconds > 0 ? static_cast<double>(us.size()) / seconds : 0; }
  double at(double q) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<size_t>(static_cast<double>(us.size()) * q))];
  }
};

// The given clients against one server (process `server`) for the given
// time, added to *l.
void drive(pid_t server, uint16_t port, bool write, int clients, double seconds, Load* l) {
  std::atomic<bool> go{false};
  std::vector<ClientResult> results(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  // Clients connect before the start; the time counts from there.
  double start = nowS() + 0.3 + 0.01 * clients;
  double end = start + seconds;
  for (int k = 0; k < clients; ++k)
    threads.emplace_back(client, port, write, &go, end, &results[static_cast<size_t>(k)]);
  while (nowS() < start) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const long before = contextSwitches(server);
  const CpuTicks cpuBefore = cpuTicks(server);
  go = true;
  for (auto& t : threads) t.join();
  l->switches += contextSwitches(server) - before;
  const CpuTicks cpuAfter = cpuTicks(server);
  l->cpu.user += cpuAfter.user - cpuBefore.user;
  l->cpu.system += cpuAfter.system - cpuBefore.system;
  for (const auto& r : results) {
    l->us.insert(l->us.end(), r.us.begin(), r.us.end());
    l->failed += r.failed;
  }
  l->seconds += seconds;
}

// Scan time average, minimum and maximum (system registers 6-8, 0.1 ms)
// read over the programming link; false when it does not answer.
bool scanTime(double ms[3]) {
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> tool;
  if (!panelrun::ConnectTool(&link, &tool)) return false;
  auto v = tool->readRegister(3072 + 16 * 5, 48);
  if (!v || v->size() < 6) return false;
  for (int i = 0; i < 3; ++i) ms[i] = static_cast<double>((*v)[2 * i] | (*v)[2 * i + 1] << 8) / 10.0;
  return true;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// The controller's other TCP servers, one client asking again as soon as
// its answer is in: the programming link, SRTP, EtherNet/IP, and a Modbus
// read of 3 registers as the yardstick of the same process.
enum class Server { kLink, kSrtp, kEip, kModbus3 };
void otherServer(pid_t panel, Server what, double seconds, Load* l) {
  Load& r = *l;
  std::thread t([&] {
    pinTo(g_clientCpu);
    uint8_t b[512];
    double end;
    auto timed = [&](auto&& ask) {
      end = nowS() + seconds;
      const long before = contextSwitches(panel);
      while (nowS() < end) {
        const double t0 = nowS();
        if (!ask()) {
          ++r.failed;
          break;
        }
        r.us.push_back((nowS() - t0) * 1e6);
      }
      r.switches += contextSwitches(panel) - before;
      r.seconds += seconds;
    };
    switch (what) {
      case Server::kLink: {
        std::unique_ptr<pclient::Transport> link;
        std::unique_ptr<pclient::Client> tool;
        if (!panelrun::ConnectTool(&link, &tool)) return;
        timed([&] { return tool->readRegister(3072, 16).has_value(); });
        return;
      }
      case Server::kSrtp: {
        const int fd = srtp::Connect(18245);
        const srtp::Msg q = srtp::Request(1, 0x04, 8, 0, 3);
        timed([&] { return ::send(fd, q.data(), q.size(), MSG_NOSIGNAL) > 0 && panelrun::RecvAll(fd, b, 56) == 0; });
        close(fd);
        return;
      }
      case Server::kEip: {
        const int fd = eip::ConnectFrom(0x7F000005u, 44818);
        const eip::Bytes8 reg = eip::Encap(0x65, {1, 0, 0, 0});
        if (::send(fd, reg.data(), reg.size(), MSG_NOSIGNAL) <= 0 || panelrun::RecvAll(fd, b, 28) != 0) {
          close(fd);
          return;
        }
        eip::Bytes8 q = eip::RR(eip::Cip(0x0E, 1, 1, 1));
        std::memcpy(q.data() + 4, b + 4, 4);  // the session the registration gave
        timed([&] { return ::send(fd, q.data(), q.size(), MSG_NOSIGNAL) > 0 && panelrun::RecvAll(fd, b, 46) == 0; });
        close(fd);
        return;
      }
      case Server::kModbus3: {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", kPanelPort);
        modbus_set_response_timeout(ctx, 1, 0);
        if (modbus_connect(ctx) == 0) {
          uint16_t regs[3];
          timed([&] { return modbus_read_registers(ctx, 0, 3, regs) == 3; });
        }
        modbus_close(ctx);
        modbus_free(ctx);
        return;
      }
    }
  });
  t.join();
}

// System calls of the controller (every thread) while one client reads or
// writes, per request answered.
void syscallsPerRequest(pid_t panel, const std::string& root, bool write, double seconds) {
  const char* what = write ? "write" : "read";
  if (access("/usr/bin/strace", X_OK) != 0) {
    std::printf("system calls per %s: strace is not installed\n", what);
    return;
  }
  std::string log = root + "/strace.txt";
  long answered = 0;
  {
    Tracer tracer({"-f", "-c", "-p", std::to_string(panel), "-o", log}, true);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // strace attaches
    Load l;
    drive(panel, kPanelPort, write, 1, seconds, &l);
    answered = static_cast<long>(l.us.size());
  }
  std::ifstream f(log);
  std::map<std::string, long> byName;
  long total = 0;
  for (std::string line; std::getline(f, line);) {
    // "% time seconds usecs/call calls errors syscall": calls is the 4th
    // number, the name the last word.
    std::vector<std::string> w;
    for (size_t at = 0; at < line.size();) {
      size_t b = line.find_first_not_of(' ', at);
      if (b == std::string::npos) break;
      size_t e = line.find(' ', b);
      w.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
      at = e == std::string::npos ? line.size() : e;
    }
    if (w.size() < 5 || w.back() == "total" || w.back() == "syscall" || !std::isdigit(static_cast<unsigned char>(w[3][0])))
      continue;
    long n = std::atol(w[3].c_str());
    byName[w.back()] += n;
    total += n;
  }
  unlink(log.c_str());
  if (answered == 0) {
    std::printf("system calls per %s: none answered under strace\n", what);
    return;
  }
  double per = static_cast<double>(answered);
  std::printf("system calls of the controller per %s answered (1 client, under strace, %ld answers): %.2f (", what,
              answered, static_cast<double>(total) / per);
  const char* sep = "";
  for (const auto& [name, n] : byName) {
    if (static_cast<double>(n) / per < 0.05) continue;
    std::printf("%s%s %.2f", sep, name.c_str(), static_cast<double>(n) / per);
    sep = ", ";
  }
  std::printf(")\n");
}

// A `yes` pinned to a core, its output thrown away.
pid_t busyOn(int cpu) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pinTo(cpu);
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execlp("yes", "yes", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  bool busy = false, one = false, pinned = false;
  std::vector<char*> args;
  for (int k = 0; k < argc; ++k) {
    if (std::strcmp(argv[k], "--busy") == 0) busy = true;
    else if (std::strcmp(argv[k], "--one") == 0) one = true;
    else if (std::strcmp(argv[k], "--pinned") == 0) pinned = one = true;
    else args.push_back(argv[k]);
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::string panel = panelrun::Binary(argc, argv, 2, PANEL_BUILD_DIR);
  if (!OwnNetworkNamespace())
    std::printf("(no network namespace of our own: the controller's ports may meet other processes)\n");
  std::printf("controller %s, reference libmodbus %s, %.1f s a row, %ld cores, load average %.1f\n", panel.c_str(),
              LIBMODBUS_VERSION_STRING, seconds, sysconf(_SC_NPROCESSORS_ONLN), loadAverage());
  std::vector<pid_t> yes;
  std::string prefix;
  if (busy || pinned) {
    // The last two cores this program may use: the servers on one, the
    // clients on the other, a `yes` beside each when busy.
    cpu_set_t set;
    sched_getaffinity(0, sizeof set, &set);
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && g_serverCpu < 0; --cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      if (g_clientCpu < 0) g_clientCpu = cpu;
      else g_serverCpu = cpu;
    }
    if (g_serverCpu < 0) {
      std::printf("--busy and --pinned need two cores\n");
      return 1;
    }
    if (busy) yes = {busyOn(g_serverCpu), busyOn(g_clientCpu)};
    prefix = "exec taskset -c " + std::to_string(g_serverCpu);
    std::printf("%s cores: servers on core %d, clients on core %d%s\n", busy ? "busy" : "pinned", g_serverCpu,
                g_clientCpu, busy ? ", a `yes` pinned beside each" : "");
  }

  char templ[] = "/tmp/panel-mbtcp-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  std::string root = templ;
  pid_t pid = panelrun::Start(panel, root, busy || pinned ? prefix.c_str() : nullptr);
  pid_t ref = startReference(kReferencePort);
  // The floor server, in the one-client modes only.
  const bool withBare = busy || one;
  pid_t bare = withBare ? panelrun::StartReference([] {
    pinTo(g_serverCpu);
    bareServer(kBarePort);
  })
                        : -1;
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> tool;
  bool loaded = panelrun::ConnectTool(&link, &tool);
  if (loaded) {
    LadderImage img = Ladder("LD R100.0; OUT R2000.0\nLDW R300; LDW R600; ADD; STW R900\nEND");
    loaded = tool->setMode(0) >= 0 && tool->commLock(1) == pclient::ACK &&
             tool->download(0, tables::LadderBody(img.tokens, img.features() | 1u)) == pclient::ACK &&
             tool->download(5, panelrun::IoConfig()) == pclient::ACK && tool->commLock(0) == pclient::ACK &&
             tool->setMode(2) >= 0;
  }
  link.reset();
  tool.reset();
  if (!loaded || !waitForPort(kPanelPort) || !waitForPort(kReferencePort) || (withBare && !waitForPort(kBarePort))) {
    std::printf("the controller or the reference did not start\n");
    panelrun::Stop(pid);
    panelrun::Stop(ref);
    if (bare > 0) panelrun::Stop(bare);
    for (pid_t y : yes) panelrun::Stop(y);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double idle[3] = {0, 0, 0};
  bool haveIdle = scanTime(idle);

  std::printf("\n%-34s %-30s %-30s %s\n", "", "controller (running process)", "libmodbus server", "ratio");
  struct Row {
    bool write;
    int clients;
    double scan[3];
    bool haveScan;
  };
  std::vector<Row> rows;
  const std::vector<int> clientCounts = busy || one ? std::vector<int>{1} : std::vector<int>{1, 8, 32, 64};
  for (bool write : {false, true}) {
    for (int clients : clientCounts) {
      // Rounds that take turns, so that a change in the machine's load
      // falls on both alike.
      Load c, r, b;
      Row row{write, clients, {0, 0, 0}, false};
      std::vector<double> roundRatio;
      for (int round = 0; round < kRounds; ++round) {
        const size_t cBefore = c.us.size(), rBefore = r.us.size();
        drive(pid, kPanelPort, write, clients, seconds / kRounds, &c);
        if (round == kRounds - 1) row.haveScan = scanTime(row.scan);
        drive(ref, kReferencePort, write, clients, seconds / kRounds, &r);
        roundRatio.push_back(ratio(static_cast<double>(c.us.size() - cBefore), static_cast<double>(r.us.size() - rBefore)));
        if (withBare) drive(bare, kBarePort, write, clients, seconds / kRounds, &b);
      }
      rows.push_back(row);
      char label[64];
      std::snprintf(label, sizeof label, "%s %d registers, %2d client%s:", write ? "write" : "read",
                    write ? kWriteRegisters : kReadRegisters, clients, clients > 1 ? "s" : "");
      double cm = c.at(0.5), cp = c.at(0.99), rm = r.at(0.5), rp = r.at(0.99);
      std::printf("%-34s %9.0f req/s %8ld failed   %9.0f req/s %8ld failed   %5.2fx (rounds", label, c.rate(), c.failed,
                  r.rate(), r.failed, ratio(c.rate(), r.rate()));
      for (double x : roundRatio) std::printf(" %.2fx", x);
      std::printf(")\n");
      std::printf("%-34s median %6.0f us p99 %6.0f us   median %6.0f us p99 %6.0f us   %5.2fx %5.2fx\n", "", cm, cp, rm, rp,
                  ratio(cm, rm), ratio(cp, rp));
      std::printf("%-34s %6.2f wake-ups a request           %6.2f wake-ups a request\n", "", c.wakeups(), r.wakeups());
      std::printf("%-34s CPU %4.1f us a request (user %4.1f) CPU %4.1f us a request (user %4.1f)  %5.2fx\n", "",
                  c.cpuUs(c.cpu.user + c.cpu.system), c.cpuUs(c.cpu.user), r.cpuUs(r.cpu.user + r.cpu.system),
                  r.cpuUs(r.cpu.user), ratio(c.cpuUs(c.cpu.user + c.cpu.system), r.cpuUs(r.cpu.user + r.cpu.system)));
      if (withBare)
        std::printf("%-34s bare server (recv, send, nothing else): %.0f req/s, median %.0f us, CPU %.1f us a request;\n"
                    "%-34s the controller at %.2fx of its rate, libmodbus at %.2fx\n",
                    "", b.rate(), b.at(0.5), b.cpuUs(b.cpu.user + b.cpu.system), "", ratio(c.rate(), b.rate()),
                    ratio(r.rate(), b.rate()));
    }
  }
  std::printf("\n%-34s %-30s %s\n", "controller's other TCP servers:", "one client", "wake-ups a request");
  const struct {
    Server what;
    const char* name;
  } others[] = {{Server::kModbus3, "Modbus TCP, read 3 registers:"},
                {Server::kLink, "programming link, register read:"},
                {Server::kSrtp, "SRTP, read 3 words:"},
                {Server::kEip, "EtherNet/IP, Get_Attribute_Single:"}};
  for (const auto& o : others) {
    Load l;
    otherServer(pid, o.what, seconds, &l);
    if (l.us.empty()) {
      std::printf("%-34s no answer\n", o.name);
      continue;
    }
    std::printf("%-34s %9.0f req/s, median %5.0f us, p99 %6.0f us   %6.2f\n", o.name, l.rate(), l.at(0.5), l.at(0.99),
                l.wakeups());
  }
  if (!busy && !one)
    std::printf("\n(the controller serves 16 Modbus TCP connections at a time; past 16 clients the others wait in the\n"
                " listen queue until a served one leaves or is idle 5 s: a client that waited 1 s counts one failure\n"
                " and connects again)\n");
  std::printf("\n");
  if (haveIdle)
    std::printf("%-34s average %5.1f ms, minimum %5.1f ms, maximum %5.1f ms\n", "scan time, idle:", idle[0], idle[1],
                idle[2]);
  for (const Row& row : rows) {
    char label[64];
    std::snprintf(label, sizeof label, "scan time, %s, %2d client%s:", row.write ? "write" : "read", row.clients,
                  row.clients > 1 ? "s" : "");
    if (!row.haveScan) {
      std::printf("%-34s not read\n", label);
      continue;
    }
    std::printf("%-34s average %5.1f ms (%.2fx idle), maximum since start %5.1f ms\n", label, row.scan[0],
                ratio(row.scan[0], idle[0]), row.scan[2]);
  }
  syscallsPerRequest(pid, root, false, seconds);
  syscallsPerRequest(pid, root, true, seconds);
  std::printf("load average at the end %.1f\n", loadAverage());
  panelrun::Stop(pid);
  panelrun::Stop(ref);
  if (bare > 0) panelrun::Stop(bare);
  for (pid_t y : yes) panelrun::Stop(y);
  std::string rm = "rm -rf " + root;
  if (std::system(rm.c_str()) != 0) std::perror("rm");
  return 0;
}
