// The controller-network blocks of an IEC application in the running
// controller: heartbeats, requests for other nodes' global data and the
// local global-data table, seen as frames on the simulated CAN bus of port 0
// by a member of that bus, and the node number changed by the application
// and by the ladder's network-ID instruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/can_bus_member.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint32_t kRtr = 0x40000000u;
constexpr uint64_t kMs = 1000000;  // nanoseconds
enum : uint16_t { kBool = 1, kInt = 11 };
constexpr uint16_t kCycles = 63, kOne = 62;  // DINT 63 counts the cycles, DINT 62 holds 1

// Identifiers of the network frames (no data bytes) of a node.
uint32_t QHeartbeat(uint32_t node) { return node * 8; }
uint32_t IHeartbeat(uint32_t node) { return node * 8 + 4; }
uint32_t DigitalRequest(uint32_t node) { return kRtr | node * 8; }
uint32_t AnalogRequest(uint32_t node) { return kRtr | (node * 8 + 3); }

class GlobalDataE2E : public IecPanelE2E {
 protected:
  // Numeric areas 64 wide, the cycle counter at the program's end; the
  // controller on the manual clock, which stands once the application runs.
  static t5img::App app() {
    t5img::App a;
    for (int k = 0; k < 3; ++k) a.alloc[k] = a.init[k] = a.decl[k] = 64;
    a.cycleTime = 10000;
    a.init32 = {{kOne, 1}};
    return a;
  }
  static std::vector<uint16_t> counted(std::vector<uint16_t> code) {
    code.insert(code.end(), {8, kCycles, kCycles, kOne, 68});
    return code;
  }
  // The clock stands from the download on: the bus member, which reads
  // only when the test looks, is never given up on (2 s of that clock), so
  // no frame passes it by.
  void start(const t5img::App& a) {
    root_.mkdirs("/sim");
    bus_ = std::make_unique<canbus::Member>(root_.host("/sim/can0"), "node");
    OwnNetworkNamespace();  // the runtime opens its discovery socket
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &client_), "");
    clock_->halt();
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, t5img::AppBlock(t5img::Image(a), t5img::Bindings({}))));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() > 3; })) << panel_->output();
  }
  // The programming protocol serves requests addressed to the controller's
  // node number: the tool follows it.
  int64_t cycles() {
    client_->setTarget(static_cast<uint8_t>(ownNode()));
    return read(t5img::A32, kCycles, 32);
  }
  // Whole cycles run since now (each request of the tool is a main-loop pass).
  void settle(int n = 3) {
    const int64_t from = cycles();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() >= from + n; })) << panel_->output();
  }
  int64_t i16(uint16_t i) { return read(t5img::A16, i, 16); }
  int64_t b(uint16_t i) { return read(t5img::A8, i, 8); }
  void setInt(uint16_t i, int16_t v) {
    const auto u = static_cast<uint16_t>(v);
    ASSERT_EQ(pclient::ACK, client_->writeRegister(t5img::VarLoc(1, i), 16,
                                                   {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)}));
  }
  void setBool(uint16_t i, bool v) {
    ASSERT_EQ(pclient::ACK, client_->writeRegister(t5img::VarLoc(0, i), 8, {static_cast<uint8_t>(v)}));
  }
  void advanceMs(uint64_t ms) { panel_->advanceClock(ms * kMs); }
  // Frames seen on the bus so far with that identifier word (flags included).
  int count(uint32_t word) {
    bus_->take();
    int n = 0;
    for (const canbus::Frame& f : bus_->seen) n += f.word == word;
    return n;
  }
  // Every network frame seen (identifier below 0x700: no boot-up), in order.
  std::vector<uint32_t> networkFrames() {
    bus_->take();
    std::vector<uint32_t> out;
    for (const canbus::Frame& f : bus_->seen)
      if (f.id() < 0x700) out.push_back(f.word);
    return out;
  }
  uint16_t ownNode() { return panel_->sysReg(29); }

  std::unique_ptr<canbus::Member> bus_;
};

