// Modem instruction: Hayes modems (numeric results), GSM modems through the
// GSM driver, and socket 0 of a cellular board, against the modem model and
// TCP peers on loopback (in a network namespace of the test's own).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "cell_fixture.h"
#include "core/services/timer.h"
#include "devices/vcomm.h"
#include "support/netns.h"
#include "support/sock_wait.h"

namespace {

constexpr uint32_t kStatus = 3000, kNumberWord = 3010;
constexpr uint16_t kPeer = 15030, kCalls = 15031;

int Listener(uint16_t port) { return sockwait::ListenLoopback(port, 4, SOCK_NONBLOCK); }

std::vector<uint8_t> Dial(const std::string& number, uint8_t options = 0) {
  std::vector<uint8_t> d(4 + number.size(), 0);
  d[0] = options;
  d[2] = static_cast<uint8_t>(number.size());
  std::copy(number.begin(), number.end(), d.begin() + 4);
  return d;
}

class Modem : public CellTest {
 protected:
  void SetUp() override {
    CellTest::SetUp();
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    board(0x700F);
    GSMGPRSParmInit();
  }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
    CellTest::TearDown();
  }
  void numbers(const std::string& text) const {
    std::ofstream f(modemDir() + "/numbers");
    f << text;
  }
  uint16_t& status() { return plc_reg[kStatus]; }
  int start(int f, const std::vector<uint8_t>& data, bool iec = false) {
    data_ = data;
    ModemRequest r = {};
    r.iec = iec ? 1 : 0;
    r.function = static_cast<uint16_t>(f);
    r.status = &status();
    r.data = data_.data();
    r.dataLength = static_cast<uint32_t>(data_.size());
    return ModemStart(2, &r);
  }
  // Steps the function until pred holds; the last ModemExecute result in *result.
  bool step(int f, const std::function<bool()>& pred, int* result = nullptr, int max = 4000) {
    return until([&] {
      int r = ModemExecute(2, f);
      if (result) *result = r;
      return pred();
    }, max, 1000);
  }
  bool logged(const std::string& line) const {
    auto l = modemLog();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  int accept(int listener) {
    int fd = -1;
    until([&] {
      fd = ::accept4(listener, nullptr, nullptr, 0);
      return fd >= 0;
    });
    fds_.push_back(fd);
    return fd;
  }
  std::vector<uint8_t> data_;
  std::vector<int> fds_;
};

TEST_F(Modem, HayesDialPassesDataAndHangsUp) {
  attach(ModemSim::HAYES);
  int peer = Listener(kPeer);
  fds_.push_back(peer);
  numbers("5551234 127.0.0.1:15030\n");
  ModemInit(2);
  ASSERT_EQ(start(1, Dial("5551234")), 1);
  EXPECT_EQ(status(), MODEM_ST_BUSY);
  EXPECT_EQ(start(0, {2, 0, 'Z', 0}), 0);  // the port is busy
  int r = 0;
  ASSERT_TRUE(step(1, [&] { return status() == GSM_ST_CONNECT; }, &r));
  EXPECT_TRUE(logged("+++"));
  EXPECT_TRUE(logged("ATE0S0=0Q0V0X0&C1&D2"));
  EXPECT_TRUE(logged("ATDT5551234"));
  int conn = accept(peer);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(step(1, [&] { return r == 1; }, &r));  // carrier and connection
  // Data both ways through the port.
  const uint8_t out[] = {'p', 'i', 'n', 'g'};
  Vcomm_Drv[2].PutnTx(2, out, 4);
  Vcomm_Drv[2].CheckRx(2);  // the modem takes the bytes
  struct timeval tv = {10, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char got[8] = {};
  ASSERT_EQ(::recv(conn, got, sizeof got, 0), 4);
  EXPECT_STREQ(got, "ping");
  ::send(conn, "pong", 4, 0);
  std::string in;
  until([&] {
    while (Vcomm_Drv[2].CheckRx(2) == 1) in += static_cast<char>(Vcomm_Drv[2].GetRx(2));
    return in.size() >= 4;
  });
  EXPECT_EQ(in, "pong");
  // Stop: DTR off for 0.25 s, then the function ends.
  EXPECT_EQ(ModemStop(2, 1), 0);
  EXPECT_FALSE(line_->dtr);
  EXPECT_FALSE(model_->carrier());  // the modem dropped the call with DTR
  advanceCounts(2400);
  EXPECT_EQ(ModemStop(2, 1), 0);
  advanceCounts(100);
  EXPECT_EQ(ModemStop(2, 1), 1);
  EXPECT_TRUE(line_->dtr);
  EXPECT_EQ(status(), MODEM_ST_IDLE);
}

TEST_F(Modem, HayesResultsThatEndAFunction) {
  attach(ModemSim::HAYES);
  // RING to a dial: error, status 4.
  answer("ATDT\t2");
  ModemInit(2);
  start(1, Dial("77"));
  ASSERT_TRUE(step(1, [&] { return modem[2].state[1] == MF_ERROR; }));
  ModemExecute(2, 1);  // the error state reports 4
  EXPECT_EQ(status(), GSM_ST_ERROR);
  EXPECT_EQ(ModemStop(2, 1), 0);
  advanceCounts(2500);
  EXPECT_EQ(ModemStop(2, 1), 1);
  // A number nobody answers: NO CARRIER stays 3.
  start(1, Dial("999"));
  ASSERT_TRUE(step(1, [&] { return modem[2].state[1] == MF_ERROR; }));
  EXPECT_EQ(status(), GSM_ST_NO_CARRIER);
  ModemStop(2, 1);
  advanceCounts(2500);
  ModemStop(2, 1);
  // An AT command.
  start(0, {4, 0, 'S', '7', '=', '5'});
  int r = 0;
  ASSERT_TRUE(step(0, [&] { return r == 1; }, &r));
  EXPECT_TRUE(logged("ATS7=5"));
  EXPECT_EQ(status(), GSM_ST_OK);
  EXPECT_EQ(ModemStop(2, 0), 1);
}

TEST_F(Modem, HayesAnswerAfterRings) {
  ModemSim& m = attach(ModemSim::HAYES);
  ASSERT_TRUE(m.listenCalls(kCalls));
  ModemInit(2);
  start(2, {3});
  ASSERT_TRUE(step(2, [&] { return modem[2].state[2] == MF_DONE; }));
  EXPECT_TRUE(logged("ATS0=003"));
  EXPECT_EQ(status(), GSM_ST_OK);
  int caller = ::socket(AF_INET, SOCK_STREAM, 0);
  fds_.push_back(caller);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(kCalls);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int r = 0;
  ASSERT_TRUE(step(2, [&] { return r == 1; }, &r));
  EXPECT_EQ(status(), GSM_ST_CONNECT);
  // The caller hangs up: carrier lost, status 3 (no tolerance outside circuit-switched mode).
  ::close(caller);
  fds_.pop_back();
  ASSERT_TRUE(step(2, [&] { return status() == GSM_ST_NO_CARRIER; }));
  EXPECT_EQ(modem[2].dataConn, 0);
}

TEST_F(Modem, RegisterNumberEndsAtABlank) {
  attach(ModemSim::HAYES);
  std::memcpy(reinterpret_cast<char*>(plc_reg + kNumberWord), "5551 234\0", 9);
  const uint32_t a = RegAddr(kNumberWord);
  std::vector<uint8_t> d = {0, 0, static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8),
                            static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 24)};
  ModemInit(2);
  start(1, d);
  ASSERT_TRUE(step(1, [&] { return modem[2].state[1] >= MF_SENT; }));
  Vcomm_Drv[2].CheckRx(2);  // the modem takes the command
  EXPECT_TRUE(logged("ATDT5551"));
}

