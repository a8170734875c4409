// GSM/GPRS modem driver: result lines, the set-up dialogue as the modem sees
// it, operator selection, suspend and hang-up, restart after failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "cell_fixture.h"

namespace {

// Checks the modem driver by calling its functions for port 2 one step at a time, so a reply or a
// time-out takes effect only at the next call. Some tests feed reply bytes into a bare line and
// inspect what was sent; others attach the modem model and compare the commands it logged. Both
// work on the global GSMGPRSInfo_St, which tests also write directly to enter the dialogue at a
// chosen step or mode. A settings table is installed before the dialogue runs.
constexpr uint32_t kSignalWord = 3000;

// The line has no modem model behind it (null), so nothing answers unless the test feeds it.
class GsmLines : public CellTest {
 protected:
  void SetUp() override {
    CellTest::SetUp();
    board(0xBF0F);
    line_ = std::make_unique<SimLine>(2, nullptr);
    smstable::Table t;
    t.gsme.signalReg = RegAddr(kSignalWord);
    table(t);
  }
};

TEST_F(GsmLines, ResultsOfLines) {
  struct Case {
    const char* bytes;
    uint16_t result;
  } cases[] = {
      {"\r\nOK\r\n", 0},          {"\r\nERROR OK\r\n", 0},   {"\r\nCONNECT 9600\r\n", 1},
      {"\r\nNO CARRIER\r\n", 3},  {"\r\nRING\r\n", 2},       {"\r\nLISTEN\r\n", 6},
      {"\r\nAT-Command Interpreter ready\r\n", 4},         {"\r\n+CREG: 1\r\n", GSM_RESULT_NONE},
  };
  for (const Case& c : cases) {
    // A failure counted in one case would otherwise carry over and change how later results are
    // handled.
    GSMGPRSInfo_St.failCount = 0;
    GSMTimer(-1);
    line_->feed(c.bytes);
    // "ERROR OK" yields 0, so OK wins when a line holds both words.
    EXPECT_EQ(GSMGetResult(2), c.result) << c.bytes;
    line_->rx.clear();
  }
  // A line longer than the buffer is dropped; the next one is read.
  line_->feed(std::string(400, 'A') + "\r");
  EXPECT_EQ(GSMGetResult(2), GSM_RESULT_NONE);
  line_->feed("\r\nOK\r\n");
  EXPECT_EQ(GSMGetResult(2), 0);
  // The running timer expired: a time-out.
  GSMTimer(100);
  // 2500 counts are 0.25 s, so this is 10 ms; the timer has expired once exactly its value has
  // passed.
  advanceCounts(100);
  EXPECT_EQ(GSMGetResult(2), GSM_RESULT_TIMEOUT);
}

TEST_F(GsmLines, SecondFailureAsksForARestart) {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  g.linkFlags |= GSM_LINK_BASIC;
  line_->feed("\r\nERROR\r\n");
  EXPECT_EQ(GSMGetResult(2), 4);
  EXPECT_FALSE(g.ctlFlags & GSM_CTL_RESTART);
  line_->feed("\r\nERROR\r\n");
  EXPECT_EQ(GSMGetResult(2), 4);
  EXPECT_TRUE(g.ctlFlags & GSM_CTL_RESTART);
  EXPECT_FALSE(g.linkFlags & GSM_LINK_BASIC);
  EXPECT_EQ(g.failCount, 2);
  line_->feed("\r\nOK\r\n");
  GSMGetResult(2);
  EXPECT_EQ(g.failCount, 3);  // from now on every result counts
}

TEST_F(GsmLines, SignalQualityAndAddressReplies) {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  // Jumps straight to the signal query: the first call sends it, the second reads the reply.
  g.initState = 8;  // "AT+CSQ"
  GSMModemInit(2);
  EXPECT_NE(line_->sent.find("AT+CSQ\r"), std::string::npos);
  line_->feed("\r\n+CSQ: 15,99\r\n\r\nOK\r\n");
  GSMModemInit(2);
  // The two values share one word: 15 is 0x0F in the high byte, 99 is 0x63 in the low byte.
  EXPECT_EQ(plc_reg[kSignalWord], 0x0F63);

  struct Case {
    const char* line;
    const char* netip;  // text after the reply
    bool allocated;
  } cases[] = {
      {"$NETIP: \"10.1.2.3\", \"192.168.0.1\", \"192.168.0.2\"", "192.168.0.1/53", true},
      {"$NETIP: \"0.0.0.0\", \"192.168.0.7\", \"192.168.0.2\"", "", false},
      {"$NETIP: \"9.1.2.3\", \"192.168.0.8\", \"192.168.0.2\"", "", false},
  };
  for (const Case& c : cases) {
    // Without this the text of the first case would remain and the empty results could not be told
    // apart.
    std::memset(g.netipText, 0, sizeof g.netipText);
    // The loop below would otherwise find the query of the previous case and stop too early.
    line_->sent.clear();
    g.modeFlags |= GSM_MODE_POWERED;
    g.initState = 23;  // "+++", then the address query
    ASSERT_TRUE(until([&] {
      GSMModemInit(2);
      return line_->sent.find("AT$NETIP?") != std::string::npos;
    }));
    line_->feed(std::string("\r\n") + c.line + "\r\n\r\nOK\r\n");
    GSMModemInit(2);
    EXPECT_STREQ(g.netipText, c.netip) << c.line;
    EXPECT_EQ(g.initState, 29);  // the first query decides: the sequence ends
  }
  // A reply too long for the text is cut at its room.
  g.initState = 24;
  GSMTimer(1);
  advanceCounts(2);
  GSMModemInit(2);
  line_->feed("\r\n$NETIP: \"10.0.0.1\", \"1111111111.2222222222.333333333\", \"1\"\r\n");
  GSMModemInit(2);
  // The address alone has 31 characters; the last byte of the array stays free for the terminating
  // zero.
  EXPECT_EQ(std::strlen(g.netipText), sizeof g.netipText - 1);
}

class GsmSetup : public CellTest {
 protected:
  void SetUp() override {
    CellTest::SetUp();
    board(0xBF0F);
    attach(ModemSim::GSM);
  }
  // Calls the driver before each check, for at most 8000 passes of 2500 counts (about 2000 s
  // simulated), so a stuck dialogue returns false instead of hanging.
  bool run(const std::function<bool()>& done) {
    return until([&] {
      GSMModemInit(2);
      return done();
    }, 8000, 2500);
  }
  // Each call builds a new vector; take one copy and use it for both begin and end.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (auto& l : modemLog()) out.push_back(l);
    return out;
  }
};

