// The main loop's wait in-process: what it covers, what a module learns from
// it, and the change watches it serves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/plat_wait.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

class LoopWait : public ::testing::Test {
 protected:
  void SetUp() override {
    PLAT_LoopReset();
    ASSERT_EQ(::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC), 0);
  }
  void TearDown() override {
    PLAT_LoopReset();
    for (int fd : pipe_)
      if (fd >= 0) ::close(fd);
  }
  // A wait that ends at once when something is ready, else after 1 ms.
  static void waitBriefly() { PLAT_MainLoopWait(1000); }

  int pipe_[2] = {-1, -1};
};

TEST_F(LoopWait, AQuietDescriptorIsSkippedUntilANestedPassAndInputWakesTheWait) {
  const int rd = pipe_[0];
  PLAT_LoopWatch(rd);
  // Not covered by a wait yet: asked about.
  EXPECT_TRUE(PLAT_LoopMayRead(rd));

  waitBriefly();
  EXPECT_FALSE(PLAT_LoopMayRead(rd)) << "the wait found it quiet";
  EXPECT_FALSE(PLAT_LoopMayRead(rd)) << "for the whole pass";
  PLAT_LoopNestedPass();
  EXPECT_TRUE(PLAT_LoopMayRead(rd)) << "code that waits in nested passes asks";
  waitBriefly();
  EXPECT_FALSE(PLAT_LoopMayRead(rd));

  const uint64_t woken = PLAT_LoopWokenByInput();
  ASSERT_EQ(::write(pipe_[1], "x", 1), 1);
  PLAT_MainLoopWait(30000000);  // returns on the input, not on the bound
  EXPECT_EQ(PLAT_LoopWokenByInput(), woken + 1);
  EXPECT_TRUE(PLAT_LoopMayRead(rd));

  // Unwatched, or never watched: always asked about.
  PLAT_LoopUnwatch(rd);
  waitBriefly();
  EXPECT_TRUE(PLAT_LoopMayRead(rd));
  EXPECT_TRUE(PLAT_LoopMayRead(pipe_[1]));
}

int g_reported = -1;
void reportPipe() { PLAT_LoopReport(g_reported, POLLIN); }

TEST_F(LoopWait, ReportersAddTheirDescriptorsToEachWait) {
  g_reported = pipe_[0];
  ASSERT_TRUE(PLAT_LoopAddReporter(reportPipe));
  waitBriefly();
  EXPECT_FALSE(PLAT_LoopMayRead(pipe_[0]));
  EXPECT_TRUE(PLAT_LoopMayRead(pipe_[1])) << "not reported";
  const uint64_t woken = PLAT_LoopWokenByInput();
  ASSERT_EQ(::write(pipe_[1], "x", 1), 1);
  PLAT_MainLoopWait(30000000);
  EXPECT_EQ(PLAT_LoopWokenByInput(), woken + 1);
  EXPECT_TRUE(PLAT_LoopMayRead(pipe_[0]));
  // Outside a wait a report adds nothing.
  PLAT_LoopReport(pipe_[1], POLLIN);
}

