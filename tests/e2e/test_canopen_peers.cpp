// The running controller as a CANopen node, driven frame by frame from the
// bus by a configuration tool (SDO client) and by other nodes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/can_bus_member.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tool_host.h"

namespace {

using canbus::Frame;
using canbus::Member;

constexpr uint8_t kNode = 5;
constexpr uint32_t kRx = 0x600 + kNode, kTx = 0x580 + kNode;

void Put32(std::vector<uint8_t>& t, uint32_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) t[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Append(std::vector<uint8_t>& t, const std::vector<uint8_t>& b) {
  uint32_t off = static_cast<uint32_t>(t.size());
  t.insert(t.end(), b.begin(), b.end());
  return off;
}

// Node 5, one SDO channel, no slaves, EMCY off. One TPDO (0x185, on request
// only) mapping 0x2024 sub 1 and 2 (16 bits each) and one asynchronous RPDO
// (0x205) mapping 0x202D sub 1 (16 bits).
std::vector<uint8_t> PdoTable() {
  std::vector<uint8_t> t(116, 0);
  t[1] = kNode;
  t[0x13] = 0x80;
  t[0x1B] = 0x80;
  t[0x21] = 1;
  Put32(t, 0x54, 1024 + 16 * 99);
  t[0x30] = 1;
  t[0x32] = 1;
  Put32(t, 0x34, Append(t, {2}));
  Put32(t, 0x38, Append(t, {1}));
  Put32(t, 0x3C, Append(t, {0x85, 0x01, 0, 0}));
  Put32(t, 0x40, Append(t, {0x05, 0x02, 0, 0}));
  Put32(t, 0x44, Append(t, {253, 0, 0, 0, 0, 0, 0, 0}));
  Put32(t, 0x48, Append(t, {255, 0, 0, 0, 0, 0, 0, 0}));
  Put32(t, 0x4C, Append(t, {0x10, 0x01, 0x24, 0x20, 0x10, 0x02, 0x24, 0x20}));
  Put32(t, 0x50, Append(t, {0x10, 0x01, 0x2D, 0x20}));
  return t;
}

// The controller with the table downloaded, and this test as a node on port 0.
struct Node {
  DevRoot root;
  std::unique_ptr<Member> bus;
  std::unique_ptr<PanelProcess> panel;
  std::unique_ptr<PanelClockDriver> clock;

  // With `manual` the clock stands once the controller has started.
  void start(const std::vector<uint8_t>& table, bool manual = false) {
    root.mkdirs("/sim");
    bus = std::make_unique<Member>(root.host("/sim/can0"));
    PanelProcess::Options o;
    o.manualClock = manual;
    panel = std::make_unique<PanelProcess>(root, o);
    if (manual) clock = std::make_unique<PanelClockDriver>(*panel);
    ASSERT_FALSE(panel->registers().empty()) << panel->output();
    if (clock) clock->halt();
    std::unique_ptr<pclient::Transport> link;
    std::unique_ptr<pclient::Client> host;
    ASSERT_EQ("", ConnectPort(root.host("/sim/ttySP0"), &link, &host));
    ASSERT_EQ(pclient::ACK, host->download(23, table)) << host->lastError();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return bus->heard(0x700u + kNode); })) << panel->output();
  }
  void advanceMs(uint64_t ms) { panel->advanceClock(ms * 1000000); }
  // The first frame with `id` at or after `from` that passes `pred`, waited for.
  int await(uint32_t id, size_t from, const std::function<bool(const Frame&)>& pred) {
    int at = -1;
    PanelProcess::waitFor([&] {
      bus->take();
      for (size_t i = from; i < bus->seen.size(); ++i)
        if (bus->seen[i].id() == id && pred(bus->seen[i])) return (at = static_cast<int>(i)) >= 0;
      return false;
    });
    return at;
  }
  // One SDO request on the server channel; its answer (8 bytes), or none.
  std::vector<uint8_t> sdo(const std::vector<uint8_t>& req) {
    bus->take();
    const size_t from = bus->seen.size();
    bus->send(kRx, req);
    int at = await(kTx, from, [](const Frame& f) { return f.data.size() == 8; });
    return at < 0 ? std::vector<uint8_t>{} : bus->seen[at].data;
  }
  // Expedited download of `len` bytes; 0 when done, else the abort code.
  uint32_t write(uint16_t index, uint8_t sub, uint32_t v, int len) {
    std::vector<uint8_t> a = sdo({static_cast<uint8_t>(0x23 | (4 - len) << 2), static_cast<uint8_t>(index),
                                  static_cast<uint8_t>(index >> 8), sub, static_cast<uint8_t>(v),
                                  static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                  static_cast<uint8_t>(v >> 24)});
    if (a.size() != 8) return 0xFFFFFFFFu;
    if (a[0] == 0x60) return 0;
    return a[0] == 0x80 ? (a[4] | a[5] << 8 | a[6] << 16 | static_cast<uint32_t>(a[7]) << 24) : 0xFFFFFFFEu;
  }
  // Expedited upload: the value, or the abort code with `aborted` set.
  uint32_t read(uint16_t index, uint8_t sub, bool* aborted) {
    std::vector<uint8_t> a = sdo({0x40, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), sub, 0, 0, 0, 0});
    *aborted = a.size() != 8 || a[0] == 0x80;
    if (a.size() != 8) return 0xFFFFFFFFu;
    return a[4] | a[5] << 8 | a[6] << 16 | static_cast<uint32_t>(a[7]) << 24;
  }
};

