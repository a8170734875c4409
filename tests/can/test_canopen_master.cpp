// The NMT master against slaves scripted on the simulated bus.
#include <map>
#include <utility>

#include "can_fixture.h"
#include "comm/canopen_int.h"
#include "core/regs/plc_reg.h"

namespace {

constexpr uint32_t kStatusReg = 1024 + 16 * 99;

// Slaves answering SDO uploads from their object values, accepting every
// download (recorded in order) and sending heartbeats when asked.
struct Slaves {
  std::map<std::pair<uint8_t, uint32_t>, uint32_t> objects;  // (node, index << 8 | sub)
  std::vector<std::vector<uint8_t>> downloads;
  std::vector<std::vector<uint8_t>> nmt;
  uint8_t state = 127;
  bool toggle = false;
  void serve(BusPeer& peer, const std::vector<WireFrame>& frames) {
    for (const WireFrame& f : frames) {
      uint32_t cob = f.cob();
      if (cob == 0) {
        nmt.push_back(f.bytes());
        if (f.data[0] == 1) state = 5;
      }
      if ((f.id & 0x40000000u) && cob > 0x700 && cob <= 0x77F) {
        peer.send(cob, {static_cast<uint8_t>(state | (toggle ? 0x80 : 0))});
        toggle = !toggle;
      }
      if (cob < 0x601 || cob > 0x67F) continue;
      uint8_t node = cob & 0x7F;
      uint32_t key = static_cast<uint32_t>(f.data[1] | f.data[2] << 8) << 8 | f.data[3];
      std::vector<uint8_t> r(f.data, f.data + 8);
      if (f.data[0] == 0x40) {
        auto it = objects.find({node, key});
        if (it == objects.end()) {
          r[0] = 0x80;
          r[4] = 0, r[5] = 0, r[6] = 2, r[7] = 6;
        } else {
          r[0] = 0x43;
          for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(it->second >> (8 * i));
        }
      } else {
        downloads.push_back(r);
        r[0] = 0x60;
      }
      peer.send(0x580u + node, r);
    }
  }
};

class MasterTest : public CanTest {
 protected:
  // A master table with one slave entry (node 10, monitoring time 100 ms).
  CoTable master(uint8_t startup, uint8_t assign, uint32_t deviceType, std::vector<uint8_t> config = {},
                 uint8_t cfgFlags = 0) {
    CoTable t;
    t.u8(0x23, startup).u32(0x54, kStatusReg).u8(0x13, 1);
    std::vector<uint8_t> e(56, 0);
    e[0] = assign;
    e[2] = 100;
    e[4] = cfgFlags;
    e[7] = 10;
    for (int i = 0; i < 4; ++i) e[8 + i] = static_cast<uint8_t>(deviceType >> (8 * i));
    uint32_t count = static_cast<uint32_t>(config.size() / 8);
    for (int i = 0; i < 4; ++i) e[48 + i] = static_cast<uint8_t>(count >> (8 * i));
    uint32_t slave = t.append(e);
    uint32_t list = t.append(config);
    for (int i = 0; i < 4; ++i) t.body[slave + 52 + i] = static_cast<uint8_t>(list >> (8 * i));
    t.u32(0x14, slave);
    t.u32(0x2C, t.append({0x0A, 0x06, 0, 0, 0x8A, 0x05, 0, 0, 0, 0, 0, 0}));
    return t;
  }
  void run(int scans) {
    for (int i = 0; i < scans; ++i) {
      slaves.serve(*peer, exchange());
      advanceMs(10);
    }
  }
  Slaves slaves;
};

TEST_F(MasterTest, PlainSlaveIsStartedAndSupervised) {
  master(0x01, 0x01, 0).install();
  netStart(1);
  run(30);
  EXPECT_EQ(18, NMTMaster_St[0].step);
  EXPECT_EQ(0, NMTMaster_St[0].result);
  EXPECT_EQ(NMT_OPERATIONAL, NMT_State);
  ASSERT_GE(slaves.nmt.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>({0x82, 0}), slaves.nmt[0]) << "reset communication of all";
  EXPECT_EQ(std::vector<uint8_t>({0x01, 10}), slaves.nmt[1]);
  EXPECT_EQ(0x0A00, plc_reg[99 + 4]) << "slave word: node 10, result 0";
}

// The master's consumer entries are its slaves: a tool may set a slave's
// monitoring time, but an entry written away or renamed would leave the
// slave list paired with the wrong records (or none, ending supervision).
TEST_F(MasterTest, ConsumerEntriesOfAMasterKeepTheirSlaves) {
  master(0x01, 0x01, 0).install();
  netStart(1);
  run(30);
  ASSERT_EQ(18, NMTMaster_St[0].step);
  struct Case {
    uint32_t value;
    uint8_t sub;
    uint8_t answer;
  } cases[] = {{0, 1, 0x80}, {11u << 16 | 100, 1, 0x80}, {12u << 16 | 100, 2, 0x80}, {10u << 16 | 200, 1, 0x60}};
  for (const Case& c : cases) EXPECT_EQ(c.answer, sdo(SdoReq(0x23, 0x1016, c.sub, c.value))[0]) << std::hex << c.value;
  EXPECT_EQ(1, NodeCount);
  EXPECT_EQ(10, NMTMaster_St[0].node);
  EXPECT_EQ(200, NMTMaster_St[0].time);
  run(5);
  EXPECT_EQ(18, NMTMaster_St[0].step);
  EXPECT_EQ(0, NMTMaster_St[0].result);
}

TEST_F(MasterTest, DeviceTypeMismatchOfAnOptionalSlave) {
  master(0x01, 0x01, 0x191).install();
  slaves.objects[{10, 0x100000}] = 0x195;
  netStart(1);
  run(30);
  EXPECT_EQ(3, NMTMaster_St[0].result);
  EXPECT_EQ(19, NMTMaster_St[0].step);
  EXPECT_TRUE(CANOpenStatus_Un & COST_OPT_SLAVE);
  EXPECT_EQ(0x0A03, plc_reg[99 + 4]);
}

TEST_F(MasterTest, MandatorySlaveFailureStopsAll) {
  master(0x01 | 0x40, 0x01 | 0x08, 0x191).install();
  slaves.objects[{10, 0x100000}] = 0x195;
  netStart(1);
  run(30);
  EXPECT_EQ(NMT_STOPPED, NMT_State);
  EXPECT_EQ(19, NMTMaster_St[0].step);
  EXPECT_TRUE(CANOpenStatus_Un & COST_MAND_SLAVE);
  bool stopAll = false;
  for (const auto& n : slaves.nmt) stopAll |= n == std::vector<uint8_t>({2, 0});
  EXPECT_TRUE(stopAll);
}

TEST_F(MasterTest, PdoRemappingOrder) {
  auto obj = [](uint16_t index, uint8_t sub, uint8_t size, uint32_t v) {
    return std::vector<uint8_t>{static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), sub, size,
                                static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  };
  std::vector<uint8_t> cfg;
  for (auto o : {obj(0x1800, 1, 4, 0x18A), obj(0x1800, 2, 1, 254), obj(0x1A00, 0, 1, 1),
                 obj(0x1A00, 1, 4, 0x20240110), obj(0x1005, 0, 4, 0x80)})
    cfg.insert(cfg.end(), o.begin(), o.end());
  master(0x01, 0x01, 0, cfg, 0x20 | 0x04).install();
  // A configuration date makes the master compare and then download.
  CoTable t = master(0x01, 0x01, 0, cfg, 0x20 | 0x04);
  t.body[t.body.size() - 12 - cfg.size() - 56 + 36] = 1;
  t.install();
  slaves.objects[{10, 0x102001}] = 2;
  slaves.objects[{10, 0x102002}] = 0;
  netStart(1);
  run(40);
  std::vector<std::pair<uint32_t, uint32_t>> order;  // (index << 8 | sub, value)
  for (const auto& d : slaves.downloads)
    order.push_back({static_cast<uint32_t>(d[1] | d[2] << 8) << 8 | d[3],
                     d[4] | d[5] << 8 | d[6] << 16 | static_cast<uint32_t>(d[7]) << 24});
  std::vector<std::pair<uint32_t, uint32_t>> want = {
      {0x180001, 0x8000018A}, {0x180002, 254},        {0x1A0000, 0},    {0x1A0001, 0x20240110},
      {0x1A0000, 1},          {0x180001, 0x18A},      {0x100500, 0x80},
  };
  EXPECT_EQ(want, order);
  EXPECT_EQ(18, NMTMaster_St[0].step);
}

// A slave that stops answering guard requests while its configuration is
// written is lost (result 6) and its boot ends there. A guard answer that
// comes before the error policy's pass does not make it a booted slave: it
// holds only part of its configuration, so it is left out and never started.
TEST_F(MasterTest, GuardAnswerAfterAFailedBootKeepsTheFailure) {
  std::vector<uint8_t> cfg;
  for (uint16_t index : {0x1005, 0x1006, 0x1007}) {
    const std::vector<uint8_t> o = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), 0, 4, 1, 0, 0, 0};
    cfg.insert(cfg.end(), o.begin(), o.end());
  }
  master(0x01, 0x01, 0, cfg, 0x04).install();
  netStart(1);
  // Served as usual until the first configuration write goes out; then the
  // slave answers nothing.
  bool silent = false;
  for (int i = 0; i < 100 && NMTMaster_St[0].step != 16; ++i) {
    std::vector<WireFrame> frames = exchange();
    for (const WireFrame& f : frames) silent |= f.cob() == 0x60A && f.data[0] == 0x23;
    if (!silent) slaves.serve(*peer, frames);
    advanceMs(10);
  }
  ASSERT_EQ(16, NMTMaster_St[0].step);
  ASSERT_EQ(6, NMTMaster_St[0].result);
  peer->send(0x70A, {0x7F});
  run(20);
  EXPECT_EQ(6, NMTMaster_St[0].result);
  EXPECT_EQ(19, NMTMaster_St[0].step);
  for (const auto& n : slaves.nmt) EXPECT_NE(std::vector<uint8_t>({0x01, 10}), n) << "started";
  EXPECT_EQ(0x0A06, plc_reg[99 + 4]);
}

}  // namespace
