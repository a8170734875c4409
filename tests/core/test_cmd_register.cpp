// Register, mode and link commands of the programming protocol; datagrams.
#include <gtest/gtest.h>

#include <cstring>

#include "cmd_fixture.h"
#include "iec/corvane.h"
#include "core/services/timer.h"
#include "devices/io_api.h"

namespace {

using pclient::Answer;

class CmdRegisterTest : public CmdTest {
 protected:
  Answer ask(uint8_t cmd, const std::vector<uint8_t>& data) {
    link_->send(frame(cmd, data));
    return client_->readAnswer();
  }
  static std::vector<uint8_t> bytes(Answer a) { return a.kind == Answer::Packet ? a.data : std::vector<uint8_t>{}; }
};

int g_reboots;
std::vector<uint8_t> g_txAtReboot;
FakePort* g_port;

TEST_F(CmdRegisterTest, VersionAnswer) {
  struct Case {
    uint16_t model, version;
    std::vector<uint8_t> answer;
  } cases[] = {{581, 1550, {255, 15, 50, 0x45, 0x02}},
               {254, 1234, {254, 12, 34}},
               {255, 7, {255, 0, 7, 255, 0}}};
  for (const Case& c : cases) {
    SysReg(37) = c.model;
    SysReg(38) = c.version;
    EXPECT_EQ(bytes(ask(8, {1})), c.answer) << c.model;
  }
}

TEST_F(CmdRegisterTest, RegisterReadForms) {
  plc_reg[64] = 0xBEEF;                     // bit address 2048
  plc_reg[(0x10000 + 0x20 - 1024) / 16] = 0x1234;  // reached through the 1776 escape
  plc_reg[(0x20000 + 0x40 - 1024) / 16] = 0x5678;  // 1777 escape
  struct Case {
    std::vector<uint8_t> data;
    Answer::Kind kind;
    std::vector<uint8_t> value;
  } cases[] = {
      {{1, 16, 0x00, 0x08}, Answer::Packet, {0xEF, 0xBE}},
      {{1, 8, 0x00, 0x08}, Answer::Packet, {0xEF}},
      {{1, 1, 0x00, 0x08}, Answer::Packet, {1}},           // one bit: one byte
      {{1, 1, 0x04, 0x08}, Answer::Packet, {0}},           // bit 4 of 0xEF
      {{1, 4, 0x00, 0x08}, Answer::Packet, {}},            // 4 bits: empty packet
      {{1, 16, 0xF0, 0x06, 0x20, 0x00}, Answer::Packet, {0x34, 0x12}},
      {{1, 16, 0xF1, 0x06, 0x40, 0x00}, Answer::Packet, {0x78, 0x56}},
      {{1, 16, 0, 0, 0x00, 0x08, 0, 0}, Answer::Packet, {0xEF, 0xBE}},
      {{1, 16, 0xFF, 0x03}, Answer::Byte, {15}},           // below the register file
      {{1, 16, 0, 0, 0x00, 0x00, 0x40, 0x00}, Answer::Byte, {15}},  // unmapped gap
  };
  for (const Case& c : cases) {
    Answer a = ask(22, c.data);
    ASSERT_EQ(a.kind, c.kind) << int(c.data[2]) << " " << int(c.data[3]);
    if (c.kind == Answer::Packet) EXPECT_EQ(a.data, c.value);
    else EXPECT_EQ(a.byte, c.value[0]);
  }
}

TEST_F(CmdRegisterTest, ModeCommandsAndOnlineProgramming) {
  EXPECT_EQ(client_->setMode(1), pclient::ACK);
  EXPECT_EQ(SysReg(5), 1);
  EXPECT_EQ(client_->getMode(), 1);
  EXPECT_EQ(client_->setMode(9), pclient::ACK);  // ignored
  EXPECT_EQ(SysReg(5), 1);

  plc_reg[REGW_OLP_CONTROL] = 0x55;
  EXPECT_EQ(client_->setMode(3), pclient::ACK);
  EXPECT_EQ(OLPMode, 1);
  EXPECT_EQ(SysReg(5), 1);  // the mode register is not changed
  EXPECT_EQ(plc_reg[REGW_OLP_CONTROL], 0);
  EXPECT_EQ(client_->getMode(), 3);
  EXPECT_EQ(bytes(ask(22, {1, 16, 0x40, 0x0C})), (std::vector<uint8_t>{3, 0}));  // system register 5

  EXPECT_EQ(client_->setMode(0), pclient::ACK);
  EXPECT_EQ(OLPMode, 0);
  EXPECT_EQ(client_->getMode(), 0);
}

TEST_F(CmdRegisterTest, RegisterWrites) {
  EXPECT_EQ(client_->writeRegister(2048, 16, {0x34, 0x12}), pclient::ACK);
  EXPECT_EQ(plc_reg[64], 0x1234);
  EXPECT_EQ(client_->writeRegister(2048 + 15, 1, {1}), pclient::ACK);
  EXPECT_EQ(plc_reg[64], 0x9234);
  EXPECT_EQ(client_->writeRegister(0x10030000, 32, {1, 2, 3, 4}), pclient::ACK);  // 32-bit form
  EXPECT_EQ(plc_reg[54272], 0x0201);
  EXPECT_EQ(plc_reg[54273], 0x0403);
  // A refused write (read-only system register 4) still answers 160.
  SysReg(4) = 0x40;
  EXPECT_EQ(client_->writeRegister(SR_ADDR(4), 16, {0, 0}), pclient::ACK);
  EXPECT_EQ(SysReg(4), 0x40);
  // Bit count 0 clears the register file.
  EXPECT_EQ(client_->writeRegister(2048, 0, {}), pclient::ACK);
  EXPECT_EQ(plc_reg[64], 0);
}

TEST_F(CmdRegisterTest, WritingZeroToSystemRegister34AnswersBeforeTheReset) {
  g_reboots = 0;
  g_port = port_.get();
  PLAT_SetRebootHandler([](int) {
    ++g_reboots;
    g_txAtReboot.assign(g_port->tx.begin(), g_port->tx.end());
  });
  EXPECT_EQ(client_->writeRegister(SR_ADDR(34), 16, {0, 0}), pclient::ACK);
  EXPECT_EQ(g_reboots, 1);
  EXPECT_EQ(g_txAtReboot, std::vector<uint8_t>{pclient::ACK});

  // reset_plc: the answer, 100 ms, then the reset.
  g_reboots = 0;
  uint32_t before = FPGA_GetFrt();
  EXPECT_EQ(rawExchange(frame(20, {1})), pclient::ACK);
  EXPECT_EQ(g_reboots, 1);
  EXPECT_GE(FPGA_GetFrt() - before, 1000u);

  // Writing 1 re-opens the programming port with its default settings.
  port_->settings[0] = 8;
  int opens = port_->opens;
  EXPECT_EQ(client_->writeRegister(SR_ADDR(34), 16, {1, 0}), pclient::ACK);
  EXPECT_EQ(port_->opens, opens + 1);
  EXPECT_EQ(port_->settings[0], 5);
}

TEST_F(CmdRegisterTest, NetworkIdCommands) {
  EXPECT_EQ(bytes(ask(9, {})), std::vector<uint8_t>{1});
  struct Case {
    uint8_t id;
    uint16_t expect;
  } cases[] = {{12, 12}, {12, 12}, {0, 12}, {128, 12}, {200, 12}, {127, 127}};
  for (const Case& c : cases) {
    EXPECT_EQ(rawExchange(frame(10, {c.id})), pclient::ACK) << int(c.id);
    EXPECT_EQ(SysReg(29), c.expect) << int(c.id);
  }
  EXPECT_EQ(Vcomm_ConnectId, 127);
  client_->setTarget(127);
  EXPECT_EQ(client_->getMode(), 0);
}

TEST_F(CmdRegisterTest, AcknowledgeOnlyAndUnsupportedCommands) {
  EXPECT_EQ(rawExchange(frame(19, {1})), pclient::ACK);
  EXPECT_EQ(rawExchange(frame(19, {255})), -1);  // broadcast: no answer
  EXPECT_EQ(rawExchange(frame(12, {1})), pclient::REFUSED);
  EXPECT_EQ(rawExchange(frame(21, {1})), pclient::REFUSED);
  EXPECT_EQ(rawExchange(frame(11, {1, 1, 1, 4})), pclient::REFUSED);  // block 0 or 1
  EXPECT_EQ(rawExchange(frame(11, {1, 1, 0, 4})), pclient::REFUSED);
  EXPECT_EQ(rawExchange(frame(11, {1, 2, 2, 4})), pclient::REFUSED);  // other modes
  // Calibration: a slot without a module or above 2 answers 64; the Ethernet
  // module's slot 2 returns the request.
  const uint16_t ids[2] = {0x00FF, 0x00FF};
  IoInit(ids, 2);
  EXPECT_EQ(bytes(ask(23, {1, 0, 5})), std::vector<uint8_t>{64});
  EXPECT_EQ(bytes(ask(23, {1, 3})), std::vector<uint8_t>{64});
  EXPECT_EQ(bytes(ask(23, {1, 2, 7, 8, 9})), (std::vector<uint8_t>{7, 8, 9}));
  std::vector<uint8_t> tooLong(67, 1);
  tooLong[1] = 2;
  EXPECT_EQ(rawExchange(frame(23, tooLong)), pclient::REFUSED);
  // A CAN talk-through command that fails answers 15.
  EXPECT_EQ(rawExchange(frame(37, {1, 9})), pclient::CHECK_ERROR);
}

TEST_F(CmdRegisterTest, GlobalDataIsSentInAnsweredPackets) {
  ASSERT_EQ(rawExchange(frame(11, {1, 1, 2, 40})), pclient::ACK);
  size_t total = 0;
  for (;;) {
    Answer a = client_->readAnswer();
    ASSERT_EQ(a.kind, Answer::Packet);
    total += a.data.size();
    link_->send(std::vector<uint8_t>{pclient::ACK});
    if (a.data.empty()) break;
  }
  EXPECT_EQ(total, 80u);
  runMs(2);
  EXPECT_EQ(CmdRun, CMD_IDLE);
}

TEST_F(CmdRegisterTest, HandOverToTheWorkbenchProtocol) {
  // No IEC application: nothing would serve the link, which stays here.
  EXPECT_EQ(rawExchange(frame(38, {1})), pclient::REFUSED);
  EXPECT_EQ(is_t5protocol, 0);
  EXPECT_EQ(port_->settings[5] & 0x0F, 1);
  Corvane_SetRuntime(1);
  EXPECT_EQ(rawExchange(frame(38, {1})), pclient::ACK);
  Corvane_SetRuntime(0);
  EXPECT_EQ(is_t5protocol, 1);
  EXPECT_EQ(port_->settings[5] & 0x0F, 6);
  // The command server leaves the port alone from now on.
  link_->send(frame(1, {1}));
  runMs(50);
  EXPECT_FALSE(port_->rx.empty());
  EXPECT_TRUE(port_->tx.empty());
}

// ---- Datagrams -----------------------------------------------------------------

std::vector<uint8_t> words(uint8_t index, uint16_t owner, std::vector<uint16_t> w) {
  std::vector<uint8_t> d{1, index, uint8_t(owner), uint8_t(owner >> 8)};
  for (uint16_t x : w) {
    d.push_back(uint8_t(x));
    d.push_back(uint8_t(x >> 8));
  }
  return d;
}

TEST_F(CmdRegisterTest, DatagramEscapeWordGivesTheUpperHalf) {
  const uint16_t words5[] = {100, 0, 2, 7, 9};
  uint8_t i = Datagram_Create(0, 7, words5, 5);
  ASSERT_LT(i, DG_ENTRIES);
  EXPECT_EQ(DgDefTable[i].count, 3);
  EXPECT_EQ(DgDefTable[i].registers[0], 100u);
  EXPECT_EQ(DgDefTable[i].registers[1], 131079u);
  EXPECT_EQ(DgDefTable[i].registers[2], 131081u);
  // After the escape a 0 word is stored as the upper half alone.
  const uint16_t withZero[] = {0, 1, 0, 5};
  i = Datagram_Create(0, 7, withZero, 4);
  ASSERT_LT(i, DG_ENTRIES);
  EXPECT_EQ(DgDefTable[i].count, 2);
  EXPECT_EQ(DgDefTable[i].registers[0], 65536u);
  EXPECT_EQ(DgDefTable[i].registers[1], 65541u);
}

TEST_F(CmdRegisterTest, DatagramCreateReadWriteDelete) {
  // Registers 100 and 101 are words 36 and 37 (bit addresses 1600 and 1616).
  Answer a = ask(32, words(0, 0x1234, {100, 101}));
  ASSERT_EQ(a.kind, Answer::Packet);
  ASSERT_EQ(a.data.size(), 1u);
  uint8_t idx = a.data[0];
  ASSERT_LT(idx, DG_ENTRIES);

  EXPECT_EQ(rawExchange(frame(33, words(idx, 0x1234, {0xAAAA, 0x5555}))), pclient::ACK);
  EXPECT_EQ(plc_reg[36], 0xAAAA);
  EXPECT_EQ(plc_reg[37], 0x5555);
  plc_reg[37] = 0x0102;
  EXPECT_EQ(bytes(ask(34, words(idx, 0x1234, {}))), (std::vector<uint8_t>{0xAA, 0xAA, 0x02, 0x01}));

  struct Refused {
    uint8_t cmd;
    std::vector<uint8_t> data;
  } refused[] = {
      {34, words(idx, 0x9999, {})},            // foreign owner
      {34, words(64, 0x1234, {})},             // no such index
      {34, words(idx + 1, 0x1234, {})},        // not in use
      {33, words(idx, 0x1234, {1})},           // value count does not match
      {33, words(idx, 0x1234, {1, 2, 3})},
      {31, words(64, 0x1234, {})},
      {31, words(idx, 0x4321, {})},
  };
  for (const Refused& r : refused)
    EXPECT_EQ(rawExchange(frame(r.cmd, r.data)), pclient::REFUSED) << int(r.cmd);

  EXPECT_EQ(rawExchange(frame(31, words(idx, 0x1234, {}))), pclient::ACK);
  EXPECT_EQ(rawExchange(frame(34, words(idx, 0x1234, {}))), pclient::REFUSED);
}

TEST_F(CmdRegisterTest, MalformedDatagramDefinitionsAreRefused) {
  std::vector<uint16_t> thirtyOne(31, 5), thirty(30, 5);
  struct Case {
    std::vector<uint16_t> w;
    bool ok;
  } cases[] = {
      {{}, false},          {{100, 0}, false},  // escape word last
      {{0, 2}, false},      // nothing but the escape
      {thirtyOne, false},   {thirty, true},    {{100}, true},
  };
  for (const Case& c : cases) {
    Answer a = ask(32, words(0, 1, c.w));
    ASSERT_EQ(a.kind, Answer::Packet);
    EXPECT_EQ(a.data[0] != 255, c.ok) << c.w.size();
  }
  // A request shorter than index and owner.
  Answer a = ask(32, {1, 0, 1});
  ASSERT_EQ(a.kind, Answer::Packet);
  EXPECT_EQ(a.data, std::vector<uint8_t>{255});
}

TEST_F(CmdRegisterTest, DatagramStoreFullAndDeleteAll) {
  const uint16_t w[] = {100};
  for (int i = 0; i < DG_ENTRIES; ++i) ASSERT_EQ(Datagram_Create(0, 1, w, 1), i);
  EXPECT_EQ(Datagram_Create(0, 1, w, 1), 255);
  ASSERT_EQ(Datagram_Delete(5, 1), 5);
  EXPECT_EQ(Datagram_Create(0, 1, w, 1), 5);  // the freed slot is reused
  EXPECT_EQ(rawExchange(frame(31, words(255, 0, {}))), pclient::ACK);
  for (const DgDef& e : DgDefTable) EXPECT_EQ(e.used, 0);
}

TEST_F(CmdRegisterTest, DatagramsAgeOutUnlessUsed) {
  const uint16_t w[] = {100};
  uint8_t kept = Datagram_Create(3, 1, w, 1);
  uint8_t lost = Datagram_Create(3, 1, w, 1);
  uint8_t forever = Datagram_Create(0, 1, w, 1);
  uint16_t out[DG_REGISTERS];
  for (int t = 0; t < 5; ++t) {
    runMs(200);
    ASSERT_EQ(Datagram_Read(kept, 1, out), 1) << t;
  }
  EXPECT_EQ(DgDefTable[lost].used, 0);
  EXPECT_EQ(DgDefTable[forever].used, 1);

  // Ageing steps come every 100 ms: at most two within 190 ms, at least three
  // within 310 ms.
  uint8_t fresh = Datagram_Create(3, 1, w, 1);
  runMs(190);
  EXPECT_EQ(DgDefTable[fresh].used, 1);
  runMs(120);
  EXPECT_EQ(DgDefTable[fresh].used, 0);

  // Passes far apart (an idle loop) age by the time that passed: one pass
  // 400 ms later frees an entry of three steps, one 190 ms later does not.
  for (int ms : {190, 400}) {
    uint8_t idle = Datagram_Create(3, 1, w, 1);
    advanceCounts(static_cast<uint64_t>(ms) * 10u);
    Datagram_Check();
    EXPECT_EQ(DgDefTable[idle].used, ms < 300 ? 1 : 0) << ms;
    Datagram_Delete(idle, 1);
  }
}

}  // namespace
