// The real controller's card files on port 80 under HTTP Digest, in a
// network namespace of the test's own: curl keeps working, and an
// Authorization header captured on the wire opens nothing more.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "net_panel.h"
#include "support/devroot.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/screen_pgm.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

// HTTP on with the user admin, password secret.
std::vector<uint8_t> IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  r.users({{"admin", "secret", ""}}, 0x04000000u);
  return netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au));
}

// One request on its own connection; the whole answer (the server closes).
std::string Exchange(const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char b[4096];
    ssize_t n;
    while (sockwait::Ready(fd, POLLIN) && (n = ::recv(fd, b, sizeof b, 0)) > 0) out.append(b, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The nonce of a Digest challenge, "" when the answer is none.
std::string NonceOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.0 401 Unauthorized\r\n", 0) != 0) return "";
  size_t at = answer.find("nonce=\"");
  size_t end = at == std::string::npos ? at : answer.find('"', at + 7);
  return end == std::string::npos ? "" : answer.substr(at + 7, end - at - 7);
}

// Digest responses of admin:secret computed by python3's hashlib; each item
// is method, URI, nonce and count.
std::vector<std::string> Responses(const std::vector<std::array<std::string, 4>>& items) {
  std::vector<std::string> argv = {"python3", "-c",
                                   "import hashlib,sys\n"
                                   "m=lambda s: hashlib.md5(s.encode()).hexdigest()\n"
                                   "a=sys.argv[1:]\n"
                                   "h=m('admin:Controller HTTP Server:secret')\n"
                                   "print(' '.join(m(h+':'+a[i+2]+':'+a[i+3]+':5ac1e2:auth:'+m(a[i]+':'+a[i+1]))"
                                   " for i in range(0,len(a),4)),end='')"};
  for (const auto& item : items) argv.insert(argv.end(), item.begin(), item.end());
  std::string out;
  RunCommand(argv, &out);
  std::vector<std::string> v;
  for (size_t at = 0; at + 32 <= out.size(); at += 33) v.push_back(out.substr(at, 32));
  return v;
}

// A request line with an Authorization header made for `uri`.
std::string Authorized(const std::string& line, const std::string& uri, const std::string& nonce, const std::string& nc,
                       const std::string& response, const std::string& rest = "\r\n") {
  return line + "\r\nAuthorization: Digest username=\"admin\", realm=\"Controller HTTP Server\", nonce=\"" + nonce +
         "\", uri=\"" + uri + "\", qop=auth, nc=" + nc + ", cnonce=\"5ac1e2\", response=\"" + response + "\"\r\n" +
         rest;
}

class HttpDigestE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    // The SD card is in.
    root_.insertCard();
  }
  // The controller serving card files under Digest, its clock moved by the
  // test at its own pace until clock_ is halted.
  void start() {
    // With a screen program: a unit without one gives port 80 to the web HMI server.
    ASSERT_NO_FATAL_FAILURE(StartNetworkPanel(root_, IoConfig(), &panel_, &clock_, &link_, &client_, true));
    root_.writeText("/mnt/USB0/a.htm", "data");
  }
  std::string curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "20", "--digest", "-u", "admin:secret"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    RunCommand(argv, &out);
    return out;
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

