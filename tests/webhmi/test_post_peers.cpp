// The web HMI protocol of the real controller against clients that
// misbehave: raw sockets in a network namespace of the test's own, each
// request written byte for byte, so that a client may put several requests
// on one connection, leave one parked and close, or go on sending after the
// server's answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/sock_wait.h"
#include "support/run_cmd.h"
#include "tests/webhmi/proto_fixture.h"
#include "tests/webhmi/web_fixture.h"
#include "tests/webhmi/web_start.h"
#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_rsa.h"

namespace {

constexpr const char* kRoot = "/mnt/USB0/Dravo/wwwroot";
constexpr const char* kBasic = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";  // admin:secret
constexpr int kR100 = (0x8000 - 1024) / 16 + 99;  // R100 in a register snapshot

int Connect(int port) { return sockwait::ConnectLoopback(static_cast<uint16_t>(port)); }

// What the server sends until the text ends with `end` (or it closes, or
// nothing comes for the hung bound).
std::string ReadUntil(int fd, const std::string& end) {
  std::string out;
  char buf[4096];
  while (out.size() < end.size() || out.compare(out.size() - end.size(), end.size(), end) != 0) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, kHungMs) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Whether the server has closed fd's connection (its end read, nothing else).
bool ClosedByServer(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The inode of the server's end of a client's connection to port 80 (from
// this namespace's TCP table), 0 when not found (it has none before the
// server accepts it).
unsigned long ServerInode(int clientFd) {
  struct sockaddr_in me{};
  socklen_t len = sizeof me;
  if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&me), &len) != 0) return 0;
  const unsigned port = ntohs(me.sin_port);
  std::FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return 0;
  char line[512];
  unsigned long inode = 0;
  while (std::fgets(line, sizeof line, f)) {
    unsigned local = 0, remote = 0;
    unsigned long node = 0;
    // "sl: local:port remote:port st tx:rx tr:when retrnsmt uid timeout inode"
    if (std::sscanf(line, " %*d: %*x:%x %*x:%x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu", &local, &remote, &node) == 3 &&
        local == 80 && remote == port)
      inode = node;
  }
  std::fclose(f);
  return inode;
}

// Whether the process still holds the socket of that inode.
bool Holds(pid_t pid, unsigned long inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    char target[128];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && want == std::string(target, static_cast<size_t>(n))) found = true;
  }
  ::closedir(d);
  return found;
}

// A POST of the protocol as a browser page writes it.
std::string PostText(const std::string& method, const std::string& body, const Session* s = nullptr,
                     uint64_t cnonce = 0) {
  return "POST /Dravo/?" + method + " HTTP/1.1\r\nHost: panel\r\n" + kBasic + (s ? s->header(cnonce) : "") +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}


class PostPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    for (const char* d : {"/sys/block/mmcblk0", "/dev"}) std::filesystem::create_directories(root_.host(d));
    root_.writeText("/dev/mmcblk0p1", "");
    Put(root_, std::string(kRoot) + "/s.css", std::string("p{color:red}"));
    Put(root_, "/mnt/USB0/Dravo/config/DravoGlobal.cfg", std::string("Authentication:Basic\n"));
    Put(root_, "/mnt/USB0/Dravo/config/security.cfg",
        "Dravo\r\nadmin;" + md5Hex("admin:Dravo:secret") + ";Level5;Level3\r\n");
  }
  // Certificate and key of the HTTPS listener.
  void makeCertificate() {
    std::string out, key = root_.host("/k.pem"), crt = root_.host("/c.pem");
    ASSERT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                          "-days", "2", "-subj", "/CN=panel"}, &out), 0) << out;
    Put(root_, "/mnt/USB0/server.pem", root_.readText("/c.pem") + root_.readText("/k.pem"));
  }
  void start() {
    UnplugCable(root_);
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_TRUE(WebServerSettled(*panel_, root_, [&] {
      bool closed;
      return BodyOf(exchange(std::string("GET /s.css HTTP/1.0\r\n") + kBasic + "\r\n", &closed)) == "p{color:red}";
    })) << panel_->output();
  }
  // Bytes written on a new connection in one segment, and all that comes back.
  std::string exchange(const std::string& bytes, bool* closed) {
    *closed = false;
    int fd = Connect(80);
    if (fd < 0) return "";
    std::string a = SendAll(fd, bytes) ? ReadAll(fd, closed) : "";
    ::close(fd);
    return a;
  }
  // The JSON answer of one request of the session (its next cnonce).
  std::string call(const std::string& method, const std::string& body, Session* s = nullptr) {
    bool closed;
    return BodyOf(exchange(PostText(method, body, s, s ? s->cnonce++ : 0), &closed));
  }
  // A session whose key travels encrypted under the key "info" publishes.
  Session create(const std::string& key) {
    return CreateRemoteSession(key, [&](const std::string& m, const std::string& b) { return call(m, b); });
  }
  // A subscription of the session holding R100 (as a 16-bit integer), its
  // first notifications taken.
  void subscribe(Session& s) {
    const std::string sub = Unquoted(Member(call("createsubscription", "", &s), "subscriptionid"));
    ASSERT_FALSE(sub.empty());
    ASSERT_EQ(call("subscribedata", "subscriptionid=" + sub + "&address%5B%5D=R_100_0_INT16", &s),
              "{\"result\":[{\"error\":0}]}");
    ASSERT_NE(call("publish", "longpoll=false", &s).find("\"address\":\"R_100_0_INT16\""), std::string::npos);
  }
  // The server's end of fd's connection, once the controller has accepted it.
  static unsigned long accepted(int fd) {
    unsigned long inode = 0;
    PanelProcess::waitFor([&] { return (inode = ServerInode(fd)) != 0; });
    return inode;
  }
  // Waits until the controller has let go of the server's end of fd's
  // connection (the client closes fd first).
  bool released(unsigned long inode) {
    return PanelProcess::waitFor([&] { return !Holds(panel_->pid(), inode); });
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
};

