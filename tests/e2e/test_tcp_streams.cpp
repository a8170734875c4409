// The real controller's TCP servers read as the byte streams they are, in a
// network namespace of the test's own: requests joined in one TCP write or
// split over two are each answered once (on the programming link each
// answer with its own request's header), a request sent right before a
// hang-up still counts; and against clients that misbehave, with the
// controller's clock moved by the test: half-sent requests hold no slot past
// their deadline, clients that connect and close cost no live client its
// slot, connections that send nothing give way only once idle past the
// grace, and busy Modbus clients past the sixteen slots wait rather than
// close each other out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <modbus/modbus.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net_panel.h"
#include "../net/eip_client.h"
#include "../net/srtp_client.h"
#include "iec_download.h"
#include "net/nx_slots.h"
#include "support/devroot.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sock_wait.h"
#include "support/t5_image.h"
#include "support/t5_link.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using pclient::ACK;
using Msg = std::vector<uint8_t>;

uint32_t R(int n) { return 0x8000 + 16u * static_cast<uint32_t>(n - 1); }
constexpr int kTx = 100, kRx = 2000, kTrigger = 10, kAsciiStatus = 11;
constexpr uint16_t kDorix = 18501, kModbus = 502, kSrtp = 18245, kEip = 44818, kAscii = 2101;

// Every feature on, EtherNet/IP areas at registers 200 (8 bytes produced) and
// 300 (4 consumed), ASCII over TCP on port 2101.
std::vector<uint8_t> IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  r.rec({0x10000002u, 0, 0, 0, 0, R(201), 8});
  r.rec({0x10000000u, 0, 0, 0, 0, R(301), 4});
  r.rec({0x00800000u, 0, kAscii, R(kTx), R(kTrigger), R(kRx), R(kAsciiStatus)});
  std::vector<uint8_t> block = netconfig::Block(r, 0xC0A8010Au);
  Bytes io;
  io.u16(0x00FF).u16(0).u16(0x00FF).u16(0);
  io.u16(64000).u16(static_cast<uint16_t>(block.size())).raw(block);
  io.u16(0xFFFF).u16(0xFFFF);
  return io.vec();
}

// A programming-protocol packet in the link's 28-byte header.
Msg DorixFrame(const Msg& packet, uint16_t kind = 0) {
  Msg m(28, 0);
  m[10] = static_cast<uint8_t>(kind);
  m[26] = static_cast<uint8_t>(packet.size());
  m[27] = static_cast<uint8_t>(packet.size() >> 8);
  Append(m, packet);
  return m;
}
Msg DorixPacket(uint8_t command, const Msg& data) { return DorixFrame(pclient::Frame(command, data, 0)); }

// Modbus TCP: read holding registers 0 and 1.
Msg ModbusRead(uint16_t transaction) {
  return {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction), 0, 0, 0, 6, 1, 3, 0, 0, 0, 2};
}

int Connect(uint16_t port) { return sockwait::ConnectLoopback(port); }

bool Send(int fd, const Msg& m) { return sockwait::SendAll(fd, m); }

// Exactly n bytes, within the bound of a hung controller; nothing when the
// connection ends or stays silent before.
std::optional<Msg> Read(int fd, size_t n) { return sockwait::ReadExactly(fd, n); }

// Until the controller has read every byte sent on the connection, or has
// closed it.
bool ReadOrClosed(int fd, uint16_t port) {
  return PanelProcess::waitFor([&] {
    if (sockwait::ClosedNow(fd)) return true;
    std::optional<sockwait::Sock> e = sockwait::ServerEnd(fd, port);
    return e && e->rxQueue == 0;
  });
}

Msg From(const Msg& m, size_t at) { return at < m.size() ? Msg(m.begin() + static_cast<long>(at), m.end()) : Msg{}; }

// One TCP server of the controller and a request it answers with `answer`
// bytes, the same each time from byte `same` on (what comes before can
// carry the clock).
struct Server {
  const char* name;
  uint16_t port;
  Msg request;
  size_t answer, same;
  Msg setup;  // sent first on every connection, answered with setupAnswer bytes
  size_t setupAnswer;
};

