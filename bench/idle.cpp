// The controller as it runs: the real `panel` process on a scratch device
// root, in a network namespace of the benchmark's own, measured from outside
// as a client sees it. Rows:
//   - idle (mode 0) with no application, and with the 10,000-token ladder
//     program downloaded (with a network configuration that starts the TCP
//     servers): CPU % of one core and wake-ups a second (context switches of
//     every thread of the process), beside the bound an idle controller must
//     keep (at most 2 % and 100 wake-ups/s);
//   - the same program in run mode (the scan keeps the slice period, system
//     register 167): CPU and wake-ups beside the same 2 % bound, and the scan
//     period (a rung the benchmark adds counts the scans) beside the slice it
//     must stay within 10 % of;
//   - system calls of the control thread per pass in each of these states
//     (strace attached to the running process, when present); in run mode
//     beside the bound of 1.2 a pass besides the wait;
//   - the latency of one Modbus TCP read (holding registers 0-1) against the
//     running process in run mode (the server answers outside mode 0 only),
//     one client asking every 20 ms.
// Figures only; nothing passes or fails.
//
//   bench_idle [seconds per row, default 5] [panel binary, default the build's]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ladder_program.h"
#include "panel_run.h"
#include "support/ladder_asm.h"
#include "support/netns.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tracer.h"

namespace {

using panelrun::ConnectTool;
using panelrun::nowS;

constexpr double kCpuBound = 2.0;     // % of one core, idle and in run mode
constexpr double kWakeBound = 100.0;  // wake-ups a second, idle
constexpr double kCallBound = 1.2;    // system calls a pass besides the wait, run mode
constexpr int kScanWord = 5000;       // counted up once a scan by the benchmark's own rung

// CPU ticks of the process (utime + stime, threads that ended included) and
// the context switches of each of its threads by thread id.
struct Sample {
  long ticks = 0;
  std::map<std::string, long> switches;
};

long cpuTicks(const std::string& statPath) {
  std::ifstream stat(statPath);
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

Sample sample(pid_t pid) {
  Sample s;
  s.ticks = cpuTicks("/proc/" + std::to_string(pid) + "/stat");
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(task.c_str());
  if (!d) return s;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream status(task + "/" + e->d_name + "/status");
    long n = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        n += std::atol(line.c_str() + line.find(':') + 1);
    }
    s.switches[e->d_name] = n;
  }
  closedir(d);
  return s;
}

// CPU % of one core and wake-ups a second over the given time (the switches
// of a thread that started meanwhile all count; of one that ended, none).
void measure(pid_t pid, double seconds, double* cpu, double* wakes) {
  Sample a = sample(pid);
  double t0 = nowS();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Sample b = sample(pid);
  double t = nowS() - t0;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  *cpu = 100.0 * static_cast<double>(b.ticks - a.ticks) / hz / t;
  long switches = 0;
  for (const auto& [tid, n] : b.switches) {
    auto before = a.switches.find(tid);
    switches += before == a.switches.end() ? n : n - before->second;
  }
  *wakes = static_cast<double>(switches) / t;
}

void printIdle(const char* row, double cpu, double wakes) {
  std::printf("%-44s CPU %6.2f %% of a core (bound %.0f %%: %s)   %7.1f wake-ups/s (bound %.0f: %s)\n", row, cpu,
              kCpuBound, cpu <= kCpuBound ? "kept" : "OVER", wakes, kWakeBound,
              wakes <= kWakeBound ? "kept" : "OVER");
}

// Median and 90th percentile of one Modbus TCP read, in microseconds, asked
// every 20 ms (the controller idles between two reads); false when the
// server does not answer.
bool modbusLatency(int reads, double* median, double* p90) {
  int fd = -1;
  for (double end = nowS() + 30; fd < 0 && nowS() < end;) {
    fd = panelrun::ConnectTcp(502);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd < 0) return false;
  std::vector<double> us;
  for (int i = 0; i < reads; ++i) {
    uint8_t req[12] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 0, 0, 6, 1, 3, 0, 0, 0, 2};
    double t0 = nowS();
    if (send(fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) break;
    size_t got = 0;
    uint8_t ans[64];
    while (got < 13) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) break;
      ssize_t n = recv(fd, ans + got, sizeof ans - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < 13) break;
    us.push_back((nowS() - t0) * 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(fd);
  if (us.size() < static_cast<size_t>(reads)) return false;
  std::sort(us.begin(), us.end());
  *median = us[us.size() / 2];
  *p90 = us[us.size() * 9 / 10];
  return true;
}

// System calls of the control thread between two of its waits, from strace
// attached to the running process for the given time: the mean count a pass
// and the calls by name.
double syscallsPerPass(const char* row, pid_t panel, const std::string& root, double seconds) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    std::printf("%-44s strace is not installed\n", row);
    return -1;
  }
  std::string log = root + "/strace.txt";
  {
    Tracer tracer({"-qq", "-p", std::to_string(panel), "-o", log});
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  std::ifstream f(log);
  std::map<std::string, long> byName;
  long calls = 0, passes = 0;
  bool counting = false;
  for (std::string line; std::getline(f, line);) {
    std::string name = line.substr(0, line.find('('));
    if (name == "ppoll" || name == "poll" || name == "epoll_pwait2" || name == "epoll_pwait" || name == "epoll_wait" ||
        name == "clock_nanosleep" || name == "nanosleep") {
      if (counting) ++passes;
      counting = true;
      continue;
    }
    if (!counting || name.empty() || name[0] == '-' || name[0] == '+' || name[0] == '<' ||
        name.find(' ') != std::string::npos)
      continue;
    ++calls;
    ++byName[name];
  }
  unlink(log.c_str());
  if (passes == 0) {
    std::printf("%-44s no pass seen\n", row);
    return -1;
  }
  std::printf("%-44s %.2f a pass besides the wait, over %ld passes", row,
              static_cast<double>(calls) / static_cast<double>(passes), passes);
  const char* sep = " (";
  for (const auto& [name, n] : byName) {
    std::printf("%s%s %.2f", sep, name.c_str(), static_cast<double>(n) / static_cast<double>(passes));
    sep = ", ";
  }
  std::printf("%s\n", calls ? ")" : "");
  return static_cast<double>(calls) / static_cast<double>(passes);
}

