// The real controller's programming link on TCP 18501 against tools that
// misbehave: a tool that hangs up before its answer, a long upload left
// behind, challenge answers never asked for or replayed, requests the link
// answers itself from a tool that stays, a tool on the other interface, a
// tool that leaves in the middle of a long download.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dorix_frames.h"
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
using namespace dorixlink;

uint32_t R(int n) { return 0x8000 + 16u * static_cast<uint32_t>(n - 1); }

std::vector<uint8_t> IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  return netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au));
}

class DorixPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_NO_FATAL_FAILURE(StartNetworkPanel(root_, IoConfig(), &panel_, &clock_, &link_, &tool_));
    ASSERT_EQ(tool_->writeRegister(R(201), 16, {0x11, 0x11}), ACK);
    ASSERT_EQ(tool_->writeRegister(R(301), 16, {0x33, 0x33}), ACK);
    pclient::Answer id = tool_->request(9, {}, true);
    ASSERT_EQ(id.kind, pclient::Answer::Packet);
    target_ = id.data.at(0);
    for (int reg : {201, 301}) reads_[reg] = Packet(22, tool_->registerAddress(R(reg), 16));
  }
  // The tool's packet of command with params (the target first).
  Msg Packet(uint8_t command, const Msg& params) {
    Msg p{target_};
    p.insert(p.end(), params.begin(), params.end());
    return pclient::Frame(command, p, 0);
  }
  // A read of register 201 or 301 (made while the set-up's tool is there).
  const Msg& ReadRegister(int reg) const { return reads_.at(reg); }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> tool_;
  uint8_t target_ = 1;
  std::map<int, Msg> reads_;
};

// A tool asks for a register and hangs up before the answer leaves; the
// controller notices the hang-up and answers the request it had taken. That
// answer belongs to nobody: the next tool gets the answer to its own request.
TEST_F(DorixPeersE2E, AnAnswerLeftByAToolThatHungUpGoesToNoOtherTool) {
  tool_.reset();
  link_.reset();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    int gone = sockwait::ConnectLoopback(kDorix);
    ASSERT_GE(gone, 0);
    ASSERT_TRUE(sockwait::SendAll(gone, Frame(ReadRegister(201))));
    ::shutdown(gone, SHUT_WR);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return sockwait::ClosedNow(gone); })) << panel_->output();
    ::close(gone);
    int next = sockwait::ConnectLoopback(kDorix);
    ASSERT_GE(next, 0);
    std::optional<Reply> r = Ask(next, Frame(ReadRegister(301)));
    ASSERT_TRUE(r.has_value()) << panel_->output();
    EXPECT_EQ(r->data, pclient::Frame(255, {0x33, 0x33}, 0));
    ::close(next);
  }
}

