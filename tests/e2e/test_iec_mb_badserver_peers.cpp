// The IEC runtime's Modbus TCP clients in the real `panel` process (the
// MBMASTERTCP block and a configured client connection) against servers
// that misbehave, in a network namespace of the test's own and on the held
// manual clock. A server that floods the connection with answers to other
// requests, faster than any client reads them: the runtime's cycle goes on
// through the flood, the request ends by its time-out on the clock with its
// data left alone, and the next request goes out on a new connection, where
// a server that behaves is answered. A server that answers a request before
// it was sent: that answer is not taken for it. On the serial line (the
// MBMASTERRTU block), another station's late answer is not taken for the
// request waiting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"
#include "support/t5_mbconfig.h"
#include "support/tables.h"
#include "support/tool_host.h"
#include "iec_download.h"

namespace {

using Msg = std::vector<uint8_t>;
constexpr uint16_t kPort = 15540;
constexpr uint64_t kMs = 1000000ull;
// How long a runtime that is not blocked takes at most for a few cycles.
constexpr double kCyclesSeconds = 10;

uint16_t Tid(const Msg& q) { return static_cast<uint16_t>(q[0] << 8 | q[1]); }

// The answer to a read of two holding registers of unit 1.
Msg Regs(uint16_t tid, uint16_t a, uint16_t b) {
  return {static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0, 7, 1, 3, 4,
          static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a), static_cast<uint8_t>(b >> 8),
          static_cast<uint8_t>(b)};
}

// A Modbus TCP server on 127.0.0.1:kPort that reads the client's requests
// whole and answers by hand, or floods the connection from a thread of its
// own with copies of one frame, as fast as the connection takes them.
class FloodServer {
 public:
  FloodServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 4) == 0;
  }
  ~FloodServer() {
    stop();
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  bool ok() const { return ok_; }
  // The client's next connection, in place of the current one.
  bool accept() {
    stop();
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, kHungMs) != 1) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    // Each send leaves at once, not held for the client's acknowledgement.
    int one = 1;
    if (conn_ >= 0) ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return conn_ >= 0;
  }
  // The next whole request; empty when none came.
  Msg request() {
    Msg q = take(6);
    if (q.size() < 6) return {};
    Msg rest = take(static_cast<size_t>(q[4] << 8 | q[5]));
    q.insert(q.end(), rest.begin(), rest.end());
    return q;
  }
  void send(const Msg& m) { ::send(conn_, m.data(), m.size(), MSG_NOSIGNAL); }
  // Sends copies of `frame` back to back until stop(); whole frames only,
  // so the stream stays framed for a client that reads it.
  void flood(const Msg& frame) {
    Msg burst;
    while (burst.size() < 65536) burst.insert(burst.end(), frame.begin(), frame.end());
    stop_ = false;
    thread_ = std::thread([this, burst] {
      size_t at = 0;
      while (!stop_) {
        pollfd p{conn_, POLLOUT, 0};
        if (::poll(&p, 1, 10) != 1) continue;
        ssize_t n = ::send(conn_, burst.data() + at, burst.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the client left
        if (n > 0) {
          at = (at + static_cast<size_t>(n)) % burst.size();
          sent_ += n;
        }
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t sent() const { return sent_.load(); }

 private:
  Msg take(size_t n) {
    Msg b(n);
    size_t have = 0;
    while (have < n) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, kHungMs) != 1) break;
      ssize_t got = ::recv(conn_, b.data() + have, n - have, 0);
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    b.resize(have);
    return b;
  }
  int listen_ = -1, conn_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sent_{0};
  std::thread thread_;
};

class IecMbBadServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    ASSERT_TRUE(server_.ok());
  }
  void run(t5img::App& app) {
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, kMs);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(app), t5img::Bindings({}));
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &client_), "");
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, ladder));
  }
  int64_t var(uint32_t area, uint32_t index, int bits) { return ReadIecBytes(*client_, area, index, bits); }
  // Whether the runtime runs `n` cycles more (INT 6 counts them) within a
  // bound that only a blocked runtime misses.
  bool cycles(int n = 4) {
    int64_t from = var(1, 6, 16);
    return from >= 0 && PanelProcess::waitFor(
                            [&] {
                              int64_t now = var(1, 6, 16);
                              return now >= 0 && ((now - from) & 0xFFFF) >= n;
                            },
                            kCyclesSeconds);
  }
  // Floods the connection with answers to the request before `q` until
  // more than one burst has gone out.
  void flood(const Msg& q) {
    server_.flood(Regs(static_cast<uint16_t>(Tid(q) - 1), 0xBAD0, 0xBAD1));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return server_.sent() > 65536; })) << "the client reads nothing";
  }

  DevRoot root_;
  FloodServer server_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

