// The running controller on two simulated CAN buses: its second CANopen node
// announces itself on port 1's bus once the CANopen table names a node, and
// the two buses stay apart.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <dirent.h>
#include <unistd.h>

#include <cstring>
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

std::vector<uint8_t> CanOpenTable(uint8_t node) {
  std::vector<uint8_t> t(116, 0);
  t[1] = node;
  t[0x13] = 0x80;  // no slave list
  t[0x1B] = 0x80;  // EMCY off
  t[0x21] = 1;     // one SDO channel
  return t;
}

TEST(CanPortsE2E, SecondNodeBootsOnPortOneWhenTheTableNamesANode) {
  DevRoot root;
  root.mkdirs("/sim");
  Member bus0(root.host("/sim/can0")), bus1(root.host("/sim/can1"));
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ("", ConnectPort(root.host("/sim/ttySP0"), &link, &host));
  const uint32_t node0 = panel.sysReg(29);

  // Without a table the first node boots on its register node ID; the
  // second has no node ID and stays silent.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return bus0.heard(0x700 + node0); })) << panel.output();
  EXPECT_FALSE(bus1.heard(0x700 + node0));
  EXPECT_TRUE(bus1.seen.empty());

  ASSERT_EQ(pclient::ACK, host->download(23, CanOpenTable(5))) << host->lastError();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return bus1.heard(0x705); })) << panel.output();
  ASSERT_EQ(1u, bus1.seen.size());
  EXPECT_EQ(std::vector<uint8_t>{0}, bus1.seen[0].data);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return bus0.heard(0x705); }));
  EXPECT_EQ("125000", root.readText("/sys/devices/platform/FlexCAN.1/bitrate").substr(0, 6));

  // The first node answers an SDO request on its own bus only.
  bus0.send(0x605, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
  ASSERT_TRUE(PanelProcess::waitFor([&] { return bus0.heard(0x585); })) << panel.output();
  EXPECT_FALSE(bus1.heard(0x585));
  EXPECT_EQ(1u, bus1.seen.size());
}

// A controller with the node table downloaded, and a bus member on port 0.
struct NodeOnBus {
  DevRoot root;
  std::unique_ptr<Member> bus;
  std::unique_ptr<PanelProcess> panel;
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  std::unique_ptr<PanelClockDriver> clock;  // manual clock: moves during the controller's start-up only

  void start(uint8_t node) { start(node, CanOpenTable(node)); }
  // With `manual` the controller runs on the manual clock, which stands still
  // once the controller has started: only advanceMs moves it.
  void start(uint8_t node, const std::vector<uint8_t>& table, bool manual = false) {
    root.mkdirs("/sim");
    bus = std::make_unique<Member>(root.host("/sim/can0"));
    PanelProcess::Options o;
    o.manualClock = manual;
    panel = std::make_unique<PanelProcess>(root, o);
    if (manual) clock = std::make_unique<PanelClockDriver>(*panel);
    ASSERT_FALSE(panel->registers().empty()) << panel->output();
    // Started: the clock stands from here on, so the tool's packets never
    // meet a time-out however slowly a loaded machine hands them over.
    if (clock) clock->halt();
    ASSERT_EQ("", ConnectPort(root.host("/sim/ttySP0"), &link, &host));
    ASSERT_EQ(pclient::ACK, host->download(23, table)) << host->lastError();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return bus->heard(0x700u + node); })) << panel->output();
    host.reset();
    link.reset();
  }
  void advanceMs(uint64_t ms) { panel->advanceClock(ms * 1000000); }
  // Index of the first frame with `id` at or after `from` that passes `pred`, or -1.
  int find(uint32_t id, size_t from, const std::function<bool(const Frame&)>& pred) {
    bus->heard(id);
    for (size_t i = from; i < bus->seen.size(); ++i)
      if (bus->seen[i].id() == id && pred(bus->seen[i])) return static_cast<int>(i);
    return -1;
  }
  std::string dump() {
    std::string o;
    char t[8];
    for (const Frame& f : bus->seen) {
      o += std::to_string(f.id()) + ":";
      for (uint8_t b : f.data) {
        std::snprintf(t, sizeof t, " %02x", b);
        o += t;
      }
      o += "\n";
    }
    return o;
  }
  int await(uint32_t id, size_t from, const std::function<bool(const Frame&)>& pred, double s = kHungSeconds) {
    int at = -1;
    PanelProcess::waitFor([&] { return (at = find(id, from, pred)) >= 0; }, s);
    return at;
  }
};

