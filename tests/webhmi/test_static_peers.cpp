// The web project's files served by the real controller to browsers that
// misbehave: paths that try to leave the web root, links on the card, and
// clients that stop reading a large file. Raw sockets in a network namespace
// of the test's own.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/sock_wait.h"
#include "tests/webhmi/proto_fixture.h"
#include "tests/webhmi/web_fixture.h"
#include "tests/webhmi/web_start.h"

namespace {

constexpr const char* kRoot = "/mnt/USB0/Dravo/wwwroot";
constexpr const char* kBasic = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";  // admin:secret
constexpr const char* kCss = "p{color:red}";

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class StaticPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    for (const char* d : {"/sys/block/mmcblk0", "/dev"}) std::filesystem::create_directories(root_.host(d));
    root_.writeText("/dev/mmcblk0p1", "");
    Put(root_, std::string(kRoot) + "/s.css", std::string(kCss));
    Put(root_, "/mnt/USB0/Dravo/config/security.cfg",
        "Dravo\r\nadmin;" + md5Hex("admin:Dravo:secret") + ";Level5;Level3\r\n");
    config("");
  }
  void config(const std::string& extra) {
    Put(root_, "/mnt/USB0/Dravo/config/DravoGlobal.cfg", "Authentication:Basic\n" + extra);
  }
  // With the manual clock, time moves until the server answers after the
  // restart that plugging the cable in brings, then only when the test moves it.
  void start(const PanelProcess::Options& options = {}) {
    UnplugCable(root_);
    panel_ = std::make_unique<PanelProcess>(root_, options);
    std::unique_ptr<PanelClockDriver> driver;
    if (options.manualClock) driver = std::make_unique<PanelClockDriver>(*panel_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_TRUE(WebServerSettled(*panel_, root_, [&] { return BodyOf(get("/s.css")) == kCss; })) << panel_->output();
  }
  // One request on a new connection, in one segment; all that comes back.
  std::string exchange(const std::string& bytes) {
    int fd = sockwait::ConnectLoopback(80);
    if (fd < 0) return "";
    bool closed;
    std::string a = SendAll(fd, bytes) ? ReadAll(fd, &closed) : "";
    ::close(fd);
    return a;
  }
  std::string get(const std::string& url, const char* method = "GET") {
    return exchange(std::string(method) + " " + url + " HTTP/1.0\r\n" + kBasic + "\r\n");
  }
  std::string host(const std::string& devicePath) { return root_.host(devicePath); }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
};

TEST_F(StaticPeers, PathsThatTryToLeaveTheWebRootServeNothingFromOutside) {
  Put(root_, std::string(kRoot) + "/sub/a.htm", std::string("<p>a</p>"));
  start();
  struct Case {
    const char* url;
    const char* status;
  } cases[] = {
      {"/..%2fconfig/security.cfg", "HTTP/1.0 403 Forbidden - no .. allowed"},
      {"/%2e%2e/config/security.cfg", "HTTP/1.0 403 Forbidden - no .. allowed"},
      {"/.%2E/config/security.cfg", "HTTP/1.0 403 Forbidden - no .. allowed"},
      {"/..\\config\\security.cfg", "HTTP/1.0 403 Forbidden - no .. allowed"},
      {"/sub/..%5c..%5cconfig%5csecurity.cfg", "HTTP/1.0 403 Forbidden - no .. allowed"},
      {"/sub/%2e%2e", "HTTP/1.0 403 Forbidden - no .. allowed"},
      {"/..?x=/config/security.cfg", "HTTP/1.0 403 Forbidden - no .. allowed"},
      {"/..%00/config/security.cfg", "HTTP/1.0 403 Forbidden - no .. allowed"},
      {"%2e%2e/config/security.cfg", "HTTP/1.0 403 Forbidden - is not an absolute path"},
      {"/sub", "HTTP/1.0 404 Not Found"},  // a folder without index file
      {"/s.css%00.png", "HTTP/1.0 200 OK"},
      {"//sub//a.htm", "HTTP/1.0 200 OK"},
      {"/S.CSS", "HTTP/1.0 200 OK"},  // the card's names know no case
      {"/s.css?x=1#y", "HTTP/1.0 200 OK"},
      {"/s.css#/../../config/security.cfg", "HTTP/1.0 200 OK"},  // the fragment is no part of the path
  };
  for (const Case& c : cases) {
    std::string a = get(c.url);
    EXPECT_EQ(StatusLine(a), c.status) << c.url;
    EXPECT_EQ(a.find("admin;"), std::string::npos) << c.url;
    EXPECT_EQ(StatusLine(get(c.url, "HEAD")), c.status) << c.url;
  }
  EXPECT_EQ(StatusLine(get("/" + std::string(300, 'a') + ".htm")), "HTTP/1.0 414 Request-URL Too Long");
  EXPECT_EQ(StatusLine(get("/%2" + std::string(70000, 'a'))), "HTTP/1.0 414 Request-URL Too Long");
  EXPECT_TRUE(panel_->running());
}

