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
#include "tests/webhmi/remote_peer.h"
#include "tests/webhmi/trend_fixture.h"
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
    u.panel.reset();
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
  // With `patience` (seconds), the page gives up waiting after it.
  static std::string page(const Unit& u, const std::string& state, const std::vector<std::string>& args,
                          int patience = 0) {
    return WebClientPage(u.root.host(state), u.url(), args, patience);
  }
  // A session of page `state` at the remote server (its info asked first,
  // as a page does).
  static ::testing::AssertionResult remoteSession(const Unit& u, const std::string& state, const std::string& server) {
    std::string out = page(u, state, {"via", "p", server, "info"});
    if (out.find("encryptionmodulus") == std::string::npos)
      return ::testing::AssertionFailure() << server << " info: " << out;
    out = page(u, state, {"via", "p", server, "createsession"});
    if (out.find("sessionid") == std::string::npos)
      return ::testing::AssertionFailure() << server << " createsession: " << out;
    return ::testing::AssertionSuccess();
  }
  // A page at u with a session there and one at each named remote server.
  static ::testing::AssertionResult sessions(const Unit& u, const std::string& state,
                                             const std::vector<std::string>& servers) {
    std::string out = page(u, state, {"create", "p"});
    if (out.find("sessionid") == std::string::npos) return ::testing::AssertionFailure() << "local: " << out;
    for (const std::string& s : servers)
      if (auto r = remoteSession(u, state, s); !r) return r;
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

// A remote server that serves a long poll, goes and comes back: while it
// is gone the page learns so (601); back, the session it had made is gone
// with it, and the page gets the remote's own error for it, never a value;
// a new session there (under the remote's new key, which its info tells)
// works again.
TEST_F(Multipoint, ARemoteGoneAndBackAnswersItsErrorsUntilANewSessionIsMade) {
  start(b_, kBaseB, "");
  start(a_, kBaseA, Remotes({{"b", kBaseB}}));
  for (Unit* u : {&a_, &b_}) ASSERT_NO_FATAL_FAILURE(settle(*u));
  const int idle = Sockets(a_.panel->pid());
  const std::string kSubscribed = "{\"result\":[{\"error\":0}]}";
  ASSERT_TRUE(sessions(a_, "/g.json", {"b"}));
  ASSERT_EQ(subscribeVia(a_, "/g.json", "b", "R_100_0_INT16"), kSubscribed);
  ASSERT_EQ(readVia(a_, "/g.json", "b", "R_100_0_INT16").rfind("{\"result\":[{\"value\":0,", 0), 0u);
  // A long poll parked at B through A brings the change a page of B makes.
  page(a_, "/g.json", {"via", "p", "b", "publish", "longpoll=false"});  // what the subscription had
  std::string polled;
  std::thread poll([&] { polled = page(a_, "/g.json", {"via", "p", "b", "publish"}); });
  ASSERT_TRUE(sessions(b_, "/own.json", {}));
  EXPECT_EQ(page(b_, "/own.json", {"subscribe", "p", "R_100_0_INT16"}), kSubscribed);
  EXPECT_EQ(page(b_, "/own.json", {"write", "p", "R_100_0_INT16", "77"}), "{\"result\":[{\"error\":0}]}");
  poll.join();
  EXPECT_NE(polled.find("\"address\":\"R_100_0_INT16\",\"value\":77"), std::string::npos) << polled;

  b_.panel->stop();
  EXPECT_EQ(Member(readVia(a_, "/g.json", "b", "R_100_0_INT16"), "error"), "601");
  start(b_, kBaseB, "");
  ASSERT_NO_FATAL_FAILURE(settle(b_));
  const std::string stale = readVia(a_, "/g.json", "b", "R_100_0_INT16");
  EXPECT_EQ(stale.find("\"value\""), std::string::npos) << stale;
  EXPECT_NE(Member(stale, "error"), "") << stale;
  EXPECT_NE(Member(stale, "error"), "0") << stale;

  ASSERT_TRUE(remoteSession(a_, "/g.json", "b"));
  ASSERT_EQ(subscribeVia(a_, "/g.json", "b", "R_100_0_INT16"), kSubscribed);
  EXPECT_EQ(readVia(a_, "/g.json", "b", "R_100_0_INT16").rfind("{\"result\":[{\"value\":0,", 0), 0u);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return Sockets(a_.panel->pid()) <= idle; }))
      << Sockets(a_.panel->pid()) << " sockets, " << idle << " when idle";
}

