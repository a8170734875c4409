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
  // The timers' clock of the last scan (the count less the time between runs).
  static uint16_t now14() { return time_frt_100us; }
};

TEST_P(Timers, OnDelayCountsWholeUnitsAndCarriesFractions) {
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

// Whole units of each time base for elapsed counts around the unit and up to
// the 14-bit limit; the fraction stays in the stamp. A register preset is
// read when the timer runs, not when the program is installed.
TEST_P(Timers, WholeUnitsOfEveryTimeBaseAndALiveRegisterPreset) {
  const struct {
    const char* program;
    uint32_t divisor;
  } bases[] = {{"LD R0.0; TIMER 477 R100 #30000; OUT R10.0; END", 10},
               {"LD R0.0; TIMER 205 R100 #30000; OUT R10.0; END", 100},
               {"LD R0.0; TIMER 209 R100 #30000; OUT R10.0; END", 1000},
               {"LD R0.0; TIMER 461 R100 #30000; OUT R10.0; END", 10000}};
  for (const auto& b : bases) {
    for (uint32_t elapsed : {b.divisor - 1, b.divisor, 3 * b.divisor - 1, 16383u}) {
      if (elapsed > 16383) continue;  // the stamp holds 14 bits
      SCOPED_TRACE(std::string(b.program) + " after " + std::to_string(elapsed));
      plc_reg[100] = plc_reg[101] = 0;
      load(b.program);
      EXPECT_FALSE(scan(1, 7));
      const uint16_t stamp = now14();
      EXPECT_FALSE(scan(1, elapsed));
      const uint32_t units = elapsed / b.divisor;
      EXPECT_EQ(plc_reg[100], units);
      const uint16_t kept = units ? static_cast<uint16_t>((now14() - elapsed % b.divisor) & 0x3FFF) : stamp;
      EXPECT_EQ(plc_reg[101], 0x4000 | kept);
    }
  }
  plc_reg[100] = plc_reg[101] = 0;
  plc_reg[102] = 1000;
  load("LD R0.0; TIMER 204 R100 R102; OUT R10.0; END");
  EXPECT_FALSE(scan(1));
  EXPECT_FALSE(scan(1, 300));  // 3 units of 1,000
  plc_reg[102] = 2;
  EXPECT_TRUE(scan(1));
  EXPECT_EQ(plc_reg[100], 2);
}

TEST_P(Timers, PresetZeroAndNegativeRegisterPresets) {
  // On-delay with preset 0: done on its first enabled execution.
  load("LD R0.0; TIMER 205 R100 #0; OUT R10.0; END");
  EXPECT_TRUE(scan(1));
  // A register preset of 0x8000 reads as negative: done at once.
  plc_reg[102] = 0x8000;
  load("LD R0.0; TIMER 204 R100 R102; OUT R10.0; END");
  EXPECT_TRUE(scan(1));
  // An immediate preset above 32,767 counts unsigned: not done after units.
  plc_reg[100] = 0;
  load("LD R0.0; TIMER 205 R100 #40000; OUT R10.0; END");
  EXPECT_FALSE(scan(1));
  EXPECT_FALSE(scan(1, 100));
  EXPECT_EQ(plc_reg[100], 1);
  // Off-delay with preset 0 drops its output as soon as the input falls.
  load("LD R0.0; TIMER 207 R100 #0; OUT R10.0; END");
  EXPECT_TRUE(scan(1));
  EXPECT_FALSE(scan(0, 1));
}

TEST_P(Timers, OffDelayPreloadOnTheFirstScan16BitOnly) {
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

TEST_P(Timers, RetentiveKeepsTimeAndResets) {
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

TEST_P(Timers, ElapsedTimeIsTakenModulo16384Counts) {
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

TEST_P(Timers, ValuesCarriedPastTheTopOfTheirWidthAreDoneNotWrapped) {
  load("LD R0.0; TIMER 477 R100 #65535; OUT R10.0; END");  // 1 ms base
  scan(1);
  plc_reg[100] = 65530;
  EXPECT_TRUE(scan(1, 100));  // +10 units: 65540 has passed the preset
  EXPECT_EQ(plc_reg[100], 65535);
  EXPECT_EQ(plc_reg[101] & 0xC000, 0xC000);
  // The off-delay and the 32-bit on-delay likewise.
  load("LD R0.0; TIMER 479 R102 #65534; OUT R10.1; LD R0.0; NOT; TIMER 469 R104 #0x7FFFFFFF; OUT R10.2; END");
  scan(0);
  plc_reg[102] = 65530;
  setDword(104, 0x7FFFFFFA);
  scan(0, 100);
  EXPECT_EQ(plc_reg[102], 65534);
  EXPECT_FALSE(bit(10, 1));
  EXPECT_EQ(dword(104), 0x7FFFFFFFu);
  EXPECT_TRUE(bit(10, 2));
}

TEST_P(Timers, ThirtyTwoBitTimersWithRegisterPresets) {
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

TEST_P(Timers, Counters) {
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

TEST_P(Timers, ThirtyTwoBitCounters) {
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

// A 16-bit down counter whose immediate preset is above 32,767: the reset
// loads the preset as the signed count and done follows in the same scan.
TEST_P(Timers, DownCounterWithAHighImmediatePresetIsDoneInTheResetScan) {
  load("LD R0.0; CTR 203 R0.1 R100 #40000; OUT R10.0; END");
  plc_reg[100] = 5;
  plc_reg[0] |= 2;
  EXPECT_TRUE(scan(0));
  EXPECT_EQ(static_cast<int16_t>(plc_reg[100]), -25536);
  EXPECT_EQ(plc_reg[101] & 0x8000, 0x8000);
}

// The operand forms a program may use: 16-bit tokens, 16-bit tokens with the
// escapes of the high register areas, 32-bit tokens.
struct OperandForm {
  const char* name;
  bool mode16;
  uint32_t timer, preset, reset;  // register words (reset: its bit 1)
};
constexpr OperandForm kForms[] = {
    {"16-bit tokens", true, 100, 120, 0},
    {"escaped 16-bit tokens", true, 5000, 9000, 8200},
    {"32-bit tokens", false, 5000, 9000, 8200},
};

enum class TimerKind { OnDelay, OffDelay, Retentive };
struct TimerRow {
  unsigned op;  // even: register preset (op + 1: immediate)
  bool wide;
  TimerKind kind;
  uint32_t counts;  // FrtTicks per unit
};
// Every row of the timer table: width, kind and time base by opcode pair.
constexpr TimerRow kTimerRows[] = {
    {204, false, TimerKind::OnDelay, 100},     {206, false, TimerKind::OffDelay, 100},
    {208, false, TimerKind::OnDelay, 1000},    {210, false, TimerKind::OffDelay, 1000},
    {212, false, TimerKind::Retentive, 100},   {214, false, TimerKind::Retentive, 1000},
    {458, false, TimerKind::Retentive, 10000}, {460, false, TimerKind::OnDelay, 10000},
    {462, false, TimerKind::OffDelay, 10000},  {474, false, TimerKind::Retentive, 10},
    {476, false, TimerKind::OnDelay, 10},      {478, false, TimerKind::OffDelay, 10},
    {450, true, TimerKind::Retentive, 10000},  {452, true, TimerKind::OnDelay, 10000},
    {454, true, TimerKind::OffDelay, 10000},   {466, true, TimerKind::Retentive, 10},
    {468, true, TimerKind::OnDelay, 10},       {470, true, TimerKind::OffDelay, 10},
    {482, true, TimerKind::Retentive, 100},    {484, true, TimerKind::OnDelay, 100},
    {486, true, TimerKind::OffDelay, 100},     {498, true, TimerKind::Retentive, 1000},
    {500, true, TimerKind::OnDelay, 1000},     {502, true, TimerKind::OffDelay, 1000},
};

// Each timer, in each operand form and with both preset forms: one and a half
// units of its time base add exactly one unit, and its kind shows in what the
// input's fall does.
TEST_P(Timers, EveryTimerKindAndTimeBaseInEveryOperandForm) {
  for (const OperandForm& f : kForms) {
    for (const TimerRow& t : kTimerRows) {
      for (unsigned immediate : {0u, 1u}) {
        SCOPED_TRACE(testing::Message() << f.name << ", opcode " << t.op + immediate);
        clearRegisters();
        const std::string T = "R" + std::to_string(f.timer);
        const std::string reset = "R" + std::to_string(f.reset) + ".1";
        const std::string preset = immediate ? "#1000" : "R" + std::to_string(f.preset);
        if (t.wide) setDword(f.preset, 1000);
        else plc_reg[f.preset] = 1000;
        const bool retentive = t.kind == TimerKind::Retentive, off = t.kind == TimerKind::OffDelay;
        LadderInstall(Ladder("LD R0.0; TIMER " + std::to_string(t.op + immediate) + " " +
                                 (retentive ? reset + " " : "") + T + " " + preset + "; OUT R10.0; END",
                             f.mode16));
        SysBitSet(1, true);
        auto acc = [&] { return t.wide ? dword(f.timer) : plc_reg[f.timer]; };
        const int enabling = off ? 0 : 1;
        scan(enabling);  // first scan: no time
        if (off) {
          EXPECT_EQ(acc(), t.wide ? 0u : 1000u) << "16-bit off-delay preloads the preset";
        }
        if (off && !t.wide) {
          EXPECT_TRUE(scan(1)) << "input on: output on, time cleared";
          EXPECT_TRUE(scan(0));
        }
        EXPECT_EQ(scan(enabling, t.counts * 3 / 2), off) << "timing, below the preset";
        EXPECT_EQ(acc(), 1u) << "one whole unit of the time base";
        EXPECT_EQ(scan(!enabling), off);
        EXPECT_EQ(acc(), retentive ? 1u : 0u) << "only a retentive timer keeps its time";
        if (retentive) {
          plc_reg[f.reset] |= 2;
          EXPECT_FALSE(scan(1));
          EXPECT_EQ(acc(), 0u) << "the reset bit clears it";
        }
      }
    }
  }
}

// Every counter in every operand form with both preset forms: an edge counts
// once, the reset loads 0 or the preset, done follows the count.
TEST_P(Timers, EveryCounterInEveryOperandForm) {
  for (const OperandForm& f : kForms) {
    for (unsigned n = 0; n < 8; ++n) {
      const bool wide = n >= 4, down = (n & 2) != 0, immediate = (n & 1) != 0;
      SCOPED_TRACE(testing::Message() << f.name << (wide ? " 32-bit " : " 16-bit ") << (down ? "down" : "up")
                                      << (immediate ? ", immediate" : ", register") << " preset");
      clearRegisters();
      const std::string C = "R" + std::to_string(f.timer);
      const std::string preset = immediate ? "#2" : "R" + std::to_string(f.preset);
      if (wide) setDword(f.preset, 2);
      else plc_reg[f.preset] = 2;
      const std::string op = wide ? "CTR32 " + std::to_string(n & 3) : "CTR " + std::to_string(200 + (n & 3));
      LadderInstall(Ladder("LD R0.0; " + op + " R" + std::to_string(f.reset) + ".1 " + C + " " + preset +
                               "; OUT R10.0; END",
                           f.mode16));
      auto count = [&] {
        return wide ? static_cast<int32_t>(dword(f.timer)) : static_cast<int16_t>(plc_reg[f.timer]);
      };
      plc_reg[f.reset] |= 2;
      EXPECT_FALSE(scan(0)) << "reset: up at 0 is not done, down at the preset is not";
      EXPECT_EQ(count(), down ? 2 : 0);
      plc_reg[f.reset] &= ~2u;
      scan(1);
      scan(1);  // held: counted once
      EXPECT_EQ(count(), 1);
      scan(0);
      EXPECT_TRUE(scan(1));
      EXPECT_EQ(count(), down ? 0 : 2);
    }
  }
}

}  // namespace

LADDER_BOTH_PATHS(Timers);