constexpr uint32_t kMapLen = 0x06040041;

// A tool that disables the mappings of two PDOs first, then writes both and
// enables both: each PDO ends with its own entries, and the received PDO is
// unpacked into the register its new mapping names.
TEST(CanOpenPeersE2E, TwoPdosRemappedTogetherKeepTheirOwnEntries) {
  Node n;
  ASSERT_NO_FATAL_FAILURE(n.start(PdoTable()));
  EXPECT_EQ(0u, n.write(0x1600, 0, 0, 1));
  EXPECT_EQ(0u, n.write(0x1A00, 0, 0, 1));
  EXPECT_EQ(0u, n.write(0x1600, 1, 0x202D0210, 4));
  EXPECT_EQ(0u, n.write(0x1A00, 1, 0x20240308, 4));
  EXPECT_EQ(0u, n.write(0x1600, 0, 1, 1));
  EXPECT_EQ(0u, n.write(0x1A00, 0, 1, 1));
  bool aborted = false;
  EXPECT_EQ(0x202D0210u, n.read(0x1600, 1, &aborted));
  EXPECT_FALSE(aborted);
  EXPECT_EQ(0x20240308u, n.read(0x1A00, 1, &aborted));
  EXPECT_FALSE(aborted);
  EXPECT_EQ(1u, n.read(0x1A00, 0, &aborted) & 0xFF);

  const int reg = (24576 + 16 - 1024) / 16;  // 0x202D sub 2
  n.bus->send(0x205, {0x34, 0x12});
  std::vector<uint16_t> r;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    r = n.panel->registers();
    return r.size() > static_cast<size_t>(reg) && r[reg] == 0x1234;
  })) << n.panel->output();
  EXPECT_EQ(0, r[reg - 1]) << "the old mapping's register is left alone";
}

// Editing one entry of a statically mapped PDO: a total that stays within
// 1..64 bits is taken, one past 64 bits is refused and changes nothing.
TEST(CanOpenPeersE2E, EntryEditOfAStaticMappingIsRefusedPast64Bits) {
  Node n;
  ASSERT_NO_FATAL_FAILURE(n.start(PdoTable()));
  struct Case {
    uint32_t entry;
    uint32_t answer;   // 0 done, else the abort code
    uint32_t readBack;
  } cases[] = {
      {0x2024013F, kMapLen, 0x20240110},  // 63 + 16 bits
      {0x20240131, kMapLen, 0x20240110},  // 49 + 16 bits
      {0x20240130, 0, 0x20240130},        // 48 + 16 bits: exactly 64
      {0x20240131, kMapLen, 0x20240130},  // the PDO is dynamically mapped now
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.entry);
    EXPECT_EQ(c.answer, n.write(0x1A00, 1, c.entry, 4));
    bool aborted = false;
    EXPECT_EQ(c.readBack, n.read(0x1A00, 1, &aborted));
    EXPECT_FALSE(aborted);
    EXPECT_EQ(2u, n.read(0x1A00, 0, &aborted) & 0xFF);
  }
}