// A remote that misbehaves in every way at once, asked by three pages at a
// time through A (its connection time-out 10 s, so a forwarded request is
// given up after 20 s): each page gets the answer of its own request, or an
// error where the remote failed, and once all are done A holds no
// connection, thread or session of theirs.
TEST_F(Multipoint, PagesOfAMisbehavingRemoteGetTheirOwnAnswerOrAnErrorAndNothingStays) {
  start(a_, kBaseA, "x 127.0.0.1 " + std::to_string(kPeerPort) + "\n", "KeepAlive:10\n");
  ASSERT_NO_FATAL_FAILURE(settle(a_));
  const std::string local = page(a_, "/key.json", {"info"});
  // The remote's info: A's own key (a session can be made there) and no
  // time-out of its own.
  const std::string info = "{\"loginmethod\":\"form\",\"encryptionmodulus\":" + Member(local, "encryptionmodulus") +
                           ",\"encryptionexponent\":" + Member(local, "encryptionexponent") +
                           ",\"certificationlevel\":\"scada\"}";
  std::atomic<int> sessionsMade{0};
  Peer peer([&](int fd, const std::string& request) {
    if (request.find("?info ") != std::string::npos) {
      SendText(fd, Ok(info));
      return false;
    }
    if (request.find("?createsession ") != std::string::npos) {
      SendText(fd, Ok("{\"sessionid\":\"0000000" + std::to_string(++sessionsMade % 10) + "\"}"));
      return false;
    }
    const size_t at = request.find("case=");
    const std::string k = at == std::string::npos ? "" : request.substr(at + 5);
    if (k.rfind("ok", 0) == 0) {
      SendText(fd, Ok("{\"result\":[{\"value\":\"" + k + "\"}]}"));
    } else if (k == "silent") {
      return true;
    } else if (k == "half") {
      SendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":");
      return true;
    } else if (k == "reset") {
      SendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":");
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (k == "short") {
      SendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":[]}");
    } else if (k == "long") {
      SendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: 13\r\n\r\n{\"result\":[]}{\"result\":[{\"value\":1}]}");
    } else if (k == "badjson") {
      SendText(fd, Ok("{\"result\":[{\"value\":"));
    } else if (k == "status") {
      SendText(fd, "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    }
    return false;
  });
  ASSERT_TRUE(peer.ok());
  const int idle = Sockets(a_.panel->pid());
  const size_t threads = a_.panel->threadNames().size();

  struct Case {
    std::string what, answer;
  };
  const std::vector<Case> cases = {
      {"silent", "{\"error\":601,\"errorstring\":\"Remote server not accessible\"}"},
      {"half", "{\"error\":601,\"errorstring\":\"Remote server not accessible\"}"},
      {"ok1", "{\"result\":[{\"value\":\"ok1\"}]}"},
      {"ok2", "{\"result\":[{\"value\":\"ok2\"}]}"},
      {"reset", "{\"error\":601,\"errorstring\":\"Remote server not accessible\"}"},
      {"short", "{\"error\":601,\"errorstring\":\"Remote server not accessible\"}"},
      {"long", "{\"result\":[]}"},
      {"badjson", "{\"result\":[{\"value\":"},
      {"status", "{\"http\": 500}"},
      {"ok3", "{\"result\":[{\"value\":\"ok3\"}]}"},
  };
  std::vector<std::string> got(cases.size());
  for (size_t first = 0; first < cases.size(); first += 3) {
    std::vector<std::thread> pages;
    for (size_t i = first; i < std::min(first + 3, cases.size()); ++i)
      pages.emplace_back([&, i] {
        const std::string state = "/m" + std::to_string(i) + ".json";
        if (auto r = sessions(a_, state, {"x"}); !r) {
          got[i] = r.message();
          return;
        }
        got[i] = page(a_, state, {"via", "p", "x", "read", "case=" + cases[i].what});
        page(a_, state, {"delete", "p"});  // after the long waits it is gone by itself
      });
    for (std::thread& t : pages) t.join();
  }
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].answer) << cases[i].what;

  EXPECT_TRUE(PanelProcess::waitFor([&] { return Sockets(a_.panel->pid()) <= idle; }))
      << Sockets(a_.panel->pid()) << " sockets, " << idle << " when idle";
  EXPECT_EQ(a_.panel->threadNames().size(), threads);
  // Every session there is gone: a fifth page still finds room at A.
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    return page(a_, "/last.json", {"create", "p"}).find("sessionid") != std::string::npos;
  }));
}