// NETPUTWORD into the analog table (area "AQG") and NETGETWORD out of it,
// one instance per row: what each get finds in its DEST after a put of
// every row, and which requests went on the bus. Node numbers and word
// indexes past the table name nothing: no other node's or word's data.
TEST_F(GlobalDataE2E, TableWordsAndNodesAtAndPastTheirEnds) {
  t5img::App a = app();
  a.map = {t5img::MapVar{"AQG", kInt, 60}};
  struct Put {
    int16_t node, start, count;
    std::vector<int16_t> words;
  };
  struct Get {
    const char* what;
    int16_t node, start, count;
    std::vector<int16_t> expect;  // DEST afterwards (-1: left as it was)
    uint32_t request;             // the remote frame it sends (0: none)
  };
  // The controller's node is 127 (one node number, none set).
  const Put puts[] = {
      {127, 0, 4, {11, 12, 13, 14}},
      {127 + 256, 28, 4, {91, 92, 93, 94}},  // node 383: not node 127
      {127, 256 + 30, 2, {81, 82, 0, 0}},    // word 286: not word 30
      {127, 30, 4, {71, 72, 73, 74}},        // past word 31
      {127, 24, 2, {61, 62, 0, 0}},
  };
  const Get gets[] = {
      {"own words 0..3", 127, 0, 4, {11, 12, 13, 14}, AnalogRequest(127)},
      {"own words 24..25", 127, 24, 2, {61, 62, -1, -1}, AnalogRequest(127)},
      {"words 28..31 never put", 127, 28, 4, {-1, -1, -1, -1}, AnalogRequest(127)},
      {"words 30..31 never put", 127, 30, 2, {-1, -1, -1, -1}, AnalogRequest(127)},
      {"word 31 and one past", 127, 31, 2, {-1, -1, -1, -1}, AnalogRequest(127)},
      {"word 256 + 0", 127, 256, 1, {-1, -1, -1, -1}, AnalogRequest(127)},
      {"node 0", 0, 0, 1, {-1, -1, -1, -1}, AnalogRequest(0)},
      {"node 5", 5, 0, 1, {-1, -1, -1, -1}, AnalogRequest(5)},
      {"node 128", 128, 0, 1, {-1, -1, -1, -1}, 0},
      {"node 259", 259, 0, 1, {-1, -1, -1, -1}, 0},
      {"node -1", -1, 0, 1, {-1, -1, -1, -1}, 0},
  };
  // INT layout: each put row 4 words of SRC from 100 + 8k, NODE, START,
  // COUNT at 104 + 8k; each get row 4 words of DEST from 200 + 8k, its
  // operands at 204 + 8k. Instances: the puts, then the gets.
  a.alloc[1] = a.init[1] = a.decl[1] = 300;
  std::vector<uint16_t> code;
  uint16_t instance = 0;
  a.classes = {{1, "NETPUTWORD"}, {2, "NETGETWORD"}};
  for (size_t k = 0; k < std::size(puts); ++k) {
    const uint16_t at = static_cast<uint16_t>(100 + 8 * k);
    for (size_t w = 0; w < 4; ++w) a.init16.push_back({static_cast<uint16_t>(at + w), static_cast<uint16_t>(puts[k].words[w])});
    a.init16.push_back({static_cast<uint16_t>(at + 4), static_cast<uint16_t>(puts[k].node)});
    a.init16.push_back({static_cast<uint16_t>(at + 5), static_cast<uint16_t>(puts[k].start)});
    a.init16.push_back({static_cast<uint16_t>(at + 6), static_cast<uint16_t>(puts[k].count)});
    a.instances.push_back({1});
    // Type of AREA, NODE, SRC and its count, AREA, START, COUNT.
    code.insert(code.end(), {287, ++instance, 7, kInt, static_cast<uint16_t>(at + 4), at, 4, 60,
                             static_cast<uint16_t>(at + 5), static_cast<uint16_t>(at + 6)});
  }
  for (size_t k = 0; k < std::size(gets); ++k) {
    const uint16_t at = static_cast<uint16_t>(200 + 8 * k);
    for (size_t w = 0; w < 4; ++w) a.init16.push_back({static_cast<uint16_t>(at + w), 0xFFFF});
    a.init16.push_back({static_cast<uint16_t>(at + 4), static_cast<uint16_t>(gets[k].node)});
    a.init16.push_back({static_cast<uint16_t>(at + 5), static_cast<uint16_t>(gets[k].start)});
    a.init16.push_back({static_cast<uint16_t>(at + 6), static_cast<uint16_t>(gets[k].count)});
    a.instances.push_back({2});
    // Type of AREA, NODE, AREA, START, DEST and its count, COUNT.
    code.insert(code.end(), {287, ++instance, 7, kInt, static_cast<uint16_t>(at + 4), 60,
                             static_cast<uint16_t>(at + 5), at, 4, static_cast<uint16_t>(at + 6)});
  }
  a.programs = {{counted(code)}};
  ASSERT_NO_FATAL_FAILURE(start(a));
  ASSERT_EQ(127, ownNode());
  for (size_t k = 0; k < std::size(gets); ++k) {
    SCOPED_TRACE(gets[k].what);
    const uint16_t at = static_cast<uint16_t>(200 + 8 * k);
    for (size_t w = 0; w < 4; ++w) EXPECT_EQ(gets[k].expect[w], i16(static_cast<uint16_t>(at + w))) << "word " << w;
  }
  // Each get sent its one request; nothing else went out.
  std::vector<uint32_t> expected;
  for (const Get& g : gets)
    if (g.request) expected.push_back(g.request);
  // The member takes ten frames at a time: the rest follow in later passes.
  EXPECT_TRUE(PanelProcess::waitFor([&] { return cycles() > 0 && networkFrames().size() >= expected.size(); }));
  ASSERT_NO_FATAL_FAILURE(settle());
  std::vector<uint32_t> sent = networkFrames();
  std::sort(expected.begin(), expected.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(expected, sent);
}

// NETPUTHB and NETGETHB around the wrap of the 32-bit tick counter (100 us
// counts, 2^32 of them about 4.97 days): a Q heartbeat of node 5 sent half a
// second before the wrap comes again 1,000 ms later, not at once and not
// never; an I heartbeat of node 6 sent at a count of 0 (stored as all ones)
// waits its period too; NETGETHB sees node 5's heartbeat for its time-out.
TEST_F(GlobalDataE2E, HeartbeatsAcrossTheTickCounterWrap) {
  t5img::App a = app();
  a.init16 = {{1, 5}, {2, 1000}, {7, 6}, {8, 1001}, {4, 5}, {5, 2000}};
  a.customFunctions = {"NETPUTHB"};
  a.classes = {{1, "NETGETHB"}};
  a.instances = {{1}};
  a.programs = {{counted({286, 1, 4, 1, 1, 2, 2, 3,   // NETPUTHB(BOOL 1, INT 1, INT 2) -> BOOL 2, INT 3
                          286, 1, 4, 5, 7, 8, 6, 9,   // NETPUTHB(BOOL 5, INT 7, INT 8) -> BOOL 6, INT 9
                          287, 1, 5, 3, 4, 5, 4, 6})}};  // NETGETHB(BOOL 3, INT 4, INT 5) -> BOOL 4, INT 6
  ASSERT_NO_FATAL_FAILURE(start(a));
  // The counter now (system registers 149-150; the clock stands).
  auto counter = [&] {
    const std::vector<uint16_t> r = panel_->registers();
    return r.size() > 127u + 150u ? (r[127 + 149] | uint32_t{r[127 + 150]} << 16) : 0u;
  };
  const uint32_t c = counter();
  panel_->advanceClock(uint64_t{0xFFFFFFFFu - c - 4999} * 100000);
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_EQ(0xFFFFFFFFu - 4999, counter());
  ASSERT_NO_FATAL_FAILURE(setBool(1, true));
  ASSERT_NO_FATAL_FAILURE(setBool(3, true));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(1, count(QHeartbeat(5)));
  EXPECT_EQ(1, b(4)) << "NETGETHB sees the heartbeat";
  // The count 0: node 6's I heartbeat.
  advanceMs(500);
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_EQ(0u, counter());
  ASSERT_NO_FATAL_FAILURE(setBool(5, true));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(1, count(IHeartbeat(6)));
  EXPECT_EQ(0, b(2)) << "between two Q heartbeats";
  advanceMs(499);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(1, count(QHeartbeat(5)));
  EXPECT_EQ(1, count(IHeartbeat(6)));
  EXPECT_EQ(1, b(6)) << "between two I heartbeats";
  advanceMs(1);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(2, count(QHeartbeat(5))) << "1,000 ms after the first, over the wrap";
  ASSERT_NO_FATAL_FAILURE(setBool(1, false));
  advanceMs(499);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(1, count(IHeartbeat(6))) << "999 ms after one sent at the count 0";
  advanceMs(1);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(2, count(IHeartbeat(6)));
  // NETGETHB: node 5's last heartbeat was 500 ms ago; its 2,000 ms end.
  advanceMs(1499);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(1, b(4));
  advanceMs(1);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(0, b(4));
  EXPECT_EQ(2, count(QHeartbeat(5)));
}

// SETCANID in the cycle of a NETGETWORD's first call, then with numbers at
// and past the range of node numbers; the ladder's network-ID instruction
// in the same run of the controller, then the application again. A new
// number restarts the network (the node's boot-up frame with it); the same
// one or one out of range leaves everything as it was.
TEST_F(GlobalDataE2E, NodeNumberFromTheApplicationAndTheLadder) {
  t5img::App a = app();
  a.map = {t5img::MapVar{"AQG", kInt, 30}};
  a.init16 = {{4, 9}, {5, 0}, {6, 1}, {10, 5}};
  a.customFunctions = {"SETCANID"};
  a.classes = {{1, "NETGETWORD"}};
  a.instances = {{1}};
  // While BOOL 1: NETGETWORD of node 9 (INT 4), word INT 5, INT 6 words
  // into INT 20..23, then SETCANID(INT 10).
  a.programs = {{counted({66, 1, 30,                             //
                          287, 1, 7, kInt, 4, 30, 5, 20, 4, 6,  //
                          286, 1, 1, 10, 11})}};
  ASSERT_NO_FATAL_FAILURE(start(a));
  auto boots = [&](uint32_t node) { return count(0x700 + node); };
  ASSERT_EQ(127, ownNode());
  ASSERT_NO_FATAL_FAILURE(setBool(1, true));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return ownNode() == 5; }));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(5, ownNode());
  EXPECT_EQ(1, boots(5));
  EXPECT_EQ(1, count(AnalogRequest(9))) << "the request made before the restart went out";
  struct Case {
    int16_t id;
    uint16_t node;  // afterwards
    bool restarted;
  } cases[] = {{5, 5, false},  {0, 5, false},    {-1, 5, false}, {128, 5, false}, {200, 5, false},
               {254, 5, false}, {127, 127, true}, {1, 1, true},   {1, 1, false},   {126, 126, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const int before = boots(c.node);
    ASSERT_NO_FATAL_FAILURE(setInt(10, c.id));
    // The node number is taken before the tool addresses the controller
    // again: a request to the old number would be relayed over CAN and wait
    // for an answer on the halted clock.
    ASSERT_TRUE(PanelProcess::waitFor([&] { return ownNode() == c.node; })) << ownNode();
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(c.node, ownNode());
    EXPECT_EQ(before + c.restarted, boots(c.node));
  }
  EXPECT_EQ(1, count(AnalogRequest(9))) << "one request per instance";
  // The ladder: NETID #20 while R0.0, then NETID R10 while R0.1.
  ASSERT_EQ(pclient::ACK, client_->setMode(0));
  LadderImage img = Ladder("LD R0.0; NETID #20; LD R0.1; NETID R10; END");
  ASSERT_NO_FATAL_FAILURE(DownloadTables(*client_, {{0, tables::LadderBody(img.tokens, img.features())}}));
  auto reg = [&](uint32_t word, uint16_t v) {
    ASSERT_EQ(pclient::ACK, client_->writeRegister(1024 + 16 * word, 16,
                                                   {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}));
  };
  ASSERT_NO_FATAL_FAILURE(reg(10, 128));
  ASSERT_NO_FATAL_FAILURE(reg(0, 1));
  ASSERT_EQ(pclient::ACK, client_->setMode(2));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return ownNode() == 20; }));
  client_->setTarget(20);
  EXPECT_EQ(1, boots(20));
  const int boots127 = boots(127);
  ASSERT_NO_FATAL_FAILURE(reg(0, 2));
  for (int k = 0; k < 3; ++k) panel_->registers();  // whole scans
  EXPECT_EQ(20, ownNode()) << "128 is past the range";
  ASSERT_NO_FATAL_FAILURE(reg(10, 127));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return ownNode() == 127; }));
  client_->setTarget(127);
  EXPECT_EQ(boots127 + 1, boots(127));
  // The application again: its SETCANID(5) and a new instance's request.
  ASSERT_NO_FATAL_FAILURE(reg(0, 0));
  std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(a), t5img::Bindings({}));
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, ladder));
  ASSERT_NO_FATAL_FAILURE(setBool(1, true));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return ownNode() == 5; }));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return count(AnalogRequest(9)) == 2; }));
}

