// The IEC runtime's exchange of external variables in the real `panel`
// process against a remote runtime's event server that the test plays by
// hand on loopback, in a network namespace of the test's own and on the held
// manual clock: the server sends its events first and the runtime answers
// each whole frame with a 14-byte request for the next; frames are sent
// whole, in pieces, cut, oversized or wrong, the server hangs up or falls
// silent, and the bound variable and the connection status are read back.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"
#include "support/tool_host.h"

namespace {

using Msg = std::vector<uint8_t>;
constexpr uint16_t kPort = 15530;
constexpr uint64_t kMs = 1000000ull;
constexpr uint8_t kDint = 2, kInt = 11;
const Msg kRequest = {'T', '5', 0, 10, 18, 0x45, 0, 0, 0, 0, 0, 0, 4, 0};

void Be16(Msg& m, uint32_t v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}
void Be32(Msg& m, uint32_t v) {
  Be16(m, v >> 16);
  Be16(m, v & 0xFFFF);
}
// One event of an answer: kind, sub-kind, data length, client, date, time, data.
Msg Event(uint8_t kind, uint8_t sub, const Msg& data, uint32_t date = 1, uint32_t time = 1) {
  Msg e = {kind, sub, static_cast<uint8_t>(data.size()), 0};
  Be32(e, date);
  Be32(e, time);
  e.insert(e.end(), data.begin(), data.end());
  return e;
}
// A remote static event of a DINT: number, type, variable index, value.
Msg Static(uint16_t number, uint32_t value, uint32_t time = 1) {
  Msg d;
  Be16(d, number);
  d.push_back(kDint);
  Be16(d, 9);
  Be32(d, value);
  return Event(4, 255, d, 1, time);
}
// An answer frame: "T5", payload length, 18, the event count, the events.
Msg Answer(const std::vector<Msg>& events, int count = -1) {
  Msg body = {18, static_cast<uint8_t>(count < 0 ? events.size() : static_cast<size_t>(count))};
  for (const Msg& e : events) body.insert(body.end(), e.begin(), e.end());
  Msg a = {'T', '5'};
  Be16(a, static_cast<uint32_t>(body.size()));
  a.insert(a.end(), body.begin(), body.end());
  return a;
}

// A remote runtime's event server on the connection's port, answered by hand.
class EventPeer {
 public:
  explicit EventPeer(uint16_t port = kPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7F000001u);
    ok_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 4) == 0;
  }
  ~EventPeer() {
    hangUp();
    ::close(listen_);
  }
  bool ok() const { return ok_; }
  // True when a connection waits to be taken (within `ms`).
  bool pending(int ms = 0) {
    pollfd p{listen_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  bool accept() {
    hangUp();
    if (!pending(kHungMs)) return false;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // The next request (14 bytes, after a whole frame); empty when none came
  // or the client hung up.
  Msg request() { return take(kRequest.size()); }
  // True when the client closed this connection (within a hung bound).
  bool closedByClient() {
    uint8_t b[64];
    for (;;) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, kHungMs) != 1) return false;
      ssize_t n = ::recv(conn_, b, sizeof b, 0);
      if (n <= 0) return true;
    }
  }
  // True when bytes from the client wait now.
  bool readable() {
    pollfd p{conn_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  void send(const Msg& m) { ::send(conn_, m.data(), m.size(), MSG_NOSIGNAL); }
  void hangUp() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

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
};

class IecExchangePeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    ASSERT_TRUE(peer_.ok());
  }

  // One connection to the peer: DINT 3 takes the remote static event 5
  // (DINT 9 over there), INT 2 the connection status, INT 4 the status code.
  // INT 6 counts the cycles. Runs with the clock held once the first frame
  // (event 5 = 0x11223344) was taken.
  void start(const std::vector<t5img::EaxCnx>& cnx = {
                 {.port = kPort, .vars = {{kInt, 2, 2, 0}, {kDint, 1, 3, 5}, {kInt, 3, 4, 5}}}}) {
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, kMs);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    t5img::App app;
    for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 8;
    app.init16 = {{1, 1}, {2, 99}, {4, 99}};
    app.programs = {{{355, 6, 6, 1, 68}}};
    t5img::EaxTables(app, cnx);
    std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(app), t5img::Bindings({}));
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &client_), "");
    const std::vector<uint8_t> io = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};
    std::vector<uint8_t> net(34, 0);
    net[6] = 0x40;
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*client_, {{0, ladder}, {5, io}, {6, net}}));
    // A connection made while the application was being started may close unused.
    Msg q;
    for (int i = 0; i < 3 && q.empty(); ++i) {
      ASSERT_TRUE(peer_.accept()) << panel_->output();
      peer_.send(Answer({Static(5, 0x11223344)}));
      q = peer_.request();
    }
    clock_->setRate(0);
    ASSERT_EQ(q, kRequest);
  }

  int64_t var(uint32_t area, uint32_t index, int bits) { return ReadIecBytes(*client_, area, index, bits); }
  int64_t value() { return var(2, 3, 32); }
  int64_t status() { return var(1, 2, 16); }
  int64_t code() { return var(1, 4, 16); }
  // Waits for a few cycles of the runtime, so that what came in has been taken.
  void cycles(int n = 4) {
    int64_t from = var(1, 6, 16);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return ((var(1, 6, 16) - from) & 0xFFFF) >= n; }));
  }
  void advance(uint64_t ms) {
    ASSERT_NO_FATAL_FAILURE(cycles(2));  // the passes since the last change noted their time
    panel_->advanceClock(ms * kMs);
  }
  // The next connection after a failure: none before 3 s, one after.
  void reconnected() {
    ASSERT_NO_FATAL_FAILURE(advance(2900));
    ASSERT_NO_FATAL_FAILURE(cycles());
    EXPECT_FALSE(peer_.pending()) << "a new attempt before 3 s";
    ASSERT_NO_FATAL_FAILURE(advance(101));
    ASSERT_TRUE(peer_.accept());
    EXPECT_TRUE(PanelProcess::waitFor([&] { return status() == 4; })) << status();
    peer_.send(Answer({Static(5, 0x11223344)}));
    ASSERT_EQ(peer_.request(), kRequest);
    EXPECT_EQ(status(), 0);
  }

  EventPeer peer_;
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

