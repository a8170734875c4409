// The second CANopen node on CAN port 1: set-up from the CANopen table, its
// status word and the boot-up message on port 1's own bus.
#include <cstring>

#include "can_fixture.h"
#include "comm/canopen.h"
#include "comm/canopen_int.h"
#include "core/regs/plc_reg.h"
#include "devices/can.h"

namespace {

// A bit address: registers start at 1024 and take 16 bits each, so this is plc_reg[99], which is
// register 100.
constexpr uint32_t kStatusReg = 1024 + 16 * 99;  // registers 100-101, error index 102-103

// Joins two neighbouring registers, low word first. The index counts from zero, so reg32(99) reads
// registers 100 and 101.
uint32_t reg32(int index) { return plc_reg[index] | static_cast<uint32_t>(plc_reg[index + 1]) << 16; }

class CanOpen2Test : public CanTest {};

TEST_F(CanOpen2Test, NetworkStartSetsUpTheSecondNodeWhereTheDeviceHasPortOne) {
  CoTable t;
  // Node 5 with its status word at register 100. The three timing values of this row come back in
  // other units further down.
  t.u8(0, 1).u8(1, 5).u32(0x54, kStatusReg).u16(0x1E, 100).u32(4, 0x80).u32(8, 20000).u32(0x0C, 5000);
  t.install();
  netStart();
  EXPECT_FALSE(Can_Simulated(1)) << "no second port: port 1 stays closed";
  EXPECT_EQ(0, CANOpen2_St.node);

  // With a peer on can1 the port exists, so the same table and the same start now bring up the
  // second node too.
  BusPeer peer1("can1");
  netStart();
  EXPECT_TRUE(Can_Simulated(1));
  EXPECT_EQ("250000", root_.readText("/sys/devices/platform/FlexCAN.1/bitrate").substr(0, 6))
      << "the table's bit rate, as on port 0";
  // The boot-up is only queued by the start; this call moves it onto the bus before the peer
  // looks.
  Can_Isr();
  auto on1 = peer1.take();
  ASSERT_EQ(1u, on1.size());
  EXPECT_EQ(0x705u, on1[0].cob());
  EXPECT_EQ(std::vector<uint8_t>{0}, on1[0].bytes());
  auto on0 = peer->take();
  ASSERT_EQ(1u, on0.size()) << "each bus hears its own node's boot-up once";
  EXPECT_EQ(0x705u, on0[0].cob());

  const CanOpen2Node& n = CANOpen2_St;
  EXPECT_EQ(5, n.node);
  EXPECT_EQ(0u, n.status);
  EXPECT_EQ(NMT_OPERATIONAL, n.nmtState);
  // Times are kept in steps of 100 us: 100 ms gives 1000, 20000 us gives 200 and 5000 us gives 50.
  EXPECT_EQ(1000u, n.heartbeat.period);
  EXPECT_EQ(200u, n.sync.period);
  EXPECT_EQ(50u, n.sync.window);
  EXPECT_EQ(0x605u, n.sdoRxCob[0]);
  EXPECT_EQ(0x585u, n.sdoTxCob[0]);

  // Nothing polls port 1: a frame there waits in its ring, port 0's node
  // never sees it.
  peer1.send(0x605, SdoReq(0x40, 0x1000, 0));
  // 0x605 is an SDO request to node 5, so an answer on either bus would carry 0x585.
  scan();
  EXPECT_EQ(1, _Can_CountRx(1));
  for (const WireFrame& f : peer->take()) EXPECT_NE(0x585u, f.cob());
  EXPECT_TRUE(peer1.take().empty());
}

// A node number outside 1 to 127 stops the set-up before the port opens. The other faults only set
// a status bit, and the node still boots.
TEST_F(CanOpen2Test, StatusWordOfTheSetUp) {
  struct Case {
    const char* what;
    uint8_t node;
    uint16_t tpdos;
    uint32_t rpdoCob;
    uint32_t statusReg;
    uint32_t status;
    bool bootUp;
  } cases[] = {
      {"node 0", 0, 0, 0, kStatusReg, 1, false},
      {"node 128", 128, 0, 0, kStatusReg, 1, false},
      {"a sound table", 7, 0, 0, kStatusReg, 0, true},
      {"64 transmit PDOs", 7, 64, 0, kStatusReg, COST_CONFIG, true},
      {"receive PDO identifier 0x800", 7, 0, 0x800, kStatusReg, COST_CONFIG, true},
      {"no status register", 7, 0, 0, 0, COST_STATUS_REG, true},
  };
  for (const Case& c : cases) {
    CANOpen_ResetState();
    BusPeer peer1("can1");
    CoTable t;
    t.u8(1, c.node).u32(0x54, c.statusReg).u16(0x30, c.tpdos);
    if (c.rpdoCob) {
      uint32_t count = t.append({1});
      // The identifier is stored low byte first: 0x800 becomes 00 08 00 00, one past the largest
      // 11-bit identifier, 0x7FF.
      uint32_t cob = t.append({static_cast<uint8_t>(c.rpdoCob), static_cast<uint8_t>(c.rpdoCob >> 8), 0, 0});
      uint32_t comm = t.append(std::vector<uint8_t>(8, 0xFF));
      uint32_t map = t.append({0x10, 0x00, 0x00, 0x00});
      t.u16(0x32, 1).u32(0x38, count).u32(0x40, cob).u32(0x48, comm).u32(0x50, map);
    }
    t.install();
    // The pattern tells a status of 0 that was written from a register nobody touched.
    plc_reg[99] = plc_reg[100] = plc_reg[101] = plc_reg[102] = 0xAAAA;
    CanPortConfig cfg{};
    CANOpen2Init(&cfg);
    EXPECT_EQ(c.status, CANOpen2_St.status) << c.what;
    EXPECT_EQ(c.bootUp, Can_Simulated(1)) << c.what << ": port 1 opened";
    if (c.statusReg && c.bootUp) {
      EXPECT_EQ(c.status, reg32(99)) << c.what;
      EXPECT_EQ(0u, reg32(101)) << c.what << ": PDO error index 32 bits further";
    } else {
      EXPECT_EQ(0xAAAAAAAAu, reg32(99)) << c.what << ": register untouched";
    }
    Can_Isr();
    auto got = peer1.take();
    // Must stop the test on a wrong count, since got[0] is read below.
    ASSERT_EQ(c.bootUp ? 1u : 0u, got.size()) << c.what;
    if (c.bootUp) {
      EXPECT_EQ(0x707u, got[0].cob()) << c.what;
    }
  }
}

TEST_F(CanOpen2Test, MasterKeepsItsSlaveList) {
  BusPeer peer1("can1");
  CoTable t;
  // Two slave records of 56 bytes each, so the second one's node number sits at 56 + 7 = 63.
  std::vector<uint8_t> list(2 * 56, 0);
  list[0] = 0x10;
  list[2] = 200;  // 200 ms
  list[7] = 10;
  list[56 + 7] = 11;
  t.u8(1, 4).u8(0x23, 0x01).u8(0x13, 2).u32(0x14, t.append(list)).u32(0x54, kStatusReg);
  t.install();
  CanPortConfig cfg{};
  CANOpen2Init(&cfg);
  const CanOpen2Node& n = CANOpen2_St;
  EXPECT_EQ(0u, n.status);
  EXPECT_EQ(1, n.master);
  // Unlike the slave node above, which is operational at once, a master waits in pre-operational
  // after set-up.
  EXPECT_EQ(NMT_PREOP, n.nmtState);
  ASSERT_EQ(2, n.slaveCount);
  EXPECT_EQ(10, n.slaves[0].node);
  EXPECT_EQ(200, n.slaves[0].time);
  EXPECT_EQ(0x10, n.slaves[0].flags);
  EXPECT_EQ(11, n.slaves[1].node);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(NMT_UNKNOWN, n.slaves[k].state);
    EXPECT_EQ(1, n.slaves[k].step);
  }
  EXPECT_EQ(0, n.slaves[2].node);

  // Three records need 168 bytes but only 112 were appended. The whole list is dropped, not cut to
  // the two that fit, so the count falls to 0.
  t.u8(0x13, 3).install();  // a list reaching past the table
  CANOpen2Init(&cfg);
  EXPECT_EQ(COST_CONFIG, CANOpen2_St.status & COST_CONFIG);
  EXPECT_EQ(0, CANOpen2_St.slaveCount);
}

}  // namespace