TEST_F(GsmSetup, CircuitSwitchedSequenceWaitsForACall) {
  table(smstable::Table{});
  GsmGprsInfo& g = GSMGPRSInfo_St;
  ASSERT_TRUE(run([&] { return g.initState == 31; }));
  std::vector<std::string> expected = {"+++", "AT+IPR=115200", "ATE0HS0=0Q0V1&C1&D1", "AT+GMM", "AT+CFUN=1",
                                       "AT+FCLASS=0", "AT$AREG=0", "AT+COPS=0", "AT+CSQ", "AT+CBST=7,0,1", "ATS0=1"};
  // Compares the whole log, so an extra, repeated or reordered command fails too.
  EXPECT_EQ(commands(), expected);
  EXPECT_TRUE(g.linkFlags & GSM_LINK_ROLE_WAIT);
  EXPECT_TRUE(g.linkFlags & GSM_LINK_UP);
  EXPECT_TRUE(g.linkFlags & GSM_LINK_BASIC);
  EXPECT_EQ(g.status, GSM_ST_OK);
  // The next set-up takes the short path.
  freshLog();
  g.initState = 0;
  // Both the step and the done flag are reset to start again, while GSM_LINK_BASIC stays set from
  // the first run.
  g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_SEQDONE);
  ASSERT_TRUE(run([&] { return g.initState == 31; }));
  auto l = commands();
  EXPECT_EQ(std::count(l.begin(), l.end(), "AT+GMM"), 0);
  EXPECT_EQ(std::count(l.begin(), l.end(), "AT+CBST=7,0,1"), 0);
  EXPECT_EQ(l.back(), "ATS0=1");
}