TEST_F(StaticPeers, LinksOnTheCardServeNothingFromOutsideTheWebRoot) {
  // A file outside the device's folders altogether, and a folder of the
  // device that is not the web project's.
  root_.writeText("/outside.txt", "host secret");
  Put(root_, "/mnt/cfg/index.htm", std::string("device settings"));
  const std::string www = host(kRoot);
  namespace fs = std::filesystem;
  fs::create_symlink("s.css", www + "/inside.css");
  fs::create_symlink("../config/security.cfg", www + "/pw.htm");
  fs::create_symlink(host("/outside.txt"), www + "/host.txt");
  fs::create_symlink(host("/mnt/cfg"), www + "/cfg");
  fs::create_directories(www + "/d");
  fs::create_symlink("../../config/security.cfg", www + "/d/index.htm");
  start();
  struct Case {
    const char* url;
    const char* status;
  } cases[] = {
      {"/inside.css", "HTTP/1.0 200 OK"},       // a link that stays inside is served
      {"/pw.htm", "HTTP/1.0 404 Not Found"},    // relative, out to the security file
      {"/host.txt", "HTTP/1.0 404 Not Found"},  // absolute, out of the card
      {"/cfg/index.htm", "HTTP/1.0 404 Not Found"},
      {"/cfg/", "HTTP/1.0 404 Not Found"},      // a linked folder's index file
      {"/d/", "HTTP/1.0 404 Not Found"},        // an index file that is a link out
  };
  for (const Case& c : cases) {
    std::string a = get(c.url);
    EXPECT_EQ(StatusLine(a), c.status) << c.url;
    for (const char* secret : {"admin;", "host secret", "device settings"})
      EXPECT_EQ(a.find(secret), std::string::npos) << c.url << " served " << secret;
    EXPECT_EQ(StatusLine(get(c.url, "HEAD")), c.status) << c.url;
  }
  EXPECT_EQ(BodyOf(get("/inside.css")), kCss);
}

