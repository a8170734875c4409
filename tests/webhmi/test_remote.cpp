// Remote servers: this server (in this process, in a network namespace of
// the test's own) forwards a browser page's requests to a second controller
// on loopback (a real `panel` process), which checks every session header,
// cipher and credential itself; challenges a second instance could not send
// come from a small responder thread.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/netns.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "tests/webhmi/proto_fixture.h"
#include "tests/webhmi/web_start.h"
#include "webhmi/binding/dravo_vars.h"
#include "webhmi/server/dravo_comm.h"
#include "webhmi/server/dravo_remote.h"

namespace {

// Answers every request on 127.0.0.1:port with one fixed answer.
class Responder {
 public:
  Responder(uint16_t port, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    t_ = std::thread([this] { run(); });
  }
  ~Responder() {
    stop_ = true;
    t_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int requests() const { return requests_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      for (int i = 0; i < 200 && in.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread t_;
};

class Remote : public ProtoTest {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ProtoTest::SetUp();
    s_ = createSession();
  }
  void startSecond() {
    second_ = std::make_unique<DevRoot>();
    // This process keeps its own device root.
    setenv("PANEL_ROOT", root_.path().c_str(), 1);
    PLAT_Init();
    DevRoot& r = *second_;
    for (const char* d : {"/sys/block/mmcblk0", "/dev", "/mnt/cfg"}) std::filesystem::create_directories(r.host(d));
    r.writeText("/dev/mmcblk0p1", "");
    Put(r, "/mnt/USB0/Dravo/wwwroot/s.css", std::string("p{}"));
    Put(r, "/mnt/USB0/Dravo/config/security.cfg", securityFile());
    Put(r, "/mnt/USB0/Dravo/config/DravoGlobal.cfg", std::string("Authentication:Basic\n"));
    UnplugCable(r);
    panel_ = std::make_unique<PanelProcess>(r);
    ASSERT_TRUE(WebServerSettled(*panel_, r, [&] {
      std::string out;
      RunCommand({"curl", "-s", "--max-time", "5", "-u", "admin:secret", "http://127.0.0.1/s.css"}, &out);
      return out == "p{}";
    })) << panel_->output();
  }
  // A request of the page with the session header naming a server (and a
  // session there); the answer that comes back, the dispatcher running.
  std::string via(const std::string& method, const std::string& body, const std::string& server,
                  const std::string& remoteSession = "") {
    std::string h = s_.next();
    h.insert(h.size() - 2, ", servername=\"" + server + "\"" +
                               (remoteSession.empty() ? "" : ", serversessionid=\"" + remoteSession + "\""));
    DravoConnection* c = open();
    feed(c, postText(method, body, authorization() + h));
    for (int i = 0; i < 20000 && dravo_comm_queued(c) == 0; ++i) {
      dravo_comm_mainloop_accept_conn();
      dravo_comm_wait(1);
    }
    std::string raw = sent(c);
    close(c);
    if (getenv("REMOTE_TRACE")) std::fprintf(stderr, "%s -> %s\n", method.c_str(), raw.c_str());
    return BodyOf(raw);
  }
  static std::string unquote(const std::string& v) { return v.size() >= 2 ? v.substr(1, v.size() - 2) : v; }
  Session s_;
  std::unique_ptr<DevRoot> second_;
  std::unique_ptr<PanelProcess> panel_;
};

TEST_F(Remote, APageWorksOnTheSecondControllerThroughThisOne) {
  ASSERT_NO_FATAL_FAILURE(startSecond());
  ASSERT_EQ(dravo_server_remote_server_define("b", "127.0.0.1", 80, 0), 0);
  EXPECT_EQ(Member(via("info", "", "b"), "error"), "601") << "defined but not enabled";
  dravo_server_remote_server_enable("b", 1);

  // The remote's own info: another key than ours.
  std::string info = via("info", "", "b");
  std::string modulus = unquote(Member(info, "encryptionmodulus"));
  ASSERT_EQ(modulus.size(), 256u) << info;
  EXPECT_NE(modulus, unquote(Member(post("info"), "encryptionmodulus")));

  // A session there: the cipher travels under the remote's key.
  std::string created = via("createsession", "cipher=00", "b");
  std::string id = unquote(Member(created, "sessionid"));
  ASSERT_EQ(id, "00000001") << created;
  EXPECT_EQ(dravo_engine_remote_session_count(0), 1);

  // Requests there carry the remote session's header and counter: the
  // second controller checks digest and replay itself.
  std::string sub = unquote(Member(via("createsubscription", "", "b", id), "subscriptionid"));
  ASSERT_FALSE(sub.empty());
  EXPECT_EQ(via("subscribedata", "subscriptionid=" + sub + "&" + addresses({"R_100_0_INT16"}), "b", id),
            "{\"result\":[{\"error\":0}]}");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Member(via("read", addresses({"R_100_0_INT16"}), "b", id), "result").substr(0, 10), "[{\"value\":")
        << i;
  // Forwarded requests are not also served here.
  EXPECT_EQ(dravo_variable_count(), 0);
  EXPECT_EQ(Member(via("read", addresses({"R_100_0_INT16"}), "b", "77777777"), "error"), "603");
  EXPECT_EQ(Member(via("read", addresses({"R_100_0_INT16"}), "b"), "error"), "603") << "no remote session named";
  EXPECT_EQ(Member(via("read", addresses({"R_100_0_INT16"}), "nobody"), "error"), "601");

  // Unused for longer than the remote's longest time-out, the remote session expires.
  const uint64_t limit = std::stoull(Member(info, "maxtimeout"));
  ConnectionTimeOut = 65535;  // our own session stays
  advanceUnits(2 * limit + 2);
  dravo_server_session_tick(now());
  EXPECT_TRUE(Logged("Expiring remote session 00000001 on master session " + s_.id + " due to inactivity"));
  EXPECT_EQ(dravo_engine_remote_session_count(0), 0);
  EXPECT_EQ(Member(via("read", addresses({"R_100_0_INT16"}), "b", id), "error"), "603");
}

TEST_F(Remote, ServersThatCannotBeReachedOrLoggedIntoAnswerTheirCodes) {
  // Nothing listens on 81; TLS toward remotes is not available; a host that
  // does not resolve; an address no route leads to (the namespace has none).
  for (auto [name, host, port, tls] : {std::tuple{"closed", "127.0.0.1", 81, 0}, std::tuple{"tls", "127.0.0.1", 81, 1},
                                       std::tuple{"nohost", "no-such-host.invalid", 81, 0},
                                       std::tuple{"noroute", "10.9.9.9", 81, 0}}) {
    dravo_server_remote_server_define(name, host, static_cast<uint16_t>(port), tls);
    dravo_server_remote_server_enable(name, 1);
  }
  EXPECT_EQ(Member(via("info", "", "closed"), "error"), "601");
  EXPECT_EQ(Member(via("info", "", "noroute"), "error"), "607");
  EXPECT_TRUE(Logged("connect failed: Network is unreachable"));
  EXPECT_EQ(Member(via("info", "", "tls"), "error"), "607");
  EXPECT_EQ(Member(via("info", "", "nohost"), "error"), "602");
  // Without the remote's info there is no key for a session or a login.
  EXPECT_EQ(Member(via("createsession", "cipher=00", "closed"), "error"), "606");
  // Requests other than info and createsession need a session there.
  EXPECT_EQ(Member(via("login", "username=admin", "closed"), "error"), "603");
}

TEST_F(Remote, ChallengesOfTheRemoteAreAnsweredOrRefusedWithTheirCodes) {
  const char* kBody = "\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* challenge;
    const char* code;
  } cases[] = {
      {"Negotiate abc", "612"},
      {"Digest realm=\"Dravo\", nonce=\"n1\", qop=\"auth-int\"", "615"},
      {"Digest realm=\"Dravo\", nonce=\"n1\", algorithm=SHA-256, qop=\"auth\"", "615"},
      {"Digest realm=\"Dravo\", qop=\"auth\"", "616"},
      {"Digest realm=\"Dravo\", nonce=\"n1\", qop=\"auth\"", "610"},  // our own login is Basic
      {"Basic realm=\"Other\"", "614"},
      {"Basic realm=\"Dravo\"", "609"},  // answered, and refused again
  };
  uint16_t port = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenge);
    Responder peer(port, std::string("HTTP/1.0 401 Authorization Required\r\nWWW-Authenticate: ") + c.challenge + kBody);
    ASSERT_TRUE(peer.ok());
    const std::string name = "p" + std::to_string(port);
    dravo_server_remote_server_define(name.c_str(), "127.0.0.1", port++, 0);
    dravo_server_remote_server_enable(name.c_str(), 1);
    EXPECT_EQ(Member(via("info", "", name), "error"), c.code);
  }
}

}  // namespace
