// strace attached to a running process, in a process group of its own: on
// stop it is asked to detach (SIGINT, which also makes it write what it
// sums up), waited for, and then its whole group is killed, so that no
// strace process outlives the run. One left behind holds the
// output pipe of whoever ran the program (ctest waits on it for ever) and
// stays attached to nothing in pause(); that was seen under heavy load.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

class Tracer {
 public:
  // strace with the given arguments (without "strace" itself); its standard
  // error thrown away when quiet.
  explicit Tracer(const std::vector<std::string>& args, bool quiet = false) {
    std::vector<std::string> all = {"strace"};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (quiet && !std::freopen("/dev/null", "w", stderr)) ::_exit(126);
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("strace", argv.data());
      ::_exit(127);
    }
    // Both sides set the group, so that a stop right after the start finds it.
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Tracer() { stop(); }
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  bool started() const { return pid_ > 0; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGINT);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Whatever it left of its group.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};
