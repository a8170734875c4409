// On-line changes of a running ladder program and bad programs, in the real
// `panel` process on the manual clock: the tool replaces the program while
// timers time, counters hold their inputs and transition coils have fired,
// replaces it with one that stops its scan, and downloads programs with a bad
// token at different places; counters and timers across a stop and a run and
// across power-downs. The clock stands still between the
// test's steps, so every time value read back is exact.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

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
constexpr uint32_t kSr = 127;              // system register n is word 127 + n
constexpr uint32_t kControl = 54272;       // the on-line programming control word
constexpr uint32_t kControlAt = 0x10030000;  // its bit address, in the third window
constexpr uint16_t kLadderError = 0x0100;

class LadderChangeE2E : public LadderClockPanel {
 protected:
  // Stops the process as a power cut does (no save) and starts it again.
  void powerCut() {
    stopTool();
    panel_.reset();
    ASSERT_NO_FATAL_FAILURE(start());
  }
  // The power-fail signal: the registers are saved, then it starts again.
  void powerDown() {
    stopTool();
    ASSERT_EQ(kill(panel_->pid(), 44), 0);
    ASSERT_EQ(panel_->waitExit(kHungSeconds), 0) << panel_->output();
    ASSERT_NO_FATAL_FAILURE(start());
  }
  std::vector<uint8_t> body(const std::string& source, bool mode16 = true) {
    const LadderImage img = Ladder(source, mode16);
    return tables::LadderBody(img.tokens, img.features());
  }
  void download(const std::string& source, bool mode16 = true) {
    tables::App app;
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{0, body(source, mode16)}, {5, app.io}, {6, app.net}}));
  }
  // On-line change: on-line mode, the new program as the on-line table, then
  // "replace" in the control word; waits for the control word's answer.
  uint16_t online(const std::string& source, bool mode16 = true) {
    EXPECT_EQ(host_->setMode(3), ACK);
    DownloadTables(*host_, {{26, body(source, mode16)}});
    EXPECT_EQ(host_->writeRegister(kControlAt, 16, {0x03, 0}), ACK);
    std::vector<uint16_t> r;
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      r = panel_->registers();
      return !r.empty() && (r[kControl] == 0x05 || r[kControl] == 0x100);
    })) << std::hex << (r.empty() ? -1 : r[kControl]);
    return r.empty() ? 0 : r[kControl];
  }
  void write(uint32_t word, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(1024 + 16 * word, 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}), ACK);
  }
  bool until(uint32_t word, uint16_t value) {
    return PanelProcess::waitFor([&] {
      std::vector<uint16_t> r = panel_->registers();
      return !r.empty() && r[word] == value;
    });
  }
};

// Inputs R0.0-R0.5: an on-delay (100 ms, preset 50), an up counter (count
// R0.1, reset R0.2), a positive transition coil, a retentive timer (reset
// R0.4) and an off-delay. The changed program puts a rung in front, so
// every operand of the old rungs lies at another word of the program.
constexpr const char* kRungs =
    "LD R0.0; TON 100ms R2100 #50; OUT R10.0\n"
    "LD R0.1; CTU R0.2 R2110 #3; OUT R10.1\n"
    "LD R0.3; PULSE R10.2\n"
    "LD R0.3; TMR 100ms R0.4 R2106 #50; OUT R10.3\n"
    "LD R0.5; TOF 100ms R2120 #20; OUT R10.4\n"
    "END";

TEST_F(LadderChangeE2E, OnlineChangeKeepsTimersCountersAndTransitions) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download(kRungs));
  write(0, 0x2B);  // timers and counter on, transition rung on, off-delay input on
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    std::vector<uint16_t> x = panel_->registers();
    return !x.empty() && (x[2101] & 0x4000) != 0;
  }));
  std::vector<uint16_t> r = pass();
  for (int k = 0; k < 2; ++k) r = step(500 * kMs);
  ASSERT_EQ(r[2100], 10);
  ASSERT_EQ(r[2106], 10);
  ASSERT_EQ(r[2110], 1);
  ASSERT_EQ(r[10] & 0x1F, 0x10) << "only the off-delay's output is on";

  ASSERT_EQ(online(std::string("LD R0.6; OUT R10.6\n") + kRungs), 0x05);
  write(0, 0x6B);
  ASSERT_TRUE(until(10, 0x50)) << "the changed program runs";
  r = pass();
  EXPECT_EQ(r[2100], 10) << "the on-delay restarted";
  EXPECT_EQ(r[2106], 10);
  EXPECT_EQ(r[2110], 1) << "the held count input counted again";
  EXPECT_EQ(r[2120], 0);
  r = step(1000 * kMs);
  EXPECT_EQ(r[2100], 20);
  EXPECT_EQ(r[2106], 20);
  // The off-delay's input falls: it times from there, its output on.
  write(0, 0x4B);
  r = step(1000 * kMs);
  EXPECT_EQ(r[2120], 10);
  EXPECT_EQ(r[10], 0x50);
  r = step(1000 * kMs);
  EXPECT_EQ(r[2120], 20);
  EXPECT_EQ(r[10], 0x40);

  // Leaving on-line mode keeps the change: it is the program after a power cut.
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(until(kControl, 0));
  ASSERT_NO_FATAL_FAILURE(powerCut());
  write(0, 0x40);
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    std::vector<uint16_t> x = panel_->registers();
    return !x.empty() && (x[10] & 0x40) != 0;
  })) << "the stored program is the changed one";
}