class GsmModem : public Modem {
 protected:
  void SetUp() override {
    Modem::SetUp();
    if (IsSkipped()) return;
    attach(ModemSim::GSM);
    table(smstable::Table{});  // circuit-switched data
  }
};

TEST_F(GsmModem, DialThroughTheDriverIdleTimeAndCarrierTolerance) {
  int peer = Listener(kPeer);
  fds_.push_back(peer);
  numbers("0123456 127.0.0.1:15030\n");
  ModemInit(2);
  start(1, Dial("0123456"));
  int r = 0;
  ASSERT_TRUE(step(1, [&] { return r == 1; }, &r, 8000));
  EXPECT_EQ(status(), GSM_ST_CONNECT);
  EXPECT_EQ(GSMGPRSInfo_St.owner, GSM_USER_MODEM);
  EXPECT_TRUE(logged("ATDT0123456"));
  int conn = accept(peer);
  ASSERT_GE(conn, 0);
  // The carrier gone for fewer than five passes is ignored.
  SimLine& l = *line_;
  ModemSim* m = l.model;
  l.model = nullptr;  // the line without the modem: no carrier
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ModemExecute(2, 1), 1);
  l.model = m;
  EXPECT_EQ(ModemExecute(2, 1), 1);
  EXPECT_EQ(modem[2].dataConn, 1);
  // Fifteen minutes without a received byte end the connection.
  step(1, [&] { return modem[2].state[1] == MF_ERROR; }, &r, 1000);
  EXPECT_EQ(modem[2].state[1], MF_DONE);  // 1,000 s is not enough
  ::send(conn, "x", 1, 0);
  ASSERT_TRUE(until([&] { return Vcomm_Drv[2].CheckRx(2) == 1; }));
  EXPECT_EQ(ModemExecute(2, 1), 1);  // a byte restarts the idle time
  EXPECT_EQ(Vcomm_Drv[2].GetRx(2), 'x');
  uint32_t t0 = FPGA_GetFrt();
  ASSERT_TRUE(until([&] {
    ModemExecute(2, 1);
    return modem[2].state[1] == MF_ERROR;
  }, 2000, 10000));
  EXPECT_GE(FPGA_GetFrt() - t0, 9000000u);
  ModemExecute(2, 1);
  EXPECT_EQ(status(), GSM_ST_ERROR);
}

