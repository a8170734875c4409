// The running controller's CAN talk-through and its IEC application's CAN
// messages against bus members and tools that misbehave: requests cut short,
// frames the bus carries oddly (remote, zero-length, a length code above 8,
// extended identifiers, error frames), floods, and polls that wait on the
// clock.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "iec/t5_code.h"
#include "can_relay_pair.h"
#include "iec_download.h"
#include "support/can_bus_member.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tool_host.h"

namespace {

constexpr uint32_t kEff = 0x80000000u, kRtr = 0x40000000u, kErr = 0x20000000u;

using canbus::Frame;

// A member of the bus whose sends wait while another member's queue is
// full, as a node retries until its frame is acknowledged.
struct Member : canbus::Member {
  explicit Member(const std::string& dir) : canbus::Member(dir, "peer", true) {}
};

std::vector<uint8_t> Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Sub-command 1 (open) with the tool's parameter and a hold-off in ms.
std::vector<uint8_t> OpenArgs(uint32_t holdOffMs) {
  std::vector<uint8_t> a{1};
  for (uint8_t b : Le32(0x11223344)) a.push_back(b);
  for (uint8_t b : Le32(holdOffMs)) a.push_back(b);
  return a;
}

// Sub-command 4 (send): the 14-byte frame record.
std::vector<uint8_t> SendArgs(uint16_t id, uint8_t len, const std::vector<uint8_t>& data, bool remote = false) {
  std::vector<uint8_t> a{4, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), len, 0, 0,
                         static_cast<uint8_t>(remote)};
  for (size_t i = 0; i < 8; ++i) a.push_back(i < data.size() ? data[i] : 0);
  return a;
}

// A controller on a simulated root with a member on port 0's bus and the
// tool on its programming port.
struct TalkThru {
  DevRoot root;
  std::unique_ptr<Member> bus;
  std::unique_ptr<PanelProcess> panel;
  std::unique_ptr<PanelClockDriver> clock;
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> tool;

  // manual: the clock stands once the controller has started.
  void start(bool manual = false) {
    root.mkdirs("/sim");
    bus = std::make_unique<Member>(root.host("/sim/can0"));
    PanelProcess::Options o;
    o.manualClock = manual;
    panel = std::make_unique<PanelProcess>(root, o);
    if (manual) clock = std::make_unique<PanelClockDriver>(*panel);
    ASSERT_FALSE(panel->registers().empty()) << panel->output();
    if (clock) clock->halt();
    ASSERT_EQ("", ConnectPort(root.host("/sim/ttySP0"), &link, &tool));
  }
  int cmd(const std::vector<uint8_t>& args) {
    pclient::Answer a = tool->request(37, args);
    return a.kind == pclient::Answer::Byte ? a.byte : -1;
  }
  // Polls in mode 0 until `n` frames came (or the time is up).
  std::vector<std::vector<uint8_t>> records(size_t n) {
    std::vector<std::vector<uint8_t>> got;
    PanelProcess::waitFor([&] {
      pclient::Answer a = tool->request(36, {0});
      if (a.kind != pclient::Answer::Packet || a.data.empty()) return true;
      EXPECT_EQ(a.data.size(), 1u + 14u * a.data[0]);
      for (size_t k = 0; k < a.data[0] && 1 + 14 * (k + 1) <= a.data.size(); ++k)
        got.emplace_back(a.data.begin() + 1 + 14 * k, a.data.begin() + 1 + 14 * (k + 1));
      return got.size() >= n;
    });
    return got;
  }
  void advanceMs(uint64_t ms) { panel->advanceClock(ms * 1000000); }
};