TEST_F(PostPeers, AParkedPollEndsWithItsConnectionWhateverElseTheConnectionCarried) {
  start();
  Session a = create("key-of-a"), b = create("key-of-b");
  ASSERT_EQ(a.id, "00000001") << panel_->output();
  ASSERT_EQ(b.id, "00000002");
  subscribe(a);
  // Behind a's long poll (nothing is queued, so it parks) the same
  // connection carries a request without a session, or one of b's.
  struct Case {
    const char* what;
    std::string second;
    const char* answer;
  };
  for (const Case& k : {Case{"info", PostText("info", ""), "\"encryptionmodulus\":"},
                        Case{"b's poll", PostText("publish", "longpoll=false", &b, b.cnonce++), "\"remaining\":"}}) {
    int fd = Connect(80);
    ASSERT_GE(fd, 0);
    const unsigned long inode = accepted(fd);
    ASSERT_NE(inode, 0ul);
    ASSERT_TRUE(SendAll(fd, PostText("publish", "", &a, a.cnonce++) + k.second));
    bool closed;
    const std::string got = ReadAll(fd, &closed);
    EXPECT_TRUE(closed) << k.what;
    EXPECT_EQ(Count(got, "HTTP/1.0 "), 1) << k.what << got;
    EXPECT_NE(got.find(k.answer), std::string::npos) << k.what << got;
    ::close(fd);
    ASSERT_TRUE(released(inode)) << k.what;
    // The next client takes the record the closed connection had. When a's
    // page polls again the parked poll is answered nowhere: the newcomer
    // gets the answer to its own request and nothing else.
    int next = Connect(80);
    ASSERT_GE(next, 0);
    ASSERT_TRUE(SendAll(next, std::string("GET /s.css HTTP/1.0\r\n") + kBasic));
    EXPECT_EQ(call("publish", "longpoll=false", &a), "{\"result\":[],\"remaining\":0}") << k.what;
    ASSERT_TRUE(SendAll(next, "\r\n"));
    const std::string own = ReadAll(next, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(own.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << k.what << own;
    EXPECT_EQ(Count(own, "HTTP/1.0 "), 1) << k.what << own;
    EXPECT_EQ(BodyOf(own), "p{color:red}") << k.what;
    ::close(next);
  }
  // a's page goes on: a change reaches its next long poll.
  EXPECT_EQ(call("write", "address%5B%5D=R_100_0_INT16&value%5B%5D=5", &a), "{\"result\":[{\"error\":0}]}");
  EXPECT_NE(call("publish", "", &a).find("\"address\":\"R_100_0_INT16\",\"value\":5"), std::string::npos);
}

TEST_F(PostPeers, OnlyTheRequestThatIsAnsweredIsCarriedOut) {
  makeCertificate();
  start();
  Session a = create("key-of-a");
  ASSERT_EQ(a.id, "00000001") << panel_->output();
  subscribe(a);
  auto write = [&](int value) {
    return PostText("write", "address%5B%5D=R_100_0_INT16&value%5B%5D=" + std::to_string(value), &a, a.cnonce++);
  };
  // Two writes in one segment: the answer is the first's, and the second,
  // never to be answered on a connection that closes, is not carried out.
  bool closed;
  std::string got = exchange(write(11) + write(22), &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(Count(got, "HTTP/1.0 "), 1) << got;
  EXPECT_EQ(BodyOf(got), "{\"result\":[{\"error\":0}]}");
  EXPECT_EQ(panel_->registers()[kR100], 11);
  // A kept connection's GET, then a POST, then one more: the GET's and the
  // POST's answers in order; the POST ends the connection.
  got = exchange(std::string("GET /s.css HTTP/1.1\r\n") + kBasic + "\r\n" + PostText("info", "") + write(33), &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(Count(got, "HTTP/1.0 200 OK\r\n"), 2) << got;
  EXPECT_NE(got.find("p{color:red}HTTP/1.0 200 OK\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\"encryptionmodulus\":"), std::string::npos) << got;
  EXPECT_EQ(panel_->registers()[kR100], 11);
  // What a client sends after the server has answered and closed its side
  // is not carried out either.
  int fd = Connect(80);
  ASSERT_GE(fd, 0);
  const unsigned long inode = accepted(fd);
  ASSERT_TRUE(SendAll(fd, write(44)));
  got = ReadAll(fd, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(BodyOf(got), "{\"result\":[{\"error\":0}]}");
  EXPECT_TRUE(SendAll(fd, write(55)));
  ::close(fd);
  ASSERT_TRUE(released(inode));
  EXPECT_EQ(panel_->registers()[kR100], 44);
  // Over TLS each request in a record of its own, both read at once: the
  // answer is still the first's alone.
  const std::string script =
      "import socket,ssl,sys\n"
      "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
      "t=c.wrap_socket(socket.create_connection(('127.0.0.1',443)))\n"
      "t.sendall(sys.argv[1].encode());t.sendall(sys.argv[2].encode())\n"
      "t.settimeout(30)\n"
      "out=b''\n"
      "while True:\n"
      "  d=t.recv(4096)\n"
      "  if not d: break\n"
      "  out+=d\n"
      "sys.stdout.write(out.decode())\n";
  std::string out;
  EXPECT_EQ(RunCommand({"/usr/bin/python3", "-c", script, write(66), write(77)}, &out), 0) << out;
  EXPECT_EQ(Count(out, "HTTP/1.0 "), 1) << out;
  EXPECT_EQ(BodyOf(out), "{\"result\":[{\"error\":0}]}");
  EXPECT_EQ(panel_->registers()[kR100], 66);
}

TEST_F(PostPeers, ARequestCutShortOfItsLengthByTheClientsCloseIsNotCarriedOut) {
  start();
  Session a = create("key-of-a");
  ASSERT_EQ(a.id, "00000001") << panel_->output();
  subscribe(a);
  ASSERT_EQ(call("write", "address%5B%5D=R_100_0_INT16&value%5B%5D=7", &a), "{\"result\":[{\"error\":0}]}");
  // The body stops two characters short of its Content-Length ("1234"
  // would arrive as "12"), then the client ends its side.
  const std::string whole =
      PostText("write", "address%5B%5D=R_100_0_INT16&value%5B%5D=1234", &a, a.cnonce++);
  int fd = Connect(80);
  ASSERT_GE(fd, 0);
  const unsigned long inode = accepted(fd);
  ASSERT_TRUE(SendAll(fd, whole.substr(0, whole.size() - 2)));
  ::shutdown(fd, SHUT_WR);
  bool closed;
  EXPECT_EQ(ReadAll(fd, &closed), "");
  EXPECT_TRUE(closed);
  ::close(fd);
  ASSERT_TRUE(released(inode));
  EXPECT_EQ(panel_->registers()[kR100], 7);
  // A POST without Content-Length takes its body from what came before the end.
  fd = Connect(80);
  ASSERT_GE(fd, 0);
  const std::string open = "POST /Dravo/?write HTTP/1.0\r\n" + std::string(kBasic) + a.header(a.cnonce++) +
                           "\r\naddress%5B%5D=R_100_0_INT16&value%5B%5D=9";
  ASSERT_TRUE(SendAll(fd, open));
  ::shutdown(fd, SHUT_WR);
  ReadAll(fd, &closed);
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return panel_->registers()[kR100] == 9; }));
}

TEST_F(PostPeers, AKeptConnectionsNextRequestMayBeginInTheSegmentThatEndsTheOneBefore) {
  start();
  Session a = create("key-of-a");
  ASSERT_EQ(a.id, "00000001") << panel_->output();
  subscribe(a);
  const std::string get = std::string("GET /s.css HTTP/1.1\r\nHost: panel\r\n") + kBasic + "\r\n";
  struct Case {
    const char* what;
    std::string next;  // the request behind the kept GET
    size_t cut;        // bytes of it in the GET's segment
    const char* answer;
  };
  const std::string write = PostText("write", "address%5B%5D=R_100_0_INT16&value%5B%5D=4321", &a, a.cnonce++);
  for (const Case& k : {Case{"a GET", std::string("GET /s.css HTTP/1.1\r\nConnection: close\r\n") + kBasic + "\r\n", 10,
                             "p{color:red}"},
                        Case{"a GET behind an empty line",
                             std::string("\r\nGET /s.css HTTP/1.1\r\nConnection: close\r\n") + kBasic + "\r\n", 4,
                             "p{color:red}"},
                        Case{"a POST cut in its head", write, 20, "{\"result\":[{\"error\":0}]}"},
                        Case{"a POST cut in its body", PostText("info", "x=1"), PostText("info", "x=1").size() - 2,
                             "\"encryptionmodulus\":"}}) {
    int fd = Connect(80);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, get + k.next.substr(0, k.cut)));
    // The GET is answered and the connection kept, the next request's start
    // taken with it; then its rest comes in two pieces.
    std::string got = ReadUntil(fd, "p{color:red}");
    ASSERT_NE(got.find("Connection: Keep-Alive\r\n"), std::string::npos) << k.what << got;
    const size_t half = k.cut + (k.next.size() - k.cut) / 2;
    ASSERT_TRUE(SendAll(fd, k.next.substr(k.cut, half - k.cut)));
    ASSERT_TRUE(SendAll(fd, k.next.substr(half)));
    bool closed;
    got = ReadAll(fd, &closed);
    EXPECT_TRUE(closed) << k.what;
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << k.what << ": " << got;
    EXPECT_EQ(Count(got, "HTTP/1.0 "), 1) << k.what << ": " << got;
    EXPECT_NE(BodyOf(got).find(k.answer), std::string::npos) << k.what << ": " << got;
    ::close(fd);
  }
  EXPECT_EQ(panel_->registers()[kR100], 4321);
}

