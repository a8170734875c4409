// Instructions the interpreter serves with one routine: clock set, network ID,
// the serial transfer by mode word and the modem's error return.
#include <gtest/gtest.h>

#include "core/run/plc_scan.h"
#include "core/services/rtc.h"
#include "ladder_fixture.h"

namespace {

class Routine : public LadderTest {
 protected:
  static void putClock(uint32_t word, const uint16_t (&v)[7]) {
    for (int k = 0; k < 7; ++k) plc_reg[word + k] = v[k];
  }
  static RtcRecord clock() {
    RtcRecord r{};
    RtcGet(&r);
    return r;
  }
};

TEST_P(Routine, ClockSetFromRegistersAndThroughAPointer) {
  for (bool m16 : {true, false}) {
    clearRegisters();
    // 25 December 2026 10:15:30 (a Friday); the weekday given is ignored.
    putClock(3000, {30, 15, 10, 25, 12, 2026, 1});
    EXPECT_TRUE(flagAfter("CLKSET R3000", m16));
    RtcRecord r = clock();
    EXPECT_EQ(r.year, 2026);
    EXPECT_EQ(r.month, 12);
    EXPECT_EQ(r.day, 25);
    EXPECT_EQ(r.hour, 10);
    EXPECT_EQ(r.weekday, 6);
    // An invalid record gives a false rung and leaves the clock.
    putClock(3000, {30, 15, 10, 31, 13, 2026, 1});
    EXPECT_FALSE(flagAfter("CLKSET R3000", m16));
    EXPECT_EQ(clock().month, 12);
    // A false rung sets nothing and runs on after the operand.
    putClock(3000, {0, 0, 8, 1, 3, 2027, 0});
    EXPECT_FALSE(flagAfter("FALSE; CLKSET R3000; CLKSETP R3100; MOVI R50 #1", m16));
    EXPECT_EQ(plc_reg[50], 1);
    EXPECT_EQ(clock().year, 2026);
    // Through a pointer to fourteen bytes at an odd offset.
    const uint8_t record[14] = {0, 0, 0, 0, 8, 0, 1, 0, 3, 0, 0xEB, 0x07, 0, 0};
    for (int k = 0; k < 14; ++k) byteAt(6001 + k) = record[k];
    Lad_PutU32(3100, 6001);
    EXPECT_TRUE(flagAfter("CLKSETP R3100", m16));
    EXPECT_EQ(clock().year, 2027);
    EXPECT_EQ(clock().weekday, 2);  // 1 March 2027 is a Monday
    Lad_PutU32(3100, PLC_REG_BYTES - 13);
    EXPECT_FALSE(flagAfter("CLKSETP R3100", m16));
  }
}

TEST_P(Routine, NetworkId) {
  for (bool m16 : {true, false}) {
    clearRegisters();
    SysReg(61) = 3;
    SysReg(30) = 4;
    EXPECT_TRUE(flagAfter("NETID #5", m16));
    EXPECT_EQ(SysReg(29), 5);
    EXPECT_EQ(Plc_NetRec.nodeId, 5);  // the network was restarted with it
    EXPECT_EQ(Plc_NetRec.rate, 4);
    SysReg(30) = 7;
    EXPECT_TRUE(flagAfter("NETID #5", m16));
    EXPECT_EQ(Plc_NetRec.rate, 4);  // same ID: no restart
    EXPECT_FALSE(flagAfter("NETID #126", m16));  // above 128 - 3
    EXPECT_FALSE(flagAfter("NETID #0", m16));
    EXPECT_EQ(SysReg(29), 5);
    EXPECT_FALSE(flagAfter("FALSE; NETID #9", m16));
    EXPECT_EQ(SysReg(29), 5);
    // Above 1,024 the operand names a register holding the ID.
    plc_reg[3000] = 9;
    EXPECT_TRUE(flagAfter("NETID R3000", m16));
    EXPECT_EQ(SysReg(29), 9);
    EXPECT_EQ(Plc_NetRec.rate, 7);
  }
}

TEST_P(Routine, SerialModeWordAndModemErrorReturn) {
  // Mode words above 3 consume only themselves.
  EXPECT_TRUE(flagAfter("OP 394; TOK 7; MOVI R50 #1"));
  EXPECT_EQ(plc_reg[50], 1);
  // An unrecognised modem function ends the scan at its opcode.
  EXPECT_EQ(run("LD R0.0; LD R0.0; OP 136; TOK 0 3; END"), 2);
}

}  // namespace

LADDER_BOTH_PATHS(Routine);