// A send request whose packet stops before the frame record is refused:
// nothing goes on the bus, least of all the bytes of the request before it.
TEST(CanTalkThruE2E, SendRequestWithoutItsWholeRecordPutsNothingOnTheBus) {
  TalkThru t;
  ASSERT_NO_FATAL_FAILURE(t.start());
  ASSERT_EQ(160, t.cmd(OpenArgs(0)));
  ASSERT_EQ(160, t.cmd(SendArgs(0x123, 8, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18})));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return t.bus->count(0x123) == 1; })) << t.panel->output();

  struct Cut {
    const char* what;
    std::vector<uint8_t> args;
    int answer;
  };
  const Cut cuts[] = {
      {"send: identifier only", {4, 0x24, 0x01}, 15},
      {"send: no data bytes", {4, 0x25, 0x01, 2, 0, 0, 0}, 15},
      {"send: seven data bytes", {4, 0x26, 0x01, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}, 15},
      {"bit rate: two bytes", {3, 2, 0}, 15},
      {"filter: first id only", {5, 1, 0x00, 0x03, 0, 0}, 15},
      {"parameter: no value", {6, 1}, 15},
  };
  for (const Cut& c : cuts) EXPECT_EQ(c.answer, t.cmd(c.args)) << c.what;
  // The filter and the hold-off are as before: every frame still reaches the
  // tool, and a mode-1 poll of an empty ring answers at once.
  ASSERT_EQ(160, t.cmd(SendArgs(0x127, 1, {0x42})));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return t.bus->count(0x127) == 1; })) << t.panel->output();
  for (uint32_t id : {0x124u, 0x125u, 0x126u}) EXPECT_EQ(0, t.bus->count(id)) << std::hex << id;
  EXPECT_EQ(1, t.bus->count(0x123));
  t.bus->send(0x300, 1, {9});
  auto got = t.records(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0x00, got[0][0]);
  EXPECT_EQ(0x03, got[0][1]);
  pclient::Answer a = t.tool->request(36, {1});
  ASSERT_EQ(pclient::Answer::Packet, a.kind);
  EXPECT_EQ(std::vector<uint8_t>{0}, a.data);
  EXPECT_EQ("125000", t.root.readText("/sys/devices/platform/FlexCAN.0/bitrate").substr(0, 6));
}

