// Modbus over the serial line (the runtime's client in RTU and ASCII, the
// RTU slave blocks over a raw pseudo-terminal) and the master, TCP slave
// and UDP slave blocks on loopback, with mbpoll and libmodbus as far ends.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <string>

#include "core/regs/plc_reg.h"
#include "devices/sci.h"
#include "iec/comm/t5_cs.h"
#include "iec/target/t5_serial.h"
#include "ieclib/mb/t5_mb.h"
#include "ieclib/stdfb/t5_stfb.h"
#include "lib_fixture.h"
#include "mb_peer.h"
#include "support/netns.h"
#include "support/bytes.h"
#include "support/sock_wait.h"
#include "support/t5_link.h"
#include "support/t5_mbconfig.h"

namespace {

using namespace lib;
using mbpeer::Be;
using mbpeer::Bytes;
using t5link::Rtu;

constexpr uint16_t kPort = 15503;

// Holding registers 100..103 (INT 1 in, INT 2 out at 101), slave 1; a second map "two".
t5mbcfg::Config Maps() {
  t5mbcfg::Config c;
  c.cnx = {{.id = 1, .port = 1, .flags = 0x100, .text = "one"}, {.id = 2, .port = 7, .flags = 0x100, .text = "two"}};
  c.reqs = {{.id = 10, .cnx = 1, .fc = 3, .addr = 100, .count = 4, .dataLen = 8},
            {.id = 20, .cnx = 2, .fc = 3, .addr = 0, .count = 2, .dataLen = 4}};
  c.binds = {{.req = 10, .offset = 0, .type = T5C_INT, .index = 1, .role = 0},
             {.req = 10, .offset = 1, .type = T5C_INT, .index = 2, .role = 1},
             {.req = 20, .offset = 0, .type = T5C_INT, .index = 5, .role = 1}};
  return c;
}

// A serial line: the pseudo-terminal's slave stands for the port the serial
// driver holds.
class MbSerialTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    fd = pty.slave;
    FileDesForMJ1 = &fd;
    SysReg(163) = 0;
  }
  void TearDown() override {
    t5img::StopApp();
    LibTest::TearDown();
  }
  // Bytes the far end receives within `passes` passes of `pass`.
  Bytes take(const std::function<void()>& pass, int passes = 20) {
    Bytes got;
    for (int i = 0; i < passes; ++i) {
      pass();
      Bytes b = pty.readAll();
      got.insert(got.end(), b.begin(), b.end());
    }
    return got;
  }
  t5link::Pty pty;
  int fd = -1;
  uint32_t now = 1000;
};

class MbSerialClientTest : public MbSerialTest {
 protected:
  void startLine(const std::string& settings, t5mbcfg::Req req) {
    t5mbcfg::Config c;
    c.cnx = {{.id = 1, .flags = 0x0010, .text = settings}};
    req.id = 1;
    req.cnx = 1;
    c.reqs = {req};
    c.binds = {{.req = 1, .type = T5C_BOOL, .index = 1, .role = 5},
               {.req = 1, .type = T5C_INT, .index = 1, .role = 0},
               {.req = 1, .type = T5C_INT, .index = 2, .role = 2},
               {.req = 1, .type = T5C_INT, .index = 3, .role = 6}};
    startLib([&](t5img::App& a) { a.mbConfig = t5mbcfg::Entry(c); });
  }
  void pass() {
    T5MB_Activate(pDB, now);
    T5MB_Exchange(pDB);
    now += 10;
  }
  std::function<void()> passes() {
    return [this] { pass(); };
  }
};