bool SdoOf(const Frame& f, uint16_t index) {
  return f.data.size() == 8 && (f.data[0] & 0xE0) != 0xA0 && f.data[1] == (index & 0xFF) && f.data[2] == (index >> 8);
}

// A host node that sends a programming request over SDO and then never takes
// the answer block: the node still answers only the requests addressed to it.
TEST(CanPortsE2E, UnansweredReplyBlockLeavesOtherNodesRequestsAlone) {
  NodeOnBus n;
  ASSERT_NO_FATAL_FAILURE(n.start(5));
  // Request 1 (the mode) to node 5 from host node 0x20, as a 5-byte block.
  n.bus->send(0x605, {0xC2, 0x00, 0x50, 0x00, 5, 0, 0, 0});
  ASSERT_GE(n.await(0x585, 0, [](const Frame& f) { return !f.data.empty() && f.data[0] == 0xA0; }), 0);
  n.bus->send(0x605, {0x81, 0x20, 1, 1, 5, 0xF9, 0, 0});
  ASSERT_GE(n.await(0x585, 0, [](const Frame& f) { return !f.data.empty() && f.data[0] == 0xA2; }), 0);
  // The answer block starts; its initiate is never acknowledged.
  ASSERT_GE(n.await(0x620, 0, [](const Frame& f) { return !f.data.empty() && f.data[0] == 0xC2; }), 0)
      << n.panel->output() << n.dump();
  const size_t from = n.bus->seen.size();
  // A request to node 7, then one to this node: only the second is answered.
  n.bus->send(0x607, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0});
  n.bus->send(0x605, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
  ASSERT_GE(n.await(0x585, from, [](const Frame& f) { return SdoOf(f, 0x1000); }), 0) << n.panel->output();
  EXPECT_EQ(-1, n.find(0x585, from, [](const Frame& f) { return SdoOf(f, 0x1018); }));
  EXPECT_TRUE(n.panel->running());
}

// Host node 0x20 sends the mode request to node 5 as a 5-byte block; the
// node's answer block starts on 0x620. Returns the index of that initiate.
int AskMode(NodeOnBus& n, size_t from) {
  n.bus->send(0x605, {0xC2, 0x00, 0x50, 0x00, 5, 0, 0, 0});
  if (n.await(0x585, from, [](const Frame& f) { return !f.data.empty() && f.data[0] == 0xA0; }) < 0) return -1;
  n.bus->send(0x605, {0x81, 0x20, 1, 1, 5, 0xF9, 0, 0});
  if (n.await(0x585, from, [](const Frame& f) { return !f.data.empty() && f.data[0] == 0xA2; }) < 0) return -1;
  return n.await(0x620, from, [](const Frame& f) { return f.data.size() == 8 && f.data[0] == 0xC2; });
}