// A bus member that takes no frame holds the controller's frames in its
// transmit ring (the clock stands: it is never given up on) until the ring
// is full. NETPUTHB then answers FALSE, and a NETGETWORD's request that
// found no room is made again in a later call, so it reaches the bus once
// the member reads again.
TEST_F(GlobalDataE2E, FullTransmitRing) {
  t5img::App a = app();
  a.map = {t5img::MapVar{"AQG", kInt, 30}};
  a.init16 = {{1, 5}, {2, 1}, {4, 9}, {5, 0}, {6, 1}};
  a.customFunctions = {"NETPUTHB"};
  a.classes = {{1, "NETGETWORD"}};
  a.instances = {{1}};
  // NETPUTHB(BOOL 1, node 5, PERIOD 1: an I heartbeat in every call) ->
  // BOOL 2; while BOOL 3: NETGETWORD of node 9.
  a.programs = {{counted({286, 1, 4, 1, 1, 2, 2, 3,  //
                          66, 3, 20,                 //
                          287, 1, 7, kInt, 4, 30, 5, 20, 4, 6})}};
  ASSERT_NO_FATAL_FAILURE(start(a));
  ASSERT_NO_FATAL_FAILURE(setBool(1, true));
  ASSERT_NO_FATAL_FAILURE(settle());  // EN on: OK FALSE only with the ring full
  ASSERT_TRUE(PanelProcess::waitFor([&] { return b(2) == 0; })) << "the ring never filled";
  ASSERT_NO_FATAL_FAILURE(setBool(3, true));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(setBool(1, false));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    settle();
    return count(AnalogRequest(9)) == 1;
  })) << count(IHeartbeat(5)) << " heartbeats";
  const int heartbeats = count(IHeartbeat(5));
  EXPECT_GE(heartbeats, 200);
  // Nothing was held back for good: with the member reading, heartbeats go
  // out and find room again.
  ASSERT_NO_FATAL_FAILURE(setBool(1, true));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return count(IHeartbeat(5)) > heartbeats && b(2) == 1; }));
}