// MBMASTERTCP(INT DATA, connect BOOL 1, request BOOL 2, slave 1, function 3,
// read address 5, count 2, DATA INT 10..25, time-out 500 ms, 127.0.0.1,
// kPort) -> connected BOOL 3, done BOOL 4, error DINT 8; INT 6 counts the
// cycles. Connected, with the clock held, after one good exchange
// (DATA 0x1111, 0x2222).
class IecMbMasterBadServerE2E : public IecMbBadServerE2E {
 protected:
  void SetUp() override {
    IecMbBadServerE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    t5img::App app;
    for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 32;
    app.strMax = {20};
    app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 2;
    app.init8 = {{1, 1}};
    app.init16 = {{1, 1}};
    app.init32 = {{1, 1}, {2, 3}, {3, 5}, {4, 2}, {5, 1}, {6, 1}, {7, kPort}};
    app.initTime = {{1, 500}};
    app.initStr = {{1, "127.0.0.1"}};
    app.classes = {{1, "MBMASTERTCP"}};
    app.instances = {{1}};
    app.programs = {{{355, 6, 6, 1,  // INT 6 := INT 6 + 1
                      287, 1, 17, 11, 1, 2, 1, 2, 3, 4, 5, 6, 10, 16, 1, 1, 7, 3, 4, 8, 68}}};
    ASSERT_NO_FATAL_FAILURE(run(app));
    ASSERT_TRUE(connected()) << panel_->output();
    clock_->halt();
    Msg q = ask();
    ASSERT_EQ(q.size(), 12u) << panel_->output();
    server_.send(Regs(Tid(q), 0x1111, 0x2222));
    ASSERT_TRUE(ended(0));
  }
  void setBool(uint32_t index, uint8_t v) {
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(0, index), 8, {v}), pclient::ACK);
  }
  // A rising edge of the request input; the request the server takes.
  Msg ask() {
    setBool(2, 0);
    EXPECT_TRUE(cycles(2));
    setBool(2, 1);
    return server_.request();
  }
  // The block's next connection taken, and its connected output on.
  bool connected() { return server_.accept() && PanelProcess::waitFor([&] { return var(0, 3, 8) == 1; }); }
  // Waits for the block to end the request: done, or the error expected.
  bool ended(int64_t err) {
    return PanelProcess::waitFor(
        [&] { return err == 0 ? var(0, 4, 8) == 1 && var(2, 8, 32) == 0 : var(2, 8, 32) == err; }, kCyclesSeconds);
  }
  int64_t done() { return var(0, 4, 8); }
  int64_t error() { return var(2, 8, 32); }
  int64_t data(uint32_t k) { return var(1, 10 + k, 16); }
};