// The scan counter of the benchmark's own rung (a 16-bit word), -1 when it
// cannot be read.
long scanCount() {
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> tool;
  if (!ConnectTool(&link, &tool)) return -1;
  auto v = tool->readRegister(1024 + 16 * kScanWord, 16);
  return v && v->size() == 2 ? long{(*v)[0]} | long{(*v)[1]} << 8 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::string panel = panelrun::Binary(argc, argv, 2, PANEL_BUILD_DIR);
  if (!OwnNetworkNamespace())
    std::printf("(no network namespace of our own: the controller's ports may meet other processes)\n");
  std::printf("controller %s, %.1f s a row, %ld cores\n", panel.c_str(), seconds, sysconf(_SC_NPROCESSORS_ONLN));

  char templ[] = "/tmp/panel-idle-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  std::string root = templ;
  pid_t pid = panelrun::Start(panel, root);
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> tool;
  if (!ConnectTool(&link, &tool)) {
    std::printf("the controller never answered the programming tool\n");
    panelrun::Stop(pid);
    return 1;
  }
  // Start-up ends, the web HMI server starts (after 100 passes).
  link.reset();
  tool.reset();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  double cpu, wakes;
  measure(pid, seconds, &cpu, &wakes);
  printIdle("idle, no application:", cpu, wakes);
  syscallsPerPass("system calls, idle, no application:", pid, root, seconds);

  bool loaded = ConnectTool(&link, &tool);
  if (loaded) {
    // The 10,000-token program with one more rung that counts the scans.
    std::string source = program10k();
    source.resize(source.size() - 3);
    source += "LDW R" + std::to_string(kScanWord) + "; LDI #1; ADD; STW R" + std::to_string(kScanWord) + "\nEND";
    LadderImage img = Ladder(source);
    loaded = tool->setMode(0) >= 0 && tool->commLock(1) == pclient::ACK &&
             tool->download(0, tables::LadderBody(img.tokens, img.features() | 1u)) == pclient::ACK &&
             tool->download(5, panelrun::IoConfig()) == pclient::ACK && tool->commLock(0) == pclient::ACK;
  }
  if (!loaded) {
    std::printf("the 10,000-token program could not be downloaded\n");
    panelrun::Stop(pid);
    return 1;
  }
  tool->setMode(0);
  link.reset();
  tool.reset();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  measure(pid, seconds, &cpu, &wakes);
  printIdle("idle, 10,000-token ladder program:", cpu, wakes);
  syscallsPerPass("system calls, idle, 10,000-token program:", pid, root, seconds);
  double median = 0, p90 = 0;

  long slice = 0;
  if (ConnectTool(&link, &tool)) {
    tool->setMode(2);
    auto v = tool->readRegister(3072 + 16 * (167 - 1), 16);
    if (v && v->size() == 2) slice = long{(*v)[0]} | long{(*v)[1]} << 8;
  }
  link.reset();
  tool.reset();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long scansBefore = scanCount();
  const double t0 = nowS();
  measure(pid, seconds, &cpu, &wakes);
  const long scansAfter = scanCount();
  const double t = nowS() - t0;
  std::printf("%-44s CPU %6.2f %% of a core (bound %.0f %%: %s)   %7.1f wake-ups/s\n",
              "run mode, 10,000-token ladder program:", cpu, kCpuBound, cpu <= kCpuBound ? "kept" : "OVER", wakes);
  if (scansBefore >= 0 && scansAfter >= 0 && slice > 0) {
    const long scans = (scansAfter - scansBefore + 65536) % 65536;
    const double periodMs = scans > 0 ? 1000.0 * t / static_cast<double>(scans) : 0;
    const bool kept = scans > 0 && periodMs >= 0.9 * static_cast<double>(slice) && periodMs <= 1.1 * static_cast<double>(slice);
    std::printf("%-44s %7.3f ms over %ld scans (slice %ld ms, within 10 %%: %s)\n", "scan period, run mode:",
                periodMs, scans, slice, kept ? "kept" : "OVER");
  } else {
    std::printf("scan period, run mode: the scan counter could not be read\n");
  }
  if (modbusLatency(200, &median, &p90))
    std::printf("%-44s median %7.0f us, 90th percentile %7.0f us\n", "one Modbus TCP read, run mode:", median, p90);
  else
    std::printf("one Modbus TCP read, run mode: no answer\n");
  const double calls = syscallsPerPass("system calls, run mode:", pid, root, seconds);
  if (calls >= 0)
    std::printf("%-44s %.2f a pass besides the wait (bound %.1f: %s)\n", "system calls, run mode, bound:", calls,
                kCallBound, calls <= kCallBound ? "kept" : "OVER");
  panelrun::Stop(pid);
  std::string rm = "rm -rf " + root;
  if (std::system(rm.c_str()) != 0) std::perror("rm");
  return 0;
}
