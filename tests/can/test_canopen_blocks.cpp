// The CANopen ladder instruction: block form on register blocks A and B.
#include <vector>

#include "can_fixture.h"
#include "comm/canopen.h"
#include "comm/canopen_int.h"
#include "core/regs/plc_reg.h"
#include "ladder/lad_comm.h"
#include "ladder/ladder.h"

namespace {

constexpr uint32_t A = 1024 + 16 * 1999;  // register 2000
constexpr uint32_t B = 1024 + 16 * 2999;  // register 3000
uint16_t& RegA(int w) { return plc_reg[1999 + w]; }
uint16_t& RegB(int w) { return plc_reg[2999 + w]; }

class BlockTest : public CanTest {
 protected:
  // Runs the block-form instruction of a sub-function once.
  uint8_t run(uint8_t sub, uint8_t power, uint32_t b = B) {
    prog = {sub, static_cast<uint16_t>(A), static_cast<uint16_t>(A >> 16), static_cast<uint16_t>(b),
            static_cast<uint16_t>(b >> 16)};
    lad_end = prog.data() + prog.size();
    LadderPos p = prog.data();
    uint8_t out = CANOpenLadrBlock(&p, power, 0, 0);
    EXPECT_EQ(prog.data() + prog.size(), p) << "operands consumed";
    return out;
  }
  uint32_t abortCode() { return RegB(1) | static_cast<uint32_t>(RegB(2)) << 16; }
  std::vector<uint16_t> prog;
};

TEST_F(BlockTest, SdoOfThisNodeAndRefusals) {
  CoTable().install();
  netStart();
  RegA(0) = 0;       // node 0: this node
  RegA(1) = 0x1000;  // index
  RegA(2) = 0;       // sub-index
  run(1, 0);
  EXPECT_EQ(255, RegB(0));
  EXPECT_EQ(1, run(1, 1));
  EXPECT_EQ(0, RegB(0));
  EXPECT_EQ(4, RegB(3));
  EXPECT_EQ(0x195, RegB(4));

  run(0, 0);
  RegA(3) = 4;
  EXPECT_EQ(0, run(0, 1));
  EXPECT_EQ(1, RegB(0));
  EXPECT_EQ(0x06010002u, abortCode());

  struct Case {
    const char* what;
    uint8_t sub;
    uint16_t node, size;
    uint8_t state;
    uint16_t status;
    uint32_t code;
  } cases[] = {
      {"read of a slave on a slave node", 1, 5, 0, NMT_OPERATIONAL, 36, 0},
      {"stopped", 1, 0, 0, NMT_STOPPED, 34, 0x08000022},
      {"client write of 5 bytes", 0, 5, 5, NMT_OPERATIONAL, 34, 0},
      {"node with bit 7", 1, 0x80, 0, NMT_OPERATIONAL, 38, 0},
  };
  for (const Case& c : cases) {
    NMT_State = c.state;
    RegA(0) = c.node;
    RegA(3) = c.size;
    run(c.sub, 0);
    run(c.sub, 1);
    EXPECT_EQ(c.status, RegB(0)) << c.what;
    EXPECT_EQ(c.code, abortCode()) << c.what;
  }
  NMT_State = NMT_OPERATIONAL;
  run(2, 1);
  EXPECT_EQ(node, RegB(0));
}

TEST_F(BlockTest, NmtCommandAndEmcyCapture) {
  CoTable().install();
  netStart();
  RegA(0) = 0;
  run(4, 0);
  EXPECT_EQ(1, run(4, 1));
  EXPECT_EQ(36, RegB(0)) << "not master";
  RegA(0) = 7;
  run(5, 0);
  run(5, 1);
  EXPECT_EQ(254, RegB(0));
  RegB(100) = 255;  // idle: its power-off pass does not disarm the other's capture
  run(6, 1, B + 16 * 100);
  EXPECT_EQ(37, RegB(100)) << "the capture is armed already";
  exchange();
  peer->send(0x87, {1, 2, 3, 4, 5, 6, 7, 8});
  scan();
  RegA(0) = 7;
  EXPECT_EQ(1, run(5, 1));
  EXPECT_EQ(0, RegB(0));
  EXPECT_EQ(0x0201, RegB(1));
}

// A message captured for an instruction that has not taken it yet keeps the
// capture from others; a new program's download lets it go.
TEST_F(BlockTest, CaptureHeldForItsInstructionIsReleasedByADownload) {
  CoTable().install();
  netStart();
  RegA(0) = 7;
  run(5, 0);
  run(5, 1);
  ASSERT_EQ(254, RegB(0));
  exchange();
  peer->send(0x87, {1, 2, 3, 4, 5, 6, 7, 8});
  scan();
  RegB(100) = 255;
  run(6, 1, B + 16 * 100);
  EXPECT_EQ(37, RegB(100)) << "the message waits for the first instruction";
  CO_BlocksRelease();
  RegB(100) = 255;
  run(6, 1, B + 16 * 100);
  EXPECT_EQ(254, RegB(100)) << "armed after the release";
}

// IEC bodies: a record of variable addresses (here registers), high half first.
TEST_F(BlockTest, IecSdoWriteNeverCopiesPastTheBuffer) {
  CoTable().install();
  netStart();
  std::vector<uint8_t> rec;
  for (int i = 0; i < 7; ++i) {
    uint32_t a = A + 16u * (2 * i);
    rec.push_back(static_cast<uint8_t>(a >> 16));
    rec.push_back(static_cast<uint8_t>(a >> 24));
    rec.push_back(static_cast<uint8_t>(a));
    rec.push_back(static_cast<uint8_t>(a >> 8));
  }
  // node 0, index 0x2024, sub 1, status, abort, size, data
  RegA(0) = 0, RegA(2) = 0x2024, RegA(4) = 1, RegA(12) = 0xBEEF;
  struct Case {
    uint16_t size;
    uint16_t status;
  } cases[] = {{300, 34}, {5, 34}, {2, 0}};
  for (const Case& c : cases) {
    RegA(10) = c.size;
    T5_canopen_sdo_write(rec.data(), 0);
    EXPECT_EQ(c.size == 2 ? 1 : 0, T5_canopen_sdo_write(rec.data(), 1));
    EXPECT_EQ(c.status, RegA(6)) << c.size;
  }
  EXPECT_EQ(0xBEEF, plc_reg[(16384 - 1024) / 16]);
  EXPECT_EQ(node, T5_get_node_id());
}

// Two instructions share the SDO client and the EMCY capture: the one that
// was refused (or has finished) and then loses its power leaves the transfer
// or the capture of the one that holds it alone.
TEST_F(BlockTest, RefusedInstanceLeavesTheHoldersTransferAndCapture) {
  CoTable().install();
  netStart();
  NMT_Master = 1;  // a master without slaves: the client is the blocks' alone
  const uint32_t other = B + 16 * 100;
  RegA(0) = 7;
  RegA(1) = 0x1000;
  RegA(2) = 0;
  run(1, 0);
  run(1, 1);
  ASSERT_EQ(254, RegB(0));
  RegB(100) = 255;
  run(1, 1, other);
  EXPECT_EQ(32, RegB(100)) << "the client is taken";
  run(1, 0, other);
  EXPECT_EQ(255, RegB(100));
  std::vector<WireFrame> sent = exchange();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(0x607u, sent.back().cob());
  peer->send(0x587, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x02, 0x00});
  scan();
  EXPECT_EQ(1, run(1, 1));
  EXPECT_EQ(0, RegB(0));
  EXPECT_EQ(0x0191, RegB(4));
  // The finished one drops its power while the other's read is running.
  run(1, 1, other);
  ASSERT_EQ(254, RegB(100));
  run(1, 0);
  exchange();
  peer->send(0x587, {0x43, 0x00, 0x10, 0x00, 0x92, 0x01, 0x02, 0x00});
  scan();
  EXPECT_EQ(1, run(1, 1, other));
  EXPECT_EQ(0, RegB(100));
  EXPECT_EQ(0x0192, RegB(104));