// While the server floods: the cycle goes on, nothing ends before the
// time-out, then 128 and DATA as it was; the next request goes on a new
// connection.
TEST_F(IecMbMasterBadServerE2E, CyclesOnThroughAFloodAndEndsByItsTimeOut) {
  Msg q = ask();
  ASSERT_EQ(q.size(), 12u);
  ASSERT_NO_FATAL_FAILURE(flood(q));
  ASSERT_TRUE(cycles()) << "the runtime's cycle stopped under the flood";
  EXPECT_EQ(done(), 0) << "done before the time-out";
  EXPECT_EQ(error(), 0);
  panel_->advanceClock(501 * kMs);
  EXPECT_TRUE(ended(128)) << error();
  EXPECT_EQ(data(0), 0x1111) << "an answer to another request reached DATA";
  EXPECT_EQ(data(1), 0x2222);
  server_.stop();

  // What the flooded connection still holds can be no answer to a later
  // request: the next one goes on a new connection, and its answer counts.
  ASSERT_TRUE(connected()) << "no new connection after the flood";
  q = ask();
  ASSERT_EQ(q.size(), 12u);
  server_.send(Regs(Tid(q), 0x3333, 0x4444));
  EXPECT_TRUE(ended(0)) << error();
  EXPECT_EQ(data(0), 0x3333);
  EXPECT_EQ(data(1), 0x4444);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// An answer sent while no request was out, carrying the transaction
// identifier the next request will have (one to a request never sent), is
// no answer to that request: the request waits for its own.
TEST_F(IecMbMasterBadServerE2E, AnAnswerSentBeforeTheRequestIsNotItsAnswer) {
  Msg q = ask();
  ASSERT_EQ(q.size(), 12u);
  server_.send(Regs(Tid(q), 0x5555, 0x6666));
  ASSERT_TRUE(ended(0)) << error();
  server_.send(Regs(static_cast<uint16_t>(Tid(q) + 1), 0xBAD0, 0xBAD1));
  ASSERT_TRUE(cycles());  // the block has had the chance to see it
  q = ask();
  ASSERT_EQ(q.size(), 12u);
  ASSERT_TRUE(cycles());
  EXPECT_EQ(done(), 0) << "an answer sent before the request ended it";
  EXPECT_EQ(data(0), 0x5555);
  server_.send(Regs(Tid(q), 0x7777, 0x8888));
  EXPECT_TRUE(ended(0)) << error();
  EXPECT_EQ(data(0), 0x7777);
  EXPECT_EQ(data(1), 0x8888);
}

// MBMASTERRTU(INT DATA, connect BOOL 1, request BOOL 2, slave DINT 1,
// function 3, read address 5, count 2, DATA INT 10..25, time-out 500 ms,
// "9600,N,8,1") -> connected BOOL 3, done BOOL 4, error DINT 8, on the
// programming port, whose far end is the test's line once the block holds
// it; the programming tool talks over TCP meanwhile. The clock is held.
class IecMbRtuMasterE2E : public IecMbBadServerE2E {
 protected:
  void SetUp() override {
    IecMbBadServerE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    t5img::App app;
    for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 32;
    app.strMax = {20};
    app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 2;
    app.init16 = {{1, 1}};
    app.init32 = {{1, 1}, {2, 3}, {3, 5}, {4, 2}, {5, 1}, {6, 1}};
    app.initTime = {{1, 500}};
    app.initStr = {{1, "9600,N,8,1"}};
    app.classes = {{1, "MBMASTERRTU"}};
    app.instances = {{1}};
    app.programs = {{{355, 6, 6, 1,  // INT 6 := INT 6 + 1
                      287, 1, 16, 11, 1, 2, 1, 2, 3, 4, 5, 6, 10, 16, 1, 1, 3, 4, 8, 68}}};
    ASSERT_NO_FATAL_FAILURE(run(app));
    // The tool moves to TCP; the serial port is the line's.
    std::unique_ptr<pclient::Transport> tcpLink;
    std::unique_ptr<pclient::Client> tcpHost;
    ASSERT_EQ(ConnectTool(&tcpLink, &tcpHost), "");
    client_ = std::move(tcpHost);
    link_ = std::move(tcpLink);
    std::string error;
    line_ = pclient::Open(root_.host("/sim/ttySP0"), &error);
    ASSERT_TRUE(line_) << error;
    clock_->halt();
    setBool(1, 1);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return var(0, 3, 8) == 1; }, kCyclesSeconds)) << "port not taken";
  }
  void setBool(uint32_t index, uint8_t v) {
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(0, index), 8, {v}), pclient::ACK);
  }
  void setSlave(uint8_t slave) {
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(2, 1), 32, {slave, 0, 0, 0}), pclient::ACK);
  }
  // A rising edge of the request input; the request the line takes.
  Msg ask() {
    setBool(2, 0);
    EXPECT_TRUE(cycles(2));
    setBool(2, 1);
    Msg got;
    for (int b; got.size() < 8 && (b = line_->receive(kHungMs)) >= 0;) got.push_back(static_cast<uint8_t>(b));
    return got;
  }
  bool ended(int64_t err) {
    return PanelProcess::waitFor(
        [&] { return err == 0 ? var(0, 4, 8) == 1 && var(2, 8, 32) == 0 : var(2, 8, 32) == err; }, kCyclesSeconds);
  }
  int64_t data(uint32_t k) { return var(1, 10 + k, 16); }

  std::unique_ptr<pclient::Transport> line_;
};

