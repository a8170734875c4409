// SRTP server on TCP 18245, driven pass by pass through the supervisor.
#include "net_fixture.h"
#include "platform/plat_wait.h"
#include "platform/platform.h"

#include "core/regs/plc_reg.h"
#include "iec/corvane.h"
#include "iec/corvane_bind.h"
#include "net/srtp.h"
#include "net_install.h"
#include "srtp_client.h"
#include "support/netconfig.h"

namespace {

using namespace srtp;
using netconfig::Records;

constexpr uint32_t kRegArea = (0x8000 - 1024) / 16;  // plc_reg index of selector 8 offset 0

class SrtpTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    Records r;
    netconfig::Options(r, 0);
    InstallNetBlocks(r, 0xC0A8010Au);
    SysReg(5) = 2;
    pass(3);
    fd_ = Connect(SRTP_PORT);
    pass(2);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    NetTest::TearDown();
  }
  // Sends m, runs n passes, returns what came back.
  Msg ask(const Msg& m, int n = 2) {
    Send(fd_, m);
    pass(n);
    return Drain(fd_);
  }
  int fd_ = -1;
};

TEST_F(SrtpTest, StatusIdentificationAndPrivilege) {
  Msg connect(56, 0);
  Msg a = ask(connect);
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(get32(a, 8), 1u);

  a = ask(Request(7, 0x00));
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(a[0], 3);
  EXPECT_EQ(get16(a, 2), 7u);
  EXPECT_EQ(a[17], 1);
  EXPECT_EQ(a[30], 0x5A);
  EXPECT_EQ(a[31], SRTP_MB_ACK_HEADER);
  EXPECT_EQ(get32(a, 32), 0x55667788u);  // mailbox words swapped
  EXPECT_EQ(get32(a, 36), 0x11223344u);
  EXPECT_EQ(a[50], 0xFF);
  EXPECT_EQ(a[51], 2);
  EXPECT_EQ(get16(a, 52), 0x0074u);
  EXPECT_EQ(get16(a, 54), 0u);

  a = ask(Request(8, 0x01));
  ASSERT_EQ(a.size(), 100u);
  EXPECT_EQ(a[31], SRTP_MB_ACK_TEXT);
  EXPECT_EQ(get32(a, 4), 44u);
  EXPECT_EQ(std::string(a.begin() + 56, a.begin() + 62), "KQM520");
  EXPECT_EQ(a[64], 1);
  EXPECT_EQ(ask(Request(9, 0x43)).size(), 96u);
  EXPECT_EQ(ask(Request(9, 0x61)).size(), 66u);

  struct { uint8_t asked, level; } privilege[] = {{0, 2}, {3, 3}, {0xFF, 4}, {5, 2}, {4, 4}};
  for (auto p : privilege) {
    a = ask(Request(10, 0x21, p.asked));
    ASSERT_EQ(a.size(), 56u);
    EXPECT_EQ(a[51], p.level) << int(p.asked);
    EXPECT_EQ(SrtpPlcPriv, p.level);
  }

  // Outside run mode answers carry status 0x2000 and reads still execute.
  SysReg(5) = 0;
  pass();
  plc_reg[kRegArea] = 0x4321;
  Send(fd_, Request(11, 0x04, 8, 0, 1));
  pass(2);
  a = Drain(fd_);
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(get16(a, 54), 0x2000u);
  EXPECT_EQ(get16(a, 44), 0x4321u);
}