TEST_F(GsmModem, AnotherUserShowsItsState) {
  GSMGPRSInfo_St.owner = GSM_USER_SMS;
  ModemInit(2);
  start(1, Dial("1"));
  ModemExecute(2, 1);
  EXPECT_EQ(status(), 5);  // the SMS service holds the modem
  EXPECT_EQ(GSMGPRSInfo_St.reservedBy, GSM_USER_MODEM);
  GSMGPRSInfo_St.owner = GSM_USER_LINK;
  ModemExecute(2, 1);
  EXPECT_EQ(status(), MODEM_ST_BUSY);
}

class SocketModem : public Modem {
 protected:
  void SetUp() override {
    Modem::SetUp();
    if (IsSkipped()) return;
    board(0x6E0F);
    attach(ModemSim::CELLULAR);
    smstable::Table t;
    t.gsme.apn = "apn";
    table(t);
    ASSERT_TRUE(initialise());
    at_status.signal = 20;
  }
};

TEST_F(SocketModem, ListenDialAndBytePort) {
  // A dotted address without "/": listening on 1001.
  ModemInit(2);
  start(1, Dial("10.0.0.9"));
  ASSERT_TRUE(step(1, [&] { return status() == GSM_ST_LISTEN; }));
  EXPECT_TRUE(logged("AT#SL=1,1,1001"));
  ModemStop(2, 1);
  ASSERT_TRUE(until([&] { return ModemStop(2, 1) == 1 || status() == MODEM_ST_IDLE; }));

  // With "/502": a dial to port 502.
  int peer = Listener(502);
  fds_.push_back(peer);
  ModemInit(2);
  start(1, Dial("127.0.0.1/502"));
  int r = 0;
  ASSERT_TRUE(step(1, [&] { return r == 1; }, &r));
  EXPECT_EQ(status(), GSM_ST_CONNECT);
  EXPECT_TRUE(logged("AT#SD=1,0,502,\"127.0.0.1\",0,0,1"));
  EXPECT_EQ(IsModemSocketActive(2, 0), 0);
}

TEST_F(SocketModem, DestinationAsBytes) {
  int peer = Listener(15040);
  fds_.push_back(peer);
  // "IPBN": the address with its first octet at byte 7, the port low byte first.
  std::vector<uint8_t> d = {0, 0, 10, 0, 'i', 'p', 'B', 'N', 1, 0, 0, 127, 0xC0, 0x3A};
  ModemInit(2);
  start(1, d);
  int r = 0;
  ASSERT_TRUE(step(1, [&] { return r == 1; }, &r));
  EXPECT_TRUE(logged("AT#SD=1,0,15040,\"127.0.0.1\",0,0,1"));
}

// The byte form where a text would end at a zero: in a register, and as
// the IEC blocks' packed form (ten bytes, a length that marks an IEC
// string). Its address and port bytes hold zeros, which end neither.
TEST_F(SocketModem, DestinationAsBytesWithZeroBytes) {
  const uint8_t bytes[10] = {'I', 'P', 'B', 'N', 1, 0, 0, 127, 0xC1, 0x3A};
  std::memcpy(&plc_reg[kNumberWord], bytes, sizeof bytes);
  const uint32_t at = 1024 + 16 * kNumberWord;
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool iec;
  };
  std::vector<uint8_t> packed = {0, 0, 10, 0};
  packed.insert(packed.end(), bytes, bytes + 10);
  const Case cases[] = {{"register", {0, 0, static_cast<uint8_t>(at), static_cast<uint8_t>(at >> 8),
                                      static_cast<uint8_t>(at >> 16), static_cast<uint8_t>(at >> 24)}, false},
                        {"IEC packed", packed, true}};
  int peer = Listener(15041);
  fds_.push_back(peer);
  long dials = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModemInit(2);
    start(1, c.data, c.iec);
    int r = 0;
    ASSERT_TRUE(step(1, [&] { return r == 1; }, &r)) << status();
    auto log = modemLog();
    EXPECT_EQ(++dials, std::count(log.begin(), log.end(), "AT#SD=1,0,15041,\"127.0.0.1\",0,0,1"));
    accept(peer);
    ASSERT_TRUE(until([&] { return ModemStop(2, 1) == 1 || status() == MODEM_ST_IDLE; }));
  }
}

}  // namespace