// Frames are taken whole: a static event of the bound number reaches the
// variable (status 0 from then on), one in two pieces only once complete;
// another number, an event cut by its frame and an unknown event change
// nothing; each whole frame is answered by the next request. A remote
// application stop turns the status back to 4 while the connection stays
// up. A restarted application closes its connection and shows 4 on the
// new one until the first event comes.
TEST_F(IecExchangePeersE2E, FramesAreAppliedOnlyWholeAndForTheirEvent) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(value(), 0x11223344);
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(code(), 0);

  int64_t good = 0x11223344;
  const struct {
    const char* what;
    Msg frame;
    int64_t value;  // -1: unchanged
    bool split = false;
  } cases[] = {
      {"in two pieces", Answer({Static(5, 0x55667788)}), 0x55667788, true},
      {"of another event number", Answer({Static(6, 0x0BAD0BAD)}), -1},
      {"cut by its frame", [] {
         Msg a = Answer({Static(5, 0x0BAD0BAD)});
         a.resize(a.size() - 2);
         a[3] = static_cast<uint8_t>(a[3] - 2);
         return a;
       }(), -1},
      {"counting more events than it holds", Answer({Static(5, 0x01020304), Static(5, 0x0A0B0C0D)}, 3), 0x0A0B0C0D},
      {"of an unknown kind", Answer({Event(7, 1, {0, 5, kDint, 0, 9, 1, 2, 3, 4})}), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.split) {
      peer_.send(Msg(c.frame.begin(), c.frame.begin() + 9));
      ASSERT_NO_FATAL_FAILURE(cycles());
      EXPECT_EQ(value(), good) << "half a frame applied";
      EXPECT_FALSE(peer_.readable()) << "half a frame answered";
      peer_.send(Msg(c.frame.begin() + 9, c.frame.end()));
    } else {
      peer_.send(c.frame);
    }
    ASSERT_EQ(peer_.request(), kRequest);
    if (c.value >= 0) good = c.value;
    EXPECT_EQ(value(), good) << std::hex << value();
    EXPECT_EQ(status(), 0);
  }

  // The remote application stops: no data any more, the connection stays.
  peer_.send(Answer({Event(1, 9, {})}));
  ASSERT_EQ(peer_.request(), kRequest);
  EXPECT_EQ(status(), 4);
  EXPECT_EQ(code(), 1);
  peer_.send(Answer({Static(5, 0x11223344)}));
  ASSERT_EQ(peer_.request(), kRequest) << "the connection goes on";
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(code(), 0);

  // Idle keeps the application and its connection without serving it;
  // leaving idle restarts the application: the old connection is closed
  // and a new one made from the new tables.
  ASSERT_EQ(client_->setMode(0), pclient::ACK);
  for (int k = 0; k < 4; ++k) {
    panel_->advanceClock(1000 * kMs);
    panel_->registers();
  }
  EXPECT_FALSE(peer_.pending()) << "an idle application connected again";
  EXPECT_FALSE(peer_.readable());
  ASSERT_EQ(client_->setMode(2), pclient::ACK);
  EXPECT_TRUE(peer_.closedByClient());
  ASSERT_TRUE(peer_.accept());
  EXPECT_TRUE(PanelProcess::waitFor([&] { return status() == 4; })) << status();
  peer_.send(Answer({Static(5, 0x7654321)}));
  ASSERT_EQ(peer_.request(), kRequest);
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(value(), 0x7654321);
}

