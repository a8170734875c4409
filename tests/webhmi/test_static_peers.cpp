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
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/sock_wait.h"
#include "tests/webhmi/proto_fixture.h"
#include "tests/webhmi/web_fixture.h"
#include "tests/webhmi/web_start.h"

namespace {

constexpr const char* kRoot = "/mnt/USB0/Dravo/wwwroot";
constexpr const char* kBasic = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";  // admin:secret
constexpr const char* kCss = "p{color:red}";

bool SendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the server sends until it closes (or nothing comes for the hung bound).
std::string ReadAll(int fd, bool* closed) {
  std::string out;
  char buf[16384];
  *closed = false;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, kHungMs) <= 0) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class StaticPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    for (const char* d : {"/sys/block/mmcblk0", "/dev"}) std::filesystem::create_directories(root_.host(d));
    root_.writeText("/dev/mmcblk0p1", "");
    Put(root_, std::string(kRoot) + "/s.css", std::string(kCss));
    Put(root_, "/mnt/USB0/Dravo/config/security.cfg",
        "Dravo\r\nadmin;" + Md5Hex("admin:Dravo:secret") + ";Level5;Level3\r\n");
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

}  // namespace