// A client that starts a block download and vanishes: once 2 s of the
// controller's clock pass without a segment, the block is aborted (protocol
// timed out) and the next client's request is answered as its own. A client
// whose segment comes within the 2 s completes its block.
TEST(CanOpenPeersE2E, AbandonedBlockDownloadEndsByTheClock) {
  Node n;
  ASSERT_NO_FATAL_FAILURE(n.start(PdoTable(), true));
  // A 5-byte programming request from node 0x20, its one segment late but in time.
  std::vector<uint8_t> a = n.sdo({0xC2, 0x00, 0x50, 0x00, 5, 0, 0, 0});
  ASSERT_EQ(8u, a.size());
  ASSERT_EQ(0xA0, a[0]);
  n.advanceMs(1900);
  a = n.sdo({0x81, 0x20, 1, 1, 5, 0xF9, 0, 0});
  ASSERT_EQ(8u, a.size());
  EXPECT_EQ(0xA2, a[0]);

  a = n.sdo({0xC2, 0x00, 0x50, 0x00, 10, 0, 0, 0});
  ASSERT_EQ(8u, a.size());
  ASSERT_EQ(0xA0, a[0]);
  const size_t from = n.bus->seen.size();
  for (int i = 0; i < 22; ++i) n.advanceMs(100);
  const int abort = n.await(kTx, from, [](const Frame& f) { return f.data.size() == 8 && f.data[0] == 0x80; });
  ASSERT_GE(abort, 0) << n.panel->output();
  EXPECT_EQ((std::vector<uint8_t>{0x80, 0x00, 0x50, 0x00, 0x00, 0x00, 0x04, 0x05}), n.bus->seen[abort].data);
  bool aborted = false;
  EXPECT_EQ(0x195u, n.read(0x1000, 0, &aborted));
  EXPECT_FALSE(aborted);
}

// Node guarding from the table (guard time 100 ms, factor 3) and a TPDO sent
// by its event timer once 500 ms have passed, whose frames show that a transmit pass ran
// at the clock set.
std::vector<uint8_t> GuardTable() {
  std::vector<uint8_t> t = PdoTable();
  t[0x10] = 100;
  t[0x12] = 3;
  const uint32_t comm = t[0x44] | t[0x45] << 8;
  t[comm] = 254;
  t[comm + 6] = 0xF4;
  t[comm + 7] = 0x01;
  return t;
}

// Status bit 17 (life guarding lost) follows the life time written over SDO:
// a guard time of 0 switches life guarding off (no loss is reported however
// long no guard request comes), and a new guard time counts from its write.
TEST(CanOpenPeersE2E, GuardTimeWrittenOverSdoSetsTheLifeTime) {
  Node n;
  ASSERT_NO_FATAL_FAILURE(n.start(GuardTable(), true));
  constexpr uint32_t kLifeLost = 1u << 17;
  bool aborted = false;
  auto status = [&] { return n.read(0x1002, 0, &aborted); };
  // Moves the clock and waits for the TPDO of a transmit pass after it.
  auto pass = [&](uint64_t ms) {
    n.bus->take();
    const size_t from = n.bus->seen.size();
    n.advanceMs(ms);
    return n.await(0x185, from, [](const Frame&) { return true; }) >= 0;
  };
  ASSERT_TRUE(pass(600));
  EXPECT_TRUE(status() & kLifeLost) << "no guard request for 600 ms";
  // Guard requests resume: answered, and the loss is cleared.
  n.bus->take();
  const size_t from = n.bus->seen.size();
  n.bus->send(0x40000000u | 0x705, 0, {});
  ASSERT_GE(n.await(0x705, from, [](const Frame& f) { return f.data.size() == 1; }), 0);
  EXPECT_FALSE(status() & kLifeLost);

  EXPECT_EQ(0u, n.write(0x100C, 0, 0, 2));
  EXPECT_FALSE(status() & kLifeLost);
  ASSERT_TRUE(pass(1000));
  ASSERT_TRUE(pass(1000));
  EXPECT_FALSE(status() & kLifeLost) << "guarding is off";

  EXPECT_EQ(0u, n.write(0x100C, 0, 200, 2));  // life time 600 ms from now
  ASSERT_TRUE(pass(550));
  EXPECT_FALSE(status() & kLifeLost);
  ASSERT_TRUE(pass(550));
  EXPECT_TRUE(status() & kLifeLost);
  EXPECT_FALSE(aborted);
}