TEST_F(MbSerialClientTest, AsciiFrameAndALowerCaseAnswer) {
  startLine("ASCII:9600,N,8,1", {.mode = 0, .fc = 3, .addr = 0, .count = 1});
  EXPECT_TRUE(T5Serial_Held()) << "the runtime's client holds the line";
  set8(1, 1);
  std::string sent;
  for (uint8_t b : take(passes(), 3)) sent.push_back(static_cast<char>(b));
  EXPECT_EQ(sent, ":010300000001FB\r\n");
  std::string answer = "junk:0103021234b4\r\n";
  pty.write(Bytes(answer.begin(), answer.end()));
  take(passes(), 3);
  EXPECT_EQ(v16(1), 0x1234);
  EXPECT_EQ(v16(2), 0);
  EXPECT_EQ(v8(1), 0);
}

TEST_F(MbSerialClientTest, RtuExceptionAndCorruptedAnswers) {
  startLine("9600,N,8,1", {.mode = 0, .fc = 3, .addr = 0, .count = 1});
  struct Case {
    const char* what;
    Bytes answer;
    uint16_t error;
  } cases[] = {
      {"exception", Rtu({1, 0x83, 4}), 4},
      {"bad CRC", {1, 3, 2, 0, 5, 0, 0}, 0x81},
      {"another slave", Rtu({2, 3, 2, 0, 5}), 0x82},
      {"good", Rtu({1, 3, 2, 0, 5}), 0},
  };
  for (const Case& c : cases) {
    set8(1, 1);
    EXPECT_EQ(take(passes(), 3), Rtu({1, 3, 0, 0, 0, 1})) << c.what;
    // The answer in two pieces over two passes.
    pty.write(Bytes(c.answer.begin(), c.answer.begin() + 2));
    pass();
    pty.write(Bytes(c.answer.begin() + 2, c.answer.end()));
    take(passes(), 3);
    EXPECT_EQ(v16(2), c.error) << c.what;
    EXPECT_EQ(v8(1), 0) << c.what;
  }
  EXPECT_EQ(v16(1), 5);
}

TEST_F(MbSerialClientTest, BroadcastCompletesWithoutAnswer) {
  startLine("9600,N,8,1", {.slave = 0, .mode = 0, .fc = 6, .addr = 9, .count = 1});
  set8(1, 1);
  EXPECT_EQ(take(passes(), 3), Rtu({0, 6, 0, 9, 0, 0}));
  EXPECT_EQ(v8(1), 0);
  EXPECT_EQ(v16(3), 1) << "counted successful";
}

// MBSLAVERTU / EX / EXD: RUN (BOOL 1), SETTINGS (STRING 1), SLAVE (DINT 1),
// [SERVER (STRING 2)], OPEN (BOOL 2), [counters DINT 2..7].
class MbSlaveRtuTest : public MbSerialTest {
 protected:
  void SetUp() override {
    MbSerialTest::SetUp();
    startLib([](t5img::App& a) { a.mbConfig = t5mbcfg::Entry(Maps()); });
    setStr(1, "9600,N,8,1");
    setD(1, 1);
    set8(1, 1);
  }
  // One call with the operand count before the operands.
  void call(Inst& in, std::vector<uint16_t> ops) {
    ops.insert(ops.begin(), static_cast<uint16_t>(ops.size()));
    in.h(0, pDB, nullptr, in.data.data(), ops.data() + 1);
  }
  std::function<void()> plain(Inst& in) {
    return [this, &in] { call(in, {1, 1, 1, 2}); };
  }
  std::function<void()> diag(Inst& in, uint16_t server = 2) {
    return [this, &in, server] { call(in, {1, 1, 1, server, 2, 2, 3, 4, 5, 6, 7}); };
  }
};

TEST_F(MbSlaveRtuTest, AnswersARequestArrivingInTwoPieces) {
  Inst s = make(T5stfb_MBSLAVERTU);
  set16(2, 0x4321);
  T5MB_Exchange(pDB);
  call(s, {1, 1, 1, 2});
  EXPECT_EQ(v8(2), 1);
  EXPECT_TRUE(T5Serial_Held());
  Bytes q = Rtu({1, 3, 0, 100, 0, 2});
  pty.write(Bytes(q.begin(), q.begin() + 5));
  EXPECT_TRUE(take(plain(s), 3).empty());
  pty.write(Bytes(q.begin() + 5, q.end()));
  EXPECT_EQ(take(plain(s), 3), Rtu({1, 3, 4, 0, 0, 0x43, 0x21}));
}

