// The real controller's industrial TCP servers against clients that flood
// them, in a network namespace of the test's own: a Modbus TCP client that
// sends requests back to back and reads its answers only once the
// controller's side of the connection is full, and storms of clients that
// connect and leave at once. After each, the process runs, its descriptors
// come back to where they were and a well-behaved client is served.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "net_panel.h"
#include "net/nx_slots.h"
#include "support/devroot.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/send_buffers.h"
#include "support/sock_wait.h"

namespace {

using Msg = std::vector<uint8_t>;
constexpr uint16_t kModbus = 502;

// Modbus TCP on port 502 with the plain register map.
std::vector<uint8_t> IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  return netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au));
}

Msg Mbap(uint16_t transaction, const Msg& pdu) {
  Msg m = {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction), 0, 0,
           static_cast<uint8_t>((pdu.size() + 1) >> 8), static_cast<uint8_t>(pdu.size() + 1), 1};
  m.insert(m.end(), pdu.begin(), pdu.end());
  return m;
}
uint8_t Hi(uint32_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t Lo(uint32_t v) { return static_cast<uint8_t>(v); }

// What came on fd, up to n bytes: less when the controller falls silent
// for the bound of a hung peer or closes.
Msg ReadUpTo(int fd, size_t n) {
  Msg out;
  uint8_t b[4096];
  while (out.size() < n && sockwait::Ready(fd, POLLIN)) {
    ssize_t k = ::recv(fd, b, std::min(sizeof b, n - out.size()), 0);
    if (k <= 0) break;
    out.insert(out.end(), b, b + k);
  }
  return out;
}

class ModbusFloodPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    // A connection the controller closes fails the next write with EPIPE
    // rather than ending the test process.
    ::signal(SIGPIPE, SIG_IGN);
  }
  void start() {
    ASSERT_NO_FATAL_FAILURE(StartNetworkPanel(root_, IoConfig(), &panel_, &clock_, &link_, &tool_));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return sockwait::Listening(kModbus); })) << panel_->output();
  }
  // The controller's sockets on port 502: listening, or connected to a
  // client.
  int descriptors() const { return sockwait::ProcessPortSockets(panel_->pid(), {kModbus}); }
  // A client that asks once and reads its answer: the value of holding
  // register `reg`, or -1.
  int readRegister(uint16_t reg) {
    int fd = sockwait::ConnectLoopback(kModbus);
    if (fd < 0) return -1;
    int v = -1;
    if (sockwait::SendAll(fd, Mbap(0x4242, {3, Hi(reg), Lo(reg), 0, 1}))) {
      std::optional<Msg> a = sockwait::ReadExactly(fd, 11);
      if (a && (*a)[0] == 0x42 && (*a)[1] == 0x42 && (*a)[7] == 3 && (*a)[8] == 2) v = (*a)[9] << 8 | (*a)[10];
    }
    ::close(fd);
    return v;
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> tool_;
};

// Writes, reads and refused requests sent back to back by a client that
// reads nothing until the controller's side of its connection is full, and
// then for longer than a frame's deadline: once it reads, every request has
// its answer, whole and in order (each read showing the write before it),
// and another client was served meanwhile.
TEST_F(ModbusFloodPeersE2E, AModbusClientThatReadsLateGetsEveryAnswerInOrder) {
  SmallSendBuffers small;
  ASSERT_TRUE(small.ok());
  ASSERT_NO_FATAL_FAILURE(start());
  const int before = descriptors();
  constexpr uint16_t kReg = 40;
  Msg requests, answers;
  uint16_t last = 0;
  for (uint16_t k = 0; k < 3000; ++k) {
    Msg request, answer;
    switch (k % 3) {
      case 0:  // write single register: echoed
        request = Mbap(k, {6, 0, kReg, Hi(k), Lo(k)});
        answer = request;
        last = k;
        break;
      case 1:  // read it back: the value of the write before
        request = Mbap(k, {3, 0, kReg, 0, 1});
        answer = Mbap(k, {3, 2, Hi(last), Lo(last)});
        break;
      default:  // a function the server does not carry out: exception 1
        request = Mbap(k, {0x41, 0, 0, 0, 0});
        answer = Mbap(k, {0xC1, 1});
        break;
    }
    requests.insert(requests.end(), request.begin(), request.end());
    answers.insert(answers.end(), answer.begin(), answer.end());
  }
  int late = sockwait::ConnectLoopback(kModbus, 4096);
  ASSERT_GE(late, 0);
  ASSERT_TRUE(sockwait::SendAll(late, requests));
  // The controller's side backs up; passes go by with it full, and another
  // client is served meanwhile.
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    std::optional<sockwait::Sock> e = sockwait::ServerEnd(late, kModbus);
    return e && e->txQueue > 0;
  }));
  for (int k = 0; k < 3; ++k) ASSERT_FALSE(panel_->registers().empty());
  EXPECT_GE(readRegister(kReg), 0) << "a well-behaved client was not served";
  // The requests the controller has not taken yet are its own to read, not
  // a frame the client left unfinished.
  clock_->halt();
  panel_->advanceClock(uint64_t{NX_FRAME_DEADLINE_MS + 1000} * 1000000u);
  for (int k = 0; k < 3; ++k) ASSERT_FALSE(panel_->registers().empty());
  Msg got = ReadUpTo(late, answers.size());
  ASSERT_EQ(got.size(), answers.size()) << "answers lost";
  for (size_t at = 0; at < got.size(); ++at)
    ASSERT_EQ(got[at], answers[at]) << "answer bytes differ from byte " << at << " on";
  ::close(late);
  EXPECT_EQ(readRegister(kReg), 2997);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return descriptors() == before; }))
      << descriptors() << " sockets on port 502, " << before << " before";
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
