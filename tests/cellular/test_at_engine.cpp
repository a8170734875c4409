// AT command engine and modem cycle: the answer reader, the scripts as the
// module sees them, their branches, failure classes and resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "cell_fixture.h"

namespace {

constexpr uint16_t kBoard = 0x6E0F;

smstable::Table CellTable() {
  smstable::Table t;
  t.gsme.apn = "web.omnitel.it";
  t.gsme.user = "user";
  t.gsme.password = "pw";
  t.gsme.port = "18501";
  return t;
}

class AtEngine : public CellTest {
 protected:
  void SetUp() override {
    CellTest::SetUp();
    board(kBoard);
    attach(ModemSim::CELLULAR);
  }
  bool contains(const std::string& line) const {
    auto l = modemLog();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
};

// The reader on bytes fed by the test, without a model.
class Reader : public CellTest {
 protected:
  void SetUp() override {
    CellTest::SetUp();
    line_ = std::make_unique<SimLine>(2, nullptr);
    at_status.atPort = 2;
  }
  uint32_t read(const std::string& bytes) {
    line_->feed(bytes);
    return AT_ReadResponse(buf, 64);
  }
  uint8_t buf[80] = {};
};

TEST_F(Reader, FinalLinesAndMarks) {
  struct Case {
    const char* bytes;
    uint32_t result;
  } cases[] = {
      {"\r\nOK\r\n", AT_R_OK},
      {"\r\nERROR\r\n", AT_R_FAIL},
      {"\r\n+CME ERROR: 10\r\n", AT_R_FAIL},
      {"\r\n+CMS ERROR: 500\r\n", AT_R_FAIL},
      {"\r\n+CREG: 0,1\r\n", AT_R_NONE},
      {"\r\nERROR\r\n\r\nOK\r\n", AT_R_OK},  // the last final line wins
  };
  for (const Case& c : cases) {
    at_status.received = at_status.stored = 0;
    at_status.heldO = 0;
    EXPECT_EQ(read(c.bytes), c.result) << c.bytes;
  }
}

TEST_F(Reader, OkSplitAcrossCallsAndCutStopsAtZero) {
  EXPECT_EQ(read("O"), AT_R_NONE);
  EXPECT_EQ(read("K\r\n"), AT_R_OK);
  // "OK" as the first bytes: the count cut by 4 stops at 0.
  EXPECT_EQ(at_status.received, 2);  // the CR LF after the cut
  at_status.received = at_status.stored = 0;
  EXPECT_EQ(read("OK"), AT_R_OK);
  EXPECT_EQ(at_status.received, 0);
  // An "OK" inside data: later bytes never overwrite the data.
  at_status.received = at_status.stored = 0;
  EXPECT_EQ(read("\r\n#SRECV: 1,6\r\n250 OK\r\n\r\nOK\r\n"), AT_R_OK);
  EXPECT_NE(std::strstr(reinterpret_cast<char*>(buf), "\r\n250 OK\r\n"), nullptr);
}

TEST_F(Reader, PromptSringAndNoCarrier) {
  at_status.xferFlags = AT_XFER_SENDING;
  EXPECT_EQ(read("\r\n> "), AT_R_PROMPT);
  EXPECT_TRUE(at_status.xferFlags & AT_XFER_PROMPT);
  at_status.received = at_status.stored = 0;
  // Three bytes do not make a prompt.
  at_status.xferFlags = AT_XFER_SENDING;
  EXPECT_EQ(read("\n> "), AT_R_NONE);
  at_status.received = at_status.stored = 0;
  read("\r\nSRING: 1,12\r\n");
  EXPECT_TRUE(at_status.pollFlags & AT_POLL_SOCKETS);
  read("\r\nNO CARRIER\r\n");
  EXPECT_TRUE(at_status.xferFlags & AT_XFER_NO_CARRIER);
}

TEST_F(AtEngine, InitialisationAndStatusAsTheModuleSeesThem) {
  smstable::Table t = CellTable();
  t.pin = "1234";
  table(t);
  SMS_Start();
  ASSERT_TRUE(initialise());
  const std::vector<std::string> expected = {
      "AT#ENHRST=1,0", "+++", "ATE0Q0V1X1Q0&K0", "AT+IPR=115200", "AT+IFC=0,0", "AT+FCLASS=0", "AT+CFUN=1",
      "AT+CMEE=2", "AT+CPIN?", "AT+CREG?", "AT#AUTOATT=0", "AT#SGACT=1,0", "AT+CMGF=1", "AT+CSMP=17,167,0,0",
      "AT+CGSN", "AT+CNUM", "AT+COPS?", "AT+GMR", "AT+GMM"};
  EXPECT_EQ(modemLog(), expected);  // no centre number: "AT+CSCA=" is skipped
  EXPECT_STREQ(at_status.imei, "356789012345678");
  EXPECT_STREQ(at_status.ownNumber, "\"+393331112222\"");
  EXPECT_STREQ(at_status.netName, "\"I");
  EXPECT_EQ(at_status.accessTech, 2);
  EXPECT_EQ(at_status.modelIndex, 1);  // GE910-QUAD
  EXPECT_EQ(at_status.inits, 1);
  EXPECT_EQ(at_status.errorCount, 0);
  // The "+++" got no answer: a time-out that counted and was cleared again.
  EXPECT_NE(debugLog().find("Cirtc Er inc1 1"), std::string::npos);
}

TEST_F(AtEngine, PinBranchesAndCentreNumber) {
  struct Case {
    const char* cpin;
    const char* sent;  // the PIN command, or null
  } cases[] = {{"+CPIN: SIM PIN", "AT+CPIN=1234"}, {"+CPIN: SIM PUK", "AT+CPIN="}};
  for (const Case& c : cases) {
    AT_ResetState();
    GSMGPRS_ResetState();
    SMS_ResetState();
    attach(ModemSim::CELLULAR);
    freshLog();
    answer(std::string("AT+CPIN?\t") + c.cpin + "|OK");
    smstable::Table t = CellTable();
    t.pin = "1234";
    t.centre = "+393359609600";
    table(t);
    SMS_Start();  // takes the PIN and the centre number
    ASSERT_TRUE(initialise()) << c.cpin;
    EXPECT_TRUE(contains(c.sent)) << c.cpin;
    EXPECT_TRUE(contains("AT+CSCA=+393359609600"));
  }
}

TEST_F(AtEngine, RegistrationBranches) {
  // Searching (2): asked again; then registered.
  answer("AT+CREG?\t+CREG: 0,2|OK");
  table(CellTable());
  ASSERT_TRUE(initialise());
  auto l = modemLog();
  EXPECT_EQ(std::count(l.begin(), l.end(), "AT+CREG?"), 2);
  EXPECT_FALSE(contains("AT+COPS=0"));

  // Roaming (5) without a configured network: automatic selection.
  AT_ResetState();
  GSMGPRS_ResetState();
  attach(ModemSim::CELLULAR);
  freshLog();
  answer("AT+CREG?\t+CREG: 0,5|OK");
  table(CellTable());
  ASSERT_TRUE(initialise());
  EXPECT_TRUE(contains("AT+COPS=0"));
  EXPECT_FALSE(contains("AT+COPS=?"));

  // Roaming with a configured network: looked up in the list, selected by code.
  AT_ResetState();
  GSMGPRS_ResetState();
  attach(ModemSim::CELLULAR);
  freshLog();
  answer("AT+CREG?\t+CREG: 0,5|OK");
  smstable::Table t = CellTable();
  t.gsme.flagsB = 0x04;
  t.gsme.operatorName = "vodafone IT";
  table(t);
  ASSERT_TRUE(initialise());
  EXPECT_TRUE(contains("AT+COPS=?"));
  EXPECT_TRUE(contains("AT+COPS=1,2,22210"));
}

TEST_F(AtEngine, FailedRegistrationResetsTheModule) {
  answer("*AT+COPS=0\tERROR");
  answer("*AT+CREG?\t+CREG: 0,3|OK");
  table(CellTable());
  TelitPowerON = 1;
  const uint16_t resets = at_status.resets;
  ASSERT_TRUE(until([&] { return at_status.resets != resets; }));
  EXPECT_EQ(at_status.state, AT_ST_INIT);
  EXPECT_FALSE(CheckInit());
  EXPECT_EQ(TelitPowerON, 0);  // waits for the board's power-up again
  EXPECT_NE(debugLog().find("Cirtc Er inc4 "), std::string::npos);
  EXPECT_NE(debugLog().find("Modem Reset"), std::string::npos);
}

TEST_F(AtEngine, TenthErrorResetsAndTheUnsolicitedCheckCountsNone) {
  table(CellTable());
  ASSERT_TRUE(initialise());
  // With a socket in use, the unsolicited check reads what came and times out
  // every pass without counting.
  socket_info_st[3].state = SOCK_LISTENING;
  socket_info_st[3].connId = 4;
  for (int i = 0; i < 200; ++i) pass(100);
  EXPECT_EQ(at_status.errorCount, 0);
  socket_info_st[3] = ModemSocket{};
  // Every signal poll now times out: the tenth time-out resets the module.
  answer("*AT#MONI\t-");
  at_status.errorCount = 0;
  const uint16_t resets = at_status.resets;
  ASSERT_TRUE(until([&] { return at_status.resets != resets; }, 20000, 10000));
  EXPECT_NE(debugLog().find("Cirtc Er inc1 9"), std::string::npos);
  EXPECT_NE(debugLog().find("Cirtc Err cnt 10 "), std::string::npos);
  EXPECT_EQ(at_status.errorCount, 0);
}

TEST_F(AtEngine, SignalFromMoni) {
  table(CellTable());
  ASSERT_TRUE(initialise());
  struct Case {
    int dbm;
    uint8_t signal;
  } cases[] = {{-113, 0}, {-51, 31}, {-100, 5}, {-80, 12}, {-60, 25}, {-120, 1}, {-75, 19}};
  for (const Case& c : cases) {
    model_->setPower_dBm(c.dbm);
    at_status.signal = 200;
    ASSERT_TRUE(until([] { return at_status.signal != 200; }, 200, 10000)) << c.dbm;
    EXPECT_EQ(at_status.signal, c.signal) << c.dbm;
  }
  answer("AT#MONI\t#MONI: I TIM BSIC:64|OK");
  at_status.signal = 200;
  ASSERT_TRUE(until([] { return at_status.signal != 200; }, 200, 10000));
  EXPECT_EQ(at_status.signal, 99);
  EXPECT_EQ(CheckSigSt(), 99);
}

TEST_F(AtEngine, ModelAndContextActivation) {
  answer("AT+GMM\tXYZ-1|OK");
  table(CellTable());
  ASSERT_TRUE(initialise());
  EXPECT_EQ(at_status.modelIndex, 0);  // "UNKNOWN"
  // A socket asks for the network: the packet-data context comes first.
  at_status.signal = 15;
  ModemConnRequest r = {};
  r.socket = 2;
  r.flags = SOCK_F_DIAL;
  r.port = 7;
  r.address = 0x7F000001;
  ModemDataConnRequest(&r);
  ASSERT_TRUE(until([] { return (at_status.engineFlags & AT_ENG_CONTEXT) != 0; }));
  EXPECT_TRUE(contains("AT+CGDCONT=1,\"IP\",\"web.omnitel.it\",\"0.0.0.0\",0,0"));
  EXPECT_TRUE(contains("AT#SCFG = 6,1,300,90,600,50"));
  EXPECT_TRUE(contains("AT#SCFGEXT = 1, 0, 0, 0, 0,1"));
  EXPECT_TRUE(contains("AT#FRWL=1,\"0.0.0.0\",\"0.0.0.0\""));
  EXPECT_TRUE(contains("AT#SGACT=1,1,\"user\",\"pw\""));
  EXPECT_EQ(at_status.ipAddress, 0x0A000005u);
  EXPECT_EQ(at_status.activations, 1);
}

TEST_F(AtEngine, FailedActivationResets) {
  answer("*AT#SGACT=1,1\tERROR");
  table(CellTable());
  ASSERT_TRUE(initialise());
  at_status.signal = 15;
  ModemConnRequest r = {};
  r.socket = 0;
  r.port = 1001;
  const uint16_t resets = at_status.resets;
  ModemDataConnRequest(&r);
  ASSERT_TRUE(until([&] { return at_status.resets != resets; }));
  EXPECT_EQ(at_status.activations, 0);
  EXPECT_EQ(socket_info_st[0].state, SOCK_FREE);
}

}  // namespace
