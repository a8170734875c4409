// The real controller's Modbus TCP server in a network namespace of the
// test's own: a read is answered in the pass that takes it, before the
// requests of later connections in that pass; requests shorter than a read
// joined with the next are each answered in order. (Clients past its 16
// connections: test_tcp_streams.cpp.)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/devroot.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using Msg = std::vector<uint8_t>;
constexpr uint16_t kModbus = 502;

std::vector<uint8_t> IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  std::vector<uint8_t> block = netconfig::Block(r, 0xC0A8010Au);
  Bytes io;
  io.u16(0x00FF).u16(0).u16(0x00FF).u16(0);
  io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block);
  io.u16(0xFFFF).u16(0xFFFF);
  return io.vec();
}

int Connect(uint16_t port) { return sockwait::ConnectLoopback(port); }

bool Send(int fd, const Msg& m) { return sockwait::SendAll(fd, m); }

std::optional<Msg> Read(int fd, size_t n) { return sockwait::ReadExactly(fd, n); }

// Read holding register 0; write holding register 0.
Msg ReadReg0(uint8_t transaction) { return {0, transaction, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}; }
Msg WriteReg0(uint8_t transaction, uint16_t v) {
  return {0, transaction, 0, 0, 0, 6, 1, 6, 0, 0, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The value in the answer to ReadReg0, or -1.
int Value(const std::optional<Msg>& a) {
  if (!a || a->size() != 11 || (*a)[7] != 3) return -1;
  return (*a)[9] << 8 | (*a)[10];
}

// The state letter of a process (/proc/<pid>/stat) and the system call its
// first thread is in (/proc/<pid>/syscall, first field; -1 running).
char State(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}
long SyscallOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  if (!(f >> first) || first == "running") return -1;
  return std::atol(first.c_str());
}

class ModbusTcpE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&link_, &client_), "");
    ASSERT_NO_FATAL_FAILURE(
        DownloadTablesAndRun(*client_, {{0, tables::LadderBody({tables::END}, 0)}, {5, IoConfig()}}));
  }
  // A connection the server has taken and answered once.
  int Served() {
    int fd = -1;
    PanelProcess::waitFor([&] {
      if (fd >= 0) ::close(fd);
      fd = Connect(kModbus);
      return fd >= 0 && Send(fd, ReadReg0(0)) && Value(Read(fd, 11)) >= 0;
    });
    return fd;
  }
  // Stops the controller between two passes (its loop waiting on its
  // descriptors); false when it never was there within the bound.
  bool StopBetweenPasses() {
    pid_t pid = panel_->pid();
    return PanelProcess::waitFor([&] {
      ::kill(pid, SIGSTOP);
      bool stopped = false;
      for (int i = 0; i < 1000 && !(stopped = State(pid) == 'T'); ++i) std::this_thread::yield();
      const long call = SyscallOf(pid);
      if (stopped && (call == SYS_ppoll || call == SYS_epoll_pwait2 || call == SYS_epoll_pwait)) return true;
      ::kill(pid, SIGCONT);
      return false;
    });
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

// Two connections, the first taken by a lower slot; a read on the first and
// a write of the same register on the second arrive together. The read is
// answered in the pass that takes it, so before the second connection's
// write of that pass; the write is carried out too.
TEST_F(ModbusTcpE2E, AReadIsAnsweredInThePassThatTakesIt) {
  int first = Served();
  int second = Served();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  for (uint16_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const uint16_t before = static_cast<uint16_t>(0x1110 + round), after = static_cast<uint16_t>(0x2220 + round);
    ASSERT_TRUE(Send(second, WriteReg0(1, before)));
    ASSERT_TRUE(Read(second, 12).has_value());
    ASSERT_TRUE(StopBetweenPasses()) << "the controller's loop was never seen waiting";
    bool sent = Send(first, ReadReg0(2)) && Send(second, WriteReg0(3, after));
    ::kill(panel_->pid(), SIGCONT);
    ASSERT_TRUE(sent);
    EXPECT_EQ(Value(Read(first, 11)), before);
    std::optional<Msg> echo = Read(second, 12);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(*echo, WriteReg0(3, after));
    ASSERT_TRUE(Send(first, ReadReg0(4)));
    EXPECT_EQ(Value(Read(first, 11)), after);
  }
  ::close(first);
  ::close(second);
}

// Requests shorter than a read, joined in one write with the requests behind
// them: each is answered once and in order, also where the bytes read with
// the short request begin the next one or hold a whole one.
TEST_F(ModbusTcpE2E, ShortRequestsJoinedWithTheNextAreEachAnsweredInOrder) {
  const Msg status = {0, 7, 0, 0, 0, 2, 1, 7};         // read exception status: 9 bytes back
  const Msg unknown = {0, 8, 0, 0, 0, 2, 1, 0x2B};     // unknown function: exception 1, 9 bytes back
  const Msg empty = {0, 9, 0, 0, 0, 0};                // no function code: dropped unanswered
  const Msg statusAnswer = {0, 7, 0, 0, 0, 3, 1, 7, 0}, unknownAnswer = {0, 8, 0, 0, 0, 3, 1, 0xAB, 1};
  struct Case {
    const char* name;
    std::vector<Msg> sent;
    std::vector<Msg> answers;  // the read's answer is checked by its value
  } cases[] = {
      {"status, read", {status, ReadReg0(1)}, {statusAnswer}},
      {"unknown, status, read", {unknown, status, ReadReg0(1)}, {unknownAnswer, statusAnswer}},
      {"empty, empty, read", {empty, empty, ReadReg0(1)}, {}},
      {"empty, status, read, status", {empty, status, ReadReg0(1), status}, {statusAnswer}},
  };
  int fd = Served();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Send(fd, WriteReg0(0, 0x4321)));
  ASSERT_TRUE(Read(fd, 12).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Msg joined;
    for (const Msg& m : c.sent) joined.insert(joined.end(), m.begin(), m.end());
    ASSERT_TRUE(Send(fd, joined));
    for (const Msg& a : c.answers) EXPECT_EQ(Read(fd, a.size()), a);
    EXPECT_EQ(Value(Read(fd, 11)), 0x4321);
    if (c.sent.back() == status) {
      EXPECT_EQ(Read(fd, statusAnswer.size()), statusAnswer);
    }
  }
  ::close(fd);
}

}  // namespace
