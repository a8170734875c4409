// ASCII over TCP in the real `panel`, in a network namespace of the test's
// own, against clients that misbehave, with the controller's clock held
// unless a case moves it. The program (END) never clears the status bit of
// a placed message; the test takes messages in its place. Whatever the
// client, the program or the clock does, the controller reads what arrives,
// sees a client leave and takes the next one; each message is placed once,
// whole and in order.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net_panel.h"
#include "support/devroot.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using pclient::ACK;
using Msg = std::vector<uint8_t>;

uint32_t R(int n) { return 0x8000 + 16u * static_cast<uint32_t>(n - 1); }
constexpr int kTx = 100, kRx = 2000, kTrigger = 10, kStatus = 11;
constexpr uint16_t kAscii = 2101;
constexpr uint16_t kReceived = 0x8000;

// ASCII over TCP on port 2101: transmit block at register 100, request
// register 10, receive block at 2000, status register 11.
std::vector<uint8_t> IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  r.rec({0x00800000u, 0, kAscii, R(kTx), R(kTrigger), R(kRx), R(kStatus)});
  return netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au));
}

Msg Text(const std::string& s) { return Msg(s.begin(), s.end()); }

using sockwait::Leave;
using sockwait::LeaveBy;
using sockwait::kLeaveNames;

class AsciiTcpPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_NO_FATAL_FAILURE(StartNetworkPanel(root_, IoConfig(), &panel_, &clock_, &link_, &tool_));
    clock_->halt();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return sockwait::Listening(kAscii); })) << panel_->output();
    ASSERT_NO_FATAL_FAILURE(setWord(kRx + 1, '\r'));
  }
  void TearDown() override {
    for (int fd : open_) ::close(fd);
  }
  int word(int n) {
    std::optional<Msg> v = tool_->readRegister(R(n), 16);
    return v ? (*v)[0] | (*v)[1] << 8 : -1;
  }
  void setWord(int n, uint16_t v) {
    ASSERT_EQ(tool_->writeRegister(R(n), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}), ACK);
  }
  // A client connection (closed at the end of the test).
  int client() {
    int fd = sockwait::ConnectLoopback(kAscii);
    EXPECT_GE(fd, 0) << "the port does not listen";
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  // Whether the controller has accepted the connection of `fd`.
  static bool taken(int fd) {
    std::optional<sockwait::Sock> e = sockwait::ServerEnd(fd, kAscii);
    return e && e->open;
  }
  // The message in the receive block: its bytes as text.
  std::string block() {
    const int n = word(kRx);
    if (n < 0) return "<no answer>";
    std::string s;
    for (int at = 0; at < n; at += 16) {
      const int bytes = n - at < 16 ? n - at : 16;
      std::optional<Msg> v = tool_->readRegister(R(kRx + 2 + at / 2), static_cast<uint8_t>(8 * ((bytes + 1) & ~1)));
      if (!v) return "<no answer>";
      s.append(v->begin(), v->begin() + bytes);
    }
    return s;
  }
  // Takes the placed message as a program would: waits for status bit
  // 0x8000, reads the block and clears the bit. "" when none comes.
  std::string take() {
    if (!PanelProcess::waitFor([&] { return word(kStatus) >= 0 && (word(kStatus) & kReceived); })) return "";
    std::string got = block();
    setWord(kStatus, static_cast<uint16_t>(word(kStatus) & ~kReceived));
    return got;
  }
  // Passes of the controller have run since the call: round trips on the
  // programming link, each answered from a later pass.
  void passes() {
    for (int k = 0; k < 3; ++k) ASSERT_GE(word(kStatus), 0);
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> tool_;
  std::vector<int> open_;
};

// A message is placed and the program does not take it; the clock stands
// still, so its one-second grace never ends. The client sends two more
// messages (the last without its terminator), a second client waits in the
// listen queue, and the first leaves (by close, reset or half-close) while
// the controller is stopped, so it finds the bytes and the hang-up at once.
// The controller still reads the first client's bytes, lets it go, takes
// the second and reads its message: once the program takes them, every
// message comes once and in order, the unended one as it stands.
TEST_F(AsciiTcpPeersE2E, ClientsAreReadAndLetGoWhileTheProgramHoldsAMessage) {
  int k = 0;
  for (Leave how : {Leave::Close, Leave::Reset, Leave::HalfClose}) {
    SCOPED_TRACE(kLeaveNames[static_cast<int>(how)]);
    const std::string tag = std::to_string(k++);
    int first = client();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return taken(first); })) << "the controller never took the client";
    ASSERT_TRUE(sockwait::SendAll(first, Text("ONE" + tag + "\r")));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return word(kStatus) >= 0 && (word(kStatus) & kReceived); }));
    EXPECT_EQ(block(), "ONE" + tag);

    int second = client();
    ASSERT_TRUE(sockwait::SendAll(second, Text("THREE" + tag + "\r")));
    ASSERT_NO_FATAL_FAILURE(passes());
    EXPECT_FALSE(taken(second)) << "a second client while the slot is taken";

    ASSERT_EQ(::kill(panel_->pid(), SIGSTOP), 0);
    const bool sent = sockwait::SendAll(first, Text("TWO" + tag + "\rPART" + tag));
    LeaveBy(first, how);
    if (how != Leave::HalfClose) open_.erase(open_.begin());
    ASSERT_EQ(::kill(panel_->pid(), SIGCONT), 0);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return taken(second); }))
        << "the first client was never let go: the controller did not read what it sent";
    EXPECT_TRUE(sockwait::ServerRead(second, kAscii)) << "the second client's message was never read";
    EXPECT_EQ(block(), "ONE" + tag) << "placed before the program took the one in the block";

    setWord(kStatus, static_cast<uint16_t>(word(kStatus) & ~kReceived));
    for (const char* m : {"TWO", "PART", "THREE"}) EXPECT_EQ(take(), m + tag);
    ASSERT_NO_FATAL_FAILURE(passes());
    EXPECT_FALSE(word(kStatus) & kReceived) << block();
    for (int fd : open_) ::close(fd);
    open_.clear();
  }
}

