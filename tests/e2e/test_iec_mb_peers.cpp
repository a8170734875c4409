// The IEC runtime's Modbus client connections in the real `panel` process
// against servers the test answers by hand, on TCP and UDP, in a network
// namespace of the test's own and on the held manual clock: the request is
// read whole, the answer sent as the case needs (in pieces, late, wrong),
// and the bound variables and the request's error code are read back.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/hand_modbus.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"
#include "support/t5_mbconfig.h"
#include "support/tool_host.h"
#include "iec_download.h"

namespace {

using Msg = std::vector<uint8_t>;
constexpr uint8_t ACK = pclient::ACK;
constexpr uint16_t kPort = 15520;
constexpr uint64_t kMs = 1000000ull;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7F000001u);
  return a;
}

uint16_t Tid(const Msg& q) { return static_cast<uint16_t>(q[0] << 8 | q[1]); }

// An answer in Modbus TCP form: header (length from the PDU), unit, PDU.
Msg Answer(uint16_t tid, uint8_t unit, const Msg& pdu) {
  Msg a = {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0,
           static_cast<uint8_t>((pdu.size() + 1) >> 8), static_cast<uint8_t>(pdu.size() + 1), unit};
  a.insert(a.end(), pdu.begin(), pdu.end());
  return a;
}
// The answer to a read of holding registers.
Msg Regs(uint16_t tid, uint16_t hi, uint16_t lo) {
  return Answer(tid, 1, {3, 4, static_cast<uint8_t>(hi >> 8), static_cast<uint8_t>(hi), static_cast<uint8_t>(lo >> 8),
                         static_cast<uint8_t>(lo)});
}

// A Modbus TCP server on the client's configured port, answered by hand.
class HandTcpServer : public HandModbusServer {
 public:
  HandTcpServer() : HandModbusServer(0x7F000001u, kPort) {}
  // The first request of the running application: a connection made
  // while the application was still being started may close unused.
  Msg first() {
    for (int i = 0; i < 3; ++i) {
      if (!accept()) return {};
      Msg q = request();
      if (!q.empty()) return q;
    }
    return {};
  }
};

// A Modbus UDP server the test answers by hand, to the sender of the last request.
class HandUdpServer {
 public:
  HandUdpServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(kPort);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~HandUdpServer() { ::close(fd_); }
  bool ok() const { return ok_; }
  Msg request() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kHungMs) != 1) return {};
    Msg q(300);
    socklen_t len = sizeof peer_;
    ssize_t n = ::recvfrom(fd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&peer_), &len);
    q.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return q;
  }
  void send(const Msg& m) {
    ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
  }

 private:
  int fd_ = -1;
  sockaddr_in peer_{};
  bool ok_ = false;
};

class IecModbusPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  }

  // Downloads an application whose connection polls registers 4 and 5 of
  // slave 1 every second (500 ms time-out) into DINT 3, the request's error
  // code into INT 5; then runs it with the clock held. The connection
  // pauses `pause` ms after each exchange and re-opens `reopen` ms after
  // an error.
  void start(const std::string& address, uint16_t pause = 0, uint16_t reopen = 0,
             const std::function<void(t5mbcfg::Config&)>& tweak = {}) {
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, kMs);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    t5mbcfg::Config cfg;
    cfg.cnx = {{.id = 1, .port = kPort, .pause = pause, .flags = 0x0001, .reopen = reopen, .text = address}};
    cfg.reqs = {{.id = 1, .cnx = 1, .mode = 1, .period = 1000, .fc = 3, .addr = 4, .count = 2, .timeout = 500,
                 .dataLen = 4}};
    cfg.binds = {{.req = 1, .offset = 0, .width = 2, .type = 2, .index = 3},
                 {.req = 1, .type = 11, .index = 5, .role = 2}};
    if (tweak) tweak(cfg);
    t5img::App app;
    for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 8;
    app.init16 = {{1, 1}};
    app.programs = {{{355, 6, 6, 1, 68}}};  // INT 6 counts the cycles
    app.mbConfig = t5mbcfg::Entry(cfg);
    std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(app), t5img::Bindings({}));
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &client_), "");
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, ladder));
  }

  int64_t var(uint32_t area, uint32_t index, int bits) { return ReadIecBytes(*client_, area, index, bits); }
  int64_t value() { return var(2, 3, 32); }
  int64_t error() { return var(1, 5, 16); }
  // Waits for a few cycles of the runtime, so that what came in has been taken.
  void cycles(int n = 4) {
    int64_t from = var(1, 6, 16);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return ((var(1, 6, 16) - from) & 0xFFFF) >= n; }));
  }
  // Moves the clock past the time-out and the period, with a pass between.
  void advance(uint64_t ms) {
    panel_->registers();  // the pass that sent the request has noted its time
    panel_->advanceClock(ms * kMs);
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

// UDP: an answer that comes after its request's time-out, while the next
// request waits, belongs to the earlier request and is dropped; the next
// request's own answer counts.
TEST_F(IecModbusPeersE2E, UdpTakesOnlyTheAnswerToTheRequestInFlight) {
  HandUdpServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_NO_FATAL_FAILURE(start("UDP:127.0.0.1"));
  Msg q = server.request();
  ASSERT_EQ(q.size(), 12u) << panel_->output();
  clock_->setRate(0);
  EXPECT_EQ(Msg(q.begin() + 2, q.end()), (Msg{0, 0, 0, 6, 1, 3, 0, 4, 0, 2}));
  server.send(Regs(Tid(q), 0x1111, 0x2222));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return value() == 0x11112222; })) << value();
  EXPECT_EQ(error(), 0);

  // No answer within 500 ms: 0x80.
  advance(1000);
  q = server.request();
  ASSERT_EQ(q.size(), 12u);
  uint16_t late = Tid(q);
  advance(501);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return error() == 0x80; })) << error();

  // The late answer arrives while the next request waits, then that one's own.
  advance(500);
  q = server.request();
  ASSERT_EQ(q.size(), 12u);
  ASSERT_NE(Tid(q), late);
  server.send(Regs(late, 0xBAD0, 0xBAD1));
  ASSERT_NO_FATAL_FAILURE(cycles());
  EXPECT_EQ(value(), 0x11112222) << "the late answer reached the variable";
  server.send(Regs(Tid(q), 0x3333, 0x4444));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return value() == 0x33334444; })) << value();
  EXPECT_EQ(error(), 0);
}

// TCP: an answer is taken whole from the byte stream and only when it is
// the one to the request in flight and says what was asked: another
// request's answer ahead of it is passed over; the wrong function or unit,
// or a byte count other than the count asked for or the bytes that follow,
// is 0x82 and leaves the variable as it was; an exception gives its code.
// After each failure a good answer counts again.
TEST_F(IecModbusPeersE2E, TcpTakesOnlyAWholeAndRightAnswerToTheRequestInFlight) {
  HandTcpServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_NO_FATAL_FAILURE(start("127.0.0.1"));
  Msg q = server.first();
  ASSERT_EQ(q.size(), 12u) << panel_->output();
  clock_->setRate(0);
  EXPECT_EQ(Msg(q.begin() + 2, q.end()), (Msg{0, 0, 0, 6, 1, 3, 0, 4, 0, 2}));
  server.send(Regs(Tid(q), 0x1111, 0x2222));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return value() == 0x11112222; })) << value();

  const struct {
    const char* what;
    Msg (*answer)(uint16_t tid);
    int64_t error;
  } cases[] = {
      {"in two pieces", nullptr, 0},
      {"behind an answer to an earlier request",
       [](uint16_t t) {
         Msg a = Regs(static_cast<uint16_t>(t - 1), 0xBAD0, 0xBAD1);
         Msg b = Regs(t, 0x5555, 0x6666);
         a.insert(a.end(), b.begin(), b.end());
         return a;
       },
       0},
      {"with a write's function", [](uint16_t t) { return Answer(t, 1, {16, 0, 4, 0, 2}); }, 0x82},
      {"from another unit", [](uint16_t t) { return Answer(t, 2, {3, 4, 0xBA, 0xD0, 0xBA, 0xD1}); }, 0x82},
      {"as an exception", [](uint16_t t) { return Answer(t, 1, {0x83, 2}); }, 2},
      {"with one register of two", [](uint16_t t) { return Answer(t, 1, {3, 2, 0xBA, 0xD0}); }, 0x82},
      {"with a byte count past its data", [](uint16_t t) { return Answer(t, 1, {3, 4, 0xBA, 0xD0}); }, 0x82},
      {"with a byte count short of its data",
       [](uint16_t t) { return Answer(t, 1, {3, 2, 0xBA, 0xD0, 0xBA, 0xD1}); }, 0x82},
  };
  int64_t good = 0x11112222;
  uint16_t step = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    advance(1000);
    q = server.request();
    ASSERT_EQ(q.size(), 12u);
    if (!c.answer) {
      Msg a = Regs(Tid(q), 0x5555, 0x6666);
      server.send(Msg(a.begin(), a.begin() + 5));
      ASSERT_NO_FATAL_FAILURE(cycles());
      EXPECT_EQ(value(), good) << "half an answer";
      server.send(Msg(a.begin() + 5, a.end()));
    } else {
      server.send(c.answer(Tid(q)));
    }
    if (c.error == 0) {
      EXPECT_TRUE(PanelProcess::waitFor([&] { return value() == 0x55556666; })) << std::hex << value();
      EXPECT_EQ(error(), 0);
    } else {
      EXPECT_TRUE(PanelProcess::waitFor([&] { return error() == c.error; })) << error();
      EXPECT_EQ(value(), good) << std::hex << value();
    }
    // A good answer counts again.
    advance(1000);
    q = server.request();
    ASSERT_EQ(q.size(), 12u);
    good = 0x10000000 + ++step;
    server.send(Regs(Tid(q), static_cast<uint16_t>(good >> 16), static_cast<uint16_t>(good)));
    EXPECT_TRUE(PanelProcess::waitFor([&] { return value() == good && error() == 0; }))
        << std::hex << value() << " " << error();
  }
}