// The table lives as long as the controller runs: the digital words the
// application put for its own node are there after it stops and starts
// again, while every block instance starts anew and sends its request once
// more, bus-off reported in between or not.
TEST_F(GlobalDataE2E, ApplicationRestartKeepsTheTableAndAsksAgain) {
  t5img::App a = app();
  a.map = {t5img::MapVar{"QG", kInt, 1}};
  a.init16 = {{2, 127}, {3, 16}, {4, 1}, {5, 10}};
  a.init8 = {{10, 1}, {12, 1}, {15, 1}, {25, 1}};
  a.classes = {{1, "NETPUTWORD"}, {2, "NETGETWORD"}, {3, "NETGETREMOTEAI"}};
  a.instances = {{1}, {2}, {3}};
  // While BOOL 1: NETPUTWORD(node INT 2, SRC BOOL 10..25, "QG", bit START
  // INT 3, COUNT INT 4); NETGETWORD of the same into BOOL 30..45;
  // NETGETREMOTEAI(node INT 5, DEST INT 20..23, COUNT INT 4).
  a.programs = {{counted({66, 1, 20,                             //
                          287, 1, 7, kInt, 2, 10, 16, 1, 3, 4,  //
                          287, 2, 7, kInt, 2, 1, 3, 30, 16, 4,  //
                          287, 3, 4, 5, 20, 4, 4})}};
  ASSERT_NO_FATAL_FAILURE(start(a));
  auto dest = [&] {
    std::string bits;
    for (uint16_t k = 30; k < 46; ++k) bits += b(k) ? '1' : '0';
    return bits;
  };
  EXPECT_EQ("0000000000000000", dest()) << "nothing put yet";
  ASSERT_NO_FATAL_FAILURE(setBool(1, true));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(setBool(1, false));
  EXPECT_EQ("1010010000000001", dest());
  EXPECT_EQ(1, count(DigitalRequest(127)));
  EXPECT_EQ(1, count(AnalogRequest(10)));
  // Stopped (idle), DEST cleared, started again after the bus reported
  // bus-off (an error frame of class 0x40): the new requests go out once.
  ASSERT_EQ(pclient::ACK, client_->setMode(0));
  bus_->send(0x20000040u, 8, {});
  for (uint16_t k = 30; k < 46; ++k) ASSERT_NO_FATAL_FAILURE(setBool(k, false));
  ASSERT_EQ(pclient::ACK, client_->setMode(2));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ("1010010000000001", dest()) << "the words put before the stop";
  EXPECT_EQ(2, count(DigitalRequest(127)));
  EXPECT_EQ(2, count(AnalogRequest(10)));
}