// One client floods 60 messages of 100 bytes, more than the controller
// holds unplaced, in writes that cut messages anywhere, while five clients
// connect and hang up at once behind it. The program takes the messages one
// by one: each comes once, whole and in order; then the flood client
// leaves, the five are let go and the port serves the next client.
TEST_F(AsciiTcpPeersE2E, AFloodArrivesWholeAndInOrderAndFastClientsAreLetGo) {
  int flood = client();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return taken(flood); }));
  std::vector<std::string> messages;
  std::string stream;
  for (int k = 0; k < 60; ++k) {
    std::string m = "M" + std::to_string(k) + ":";
    while (m.size() < 99) m += static_cast<char>('a' + (m.size() + static_cast<size_t>(k)) % 26);
    messages.push_back(m);
    stream += m + "\r";
  }
  for (size_t at = 0; at < stream.size(); at += 37)
    ASSERT_TRUE(sockwait::SendAll(flood, Text(stream.substr(at, 37))));
  for (int k = 0; k < 5; ++k) {
    int gone = sockwait::ConnectLoopback(kAscii);
    ASSERT_GE(gone, 0) << "the port does not listen";
    ::close(gone);
  }
  for (size_t k = 0; k < messages.size(); ++k) ASSERT_EQ(take(), messages[k]) << "message " << k;
  ASSERT_NO_FATAL_FAILURE(passes());
  EXPECT_FALSE(word(kStatus) & kReceived) << "a message more than was sent: " << block();

  ::close(flood);
  open_.clear();
  int next = client();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return taken(next); })) << "the clients that hung up hold the slot";
  ASSERT_TRUE(sockwait::SendAll(next, Text("LAST\r")));
  EXPECT_EQ(take(), "LAST");
}

