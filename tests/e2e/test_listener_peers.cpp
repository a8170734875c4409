// The real controller's TCP server ports driven from outside, in a network
// namespace of the test's own: clients that fill every slot of a port and
// leave together in every way (close, reset, half-close, silence until the
// idle time-out) while another waits in the listen queue; the port goes on
// accepting, the waiting client is served, and the controller's descriptors
// come back to where they were.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "net_panel.h"
#include "net/eip_client.h"
#include "net/srtp_client.h"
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
constexpr int kTx = 100, kRx = 2000, kTrigger = 10, kAsciiStatus = 11;
constexpr uint16_t kDorix = 18501, kModbus = 502, kSrtp = 18245, kEip = 44818, kAscii = 2101;

// Modbus TCP on 502, SRTP and EtherNet/IP on, ASCII over TCP on 2101
// (transmit block at register 100, request register 10, receive block at
// 2000, status register 11).
std::vector<uint8_t> IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  r.rec({0x01000000u, 0x40000u, 0, kModbus, 0});
  r.rec({0x00800000u, 0, kAscii, R(kTx), R(kTrigger), R(kRx), R(kAsciiStatus)});
  return netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au));
}

Msg ModbusRead(uint16_t t) { return {static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}; }

// A request in the programming link's 28-byte header.
Msg DorixFrame(const Msg& data) {
  Msg m(28, 0);
  m[26] = static_cast<uint8_t>(data.size());
  m[27] = static_cast<uint8_t>(data.size() >> 8);
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// A server port, the slots it holds, and a request that it answers with at
// least `answer` bytes (0: a port that answers nothing by itself).
struct Port {
  const char* name;
  uint16_t port;
  int slots;
  Msg request;
  size_t answer;
  uint32_t idleMs;  // a silent client is let go after it (0: kept)
};

// Whether the controller has closed or reset the connection, without
// taking what it sent.
bool Ended(int fd) {
  uint8_t b;
  ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

using sockwait::Leave;
using sockwait::LeaveBy;
using sockwait::kLeaveNames;

class ListenerPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_NO_FATAL_FAILURE(StartNetworkPanel(root_, IoConfig(), &panel_, &clock_, &link_, &tool_));
    clock_->halt();
    for (uint16_t p : {kDorix, kModbus, kSrtp, kEip, kAscii})
      ASSERT_TRUE(PanelProcess::waitFor([&] { return sockwait::Listening(p); })) << p << "\n" << panel_->output();
    pclient::Answer id = tool_->request(9, {}, true);
    ASSERT_EQ(id.kind, pclient::Answer::Packet);
    Msg read{id.data.at(0)};
    for (uint8_t b : tool_->registerAddress(R(201), 16)) read.push_back(b);
    dorixRead_ = DorixFrame(pclient::Frame(22, read, 0));
    // The round trips of the test go through eth1's link: every slot of
    // eth0's is the test's.
    ASSERT_NO_FATAL_FAILURE(connectTool());
  }
  void connectTool() {
    tool_.reset();
    link_.reset();
    // The first request may find the channel busy (kind 8) while the link
    // lets go of a tool that left: asked again, as the programming tool does.
    std::string error;
    ASSERT_TRUE(PanelProcess::waitFor(
        [&] { return (error = pclient::Connect("dorix:127.0.0.2", &link_, &tool_, kHungMs)).empty(); }))
        << error;
  }
  // The controller's descriptors of TCP sockets on the ports the test
  // drives (listening, or connected to a client).
  int descriptors() const {
    return sockwait::ProcessPortSockets(panel_->pid(), {kDorix, kModbus, kSrtp, kEip, kAscii});
  }
  // A pass of the controller has run since the call (a round trip on the
  // programming link).
  void pass() { ASSERT_TRUE(tool_->readRegister(R(201), 16).has_value()); }
  std::vector<Port> ports() const {
    return {{"programming link", kDorix, 8, dorixRead_, 28, 30000},
            {"Modbus TCP", kModbus, 16, ModbusRead(7), 11, 60000},
            {"SRTP", kSrtp, 16, {}, 0, 60000},
            {"EtherNet/IP", kEip, 2, eip::Encap(0x65, {1, 0, 0, 0}), 28, 60000},
            {"ASCII over TCP", kAscii, 1, {}, 0, 0}};
  }
  // The clients of every slot of `p` leave together by `how` while another
  // waits in the listen queue.
  void leaveTogether(const Port& p, Leave how) {
    std::vector<int> open;
    struct Closer {
      std::vector<int>& fds;
      ~Closer() {
        for (int fd : fds) ::close(fd);
      }
    } closer{open};
    for (int k = 0; k < p.slots; ++k) open.push_back(taken(p));
    const std::vector<int> holders = open;
    int waiting = sockwait::ConnectLoopback(p.port);
    ASSERT_GE(waiting, 0);
    open.push_back(waiting);
    if (!p.request.empty()) {
      ASSERT_TRUE(sockwait::SendAll(waiting, p.request));
    }
    ASSERT_NO_FATAL_FAILURE(pass());
    EXPECT_FALSE(sockwait::ServerEnd(waiting, p.port).has_value()) << "a slot more than the port holds";
    if (how == Leave::Silence) {
      panel_->advanceClock(uint64_t{p.idleMs + 1000} * 1000000u);
      // The test's own tool was silent as long: it comes again.
      ASSERT_NO_FATAL_FAILURE(connectTool());
    } else {
      ASSERT_EQ(::kill(panel_->pid(), SIGSTOP), 0);
      for (int fd : holders) LeaveBy(fd, how);
      ASSERT_EQ(::kill(panel_->pid(), SIGCONT), 0);
    }
    ASSERT_NO_FATAL_FAILURE(served(p, waiting));
    int next = sockwait::ConnectLoopback(p.port);
    ASSERT_GE(next, 0) << "the port no longer listens";
    open.push_back(next);
    if (!p.request.empty()) {
      ASSERT_TRUE(sockwait::SendAll(next, p.request));
    }
    // A slot frees for it once the waiting client leaves.
    ::shutdown(waiting, SHUT_WR);
    ASSERT_NO_FATAL_FAILURE(served(p, next));
  }
  // A client of `p` taken by the controller.
  int taken(const Port& p) {
    int fd = sockwait::ConnectLoopback(p.port);
    EXPECT_GE(fd, 0) << p.name;
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      std::optional<sockwait::Sock> e = sockwait::ServerEnd(fd, p.port);
      return e && e->open;
    })) << p.name << ": the controller never took a connection";
    return fd;
  }
  // Client fd of `p` is taken and served: its request answered, or, for a
  // port that answers nothing, its connection held open by the controller.
  void served(const Port& p, int fd) {
    std::optional<sockwait::Sock> end;
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      end = sockwait::ServerEnd(fd, p.port);
      return (end && end->open) || Ended(fd);
    })) << p.name;
    ASSERT_TRUE(end && end->open) << p.name << ": the waiting client was let go, not taken";
    if (p.answer) {
      std::optional<Msg> got = sockwait::ReadExactly(fd, p.answer);
      EXPECT_TRUE(got.has_value()) << p.name << ": the waiting client's request was never answered";
    }
    EXPECT_FALSE(Ended(fd)) << p.name;
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> tool_;
  Msg dorixRead_;
};

// Every slot of a port is taken and a newcomer waits in the listen queue
// with its request sent; then every client of the slots leaves in the same
// pass (the controller stopped meanwhile), by close, by reset, by closing
// its sending side, or by staying silent past the port's idle time. The
// newcomer is taken and answered, the port takes a client after it, and the
// controller holds no descriptor more than before.
TEST_F(ListenerPeersE2E, AClientWaitingInTheQueueIsServedWhenEverySlotLeavesAtOnce) {
  const int before = descriptors();
  for (const Port& p : ports())
    for (Leave how : {Leave::Close, Leave::Reset, Leave::HalfClose, Leave::Silence}) {
      if (how == Leave::Silence && !p.idleMs) continue;
      SCOPED_TRACE(std::string(p.name) + " leaving by " + kLeaveNames[static_cast<int>(how)]);
      leaveTogether(p, how);
    }
  ASSERT_NO_FATAL_FAILURE(pass());
  EXPECT_TRUE(PanelProcess::waitFor([&] { return descriptors() == before; }))
      << descriptors() << " descriptors, " << before << " before";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
