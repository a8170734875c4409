// Runtime Modbus client connections on loopback: cyclic and on-demand
// requests, retries and time-outs, transaction identifiers, answers in
// pieces and stale answers, exceptions, written values and their word
// order; against a scripted peer, python3-pymodbus and libmodbus servers.
#include <gtest/gtest.h>

#include <cstring>

#include "iec/t5_map.h"
#include "ieclib/mb/t5_mb.h"
#include "lib_fixture.h"
#include "mb_peer.h"
#include "support/netns.h"
#include "support/sock_wait.h"
#include "support/t5_mbconfig.h"

namespace {

using namespace lib;
using mbpeer::Be;
using mbpeer::Bytes;

// A fixed port is enough because SetUp skips the test unless it has a network namespace of its
// own, where no other program can hold this port.
constexpr uint16_t kPort = 15502;

// Runs the client on a simulated clock: a test starts the application with startClient, then
// drives it with cycles or until, which both advance the shared clock.
class MbClientTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    // A skip raised in SetUp also keeps the test body from running, so no test opens a socket
    // outside its own namespace.
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  }
  // A TCP connection to 127.0.0.1:kPort with the requests and bindings.
  void startClient(std::vector<t5mbcfg::Req> reqs, std::vector<t5mbcfg::Bind> binds, uint16_t port = kPort,
                   std::string address = "127.0.0.1") {
    t5mbcfg::Config c;
    c.cnx = {{.id = 1, .port = port, .flags = 0x0001, .text = address}};
    c.reqs = std::move(reqs);
    c.binds = std::move(binds);
    // The configuration is a local captured by reference, so startLib has to use the callback
    // before startClient returns.
    startLib([&](t5img::App& a) { a.mbConfig = t5mbcfg::Entry(c); });
  }
  // Cycles of 10 ms: the client's pass, the exchange, then the peer.
  void cycles(int n, mbpeer::TcpPeer* peer = nullptr) {
    // The peer is polled last, so a request sent in one pass is answered after that pass's
    // exchange and reaches the variables in the next pass at the earliest.
    for (int i = 0; i < n; ++i) {
      T5MB_Activate(pDB, now);
      T5MB_Exchange(pDB);
      if (peer) {
        peer->poll();
      } else if (auto s = sockwait::ClientTo(kPort); s && s->state == sockwait::kConnecting) {
        // Passes take almost no real time, so a connection still being opened is waited for here;
        // otherwise all the passes could be over before the system reports the result. A failed
        // assertion leaves only this helper, not the calling test.
        ASSERT_TRUE(sockwait::Ready(s->fd, POLLOUT)) << "the connection was neither taken nor refused";
      }
      // The clock counts milliseconds of a day: 86399990 is followed by 0.
      now = (now + 10) % 86400000;
    }
  }
  // Cycles until pred holds (at most `limit`, with a little real time for outside servers).
  bool until(const std::function<bool()>& pred, int limit = 3000) {
    // Each pass sleeps 1 ms but advances the clock by 10 ms, so a request time-out of 1000 lasts
    // 100 passes, at least 100 ms of real time.
    for (int i = 0; i < limit; ++i) {
      if (pred()) return true;
      T5MB_Activate(pDB, now);
      T5MB_Exchange(pDB);
      ::usleep(1000);
      now += 10;
    }
    // The condition is tested before each pass, so the result of the last pass still needs this
    // check.
    return pred();
  }
  // The clock runs on across calls and across applications restarted within one test.
  uint32_t now = 1000;
};