std::vector<Server> Servers() {
  return {
      {"programming link", kDorix, DorixPacket(9, {}), 32, 28, {}, 0},
      {"Modbus TCP", kModbus, ModbusRead(7), 13, 0, {}, 0},
      {"SRTP", kSrtp, srtp::Request(1, 0x04, 8, 200, 4), 64, 56, {}, 0},
      {"EtherNet/IP", kEip, eip::RR(eip::Cip(0x0E, 4, 101, 3)), 52, 44, eip::Encap(0x65, {1, 0, 0, 0}), 28},
  };
}

// The programming link's reply to a request. Until the transaction of the
// connection that used the channel last has ended, the link answers busy
// (kind 8) and the tool asks again, as the programming tool does.
std::optional<pclient::DorixTransport::Reply> DorixAsk(int fd, const Msg& request) {
  pclient::DorixTransport::Reply r;
  for (int tries = 0; tries < 1000; ++tries) {
    pclient::DorixTransport reader(::dup(fd));
    if (!Send(fd, request) || !reader.readReply(&r, sockwait::kBoundMs)) return std::nullopt;
    if (r.kind != 8) return r;
  }
  return std::nullopt;
}

// A request's answer (asked again while the programming link is busy).
std::optional<Msg> Ask(int fd, const Server& s) {
  if (s.port != kDorix) return Send(fd, s.request) ? Read(fd, s.answer) : std::nullopt;
  std::optional<pclient::DorixTransport::Reply> r = DorixAsk(fd, s.request);
  if (!r || r->data.size() + 28 != s.answer) return std::nullopt;
  Msg a(28, 0);
  a.insert(a.end(), r->data.begin(), r->data.end());
  return a;
}

// A connection to the server with its set-up exchanged; -1 when none.
int Open(const Server& s) {
  int fd = Connect(s.port);
  if (fd < 0) return -1;
  if (!s.setup.empty() && !(Send(fd, s.setup) && Read(fd, s.setupAnswer))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class TcpStreamsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    // A connection the controller closes fails the next write with EPIPE
    // rather than ending the test process.
    ::signal(SIGPIPE, SIG_IGN);
  }
  // The controller running with every TCP server on, its clock moved by the
  // test: at about its own pace until a test stops it.
  void start() {
    ASSERT_NO_FATAL_FAILURE(StartNetworkPanel(root_, IoConfig(), &panel_, &clock_, &link_, &client_));
    ASSERT_EQ(client_->writeRegister(R(201), 64, {1, 2, 3, 4, 5, 6, 7, 8}), ACK);
    ASSERT_EQ(client_->writeRegister(0x6000, 32, {0x34, 0x12, 0x78, 0x56}), ACK);
  }
  // The answer of one request alone on a fresh connection, once the server serves.
  Msg reference(const Server& s) {
    Msg a;
    PanelProcess::waitFor([&] {
      int fd = Open(s);
      if (fd < 0) return false;
      std::optional<Msg> got = Ask(fd, s);
      ::close(fd);
      if (got) a = *got;
      return got.has_value();
    }, 30);
    return a;
  }
  // Moves the halted clock of the controller.
  void advance(uint32_t ms) { panel_->advanceClock(uint64_t{ms} * 1000000u); }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

TEST_F(TcpStreamsE2E, RequestsJoinedOrSplitByTcpAreEachAnsweredOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const Server& s : Servers()) {
    SCOPED_TRACE(s.name);
    Msg alone = reference(s);
    ASSERT_EQ(alone.size(), s.answer) << panel_->output();
    int fd = Open(s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Ask(fd, s).has_value());
    // Two requests in one write: two answers.
    Msg two = s.request;
    two.insert(two.end(), s.request.begin(), s.request.end());
    ASSERT_TRUE(Send(fd, two));
    std::optional<Msg> first = Read(fd, s.answer);
    std::optional<Msg> second = Read(fd, s.answer);
    ASSERT_TRUE(first && second) << "answers: " << (first ? 1 : 0) + (second ? 1 : 0);
    EXPECT_EQ(From(*first, s.same), From(alone, s.same));
    EXPECT_EQ(From(*second, s.same), From(alone, s.same));
    // A request in two writes, the controller having read the first part
    // before the second is sent: one answer.
    ASSERT_TRUE(Send(fd, Msg(s.request.begin(), s.request.begin() + 10)));
    ASSERT_TRUE(sockwait::ServerRead(fd, s.port));
    ASSERT_TRUE(Send(fd, Msg(s.request.begin() + 10, s.request.end())));
    std::optional<Msg> split = Read(fd, s.answer);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(From(*split, s.same), From(alone, s.same));
    ::close(fd);
  }
}

