// Clients that flood the real controller's web server: requests piled up on
// one kept connection by a client that never reads its answers, and storms
// of connections that leave in every way. Raw sockets in a network
// namespace of the test's own.
#include <gtest/gtest.h>

#include <dirent.h>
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
#include "support/run_cmd.h"
#include "support/sock_wait.h"
#include "tests/webhmi/proto_fixture.h"
#include "tests/webhmi/web_fixture.h"
#include "tests/webhmi/web_start.h"

namespace {

constexpr const char* kRoot = "/mnt/USB0/Dravo/wwwroot";
constexpr const char* kBasic = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";  // admin:secret
constexpr const char* kCss = "p{color:red}";

// The process's descriptors whose target names `what` (a file's name, "socket:").
int OpenFiles(pid_t pid, const std::string& what) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (struct dirent* e = ::readdir(d)) {
    char target[512];
    ssize_t len = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)).find(what) != std::string::npos) ++n;
  }
  ::closedir(d);
  return n;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ClientFloodPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    for (const char* d : {"/sys/block/mmcblk0", "/dev"}) std::filesystem::create_directories(root_.host(d));
    root_.writeText("/dev/mmcblk0p1", "");
    Put(root_, std::string(kRoot) + "/s.css", std::string(kCss));
    Put(root_, "/mnt/USB0/Dravo/config/DravoGlobal.cfg", std::string("Authentication:Basic\n"));
    Put(root_, "/mnt/USB0/Dravo/config/security.cfg",
        "Dravo\r\nadmin;" + md5Hex("admin:Dravo:secret") + ";Level5;Level3\r\n");
  }
  void start() {
    UnplugCable(root_);
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_TRUE(WebServerSettled(*panel_, root_, [&] { return BodyOf(get("/s.css")) == kCss; })) << panel_->output();
  }
  std::string exchange(const std::string& bytes) {
    int fd = sockwait::ConnectLoopback(80);
    if (fd < 0) return "";
    bool closed;
    std::string a = SendAll(fd, bytes) ? ReadAll(fd, &closed) : "";
    ::close(fd);
    return a;
  }
  std::string get(const std::string& url) { return exchange("GET " + url + " HTTP/1.0\r\n" + kBasic + "\r\n"); }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
};