TEST_F(SrtpTest, ReadsAnswerOnePassLaterAndSeveralMessagesShareAPacket) {
  for (int k = 0; k < 4; ++k) plc_reg[kRegArea + k] = static_cast<uint16_t>(0x1111 * (k + 1));
  Msg two = Request(1, 0x04, 8, 0, 3);
  Msg four = Request(2, 0x04, 8, 0, 4);
  two.insert(two.end(), four.begin(), four.end());
  PLAT_MainLoopWait(0);  // takes the deadlines given so far
  PLAT_LoopNestedPass();  // and what it found quiet is asked about again
  pass();
  EXPECT_NE(PLAT_LoopPendingDeadlineUs(), 0u) << "an idle pass leaves the main loop's wait alone";
  Send(fd_, two);
  pass();
  EXPECT_TRUE(Drain(fd_).empty());  // taken this pass, answered in the next
  EXPECT_EQ(PLAT_LoopPendingDeadlineUs(), 0u) << "the pass that answers comes without a wait";
  pass();
  Msg a = Drain(fd_);
  EXPECT_EQ(a.size(), 56u);  // the second read is taken once the first is answered
  pass();
  Msg second = Drain(fd_);
  a.insert(a.end(), second.begin(), second.end());
  ASSERT_EQ(a.size(), 56u + 56u + 8u);
  EXPECT_EQ(a[31], SRTP_MB_ACK_HEADER);
  EXPECT_EQ(get16(a, 44), 0x1111u);
  EXPECT_EQ(get16(a, 48), 0x3333u);
  Msg b(a.begin() + 56, a.end());
  EXPECT_EQ(b[31], SRTP_MB_ACK_TEXT);
  EXPECT_EQ(b[17], 2);
  EXPECT_EQ(get32(b, 4), 8u);
  EXPECT_EQ(get16(b, 42), 8u);
  EXPECT_EQ(get16(b, 56 + 6), 0x4444u);

  // A message split over two sends is served once whole.
  Msg c = Request(3, 0x04, 8, 1, 1);
  Send(fd_, Msg(c.begin(), c.begin() + 20));
  pass(2);
  EXPECT_TRUE(Drain(fd_).empty());
  a = ask(Msg(c.begin() + 20, c.end()));
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(get16(a, 44), 0x2222u);
}

TEST_F(SrtpTest, LongReadComesInPacketsAndBigReadsAreRefused) {
  for (int k = 0; k < 1500; ++k) plc_reg[kRegArea + k] = static_cast<uint16_t>(k * 7 + 1);
  Msg a = ask(Request(4, 0x04, 8, 0, 1500));
  ASSERT_EQ(a.size(), 56u + 3000u);
  EXPECT_EQ(get32(a, 4), 3000u);
  EXPECT_EQ(get16(a, 42), 3000u);
  bool same = true;
  for (int k = 0; k < 1500; ++k) same = same && get16(a, 56 + 2 * k) == static_cast<uint32_t>(k * 7 + 1);
  EXPECT_TRUE(same);
  // 2,049 words do not fit a text buffer.
  a = ask(Request(5, 0x04, 8, 0, 2049));
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(a[31], SRTP_MB_NACK);
}

// A bit read whose bits end inside a byte gets that byte too: every bit
// asked for comes back, in its place within its byte.
TEST_F(SrtpTest, BitReadsEndingInsideAByteCarryTheirLastBits) {
  const uint32_t inputs = (8192 - 1024) / 16;  // plc_reg index of selector 70 offset 0
  for (uint32_t k = 0; k < 8; ++k) plc_reg[inputs + k] = 0xFFFF;
  struct Case {
    uint16_t offset, bits;
    std::vector<uint8_t> data;  // the answer's data bytes
  } cases[] = {
      {0, 12, {0xFF, 0x0F}},
      {3, 8, {0xF8, 0x07}},
      {0, 50, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}},
      {0, 60, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {4, 60, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0, 64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  uint16_t seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.bits));
    Msg a = ask(Request(seq++, 0x04, 70, c.offset, c.bits));
    std::vector<uint8_t> got;
    if (c.data.size() <= 6) {
      ASSERT_EQ(a.size(), 56u);
      EXPECT_EQ(a[31], SRTP_MB_ACK_HEADER);
      got.assign(a.begin() + 44, a.begin() + 44 + static_cast<long>(c.data.size()));
    } else {
      ASSERT_EQ(a.size(), 56u + c.data.size());
      EXPECT_EQ(a[31], SRTP_MB_ACK_TEXT);
      EXPECT_EQ(get32(a, 4), c.data.size());
      EXPECT_EQ(get16(a, 42), c.data.size());
      got.assign(a.begin() + 56, a.end());
    }
    EXPECT_EQ(got, c.data);
  }
}

