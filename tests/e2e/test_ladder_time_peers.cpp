// The ladder's time-driven instructions in the real `panel` process on the
// manual clock: a program downloaded over the programming port runs timers,
// counters, calendar conditions and the sun position while the test moves
// the clock, sets the date from the tool, pulses inputs and cuts the power.
// The clock stands still between the test's steps, so every value read back
// is exact: time comes from the clock alone, however many passes run.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reg_words.h"
#include "support/devroot.h"
#include "support/ladder_e2e.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint64_t kMs = 1000000ull;
constexpr uint32_t kClock = 127 + 44;  // register word of system register 44

uint32_t wordAddr(uint32_t word) {
  return word >= 54272 ? 0x10030000u + 16 * (word - 54272) : 1024 + 16 * word;
}

std::vector<uint8_t> bytes(const std::vector<uint16_t>& words) {
  std::vector<uint8_t> b;
  for (uint16_t w : words) b.insert(b.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
  return b;
}

using regwords::dword;
using regwords::realOf;

class LadderTimeE2E : public LadderClockPanel {
 protected:
  void download(const std::string& source) {
    LadderImage img = Ladder(source, true);
    tables::App app;
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_EQ(host_->commLock(1), ACK);
    ASSERT_EQ(host_->download(0, tables::LadderBody(img.tokens, img.features())), ACK) << host_->lastError();
    ASSERT_EQ(host_->download(5, app.io), ACK);
    ASSERT_EQ(host_->download(6, app.net), ACK);
    ASSERT_EQ(host_->commLock(0), ACK);
  }
  void write(uint32_t word, uint16_t v) { ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, bytes({v})), ACK); }
  void writeReal(uint32_t word, float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    ASSERT_EQ(host_->writeRegister(wordAddr(word), 32, bytes({static_cast<uint16_t>(b), static_cast<uint16_t>(b >> 16)})),
              ACK);
  }
  // second, minute, hour, day, month, year
  void setClock(std::vector<uint16_t> s) { ASSERT_EQ(host_->writeRegister(wordAddr(kClock), 96, bytes(s)), ACK); }
  // Waits for a pass whose registers satisfy pred; returns the last ones.
  std::vector<uint16_t> until(const std::function<bool(const std::vector<uint16_t>&)>& pred) {
    std::vector<uint16_t> regs;
    bool ok = PanelProcess::waitFor([&] {
      regs = panel_->registers();
      return !regs.empty() && pred(regs);
    });
    EXPECT_TRUE(ok) << panel_->output();
    if (regs.empty()) regs.assign(54588, 0);
    return regs;
  }
};

// Inputs R0.0-R0.5, outputs R10.0-R10.4: a 1 s on-delay (preset 5), a 10 ms
// on-delay (2.5 s), a 100 ms off-delay (2 s), a 100 ms retentive timer
// (5 s, reset R0.4) and a 32-bit 1 ms on-delay (3 s).
constexpr const char* kTimers =
    "LD R0.0; TON 1s R2100 #5; OUT R10.0\n"
    "LD R0.1; TON 10ms R2102 #250; OUT R10.1\n"
    "LD R0.2; TOF 100ms R2104 #20; OUT R10.2\n"
    "LD R0.3; TMR 100ms R0.4 R2106 #50; OUT R10.3\n"
    "LD R0.5; TIMER 469 R2110 #3000; OUT R10.4\n"
    "END";

