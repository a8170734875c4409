// Fixture of the Ethernet tests: a network namespace of the test process's
// own (loopback only), the Ethernet side reset, the command server ready.
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "../core/cmd_fixture.h"
#include "core/run/main_loop.h"
#include "net/dorix.h"
#include "net/dpr.h"
#include "net/emodbus.h"
#include "net/enet.h"
#include "net/nx_api.h"
#include "platform/net_sim.h"
#include "support/netns.h"
#include "support/sock_wait.h"

class NetTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ResetProtocolState(root_);
    Cmd_Init();
  }
  // One main-loop share of the Ethernet side and the command server.
  void pass(int n = 1) {
    for (int i = 0; i < n; ++i) {
      EnetMain(0);
      Cmd_Check();
    }
  }
  // Runs step() until done() holds after one; false only for a hung server.
  // No small count of steps will do: on a busy machine the kernel's loopback
  // work (a connect, a segment) can lag many passes behind.
  static bool StepUntil(const std::function<void()>& step, const std::function<bool()>& done) {
    for (int k = 0; k < sockwait::kBoundLooks; ++k) {
      step();
      if (done()) return true;
      std::this_thread::yield();
    }
    return false;
  }
};

// The master script's pipe, taken by the test for its life: the script
// counts as present and every byte the controller writes to it can be read.
class MasterPipe {
 public:
  MasterPipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK) != 0) return;
    read_ = fds[0];
    savedPresent_ = MasterFilePresent;
    savedPipe_ = MasterScriptPipefd[1];
    MasterFilePresent = 0;
    MasterScriptPipefd[1] = fds[1];
  }
  ~MasterPipe() {
    if (read_ < 0) return;
    ::close(read_);
    ::close(MasterScriptPipefd[1]);
    MasterFilePresent = savedPresent_;
    MasterScriptPipefd[1] = savedPipe_;
  }
  MasterPipe(const MasterPipe&) = delete;
  MasterPipe& operator=(const MasterPipe&) = delete;
  // Every byte the script received since the last call.
  std::string take() {
    std::string s;
    char b[512];
    ssize_t n;
    while (read_ >= 0 && (n = ::read(read_, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
    return s;
  }
  // The script's end of the pipe, to wait on.
  int fd() const { return read_; }

 private:
  int read_ = -1, savedPresent_ = -1, savedPipe_ = -1;
};
