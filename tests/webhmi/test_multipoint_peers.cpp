// Remote servers between real controllers: `panel` processes on device
// roots of their own, in a network namespace of the test's own, each on its
// own port base; one (A) forwards python3 browser pages to the others (B and
// C), which it knows from the simulated device's remote-server list
// (sim/webremotes). B knows A back, and A knows itself.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "tests/webhmi/proto_fixture.h"
#include "tests/webhmi/web_start.h"

namespace {

struct Unit {
  int base = 0;
  DevRoot root;
  std::unique_ptr<PanelProcess> panel;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(base + 80); }
};

// Sockets the process holds open.
int Sockets(pid_t pid) {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    if (::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).rfind("socket:", 0) == 0)
      ++n;
  }
  ::closedir(d);
  return n;
}

class Multipoint : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  // A controller on its card (user admin, password secret), knowing the
  // remote servers of `remotes` ("name host port" lines).
  void start(Unit& u, int base, const std::string& remotes, const std::string& settings = "") {
    u.base = base;
    std::filesystem::create_directories(u.root.host("/mnt/cfg"));
    PrepareDigestCard(u.root, "p{}");
    if (!settings.empty()) Put(u.root, "/mnt/USB0/Dravo/config/DravoGlobal.cfg", settings);
    UnplugCable(u.root);
    u.root.writeText("/sim/webremotes", remotes);
    PanelProcess::Options o;
    o.env = {"PANEL_PORT_BASE=" + std::to_string(base)};
    u.panel = std::make_unique<PanelProcess>(u.root, o);
  }
  void settle(Unit& u) {
    ASSERT_TRUE(WebServerSettled(*u.panel, u.root, [&] {
      std::string out;
      RunCommand({"curl", "-s", "--max-time", "30", "--digest", "-u", "admin:secret", u.url() + "/s.css"}, &out);
      return out == "p{}";
    })) << u.panel->output();
  }
  // A browser page at u (its sessions kept in the state file `state`).
  static std::string page(const Unit& u, const std::string& state, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Python3(), std::string(PANEL_SOURCE_DIR) + "/tests/webhmi/web_client.py",
                                     u.root.host(state), u.url(), "admin", "secret"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    RunCommand(argv, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // A page at u with a session there and one at each named remote server.
  static ::testing::AssertionResult sessions(const Unit& u, const std::string& state,
                                             const std::vector<std::string>& servers) {
    std::string out = page(u, state, {"create", "p"});
    if (out.find("sessionid") == std::string::npos) return ::testing::AssertionFailure() << "local: " << out;
    for (const std::string& s : servers) {
      out = page(u, state, {"via", "p", s, "info"});
      if (out.find("encryptionmodulus") == std::string::npos)
        return ::testing::AssertionFailure() << s << " info: " << out;
      out = page(u, state, {"via", "p", s, "createsession"});
      if (out.find("sessionid") == std::string::npos)
        return ::testing::AssertionFailure() << s << " createsession: " << out;
    }
    return ::testing::AssertionSuccess();
  }
  // The address subscribed at the remote server (reads and writes need it).
  static std::string subscribeVia(const Unit& u, const std::string& state, const std::string& server,
                                  const std::string& address) {
    const std::string sub = Member(page(u, state, {"via", "p", server, "createsubscription"}), "subscriptionid");
    if (sub.size() < 2) return "no subscription";
    return page(u, state,
                {"via", "p", server, "subscribedata", "subscriptionid=" + sub.substr(1, sub.size() - 2),
                 "address[]=" + address});
  }
  static std::string readVia(const Unit& u, const std::string& state, const std::string& server,
                             const std::string& address) {
    return page(u, state, {"via", "p", server, "read", "address[]=" + address});
  }
  Unit a_, b_, c_;
};

constexpr int kBaseA = 41000, kBaseB = 42000, kBaseC = 43000;

std::string Remotes(const std::vector<std::pair<std::string, int>>& servers) {
  std::string text;
  for (const auto& [name, base] : servers) text += name + " 127.0.0.1 " + std::to_string(base + 80) + "\n";
  return text;
}

// Pages write and read on B and C through A, several at once: every value
// lands on the controller its page named, every page reads its own, and a
// page of B that names A, or a page of A that names A, is served by A alone
// (a forwarded request names no server, so nothing goes round).
TEST_F(Multipoint, PagesReachTwoControllersThroughAThirdEachGettingItsOwnAnswer) {
  start(b_, kBaseB, Remotes({{"a", kBaseA}}));
  start(c_, kBaseC, "");
  start(a_, kBaseA, Remotes({{"b", kBaseB}, {"c", kBaseC}, {"self", kBaseA}}));
  for (Unit* u : {&a_, &b_, &c_}) ASSERT_NO_FATAL_FAILURE(settle(*u));
  const int idle = Sockets(a_.panel->pid());

  const std::string kSubscribed = "{\"result\":[{\"error\":0}]}";
  ASSERT_TRUE(sessions(a_, "/w.json", {"b", "c"}));
  for (const char* server : {"b", "c"}) ASSERT_EQ(subscribeVia(a_, "/w.json", server, "R_100_0_INT16"), kSubscribed);
  EXPECT_EQ(page(a_, "/w.json", {"via", "p", "b", "write", "address[]=R_100_0_INT16", "value[]=1111"}),
            "{\"result\":[{\"error\":0}]}");
  EXPECT_EQ(page(a_, "/w.json", {"via", "p", "c", "write", "address[]=R_100_0_INT16", "value[]=2222"}),
            "{\"result\":[{\"error\":0}]}");
  for (auto [u, value] : {std::pair{&b_, "1111"}, std::pair{&c_, "2222"}}) {
    ASSERT_TRUE(sessions(*u, "/own.json", {}));
    EXPECT_NE(page(*u, "/own.json", {"read", "p", "R_100_0_INT16"}).find(std::string("\"value\":") + value),
              std::string::npos);
    EXPECT_EQ(page(*u, "/own.json", {"delete", "p"}), "{}");
  }

  // Pages at once, each alternating between B and C (a controller holds
  // four sessions: these three and the writer's).
  constexpr int kPages = 3, kReads = 8;
  std::vector<std::string> faults(kPages);
  std::vector<std::thread> pages;
  for (int i = 0; i < kPages; ++i)
    pages.emplace_back([&, i] {
      const std::string state = "/p" + std::to_string(i) + ".json";
      if (auto r = sessions(a_, state, {"b", "c"}); !r) {
        faults[i] = r.message();
        return;
      }
      for (const char* server : {"b", "c"})
        if (std::string out = subscribeVia(a_, state, server, "R_100_0_INT16"); out != kSubscribed)
          faults[i] += std::string(server) + " subscribe: " + out + "\n";
      for (int k = 0; k < kReads; ++k) {
        const bool toB = (i + k) % 2 == 0;
        const std::string out = readVia(a_, state, toB ? "b" : "c", "R_100_0_INT16");
        if (out.find(toB ? "\"value\":1111" : "\"value\":2222") == std::string::npos)
          faults[i] += std::string(toB ? "b" : "c") + ": " + out + "\n";
      }
      // Sessions deleted there through A, then here.
      for (const char* server : {"b", "c"})
        if (std::string out = page(a_, state, {"via", "p", server, "deletesession"}); out != "{}")
          faults[i] += std::string(server) + " deletesession: " + out + "\n";
      if (std::string out = page(a_, state, {"delete", "p"}); out != "{}") faults[i] += "delete: " + out + "\n";
    });
  for (std::thread& t : pages) t.join();
  for (int i = 0; i < kPages; ++i) EXPECT_EQ(faults[i], "") << "page " << i;

  // Round: B's page names A, A's page names A.
  ASSERT_TRUE(sessions(b_, "/round.json", {"a"}));
  EXPECT_EQ(subscribeVia(b_, "/round.json", "a", "R_100_0_INT16"), kSubscribed);
  EXPECT_EQ(readVia(b_, "/round.json", "a", "R_100_0_INT16").rfind("{\"result\":[{\"value\":0,", 0), 0u);
  ASSERT_TRUE(sessions(a_, "/self.json", {"self"}));
  EXPECT_EQ(subscribeVia(a_, "/self.json", "self", "R_100_0_INT16"), kSubscribed);
  EXPECT_EQ(readVia(a_, "/self.json", "self", "R_100_0_INT16").rfind("{\"result\":[{\"value\":0,", 0), 0u);

  // Every remote connection of A is closed again.
  EXPECT_TRUE(PanelProcess::waitFor([&] { return Sockets(a_.panel->pid()) <= idle; }))
      << Sockets(a_.panel->pid()) << " sockets, " << idle << " when idle";
}

}  // namespace
