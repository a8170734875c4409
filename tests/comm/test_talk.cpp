// The serial instructions in ladder programs: open and close with the
// programming link's hand-over, raw send and receive with their progress
// words, the Modbus instruction, reservations and operand checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "comm/ocb.h"
#include "comm_fixture.h"
#include "ladder/ladder.h"
#include "support/ladder_asm.h"

namespace {

constexpr uint32_t PROGRESS = 400;

class TalkTest : public CommTest {
 protected:
  void SetUp() override {
    CommTest::SetUp();
    port = std::make_unique<LinePort>(0);
    port->settings[5] = 0;  // free
    ProgrammingPort = 3;
    SysBitSet(1, false);
  }
  void TearDown() override {
    port.reset();
    CommTest::TearDown();
  }
  // Runs one scan with the enables in R0 and returns the rung results in R9.
  uint16_t scan(const std::string& src, uint16_t enables, bool mode16 = true) {
    plc_reg[0] = enables;
    plc_reg[9] = 0;
    LadderInstall(Ladder(src + "; END", mode16));
    EXPECT_EQ(LadderScan(), -1) << src;
    return plc_reg[9];
  }
  std::unique_ptr<LinePort> port;
};

// Rung k: enable R0.k, result R9.k.
std::string rung(int k, const std::string& body) {
  return "LD R0." + std::to_string(k) + "; " + body + "; OUT R9." + std::to_string(k);
}

TEST_F(TalkTest, OpenWithTheProgrammingProtocolHoldsTheLinkUntilClosed) {
  const std::string prog = rung(0, "OP 132; TOK 0 5 3 0x0100") + "; " + rung(1, "OP 135; TOK 0");
  EXPECT_EQ(scan(prog, 1) & 1, 1);
  EXPECT_EQ(Cmd_Override, 1);
  EXPECT_EQ(TalkOpened(0), 1);
  EXPECT_EQ(port->settings[5] & 0x0F, 1);
  EXPECT_EQ(scan(prog, 1) & 1, 1);  // enable held: still open
  // Enable off, then the close instruction gives the port back in the
  // programming mode.
  scan(prog, 0);
  EXPECT_EQ(scan(prog, 2) & 2, 2);
  EXPECT_EQ(Cmd_Override, 0);
  EXPECT_EQ(TalkOpened(0), 0);
  EXPECT_EQ(std::memcmp(port->settings, dorix_mode, 6), 0);
}

TEST_F(TalkTest, OpenTakesItsModeFromRegisters) {
  const uint16_t block[8] = {0, 9, 0, 3, 0, 0, 3, 3};  // port 0, 115,200 8N1, Modbus RTU
  for (int k = 0; k < 8; ++k) plc_reg[500 + k] = block[k];
  const std::string direct = rung(0, "OP 132; TOK 0x4000; DW 0x" + [] {
    char b[16];
    std::snprintf(b, sizeof b, "%X", 1024 + 16 * 500);
    return std::string(b);
  }() + "; TOK 0");
  EXPECT_EQ(scan(direct, 1) & 1, 1);
  EXPECT_EQ(port->settings[0], 9);
  EXPECT_EQ(port->settings[5], 0x33);
  // Out-of-range values and blocks past the register file are refused.
  TalkInit();
  scan(direct, 0);
  plc_reg[500 + 1] = 13;
  EXPECT_EQ(scan(direct, 1) & 1, 0);
  plc_reg[500 + 1] = 9;
  TalkInit();
  plc_reg[54580] = 0x20;  // byte offset that moves the block past the end
  EXPECT_EQ(scan(rung(0, "OP 132; TOK 0x6000; DW 0x" + [] {
    char b[16];
    std::snprintf(b, sizeof b, "%X", 1024 + 16 * 54580);
    return std::string(b);
  }() + "; TOK 0"), 1) & 1, 0);
}

TEST_F(TalkTest, SendMovesUpTo255BytesAndRefusesMore) {
  port->settings[5] = 3;
  for (int k = 0; k < 300; ++k) PlcRegBytes()[600 + k] = static_cast<uint8_t>(k);
  SysBitSet(1, true);
  scan(rung(0, "OP 133; TOK 0; TOK 255; REF R300; REF R400"), 0);
  EXPECT_EQ(plc_reg[PROGRESS], TALK_IDLE);  // first scan
  SysBitSet(1, false);
  EXPECT_EQ(scan(rung(0, "OP 133; TOK 0; TOK 300; REF R300; REF R400"), 1) & 1, 0);
  EXPECT_TRUE(port->take().empty());
  EXPECT_EQ(scan(rung(0, "OP 133; TOK 0; TOK 255; REF R300; REF R400"), 1) & 1, 1);
  std::vector<uint8_t> sent = port->take();
  ASSERT_EQ(sent.size(), 255u);
  EXPECT_EQ(sent[254], 254);
  EXPECT_EQ(plc_reg[PROGRESS], 255);
  // The progress stays at the count until the enable goes off.
  EXPECT_EQ(scan(rung(0, "OP 133; TOK 0; TOK 255; REF R300; REF R400"), 1) & 1, 1);
  EXPECT_TRUE(port->take().empty());
  scan(rung(0, "OP 133; TOK 0; TOK 255; REF R300; REF R400"), 0);
  EXPECT_EQ(plc_reg[PROGRESS], TALK_IDLE);
}

TEST_F(TalkTest, SendWaitsWhileTheTransmitterIsFull) {
  port->settings[5] = 3;
  port->txRoom = 4;
  const std::string prog = rung(0, "OP 133; TOK 0; TOK 10; REF R300; REF R400");
  EXPECT_EQ(scan(prog, 1) & 1, 0);
  EXPECT_EQ(plc_reg[PROGRESS], 4);
  port->txRoom = 100;
  EXPECT_EQ(scan(prog, 1) & 1, 1);
  EXPECT_EQ(port->take().size(), 10u);
}

// Each transfer instruction keeps its own progress: a second instruction on
// the same port, disabled, neither restarts a finished send nor a receive
// that runs over several scans.
TEST_F(TalkTest, TransfersOnOnePortKeepTheirOwnProgress) {
  port->settings[5] = 3;
  for (int k = 0; k < 5; ++k) PlcRegBytes()[600 + k] = static_cast<uint8_t>(0x41 + k);
  const std::string sends = rung(0, "OP 133; TOK 0; TOK 5; REF R300; REF R400") + "; " +
                            rung(1, "OP 133; TOK 0; TOK 5; REF R300; REF R401");
  for (int scanNo = 0; scanNo < 4; ++scanNo) EXPECT_EQ(scan(sends, 1) & 3, 1) << scanNo;
  EXPECT_EQ(port->take(), (std::vector<uint8_t>{0x41, 0x42, 0x43, 0x44, 0x45}));
  EXPECT_EQ(plc_reg[400], 5);
  EXPECT_EQ(plc_reg[401], TALK_IDLE);
  scan(sends, 0);
  EXPECT_EQ(plc_reg[400], TALK_IDLE);

  // A receive that spans two frames, beside a disabled receive.
  const std::string receives = rung(0, "OP 134; TOK 0; TOK 4; REF R310; REF R400") + "; " +
                               rung(1, "OP 134; TOK 0; TOK 4; REF R320; REF R401");
  port->frame({1, 2});
  EXPECT_EQ(scan(receives, 1) & 3, 0);
  EXPECT_EQ(plc_reg[400], 2);
  port->frame({3, 4});
  EXPECT_EQ(scan(receives, 1) & 3, 1);
  EXPECT_EQ(plc_reg[400], 4);
  EXPECT_EQ(plc_reg[310], 0x0201);
  EXPECT_EQ(plc_reg[311], 0x0403);
  EXPECT_EQ(plc_reg[401], TALK_IDLE);
}

TEST_F(TalkTest, ReceiveStopsAtAFrameEnd) {
  port->settings[5] = 3;
  port->frame({1, 2, 3});
  port->frame({4, 5}, false);
  const std::string prog = rung(0, "OP 134; TOK 0; TOK 5; REF R300; REF R400");
  EXPECT_EQ(scan(prog, 1) & 1, 0);
  EXPECT_EQ(plc_reg[PROGRESS], 3);
  EXPECT_EQ(scan(prog, 1) & 1, 1);
  EXPECT_EQ(plc_reg[PROGRESS], 5);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(PlcRegBytes()[600 + k], k + 1);
}

// Indirect transfers through opcode 394 take a byte offset from a register
// pair; the data must lie in the register file from start to end.
TEST_F(TalkTest, TransferDataMustLieInTheRegisterFile) {
  port->settings[5] = 3;
  plc_reg[350] = 1001;  // byte offset, low word
  plc_reg[351] = 0;
  PlcRegBytes()[1001] = 0x5A;
  EXPECT_EQ(scan(rung(0, "OP 394; TOK 1; TOK 0; TOK 1; REF R350; REF R400"), 1) & 1, 1);
  EXPECT_EQ(port->take(), std::vector<uint8_t>{0x5A});
  scan(rung(0, "OP 394; TOK 1; TOK 0; TOK 1; REF R350; REF R400"), 0);
  plc_reg[350] = static_cast<uint16_t>(PLC_REG_BYTES - 2);
  plc_reg[351] = static_cast<uint16_t>((PLC_REG_BYTES - 2) >> 16);
  EXPECT_EQ(scan(rung(0, "OP 394; TOK 1; TOK 0; TOK 4; REF R350; REF R400"), 1) & 1, 0);
  EXPECT_EQ(plc_reg[PROGRESS], TALK_IDLE);
  EXPECT_TRUE(port->take().empty());
  // A direct receive whose last byte would pass the end.
  port->frame({1, 2, 3, 4});
  const std::string last = std::to_string((PLC_REG_WORDS - 1) * 16 + 1024);
  EXPECT_EQ(scan(rung(0, "OP 134; TOK 0; DW 4; DW " + last + "; REF R400"), 1, false) & 1, 0);
  EXPECT_EQ(plc_reg[PROGRESS], TALK_IDLE);
}

TEST_F(TalkTest, TransfersWith32BitOperands) {
  port->settings[5] = 3;
  plc_reg[310] = 3;  // count from a register
  PlcRegBytes()[600] = 7;
  PlcRegBytes()[601] = 8;
  PlcRegBytes()[602] = 9;
  EXPECT_EQ(scan(rung(0, "OP 133; TOK 0; REF R310 R300 R400"), 1, false) & 1, 1);
  EXPECT_EQ(port->take(), (std::vector<uint8_t>{7, 8, 9}));
}

TEST_F(TalkTest, AReservedPortRefusesEveryInstruction) {
  ASSERT_EQ(Talk_Override(0), 1);
  EXPECT_EQ(Talk_Override(0), 0);
  EXPECT_EQ(Talk_Override(4), 0);
  port->settings[5] = 3;
  plc_reg[PROGRESS] = 5;
  const std::string prog = rung(0, "OP 132; TOK 0 5 3 0x0300") + "; " +
                           rung(1, "OP 133; TOK 0; TOK 1; REF R300; REF R400") + "; " +
                           rung(2, "OP 137; TOK 0; TOK 17; TOK 0; REF R200 R300 R210");
  EXPECT_EQ(scan(prog, 7), 0);
  EXPECT_EQ(plc_reg[PROGRESS], TALK_IDLE);
  port->frame(Rtu({17, 3, 0, 0, 0, 1}));
  scan(prog, 7);
  EXPECT_TRUE(port->take().empty());
  Talk_Release(0);
  EXPECT_EQ(scan(prog, 7) & 7, 7);
}

TEST_F(TalkTest, ModbusSlaveInstructionAnswersAndStops) {
  const std::string prog = rung(0, "OP 132; TOK 0 5 3 0x3300") + "; " +
                           rung(1, "OP 137; TOK 0; TOK 17; TOK 0; REF R200 R300 R210");
  plc_reg[1472] = 0xABCD;
  EXPECT_EQ(scan(prog, 3), 3);  // the port opened for the program: a request now
  port->frame(Rtu({17, 3, 0, 0, 0, 1}));
  EXPECT_EQ(scan(prog, 3), 3);
  EXPECT_EQ(port->take(), Rtu({17, 3, 2, 0xAB, 0xCD}));
  EXPECT_EQ(plc_reg[210] & SSTAT_ACTIVITY, SSTAT_ACTIVITY);
  // A master start on the same port waits while the slave holds the engine.
  const std::string both = prog + "; " + rung(2, "OP 137; TOK 0; TOK 0; TOK 0; REF R201 R300 R211");
  EXPECT_EQ(scan(both, 7) & 4, 0);
  EXPECT_EQ(scan(both, 5) & 4, 4);  // the slave stopped: the master starts
  EXPECT_EQ(plc_reg[210], 0);
}

// The Modbus instruction's extension: 1023, the count of fields, then the
// forwarding-table length (a word and a word not used), the forwarding-table
// register and the write-inhibit bit. 137 takes the inhibit bit from a count
// of 3; 531 counts plain words, so its inhibit bit is the fourth. Either way
// the rung after the instruction runs.
TEST_F(TalkTest, ModbusExtensionFormsAndTheWriteInhibitBit) {
  struct Case {
    const char* instruction;
    bool mode16;
    bool inhibits;
  } cases[] = {
      {"OP 137; TOK 0; TOK 17; TOK 0; REF R200 R300 R210; TOK 1023 3 0 0 0; REF R50", true, true},
      {"OP 137; TOK 0; DW 17; DW 0; REF R200 R300 R210; TOK 1023 3 0 0; DW 0; REF R50", false, true},
      {"OP 137; TOK 0; TOK 17; TOK 0; REF R200 R300 R210; TOK 1023 4 0 0 0; REF R50; TOK 0", true, true},
      {"OP 137; TOK 0; TOK 17; TOK 0; REF R200 R300 R210; TOK 1023 2 0 0 0", true, false},
      {"OP 137; TOK 0; TOK 17; TOK 0; REF R200 R300 R210; TOK 1023 1 0 0", true, false},
      {"OP 137; TOK 0; TOK 17; TOK 0; REF R200 R300 R210; TOK 1023 0", true, false},
      {"OP 531; TOK 0 17 0; REF R200 R220 R210; TOK 1023 4 0 0 0; REF R50", true, true},
      {"OP 531; TOK 0 17 0; REF R200 R220 R210; TOK 1023 3 0 0 0", true, false},
  };
  plc_reg[220] = 1024 + 16 * 300;  // data address of the 531 form
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instruction);
    ModbusReset();
    TalkInit();
    port->settings[5] = 3;
    port->take();
    const std::string prog = rung(1, c.instruction) + "; LD R0.2; OUT R9.2";
    plc_reg[50] = 1;  // the inhibit bit, when the instruction names it
    plc_reg[1472] = 0;
    EXPECT_EQ(scan(prog, 6, c.mode16) & 6, 6);
    port->frame(Rtu({17, 16, 0, 0, 0, 1, 2, 0x12, 0x34}));
    EXPECT_EQ(scan(prog, 6, c.mode16) & 6, 6);
    if (c.inhibits) {
      EXPECT_EQ(port->take(), Rtu({17, 0x90, 1}));
      EXPECT_EQ(plc_reg[1472], 0);
      plc_reg[50] = 0;
      port->frame(Rtu({17, 16, 0, 0, 0, 1, 2, 0x12, 0x34}));
      scan(prog, 6, c.mode16);
    }
    EXPECT_EQ(port->take(), Rtu({17, 16, 0, 0, 0, 1}));
    EXPECT_EQ(plc_reg[1472], 0x1234);
  }
}

}  // namespace

