// Sequence steps, the PID loop, the alarm list and the overflow-flag
// arithmetic in the real `panel` process: a ladder program downloaded over the
// programming port runs on the manual clock, in both token modes, while the
// host writes inputs and reads registers back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint64_t kMs = 1000000;

uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }

class LadderSeqE2E : public ::testing::Test {
 protected:
  // A controller on its own root whose clock moves only when the test moves
  // it (a driver moves it through start-up), and the programming tool on its
  // first serial port, whose answers need no moving clock.
  void start() {
    ASSERT_NO_FATAL_FAILURE(StartOnManualClockWithTool(root_, &panel_, &driver_, &link_, &host_));
    // From here the clock stands unless the test moves it.
    driver_->halt();
  }

  // Stops the controller, downloads the program in the given token mode and
  // leaves the controller stopped.
  void load(const std::string& source, bool mode16) {
    LadderImage img = Ladder(source, mode16);
    ASSERT_EQ(host_->setMode(0), ACK);
    tables::App app;
    ASSERT_EQ(host_->commLock(1), ACK);
    ASSERT_EQ(host_->download(0, tables::LadderBody(img.tokens, img.features())), ACK) << host_->lastError();
    ASSERT_EQ(host_->download(5, app.io), ACK);
    ASSERT_EQ(host_->download(6, app.net), ACK);
    ASSERT_EQ(host_->commLock(0), ACK);
  }

  void write(uint32_t word, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}), ACK)
        << host_->lastError();
  }
  void write32(uint32_t word, uint32_t v) {
    write(word, static_cast<uint16_t>(v));
    write(word + 1, static_cast<uint16_t>(v >> 16));
  }
  // A snapshot taken at the end of a pass that started after the one before
  // it: every scan the test asked for by then has run.
  std::vector<uint16_t> settled() {
    std::vector<uint16_t> regs = panel_->registers();
    if (!regs.empty()) regs = panel_->registers();
    EXPECT_FALSE(regs.empty()) << panel_->output();
    if (regs.empty()) regs.assign(kWords, 0);  // the checks fail rather than read past the end
    return regs;
  }
  static uint32_t dword(const std::vector<uint16_t>& r, uint32_t w) {
    return r[w] | static_cast<uint32_t>(r[w + 1]) << 16;
  }
  static constexpr uint32_t kWords = 65536;

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> driver_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// A step counts the milliseconds of the clock, not the scans: passes without
// a clock step add nothing, fractions of a millisecond carry to the next scan,
// and a stop and run starts the time of the next scan from 0 while the step
// keeps its state and time.
TEST_F(LadderSeqE2E, StepTimeFollowsTheClockAcrossPassesAndAStopRun) {
  ASSERT_NO_FATAL_FAILURE(start());
  const char* program =
      "STEPBR R3500 enter run leave idle\n"
      "enter: LDW R2060; LDI #1; ADD; STW R2060; LD R0.0; TRUE; JMP done\n"
      "run: LDW R2061; LDI #1; ADD; STW R2061; LD R0.0; TRUE; JMP done\n"
      "leave: LDW R2062; LDI #1; ADD; STW R2062; LD R0.0; TRUE; JMP done\n"
      "idle: LDW R2063; LDI #1; ADD; STW R2063\n"
      "done: LD R0.0; STEP R3500; OUT R2064.0; END";
  for (bool mode16 : {true, false}) {
    SCOPED_TRACE(mode16 ? "16-bit tokens" : "32-bit tokens");
    ASSERT_NO_FATAL_FAILURE(load(program, mode16));
    for (uint32_t w = 2060; w <= 2064; ++w) write(w, 0);
    write(3500, 2);
    write32(3501, 999);
    ASSERT_EQ(host_->setMode(2), ACK);

    // Entered once; many passes with the clock standing add no time.
    auto r = settled();
    for (int k = 0; k < 5; ++k) r = settled();
    EXPECT_EQ(r[2060], 1);
    EXPECT_EQ(r[3500], 1);
    EXPECT_GE(r[2061], 5);  // the active branch ran on every later scan
    EXPECT_EQ(dword(r, 3501), 0u);
    EXPECT_EQ(r[2064] & 1, 1);

    // 250 ms, then ten steps of 0.35 ms: 253.5 ms, the half carried.
    panel_->advanceClock(250 * kMs);
    r = settled();
    for (int k = 0; k < 10; ++k) {
      panel_->advanceClock(350000);
      if (k % 3 == 0) r = settled();
    }
    r = settled();
    EXPECT_EQ(dword(r, 3501), 253u);
    panel_->advanceClock(500000);
    r = settled();
    EXPECT_EQ(dword(r, 3501), 254u);

    // Stopped for 5 s: the step keeps its state and time, and the first scan
    // after the run counts none of the stop.
    ASSERT_EQ(host_->setMode(0), ACK);
    panel_->advanceClock(5000 * kMs);
    r = settled();
    ASSERT_EQ(host_->setMode(2), ACK);
    r = settled();
    EXPECT_EQ(r[3500], 1);
    EXPECT_EQ(dword(r, 3501), 254u);
    panel_->advanceClock(10 * kMs);
    r = settled();
    EXPECT_EQ(dword(r, 3501), 264u);

    // Leave once, then idle; the step's contact is off from then on.
    write(3500, 3);
    r = settled();
    r = settled();
    EXPECT_EQ(r[2062], 1);
    EXPECT_EQ(r[3500], 0);
    EXPECT_GE(r[2063], 1);
    EXPECT_EQ(r[2064] & 1, 0);
    EXPECT_EQ(r[127 + 4] & 0x100, 0);  // no ladder error
  }
}

