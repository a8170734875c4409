// Modbus TCP server speed of the controller as it runs: the real `panel`
// process on a scratch device root, in a network namespace of the
// benchmark's own where it can make one, in run mode with a small ladder
// program and the network configuration that starts the TCP servers,
// driven by libmodbus clients on loopback. Beside it, libmodbus's own
// server (a select loop over its clients, modbus_receive and modbus_reply)
// in a process of its own on another port, driven the same way.
// Rows: read 100 holding registers and write 100, at 1, 8, 32 and 64
// clients, each client asking again as soon as its answer is in, the two
// servers taking turns in three rounds a row:
// answers a second, median and 99th percentile latency, requests that
// failed (no answer within 1 s, or the connection closed: the client then
// connects again), each beside the reference's figure and the ratio.
// Then the scan time (system registers 6-8) idle and at the end of each
// load on the controller, and the system calls of the controller per read
// and per write answered (strace, when installed).
// Figures only; nothing passes or fails.
//
//   bench_modbus_tcp_run [seconds per row, default 3] [panel binary]
#include <modbus/modbus.h>
#include <sys/select.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "panel_run.h"
#include "support/ladder_asm.h"
#include "support/netns.h"
#include "support/proto_client.h"
#include "support/tables.h"

namespace {

using panelrun::nowS;

constexpr uint16_t kPanelPort = 502;
constexpr uint16_t kReferencePort = 1502;
constexpr int kRegisters = 100;
constexpr int kRounds = 3;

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

pid_t startReference(uint16_t port) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!freopen("/dev/null", "w", stderr)) _exit(126);
    referenceServer(port);
  }
  return pid;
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
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_set_response_timeout(ctx, 1, 0);
  bool connected = modbus_connect(ctx) == 0;
  uint16_t regs[kRegisters];
  for (int i = 0; i < kRegisters; ++i) regs[i] = static_cast<uint16_t>(i * 7);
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
    int n = write ? modbus_write_registers(ctx, 0, kRegisters, regs) : modbus_read_registers(ctx, 0, kRegisters, regs);
    if (n == kRegisters) {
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
  double rate() const { return seconds > 0 ? static_cast<double>(us.size()) / seconds : 0; }
  double at(double q) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<size_t>(static_cast<double>(us.size()) * q))];
  }
};

// The given clients against one server for the given time, added to *l.
void drive(uint16_t port, bool write, int clients, double seconds, Load* l) {
  std::atomic<bool> go{false};
  std::vector<ClientResult> results(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  // Clients connect before the start; the time counts from there.
  double start = nowS() + 0.3 + 0.01 * clients;
  double end = start + seconds;
  for (int k = 0; k < clients; ++k)
    threads.emplace_back(client, port, write, &go, end, &results[static_cast<size_t>(k)]);
  while (nowS() < start) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  go = true;
  for (auto& t : threads) t.join();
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

// System calls of the controller (every thread) while one client reads or
// writes, per request answered.
void syscallsPerRequest(pid_t panel, const std::string& root, bool write, double seconds) {
  const char* what = write ? "write" : "read";
  if (access("/usr/bin/strace", X_OK) != 0) {
    std::printf("system calls per %s: strace is not installed\n", what);
    return;
  }
  std::string log = root + "/strace.txt";
  pid_t tracer = fork();
  if (tracer == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!freopen("/dev/null", "w", stderr)) _exit(126);
    std::string target = std::to_string(panel);
    execlp("strace", "strace", "-f", "-c", "-p", target.c_str(), "-o", log.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // strace attaches
  Load l;
  drive(kPanelPort, write, 1, seconds, &l);
  const long answered = static_cast<long>(l.us.size());
  kill(tracer, SIGINT);
  waitpid(tracer, nullptr, 0);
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

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::string panel = panelrun::Binary(argc, argv, 2, PANEL_BUILD_DIR);
  if (!OwnNetworkNamespace())
    std::printf("(no network namespace of our own: the controller's ports may meet other processes)\n");
  std::printf("controller %s, reference libmodbus %s, %.1f s a row, %ld cores\n", panel.c_str(), LIBMODBUS_VERSION_STRING,
              seconds, sysconf(_SC_NPROCESSORS_ONLN));

  char templ[] = "/tmp/panel-mbtcp-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  std::string root = templ;
  pid_t pid = panelrun::Start(panel, root);
  pid_t ref = startReference(kReferencePort);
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
  if (!loaded || !waitForPort(kPanelPort) || !waitForPort(kReferencePort)) {
    std::printf("the controller or the reference did not start\n");
    panelrun::Stop(pid);
    panelrun::Stop(ref);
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
  for (bool write : {false, true}) {
    for (int clients : {1, 8, 32, 64}) {
      // Rounds that take turns, so that a change in the machine's load
      // falls on both alike.
      Load c, r;
      Row row{write, clients, {0, 0, 0}, false};
      for (int round = 0; round < kRounds; ++round) {
        drive(kPanelPort, write, clients, seconds / kRounds, &c);
        if (round == kRounds - 1) row.haveScan = scanTime(row.scan);
        drive(kReferencePort, write, clients, seconds / kRounds, &r);
      }
      rows.push_back(row);
      char label[64];
      std::snprintf(label, sizeof label, "%s 100 registers, %2d client%s:", write ? "write" : "read", clients,
                    clients > 1 ? "s" : "");
      double cm = c.at(0.5), cp = c.at(0.99), rm = r.at(0.5), rp = r.at(0.99);
      std::printf("%-34s %9.0f req/s %8ld failed   %9.0f req/s %8ld failed   %5.2fx\n", label, c.rate(), c.failed,
                  r.rate(), r.failed, ratio(c.rate(), r.rate()));
      std::printf("%-34s median %6.0f us p99 %6.0f us   median %6.0f us p99 %6.0f us   %5.2fx %5.2fx\n", "", cm, cp, rm, rp,
                  ratio(cm, rm), ratio(cp, rp));
    }
  }
  std::printf("\n(the controller serves 16 Modbus TCP connections at a time; past 16 clients the others wait in the\n"
              " listen queue until a served one leaves or is idle 5 s: a client that waited 1 s counts one failure and\n"
              " connects again)\n\n");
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
  panelrun::Stop(pid);
  panelrun::Stop(ref);
  std::string rm = "rm -rf " + root;
  if (std::system(rm.c_str()) != 0) std::perror("rm");
  return 0;
}