// TCP: a server that sends half an answer and then nothing gives 0x80 after
// the time-out; the rest of that answer can no longer be told from the next
// one, so the next request goes out on a new connection and its answer
// counts. A server that accepts and never answers gives 0x80 each time and
// keeps its connection; a hang-up mid-answer brings a new connection.
TEST_F(IecModbusPeersE2E, TcpHalfAnswersAndSilenceEndInTimeOutsAndANewConnection) {
  HandTcpServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_NO_FATAL_FAILURE(start("127.0.0.1"));
  Msg q = server.first();
  ASSERT_EQ(q.size(), 12u) << panel_->output();
  clock_->setRate(0);
  server.send(Regs(Tid(q), 0x1111, 0x2222));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return value() == 0x11112222; })) << value();

  // Silence: 0x80 after 500 ms, the same connection carries the next request.
  advance(1000);
  q = server.request();
  ASSERT_EQ(q.size(), 12u);
  advance(501);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return error() == 0x80; })) << error();
  advance(500);
  q = server.request();
  ASSERT_EQ(q.size(), 12u) << "the same connection";
  server.send(Regs(Tid(q), 0x1212, 0x3434));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return value() == 0x12123434 && error() == 0; })) << value();

  // Half an answer, then silence past the time-out.
  advance(1000);
  q = server.request();
  ASSERT_EQ(q.size(), 12u);
  Msg a = Regs(Tid(q), 0xBAD0, 0xBAD1);
  server.send(Msg(a.begin(), a.begin() + 9));
  ASSERT_NO_FATAL_FAILURE(cycles());
  advance(501);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return error() == 0x80; })) << error();
  EXPECT_EQ(value(), 0x12123434);
  server.send(Msg(a.begin() + 9, a.end()));  // the rest, late, on the old connection
  advance(500);
  ASSERT_TRUE(server.accept()) << "no new connection after half an answer";
  q = server.request();
  ASSERT_EQ(q.size(), 12u);
  server.send(Regs(Tid(q), 0x5656, 0x7878));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return value() == 0x56567878 && error() == 0; }))
      << std::hex << value() << " " << error();

  // Hung up mid-answer: a new connection whose answer counts.
  advance(1000);
  q = server.request();
  ASSERT_EQ(q.size(), 12u);
  a = Regs(Tid(q), 0xBAD0, 0xBAD1);
  server.send(Msg(a.begin(), a.begin() + 9));
  server.hangUp();
  ASSERT_TRUE(server.accept()) << "no new connection after the hang-up";
  ASSERT_NO_FATAL_FAILURE(cycles());
  EXPECT_EQ(value(), 0x56567878) << "half an answer reached the variable";
  advance(1000);
  q = server.request();
  ASSERT_EQ(q.size(), 12u);
  server.send(Regs(Tid(q), 0x1357, 0x2468));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return value() == 0x13572468 && error() == 0; }))
      << std::hex << value() << " " << error();
}