// A request cut short (the master gave up on it) runs into the next whole
// one: the stream carries no silence, so the cut bytes fail their CRC and
// are dropped, and the next request is answered, once.
TEST_F(MbSlaveRtuTest, ARequestCutShortIsDroppedAndTheNextAnswered) {
  Inst s = make(T5stfb_MBSLAVERTU);
  set16(2, 0x1357);
  T5MB_Exchange(pDB);
  call(s, {1, 1, 1, 2});
  ASSERT_EQ(v8(2), 1);
  for (size_t cut = 1; cut < 8; ++cut) {
    Bytes q = Rtu({1, 3, 0, 100, 0, 2});
    pty.write(Bytes(q.begin(), q.begin() + static_cast<long>(cut)));
    pty.write(q);
    EXPECT_EQ(take(plain(s), 40), Rtu({1, 3, 4, 0, 0, 0x13, 0x57})) << "cut after " << cut << ": answered once";
  }
}

TEST_F(MbSlaveRtuTest, OtherSlavesBroadcastsNoiseAndBadCrc) {
  setStr(2, "one");
  Inst s = make(T5stfb_MBSLAVERTUEXD);
  diag(s)();
  ASSERT_EQ(v8(2), 1);
  Bytes other = Rtu({5, 3, 0, 100, 0, 1});
  Bytes reply = Rtu({5, 3, 2, 0, 9});  // another slave's answer on the bus
  Bytes broadcast = Rtu({0, 6, 0, 100, 0, 0x2A});
  Bytes bad = Rtu({1, 6, 0, 100, 0, 1});
  bad.back() ^= 0xFF;
  Bytes noise = {0xFF, 0x13, 0x77};
  Bytes mine = Rtu({1, 3, 0, 100, 0, 1});
  for (const Bytes& b : {other, reply, broadcast, bad, noise, mine}) pty.write(b);
  Bytes got = take(diag(s), 40);
  EXPECT_EQ(got, Rtu({1, 3, 2, 0, 0x2A})) << "only this slave's request is answered; the broadcast was executed";
  EXPECT_EQ(d(2), 1) << "requests for this slave";
  EXPECT_EQ(d(3), 3) << "good frames: the other slave's request, the broadcast, ours (not the other's answer)";
  EXPECT_EQ(d(4), 0) << "exceptions";
  EXPECT_EQ(d(5), 1) << "normal answers";
  EXPECT_EQ(d(6), 1) << "broadcasts";
  EXPECT_GE(d(7), 1) << "CRC errors";
  T5MB_Exchange(pDB);
  EXPECT_EQ(v16(1), 0x2A);
}

TEST_F(MbSlaveRtuTest, NamedMapAndUnknownName) {
  setStr(2, "nothing");
  Inst none = make(T5stfb_MBSLAVERTUEX);
  call(none, {1, 1, 1, 2, 2});
  EXPECT_EQ(v8(2), 0) << "no such map: the port stays closed";
  EXPECT_FALSE(T5Serial_Held());
  setStr(2, "two");
  setD(1, 7);
  set16(5, 0x0102);
  T5MB_Exchange(pDB);
  Inst two = make(T5stfb_MBSLAVERTUEX);
  call(two, {1, 1, 1, 2, 2});
  EXPECT_EQ(v8(2), 1);
  pty.write(Rtu({7, 3, 0, 0, 0, 1}));
  EXPECT_EQ(take([&] { call(two, {1, 1, 1, 2, 2}); }, 3), Rtu({7, 3, 2, 1, 2}));
}

