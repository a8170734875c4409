// ASCII over TCP on interface 0: the transmit and receive blocks against a
// raw client and socat, passes on the manual clock.
#include "http_fixture.h"

#include "net/asciitcp.h"

#include <sys/ioctl.h>

namespace {

constexpr uint16_t kPort = 2101;
uint32_t R(int n) { return 0x8000 + 16u * static_cast<uint32_t>(n - 1); }
constexpr int kTx = 100, kRx = 2000, kTrigger = 10, kStatus = 11;

void SetWord(int r, uint16_t v) { PlcReg_Set(R(r), &v, 16); }
uint16_t Word(int r) {
  uint16_t v = 0;
  PlcReg_Get(&v, R(r), 16);
  return v;
}
// The bytes of the receive block's data words.
std::string RxBytes(size_t n) {
  std::string s;
  for (size_t k = 0; k < n; ++k) {
    uint16_t w = Word(kRx + 2 + static_cast<int>(k / 2));
    s += static_cast<char>((k & 1) ? w >> 8 : w & 0xFF);
  }
  return s;
}
void PutTx(const std::string& s, uint16_t count) {
  SetWord(kTx, count);
  for (size_t k = 0; k < s.size(); k += 2) {
    uint16_t w = static_cast<uint8_t>(s[k]);
    if (k + 1 < s.size()) w = static_cast<uint16_t>(w | static_cast<uint8_t>(s[k + 1]) << 8);
    SetWord(kTx + 2 + static_cast<int>(k / 2), w);
  }
}

class AsciiTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    install(R(kTx), R(kRx));
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    NetTest::TearDown();
  }
  void install(uint32_t tx, uint32_t rx) {
    netconfig::Records r;
    netconfig::Options(r, 0x100);  // HTTP off: only the ASCII service of interest
    r.rec({0x00800000u, 0, kPort, tx, R(kTrigger), rx, R(kStatus)});
    InstallNetBlocks(r, 0xC0A8010Au);
    SysReg(5) = 2;
    SetWord(kRx + 1, 48);  // no terminator
    pass(4);
  }
  void connect() {
    fd_ = ConnectLoopback(kPort);
    ASSERT_GE(fd_, 0);
    pass(2);
    ASSERT_EQ(Ascii_cnn_cnt(0), 1);
  }
  int fd_ = -1;
};

TEST_F(AsciiTest, TransmitBlockGoesOutAndLongCountsAreCut) {
  connect();
  SetWord(kTx, 5);
  SetWord(kTx + 2, 0x6548);
  SetWord(kTx + 3, 0x6C6C);
  SetWord(kTx + 4, 0x006F);
  SetWord(kTrigger, 1);
  pass();
  EXPECT_EQ(ReadAvailable(fd_), "Hello");
  EXPECT_EQ(Word(kTrigger), 0);
  EXPECT_EQ(Word(kStatus) & ASCII_ST_CUT_TX, 0);

  std::string big;
  for (int k = 0; k < 3000; ++k) big += static_cast<char>('0' + k % 43);
  PutTx(big, 3000);
  SetWord(kTrigger, 1);
  pass();
  std::string got;
  for (int k = 0; k < 20 && got.size() < 2000; ++k) got += ReadAvailable(fd_);
  EXPECT_EQ(got, big.substr(0, 2000));
  EXPECT_EQ(Word(kTrigger), 0);
  EXPECT_EQ(Word(kStatus) & ASCII_ST_CUT_TX, ASCII_ST_CUT_TX);
  // A trigger of anything but 1 sends nothing.
  SetWord(kTrigger, 2);
  pass(2);
  EXPECT_EQ(ReadAvailable(fd_), "");
  EXPECT_EQ(Word(kTrigger), 2);
}