// SYNC consumer on 0x80 with a period of 100 ms and a synchronous window
// length of 0 (no window), the TPDO acyclic synchronous (type 0).
std::vector<uint8_t> SyncTable() {
  std::vector<uint8_t> t = PdoTable();
  Put32(t, 0x04, 0x80);
  Put32(t, 0x08, 100000);
  Put32(t, 0x0C, 0);
  const uint32_t comm = t[0x44] | t[0x45] << 8;
  t[comm] = 0;
  return t;
}

// With a window length of 0 the synchronous PDOs are not bound to a window:
// a type-0 TPDO whose data change a millisecond after the SYNC still goes out.
TEST(CanOpenPeersE2E, WindowLengthZeroLeavesSynchronousPdosUnbound) {
  Node n;
  ASSERT_NO_FATAL_FAILURE(n.start(SyncTable(), true));
  n.bus->send(0x80, {});
  bool aborted = false;
  ASSERT_EQ(0x195u, n.read(0x1000, 0, &aborted));  // the SYNC before it is taken
  n.advanceMs(1);
  n.bus->take();
  const size_t from = n.bus->seen.size();
  ASSERT_EQ(0u, n.write(0x2024, 1, 0x1234, 2));
  const int at = n.await(0x185, from, [](const Frame&) { return true; });
  ASSERT_GE(at, 0) << n.panel->output();
  EXPECT_EQ((std::vector<uint8_t>{0x34, 0x12, 0, 0}), n.bus->seen[at].data);
}

// A slave that consumes the heartbeat of node 9 (100 ms) and is guarded by
// its master (guard time 100 ms, factor 3).
std::vector<uint8_t> ConsumerGuardedTable() {
  std::vector<uint8_t> t = PdoTable();
  t[0x10] = 100;
  t[0x12] = 3;
  t[0x13] = 1;
  Put32(t, 0x14, Append(t, {100, 0, 9, 0}));
  return t;
}

// A remote frame on 0x701-0x77F is a guard request, never a heartbeat: the
// node answers the ones for itself, and a producer whose heartbeat stays
// away is found lost although someone keeps sending guard requests to it.
TEST(CanOpenPeersE2E, GuardRequestsAreNotHeartbeats) {
  Node n;
  ASSERT_NO_FATAL_FAILURE(n.start(ConsumerGuardedTable(), true));
  n.bus->take();
  const size_t from = n.bus->seen.size();
  n.bus->send(0x40000000u | (0x700 + kNode), 1, {});
  const int answer = n.await(0x700 + kNode, from, [](const Frame& f) { return !(f.word & 0x40000000u); });
  ASSERT_GE(answer, 0) << "the guard request is answered";
  EXPECT_EQ(std::vector<uint8_t>{0x05}, n.bus->seen[answer].data);

  constexpr uint32_t kHbLost = 1u << 18;
  bool aborted = false;
  n.bus->send(0x709, {0x05});
  EXPECT_FALSE(n.read(0x1002, 0, &aborted) & kHbLost);
  for (int i = 0; i < 3; ++i) {
    n.advanceMs(50);
    n.bus->send(0x40000000u | 0x709, 1, {});
    n.read(0x1002, 0, &aborted);  // the request has been taken
  }
  EXPECT_TRUE(n.read(0x1002, 0, &aborted) & kHbLost) << "no heartbeat for 150 ms";
  EXPECT_FALSE(aborted);
}
}  // namespace