// NETPUTWORDEX without FORCE stores only data that changed since its last
// put. Its first put is stored whatever it holds: words of 0, the value the
// register file had when I/O started, are data too.
TEST_F(GlobalDataE2E, PutWordExStoresItsFirstPut) {
  t5img::App a = app();
  a.map = {t5img::MapVar{"AQG", kInt, 1}};
  struct Row {
    int16_t start;
    std::vector<int16_t> words;
  } rows[] = {{0, {0, 0}}, {4, {7, 0}}, {8, {0, -3}}};
  // Row k: SRC INT 10 + 4k (2), START 12 + 4k, DEST INT 30 + 4k (2), COUNT
  // INT 2 (2 words), FORCE BOOL 1 (FALSE). NETGETWORD of the own node's
  // words first, then NETPUTWORDEX.
  a.init16 = {{2, 2}, {3, 127}};
  std::vector<uint16_t> gets, puts;
  a.classes = {{1, "NETGETWORD"}, {2, "NETPUTWORDEX"}};
  uint16_t instance = 0;
  for (size_t k = 0; k < std::size(rows); ++k) {
    const auto at = static_cast<uint16_t>(10 + 4 * k), dest = static_cast<uint16_t>(30 + 4 * k);
    a.init16.push_back({at, static_cast<uint16_t>(rows[k].words[0])});
    a.init16.push_back({static_cast<uint16_t>(at + 1), static_cast<uint16_t>(rows[k].words[1])});
    a.init16.push_back({static_cast<uint16_t>(at + 2), static_cast<uint16_t>(rows[k].start)});
    a.init16.push_back({dest, 0xFFFF});
    a.init16.push_back({static_cast<uint16_t>(dest + 1), 0xFFFF});
    a.instances.push_back({1});
    gets.insert(gets.end(), {287, ++instance, 7, kInt, 3, 1, static_cast<uint16_t>(at + 2), dest, 2, 2});
  }
  for (size_t k = 0; k < std::size(rows); ++k) {
    const auto at = static_cast<uint16_t>(10 + 4 * k);
    a.instances.push_back({2});
    puts.insert(puts.end(), {287, ++instance, 8, kInt, 3, at, 2, 1, static_cast<uint16_t>(at + 2), 2, 1});
  }
  gets.insert(gets.end(), puts.begin(), puts.end());
  a.programs = {{counted(gets)}};
  ASSERT_NO_FATAL_FAILURE(start(a));
  for (size_t k = 0; k < std::size(rows); ++k) {
    SCOPED_TRACE(rows[k].start);
    const auto dest = static_cast<uint16_t>(30 + 4 * k);
    EXPECT_EQ(rows[k].words[0], i16(dest));
    EXPECT_EQ(rows[k].words[1], i16(static_cast<uint16_t>(dest + 1)));
  }
}

}  // namespace

