// Programming protocol: framing, check byte, host arbitration, routing,
// time-outs, packet-size negotiation and the comm lock.
#include "core/protocol/cmd.h"
#include "core/run/plc_scan.h"

#include <gtest/gtest.h>

#include <deque>

#include "cmd_fixture.h"
#include "comm/canopen.h"
#include "core/services/timer.h"

namespace {

using pclient::Answer;

// Register word 64 (bit address 2048) as the target of register writes.
std::vector<uint8_t> writeWord64(uint8_t target, uint16_t v) {
  return {target, 16, 0x00, 0x08, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

TEST_F(CmdTest, SeedIsTheLowSevenBitsOfTheOemCode) {
  struct Case {
    uint8_t oem, clientSeed;
    bool accepted;
  } cases[] = {{0, 0, true}, {5, 5, true}, {128, 0, true}, {133, 5, true},
               {5, 0, false}, {128, 5, false}};
  for (const Case& c : cases) {
    crc_header[3] = c.oem;
    pclient::Client client(*link_, c.clientSeed, 1);
    Answer a = client.request(1, {});
    if (c.accepted) {
      ASSERT_EQ(a.kind, Answer::Packet) << int(c.oem);
      EXPECT_EQ(a.data, std::vector<uint8_t>{0});
    } else {
      EXPECT_TRUE(a.is(pclient::CHECK_ERROR)) << int(c.oem) << " " << int(c.clientSeed);
    }
  }
}

TEST_F(CmdTest, ShortAndLongFormsCarryDifferentCheckBytes) {
  auto shortForm = frame(24, writeWord64(1, 0x1234));
  auto longForm = frame(24, writeWord64(1, 0x1234), true);
  ASSERT_NE(shortForm.back(), longForm.back());  // the 255 marker counts

  auto wrong = longForm;
  wrong.back() = shortForm.back();
  EXPECT_EQ(rawExchange(wrong), pclient::CHECK_ERROR);
  EXPECT_EQ(plc_reg[64], 0);  // a rejected packet changes nothing

  EXPECT_EQ(rawExchange(longForm), pclient::ACK);
  EXPECT_EQ(plc_reg[64], 0x1234);
  EXPECT_EQ(rawExchange(frame(24, writeWord64(1, 0x5678))), pclient::ACK);
  EXPECT_EQ(plc_reg[64], 0x5678);
}

TEST_F(CmdTest, WrongCheckByteAnswers15AndTheRepeatGoesThrough) {
  auto f = frame(24, writeWord64(1, 0x00AA));
  auto bad = f;
  bad.back() ^= 0x01;
  EXPECT_EQ(rawExchange(bad), pclient::CHECK_ERROR);
  EXPECT_EQ(plc_reg[64], 0);
  EXPECT_EQ(rawExchange(f), pclient::ACK);
  EXPECT_EQ(plc_reg[64], 0x00AA);
}

TEST_F(CmdTest, UnknownCommandsAnswer9ButNotToABroadcast) {
  for (uint8_t cmd : {0, 6, 13, 14, 18, 21, 39, 200}) {
    EXPECT_EQ(rawExchange(frame(cmd, {1})), pclient::REFUSED) << int(cmd);
  }
  EXPECT_EQ(rawExchange(frame(39, {255})), -1);
  // A broadcast of a command without the broadcast flag is dropped too.
  EXPECT_EQ(rawExchange(frame(1, {255})), -1);
  // get_local_id carries no target: a first byte of 255 is still answered.
  Answer a;
  link_->send(frame(9, {255}));
  a = client_->readAnswer();
  ASSERT_EQ(a.kind, Answer::Packet);
  EXPECT_EQ(a.data, std::vector<uint8_t>{1});
}

TEST_F(CmdTest, EmptyPacketInEitherFormResetsTheNegotiatedSize) {
  for (bool longForm : {false, true}) {
    ASSERT_EQ(client_->negotiate(1024), pclient::ACK);
    EXPECT_EQ(CmdDataMax, 1024);
    EXPECT_EQ(NegotiationFlag, 1);
    std::vector<uint8_t> empty = frame(255, {}, longForm);
    if (longForm) {
      ASSERT_EQ(empty, (std::vector<uint8_t>{255, 255, 0, 0, empty.back()}));
    }
    // No target byte: refused, but the size is back to 64 and the short form.
    EXPECT_EQ(rawExchange(empty), pclient::REFUSED);
    EXPECT_EQ(CmdDataMax, 64);
    EXPECT_EQ(NegotiationFlag, 0);
    link_->send(frame(1, {1}));
    EXPECT_EQ(link_->receive(100), 255);
    EXPECT_EQ(link_->receive(100), 1);  // short-form length byte
    link_->receive(100);
    link_->receive(100);
  }
}

TEST_F(CmdTest, NegotiationAcceptsSizes64To1024FromTheSerialHost) {
  struct Case {
    uint16_t size;
    uint8_t answer;
    uint16_t max;
    uint8_t flag;
  } cases[] = {{63, 9, 64, 0}, {1025, 9, 64, 0}, {64, 160, 64, 0}, {1024, 160, 1024, 1},
               {512, 160, 512, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(rawExchange(frame(35, {1, uint8_t(c.size), uint8_t(c.size >> 8)})), c.answer)
        << c.size;
    EXPECT_EQ(CmdDataMax, c.max) << c.size;
    EXPECT_EQ(NegotiationFlag, c.flag) << c.size;
    CmdDataMax = 64;
    NegotiationFlag = 0;
  }
}

TEST_F(CmdTest, OversizedLengthFieldIsRefusedAndTheLinkGoesOn) {
  std::vector<uint8_t> big(1025, 0);
  big[0] = 1;
  EXPECT_EQ(rawExchange(frame(24, big, true)), pclient::REFUSED);
  EXPECT_EQ(CmdRun, CMD_IDLE);
  EXPECT_EQ(client_->getMode(), 0);
}

TEST_F(CmdTest, PacketShorterThanItsFixedFieldsIsRefused) {
  struct Case {
    uint8_t cmd;
    std::vector<uint8_t> data;
  } cases[] = {
      {22, {1, 16, 0x00}},                  // address cut short
      {22, {1, 16, 0xF0, 0x06, 0x01}},      // 1776 escape without its word
      {22, {1, 16, 0, 0, 1, 2, 3}},         // 32-bit address cut short
      {24, {1, 16, 0x00, 0x08, 0x34}},      // value cut short
      {2, {1}},                             // set_mode without a mode
      {27, {1}},  {35, {1, 64}}, {25, {1}}, {23, {1}},
      {31, {1, 0, 0}}, {33, {1, 0, 0}}, {34, {1, 0}},
      {1, {}},    {4, {}},                  // no target byte at all
      {4, {1, 9, 0, 0}},                    // bitmap download without its offset
      {5, {1, 9, 0, 0, 0, 0}},              // bitmap upload without its count
      {5, {1, 9, 0xFF, 0xFF}},              // nor a whole offset
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rawExchange(frame(c.cmd, c.data)), pclient::REFUSED) << int(c.cmd);
    EXPECT_EQ(CmdRun, CMD_IDLE);
  }
  EXPECT_EQ(plc_reg[64], 0);
  EXPECT_EQ(Cmd_Downloading, 0);
}

TEST_F(CmdTest, SecondHostGets96AndItsBytesAreDiscarded) {
  // A programming request over the CAN network holds the link.
  Vcomm_ModeSet(0, CMD_HOST_CAN, 2, 5);
  link_->send(frame(24, writeWord64(1, 0x1111)));
  EXPECT_EQ(link_->receive(50), pclient::BUSY);
  EXPECT_TRUE(port_->rx.empty());
  EXPECT_GT(port_->flushes, 0);
  EXPECT_EQ(plc_reg[64], 0);
  EXPECT_EQ(Vcomm_Host, CMD_HOST_CAN);

  Vcomm_LockSet(0);
  EXPECT_EQ(rawExchange(frame(24, writeWord64(1, 0x1111))), pclient::ACK);
  EXPECT_EQ(plc_reg[64], 0x1111);
  EXPECT_EQ(Vcomm_Host, CMD_HOST_SERIAL);
}

TEST_F(CmdTest, LinkIsFreeAfterEachCommandUnlessCommLocked) {
  uint16_t idle = Vcomm_Idle;
  ASSERT_EQ(client_->getMode(), 0);
  EXPECT_EQ(Vcomm_Lock, 0u);
  EXPECT_EQ(Vcomm_Idle, idle + 1);  // announced to the Ethernet side
  Vcomm_ModeSet(0, CMD_HOST_CAN, 2, 5);
  EXPECT_EQ(Vcomm_Host, CMD_HOST_CAN);
  Vcomm_LockSet(0);

  ASSERT_EQ(client_->commLock(1), pclient::ACK);
  Vcomm_ModeSet(0, CMD_HOST_CAN, 2, 5);
  EXPECT_EQ(Vcomm_Host, CMD_HOST_SERIAL);
}

TEST_F(CmdTest, CommLockHoldsTheLinkUntilReleasedOrQuiet) {
  EXPECT_EQ(rawExchange(frame(25, {1, 1, 0x58, 0x02})), pclient::ACK);  // 600 ms for both
  EXPECT_EQ(Vcomm_Lock & 2u, 2u);
  EXPECT_EQ(SysReg(136), 600);
  EXPECT_EQ(SysReg(137), 600);
  EXPECT_EQ(rawExchange(frame(25, {1, 1, 0xE8, 0x03, 0xD0, 0x07})), pclient::ACK);
  EXPECT_EQ(SysReg(136), 1000);
  EXPECT_EQ(SysReg(137), 2000);
  EXPECT_EQ(rawExchange(frame(25, {1, 1, 0x10, 0x00})), pclient::ACK);  // below 500: kept
  EXPECT_EQ(SysReg(136), 1000);

  // While locked a command for another node cannot take the link away.
  EXPECT_EQ(rawExchange(frame(1, {7})), -1);
  EXPECT_EQ(Vcomm_Mode, 0);
  EXPECT_EQ(client_->getMode(), 0);

  // The lock survives the end of a command but not the release.
  uint16_t idle = Vcomm_Idle;
  runMs(4900);
  EXPECT_EQ(Vcomm_Lock & 2u, 2u);
  runMs(200);
  EXPECT_EQ(Vcomm_Lock, 0u);
  EXPECT_EQ(Vcomm_Idle, idle + 1);

  EXPECT_EQ(rawExchange(frame(25, {1, 1})), pclient::ACK);
  EXPECT_EQ(rawExchange(frame(25, {1, 0})), pclient::ACK);
  EXPECT_EQ(Vcomm_Lock & 2u, 0u);
}

TEST_F(CmdTest, HostStallingInsideAPacketLosesTheLink) {
  auto f = frame(24, writeWord64(1, 0x0042));
  link_->send(std::vector<uint8_t>(f.begin(), f.begin() + 4));
  runMs(100);
  EXPECT_NE(Vcomm_Lock, 0u);
  runMs(500);
  EXPECT_EQ(Vcomm_Lock, 0u);
  EXPECT_EQ(rawExchange(f), pclient::ACK);
  EXPECT_EQ(plc_reg[64], 0x0042);
}

TEST_F(CmdTest, HostStallingAfterACommandPacketInsideADownloadLosesTheLink) {
  ASSERT_EQ(rawExchange(frame(4, {1, 6})), pclient::ACK);
  ASSERT_EQ(Cmd_Downloading, 1);
  // A complete packet that is not a data packet, then nothing more.
  EXPECT_EQ(rawExchange(frame(1, {1})), -1);
  uint32_t before = FPGA_GetFrt();
  runMs(600);
  EXPECT_EQ(CmdRun, CMD_IDLE);
  EXPECT_EQ(Vcomm_Lock, 0u);
  // The download was aborted: the notice stayed 2 s, the screens restart.
  EXPECT_EQ(Cmd_Downloading, 0);
  EXPECT_GE(FPGA_GetFrt() - before, 6000u + 20000u);
  ASSERT_FALSE(g_shownMessages.empty());
  EXPECT_EQ(g_shownMessages.back().first, "DOWNLOAD ABORTED");
  EXPECT_EQ(PGM_state, 3);
}

// A host that asks for a longer packet time-out when it takes the comm lock
// (a slow host) keeps its download through a stall the default drops.
TEST_F(CmdTest, APacketTimeOutAskedWithTheCommLockCarriesADownloadThroughAStall) {
  client_->setPacketTimeout(3000);
  ASSERT_EQ(client_->commLock(1), pclient::ACK);
  EXPECT_EQ(SysReg(137), 3000);
  ASSERT_EQ(rawExchange(frame(4, {1, 6})), pclient::ACK);
  ASSERT_EQ(rawExchange(frame(255, {1, 2, 3})), pclient::ACK);
  runMs(2500);
  EXPECT_EQ(Cmd_Downloading, 1);
  EXPECT_EQ(rawExchange(frame(255, {4, 5})), pclient::ACK);
  EXPECT_EQ(rawExchange(frame(255, {})), pclient::ACK);
  // Released, the lock leaves the time-out as asked; no word, none asked.
  ASSERT_EQ(client_->commLock(0), pclient::ACK);
  client_->setPacketTimeout(0);
  ASSERT_EQ(client_->commLock(1), pclient::ACK);
  EXPECT_EQ(SysReg(137), 3000);
  ASSERT_EQ(rawExchange(frame(4, {1, 6})), pclient::ACK);
  runMs(3100);
  EXPECT_EQ(Cmd_Downloading, 0) << "the asked time-out still holds";
}

TEST_F(CmdTest, RateChangeFallsBackToTheDefaultAfterNineQuietSeconds) {
  SysReg(34) = 1;
  int opens = port_->opens;
  EXPECT_EQ(rawExchange(frame(27, {1, 10})), pclient::REFUSED);  // no such rate
  EXPECT_EQ(port_->opens, opens);
  EXPECT_EQ(port_->settings[0], 5);

  // The answer leaves at the old rate: the port is opened again only once
  // its transmitter has sent it.
  port_->txEmpty = false;
  port_->drainPolls = 3;
  EXPECT_EQ(rawExchange(frame(27, {1, 7})), pclient::ACK);
  EXPECT_EQ(port_->drainPolls, 0);
  EXPECT_EQ(port_->settings[0], 7);
  EXPECT_EQ(port_->settings[5] & 0x0F, 1);
  Answer a = client_->request(26, {});
  ASSERT_EQ(a.kind, Answer::Packet);
  EXPECT_EQ(a.data, std::vector<uint8_t>{7});

  // Each correct packet starts the nine seconds again.
  runMs(8000);
  ASSERT_EQ(client_->getMode(), 0);
  runMs(8800);
  EXPECT_EQ(port_->settings[0], 7);
  runMs(400);
  EXPECT_EQ(port_->settings[0], 5);
}

TEST_F(CmdTest, BroadcastWriteRunsHereWithoutAnAnswer) {
  EXPECT_EQ(rawExchange(frame(24, writeWord64(255, 0x7777))), -1);
  EXPECT_EQ(plc_reg[64], 0x7777);
  EXPECT_EQ(CmdRun, CMD_IDLE);
  // The next command for this node takes the link back from the relay mode.
  EXPECT_EQ(rawExchange(frame(24, writeWord64(1, 0x0001))), pclient::ACK);
  EXPECT_EQ(Vcomm_Mode, 0);
}

TEST_F(CmdTest, CommandForAnotherNodeIsRelayedAndTheLinkFreedWithoutAnAnswer) {
  // No node answers on the controller network: the host hears nothing and the
  // packet timer ends the relay.
  EXPECT_EQ(rawExchange(frame(1, {9}), 400), -1);
  EXPECT_EQ(Vcomm_Mode, 1);
  EXPECT_EQ(Vcomm_ConnectId, 9);
  runMs(6000);
  EXPECT_EQ(CmdRun, CMD_IDLE);
  EXPECT_EQ(Vcomm_Lock, 0u);
  EXPECT_EQ(client_->getMode(), 0);
}

// While the network reports a duplicate ID nothing is relayed: a command for
// another node, or a broadcast, waits holding the link past the stall
// time-out, and goes on once the fault clears.
TEST_F(CmdTest, RelayWaitsForADuplicateNetworkIdToClear) {
  SysReg(SR_STATUS) |= PLC_ST_DUP_NET_ID;
  EXPECT_EQ(rawExchange(frame(1, {9}), 400), -1);
  runMs(6000);
  EXPECT_EQ(CmdRun, 1) << "still waiting";
  EXPECT_EQ(CmdMode, CMD_RELAY_FORWARD) << "not forwarded";
  EXPECT_NE(Vcomm_Lock, 0u) << "the link is held";
  SysReg(SR_STATUS) &= static_cast<uint16_t>(~PLC_ST_DUP_NET_ID);
  runMs(5);
  EXPECT_EQ(CmdMode, CMD_RELAY_ANSWER) << "forwarded once the fault cleared";
  runMs(6000);
  EXPECT_EQ(CmdRun, CMD_IDLE);

  SysReg(SR_STATUS) |= PLC_ST_DUP_NET_ID;
  EXPECT_EQ(rawExchange(frame(24, writeWord64(255, 0x7777))), -1);
  runMs(6000);
  EXPECT_EQ(plc_reg[64], 0) << "the broadcast waits";
  EXPECT_NE(CmdRun, CMD_IDLE);
  SysReg(SR_STATUS) &= static_cast<uint16_t>(~PLC_ST_DUP_NET_ID);
  runMs(5);
  EXPECT_EQ(plc_reg[64], 0x7777);
  EXPECT_EQ(CmdRun, CMD_IDLE);
}

// A node of the controller network that records what it is sent and answers
// with the bytes a test queues.
struct FakeNode {
  static inline std::deque<uint8_t> toController;
  static inline std::vector<uint8_t> received;
  static constexpr NetLink link = {
      [] { return toController.empty() ? 0 : 1; },
      [] {
        int b = toController.front();
        toController.pop_front();
        return b;
      },
      [] { toController.clear(); },
      [](const uint8_t* bytes, int count, int) { received.insert(received.end(), bytes, bytes + count); },
  };
  FakeNode() {
    toController.clear();
    received.clear();
    CANOpen_SetNetLink(&link);
  }
  ~FakeNode() { CANOpen_SetNetLink(nullptr); }
  // Takes the next whole short-form packet the controller sent: command, data.
  std::pair<int, std::vector<uint8_t>> packet() {
    if (received.size() < 3 || received.size() < 3u + received[1]) return {-1, {}};
    std::pair<int, std::vector<uint8_t>> p{received[0], {received.begin() + 2, received.begin() + 2 + received[1]}};
    received.erase(received.begin(), received.begin() + 3 + received[1]);
    return p;
  }
};

// Relay past the first forward: the packets of a download go to the target
// one by one, each answer comes back to the host, and the empty packet ends
// it; an upload brings the target's data packets to the host and carries the
// host's answers back.
TEST_F(CmdTest, RelayCarriesEveryPacketOfADownloadAndAnUpload) {
  FakeNode node;
  const uint8_t seed = crc_header[3];
  auto step = [&](const std::vector<uint8_t>& hostBytes, std::vector<uint8_t> nodeAnswer) {
    if (!hostBytes.empty()) link_->send(hostBytes);
    runMs(5);
    auto p = node.packet();
    FakeNode::toController.insert(FakeNode::toController.end(), nodeAnswer.begin(), nodeAnswer.end());
    return p;
  };

  // Download (relayed to the target) to node 9.
  auto first = step(frame(4, {9, 1, 0, 0, 0}), {pclient::ACK});
  EXPECT_EQ(first.first, 4);
  EXPECT_EQ(first.second, (std::vector<uint8_t>{9, 1, 0, 0, 0}));
  EXPECT_EQ(link_->receive(50), pclient::ACK);
  EXPECT_EQ(CmdMode, CMD_RELAY_DATA);
  auto data = step(frame(pclient::DATA, {1, 2, 3}), {pclient::ACK});
  EXPECT_EQ(data.first, pclient::DATA);
  EXPECT_EQ(data.second, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(link_->receive(50), pclient::ACK);
  EXPECT_EQ(CmdMode, CMD_RELAY_DATA) << "the next packet is awaited";
  auto last = step(frame(pclient::DATA, {}), {pclient::ACK});
  EXPECT_EQ(last.first, pclient::DATA);
  EXPECT_TRUE(last.second.empty());
  EXPECT_EQ(link_->receive(50), pclient::ACK);
  runMs(5);
  EXPECT_EQ(CmdRun, CMD_IDLE) << "the empty packet's answer ends the download";

  // Upload (relayed from the target) from node 9.
  auto up = step(frame(5, {9, 1, 0, 0, 0}), {pclient::ACK});
  EXPECT_EQ(up.first, 5);
  EXPECT_EQ(link_->receive(50), pclient::ACK);
  EXPECT_EQ(CmdMode, CMD_RELAY_DATA);
  for (std::vector<uint8_t> body : {std::vector<uint8_t>{7, 8}, std::vector<uint8_t>{}}) {
    SCOPED_TRACE(body.size());
    auto f = pclient::Frame(pclient::DATA, body, seed);
    FakeNode::toController.insert(FakeNode::toController.end(), f.begin(), f.end());
    runMs(5);
    std::vector<uint8_t> atHost;
    for (size_t i = 0; i < f.size(); ++i) atHost.push_back(static_cast<uint8_t>(link_->receive(50)));
    EXPECT_EQ(atHost, f) << "the target's packet reaches the host whole";
    EXPECT_EQ(CmdMode, CMD_RELAY_DATA_ANSWER);
    link_->send(std::vector<uint8_t>{pclient::ACK});
    runMs(5);
    EXPECT_EQ(node.received, std::vector<uint8_t>{pclient::ACK}) << "the host's answer goes to the target";
    FakeNode::received.clear();
  }
  EXPECT_EQ(CmdRun, CMD_IDLE) << "the answer to the empty packet ends the upload";
}

TEST_F(CmdTest, TimerSlotsAreTakenOnce) {
  EXPECT_LT(CmdBaudTimer, TIMER_SLOTS);
  EXPECT_LT(CmdBuf.timer, TIMER_SLOTS);
  EXPECT_NE(CmdBaudTimer, CmdBuf.timer);
}

}  // namespace
