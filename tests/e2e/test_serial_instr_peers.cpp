// The ladder's serial communication and modem instructions of the real
// `panel` process against peers on logical port 1 (/dev/ttySP3) that do not
// behave, or a program that does the unexpected.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "serial_panel.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;

class SerialInstrPeersE2E : public SerialPanelE2E {
 protected:
  // With the manual clock, time moves (after the start-up) only by advance().
  void start(bool manualClock = false) {
    // The start-up runs on a moving clock; then the clock holds.
    ASSERT_NO_FATAL_FAILURE(SerialPanelE2E::start(manualClock, true));
    ASSERT_NO_FATAL_FAILURE(openLine());
  }
  // Downloads a ladder program (16-bit tokens) and starts it with the
  // enables in R0.
  void run(const std::string& program, uint16_t enables) {
    ASSERT_NO_FATAL_FAILURE(downloadLadder(program));
    write(0, enables);
    ASSERT_EQ(host_->setMode(2), ACK);
  }

  void advance(uint64_t ms) { panel_->advanceClock(ms * 1000000); }
  // The modem's side: the next line the controller sent, up to its CR
  // (empty when none came).
  std::string modemLine() {
    std::string got;
    for (int b; (b = line_->receive(30000)) >= 0 && b != '\r';) got.push_back(static_cast<char>(b));
    return got;
  }
  // The next n bytes the controller sent.
  std::string modemBytes(size_t n) {
    std::string got;
    for (int b; got.size() < n && (b = line_->receive(30000)) >= 0;) got.push_back(static_cast<char>(b));
    return got;
  }
  // The first byte the controller sends next, the clock moved on 100 ms at a
  // time (at most clockMs in all) while none comes: the pass that stamps a
  // step's start may come after the test's last move of the clock, so a step
  // is due a little later than the clock the test counted. -1 when none came.
  int firstByteAdvancing(uint64_t clockMs) {
    int b = line_->receive(200);
    for (uint64_t moved = 0; b < 0 && moved < clockMs; moved += 100) {
      advance(100);
      b = line_->receive(200);
    }
    return b >= 0 ? b : line_->receive(30000);
  }
  // Switches the instruction on and takes its escape and set-up line.
  void startSetUp() {
    write(0, 0x0003);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(3000) == 0xFFFE; })) << read(3000);
    EXPECT_EQ(escapeAdvancing(2400), "+++");
    EXPECT_EQ(modemLineAdvancing(3200), "ATE0S0=0Q0V0X0&C1&D2");
  }
  // The escape the controller sends next, the clock moved as it asks.
  std::string escapeAdvancing(uint64_t clockMs) {
    int b = firstByteAdvancing(clockMs);
    if (b < 0) return "";
    return static_cast<char>(b) + modemBytes(2);
  }
  // The next line the controller sends, the clock moved as it asks.
  std::string modemLineAdvancing(uint64_t clockMs) {
    int b = firstByteAdvancing(clockMs);
    if (b < 0 || b == '\r') return "";
    return static_cast<char>(b) + modemLine();
  }
  void answer(const std::string& text) { ASSERT_TRUE(line_->send(std::vector<uint8_t>(text.begin(), text.end()))); }
};

// The answer function of a modem instruction switched off and on again while
// it still hangs up: the hang-up ends, and the new enable starts the function
// again (escape, set-up, command) instead of leaving it hung up.
TEST_F(SerialInstrPeersE2E, ModemFunctionEnabledAgainDuringItsHangUpStartsAfresh) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  // R0.1 answers calls on port 1 after 3 rings (status R3000); R11.3 shows
  // that a scan has seen R0.1.
  ASSERT_NO_FATAL_FAILURE(run("LD R0.0; OP 132; TOK 1 5 3 0x0200; OUT R11.0\n"
                              "LD R0.1; OP 136; TOK 1 2; REF R3000; TOK 3; OUT R11.1\n"
                              "LD R0.1; OUT R11.3; END",
                              0x0003));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(3000) == 0xFFFE; })) << read(3000);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(escapeAdvancing(2400), "+++");
    EXPECT_EQ(modemLineAdvancing(3200), "ATE0S0=0Q0V0X0&C1&D2");
    answer("0\r");
    EXPECT_EQ(modemLine(), "ATS0=003");
    answer("0\r");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(3000) == 0; })) << read(3000);
    if (round == 1) break;
    // Off (the hang-up starts) and on again before it has ended.
    write(0, 0x0001);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 8) == 0; }));
    write(0, 0x0003);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 8) != 0; }));
    EXPECT_EQ(read(3000), 0);
    advance(300);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(3000) == 0xFFFE; })) << read(3000);
  }
}