// A change whose program stops its scan gives the stored program (the one
// that ran before it) back, keeps the mode and its timer's time and reports
// 256 in the control word, not a ladder error.
TEST_F(LadderChangeE2E, AFailedOnlineChangeGivesBackTheProgramThatRan) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download("MOVI R2200 #1; LD R0.0; TON 100ms R2100 #50; OUT R10.0\nEND"));
  write(0, 1);
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(until(2200, 1));
  std::vector<uint16_t> r = step(1000 * kMs);
  ASSERT_EQ(r[2100], 10);

  ASSERT_EQ(online("MOVI R2200 #2; LD R0.0; TON 100ms R2100 #50; OUT R10.0\nEND"), 0x05);
  ASSERT_TRUE(until(2200, 2));
  r = step(1000 * kMs);
  ASSERT_EQ(r[2100], 20);
  ASSERT_EQ(host_->setMode(2), ACK);  // leaving on-line mode stores it
  ASSERT_TRUE(until(kControl, 0));

  // A bad opcode behind the rungs: the scan stops there.
  ASSERT_EQ(online("MOVI R2200 #3; LD R0.0; TON 100ms R2100 #50; OUT R10.0\nOP 10\nEND"), 0x100);
  write(2200, 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    std::vector<uint16_t> x = panel_->registers();
    return !x.empty() && x[2200] != 0;
  }));
  r = pass();
  EXPECT_EQ(r[2200], 2) << "the program before the change runs again";
  EXPECT_EQ(r[kSr + 5], 2);
  EXPECT_EQ(r[kSr + 4] & kLadderError, 0);
  EXPECT_EQ(r[kControl], 0x100);
  r = step(1000 * kMs);
  EXPECT_EQ(r[2100], 30) << "the timer times on";

  // It is the stored one: after leaving on-line mode and a power cut it runs.
  ASSERT_EQ(host_->setMode(2), ACK);
  r = pass();
  ASSERT_NO_FATAL_FAILURE(powerCut());
  write(2200, 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    std::vector<uint16_t> x = panel_->registers();
    return !x.empty() && x[2200] != 0;
  }));
  EXPECT_EQ(pass()[2200], 2) << "the program after the power cut";
}

// A change may carry the other operand mode (a 32-bit program over a 16-bit
// one, and back): it runs in its own mode from its first scan, writes what
// its rungs say and nothing else, and the program taken back after a change
// that stops its scan runs in its own mode again.
TEST_F(LadderChangeE2E, AChangeRunsInItsOwnOperandMode) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download("MOVI R2200 #1; MOVI R2201 #11\nEND"));
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(until(2200, 1));

  ASSERT_EQ(online("MOVI R2200 #2; MOVI R2201 #22\nEND", false), 0x05);
  ASSERT_TRUE(until(2201, 22));
  std::vector<uint16_t> r = pass();
  EXPECT_EQ(r[2200], 2);
  EXPECT_EQ(r[kSr + 5], 2);
  EXPECT_EQ(r[kSr + 4] & kLadderError, 0);

  ASSERT_EQ(online("MOVI R2200 #3; MOVI R2201 #33\nEND"), 0x05);
  ASSERT_TRUE(until(2201, 33));
  EXPECT_EQ(pass()[2200], 3);

  // Stored, then a 32-bit change that stops its scan: the stored 16-bit
  // program comes back and runs as one.
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(until(kControl, 0));
  ASSERT_EQ(online("MOVI R2200 #4\nOP 10\nEND", false), 0x100);
  write(2201, 0);
  ASSERT_TRUE(until(2201, 33)) << "the stored program runs again";
  r = pass();
  EXPECT_EQ(r[2200], 3);
  EXPECT_EQ(r[kSr + 5], 2);
  EXPECT_EQ(r[kSr + 4] & kLadderError, 0);
}