TEST_F(MbClientTest, CyclicPeriodZeroIsSentOnEveryIdlePass) {
  mbpeer::TcpPeer peer(kPort);
  ASSERT_TRUE(peer.ok());
  mbpeer::Registers regs;
  // Two different words show the order in the pair: 0x1234 first gives 0x12345678, the other order
  // would give 0x56781234.
  regs.regs[10] = 0x1234;
  regs.regs[11] = 0x5678;
  peer.reply = [&](const Bytes& f) { return regs.answer(f); };
  // The first two bindings read the same offset, once as one register and once as a pair. Two
  // registers of two bytes make the data length of 4.
  startClient({{.id = 1, .cnx = 1, .mode = 1, .period = 0, .fc = 3, .addr = 10, .count = 2, .dataLen = 4}},
              {{.req = 1, .offset = 0, .type = T5C_INT, .index = 1},
               {.req = 1, .offset = 0, .width = 2, .type = T5C_DINT, .index = 1},
               {.req = 1, .type = T5C_INT, .index = 10, .role = 6}});
  cycles(100, &peer);
  EXPECT_EQ(v16(1), 0x1234);
  EXPECT_EQ(v32(1), 0x12345678u) << "a 32-bit pair high word first";
  // One exchange per two passes at least (send, then answer and the next send).
  EXPECT_GE(peer.frames.size(), 45u);
  // The peer answers after the last pass, so the client's counter may lag by one: 50 frames
  // received need a count of at least 49.
  EXPECT_GE(v16(10) + 1u, peer.frames.size());
}

TEST_F(MbClientTest, PeriodAndOnDemandRequests) {
  mbpeer::TcpPeer peer(kPort);
  ASSERT_TRUE(peer.ok());
  mbpeer::Registers regs;
  peer.reply = [&](const Bytes& f) { return regs.answer(f); };
  startClient({{.id = 1, .cnx = 1, .mode = 1, .period = 200, .fc = 3, .addr = 0, .count = 1},
               {.id = 2, .cnx = 1, .mode = 0, .fc = 3, .addr = 50, .count = 1}},
              {{.req = 2, .type = T5C_BOOL, .index = 1, .role = 5},
               {.req = 2, .type = T5C_INT, .index = 2, .role = 0}});
  // The clock starts at 86399500, so the first 50 of the 100 passes lie before midnight and the
  // other 50 after it.
  now = 86400000 - 500;  // the periods run across midnight of the cycle's clock
  cycles(100, &peer);  // 1,000 ms
  // The start address follows the 7-byte Modbus TCP header and the function code, hence offset 8;
  // it tells the two requests apart.
  auto count = [&](uint16_t addr) {
    size_t n = 0;
    for (const Bytes& f : peer.frames) n += Be(f, 8) == addr;
    return n;
  };
  // 1000 ms at a period of 200 ms gives 5 requests; one more or less is allowed for where the
  // first one falls.
  EXPECT_GE(count(0), 4u);
  EXPECT_LE(count(0), 6u);
  EXPECT_EQ(count(50), 0u) << "never executed";
  regs.regs[50] = 77;
  set8(1, 1);
  cycles(10, &peer);
  EXPECT_EQ(count(50), 1u);
  EXPECT_EQ(v16(2), 77);
  EXPECT_EQ(v8(1), 0) << "execute back to FALSE after the exchange";
  // Twenty more passes show that one execute command gives a single exchange and doesn't turn the
  // request into a cyclic one.
  cycles(20, &peer);
  EXPECT_EQ(count(50), 1u);
}

TEST_F(MbClientTest, OnChangeAndTriggerRequests) {
  mbpeer::TcpPeer peer(kPort);
  ASSERT_TRUE(peer.ok());
  mbpeer::Registers regs;
  peer.reply = [&](const Bytes& f) { return regs.answer(f); };
  startClient({{.id = 1, .cnx = 1, .mode = 3, .fc = 6, .addr = 30, .count = 1},
               {.id = 2, .cnx = 1, .mode = 0, .fc = 3, .addr = 31, .count = 1}},
              {{.req = 1, .type = T5C_INT, .index = 1, .role = 1},
               {.req = 2, .type = T5C_BOOL, .index = 1, .role = 3}});
  // The requests are told apart by function code, byte 7 of the frame: 6 for the write sent on
  // change, 3 for the triggered read.
  auto count = [&](uint8_t fc) {
    size_t n = 0;
    for (const Bytes& f : peer.frames) n += f[7] == fc;
    return n;
  };
  set16(1, 5);
  cycles(20, &peer);
  // Armed at start (the first pass sends before the exchange copies), then
  // armed again by the value copied.
  size_t first = count(6);
  EXPECT_GE(first, 1u);
  EXPECT_EQ(regs.regs[30], 5);
  // The exchange copies the value 5 again in each of these passes, and an equal value must not arm
  // the request.
  cycles(20, &peer);
  EXPECT_EQ(count(6), first) << "nothing changed: nothing sent";
  set16(1, 6);
  cycles(20, &peer);
  EXPECT_EQ(count(6), first + 1) << "sent again when the value changed";
  EXPECT_EQ(regs.regs[30], 6);
  EXPECT_EQ(count(3), 0u);
  set8(1, 1);
  cycles(20, &peer);
  EXPECT_GE(count(3), 5u) << "a trigger held TRUE sends again after each exchange";
  set8(1, 0);
  // An exchange already under way when the trigger falls may still finish, so four passes go by
  // before the reference count is taken.
  cycles(4, &peer);
  size_t stopped = count(3);
  cycles(20, &peer);
  EXPECT_EQ(count(3), stopped);
}