// Acknowledges the answer block whose initiate is at `at`, takes its segments
// and ends it; the announced bytes, or nothing when a segment is missing.
std::vector<uint8_t> TakeAnswer(NodeOnBus& n, int at) {
  const Frame init = n.bus->seen[at];
  const uint32_t size = init.data[4] | init.data[5] << 8;
  const uint8_t segs = static_cast<uint8_t>((size + 6) / 7);
  n.bus->send(0x5A0, {0xA0, 0x00, 0x50, 0x00, segs, 0, 0, 0});
  int last = n.await(0x620, at + 1, [](const Frame& f) { return !f.data.empty() && (f.data[0] & 0x80); });
  if (last < 0) return {};
  std::vector<uint8_t> bytes;
  uint8_t seq = 0;
  for (int i = at + 1; i <= last; ++i) {
    const Frame& f = n.bus->seen[i];
    if (f.id() != 0x620) continue;
    seq = f.data[0] & 0x7F;
    bytes.insert(bytes.end(), f.data.begin() + 1, f.data.end());
  }
  n.bus->send(0x5A0, {0xA2, seq, segs, 0, 0, 0, 0, 0});
  if (seq != segs) return {};
  bytes.resize(size);
  return bytes;
}

// Another client reads an object of the node while the node's answer to a
// programming request waits for the host: the host still gets the answer the
// node composed, not the bytes of that other exchange.
TEST(CanPortsE2E, AnswerBlockKeepsItsBytesWhileTheNodeServesAnotherClient) {
  NodeOnBus n;
  ASSERT_NO_FATAL_FAILURE(n.start(5));
  int at = AskMode(n, 0);
  ASSERT_GE(at, 0) << n.panel->output() << n.dump();
  const std::vector<uint8_t> alone = TakeAnswer(n, at);
  ASSERT_GT(alone.size(), 1u) << n.dump();
  EXPECT_EQ(5, alone[0]) << "the answer starts with the sender's node ID";

  at = AskMode(n, n.bus->seen.size());
  ASSERT_GE(at, 0) << n.panel->output() << n.dump();
  const size_t from = n.bus->seen.size();
  n.bus->send(0x605, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0});
  ASSERT_GE(n.await(0x585, from, [](const Frame& f) { return SdoOf(f, 0x1018); }), 0) << n.dump();
  EXPECT_EQ(alone, TakeAnswer(n, at)) << n.dump();
}

// An RPDO on 0x205 that maps two 16-bit objects (registers 1473 and 1474),
// status words in registers 100 and 101.
std::vector<uint8_t> RpdoTable() {
  std::vector<uint8_t> t = CanOpenTable(5);
  auto put32 = [&](uint32_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) t[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto append = [&](const std::vector<uint8_t>& b) {
    uint32_t off = static_cast<uint32_t>(t.size());
    t.insert(t.end(), b.begin(), b.end());
    return off;
  };
  put32(0x54, 1024 + 16 * 99);
  t[0x32] = 1;
  put32(0x38, append({2}));
  put32(0x40, append({0x05, 0x02, 0, 0}));
  put32(0x48, append({255, 0, 0, 0, 0, 0, 0, 0}));
  put32(0x50, append({0x10, 0x01, 0x2D, 0x20, 0x10, 0x02, 0x2D, 0x20}));
  return t;
}

// A PDO shorter than its mapping is refused whole (status bit 7): the
// registers keep the last whole PDO, never its first half beside the old
// second half.
TEST(CanPortsE2E, ShortRpdoLeavesTheRegistersOfTheLastWholeOne) {
  NodeOnBus n;
  ASSERT_NO_FATAL_FAILURE(n.start(5, RpdoTable()));
  const int a = (24576 - 1024) / 16, b = a + 1, status = 99;
  n.bus->send(0x205, {0x34, 0x12, 0x78, 0x56});
  std::vector<uint16_t> r;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    r = n.panel->registers();
    return r.size() > static_cast<size_t>(b) && r[a] == 0x1234 && r[b] == 0x5678;
  })) << n.panel->output();
  EXPECT_EQ(0, r[status] & 0x80);
  n.bus->send(0x205, {0x11, 0x11, 0x22});
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    r = n.panel->registers();
    return r.size() > static_cast<size_t>(b) && (r[status] & 0x80);
  })) << n.panel->output();
  EXPECT_EQ(0x1234, r[a]);
  EXPECT_EQ(0x5678, r[b]);
  // The next whole PDO is taken and clears the bit.
  n.bus->send(0x205, {0x22, 0x22, 0x33, 0x33});
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    r = n.panel->registers();
    return r.size() > static_cast<size_t>(b) && r[a] == 0x2222 && r[b] == 0x3333;
  })) << n.panel->output();
  EXPECT_EQ(0, r[status] & 0x80);
}