// The current value a new subscription hands over is the item's pending
// notification like any later one: it is replaced, shared and taken back, and
// a page is never told one address twice in one publish.
TEST_F(PostPeers, TheFirstValueOfASubscriptionIsItsPendingNotification) {
  start();
  Session a = create("key-of-a");
  ASSERT_EQ(a.id, "00000001") << panel_->output();
  auto subscription = [&] { return Unquoted(Member(call("createsubscription", "", &a), "subscriptionid")); };
  auto subscribe = [&](const std::string& sub, const char* address) {
    return call("subscribedata", "subscriptionid=" + sub + "&address%5B%5D=" + address, &a);
  };
  const std::string ok = "{\"result\":[{\"error\":0}]}";
  const std::string s1 = subscription(), s2 = subscription();
  ASSERT_FALSE(s1.empty());
  ASSERT_FALSE(s2.empty());
  // Two subscriptions of one page take R200 before it polls: one
  // notification, naming both.
  ASSERT_EQ(subscribe(s1, "R_200_0_INT16"), ok);
  ASSERT_EQ(subscribe(s2, "R_200_0_INT16"), ok);
  // R201 changes before the page's first poll: only its last value.
  ASSERT_EQ(subscribe(s1, "R_201_0_INT16"), ok);
  ASSERT_EQ(call("write", "address%5B%5D=R_201_0_INT16&value%5B%5D=77", &a), ok);
  // R202 is let go again before the poll: nothing of it.
  ASSERT_EQ(subscribe(s1, "R_202_0_INT16"), ok);
  ASSERT_EQ(call("unsubscribedata", "subscriptionid=" + s1 + "&address%5B%5D=R_202_0_INT16", &a), ok);

  const std::string got = call("publish", "longpoll=false", &a);
  EXPECT_EQ(Count(got, "\"address\":\"R_200_0_INT16\""), 1) << got;
  EXPECT_NE(got.find("{\"type\":1,\"subscriptionid\":[\"" + s1 + "\",\"" + s2 + "\"],\"address\":\"R_200_0_INT16\""),
            std::string::npos)
      << got;
  EXPECT_EQ(Count(got, "\"address\":\"R_201_0_INT16\""), 1) << got;
  EXPECT_NE(got.find("\"address\":\"R_201_0_INT16\",\"value\":77,"), std::string::npos) << got;
  EXPECT_EQ(got.find("R_202_0_INT16"), std::string::npos) << got;
  EXPECT_NE(got.find("\"remaining\":0}"), std::string::npos) << got;
}