// No reply is scripted, so each request times out. With 3 tries of 100 ms the request is given up
// after about 300 ms, well within the 1000 ms of the cycles.
TEST_F(MbClientTest, TriesAndTimeOut) {
  for (uint16_t tries : {uint16_t{1}, uint16_t{3}}) {
    SCOPED_TRACE(tries);
    mbpeer::TcpPeer peer(kPort);
    ASSERT_TRUE(peer.ok());
    startClient({{.id = 1, .cnx = 1, .mode = 0, .fc = 3, .addr = 0, .count = 1, .tries = tries, .timeout = 100}},
                {{.req = 1, .type = T5C_BOOL, .index = 1, .role = 5},
                 {.req = 1, .type = T5C_INT, .index = 1, .role = 2},
                 {.req = 1, .type = T5C_INT, .index = 2, .role = 7}});
    set8(1, 1);
    cycles(100, &peer);
    EXPECT_EQ(peer.frames.size(), tries) << "tries - 1 re-sends";
    EXPECT_EQ(v16(1), 0x80);
    // The counter goes up once for the whole request, not for each try: it is 1 after three
    // unanswered sends too.
    EXPECT_EQ(v16(2), 1) << "one failed exchange";
    EXPECT_EQ(v8(1), 0);
    // The application must stop inside the loop, because the next round opens a new peer on the
    // same port and starts a new application.
    t5img::StopApp();
  }
}

TEST_F(MbClientTest, TransactionIdentifiersRunFrom1To2000) {
  mbpeer::TcpPeer peer(kPort);
  ASSERT_TRUE(peer.ok());
  mbpeer::Registers regs;
  peer.reply = [&](const Bytes& f) { return regs.answer(f); };
  startClient({{.id = 1, .cnx = 1, .fc = 3, .count = 1}}, {});
  while (peer.frames.size() < 2003) cycles(1, &peer);
  // Bytes 0 and 1 hold the transaction identifier. Frame 1999 carries 2000, frame 2000 starts
  // again at 1, and 2003 frames reach 3 in the second round.
  for (size_t i = 0; i < peer.frames.size(); ++i) ASSERT_EQ(Be(peer.frames[i], 0), i % 2000 + 1) << i;
}