  NMT_Master = 0;
  RegA(0) = 7;
  run(5, 0);
  run(5, 1);
  ASSERT_EQ(254, RegB(0));
  RegB(100) = 255;
  run(6, 1, other);
  EXPECT_EQ(37, RegB(100));
  run(6, 0, other);
  exchange();
  peer->send(0x87, {1, 2, 3, 4, 5, 6, 7, 8});
  scan();
  EXPECT_EQ(1, run(5, 1));
  EXPECT_EQ(0, RegB(0));
  EXPECT_EQ(0x0201, RegB(1));
}

// An answer that arrived for the holder but was not taken before the master
// needed the client is kept aside: the client is free at once, and the holder
// finishes with that answer (a value or an abort) when it runs again; a
// holder whose power dropped meanwhile gets nothing of it.
TEST_F(BlockTest, AnswerKeptAsideFinishesItsHolder) {
  CoTable().install();
  netStart();
  NMT_Master = 1;
  RegA(0) = 7;
  RegA(1) = 0x1000;
  RegA(2) = 0;
  struct Case {
    std::vector<uint8_t> answer;
    bool powerDrops;  // before the holder runs again
    uint16_t status;
    uint32_t code;
    uint16_t data;
  } cases[] = {
      {{0x4B, 0x00, 0x10, 0x00, 0x91, 0x01, 0xAA, 0xBB}, false, 0, 0, 0x0191},
      {{0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x06}, false, 1, 0x06020000, 0},
      {{0x4B, 0x00, 0x10, 0x00, 0x91, 0x01, 0xAA, 0xBB}, true, 254, 0, 0},  // a new read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    run(1, 0);
    RegB(4) = 0;
    run(1, 1);
    ASSERT_EQ(254, RegB(0));
    exchange();
    peer->send(0x587, c.answer);
    scan();
    ASSERT_TRUE(SDO_St.flags & SDOF_RESPONSE);
    EXPECT_TRUE(CO_BlockParkAnswer());
    EXPECT_FALSE(SDO_St.flags & (SDOF_CLIENT | SDOF_RESPONSE | SDOF_BLOCK_OWNED)) << "the client is free";
    if (c.powerDrops) run(1, 0);
    EXPECT_EQ(c.status == 0 ? 1 : 0, run(1, 1));
    EXPECT_EQ(c.status, RegB(0));
    EXPECT_EQ(c.code, abortCode());
    EXPECT_EQ(c.data, RegB(4));
  }
}