TEST_F(SrtpTest, RefusedAddressesAndKinds) {
  struct Case {
    Msg req;
    uint8_t type, kind;
  } cases[] = {
      {Request(1, 0x04, 10, 500, 20), 3, SRTP_MB_NACK},  // 8,320 bits past 8,192
      {Request(2, 0x04, 0, 0, 1), 3, SRTP_MB_NACK},      // sized selector without an area
      {Request(3, 0x04, 99, 0, 1), 3, SRTP_MB_NACK},     // unknown selector
      {Request(4, 0x07, 8, 49999, 2), 3, SRTP_MB_NACK},  // past the register area
      {Request(5, 0x07, 8, 0, 5), 5, 0},                 // 10 bytes cannot ride in the header
      {Request(6, 0x07, 8, 0, 1, 0x42), 5, 0},           // unknown mailbox kind
      {Request(7, 0x07, 8, 0, 4, 0x80, {1, 2, 3}), 5, 0},  // text shorter than the data
  };
  for (auto& c : cases) {
    Msg a = ask(c.req);
    ASSERT_EQ(a.size(), 56u) << get16(c.req, 2);
    EXPECT_EQ(a[0], c.type) << get16(c.req, 2);
    EXPECT_EQ(get16(a, 2), get16(c.req, 2));
    if (c.type == 3) {
      EXPECT_EQ(a[31], c.kind);
      EXPECT_EQ(a[42], 5);
      EXPECT_EQ(a[43], 0xF4);
    } else {
      EXPECT_EQ(a[8], 1);
    }
  }
  // Ignored: kind 0xD7, unknown services and message types.
  EXPECT_TRUE(ask(Request(8, 0x07, 8, 0, 1, 0xD7)).empty());
  EXPECT_TRUE(ask(Request(9, 0x55)).empty());
  Msg odd = Request(10, 0x00);
  odd[0] = 6;
  EXPECT_TRUE(ask(odd).empty());
}

TEST_F(SrtpTest, WritesInTheHeaderTheTextAndOverThreePackets) {
  Msg w = Request(1, 0x07, 8, 10, 2, 0xC0);
  put16(w, 48, 0xAAAA);
  put16(w, 50, 0xBBBB);
  Msg a = ask(w);
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(a[31], SRTP_MB_ACK_HEADER);
  EXPECT_EQ(plc_reg[kRegArea + 10], 0xAAAA);
  EXPECT_EQ(plc_reg[kRegArea + 11], 0xBBBB);

  a = ask(Request(2, 0x07, 8, 20, 2, 0x80, {1, 2, 3, 4}));
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(plc_reg[kRegArea + 21], 0x0403);

  // 3,000 bytes: 1,444, then 1,444, then 168, acknowledged once after the last.
  std::vector<uint8_t> text(3000);
  for (size_t k = 0; k < text.size(); ++k) text[k] = static_cast<uint8_t>(k * 13);
  Msg big = Request(3, 0x07, 8, 100, 1500, 0x80, text);
  ASSERT_EQ(big.size(), 3056u);
  a = ask(Msg(big.begin(), big.begin() + 1444));
  EXPECT_TRUE(a.empty());
  a = ask(Msg(big.begin() + 1444, big.begin() + 2888));
  EXPECT_TRUE(a.empty());
  // The last part shares its packet with the next request.
  Msg last(big.begin() + 2888, big.end());
  Msg status = Request(4, 0x00);
  last.insert(last.end(), status.begin(), status.end());
  a = ask(last);
  ASSERT_EQ(a.size(), 112u);
  EXPECT_EQ(get16(a, 2), 3u);
  EXPECT_EQ(a[31], SRTP_MB_ACK_HEADER);
  EXPECT_EQ(get16(a, 56 + 2), 4u);
  bool same = true;
  for (int k = 0; k < 1500; ++k)
    same = same && plc_reg[kRegArea + 100 + k] == (text[2 * k] | text[2 * k + 1] << 8);
  EXPECT_TRUE(same);
  for (auto& t : SrtpConnEth[0].text) EXPECT_EQ(t.inUse, 0);
}

TEST_F(SrtpTest, LongWriteStateIsFreedWhenTheConnectionEnds) {
  std::vector<uint8_t> text(3000, 0x77);
  Msg big = Request(3, 0x07, 8, 100, 1500, 0x80, text);
  // Four connections each leave a long write half done.
  std::vector<int> fds = {fd_};
  for (int k = 0; k < 3; ++k) fds.push_back(Connect(SRTP_PORT));
  pass(3);
  for (int fd : fds) Send(fd, Msg(big.begin(), big.begin() + 1444));
  pass(2);
  int used = 0;
  for (auto& t : SrtpConnEth[0].text) used += t.inUse;
  EXPECT_EQ(used, 4);
  // A fifth long write finds no buffer.
  int fifth = Connect(SRTP_PORT);
  pass(2);
  Send(fifth, Msg(big.begin(), big.begin() + 1444));
  pass(2);
  Msg a = Drain(fifth);
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(a[0], 5);
  // Peers hang up or go idle: the buffers come back.
  for (size_t k = 1; k < fds.size(); ++k) ::close(fds[k]);
  pass(3);
  PLAT_ClockAdvanceNs(61000000000ull);
  pass(2);
  used = 0;
  for (auto& t : SrtpConnEth[0].text) used += t.inUse;
  EXPECT_EQ(used, 0);
  EXPECT_EQ(Srtp_Conn_Cnt(0), 0);
  ::close(fifth);
}

