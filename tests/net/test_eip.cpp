// EtherNet/IP adapter: sessions on TCP 44818, the CIP objects, Forward
// Open and Close, class 3 messages and class 1 I/O on UDP 2222, driven pass
// by pass through the supervisor on the manual clock.
#include "net_fixture.h"

#include "core/regs/plc_reg.h"
#include "core/tables/mac_id.h"
#include "eip_client.h"
#include "net/eip.h"
#include "net/nx_slots.h"
#include "net_install.h"
#include "support/sock_wait.h"

namespace {

using namespace eip;
using netconfig::Records;

constexpr uint32_t kRegArea = (0x8000 - 1024) / 16;
constexpr uint32_t kProdReg = 200, kConsReg = 300, kStatusReg = 400;
constexpr uint32_t kProdLen = 8, kConsLen = 6;
constexpr uint32_t kPeer = 0x7F000005u;  // the originator's loopback address
constexpr uint32_t kController = INADDR_LOOPBACK;

uint32_t RegBit(uint32_t word) { return 0x8000 + 16 * word; }

class EipTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    Records r;
    netconfig::Options(r, 0);
    r.rec({0x10000002u, 0, 0, 0, 0, RegBit(kProdReg), kProdLen});
    r.rec({0x10000000u, 0, 0, 0, 0, RegBit(kConsReg), kConsLen});
    r.rec({0x30000000u, 0, 0, 0, 0, RegBit(kStatusReg), 2});
    InstallNetBlocks(r, 0xC0A8010Au);
    SysReg(5) = 2;
    pass(3);
    fd_ = ConnectFrom(kPeer, EIP_PORT);
    pass(2);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    NetTest::TearDown();
  }
  // Sends m, runs n passes once the server's end holds it, and reads the
  // reply once it has come.
  Bytes8 ask(int fd, const Bytes8& m, int n = 1) {
    ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(sockwait::Settled(fd, EIP_PORT));
    pass(n);
    EXPECT_TRUE(sockwait::Settled(fd, EIP_PORT));
    Bytes8 out;
    uint8_t b[4096];
    ssize_t k;
    while ((k = ::recv(fd, b, sizeof b, MSG_DONTWAIT)) > 0) out.insert(out.end(), b, b + k);
    return out;
  }
  Bytes8 ask(const Bytes8& m) { return ask(fd_, m); }
  // The CIP reply of an unconnected request (after the 40 bytes of headers).
  Bytes8 cip(const Bytes8& msg) {
    Bytes8 a = ask(RR(msg));
    if (a.size() < 40 || get32(a, 8) != 0) return {};
    return Bytes8(a.begin() + 40, a.begin() + 40 + get16(a, 38));
  }
  int fd_ = -1;
};