TEST_F(TcpStreamsE2E, ProgrammingLinkTakesARequestRightBehindAnAcknowledgement) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The upload of the ladder table's header, its every data packet
  // acknowledged; the last acknowledgement and the next request (the mode)
  // leave in one write, as the programming tool sends them back to back.
  for (int round = 0; round < 3; ++round) {
    int fd = Connect(kDorix);
    ASSERT_GE(fd, 0);
    pclient::DorixTransport link(fd);
    std::optional<pclient::DorixTransport::Reply> start = DorixAsk(fd, DorixPacket(5, {127, 0, 1}));
    ASSERT_TRUE(start.has_value());
    ASSERT_EQ(start->data, Msg{ACK});
    pclient::DorixTransport::Reply r;
    for (;;) {
      ASSERT_TRUE(link.readReply(&r, sockwait::kBoundMs)) << panel_->output();
      ASSERT_GE(r.data.size(), 3u);
      ASSERT_EQ(r.data[0], 0xFF);
      if (r.data[1] != 0) {
        ASSERT_TRUE(Send(fd, DorixFrame({ACK})));
        continue;
      }
      Msg both = DorixFrame({ACK});
      Msg mode = DorixPacket(1, {127});
      both.insert(both.end(), mode.begin(), mode.end());
      ASSERT_TRUE(Send(fd, both));
      break;
    }
    ASSERT_TRUE(link.readReply(&r, sockwait::kBoundMs)) << "round " << round;
    ASSERT_EQ(r.data.size(), 4u);
    EXPECT_EQ(r.data[0], 0xFF);
    EXPECT_EQ(r.data[2], 2);  // run mode
  }
}

TEST_F(TcpStreamsE2E, ARequestSentJustBeforeAHangUpStillCounts) {
  ASSERT_NO_FATAL_FAILURE(start());
  // An upload whose last acknowledgement leaves with the hang-up; the next
  // connection's first request is answered every time (a lost
  // acknowledgement would leave the upload waiting and swallowing it).
  for (int round = 0; round < 20; ++round) {
    int fd = Connect(kDorix);
    ASSERT_GE(fd, 0);
    pclient::DorixTransport link(fd);
    std::optional<pclient::DorixTransport::Reply> start = DorixAsk(fd, DorixPacket(5, {127, 0, 1}));
    ASSERT_TRUE(start.has_value());
    ASSERT_EQ(start->data, Msg{ACK});
    pclient::DorixTransport::Reply r;
    for (bool last = false; !last;) {
      ASSERT_TRUE(link.readReply(&r, sockwait::kBoundMs));
      ASSERT_GE(r.data.size(), 3u);
      last = r.data[1] == 0;
      ASSERT_TRUE(Send(fd, DorixFrame({ACK})));
    }
    ::shutdown(fd, SHUT_WR);
    int next = Connect(kDorix);
    ASSERT_GE(next, 0);
    std::optional<pclient::DorixTransport::Reply> id = DorixAsk(next, DorixPacket(9, {}));
    ::close(next);
    ASSERT_TRUE(id.has_value()) << "round " << round << panel_->output();
    EXPECT_EQ(id->data.size(), 4u) << "round " << round;
  }
}

