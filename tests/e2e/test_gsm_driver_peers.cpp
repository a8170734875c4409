// The GSM/GPRS modem driver in the real `panel` process, stepped by a ladder
// program's modem instruction on the GSM board's port, against
// tools/modemsim playing a GSM modem that misbehaves. The clock is the manual
// one: the driver's command timers run on it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "modem_board.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/modem_tool.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sms_table.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
uint32_t Reg(uint32_t word, uint32_t bit = 0) { return 1024u + 16u * word + bit; }
constexpr uint32_t kStatus = 3000, kRungs = 3100, kSignal = 3200;
constexpr uint16_t kTimeout = 0xFFFD;  // the driver's time-out status in a 16-bit register

class GsmDriverE2E : public ModemBoardE2E {
 protected:
  // The GSM board in slot 1 with its modem on the board's port, the messaging
  // table's cellular section and a program whose rungs open the port for a
  // modem (R3100.0) and dial 5551234 through the modem instruction (R3100.1);
  // R3101.3 shows that a scan has run the dial rung with R3100.1 set.
  // Without a table: the Hayes modem board and its modem instead.
  void start(const smstable::Table* table) {
    ASSERT_NO_FATAL_FAILURE(startBoard(table ? 0xBF0F : 0x700F));
    modem_ = std::make_unique<ModemTool>(root_, table ? "gsm" : "hayes");
    LadderImage ladder = Ladder(
        "LD R3100.0; OP 132; TOK 2 5 3 0x2200; OUT R3101.0;"
        "LD R3100.1; OP 136; TOK 2 1; REF R3000; TOK 0 7; TOK 0x3535 0x3135 0x3332 0x0034; OUT R3101.1;"
        "LD R3100.1; OUT R3101.3;"
        "END");
    std::vector<uint8_t> sms = table ? smstable::Build(*table) : std::vector<uint8_t>{};
    ASSERT_EQ(host_->commLock(1), ACK);
    {
      DownloadClock held(*clock_);
      if (table) {
        ASSERT_EQ(host_->download(21, sms), ACK) << host_->lastError();
      }
      ASSERT_EQ(host_->download(0, tables::LadderBody(ladder.tokens, ladder.features() | (table ? 0x02u : 0u))), ACK);
    }
    ASSERT_EQ(host_->commLock(0), ACK);
    ASSERT_EQ(host_->setMode(2), ACK);
    ASSERT_EQ(host_->writeRegister(Reg(kRungs), 16, {0x01, 0}), ACK);
    ASSERT_TRUE(waitReg(kRungs + 1, [](uint16_t v) { return (v & 1) != 0; }, 30));
    ASSERT_EQ(host_->writeRegister(Reg(kRungs), 16, {0x03, 0}), ACK);
  }
  uint16_t reg(uint32_t word) {
    std::vector<uint16_t> r = panel_->registers();
    return word < r.size() ? r[word] : 0xDEAD;
  }
  bool waitReg(uint32_t word, const std::function<bool(uint16_t)>& pred, double seconds = 60) {
    return PanelProcess::waitFor([&] { return pred(reg(word)); }, seconds);
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::ifstream f(root_.host("/sim/modem/log"));
    std::string l;
    while (std::getline(f, l)) out.push_back(l);
    return out;
  }
  bool logged(const std::string& line) const {
    auto l = log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  std::string logText() const {
    std::string s;
    for (const std::string& l : log()) s += l + "\n";
    return s;
  }
};


// A reply line longer than the driver's line buffer is dropped whole: its
// tail is not read as a line of its own, so an "OK" at the end of a line of
// garbage does not pass for the command's result. The command meets its
// time-out, which the instruction reports, instead of the set-up going on
// to dial; a new set-up starts from the top ("+++").
TEST_F(GsmDriverE2E, OverlongReplyLineIsDroppedWhole) {
  root_.writeText("/sim/modem/answers", "AT+CBST\t" + std::string(360, 'X') + " OK\n");
  const smstable::Table t;
  ASSERT_NO_FATAL_FAILURE(start(&t));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(kStatus) == kTimeout || logged("ATDT5551234"); }, 120))
      << logText() << panel_->output();
  auto l = log();
  auto cbst = std::find(l.begin(), l.end(), "AT+CBST=7,0,1");
  ASSERT_NE(cbst, l.end()) << logText();
  if (cbst + 1 != l.end()) {
    EXPECT_EQ(cbst[1], "+++") << logText();
  }
}