TEST_F(LadderTimeE2E, TimersCountTheClockNotThePasses) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download(kTimers));
  write(0, 0x2B);  // every input on but the off-delay's and the reset
  ASSERT_EQ(host_->setMode(2), ACK);
  std::vector<uint16_t> r = until([](const std::vector<uint16_t>& x) { return (x[2103] & 0x4000) != 0; });

  // Many passes with the clock still: no time at all.
  for (int k = 0; k < 20; ++k) {
    r = pass();
    ASSERT_EQ(r[2100], 0);
    ASSERT_EQ(r[2102], 0);
    ASSERT_EQ(r[2106], 0);
    ASSERT_EQ(dword(r, 2110), 0u);
    ASSERT_EQ(r[10] & 0x1F, 0);  // the off-delay starts with its preset: off
  }
  // Half seconds of the clock, each seen by at least one pass.
  struct Expect {
    int ms;
    uint16_t t1s, t10ms, tr;
    uint32_t t32;
    uint16_t out;
  };
  const Expect table[] = {
      {500, 0, 50, 5, 500, 0x00},       {1000, 1, 100, 10, 1000, 0x00},   {2000, 2, 200, 20, 2000, 0x00},
      {2500, 2, 250, 25, 2500, 0x02},   {3000, 3, 250, 30, 3000, 0x12},   {4500, 4, 250, 45, 3000, 0x12},
      {5000, 5, 250, 50, 3000, 0x1B},   {6000, 5, 250, 50, 3000, 0x1B},
  };
  int at = 0;
  for (const Expect& e : table) {
    SCOPED_TRACE(e.ms);
    while (at < e.ms) {
      r = step(500 * kMs);
      at += 500;
    }
    EXPECT_EQ(r[2100], e.t1s);
    EXPECT_EQ(r[2102], e.t10ms);
    EXPECT_EQ(r[2106], e.tr);
    EXPECT_EQ(dword(r, 2110), e.t32);
    EXPECT_EQ(r[10] & 0x1F, e.out);
  }

  // The off-delay: on with its input, then off 2 s after the input fell.
  write(0, 0x2F);
  r = pass();
  EXPECT_EQ(r[10] & 0x04, 0x04);
  write(0, 0x2B);
  r = pass();
  for (int k = 1; k <= 4; ++k) {
    r = step(500 * kMs);
    EXPECT_EQ(r[2104], 5 * k) << k;
    EXPECT_EQ(r[10] & 0x04, k < 4 ? 0x04 : 0) << k;
  }
}

// Presets of 0 act on the scan that sees the input, without the clock
// moving; a 16-bit off-delay starts with its preset (65535 s here) loaded
// and then holds its output for it; a 32-bit off-delay has no such start:
// with its input off and a value below its preset it is on from the first
// scan until the rest of the preset has passed, across a stop and a run; a
// 32-bit down counter stops at -2147483647.
TEST_F(LadderTimeE2E, PresetsOfZeroAndAtTheLimitsOfTheirWidth) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download(
      "LD R0.0; TON 1ms R2100 #0; OUT R10.0\n"
      "LD R0.1; TOF 100ms R2102 #0; OUT R10.1\n"
      "LD R0.2; TOF 1s R2104 #65535; OUT R10.2\n"
      "LD R0.3; TIMER 471 R2106 #3000; OUT R10.3\n"
      "LD R0.4; CTR32 3 R0.5 R2110 #5; OUT R10.4\n"
      "END"));
  write(2106, 1000), write(2107, 0);
  write(2110, 2), write(2111, 0x8000);  // -2147483646
  ASSERT_EQ(host_->setMode(2), ACK);
  std::vector<uint16_t> r = until([](const std::vector<uint16_t>& x) { return (x[10] & 0x08) != 0; });
  EXPECT_EQ(r[10] & 0x07, 0);
  EXPECT_EQ(r[2104], 65535) << "loaded with its preset";
  EXPECT_EQ(dword(r, 2106), 1000u);

  // With the clock still: on and off with their inputs.
  write(0, 0x07);
  r = pass();
  EXPECT_EQ(r[10] & 0x07, 0x07);
  EXPECT_EQ(r[2101] & 0xC000, 0xC000);
  write(0, 0x05);
  r = pass();
  EXPECT_EQ(r[10] & 0x07, 0x05) << "the off-delay of 0 drops at once";
  write(0, 0x01);
  r = pass();
  EXPECT_EQ(r[10] & 0x07, 0x05) << "the off-delay of 65535 s holds";
  EXPECT_EQ(r[2104], 0);

  // The 32-bit off-delay counts its rest of 2 s; the 16-bit one 2 of its 65535 s.
  r = step(1000 * kMs);
  EXPECT_EQ(dword(r, 2106), 2000u);
  EXPECT_EQ(r[10] & 0x08, 0x08);
  r = step(1000 * kMs);
  EXPECT_EQ(dword(r, 2106), 3000u);
  EXPECT_EQ(r[10] & 0x0C, 0x04);
  EXPECT_EQ(r[2104], 2);

  // Stopped and run again with the value below the preset: on from the first scan.
  ASSERT_EQ(host_->setMode(0), ACK);
  write(2106, 2500), write(2107, 0);
  ASSERT_EQ(host_->setMode(2), ACK);
  r = until([](const std::vector<uint16_t>& x) { return (x[10] & 0x08) != 0; });
  EXPECT_EQ(dword(r, 2106), 2500u) << "the first scan counts no time";
  r = step(500 * kMs);
  EXPECT_EQ(dword(r, 2106), 3000u);
  EXPECT_EQ(r[10] & 0x08, 0);

  // The down counter: one count per rising edge, stopping at -2147483647.
  for (int k = 0; k < 3; ++k) {
    write(0, 0x11);
    pass();
    write(0, 0x01);
    r = pass();
  }
  EXPECT_EQ(dword(r, 2110), 0x80000001u);
  EXPECT_EQ(r[10] & 0x10, 0x10);
  EXPECT_EQ(r[127 + 4] & 0x100, 0);
}