// Trend and alarm history of B asked through A answers what B answers its
// own pages, for every range: across an hour's file boundary, reversed,
// empty, in the future, and with more frames than a request may hold. A page that gives up on a walk from 1970 (hundreds
// of thousands of hourly files to look for) takes B's walk along: the
// next query through A is answered, not held behind it.
TEST_F(Multipoint, HistoryOfAControllerAskedThroughAnotherIsItsOwn) {
  start(b_, kBaseB, "");
  start(a_, kBaseA, Remotes({{"b", kBaseB}}));
  for (Unit* u : {&a_, &b_}) ASSERT_NO_FATAL_FAILURE(settle(*u));
  ASSERT_TRUE(sessions(a_, "/h.json", {"b"}));
  ASSERT_TRUE(sessions(b_, "/d.json", {}));
  const std::vector<uint16_t> r = b_.panel->registers();
  const int64_t t = Utc(r[127 + 49], r[127 + 48], r[127 + 47], r[127 + 46], r[127 + 45], r[127 + 44]);
  const int64_t first = t - 5400;  // an hour and a half: two files at least
  std::string out;
  ASSERT_EQ(RunCommand({Python3(), std::string(PANEL_SOURCE_DIR) + "/tests/webhmi/trend_model.py", "write",
                        b_.root.host("/mnt/USB0"), "2", "2", std::to_string(first), std::to_string(t - 60), ""},
                       &out),
            0)
      << out;
  auto trend = [](int64_t from, int64_t to) {
    return std::vector<std::string>{"queryfilter",     "type[]=v:1",     "PenCount[]=v:2",
                                    "pen[]=v:tag1",    "pen[]=v:tag2",
                                    "timestamp[]=n:t=" + std::to_string(from) + "000<" + std::to_string(to) + "000_",
                                    "SampleRate[]=v:2", "FrameSize[]=v:30"};
  };
  auto via = [](const std::vector<std::string>& query) {
    std::vector<std::string> args = {"via", "p", "b"};
    args.insert(args.end(), query.begin(), query.end());
    return args;
  };
  struct Case {
    const char* what;
    std::vector<std::string> query;
    bool empty;
  };
  const std::vector<Case> cases = {
      {"across the hour", trend(first + 600, t - 600), false},
      {"reversed", trend(t - 600, first + 600), true},
      {"empty", trend(first + 600, first + 600), true},
      {"in the future", trend(t + 3600, t + 7200), true},
      {"alarms", {"queryfilter", "type[]=v:2", "kind=v:alarm"}, true},
      // Frames of a few seconds: an answer of some 300 kB, more than a
      // request may be, far less than an answer may be.
      {"large", {"queryfilter", "type[]=v:1", "PenCount[]=v:2", "pen[]=v:tag1", "pen[]=v:tag2",
                 "timestamp[]=n:t=" + std::to_string(first) + "000<" + std::to_string(t) + "000_",
                 "SampleRate[]=v:2", "FrameSize[]=v:2200"}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> direct = {"call", "p"};
    direct.insert(direct.end(), k.query.begin(), k.query.end());
    const std::string own = page(b_, "/d.json", direct);
    EXPECT_EQ(own == "{\"result\":[]}", k.empty) << own;
    EXPECT_EQ(page(a_, "/h.json", via(k.query)), own);
    if (std::string(k.what) == "large") {
      EXPECT_GT(own.size(), 0x20000u);
    }
  }

  ASSERT_EQ(page(a_, "/h.json", via(trend(1, t)), 2), "{\"timeout\": true}");
  const std::string want = page(b_, "/d.json", {"call", "p", "queryfilter", "type[]=v:1", "PenCount[]=v:2",
                                                "pen[]=v:tag1", "pen[]=v:tag2",
                                                "timestamp[]=n:t=" + std::to_string(first) + "000<" +
                                                    std::to_string(t) + "000_",
                                                "SampleRate[]=v:2", "FrameSize[]=v:30"});
  EXPECT_EQ(page(a_, "/h.json", via(trend(first, t))), want);
}

}  // namespace