// The same for the modem instruction's own reading of a Hayes modem: a line
// of garbage longer than its reply buffer whose tail is a numeric result is
// no answer to the set-up command; the blank line that follows is, and it
// fails the set-up instead of the instruction dialling.
TEST_F(GsmDriverE2E, OverlongHayesReplyLineIsDroppedWhole) {
  root_.writeText("/sim/modem/answers", "ATE0S0\t~" + std::string(256, 'X') + "0| \n");
  ASSERT_NO_FATAL_FAILURE(start(nullptr));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return reg(kStatus) == 4 || logged("ATDT5551234"); }, 120))
      << logText() << panel_->output();
  EXPECT_FALSE(logged("ATDT5551234")) << logText();
}

// A signal-quality query that finds no answer fails the set-up with its
// time-out; the next set-up reads the modem's answers as what they are: the
// "OK" to its first command is not taken for the signal quality, so the
// set-up goes on and the signal is read on the second try. The failure
// counts twice (the unanswered command, and the modem instruction's failed
// function), so the hang-up's answer asks for a modem restart: the next
// set-up starts with it, once.
TEST_F(GsmDriverE2E, UnansweredSignalQueryLeavesNothingToTheNextSetup) {
  constexpr uint16_t kIdle = 0xFFFF;  // the instruction's status once its function has stopped
  root_.writeText("/sim/modem/answers", "AT+CSQ\t-\n");
  smstable::Table t;
  t.gsme.signalReg = Reg(kSignal);
  ASSERT_NO_FATAL_FAILURE(start(&t));
  ASSERT_EQ(host_->writeRegister(Reg(kSignal), 16, {0x34, 0x12}), ACK);
  ASSERT_TRUE(waitReg(kStatus, [](uint16_t v) { return v == kTimeout; }, 120)) << logText() << panel_->output();
  // The dial rung falls and the hang-up runs to its end (the instruction's
  // status idle) before the rung rises again: a new set-up. The hang-up's
  // "OK" is no signal quality.
  ASSERT_EQ(host_->writeRegister(Reg(kRungs), 16, {0x01, 0}), ACK);
  ASSERT_TRUE(waitReg(kStatus, [](uint16_t v) { return v == kIdle; }, 60)) << logText() << std::hex << reg(kStatus);
  ASSERT_TRUE(logged("ATHS0=0")) << logText();
  EXPECT_EQ(reg(kSignal), 0x1234);
  ASSERT_EQ(host_->writeRegister(Reg(kRungs), 16, {0x03, 0}), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    auto l = log();
    return std::count(l.begin(), l.end(), "AT+CSQ") >= 2;
  }, 120)) << logText() << panel_->output();
  auto l = log();
  auto first = std::find(l.begin(), l.end(), "AT+CSQ");
  EXPECT_EQ(std::count(first, l.end(), "AT$RESET"), 1) << logText();
  EXPECT_EQ(std::count(first, l.end(), "AT+IPR=115200"), 1) << logText();
  EXPECT_TRUE(waitReg(kSignal, [](uint16_t v) { return v == 0x0F63; }, 30)) << std::hex << reg(kSignal);
}