// A long upload (transfer mode 2): the link gathers the command server's
// packets into long replies of the size system register 155 sets, and the
// tool acknowledges each. After the last one, whether the tool acknowledges
// it or not, its next request is answered, and so is another tool's.
TEST_F(DorixPeersE2E, ALongUploadLeavesTheLinkToTheNextRequest) {
  std::optional<Msg> table = tool_->upload(5);
  ASSERT_TRUE(table.has_value()) << tool_->lastError();
  // 135: long replies of 64 bytes, so the table takes several.
  constexpr uint32_t kSr155 = 3072 + 16 * 154;
  ASSERT_EQ(tool_->writeRegister(kSr155, 16, {135, 0}), ACK);
  constexpr size_t kBlock = 64;
  ASSERT_GT(table->size(), kBlock);
  tool_.reset();
  link_.reset();
  for (bool ackLast : {true, false}) {
    SCOPED_TRACE(ackLast ? "last block acknowledged" : "last block not acknowledged");
    int fd = sockwait::ConnectLoopback(kDorix);
    ASSERT_GE(fd, 0);
    std::optional<Reply> start = Ask(fd, Frame(Packet(5, {5}), kKindData, 2));
    ASSERT_TRUE(start.has_value());
    ASSERT_EQ(start->data, Msg{ACK});
    Msg got;
    pclient::DorixTransport reader(::dup(fd));
    for (bool last = false; !last;) {
      Reply p;
      ASSERT_TRUE(reader.readReply(&p, sockwait::kBoundMs)) << "after " << got.size() << " bytes";
      ASSERT_GE(p.data.size(), 3u);
      EXPECT_EQ(p.data[0], 0xFF);
      EXPECT_EQ(p.data[1], 0);
      uint8_t sum = 0;
      for (uint8_t b : p.data) sum = static_cast<uint8_t>(sum + b);
      EXPECT_EQ(sum, 0) << "check byte";
      size_t n = p.data.size() - 3;
      got.insert(got.end(), p.data.begin() + 2, p.data.end() - 1);
      last = n < kBlock;
      if (!last || ackLast) {
        ASSERT_TRUE(sockwait::SendAll(fd, Frame({ACK}, kKindData, 2)));
      }
    }
    EXPECT_EQ(got, *table);
    std::optional<Reply> r = Ask(fd, Frame(ReadRegister(301)));
    ASSERT_TRUE(r.has_value()) << "the uploading tool's next request";
    EXPECT_EQ(r->data, pclient::Frame(255, {0x33, 0x33}, 0));
    int other = sockwait::ConnectLoopback(kDorix);
    ASSERT_GE(other, 0);
    r = Ask(other, Frame(ReadRegister(201)));
    ASSERT_TRUE(r.has_value()) << "another tool's request";
    EXPECT_EQ(r->data, pclient::Frame(255, {0x11, 0x11}, 0));
    ::close(other);
    ::close(fd);
  }
}

// The challenge hand-shake: an answer passes only against a challenge the
// link has given, and only once; a logout takes the challenge back.
TEST_F(DorixPeersE2E, AChallengeAnswerPassesOnlyOnceAndOnlyForAChallengeGiven) {
  tool_.reset();
  link_.reset();
  int fd = sockwait::ConnectLoopback(kDorix);
  ASSERT_GE(fd, 0);
  auto kindOf = [&](uint16_t kind, uint32_t id) {
    std::optional<Reply> r = Ask(fd, Frame({}, kind, 0, id));
    return r ? int{r->kind} : -1;
  };
  auto challenge = [&] {
    std::optional<Reply> r = Ask(fd, Frame({}, kKindChallenge));
    EXPECT_TRUE(r && r->kind == kKindData);
    uint32_t x = (r ? r->id : 0) ^ 0x05B1E7C4u;
    return (x << 16) | (x >> 16);
  };
  EXPECT_EQ(kindOf(kKindAnswer, 0), kKindRejected) << "no challenge given";
  uint32_t c = challenge();
  EXPECT_EQ(kindOf(kKindAnswer, c + 1), kKindRejected) << "a wrong answer";
  EXPECT_EQ(kindOf(kKindAnswer, c), kKindData) << "the right one";
  EXPECT_EQ(kindOf(kKindAnswer, c), kKindRejected) << "the same answer again";
  c = challenge();
  EXPECT_EQ(kindOf(kKindLogout, 0), kKindData);
  EXPECT_EQ(kindOf(kKindAnswer, c), kKindRejected) << "after a logout";
  EXPECT_EQ(kindOf(kKindAnswer, 0), kKindRejected) << "after a logout";
  EXPECT_EQ(kindOf(kKindAnswer, challenge()), kKindData) << "a new challenge";
  ::close(fd);
}

