// The simulated serial lines of the real `panel` process are links to its
// pseudo-terminals, and live no longer than the process: once it has stopped,
// such a pseudo-terminal may be given to another program (a terminal of the
// same user), which no tool may then write into or reconfigure.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"

namespace {

std::string Tool(const std::string& name) { return std::string(PANEL_BINARY_DIR) + "/" + name; }

std::string LinkTarget(const std::string& path) {
  char target[256];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The lines' traces under dev/ and sim/: links to pseudo-terminals and the
// notes beside them.
std::vector<std::string> LineTraces(const DevRoot& root) {
  std::vector<std::string> found;
  for (const char* folder : {"/dev", "/sim"}) {
    DIR* d = ::opendir(root.host(folder).c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name, path = std::string(folder) + "/" + name;
      if (LinkTarget(root.host(path)).rfind("/dev/pts/", 0) == 0 ||
          (name.size() > 5 && name.compare(name.size() - 5, 5, ".line") == 0))
        found.push_back(path);
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end());
  return found;
}

class LineLinksE2E : public ::testing::Test {
 protected:
  // Starts the controller (its touch panel calibrated) and waits until it
  // has made its lines.
  void start() {
    E2E_Calibrate(root_);
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return LineTraces(root_).size() >= 10; })) << LineTraces(root_).size();
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
};

// Stopped by a signal, or reset from the fault screen: the links and notes
// are gone, and the process ended the way it would have without them.
TEST_F(LineLinksE2E, TheLinesGoWithTheProcessHoweverItEnds) {
  struct Case {
    const char* how;
    int signal;  // SIGSEGV: a fault, then No on the fault screen
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}, Case{"SIGHUP", SIGHUP},
                        Case{"fault screen", SIGSEGV}}) {
    ASSERT_NO_FATAL_FAILURE(start()) << c.how;
    if (c.signal == SIGSEGV) {
      ASSERT_EQ(syscall(SYS_tgkill, panel_->pid(), panel_->pid(), SIGSEGV), 0);
      ASSERT_TRUE(PanelProcess::waitFor([&] { return !root_.readText("/mnt/cfg/logfile").empty(); }));
      std::string out;
      ASSERT_TRUE(E2E_Tap(root_, 505, 195, &out)) << out;
      EXPECT_EQ(panel_->waitExit(kHungSeconds), 0) << panel_->output();
    } else {
      ASSERT_EQ(::kill(panel_->pid(), c.signal), 0);
      EXPECT_EQ(panel_->waitExit(kHungSeconds), -1) << c.how;
      EXPECT_EQ(panel_->endSignal(), c.signal) << c.how;
    }
    EXPECT_EQ(LineTraces(root_), std::vector<std::string>{}) << c.how;
  }
}

// A run that was killed could not take its lines away: the next start-up
// does, those of lines it makes again and of lines it does not make.
TEST_F(LineLinksE2E, StartUpTakesAwayTheLinesAKilledRunLeft) {
  ASSERT_NO_FATAL_FAILURE(start());
  panel_->stop();
  ASSERT_GE(LineTraces(root_).size(), 10u);
  // A line this run does not make: one an earlier build made, say.
  ASSERT_EQ(::rename(root_.host("/dev/ttySP4").c_str(), root_.host("/dev/ttySP1").c_str()), 0);
  ASSERT_EQ(::rename(root_.host("/sim/ttySP4").c_str(), root_.host("/sim/ttySP1").c_str()), 0);
  ASSERT_EQ(::rename(root_.host("/sim/ttySP4.line").c_str(), root_.host("/sim/ttySP1.line").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<std::string> traces = LineTraces(root_);
  for (const char* gone : {"/dev/ttySP1", "/sim/ttySP1", "/sim/ttySP1.line"})
    EXPECT_EQ(std::count(traces.begin(), traces.end(), gone), 0) << gone;
  // Every link left leads to a pseudo-terminal the running controller holds.
  std::vector<std::string> held;
  const std::string fds = "/proc/" + std::to_string(panel_->pid()) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) held.push_back(LinkTarget(fds + "/" + e->d_name));
  ::closedir(d);
  for (const std::string& t : traces) {
    const std::string target = LinkTarget(root_.host(t));
    if (!target.empty()) {
      EXPECT_NE(std::count(held.begin(), held.end(), target), 0) << t << " -> " << target;
    }
  }
}

// The other end of a killed run's USB port now leads to another program's
// terminal: the tools say that no controller runs, exit 1, and leave the
// terminal as it was (no byte written, its modes and rate unchanged).
TEST_F(LineLinksE2E, ToolsLeaveTheLineOfAStoppedControllerAlone) {
  ASSERT_NO_FATAL_FAILURE(start());
  panel_->stop();
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  before.c_lflag |= ICANON | ECHO;
  ::cfsetispeed(&before, B38400);
  ::cfsetospeed(&before, B38400);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &before), 0);
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  const std::string line = root_.host("/sim/ttyGS0");
  ASSERT_EQ(::unlink(line.c_str()), 0);
  ASSERT_EQ(::symlink(::ttyname(slave), line.c_str()), 0);

  char real[PATH_MAX];
  ASSERT_NE(::realpath(root_.path().c_str(), real), nullptr);
  const std::vector<std::vector<std::string>> commands = {
      {Tool("pclient"), line, "version"},
      {Tool("appbuild"), "download", std::string(PANEL_SOURCE_DIR) + "/examples/first/app.txt", line},
  };
  for (const auto& argv : commands) {
    std::string out;
    EXPECT_EQ(RunCommand(argv, &out), 1) << argv[0] << ": " << out;
    EXPECT_NE(out.find("no controller runs on " + std::string(real)), std::string::npos) << out;
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << argv[0];
    EXPECT_EQ(after.c_iflag, before.c_iflag) << argv[0];
    EXPECT_EQ(after.c_oflag, before.c_oflag) << argv[0];
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before)) << argv[0];
    pollfd p{master, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << argv[0] << " wrote into the terminal";
  }
  ::close(slave);
  ::close(master);
}

}  // namespace