TEST_F(HttpDigestE2E, CapturedAnswersOpenNothingMoreWhileCurlKeepsWorking) {
  ASSERT_NO_FATAL_FAILURE(start());
  PanelProcess& panel = *panel_;
  std::unique_ptr<PanelClockDriver>& clock = clock_;
  root_.writeText("/mnt/USB0/b.htm", "other");

  // curl reads and writes card files.
  std::string got;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (got = curl({"http://127.0.0.1/a.htm"})) == "data"; }, 30))
      << got << panel.output();
  EXPECT_EQ(curl({"-w", "%{http_code}", "-X", "PUT", "-H", "Expect:", "--data-binary", "new\n",
                  "http://127.0.0.1/c.txt"}),
            "200");
  EXPECT_EQ(root_.readText("/mnt/USB0/c.txt"), "new\n");
  // A file of many segments arrives whole and right.
  std::string big(200000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 509);
  root_.writeText("/mnt/USB0/big.bin", big);
  EXPECT_EQ(curl({"-o", root_.host("/got.bin"), "-w", "%{http_code}", "http://127.0.0.1/big.bin"}), "200");
  EXPECT_TRUE(root_.readText("/got.bin") == big);

  // A header captured on the wire: it opened /a.htm once.
  std::string challenge = Exchange("GET /a.htm HTTP/1.0\r\n\r\n");
  std::string nonce = NonceOf(challenge);
  ASSERT_FALSE(nonce.empty()) << challenge;
  std::vector<std::string> r = Responses({{"GET", "/a.htm", nonce, "00000001"}, {"GET", "/a.htm", nonce, "00000002"}});
  ASSERT_EQ(r.size(), 2u);
  const std::string captured = Authorized("GET /a.htm HTTP/1.0", "/a.htm", nonce, "00000001", r[0]);
  std::string first = Exchange(captured);
  EXPECT_NE(first.find("\r\n\r\ndata"), std::string::npos) << first;
  // Sent again, on another file, or with PUT: a challenge each time.
  EXPECT_FALSE(NonceOf(Exchange(captured)).empty());
  EXPECT_FALSE(NonceOf(Exchange(Authorized("GET /b.htm HTTP/1.0", "/a.htm", nonce, "00000001", r[0]))).empty());
  EXPECT_FALSE(NonceOf(Exchange(Authorized("PUT /b.htm HTTP/1.0", "/a.htm", nonce, "00000001", r[0],
                                           "Content-Length: 4\r\n\r\nevil")))
                   .empty());
  EXPECT_EQ(root_.readText("/mnt/USB0/b.htm"), "other");

  // The nonce runs out: even a fresh count made with the password is
  // answered with a new nonce, marked stale.
  clock->halt();
  panel.advanceClock(61000000000ull);
  std::string stale = Exchange(Authorized("GET /a.htm HTTP/1.0", "/a.htm", nonce, "00000002", r[1]));
  EXPECT_FALSE(NonceOf(stale).empty()) << stale;
  EXPECT_NE(stale.find("stale=\"true\""), std::string::npos) << stale;
  EXPECT_EQ(curl({"http://127.0.0.1/b.htm"}), "other");
}

// Only the Authorization field itself carries the credentials: a field whose
// name ends in it, or whose value holds its text, standing before it is
// passed over; its name counts in any case.
TEST_F(HttpDigestE2E, OnlyTheAuthorizationFieldCarriesTheCredentials) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string got;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (got = curl({"http://127.0.0.1/a.htm"})) == "data"; }, 30))
      << got << panel_->output();
  struct Case {
    const char* what;
    std::string extra;  // header lines before the Authorization field
    bool otherCase;     // its name written in other letters
  } cases[] = {
      {"a Proxy-Authorization field before it", "\r\nProxy-Authorization: Basic Zm9vOmJhcg==", false},
      {"its text in another field before it", "\r\nX-Note: Authorization: Basic Zm9vOmJhcg==", false},
      {"its name in other letters", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string nonce = NonceOf(Exchange("GET /a.htm HTTP/1.0\r\n\r\n"));
    ASSERT_FALSE(nonce.empty());
    std::vector<std::string> r = Responses({{"GET", "/a.htm", nonce, "00000001"}});
    ASSERT_EQ(r.size(), 1u);
    std::string request = Authorized("GET /a.htm HTTP/1.0" + c.extra, "/a.htm", nonce, "00000001", r[0]);
    if (c.otherCase) request.replace(request.find("\r\nAuthorization:"), 16, "\r\naUTHORIZATION:");
    std::string answer = Exchange(request);
    EXPECT_NE(answer.find("\r\n\r\ndata"), std::string::npos) << answer;
  }
  // The field's text in another field, with no Authorization field: a challenge.
  std::string nonce = NonceOf(Exchange("GET /a.htm HTTP/1.0\r\n\r\n"));
  std::vector<std::string> r = Responses({{"GET", "/a.htm", nonce, "00000001"}});
  ASSERT_EQ(r.size(), 1u);
  std::string hidden = Authorized("GET /a.htm HTTP/1.0", "/a.htm", nonce, "00000001", r[0]);
  hidden.replace(hidden.find("Authorization:"), 14, "X-Note: Authorization:");
  EXPECT_FALSE(NonceOf(Exchange(hidden)).empty()) << "credentials taken from another field";
}

}  // namespace