// What waits on the clock waits only on the clock: bytes without their
// terminator are read at once but placed as they stand only 500 ms after
// the last of them came; the next message behind one the program leaves
// untaken comes a second later. A client silent for an hour stays served.
TEST_F(AsciiTcpPeersE2E, WhatWaitsOnTheClockWaitsOnlyOnTheClock) {
  int fd = client();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return taken(fd); }));
  ASSERT_TRUE(sockwait::SendAll(fd, Text("HALF")));
  ASSERT_TRUE(sockwait::ServerRead(fd, kAscii)) << "read only when the clock moves";
  ASSERT_NO_FATAL_FAILURE(passes());
  EXPECT_FALSE(word(kStatus) & kReceived) << block();
  panel_->advanceClock(499000000);
  ASSERT_NO_FATAL_FAILURE(passes());
  EXPECT_FALSE(word(kStatus) & kReceived) << block();
  panel_->advanceClock(1000000);
  EXPECT_EQ(take(), "HALF");

  // The program leaves the bit set: the next message waits a second.
  ASSERT_TRUE(sockwait::SendAll(fd, Text("P1\rP2\r")));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return word(kStatus) >= 0 && (word(kStatus) & kReceived); }));
  EXPECT_EQ(block(), "P1");
  ASSERT_TRUE(sockwait::ServerRead(fd, kAscii));
  panel_->advanceClock(999000000);
  ASSERT_NO_FATAL_FAILURE(passes());
  EXPECT_EQ(block(), "P1");
  panel_->advanceClock(1000000);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return block() == "P2"; })) << block();
  setWord(kStatus, static_cast<uint16_t>(word(kStatus) & ~kReceived));

  panel_->advanceClock(uint64_t{3600} * 1000000000u);
  // The programming tool was silent as long, and its link let it go: it
  // comes again (the first request may find the link still busy).
  tool_.reset();
  link_.reset();
  std::string error;
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] { return (error = pclient::Connect("dorix:127.0.0.1", &link_, &tool_, kHungMs)).empty(); }))
      << error;
  ASSERT_NO_FATAL_FAILURE(passes());
  EXPECT_TRUE(taken(fd)) << "an idle client was let go";
  ASSERT_TRUE(sockwait::SendAll(fd, Text("AWAKE\r")));
  EXPECT_EQ(take(), "AWAKE");
}

// A client that never reads: the program sends 2,000-byte blocks until one
// cannot go (its request stays set). Meanwhile the controller still reads
// and places what the client sends. The client then resets; the controller
// lets it go and the next client gets a block whole: the one that waited,
// from its first byte, or (when the deaf client's window let it go after
// all) the same block requested again.
TEST_F(AsciiTcpPeersE2E, AClientThatNeverReadsIsStillReadAndResetsCleanly) {
  int deaf = sockwait::ConnectLoopback(kAscii, 4096);
  ASSERT_GE(deaf, 0);
  open_.push_back(deaf);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return taken(deaf); }));
  Msg data(2000);
  for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<uint8_t>('A' + j % 26);
  for (size_t at = 0; at < data.size(); at += 30) {
    Msg part(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(std::min(data.size(), at + 30)));
    ASSERT_EQ(tool_->writeRegister(R(kTx + 2 + static_cast<int>(at / 2)), static_cast<uint8_t>(8 * part.size()), part),
              ACK);
  }
  ASSERT_NO_FATAL_FAILURE(setWord(kTx, 2000));
  bool backedUp = false;
  for (int k = 0; k < 2000 && !backedUp; ++k) {
    ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 1));
    // A block that has not gone after a while waits for the client; a slow
    // pass only makes the back-up come a block later.
    backedUp = !PanelProcess::waitFor([&] { return word(kTrigger) == 0; }, 1);
  }
  ASSERT_TRUE(backedUp) << "the connection never backed up";

  ASSERT_TRUE(sockwait::SendAll(deaf, Text("IN\r")));
  EXPECT_EQ(take(), "IN") << "not read while the controller's sends wait";

  LeaveBy(deaf, Leave::Reset);
  open_.clear();
  int next = client();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return taken(next); })) << "the reset client holds the slot";
  if (word(kTrigger) == 0) {
    ASSERT_NO_FATAL_FAILURE(setWord(kTrigger, 1));
  }
  std::optional<Msg> got = sockwait::ReadExactly(next, data.size());
  ASSERT_TRUE(got.has_value()) << "no block reached the next client";
  EXPECT_TRUE(*got == data);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return word(kTrigger) == 0; }));
}

}  // namespace