TEST_F(TcpStreamsE2E, AWriteBehindAReadLeavingWithTheHangUpIsCarriedOut) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Holding register 10,000 + n is register n + 1 of the register file.
  Msg modbus = ModbusRead(1);
  for (uint8_t b : Msg{0, 2, 0, 0, 0, 6, 1, 6, 0x28, 0xAA, 0x12, 0x34}) modbus.push_back(b);  // 10,410 := 0x1234
  // Two reads and a write in one segment, then the client's half of the
  // connection closed (it still takes its answers, so the connection ends
  // with no reset): the write waits in the server's buffer behind the reads.
  Msg three = ModbusRead(1);
  Msg second = ModbusRead(1);
  three.insert(three.end(), second.begin(), second.end());
  for (uint8_t b : Msg{0, 3, 0, 0, 0, 6, 1, 6, 0x28, 0xAB, 0x56, 0x78}) three.push_back(b);  // 10,411 := 0x5678
  Msg write = srtp::Request(2, 0x07, 8, 420, 2, 0xC0);
  srtp::put16(write, 48, 0xAAAA);
  srtp::put16(write, 50, 0xBBBB);
  Msg srtpBoth = srtp::Request(1, 0x04, 8, 200, 4);
  srtpBoth.insert(srtpBoth.end(), write.begin(), write.end());
  struct Case {
    const char* name;
    uint16_t port;
    Msg bytes;
    int reg;
    Msg value;
    bool halfClose;
  } cases[] = {
      {"Modbus TCP", kModbus, modbus, 411, {0x34, 0x12}, false},
      {"Modbus TCP, three requests", kModbus, three, 412, {0x78, 0x56}, true},
      {"SRTP", kSrtp, srtpBoth, 421, {0xAA, 0xAA}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = -1;
    ASSERT_TRUE(PanelProcess::waitFor([&] { return (fd = Connect(c.port)) >= 0; }, 30));
    ASSERT_TRUE(Send(fd, c.bytes));
    if (c.halfClose) ::shutdown(fd, SHUT_WR);
    else ::close(fd);
    std::optional<Msg> got;
    EXPECT_TRUE(PanelProcess::waitFor([&] { return (got = client_->readRegister(R(c.reg), 16)) == c.value; }, 30));
    if (c.halfClose) ::close(fd);
  }
}

TEST_F(TcpStreamsE2E, IecWorkbenchLinkTakesJoinedAndSplitFrames) {
  PanelProcess panel(root_);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  ASSERT_EQ(ConnectTool(&link_, &client_), "");
  t5img::App app;
  app.name = "Streams";
  app.init16 = {{2, 0}, {3, 1}};
  app.programs = {{{355, 2, 2, 3, 68}}};
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, t5img::AppBlock(t5img::Image(app), t5img::Bindings({}))));
  ASSERT_TRUE(client_->request(38, {}).is(ACK)) << client_->lastError();
  t5link::Client wb;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return wb.connect(1100); }, 30)) << panel.output();
  const t5link::Bytes ask = t5link::VmRequest(1, 1, {});
  const t5link::Bytes answer = t5link::Frame(1, {1, 0, 0, 6, 0x23, 0x28, 0, 0, 0, 0});
  t5link::Bytes two = ask;
  two.insert(two.end(), ask.begin(), ask.end());
  ASSERT_TRUE(wb.send(two));
  EXPECT_EQ(wb.readFrame(), answer);
  EXPECT_EQ(wb.readFrame(), answer);
  ASSERT_TRUE(wb.send(t5link::Bytes(ask.begin(), ask.begin() + 3)));
  ASSERT_TRUE(sockwait::ServerRead(wb.fd(), 1100));
  ASSERT_TRUE(wb.send(t5link::Bytes(ask.begin() + 3, ask.end())));
  EXPECT_EQ(wb.readFrame(), answer);
}

