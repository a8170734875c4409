// strace attached to the control thread of a running `panel` (its first
// thread), and reading the trace: the witness of what the main loop asks the
// kernel between its waits.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/panel_process.h"

// The trace's finished lines. strace writes a call's name and arguments when
// the call starts and the rest when it returns: a last line without its end is
// a call still running (the wait in progress), not yet a line of the trace.
inline std::vector<std::string> TraceLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l) && !f.eof();) out.push_back(l);
  return out;
}

inline bool IsWait(const std::string& line) { return line.rfind("ppoll(", 0) == 0; }

// Whether a wait of the trace ended with input on fd.
inline bool ReportsInput(const std::string& wait, int fd) {
  size_t result = wait.rfind(") = ");
  return result != std::string::npos &&
         wait.find("{fd=" + std::to_string(fd) + ", revents=POLLIN", result) != std::string::npos;
}

// strace on the controller's control thread (the process's first thread),
// writing to <root>/sim/loop.strace until stopped.
class ControlThreadTrace {
 public:
  ControlThreadTrace(pid_t panel, std::string log) : log_(std::move(log)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string target = std::to_string(panel);
      ::execlp("strace", "strace", "-qq", "-p", target.c_str(), "-o", log_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ControlThreadTrace() { stop(); }
  // Waits until the trace holds n waits.
  bool waitsSeen(size_t n) {
    return PanelProcess::waitFor([&] {
      size_t waits = 0;
      for (const std::string& l : TraceLines(log_)) waits += IsWait(l);
      return waits >= n;
    });
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::vector<std::string> trace() const { return TraceLines(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// The descriptor a wait of the trace lists first: the wake descriptor
// (PLAT_LoopWake), -1 when the line is no wait.
inline int WakeDescriptor(const std::string& wait) {
  if (!IsWait(wait) || wait.compare(0, 11, "ppoll([{fd=") != 0) return -1;
  return std::atoi(wait.c_str() + 11);
}
