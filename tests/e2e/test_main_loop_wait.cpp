// The real controller's main loop between passes, on the real clock, with
// strace attached to its control thread as the witness: an idle pass asks the
// kernel nothing it could know without asking (serial input counts, the USB
// gadget's flag, the slice timer, the card's web folder), and input on a
// line the loop reads ends the wait, the pass that follows taking it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/loop_trace.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sock_wait.h"
#include "support/tool_host.h"

namespace {

// What the trace shows after line `from` about input on fd that nobody
// reads: the waits that ended with it, and the waits that ran to their bound
// after the last of them.
struct Unread {
  size_t woken = 0, quietAfter = 0;
};
Unread unreadInput(const std::vector<std::string>& t, size_t from, int fd) {
  Unread u;
  for (size_t i = from; i < t.size(); ++i) {
    if (!IsWait(t[i])) continue;
    if (ReportsInput(t[i], fd)) {
      ++u.woken;
      u.quietAfter = 0;
    } else if (TimedOut(t[i])) {
      ++u.quietAfter;
    }
  }
  return u;
}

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

  // The controller's descriptors of a serial port's line (what the device
  // path of the root leads to: the driver's, and the simulation relay's).
  std::vector<int> usbLine() const { return line("/dev/ttyGS0"); }
  std::vector<int> line(const std::string& device) const {
    std::vector<int> fds;
    char target[256] = {};
    if (::readlink(root_.host(device).c_str(), target, sizeof target - 1) <= 0) return fds;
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
    if (!TimedOut(t[i])) continue;
    size_t j = i + 1;
    bool seldom = false;
    for (; j < t.size() && !IsWait(t[j]); ++j) {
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
    const std::string read = "read(" + std::to_string(line) + ",";
    for (size_t i = 0; i < t.size() && !taken; ++i) {
      if (!ReportsInput(t[i], line)) continue;
      for (size_t j = i + 1; j < t.size() && !IsWait(t[j]); ++j)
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
        if (!IsWait(t[k])) continue;
        ++waits;
        EXPECT_NE(t[k].find("{tv_sec=0, tv_nsec=0}"), std::string::npos) << t[k];
      }
      ASSERT_LT(k, t.size()) << "the second answer was not written";
      EXPECT_GE(waits, 1u);
    }
  }
  EXPECT_TRUE(seen) << "no read took both requests at once";
}

// Datagrams to a port whose service reads nothing (EGD without exchanges,
// on the second interface) wake the loop once and are dropped: the waits run
// to their bound again instead of ending at once for ever.
TEST_F(MainLoopWaitE2E, DatagramsNobodyReadsAreDroppedAndTheLoopWaitsAgain) {
  // The port is bound on both interfaces once they are up.
  ASSERT_TRUE(PanelProcess::waitFor([] {
    int bound = 0;
    for (const sockwait::Sock& s : sockwait::Sockets()) bound += s.udp && s.local == 18246;
    return bound >= 2;
  }));
  ControlThreadTrace trace(panel_->pid(), root_.host("/sim/loop.strace"));
  ASSERT_TRUE(trace.waitsSeen(5));
  const size_t mark = trace.trace().size();
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(18246);
  to.sin_addr.s_addr = htonl(0x7F000002);
  const std::vector<uint8_t> datagram(32, 0x5A);
  for (int k = 0; k < 3; ++k)
    ASSERT_EQ(::sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 32);
  ::close(s);
  ASSERT_TRUE(trace.waitsSeen(mark + 200));
  trace.stop();
  std::vector<std::string> t = trace.trace();
  // The controller's socket the datagrams reached: the one a wait reported.
  // A datagram that came to the port just before ours (the socket is then
  // already out of the wait) was reported by a wait before the mark.
  int egd = -1;
  auto ready = [&](size_t i) {
    const std::vector<int> fds = ReadyForInput(t[i]);
    return fds.empty() ? -1 : fds.front();
  };
  for (size_t i = mark; i < t.size() && egd < 0; ++i) egd = ready(i);
  for (size_t i = mark; i-- > 0 && egd < 0;) {
    // Only a socket that left the wait set after it: input nobody read.
    const int fd = ready(i);
    if (fd >= 0 && LeavesTheWait(t, i, fd)) egd = fd;
  }
  ASSERT_GE(egd, 0) << "no wait ended with the datagrams";
  const Unread u = unreadInput(t, mark, egd);
  EXPECT_LE(u.woken, 6u) << "the datagrams kept ending the waits";
  EXPECT_GE(u.quietAfter, 20u) << "the waits did not run to their bound again";
}

// Bytes on a serial line whose owner does not read them (a late answer after
// a master's cycle) leave the line out of the wait until its owner reads
// again: the waits run to their bound.
TEST_F(MainLoopWaitE2E, UnreadBytesOnASerialLineDoNotKeepTheLoopAwake) {
  const std::vector<int> fds = line("/dev/ttySP3");
  ASSERT_FALSE(fds.empty()) << "the controller holds no descriptor of the line";
  ControlThreadTrace trace(panel_->pid(), root_.host("/sim/loop.strace"));
  ASSERT_TRUE(trace.waitsSeen(5));
  const size_t mark = trace.trace().size();
  int peer = ::open(root_.host("/sim/ttySP3").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(peer, 0);
  const std::vector<uint8_t> late(180, 0x11);
  ASSERT_EQ(::write(peer, late.data(), late.size()), 180);
  ASSERT_TRUE(trace.waitsSeen(mark + 200));
  trace.stop();
  ::close(peer);
  std::vector<std::string> t = trace.trace();
  size_t woken = 0;
  bool quietAgain = false;
  for (int fd : fds) {
    const Unread u = unreadInput(t, mark, fd);
    woken += u.woken;
    quietAgain = quietAgain || (u.woken > 0 && u.quietAfter >= 20);
  }
  ASSERT_GT(woken, 0u) << "no wait ended with the bytes";
  EXPECT_LE(woken, 4u) << "the unread bytes kept ending the waits";
  EXPECT_TRUE(quietAgain) << "the waits did not run to their bound again";
}

}  // namespace