TEST_F(MbSlaveRtuTest, RunFalseReleasesThePortAndTheProgrammingServerLeavesAHeldLineAlone) {
  T5CommServer cs;
  T5CS_Open(&cs, T5CsSettings{0, 0, "LINE"});
  Inst s = make(T5stfb_MBSLAVERTU);
  call(s, {1, 1, 1, 2});
  ASSERT_EQ(v8(2), 1);
  pty.write(Rtu({1, 3, 0, 100, 0, 1}));
  for (int i = 0; i < 5; ++i) T5CS_Activate(&cs);
  uint16_t slot = 0;
  EXPECT_EQ(T5CS_GetQuestion(&cs, &slot), 0) << "the held line is not read by the workbench's server";
  EXPECT_EQ(take(plain(s), 3).size(), 7u);
  s.h(8, pDB, nullptr, s.data.data(), nullptr);  // hot restart: the port taken again, held once
  EXPECT_TRUE(T5Serial_Held());
  set8(1, 0);
  call(s, {1, 1, 1, 2});
  EXPECT_EQ(v8(2), 0);
  EXPECT_FALSE(T5Serial_Held());
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the driver's descriptor stays open";
  pty.write(Rtu({1, 3, 0, 100, 0, 1}));
  uint16_t kind = 0;
  for (int i = 0; i < 20 && !kind; ++i) {
    T5CS_Activate(&cs);
    kind = T5CS_GetQuestion(&cs, &slot);
  }
  EXPECT_EQ(kind, T5CSRQ_MODBUS) << "released: the workbench's server reads the line again";
  T5CS_Close(&cs);
}

// Master blocks: type of DATA, connect (BOOL 1), request (BOOL 2), slave
// (DINT 1), function (2), read address (3), read count (4), write address
// (5), write count (6), DATA (INT 10.. or BOOL 10..), 16 elements, time-out
// (TIME 1), server (STRING 1), port (DINT 7); connected, done (BOOL 3, 4),
// error (DINT 8).
class MbMasterTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    startLib();
    setStr(1, "127.0.0.1");
    setD(7, kPort);
    setT(1, 500);
    setD(1, 1);
  }
  void call(Inst& m, uint16_t type = T5C_INT) {
    UTIL_PutDword(status() + T5ST_CURTIME, now);
    run(m, {type, 1, 2, 1, 2, 3, 4, 5, 6, 10, 16, 1, 1, 7, 3, 4, 8});
    now += 10;
  }
  // Connects, then sends one request: the cycles until done or error. The
  // scripted peer (or else a server of its own) answers; between cycles the
  // test waits for what the block waits for: its connection, its request at
  // the scripted peer, an answer on its socket.
  void request(Inst& m, int32_t fc, int32_t addr, int32_t count, mbpeer::TcpPeer* peer, uint16_t type = T5C_INT) {
    setD(2, fc);
    setD(3, addr);
    setD(4, count);
    setD(5, addr);
    setD(6, count);
    set8(1, 1);
    for (int i = 0; i < 10 && !v8(3); ++i) {
      call(m, type);
      if (peer) peer->poll();
      auto s = sockwait::ClientTo(kPort);
      if (!v8(3) && s && s->state == sockwait::kConnecting) {
        ASSERT_TRUE(sockwait::Ready(s->fd, POLLOUT)) << "the peer never took the connection";
      }
    }
    set8(2, 0);
    call(m, type);
    set8(2, 1);
    const size_t asked = peer ? peer->frames.size() : 0;
    for (int i = 0; i < 100; ++i) {
      call(m, type);
      const size_t answered = peer ? peer->sent : 0;
      if (peer) peer->poll();
      if (v8(4) || d(8)) break;
      auto s = sockwait::ClientTo(kPort);
      if (!v8(3) || !s) continue;
      if (peer && peer->frames.size() == asked) {
        ASSERT_TRUE(sockwait::Ready(peer->fd(), POLLIN)) << "the request never reached the peer";
      } else if (!peer || peer->sent > answered) {
        ASSERT_TRUE(sockwait::Ready(s->fd, POLLIN)) << "the answer never reached the block";
      }
      // Else the peer has had the request and nothing more is on its way.
    }
  }
  uint32_t now = 5000;
};