// The PID loop steps by the clock: passes without a clock step change
// nothing, one long step and many short ones integrate the same, and a sample
// time holds the step until it is due.
TEST_F(LadderSeqE2E, PidIntegratesTheClockNotThePasses) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (bool mode16 : {true, false}) {
    SCOPED_TRACE(mode16 ? "16-bit tokens" : "32-bit tokens");
    // A loop of its own in each mode (a loop keeps its integral across a
    // download) on R2100-R2115, SP R2200, PV R2201, output R2202 -> R2210.0.
    std::string program = std::string("LD R0.0; OP 240; TOK ") + (mode16 ? "0" : "1") +
                          "; REF R2100; REF R2200; REF R2201; REF R2203.0; REF R2203.1; REF R2203.2; "
                          "REF R2202; OUT R2210.0; END";
    ASSERT_NO_FATAL_FAILURE(load(program, mode16));
    // Integral only (0.001 x error per second), output -30000..30000.
    for (uint32_t w = 2100; w < 2116; ++w) write(w, 0);
    write(2105, 1);
    write(2107, 30000);
    write(2108, static_cast<uint16_t>(-30000));
    write(2200, 1000);
    write(2201, 0);
    write(2202, 0x5555);
    write(2203, 0);
    write(2210, 0xFFFF);
    write(0, 1);
    ASSERT_EQ(host_->setMode(2), ACK);

    auto r = settled();
    for (int k = 0; k < 5; ++k) r = settled();
    EXPECT_EQ(r[2202], 0) << "no step yet: the output word of the block as it was";
    EXPECT_EQ(r[2210] & 1, 1);

    // 100 s in one step: 1000 x 100 x 0.001.
    panel_->advanceClock(100000 * kMs);
    r = settled();
    EXPECT_EQ(static_cast<int16_t>(r[2202]), 100);
    EXPECT_EQ(r[2210] & 1, 1);
    EXPECT_EQ(static_cast<int16_t>(r[2111]), 100);  // word 11 follows in automatic mode

    // 10 s in 1,000 steps of 10 ms, passes or none between them: +10.
    for (int k = 0; k < 1000; ++k) {
      panel_->advanceClock(10 * kMs);
      if (k % 125 == 0) r = settled();
    }
    r = settled();
    EXPECT_EQ(static_cast<int16_t>(r[2202]), 110);

    // Sample time 2 s: 1.5 s is not yet a step, 0.5 s more is (+2).
    write(2100, 200);
    panel_->advanceClock(1500 * kMs);
    r = settled();
    EXPECT_EQ(static_cast<int16_t>(r[2202]), 110);
    panel_->advanceClock(500 * kMs);
    r = settled();
    EXPECT_EQ(static_cast<int16_t>(r[2202]), 112);

    // Manual mode from the mode bit: the output is word 11 as the operator
    // set it, and back in automatic mode the loop goes on from there.
    write(2100, 0);
    write(2203, 1);
    write(2111, 500);
    panel_->advanceClock(10 * kMs);
    r = settled();
    EXPECT_EQ(static_cast<int16_t>(r[2202]), 500);
    EXPECT_EQ(r[2110] & 0x0002, 0x0002);
    write(2203, 0);
    panel_->advanceClock(10 * kMs);
    r = settled();
    EXPECT_EQ(static_cast<int16_t>(r[2202]), 500);
    EXPECT_EQ(r[2110] & 0x0002, 0);
    panel_->advanceClock(1000 * kMs);
    r = settled();
    EXPECT_EQ(static_cast<int16_t>(r[2202]), 501);
    EXPECT_EQ(r[127 + 4] & 0x100, 0);
    write(0, 0);
  }
}

