/*
 * Runs the `panel` binary as a child of the test and observes it from outside, through files under
 * <root>/sim, signals and /proc. Both constructors go through start(), which prepares clock file,
 * arguments and environment before it forks and executes. From then on pid_, status_ and reaped_
 * hold the child's state: running() and stop() reap it, and the exit queries read what they
 * stored. A register snapshot is a handshake of a SIGUSR1 and a changed sequence file. The clock
 * driver moves the shared clock file from a thread of its own.
 */
#include "support/panel_process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <sys/prctl.h>
#include <unistd.h>

#include "core/regs/plc_reg.h"
#include "support/devroot.h"

#ifndef PANEL_BINARY_DIR
#define PANEL_BINARY_DIR "."
#endif

extern "C" char** environ;

namespace {

// A file that cannot be opened reads as an empty string, so callers can poll for files the process
// has yet to write.
std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// True once the process catches the signal (its handler is installed).
bool catches(pid_t pid, int sig) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    // The mask is hexadecimal with signal n at bit n - 1: where SIGUSR1 is 10, a mask of 200 has
    // bit 9 set and means caught.
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (sig - 1)) & 1u;
  }
  return false;
}

}  // namespace

void DefaultEndingSignals() {
  // execve resets handled signals to their default but leaves ignored ones ignored, so the reset
  // has to be explicit.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
}

PanelProcess::PanelProcess(const DevRoot& root) : root_(root.path()) { start(Options{}); }

PanelProcess::PanelProcess(const DevRoot& root, const Options& options) : root_(root.path()) {
  start(options);
}

PanelProcess::~PanelProcess() { stop(); }