// ASCII over TCP: messages joined in one TCP write, or split over two, are
// each placed once and whole, each when the program has taken the one
// before (cleared bit 0x8000 of its status register); a client waiting
// while another is served is taken when that one leaves, and so is one
// that connects right after.
TEST_F(TcpStreamsE2E, AsciiMessagesArePlacedOnceAndWholeAndTheNextClientIsTaken) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The clock stands still: what happens comes from the traffic alone.
  clock_->halt();
  ASSERT_EQ(client_->writeRegister(R(kRx + 1), 16, {13, 0}), ACK);
  auto word = [&](int n) {
    std::optional<Msg> v = client_->readRegister(R(n), 16);
    return v ? (*v)[0] | (*v)[1] << 8 : -1;
  };
  // The next message the program gets, then taken.
  auto take = [&]() -> std::string {
    if (!PanelProcess::waitFor([&] { return word(kAsciiStatus) >= 0 && (word(kAsciiStatus) & 0x8000); }, 30))
      return "<none>";
    int n = word(kRx);
    std::optional<Msg> data = client_->readRegister(R(kRx + 2), static_cast<uint8_t>(16 * ((n + 1) / 2)));
    if (n < 0 || !data) return "?";
    EXPECT_EQ(client_->writeRegister(R(kAsciiStatus), 16, {0, 0}), ACK);
    return std::to_string(n) + ":" + std::string(data->begin(), data->begin() + n);
  };
  int fd = -1;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (fd = Connect(kAscii)) >= 0; }, 30)) << panel_->output();
  ASSERT_TRUE(Send(fd, {'A', 'B', '\r', 'C', 'D', '\r', 'H', 'E'}));
  EXPECT_EQ(take(), "2:AB");
  EXPECT_EQ(take(), "2:CD");
  ASSERT_TRUE(sockwait::ServerRead(fd, kAscii));
  ASSERT_TRUE(Send(fd, {'L', 'L', 'O', '\r'}));
  EXPECT_EQ(take(), "5:HELLO");

  // A second client waits in the listen queue while the first is served.
  int next = Connect(kAscii);
  ASSERT_GE(next, 0);
  ASSERT_TRUE(Send(next, {'Q', '\r'}));
  ::close(fd);
  EXPECT_EQ(take(), "1:Q");
  ::close(next);
  // One that connects at once after a hang-up is taken too.
  int third = Connect(kAscii);
  ASSERT_GE(third, 0) << "refused right after the hang-up";
  ASSERT_TRUE(Send(third, {'R', '\r'}));
  EXPECT_EQ(take(), "1:R");
  ::close(third);
}

// The free slots of each server (the programming tool holds one of the
// link's eight).
struct Slots {
  Server server;
  int free;
};
std::vector<Slots> FreeSlots() {
  std::vector<Server> all = Servers();
  return {{all[0], 7}, {all[1], 16}, {all[2], 16}, {all[3], 2}};
}

// A newcomer's set-up and request answered on a connection the server has
// taken.
bool Served(int fd, const Server& s) {
  if (!s.setup.empty() && !(Send(fd, s.setup) && Read(fd, s.setupAnswer))) return false;
  return Ask(fd, s).has_value();
}

// Every free slot of a server held by connections that send nothing, but one
// client that sends requests: a newcomer waits while the silent connections
// are within the grace, and is served once they are idle past it; one of
// them gave way, and the client that sends requests kept its slot.
TEST_F(TcpStreamsE2E, IdleConnectionsGiveWayOnlyOnceIdlePastTheGrace) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The clock stands still but where the test moves it.
  clock_->halt();
  for (const Slots& c : FreeSlots()) {
    const Server& s = c.server;
    SCOPED_TRACE(s.name);
    ASSERT_EQ(reference(s).size(), s.answer) << panel_->output();
    std::vector<int> idle;
    for (int k = 0; k + 1 < c.free; ++k) {
      int fd = Connect(s.port);
      ASSERT_GE(fd, 0);
      idle.push_back(fd);
      ASSERT_TRUE(PanelProcess::waitFor([&] { return sockwait::ServerEnd(fd, s.port).has_value(); })) << k;
    }
    int active = Open(s);
    ASSERT_GE(active, 0);
    ASSERT_TRUE(Ask(active, s).has_value());
    // Every slot is taken: the newcomer waits in the listen queue, also
    // through the passes that answer the active client.
    int newcomer = Connect(s.port);
    ASSERT_GE(newcomer, 0);
    ASSERT_TRUE(Ask(active, s).has_value());
    EXPECT_FALSE(sockwait::ServerEnd(newcomer, s.port).has_value());
    // The grace goes by a second at a time, the active client (and the
    // programming tool) asking after each second.
    for (uint32_t t = 0; t < NX_SLOT_GRACE_MS; t += 1000) {
      advance(1000);
      ASSERT_TRUE(Ask(active, s).has_value()) << t;
      // (asked again while another connection holds the link's channel)
      ASSERT_TRUE(PanelProcess::waitFor([&] { return client_->readRegister(R(1), 16).has_value(); })) << t;
    }
    EXPECT_TRUE(Served(newcomer, s)) << panel_->output();
    int closed = 0;
    for (int fd : idle) closed += sockwait::ClosedNow(fd) ? 1 : 0;
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(Ask(active, s).has_value());
    for (int fd : idle) ::close(fd);
    ::close(active);
    ::close(newcomer);
  }
}