// Five loops on the clock. Windup: a proportional-integral loop driven into
// its upper limit for 400 s leaves it the moment the error turns, by the
// integral back-calculated at the clamp (loop A) or held from before it (loop
// B). Derivative: a late step divides the same change by the longer time.
// Slew: a manual jump is let through at 32,000 counts per 7 s, the same over
// twenty short steps as over one step of a 1 s sample time. Limits out of
// order clear the rung and step nothing.
TEST_F(LadderSeqE2E, PidWindupDerivativeAndSlewFollowTheClock) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (bool mode16 : {true, false}) {
    SCOPED_TRACE(mode16 ? "16-bit tokens" : "32-bit tokens");
    // Blocks R2300 (A), R2320 (B), R2400 (derivative), R2420 (slew, every
    // step), R2440 (slew, 1 s sample); outputs R2340-R2344, rungs R2360.0-.4.
    // SP/PV: A and B R2350/R2351, derivative R2353/R2354, slew R2356/R2357;
    // mode bits: R2352 (automatic), R2355.0 on (manual).
    const int base = mode16 ? 10 : 20;  // loops of their own in each mode
    auto pid = [&](int n, uint32_t block, const char* sp, const char* pv, const char* modes) {
      std::string m = modes;
      return "LD R0.0; OP 240; TOK " + std::to_string(base + n) + "; REF R" + std::to_string(block) + "; REF " + sp +
             "; REF " + pv + "; REF " + m + ".0; REF " + m + ".1; REF " + m + ".2; REF R" + std::to_string(2340 + n) +
             "; OUT R2360." + std::to_string(n) + "\n";
    };
    const std::string program = pid(0, 2300, "R2350", "R2351", "R2352") + pid(1, 2320, "R2350", "R2351", "R2352") +
                                pid(2, 2400, "R2353", "R2354", "R2352") + pid(3, 2420, "R2356", "R2357", "R2355") +
                                pid(4, 2440, "R2356", "R2357", "R2355") + "END";
    ASSERT_NO_FATAL_FAILURE(load(program, mode16));
    struct Block {
      uint32_t at;
      int16_t w[16];
    };
    const Block blocks[] = {
        {2300, {0, 0, 0, 10, 0, 1, 0, 1000, -1000, 0, 0, 0, 0, 0, 0, 0}},
        {2320, {0, 0, 0, 10, 0, 1, 0, 1000, -1000, 0, 0x1000, 0, 0, 0, 0, 0}},
        {2400, {0, 0, 0, 0, 100, 0, 0, 30000, -30000, 0, 0, 0, 0, 0, 0, 0}},
        {2420, {0, 0, 0, 0, 0, 0, 0, 20000, -20000, 7, 0, 0, 0, 0, 0, 0}},
        {2440, {100, 0, 0, 0, 0, 0, 0, 20000, -20000, 7, 0, 0, 0, 0, 0, 0}},
    };
    for (const Block& b : blocks)
      for (uint32_t k = 0; k < 16; ++k) write(b.at + k, static_cast<uint16_t>(b.w[k]));
    for (uint32_t w = 2340; w <= 2360; ++w) write(w, 0);
    write(2350, 1000);
    write(2355, 1);
    write(0, 1);
    ASSERT_EQ(host_->setMode(2), ACK);
    auto r = settled();
    r = settled();
    auto out = [&](int n) { return static_cast<int16_t>(r[2340 + n]); };
    for (int n = 0; n < 5; ++n) EXPECT_EQ(out(n), 0) << "no step without time: loop " << n;

    // Error 1000: P = 100, the integral 100 per 100 s, up to the limit 1000.
    for (int k = 1; k <= 13; ++k) {
      SCOPED_TRACE(k);
      panel_->advanceClock(100000 * kMs);
      r = settled();
      EXPECT_EQ(out(0), std::min(100 + 100 * k, 1000));
      EXPECT_EQ(out(1), std::min(100 + 100 * k, 1000));
      EXPECT_EQ(r[2360] & 0x1F, 0x1F);
    }
    EXPECT_EQ(static_cast<int16_t>(r[2311]), 1000);  // word 11 follows the clamped output
    // The error turns: A's integral stands at 900 (back-calculated), B's at
    // 800 (held from before the clamp); both leave the limit at once.
    write(2351, 2000);
    r = settled();
    panel_->advanceClock(100000 * kMs);
    r = settled();
    EXPECT_EQ(out(0), -100 + 800);
    EXPECT_EQ(out(1), -100 + 700);

    // Derivative time 1 s on the error: +100 in 1 s gives 100, the next +100
    // over a late 2 s step 50, no change 0.
    const struct {
      int16_t pv;
      uint64_t ms;
      int16_t d;
    } steps[] = {{-100, 1000, 100}, {-200, 2000, 50}, {-200, 1000, 0}};
    for (const auto& s : steps) {
      write(2354, static_cast<uint16_t>(s.pv));
      r = settled();
      panel_->advanceClock(s.ms * kMs);
      r = settled();
      EXPECT_EQ(out(2), s.d) << s.pv << " after " << s.ms << " ms";
    }

    // Slew: both manual outputs jump to 10000; the loop stepping every 50 ms
    // moves by about 228 each step, the 1 s loop not at all until its second
    // is due; after 1 s both stand at the same place (32000 / 7 per second,
    // the remainders carried).
    write(2431, 10000);
    write(2451, 10000);
    r = settled();
    int16_t last = 0;
    for (int k = 1; k <= 20; ++k) {
      panel_->advanceClock(50 * kMs);
      r = settled();
      EXPECT_GT(out(3), last) << k;
      EXPECT_LE(out(3) - last, 229) << k;
      last = out(3);
      if (k < 20) {
        EXPECT_EQ(out(4), 0) << k;
      }
    }
    EXPECT_GE(out(3), 4571);
    EXPECT_LE(out(3), 4572);
    EXPECT_EQ(out(4), out(3));

    // Output limits out of order: the rung is cleared and the output stays.
    const int16_t before = out(0);
    write(2307, static_cast<uint16_t>(-2000));
    r = settled();
    panel_->advanceClock(100000 * kMs);
    r = settled();
    EXPECT_EQ(r[2360] & 1, 0);
    EXPECT_EQ(out(0), before);
    EXPECT_EQ(r[2360] & 0x1E, 0x1E);
    EXPECT_EQ(r[127 + 4] & 0x100, 0);
    write(0, 0);
  }
}

