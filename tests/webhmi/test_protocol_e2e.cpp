// The web HMI protocol on the real controller in a network namespace of the
// test's own: curl with Digest and Basic, a python3 browser page (RFC 2617
// Digest, the RSA session key, X-Dravo) and pclient changing registers
// underneath over the programming port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "tests/webhmi/proto_fixture.h"
#include "tests/webhmi/web_fixture.h"
#include "tests/webhmi/web_start.h"

namespace {

constexpr uint16_t kWord = 99;  // R100
constexpr int kRegisterWord = (0x8000 - 1024) / 16 + kWord;

std::string Tool(const std::string& name) { return std::string(PANEL_BINARY_DIR) + "/" + name; }

class ProtocolE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    PrepareDigestCard(root_, "p{color:red}");
  }
  // With the manual clock, time moves until the server answers after the
  // restart that plugging the cable in brings, then only when the test moves it.
  void start(const PanelProcess::Options& options = {}) {
    UnplugCable(root_);
    panel_ = std::make_unique<PanelProcess>(root_, options);
    std::unique_ptr<PanelClockDriver> driver;
    if (options.manualClock) driver = std::make_unique<PanelClockDriver>(*panel_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(serving()) << panel_->output();
  }
  // curl's answer; *status: its exit status (7 refused, 52 no answer, 56
  // reset), so that a missing answer says how the connection ended.
  std::string curl(const std::vector<std::string>& args, int* status = nullptr) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int st = RunCommand(argv, &out);
    if (status) *status = st;
    return out;
  }
  bool serving() {
    return WebServerSettled(*panel_, root_, [&] {
      return curl({"--digest", "-u", "admin:secret", "http://127.0.0.1/s.css"}) == "p{color:red}";
    });
  }
  // The python page: one command, its JSON answer.
  std::string page(const std::vector<std::string>& args) {
    return WebClientPage(root_.host("/page.json"), "http://127.0.0.1", args);
  }
  void writeRegister(uint16_t v) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "%02X%02X", v & 0xFF, v >> 8);
    std::string o;
    ASSERT_EQ(RunCommand({Tool("pclient"), "--timeout", std::to_string(kHungMs), peer_, "write", std::to_string(0x8000 + 16 * kWord), "16",
                          hex}, &o), 0) << o;
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::string peer_;
};

TEST_F(ProtocolE2E, DigestPagesSubscribeAndALongPollSeesARegisterChange) {
  start();
  // Nothing passes without credentials; wrong ones and Basic under Digest get the challenge.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"-i", "http://127.0.0.1/s.css"},
        std::vector<std::string>{"-i", "--digest", "-u", "admin:wrong", "http://127.0.0.1/s.css"},
        std::vector<std::string>{"-i", "--basic", "-u", "admin:secret", "http://127.0.0.1/s.css"},
        std::vector<std::string>{"-i", "-X", "POST", "http://127.0.0.1/Dravo/?info"}}) {
    int status = 0;
    std::string a = curl(bad, &status);
    EXPECT_EQ(a.rfind("HTTP/1.0 401 Authorization Required\r\n", 0), 0u)
        << bad.back() << " (curl status " << status << ")\n" << a << "\n" << panel_->output();
    EXPECT_NE(a.find("WWW-Authenticate: Digest realm=\"Dravo\", domain=\"/\", nonce=\""), std::string::npos);
  }
  std::string info = page({"info"});
  EXPECT_EQ(Member(info, "loginmethod"), "\"http\"");
  EXPECT_EQ(Member(info, "encryptionmodulus").size(), 256u + 2);
  EXPECT_EQ(Member(info, "encryptionexponent"), "\"010001\"");

  EXPECT_EQ(page({"create", "a"}), "{\"sessionid\":\"00000001\"}");
  EXPECT_EQ(page({"subscribe", "a", "R_100_0_INT16", "R_100_0_FLOAT32"}), "{\"result\":[{\"error\":0},{\"error\":0}]}");
  std::string first = page({"publish", "a", "longpoll=false"});
  EXPECT_NE(first.find("\"right\":[\"Right0\",\"Right1\",\"Right2\",\"Right3\"],\"username\":\"admin\""),
            std::string::npos) << first;
  EXPECT_NE(first.find("\"address\":\"R_100_0_INT16\",\"value\":0"), std::string::npos) << first;

  std::string polled;
  std::thread poll([&] { polled = page({"publish", "a"}); });
  writeRegister(4321);
  poll.join();
  // The server looks at one address per pass: the float view of the same
  // word can change in the answer before, and the integer one come next.
  for (int more = 0; more < 2 && polled.find("\"address\":\"R_100_0_INT16\",\"value\":4321") == std::string::npos;
       ++more)
    polled += page({"publish", "a"});
  EXPECT_NE(polled.find("\"address\":\"R_100_0_INT16\",\"value\":4321"), std::string::npos) << polled;
  std::string read = Member(page({"read", "a", "R_100_0_INT16", "R_101_0_INT16"}), "result");
  EXPECT_EQ(read.rfind("[{\"value\":4321,\"timestamp\":", 0), 0u) << read;
  EXPECT_NE(read.find(",\"error\":0},{\"value\":null,\"error\":301,"), std::string::npos) << read;
  EXPECT_EQ(page({"write", "a", "R_100_0_INT16", "77"}), "{\"result\":[{\"error\":0}]}");
  EXPECT_TRUE(PanelProcess::waitFor([&] { return panel_->registers()[kRegisterWord] == 77; }));
  EXPECT_EQ(page({"delete", "a"}), "{}");
  EXPECT_EQ(Member(page({"publish", "a", "longpoll=false"}), "error"), "451");
}