// The IEC bodies take a node (and a sub-index) from a 16-bit INT: a value past
// the byte is refused as a bad node, never read as its low byte (256 would be
// every node for an NMT command, 261 node 5).
TEST_F(BlockTest, IecNodePastTheByteIsRefusedNotTruncated) {
  CoTable().install();
  netStart();
  NMT_Master = 1;  // a master without slaves: NMT commands and client reads go out
  auto record = [](std::initializer_list<int> words) {
    std::vector<uint8_t> rec;
    for (int w : words) {
      uint32_t a = A + 16u * w;
      rec.insert(rec.end(), {static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a),
                             static_cast<uint8_t>(a >> 8)});
    }
    return rec;
  };
  exchange();
  const std::vector<uint8_t> nmt = record({0, 1, 2});  // node, command, status
  const std::vector<uint8_t> state = record({0, 3});   // node, state
  const std::vector<uint8_t> sdo = record({0, 4, 5, 6, 7, 8, 9});
  for (uint16_t bad : {256, 261, 0x8005}) {
    SCOPED_TRACE(bad);
    RegA(0) = bad;
    RegA(1) = 2;  // stop
    RegA(2) = 255;
    EXPECT_EQ(1, T5_set_nmt_state(nmt.data(), 1));
    EXPECT_EQ(38, RegA(2));
    T5_set_nmt_state(nmt.data(), 0);
    RegA(3) = 0x77;
    T5_get_state(state.data());
    EXPECT_EQ(0x77, RegA(3));
    RegA(4) = 0x1000, RegA(5) = 0, RegA(6) = 255;
    EXPECT_EQ(0, T5_canopen_sdo_read(sdo.data(), 1));
    EXPECT_EQ(34, RegA(6));
    T5_canopen_sdo_read(sdo.data(), 0);
    EXPECT_TRUE(exchange().empty()) << "nothing goes on the bus";
  }
  // A sub-index past the byte is refused too.
  RegA(0) = 0, RegA(4) = 0x1018, RegA(5) = 0x101, RegA(6) = 255;
  EXPECT_EQ(0, T5_canopen_sdo_read(sdo.data(), 1));
  EXPECT_EQ(34, RegA(6));
}

}  // namespace