// A loop whose rung is off counts no time: enabled long after the first scan
// (which it missed) or after a pause, its first step comes a sample after the
// rung came on and integrates only the time since, not the controller's
// uptime or the pause.
TEST_F(LadderSeqE2E, PidCountsNoTimeWhileItsRungIsOff) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (bool mode16 : {true, false}) {
    SCOPED_TRACE(mode16 ? "16-bit tokens" : "32-bit tokens");
    // P = error x 10 %, integral 0.001 x error per second, limits +-1000;
    // SP R2550 = 1000, PV R2551 = 0; output R2540, rung R2560.0.
    std::string program = std::string("LD R0.1; OP 240; TOK ") + (mode16 ? "30" : "31") +
                          "; REF R2500; REF R2550; REF R2551; REF R2552.0; REF R2552.1; REF R2552.2; "
                          "REF R2540; OUT R2560.0; END";
    ASSERT_NO_FATAL_FAILURE(load(program, mode16));
    const int16_t block[16] = {0, 0, 0, 10, 0, 1, 0, 1000, -1000, 0, 0, 0, 0, 0, 0, 0};
    for (uint32_t k = 0; k < 16; ++k) write(2500 + k, static_cast<uint16_t>(block[k]));
    for (uint32_t w = 2540; w <= 2560; ++w) write(w, 0);
    write(2550, 1000);
    write(0, 0);
    ASSERT_EQ(host_->setMode(2), ACK);
    auto r = settled();
    panel_->advanceClock(1000000 * kMs);
    r = settled();
    EXPECT_EQ(r[2540], 0);
    EXPECT_EQ(r[2510], 0) << "a false rung writes nothing back";

    write(0, 2);
    r = settled();
    r = settled();
    EXPECT_EQ(r[2540], 0) << "no step before a sample has passed with the rung on";
    panel_->advanceClock(100000 * kMs);
    r = settled();
    EXPECT_EQ(static_cast<int16_t>(r[2540]), 100 + 100);
    EXPECT_EQ(r[2560] & 1, 1);

    // Off for 500 s, then on again: the integral goes on from 100.
    write(0, 0);
    r = settled();
    panel_->advanceClock(500000 * kMs);
    r = settled();
    write(0, 2);
    r = settled();
    EXPECT_EQ(static_cast<int16_t>(r[2540]), 200);
    panel_->advanceClock(100000 * kMs);
    r = settled();
    EXPECT_EQ(static_cast<int16_t>(r[2540]), 100 + 200);
    EXPECT_EQ(r[127 + 4] & 0x100, 0);
    write(0, 0);
  }
}