// Node 5 as NMT master of slave 7 (node guarding, monitoring time 60 s by
// default, so the master's SDO reads wait a minute for an answer), which must
// have device type 0x00020191; client SDO 0x607 / 0x587.
std::vector<uint8_t> MasterTable(uint16_t monitorMs = 60000) {
  std::vector<uint8_t> t = CanOpenTable(5);
  auto put32 = [&](std::vector<uint8_t>& v, uint32_t off, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[off + i] = static_cast<uint8_t>(x >> (8 * i));
  };
  t[0x13] = 1;
  t[0x23] = 0x01;
  std::vector<uint8_t> slave(56, 0);
  slave[0] = 0x01;
  slave[2] = static_cast<uint8_t>(monitorMs);
  slave[3] = static_cast<uint8_t>(monitorMs >> 8);
  slave[7] = 7;
  put32(slave, 8, 0x00020191);
  put32(t, 0x14, static_cast<uint32_t>(t.size()));
  t.insert(t.end(), slave.begin(), slave.end());
  std::vector<uint8_t> client(12, 0);
  put32(client, 0, 0x607);
  put32(client, 4, 0x587);
  put32(t, 0x2C, static_cast<uint32_t>(t.size()));
  t.insert(t.end(), client.begin(), client.end());
  return t;
}

// Another client reads objects of the master while the master's own read of
// its slave waits for the answer: the slave's answer still completes that read
// (the slave is started next), it is not lost for an index that changed; and
// a segmented upload started before that read keeps its bytes across it.
TEST(CanPortsE2E, MastersSlaveReadSurvivesARequestServedMeanwhile) {
  NodeOnBus n;
  ASSERT_NO_FATAL_FAILURE(n.start(5, MasterTable()));
  auto nmt = [](uint8_t cmd, uint8_t node) {
    return [=](const Frame& f) { return f.data.size() == 2 && f.data[0] == cmd && f.data[1] == node; };
  };
  ASSERT_GE(n.await(0, 0, nmt(0x82, 0)), 0) << n.panel->output() << n.dump();
  // The software version (0x100A) in one segment, uploaded alone first.
  auto initiate = [&] {
    const size_t at = n.bus->seen.size();
    n.bus->send(0x605, {0x40, 0x0A, 0x10, 0x00, 0, 0, 0, 0});
    return n.await(0x585, at, [](const Frame& f) { return SdoOf(f, 0x100A) && f.data[0] == 0x41; });
  };
  auto segment = [&]() -> std::vector<uint8_t> {
    const size_t at = n.bus->seen.size();
    n.bus->send(0x605, {0x60, 0, 0, 0, 0, 0, 0, 0});
    int i = n.await(0x585, at, [](const Frame& f) { return f.data.size() == 8 && (f.data[0] & 0xE0) == 0; });
    return i < 0 ? std::vector<uint8_t>{} : n.bus->seen[i].data;
  };
  ASSERT_GE(initiate(), 0) << n.dump();
  const std::vector<uint8_t> version = segment();
  ASSERT_EQ(8u, version.size()) << n.dump();
  EXPECT_NE(0x0F, version[0]) << "the segment carries bytes";
  ASSERT_GE(initiate(), 0) << n.dump();

  n.bus->send(0x707, {0x7F});  // the slave is back, pre-operational
  const int read = n.await(0x607, 0, [](const Frame& f) { return SdoOf(f, 0x1000) && f.data[0] == 0x40; });
  ASSERT_GE(read, 0) << n.dump();
  EXPECT_EQ(version, segment());
  const size_t from = n.bus->seen.size();
  n.bus->send(0x605, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0});
  ASSERT_GE(n.await(0x585, from, [](const Frame& f) { return SdoOf(f, 0x1018); }), 0) << n.dump();
  n.bus->send(0x587, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x02, 0x00});
  ASSERT_GE(n.await(0, from, nmt(1, 7)), 0) << n.dump();
  EXPECT_EQ(-1, n.find(0x607, read + 1, [](const Frame&) { return true; })) << "the read was not repeated";
}