// Frames of every shape reach the tool as records of the wire format: the
// length byte never above 8, a remote frame without data, the low 16 bits
// of the identifier; error frames are not frames, nor are extended frames
// on the node's 11-bit bus.
TEST(CanTalkThruE2E, OddFramesReachTheToolAsWellFormedRecords) {
  TalkThru t;
  ASSERT_NO_FATAL_FAILURE(t.start());
  ASSERT_EQ(160, t.cmd(OpenArgs(0)));
  ASSERT_EQ(160, t.cmd({7}));  // the ring empty: the node's boot-up is gone

  struct Case {
    const char* what;
    uint32_t word;
    uint8_t len;
    std::vector<uint8_t> data;
    std::vector<uint8_t> record;  // bytes 0-5, then the data bytes that must match
  };
  const Case cases[] = {
      {"zero length", 0x181, 0, {}, {0x81, 0x01, 0, 0, 0, 0}},
      {"one byte", 0x701, 1, {0x05}, {0x01, 0x07, 1, 0, 0, 0, 0x05}},
      {"remote, length 4", 0x182 | kRtr, 4, {}, {0x82, 0x01, 4, 0, 0, 1}},
      {"length code 15", 0x183, 15, {1, 2, 3, 4, 5, 6, 7, 8}, {0x83, 0x01, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  t.bus->send(0x184 | kEff, 2, {0xAA, 0xBB}, 0xEE);  // not for the tool: the first record is the next frame
  for (const Case& c : cases) {
    t.bus->send(c.word, c.len, c.data, 0xEE);
    t.bus->send(kErr | 0x40, 8, {});  // bus off between every two frames
  }
  auto got = t.records(std::size(cases));
  ASSERT_EQ(std::size(cases), got.size()) << t.panel->output();
  for (size_t i = 0; i < got.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(14u, got[i].size());
    EXPECT_EQ(c.record, std::vector<uint8_t>(got[i].begin(), got[i].begin() + c.record.size())) << c.what;
  }
}

// A mode-1 poll of an empty ring waits for the hold-off on the controller's
// clock: a frame that comes meanwhile ends it, and without one the answer
// (no frame) comes once the hold-off has passed. A hold-off too long to count
// in ticks waits as long as the clock can tell, never a fraction of a ms.
TEST(CanTalkThruE2E, PollWaitsForItsHoldOffByTheClock) {
  TalkThru t;
  ASSERT_NO_FATAL_FAILURE(t.start(true));
  ASSERT_EQ(160, t.cmd(OpenArgs(100)));
  ASSERT_EQ(160, t.cmd({7}));

  // A poll waiting 99 ms of the clock is answered by the frame that comes then.
  ASSERT_TRUE(t.tool->sendCommand(36, {1}));
  for (int ms = 0; ms < 99; ++ms) {
    t.advanceMs(1);
    t.panel->registers();  // a pass sees this step
  }
  t.bus->send(0x222, 1, {0x33});
  pclient::Answer a = t.tool->readAnswer();
  ASSERT_EQ(pclient::Answer::Packet, a.kind) << t.tool->lastError();
  ASSERT_EQ(15u, a.data.size());
  EXPECT_EQ(0x22, a.data[1]);

  // Without a frame the empty answer comes after 100 ms of the clock.
  ASSERT_TRUE(t.tool->sendCommand(36, {1}));
  t.tool->setTimeout(20);
  uint64_t advanced = 0;
  pclient::Answer empty;
  PanelProcess::waitFor([&] {
    empty = t.tool->readAnswer();
    if (empty.kind != pclient::Answer::None) return true;
    t.advanceMs(5);
    advanced += 5;
    return false;
  });
  t.tool->setTimeout(kHungMs);
  ASSERT_EQ(pclient::Answer::Packet, empty.kind);
  EXPECT_EQ(std::vector<uint8_t>{0}, empty.data);
  EXPECT_GE(advanced, 100u);

  // 429,496,730 ms is 4,294,967,300 ticks: the poll still waits after 100 ms.
  ASSERT_EQ(160, t.cmd({6, 1, 0x9A, 0x99, 0x99, 0x19}));
  ASSERT_TRUE(t.tool->sendCommand(36, {1}));
  for (int ms = 0; ms < 100; ms += 5) {
    t.advanceMs(5);
    t.panel->registers();  // a pass sees this step
  }
  t.bus->send(0x223, 1, {0x34});
  a = t.tool->readAnswer();
  ASSERT_EQ(pclient::Answer::Packet, a.kind) << t.tool->lastError();
  ASSERT_EQ(15u, a.data.size()) << "answered before the hold-off";
  EXPECT_EQ(0x23, a.data[1]);
}

// A member that does not read holds the frame at the head of the transmit
// ring (the clock stands, so the controller never gives up on it): the ring
// fills, a send into the full ring is refused, and once the member reads
// every accepted frame reaches it once, in order, and the ring takes frames
// again.
TEST(CanTalkThruE2E, SendIntoAFullTransmitRingIsRefusedAndNothingIsLost) {
  TalkThru t;
  ASSERT_NO_FATAL_FAILURE(t.start(true));
  ASSERT_EQ(160, t.cmd(OpenArgs(0)));
  t.bus->take();  // the node's boot-up
  t.bus->seen.clear();
  uint16_t accepted = 0;
  int answer = 160;
  while (answer == 160 && accepted < 1000) {
    answer = t.cmd(SendArgs(static_cast<uint16_t>(0x100 + accepted), 2,
                            {static_cast<uint8_t>(accepted), static_cast<uint8_t>(accepted >> 8)}));
    if (answer == 160) ++accepted;
  }
  ASSERT_EQ(15, answer) << accepted << " sends taken";
  EXPECT_GE(accepted, 200);
  std::vector<uint32_t> ids;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    t.bus->take();
    return t.bus->seen.size() >= accepted;
  })) << t.bus->seen.size() << " of " << accepted;
  ASSERT_EQ(accepted, t.bus->seen.size());
  for (uint16_t k = 0; k < accepted; ++k) {
    ASSERT_EQ(0x100u + k, t.bus->seen[k].word) << k;
    ASSERT_EQ((std::vector<uint8_t>{static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8)}), t.bus->seen[k].data);
  }
  ASSERT_EQ(160, t.cmd(SendArgs(0x7F0, 0, {})));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return t.bus->count(0x7F0) == 1; }));
}

