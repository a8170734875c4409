// The far side of a test's veth pairs: a second network namespace (a child
// that unshares and waits until it is killed), commands run there, sockets
// made there, and the pairs themselves, deleted when the test ends.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/run_cmd.h"

class FarEnd {
 public:
  FarEnd() {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char ok = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
      ssize_t w = ::write(p[1], &ok, 1);
      (void)w;
      for (;;) ::pause();
    }
    char ok = 0;
    if (::read(p[0], &ok, 1) != 1 || !ok) pid_ = -1;
    ::close(p[0]);
    ::close(p[1]);
  }
  ~FarEnd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  pid_t pid() const { return pid_; }
  // Runs a command inside the far namespace.
  int run(std::vector<std::string> argv, std::string* out) const {
    argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(pid_), "-n"});
    return RunCommand(argv, out);
  }
  // Runs fn with the calling thread in the far namespace: the sockets fn
  // makes belong to it and stay there. False when the switch failed.
  bool inside(const std::function<void()>& fn) const {
    int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int far = ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = self >= 0 && far >= 0 && ::setns(far, CLONE_NEWNET) == 0;
    if (ok) {
      fn();
      if (::setns(self, CLONE_NEWNET) != 0) ::abort();  // the test would go on in the wrong namespace
    }
    if (self >= 0) ::close(self);
    if (far >= 0) ::close(far);
    return ok;
  }

 private:
  pid_t pid_ = -1;
};

// Deletes the test's veth pairs when it ends (a pair goes with either end;
// the far namespace's own end would otherwise go only when the kernel gets
// round to it) and any left over when it starts.
struct VethPairs {
  std::vector<std::string> names;
  explicit VethPairs(std::vector<std::string> n) : names(std::move(n)) { clear(); }
  ~VethPairs() { clear(); }
  void clear() {
    std::string out;
    for (const std::string& n : names)
      if (if_nametoindex(n.c_str()) != 0) RunCommand({"ip", "link", "del", n}, &out);
  }
};