// Clients that send the first byte of a request and then trickle the rest,
// one byte at each move of the controller's clock but never the last, hold
// every free slot of a server: a newcomer waits while their requests have
// stalled for less than the stall time, is served once one has stalled
// longer (that one gives way), and none of them outlives the deadline of
// its request however it trickles.
TEST_F(TcpStreamsE2E, HalfSentRequestsHoldNoSlotPastTheirDeadline) {
  ASSERT_NO_FATAL_FAILURE(start());
  clock_->halt();
  constexpr uint32_t kStep = 1000;
  for (const Slots& c : FreeSlots()) {
    const Server& s = c.server;
    SCOPED_TRACE(s.name);
    ASSERT_EQ(reference(s).size(), s.answer) << panel_->output();
    ASSERT_GT(s.request.size(), 3 + NX_FRAME_DEADLINE_MS / kStep);
    std::vector<int> half;
    for (int k = 0; k < c.free; ++k) {
      int fd = Connect(s.port);
      ASSERT_GE(fd, 0);
      half.push_back(fd);
      ASSERT_TRUE(Send(fd, Msg(s.request.begin(), s.request.begin() + 1)));
      ASSERT_TRUE(sockwait::ServerRead(fd, s.port)) << k;
    }
    int newcomer = Connect(s.port);
    ASSERT_GE(newcomer, 0);
    size_t sent = 1;
    uint32_t elapsed = 0;
    // The clock moved on, one more byte of every request, and the controller
    // has read them (or closed the connection).
    auto step = [&](uint32_t ms) {
      advance(ms);
      elapsed += ms;
      for (int fd : half)
        if (!sockwait::ClosedNow(fd)) Send(fd, Msg{s.request[sent]});
      ++sent;
      for (int fd : half) ASSERT_TRUE(ReadOrClosed(fd, s.port));
    };
    auto closed = [&] {
      int n = 0;
      for (int fd : half) n += sockwait::ClosedNow(fd) ? 1 : 0;
      return n;
    };
    ASSERT_NO_FATAL_FAILURE(step(NX_FRAME_STALL_MS - 1));
    EXPECT_FALSE(sockwait::ServerEnd(newcomer, s.port).has_value());
    EXPECT_EQ(closed(), 0);
    ASSERT_NO_FATAL_FAILURE(step(1));
    EXPECT_TRUE(Served(newcomer, s)) << panel_->output();
    EXPECT_EQ(closed(), 1);
    while (elapsed + kStep < NX_FRAME_DEADLINE_MS) ASSERT_NO_FATAL_FAILURE(step(kStep));
    EXPECT_EQ(closed(), 1);
    ASSERT_NO_FATAL_FAILURE(step(kStep));
    EXPECT_TRUE(PanelProcess::waitFor([&] { return closed() == c.free; })) << closed();
    EXPECT_TRUE(Ask(newcomer, s).has_value());
    for (int fd : half) ::close(fd);
    ::close(newcomer);
  }
}

// Fifty clients in a row that connect, send three bytes and close at once,
// a live client asking between them: the hang-ups free their slots before
// any slot changes hands, so the live client keeps its slot, and a
// newcomer is served after them.
TEST_F(TcpStreamsE2E, ClientsThatConnectAndCloseCostNoLiveClientItsSlot) {
  ASSERT_NO_FATAL_FAILURE(start());
  clock_->halt();
  for (const Server& s : Servers()) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(reference(s).size(), s.answer) << panel_->output();
    int live = Open(s);
    ASSERT_GE(live, 0);
    ASSERT_TRUE(Ask(live, s).has_value());
    for (int k = 0; k < 50; ++k) {
      int fd = Connect(s.port);
      ASSERT_GE(fd, 0) << k;
      Send(fd, Msg(s.request.begin(), s.request.begin() + 3));
      ::close(fd);
      if (k % 10 == 9) {
        ASSERT_TRUE(Ask(live, s).has_value()) << k << panel_->output();
      }
    }
    EXPECT_TRUE(Ask(live, s).has_value());
    int newcomer = Open(s);
    ASSERT_GE(newcomer, 0);
    EXPECT_TRUE(Ask(newcomer, s).has_value());
    ::close(live);
    ::close(newcomer);
  }
}