// The link answers challenges, logouts and requests of a bad transfer mode
// itself, and drops an empty request and a lone acknowledgement that nothing
// waits for: none of them takes the channel, so a tool that sent only such a
// request and stays connected holds no other tool off. The controller's
// clock stands still, so its idle drop cannot be what frees the channel.
TEST_F(DorixPeersE2E, RequestsTheLinkAnswersItselfLeaveTheChannelFree) {
  tool_.reset();
  link_.reset();
  clock_->halt();
  struct Case {
    const char* name;
    Msg request;
    bool answered;
  } cases[] = {
      {"challenge", Frame({}, kKindChallenge), true},
      {"challenge answer", Frame({}, kKindAnswer, 0, 1234), true},
      {"logout", Frame({}, kKindLogout), true},
      {"transfer mode 3", Frame(ReadRegister(201), kKindData, 3), true},
      {"no data", Frame({}), false},
      {"a lone acknowledgement", Frame({ACK}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int first = sockwait::ConnectLoopback(kDorix);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(sockwait::SendAll(first, c.request));
    if (c.answered) {
      pclient::DorixTransport reader(::dup(first));
      Reply r;
      ASSERT_TRUE(reader.readReply(&r, sockwait::kBoundMs));
      EXPECT_NE(r.kind, kKindBusy);
    } else {
      ASSERT_TRUE(sockwait::ServerRead(first, kDorix));
    }
    int second = sockwait::ConnectLoopback(kDorix);
    ASSERT_GE(second, 0);
    std::optional<Reply> r = Ask(second, Frame(ReadRegister(301)));
    ASSERT_TRUE(r.has_value()) << "the other tool is held off";
    EXPECT_EQ(r->data, pclient::Frame(255, {0x33, 0x33}, 0));
    ::close(second);
    ::close(first);
  }
}

// One datagram area serves both interfaces, so one connection owns the
// channel across them: while a tool on eth0 is between two packets of a
// download, a tool on eth1 gets the busy answer, and its request is never
// read as a packet of that download; after it, the eth1 tool is served.
TEST_F(DorixPeersE2E, OneToolOwnsTheChannelAcrossBothInterfaces) {
  const Msg table = IoConfig();
  ASSERT_GT(table.size(), 64u);
  std::unique_ptr<pclient::Transport> eth1Link;
  std::unique_ptr<pclient::Client> eth1;
  ASSERT_EQ(pclient::Connect("dorix:127.0.0.2", &eth1Link, &eth1, kHungMs), "");
  // The eth1 tool's last transaction may still be ending: busy until it has.
  int lock = -1;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (lock = tool_->commLock(1)) != pclient::BUSY; }, 30));
  ASSERT_EQ(lock, ACK);
  ASSERT_TRUE(tool_->request(4, {5}).is(ACK));
  ASSERT_TRUE(tool_->sendData(table.data(), 64));
  ASSERT_TRUE(tool_->readAnswer().is(ACK));
  // The eth1 tool asks in the middle of the download.
  EXPECT_TRUE(eth1->request(22, eth1->registerAddress(R(301), 16)).is(pclient::BUSY));
  ASSERT_TRUE(tool_->sendData(table.data() + 64, table.size() - 64));
  ASSERT_TRUE(tool_->readAnswer().is(ACK));
  ASSERT_TRUE(tool_->sendData(nullptr, 0));
  ASSERT_TRUE(tool_->readAnswer().is(ACK));
  ASSERT_EQ(tool_->commLock(0), ACK);
  EXPECT_EQ(tool_->upload(5), table);
  std::optional<Msg> r;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (r = eth1->readRegister(R(301), 16)).has_value(); }, 30))
      << eth1->lastError();
  EXPECT_EQ(r, (Msg{0x33, 0x33}));
}

// A tool leaves right after the long packet of a download (its parts being
// handed to the command server one by one), under the comm lock with a packet
// time-out longer than the bound of a hung controller: the rest of its packet
// is not handed on, the next tool downloads a whole table of its own, and
// that table, not a mix, is the application.
TEST_F(DorixPeersE2E, AToolThatLeavesInTheMiddleOfALongDownloadLeavesTheLinkToTheNext) {
  const Msg ladder = tables::LadderBody({tables::END}, 0);
  {
    std::unique_ptr<pclient::Transport> link;
    std::unique_ptr<pclient::Client> gone;
    ASSERT_EQ(ConnectTool(&link, &gone), "");
    ASSERT_EQ(gone->setMode(0), ACK);
    gone->setPacketTimeout(65000);
    static_assert(65000 > 2 * kHungMs);
    ASSERT_EQ(gone->commLock(1), ACK);
    ASSERT_TRUE(gone->request(4, {0}).is(ACK));
    auto& dorix = static_cast<pclient::DorixTransport&>(*link);
    ASSERT_TRUE(dorix.sendLong(Msg(1000, 0x11)));
    ASSERT_TRUE(sockwait::ServerRead(dorix.fd(), kDorix));
  }
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> next;
  ASSERT_EQ(ConnectTool(&link, &next), "") << panel_->output();
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*next, {{0, ladder}}));
  EXPECT_EQ(next->getMode(), 2);
  EXPECT_EQ(next->upload(0), ladder);
}