// An AT command against modems that answer each step differently: the
// status word shows the numeric result, an echo of the command is no answer,
// anything else ends the command with ERROR, and silence ends it with the
// time-out of its step (10 s for the set-up, 120 s for the command).
TEST_F(SerialInstrPeersE2E, ModemCommandReportsEachKindOfAnswer) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  // R0.1 sends "ATI4" on port 1 (status R3000); R11.3 shows that a scan has
  // seen R0.1.
  ASSERT_NO_FATAL_FAILURE(run("LD R0.0; OP 132; TOK 1 5 3 0x0200; OUT R11.0\n"
                              "LD R0.1; OP 136; TOK 1 0; REF R3000; TOK 2 0x3449; OUT R11.1\n"
                              "LD R0.1; OUT R11.3; END",
                              0x0001));
  struct Case {
    const char* name;
    const char* setupAnswer;  // null: silence
    bool setupOk;             // the command follows
    const char* answer;       // null: silence
    uint16_t status;
  };
  const Case cases[] = {
      {"OK", "0\r", true, "0\r", 0},
      {"echo then OK", "ATE0S0=0Q0V0X0&C1&D2\r0\r", true, "ATI4\r\n0\r", 0},
      {"NO CARRIER", "0\r", true, "3\r", 3},
      {"ERROR", "0\r", true, "4\r", 4},
      {"RING is no OK", "0\r", true, "2\r", 4},
      {"text", "0\r", true, "BUSY\r", 4},
      {"set-up refused", "4\r", false, nullptr, 4},
      {"set-up garbage", "x?\r", false, nullptr, 4},
      {"silent set-up", nullptr, false, nullptr, 0xFFFD},
      {"silent command", "0\r", true, nullptr, 0xFFFD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startSetUp());
    // A silent step's time-out runs from the pass that sent its line: a
    // round trip of the programming port first, so that the clock moves only
    // after that pass has started the step's timer.
    if (!c.setupAnswer) {
      read(11);
      advance(10100);
    } else {
      answer(c.setupAnswer);
    }
    if (c.setupOk) {
      EXPECT_EQ(modemLine(), "ATI4");
      if (c.answer) {
        answer(c.answer);
      } else {
        read(11);
        advance(120100);
      }
    }
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(3000) == c.status; })) << read(3000);
    EXPECT_EQ(read(11) & 2, c.status == 0 ? 2 : 0);
    write(0, 0x0001);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(3000) == 0xFFFF; })) << read(3000);
  }
}

// A modem that keeps echoing what it is sent: the echo of a command with a
// "+" in it (an extended command, an international number) is the command's
// echo and no answer, and the result that follows it is the command's.
TEST_F(SerialInstrPeersE2E, EchoOfACommandWithAPlusIsNoAnswer) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  // R0.1 sends "AT+CSQ" on port 1 (status R3000).
  ASSERT_NO_FATAL_FAILURE(run("LD R0.0; OP 132; TOK 1 5 3 0x0200; OUT R11.0\n"
                              "LD R0.1; OP 136; TOK 1 0; REF R3000; TOK 4 0x432B 0x5153; OUT R11.1\n"
                              "LD R0.1; OUT R11.3; END",
                              0x0001));
  struct Case {
    const char* name;
    const char* answer;
    uint16_t status;
  };
  const Case cases[] = {{"echo then OK", "AT+CSQ\r\n0\r", 0}, {"echo then ERROR", "AT+CSQ\r\n4\r", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startSetUp());
    answer("ATE0S0=0Q0V0X0&C1&D2\r\n0\r");
    EXPECT_EQ(modemLine(), "AT+CSQ");
    answer(c.answer);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(3000) == c.status; })) << read(3000);
    EXPECT_EQ(read(11) & 2, c.status == 0 ? 2 : 0);
    write(0, 0x0001);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(3000) == 0xFFFF; })) << read(3000);
  }
}

// A dial whose number is a register text in a window of the register file:
// the text is read up to its zero, also in the last bytes the window reaches
// (fewer than the 36 characters a number may have).
TEST_F(SerialInstrPeersE2E, ModemDialsARegisterNumberAtTheEndOfAWindow) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  // Five words before the end of the third window: "5551234" and its zero.
  const uint32_t bit = 0x10030FC0u;
  const uint8_t text[8] = {'5', '5', '5', '1', '2', '3', '4', 0};
  ASSERT_EQ(host_->writeRegister(bit, 64, std::vector<uint8_t>(text, text + 8)), ACK);
  char program[512];
  std::snprintf(program, sizeof program,
                "LD R0.0; OP 132; TOK 1 5 3 0x0200; OUT R11.0\n"
                "LD R0.1; OP 136; TOK 1 1; REF R3000; TOK 0; TOK %u; TOK %u; OUT R11.1; END",
                bit & 0xFFFFu, bit >> 16);
  ASSERT_NO_FATAL_FAILURE(run(program, 0x0003));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(3000) == 0xFFFE; })) << read(3000);
  EXPECT_EQ(escapeAdvancing(2400), "+++");
  EXPECT_EQ(modemLineAdvancing(3200), "ATE0S0=0Q0V0X0&C1&D2");
  answer("0\r");
  EXPECT_EQ(modemLine(), "ATDT5551234");
  answer("3\r");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(3000) == 3; })) << read(3000);
}

}  // namespace