TEST_F(GsmSetup, NumericOperatorWithoutListQuery) {
  smstable::Table t;
  t.gsme.flagsB = 0x04;
  t.gsme.operatorName = "22201";
  table(t);
  ASSERT_TRUE(run([] { return GSMGPRSInfo_St.initState == 31; }));
  auto l = commands();
  EXPECT_NE(std::find(l.begin(), l.end(), "AT+COPS=1,2,\"22201\""), l.end());
  EXPECT_EQ(std::find(l.begin(), l.end(), "AT+COPS=?"), l.end());
  // A named operator is looked up in the list.
  GSMGPRS_ResetState();
  freshLog();
  t.gsme.operatorName = " vodafone IT ";
  table(t);
  ASSERT_TRUE(run([] { return GSMGPRSInfo_St.initState == 31; }));
  l = commands();
  EXPECT_NE(std::find(l.begin(), l.end(), "AT+COPS=?"), l.end());
  // The name is trimmed and put in upper case, then sent as the number that the operator list
  // gives for it.
  EXPECT_NE(std::find(l.begin(), l.end(), "AT+COPS=1,2,\"22210\""), l.end());
  EXPECT_STREQ(NWOprtrName, "VODAFONE IT");
}

TEST_F(GsmSetup, RestartAfterTheSecondFailure) {
  // The refusal has to come twice, as a single failure asks for no restart.
  answer("*AT+CFUN=1\tERROR");
  table(smstable::Table{});
  GsmGprsInfo& g = GSMGPRSInfo_St;
  ASSERT_TRUE(run([&] { return (g.ctlFlags & GSM_CTL_RESTART) != 0; }));
  EXPECT_EQ(g.status, GSM_ST_ERROR);
  ASSERT_TRUE(run([&] {
    auto l = commands();
    return std::find(l.begin(), l.end(), "AT$RESET") != l.end();
  }));
  // Once the reset is sent, the request and the count are cleared, so a further restart needs two
  // new failures.
  EXPECT_FALSE(g.ctlFlags & GSM_CTL_RESTART);
  EXPECT_EQ(g.failCount, 0);
}

TEST_F(GsmLines, SuspendAndHangUp) {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  // Circuit-switched with the carrier on: suspended with DTR and "+++".
  line_->carrier = true;
  ASSERT_TRUE(until([&] { return GSMSMSDisconnect(2, 0) == 1; }));
  EXPECT_TRUE(g.ctlFlags & GSM_CTL_SUSPENDED);
  // An exact match: suspending sends no hang-up command after the escape.
  EXPECT_EQ(line_->sent, "+++");
  EXPECT_TRUE(line_->dtr);
  // Packet mode: a suspend request hangs up.
  line_->sent.clear();
  line_->carrier = false;
  g.modeFlags = static_cast<uint8_t>((g.modeFlags | GSM_MODE_GPRS) & ~GSM_MODE_CSD);
  g.linkFlags |= GSM_LINK_UP | GSM_LINK_SEQDONE;
  ASSERT_TRUE(until([&] {
    // Plays the modem's part: OK is fed only after the command went out, and not while an earlier
    // reply is still unread.
    if (line_->sent.find("AT$AREG=0\r") != std::string::npos && line_->rx.empty()) line_->feed("\r\nOK\r\n");
    return GSMSMSDisconnect(2, 0) == 1;
  }));
  EXPECT_EQ(line_->sent, "AT$AREG=0\r");
  // Unlike the suspend above, hanging up also drops the flags that mark the link as set up.
  EXPECT_FALSE(g.linkFlags & (GSM_LINK_UP | GSM_LINK_SEQDONE));
}

}  // namespace