// The alarm list in the running controller: a latched alarm with its count at
// 255 is stamped from the clock registers and requests its screen (system
// register 2), an empty list after it takes the request back, the cursor
// outlives a stop and run, and acknowledge then remove clears it.
TEST_F(LadderSeqE2E, AlarmListRequestsItsScreenAcrossAStopRun) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Three alarms at R2700 (screens 20-22), six-byte stamps at R2710; NEXT,
  // PREV, REMOVE, ACK are R2720.1-.4. An empty list runs after it on R0.1.
  const char* program =
      "LD R0.0; ALMLIST #3 #21 #1 R2700 R2710 R2720.1 R2720.2 R2720.3 R2720.4; OUT R2721.0\n"
      "LD R0.1; ALMLIST #0 #1 #0 R2730 R2731 R2720.1 R2720.2 R2720.3 R2720.4; OUT R2721.1\n"
      "END";
  for (bool mode16 : {true, false}) {
    SCOPED_TRACE(mode16 ? "16-bit tokens" : "32-bit tokens");
    ASSERT_NO_FATAL_FAILURE(load(program, mode16));
    for (uint32_t w = 2700; w <= 2731; ++w) write(w, 0);
    write(0, 1);
    ASSERT_EQ(host_->setMode(2), ACK);
    auto r = settled();
    EXPECT_EQ(r[127 + 2], 0);
    EXPECT_EQ(r[2700], 0);
    EXPECT_EQ(r[2721] & 1, 1);

    // Alarm 2 comes on with its count at 255.
    write(2702, 0x01FF);
    r = settled();
    r = settled();
    EXPECT_EQ(r[2702], 0x03FF);
    EXPECT_EQ(r[2700], 0xC000);
    EXPECT_EQ(r[127 + 2], 23);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(r[2716 + k], r[127 + 44 + k]) << "stamp word " << k;

    // The empty list after it: no screen; the rung stays as it was.
    write(0, 3);
    r = settled();
    EXPECT_EQ(r[127 + 2], 0);
    EXPECT_EQ(r[2721] & 3, 3);
    write(0, 1);

    // Stop and run: the alarm stays latched and counted once, its screen
    // comes back.
    ASSERT_EQ(host_->setMode(0), ACK);
    panel_->advanceClock(2000 * kMs);
    ASSERT_EQ(host_->setMode(2), ACK);
    r = settled();
    r = settled();
    EXPECT_EQ(r[2702], 0x03FF);
    EXPECT_EQ(r[127 + 2], 23);

    // Acknowledged, its condition gone, removed: no alarm, no screen.
    write(2720, 0x10);
    r = settled();
    EXPECT_EQ(r[2702] & 0x0400, 0x0400);
    EXPECT_EQ(r[2700], 0x8000);  // active, none unacknowledged
    write(2702, 0x06FF);
    write(2720, 0x08);
    r = settled();
    r = settled();
    EXPECT_EQ(r[2702], 0x00FF);
    EXPECT_EQ(r[2700], 0);
    EXPECT_EQ(r[127 + 2], 0);
    EXPECT_EQ(r[127 + 4] & 0x100, 0);
    write(2720, 0);
    write(0, 0);
  }
}