// Timers whose preset lies at the top of their width: a step of the clock
// that carries the time past the largest value the timer holds has passed
// the preset, so the timer is done and held there; its value never wraps
// to start again below the preset.
TEST_F(LadderTimeE2E, TimersWithThePresetAtTheTopOfTheirWidthAreDone) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download(
      "LD R0.0; TON 1ms R2100 #65535; OUT R10.0\n"
      "LD R0.1; TOF 1ms R2102 #65534; OUT R10.1\n"
      "LD R0.2; TIMER 469 R2104 #0x7FFFFFFF; OUT R10.2\n"
      "END"));
  write(0, 0x07);
  ASSERT_EQ(host_->setMode(2), ACK);
  until([](const std::vector<uint16_t>& x) { return (x[2101] & 0x4000) != 0 && (x[10] & 0x02) != 0; });
  write(0, 0x05);  // the off-delay's input falls
  pass();
  // Half a second short of the top of each.
  write(2100, 65035), write(2102, 65034), write(2104, 0xFE0B), write(2105, 0x7FFF);
  std::vector<uint16_t> r = pass();
  ASSERT_EQ(r[2100], 65035);
  ASSERT_EQ(r[2102], 65034);
  ASSERT_EQ(dword(r, 2104), 0x7FFFFE0Bu);
  ASSERT_EQ(r[10] & 0x07, 0x02);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    r = step(1000 * kMs);
    EXPECT_EQ(r[2100], 65535);
    EXPECT_EQ(r[2102], 65534);
    EXPECT_EQ(dword(r, 2104), 0x7FFFFFFFu);
    EXPECT_EQ(r[10] & 0x07, 0x05) << "the on-delays done, the off-delay off";
    EXPECT_EQ(r[2101] & 0xC000, 0xC000);
    EXPECT_EQ(r[2106] & 0xC000, 0xC000);
  }
}

// A register preset written by the tool while the timer runs takes effect
// at the next scan: lowered below the time, the timer is done and held at
// it; raised, it times on from there; 0 or negative, it is done at once.
TEST_F(LadderTimeE2E, PresetChangedWhileTiming) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download("LD R1.0; TON 10ms R2150 R2140; OUT R11.0\nEND"));
  write(2140, 500);
  write(1, 1);
  ASSERT_EQ(host_->setMode(2), ACK);
  until([](const std::vector<uint16_t>& x) { return (x[2151] & 0x4000) != 0; });
  std::vector<uint16_t> r = step(1000 * kMs);
  EXPECT_EQ(r[2150], 100);
  EXPECT_EQ(r[11] & 1, 0);
  struct Case {
    int16_t preset;
    uint64_t ms;  // clock step after the write
    uint16_t acc;
    bool done;
  };
  const Case cases[] = {{50, 0, 50, true},   {50, 1000, 50, true}, {300, 0, 50, false},
                        {300, 1000, 150, false}, {0, 0, 0, true}, {-1, 500, static_cast<uint16_t>(-1), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.preset << " after " << c.ms << " ms");
    write(2140, static_cast<uint16_t>(c.preset));
    r = pass();
    if (c.ms) r = step(c.ms * kMs);
    EXPECT_EQ(r[2150], c.acc);
    EXPECT_EQ((r[11] & 1) != 0, c.done);
    EXPECT_EQ((r[2151] & 0x8000) != 0, c.done);
  }
}

