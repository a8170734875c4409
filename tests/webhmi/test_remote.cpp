// Remote servers: this server (in this process, in a network namespace of
// the test's own) forwards a browser page's requests to a second controller
// on loopback (a real `panel` process), which checks every session header,
// cipher and credential itself; challenges a second instance could not send
// come from a small responder thread; remote servers over TLS are
// `openssl s_server`.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "support/netns.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/sock_wait.h"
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
    fd_ = sockwait::ListenLoopback(port, 8);
    ok_ = fd_ >= 0;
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

extern "C" char** environ;

// `openssl s_server` on 127.0.0.1:port with a certificate and its key. What
// arrives through TLS shows on its output; once a whole request (header and
// Content-Length bytes) has come, `answer` goes back and its input is
// closed, upon which it closes the connection and ends. With `held`, the
// answer's last `held` bytes wait for release().
class TlsPeer {
 public:
  TlsPeer(uint16_t port, const std::string& cert, const std::string& key, std::string answer, size_t held = 0)
      : answer_(std::move(answer)), held_(held) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", accept,  "-cert",
                                     cert,      "-key",     key,       "-naccept", "1"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
    reader_ = std::thread([this] { run(); });
  }
  ~TlsPeer() {
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);  // our own child, by its id
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (reader_.joinable()) reader_.join();
    if (fromPeer_ >= 0) ::close(fromPeer_);
  }
  // True once it listens (its "ACCEPT" line).
  bool listening() {
    return PanelProcess::waitFor([&] { return output().find("ACCEPT\n") != std::string::npos; }, kHungSeconds);
  }
  std::string output() {
    std::lock_guard<std::mutex> l(m_);
    return text_;
  }
  bool answered() {
    std::lock_guard<std::mutex> l(m_);
    return answered_;
  }
  // The held rest of the answer goes out, and the input ends.
  void release() {
    std::lock_guard<std::mutex> l(m_);
    put(answer_.substr(answer_.size() - held_));
    closeInput();
  }

 private:
  void run() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fromPeer_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> l(m_);
      text_.append(buf, static_cast<size_t>(n));
      if (!answered_ && wholeRequest()) {
        answered_ = true;
        put(answer_.substr(0, answer_.size() - held_));
        if (!held_) closeInput();
      }
    }
  }
  bool wholeRequest() const {
    const size_t start = text_.find("POST ");
    const size_t end = start == std::string::npos ? start : text_.find("\r\n\r\n", start);
    if (end == std::string::npos) return false;
    const size_t cl = text_.find("Content-Length: ", start);
    const size_t length = cl < end ? std::stoul(text_.substr(cl + 16)) : 0;
    return text_.size() >= end + 4 + length;
  }
  void put(const std::string& bytes) {
    if (toPeer_ >= 0 && ::write(toPeer_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      closeInput();
  }
  void closeInput() {
    if (toPeer_ >= 0) ::close(toPeer_);
    toPeer_ = -1;
  }
  pid_t pid_ = -1;
  int toPeer_ = -1, fromPeer_ = -1;
  std::string answer_;
  size_t held_ = 0;
  std::mutex m_;
  std::string text_;
  bool answered_ = false;
  std::thread reader_;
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
  // onPass, when given, runs after every dispatcher pass with the browser's connection.
  std::string via(const std::string& method, const std::string& body, const std::string& server,
                  const std::string& remoteSession = "",
                  const std::function<void(DravoConnection*)>& onPass = nullptr) {
    std::string h = s_.next();
    h.insert(h.size() - 2, ", servername=\"" + server + "\"" +
                               (remoteSession.empty() ? "" : ", serversessionid=\"" + remoteSession + "\""));
    DravoConnection* c = open();
    feed(c, postText(method, body, authorization() + h));
    for (int i = 0; i < 20000 && dravo_comm_queued(c) == 0; ++i) {
      dravo_comm_mainloop_accept_conn();
      if (onPass) onPass(c);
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
  // Nothing listens on 81 (in plain or TLS); a host that does not resolve;
  // an address no route leads to (the namespace has none).
  for (auto [name, host, port, tls] : {std::tuple{"closed", "127.0.0.1", 81, 0}, std::tuple{"tls", "127.0.0.1", 81, 1},
                                       std::tuple{"nohost", "no-such-host.invalid", 81, 0},
                                       std::tuple{"noroute", "10.9.9.9", 81, 0}}) {
    dravo_server_remote_server_define(name, host, static_cast<uint16_t>(port), tls);
    dravo_server_remote_server_enable(name, 1);
  }
  EXPECT_EQ(Member(via("info", "", "closed"), "error"), "601");
  EXPECT_EQ(Member(via("info", "", "noroute"), "error"), "607");
  EXPECT_TRUE(Logged("connect failed: Network is unreachable"));
  EXPECT_EQ(Member(via("info", "", "tls"), "error"), "601");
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

// Remote servers over TLS: the request reaches `openssl s_server` only
// through a handshake whose certificate chains to the device's trust store
// and names the host the server was defined with.
class RemoteTls : public Remote {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Remote::SetUp());
    if (IsSkipped()) return;
    dir_ = root_.host("/tls");
    std::filesystem::create_directories(dir_);
    std::string out;
    const std::string ec = "ec_paramgen_curve:prime256v1";
    ASSERT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", at("ca.key"),
                          "-out", at("ca.pem"), "-days", "30", "-subj", "/CN=Test CA"},
                         &out),
              0)
        << out;
    // Signed by the CA: for this machine's names, and for another name only.
    ASSERT_NO_FATAL_FAILURE(signedCert("good", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_NO_FATAL_FAILURE(signedCert("other", "DNS:other.example"));
    // Its own signer, with the right name.
    ASSERT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
                          at("self.key"), "-out", at("self.pem"), "-days", "30", "-subj", "/CN=localhost", "-addext",
                          "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                         &out),
              0)
        << out;
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  void signedCert(const std::string& name, const std::string& names) {
    std::string out;
    ASSERT_EQ(RunCommand({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", at(name + ".key"), "-out", at(name + ".csr"), "-subj", "/CN=" + name},
                         &out),
              0)
        << out;
    Put(root_, "/tls/" + name + ".ext", "subjectAltName=" + names + "\n");
    ASSERT_EQ(RunCommand({"openssl", "x509", "-req", "-in", at(name + ".csr"), "-CA", at("ca.pem"), "-CAkey",
                          at("ca.key"), "-CAcreateserial", "-out", at(name + ".pem"), "-days", "30", "-extfile",
                          at(name + ".ext")},
                         &out),
              0)
        << out;
  }
  // The CA in the device's trust store.
  void trustCa() { Put(root_, "/etc/ssl/certs/ca-certificates.crt", root_.readText("/tls/ca.pem")); }
  std::string dir_;
};

// An info answer of the remote, framed by the end of its stream (no Content-Length).
constexpr const char* kRemoteInfo =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"loginmethod\":\"http\",\"maxtimeout\":60}";

TEST_F(RemoteTls, ARequestTravelsOnlyToAPeerWhoseCertificateChecksOut) {
  trustCa();
  struct Case {
    const char* cert;
    const char* host;
    bool accepted;
  } cases[] = {
      {"good", "localhost", true},
      {"good", "127.0.0.1", true},   // the address is checked as an address
      {"self", "localhost", false},  // not signed by anything the device trusts
      {"other", "localhost", false},  // a trusted chain for another name
  };
  uint16_t port = 4430;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " as " + c.host);
    ErrorLog().clear();
    TlsPeer peer(port, at(std::string(c.cert) + ".pem"), at(std::string(c.cert) + ".key"), kRemoteInfo);
    ASSERT_TRUE(peer.listening()) << peer.output();
    const std::string name = "s" + std::to_string(port);
    ASSERT_GE(dravo_server_remote_server_define(name.c_str(), c.host, port++, 1), 0);
    dravo_server_remote_server_enable(name.c_str(), 1);
    const std::string answer = via("info", "", name);
    if (c.accepted) {
      EXPECT_EQ(answer, "{\"loginmethod\":\"http\",\"maxtimeout\":60}");
      EXPECT_NE(peer.output().find("POST /Dravo/?info HTTP/1.0\r\n"), std::string::npos) << peer.output();
      EXPECT_NE(peer.output().find("Connection: close\r\n"), std::string::npos) << peer.output();
    } else {
      EXPECT_EQ(Member(answer, "error"), "601") << answer;
      EXPECT_TRUE(Logged("certificate of the remote server refused")) << ::testing::PrintToString(ErrorLog());
      EXPECT_EQ(peer.output().find("POST "), std::string::npos) << peer.output();
    }
  }
}

