// The web HMI server of the real controller across its restarts, in a network
// namespace of the test's own: a port that another program holds when the
// server starts, and downloads of the programming tool (on the first serial
// port) that end the server thread. curl is the browser.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/sock_wait.h"
#include "support/t5_image.h"
#include "support/tables.h"
#include "support/tool_host.h"
#include "tests/webhmi/proto_fixture.h"
#include "tests/webhmi/web_fixture.h"
#include "tests/webhmi/web_start.h"

namespace {

const std::string kCss = "p{color:red}";
constexpr const char* kRoot = "/mnt/USB0/Dravo/wwwroot";

class RestartPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    PrepareDigestCard(root_, kCss);
    ASSERT_EQ(MakeCertificate(root_), "");
    UnplugCable(root_);
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_TRUE(DigestCardServed(*panel_, root_, kCss)) << panel_->output();
  }
  // The style sheet comes back from url (scheme and host).
  static bool answers(const std::string& base) {
    std::string out;
    RunCommand({"curl", "-sk", "--max-time", "30", "--digest", "-u", "admin:secret", base + "/s.css"}, &out);
    return out == kCss;
  }
  bool serverThread() const { return panel_->threadId("DravoServer") >= 0; }
  size_t descriptors() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(panel_->pid()) + "/fd")) {
      (void)e;
      ++n;
    }
    return n;
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
};

}  // namespace

// Another program holds port 80 on the device's address while an upload of
// the web project ends and the server starts again: HTTPS is served
// meanwhile, and HTTP as soon as the port is free (the server kept on
// running with no listener at all, its status bit on).
TEST_F(RestartPeers, APortHeldWhenTheServerStartsIsTakenOnceItIsFree) {
  std::filesystem::remove_all(root_.host(kRoot));  // an upload begins: the server stops
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !serverThread() && !sockwait::Listening(80); })) << panel_->output();
  const int held = sockwait::Listen(0x7F000001, 80, 1);
  ASSERT_GE(held, 0) << std::strerror(errno);
  Put(root_, std::string(kRoot) + "/s.css", kCss);
  root_.writeText("/mnt/USB0/EndOfFTP.txt", "");
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    return panel_->output().find("open_listening_port(80): Address already in use") != std::string::npos;
  })) << panel_->output();
  EXPECT_TRUE(PanelProcess::waitFor([] { return answers("https://127.0.0.1"); })) << panel_->output();
  ::close(held);
  EXPECT_TRUE(PanelProcess::waitFor([] { return answers("http://127.0.0.1"); })) << panel_->output();
  EXPECT_TRUE(answers("https://127.0.0.1"));
}

// Downloads that end the server thread (an IEC application replaced, in run
// and in stop mode, and a ladder program replacing it): the server comes
// back after each, with as many threads and descriptors as before.
TEST_F(RestartPeers, TheServerComesBackAfterEveryDownloadThatEndsIt) {
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link, &host), "");
  t5img::App app;
  app.map = {{"Speed", 11, 1}};
  const std::vector<uint8_t> iec = t5img::AppBlock(t5img::Image(app), t5img::Bindings({}));
  const tables::App plain;
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host, {{0, iec}, {5, plain.io}, {6, plain.net}}));
  ASSERT_TRUE(PanelProcess::waitFor([] { return answers("http://127.0.0.1"); })) << panel_->output();
  const size_t threads = panel_->threadNames().size(), fds = descriptors();
  struct Round {
    const char* what;
    uint8_t mode;
    const std::vector<uint8_t>& ladder;
  } rounds[] = {{"IEC in run mode", 2, iec}, {"IEC in stop mode", 0, iec}, {"ladder after IEC", 2, plain.ladder}};
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    const pid_t before = panel_->threadId("DravoServer");
    ASSERT_EQ(host->setMode(r.mode), pclient::ACK);
    ASSERT_NO_FATAL_FAILURE(DownloadTables(*host, {{0, r.ladder}, {5, plain.io}, {6, plain.net}}));
    // A new server thread, serving.
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      const pid_t now = panel_->threadId("DravoServer");
      return now >= 0 && now != before && answers("http://127.0.0.1");
    })) << panel_->output();
    EXPECT_TRUE(PanelProcess::waitFor([&] { return panel_->threadNames().size() == threads && descriptors() <= fds; }))
        << panel_->threadNames().size() << " threads, " << descriptors() << " descriptors";
  }
}