TEST_F(MbMasterTest, ArgumentsCheckedBeforeAnythingIsSent) {
  mbpeer::TcpPeer peer(kPort);
  ASSERT_TRUE(peer.ok());
  Inst m = make(T5stfb_MBMASTERTCP);
  struct Case {
    int32_t slave, fc, addr, count;
    uint16_t type;
    int32_t error;
  } cases[] = {
      {1, 3, 1, 126, T5C_INT, 204}, {256, 3, 1, 1, T5C_INT, 200}, {1, 3, 0, 1, T5C_INT, 201},
      {1, 3, 1, 1, T5C_BOOL, 203},  {1, 1, 1, 17, T5C_BOOL, 204},  {1, 9, 1, 1, T5C_INT, 1},
      {1, 16, 1, 0, T5C_INT, 204},  {1, 6, 65537, 1, T5C_INT, 201},
  };
  for (const Case& c : cases) {
    setD(1, c.slave);
    request(m, c.fc, c.addr, c.count, &peer, c.type);
    EXPECT_EQ(d(8), c.error) << c.fc << " " << c.count;
    EXPECT_EQ(v8(4), 0);
  }
  EXPECT_TRUE(peer.frames.empty()) << "nothing sent";
  m.h(7, pDB, nullptr, m.data.data(), nullptr);
}

TEST_F(MbMasterTest, AnswersCheckedAndCopied) {
  mbpeer::TcpPeer peer(kPort);
  ASSERT_TRUE(peer.ok());
  Inst m = make(T5stfb_MBMASTERTCP);
  Bytes answer;
  peer.reply = [&](const Bytes& f) {
    Bytes a = {f[0], f[1], 0, 0, 0, static_cast<uint8_t>(answer.size() + 1), f[6]};
    Append(a, answer);
    return a;
  };
  answer = {3, 4, 0x12, 0x34, 0xAB, 0xCD};
  request(m, 3, 11, 2, &peer);
  EXPECT_EQ(d(8), 0);
  EXPECT_EQ(v8(4), 1) << "done";
  EXPECT_EQ(v16(10), 0x1234);
  EXPECT_EQ(v16(11), 0xABCD);
  ASSERT_EQ(peer.frames.size(), 1u);
  EXPECT_EQ(Bytes(peer.frames[0].begin() + 6, peer.frames[0].end()), (Bytes{1, 3, 0, 10, 0, 2})) << "address - 1";
  answer = {1, 1, 0x05};  // 10 coils need 2 bytes
  request(m, 1, 1, 10, &peer, T5C_BOOL);
  EXPECT_EQ(d(8), 202);
  answer = {1, 2, 0x05, 0x02};
  request(m, 1, 1, 10, &peer, T5C_BOOL);
  EXPECT_EQ(d(8), 0);
  EXPECT_EQ(v8(10), 1);
  EXPECT_EQ(v8(11), 0);
  EXPECT_EQ(v8(12), 1);
  EXPECT_EQ(v8(19), 1);
  answer = {0x83, 2};
  request(m, 3, 1, 1, &peer);
  EXPECT_EQ(d(8), 2) << "the slave's exception code";
  // A foreign transaction identifier does not end the request.
  peer.reply = [&](const Bytes& f) {
    return Bytes{static_cast<uint8_t>(f[0] ^ 0x40), f[1], 0, 0, 0, 5, 1, 3, 2, 0, 1};
  };
  request(m, 3, 1, 1, &peer);
  EXPECT_EQ(d(8), 128) << "time-out";
  EXPECT_EQ(v8(3), 1) << "still connected after a time-out";
  m.h(7, pDB, nullptr, m.data.data(), nullptr);
}