// A descriptor closed without a word and whose number comes back for another
// file: watched anew, or said to be new (PLAT_LoopUnwatch, as a socket's
// opener does), its input ends the wait.
TEST_F(LoopWait, ANumberThatComesBackForAnotherFileIsWaitedOn) {
  const int rd = pipe_[0];
  auto reopen = [&] {
    int other[2];
    ASSERT_EQ(::pipe2(other, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(::dup3(other[0], rd, O_CLOEXEC), rd);  // the old file goes
    ::close(other[0]);
    ::close(pipe_[1]);
    pipe_[1] = other[1];
  };
  auto inputWakes = [&](const char* how) {
    const uint64_t woken = PLAT_LoopWokenByInput();
    ASSERT_EQ(::write(pipe_[1], "x", 1), 1);
    PLAT_MainLoopWait(30000000);
    EXPECT_EQ(PLAT_LoopWokenByInput(), woken + 1) << how;
    char b;
    EXPECT_EQ(::read(rd, &b, 1), 1);
  };

  PLAT_LoopWatch(rd);
  waitBriefly();
  reopen();
  PLAT_LoopWatch(rd);
  inputWakes("watched anew");
  PLAT_LoopUnwatch(rd);

  g_reported = rd;
  ASSERT_TRUE(PLAT_LoopAddReporter(reportPipe));
  waitBriefly();
  reopen();
  PLAT_LoopUnwatch(rd);
  inputWakes("reported, said to be new");
}

// What the last wait found on a descriptor, and whether its owner read it
// since: known until a nested pass starts.
TEST_F(LoopWait, WhatTheWaitFoundIsKnownUntilANestedPass) {
  const int rd = pipe_[0];
  PLAT_LoopWatch(rd);
  PLAT_LoopOwnerReads(rd, false);
  bool took = false;
  EXPECT_EQ(PLAT_LoopFound(rd, &took), -1) << "no wait yet";
  waitBriefly();
  EXPECT_EQ(PLAT_LoopFound(rd, &took), 0);
  ASSERT_EQ(::write(pipe_[1], "x", 1), 1);
  PLAT_MainLoopWait(30000000);
  EXPECT_EQ(PLAT_LoopFound(rd, &took), POLLIN);
  EXPECT_FALSE(took);
  PLAT_LoopTaken(rd);
  char b;
  ASSERT_EQ(::read(rd, &b, 1), 1);
  EXPECT_EQ(PLAT_LoopFound(rd, &took), POLLIN);
  EXPECT_TRUE(took);
  EXPECT_EQ(PLAT_LoopFound(pipe_[1], &took), -1) << "not in the wait";
  PLAT_LoopNestedPass();
  EXPECT_EQ(PLAT_LoopFound(rd, &took), -1);
}

// Input an owner leaves unread ends one wait, not every wait: the line stays
// out of the waits (still asked about by its owner) until the owner reads it;
// a datagram socket left unread for a second is emptied and waited on again.
TEST_F(LoopWait, InputItsOwnerLeavesUnreadEndsOneWaitOnly) {
  PLAT_ClockUseManual(1000000000);
  struct Real {
    ~Real() { PLAT_ClockUseReal(); }
  } real;
  const int line = pipe_[0];
  PLAT_LoopWatch(line);
  PLAT_LoopOwnerReads(line, false);
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &l), 0);
  PLAT_LoopWatch(udp);
  PLAT_LoopOwnerReads(udp, true);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closeUdp{udp};

  ASSERT_EQ(::write(pipe_[1], "late", 4), 4);
  ASSERT_EQ(::sendto(udp, "dg", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 2);
  uint64_t woken = PLAT_LoopWokenByInput();
  PLAT_MainLoopWait(30000000);
  EXPECT_EQ(PLAT_LoopWokenByInput(), woken + 1) << "the input ends the wait once";
  for (int k = 0; k < 3; ++k) {
    woken = PLAT_LoopWokenByInput();
    waitBriefly();
    EXPECT_EQ(PLAT_LoopWokenByInput(), woken) << "unread input ended wait " << k;
    EXPECT_TRUE(PLAT_LoopMayRead(line)) << "its owner still looks";
    EXPECT_TRUE(PLAT_LoopMayRead(udp));
  }

  // The owner reads the line: it is waited on again, and what is left ends
  // the next wait.
  char b[2];
  PLAT_LoopTaken(line);
  ASSERT_EQ(::read(line, b, 2), 2);
  woken = PLAT_LoopWokenByInput();
  PLAT_MainLoopWait(30000000);
  EXPECT_EQ(PLAT_LoopWokenByInput(), woken + 1);
  PLAT_LoopTaken(line);
  ASSERT_EQ(::read(line, b, 2), 2);

  // The datagram nobody asked for stays until a second has passed, then is
  // dropped and the socket is waited on again.
  const uint64_t drained = PLAT_LoopDrained();
  PLAT_ClockAdvanceNs(999000000);
  waitBriefly();
  EXPECT_EQ(PLAT_LoopDrained(), drained) << "dropped before its second";
  PLAT_ClockAdvanceNs(1000000);
  waitBriefly();
  EXPECT_EQ(PLAT_LoopDrained(), drained + 1);
  EXPECT_LT(::recv(udp, b, sizeof b, MSG_DONTWAIT), 0) << "nothing left";
  woken = PLAT_LoopWokenByInput();
  ASSERT_EQ(::sendto(udp, "dg", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 2);
  PLAT_MainLoopWait(30000000);
  EXPECT_EQ(PLAT_LoopWokenByInput(), woken + 1) << "waited on again";
  PLAT_LoopTaken(udp);
  EXPECT_EQ(::recv(udp, b, sizeof b, MSG_DONTWAIT), 2) << "an owner that reads loses nothing";
}

TEST_F(LoopWait, AHungUpDescriptorDoesNotEndEveryWait) {
  PLAT_LoopWatch(pipe_[0]);
  ::close(pipe_[1]);
  pipe_[1] = -1;
  const uint64_t woken = PLAT_LoopWokenByInput();
  waitBriefly();  // the hang-up ends this one
  EXPECT_EQ(PLAT_LoopWokenByInput(), woken + 1);
  for (int i = 0; i < 4; ++i) waitBriefly();
  EXPECT_EQ(PLAT_LoopWokenByInput(), woken + 1) << "the hung-up end is held out of the next waits";
  EXPECT_TRUE(PLAT_LoopMayRead(pipe_[0])) << "and is asked about meanwhile";
}

TEST_F(LoopWait, AWakeEndsTheWaitAndDeadlinesShortenTheNext) {
  PLAT_ClockUseReal();
  waitBriefly();
  const uint64_t timedOut = PLAT_LoopTimedOut(), woken = PLAT_LoopWokenByInput();
  std::thread waker([] { PLAT_LoopWake(); });
  PLAT_MainLoopWait(30000000);
  waker.join();
  EXPECT_EQ(PLAT_LoopTimedOut(), timedOut) << "the wake ended it";
  EXPECT_EQ(PLAT_LoopWokenByInput(), woken) << "a wake is not input";

  // The shortest deadline of the pass counts, once.
  PLAT_LoopDeadlineUs(5000);
  PLAT_LoopDeadlineUs(300);
  PLAT_LoopDeadlineUs(9000);
  PLAT_MainLoopWait(20000);
  EXPECT_EQ(PLAT_LoopLastLimitUs(), 300u);
  PLAT_MainLoopWait(700);
  EXPECT_EQ(PLAT_LoopLastLimitUs(), 700u);
  // With the manual clock the real wait stays short, whatever the bound.
  PLAT_ClockUseManual(1000000000ull);
  PLAT_MainLoopWait(20000);
  EXPECT_EQ(PLAT_LoopLastLimitUs(), 200u);
  PLAT_ClockUseReal();
}

TEST_F(LoopWait, ChangeWatchesReportWhatTheFolderEventsSay) {
  DevRoot root;
  const int flag = PLAT_ChangeWatch("/mnt/USB0/flag.txt", 60000);
  const int other = PLAT_ChangeWatch("/mnt/USB0/other.txt", 60000);
  ASSERT_GE(flag, 0);
  ASSERT_GE(other, 0);
  // Without a main-loop wait every look is a change.
  EXPECT_TRUE(PLAT_ChangeSeen(flag));
  EXPECT_TRUE(PLAT_ChangeSeen(flag));
  EXPECT_TRUE(PLAT_ChangeSeen(other));

  waitBriefly();
  EXPECT_FALSE(PLAT_ChangeSeen(flag));
  EXPECT_FALSE(PLAT_ChangeSeen(other));

  for (const char* text : {"1", "0"}) {
    std::ofstream(root.host("/mnt/USB0/FLAG.TXT")) << text;  // the card's names ignore case
    PLAT_MainLoopWait(30000000);  // the event ends the wait
    EXPECT_TRUE(PLAT_ChangeSeen(flag)) << text;
    EXPECT_FALSE(PLAT_ChangeSeen(flag)) << text;
    EXPECT_FALSE(PLAT_ChangeSeen(other)) << "another name of the folder did not change";
  }
  ::unlink(root.host("/mnt/USB0/FLAG.TXT").c_str());
  PLAT_MainLoopWait(30000000);
  EXPECT_TRUE(PLAT_ChangeSeen(flag)) << "removal";
  PLAT_ChangeUnwatch(flag);
  PLAT_ChangeUnwatch(other);
  EXPECT_TRUE(PLAT_ChangeSeen(flag)) << "a handle given back reports a change every time";
}

TEST_F(LoopWait, APathWithoutEventsIsLookedAtEveryRefresh) {
  DevRoot root;
  PLAT_ClockUseManual(1000000000ull);
  // The folder is missing: no events until it exists.
  const int h = PLAT_ChangeWatch("/mnt/none/flag", 100);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(PLAT_ChangeSeen(h));
  waitBriefly();
  EXPECT_FALSE(PLAT_ChangeSeen(h));
  PLAT_ClockAdvanceNs(99000000);
  EXPECT_FALSE(PLAT_ChangeSeen(h));
  PLAT_ClockAdvanceNs(1000000);
  EXPECT_TRUE(PLAT_ChangeSeen(h));
  PLAT_ClockUseReal();
}

}  // namespace
