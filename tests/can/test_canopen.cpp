// The CANopen node against a member of the simulated bus written here.
#include <cstring>

#include "can_fixture.h"
#include "comm/canopen.h"
#include "comm/canopen_int.h"
#include "comm/talkthru.h"
#include "core/regs/plc_reg.h"
#include "devices/can.h"
#include "platform/platform.h"

namespace {

// Bit address 2608: registers start at bit 1024 and take 16 bits each, so (2608 - 1024) / 16 gives
// index 99 of plc_reg. The tables below carry it at offset 0x54, where the node finds the place
// for its status.
constexpr uint32_t kStatusReg = 1024 + 16 * 99;  // register 100

// The status is a double word over two registers, low half first.
uint32_t statusWord() { return plc_reg[99] | static_cast<uint32_t>(plc_reg[100]) << 16; }

int g_reboots;
void onReboot(int) { ++g_reboots; }

class CanOpenTest : public CanTest {};

TEST_F(CanOpenTest, EmptyTableRunsOnTheDefaults) {
  netStart(9, 1);
  auto boot = peer->take();
  ASSERT_EQ(0u, boot.size()) << "queued until the driver runs";
  // The boot message, 0x700 plus the node number with one zero byte, sits in the transmit ring
  // until this pass.
  Can_Isr();
  boot = peer->take();
  ASSERT_EQ(1u, boot.size());
  EXPECT_EQ(0x709u, boot[0].cob());
  EXPECT_EQ(std::vector<uint8_t>{0}, boot[0].bytes());
  EXPECT_EQ(NMT_PREOP, NMT_State);
  EXPECT_EQ(9, SysReg(29));
  // Device type 0x195, low byte first in bytes 4 to 7; bytes 1 to 3 of an answer repeat the index
  // and sub-index asked for.
  EXPECT_EQ(std::vector<uint8_t>({0x42, 0, 0x10, 0, 0x95, 1, 0, 0}), sdo(SdoReq(0x40, 0x1000, 0)));
  auto st = sdo(SdoReq(0x40, 0x1002, 0));
  ASSERT_EQ(8u, st.size());
  EXPECT_TRUE(st[4] & 0x04) << "no heartbeat and no guarding";
  EXPECT_EQ(std::vector<uint8_t>({0x4B, 0x06, 0x10, 0, 0x50, 0xC3, 0, 0}).size(), 8u);
}

TEST_F(CanOpenTest, TableNodeAndRateGoToTheSystemRegisters) {
  CoTable t;
  // Byte 0 of the table is the rate and byte 1 the node number; both win over the 7 and 0 given to
  // netStart.
  t.u8(0, 2).u8(1, 5).u32(0x54, kStatusReg);
  t.install();
  netStart(7, 0);
  EXPECT_EQ(5, SysReg(29));
  EXPECT_EQ(2, SysReg(30));
  EXPECT_EQ(NMT_OPERATIONAL, NMT_State) << "start-up bit 2 clear";
  Can_Isr();
  auto f = peer->take();
  ASSERT_EQ(1u, f.size());
  EXPECT_EQ(0x705u, f[0].cob());
}

TEST_F(CanOpenTest, TableErrorsSetStatusBitZero) {
  struct Case {
    const char* what;
    uint16_t tpdos;
    uint32_t listOffset;
  } cases[] = {{"64 TPDOs", 64, 116}, {"list past the table", 1, 100000}};
  for (const Case& c : cases) {
    CoTable t;
    t.u32(0x54, kStatusReg).u16(0x30, c.tpdos);
    t.u32(0x34, c.listOffset).u32(0x3C, c.listOffset).u32(0x44, c.listOffset);
    // 64 x 8 = 512 bytes behind the header make a table of 628 bytes, so lists at 116 lie inside
    // it and the first case tests the count, not an offset.
    t.append(std::vector<uint8_t>(64 * 8, 0));
    t.install();
    netStart();
    scan();
    EXPECT_EQ(1u, statusWord() & 1u) << c.what;
    // Forced operational, the state in which PDOs would go out; after a table error only frames on
    // the boot and heartbeat identifier may appear.
    NMT_State = NMT_OPERATIONAL;
    scan();
    for (const auto& f : peer->take()) EXPECT_EQ(0x700u + node, f.cob()) << c.what;
  }
}

TEST_F(CanOpenTest, SdoServerObjectsAndAborts) {
  CoTable().install();
  netStart();
  // Segmented upload of the software version.
  EXPECT_EQ(std::vector<uint8_t>({0x41, 0x0A, 0x10, 0, 5, 0, 0, 0}), sdo(SdoReq(0x40, 0x100A, 0)));
  // 0x05 is the last-segment bit plus 2 unused bytes in bits 1 to 3, which leaves 7 - 2 = 5
  // characters.
  EXPECT_EQ(std::vector<uint8_t>({0x05, '1', '5', '.', '5', '0', 0, 0}), sdo(SdoReq(0x60, 0, 0)));
  EXPECT_EQ(0x0F, sdo(SdoReq(0x60, 0, 0))[0]) << "no upload running: empty last segment";
  // Period kept in 100 us.
  EXPECT_EQ(0x60, sdo(SdoReq(0x23, 0x1006, 0, 50050))[0]);
  // 50050 us becomes 500 units of 100 us, so 50000 (0xC350) is read back.
  EXPECT_EQ(std::vector<uint8_t>({0x42, 0x06, 0x10, 0, 0x50, 0xC3, 0, 0}), sdo(SdoReq(0x40, 0x1006, 0)));
  EXPECT_EQ(0x4F, sdo(SdoReq(0x40, 0x1001, 0))[0]);
  // Requests paired with the abort code each must get. 0x27 announces 3 bytes for the 4-byte
  // object 0x1006, hence "length too low"; the unknown object 0x1234 gets the general code for
  // unsupported access.
  struct Abort {
    std::vector<uint8_t> req;
    uint32_t code;
  } aborts[] = {
      {SdoReq(0x23, 0xA000, 1, 1), 0x06010002},  {SdoReq(0x23, 0x1000, 0, 1), 0x06010002},
      {SdoReq(0x40, 0x1234, 0), 0x06010000},     {SdoReq(0x40, 0x1018, 2), 0x06090011},
      {SdoReq(0xC2, 0x5001, 0, 8), 0x06010000},  {SdoReq(0x27, 0x1006, 0, 1), 0x06070013},
      {SdoReq(0x23, 0x1005, 0, 0), 0x06040043},
      // Objects of one value have no sub-index 1: it is neither read nor written.
      {SdoReq(0x40, 0x1000, 1), 0x06090011},     {SdoReq(0x2B, 0x1017, 1, 100), 0x06090011},
      {SdoReq(0x23, 0x1006, 3, 10000), 0x06090011},
  };
  for (const Abort& a : aborts) {
    auto r = sdo(a.req);
    ASSERT_EQ(8u, r.size());
    EXPECT_EQ(0x80, r[0]);
    uint32_t code = r[4] | r[5] << 8 | r[6] << 16 | static_cast<uint32_t>(r[7]) << 24;
    EXPECT_EQ(a.code, code) << std::hex << (a.req[1] | a.req[2] << 8);
  }
  // The refused writes above must have changed nothing: the heartbeat time is still 0 and the
  // period still 50000.
  EXPECT_EQ(std::vector<uint8_t>({0x4B, 0x17, 0x10, 0, 0, 0, 0, 0}), sdo(SdoReq(0x40, 0x1017, 0)));
  EXPECT_EQ(std::vector<uint8_t>({0x42, 0x06, 0x10, 0, 0x50, 0xC3, 0, 0}), sdo(SdoReq(0x40, 0x1006, 0)));
  // Register windows: 0x2024 sub 1 is the word at bit address 16384.
  EXPECT_EQ(0x60, sdo(SdoReq(0x2B, 0x2024, 1, 0xBEEF))[0]);
  // Index (16384 - 1024) / 16 = 960.
  EXPECT_EQ(0xBEEF, plc_reg[(16384 - 1024) / 16]);
  EXPECT_TRUE(sdo(SdoReq(0x21, 0x2024, 1, 0)).empty()) << "segmented download: no answer";
  // Stopped: nothing answered.
  peer->send(0, {2, 0});
  // NMT command 2 with node 0 stops every node, and a stopped node does not serve SDO.
  scan();
  EXPECT_EQ(NMT_STOPPED, NMT_State);
  EXPECT_TRUE(sdo(SdoReq(0x40, 0x1000, 0)).empty());
}

TEST_F(CanOpenTest, TpdoCreationWithdrawnOnABadWrite) {
  CoTable().install();
  netStart();
  // Writing an identifier to sub-index 1 of 0x1800 + i creates TPDO i. Five here and one more
  // below make six; the write of identifier 0 is refused and must not leave a seventh.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0x60, sdo(SdoReq(0x23, 0x1800 + i, 1, 0x180 + i))[0]);
  EXPECT_EQ(0x60, sdo(SdoReq(0x23, 0x1805, 1, 0x185))[0]);
  EXPECT_EQ(0x80, sdo(SdoReq(0x23, 0x1806, 1, 0))[0]);
  EXPECT_EQ(6, TPDOCount);
}

// TPDO 0 mapped over SDO: entries appended while the count is 0, then the
// count; at most 64 entries per block and 16 blocks in all.
TEST_F(CanOpenTest, DynamicMappingLimits) {
  CoTable().install();
  netStart();
  // 17 TPDOs for 16 mapping blocks, so that the last one finds none free.
  for (int p = 0; p < 17; ++p) ASSERT_EQ(0x60, sdo(SdoReq(0x23, 0x1800 + p, 1, 0x180 + p))[0]);
  for (int p = 0; p < 16; ++p) {
    ASSERT_EQ(0x60, sdo(SdoReq(0x2F, 0x1A00 + p, 0, 0))[0]);
    // A mapping entry packs index, sub-index and bit length: 0x20240110 is object 0x2024,
    // sub-index 1, 16 bits.
    ASSERT_EQ(0x60, sdo(SdoReq(0x23, 0x1A00 + p, 1, 0x20240110))[0]);
    ASSERT_EQ(0x60, sdo(SdoReq(0x2F, 0x1A00 + p, 0, 1))[0]) << p;
  }
  EXPECT_EQ(std::vector<uint8_t>({0x42, 0x00, 0x1A, 1, 0x10, 0x01, 0x24, 0x20}), sdo(SdoReq(0x40, 0x1A00, 1)));
  EXPECT_EQ(0x80, sdo(SdoReq(0x2F, 0x1A10, 0, 0))[0]) << "no block left";
  // In its own block a PDO takes 64 entries, not a 65th.
  ASSERT_EQ(0x60, sdo(SdoReq(0x2F, 0x1A00, 0, 0))[0]);
  // The length byte 0x01 makes these one-bit objects, so the entry limit and the 64-bit limit of a
  // frame are reached together.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(0x60, sdo(SdoReq(0x23, 0x1A00, 1, 0x20240101))[0]);
  auto r = sdo(SdoReq(0x23, 0x1A00, 1, 0x20240101));
  EXPECT_EQ(std::vector<uint8_t>({0x80, 0x00, 0x1A, 1, 0x41, 0x00, 0x04, 0x06}), r);
  EXPECT_EQ(0x60, sdo(SdoReq(0x2F, 0x1A00, 0, 64))[0]) << "64 one-bit objects fill the PDO";
  // The count is 64 now, so this replaces entry 1 instead of appending: 63 + 16 = 79 bits would
  // not fit a frame.
  EXPECT_EQ(0x80, sdo(SdoReq(0x23, 0x1A00, 1, 0x20240110))[0]) << "an edit past 64 bits is undone";
}

TEST_F(CanOpenTest, RpdoShorterThanItsMappingSetsBitSeven) {
  CoTable t;
  t.u32(0x54, kStatusReg);
  // One mapped object for each of the two RPDOs, which listen on 0x203 and 0x303.
  uint32_t counts = t.append({1, 1});
  uint32_t cobs = t.append({0x03, 0x02, 0, 0, 0x03, 0x03, 0, 0});
  // Eight bytes of parameters per PDO; 255 in the first byte is the event-driven transmission
  // type.
  uint32_t comm = t.append(std::vector<uint8_t>(16, 255));
  uint32_t map = t.append({0x10, 0x01, 0x2D, 0x20, 0x28, 0x02, 0x2D, 0x20});  // 16 bits; 40 bits
  t.u16(0x32, 2).u32(0x38, counts).u32(0x40, cobs).u32(0x48, comm).u32(0x50, map);
  t.install();
  netStart();
  peer->send(0x203, {0x34, 0x12});
  scan();
  EXPECT_EQ(0x1234, plc_reg[(24576 - 1024) / 16]);
  EXPECT_EQ(0u, statusWord() & 0xC0);
  // One byte is too short for the 16-bit mapping: the register must keep 0x1234 and not take a
  // half-filled value.
  peer->send(0x203, {0x99});
  scan();
  EXPECT_EQ(0x80u, statusWord() & 0x80) << "one byte for 16 bits";
  EXPECT_EQ(0x1234, plc_reg[(24576 - 1024) / 16]) << "nothing read past the frame";
  peer->send(0x303, {1, 2, 3, 4, 5, 6, 7, 8});
  scan();
  EXPECT_EQ(0x40u, statusWord() & 0x40) << "an object wider than 32 bits is not read";
  EXPECT_EQ(1, plc_reg[102]) << "RPDO 1 recorded in the high half";
}

// A 60-byte packet over the programming channel, sent by the test member.
TEST_F(CanOpenTest, ProgrammingChannelBlockDownload) {
  CoTable().install();
  netStart();
  // The transfer is 61 bytes: a leading byte with the sender's node, 42 here, then the 60 of the
  // packet. At 7 bytes a segment that takes 9 segments, and the last 2 of their 63 bytes are
  // padding.
  std::vector<uint8_t> packet(60);
  for (int i = 0; i < 60; ++i) packet[i] = static_cast<uint8_t>(i + 1);
  auto a0 = sdo(SdoReq(0xC2, 0x5000, 3, 61));
  ASSERT_EQ(std::vector<uint8_t>({0xA0, 0x00, 0x50, 0, 9, 0, 0, 0}), a0);
  std::vector<uint8_t> data = {42};
  data.insert(data.end(), packet.begin(), packet.end());
  data.resize(63, 0);
  std::vector<uint8_t> last;
  for (int s = 1; s <= 9; ++s) {
    // Segments are numbered from 1, and bit 7 marks the last one: 9 goes out as 0x89. Only that
    // one is answered.
    std::vector<uint8_t> seg = {static_cast<uint8_t>(s | (s == 9 ? 0x80 : 0))};
    seg.insert(seg.end(), data.begin() + 7 * (s - 1), data.begin() + 7 * s);
    last = sdo(seg);
    if (s < 9) {
      EXPECT_TRUE(last.empty());
    }
  }
  EXPECT_EQ(std::vector<uint8_t>({0xA2, 9, 9, 0, 0, 0, 0, 0}), last);
  std::vector<uint8_t> got;
  while (Net_CheckRx()) got.push_back(static_cast<uint8_t>(Net_GetRx()));
  // The host gets neither the sender byte nor the padding, which the announced size of 61 cuts
  // off.
  EXPECT_EQ(packet, got);

  // Wrong sequence number, and a transfer larger than the buffer.
  sdo(SdoReq(0xC2, 0x5000, 0, 20));
  EXPECT_TRUE(sdo({1, 0, 0, 0, 0, 0, 0, 0}).empty());
  // Segment 3 right after 1 breaks the sequence; the abort is 0x05040003, of which the first and
  // last byte are checked.
  auto ab = sdo({3, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(8u, ab.size());
  EXPECT_EQ(0x80, ab[0]);
  EXPECT_EQ(0x05, ab[7]);
  EXPECT_EQ(0x03, ab[4]);
  // 259 bytes are the sender byte plus 258 of packet, the same packet size that the sending side
  // refuses below.
  EXPECT_EQ(0x80, sdo(SdoReq(0xC2, 0x5000, 0, 259))[0]);
  EXPECT_FALSE(Net_CheckRx());
  std::vector<uint8_t> big(258);
  EXPECT_EQ(0, CANOpen_PutByte(big.data(), 258, 2)) << "does not fit the buffer";
}

// A request that the host queue has no room for is refused to its sender
// (out of memory), not acknowledged and then dropped: the sender knows at
// once that it has to send it again, and the requests queued before it stay.
TEST_F(CanOpenTest, FullHostQueueRefusesTheBlock) {
  CoTable().install();
  netStart();
  // Sends one 60-byte request filled with a single value and returns the answer to its last
  // segment. The start of the transfer is expected to be accepted even when the queue is full, so
  // a refusal shows only at the end.
  auto block = [&](uint8_t fill) {
    EXPECT_EQ(0xA0, sdo(SdoReq(0xC2, 0x5000, 0, 61))[0]);
    std::vector<uint8_t> data(63, fill);
    data[0] = 42;
    std::vector<uint8_t> last;
    for (int s = 1; s <= 9; ++s) {
      std::vector<uint8_t> seg = {static_cast<uint8_t>(s | (s == 9 ? 0x80 : 0))};
      seg.insert(seg.end(), data.begin() + 7 * (s - 1), data.begin() + 7 * s);
      last = sdo(seg);
    }
    return last;
  };
  // Four requests of 60 bytes fill the queue with 240; the fifth gets abort 0x05040005 in place of
  // the 0xA2 acknowledgement.
  for (uint8_t i = 1; i <= 4; ++i) ASSERT_EQ(0xA2, block(i)[0]);
  EXPECT_EQ(std::vector<uint8_t>({0x80, 0x00, 0x50, 0, 0x05, 0x00, 0x04, 0x05}), block(5));
  std::vector<uint8_t> got;
  while (Net_CheckRx()) got.push_back(static_cast<uint8_t>(Net_GetRx()));
  ASSERT_EQ(240u, got.size());
  // The last byte comes from the fourth request, so no part of the fifth was queued.
  EXPECT_EQ(4, got[239]);
}

TEST_F(CanOpenTest, PutByteSendsSegmentsPacedAfterTheAnswer) {
  CoTable().install();
  netStart();
  // Sends and discards the boot message, which would otherwise be counted with the frames below.
  exchange();
  std::vector<uint8_t> answer(20, 0x55);
  // As a relay of a request to node 12: the third byte names the node.
  answer[2] = 12;
  answer[0] = 5;
  ASSERT_EQ(1, CANOpen_PutByte(answer.data(), 20, 1));
  auto f = exchange();
  ASSERT_EQ(1u, f.size());
  EXPECT_EQ(0x60Cu, f[0].cob());
  // The size is 21: the sender byte goes in front of the 20 bytes. The request goes to 0x600 + 12
  // = 0x60C.
  EXPECT_EQ(std::vector<uint8_t>({0xC2, 0, 0x50, 0, 21, 0, 0, 0}), f[0].bytes());
  // Plays node 12 and grants a block of 3 segments, exactly 21 bytes; the node sends no data
  // before this answer.
  peer->send(0x58C, {0xA0, 0, 0x50, 0, 3, 0, 0, 0});
  int segs = 0;
  for (int pass = 0; pass < 20 && segs < 3; ++pass) {
    for (const auto& g : exchange()) {
      EXPECT_EQ(0x60Cu, g.cob());
      ++segs;
      EXPECT_EQ(segs == 3 ? 0x83 : segs, g.data[0]);
      if (segs == 1) {
        EXPECT_EQ(node, g.data[1]) << "the first data byte is the sender";
        EXPECT_EQ(5, g.data[2]);
      }
    }
    // The clock is manual: 20 counts are 2 ms, and without them a paced segment would not become
    // due. The pass limit ends the loop if segments fail to come.
    advanceCounts(20);
  }
  EXPECT_EQ(3, segs);
}

TEST_F(CanOpenTest, NmtCommandsAndResets) {
  CoTable().install();
  netStart();
  // The handler counts resets, so the test process goes on after a reset command.
  PLAT_SetRebootHandler(onReboot);
  g_reboots = 0;
  peer->send(0, {0x80, node});
  scan();
  EXPECT_EQ(NMT_PREOP, NMT_State);
  peer->send(0, {1, 0});
  scan();
  EXPECT_EQ(NMT_OPERATIONAL, NMT_State);
  // Addressed to another node, so it must be ignored; the next reset names node 0, which means all
  // nodes.
  peer->send(0, {0x81, static_cast<uint8_t>(node + 1)});
  scan();
  EXPECT_EQ(0, g_reboots);
  peer->send(0, {0x81, 0});
  scan();
  EXPECT_EQ(1, g_reboots);
  // Empties the peer first, so that the first frame after the communication reset must be the new
  // boot message.
  peer->take();
  peer->send(0, {0x82, node});
  auto f = exchange();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(0x700u + node, f[0].cob());
  EXPECT_EQ(0, f[0].data[0]);
  // The handler would otherwise stay set for the tests that follow.
  PLAT_SetRebootHandler(nullptr);
}

TEST_F(CanOpenTest, SynchronousTpdosFollowSync) {
  CoTable t;
  // Identifier 0x80 without the producer bit: the node follows the SYNC frames sent by the peer.
  t.u32(0x04, 0x80).u32(0x08, 50000).u32(0x0C, 30000);
  uint32_t counts = t.append({1, 1});
  uint32_t cobs = t.append({0x81, 0x01, 0, 0, 0x82, 0x01, 0, 0});
  // The first byte of each 8-byte entry is the transmission type: 1 sends on every SYNC, 5 on
  // every fifth, so ten SYNCs give 10 and 2 frames.
  uint32_t comm = t.append({1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0});
  uint32_t map = t.append({0x10, 0x01, 0x24, 0x20, 0x10, 0x02, 0x24, 0x20});
  t.u16(0x30, 2).u32(0x34, counts).u32(0x3C, cobs).u32(0x44, comm).u32(0x4C, map);
  t.install();
  netStart();
  plc_reg[(16384 - 1024) / 16] = 0x1234;
  scan();
  peer->take();
  int t1 = 0, t5 = 0;
  for (int s = 0; s < 10; ++s) {
    peer->send(0x80, {});
    for (const auto& f : exchange()) {
      if (f.cob() == 0x181) {
        ++t1;
        EXPECT_EQ(std::vector<uint8_t>({0x34, 0x12}), f.bytes());
      }
      if (f.cob() == 0x182) ++t5;
    }
    advanceMs(1);
  }
  EXPECT_EQ(10, t1);
  EXPECT_EQ(2, t5);
}

TEST_F(CanOpenTest, TimeProducedAndConsumed) {
  CoTable t;
  // Bit 31 of this word makes the node send the time; the second table sets bit 30 instead, which
  // makes it take the time. The low bits are the identifier 0x100.
  t.u16(2, 1).u32(0x68, 0x80000100u);
  t.install();
  netStart();
  // Seconds, minutes, hours, day, month and year: 14 March 2021, 10:00:00.
  SysReg(44) = 0, SysReg(45) = 0, SysReg(46) = 10, SysReg(47) = 14, SysReg(48) = 3, SysReg(49) = 2021;
  bool seen = false;
  for (const auto& f : exchange())
    if (f.cob() == 0x100) {
      seen = true;
      // Milliseconds since midnight in four bytes, then the day in two, low byte first. Day 1 is 1
      // January 1984.
      EXPECT_EQ(std::vector<uint8_t>({0x00, 0x51, 0x25, 0x02, 0x14, 0x35}), f.bytes());  // 36,000,000; 13,588
    }
  EXPECT_TRUE(seen);

  CoTable c;
  c.u16(2, 1).u32(0x68, 0x40000100u);
  c.install();
  netStart();
  // 25 hours is no time of day: the clock stays as it is.
  SysReg(46) = 7, SysReg(47) = 14;
  // 0x055D4A80 is 90,000,000 ms, more than the 86,400,000 of a day. The day part is valid, yet
  // register 47 must keep 14 as well: the frame is refused whole.
  peer->send(0x100, {0x80, 0x4A, 0x5D, 0x05, 0x70, 0x01});
  scan();
  EXPECT_EQ(7, SysReg(46));
  EXPECT_EQ(14, SysReg(47));
  // 1984 has 366 days, so day 368 is the second day of 1985.
  peer->send(0x100, {0x00, 0x51, 0x25, 0x02, 0x70, 0x01});  // day 368: 2 January 1985
  scan();
  EXPECT_EQ(10, SysReg(46));
  EXPECT_EQ(2, SysReg(47));
  EXPECT_EQ(1, SysReg(48));
  EXPECT_EQ(1985, SysReg(49));
}

TEST_F(CanOpenTest, SilentHeartbeatProducerRaisesEmcy) {
  CoTable t;
  t.u32(0x18, 0x85).u8(0x13, 1).u16(0x1E, 100);
  t.u32(0x14, t.append({100, 0, 7, 0}));  // node 7 every 100 ms
  t.install();
  netStart();
  exchange();
  advanceMs(10);
  exchange();  // the first EMCY, no error
  // The first heartbeat starts the supervision of node 7; the 150 ms of silence that follow exceed
  // its 100 ms.
  peer->send(0x707, {5});
  scan();
  advanceMs(150);
  std::vector<uint8_t> emcy;
  for (const auto& f : exchange())
    if (f.cob() == 0x85) emcy = f.bytes();
  // Error code 0x1000, low byte first, then the error register with its generic bit set.
  EXPECT_EQ(std::vector<uint8_t>({0x00, 0x10, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00}), emcy);
  peer->send(0x707, {5});
  advanceMs(1);
  // Cleared so that the check below cannot pass on the earlier message; eight zero bytes report
  // that the error is gone.
  emcy.clear();
  for (const auto& f : exchange())
    if (f.cob() == 0x85) emcy = f.bytes();
  EXPECT_EQ(std::vector<uint8_t>(8, 0), emcy);
}

TEST_F(CanOpenTest, GuardAnswersToggle) {
  CoTable t;
  t.u16(0x10, 100).u8(0x12, 3);
  t.install();
  netStart();
  // Takes the boot message out of the way: it has the same identifier as the guard answers and
  // would be collected as one.
  exchange();
  std::vector<uint8_t> answers;
  for (int i = 0; i < 3; ++i) {
    peer->send(0x700u + node, {}, true);
    for (const auto& f : exchange())
      if (f.cob() == 0x700u + node) answers.push_back(f.data[0]);
  }
  // State 5 is operational; bit 7 changes with each answer, so the second reads 0x85.
  EXPECT_EQ(std::vector<uint8_t>({0x05, 0x85, 0x05}), answers);
}

TEST_F(CanOpenTest, TalkThroughFiltersAndHoldOff) {
  // The 100 in bytes 4 to 7 is the hold-off in milliseconds, tested below at 99 and 101.
  uint8_t open[8] = {0, 0, 0, 0, 100, 0, 0, 0};
  ASSERT_EQ(1, CAN_TalkthruCMD(1, open, sizeof open));
  CoTable().install();
  netStart();
  auto range = [](uint8_t op, uint32_t a, uint32_t b) {
    uint8_t p[9] = {op, uint8_t(a), uint8_t(a >> 8), 0, 0, uint8_t(b), uint8_t(b >> 8), 0, 0};
    return CAN_TalkthruCMD(5, p, sizeof p);
  };
  // 0x100 to 0x132 are 51 identifiers, one more than the filter takes. With 0x131 the 50 are used
  // up, so even the single 0x200 is refused until operation 3 empties the filter.
  EXPECT_EQ(0, range(1, 0x100, 0x132));
  EXPECT_EQ(1, range(1, 0x100, 0x131));
  EXPECT_EQ(0, range(1, 0x200, 0x200));
  EXPECT_EQ(1, range(3, 0, 0));
  EXPECT_EQ(1, range(1, 0x181, 0x182));
  peer->send(0x183, {1});
  peer->send(0x182, {2});
  Can_Isr();
  uint8_t out[64];
  // One count byte plus 14 bytes per frame: 1 + 14 = 15 for the single frame that passed, as 0x183
  // lies outside the range. The later result of 1 is the count byte alone.
  EXPECT_EQ(15, CAN_TalkthruRX(0, out));
  EXPECT_EQ(1, out[0]);
  EXPECT_EQ(std::vector<uint8_t>({0x82, 0x01, 1, 0, 0, 0, 2}), std::vector<uint8_t>(out + 1, out + 8));
  EXPECT_EQ(0, CAN_TalkthruRX(1, out)) << "the hold-off starts";
  advanceMs(99);
  EXPECT_EQ(0, CAN_TalkthruRX(1, out));
  advanceMs(2);
  EXPECT_EQ(1, CAN_TalkthruRX(1, out));
  EXPECT_EQ(1, CAN_TalkthruRX(0, out));
  // While open the node stands still.
  EXPECT_TRUE(sdo(SdoReq(0x40, 0x1000, 0)).empty());
  // A frame goes out with the identifier the tool gave; one that the port's
  // 11 bits cannot carry is refused, never sent as its low 11 bits.
  uint8_t frame[14] = {0x05, 0x17, 1, 0, 0, 0, 0x7F};
  peer->take();
  EXPECT_EQ(0, CAN_TalkthruCMD(4, frame, sizeof frame));
  // Turns the identifier from 0x1705 into 0x705, which fits 11 bits.
  frame[1] = 0x07;
  EXPECT_EQ(1, CAN_TalkthruCMD(4, frame, sizeof frame));
  Can_Isr();
  auto sent = peer->take();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(0x705u, sent[0].id);
  EXPECT_EQ(std::vector<uint8_t>{0x7F}, sent[0].bytes());
  ASSERT_EQ(1, CAN_TalkthruCMD(2, nullptr, 0));
}

}  // namespace