// A timer in a subroutine that is not called, or in a rung that a jump
// skips, keeps its stamp: when it runs again it counts the clock time since
// it last ran, as the timer that ran in every scan did.
TEST_F(LadderTimeE2E, SkippedTimersCountTheTimeSinceTheyLastRan) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download(
      "LD R1.1; CALL sub\n"
      "LD R1.2; JMP over\n"
      "LD R1.0; TON 100ms R2162 #100; OUT R11.2\n"
      "over: LD R1.0; TON 100ms R2164 #100; OUT R11.3\n"
      "END\n"
      "sub: LD R1.0; TON 100ms R2160 #100; OUT R11.1\n"
      "LD R1.0; TRUE; RET"));
  write(1, 0x03);  // input on, subroutine called, nothing skipped
  ASSERT_EQ(host_->setMode(2), ACK);
  until([](const std::vector<uint16_t>& x) { return (x[2161] & 0x4000) != 0 && (x[2165] & 0x4000) != 0; });
  std::vector<uint16_t> r = step(500 * kMs);
  EXPECT_EQ(r[2160], 5);
  EXPECT_EQ(r[2162], 5);
  EXPECT_EQ(r[2164], 5);
  write(1, 0x05);  // not called, rung skipped
  r = pass();
  for (int k = 0; k < 2; ++k) r = step(500 * kMs);
  EXPECT_EQ(r[2160], 5);
  EXPECT_EQ(r[2162], 5);
  EXPECT_EQ(r[2164], 15);
  write(1, 0x03);
  r = pass();
  EXPECT_EQ(r[2160], 15);
  EXPECT_EQ(r[2162], 15);
  EXPECT_EQ(r[2164], 15);
  r = step(300 * kMs);
  EXPECT_EQ(r[2160], 18);
  EXPECT_EQ(r[2162], 18);
  EXPECT_EQ(r[2164], 18);
}

// The retentive timer keeps its time over a stop and a run (the clock time
// in between never counts), and over a power cut with the power-fail signal;
// a reset while it times clears it, and it times again from 0.
TEST_F(LadderTimeE2E, RetentiveTimeSurvivesStopRunAndAPowerCut) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download(kTimers));
  write(0, 0x08);
  ASSERT_EQ(host_->setMode(2), ACK);
  until([](const std::vector<uint16_t>& x) { return (x[2107] & 0x4000) != 0; });
  std::vector<uint16_t> r;
  for (int k = 0; k < 4; ++k) r = step(500 * kMs);
  ASSERT_EQ(r[2106], 20);

  ASSERT_EQ(host_->setMode(0), ACK);
  r = step(10000 * kMs);
  EXPECT_EQ(r[2106], 20);
  ASSERT_EQ(host_->setMode(2), ACK);
  for (int k = 0; k < 5; ++k) r = pass();
  EXPECT_EQ(r[2106], 20) << "time counted while stopped";
  r = step(500 * kMs);
  EXPECT_EQ(r[2106], 25);

  // The power-fail signal saves the registers; the controller starts again
  // in run mode with the time kept (its input off meanwhile, so that the
  // start's own passes add nothing).
  write(0, 0);
  r = step(500 * kMs);
  EXPECT_EQ(r[2106], 25);
  stopTool();
  ASSERT_EQ(kill(panel_->pid(), 44), 0);
  ASSERT_EQ(panel_->waitExit(kHungSeconds), 0) << panel_->output();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(host_->getMode(), 2);
  r = pass();
  EXPECT_EQ(r[2106], 25);
  write(0, 0x08);
  r = pass();
  r = step(700 * kMs);
  EXPECT_EQ(r[2106], 32);
  // Reset while timing: cleared and held at 0; released, it times from 0.
  write(0, 0x18);
  r = step(500 * kMs);
  EXPECT_EQ(r[2106], 0);
  EXPECT_EQ(r[10] & 0x08, 0);
  write(0, 0x08);
  r = pass();
  r = step(300 * kMs);
  EXPECT_EQ(r[2106], 3);
}