TEST_F(RemoteTls, AnAnswerWithoutLengthIsWholeWhenItsStreamEnds) {
  trustCa();
  // The body's end comes in a later record, once the head and the first
  // bytes were read (and kept, or wrongly taken for the whole answer).
  TlsPeer peer(4442, at("good.pem"), at("good.key"), kRemoteInfo, 12);
  ASSERT_TRUE(peer.listening()) << peer.output();
  dravo_server_remote_server_define("s", "localhost", 4442, 1);
  dravo_server_remote_server_enable("s", 1);
  bool released = false;
  const std::string answer = via("info", "", "s", "", [&](DravoConnection* browser) {
    bool kept = false;
    for (DravoConnection* c = dravo_conn_all.head; c; c = c->all.next) kept = kept || (c->client && c->pending);
    if (!released && (kept || dravo_comm_queued(browser) > 0)) {
      peer.release();
      released = true;
    }
  });
  EXPECT_TRUE(released);
  EXPECT_EQ(answer, "{\"loginmethod\":\"http\",\"maxtimeout\":60}");
}

TEST_F(RemoteTls, WithoutATrustStoreEvenTheRightCertificateIsRefused) {
  TlsPeer peer(4440, at("good.pem"), at("good.key"), kRemoteInfo);
  ASSERT_TRUE(peer.listening()) << peer.output();
  dravo_server_remote_server_define("s", "localhost", 4440, 1);
  dravo_server_remote_server_enable("s", 1);
  EXPECT_EQ(Member(via("info", "", "s"), "error"), "601");
  EXPECT_TRUE(Logged("cannot open /etc/ssl/certs/ca-certificates.crt"));
  EXPECT_TRUE(Logged("certificate of the remote server refused"));
  EXPECT_EQ(peer.output().find("POST "), std::string::npos) << peer.output();
}