TEST_F(EipTest, SessionsCommandsAndWholeMessages) {
  Bytes8 a = ask(Encap(0x65, {1, 0, 0, 0}));
  ASSERT_EQ(a.size(), 28u);
  EXPECT_EQ(get32(a, 4), 0u);  // the first handle
  EXPECT_EQ(a[12], 0xC0);      // sender context echoed
  EXPECT_EQ(get16(a, 24), 1u);
  int second = ConnectFrom(kPeer, EIP_PORT);
  pass(2);
  a = ask(second, Encap(0x65, {1, 0, 0, 0}));
  ASSERT_EQ(a.size(), 28u);
  EXPECT_EQ(get32(a, 4), 1u);

  a = ask(Encap(0x04));
  ASSERT_EQ(a.size(), 24u + 26u);
  EXPECT_EQ(get16(a, 2), 26u);
  EXPECT_EQ(get16(a, 26), 0x0100u);
  EXPECT_EQ(get16(a, 30), 1u);
  EXPECT_EQ(get16(a, 32), 0x20u);
  EXPECT_EQ(std::string(a.begin() + 34, a.begin() + 48), "Communications");
  for (uint16_t command : {0x0063, 0x0064, 0x0001}) {
    a = ask(Encap(command));
    ASSERT_EQ(a.size(), 24u) << command;
    EXPECT_EQ(get32(a, 8), 1u);
  }
  EXPECT_TRUE(ask(Encap(0x0000, {1, 2})).empty());  // NOP

  // Two messages in one send, and one over two sends, are all served.
  Bytes8 two = Encap(0x04);
  Bytes8 reg = Encap(0x65, {1, 0, 0, 0});
  two.insert(two.end(), reg.begin(), reg.end());
  a = ask(two);
  ASSERT_EQ(a.size(), 50u + 28u);
  EXPECT_EQ(get32(a, 50 + 4), 2u);
  ::send(fd_, reg.data(), 10, 0);
  pass();
  a = ask(Bytes8(reg.begin() + 10, reg.end()));
  ASSERT_EQ(a.size(), 28u);
  EXPECT_EQ(get32(a, 4), 3u);

  // A third client while two sessions are established waits while both had
  // traffic within the grace; then the session idle past it (the second)
  // gives way, and the third is served.
  int third = ConnectFrom(kPeer, EIP_PORT);
  pass(2);
  EXPECT_TRUE(ask(third, reg, 2).empty());
  PLAT_ClockAdvanceNs(uint64_t{NX_SLOT_GRACE_MS} * 500000u);
  EXPECT_EQ(ask(Encap(0x04)).size(), 50u);
  EXPECT_TRUE(ask(third, {}, 2).empty());
  PLAT_ClockAdvanceNs(uint64_t{NX_SLOT_GRACE_MS} * 500000u);
  a = ask(third, {}, 3);
  EXPECT_EQ(a.size(), 28u);
  EXPECT_EQ(Eip_Conn_Cnt(0), 2);
  uint8_t b[64];
  EXPECT_EQ(::recv(second, b, sizeof b, MSG_DONTWAIT), 0);
  // UnRegisterSession ends the first session.
  EXPECT_TRUE(ask(Encap(0x66)).empty());
  pass(3);
  EXPECT_EQ(Eip_Conn_Cnt(0), 1);

  // A header announcing more than one message can carry closes the session.
  Bytes8 huge = Encap(0x6F);
  huge[2] = 0xD0;
  huge[3] = 0x07;  // 2,000 bytes
  ask(third, huge);
  pass(2);
  EXPECT_EQ(Eip_Conn_Cnt(0), 0);
  ::close(second);
  ::close(third);
}