// A server that hangs up inside a frame, announces more than the receive
// buffer or sends another header loses the connection without a byte of
// that frame applied: the value stays, the status shows 2 (closed) and the
// next attempt comes 3 s after the failure. A server silent for 3 s is
// dropped and a new connection made at once.
TEST_F(IecExchangePeersE2E, BrokenServersAreDroppedAndRetriedOnTheClock) {
  ASSERT_NO_FATAL_FAILURE(start());
  const struct {
    const char* what;
    Msg bytes;
    bool hangUp;
  } cases[] = {
      {"hang-up inside a frame", [] {
         Msg a = Answer({Static(5, 0x0BAD0BAD)});
         a.resize(a.size() - 3);
         return a;
       }(), true},
      {"announcing more than the buffer", [] {
         Msg a = {'T', '5', 0x04, 0x00, 18, 1};
         Msg e = Static(5, 0x0BAD0BAD);
         a.insert(a.end(), e.begin(), e.end());
         return a;
       }(), false},
      {"another header", Msg{'X', '5', 0, 17, 18, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer_.send(c.bytes);
    if (c.hangUp) peer_.hangUp();
    EXPECT_TRUE(PanelProcess::waitFor([&] { return status() == 2; })) << status();
    EXPECT_EQ(code(), 1);
    if (!c.hangUp) {
      EXPECT_TRUE(peer_.closedByClient());
    }
    EXPECT_EQ(value(), 0x11223344) << std::hex << value();
    ASSERT_NO_FATAL_FAILURE(reconnected());
  }

  // Silent: 3 s after the last request the connection is dropped and a new
  // one made at once.
  ASSERT_NO_FATAL_FAILURE(advance(2900));
  ASSERT_NO_FATAL_FAILURE(cycles());
  EXPECT_FALSE(peer_.pending()) << "dropped before 3 s";
  EXPECT_EQ(status(), 0);
  ASSERT_NO_FATAL_FAILURE(advance(101));
  EXPECT_TRUE(peer_.closedByClient());
  ASSERT_TRUE(peer_.accept());
  EXPECT_TRUE(PanelProcess::waitFor([&] { return status() == 4; })) << status();
  EXPECT_EQ(value(), 0x11223344);
}

// A redundant pair: both servers feed DINT 3, the newer event wins and an
// older one from the other server is passed over; both status variables
// show the pair's status (first + 16 x second).
TEST_F(IecExchangePeersE2E, RedundantPairTakesTheNewerEventAndShowsBothStates) {
  EventPeer second(kPort + 1);
  ASSERT_TRUE(second.ok());
  ASSERT_NO_FATAL_FAILURE(start({{.port = kPort, .flags = 0x10, .vars = {{kInt, 2, 2, 0}, {kDint, 1, 3, 5}}},
                                 {.port = kPort + 1, .flags = 0x20, .vars = {{kInt, 2, 5, 0}, {kDint, 1, 3, 5}}}}));
  // The second server's connection of the running application (one made
  // while it was being started may close unused).
  Msg q;
  for (int i = 0; i < 3 && q.empty(); ++i) {
    ASSERT_TRUE(second.accept());
    EXPECT_TRUE(PanelProcess::waitFor([&] { return status() == 4 * 16; })) << status();
    second.send(Answer({Static(5, 0x22222222, 2)}));
    q = second.request();
  }
  ASSERT_EQ(q, kRequest);
  EXPECT_EQ(value(), 0x22222222);
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(var(1, 5, 16), 0);
  // Older than the last one the other server gave: passed over.
  peer_.send(Answer({Static(5, 0x0BAD0BAD, 1)}));
  ASSERT_EQ(peer_.request(), kRequest);
  EXPECT_EQ(value(), 0x22222222) << std::hex << value();
  peer_.send(Answer({Static(5, 0x33333333, 3)}));
  ASSERT_EQ(peer_.request(), kRequest);
  EXPECT_EQ(value(), 0x33333333) << std::hex << value();
  // The second server goes away: the first keeps feeding.
  second.hangUp();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return status() == 2 * 16; })) << status();
  EXPECT_EQ(var(1, 5, 16), 2 * 16);
  peer_.send(Answer({Static(5, 0x44444444, 4)}));
  ASSERT_EQ(peer_.request(), kRequest);
  EXPECT_EQ(value(), 0x44444444) << std::hex << value();
}

}  // namespace
