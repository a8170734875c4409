// E-mail through the cellular modem's socket 2: the e-mail section behind a
// messaging part with a cellular section, the SMTP dialogue over the modem
// model's socket to an outside SMTP server (aiosmtpd) on loopback.
#include <gtest/gtest.h>

#include <fstream>

#include "../net/email_fixture.h"
#include "cell_fixture.h"
#include "support/netns.h"
#include "support/run_cmd.h"
#include "support/sock_wait.h"

namespace {

class EmailModem : public CellTest {
 protected:
  void SetUp() override {
    CellTest::SetUp();
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    board(0x6E0F);
    attach(ModemSim::CELLULAR);
  }
  // Sends one triggered message through the modem to an SMTP server on
  // 127.0.0.10:port (STARTTLS with a certificate); returns its JSON line.
  std::string sendOne(uint16_t port, const std::string& cert) {
    const std::string out = root_.host("/mail.jsonl");
    std::vector<std::string> args = {"/usr/bin/python3", std::string(PANEL_SOURCE_DIR) + "/tests/net/peers/smtp_peer.py",
                                     "127.0.0.10", std::to_string(port), out, "user", "secret"};
    if (!cert.empty()) args.push_back(cert);
    Peer peer(args);
    EXPECT_TRUE(peer.ready()) << peer.log();
    // libssl, as the Ethernet supervisor's start loads it on every unit.
    EXPECT_EQ(email_openssl_initialize(), 0);
    EmailSectionBuilder e;
    e.port = port;
    e.recipients = {{"ops@x.org", 1}};
    e.messages = {{"Tank high", "Alarm", "", 1, 0, RegBit(20000), ""}};
    e.options = 0x01;  // through the cellular modem
    smstable::Table t;
    t.gsme.apn = "apn";
    std::vector<uint8_t> b = smstable::Build(t);
    std::vector<uint8_t> sec = e.build();
    b.insert(b.end(), sec.begin(), sec.end());
    smstable::Install(b);
    MagicID = SMS_MAGIC_V1;
    GSMGPRSParmInit();
    EXPECT_TRUE(initialise());
    at_status.signal = 20;
    plc_reg[20000] = 1;
    auto mail = [&] {
      std::ifstream f(out);
      std::string l;
      std::getline(f, l);
      return l;
    };
    // The SMTP server answers in its own time: each pass also waits up to 1 ms
    // for the model's socket to it, so the passes bound a hung server only.
    auto serverTurn = [port] {
      if (auto c = sockwait::ClientTo(port)) sockwait::Ready(c->fd, POLLIN, 1);
    };
    EXPECT_TRUE(until([&] {
      EtnEmailScan(0);
      serverTurn();
      return !mail().empty() && !(plc_reg[20000] & 1);
    }, 20000, 1000)) << std::hex << EtnEmailStatus() << " smtp " << std::dec << int(EtnEmailSmtpState());
    // The attempt ends with the socket closed again.
    EXPECT_TRUE(until([&] {
      EtnEmailScan(0);
      serverTurn();
      return socket_info_st[2].state == SOCK_FREE;
    }, 2000, 1000));
    return mail();
  }
};

TEST_F(EmailModem, MessageGoesThroughSocketTwo) {
  std::string mail = sendOne(2525, "");
  EXPECT_NE(mail.find("\"to\": [\"ops@x.org\"]"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Subject: Alarm"), std::string::npos) << mail;
  EXPECT_NE(mail.find("\"tls\": false"), std::string::npos) << mail;
  auto l = modemLog();
  EXPECT_NE(std::find(l.begin(), l.end(), "AT#SD=3,0,2525,\"127.0.0.10\",0,0,1"), l.end());
  EXPECT_NE(std::find_if(l.begin(), l.end(), [](const std::string& s) { return s.rfind("AT#SSENDEXT=3,", 0) == 0; }),
            l.end());
}

// Port 587 upgrades the session with STARTTLS over the modem's socket too:
// the server requires it before it takes the login and the message.
TEST_F(EmailModem, StartTlsOn587GoesThroughSocketTwo) {
  std::string cert = root_.path() + "/smtp";
  std::string out;
  ASSERT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cert + ".key", "-out",
                        cert + ".crt", "-days", "2", "-subj", "/CN=127.0.0.10"},
                       &out),
            0)
      << out;
  std::string mail = sendOne(587, cert);
  EXPECT_NE(mail.find("\"tls\": true"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Subject: Alarm"), std::string::npos) << mail;
  auto l = modemLog();
  EXPECT_NE(std::find(l.begin(), l.end(), "AT#SD=3,0,587,\"127.0.0.10\",0,0,1"), l.end());
}

}  // namespace