TEST_F(ProtocolE2E, AnIdleSessionExpiresWhileAPollingOneLivesUntilItsInactivityTimeOut) {
  Put(root_, "/mnt/USB0/Dravo/config/DravoGlobal.cfg", std::string("KeepAlive:10\nInactivityTimeOut:1\n"));
  PanelProcess::Options o;
  o.manualClock = true;
  start(o);
  ASSERT_EQ(page({"create", "idle"}), "{\"sessionid\":\"00000001\"}") << panel_->output();
  ASSERT_EQ(page({"create", "poller"}), "{\"sessionid\":\"00000002\"}");
  EXPECT_EQ(page({"subscribe", "idle", "R_200_0_INT16"}), "{\"result\":[{\"error\":0}]}");
  EXPECT_EQ(page({"subscribe", "poller", "R_201_0_INT16"}), "{\"result\":[{\"error\":0}]}");
  std::string both = Member(page({"read", "poller", "R_200_0_INT16"}), "result");
  EXPECT_EQ(both.find("\"error\":301"), std::string::npos) << "both addresses are registered: " << both;
  // 2 s steps of the server clock: the poller asks each time, the idle page never.
  for (int step = 0; step < 6; ++step) {
    panel_->advanceClock(2000000000ull);
    EXPECT_EQ(Member(page({"publish", "poller", "longpoll=false"}), "error"), "") << step;
  }
  EXPECT_TRUE(PanelProcess::waitFor([&] { return panel_->output().find("Expiring session 00000001 due to connection "
                                                                       "timeout") != std::string::npos; }, 30))
      << panel_->output();
  EXPECT_EQ(Member(page({"publish", "idle", "longpoll=false"}), "error"), "451");
  EXPECT_EQ(Member(page({"read", "poller", "R_200_0_INT16"}), "result"),
            "[{\"value\":null,\"error\":301,\"errorstring\":\"Address not found\"}]")
      << "the expired session's address was released";
  // Polling is no page activity: once the controller clock passes a minute
  // since the poller subscribed, it goes too.
  for (int step = 0; step < 30 && panel_->output().find("Expiring session 00000002") == std::string::npos; ++step) {
    panel_->advanceClock(2000000000ull);
    page({"publish", "poller", "longpoll=false"});
  }
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    return panel_->output().find("Expiring session 00000002 due to session (inactivity) timeout from webpage's") !=
           std::string::npos;
  }, 30)) << panel_->output();
  EXPECT_EQ(panel_->output().find("Expiring session 00000002 due to connection timeout"), std::string::npos);
  EXPECT_EQ(Member(page({"publish", "poller", "longpoll=false"}), "error"), "451");
}

}  // namespace