// Counters on inputs pulsed from the tool: one count per rising edge however
// many passes the input stays on, held at their limits, and a reset that
// holds the count while the count input stays on.
TEST_F(LadderTimeE2E, CountersCountEdgesAndHoldAtTheirLimits) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download(
      "LD R0.0; CTU R0.1 R2120 R2130; OUT R10.0\n"
      "LD R0.2; CTD R0.3 R2122 #3; OUT R10.1\n"
      "LD R0.4; CTR32 1 R0.5 R2124 #2147483647; OUT R10.2\n"
      "END"));
  write(2130, 32767);
  ASSERT_EQ(host_->setMode(2), ACK);
  pass();
  write(2120, 32765);
  write(2122, static_cast<uint16_t>(-32767));
  write(2124, 0xFFFE), write(2125, 0x7FFF);
  auto pulse = [&](uint16_t bits) {
    write(0, bits);
    pass();
    pass();
    write(0, 0);
    return pass();
  };
  std::vector<uint16_t> r;
  for (int k = 0; k < 4; ++k) r = pulse(0x15);
  EXPECT_EQ(r[2120], 32767);
  EXPECT_EQ(r[10] & 0x01, 0x01);
  EXPECT_EQ(static_cast<int16_t>(r[2122]), -32768);
  EXPECT_EQ(r[10] & 0x02, 0x02);  // a down counter at or below 0 is done
  EXPECT_EQ(dword(r, 2124), 0x7FFFFFFFu);
  EXPECT_EQ(r[10] & 0x04, 0x04);

  // Reset while the count input is on: the up counter goes to 0 and the down
  // counter to its preset, and the input still held does not count again.
  write(0, 0x05);
  pass();
  write(0, 0x0F);
  r = pass();
  r = pass();
  EXPECT_EQ(r[2120], 0);
  EXPECT_EQ(r[2122], 3);
  EXPECT_EQ(r[10] & 0x03, 0);
  write(0, 0x05);
  r = pass();
  r = pass();
  EXPECT_EQ(r[2120], 0);
  EXPECT_EQ(r[2122], 3);
  write(0, 0);
  pass();
  r = pulse(0x05);
  EXPECT_EQ(r[2120], 1);
  EXPECT_EQ(r[2122], 2);
}