namespace {

// ---- IEC block bodies -----------------------------------------------------------------

class TalkIec : public TalkTest {};

// Open, send, receive up to a frame end, close: the record is the owner.
TEST_F(TalkIec, OpenSendReceiveClose) {
  T5TalkOpenRec open = {0, {5, 0, 3, 0, 0, 0x03}};
  EXPECT_EQ(T5TalkOpen(&open, 1), 1);
  EXPECT_EQ(port->settings[5] & 0x0F, 3);
  T5TalkOpenRec other = open;
  EXPECT_EQ(T5TalkOpen(&other, 1), 0);  // another owner

  uint8_t out[3] = {0x10, 0x20, 0x30};
  uint16_t sendProgress = 0;
  T5TalkXferRec send = {0, 3, out, &sendProgress};
  SysBitSet(1, true);
  EXPECT_EQ(T5TalkSend(&send, 0), 0);
  EXPECT_EQ(sendProgress, TALK_IDLE);  // first scan: idle
  SysBitSet(1, false);
  EXPECT_EQ(T5TalkSend(&send, 1), 1);
  EXPECT_EQ(port->take(), (std::vector<uint8_t>{0x10, 0x20, 0x30}));
  EXPECT_EQ(sendProgress, 3);

  uint8_t in[4] = {};
  uint16_t receiveProgress = TALK_IDLE;
  T5TalkXferRec receive = {0, 4, in, &receiveProgress};
  port->frame({1, 2});
  port->frame({3, 4});
  EXPECT_EQ(T5TalkReceive(&receive, 1), 0);
  EXPECT_EQ(receiveProgress, 2);  // stopped at the frame end
  EXPECT_EQ(T5TalkReceive(&receive, 1), 1);
  EXPECT_EQ(std::vector<uint8_t>(in, in + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  T5TalkXferRec big = {0, 300, in, &receiveProgress};
  EXPECT_EQ(T5TalkReceive(&big, 1), 0);

  T5TalkOpen(&open, 0);
  uint16_t closePort = 0;
  T5TalkClose(&closePort, 0);
  EXPECT_EQ(T5TalkClose(&closePort, 1), 1);
  EXPECT_EQ(port->settings[5] & 0x0F, dorix_mode[5] & 0x0F);
  // A port the IEC runtime serves is refused.
  port->settings[5] = 0x06;
  T5TalkOpenRec iecPort = {0, {5, 0, 3, 0, 0, 0x03}};
  EXPECT_EQ(T5TalkOpen(&iecPort, 1), 0);
}

// The IEC blocks too: a disabled send block on the port does not restart
// the enabled one.
TEST_F(TalkIec, TransfersOnOnePortKeepTheirOwnProgress) {
  port->settings[5] = 3;
  uint8_t out[5] = {1, 2, 3, 4, 5};
  uint16_t on = TALK_IDLE, off = TALK_IDLE;
  T5TalkXferRec active = {0, 5, out, &on}, idle = {0, 5, out, &off};
  for (int scanNo = 0; scanNo < 4; ++scanNo) {
    EXPECT_EQ(T5TalkSend(&active, 1), 1) << scanNo;
    EXPECT_EQ(T5TalkSend(&idle, 0), 0);
  }
  EXPECT_EQ(port->take(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(on, 5);
  EXPECT_EQ(off, TALK_IDLE);

  uint8_t in[4] = {};
  T5TalkXferRec reading = {0, 4, in, &on}, waiting = {0, 4, out, &off};
  T5TalkSend(&active, 0);
  port->frame({7, 8});
  EXPECT_EQ(T5TalkReceive(&reading, 1), 0);
  EXPECT_EQ(T5TalkReceive(&waiting, 0), 0);
  port->frame({9, 10});
  EXPECT_EQ(T5TalkReceive(&reading, 1), 1);
  EXPECT_EQ(std::vector<uint8_t>(in, in + 4), (std::vector<uint8_t>{7, 8, 9, 10}));
}

// A slave answers from the IEC map: 32-bit holding registers two registers
// each, function 6 of standard length and in the function-16 layout, and
// exception 2 past a table.
TEST_F(TalkIec, ModbusSlaveAnswersFromTheIecMap) {
  port->settings[5] = 0x03;
  uint32_t holding[2] = {0x11112222u, 0x33334444u};
  uint8_t coils[10] = {1, 0, 1};
  T5ModSlaveMap map = {};
  map.coils = coils;
  map.coilCount = 10;
  map.holdingRegs = reinterpret_cast<uint8_t*>(holding);
  map.holdingRegCount = 2;
  map.kind = T5MOD_KIND_32;
  uint16_t control = 0, status = 0;
  T5TalkModbusRec r = {0, 0, 17, 0, 0, &control, reinterpret_cast<uint8_t*>(&map), &status};
  EXPECT_EQ(T5_TalkModbus(&r, 1), 1);
  auto ask = [&](const std::vector<uint8_t>& q) {
    port->frame(Rtu(q));
    T5_TalkModbus(&r, 1);
    return port->take();
  };
  EXPECT_EQ(ask({17, 3, 0, 0, 0, 4}), Rtu({17, 3, 8, 0x22, 0x22, 0x11, 0x11, 0x44, 0x44, 0x33, 0x33}));
  EXPECT_EQ(ask({17, 1, 0, 0, 0, 3}), Rtu({17, 1, 1, 0x05}));
  EXPECT_EQ(ask({17, 6, 0, 1, 0xAB, 0xCD}), Rtu({17, 6, 0, 1, 0xAB, 0xCD}));
  EXPECT_EQ(holding[0], 0xABCD2222u);
  EXPECT_EQ(ask({17, 6, 0, 2, 0, 2, 4, 0, 1, 0, 2}), Rtu({17, 6, 0, 2, 0, 2}));
  EXPECT_EQ(holding[1], 0x00020001u);
  EXPECT_EQ(ask({17, 3, 0, 3, 0, 2}), Rtu({17, 0x83, 2}));
  EXPECT_EQ(ask({17, 15, 0, 8, 0, 3, 1, 0x07}), Rtu({17, 0x8F, 2}));
  EXPECT_EQ(T5_TalkModbus(&r, 0), 0);
}

// A master sends the IEC command; a new cycle needs the control word back at
// 0 and then exactly 1.
TEST_F(TalkIec, ModbusMasterFillsTheElementBuffer) {
  port->settings[5] = 0x03;
  uint32_t values[3] = {0, 0, 0x01020304u};
  T5ModCommand cmd = {17, 3, 0x10, 2, reinterpret_cast<uint8_t*>(values), 0, T5MOD_KIND_32};
  uint16_t control = 0, status = 0;
  T5TalkModbusRec r = {0, 0, 0, 10, 0, &control, reinterpret_cast<uint8_t*>(&cmd), &status};
  T5_TalkModbus(&r, 1);
  control = 1;
  T5_TalkModbus(&r, 1);
  EXPECT_EQ(port->take(), Rtu({17, 3, 0, 0x10, 0, 4}));
  port->frame(Rtu({17, 3, 8, 0, 1, 0, 2, 0, 3, 0, 4}));
  T5_TalkModbus(&r, 1);
  T5_TalkModbus(&r, 1);
  EXPECT_EQ(status, MSTAT_DONE);
  EXPECT_EQ(values[0], 0x00020001u);
  EXPECT_EQ(values[1], 0x00040003u);
  // Function 6 of one 32-bit element: the function-16 body under code 6.
  cmd = {17, 6, 0x20, 1, reinterpret_cast<uint8_t*>(values), 2, T5MOD_KIND_32};
  T5_TalkModbus(&r, 1);
  EXPECT_TRUE(port->take().empty());  // control still 1 from the last cycle
  control = 0;
  T5_TalkModbus(&r, 1);
  T5_TalkModbus(&r, 1);
  control = 1;
  T5_TalkModbus(&r, 1);
  EXPECT_EQ(port->take(), Rtu({17, 6, 0, 0x20, 0, 2, 4, 0x03, 0x04, 0x01, 0x02}));
}

}  // namespace