// A flood while the talk-through is open and the tool is not polling: the
// receive ring keeps the 200 oldest frames and drops the rest, the tool
// then takes them in order, 4 a poll; the node ignores a request meanwhile,
// and answers the same request once the tool has closed the talk-through.
TEST(CanTalkThruE2E, FloodKeepsTheOldestFramesAndTheNodeResumesAfterClose) {
  TalkThru t;
  ASSERT_NO_FATAL_FAILURE(t.start());
  const uint32_t node = t.panel->sysReg(29);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return t.bus->count(0x700 + node) == 1; })) << t.panel->output();
  ASSERT_EQ(160, t.cmd(OpenArgs(0)));
  ASSERT_EQ(160, t.cmd({7}));
  const std::vector<uint8_t> sdo{0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0};
  t.bus->send(0x600 + node, 8, sdo);
  for (uint16_t k = 0; k < 229; ++k)
    t.bus->send(0x200 + k, 2, {static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8)});
  ASSERT_FALSE(t.panel->registers().empty()) << "the loop goes on";

  std::vector<uint32_t> ids;
  for (const auto& r : t.records(200)) ids.push_back(r[0] | r[1] << 8);
  ASSERT_GE(ids.size(), 200u);
  EXPECT_EQ(0x600 + node, ids[0]);
  for (uint32_t k = 1; k < 200; ++k) ASSERT_EQ(0x200 + k - 1, ids[k]) << k;
  for (size_t k = 200; k < ids.size(); ++k) EXPECT_GT(ids[k], ids[k - 1]) << k;
  EXPECT_EQ(0, t.bus->count(0x580 + node)) << "the node stood still";

  ASSERT_EQ(160, t.cmd({7}));
  ASSERT_EQ(160, t.cmd({2}));
  t.bus->send(0x600 + node, 8, sdo);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return t.bus->count(0x580 + node) == 1; })) << t.panel->output();
}

// A tool that reaches a second controller through the first one's CAN
// relay cannot open that controller's talk-through: it would silence the
// node that carries the tool's own packets, the answer included, and leave
// the controller unreachable with its node standing still.
TEST(CanTalkThruE2E, ToolOnTheCanRelayCannotOpenTheTalkThroughThatCarriesIt) {
  CanRelayPair p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  pclient::Client* toolA = p.toolA.get();
  pclient::Client* toolB = p.toolB.get();
  PanelProcess& b = *p.b;
  pclient::Answer open = toolA->request(37, OpenArgs(0));
  ASSERT_TRUE(open.is(pclient::CHECK_ERROR)) << int{open.kind} << " " << int{open.byte} << " " << toolA->lastError();
  auto v = toolA->readRegister(1024 + 16 * 3000, 16);
  ASSERT_TRUE(v) << toolA->lastError() << "\n" << b.output();
  EXPECT_EQ((std::vector<uint8_t>{0x34, 0x12}), *v);
  // On its own programming port the second controller opens it.
  EXPECT_EQ(160, toolB->request(37, OpenArgs(0)).byte);
  EXPECT_EQ(160, toolB->request(37, {2}).byte);
}

