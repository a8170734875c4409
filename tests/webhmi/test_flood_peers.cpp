// Web HMI clients that flood the real controller with large reads, and the
// control thread beside them: raw sockets in a network namespace of the
// test's own. strace, attached to the web server thread alone, holds that
// thread at its first answer (inside the pass that serves the flood) until
// the test lets it go, so the test knows the server is in the middle of a
// pass while it asks the control thread for passes (register snapshots are
// written at the end of a main-loop pass).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/sock_wait.h"
#include "support/tracer.h"
#include "tests/webhmi/proto_fixture.h"
#include "tests/webhmi/web_fixture.h"
#include "tests/webhmi/web_start.h"
#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_rsa.h"

namespace {

constexpr const char* kRoot = "/mnt/USB0/Dravo/wwwroot";
constexpr const char* kBasic = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";  // admin:secret
constexpr int kAddresses = 1000;  // per read: about 30 KB asked, 60 KB answered
constexpr int kClients = 8;     // one session: its cnonces are taken in any order within 8


int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string PostText(const std::string& method, const std::string& body, const Session* s, uint64_t cnonce) {
  return "POST /Dravo/?" + method + " HTTP/1.1\r\nHost: panel\r\n" + kBasic + (s ? s->header(cnonce) : "") +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The whole text in one call that does not wait: the kernel takes it at
// once on loopback, also while the server is held.
bool SendNow(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
}

bool NothingCame(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// The thread's tracer (0 when none).
int TracerOf(pid_t pid, pid_t tid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  for (std::string l; std::getline(f, l);)
    if (l.rfind("TracerPid:", 0) == 0) return std::atoi(l.c_str() + 10);
  return 0;
}

// The call the trace shows started and not returned (its last line without
// a result), or "".
std::string HeldCall(const std::string& tracePath) {
  std::ifstream f(tracePath);
  std::string last;
  for (std::string l; std::getline(f, l);) last = l;
  if (last.empty() || last.find(") = ") != std::string::npos || last.rfind("---", 0) == 0 ||
      last.rfind("+++", 0) == 0)
    return "";
  return last;
}

class FloodPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    for (const char* d : {"/sys/block/mmcblk0", "/dev"}) std::filesystem::create_directories(root_.host(d));
    root_.writeText("/dev/mmcblk0p1", "");
    Put(root_, std::string(kRoot) + "/s.css", std::string("p{color:red}"));
    Put(root_, "/mnt/USB0/Dravo/config/DravoGlobal.cfg", std::string("Authentication:Basic\n"));
    Put(root_, "/mnt/USB0/Dravo/config/security.cfg",
        "Dravo\r\nadmin;" + md5Hex("admin:Dravo:secret") + ";Level5;Level3\r\n");
    UnplugCable(root_);
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_TRUE(WebServerSettled(*panel_, root_, [&] {
      bool closed;
      return BodyOf(exchange(std::string("GET /s.css HTTP/1.0\r\n") + kBasic + "\r\n", &closed)) == "p{color:red}";
    })) << panel_->output();
  }
  std::string exchange(const std::string& bytes, bool* closed) {
    *closed = false;
    int fd = sockwait::ConnectLoopback(80);
    if (fd < 0) return "";
    std::string a = SendAll(fd, bytes) ? ReadAll(fd, closed) : "";
    ::close(fd);
    return a;
  }
  std::string call(const std::string& method, const std::string& body, Session* s = nullptr) {
    bool closed;
    return BodyOf(exchange(PostText(method, body, s, s ? s->cnonce++ : 0), &closed));
  }
  // A session whose key travels encrypted under the key "info" publishes.
  Session create(const std::string& key) {
    return CreateRemoteSession(key, [&](const std::string& m, const std::string& b) { return call(m, b); });
  }
  // R1 to R<kAddresses> as 16-bit integers, subscribed by the session.
  std::string subscribeAll(Session& s) {
    std::string list;
    for (int r = 1; r <= kAddresses; ++r) list += (list.empty() ? "" : "&") + std::string("address%5B%5D=R_") +
                                                  std::to_string(r) + "_0_INT16";
    const std::string sub = Unquoted(Member(call("createsubscription", "", &s), "subscriptionid"));
    EXPECT_FALSE(sub.empty());
    const std::string a = call("subscribedata", "subscriptionid=" + sub + "&" + list, &s);
    EXPECT_EQ(Count(a, "{\"error\":0}"), kAddresses) << a.substr(0, 300);
    return list;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
};

// The web server thread held in the middle of the pass that answers a flood
// of large reads: the control thread still completes its passes, and once
// the server goes on every client gets its whole answer.
TEST_F(FloodPeers, TheScanGoesOnWhileTheWebServerIsInThePassThatServesAFlood) {
  Session s = create("key-of-flood");
  ASSERT_EQ(s.id, "00000001") << panel_->output();
  const std::string list = subscribeAll(s);
  const pid_t server = panel_->threadId("DravoServer");
  ASSERT_GT(server, 0);

  // Every answer the server thread starts to send waits until the tracer
  // lets go of it (far beyond the test's own bounds).
  const std::string trace = root_.host("/server.trace");
  Tracer tracer({"-p", std::to_string(server), "-o", trace, "-e", "trace=sendto,sendmsg,writev,write",
                 "-e", "inject=sendto,sendmsg,writev,write:delay_enter=600s"}, true);
  ASSERT_TRUE(tracer.started());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return TracerOf(panel_->pid(), server) != 0; })) << "strace did not attach";

  std::vector<int> clients;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } closeAll{clients};
  for (int i = 0; i < kClients; ++i) {
    int fd = sockwait::ConnectLoopback(80);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    ASSERT_TRUE(SendNow(fd, PostText("read", list, &s, s.cnonce++))) << "client " << i;
  }
  std::string held;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !(held = HeldCall(trace)).empty(); }))
      << "the server thread sent nothing";
  // The first answer's head (its first bytes as the trace shows them).
  ASSERT_NE(held.find("HTTP/1."), std::string::npos) << held;

  // Passes of the control thread while the server thread stays in its pass.
  for (int k = 0; k < 3; ++k) ASSERT_FALSE(panel_->registers().empty()) << "no main-loop pass while the web pass runs";
  EXPECT_EQ(HeldCall(trace), held) << "the server's pass went on meanwhile";
  for (int fd : clients) EXPECT_TRUE(NothingCame(fd));

  // Let the server go on: no client is left out.
  tracer.stop();
  for (int i = 0; i < kClients; ++i) {
    bool closed;
    const std::string body = BodyOf(ReadAll(clients[i], &closed));
    EXPECT_EQ(Count(body, "{\"value\":"), kAddresses) << "client " << i << ": " << body.substr(0, 200);
  }
}

}  // namespace