// A slave that never answers the master's read: the read is repeated once
// its time-out (the 100 ms monitoring time) has passed, however many requests
// of other clients the master answers meanwhile.
TEST(CanPortsE2E, RequestsServedMeanwhileDoNotHoldOffTheMastersTimeOut) {
  NodeOnBus n;
  ASSERT_NO_FATAL_FAILURE(n.start(5, MasterTable(100), true));
  ASSERT_GE(n.await(0, 0, [](const Frame& f) { return f.data == std::vector<uint8_t>{0x82, 0}; }), 0) << n.dump();
  n.bus->send(0x707, {0x7F});
  auto readOf = [](const Frame& f) { return SdoOf(f, 0x1000) && f.data[0] == 0x40; };
  // The clock has stood since before the table came: this read is the first.
  const int first = n.await(0x607, 0, readOf);
  ASSERT_GE(first, 0) << n.dump();
  for (int i = 0; i < 4; ++i) {
    n.advanceMs(40);
    const size_t from = n.bus->seen.size();
    n.bus->send(0x605, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0});
    ASSERT_GE(n.await(0x585, from, [](const Frame& f) { return SdoOf(f, 0x1018); }), 0) << n.dump();
  }
  EXPECT_GE(n.await(0x607, first + 1, readOf), 0) << "repeated after 160 ms\n" << n.dump();
}

// A slave node 5 that consumes the heartbeats of nodes 8 and 9 (1 s each),
// status words in registers 100 and 101.
std::vector<uint8_t> ConsumerTable() {
  std::vector<uint8_t> t = CanOpenTable(5);
  t[0x13] = 2;
  t[0x14] = static_cast<uint8_t>(t.size());
  t[0x54] = (1024 + 16 * 99) & 0xFF;
  t[0x55] = (1024 + 16 * 99) >> 8;
  for (uint8_t node : {8, 9}) t.insert(t.end(), {0xE8, 0x03, node, 0});
  return t;
}

// Status bit 18 (heartbeat lost) stays set while any consumed producer is
// still lost, and clears when the last one is back.
TEST(CanPortsE2E, HeartbeatLostStaysWhileAnyProducerIsMissing) {
  NodeOnBus n;
  ASSERT_NO_FATAL_FAILURE(n.start(5, ConsumerTable(), true));
  const int high = 100;  // status bits 16-31
  // A heartbeat from `node`, then a read that the node answers after it: the
  // snapshot taken after that answer shows what the heartbeat left.
  auto beat = [&](uint8_t node) -> uint16_t {
    n.bus->send(0x700u + node, {0x05});
    const size_t from = n.bus->seen.size();
    n.bus->send(0x605, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
    EXPECT_GE(n.await(0x585, from, [](const Frame& f) { return SdoOf(f, 0x1000); }), 0) << n.dump();
    return n.panel->registers()[high];
  };
  EXPECT_EQ(0, beat(8) & 0x04);
  EXPECT_EQ(0, beat(9) & 0x04);
  n.advanceMs(1001);
  std::vector<uint16_t> r;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    r = n.panel->registers();
    return r.size() > static_cast<size_t>(high) && (r[high] & 0x04);
  })) << n.panel->output();
  EXPECT_EQ(0x04, beat(8) & 0x04) << "node 9 is still lost";
  EXPECT_EQ(0, beat(9) & 0x04);
}

