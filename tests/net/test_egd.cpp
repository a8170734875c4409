// Ethernet Global Data: produced PDUs, consumed exchanges and their
// statuses on UDP 18246, driven pass by pass on the manual clock.
#include "net_fixture.h"

#include <ctime>

#include "core/regs/plc_reg.h"
#include "core/regs/sys_reg.h"
#include "eip_client.h"
#include "net/egd.h"
#include "net_install.h"
#include "platform/plat_wait.h"
#include "platform/platform.h"

namespace {

using eip::Bytes8;
using eip::get16;
using eip::get32;
using netconfig::Records;

constexpr uint32_t kRegArea = (0x8000 - 1024) / 16;
constexpr uint32_t kPeer = 0x7F000005u;
uint32_t RegBit(uint32_t word) { return 0x8000 + 16 * word; }

struct Item {
  uint32_t word;
  uint16_t kindLength;
};

void Exchange(Records& r, uint32_t flags, std::initializer_list<uint32_t> words, std::initializer_list<Item> items) {
  r.b.u32(0x80000000u | flags);
  for (uint32_t w : words) r.b.u32(w);
  for (const Item& it : items) r.b.u32(RegBit(it.word)).u32(it.kindLength);
  r.b.u32(0).u32(0);
}

Bytes8 Pdu(uint32_t producer, uint32_t id, uint32_t seconds, uint16_t status, const Bytes8& data) {
  Bytes8 b = {0x0D, 0x01, 0, 0};
  for (int k = 3; k >= 0; --k) b.push_back(static_cast<uint8_t>(producer >> (8 * k)));
  eip::add32(b, id);
  eip::add32(b, seconds);
  eip::add32(b, 0);
  eip::add16(b, status);
  b.resize(32, 0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

class EgdTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    Records r;
    netconfig::Options(r, 0);
    // 0: producer to the test's address every 100 ms.
    Exchange(r, EGD_DEFINED | EGD_PRODUCED, {7, kPeer, 100, 0}, {{500, 4}, {510, EGD_ITEM_STATUS | 2}});
    // 1: consumer of the test's exchange 9, time-out 500 ms.
    Exchange(r, EGD_DEFINED, {9, kPeer, 0, 500},
             {{600, 4}, {700, EGD_ITEM_GAP | 2}, {610, 2}, {620, EGD_ITEM_DATE | 14}, {640, EGD_ITEM_STATUS | 2}});
    // 2: consumer whose identifier and group come from registers.
    Exchange(r, EGD_DEFINED | EGD_ID_REG | EGD_GROUP_REG, {RegBit(670), kPeer, RegBit(650), 500},
             {{680, 2}, {660, EGD_ITEM_STATUS | 2}});
    // 3 and 4: producers to group 5 and to no address; 5: more data than a PDU holds.
    Exchange(r, EGD_DEFINED | EGD_PRODUCED, {21, 5, 100, 0}, {{500, 2}});
    Exchange(r, EGD_DEFINED | EGD_PRODUCED, {22, 0, 100, 0}, {{500, 2}});
    Exchange(r, EGD_DEFINED | EGD_PRODUCED, {23, kPeer, 100, 0}, {{500, 1500}});
    InstallNetBlocks(r, 0xC0A8010Au);
    plc_reg[kRegArea + 670] = 11;
    plc_reg[kRegArea + 650] = 5;
    const uint16_t clock[6] = {30, 20, 10, 12, 12, 2026};  // 2026-12-12 10:20:30
    for (int k = 0; k < 6; ++k) SysReg(44 + k) = clock[k];
    SysReg(5) = 2;
    udp_ = eip::Udp(kPeer, EGD_PORT);
    pass(3);
    PLAT_ClockAdvanceNs(3000000000ull);  // the link comes up
    pass(3);
    eip::Datagrams(udp_);
  }
  void TearDown() override {
    if (udp_ >= 0) ::close(udp_);
    NetTest::TearDown();
  }
  void step(uint64_t ms, int n = 1) {
    for (int k = 0; k < n; ++k) {
      PLAT_ClockAdvanceNs(ms * 1000000ull);
      pass();
    }
  }
  void send(const Bytes8& pdu) { eip::SendTo(udp_, pdu, INADDR_LOOPBACK, EGD_PORT); }
  int udp_ = -1;
};

TEST_F(EgdTest, ProducedPdusCountAndCarryClockAndRegisters) {
  plc_reg[kRegArea + 500] = 0x1234;
  plc_reg[kRegArea + 501] = 0x5678;
  std::vector<Bytes8> got;
  for (int k = 0; k < 5; ++k) {
    step(50, 2);
    for (auto& d : eip::Datagrams(udp_)) got.push_back(d);
  }
  ASSERT_GE(got.size(), 4u);
  std::tm t = {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 12;
  t.tm_hour = 10;
  t.tm_min = 20;
  t.tm_sec = 30;
  uint32_t expectSeconds = static_cast<uint32_t>(timegm(&t));
  uint32_t own = Enet_IpInstance[0].ipAddress;
  for (size_t k = 0; k < got.size(); ++k) {
    const Bytes8& d = got[k];
    ASSERT_EQ(d.size(), 36u);
    EXPECT_EQ(d[0], 0x0D);
    EXPECT_EQ(d[1], 0x01);
    EXPECT_EQ(get16(d, 2), get16(got[0], 2) + k);  // request identifier counts
    EXPECT_EQ(static_cast<uint32_t>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7], own);
    EXPECT_EQ(get32(d, 8), 7u);  // exchanges 4 (no address) and 5 (too big) send nothing
    EXPECT_EQ(get32(d, 12), expectSeconds);
    EXPECT_EQ(get32(d, 16), 0u);
    EXPECT_EQ(get16(d, 20), 0u);
    EXPECT_EQ(get16(d, 32), 0x1234u);
    EXPECT_EQ(get16(d, 34), 0x5678u);
  }
  EXPECT_EQ(plc_reg[kRegArea + 510], EGD_ST_OK);
  const DprConfiguration& c = Dpr_Configuration[0];
  EXPECT_EQ(c.egdExchanges[3].words[2], 0xE0000705u);  // group 5
  EXPECT_EQ(c.egdExchanges[4].words[2], 0u);           // 0 stays no address

  // Stopped, nothing is produced; running again, every exchange first shows 0.
  SysReg(5) = 0;
  step(200, 3);
  eip::Datagrams(udp_);
  step(200, 3);
  EXPECT_TRUE(eip::Datagrams(udp_).empty());
  SysReg(5) = 2;
  step(1, 3);
  EXPECT_EQ(plc_reg[kRegArea + 510], EGD_ST_STARTED);
  EXPECT_EQ(plc_reg[kRegArea + 640], EGD_ST_STARTED);
  step(60, 2);
  EXPECT_EQ(plc_reg[kRegArea + 510], EGD_ST_OK);
}

TEST_F(EgdTest, ConsumerStatusesAndItems) {
  Bytes8 data = {0x11, 0x22, 0x33, 0x44, 0xEE, 0xEE, 0x55, 0x66};
  send(Pdu(kPeer, 9, 86400 + 3723, 0, data));
  step(10);
  EXPECT_EQ(plc_reg[kRegArea + 600], 0x2211);
  EXPECT_EQ(plc_reg[kRegArea + 601], 0x4433);
  EXPECT_EQ(plc_reg[kRegArea + 610], 0x6655);  // after the 2-byte gap
  const uint16_t date[7] = {3, 2, 1, 2, 1, 1970, 0};
  for (int k = 0; k < 7; ++k) EXPECT_EQ(plc_reg[kRegArea + 620 + k], date[k]) << k;
  EXPECT_EQ(plc_reg[kRegArea + 640], EGD_ST_OK);

  // Silent producer: time-out after 500 ms, then 7 when it resumes.
  step(100, 4);
  EXPECT_EQ(plc_reg[kRegArea + 640], EGD_ST_OK);
  step(100, 2);
  EXPECT_EQ(plc_reg[kRegArea + 640], EGD_ST_TIMEOUT);
  send(Pdu(kPeer, 9, 0, 0, data));
  step(10);
  EXPECT_EQ(plc_reg[kRegArea + 640], EGD_ST_RESUMED);
  send(Pdu(kPeer, 9, 0, EGD_PDU_STATUS_PRODUCER, data));
  step(10);
  EXPECT_EQ(plc_reg[kRegArea + 640], EGD_ST_PRODUCER_FLAG);

  // The cable out at the end of a period: status 2.
  std::string text = root_.readText("/sim/net/eth0");
  size_t at = text.find("running 1");
  ASSERT_NE(at, std::string::npos);
  text[at + 8] = '0';
  root_.writeText("/sim/net/eth0", text);
  PLAT_NetRefresh(true);
  step(600);
  EXPECT_EQ(plc_reg[kRegArea + 640], EGD_ST_LINK_DOWN);
  text[at + 8] = '1';
  root_.writeText("/sim/net/eth0", text);
  PLAT_NetRefresh(true);
  step(1000, 3);

  // Too short for the exchange's data, another producer, another exchange: ignored.
  Bytes8 other = {9, 9, 9, 9, 9, 9, 9, 9};
  send(Pdu(kPeer, 9, 0, 0, Bytes8(other.begin(), other.begin() + 7)));
  send(Pdu(kPeer + 1, 9, 0, 0, other));
  send(Pdu(kPeer, 10, 0, 0, other));
  step(10, 4);
  EXPECT_EQ(plc_reg[kRegArea + 600], 0x2211);
}

TEST_F(EgdTest, RegisterHeldIdentifierAndGroupOutOfRange) {
  struct Case {
    uint16_t id, group, bits;
  } cases[] = {{0, 5, EGD_ST_BAD_ID}, {11, 0, EGD_ST_BAD_GROUP}, {11, 33, EGD_ST_BAD_GROUP}};
  for (auto& c : cases) {
    plc_reg[kRegArea + 670] = c.id;
    plc_reg[kRegArea + 650] = c.group;
    step(10, 2);
    EXPECT_EQ(plc_reg[kRegArea + 660] & (EGD_ST_BAD_ID | EGD_ST_BAD_GROUP), c.bits) << c.id << " " << c.group;
  }
  // A PDU for the exchange is not taken while its group is out of range.
  send(Pdu(kPeer, 11, 0, 0, {0x34, 0x12}));
  step(10, 2);
  EXPECT_EQ(plc_reg[kRegArea + 680], 0);
  // Valid again: the exchange takes its PDUs and its status loses the bit.
  plc_reg[kRegArea + 650] = 5;
  step(10);
  send(Pdu(kPeer, 11, 0, 0, {0x34, 0x12}));
  step(10);
  EXPECT_EQ(plc_reg[kRegArea + 680], 0x1234);
  EXPECT_EQ(plc_reg[kRegArea + 660], EGD_ST_OK);
}

// The main loop sleeps between passes: a pass ends its wait no later than
// the next period's end, so a period shorter than the time slice keeps its
// length.
TEST_F(EgdTest, TheNextPeriodsEndBoundsTheLoopsWait) {
  step(100);  // every producer's period starts now
  step(30);
  PLAT_MainLoopWait(0);  // takes the deadlines given so far
  PLAT_LoopNestedPass();
  pass();
  uint32_t wait = PLAT_LoopPendingDeadlineUs();
  EXPECT_LE(wait, 70000u);
  EXPECT_GT(wait, 0u) << "a pass with nothing due";
}

TEST(EgdDates, SecondsAndDatesAgree) {
  struct Case {
    uint32_t seconds;
    uint16_t date[6];
  } cases[] = {
      {0, {0, 0, 0, 1, 1, 1970}},
      {86400, {0, 0, 0, 2, 1, 1970}},
      {951782400, {0, 0, 0, 29, 2, 2000}},
      {1709251199, {59, 59, 23, 29, 2, 2024}},
      {1709251200, {0, 0, 0, 1, 3, 2024}},
      {1735689599, {59, 59, 23, 31, 12, 2024}},
      // 2100 has no 29 February; the last second the 32 bits hold.
      {4107542399, {59, 59, 23, 28, 2, 2100}},
      {4107542400, {0, 0, 0, 1, 3, 2100}},
      {4294967295, {15, 28, 6, 7, 2, 2106}},
  };
  for (auto& c : cases) {
    uint16_t d[6];
    Egd_Date(c.seconds, d);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(d[k], c.date[k]) << c.seconds << " field " << k;
    EXPECT_EQ(Egd_Seconds(c.date[5], c.date[4], c.date[3], c.date[2], c.date[1], c.date[0]), c.seconds);
  }
}

}  // namespace
