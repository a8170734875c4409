// An outside program (curl, lftp, python3, socat) run while the test keeps
// the controller's passes going: started in the background, its output
// gathered, ended by its own id when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

extern "C" char** environ;

class BackgroundCommand {
 public:
  // stdinText, when given, is written to the program's standard input,
  // which is then closed.
  explicit BackgroundCommand(const std::vector<std::string>& argv, const std::string& stdinText = "") {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    if (!stdinText.empty()) (void)!::write(in[1], stdinText.data(), stdinText.size());
    ::close(in[1]);
    out_ = out[0];
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
  }
  ~BackgroundCommand() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  BackgroundCommand(const BackgroundCommand&) = delete;
  BackgroundCommand& operator=(const BackgroundCommand&) = delete;

  // True once the program has ended (its status in status()).
  bool finished() {
    collect();
    if (done_ || pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      done_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      collect();
    }
    return done_;
  }
  // Runs step (one share of the controller) until the program ends or
  // maxSteps were run; its exit status, or -2 when it did not end.
  int runWith(const std::function<void()>& step, int maxSteps = 200000) {
    for (int k = 0; k < maxSteps && !finished(); ++k) {
      step();
      PLAT_SleepHostNs(100000);
    }
    return finished() ? status_ : -2;
  }
  int status() const { return status_; }
  // Readable when the program writes or ends (for poll()).
  int outputFd() const { return out_; }
  const std::string& output() {
    collect();
    return output_;
  }

 private:
  void collect() {
    char buf[4096];
    ssize_t n;
    while (out_ >= 0 && (n = ::read(out_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<size_t>(n));
  }
  pid_t pid_ = -1;
  int out_ = -1;
  bool done_ = false;
  int status_ = -1;
  std::string output_;
};