// The pause after each exchange and the re-open delay after an error run on
// the clock: nothing goes out, and no connection is tried, a millisecond
// before they end, however many passes run; a failed open waits the whole
// delay again. A server that goes away and comes back is polled again.
TEST_F(IecModbusPeersE2E, PauseAndReopenDelayRunOnTheClock) {
  auto server = std::make_unique<HandTcpServer>();
  ASSERT_TRUE(server->ok());
  ASSERT_NO_FATAL_FAILURE(start("127.0.0.1", 1500, 2000));
  Msg q = server->first();
  ASSERT_EQ(q.size(), 12u) << panel_->output();
  clock_->halt();  // no step of the running clock comes after this
  server->send(Regs(Tid(q), 0x1111, 0x2222));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return value() == 0x11112222; })) << value();

  // The period (1000) has passed but not the pause (1500).
  advance(1499);
  ASSERT_NO_FATAL_FAILURE(cycles());
  EXPECT_FALSE(server->bytesWaiting()) << "sent before the pause ended";
  advance(1);
  q = server->request();
  ASSERT_EQ(q.size(), 12u) << "nothing sent once the pause ended";

  // The server hangs up instead of answering: 0x82, then 2000 ms to wait.
  server->hangUp();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return error() == 0x82; })) << error();
  advance(1999);
  ASSERT_NO_FATAL_FAILURE(cycles());
  EXPECT_FALSE(server->connectionWaiting()) << "re-opened before its delay";
  advance(1);
  ASSERT_TRUE(server->accept()) << "not re-opened after its delay";
  q = server->request();
  ASSERT_EQ(q.size(), 12u);
  server->send(Regs(Tid(q), 0x3333, 0x4444));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return value() == 0x33334444 && error() == 0; })) << value();

  // The server goes away: the next exchange fails, and so does the open
  // after the delay, which starts the delay again.
  server.reset();
  advance(1500);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return error() == 0x82; })) << error();
  advance(2000);
  ASSERT_NO_FATAL_FAILURE(cycles());
  server = std::make_unique<HandTcpServer>();
  ASSERT_TRUE(server->ok());
  advance(1999);
  ASSERT_NO_FATAL_FAILURE(cycles());
  EXPECT_FALSE(server->connectionWaiting()) << "a failed open did not wait its delay again";
  advance(1);
  ASSERT_TRUE(server->accept()) << "the server that came back is not polled";
  q = server->request();
  ASSERT_EQ(q.size(), 12u);
  server->send(Regs(Tid(q), 0x5555, 0x6666));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return value() == 0x55556666 && error() == 0; })) << value();
}

// UDP to a server the controller has no route to: the request cannot go
// out, and it ends with 0x80 once its time-out has passed on the clock, like
// a request without answer, instead of staying busy for good; the next
// request is tried and fails the same way.
TEST_F(IecModbusPeersE2E, AUdpRequestThatCannotGoOutEndsAfterItsTimeOut) {
  // Every pass (period 0); INT 7 counts the failures, BOOL 1 shows the request busy.
  ASSERT_NO_FATAL_FAILURE(start("UDP:10.9.9.9", 0, 0, [](t5mbcfg::Config& c) {
    c.reqs[0].period = 0;
    c.binds.push_back({.req = 1, .type = 11, .index = 7, .role = 7});
    c.binds.push_back({.req = 1, .type = 1, .index = 1, .role = 9});
  }));
  clock_->halt();  // no step of the running clock comes after this
  // The first request started while the clock still ran: past its time-out.
  advance(500);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return var(1, 7, 16) >= 1; })) << "failed " << var(1, 7, 16);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(cycles());  // the next request started on the held clock
    const int64_t failed = var(1, 7, 16);
    advance(499);
    ASSERT_NO_FATAL_FAILURE(cycles());
    EXPECT_EQ(var(1, 7, 16), failed) << "ended before its time-out";
    EXPECT_EQ(var(0, 1, 8), 1) << "not busy";
    advance(1);
    EXPECT_TRUE(PanelProcess::waitFor([&] { return var(1, 7, 16) == failed + 1; })) << var(1, 7, 16);
    EXPECT_EQ(error(), 0x80);
  }
}