// Calendar conditions on the controller's clock, set from the tool and moved
// by the clock: a window across midnight, the last minute of the day, the
// 29th, the 31st, February and Tuesday, through a leap day, a short month's
// end, a daylight-saving shift and a set backwards.
TEST_F(LadderTimeE2E, CalendarConditionsFollowTheClock) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download(
      "LD R0.0; OP 370; REF A22; REF A0; REF A6; REF A0; OUT R12.0\n"
      "LD R0.0; OP 370; REF A23; REF A59; REF A0; REF A0; OUT R12.1\n"
      "LD R0.0; OP 374; DW 0x10000000; OUT R12.2\n"
      "LD R0.0; OP 374; DW 0x40000000; OUT R12.3\n"
      "LD R0.0; OP 376; TOK 2; OUT R12.4\n"
      "LD R0.0; OP 372; TOK 4; OUT R12.5\n"
      "END"));
  write(0, 1);
  write(54289, 0);
  ASSERT_NO_FATAL_FAILURE(setClock({58, 59, 23, 28, 2, 2028}));  // a Monday
  ASSERT_EQ(host_->setMode(2), ACK);
  auto at = [&](uint16_t day, uint16_t hour, uint16_t minute, uint16_t second) {
    return until([=](const std::vector<uint16_t>& x) {
      return x[kClock + 3] == day && x[kClock + 2] == hour && x[kClock + 1] == minute && x[kClock] == second;
    });
  };
  std::vector<uint16_t> r = at(28, 23, 59, 58);
  r = pass();
  EXPECT_EQ(r[12] & 0x3F, 0x13);
  panel_->advanceClock(2000 * kMs);
  r = at(29, 0, 0, 0);
  r = pass();
  EXPECT_EQ(r[kClock + 6], 3);  // Tuesday
  EXPECT_EQ(r[12] & 0x3F, 0x35);

  // Daylight saving moves the clock to 01:00: still in the window; from
  // 05:30 to 06:30 it leaves it, and clearing the flag brings it back.
  ASSERT_NO_FATAL_FAILURE(setClock({0, 30, 5, 29, 2, 2028}));
  r = at(29, 5, 30, 0);
  r = pass();
  EXPECT_EQ(r[12] & 0x01, 0x01);
  write(54290, 1);
  r = at(29, 6, 30, 0);
  r = pass();
  EXPECT_EQ(r[12] & 0x01, 0);
  write(54290, 0);
  r = at(29, 5, 30, 0);
  r = pass();
  EXPECT_EQ(r[12] & 0x01, 0x01);

  // The end of a short month: 30 April passes to 1 May, never the 31st.
  ASSERT_NO_FATAL_FAILURE(setClock({59, 59, 23, 30, 4, 2027}));
  r = at(30, 23, 59, 59);
  panel_->advanceClock(1000 * kMs);
  r = until([](const std::vector<uint16_t>& x) { return x[kClock + 4] == 5; });
  EXPECT_EQ(r[kClock + 3], 1);
  r = pass();
  EXPECT_EQ(r[12] & 0x3C, 0x00);

  // Set backwards from the tool to the last minute of 31 December.
  ASSERT_NO_FATAL_FAILURE(setClock({0, 59, 23, 31, 12, 2026}));
  r = at(31, 23, 59, 0);
  r = pass();
  EXPECT_EQ(r[12] & 0x3F, 0x0B);  // Thursday
}

// Calendar conditions whose values stand in registers (one behind an
// escape): valid values follow the clock, a value out of its range (minute
// 60, hour 24, masks with a bit too many, a year past 2100 or before 2000)
// makes the condition false, and a false rung steps over its operands.
TEST_F(LadderTimeE2E, CalendarConditionsFromRegisters) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download(
      "LD R0.0; OP 370; REF R2500; REF R2501; REF R2502; REF R2503; OUT R13.0\n"
      "LD R0.0; OP 370; REF A22; REF A0; REF R4100; REF A0; OUT R13.1\n"
      "LD R0.0; OP 373; REF R2504; OUT R13.2\n"
      "LD R0.0; OP 375; REF R2506; OUT R13.3\n"
      "LD R0.0; OP 377; REF R2508; OUT R13.4\n"
      "LD R0.0; OP 379; REF R2510; OUT R13.5\n"
      "LD R0.0; OP 378; TOK 2000; TOK 2100; OUT R13.6\n"
      "LD R0.0; OP 378; TOK 1999; TOK 2100; OUT R13.7\n"
      "LD R0.1; OP 370; REF A0; REF A0; REF R4100; REF A59; OUT R13.8\n"
      "LD R0.0; OUT R13.9\n"
      "END"));
  write(0, 1);
  write(54289, 0);
  ASSERT_EQ(host_->setMode(2), ACK);
  struct Row {
    const char* what;
    std::vector<uint16_t> clock;  // second, minute, hour, day, month, year
    uint16_t window[4], offHour;  // R2500-R2503, R4100
    uint16_t weekdays;
    uint32_t days;
    uint16_t months, years[2];
    uint16_t want;  // R13.0-.9
  };
  const Row rows[] = {
      {"leap day, 23:30, a Tuesday", {0, 30, 23, 29, 2, 2028}, {22, 0, 6, 0}, 6, 0x04, 0x10000000, 0x0002,
       {2028, 2028}, 0x27F},
      {"values out of range", {0, 30, 23, 29, 2, 2028}, {22, 0, 6, 60}, 24, 0x84, 0x90000000u, 0x1002, {1999, 2100},
       0x240},
      {"past midnight into March", {0, 0, 0, 1, 3, 2028}, {22, 0, 6, 0}, 6, 0x7F, 0x10000000, 0x0002, {2028, 2101},
       0x247},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (int k = 0; k < 4; ++k) write(2500 + k, row.window[k]);
    write(4100, row.offHour);
    write(2504, row.weekdays);
    write(2506, static_cast<uint16_t>(row.days));
    write(2507, static_cast<uint16_t>(row.days >> 16));
    write(2508, row.months);
    write(2510, row.years[0]);
    write(2511, row.years[1]);
    ASSERT_NO_FATAL_FAILURE(setClock(row.clock));
    std::vector<uint16_t> r = until([&](const std::vector<uint16_t>& x) {
      for (int k = 0; k < 6; ++k)
        if (x[kClock + k] != row.clock[k]) return false;
      return true;
    });
    r = pass();
    EXPECT_EQ(r[13] & 0x3FF, row.want);
    EXPECT_EQ(r[127 + 4] & 0x100, 0);
  }
}