TEST_F(StaticPeers, AClientThatStopsReadingIsClosedAfterTheConnectionTimeOutAndASlowReaderIsNot) {
  config("KeepAlive:10\n");
  const size_t size = 8u << 20;
  std::string big(size, 'x');
  for (size_t i = 0; i < size; i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  Put(root_, std::string(kRoot) + "/big.bin", big);
  PanelProcess::Options o;
  o.manualClock = true;
  start(o);
  const std::string request = std::string("GET /big.bin HTTP/1.0\r\n") + kBasic + "\r\n";
  // Small receive buffers: what a client leaves unread backs up into the server.
  int stalled = sockwait::ConnectLoopback(80, 4096), slow = sockwait::ConnectLoopback(80, 4096);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(SendAll(stalled, request));
  ASSERT_TRUE(SendAll(slow, request));
  ASSERT_TRUE(sockwait::Ready(stalled, POLLIN));
  std::string slowGot;
  // 4 s steps of the server clock, 10 s of time-out: the slow client takes
  // some of the answer in each step (the server's send goes on, later than
  // the step), the stalled one never.
  for (int step = 0; step < 6; ++step) {
    char buf[16384];
    ssize_t n;
    while ((n = ::recv(slow, buf, sizeof buf, MSG_DONTWAIT)) > 0) slowGot.append(buf, static_cast<size_t>(n));
    ASSERT_TRUE(sockwait::Ready(slow, POLLIN)) << step;  // sent after the drain, at this step's time
    panel_->advanceClock(4000000000ull);
  }
  // The server lets go of the stalled client's connection (its tick comes
  // after the clock has moved), and the client finds it closed short of the
  // answer.
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    std::optional<sockwait::Sock> end = sockwait::ServerEnd(stalled, 80);
    return !end || !end->open;
  })) << "the server still holds the connection of a client that stopped reading";
  bool closed;
  std::string stalledGot = ReadAll(stalled, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(stalledGot.size(), size) << "the server went on sending to a client that had stopped reading";
  EXPECT_EQ(stalledGot.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  ::close(stalled);
  // The slow one gets its whole file.
  slowGot += ReadAll(slow, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(BodyOf(slowGot).size(), size);
  EXPECT_TRUE(BodyOf(slowGot) == big) << "the slow client's file differs";
  ::close(slow);
  EXPECT_EQ(BodyOf(get("/s.css")), kCss);
}

TEST_F(StaticPeers, AFileCutOrReplacedWhileItIsSentEndsItsAnswerAndNothingElse) {
  const size_t size = 8u << 20;
  const std::string big(size, 'b');
  Put(root_, std::string(kRoot) + "/cut.bin", big);
  Put(root_, std::string(kRoot) + "/new.bin", big);
  start();
  const std::string www = host(kRoot);
  // Small receive buffers hold both answers back in the server.
  int cut = sockwait::ConnectLoopback(80, 4096), replaced = sockwait::ConnectLoopback(80, 4096);
  ASSERT_GE(cut, 0);
  ASSERT_GE(replaced, 0);
  ASSERT_TRUE(SendAll(cut, std::string("GET /cut.bin HTTP/1.0\r\n") + kBasic + "\r\n"));
  ASSERT_TRUE(SendAll(replaced, std::string("GET /new.bin HTTP/1.0\r\n") + kBasic + "\r\n"));
  ASSERT_TRUE(sockwait::Ready(cut, POLLIN));
  ASSERT_TRUE(sockwait::Ready(replaced, POLLIN));
  // One file cut short in place, the other replaced by a new one (as an
  // upload of the project writes it).
  std::filesystem::resize_file(www + "/cut.bin", 1u << 20);
  Put(root_, std::string(kRoot) + "/new.tmp", std::string("other"));
  std::filesystem::rename(www + "/new.tmp", www + "/new.bin");
  bool closed;
  std::string a = ReadAll(cut, &closed);
  EXPECT_TRUE(closed) << "the answer of a file cut short never ended";
  EXPECT_LT(BodyOf(a).size(), size);
  EXPECT_NE(a.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
  a = ReadAll(replaced, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(BodyOf(a) == big) << "the file opened is sent whole, as it was";
  ::close(cut);
  ::close(replaced);
  EXPECT_EQ(BodyOf(get("/new.bin")), "other");
  EXPECT_TRUE(panel_->running());
}

TEST_F(StaticPeers, HeadOfALargeFileAndRangesOnAKeptConnectionKeepTheAnswersApart) {
  const size_t size = 5u << 20;
  Put(root_, std::string(kRoot) + "/big.bin", std::string(size, 'z'));
  start();
  // HEAD of the large file, a GET with a Range and a bad If-Modified-Since,
  // then a small file, pipelined on one kept connection.
  int fd = sockwait::ConnectLoopback(80);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, std::string("HEAD /big.bin HTTP/1.1\r\n") + kBasic + "\r\n" +
                              "GET /s.css HTTP/1.1\r\nRange: bytes=2-4\r\nIf-Modified-Since: not a date\r\n" +
                              kBasic + "\r\n" + "GET /s.css HTTP/1.1\r\nConnection: close\r\n" + kBasic + "\r\n"));
  bool closed;
  std::string a = ReadAll(fd, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  const size_t second = a.find("HTTP/1.0 200 OK\r\n", 1);
  ASSERT_NE(second, std::string::npos) << a;
  const std::string head = a.substr(0, second);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n") << "HEAD carries no body";
  const std::string rest = a.substr(second);
  const size_t third = rest.find("HTTP/1.0 200 OK\r\n", 1);
  ASSERT_NE(third, std::string::npos) << rest;
  EXPECT_EQ(BodyOf(rest.substr(0, third)), kCss) << "a Range is answered with the whole file";
  EXPECT_EQ(BodyOf(rest.substr(third)), kCss);
}

TEST_F(StaticPeers, ContentLengthTextOutsideItsOwnHeaderLineGivesNoBody) {
  start();
  // Two GETs on one kept connection, in one segment: the first names
  // "Content-Length:" in its URL, the second in another header's name.
  int fd = sockwait::ConnectLoopback(80);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, std::string("GET /s.css?x=Content-Length:9 HTTP/1.1\r\n") + kBasic + "\r\n" +
                              "GET /s.css HTTP/1.1\r\n" + kBasic +
                              "X-Original-Content-Length: 999999\r\nConnection: close\r\n\r\n"));
  bool closed;
  std::string a = ReadAll(fd, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(a.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << a;
  const size_t second = a.find("HTTP/1.0 200 OK\r\n", 1);
  ASSERT_NE(second, std::string::npos) << a;
  EXPECT_EQ(BodyOf(a.substr(second)), kCss);
  EXPECT_FALSE(panel_->output().find("Content-Length negative or too large") != std::string::npos);
}

TEST_F(StaticPeers, ManyTlsClientsFetchALargeFileAtOnceWhilePlainOnesAreServed) {
  std::string out;
  const std::string key = host("/k.pem"), crt = host("/c.pem");
  ASSERT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt, "-days",
                        "2", "-subj", "/CN=panel"}, &out), 0) << out;
  Put(root_, "/mnt/USB0/server.pem", root_.readText("/c.pem") + root_.readText("/k.pem"));
  const size_t size = 3u << 20;
  std::string big(size, 0);
  for (size_t i = 0; i < size; ++i) big[i] = static_cast<char>((i * 7919u) >> 5);
  Put(root_, std::string(kRoot) + "/big.bin", big);
  start();
  // 12 transfers side by side, each on its own connection.
  constexpr int kClients = 12;
  std::vector<std::string> argv = {"curl", "-s", "-k", "--max-time", "120", "-Z", "--parallel-max", "16",
                                   "-u", "admin:secret"};
  for (int i = 0; i < kClients; ++i) {
    argv.push_back("-o");
    argv.push_back(host("/got" + std::to_string(i)));
    argv.push_back("https://127.0.0.1/big.bin");
  }
  // A plain client while they run, and one that opens TLS and stops reading.
  int stalled = -1;
  std::thread plain([&] {
    stalled = sockwait::ConnectLoopback(443, 4096);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(BodyOf(get("/s.css")), kCss) << i;
  });
  EXPECT_EQ(RunCommand(argv, &out), 0) << out;
  plain.join();
  for (int i = 0; i < kClients; ++i)
    EXPECT_TRUE(root_.readText("/got" + std::to_string(i)) == big) << "client " << i << " got other bytes";
  if (stalled >= 0) ::close(stalled);
  EXPECT_EQ(panel_->output().find("SSL write problem"), std::string::npos) << panel_->output();
  EXPECT_TRUE(panel_->running());
}

}  // namespace