namespace {

// Frames queued when the network restarts leave on the re-opened port, once
// each: fifteen NETGETWORD requests of one cycle meet a second bus member
// that takes none, so its queue fills and the rest wait in the transmit
// ring, the first of them already with the reading member. A write of the
// bit rate (system register 30), then of the node number (29), restarts
// the network; when the second member reads, every request reaches each
// member once, the boot-up of the restart after them.
TEST_F(GlobalDataE2E, QueuedFramesOutliveANetworkRestart) {
  constexpr uint16_t kRequests = 15, kFirstNode = 10;
  struct Restart {
    const char* what;
    uint32_t address;  // register bit address of the system register
    uint16_t value;
    uint16_t node;       // the node number afterwards
    const char* bitrate;  // what the port was set to
  } restarts[] = {{"bit rate", 3536, 1, 127, "250000"}, {"node number", 3520, 20, 20, "250000"}};
  t5img::App a = app();
  a.map = {t5img::MapVar{"AQG", kInt, 30}};
  a.alloc[1] = a.init[1] = a.decl[1] = 200;
  a.init16 = {{5, 0}, {6, 1}};
  // While BOOL k (k = 1, 2): NETGETWORD of nodes 10 .. 24 (INT 100 + i),
  // word 0, one word into INT 20; instances 15 (k - 1) + 1 ...
  std::vector<uint16_t> code;
  a.classes = {{1, "NETGETWORD"}};
  uint16_t instance = 0;
  for (uint16_t k = 1; k <= 2; ++k) {
    code.insert(code.end(), {66, k, static_cast<uint16_t>(20 * kRequests)});
    for (uint16_t i = 0; i < kRequests; ++i) {
      if (k == 1) a.init16.push_back({static_cast<uint16_t>(100 + i), static_cast<uint16_t>(kFirstNode + i)});
      a.instances.push_back({1});
      code.insert(code.end(), {287, ++instance, 7, kInt, static_cast<uint16_t>(100 + i), 30, 5, 20, 4, 6});
    }
  }
  a.programs = {{counted(code)}};
  ASSERT_NO_FATAL_FAILURE(start(a));
  canbus::Member holder(root_.host("/sim/can0"), "holder");
  for (uint16_t k = 1; k <= 2; ++k) {
    const Restart& r = restarts[k - 1];
    SCOPED_TRACE(r.what);
    holder.take();
    holder.seen.clear();
    bus_->take();
    bus_->seen.clear();
    ASSERT_NO_FATAL_FAILURE(setBool(k, true));
    // The holder's queue fills (it takes ten frames): the controller stands
    // at the frame the reading member has and the holder has not.
    ASSERT_TRUE(PanelProcess::waitFor([&] { return networkFrames().size() > 10; })) << networkFrames().size();
    ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_LT(networkFrames().size(), size_t{kRequests}) << "the holder took more than its queue";
    ASSERT_EQ(pclient::ACK, client_->writeRegister(r.address, 16, {static_cast<uint8_t>(r.value), 0}));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return ownNode() == r.node; }));
    client_->setTarget(static_cast<uint8_t>(r.node));
    EXPECT_EQ(r.bitrate, root_.readText("/sys/devices/platform/FlexCAN.0/bitrate").substr(0, 6));
    auto requests = [&](canbus::Member& m) {
      m.take();
      std::vector<uint32_t> got;
      for (const canbus::Frame& f : m.seen)
        if (f.id() < 0x700) got.push_back(f.word);
      return got;
    };
    auto booted = [&](canbus::Member& m) {
      m.take();
      int n = 0;
      for (const canbus::Frame& f : m.seen) n += f.id() == 0x700u + r.node;
      return n;
    };
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      settle(1);
      return requests(holder).size() >= kRequests && booted(holder) > 0;
    })) << requests(holder).size() << " requests reached the holder";
    ASSERT_NO_FATAL_FAILURE(settle());
    std::vector<uint32_t> expected;
    for (uint16_t i = 0; i < kRequests; ++i) expected.push_back(AnalogRequest(kFirstNode + i));
    EXPECT_EQ(expected, requests(holder));
    EXPECT_EQ(expected, requests(*bus_)) << "the frame half sent before the restart is not sent again";
    EXPECT_EQ(1, booted(holder));
    EXPECT_EQ(1, booted(*bus_));
  }
}