// Function 101 (sixteen 6-byte values) over TCP: its frame, and the first,
// second and last value of the answer into a DINT, a REAL and another DINT.
TEST_F(IecModbusPeersE2E, SixteenSixByteValuesReachTheirVariables) {
  HandTcpServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_NO_FATAL_FAILURE(start("127.0.0.1", 0, 0, [](t5mbcfg::Config& c) {
    c.reqs = {{.id = 1, .cnx = 1, .mode = 1, .period = 1000, .fc = 101, .addr = 7, .count = 16, .timeout = 500,
               .dataLen = 98}};
    c.binds = {{.req = 1, .offset = 1, .type = 2, .index = 3},    // value 1 -> DINT 3
               {.req = 1, .offset = 2, .type = 3, .index = 4},    // value 2 -> REAL 4
               {.req = 1, .offset = 16, .type = 2, .index = 5},   // value 16 -> DINT 5
               {.req = 1, .type = 11, .index = 5, .role = 2}};
  }));
  Msg q = server.first();
  ASSERT_EQ(q.size(), 13u) << panel_->output();
  clock_->halt();  // no step of the running clock comes after this
  EXPECT_EQ(Msg(q.begin() + 2, q.end()), (Msg{0, 0, 0, 7, 1, 101, 0, 7, 0xFF, 0x01, 0x00}));
  Msg pdu = {101, 96};
  for (uint64_t k = 1; k <= 16; ++k) {
    uint64_t v = k == 1 ? 0x000012345678ull : k == 2 ? 100 : k == 16 ? 0x010203040506ull : 0xEEEE0000 + k;
    for (int i = 5; i >= 0; --i) pdu.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  server.send(Answer(Tid(q), 1, pdu));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return var(2, 3, 32) == 0x12345678; })) << std::hex << var(2, 3, 32);
  EXPECT_EQ(var(2, 4, 32), 0x42C80000) << "100.0";
  EXPECT_EQ(var(2, 5, 32), 0x03040506);
  EXPECT_EQ(error(), 0);

  // An answer cut after its second value is refused whole: no variable
  // takes a value from it, the last one keeps its value.
  advance(1000);
  q = server.request();
  ASSERT_EQ(q.size(), 13u);
  Msg cut = {101, 96};
  for (int i = 0; i < 12; ++i) cut.push_back(static_cast<uint8_t>(0x40 + i));
  server.send(Answer(Tid(q), 1, cut));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return error() == 0x82; })) << error();
  EXPECT_EQ(var(2, 3, 32), 0x12345678);
  EXPECT_EQ(var(2, 5, 32), 0x03040506);
}

// An on-change write the server refuses is sent again by itself, but only
// once its retry period (word 13) has passed on the clock since the last
// send, however many passes run; a good answer ends the retries.
TEST_F(IecModbusPeersE2E, AnOnChangeRequestInErrorWaitsItsRetryPeriod) {
  HandTcpServer server;
  ASSERT_TRUE(server.ok());
  ASSERT_NO_FATAL_FAILURE(start("127.0.0.1", 0, 0, [](t5mbcfg::Config& c) {
    c.reqs = {{.id = 1, .cnx = 1, .mode = 3, .fc = 6, .addr = 9, .count = 1, .timeout = 500, .dataLen = 2,
               .retryPeriod = 2000}};
    c.binds = {{.req = 1, .type = 11, .index = 5, .role = 2}};
  }));
  Msg q = server.first();
  ASSERT_EQ(q.size(), 12u) << panel_->output();
  clock_->halt();  // no step of the running clock comes after this
  server.send(Answer(Tid(q), 1, {0x86, 4}));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return error() == 4; })) << error();
  // The first send was stamped while the clock still ran: a whole period.
  advance(2000);
  q = server.request();
  ASSERT_EQ(q.size(), 12u) << "not sent again after the retry period";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    server.send(Answer(Tid(q), 1, {0x86, 4}));
    ASSERT_NO_FATAL_FAILURE(cycles());
    advance(1999);
    ASSERT_NO_FATAL_FAILURE(cycles());
    EXPECT_FALSE(server.bytesWaiting()) << "sent again before the retry period";
    advance(1);
    q = server.request();
    ASSERT_EQ(q.size(), 12u) << "not sent again after the retry period";
  }
  server.send(Answer(Tid(q), 1, {6, 0, 9, 0, 0}));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return error() == 0; })) << error();
  advance(5000);
  ASSERT_NO_FATAL_FAILURE(cycles());
  EXPECT_FALSE(server.bytesWaiting()) << "sent again with nothing changed";
}

}  // namespace