// Half an answer, then silence past the time-out: 128, and the rest of that
// answer, sent late, is never read as the head of the next answer (it would
// lose it): the next request goes out on a new connection and counts.
TEST_F(MbMasterTest, HalfAnAnswerThenTheTimeOutStartsANewConnection) {
  mbpeer::TcpPeer peer(kPort);
  ASSERT_TRUE(peer.ok());
  Inst m = make(T5stfb_MBMASTERTCP);
  Bytes rest;
  peer.reply = [&](const Bytes& f) {
    Bytes a = {f[0], f[1], 0, 0, 0, 7, 1, 3, 4, 0xBA, 0xD0, 0xBA, 0xD1};
    rest.assign(a.begin() + 9, a.end());
    return Bytes(a.begin(), a.begin() + 9);
  };
  request(m, 3, 1, 2, &peer);
  EXPECT_EQ(d(8), 128) << "time-out";
  peer.send(rest);
  peer.reply = [&](const Bytes& f) { return Bytes{f[0], f[1], 0, 0, 0, 7, 1, 3, 4, 0x12, 0x34, 0x56, 0x78}; };
  request(m, 3, 1, 2, &peer);
  EXPECT_EQ(d(8), 0);
  EXPECT_EQ(v16(10), 0x1234);
  EXPECT_EQ(v16(11), 0x5678);
  m.h(7, pDB, nullptr, m.data.data(), nullptr);
}

TEST_F(MbMasterTest, WritesAndReadsALibmodbusServer) {
  mbpeer::LibServer lib(kPort);
  Inst m = make(T5stfb_MBMASTERTCP);
  set16(10, 111);
  set16(11, 222);
  request(m, 16, 41, 2, nullptr);
  EXPECT_EQ(d(8), 0);
  EXPECT_EQ(lib.reg(40), 111);
  EXPECT_EQ(lib.reg(41), 222);
  request(m, 3, 6, 3, nullptr);
  EXPECT_EQ(d(8), 0);
  EXPECT_EQ(v16(10), 0x2005);
  EXPECT_EQ(v16(12), 0x2007);
  m.h(7, pDB, nullptr, m.data.data(), nullptr);
}

// MBSLAVETCP: enable (BOOL 1), port (DINT 7), listening (BOOL 2).
TEST_F(LibTest, MbpollReadsAndWritesTheMapThroughMbslavetcp) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  startLib([](t5img::App& a) { a.mbConfig = t5mbcfg::Entry(Maps()); });
  setD(7, kPort);
  set8(1, 1);
  set16(2, 0x55);
  T5MB_Exchange(pDB);
  Inst s = make(T5stfb_MBSLAVETCP);
  run(s, {1, 7, 2});
  ASSERT_EQ(v8(2), 1);
  auto mbpoll = [&](const std::string& args, const std::string& values = "") {
    std::string cmd =
        "mbpoll -m tcp -p " + std::to_string(kPort) + " -0 -1 -o 5 " + args + " 127.0.0.1 " + values + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    int fd = ::fileno(p);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // Served until mbpoll ends; between cycles the test waits for its
    // output or for something on the block's sockets (a connection, a
    // request, a close).
    for (;;) {
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
      else if (n == 0) break;
      run(s, {1, 7, 2});
      T5MB_Exchange(pDB);
      std::vector<pollfd> fds = {{fd, POLLIN, 0}};
      for (const sockwait::Sock& k : sockwait::BoundTo(kPort)) fds.push_back({k.fd, POLLIN, 0});
      if (!sockwait::Ready(fds)) {
        ADD_FAILURE() << "mbpoll neither asked nor ended: " << out;
        break;
      }
    }
    ::pclose(p);
    return out;
  };
  std::string read = mbpoll("-t 4 -r 100 -c 4");
  EXPECT_NE(read.find("[101]: \t85"), std::string::npos) << read;
  std::string write = mbpoll("-t 4 -r 100", "4660");
  EXPECT_NE(write.find("Written 1 references"), std::string::npos) << write;
  EXPECT_EQ(v16(1), 4660);
  std::string outside = mbpoll("-t 4 -r 100 -c 5");
  EXPECT_NE(outside.find("Illegal data address"), std::string::npos) << outside;
  set8(1, 0);
  run(s, {1, 7, 2});
  EXPECT_EQ(v8(2), 0);
}