// The link's frame of a programming-protocol packet with the sender's
// identity word.
Msg DorixFrameOf(uint32_t id, const Msg& packet) {
  Msg m = DorixFrame(packet);
  for (int k = 0; k < 4; ++k) m[k] = static_cast<uint8_t>(id >> (8 * k));
  return m;
}

// Requests joined in one write on the programming link, two or three at a
// time, are each answered with their own request's header; a lone
// acknowledgement nothing waits for, sent with the request behind it or
// alone before it, costs that request nothing.
TEST_F(TcpStreamsE2E, ProgrammingLinkAnswersEachJoinedRequestWithItsOwnHeader) {
  ASSERT_NO_FATAL_FAILURE(start());
  int fd = Connect(kDorix);
  ASSERT_GE(fd, 0);
  pclient::DorixTransport link(::dup(fd));
  ASSERT_TRUE(DorixAsk(fd, DorixPacket(9, {})).has_value());
  const Msg id = pclient::Frame(9, {}, 0);
  // The replies to the requests of ids, in order: kind 0 and the identity's
  // four bytes each.
  auto replies = [&](std::vector<uint32_t> ids) {
    std::vector<uint32_t> got;
    pclient::DorixTransport::Reply r;
    for (size_t k = 0; k < ids.size(); ++k) {
      if (!link.readReply(&r, sockwait::kBoundMs) || r.kind != 0 || r.data.size() != 4) break;
      got.push_back(r.id);
    }
    return got;
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (uint32_t n : {2u, 3u}) {
      Msg joined;
      std::vector<uint32_t> ids;
      for (uint32_t j = 0; j < n; ++j) {
        ids.push_back(2090 + j);
        Msg f = DorixFrameOf(2090 + j, id);
        joined.insert(joined.end(), f.begin(), f.end());
      }
      ASSERT_TRUE(Send(fd, joined));
      EXPECT_EQ(replies(ids), ids);
    }
    Msg ack = DorixFrameOf(3000, {ACK});
    Msg request = DorixFrameOf(4000 + static_cast<uint32_t>(round), id);
    if (round % 2) {
      ASSERT_TRUE(Send(fd, ack));
      ASSERT_TRUE(sockwait::ServerRead(fd, kDorix));
    } else {
      request.insert(request.begin(), ack.begin(), ack.end());
    }
    ASSERT_TRUE(Send(fd, request));
    EXPECT_EQ(replies({4000u + static_cast<uint32_t>(round)}), std::vector<uint32_t>{4000u + static_cast<uint32_t>(round)});
  }
  ::close(fd);
}

// The kernel's view of port 502's sockets (state, queues), for a failure's message.
std::string Port502() {
  std::string out;
  for (const sockwait::Sock& k : sockwait::Sockets())
    if (!k.udp && (k.local == kModbus || k.remote == kModbus))
      out += std::to_string(k.local) + ">" + std::to_string(k.remote) + " s" + std::to_string(k.state) + " q" +
             std::to_string(k.rxQueue) + (k.open ? " open" : "") + (k.fd >= 0 ? " ours" : "") + "; ";
  return out;
}

// One libmodbus client on its own thread, reading registers back to back
// while it is asked to, and counting its answers and failures. A client that
// is paused, or whose connection failed, waits until it is told what next.
class ModbusPeer {
 public:
  ModbusPeer() : t_([this] { run(); }) {}
  ~ModbusPeer() {
    leave();
    t_.join();
  }
  int answers() const { return answers_; }
  int errors() const { return errors_; }
  int connectFailures() const { return connectFailures_; }
  // Stops asking; the connection stays open. Returns once a request in
  // flight has been answered, so the server saw the client's last activity.
  void pause() {
    tell([this] { paused_ = true; });
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return resting_ || stop_; });
  }
  // Leaves: the connection is closed.
  void leave() { tell([this] { stop_ = true; }); }
  // Connects anew and asks again.
  void reconnect() {
    tell([this] {
      reconnect_ = true;
      paused_ = false;
    });
  }

 private:
  template <typename F>
  void tell(F change) {
    {
      std::lock_guard<std::mutex> lock(m_);
      change();
    }
    cv_.notify_all();
  }
  void run() {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", kModbus);
    modbus_set_response_timeout(ctx, kHungMs / 1000, 0);
    bool up = modbus_connect(ctx) == 0;
    if (!up) ++connectFailures_;
    uint16_t v[4];
    while (!stop_) {
      if (reconnect_.exchange(false)) {
        modbus_close(ctx);
        up = modbus_connect(ctx) == 0;
        if (!up) ++connectFailures_;
      }
      if (paused_ || !up) {
        std::unique_lock<std::mutex> lock(m_);
        resting_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return stop_ || reconnect_ || (!paused_ && up); });
        resting_ = false;
        continue;
      }
      if (modbus_read_registers(ctx, 0, 4, v) == 4) {
        ++answers_;
      } else {
        ++errors_;
        up = false;
      }
    }
    modbus_close(ctx);
    modbus_free(ctx);
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false}, paused_{false}, reconnect_{false};
  bool resting_ = false;  // guarded by m_
  std::atomic<int> answers_{0}, errors_{0}, connectFailures_{0};
  std::thread t_;
};