// Error frames from the bus show in the node's status word (bits 21 to 23)
// until the next frame goes by.
TEST(CanPortsE2E, ErrorFramesShowInTheStatusWordUntilTheNextFrame) {
  NodeOnBus n;
  std::vector<uint8_t> table = CanOpenTable(5);
  table[0x54] = (1024 + 16 * 99) & 0xFF;  // status words in registers 100 and 101
  table[0x55] = (1024 + 16 * 99) >> 8;
  ASSERT_NO_FATAL_FAILURE(n.start(5, table));
  const int high = 100;  // status bits 16-31
  struct Case {
    const char* what;
    uint32_t word;
    uint8_t d1;
    uint16_t bit;
  } cases[] = {
      {"controller overflow", 0x20000004u, 0x01, 0x20},
      {"receive passive", 0x20000004u, 0x10, 0x80},
      {"transmit warning", 0x20000004u, 0x08, 0x80},
      {"bus off", 0x20000040u, 0x00, 0x40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    n.bus->send(c.word, {0, c.d1, 0, 0, 0, 0, 0, 0});
    std::vector<uint16_t> r;
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      r = n.panel->registers();
      return r.size() > static_cast<size_t>(high) && (r[high] & c.bit);
    })) << n.panel->output();
    EXPECT_EQ(c.bit, r[high] & 0xE0);
    const size_t from = n.bus->seen.size();
    n.bus->send(0x605, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
    ASSERT_GE(n.await(0x585, from, [](const Frame& f) { return SdoOf(f, 0x1000); }), 0) << n.dump();
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      r = n.panel->registers();
      return r.size() > static_cast<size_t>(high) && !(r[high] & 0xE0);
    })) << n.panel->output();
  }
  EXPECT_TRUE(n.panel->running());
}

// Another master's NMT commands for this node: stopped, it answers no SDO
// request; started again, it does; a reset of its communication boots it
// again on the bus, and it goes on answering.
TEST(CanPortsE2E, NmtCommandsOfAnotherMaster) {
  NodeOnBus n;
  ASSERT_NO_FATAL_FAILURE(n.start(5));
  auto read = [&](uint8_t sub) { n.bus->send(0x605, {0x40, 0x00, 0x10, sub, 0, 0, 0, 0}); };
  auto answered = [&](size_t from, uint8_t sub) {
    return n.find(0x585, from, [=](const Frame& f) { return SdoOf(f, 0x1000) && f.data[3] == sub; });
  };
  size_t from = n.bus->seen.size();
  n.bus->send(0, {0x02, 7});  // stop node 7: not this one
  read(1);
  ASSERT_GE(n.await(0x585, from, [](const Frame& f) { return SdoOf(f, 0x1000) && f.data[3] == 1; }), 0);
  n.bus->send(0, {0x02, 5});
  read(2);
  n.bus->send(0, {0x01, 0});  // start all
  read(3);
  ASSERT_GE(n.await(0x585, from, [](const Frame& f) { return SdoOf(f, 0x1000) && f.data[3] == 3; }), 0) << n.dump();
  EXPECT_EQ(-1, answered(from, 2)) << "stopped: no answer";
  from = n.bus->seen.size();
  n.bus->send(0, {0x82, 5});
  ASSERT_GE(n.await(0x705, from, [](const Frame& f) { return f.data == std::vector<uint8_t>{0}; }), 0) << n.dump();
  read(4);
  ASSERT_GE(n.await(0x585, from, [](const Frame& f) { return SdoOf(f, 0x1000) && f.data[3] == 4; }), 0) << n.dump();
  EXPECT_TRUE(n.panel->running());
}