TEST_F(EipTest, IdentityAssemblyAndInterfaceObjects) {
  const uint8_t* mac = tinyImage + 8;
  struct Case {
    uint8_t attr;
    Bytes8 value;
  } identity[] = {
      {1, {EIP_VENDOR_ID & 0xFF, EIP_VENDOR_ID >> 8}},
      {2, {0, 0}},
      {3, {20, 0}},
      {4, {1, 0}},
      {5, {0, 0}},
      {6, {mac[5], mac[4], mac[3], mac[2]}},
      {7, {'K', 'Q', 'M', '5', '2', '0'}},
  };
  for (auto& c : identity) {
    Bytes8 r = cip(Cip(0x0E, 1, 1, c.attr));
    ASSERT_GE(r.size(), 4u) << int(c.attr);
    EXPECT_EQ(r[0], 0x8E);
    EXPECT_EQ(r[2], 0) << int(c.attr);
    EXPECT_EQ(Bytes8(r.begin() + 4, r.end()), c.value) << int(c.attr);
  }
  EXPECT_EQ(get8(cip(Cip(0x0E, 1, 1, 8)), 2), 0x14u);
  EXPECT_EQ(get8(cip(Cip(0x05, 1, 1)), 2), 0x08u);  // Reset is not routed unconnected

  // Assembly 101 carries the production registers, 100 feeds the consumption ones.
  for (uint32_t k = 0; k < 4; ++k) plc_reg[kRegArea + kProdReg + k] = static_cast<uint16_t>(0xA100 + k);
  pass();
  Bytes8 r = cip(Cip(0x0E, 4, 101, 3));
  ASSERT_EQ(r.size(), 4u + kProdLen);
  EXPECT_EQ(get16(r, 4), 0xA100u);
  EXPECT_EQ(get16(r, 10), 0xA103u);
  r = cip(Cip(0x10, 4, 100, 3, {1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[2], 0);
  pass();
  EXPECT_EQ(plc_reg[kRegArea + kConsReg], 0x0201);
  EXPECT_EQ(plc_reg[kRegArea + kConsReg + 2], 0x0605);

  struct Refusal {
    Bytes8 msg;
    uint8_t status;
  } refusals[] = {
      {Cip(0x10, 4, 100, 3, {1, 2, 3, 4, 5}), 0x13},
      {Cip(0x10, 4, 100, 3, {1, 2, 3, 4, 5, 6, 7}), 0x15},
      {Cip(0x0E, 4, 101, 4), 0x14},
      {Cip(0x0E, 0x64, 1, 1), 0x16},
      {{0x0E, 0x00}, 0x16},                       // empty path: class 0
      {Cip(0x0E, 1, 0, 1), 0x08},                 // instance 0
      {Cip(0x0E, 1, 7, 1), 0x16},
      {Cip(0x01, 1, 1), 0x08},                    // service the manager does not route
      {{0x0E, 0x02, 0x21, 0x00, 0x04, 0x00}, 0x04},  // 16-bit class segment
      {{0x0E, 0x03, 0x20, 0x01}, 0x13},           // path longer than the message
      {Cip(0x0E, 2, 1), 0x08},
      {Cip(0x0E, 2, 9), 0x16},
      {Cip(0x0E, 0xF5, 1, 3), 0x14},
  };
  for (auto& f : refusals) {
    r = cip(f.msg);
    ASSERT_EQ(r.size(), 4u) << int(f.status);
    EXPECT_EQ(r[2], f.status);
  }
  r = cip(Cip(0x0E, 0xF5, 1, 4));
  EXPECT_EQ(r, (Bytes8{0x8E, 0, 0, 0, 2, 0, 0x20, 0xF6, 0x24, 0x01}));
  r = cip(Cip(0x0E, 0xF5, 1, 1));
  EXPECT_EQ(get32(r, 4), 1u);
  r = cip(Cip(0x0E, 0xF6, 1, 3));
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(Bytes8(r.begin() + 4, r.end()), Bytes8(mac, mac + 6));
  EXPECT_EQ(get32(cip(Cip(0x0E, 0xF6, 1, 1)), 4), 100u);

  // Item lists that do not parse, or a handle other than 0: status 3.
  Bytes8 bad = RR(Cip(0x0E, 1, 1, 1));
  bad[24] = 1;
  EXPECT_EQ(get32(ask(bad), 8), 3u);
  bad = RR(Cip(0x0E, 1, 1, 1));
  bad[30] = 1;  // one item only
  EXPECT_EQ(get32(ask(bad), 8), 3u);
  bad = RR(Cip(0x0E, 1, 1, 1));
  bad[38] = 0xFF;  // data item longer than the message
  EXPECT_EQ(get32(ask(bad), 8), 3u);
}

TEST_F(EipTest, ForwardOpenAndCloseRefusals) {
  struct Case {
    Open o;
    uint8_t general;
    uint16_t extended;
  } cases[] = {
      {[] { Open o; o.extra = 1; return o; }(), 0x15, 0},
      {[] { Open o; o.extra = -1; return o; }(), 0x13, 0},
      {[] { Open o; o.transport = 0x02; return o; }(), 0x01, 0x0108},
      {[] { Open o; o.toParams = 0x4000 | (kProdLen + 3); return o; }(), 0x01, 0x0109},
      {[] { Open o; o.otParams = 0x4000 | (kConsLen + 2); return o; }(), 0x01, 0x0109},
      {[] { Open o; o.toParams = 0x4000 | (kProdLen + 2); o.otParams = 0x4000 | (kConsLen + 6);
            o.path = {0x20, 0x04, 0x24, 0x01, 0x2C, 0x64, 0x2C, 0x65}; return o; }(), 0x01, 0x0315},
      {[] { Open o; o.path = {0x20, 0x04}; return o; }(), 0x01, 0x0315},
  };
  for (auto& c : cases) {
    Bytes8 r = cip(ForwardOpen(c.o));
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[0], 0xD4);
    EXPECT_EQ(r[2], c.general) << std::hex << c.extended;
    if (c.extended) {
      ASSERT_EQ(r.size(), 16u);
      EXPECT_EQ(get16(r, 4), c.extended);
      EXPECT_EQ(get16(r, 6), 1u);         // connection serial
      EXPECT_EQ(get32(r, 10), 0xABCDu);  // originator serial
    }
  }
  for (auto& rec : ObjConnCfg) EXPECT_FALSE(rec.allocated);
  for (auto& c : ObjConnection) EXPECT_FALSE(c.allocated);

  // Null/null opens succeed without a slot; eight fill the manager's table.
  for (uint16_t k = 0; k < 8; ++k) {
    Open o;
    o.serial = k;
    Bytes8 r = cip(ForwardOpen(o));
    ASSERT_EQ(r.size(), 30u);
    EXPECT_EQ(r[2], 0);
    EXPECT_EQ(get32(r, 4), 0x1000u);
    EXPECT_EQ(get32(r, 20), 10000u);
  }
  for (auto& s : EipConnEth[0].slot) EXPECT_EQ(s.conn, nullptr);
  Bytes8 r = cip(ForwardOpen(Open{}));
  ASSERT_EQ(r.size(), 16u);
  EXPECT_EQ(get16(r, 4), 0x0113u);

  r = cip(ForwardClose(3, 0x77, 0xABCD));
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(get16(r, 4), 3u);
  r = cip(ForwardClose(3, 0x77, 0xABCD));
  ASSERT_EQ(r.size(), 16u);
  EXPECT_EQ(r[2], 1);
  EXPECT_EQ(get16(r, 4), 0x0107u);
}

TEST_F(EipTest, ClassOneSlotsRunOutAndTheConnectionObjectAnswers) {
  // One class 3 connection (Connection instance 1) to reach the services
  // the unconnected manager does not route.
  Open e;
  e.transport = 0xA3;
  e.otId = 0x3333;
  e.toParams = e.otParams = 0x4000 | 500;
  e.serial = 100;
  ASSERT_EQ(get8(cip(ForwardOpen(e)), 2), 0);
  uint16_t count = 0;
  auto connected = [&](const Bytes8& msg) {
    Bytes8 a = ask(Unit(0x3333, count++, msg));
    return a.size() >= 46 ? Bytes8(a.begin() + 46, a.end()) : Bytes8{};
  };
  Open o;
  o.toParams = 0x4000 | (kProdLen + 2);
  o.otParams = 0x4000 | (kConsLen + 6);
  for (uint16_t k = 0; k < 3; ++k) {
    o.serial = k;
    ASSERT_EQ(get8(cip(ForwardOpen(o)), 2), 0) << k;
  }
  EXPECT_EQ(EipConnEth[0].ioCount, 6);
  // One slot left: the producer takes it, the consumer finds none.
  o.serial = 9;
  Bytes8 r = cip(ForwardOpen(o));
  ASSERT_EQ(r.size(), 16u);
  EXPECT_EQ(get16(r, 4), 0x011Au);
  EXPECT_EQ(EipConnEth[0].ioCount, 6);
  EXPECT_EQ(EipConnEth[0].slot[7].conn, nullptr);

  // Connection instance 2 is the first producer: configuring, I/O.
  r = cip(Cip(0x0E, 5, 2, 1));
  EXPECT_EQ(r, (Bytes8{0x8E, 0, 0, 0, CONN_CONFIGURING}));
  r = cip(Cip(0x0E, 5, 2, 7));
  EXPECT_EQ(get16(r, 4), kProdLen + 2);
  r = cip(Cip(0x0E, 5, 2, 14));
  EXPECT_EQ(Bytes8(r.begin() + 4, r.end()), Bytes8(Eip_Production_Path, Eip_Production_Path + 6));
  EXPECT_EQ(get8(cip(Cip(0x0E, 5, 2, 18)), 2), 0x09);
  EXPECT_EQ(get8(cip(Cip(0x0E, 5, 1, 1)), 2), 0x16);  // the class 3 instance is not made ready
  EXPECT_EQ(get8(cip(Cip(0x10, 5, 2, 1, {3})), 2), 0x0C);
  EXPECT_EQ(get8(cip(Cip(0x10, 5, 2, 9, {5})), 2), 0x13);
  r = cip(Cip(0x10, 5, 2, 9, {50, 0}));
  EXPECT_EQ(r, (Bytes8{0x90, 0, 0, 0, 50, 0}));
  EXPECT_EQ(get8(cip(Cip(0x0D, 5, 2)), 2), 0x08);  // not routed unconnected
  EXPECT_EQ(connected(Cip(0x0D, 5, 2)), (Bytes8{0x8D, 0, 0, 0}));
  EXPECT_EQ(get8(cip(Cip(0x0E, 5, 2, 1)), 4), CONN_ESTABLISHED);
  EXPECT_EQ(get8(connected(Cip(0x0D, 5, 2)), 2), 0x0C);
  EXPECT_EQ(get8(cip(Cip(0x10, 5, 2, 3, {1})), 2), 0x0C);  // only while configuring
  EXPECT_EQ(get8(connected(Cip(0x05, 1, 1)), 2), 0);        // Reset: acknowledged, nothing done
  // Closing frees both directions.
  cip(ForwardClose(0, 0x77, 0xABCD));
  EXPECT_EQ(EipConnEth[0].ioCount, 4);
}

TEST_F(EipTest, ClassThreeSequenceCountsAndWatchdog) {
  Open o;
  o.transport = 0xA3;
  o.otId = 0x3333;
  o.toId = 0x4444;
  o.toParams = 0x4000 | 500;
  o.otParams = 0x4000 | 500;
  o.path = {0x20, 0x02, 0x24, 0x01};
  Bytes8 r = cip(ForwardOpen(o));
  ASSERT_EQ(r.size(), 30u);
  EXPECT_EQ(EipConnEth[0].explicitCount, 1);
  EXPECT_EQ(get8(cip(Cip(0x0E, 5, 1, 1)), 2), 0x16);  // not made ready: the object does not answer it

  Bytes8 get = Cip(0x0E, 1, 1, 3);
  EXPECT_TRUE(ask(Unit(0x3333, 1, get)).empty());  // the first count is 0
  Bytes8 a = ask(Unit(0x3333, 0, get));
  ASSERT_EQ(a.size(), 24u + 22u + 6u);
  EXPECT_EQ(get16(a, 24 + 8), 0xA1u);
  EXPECT_EQ(get32(a, 24 + 12), 0x4444u);
  EXPECT_EQ(get16(a, 24 + 18), 8u);
  EXPECT_EQ(get16(a, 24 + 20), 0u);  // the count echoed
  EXPECT_EQ(get16(a, 24 + 26), 20u);  // product code
  EXPECT_TRUE(ask(Unit(0x3333, 0, get)).empty());  // repeated
  // A message the connection refuses still gets its 4-byte status reply.
  a = ask(Unit(0x3333, 1, {0x0E, 0x02, 0x21, 0x00, 0x04, 0x00}));
  ASSERT_EQ(a.size(), 24u + 22u + 4u);
  EXPECT_EQ(a[24 + 22 + 2], 0x04);
  EXPECT_EQ(get32(ask(Unit(0x9999, 0, get)), 8), 3u);

  // Nothing for more than 10 s: the connection is closed.
  PLAT_ClockAdvanceNs(9000000000ull);
  pass();
  EXPECT_EQ(EipConnEth[0].explicitCount, 1);
  PLAT_ClockAdvanceNs(2000000000ull);
  pass();
  EXPECT_EQ(EipConnEth[0].explicitCount, 0);
  for (auto& rec : ObjConnCfg) EXPECT_FALSE(rec.allocated);
}

class EipIoTest : public EipTest {
 protected:
  void SetUp() override {
    EipTest::SetUp();
    if (IsSkipped()) return;
    udp_ = Udp(kPeer, EIP_IO_PORT);
  }
  void TearDown() override {
    if (udp_ >= 0) ::close(udp_);
    EipTest::TearDown();
  }
  // Opens both directions, point-to-point T->O unless asked for multicast.
  Bytes8 open(bool multicast = false, bool consumer = true, uint32_t rpiUs = 20000) {
    Open o;
    o.toParams = static_cast<uint16_t>((multicast ? 0x2000 : 0x4000) | (kProdLen + 2));
    o.otParams = consumer ? 0x4000 | (kConsLen + 6) : 0;
    o.toRpi = o.otRpi = rpiUs;
    o.multiplier = 1;  // time-out 8 x RPI
    return ask(RR(ForwardOpen(o)));
  }
  int udp_ = -1;
};

TEST_F(EipIoTest, ProducedDataAtTheRpiRoundedUpToAPass) {
  for (uint32_t k = 0; k < 4; ++k) plc_reg[kRegArea + kProdReg + k] = static_cast<uint16_t>(0xB000 + k);
  Bytes8 a = open();
  ASSERT_GE(a.size(), 24u + 16u + 30u);
  // The reply tells the originator where O->T goes and where T->O comes from.
  EXPECT_EQ(get16(a, 24 + 6), 4u);
  size_t item = 24 + 16 + 30;
  ASSERT_EQ(a.size(), item + 40);
  EXPECT_EQ(get16(a, item), 0x8000u);
  EXPECT_EQ(a[item + 7], 0xAE);  // port 2222 big-endian
  EXPECT_EQ(get16(a, item + 20), 0x8001u);
  uint32_t group = static_cast<uint32_t>(a[item + 28]) << 24 | a[item + 29] << 16 | a[item + 30] << 8 | a[item + 31];
  EXPECT_EQ(group, Eip_MulticastAddress(Enet_IpInstance[0].ipAddress, Enet_IpInstance[0].subnetMask));

  // Passes every 8 ms with an RPI of 20 ms: a datagram every third pass.
  std::vector<int> sentAt;
  std::vector<Bytes8> got;
  for (int k = 0; k < 12; ++k) {
    PLAT_ClockAdvanceNs(8000000ull);
    pass();
    for (auto& d : Datagrams(udp_)) {
      got.push_back(d);
      sentAt.push_back(k);
    }
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(sentAt, (std::vector<int>{2, 5, 8, 11}));
  for (size_t k = 0; k < got.size(); ++k) {
    const Bytes8& d = got[k];
    ASSERT_EQ(d.size(), 18u + 2 + kProdLen);
    EXPECT_EQ(get16(d, 0), 2u);
    EXPECT_EQ(get16(d, 2), 0x8002u);
    EXPECT_EQ(get32(d, 6), 0x2000u);
    EXPECT_EQ(get32(d, 10), k);
    EXPECT_EQ(get16(d, 14), 0xB1u);
    EXPECT_EQ(get16(d, 16), kProdLen + 2);
    EXPECT_EQ(get16(d, 18), k);
    EXPECT_EQ(get16(d, 20), 0xB000u);
    EXPECT_EQ(get16(d, 26), 0xB003u);
  }
  // Outside run mode the data are zeros.
  SysReg(5) = 0;
  pass();
  Datagrams(udp_);
  PLAT_ClockAdvanceNs(30000000ull);
  pass();
  auto idle = Datagrams(udp_);
  ASSERT_FALSE(idle.empty());
  EXPECT_EQ(get16(idle.back(), 20), 0u);
}

TEST_F(EipIoTest, ConsumedDataWatchdogAndSessionsKeptAlive) {
  open();
  int out = Udp(kPeer, 0);
  Bytes8 data = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  SendTo(out, OtDatagram(0x1000, 1, 0, data), kController, EIP_IO_PORT);
  pass(2);
  EXPECT_EQ(plc_reg[kRegArea + kConsReg], 0x2211);
  EXPECT_EQ(plc_reg[kRegArea + kConsReg + 2], 0x6655);
  EXPECT_EQ(plc_reg[kRegArea + kStatusReg], 2);  // two I/O connections

  // One byte too long: ignored, but the watchdog sees traffic. 8 x 20 ms = 160 ms.
  Bytes8 longer = data;
  longer.push_back(0x77);
  for (int k = 0; k < 6; ++k) {
    PLAT_ClockAdvanceNs(50000000ull);
    SendTo(out, OtDatagram(0x1000, 2 + k, 1, {9, 9, 9, 9, 9, 9, 9}), kController, EIP_IO_PORT);
    pass();
  }
  EXPECT_EQ(plc_reg[kRegArea + kConsReg], 0x2211);
  EXPECT_EQ(EipConnEth[0].ioCount, 2);
  // An older sequence number is dropped; a newer one is taken.
  SendTo(out, OtDatagram(0x1000, 1, 0, {1, 1, 1, 1, 1, 1}), kController, EIP_IO_PORT);
  pass();
  EXPECT_EQ(plc_reg[kRegArea + kConsReg], 0x2211);
  SendTo(out, OtDatagram(0x1000, 50, 0, {2, 2, 2, 2, 2, 2}), kController, EIP_IO_PORT);
  pass(2);
  EXPECT_EQ(plc_reg[kRegArea + kConsReg], 0x0202);

  // Silence: the consumer's time-out closes the whole connection.
  PLAT_ClockAdvanceNs(200000000ull);
  pass();
  EXPECT_EQ(EipConnEth[0].ioCount, 0);
  for (auto& rec : ObjConnCfg) EXPECT_FALSE(rec.allocated);

  // A producer alone keeps the idle session past 60 s.
  open(false, false);
  EXPECT_EQ(EipConnEth[0].ioCount, 1);
  Datagrams(udp_);
  for (int k = 0; k < 70; ++k) {
    PLAT_ClockAdvanceNs(1000000000ull);
    pass();
  }
  EXPECT_EQ(Eip_Conn_Cnt(0), 1);
  EXPECT_EQ(Datagrams(udp_).size(), 70u);
  ::close(out);
}

// Two consuming connections both listen on 2222 and the host hands each
// datagram to one of their sockets: a datagram still goes to the connection
// it names, so both originators keep theirs alive, each with its own
// sequence; a datagram naming neither is dropped.
TEST_F(EipIoTest, EachDatagramGoesToTheConsumerItNames) {
  Open a;
  a.otParams = 0x4000 | (kConsLen + 6);
  a.otRpi = 20000;
  a.multiplier = 1;  // time-out 8 x RPI
  Open b = a;
  b.otId = 0x1001;
  b.serial = 2;
  for (const Open& o : {a, b}) {
    Bytes8 r = ask(RR(ForwardOpen(o)));
    ASSERT_GE(r.size(), 24u + 16u + 3u);
    ASSERT_EQ(r[24 + 16 + 2], 0);
  }
  ASSERT_EQ(EipConnEth[0].ioCount, 2);
  int out = Udp(kPeer, 0);
  for (uint32_t k = 0; k < 10; ++k) {
    PLAT_ClockAdvanceNs(50000000ull);
    SendTo(out, OtDatagram(0x1000, 100 + k, 0, {1, 1, 1, 1, 1, static_cast<uint8_t>(k)}), kController, EIP_IO_PORT);
    SendTo(out, OtDatagram(0x1001, 1 + k, 0, {2, 2, 2, 2, 2, static_cast<uint8_t>(k)}), kController, EIP_IO_PORT);
    pass(2);
  }
  EXPECT_EQ(EipConnEth[0].ioCount, 2) << "a connection whose originator sends timed out";
  pass();  // the registers take the image at the start of a pass
  EXPECT_EQ(plc_reg[kRegArea + kConsReg + 2] >> 8, 9);
  uint16_t before = plc_reg[kRegArea + kConsReg];
  SendTo(out, OtDatagram(0x1002, 500, 0, {3, 3, 3, 3, 3, 3}), kController, EIP_IO_PORT);
  pass(3);
  EXPECT_EQ(plc_reg[kRegArea + kConsReg], before) << "a datagram naming neither connection was taken";
  SendTo(out, OtDatagram(0x1001, 11, 0, {4, 4, 4, 4, 4, 4}), kController, EIP_IO_PORT);
  pass(3);
  EXPECT_EQ(plc_reg[kRegArea + kConsReg], 0x0404) << "the stray datagram moved a sequence";
  ::close(out);
}

TEST_F(EipIoTest, MulticastProducerGoesToTheInterfaceGroup) {
  open(true);
  uint32_t group = Eip_MulticastAddress(Enet_IpInstance[0].ipAddress, Enet_IpInstance[0].subnetMask);
  int producers = 0;
  for (auto& s : EipConnEth[0].slot)
    if (s.conn && !(s.conn->transport & 0x80)) {
      ++producers;
      EXPECT_EQ(s.peer, group);
    }
  EXPECT_EQ(producers, 1);
  struct { uint32_t address, mask, group; } groups[] = {
      {0xC0A8010Au, 0xFFFFFF00u, 0xEFC00220u},  // host 10: 239.192.1.0 + 32 x 9
      {0x0A000001u, 0, 0xEFC00100u},            // no mask: the last byte
      {0x0A000000u, 0xFF000000u, 0xEFC00100u + 32u * 0x3FFu},
  };
  for (auto& g : groups) EXPECT_EQ(Eip_MulticastAddress(g.address, g.mask), g.group);
}

// On a busy machine the clock moves while a pass serves a Forward Open: the
// connection it opens is not taken for timed out at once. Here every reading
// of the clock moves it 1 ms during the pass that opens.
TEST_F(EipIoTest, ConnectionsOpenedWhileTheClockMovesStayOpen) {
  Open explicitOpen;
  explicitOpen.transport = 0xA3;
  explicitOpen.toParams = explicitOpen.otParams = 0x4000 | 500;
  explicitOpen.path = {0x20, 0x02, 0x24, 0x01};
  Open io;
  io.serial = 2;
  io.otId = 0x5000;
  io.toId = 0x6000;
  io.toParams = 0x4000 | (kProdLen + 2);
  io.otParams = 0x4000 | (kConsLen + 6);
  io.toRpi = io.otRpi = 20000;
  io.multiplier = 1;  // time-out 8 x RPI
  struct {
    const char* name;
    const Open& open;
    uint8_t explicitCount, ioCount;
  } cases[] = {{"class 3", explicitOpen, 1, 0}, {"class 1", io, 1, 2}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PLAT_ClockStepOnRead(1000000);
    Bytes8 r = cip(ForwardOpen(c.open));
    PLAT_ClockStepOnRead(0);
    ASSERT_EQ(r.size(), 30u);
    EXPECT_EQ(r[2], 0);
    pass();
    EXPECT_EQ(EipConnEth[0].explicitCount, c.explicitCount);
    EXPECT_EQ(EipConnEth[0].ioCount, c.ioCount);
  }
  // The producer runs: a datagram at its RPI.
  Datagrams(udp_);
  PLAT_ClockAdvanceNs(20000000ull);
  pass();
  EXPECT_EQ(Datagrams(udp_).size(), 1u);
}

TEST_F(EipTest, OversizedAreasTurnTheAdapterOff) {
  Records r;
  netconfig::Options(r, 0);
  r.rec({0x10000002u, 0, 0, 0, 0, RegBit(kProdReg), 300});
  InstallNetBlocks(r, 0xC0A8010Au);
  Dpr_Config();
  pass(2);
  EXPECT_TRUE(ask(RR(Cip(0x0E, 1, 1, 1))).empty());
}

}  // namespace

namespace {

TEST_F(EipTest, SessionsClosedByThePeerMakeRoomForNewOnes) {
  for (int round = 0; round < 3; ++round) {
    int other = ConnectFrom(kPeer, EIP_PORT);
    pass(2);
    Bytes8 a = ask(other, Encap(0x65, {1, 0, 0, 0}), 2);
    ASSERT_EQ(a.size(), 28u) << round;
    ::close(other);
    pass(3);
  }
  ::close(fd_);
  fd_ = -1;
  pass(3);
  int again = ConnectFrom(kPeer, EIP_PORT);
  pass(2);
  EXPECT_EQ(ask(again, Encap(0x65, {1, 0, 0, 0}), 2).size(), 28u);
  ::close(again);
}

}  // namespace