// A dial rung that falls and rises again while its GSM call is still being
// hung up (the clock held within the line's drop): the hang-up runs to its
// end ("ATHS0=0", the call gone) and the function then sets the modem up and
// dials afresh, instead of the set-up taking the modem over with the old
// call still up, the line dropped and the function busy for good.
TEST_F(GsmDriverE2E, DialEnabledAgainDuringItsHangUpHangsUpThenDialsAfresh) {
  const int listener = sockwait::ListenLoopback(0, 4, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_GE(listener, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeListener{listener};
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  root_.writeText("/sim/modem/numbers", "5551234 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\n");
  const smstable::Table t;
  ASSERT_NO_FATAL_FAILURE(start(&t));
  int call = -1;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (call = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }, 120))
      << logText() << panel_->output();
  Closer closeCall{call};
  ASSERT_TRUE(waitReg(kStatus, [](uint16_t v) { return v == 1; }, 60)) << std::hex << reg(kStatus);

  clock_->setRate(0);
  ASSERT_EQ(host_->writeRegister(Reg(kRungs), 16, {0x01, 0}), ACK);
  ASSERT_TRUE(waitReg(kRungs + 1, [](uint16_t v) { return (v & 0x0A) == 0; }, 30)) << std::hex << reg(kRungs + 1);
  ASSERT_EQ(host_->writeRegister(Reg(kRungs), 16, {0x03, 0}), ACK);
  ASSERT_TRUE(waitReg(kRungs + 1, [](uint16_t v) { return (v & 0x08) != 0; }, 30)) << std::hex << reg(kRungs + 1);
  clock_->setRate(5);

  // The old call ends: its far end sees the connection close.
  char byte;
  struct timeval tv = {static_cast<time_t>(kHungSeconds), 0};
  ::setsockopt(call, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(call, &byte, 1, 0), 0) << logText();
  int again = -1;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (again = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }, 120))
      << logText() << panel_->output();
  Closer closeAgain{again};
  EXPECT_TRUE(waitReg(kStatus, [](uint16_t v) { return v == 1; }, 60)) << std::hex << reg(kStatus);
  auto l = log();
  auto hangUp = std::find(l.begin(), l.end(), "ATHS0=0");
  ASSERT_NE(hangUp, l.end()) << logText();
  EXPECT_EQ(std::count(hangUp, l.end(), "ATDT5551234"), 1) << logText();
}

// An operator list longer than the line buffer is searched in its part
// after the overflow: the operator named there is selected by its code.
TEST_F(GsmDriverE2E, OperatorNamedAtTheEndOfAnOverlongListIsSelected) {
  root_.writeText("/sim/modem/answers", "AT+COPS=?\t+COPS: (2,\"" + std::string(360, 'X') +
                                            "\",\"TIM\",\"22201\"),(1,\"vodafone IT\",\"voda IT\",\"22210\"),,(0-4),(0-2)|OK\n");
  smstable::Table t;
  t.gsme.flagsB = 0x04;
  t.gsme.operatorName = "vodafone IT";
  ASSERT_NO_FATAL_FAILURE(start(&t));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return logged("AT+CSQ"); }, 120)) << logText() << panel_->output();
  auto l = log();
  auto query = std::find(l.begin(), l.end(), "AT+COPS=?");
  ASSERT_NE(query, l.end()) << logText();
  ASSERT_NE(query + 1, l.end());
  EXPECT_EQ(query[1], "AT+COPS=1,2,\"22210\"") << logText();
}

// A numeric operator code is selected without a list query; one longer than
// the driver's operator buffer holds is cut to what fits with its closing
// double quote (a short one goes out whole).
struct OperatorCase {
  const char* name;
  const char* command;
};
class GsmNumericOperator : public GsmDriverE2E, public ::testing::WithParamInterface<OperatorCase> {};

TEST_P(GsmNumericOperator, IsSelectedWithinItsBuffer) {
  smstable::Table t;
  t.gsme.flagsB = 0x04;
  t.gsme.operatorName = GetParam().name;
  ASSERT_NO_FATAL_FAILURE(start(&t));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return logged("AT+CSQ"); }, 120)) << logText() << panel_->output();
  EXPECT_TRUE(logged(GetParam().command)) << logText();
  EXPECT_FALSE(logged("AT+COPS=?"));
}

INSTANTIATE_TEST_SUITE_P(Codes, GsmNumericOperator,
                         ::testing::Values(OperatorCase{"22201", "AT+COPS=1,2,\"22201\""},
                                           OperatorCase{"123456789012345678901",
                                                        "AT+COPS=1,2,\"123456789012345678\""}));

}  // namespace