// An extended frame is not this 11-bit node's traffic, though its low 11
// bits are 0, the NMT identifier: its reset and stop commands for the node
// change nothing, and the node goes on answering without booting again.
TEST(CanPortsE2E, ExtendedFramesAreNoNmtCommands) {
  NodeOnBus n;
  ASSERT_NO_FATAL_FAILURE(n.start(5));
  constexpr uint32_t kExtendedNmt = 0x80000000u | 0x1234000u;
  size_t from = n.bus->seen.size();
  n.bus->send(kExtendedNmt, {0x82, 5});  // reset communication
  n.bus->send(kExtendedNmt, {0x02, 5});  // stop
  n.bus->send(0x605, {0x40, 0x00, 0x10, 1, 0, 0, 0, 0});
  ASSERT_GE(n.await(0x585, from, [](const Frame& f) { return SdoOf(f, 0x1000) && f.data[3] == 1; }), 0)
      << "stopped by an extended frame\n" << n.dump();
  EXPECT_EQ(-1, n.find(0x705, from, [](const Frame&) { return true; })) << "booted again\n" << n.dump();
  EXPECT_TRUE(n.panel->running());
}

// Host node 0x20 reads system register 29 of node 5 over the programming
// channel: an 8-byte block in two segments. `between` runs after the first.
// The index of the node's answer block initiate on 0x620, or -1.
int ReadNodeId(NodeOnBus& n, size_t from, const std::function<void()>& between) {
  std::vector<uint8_t> pkt = pclient::Frame(22, {5, 16, 0xC0, 0x0D}, 0, false);
  pkt.insert(pkt.begin(), 0x20);
  if (pkt.size() != 8) return -1;
  n.bus->send(0x605, {0xC2, 0x00, 0x50, 0x00, 8, 0, 0, 0});
  if (n.await(0x585, from, [](const Frame& f) { return !f.data.empty() && f.data[0] == 0xA0; }) < 0) return -1;
  n.bus->send(0x605, {0x01, pkt[0], pkt[1], pkt[2], pkt[3], pkt[4], pkt[5], pkt[6]});
  between();
  n.bus->send(0x605, {0x82, pkt[7], 0, 0, 0, 0, 0, 0});
  if (n.await(0x585, from, [](const Frame& f) { return !f.data.empty() && f.data[0] == 0xA2; }) < 0) return -1;
  return n.await(0x620, from, [](const Frame& f) { return f.data.size() == 8 && f.data[0] == 0xC2; });
}

// The master starts reading its slave while a programming request to it is
// half received: the request still reaches the command server whole, its
// answer goes back to the host, not to the slave, and the slave's answer,
// before or after the request's last segment, is the master's and no segment.
TEST(CanPortsE2E, RequestHalfReceivedSurvivesTheMastersSlaveRead) {
  for (bool answerBetween : {false, true}) {
    SCOPED_TRACE(answerBetween ? "slave answers between the segments" : "slave answers after the request");
    NodeOnBus n;
    ASSERT_NO_FATAL_FAILURE(n.start(5, MasterTable()));
    ASSERT_GE(n.await(0, 0, [](const Frame& f) { return f.data == std::vector<uint8_t>{0x82, 0}; }), 0)
        << n.dump();
    // Alone first: the master waits for its slave to show itself.
    int at = ReadNodeId(n, 0, [] {});
    ASSERT_GE(at, 0) << n.panel->output() << n.dump();
    const std::vector<uint8_t> alone = TakeAnswer(n, at);
    ASSERT_GT(alone.size(), 4u) << n.dump();
    EXPECT_EQ(5, alone[0]);

    // Then the slave shows itself between the two segments, and the master's
    // read of its device type goes out before the second.
    const size_t from = n.bus->seen.size();
    auto slaveAnswers = [&] {
      n.bus->send(0x587, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x02, 0x00});
      // Its start shows the master's read has ended, and with it the wait
      // of the answer block.
      EXPECT_GE(n.await(0, from, [](const Frame& f) { return f.data == std::vector<uint8_t>{1, 7}; }), 0)
          << n.dump();
    };
    at = ReadNodeId(n, from, [&] {
      n.bus->send(0x707, {0x7F});
      EXPECT_GE(n.await(0x607, from, [](const Frame& f) { return SdoOf(f, 0x1000); }), 0) << n.dump();
      if (answerBetween) slaveAnswers();
    });
    ASSERT_GE(at, 0) << n.panel->output() << n.dump();
    if (!answerBetween) slaveAnswers();
    EXPECT_EQ(alone, TakeAnswer(n, at)) << n.dump();
    EXPECT_EQ(-1, n.find(0x585, from, [](const Frame& f) { return !f.data.empty() && f.data[0] == 0x80; }))
        << "no abort\n" << n.dump();
  }
}