// Bad programs stop the scan on the word after the bad token, store that
// word in system registers 53-54, report the ladder error and drop to idle; the
// rungs before the token ran once and nothing after it ran. A new download
// clears the error and runs.
TEST_F(LadderChangeE2E, BadTokensStopTheScanWhereverTheyStand) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string count = "LDW R2930; LDI #1; ADD; STW R2930\n";
  const std::string after = "\nLD R2900.0; NOT; SETC R2931.0\n";
  struct Case {
    std::string code;  // after the counting rung
    const char* bad;   // the statement of the bad opcode
    uint16_t mark;     // R2932 once the scan stopped
  };
  const Case cases[] = {
      {"OP 10" + after + "END", "OP 10", 0},
      {"LD R2900.0; OP 0" + after + "END", "OP 0", 0},
      {"LD R2900.0; NOT; OP 576" + after + "END", "OP 576", 0},
      {"TOK 1023" + after + "END", "TOK 1023", 0},
      {"OP 37" + after + "END", "OP 37", 0},
      {"OP 545" + after + "END", "OP 545", 0},
      {"OP 527" + after + "END", "OP 527", 0},
      {"OP 401" + after + "END", "OP 401", 0},
      {"OP 232" + after + "END", "OP 232", 0},
      // In a subroutine that the scan calls, and behind a jump's target.
      {"LD R2900.0; NOT; CALL sub" + after + "END\nsub: OP 189\nRET", "OP 189", 0},
      {"LD R2900.0; NOT; JMP on\nOP 9\non: OP 510" + after + "END", "OP 510", 0},
      // A skipped bad token is never reached.
      {"LD R2900.0; NOT; JMP off\nOP 10\noff: MOVI R2932 #7\nOP 1023" + after + "END", "OP 1023", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const LadderImage img = Ladder(count + c.code, true);
    int position = -1;
    const std::string bad = c.bad;
    for (const LadderStatement& s : img.statements)
      if (s.words && s.text.size() >= bad.size() && s.text.compare(s.text.size() - bad.size(), bad.size(), bad) == 0)
        position = s.first + 1;
    ASSERT_GE(position, 0);
    ASSERT_NO_FATAL_FAILURE(download(count + c.code));
    write(2930, 0);
    write(2931, 0);
    write(2932, 0);
    std::vector<uint16_t> r = pass();
    ASSERT_EQ(r[kSr + 4] & kLadderError, 0) << "the download clears the error";
    ASSERT_EQ(host_->setMode(2), ACK);
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      r = panel_->registers();
      return !r.empty() && (r[kSr + 4] & kLadderError) && r[kSr + 5] == 0;
    })) << panel_->output();
    EXPECT_EQ(r[kSr + 53] | r[kSr + 54] << 16, position);
    EXPECT_EQ(r[2930], 1) << "one scan, then idle";
    EXPECT_EQ(r[2931], 0) << "the scan went on past the bad token";
    EXPECT_EQ(r[2932], c.mark);
    EXPECT_NE(host_->setMode(2), -1);
    r = pass();
    EXPECT_EQ(r[kSr + 5], 0) << "run refused while the error stands";
  }
}