void PanelProcess::start(const Options& options) {
  std::string binary = std::string(PANEL_BINARY_DIR) + "/panel";
  std::string out = root_ + "/sim/panel.out";
  ::mkdir((root_ + "/sim").c_str(), 0755);
  if (options.manualClock) {
    // The clock file starts at 1 s so that the counter's first reading is not 0.
    int fd = ::open((root_ + "/sim/clock").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    uint64_t ns = 1000000000ull;
    // Eight bytes in host byte order, as advanceClock reads them back, written before the fork so
    // that the child finds them at its start.
    if (fd >= 0) {
      ssize_t w = ::write(fd, &ns, sizeof ns);
      (void)w;
      ::close(fd);
    }
  }
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // The environment is built before the fork: the child of a process that may
  // run threads only makes async-signal-safe calls before it executes.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string var = *e;
    // Inherited settings are dropped, so that a PANEL_ROOT in the test's own environment does not
    // compete with the one added below.
    if (var.rfind("PANEL_ROOT=", 0) != 0 && var.rfind("PANEL_MANUAL_CLOCK=", 0) != 0) env.push_back(var);
  }
  env.push_back("PANEL_ROOT=" + root_);
  if (options.manualClock) env.push_back("PANEL_MANUAL_CLOCK=1");
  for (const std::string& change : options.env) {
    std::string name = change.substr(0, change.find('='));
    // Matching with the "=" keeps names with a common start apart: "PANEL" does not remove
    // "PANEL_ROOT=...". Removing first also avoids two entries for one name.
    std::erase_if(env, [&](const std::string& v) { return v.rfind(name + "=", 0) == 0; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  // The pointers lead into the strings of argv and env, so neither vector may change between here
  // and the execve.
  std::vector<char*> args, envp;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The controller never outlives the test that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Both streams share one open file and thus one offset, so neither overwrites what the other
    // wrote.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    if (options.closedStdin) ::close(0);
    DefaultEndingSignals();
    // Taken out of the bounding set before the execve, the capability cannot come back when root
    // executes the program.
    if (options.noLowPorts) ::prctl(PR_CAPBSET_DROP, 10 /* CAP_NET_BIND_SERVICE */, 0, 0, 0);
    ::execve(binary.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
}

// Polls without blocking. An ended child can be waited for only once, so its status is kept here,
// and reaped_ stops later calls from using a pid the system may have given to another process.
bool PanelProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = status;
    return false;
  }
  return true;
}

void PanelProcess::stop() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status;
  // If the child had already ended by itself, this delivers that earlier status and not the kill.
  if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
  reaped_ = true;
}

int PanelProcess::waitExit(double seconds) {
  // The predicate does the reaping through running(). Afterwards -1 means either still running or
  // ended by a signal, which endSignal() tells apart; 127 is also what a failed execve leaves.
  waitFor([&] { return !running(); }, seconds);
  if (!reaped_) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int PanelProcess::endSignal() const { return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

std::vector<uint16_t> PanelProcess::registers(double seconds) {
  std::string seqPath = root_ + "/sim/plc_reg.seq";
  // Read before the first request, so that any later change of the file marks a newer snapshot.
  std::string before = readText(seqPath);
  std::vector<uint16_t> regs;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline && running()) {
    // The default action of SIGUSR1 ends a process, so none is sent before the handler is
    // installed.
    if (!catches(pid_, SIGUSR1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ::kill(pid_, SIGUSR1);
    // Without a change in half a second the loop sends the request again, until the deadline.
    if (waitFor([&] { return readText(seqPath) != before; }, 0.5)) {
      std::string bytes = readText(root_ + "/sim/plc_reg.bin");
      if (bytes.size() == PLC_REG_BYTES) {
        regs.resize(PLC_REG_WORDS);
        std::memcpy(regs.data(), bytes.data(), bytes.size());
      }
      break;
    }
  }
  if (regs.empty() && running()) {
    // Says how far the process got, so that a run that timed out on a loaded
    // machine tells a slow start from a hung loop.
    const std::string proc = "/proc/" + std::to_string(pid_);
    std::string state = readText(proc + "/stat");
    // The state letter follows the program name in parentheses, which may itself hold a ")":
    // searching from the end, "12 (a) b) S 1" gives "S".
    const size_t paren = state.rfind(')');
    state = paren == std::string::npos ? "?" : state.substr(paren + 2, 1);
    std::error_code ec;
    const std::string exe = std::filesystem::read_symlink(proc + "/exe", ec).string();
    std::fprintf(stderr,
                 "no register snapshot from process %d in %.0f s: state %s, waiting in %s, program %s, "
                 "snapshot request %s\n",
                 static_cast<int>(pid_), seconds, state.c_str(), readText(proc + "/wchan").c_str(),
                 exe.empty() ? "?" : exe.c_str(), catches(pid_, SIGUSR1) ? "caught" : "not yet caught");
  }
  return regs;
}

uint16_t PanelProcess::sysReg(int n, double seconds) {
  std::vector<uint16_t> regs = registers(seconds);
  // Register 1 is word 128 of the snapshot. The result 0 also stands for no snapshot at all.
  return regs.empty() ? 0 : regs[127 + n];
}

void PanelProcess::advanceClock(uint64_t ns) {
  if (ns == 0) return;
  // A clock driver's thread and the test's own steps read, add and write the
  // same file: one at a time, or a step read before the other's write is lost.
  static std::mutex stepping;
  std::lock_guard<std::mutex> hold(stepping);
  int fd = ::open((root_ + "/sim/clock").c_str(), O_RDWR);
  if (fd < 0) return;
  uint64_t now = 0;
  if (::pread(fd, &now, sizeof now, 0) == sizeof now) {
    now += ns;
    ssize_t w = ::pwrite(fd, &now, sizeof now, 0);
    (void)w;
  }
  ::close(fd);
}

std::string PanelProcess::output() const { return readText(root_ + "/sim/panel.out"); }

namespace {

// Id and name of each thread of process pid.
std::vector<std::pair<pid_t, std::string>> threadsOf(pid_t pid) {
  std::vector<std::pair<pid_t, std::string>> threads;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return threads;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A thread that ends between the listing and this read is listed with an empty name.
    std::string comm = readText(dir + "/" + e->d_name + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    threads.emplace_back(static_cast<pid_t>(std::atoi(e->d_name)), comm);
  }
  ::closedir(d);
  return threads;
}

}  // namespace

std::vector<std::string> PanelProcess::threadNames() const {
  std::vector<std::string> names;
  for (const auto& t : threadsOf(pid_)) names.push_back(t.second);
  return names;
}

pid_t PanelProcess::threadId(const std::string& name) const {
  for (const auto& t : threadsOf(pid_))
    if (t.second == name) return t.first;
  return -1;
}

bool PanelProcess::hasThread(pid_t tid) const {
  std::string path = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid);
  return ::access(path.c_str(), F_OK) == 0;
}

bool PanelProcess::waitFor(const std::function<bool()>& pred, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // Tested before the deadline, so the predicate runs at least once, even with 0 seconds.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The thread starts inside the initialiser list and uses p_, stop_ and nsPerMs_ at once; they are
// ready because the class declares them before t_.
PanelClockDriver::PanelClockDriver(PanelProcess& p, uint64_t nsPerMs) : p_(p), nsPerMs_(nsPerMs), t_([this] {
  while (!stop_) {
    p_.advanceClock(nsPerMs_.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}) {}

// May be called again, as the destructor does, since a joined thread is not joinable. It has to
// happen before the PanelProcess goes away.
void PanelClockDriver::halt() {
  stop_ = true;
  if (t_.joinable()) t_.join();
}