TEST_F(PostPeers, ARequestRefusedBeforeItsLineIsReadEndsAKeptConnection) {
  start();
  const std::string get = std::string("GET /s.css HTTP/1.1\r\nHost: panel\r\n") + kBasic + "\r\n";
  struct Case {
    std::string bad;
    const char* status;
  };
  for (const Case& k : {Case{"XY / HTTP/1.1\r\n\r\n", "HTTP/1.0 500 No recognizable method found in request\r\n"},
                        Case{"GET /" + std::string(70000, 'a') + "\r\n", "HTTP/1.0 414 Request-URL Too Long\r\n"},
                        Case{"POST /" + std::string(70000, 'a') + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                             "HTTP/1.0 414 Request-URL Too Long\r\n"}}) {
    int fd = Connect(80);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, get));
    ASSERT_NE(ReadUntil(fd, "p{color:red}").find("Connection: Keep-Alive\r\n"), std::string::npos);
    // The refusal does not say Keep-Alive: the server closes after it, as
    // the client that reads it waits for.
    ASSERT_TRUE(SendAll(fd, k.bad));
    bool closed;
    const std::string got = ReadAll(fd, &closed);
    EXPECT_TRUE(closed) << k.status;
    EXPECT_EQ(got.rfind(k.status, 0), 0u) << got.substr(0, 200);
    EXPECT_EQ(got.find("Keep-Alive"), std::string::npos) << got.substr(0, 200);
    ::close(fd);
  }
}

