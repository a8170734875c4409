// The IEC controller-network blocks on the simulated CAN bus: heartbeats,
// data requests, the global-data table and the node number.
#include <gtest/gtest.h>

#include "can_fixture.h"
#include "core/regs/plc_reg.h"
#include "core/run/plc_scan.h"
#include "devices/can.h"
#include "ieclib/blocks/t5_pfbctl.h"
#include "ieclib/blocks/t5_pfbnet.h"
#include "support/pfb_app.h"

namespace {

using pfbapp::Inst;

class PfbNet : public CanTest {
 protected:
  void SetUp() override {
    CanTest::SetUp();
    t5img::App app = pfbapp::App();
    app.map = {t5img::MapVar{"AQG", T5C_INT, 30}, t5img::MapVar{"QG", T5C_INT, 31}};
    ASSERT_EQ(pfbapp::Start(app), 0);
    v.db = pDB;
    SysReg(61) = 2;  // this controller is nodes 3 and 4
    netStart(3);
    exchange();  // the node's boot-up
  }
  void TearDown() override {
    pfbapp::Stop();
    CanTest::TearDown();
  }
  // Frames the peer saw after one scan: identifier without flags, remote.
  std::vector<std::pair<uint32_t, bool>> frames() {
    std::vector<std::pair<uint32_t, bool>> out;
    for (const WireFrame& f : exchange()) out.push_back({f.cob(), (f.id & CAN_WIRE_RTR) != 0});
    return out;
  }
  using Frames = std::vector<std::pair<uint32_t, bool>>;
  pfbapp::Db v;
};

TEST_F(PfbNet, HeartbeatsAtMostOncePerPeriod) {
  // NETPUTHB: EN 1, NODE 1, PERIOD 2, OK 2, RES 3.
  const std::vector<uint16_t> ops = {1, 1, 2, 2, 3};
  v.b(1) = 1;
  struct Case {
    int16_t node, period;
    uint32_t frame;
    bool okBetween;
  } cases[] = {{5, 1001, 5 * 8 + 4, true}, {6, 1000, 6 * 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    v.setI(1, c.node), v.setI(2, c.period), v.setI(3, 9);
    t5pfb::NETPUTHB(0, v.db, nullptr, nullptr, ops.data());
    EXPECT_EQ(Frames({{c.frame, false}}), frames());
    EXPECT_EQ(1, v.b(2));
    EXPECT_EQ(0, v.i16(3));
    advanceMs(999);
    t5pfb::NETPUTHB(0, v.db, nullptr, nullptr, ops.data());
    EXPECT_EQ(Frames{}, frames());
    EXPECT_EQ(c.okBetween, v.b(2) == 1);
    advanceMs(1);
    t5pfb::NETPUTHB(0, v.db, nullptr, nullptr, ops.data());
    EXPECT_EQ(Frames({{c.frame, false}}), frames());
    EXPECT_EQ(1, v.b(2));
  }
  v.b(1) = 0;
  t5pfb::NETPUTHB(0, v.db, nullptr, nullptr, ops.data());
  EXPECT_EQ(0, v.b(2));
}

TEST_F(PfbNet, HeartbeatTimeOutsBeyondSixteenBitsOfTicks) {
  // Node 4's Q heartbeat, then NETGETHB with 10 s: still TRUE after 5 s.
  ASSERT_EQ(1, T5Net_PutQHB(4, 1000));
  const std::vector<uint16_t> ops = {1, 1, 2, 2, 3};
  v.b(1) = 1;
  v.setI(1, 4), v.setI(2, 10000);
  Inst hb(t5pfb::NETGETHB, v.db);
  advanceMs(5000);
  hb.run(v.db, ops);
  EXPECT_EQ(1, v.b(2));
  advanceMs(5000);
  hb.run(v.db, ops);
  EXPECT_EQ(0, v.b(2));
  hb.run(v.db, ops);
  EXPECT_EQ(0, v.b(2)) << "the time is cleared";
}

TEST_F(PfbNet, RemoteBlocksRequestOnceAsRemoteFrames) {
  // NETGETREMOTEI: type, NODE 1, DEST INT 10..13, COUNT 2; NETGETREMOTEAI the same without type.
  v.setI(1, 7), v.setI(2, 4);
  Inst di(t5pfb::NETGETREMOTEI, v.db), ai(t5pfb::NETGETREMOTEAI, v.db);
  di.run(v.db, {11, 1, 10, 4, 2});
  ai.run(v.db, {1, 10, 4, 2});
  EXPECT_EQ(Frames({{56, true}, {59, true}}), frames());
  di.run(v.db, {11, 1, 10, 4, 2});
  ai.run(v.db, {1, 10, 4, 2});
  EXPECT_EQ(Frames{}, frames()) << "one request per instance";
}

TEST_F(PfbNet, TableOnlyForOwnNodesAndWithinItsAreas) {
  const uint16_t w[4] = {1, 2, 3, 4};
  uint16_t out[4] = {};
  EXPECT_EQ(0, T5Net_QueQG(9, 0, w, 1)) << "not one of this controller's nodes";
  EXPECT_EQ(1, T5Net_QueQG(4, 0, w, 4));
  EXPECT_EQ(0, T5Net_GetQG(4, 3, out, 2)) << "beyond the 4 digital words";
  EXPECT_EQ(1, T5Net_GetQG(4, 2, out, 2));
  EXPECT_EQ(3, out[0]);
  EXPECT_EQ(0, T5Net_QueAQG(3, 30, w, 3));
  EXPECT_EQ(0, T5Net_GetAQG(3, 0, out, 1)) << "no valid word";
  EXPECT_EQ(0, T5Net_PutIHB(0x80, 1000));
}

// Node numbers past the 128-node table, with or without bit 0x80, reach
// neither the table nor the bus; a start at the table's end with no words
// asks for an empty mask.
TEST_F(PfbNet, NodeNumbersPastTheTableAreRefused) {
  const uint16_t w[4] = {1, 2, 3, 4};
  uint16_t out[4] = {};
  for (uint16_t node : {128, 255, 256, 300, 0x7FFF}) {
    SCOPED_TRACE(node);
    EXPECT_EQ(0, T5Net_PutIHB(node, 1000));
    EXPECT_EQ(0, T5Net_PutQHB(node, 1000));
    EXPECT_EQ(0, T5Net_GetQHB(node, 1000));
    EXPECT_EQ(0, T5Net_ReqQG(node));
    EXPECT_EQ(0, T5Net_ReqAQG(node));
    EXPECT_EQ(0, T5Net_GetQG(node, 0, out, 1));
    EXPECT_EQ(0, T5Net_GetAQG(node, 0, out, 1));
    EXPECT_EQ(Frames{}, frames());
  }
  // NETPUTHB and NETGETREMOTEAI of node 259 (259 x 8 + 4 passes 11 bits).
  v.setI(1, 259), v.setI(2, 1001), v.setI(4, 2);
  v.b(1) = 1;
  Inst ai(t5pfb::NETGETREMOTEAI, v.db);
  t5pfb::NETPUTHB(0, v.db, nullptr, nullptr, std::vector<uint16_t>{1, 1, 2, 2, 3}.data());
  ai.run(v.db, {1, 10, 4, 4});
  EXPECT_EQ(Frames{}, frames());
  EXPECT_EQ(0, v.b(2)) << "OK";
  // Analog words from 32: none, within the area.
  EXPECT_EQ(0, T5Net_QueAQG(3, 32, w, 1));
  EXPECT_EQ(1, T5Net_QueAQG(3, 32, w, 0));
  EXPECT_EQ(1, T5Net_GetAQG(3, 32, out, 0));
}

TEST_F(PfbNet, PutWordExStoresOnlyChangedDataUnlessForced) {
  Inst put(t5pfb::NETPUTWORDEX, v.db);
  // Type INT, NODE 1, SRC INT 10..13 (4), AREA INT 30 ("AQG"), START 2, COUNT 3, FORCE 1.
  const std::vector<uint16_t> ops = {11, 1, 10, 4, 30, 2, 3, 1};
  v.setI(1, 3), v.setI(2, 0), v.setI(3, 4);
  for (int k = 0; k < 4; ++k) v.setI(10 + k, static_cast<int16_t>(100 + k));
  put.run(v.db, ops);
  uint16_t out[4] = {};
  ASSERT_EQ(1, T5Net_GetAQG(3, 0, out, 4));
  EXPECT_EQ(103, out[3]);
  ASSERT_EQ(1, T5Net_ReqAQG(3));  // clears the valid bits
  put.run(v.db, ops);
  EXPECT_EQ(0, T5Net_GetAQG(3, 0, out, 4)) << "unchanged data: nothing stored";
  v.b(1) = 1;  // FORCE
  put.run(v.db, ops);
  EXPECT_EQ(1, T5Net_GetAQG(3, 0, out, 4));
  // COUNT beyond SRC's 4 elements is cut to them.
  v.setI(3, 40);
  T5Net_ReqAQG(3);
  put.run(v.db, ops);
  EXPECT_EQ(1, T5Net_GetAQG(3, 0, out, 4));
  EXPECT_EQ(0, T5Net_GetAQG(3, 4, out, 1));
}

TEST_F(PfbNet, SetCanIdRestartsTheNetworkOnlyForANewNumber) {
  v.setI(1, 3);
  Net_ClearStatsReq = 0;
  t5pfb::SETCANID(0, v.db, nullptr, nullptr, std::vector<uint16_t>{1}.data());
  EXPECT_EQ(0, Net_ClearStatsReq) << "the same number";
  v.setI(1, 0);
  t5pfb::SETCANID(0, v.db, nullptr, nullptr, std::vector<uint16_t>{1}.data());
  EXPECT_EQ(0, Net_ClearStatsReq);
  v.setI(1, 9);
  t5pfb::SETCANID(0, v.db, nullptr, nullptr, std::vector<uint16_t>{1}.data());
  EXPECT_EQ(1, Net_ClearStatsReq);
  EXPECT_EQ(9, SysReg(29));
  EXPECT_EQ(9, Plc_NetRec.nodeId);
  // Node numbers end at 128 less the count, as for every write of register
  // 29 (a CAN node number above 127 does not exist): 200 changes nothing.
  v.setI(1, 200);
  t5pfb::SETCANID(0, v.db, nullptr, nullptr, std::vector<uint16_t>{1}.data());
  EXPECT_EQ(1, Net_ClearStatsReq);
  EXPECT_EQ(9, SysReg(29));
}

}  // namespace

namespace {

// The IEC CANopen blocks hand the node the register-file addresses of their
// operands' elements.
TEST_F(PfbNet, CanopenBlocksReachTheNodeThroughTheirVariables) {
  // CANOPENSDOREAD: EN 1, REQ INT 10.. (3), RESP INT 20.. (6): this node's
  // device type (index 0x1000, sub 0).
  v.setI(10, 0), v.setI(11, 0x1000), v.setI(12, 0);
  v.setI(20, 7);
  v.b(1) = 0;
  t5pfb::CANOPENSDOREAD(0, v.db, nullptr, nullptr, std::vector<uint16_t>{1, 10, 3, 20, 6}.data());
  EXPECT_EQ(255, v.i16(20)) << "idle while EN is FALSE";
  v.b(1) = 1;
  t5pfb::CANOPENSDOREAD(0, v.db, nullptr, nullptr, std::vector<uint16_t>{1, 10, 3, 20, 6}.data());
  EXPECT_EQ(0, v.i16(20));
  EXPECT_EQ(4, v.i16(23)) << "size";
  EXPECT_EQ(0x195, v.i16(24));
  EXPECT_EQ(1, v.b(1)) << "EN takes the answer";
  // A RESP of five elements cannot take the four data bytes: nothing.
  v.setI(20, 99);
  t5pfb::CANOPENSDOREAD(0, v.db, nullptr, nullptr, std::vector<uint16_t>{1, 10, 3, 20, 5}.data());
  EXPECT_EQ(99, v.i16(20));

  // CANOPENGETSTATE: TRIG 2, NODE 30, STATE 31. Node 0: this node's state;
  // a node the node does not know leaves STATE.
  v.b(2) = 1;
  v.setI(30, 0), v.setI(31, -1);
  t5pfb::CANOPENGETSTATE(0, v.db, nullptr, nullptr, std::vector<uint16_t>{2, 30, 31}.data());
  EXPECT_EQ(0, v.b(2));
  EXPECT_NE(-1, v.i16(31));
  v.b(2) = 1;
  v.setI(30, 9), v.setI(31, -1);
  t5pfb::CANOPENGETSTATE(0, v.db, nullptr, nullptr, std::vector<uint16_t>{2, 30, 31}.data());
  EXPECT_EQ(-1, v.i16(31));
}

// CANOPENSDOWRITE takes its data words from REQ[4] on: four bytes need
// REQ[4] and REQ[5]. With five elements only, such a write does nothing: the
// variable behind the array never goes out as the value's high word.
TEST_F(PfbNet, CanopenSdoWriteTakesItsDataOnlyFromItsArray) {
  // REQ INT 10..: this node, the communication cycle period (0x1006 sub 0),
  // 4 bytes, 100,000 us as two words, low first; RESP INT 20.. (3).
  auto write = [&](uint16_t reqCount) {
    v.b(1) = 0;
    t5pfb::CANOPENSDOWRITE(0, v.db, nullptr, nullptr, std::vector<uint16_t>{1, 10, reqCount, 20, 3}.data());
    v.b(1) = 1;
    t5pfb::CANOPENSDOWRITE(0, v.db, nullptr, nullptr, std::vector<uint16_t>{1, 10, reqCount, 20, 3}.data());
  };
  auto period = [&] {
    v.setI(30, 0), v.setI(31, 0x1006), v.setI(32, 0);
    v.b(2) = 0;
    t5pfb::CANOPENSDOREAD(0, v.db, nullptr, nullptr, std::vector<uint16_t>{2, 30, 3, 40, 6}.data());
    v.b(2) = 1;
    t5pfb::CANOPENSDOREAD(0, v.db, nullptr, nullptr, std::vector<uint16_t>{2, 30, 3, 40, 6}.data());
    EXPECT_EQ(0, v.i16(40));
    return static_cast<uint32_t>(static_cast<uint16_t>(v.i16(44)) | static_cast<uint16_t>(v.i16(45)) << 16);
  };
  v.setI(10, 0), v.setI(11, 0x1006), v.setI(12, 0), v.setI(13, 4);
  v.setI(14, static_cast<int16_t>(100000 & 0xFFFF)), v.setI(15, 100000 >> 16);
  write(6);
  EXPECT_EQ(0, v.i16(20));
  EXPECT_EQ(100000u, period());

  v.setI(14, static_cast<int16_t>(200000 & 0xFFFF)), v.setI(15, 200000 >> 16);
  v.setI(20, 99);
  write(5);
  EXPECT_EQ(99, v.i16(20));
  EXPECT_EQ(100000u, period()) << "a value made with the variable behind REQ";
}

}  // namespace