// Requests on the node's second SDO channel (0x640 / 0x5C0), between the
// segments of a programming request on the first and while its answer waits
// for the host, are answered on their own channel, and the request and its
// answer go on whole.
TEST(CanPortsE2E, SecondChannelIsServedWhileTheFirstReceivesABlock) {
  NodeOnBus n;
  std::vector<uint8_t> t = CanOpenTable(5);
  t[0x21] = 2;
  t[0x28] = static_cast<uint8_t>(t.size());
  t.insert(t.end(), {0x05, 0x06, 0, 0, 0x85, 0x05, 0, 0, 0, 0, 0, 0});  // channel 0: replaced by 0x605/0x585
  t.insert(t.end(), {0x40, 0x06, 0, 0, 0xC0, 0x05, 0, 0, 0, 0, 0, 0});
  ASSERT_NO_FATAL_FAILURE(n.start(5, t));
  int at = ReadNodeId(n, 0, [] {});
  ASSERT_GE(at, 0) << n.panel->output() << n.dump();
  const std::vector<uint8_t> alone = TakeAnswer(n, at);
  ASSERT_GT(alone.size(), 4u) << n.dump();

  const size_t from = n.bus->seen.size();
  at = ReadNodeId(n, from, [&] {
    n.bus->send(0x640, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
    EXPECT_GE(n.await(0x5C0, from, [](const Frame& f) { return SdoOf(f, 0x1000) && f.data[0] == 0x42; }), 0)
        << n.dump();
  });
  ASSERT_GE(at, 0) << n.panel->output() << n.dump();
  // While the answer waits for the host, the second channel is served on its own.
  const size_t later = n.bus->seen.size();
  n.bus->send(0x640, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0});
  EXPECT_GE(n.await(0x5C0, later, [](const Frame& f) { return SdoOf(f, 0x1018); }), 0) << n.dump();
  EXPECT_EQ(-1, n.find(0x585, later, [](const Frame& f) { return SdoOf(f, 0x1018); })) << n.dump();
  EXPECT_EQ(alone, TakeAnswer(n, at)) << n.dump();
}

// A member that never reads: once its queue is full the node gives up on it
// and goes on answering the others (the driver's own wait, no test timing).
TEST(CanPortsE2E, MemberThatNeverReadsDoesNotSilenceTheNode) {
  NodeOnBus n;
  ASSERT_NO_FATAL_FAILURE(n.start(5));
  Member deaf(n.root.host("/sim/can0"), "deaf");
  // Twice as many answers as the deaf member's queue holds.
  for (uint8_t sub = 0; sub < 24; ++sub) {
    const size_t from = n.bus->seen.size();
    n.bus->send(0x605, {0x40, 0x00, 0x10, sub, 0, 0, 0, 0});
    ASSERT_GE(n.await(0x585, from, [&](const Frame& f) { return SdoOf(f, 0x1000) && f.data[3] == sub; }), 0)
        << "request " << int(sub) << "\n" << n.panel->output();
  }
  EXPECT_TRUE(n.panel->running());
}

}  // namespace
