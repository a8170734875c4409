// ASCII over TCP on interface 0: the transmit and receive blocks against a
// raw client and socat, passes on the manual clock.
#include "http_fixture.h"

#include "net/asciitcp.h"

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

TEST_F(AsciiTest, ReceiveTerminatorJoiningAndTheProgramsStatusBit) {
  connect();
  SetWord(kRx + 1, 13);
  SendAll(fd_, "AB\rCD");
  pass();
  EXPECT_EQ(Word(kRx), 2);
  EXPECT_EQ(Word(kRx + 2), 0x4241);
  EXPECT_EQ(Word(kStatus) & ASCII_ST_RECEIVED, ASCII_ST_RECEIVED);
  // The bytes behind the terminator are the next message, placed a pass later.
  pass();
  EXPECT_EQ(Word(kRx), 2);
  EXPECT_EQ(RxBytes(2), "CD");
  // A terminator in the second byte of a pair: the first is stored alone.
  SendAll(fd_, "XYZ\r");
  pass();
  EXPECT_EQ(Word(kRx), 3);
  EXPECT_EQ(Word(kRx + 3), 'Z');
  // Messages sent right before a hang-up are all placed, one a pass.
  SendAll(fd_, "L1\rL2\r");
  ::close(fd_);
  fd_ = -1;
  pass();
  EXPECT_EQ(RxBytes(2), "L1");
  pass();
  EXPECT_EQ(Word(kRx), 2);
  EXPECT_EQ(RxBytes(2), "L2");
  pass(2);
  EXPECT_EQ(Ascii_cnn_cnt(0), 0);
  connect();

  // The program clears bit 0x8000: it stays clear until the next receive.
  SetWord(kStatus, 0);
  pass(3);
  EXPECT_EQ(Word(kStatus) & ASCII_ST_RECEIVED, 0);
  SetWord(kRx + 1, 48);
  struct Case {
    size_t second;
    uint64_t gapMs;
    uint16_t count;
    bool cut;
  } cases[] = {{100, 40, 1480, false}, {100, 60, 100, false}, {700, 10, 2000, true}};
  for (const Case& c : cases) {
    std::string first(1380, 'f'), second(c.second, 's');
    SendAll(fd_, first);
    pass();
    EXPECT_EQ(Word(kRx), 1380);
    PLAT_ClockAdvanceNs(c.gapMs * 1000000);
    SendAll(fd_, second);
    pass();
    EXPECT_EQ(Word(kRx), c.count) << c.second << " after " << c.gapMs << " ms";
    EXPECT_EQ(Word(kStatus) & ASCII_ST_RECEIVED, ASCII_ST_RECEIVED);
    EXPECT_EQ((Word(kStatus) & ASCII_ST_CUT_SECOND) != 0, c.cut);
    if (c.count > 1380) {
      EXPECT_EQ(RxBytes(c.count), first + second.substr(0, c.count - 1380));
    }
    PLAT_ClockAdvanceNs(100000000);
  }
}

TEST_F(AsciiTest, LeavingRunModeClosesAndABlockPastTheRegistersDisablesIt) {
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

  // A receive block whose 1,002 words pass the end of the registers: the
  // service stays off.
  Enet_Reset();
  EtnConfp = nullptr;
  install(R(kTx), R(49999 - 500));
  EXPECT_LT(ConnectLoopback(kPort), 0);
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