// A tool that stops in the middle of a send request: the controller drops
// the half packet once its packet time-out has passed on the clock, sends
// nothing for it, and the tool's next request is served.
TEST(CanTalkThruE2E, HalfASendRequestIsDroppedByTheClock) {
  TalkThru t;
  ASSERT_NO_FATAL_FAILURE(t.start(true));
  const uint8_t target = static_cast<uint8_t>(t.panel->sysReg(29));
  ASSERT_EQ(160, t.cmd(OpenArgs(0)));
  std::vector<uint8_t> args = SendArgs(0x155, 2, {0x55, 0x55});
  args.insert(args.begin(), target);
  std::vector<uint8_t> packet = pclient::Frame(37, args, 0, false);
  ASSERT_TRUE(t.link->send(packet.data(), 9));
  for (int ms = 0; ms < 2000; ms += 50) {
    t.advanceMs(50);
    t.panel->registers();  // a pass sees this step
  }
  // A few passes of the loop after the time-out (a snapshot ends each one).
  for (int k = 0; k < 3; ++k) ASSERT_FALSE(t.panel->registers().empty());
  ASSERT_EQ(160, t.cmd(SendArgs(0x156, 1, {0x66})));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return t.bus->count(0x156) == 1; })) << t.panel->output();
  EXPECT_EQ(0, t.bus->count(0x155));
}

// Two tools, on the serial and the USB programming ports: while the first
// one's poll waits for its hold-off, the second one is told the link is
// busy; the frame that ends the wait reaches the first tool, and the second
// one is served after it.
TEST(CanTalkThruE2E, SecondToolWaitsWhileTheFirstOnesPollHoldsTheLink) {
  TalkThru t;
  ASSERT_NO_FATAL_FAILURE(t.start(true));
  std::unique_ptr<pclient::Transport> link2;
  std::unique_ptr<pclient::Client> tool2;
  ASSERT_EQ("", ConnectPort(t.root.host("/sim/ttyGS0"), &link2, &tool2));
  // A host keeps the link for a quiet time on the clock before another takes it.
  auto quiet = [&] {
    t.advanceMs(5000);
    for (int k = 0; k < 3; ++k) ASSERT_FALSE(t.panel->registers().empty());
  };
  ASSERT_NO_FATAL_FAILURE(quiet());
  ASSERT_EQ(160, t.cmd(OpenArgs(60000)));
  ASSERT_EQ(160, t.cmd({7}));
  ASSERT_TRUE(t.tool->sendCommand(36, {1}));
  for (int k = 0; k < 3; ++k) ASSERT_FALSE(t.panel->registers().empty());
  pclient::Answer busy = tool2->request(37, {7});
  t.bus->send(0x2AA, 1, {0x77});
  pclient::Answer a = t.tool->readAnswer();
  ASSERT_EQ(pclient::Answer::Packet, a.kind) << t.tool->lastError();
  ASSERT_EQ(15u, a.data.size());
  EXPECT_EQ(0xAA, a.data[1]);
  EXPECT_TRUE(busy.is(96)) << int{busy.kind} << " " << int{busy.byte};
  ASSERT_NO_FATAL_FAILURE(quiet());
  EXPECT_EQ(160, tool2->request(37, {7}).byte);
}

}  // namespace

