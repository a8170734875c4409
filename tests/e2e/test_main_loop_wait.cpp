// The real controller's main loop between passes, on the real clock, with
// strace attached to its control thread as the witness: an idle pass asks the
// kernel nothing it could know without asking (serial input counts, the USB
// gadget's flag, the slice timer, the card's web folder), and input on a
// line the loop reads ends the wait, the pass that follows taking it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tool_host.h"

namespace {

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

bool isWait(const std::string& line) { return line.rfind("ppoll(", 0) == 0; }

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
      for (const std::string& l : lines(log_)) waits += isWait(l);
      return waits >= n;
    });
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::vector<std::string> trace() const { return lines(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

class MainLoopWaitE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    // The controller runs on the manual clock, which the driver moves 1 ms a
    // real millisecond until a test stops it.
    PanelProcess::Options options;
    options.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, options);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  }

  // The controller's descriptors of the USB port's line (what /dev/ttyGS0 of
  // the root leads to: the driver's, and the simulation relay's).
  std::vector<int> usbLine() const {
    std::vector<int> fds;
    char target[256] = {};
    if (::readlink(root_.host("/dev/ttyGS0").c_str(), target, sizeof target - 1) <= 0) return fds;
    const std::string dir = "/proc/" + std::to_string(panel_->pid()) + "/fd/";
    for (int fd = 0; fd < 1024; ++fd) {
      char seen[256] = {};
      if (::readlink((dir + std::to_string(fd)).c_str(), seen, sizeof seen - 1) > 0 &&
          std::string(seen) == target)
        fds.push_back(fd);
    }
    return fds;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
};

TEST_F(MainLoopWaitE2E, AnIdlePassAsksTheKernelNothingItKnows) {
  // With the clock standing no timer falls due and no refresh is owed: every
  // wait runs to its bound, and a pass after it has nothing to ask.
  clock_->halt();
  ControlThreadTrace trace(panel_->pid(), root_.host("/sim/loop.strace"));
  ASSERT_TRUE(trace.waitsSeen(60));
  trace.stop();
  std::vector<std::string> t = trace.trace();
  // The passes after waits that ran to their bound (nothing arrived: the trace
  // shows the cause, no time is measured). Never in such a pass, as system
  // calls seen in the trace: a serial line's input count, the slice timer, a
  // pause.
  // Files whose change the loop learns of by events are looked at in few of
  // them (their refresh follows the clock, which stands).
  static const std::regex kNever("FIONREAD|setitimer|nanosleep");
  static const std::regex kSeldom("gadget/suspended|getdents|/mnt/USB0");
  int idlePasses = 0, seldomPasses = 0;
  std::vector<std::string> never;
  for (size_t i = 0; i < t.size(); ++i) {
    if (!isWait(t[i]) || t[i].find("= 0 (Timeout)") == std::string::npos) continue;
    size_t j = i + 1;
    bool seldom = false;
    for (; j < t.size() && !isWait(t[j]); ++j) {
      if (std::regex_search(t[j], kNever)) never.push_back(t[j]);
      seldom |= std::regex_search(t[j], kSeldom);
    }
    if (j == t.size()) break;
    ++idlePasses;
    seldomPasses += seldom;
  }
  EXPECT_GE(idlePasses, 20) << "an idle controller waits between passes";
  EXPECT_TRUE(never.empty()) << never.size() << " calls, the first: " << never.front();
  EXPECT_LE(seldomPasses * 5, idlePasses) << seldomPasses << " of " << idlePasses
                                          << " idle passes looked at the USB flag or the card";
}

TEST_F(MainLoopWaitE2E, InputOnALineTheLoopReadsEndsTheWait) {
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttyGS0"), &link, &host), "");
  ControlThreadTrace trace(panel_->pid(), root_.host("/sim/loop.strace"));
  ASSERT_TRUE(trace.waitsSeen(5));
  // The programming protocol over the USB port, while the loop sleeps.
  ASSERT_GE(host->getMode(), 0) << host->lastError();
  ASSERT_TRUE(trace.waitsSeen(10));
  trace.stop();
  std::vector<std::string> t = trace.trace();
  // A wait that ended with input on the USB port's line, and the pass right
  // after it reading the line.
  const std::vector<int> usbFds = usbLine();
  ASSERT_FALSE(usbFds.empty()) << "the controller holds no descriptor of the USB port's line";
  bool taken = false;
  for (int line : usbFds) {
    const std::regex woken("^ppoll\\(.*\\) = [1-9]\\d* \\(.*\\{fd=" + std::to_string(line) + ", revents=POLLIN");
    const std::string read = "read(" + std::to_string(line) + ",";
    for (size_t i = 0; i < t.size() && !taken; ++i) {
      if (!std::regex_search(t[i], woken)) continue;
      for (size_t j = i + 1; j < t.size() && !isWait(t[j]); ++j)
        if (t[j].rfind(read, 0) == 0) taken = true;
    }
  }
  EXPECT_TRUE(taken) << "no wait ended with input that its pass read";
}

// Two requests written at once: the pass that takes them answers the first,
// and the bytes of the second, already off the line, let no wait pass before
// the pass that answers it.
TEST_F(MainLoopWaitE2E, RequestsTakenOffTheLineTogetherAreAnsweredWithoutAWait) {
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttyGS0"), &link, &host), "");
  ControlThreadTrace trace(panel_->pid(), root_.host("/sim/loop.strace"));
  ASSERT_TRUE(trace.waitsSeen(5));
  const std::vector<uint8_t> one = pclient::Frame(9, {}, 0);
  std::vector<uint8_t> two = one;
  two.insert(two.end(), one.begin(), one.end());
  ASSERT_TRUE(link->send(two));
  for (int k = 0; k < 2; ++k) ASSERT_EQ(host->readAnswer().kind, pclient::Answer::Packet) << host->lastError();
  ASSERT_TRUE(trace.waitsSeen(10));
  trace.stop();
  std::vector<std::string> t = trace.trace();
  const std::vector<int> usbFds = usbLine();
  ASSERT_FALSE(usbFds.empty()) << "the controller holds no descriptor of the USB port's line";
  bool seen = false;
  for (int line : usbFds) {
    const std::string both = "read(" + std::to_string(line) + ",";
    const std::string answer = "write(" + std::to_string(line) + ",";
    const std::string count = " = " + std::to_string(two.size());
    for (size_t i = 0; i < t.size() && !seen; ++i) {
      if (t[i].rfind(both, 0) != 0 || t[i].find(count) == std::string::npos) continue;
      seen = true;
      // The first answer, then only waits without a limit until the second.
      size_t j = i + 1;
      while (j < t.size() && t[j].rfind(answer, 0) != 0) ++j;
      ASSERT_LT(j, t.size()) << "the first answer was not written";
      size_t k = j + 1, waits = 0;
      for (; k < t.size() && t[k].rfind(answer, 0) != 0; ++k) {
        if (!isWait(t[k])) continue;
        ++waits;
        EXPECT_NE(t[k].find("{tv_sec=0, tv_nsec=0}"), std::string::npos) << t[k];
      }
      ASSERT_LT(k, t.size()) << "the second answer was not written";
      EXPECT_GE(waits, 1u);
    }
  }
  EXPECT_TRUE(seen) << "no read took both requests at once";
}

}  // namespace
