// The alarm list over many scans, and the sequence step pair.
#include <gtest/gtest.h>

#include <string>

#include "ladder_fixture.h"

namespace {

// Inputs of the alarm list: rung R0.0, NEXT R0.1, PREV R0.2, REMOVE R0.3, ACK R0.4.
constexpr uint16_t kRung = 1, kNext = 2, kPrev = 4, kRemove = 8, kAck = 16;
constexpr uint32_t kA = 3000, kB = 3100;  // alarm words, time-stamp table

class AlarmList : public LadderTest {
 protected:
  void SetUp() override {
    LadderTest::SetUp();
    for (int k = 0; k < 6; ++k) SysReg(44 + k) = static_cast<uint16_t>(k == 5 ? 2026 : 5 + k);
  }
  // Runs one scan with the given inputs; returns system register 2 (alarm screen + 1).
  uint16_t scan(uint16_t inputs) {
    plc_reg[0] = inputs;
    EXPECT_EQ(LadderScan(), -1);
    return SysReg(2);
  }
  void install(const std::string& program, bool mode16) {
    LadderInstall(Ladder(program, mode16));
    scan(0);  // a false rung forgets any cursor
  }
  static std::string list(int n, int mode) {
    return "LD R0.0; ALMLIST #" + std::to_string(n) + " #11 #" + std::to_string(mode) +
           " R3000 R3100 R0.1 R0.2 R0.3 R0.4; ";
  }
};

TEST_P(AlarmList, LatchCountStampPageAcknowledgeAndRemove) {
  for (bool m16 : {true, false}) {
    clearRegisters();
    for (int k = 0; k < 6; ++k) SysReg(44 + k) = static_cast<uint16_t>(k == 5 ? 2026 : 5 + k);
    install(list(4, 1) + "END", m16);
    EXPECT_EQ(scan(kRung), 0);  // nothing active
    plc_reg[kA + 0] |= 0x100;
    plc_reg[kA + 3] |= 0x100;
    EXPECT_EQ(scan(kRung), 0);  // latched at the end of this execution
    EXPECT_EQ(plc_reg[kA + 3], 0x301);
    EXPECT_EQ(scan(kRung), 11);  // alarm 0 on display (screen 10)
    EXPECT_EQ(plc_reg[kA + 0], 0xC301);  // counted once, summary bits
    // Six-byte stamps: second, minute, hour of entry k at B + 6k bytes.
    const uint8_t stamp[6] = {5, 0, 6, 0, 7, 0};
    for (int j = 0; j < 6; ++j) {
      EXPECT_EQ(byteAt(2 * kB + j), stamp[j]);
      EXPECT_EQ(byteAt(2 * kB + 18 + j), stamp[j]);
    }
    EXPECT_EQ(byteAt(2 * kB + 6), 0);

    EXPECT_EQ(scan(kRung | kNext), 14);  // NEXT: alarm 3
    EXPECT_EQ(scan(kRung | kNext), 14);  // held: no further move
    EXPECT_EQ(scan(kRung), 14);
    EXPECT_EQ(scan(kRung | kNext), 14);  // no active alarm after 3
    EXPECT_EQ(scan(kRung | kPrev), 11);  // PREV: back to alarm 0
    // REMOVE on an unacknowledged alarm does nothing.
    plc_reg[kA + 0] &= static_cast<uint16_t>(~0x100);
    EXPECT_EQ(scan(kRung | kRemove), 11);
    EXPECT_EQ(plc_reg[kA + 0] & 0x200, 0x200);
    EXPECT_EQ(scan(kRung | kAck), 11);
    EXPECT_EQ(plc_reg[kA + 0] & 0x400, 0x400);
    // Acknowledged alarm 0 and 3 unacknowledged: some active, some unacknowledged.
    EXPECT_EQ(plc_reg[kA + 0] & 0xC000, 0xC000);
    EXPECT_EQ(scan(kRung | kRemove), 14);  // removed: the next active alarm shows
    EXPECT_EQ(plc_reg[kA + 0] & 0x0600, 0);
    EXPECT_EQ(plc_reg[kA + 0] & 0xFF, 1);
    // Alarm 3 acknowledged and removed (its condition still on): it comes
    // back at once, counted again.
    EXPECT_EQ(scan(kRung | kAck), 14);
    EXPECT_EQ(scan(kRung | kRemove), 0);
    EXPECT_EQ(plc_reg[kA + 3] & 0xFF, 2);
    EXPECT_EQ(scan(kRung), 14);
    // A false rung still latches and keeps the summary bits.
    plc_reg[kA + 1] = 0x1FF;  // count 255, condition on
    EXPECT_EQ(scan(0), 0);
    EXPECT_EQ(plc_reg[kA + 1], 0x3FF);  // the count stays at 255
    EXPECT_EQ(plc_reg[kA + 0] & 0xC000, 0xC000);
  }
}

TEST_P(AlarmList, TwelveByteStampsNoAlarmsAndOrderWithTheAlarmScreenRequest) {
  install(list(3, 2) + "END", true);
  plc_reg[kA + 2] = 0x100;
  scan(kRung);
  for (int j = 0; j < 11; ++j) EXPECT_EQ(byteAt(2 * kB + 24 + j), j % 2 ? 0 : (j == 10 ? 2026 & 0xFF : 5 + j / 2));
  EXPECT_EQ(byteAt(2 * kB + 24 + 11), 2026 >> 8);

  // N = 0 touches no word and requests no screen.
  clearRegisters();
  plc_reg[kA] = 0x1234;
  install(list(0, 1) + "END", true);
  EXPECT_EQ(scan(kRung), 0);
  EXPECT_EQ(plc_reg[kA], 0x1234);

  // The alarm list and opcode 39 override each other in program order.
  plc_reg[kA] = 0x200;
  install(list(1, 0) + "LD R0.0; ALMSCR #7; END", true);
  EXPECT_EQ(scan(kRung), 8);
  install("LD R0.0; ALMSCR #7; " + list(1, 0) + "END", true);
  EXPECT_EQ(scan(kRung), 11);
}

TEST_P(AlarmList, CursorOfAnotherListIsReselected) {
  // List A (screens from 10) then list B (screens from 100) in one program.
  install(list(4, 0) + "LD R0.0; ALMLIST #2 #101 #0 R3200 R3300 R0.5 R0.5 R0.5 R0.4; END", true);
  plc_reg[kA + 0] = 0x200;
  plc_reg[3201] = 0x200;
  plc_reg[3200 - 90] = 0x400;  // where A's cursor would point in B's table
  EXPECT_EQ(scan(kRung), 102);  // B runs last: its own first active alarm
  EXPECT_EQ(scan(kRung | kAck), 102);
  EXPECT_EQ(plc_reg[kA + 0] & 0x400, 0x400);  // A acknowledged its own alarm 0
  EXPECT_EQ(plc_reg[3200 - 90], 0x400);       // nothing touched outside B's table
}

TEST_P(AlarmList, TablesOutsideTheRegisterFileAreRefused) {
  EXPECT_FALSE(flagAfter("ALMLIST #100 #1 #0 A0x10030F00 R3100 R0.1 R0.2 R0.3 R0.4", false));
  EXPECT_FALSE(flagAfter("ALMLIST #20 #1 #2 R3000 A0x10030FF0 R0.1 R0.2 R0.3 R0.4", false));
}

class Steps : public LadderTest {};

TEST_P(Steps, EntryTimeLeaveAndIdleBranches) {
  const char* program =
      "STEPBR R3500 enter run leave idle\n"
      "enter: LDW R60; LDI #1; ADD; STW R60; LD R0.0; TRUE; JMP done\n"
      "run: LDW R61; LDI #1; ADD; STW R61; LD R0.0; TRUE; JMP done\n"
      "leave: LDW R62; LDI #1; ADD; STW R62; LD R0.0; TRUE; JMP done\n"
      "idle: LDW R63; LDI #1; ADD; STW R63\n"
      "done: LD R0.0; STEP R3500; OUT R9.2; END";
  for (bool m16 : {true, false}) {
    clearRegisters();
    LadderInstall(Ladder(program, m16));
    plc_reg[3500] = 2;
    setDword(3501, 999);
    SysBitSet(1, true);  // first scan: the scan time starts from 0
    ASSERT_EQ(LadderScan(), -1);
    EXPECT_EQ(plc_reg[60], 1);
    EXPECT_EQ(plc_reg[3500], 1);
    EXPECT_EQ(dword(3501), 0u);
    EXPECT_TRUE(bit(9, 2));
    advanceCounts(250);
    ASSERT_EQ(LadderScan(), -1);
    advanceCounts(105);
    ASSERT_EQ(LadderScan(), -1);
    EXPECT_EQ(plc_reg[61], 2);
    EXPECT_EQ(dword(3501), 35u);  // 25 ms, then 10 ms (the 0.5 carried)
    advanceCounts(5);
    ASSERT_EQ(LadderScan(), -1);
    EXPECT_EQ(dword(3501), 36u);
    plc_reg[3500] = 3;
    ASSERT_EQ(LadderScan(), -1);
    EXPECT_EQ(plc_reg[62], 1);
    EXPECT_EQ(plc_reg[3500], 0);
    EXPECT_FALSE(bit(9, 2));
    ASSERT_EQ(LadderScan(), -1);
    EXPECT_EQ(plc_reg[63], 1);
    EXPECT_EQ(plc_reg[60], 1);
  }
  // A branch target outside the program ends the scan after the offsets.
  EXPECT_EQ(run("OP 361; REF R3500; DW 0 0 0 100000; END"), 10);
}

}  // namespace

LADDER_BOTH_PATHS(AlarmList);
LADDER_BOTH_PATHS(Steps);