// Flow helpers on values at their edges: a division by zero gives IEEE
// infinity and succeeds; a negative pressure or a NaN temperature refuses the
// correction and writes nothing; rounding to 10 decimals is refused; a false
// rung steps over escaped operands (both token modes read this group's
// operands in the 16-bit form).
TEST_F(LadderSeqE2E, FlowHelpersAtTheEdgesOfTheirInputs) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto tok = [](uint32_t word) { return "TOK " + std::to_string(1024 + 16 * word); };
  // Division: REALs at R2800, R2802 into R2810. Correction: seven REALs at
  // R2820 into seven at R2840. Rounding: LREAL at R2860 into R2864 and R2866.
  const std::string program =
      "LD R0.0; OP 381; TOK 4; " + tok(2800) + "; TOK 1; TOK 1; " + tok(2810) + "; OUT R2870.0\n" +
      "LD R0.0; OP 381; TOK 1; TOK 1; " + tok(2820) + "; TOK 1; TOK 1; " + tok(2840) + "; OUT R2870.1\n" +
      "LD R0.0; OP 381; TOK 7; " + tok(2860) + "; TOK 2; " + tok(2864) + "; OUT R2870.2\n" +
      "LD R0.0; OP 381; TOK 7; " + tok(2860) + "; TOK 10; " + tok(2866) + "; OUT R2870.3\n" +
      "LD R0.1; OP 381; TOK 4; TOK 1777; TOK 5; TOK 1; TOK 1; TOK 1776; TOK 9; OUT R2870.4\n" +
      "LD R0.0; OUT R2870.5\n"
      "END";
  auto bitsOf = [](float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
  };
  auto realAt = [](const std::vector<uint16_t>& r, uint32_t w) {
    uint32_t b = dword(r, w);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  };
  struct Case {
    const char* what;
    float t, p;
  } corrections[] = {{"negative pressure", 60.0f, -1.0f}, {"NaN temperature", std::nanf(""), 0.0f}};
  for (bool mode16 : {true, false}) {
    for (const Case& c : corrections) {
      SCOPED_TRACE(std::string(mode16 ? "16-bit tokens, " : "32-bit tokens, ") + c.what);
      ASSERT_NO_FATAL_FAILURE(load(program, mode16));
      write32(2800, bitsOf(1.0f));
      write32(2802, bitsOf(0.0f));
      const float in[7] = {c.t, c.p, 850.0f, 1.0f, 341.0957f, 0.0f, 0.0f};
      for (int k = 0; k < 7; ++k) write32(2820 + 2 * k, bitsOf(in[k]));
      for (uint32_t w = 2840; w < 2854; ++w) write(w, 0x7777);
      double x = 2.3456;
      uint64_t xb;
      std::memcpy(&xb, &x, 8);
      write32(2860, static_cast<uint32_t>(xb >> 32));  // high half first in this group
      write32(2862, static_cast<uint32_t>(xb));
      write32(2864, 0x77777777);
      write32(2866, 0x77777777);
      write(2870, 0);
      write(0, 1);
      ASSERT_EQ(host_->setMode(2), ACK);
      auto r = settled();
      EXPECT_TRUE(std::isinf(realAt(r, 2810)) && realAt(r, 2810) > 0) << realAt(r, 2810);
      EXPECT_EQ(r[2870] & 1, 1);
      EXPECT_EQ(r[2870] & 2, 0);
      for (uint32_t w = 2840; w < 2854; ++w) EXPECT_EQ(r[w], 0x7777) << "output word " << w;
      EXPECT_EQ(realAt(r, 2864), 2.35f);
      EXPECT_EQ(r[2870] & 4, 4);
      EXPECT_EQ(dword(r, 2866), 0x77777777u);
      EXPECT_EQ(r[2870] & 8, 0);
      EXPECT_EQ(r[2870] & 0x30, 0x30);  // a false rung gives 1; the next rung runs
      EXPECT_EQ(r[127 + 4] & 0x100, 0);
      write(0, 0);
    }
  }
}