// Past its sixteen connections, Modbus TCP closes none of its busy clients:
// eight more wait in the listen queue while sixteen ask back to back; when
// eight of the sixteen leave, the eight waiting are served; a client idle
// past the grace yields its slot to a newcomer and is served again once it
// connects anew and a slot is free.
TEST_F(TcpStreamsE2E, BusyModbusClientsPastSixteenWaitAndAreNeverClosed) {
  ASSERT_NO_FATAL_FAILURE(start());
  clock_->halt();
  ASSERT_EQ(reference(Servers()[1]).size(), 13u);
  auto answered = [](const std::vector<std::unique_ptr<ModbusPeer>>& peers, size_t from, size_t to, int n) {
    return PanelProcess::waitFor([&] {
      for (size_t k = from; k < to; ++k)
        if (peers[k]->answers() < n) return false;
      return true;
    });
  };
  std::vector<std::unique_ptr<ModbusPeer>> peers;
  for (int k = 0; k < 16; ++k) peers.push_back(std::make_unique<ModbusPeer>());
  ASSERT_TRUE(answered(peers, 0, 16, 1));
  for (int k = 0; k < 8; ++k) peers.push_back(std::make_unique<ModbusPeer>());
  // The sixteen go on asking; the eight wait, with the clock standing.
  std::vector<int> counts;
  for (size_t k = 0; k < 16; ++k) counts.push_back(peers[k]->answers());
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    for (size_t k = 0; k < 16; ++k)
      if (peers[k]->answers() < counts[k] + 50) return false;
    return true;
  }));
  for (size_t k = 16; k < 24; ++k) EXPECT_EQ(peers[k]->answers(), 0) << k;
  // Eight leave: the eight waiting are served.
  for (size_t k = 0; k < 8; ++k) peers[k]->leave();
  ASSERT_TRUE(answered(peers, 16, 24, 1));
  for (size_t k = 8; k < 24; ++k) EXPECT_EQ(peers[k]->errors(), 0) << k;
  // One of the sixteen served pauses; a newcomer waits until the paused
  // one has been idle for the grace, the others asking meanwhile.
  ModbusPeer& idle = *peers[8];
  idle.pause();
  peers.push_back(std::make_unique<ModbusPeer>());
  ModbusPeer& newcomer = *peers.back();
  for (uint32_t t = 0; t < NX_SLOT_GRACE_MS; t += 1000) {
    EXPECT_EQ(newcomer.answers(), 0) << t;
    advance(1000);
    std::vector<int> before;
    for (size_t k = 9; k < 24; ++k) before.push_back(peers[k]->answers());
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      for (size_t k = 9; k < 24; ++k)
        if (peers[k]->answers() <= before[k - 9]) return false;
      return true;
    })) << t;
  }
  EXPECT_TRUE(PanelProcess::waitFor([&] { return newcomer.answers() >= 1; }))
      << "newcomer: " << newcomer.errors() << " errors, " << newcomer.connectFailures() << " failed connects; "
      << Port502();
  for (size_t k = 9; k < 24; ++k) EXPECT_EQ(peers[k]->errors(), 0) << k;
  // The idle client's connection was closed: it connects anew and waits
  // for a slot, which the newcomer frees when it leaves.
  idle.reconnect();
  int before = idle.answers();
  newcomer.leave();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return idle.answers() > before; }));
  EXPECT_EQ(idle.errors(), 0);
}

}  // namespace