TEST_F(SrtpTest, IecWindowRefusals) {
  Dpr_Configuration[0].srtpWord1 = 4;  // words
  Dpr_Configuration[0].srtpWord2 = 0x1000;  // not an IEC variable address
  Corvane_SetRuntime(1);
  Msg a = ask(Request(1, 0x04, 8, 0, 1));
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(a[31], SRTP_MB_NACK);
  Dpr_Configuration[0].srtpWord2 = 0xC0000000u;
  for (const Msg& m : {Request(2, 0x04, 8, 3, 2), Request(3, 0x04, 0, 0, 1), Request(4, 0x07, 8, 4, 1)}) {
    a = ask(m);
    ASSERT_EQ(a.size(), 56u);
    EXPECT_EQ(a[31], SRTP_MB_NACK) << get16(m, 2);
  }
}

// An IEC window on a BOOL area of 40,000 variables (one byte each, packed
// eight to a byte on the wire), the application's database stood in for by
// a port over a plain array. 32,768 bits fill a text buffer and are
// answered whole; 32,769 bits pack into 4,097 bytes, one more than a text
// buffer holds, and are refused without touching the other buffers.
TEST_F(SrtpTest, IecBitReadsPastATextBufferAreRefused) {
  static uint8_t bools[40000];
  for (uint32_t k = 0; k < sizeof bools; ++k) bools[k] = k % 3 == 0 || k == 32768;
  PlcRegIecPort port{};
  port.runtime = [] { return true; };
  port.bound = [] { return true; };
  port.address = [](PlcRegAddr a, uint8_t*) -> uint8_t* {
    uint32_t k = a & 0x03FFFFFFu;
    return k < sizeof bools ? bools + k : nullptr;
  };
  port.room = [](PlcRegAddr a) -> uint32_t {
    uint32_t k = a & 0x03FFFFFFu;
    return k < sizeof bools ? static_cast<uint32_t>(sizeof bools - k) : 0;
  };
  PlcReg_SetIecPort(port);
  struct RuntimePortBack {
    ~RuntimePortBack() { Corvane_InstallRegPort(); }
  } back;
  Dpr_Configuration[0].srtpWord1 = 4096;         // words: 65,536 bits
  Dpr_Configuration[0].srtpWord2 = 0xD8000000u;  // the BOOL area's first variable
  Msg a = ask(Request(1, 0x04, 70, 0, 32768));
  ASSERT_EQ(a.size(), 56u + 4096u);
  bool same = true;
  for (uint32_t k = 0; k < 32768; ++k) same = same && ((a[56 + k / 8] >> (k % 8)) & 1) == bools[k];
  EXPECT_TRUE(same);
  a = ask(Request(2, 0x04, 70, 0, 32769));
  bool buffersFree = true;  // a byte packed past a buffer marked the next one in use
  for (const auto& t : SrtpConnEth[0].text) buffersFree = buffersFree && t.inUse == 0;
  ASSERT_EQ(a.size(), 56u);
  EXPECT_EQ(a[31], SRTP_MB_NACK);
  EXPECT_TRUE(buffersFree);
}

TEST_F(SrtpTest, DisabledServerConsumesWithoutAnswerAndIdleConnectionsDrop) {
  Dpr_Configuration[0].protocolEnables &= static_cast<uint8_t>(~PE_SRTP);
  EXPECT_TRUE(ask(Request(1, 0x00)).empty());
  Dpr_Configuration[0].protocolEnables |= PE_SRTP;
  EXPECT_EQ(ask(Request(2, 0x00)).size(), 56u);
  EXPECT_EQ(Srtp_Conn_Cnt(0), 1);
  PLAT_ClockAdvanceNs(59000000000ull);
  pass(2);
  EXPECT_EQ(Srtp_Conn_Cnt(0), 1);
  PLAT_ClockAdvanceNs(2000000000ull);
  pass(2);
  EXPECT_EQ(Srtp_Conn_Cnt(0), 0);
}

}  // namespace