// The master asks slave 2 after slave 1: slave 1's late answer, which comes
// while slave 2's request waits, is passed over, and slave 2's is taken.
TEST_F(IecMbRtuMasterE2E, AnotherStationsAnswerIsNotTakenForTheRequests) {
  ASSERT_EQ(ask(), tables::Rtu({1, 3, 0, 4, 0, 2}));
  ASSERT_TRUE(line_->send(tables::Rtu({1, 3, 4, 0x11, 0x11, 0x22, 0x22})));
  ASSERT_TRUE(ended(0)) << var(2, 8, 32);
  ASSERT_NO_FATAL_FAILURE(setSlave(2));
  ASSERT_EQ(ask(), tables::Rtu({2, 3, 0, 4, 0, 2}));
  ASSERT_TRUE(line_->send(tables::Rtu({1, 3, 4, 0xBA, 0xD0, 0xBA, 0xD1})));
  ASSERT_TRUE(cycles());
  EXPECT_EQ(var(0, 4, 8), 0) << "slave 1's answer ended slave 2's request";
  EXPECT_EQ(data(0), 0x1111);
  ASSERT_TRUE(line_->send(tables::Rtu({2, 3, 4, 0x33, 0x33, 0x44, 0x44})));
  EXPECT_TRUE(ended(0)) << var(2, 8, 32);
  EXPECT_EQ(data(0), 0x3333);
  EXPECT_EQ(data(1), 0x4444);
}

// A configured connection polling registers 4 and 5 of slave 1 every second
// (500 ms time-out) into DINT 3, the error code into INT 5. While the server
// floods: the cycle goes on and the request ends with 0x80 on the clock,
// the variable left alone; the next request goes on a new connection.
TEST_F(IecMbBadServerE2E, ConfiguredClientCyclesOnThroughAFloodAndEndsByItsTimeOut) {
  t5mbcfg::Config cfg;
  cfg.cnx = {{.id = 1, .port = kPort, .pause = 0, .flags = 0x0001, .reopen = 0, .text = "127.0.0.1"}};
  cfg.reqs = {{.id = 1, .cnx = 1, .mode = 1, .period = 1000, .fc = 3, .addr = 4, .count = 2, .timeout = 500,
               .dataLen = 4}};
  cfg.binds = {{.req = 1, .offset = 0, .width = 2, .type = 2, .index = 3},
               {.req = 1, .type = 11, .index = 5, .role = 2}};
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 8;
  app.init16 = {{1, 1}};
  app.programs = {{{355, 6, 6, 1, 68}}};  // INT 6 counts the cycles
  app.mbConfig = t5mbcfg::Entry(cfg);
  ASSERT_NO_FATAL_FAILURE(run(app));
  auto value = [&] { return var(2, 3, 32); };
  auto error = [&] { return var(1, 5, 16); };
  // The clock moved past the time-out and the period, with a pass between.
  auto advance = [&](uint64_t ms) {
    panel_->registers();
    panel_->advanceClock(ms * kMs);
  };
  Msg q;
  for (int i = 0; i < 3 && q.empty(); ++i) {
    ASSERT_TRUE(server_.accept()) << panel_->output();
    q = server_.request();
  }
  ASSERT_EQ(q.size(), 12u) << panel_->output();
  clock_->setRate(0);
  server_.send(Regs(Tid(q), 0x1111, 0x2222));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return value() == 0x11112222; })) << value();

  advance(1000);
  q = server_.request();
  ASSERT_EQ(q.size(), 12u);
  ASSERT_NO_FATAL_FAILURE(flood(q));
  ASSERT_TRUE(cycles()) << "the runtime's cycle stopped under the flood";
  EXPECT_EQ(error(), 0) << "ended before the time-out";
  advance(501);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return error() == 0x80; }, kCyclesSeconds)) << error();
  EXPECT_EQ(value(), 0x11112222) << "an answer to another request reached the variable";
  server_.stop();

  // What the flooded connection still holds can be no answer to a later
  // request: the next one goes on a new connection, and its answer counts.
  ASSERT_TRUE(server_.accept()) << "no new connection after the flood";
  advance(1000);
  q = server_.request();
  ASSERT_EQ(q.size(), 12u);
  server_.send(Regs(Tid(q), 0x3333, 0x4444));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return value() == 0x33334444 && error() == 0; }))
      << std::hex << value() << " " << error();
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

}  // namespace
