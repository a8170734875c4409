// Timers and counters, timed from the scan's latched counter on a manual clock.
#include <gtest/gtest.h>

#include "ladder_fixture.h"

namespace {

class Timers : public LadderTest {
 protected:
  // Installs the program; the first scan follows with system bit 1 set.
  void load(const std::string& source) {
    LadderInstall(Ladder(source));
    SysBitSet(1, true);
  }
  // Sets the input R0.0, moves the clock, runs one scan, returns the output R10.0.
  bool scan(int input, uint64_t counts = 0) {
    advanceCounts(counts);
    plc_reg[0] = static_cast<uint16_t>((plc_reg[0] & ~1u) | (input ? 1u : 0u));
    EXPECT_EQ(LadderScan(), -1);
    return bit(10, 0);
  }
  static uint16_t now14() { return static_cast<uint16_t>(fpga_port & 0x3FFFu); }
};

TEST_F(Timers, OnDelayCountsWholeUnitsAndCarriesFractions) {
  load("LD R0.0; TIMER 205 R100 #10; OUT R10.0; END");  // 0.01 s base, 100 ms
  EXPECT_FALSE(scan(1, 500));                          // first scan: no time, stamp renewed
  EXPECT_EQ(plc_reg[100], 0);
  EXPECT_EQ(plc_reg[101], 0x4000 | now14());
  uint16_t stamp = now14();
  EXPECT_FALSE(scan(1, 55));  // 5.5 ms: no whole unit, stamp kept
  EXPECT_EQ(plc_reg[100], 0);
  EXPECT_EQ(plc_reg[101] & 0x3FFF, stamp);
  EXPECT_FALSE(scan(1, 55));  // 11 ms since the stamp: 1 unit, 1 ms carried
  EXPECT_EQ(plc_reg[100], 1);
  EXPECT_EQ(plc_reg[101], 0x4000 | ((now14() - 10) & 0x3FFF));
  EXPECT_TRUE(scan(1, 960));  // 97 ms in all: clamped to the preset
  EXPECT_EQ(plc_reg[100], 10);
  EXPECT_EQ(plc_reg[101] & 0xC000, 0xC000);
  EXPECT_TRUE(scan(1, 1000));
  EXPECT_EQ(plc_reg[100], 10);
  EXPECT_FALSE(scan(0, 10));  // input off: restarts from 0
  EXPECT_EQ(plc_reg[100], 0);
  EXPECT_EQ(plc_reg[101], now14());
}

TEST_F(Timers, PresetZeroAndNegativeRegisterPresets) {
  // On-delay with preset 0: done on its first enabled execution.
  load("LD R0.0; TIMER 205 R100 #0; OUT R10.0; END");
  EXPECT_TRUE(scan(1));
  // A register preset of 0x8000 reads as negative: done at once.
  plc_reg[102] = 0x8000;
  load("LD R0.0; TIMER 204 R100 R102; OUT R10.0; END");
  EXPECT_TRUE(scan(1));
  // Off-delay with preset 0 drops its output as soon as the input falls.
  load("LD R0.0; TIMER 207 R100 #0; OUT R10.0; END");
  EXPECT_TRUE(scan(1));
  EXPECT_FALSE(scan(0, 1));
}

TEST_F(Timers, OffDelayPreloadOnTheFirstScan16BitOnly) {
  // 16-bit off-delay: the preset is loaded on the first scan, output off.
  load("LD R0.0; TIMER 207 R100 #10; OUT R10.0; END");
  EXPECT_FALSE(scan(0));
  EXPECT_EQ(plc_reg[100], 10);
  EXPECT_TRUE(scan(1, 10));           // input on: output on, time cleared
  EXPECT_TRUE(scan(0, 10));           // falls: stays on while the delay runs
  EXPECT_TRUE(scan(0, 950));
  EXPECT_FALSE(scan(0, 60));          // 102 ms after the fall
  // 32-bit off-delay: no preload; a retained value below the preset turns the
  // output on from the first scan until the preset elapses.
  setDword(110, 3);
  load("LD R0.0; TIMER 487 R110 #10; OUT R10.0; END");
  EXPECT_TRUE(scan(0, 5000));         // first scan: no time added
  EXPECT_EQ(dword(110), 3u);
  EXPECT_TRUE(scan(0, 600));
  EXPECT_EQ(dword(110), 9u);
  EXPECT_FALSE(scan(0, 100));
  EXPECT_EQ(dword(110), 10u);
}

TEST_F(Timers, RetentiveKeepsTimeAndResets) {
  // Retentive 0.1 s, preset 3: reset bit R0.1.
  load("LD R0.0; TIMER 215 R0.1 R100 #3; OUT R10.0; END");
  EXPECT_FALSE(scan(1));
  EXPECT_FALSE(scan(1, 2000));  // 2 units
  EXPECT_EQ(plc_reg[100], 2);
  EXPECT_FALSE(scan(0, 5000));  // off: time kept, output off
  EXPECT_EQ(plc_reg[100], 2);
  EXPECT_TRUE(scan(1, 1000));   // 1 more unit: done
  EXPECT_FALSE(scan(0, 10));    // off: output 0 even with the preset reached
  EXPECT_EQ(plc_reg[100], 3);
  plc_reg[0] |= 2;              // reset: value 0, status = now
  EXPECT_FALSE(scan(1, 10));
  EXPECT_EQ(plc_reg[100], 0);
  EXPECT_EQ(plc_reg[101], now14());
}

TEST_F(Timers, ElapsedTimeIsTakenModulo16384Counts) {
  // 0.01 s base: executions 1.6484 s apart count 1 unit, not 164 (kept so).
  load("LD R0.0; TIMER 205 R100 #1000; OUT R10.0; END");
  scan(1);
  scan(1, 16484);
  EXPECT_EQ(plc_reg[100], 1);
  // 1 s base gains at most one unit per execution.
  load("LD R0.0; TIMER 461 R102 #100; OUT R11.0; END");
  scan(1);
  scan(1, 15000);
  EXPECT_EQ(plc_reg[102], 1);
  scan(1, 15000);  // 2 s since the stamp: 3,616 counts modulo 16,384
  EXPECT_EQ(plc_reg[102], 1);
}

TEST_F(Timers, SixteenBitValueWrapsBeforeAHighPreset) {
  load("LD R0.0; TIMER 477 R100 #65535; OUT R10.0; END");  // 1 ms base
  scan(1);
  plc_reg[100] = 65530;
  EXPECT_FALSE(scan(1, 100));  // +10 units: 65540 wraps to 4
  EXPECT_EQ(plc_reg[100], 4);
}

TEST_F(Timers, ThirtyTwoBitTimersWithRegisterPresets) {
  setDword(120, 70000);  // 70 s at 1 ms
  load("LD R0.0; TIMER 468 R110 R120; OUT R10.0; END");
  scan(1);
  for (int k = 0; k < 50; ++k) scan(1, 14000);  // 1.4 s each
  EXPECT_EQ(dword(110), 70000u);
  EXPECT_TRUE(bit(10, 0));
  EXPECT_EQ(plc_reg[112] & 0xC000, 0xC000);
  // A negative preset is done at once.
  setDword(120, 0xFFFFFFFFu);
  load("LD R0.0; TIMER 468 R114 R120; OUT R10.0; END");
  EXPECT_TRUE(scan(1));
}

TEST_F(Timers, Counters) {
  // 16-bit up counter, immediate preset 2, reset R0.1.
  load("LD R0.0; CTR 201 R0.1 R100 #2; OUT R10.0; END");
  EXPECT_FALSE(scan(1));
  EXPECT_FALSE(scan(1));  // held: counted once
  EXPECT_EQ(plc_reg[100], 1);
  EXPECT_FALSE(scan(0));
  EXPECT_TRUE(scan(1));
  EXPECT_EQ(plc_reg[101] & 0xC000, 0xC000);
  plc_reg[0] |= 2;        // reset holds it at 0; done evaluated from that
  EXPECT_FALSE(scan(0));
  EXPECT_FALSE(scan(1));
  EXPECT_EQ(plc_reg[100], 0);
  plc_reg[0] &= ~2u;
  // Clearing the edge memory makes a held input count once more.
  plc_reg[101] &= ~0x4000u;
  scan(1);
  EXPECT_EQ(plc_reg[100], 1);

  // Immediate preset above 32,767: never done; the count stops at 32,767.
  load("LD R0.0; CTR 201 R0.1 R102 #40000; OUT R10.0; END");
  plc_reg[102] = 32766;
  scan(1);
  scan(0);
  EXPECT_FALSE(scan(1));
  EXPECT_EQ(plc_reg[102], 32767);

  // Down counter with a register preset: reset loads the preset; done at 0.
  plc_reg[106] = 2;
  load("LD R0.0; CTR 202 R0.1 R104 R106; OUT R10.0; END");
  plc_reg[0] |= 2;
  EXPECT_FALSE(scan(0));
  EXPECT_EQ(plc_reg[104], 2);
  plc_reg[0] &= ~2u;
  scan(1);
  scan(0);
  EXPECT_TRUE(scan(1));
  EXPECT_EQ(plc_reg[104], 0);
  plc_reg[104] = 0x8000;  // at the minimum: stays
  scan(0);
  scan(1);
  EXPECT_EQ(plc_reg[104], 0x8000);
}

TEST_F(Timers, ThirtyTwoBitCounters) {
  // Down counter (sub-operation 3, immediate preset): stops at -2,147,483,647.
  load("LD R0.0; CTR32 3 R0.1 R110 #5; OUT R10.0; END");
  setDword(110, 0x80000001u);
  scan(1);
  EXPECT_EQ(dword(110), 0x80000001u);
  EXPECT_TRUE(bit(10, 0));
  // Up counter with a register preset of 70,000.
  setDword(120, 70000);
  load("LD R0.0; CTR32 0 R0.1 R114 R120; OUT R10.0; END");
  setDword(114, 69999);
  scan(0);
  EXPECT_TRUE(scan(1));
  EXPECT_EQ(dword(114), 70000u);
  // An unknown sub-operation is a bad program.
  EXPECT_EQ(run("LD R0.0; OP 199; TOK 4; REF R0.1 R114; TOK 1 0; END"), 2);
}

}  // namespace