TEST_F(PostPeers, IdleKeptConnectionsGiveWayToNewClients) {
  start();
  // Browsers that keep their connection after a GET and then say nothing,
  // as many as there are connection records.
  std::vector<int> kept;
  for (int i = 0; i < 256; ++i) {
    int fd = Connect(80);
    ASSERT_GE(fd, 0) << i;
    ASSERT_TRUE(SendAll(fd, std::string("GET /s.css HTTP/1.1\r\n") + kBasic + "\r\n"));
    ASSERT_NE(ReadUntil(fd, "p{color:red}").find("Connection: Keep-Alive\r\n"), std::string::npos) << i;
    kept.push_back(fd);
  }
  // A new client is served: the kept connection idle the longest gives way.
  bool closed;
  EXPECT_EQ(BodyOf(exchange(std::string("GET /s.css HTTP/1.0\r\n") + kBasic + "\r\n", &closed)), "p{color:red}");
  EXPECT_TRUE(PanelProcess::waitFor([&] { return ClosedByServer(kept[0]); }));
  // The connection that has just been used stays.
  EXPECT_FALSE(ClosedByServer(kept.back()));
  ASSERT_TRUE(SendAll(kept.back(), std::string("GET /s.css HTTP/1.1\r\nConnection: close\r\n") + kBasic + "\r\n"));
  EXPECT_EQ(BodyOf(ReadAll(kept.back(), &closed)), "p{color:red}");
  for (int fd : kept) ::close(fd);
}

TEST_F(PostPeers, OneTlsClientsFailureDropsNoOtherClient) {
  makeCertificate();
  start();
  // A browser over TLS has sent a request's head; another client sends
  // plain text to the TLS port and is dropped (its error is the server's
  // last). Then the browser's next record comes in two pieces, the server
  // reading the first alone: it waits for the rest, and answers.
  const std::string script =
      "import socket,ssl,sys,time\n"
      "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
      "s=socket.create_connection(('127.0.0.1',443));s.settimeout(30)\n"
      "inc=ssl.MemoryBIO();out=ssl.MemoryBIO();o=c.wrap_bio(inc,out)\n"
      "def flush():\n"
      "  d=out.read()\n"
      "  if d: s.sendall(d)\n"
      "def fill():\n"
      "  d=s.recv(65536)\n"
      "  if not d: raise EOFError('closed by the server')\n"
      "  inc.write(d)\n"
      "while True:\n"
      "  try:\n"
      "    o.do_handshake();break\n"
      "  except ssl.SSLWantReadError:\n"
      "    flush();fill()\n"
      "flush()\n"
      "o.write(sys.argv[1].encode());flush()\n"
      "b=socket.create_connection(('127.0.0.1',443));b.settimeout(30)\n"
      "b.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
      "while b.recv(4096): pass\n"
      "o.write(sys.argv[2].encode());rec=out.read()\n"
      "s.sendall(rec[:3])\n"
      "me=s.getsockname()[1]\n"
      "def unread():\n"
      "  for line in open('/proc/net/tcp').read().splitlines()[1:]:\n"
      "    f=line.split()\n"
      "    if int(f[1].split(':')[1],16)==443 and int(f[2].split(':')[1],16)==me: return int(f[4].split(':')[1],16)\n"
      "  return -1\n"
      "for i in range(3000):\n"
      "  if unread()==0: break\n"
      "  time.sleep(0.01)\n"
      "print('server took the piece' if unread()==0 else 'server left it: %d' % unread())\n"
      "try:\n"
      "  s.sendall(rec[3:])\n"
      "  res=b''\n"
      "  while True:\n"
      "    try:\n"
      "      d=o.read(65536)\n"
      "      if not d: break\n"
      "      res+=d\n"
      "    except ssl.SSLWantReadError:\n"
      "      fill()\n"
      "except Exception as e:\n"
      "  print('end:',type(e).__name__,e)\n"
      "print(res.decode(errors='replace') if 'res' in dir() else '')\n";
  const std::string body = "x=1";
  const std::string head = std::string("POST /Dravo/?info HTTP/1.0\r\n") + kBasic +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::string out;
  RunCommand({"timeout", "120", "/usr/bin/python3", "-c", script, head, body}, &out);
  EXPECT_NE(out.find("server took the piece"), std::string::npos) << out;
  EXPECT_NE(out.find("\"encryptionmodulus\":"), std::string::npos) << out << panel_->output();
}

}  // namespace