// A connection that takes the first packet of a block (here none of it: the
// client has stopped reading and the controller's buffer is full) and then
// refuses the second keeps the request set; once the client reads again the
// block goes on from where it stopped. The client gets each byte once:
// what filled the connection, then the block whole.
TEST_F(AsciiTest, ABlockTheConnectionTookInPartGoesOnWhereItStopped) {
  ::close(fd_);
  fd_ = ConnectLoopback(kPort, 0x7F000001u, 4096);
  ASSERT_GE(fd_, 0);
  pass(2);
  ASSERT_EQ(Ascii_cnn_cnt(0), 1);
  // The controller's end is filled to the brim behind the service's back,
  // so its next look at the connection still finds it writable.
  const int end = AsciiTCPConnEth[0].socket.acceptedDescriptor;
  ASSERT_GE(end, 0);
  std::string filler;
  for (;;) {
    char chunk[1000];
    for (size_t k = 0; k < sizeof chunk; ++k) chunk[k] = static_cast<char>('a' + (filler.size() + k) % 26);
    ssize_t n = ::send(end, chunk, sizeof chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    filler.append(chunk, static_cast<size_t>(n));
  }
  std::string block;
  for (int k = 0; k < 2000; ++k) block += static_cast<char>('0' + k % 43);
  PutTx(block, 2000);
  SetWord(kTrigger, 1);
  Ascii_Scan(0);
  EXPECT_EQ(Word(kTrigger), 1) << "the block went through the connection was full";
  std::string got;
  for (int k = 0; k < 4000 && (got.size() < filler.size() + block.size() || Word(kTrigger) != 0); ++k) {
    got += ReadAvailable(fd_);
    pass();
  }
  got += ReadAvailable(fd_);
  EXPECT_EQ(Word(kTrigger), 0);
  ASSERT_EQ(got.size(), filler.size() + block.size());
  EXPECT_TRUE(got == filler + block) << "the stream differs from what was sent";

  // The program puts a shorter block in place of the one that waits: the
  // part already handed over stays, and the new block goes whole.
  filler.clear();
  for (ssize_t n = 1; n > 0;) {
    n = ::send(end, block.data(), 1000, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) filler.append(block.data(), static_cast<size_t>(n));
  }
  PutTx(block, 2000);
  SetWord(kTrigger, 1);
  Ascii_Scan(0);
  ASSERT_EQ(Word(kTrigger), 1);
  PutTx("Hello", 5);
  got.clear();
  for (int k = 0; k < 4000 && (got.size() < filler.size() + 1380 + 5 || Word(kTrigger) != 0); ++k) {
    got += ReadAvailable(fd_);
    pass();
  }
  got += ReadAvailable(fd_);
  EXPECT_EQ(Word(kTrigger), 0);
  EXPECT_TRUE(got == filler + block.substr(0, 1380) + "Hello")
      << got.size() << " bytes, ending " << got.substr(got.size() > 8 ? got.size() - 8 : 0);
}

// The program's side of a message: the count and the bytes, then bit
// 0x8000 cleared (taken).
std::string Take() {
  std::string got = std::to_string(Word(kRx)) + ":" + RxBytes(Word(kRx));
  SetWord(kStatus, static_cast<uint16_t>(Word(kStatus) & ~ASCII_ST_RECEIVED));
  return got;
}
bool Fresh() { return (Word(kStatus) & ASCII_ST_RECEIVED) != 0; }

TEST_F(AsciiTest, TerminatedMessagesArePlacedWholeOneAtATime) {
  connect();
  SetWord(kRx + 1, 13);
  // Two messages and the start of a third in one packet; the third's end
  // in the next. Each is placed once, whole, when the program has taken
  // the one before.
  SendAll(fd_, "AB\rXYZ\rHEL");
  pass();
  ASSERT_TRUE(Fresh());
  EXPECT_EQ(Word(kRx + 2), 0x4241);
  pass(3);
  EXPECT_EQ(Take(), "2:AB") << "not overwritten before the program took it";
  pass();
  ASSERT_TRUE(Fresh());
  EXPECT_EQ(Word(kRx + 3), 'Z') << "a terminator in the second byte of a pair: the first stored alone";
  EXPECT_EQ(Take(), "3:XYZ");
  pass(3);
  EXPECT_FALSE(Fresh()) << "HEL waits for its end";
  SendAll(fd_, "LO\r");
  pass();
  EXPECT_EQ(Take(), "5:HELLO");
  // The bit, once cleared, stays clear until the next message.
  pass(3);
  EXPECT_FALSE(Fresh());

  // Bytes that nothing follows for 500 ms are a message as they stand.
  SendAll(fd_, "TAIL");
  pass(2);
  EXPECT_FALSE(Fresh());
  PLAT_ClockAdvanceNs(500000000);
  pass();
  EXPECT_EQ(Take(), "4:TAIL");

  // A program that never clears the bit: the next message comes a second
  // later, the ones behind it a pass apart.
  SendAll(fd_, "P1\rP2\rP3\r");
  pass(2);
  EXPECT_EQ(RxBytes(2), "P1");
  PLAT_ClockAdvanceNs(999000000);
  pass();
  EXPECT_EQ(RxBytes(2), "P1");
  PLAT_ClockAdvanceNs(1000000);
  pass();
  EXPECT_EQ(RxBytes(2), "P2");
  pass();
  EXPECT_EQ(RxBytes(2), "P3");
  // Taking by the bit again waits for the program.
  EXPECT_EQ(Take(), "2:P3");
  SendAll(fd_, "Q1\rQ2\r");
  pass(3);
  EXPECT_EQ(Take(), "2:Q1");
  pass();
  EXPECT_EQ(Take(), "2:Q2");

  // What a client sends right before it hangs up is placed, its unended
  // rest as a message of its own.
  SendAll(fd_, "M1\rM2");
  ::close(fd_);
  fd_ = -1;
  pass(2);
  EXPECT_EQ(Take(), "2:M1");
  pass(2);
  EXPECT_EQ(Take(), "2:M2");
  pass(2);
  EXPECT_EQ(Ascii_cnn_cnt(0), 0);
}

TEST_F(AsciiTest, WithoutATerminatorEachReceiveIsAMessageAndTwoPartsJoin) {
  connect();
  struct Case {
    size_t second;
    uint64_t gapMs;
    std::vector<uint16_t> counts;  // the messages placed
    bool cut;                      // the first was cut (its rest followed)
  } cases[] = {{100, 40, {1480}, false}, {100, 60, {1380, 100}, false}, {700, 10, {2000, 80}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    const std::string first(1380, 'f'), second(c.second, 's');
    const std::string stream = first + second;
    SendAll(fd_, first);
    pass();
    EXPECT_FALSE(Fresh()) << "a full first part waits for a second";
    PLAT_ClockAdvanceNs(c.gapMs * 1000000);
    if (c.gapMs > 50) pass();
    SendAll(fd_, second);
    size_t at = 0;
    for (size_t k = 0; k < c.counts.size(); ++k) {
      if (k > 0 || c.gapMs <= 50) pass();
      ASSERT_TRUE(Fresh()) << k;
      EXPECT_EQ((Word(kStatus) & ASCII_ST_CUT_SECOND) != 0, c.cut && k == 0) << k;
      EXPECT_EQ(Take(), std::to_string(c.counts[k]) + ":" + stream.substr(at, c.counts[k])) << k;
      at += c.counts[k];
    }
    pass();
    EXPECT_FALSE(Fresh());
    PLAT_ClockAdvanceNs(100000000);
  }
}

// The port stays open while one client leaves and the next comes: a client
// waiting in the listen queue, and one that connects right after a hang-up,
// are both taken.
TEST_F(AsciiTest, TheNextClientIsTakenOnceTheOldOneHasGone) {
  SetWord(kRx + 1, 13);
  connect();
  int waiting = ConnectLoopback(kPort);
  ASSERT_GE(waiting, 0);
  SendAll(waiting, "W\r");
  pass(2);
  EXPECT_FALSE(Fresh()) << "one client at a time";
  ::close(fd_);
  fd_ = -1;
  pass(3);
  ASSERT_EQ(Ascii_cnn_cnt(0), 1) << "the waiting client";
  EXPECT_EQ(Take(), "1:W");
  ::close(waiting);
  pass();
  fd_ = ConnectLoopback(kPort);
  ASSERT_GE(fd_, 0) << "refused right after the hang-up";
  SendAll(fd_, "N\r");
  pass(3);
  EXPECT_EQ(Ascii_cnn_cnt(0), 1);
  EXPECT_EQ(Take(), "1:N");
}

// A message waits for the program, which does not take it, and the clock
// stands still. The client still is read: its hang-up is seen, the client
// waiting behind it is taken and read, and so is a third. Once the program
// takes them, the messages come in order, each connection's own: the
// unended rest of one is not joined to the next one's bytes.
TEST_F(AsciiTest, ClientsAreReadAndLetGoWhileAMessageWaitsForTheProgram) {
  SetWord(kRx + 1, 13);
  connect();
  SendAll(fd_, "M0\r");
  pass(2);
  ASSERT_TRUE(Fresh());
  int second = ConnectLoopback(kPort);
  ASSERT_GE(second, 0);
  SendAll(second, "CD\r");
  SendAll(fd_, "M1\rAB");
  pass(3);
  ::close(fd_);
  fd_ = -1;
  pass(4);
  EXPECT_EQ(Ascii_cnn_cnt(0), 1) << "the waiting client is taken";
  int waiting = 0;
  EXPECT_TRUE(ioctl(AsciiTCPConnEth[0].socket.acceptedDescriptor, FIONREAD, &waiting) == 0 && waiting == 0)
      << waiting << " bytes left unread in the connection";
  ::close(second);
  pass(4);
  fd_ = ConnectLoopback(kPort);
  ASSERT_GE(fd_, 0);
  SendAll(fd_, "EF\r");
  pass(4);
  EXPECT_EQ(Ascii_cnn_cnt(0), 1);
  EXPECT_EQ(RxBytes(2), "M0") << "placed before the program took the one in the block";
  for (const char* m : {"2:M0", "2:M1", "2:AB", "2:CD", "2:EF"}) {
    pass();
    EXPECT_EQ(Take(), m);
  }
  pass(3);
  EXPECT_FALSE(Fresh());
}

// A block waits for a client; one that connected and hung up before the
// controller took it gets nothing (the block would be lost): the request
// stays set and the block goes to the next client.
TEST_F(AsciiTest, ABlockWaitsForAClientThatHasNotHungUp) {
  PutTx("Hello", 5);
  SetWord(kTrigger, 1);
  pass(2);
  EXPECT_EQ(Word(kTrigger), 1) << "sent to nobody";
  int gone = ConnectLoopback(kPort);
  ASSERT_GE(gone, 0);
  ::close(gone);
  pass(2);
  EXPECT_EQ(Word(kTrigger), 1) << "sent to a client that had hung up";
  fd_ = ConnectLoopback(kPort);
  ASSERT_GE(fd_, 0);
  std::string got;
  for (int k = 0; k < 20 && got.size() < 5; ++k) {
    pass();
    got += ReadAvailable(fd_);
  }
  EXPECT_EQ(got, "Hello");
  EXPECT_EQ(Word(kTrigger), 0);
}

// Blocks are as long as the registers give them: copies stay inside, and
// only a block that cannot hold a message keeps the port shut, said in the
// status.
TEST_F(AsciiTest, BlocksAtTheEndOfTheRegistersAreBoundedAndTooSmallOnesRefused) {
  constexpr int kLast = 49999;  // the last register word
  Enet_Reset();
  EtnConfp = nullptr;
  install(R(kLast - 3), R(kLast - 4));  // a 4-word transmit block inside a 5-word receive block
  SetWord(kLast - 3, 13);               // the receive block's terminator is the transmit block's count
  connect();
  SendAll(fd_, "ABCDEFGH\r");
  pass();
  EXPECT_EQ(Word(kLast - 4), 6);
  EXPECT_EQ(Word(kLast - 2), 0x4241);
  EXPECT_EQ(Word(kLast), 0x4645);
  EXPECT_EQ(Word(kStatus) & ASCII_ST_CUT_SECOND, ASCII_ST_CUT_SECOND) << "the rest follows";
  SetWord(kStatus, 0);
  pass();
  EXPECT_EQ(Word(kLast - 4), 2);
  EXPECT_EQ(Word(kLast - 2), 0x4847);
  EXPECT_EQ(Word(kStatus) & ASCII_ST_CUT_SECOND, 0);
  // Transmit: 4 data bytes at most.
  SetWord(kLast - 3, 10);
  SetWord(kLast - 1, 0x6948);
  SetWord(kLast, 0x2121);
  SetWord(kTrigger, 1);
  pass();
  EXPECT_EQ(ReadAvailable(fd_), "Hi!!");
  EXPECT_EQ(Word(kStatus) & ASCII_ST_CUT_TX, ASCII_ST_CUT_TX);
  ::close(fd_);
  fd_ = -1;

  // Two words hold no message: the port closes and the status says so.
  Enet_Reset();
  EtnConfp = nullptr;
  SetWord(kStatus, 0);
  install(R(kTx), R(kLast - 1));
  EXPECT_LT(ConnectLoopback(kPort), 0);
  EXPECT_EQ(Word(kStatus) & ASCII_ST_NO_SOCKET, ASCII_ST_NO_SOCKET);
}

TEST_F(AsciiTest, LeavingRunModeClosesTheService) {
  connect();
  SysReg(5) = 0;
  pass(2);
  EXPECT_EQ(Ascii_cnn_cnt(0), 0);
  bool closed = false;
  ReadAvailable(fd_, &closed);
  EXPECT_TRUE(closed);
  ::close(fd_);
  fd_ = -1;
  EXPECT_LT(ConnectLoopback(kPort), 0);
  SysReg(5) = 2;
  pass(3);
  connect();
  ::close(fd_);
  fd_ = -1;
  pass(3);
  EXPECT_EQ(Ascii_cnn_cnt(0), 0);
}

TEST_F(AsciiTest, SocatExchangesTextBothWays) {
  std::string out = root_.host("/socat.out");
  BackgroundCommand peer({"socat", "TCP:127.0.0.1:2101", "SYSTEM:printf ping; head -c 4 > " + out});
  bool sent = false;
  int status = peer.runWith([&] {
    pass();
    if (!sent && Word(kRx) == 4) {
      PutTx("pong", 4);
      SetWord(kTrigger, 1);
      sent = true;
    }
  });
  ASSERT_EQ(status, 0) << peer.output();
  EXPECT_EQ(RxBytes(4), "ping");
  EXPECT_EQ(root_.readText("/socat.out"), "pong");
  pass(3);
  EXPECT_EQ(Ascii_cnn_cnt(0), 0);
}

}  // namespace