// Counters whose count inputs stay on over a stop and a run and over a
// power-down count no edge there; a count input that changed while the
// controller was stopped is taken as it stands at the next run. A 32-bit
// on-delay timer keeps its time over the stop and counts none of it.
TEST_F(LadderChangeE2E, CountersAndTimersAcrossStopRunAndPowerDowns) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download(
      "LD R0.0; CTU R0.1 R2110 #5; OUT R10.0\n"
      "LD R0.2; CTD R0.3 R2112 #3; OUT R10.1\n"
      "LD R0.4; CTR32 1 R0.5 R2114 #100000; OUT R10.2\n"
      "LD R0.6; TIMER 453 R2120 #3; OUT R10.3\n"
      "END"));
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(until(kSr + 5, 2));
  // The down counter loaded with its preset, then one edge on each counter.
  write(0, 0x08);
  pass();
  write(0, 0x00);
  pass();
  write(0, 0x15);
  std::vector<uint16_t> r = pass();
  ASSERT_EQ(r[2110], 1);
  ASSERT_EQ(r[2112], 2);
  ASSERT_EQ(r[2114] | r[2115] << 16, 1);
  write(0, 0x55);  // the timer's input on, the count inputs held
  r = pass();
  for (int k = 0; k < 4; ++k) r = step(500 * kMs);  // each step below the stamp's 1.6384 s
  ASSERT_EQ(r[2120] | r[2121] << 16, 2);

  ASSERT_EQ(host_->setMode(0), ACK);
  r = step(10000 * kMs);
  write(0, 0x41);  // the down counter's and the 32-bit counter's inputs fall while stopped
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(until(kSr + 5, 2));
  for (int k = 0; k < 3; ++k) r = pass();
  EXPECT_EQ(r[2110], 1) << "the held input counted again";
  EXPECT_EQ(r[2112], 2);
  EXPECT_EQ(r[2114] | r[2115] << 16, 1);
  EXPECT_EQ(r[2120] | r[2121] << 16, 2) << "time counted while stopped";
  EXPECT_EQ(r[10] & 0x0F, 0);
  write(0, 0x55);  // risen again: an edge each
  r = pass();
  r = step(1000 * kMs);
  EXPECT_EQ(r[2112], 1);
  EXPECT_EQ(r[2114] | r[2115] << 16, 2);
  EXPECT_EQ(r[2120] | r[2121] << 16, 3);
  EXPECT_EQ(r[10] & 0x0F, 0x08);

  // The power-fail signal with every input held: nothing counts at the start.
  ASSERT_NO_FATAL_FAILURE(powerDown());
  ASSERT_TRUE(until(kSr + 5, 2));
  for (int k = 0; k < 3; ++k) r = pass();
  EXPECT_EQ(r[0], 0x55);
  EXPECT_EQ(r[2110], 1);
  EXPECT_EQ(r[2112], 1);
  EXPECT_EQ(r[2114] | r[2115] << 16, 2);
  EXPECT_EQ(r[2120] | r[2121] << 16, 3);
  EXPECT_EQ(r[10] & 0x0F, 0x08);
  // The down counter reaches 0: done.
  write(0, 0x51);
  pass();
  write(0, 0x55);
  r = pass();
  EXPECT_EQ(r[2112], 0);
  EXPECT_EQ(r[10] & 0x0F, 0x0A);
}

// A timer that the first scan of a run does not reach (its subroutine not
// called yet) counts no time from before that run when it runs again: the
// time the controller stood stopped is not the timer's.
TEST_F(LadderChangeE2E, ATimerSkippedOnTheFirstScanCountsNoTimeFromBeforeTheRun) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download(
      "LD R1.1; CALL sub\n"
      "END\n"
      "sub: LD R0.0; TMR 100ms R0.1 R2130 #500; OUT R10.0\n"
      "LD R0.0; TON 100ms R2132 #500; OUT R10.1\n"
      "LD R0.0; TIMER 501 R2134 #500; OUT R10.2\n"
      "LD R0.0; TRUE; RET"));
  write(0, 0x01);
  write(1, 0x02);
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    std::vector<uint16_t> x = panel_->registers();
    return !x.empty() && (x[2131] & 0x4000) != 0;
  }));
  std::vector<uint16_t> r = pass();
  for (int k = 0; k < 2; ++k) r = step(500 * kMs);
  ASSERT_EQ(r[2130], 10);
  ASSERT_EQ(r[2132], 10);
  ASSERT_EQ(r[2134], 10);

  // Stopped for a second; the next run starts without calling the timers.
  ASSERT_EQ(host_->setMode(0), ACK);
  r = step(1000 * kMs);
  write(1, 0);
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(until(kSr + 5, 2));
  r = pass();
  write(1, 0x02);
  r = pass();
  EXPECT_EQ(r[2130], 10) << "the stop counted";
  EXPECT_EQ(r[2132], 10);
  EXPECT_EQ(r[2134], 10);
  r = step(500 * kMs);
  EXPECT_EQ(r[2130], 15);
  EXPECT_EQ(r[2132], 15);
  EXPECT_EQ(r[2134], 15);
  // Within a run a skipped timer still counts the time since it last ran.
  write(1, 0);
  r = pass();
  r = step(1000 * kMs);
  write(1, 0x02);
  r = pass();
  EXPECT_EQ(r[2130], 25);
  EXPECT_EQ(r[2132], 25);
  EXPECT_EQ(r[2134], 25);
}

}  // namespace