namespace {

using t5img::VarLoc;
constexpr uint32_t kDint = 2;

class CanAppE2E : public IecPanelE2E {
 protected:
  // An application on port "can0" whose receive messages 0x321 and 0x322
  // carry a 32-bit value at byte 0, mapped to DINT 1 and DINT 2.
  void startApp(const std::vector<t5img::CanPort>& ports = {t5img::CanPort{}}) {
    root_.mkdirs("/sim");
    bus_ = std::make_unique<Member>(root_.host("/sim/can0"));
    t5img::CanDef def;
    def.ports = ports;
    def.rcv = {t5img::CanMsg{0x321}, t5img::CanMsg{0x322}};
    for (uint16_t m = 0; m < 2; ++m) {
      t5img::CanMap map;
      map.msg = m;
      map.length = 4;
      map.canType = T5C_UDINT;
      map.varType = T5C_DINT;
      map.varIndex = static_cast<uint16_t>(m + 1);
      def.maps.push_back(map);
    }
    t5img::App app;
    app.programs = {{{68}}};
    app.canDef = t5img::CanDefinition(def);
    PanelProcess::Options o;
    o.manualClock = true;
    ASSERT_NO_FATAL_FAILURE(startWith(app, kNoIo, o));
  }
  // Sends a frame, then a marker on 0x322 that the application must have
  // taken before DINT 1 is read: the frame was handled by then.
  int64_t afterFrame(uint32_t word, uint8_t len, const std::vector<uint8_t>& data) {
    bus_->send(word, len, data, 0xEE);
    ++marker_;
    bus_->send(0x322, 4, Le32(marker_));
    EXPECT_TRUE(PanelProcess::waitFor([&] { return read(kDint, 2, 32) == marker_; })) << panel_->output();
    return read(kDint, 1, 32);
  }
  std::unique_ptr<Member> bus_;
  uint32_t marker_ = 0;
};

// A receive message takes only the data frames of its own identifier: not a
// remote frame, nor an extended frame with the same number; a length code
// above 8 carries 8 bytes, and a frame without data changes no byte.
TEST_F(CanAppE2E, ReceiveMessageTakesOnlyItsOwnDataFrames) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  ASSERT_EQ(0x04030201, afterFrame(0x321, 4, {1, 2, 3, 4}));
  EXPECT_EQ(0x04030201, afterFrame(0x321 | kEff, 4, {9, 9, 9, 9})) << "extended 0x321";
  EXPECT_EQ(0x04030201, afterFrame(0x321 | kRtr, 4, {})) << "remote 0x321";
  EXPECT_EQ(0x04030201, afterFrame(0x321, 0, {})) << "no data";
  EXPECT_EQ(0x04030201, afterFrame(kErr | 0x40, 8, {})) << "bus off";
  EXPECT_EQ(0x08070605, afterFrame(0x321, 15, {5, 6, 7, 8, 1, 1, 1, 1})) << "length code 15";
  EXPECT_EQ(0x08070A09, afterFrame(0x321, 2, {9, 0xA, 0xB, 0xC})) << "two bytes: the rest stays";
}

// The application's own CAN port reads only while its cycles run; with the
// application stopped the frames the controller sends still reach the other
// nodes on the bus, as the kernel drops what a full local socket cannot take.
TEST_F(CanAppE2E, StoppedApplicationDoesNotHoldUpTheControllersFrames) {
  ASSERT_NO_FATAL_FAILURE(startApp());
  ASSERT_EQ(0x04030201, afterFrame(0x321, 4, {1, 2, 3, 4}));
  clock_->halt();  // no time-out can give up on a member meanwhile
  ASSERT_EQ(pclient::ACK, client_->setMode(1));  // stopped: the port stays open, unread
  auto cmd = [&](const std::vector<uint8_t>& args) {
    pclient::Answer a = client_->request(37, args);
    return a.kind == pclient::Answer::Byte ? a.byte : -1;
  };
  ASSERT_EQ(160, cmd(OpenArgs(0)));
  for (uint16_t k = 0; k < 30; ++k) ASSERT_EQ(160, cmd(SendArgs(0x400 + k, 1, {static_cast<uint8_t>(k)})));
  std::vector<uint32_t> sent;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    bus_->take();
    sent.clear();
    for (const Frame& f : bus_->seen)
      if (f.word >= 0x400 && f.word < 0x400 + 30) sent.push_back(f.word);
    return sent.size() >= 30;
  })) << sent.size() << " frames\n" << panel_->output();
  for (uint16_t k = 0; k < 30; ++k) EXPECT_EQ(0x400u + k, sent[k]) << k;
}

// A port name is an interface name, never a path: a name that climbs out
// of the bus folders opens no port and leaves nothing behind it.
TEST_F(CanAppE2E, PortNameIsNeverAPath) {
  ASSERT_NO_FATAL_FAILURE(startApp({t5img::CanPort{"can0"}, t5img::CanPort{"can"}, t5img::CanPort{"can/../../zz"}}));
  // The ports open in order: once the second one's folder is there, the
  // third one has been tried.
  struct stat st;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return ::stat(root_.host("/sim/can").c_str(), &st) == 0; }))
      << panel_->output();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !panel_->registers().empty(); }));
  EXPECT_NE(0, ::stat(root_.host("/zz").c_str(), &st)) << "a bus folder outside the simulation";
}

}  // namespace