// Overflow, carry, borrow and division faults clear the rung's flag and leave
// the result the instruction defines, the same in both token modes.
TEST_F(LadderSeqE2E, ArithmeticFlagsAndResultsInBothTokenModes) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    const char* op;
    bool wide;
    uint32_t a, b, result;
    bool flag;
  };
  const Case cases[] = {
      {"ADD", false, 32767, 1, 0x8000, false},
      {"SUB", false, 0x8000, 1, 0x7FFF, false},
      {"MUL", false, 200, 200, 40000, false},
      {"DIV", false, 0x8000, 0xFFFF, 0x8000, true},  // -32,768 / -1: no fault
      {"DIV", false, 7, 0, 7, false},
      {"MOD", false, static_cast<uint16_t>(-7), 3, 0xFFFF, true},
      {"ADDD", true, 0x7FFFFFFF, 1, 0x80000000, false},
      {"ADDD", true, 1, 2, 3, true},
      {"SUBD", true, 0x80000000, 1, 0x7FFFFFFF, false},
      {"MULD", true, 0xFFFFFFFF, 0x80000000, 0x80000000, false},
      {"MULD", true, 0, 0x80000000, 0, true},
      {"MULD", true, 46341, 46341, 0x80001219, false},
      {"DIVD", true, 5, 0, 5, false},
      {"DIVD", true, 0x80000000, 0xFFFFFFFF, 0x80000000, false},  // the quotient does not fit
      {"MODD", true, static_cast<uint32_t>(-7), 3, 0xFFFFFFFF, true},
      {"MODD", true, 0x80000000, 0xFFFFFFFF, 0, true},  // an exact remainder: no fault
      {"ADDU #32", false, 65535, 1, 0, false},
      {"ADDU #160", true, 0xFFFFFFFF, 1, 0, false},
      {"SUBU #32", false, 1, 2, 0xFFFF, false},
      {"SUBU #160", true, 1, 2, 0xFFFFFFFF, false},
      {"MULU16", false, 256, 256, 0, false},
      {"MULU32", true, 0x10000, 0x10000, 0, false},
      {"DIVU32", true, 9, 0, 9, false},
  };
  // Case k: operands at R2400 + 4k, result at R2500 + 2k, flag R2600 + k / 16.
  std::string program;
  int n = 0;
  for (const Case& c : cases) {
    std::string a = "R" + std::to_string(2400 + 4 * n), b = "R" + std::to_string(2402 + 4 * n);
    std::string load = c.wide ? "LDD " : "LDW ", store = c.wide ? "STD " : "STW ";
    program += "LD R0.0; " + load + a + "; " + load + b + "; " + c.op + "; " + store + "R" +
               std::to_string(2500 + 2 * n) + "; OUT R" + std::to_string(2600 + n / 16) + "." +
               std::to_string(n % 16) + "\n";
    ++n;
  }
  // The alarm instruction takes its nine words as they stand (an escape
  // value among them) and leaves the rung as it found it.
  program += "LD R0.0; OP 528; TOK 1776; TOK 1; TOK 2; TOK 3; TOK 4; TOK 5; TOK 6; TOK 7; TOK 8; OUT R2610.0\n";
  program += "LD R0.0; NOT; OP 528; TOK 1777; TOK 1; TOK 2; TOK 3; TOK 4; TOK 5; TOK 6; TOK 7; TOK 8; OUT R2610.1\n";
  program += "END";
  for (bool mode16 : {true, false}) {
    SCOPED_TRACE(mode16 ? "16-bit tokens" : "32-bit tokens");
    ASSERT_NO_FATAL_FAILURE(load(program, mode16));
    for (int k = 0; k < n; ++k) {
      write32(2400 + 4 * k, cases[k].a);
      write32(2402 + 4 * k, cases[k].b);
      write32(2500 + 2 * k, 0xDEADBEEF);
    }
    for (uint32_t w = 2600; w <= 2610; ++w) write(w, 0xFFFF);
    write(2610, 0xFFFE);
    write(0, 1);
    ASSERT_EQ(host_->setMode(2), ACK);
    panel_->advanceClock(10 * kMs);
    auto r = settled();
    for (int k = 0; k < n; ++k) {
      const Case& c = cases[k];
      uint32_t got = c.wide ? dword(r, 2500 + 2 * k) : r[2500 + 2 * k];
      EXPECT_EQ(got, c.result) << c.op << " " << c.a << " " << c.b;
      EXPECT_EQ((r[2600 + k / 16] >> (k % 16) & 1) != 0, c.flag) << c.op << " " << c.a << " " << c.b;
    }
    EXPECT_EQ(r[2610] & 3, 1);
    EXPECT_EQ(r[127 + 4] & 0x100, 0);
    write(0, 0);
  }
}

}  // namespace