TEST_F(RemoteTls, TheHashedCertificateFolderServesAsTrustStore) {
  // No bundle file: the CA only in the folder, under its hash name.
  Put(root_, "/etc/ssl/certs/test-ca.pem", root_.readText("/tls/ca.pem"));
  std::string out;
  ASSERT_EQ(RunCommand({"openssl", "rehash", root_.host("/etc/ssl/certs")}, &out), 0) << out;
  TlsPeer peer(4443, at("good.pem"), at("good.key"), kRemoteInfo);
  ASSERT_TRUE(peer.listening()) << peer.output();
  dravo_server_remote_server_define("s", "localhost", 4443, 1);
  dravo_server_remote_server_enable("s", 1);
  EXPECT_EQ(via("info", "", "s"), "{\"loginmethod\":\"http\",\"maxtimeout\":60}");
}

TEST_F(RemoteTls, WithoutLibsslNoConnectionIsOpened) {
  trustCa();
  Put(root_, "/sim/nolib/libssl.so", std::string());
  Put(root_, "/sim/nolib/libssl.so.3", std::string());
  dravo_server_remote_server_define("s", "localhost", 4441, 1);
  dravo_server_remote_server_enable("s", 1);
  EXPECT_EQ(Member(via("info", "", "s"), "error"), "607");
  EXPECT_TRUE(Logged("Cannot load SSL library"));
}

}  // namespace