// A client that piles up requests for a large file on one kept connection
// and reads none of the answers: each answer waiting to go out holds the
// file open, so the server must not take every request ahead of its
// answers. It holds a few, other clients are served meanwhile, and all goes
// back when the client leaves. A client that piles up small requests and
// reads gets every answer, in order.
TEST_F(ClientFloodPeers, AClientThatPilesUpRequestsAndReadsNothingHoldsFewFiles) {
  Put(root_, std::string(kRoot) + "/big.bin", std::string(1u << 20, 'q'));
  ASSERT_EQ(MakeCertificate(root_), "");
  start();
  const int sockets = OpenFiles(panel_->pid(), "socket:");
  ASSERT_EQ(OpenFiles(panel_->pid(), "big.bin"), 0);

  constexpr int kPiled = 1500;  // about 90 KB of requests, within the request limit
  std::string pile;
  for (int i = 0; i < kPiled; ++i) pile += std::string("GET /big.bin HTTP/1.1\r\n") + kBasic + "\r\n";
  const int flood = sockwait::ConnectLoopback(80, 4096);
  ASSERT_GE(flood, 0);
  ASSERT_TRUE(SendAll(flood, pile));
  ASSERT_TRUE(sockwait::ServerRead(flood, 80)) << "the server left the requests unread";
  // Served after the server has taken the pile (one thread serves both).
  EXPECT_EQ(BodyOf(get("/s.css")), kCss);
  const int held = OpenFiles(panel_->pid(), "big.bin");
  EXPECT_GE(held, 1);
  EXPECT_LE(held, 8) << "answers opened ahead of a client that reads none";
  EXPECT_LE(OpenFiles(panel_->pid(), "socket:"), sockets + 2);

  ::close(flood);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return OpenFiles(panel_->pid(), "big.bin") == 0; }))
      << OpenFiles(panel_->pid(), "big.bin") << " answers of a client gone still hold the file";

  // Small requests piled up by a client that reads: every answer, in order.
  constexpr int kSmall = 300;
  std::string small;
  for (int i = 0; i < kSmall; ++i) small += "GET /s.css?" + std::to_string(i) + " HTTP/1.1\r\n" + kBasic + "\r\n";
  small += std::string("GET /s.css HTTP/1.1\r\nConnection: close\r\n") + kBasic + "\r\n";
  const int reader = sockwait::ConnectLoopback(80);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(SendAll(reader, small));
  bool closed;
  const std::string answers = ReadAll(reader, &closed);
  ::close(reader);
  EXPECT_TRUE(closed);
  EXPECT_EQ(Count(answers, "HTTP/1.0 200 OK\r\n"), kSmall + 1) << answers.substr(0, 300);
  EXPECT_EQ(Count(answers, std::string("\r\n\r\n") + kCss), kSmall + 1);

  // The same over TLS, in one record.
  const std::string script =
      "import socket,ssl,sys\n"
      "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
      "t=c.wrap_socket(socket.create_connection(('127.0.0.1',443)))\n"
      "a='Authorization: Basic YWRtaW46c2VjcmV0\\r\\n'\n"
      "t.sendall((''.join('GET /s.css?%d HTTP/1.1\\r\\n'%i+a+'\\r\\n' for i in range(40))"
      "+'GET /s.css HTTP/1.1\\r\\nConnection: close\\r\\n'+a+'\\r\\n').encode())\n"
      "t.settimeout(30)\n"
      "out=b''\n"
      "while True:\n"
      "  d=t.recv(65536)\n"
      "  if not d: break\n"
      "  out+=d\n"
      "sys.stdout.write(out.decode())\n";
  std::string tls;
  ASSERT_EQ(RunCommand({"python3", "-c", script}, &tls), 0) << tls;
  EXPECT_EQ(Count(tls, "HTTP/1.0 200 OK\r\n"), 41) << tls.substr(0, 300);
  EXPECT_EQ(Count(tls, std::string("\r\n\r\n") + kCss), 41);
  EXPECT_TRUE(panel_->running());
}

// Clients that end their sending once the request is out (shutdown of
// their write side, as `nc -N` and scripts do) and then read: each gets its
// whole file, over HTTP/1.0 and on a kept HTTP/1.1 connection, and every
// answer of requests piled up on a kept one.
TEST_F(ClientFloodPeers, AClientThatEndsItsSendingAfterTheRequestGetsTheWholeFile) {
  const size_t size = 8u << 20;
  std::string big(size, 'r');
  for (size_t i = 0; i < size; i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  Put(root_, std::string(kRoot) + "/big.bin", big);
  start();
  for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
    const int fd = sockwait::ConnectLoopback(80, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, std::string("GET /big.bin ") + version + "\r\n" + kBasic + "\r\n"));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    bool closed;
    const std::string a = ReadAll(fd, &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << version;
    EXPECT_EQ(BodyOf(a).size(), size) << version;
    EXPECT_TRUE(BodyOf(a) == big) << version;
  }
  const int fd = sockwait::ConnectLoopback(80, 4096);
  ASSERT_GE(fd, 0);
  std::string piled;
  for (int i = 0; i < 6; ++i) piled += std::string("GET /s.css HTTP/1.1\r\n") + kBasic + "\r\n";
  ASSERT_TRUE(SendAll(fd, std::string("GET /big.bin HTTP/1.1\r\n") + kBasic + "\r\n" + piled));
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  bool closed;
  const std::string a = ReadAll(fd, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  const size_t second = a.find("HTTP/1.0 200 OK\r\n", 1);
  ASSERT_NE(second, std::string::npos) << a.size();
  EXPECT_TRUE(BodyOf(a.substr(0, second)) == big);
  EXPECT_EQ(Count(a.substr(second), std::string("\r\n\r\n") + kCss), 6);
  EXPECT_EQ(BodyOf(get("/s.css")), kCss);
}

}  // namespace