// A node number out of range at start-up (none stored: 0) is repaired to
// 127 and reported in system register 4 (bit 0x20; system bit 2, network
// sound, stays clear); the ladder's network-ID instruction that sets a
// number in range clears the report, as a write of system register 29 does.
TEST(NetworkIdE2E, LadderInstructionClearsTheOutOfRangeReport) {
  DevRoot root;
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ("", ConnectPort(root.host("/sim/ttySP0"), &link, &host));
  ASSERT_EQ(127, panel.sysReg(29));
  auto networkSound = [&] {
    const std::vector<uint16_t> r = panel.registers();
    return r.size() > 32 && (r[32] >> 1 & 1) == 1;
  };
  ASSERT_EQ(0x20, panel.sysReg(4) & 0x20) << "the repaired node number is reported";
  ASSERT_FALSE(networkSound());
  LadderImage img = Ladder("LD R0.0; NETID #20; END");
  ASSERT_NO_FATAL_FAILURE(DownloadTables(*host, {{0, tables::LadderBody(img.tokens, img.features())}}));
  ASSERT_EQ(pclient::ACK, host->writeRegister(1024, 16, {1, 0}));
  ASSERT_EQ(pclient::ACK, host->setMode(2));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel.sysReg(29) == 20; }));
  host->setTarget(20);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return (panel.sysReg(4) & 0x20) == 0 && networkSound(); }))
      << std::hex << panel.sysReg(4);
}

}  // namespace
