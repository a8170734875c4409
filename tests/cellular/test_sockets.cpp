// Modem sockets and SMS commands over the AT engine, against the model whose
// sockets reach real TCP peers on loopback (in a network namespace of the
// test's own).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cell_fixture.h"
#include "core/services/timer.h"
#include "support/netns.h"
#include "support/sock_wait.h"

namespace {

constexpr uint16_t kPeerPort = 15020;

int Listener(uint16_t port) { return sockwait::ListenLoopback(port, 4, SOCK_NONBLOCK); }

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Sockets : public CellTest {
 protected:
  void SetUp() override {
    CellTest::SetUp();
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    board(0x6E0F);
    attach(ModemSim::CELLULAR);
    smstable::Table t;
    t.gsme.apn = "apn";
    table(t);
    ASSERT_TRUE(initialise());
    at_status.signal = 20;
  }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
    CellTest::TearDown();
  }
  ModemConnRequest dialRequest(int s, uint16_t port, const char* host = "") {
    ModemConnRequest r = {};
    r.socket = static_cast<uint8_t>(s);
    r.flags = SOCK_F_DIAL;
    r.address = 0x7F000001;
    r.port = port;
    std::snprintf(r.host, sizeof r.host, "%s", host);
    return r;
  }
  // Requests until connected (the callers' way).
  bool connect(const ModemConnRequest& r) {
    return until([&] { return ModemDataConnRequest(&r) == 0; });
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
  size_t count(const std::string& prefix) {
    auto l = modemLog();
    return static_cast<size_t>(std::count_if(l.begin(), l.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
  }
  std::vector<int> fds_;
};

TEST_F(Sockets, DialExchangeAndEndOfBlock) {
  int listener = Listener(kPeerPort);
  ASSERT_GE(listener, 0);
  fds_.push_back(listener);
  ModemConnRequest r = dialRequest(0, kPeerPort, "\"127.0.0.1\"");
  ASSERT_TRUE(connect(r));
  EXPECT_EQ(count("AT#SD=1,0,15020,\"127.0.0.1\",0,0,1"), 1u);
  int peer = accept(listener);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(IsModemSocketActive(2, 0), 0);
  EXPECT_EQ(IsModemSocketActive(1, 0), 1);

  const char hello[] = "hello peer";
  ASSERT_EQ(ModemDataSend(0, reinterpret_cast<const uint8_t*>(hello), 10, 1), 0);
  ASSERT_TRUE(until([&] { return socket_info_st[0].txLength == 0; }));
  EXPECT_EQ(count("AT#SSENDEXT=1,10"), 1u);
  char got[32] = {};
  ASSERT_EQ(::recv(peer, got, sizeof got, 0), 10);
  EXPECT_STREQ(got, hello);

  ASSERT_EQ(::send(peer, "answer-bytes", 12, 0), 12);
  ASSERT_TRUE(until([] { return ModemCheckRecv(0) == 1; }));
  std::string in;
  int c;
  while ((c = ModemCheckRecv(0)) == 1) in += static_cast<char>(ModemDataRecv(0));
  EXPECT_EQ(in, "answer-bytes");
  EXPECT_EQ(c, 255);  // the end of the block, once
  EXPECT_EQ(ModemCheckRecv(0), 0);
  EXPECT_EQ(socket_info_st[0].sent, 10u);
  EXPECT_EQ(socket_info_st[0].recvd, 12u);
  EXPECT_TRUE(until([] { return Globalsocket_st[0].recvd == 12u; }));  // copied at the next status poll
}

// The dial's fifth argument has a room of its own in the socket's record:
// on the last socket it stays inside the table, and the dial goes out whole.
TEST_F(Sockets, ADialOnTheLastSocketKeepsItsArgumentsInItsRecord) {
  int listener = Listener(kPeerPort);
  ASSERT_GE(listener, 0);
  fds_.push_back(listener);
  const int last = MODEM_SOCKETS - 1;
  ASSERT_TRUE(connect(dialRequest(last, kPeerPort, "\"127.0.0.1\"")));
  EXPECT_EQ(count("AT#SD=" + std::to_string(last + 1) + ",0,15020,\"127.0.0.1\",0,0,1"), 1u);
  EXPECT_GE(accept(listener), 0);
}

TEST_F(Sockets, ListeningAcceptAndListeningAgain) {
  ModemConnRequest r = {};
  r.socket = 0;
  r.port = 1001;
  std::vector<uint8_t> states;
  auto note = [&] {
    uint8_t s = socket_info_st[0].state;
    if (states.empty() || states.back() != s) states.push_back(s);
  };
  // The state the cycle left, then the callers' request on every pass.
  auto step = [&] {
    note();
    ModemDataConnRequest(&r);
    note();
  };
  ASSERT_TRUE(until([&] {
    step();
    return socket_info_st[0].state == SOCK_LISTENING;
  }));
  int client = Connect(1001);
  ASSERT_GE(client, 0);
  fds_.push_back(client);
  ASSERT_TRUE(until([&] {
    step();
    return socket_info_st[0].state == SOCK_CONNECTED;
  }));
  EXPECT_STREQ(socket_info_st[0].host, "127.0.0.1");
  ::close(client);
  fds_.pop_back();
  bool ok = until([&] {
    step();
    return std::count(states.begin(), states.end(), SOCK_LISTENING) == 2;
  });
  ASSERT_TRUE(ok);
  // 4 listening, 5 incoming, 6 connected, 0 closed, listening again.
  std::vector<uint8_t> order;
  for (uint8_t s : states)
    if (s == SOCK_LISTENING || s == SOCK_INCOMING || s == SOCK_CONNECTED || s == SOCK_FREE) order.push_back(s);
  std::vector<uint8_t> expected = {SOCK_LISTENING, SOCK_INCOMING, SOCK_CONNECTED, SOCK_FREE, SOCK_LISTENING};
  ASSERT_GE(order.size(), expected.size());
  EXPECT_TRUE(std::search(order.begin(), order.end(), expected.begin(), expected.end()) != order.end());
  EXPECT_GE(count("AT#SL=1,1,1001"), 2u);
  EXPECT_EQ(count("AT#SA=1,1"), 1u);
}

TEST_F(Sockets, DialsAreOneSecondApart) {
  int listener = Listener(kPeerPort);
  fds_.push_back(listener);
  ModemConnRequest a = dialRequest(1, kPeerPort), b = dialRequest(2, kPeerPort);
  std::vector<uint32_t> dialTimes;
  size_t seen = 0;
  until([&] {
    ModemDataConnRequest(&a);
    ModemDataConnRequest(&b);
    size_t n = count("AT#SD=");
    if (n != seen) {
      dialTimes.push_back(FPGA_GetFrt());
      seen = n;
    }
    return n == 2;
  }, 4000, 500);
  ASSERT_EQ(dialTimes.size(), 2u);
  // The first dial ends one pass after it was sent; the next starts 1 s later.
  EXPECT_GE(dialTimes[1] - dialTimes[0], 10000u + 500u);
}

TEST_F(Sockets, SendLimitsAndHostNames) {
  int listener = Listener(kPeerPort);
  fds_.push_back(listener);
  uint8_t big[1600] = {};
  EXPECT_EQ(ModemDataSend(0, big, 10, 1), 1);  // not connected
  ModemConnRequest r = dialRequest(0, kPeerPort);
  ASSERT_TRUE(connect(r));
  EXPECT_EQ(count("AT#SD=1,0,15020,\"127.0.0.1\",0,0,1"), 1u);  // no host name: the address
  EXPECT_EQ(ModemDataSend(0, big, 1499, 1), 0);
  EXPECT_EQ(ModemDataSend(0, big, 1, 1), 1);  // 1,500 queued in all is refused
  EXPECT_TRUE(socket_info_st[0].flags & SOCK_F_FULL);
  socket_info_st[0].txLength = socket_info_st[0].txOffset = 0;
  EXPECT_EQ(ModemDataSend(0, big, 1600, 0), 0);  // lent whole
  EXPECT_EQ(socket_info_st[0].txData, big);
  EXPECT_EQ(ModemDataSend(0, big, 5, 1), 1);  // appended bytes never join a lent buffer
  socket_info_st[0].txLength = 0;

  std::string longName(39, 'h');
  ModemConnRequest n = dialRequest(3, kPeerPort, longName.c_str());
  EXPECT_EQ(ModemDataConnRequest(&n), 1);
  EXPECT_EQ(socket_info_st[3].state, SOCK_FREE);  // refused
  ModemConnRequest q = dialRequest(4, kPeerPort, "\"localhost\"");
  ModemDataConnRequest(&q);
  EXPECT_STREQ(socket_info_st[4].host, "localhost");
  EXPECT_EQ(socket_info_st[4].hostLength, 9);
}

TEST_F(Sockets, StatusLines) {
  socket_info_st[1].state = SOCK_REQUESTED;
  const char shortText[] = " 2,1\r\n#SS: 3,0\r\n";
  AT_ApplySocketStatus(shortText, sizeof shortText - 1);
  EXPECT_EQ(socket_info_st[1].state, SOCK_REQUESTED);  // 55 characters or fewer change nothing
  std::string t = " 1,0\r\n#SS: 2,1,10.0.0.5,3000,1.2.3.4,55\r\n#SS: 3,5,10.0.0.5,1001," + std::string(41, '9') +
                  ",80\r\n#SS: 4,5,10.0.0.5,1001,1.2.3.4,1234567\r\n#SS: 5,0\r\n#SS: 6,0\r\n";
  socket_info_st[2].connId = 3;
  socket_info_st[3].connId = 4;
  at_status.state = AT_ST_SOCKSTAT;  // busy: no accept starts
  AT_ApplySocketStatus(t.c_str(), static_cast<uint32_t>(t.size()));
  EXPECT_EQ(socket_info_st[1].state, SOCK_CONNECTED);
  EXPECT_EQ(socket_info_st[2].state, SOCK_INCOMING);
  EXPECT_STREQ(socket_info_st[2].host, "");  // 41 characters of address are refused
  EXPECT_STREQ(socket_info_st[3].host, "");  // 7 of port too
  t = " 1,0\r\n#SS: 2,1\r\n#SS: 3,0\r\n#SS: 4,5,10.0.0.5,1001,1.2.3.4,1234\r\n#SS: 5,0\r\n#SS: 6,0\r\n";
  AT_ApplySocketStatus(t.c_str(), static_cast<uint32_t>(t.size()));
  EXPECT_STREQ(socket_info_st[3].host, "1.2.3.4");
  EXPECT_STREQ(socket_info_st[3].remotePortText, "1234");
  at_status.state = AT_ST_IDLE;
}

TEST_F(Sockets, SmsSendResultsAndSpacing) {
  char number[] = "+393330001111", text[] = "hi\x1a there\x1b!";
  AtArg n = {13, 21, number, nullptr}, x = {11, 20, text, nullptr};
  auto send = [&](AtArg* num) {
    int r = 0;
    until([&] {
      r = SendSMSTelit(num, &x);
      return r != 0;
    }, 4000, 1000);
    return r;
  };
  uint32_t t0 = FPGA_GetFrt();
  EXPECT_EQ(send(&n), 1);
  auto sent = sentSms();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "+393330001111\thi  there !");  // Ctrl-Z and ESC went out as blanks
  answer("AT+CMGS=\tERROR");
  uint32_t t1 = FPGA_GetFrt();
  EXPECT_EQ(send(&n), 3);
  EXPECT_GE(FPGA_GetFrt() - t1, 50000u);  // 5 s after the last send
  answer("AT+CMGS=\t-");
  EXPECT_EQ(send(&n), 2);
  (void)t0;
  char bad[] = "12\r34";
  AtArg b = {5, 21, bad, nullptr};
  EXPECT_EQ(send(&b), 3);  // never reaches the command line
  EXPECT_EQ(count("AT+CMGS=12"), 0u);
  // An answer that fills the whole buffer fails the send and ends inside it.
  at_status.netCode.length = 0x1234;
  answer("AT+CMGS=\t" + std::string(1100, 'x'));
  EXPECT_EQ(send(&n), 3);
  EXPECT_EQ(at_status.netCode.length, 0x1234);
}

}  // namespace