// MBSLAVEUDP: RUN (BOOL 1), PORT (DINT 7), SLAVE (DINT 1), RTU FORM (BOOL 3), OPEN (BOOL 2).
TEST_F(LibTest, MbslaveudpAnswersInBothForms) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  startLib([](t5img::App& a) { a.mbConfig = t5mbcfg::Entry(Maps()); });
  setD(7, kPort);
  setD(1, 1);
  set8(1, 1);
  set16(2, 0x0A0B);
  T5MB_Exchange(pDB);
  Inst s = make(T5stfb_MBSLAVEUDP);
  run(s, {1, 7, 1, 3, 2});
  ASSERT_EQ(v8(2), 1);
  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto ask = [&](const Bytes& q) {
    ::sendto(u, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Cycles until the answer: between them the test waits for the request
    // on the block's socket or the answer on its own.
    Bytes a(300);
    for (;;) {
      run(s, {1, 7, 1, 3, 2});
      ssize_t n = ::recv(u, a.data(), a.size(), MSG_DONTWAIT);
      if (n > 0) return Bytes(a.begin(), a.begin() + n);
      std::vector<pollfd> fds = {{u, POLLIN, 0}};
      for (const sockwait::Sock& k : sockwait::BoundTo(kPort, true)) fds.push_back({k.fd, POLLIN, 0});
      if (!sockwait::Ready(fds)) return Bytes{};
    }
  };
  EXPECT_EQ(ask({0, 9, 0, 0, 0, 6, 1, 3, 0, 101, 0, 1}), (Bytes{0, 9, 0, 0, 0, 5, 1, 3, 2, 0x0A, 0x0B}));
  set8(3, 1);
  EXPECT_EQ(ask(Rtu({1, 3, 0, 101, 0, 1})), Rtu({1, 3, 2, 0x0A, 0x0B})) << "RTU form with its CRC";
  set8(1, 0);
  run(s, {1, 7, 1, 3, 2});
  EXPECT_EQ(v8(2), 0);
  ::close(u);
}

// MBMASTERRTU on a line whose far end reads nothing: once the line takes no
// more, a request cannot go out whole; it ends with 128 after its time-out,
// like a request without answer, and the block takes the next edge, instead
// of staying in its send for good.
TEST_F(MbSerialTest, MasterRtuRequestThatCannotGoOutEndsAfterItsTimeOut) {
  startLib();
  Inst m = make(T5stfb_MBMASTERRTU);
  setStr(1, "9600,N,8,1");
  setT(1, 50);
  setD(1, 1);
  setD(2, 16);  // 16 registers from 1 (41 bytes a frame)
  setD(5, 1);
  setD(6, 16);
  auto call = [&] {
    setNow(now);
    run(m, {T5C_INT, 1, 2, 1, 2, 3, 4, 5, 6, 10, 16, 1, 1, 3, 4, 8});
    now += 10;
  };
  set8(1, 1);
  call();
  ASSERT_EQ(v8(3), 1) << "port not taken";
  // Far more requests than the line holds: each ends within its time-out.
  for (int i = 0; i < 4000; ++i) {
    set8(2, 0);
    call();
    set8(2, 1);
    call();
    ASSERT_EQ(d(8), 0) << "request " << i << " refused";
    int calls = 0;
    while (d(8) == 0 && calls < 20) {
      call();
      ++calls;
    }
    ASSERT_EQ(d(8), 128) << "request " << i << " never ended";
  }
  m.h(7, pDB, nullptr, m.data.data(), nullptr);
}

}  // namespace