// Peers that send what no tool sends, on a running clock: bytes at random
// (closed at once or left open), long packets longer than a packet or
// shorter than they claim, a tool that floods requests and never reads an
// answer, fifty connections opened and closed at once. After each, a tool
// reads a register and gets its value; the controller reports nothing.
TEST_F(DorixPeersE2E, GarbageFloodsAndFastClosesLeaveTheLinkServing) {
  // A packet left half-way (bytes that passed for its start) holds the
  // channel for the packet time-out: the shortest one.
  constexpr uint32_t kSr137 = 3072 + 16 * 136;
  ASSERT_EQ(tool_->writeRegister(kSr137, 16, {0xF4, 0x01}), ACK);
  tool_.reset();
  link_.reset();
  std::mt19937 rng(18501);
  auto bytes = [&](size_t n) {
    Msg m(n);
    for (uint8_t& b : m) b = static_cast<uint8_t>(rng());
    return m;
  };
  auto served = [&](const char* after) {
    std::optional<Reply> r;
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      int fd = sockwait::ConnectLoopback(kDorix);
      if (fd < 0) return false;
      r = Ask(fd, Frame(ReadRegister(301)));
      ::close(fd);
      return r.has_value() && r->kind == kKindData;
    })) << "no tool served after " << after << "\n" << panel_->output();
    if (r) {
      EXPECT_EQ(r->data, pclient::Frame(255, {0x33, 0x33}, 0)) << after;
    }
  };
  std::vector<int> open;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Bytes at random; every other connection is left open.
    for (int k = 0; k < 6; ++k) {
      int fd = sockwait::ConnectLoopback(kDorix);
      ASSERT_GE(fd, 0);
      sockwait::SendAll(fd, bytes(1 + rng() % 3000));
      if (k % 2) open.push_back(fd);
      else ::close(fd);
    }
    served("bytes at random");
    // A download whose long packet is longer than a packet, and one whose
    // long packet claims more than comes.
    {
      int fd = sockwait::ConnectLoopback(kDorix);
      ASSERT_GE(fd, 0);
      if (Ask(fd, Frame(Packet(4, {0}))).has_value()) {
        Msg big = Frame(bytes(3000));
        big[28] = 0xFF;
        sockwait::SendAll(fd, big);
        Msg half = Frame(bytes(500));
        half[28] = 0xFF;
        half[26] = 0xE8, half[27] = 0x03;  // 1,000 claimed
        sockwait::SendAll(fd, half);
      }
      ::close(fd);
    }
    served("oversized long packets");
    // A tool that floods reads and never reads an answer, with a small window.
    {
      int fd = sockwait::ConnectLoopback(kDorix, 1024);
      ASSERT_GE(fd, 0);
      Msg flood;
      for (int k = 0; k < 500; ++k) {
        Msg f = Frame(ReadRegister(201));
        flood.insert(flood.end(), f.begin(), f.end());
      }
      ::send(fd, flood.data(), flood.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      served("a flood from a tool that never reads");
      ::close(fd);
    }
    // Fifty connections that come and go at once.
    for (int k = 0; k < 50; ++k) {
      int fd = sockwait::ConnectLoopback(kDorix);
      ASSERT_GE(fd, 0);
      if (k % 3 == 0) sockwait::SendAll(fd, Frame(ReadRegister(201)));
      ::close(fd);
    }
    served("fast connect and close");
  }
  for (int fd : open) ::close(fd);
  served("the peers left");
  EXPECT_TRUE(panel_->running()) << panel_->output();
  EXPECT_EQ(panel_->output().find("Sanitizer"), std::string::npos) << panel_->output();
  EXPECT_EQ(panel_->output().find("runtime error"), std::string::npos) << panel_->output();
}

}  // namespace