// The sun position instruction: at the point below the sun the zenith is 0,
// not NaN (the cosine rounds past 1 there); at the poles the sun stands at
// the same height whatever the longitude; 180 degrees east and west are one
// place, on the year's first and last day alike.
TEST_F(LadderTimeE2E, SunPositionOverheadAtThePolesAndOnTheDateLine) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download("LD R0.0; OP 244; REF R2300; REF R2310; REF R2312; REF R2340; REF R2342; END"));
  ASSERT_EQ(host_->setMode(2), ACK);
  struct Case {
    const char* what;
    uint16_t t[6];  // second, minute, hour, day, month, year (UT)
    float lon, lat;
    float zenithLow, zenithHigh;
  };
  const Case cases[] = {
      {"under the sun", {0, 31, 14, 2, 1, 2024}, -36.7885437f, -22.9246235f, 0.0f, 0.01f},
      {"north pole at midsummer", {0, 0, 12, 21, 6, 2024}, 0.0f, 90.0f, 66.5f, 66.6f},
      {"north pole, other side", {0, 0, 12, 21, 6, 2024}, 180.0f, 90.0f, 66.5f, 66.6f},
      {"south pole at midsummer", {0, 0, 12, 21, 6, 2024}, 0.0f, -90.0f, 113.4f, 113.5f},
      {"first day, east", {0, 0, 0, 1, 1, 2025}, 180.0f, -23.0f, 0.0f, 3.0f},
      {"first day, west", {0, 0, 0, 1, 1, 2025}, -180.0f, -23.0f, 0.0f, 3.0f},
      {"last day, east", {59, 59, 23, 31, 12, 2024}, 180.0f, -23.0f, 0.0f, 3.0f},
      {"last day, west", {59, 59, 23, 31, 12, 2024}, -180.0f, -23.0f, 0.0f, 3.0f},
  };
  std::vector<std::pair<float, float>> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The instruction runs in every scan: the marker written last is
    // replaced by a scan that had every input.
    for (int k = 0; k < 6; ++k) write(2300 + k, c.t[k]);
    writeReal(2310, c.lon);
    writeReal(2312, c.lat);
    writeReal(2340, -1.0f);
    std::vector<uint16_t> r = until([](const std::vector<uint16_t>& x) { return realOf(x, 2340) != -1.0f; });
    float z = realOf(r, 2340), a = realOf(r, 2342);
    EXPECT_FALSE(std::isnan(z));
    EXPECT_FALSE(std::isnan(a));
    EXPECT_GE(z, c.zenithLow);
    EXPECT_LE(z, c.zenithHigh);
    EXPECT_GE(a, 0.0f);
    EXPECT_LT(a, 360.0f);
    seen.emplace_back(z, a);
  }
  // East and west of the date line: one sun.
  for (size_t k : {4u, 6u}) {
    EXPECT_EQ(seen[k].first, seen[k + 1].first) << k;
    EXPECT_NEAR(seen[k].second, seen[k + 1].second, 1e-3) << k;
  }
}

}  // namespace