TEST_F(MbClientTest, AnswerInPiecesAfterAStaleOne) {
  mbpeer::TcpPeer peer(kPort);
  ASSERT_TRUE(peer.ok());
  // The whole test takes 14 passes, or 140 ms, so the time-out of 1000 ms can't cause a re-send
  // while the pieces arrive.
  startClient({{.id = 1, .cnx = 1, .mode = 0, .fc = 3, .addr = 4, .count = 1, .timeout = 1000}},
              {{.req = 1, .type = T5C_BOOL, .index = 1, .role = 5}, {.req = 1, .type = T5C_INT, .index = 1}});
  set8(1, 1);
  cycles(5, &peer);
  ASSERT_EQ(peer.frames.size(), 1u);
  uint16_t id = Be(peer.frames[0], 0);
  // The length field of 5 covers the unit, function code, byte count and two data bytes; with the
  // six bytes before them the answer has 11 bytes.
  auto answer = [](uint16_t txid, uint16_t value) {
    return Bytes{static_cast<uint8_t>(txid >> 8), static_cast<uint8_t>(txid), 0, 0, 0, 5, 1, 3, 2,
                 static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  };
  // The first request has identifier 1, so this complete answer carries 8. It must be dropped
  // without ending the wait or storing 0x0BAD.
  peer.send(answer(static_cast<uint16_t>(id + 7), 0x0BAD));
  Bytes good = answer(id, 0x0600);
  // Four bytes stop short of the length field, so the client can't yet tell how long the answer
  // is. They follow the stale answer directly in the stream, and one receive may return both.
  peer.send(Bytes(good.begin(), good.begin() + 4));
  cycles(3, &peer);
  EXPECT_EQ(v16(1), 0);
  EXPECT_EQ(v8(1), 1) << "still waiting";
  // This piece completes the header and brings the function code and byte count, but the value is
  // still missing.
  peer.send(Bytes(good.begin() + 4, good.begin() + 9));
  cycles(3, &peer);
  peer.send(Bytes(good.begin() + 9, good.end()));
  cycles(3, &peer);
  EXPECT_EQ(v16(1), 0x0600);
  EXPECT_EQ(v8(1), 0);
}

TEST_F(MbClientTest, ExceptionAnswerGivesTheSlavesCodeAndTheVariableStatus) {
  mbpeer::TcpPeer peer(kPort);
  ASSERT_TRUE(peer.ok());
  mbpeer::Registers regs;
  peer.reply = [&](const Bytes& f) { return regs.answer(f); };
  t5mbcfg::Config c;
  c.cnx = {{.id = 1, .port = kPort, .flags = 0x0001, .text = "127.0.0.1"}};
  // The first request asks for registers 199 to 203 and is refused; the second succeeds on the
  // same connection, which shows that the status belongs to the request.
  c.reqs = {{.id = 1, .cnx = 1, .fc = 3, .addr = 199, .count = 5}, {.id = 2, .cnx = 1, .fc = 3, .addr = 0, .count = 1}};
  c.binds = {{.req = 1, .type = T5C_INT, .index = 1, .role = 2},
             {.req = 1, .type = T5C_INT, .index = 2, .role = 10},
             {.req = 1, .type = T5C_INT, .index = 3},
             {.req = 2, .type = T5C_INT, .index = 4}};
  startLib([&](t5img::App& a) {
    a.mbConfig = t5mbcfg::Entry(c);
    a.mapVsi = true;
    // The two names map the input variables of the failing and the good request, so that their
    // status bits and date can be read back.
    a.map = {{"BAD", T5C_INT, 3}, {"GOOD", T5C_INT, 4}};
    for (t5img::MapVar& v : a.map) v.extraFlags = T5MAPF_VSI;
  });
  cycles(10, &peer);
  EXPECT_EQ(v16(1), 2);
  EXPECT_EQ(v16(2), 2);
  EXPECT_EQ(T5Map_GetVSIBit(pDB, pCode, T5C_INT, 3, 18), 1) << "status bit 0x40000 of the failing request's input";
  EXPECT_EQ(T5Map_GetVSIBit(pDB, pCode, T5C_INT, 4, 18), 0);
  EXPECT_NE(T5Map_GetVSIDate(pDB, pCode, T5C_INT, 4), 0u) << "the answer's date stamp";
}

TEST_F(MbClientTest, WrittenValuesAndTheirWordOrder) {
  mbpeer::TcpPeer peer(kPort);
  ASSERT_TRUE(peer.ok());
  mbpeer::Registers regs;
  peer.reply = [&](const Bytes& f) { return regs.answer(f); };
  // Offsets count registers from address 20: the REAL fills 20 and 21, the DINT 22 and 23, the
  // BOOL 24.
  startClient({{.id = 1, .cnx = 1, .fc = 16, .addr = 20, .count = 5, .dataLen = 10}},
              {{.req = 1, .offset = 0, .width = 0x8002, .type = T5C_REAL, .index = 1, .role = 1},
               {.req = 1, .offset = 2, .width = 2, .type = T5C_DINT, .index = 2, .role = 1},
               {.req = 1, .offset = 4, .mask = 0x00F0, .type = T5C_BOOL, .index = 1, .role = 1}});
  // 1.5 is 0x3FC00000 as a REAL, so low word first puts 0x0000 in register 20 and 0x3FC0 in 21.
  setR(1, 1.5f);
  setD(2, 0x12345678);
  set8(1, 1);
  cycles(10, &peer);
  EXPECT_EQ(regs.regs[20], 0x0000) << "0x8002: low word first";
  EXPECT_EQ(regs.regs[21], 0x3FC0);
  EXPECT_EQ(regs.regs[22], 0x1234);
  EXPECT_EQ(regs.regs[23], 0x5678);
  EXPECT_EQ(regs.regs[24], 0x00F0) << "a BOOL writes its mask";
}

// Nothing listens on the port, so the connection is refused, and the status is 0x82 instead of the
// 0x80 of a time-out.
TEST_F(MbClientTest, RefusedConnectionShowsCommError) {
  startClient({{.id = 1, .cnx = 1, .fc = 3, .count = 1}}, {{.req = 1, .type = T5C_INT, .index = 1, .role = 2}});
  cycles(20);
  EXPECT_EQ(v16(1), 0x82);
}

TEST_F(MbClientTest, ReadsFromPymodbusAndLibmodbusServers) {
  {
    // The block ends the first server before the second one takes the same port.
    mbpeer::PyServer py(kPort);
    startClient({{.id = 1, .cnx = 1, .fc = 3, .addr = 3, .count = 2, .timeout = 1000, .dataLen = 4},
                 {.id = 2, .cnx = 1, .fc = 1, .addr = 0, .count = 8, .timeout = 1000, .dataLen = 1}},
                {{.req = 1, .offset = 0, .type = T5C_INT, .index = 1},
                 {.req = 1, .offset = 1, .type = T5C_INT, .index = 2},
                 {.req = 2, .offset = 1, .type = T5C_BOOL, .index = 1}});
    // The server takes a moment to start: the connection re-opens at once.
    EXPECT_TRUE(until([&] { return v16(2) == 0x1004 && v8(1) == 1; }, 20000));
    // The expected values differ per server, 0x1003 here and 0x2007 below, so an answer can't be
    // credited to the wrong one.
    EXPECT_EQ(v16(1), 0x1003);
    EXPECT_EQ(v8(1), 1);
    t5img::StopApp();
  }
  mbpeer::LibServer lib(kPort);
  startClient({{.id = 1, .cnx = 1, .fc = 3, .addr = 7, .count = 1, .timeout = 1000},
               {.id = 2, .cnx = 1, .fc = 16, .addr = 60, .count = 1, .timeout = 1000}},
              {{.req = 1, .type = T5C_INT, .index = 1}, {.req = 2, .type = T5C_INT, .index = 2, .role = 1}});
  set16(2, 4321);
  EXPECT_TRUE(until([&] { return v16(1) == 0x2007 && lib.reg(60) == 4321; }));
}

TEST_F(MbClientTest, UdpAgainstPymodbus) {
  mbpeer::PyServer py(kPort, true);
  t5mbcfg::Config c;
  // The server is reached through the port in the text; the port field of 1 plays no part in the
  // address.
  c.cnx = {{.id = 1, .port = 1, .text = "UDP:127.0.0.1:" + std::to_string(kPort)}};
  // A datagram sent before the server listens is lost. With a time-out of 200 ms, or 20 passes,
  // the 3000 passes leave room for many further attempts.
  c.reqs = {{.id = 1, .cnx = 1, .fc = 3, .addr = 9, .count = 1, .timeout = 200}};
  c.binds = {{.req = 1, .type = T5C_INT, .index = 1}};
  startLib([&](t5img::App& a) { a.mbConfig = t5mbcfg::Entry(c); });
  EXPECT_TRUE(until([&] { return v16(1) == 0x1009; }, 3000));
}

}  // namespace
