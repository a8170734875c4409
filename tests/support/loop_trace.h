// strace attached to the control thread of a running `panel` (its first
// thread), and reading the trace: the witness of what the main loop asks the
// kernel between its waits.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/panel_process.h"
#include "support/tracer.h"

// The trace's finished lines. strace writes a call's name and arguments when
// the call starts and the rest when it returns: a last line without its end is
// a call still running (the wait in progress), not yet a line of the trace.
inline std::vector<std::string> TraceLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l) && !f.eof();) out.push_back(l);
  return out;
}

// The loop's wait: a ppoll over its set, or an epoll wait on the descriptor
// that holds the set (whose ready entries carry their descriptor number).
inline bool IsPollWait(const std::string& line) { return line.rfind("ppoll(", 0) == 0; }
inline bool IsWait(const std::string& line) {
  return IsPollWait(line) || line.rfind("epoll_pwait2(", 0) == 0 || line.rfind("epoll_pwait(", 0) == 0 ||
         line.rfind("epoll_wait(", 0) == 0;
}

// Whether a wait ran to its bound with nothing ready.
inline bool TimedOut(const std::string& wait) {
  if (!IsWait(wait)) return false;
  if (IsPollWait(wait)) return wait.find("= 0 (Timeout)") != std::string::npos;
  const size_t result = wait.rfind(") = ");
  return result != std::string::npos && wait.compare(result, std::string::npos, ") = 0") == 0;
}

// The descriptors a wait of the trace found readable.
inline std::vector<int> ReadyForInput(const std::string& wait) {
  std::vector<int> fds;
  if (!IsWait(wait)) return fds;
  if (IsPollWait(wait)) {
    // ppoll([...], n, limit, NULL, 8) = 2 ([{fd=5, revents=POLLIN}, ...])
    const size_t result = wait.rfind(") = ");
    for (size_t at = result == std::string::npos ? wait.size() : wait.find("{fd=", result); at != std::string::npos;
         at = wait.find("{fd=", at + 1)) {
      const size_t events = wait.find("revents=", at);
      if (events != std::string::npos && wait.compare(events + 8, 6, "POLLIN") == 0)
        fds.push_back(std::atoi(wait.c_str() + at + 4));
    }
    return fds;
  }
  // epoll_pwait2(5, [{events=EPOLLIN, data={u32=7, u64=7}}, ...], 34, limit, NULL, 8) = 1
  for (size_t at = wait.find("{events="); at != std::string::npos; at = wait.find("{events=", at + 1)) {
    const size_t data = wait.find("data={u32=", at);
    if (data == std::string::npos) break;
    if (wait.substr(at, data - at).find("EPOLLIN") != std::string::npos) fds.push_back(std::atoi(wait.c_str() + data + 10));
  }
  return fds;
}

// Whether a wait of the trace ended with input on fd.
inline bool ReportsInput(const std::string& wait, int fd) {
  for (int ready : ReadyForInput(wait))
    if (ready == fd) return true;
  return false;
}

// strace on the controller's control thread (the process's first thread),
// writing to <root>/sim/loop.strace until stopped.
class ControlThreadTrace {
 public:
  ControlThreadTrace(pid_t panel, std::string log)
      : log_(std::move(log)), tracer_({"-qq", "-p", std::to_string(panel), "-o", log_}) {}
  // Waits until the trace holds n waits.
  bool waitsSeen(size_t n) {
    return PanelProcess::waitFor([&] {
      size_t waits = 0;
      for (const std::string& l : TraceLines(log_)) waits += IsWait(l);
      return waits >= n;
    });
  }
  void stop() { tracer_.stop(); }
  std::vector<std::string> trace() const { return TraceLines(log_); }

 private:
  std::string log_;
  Tracer tracer_;
};

// The wake descriptor of the loop (PLAT_LoopWake): the eventfd that the
// loop's epoll descriptor holds; -1 when there is none.
inline int WakeDescriptor(pid_t panel) {
  const std::string proc = "/proc/" + std::to_string(panel);
  auto target = [&](int fd) {
    char seen[64] = {};
    return ::readlink((proc + "/fd/" + std::to_string(fd)).c_str(), seen, sizeof seen - 1) > 0 ? std::string(seen)
                                                                                               : std::string();
  };
  for (int fd = 0; fd < 1024; ++fd) {
    if (target(fd) != "anon_inode:[eventpoll]") continue;
    std::ifstream info(proc + "/fdinfo/" + std::to_string(fd));
    for (std::string l; std::getline(info, l);) {
      int held = -1;
      if (std::sscanf(l.c_str(), "tfd: %d", &held) == 1 && target(held) == "anon_inode:[eventfd]") return held;
    }
  }
  return -1;
}
