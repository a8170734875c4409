// The real controller's card-file server on port 80 against clients that
// misbehave, in a network namespace of the test's own, with the
// controller's clock moved by the test: a client that stops reading its
// answer holds the one connection the server serves only until the
// request time-out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/screen_pgm.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

// HTTP on, no users: files are served without a challenge.
std::vector<uint8_t> IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  return netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au));
}

// Open descriptors of a process.
int Descriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// What arrives on fd until the far end closes it (nothing more within the
// bound of a hung controller ends it too).
std::string ReadToEnd(int fd) {
  std::string out;
  char b[65536];
  ssize_t n;
  while (sockwait::Ready(fd, POLLIN) && (n = ::recv(fd, b, sizeof b, 0)) > 0) out.append(b, static_cast<size_t>(n));
  return out;
}

// Whether anything (or the end) has arrived on fd, without waiting.
bool Arrived(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

class WebPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ::signal(SIGPIPE, SIG_IGN);
    for (const char* d : {"/sys", "/sys/block", "/sys/block/mmcblk0", "/dev"}) ::mkdir(root_.host(d).c_str(), 0755);
    root_.writeText("/dev/mmcblk0p1", "");
  }
  // The controller serving the card's files on port 80, its clock moved by
  // the test at about its own pace until clock_ is halted.
  void start() {
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&link_, &client_), "");
    // A screen program: a unit without one gives port 80 to the web HMI server.
    screens::Program program;
    program.pages = {screens::Page{}};
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(
        *client_, {{0, tables::LadderBody({tables::END}, 0)}, {7, screens::Build(program)}, {5, IoConfig()}}));
    root_.writeText("/mnt/USB0/a.htm", "data");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return get("/a.htm").find("\r\n\r\ndata") != std::string::npos; }))
        << panel_->output();
  }
  // One GET on a connection of its own: the whole answer.
  static std::string get(const std::string& path) {
    int fd = sockwait::ConnectLoopback(80);
    std::string out;
    if (fd >= 0 && sockwait::SendAll(fd, Request(path))) out = ReadToEnd(fd);
    if (fd >= 0) ::close(fd);
    return out;
  }
  static std::vector<uint8_t> Request(const std::string& path) {
    std::string r = "GET " + path + " HTTP/1.0\r\n\r\n";
    return {r.begin(), r.end()};
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

// A client asks for a file far larger than the sockets' buffers and reads
// none of it: the server, which serves one connection at a time, drops it
// once its answer has not moved on for the request time-out, and answers
// the client waiting behind it; no descriptor stays open.
TEST_F(WebPeersE2E, AClientThatReadsNothingOfALargeFileGivesWayToTheNext) {
  ASSERT_NO_FATAL_FAILURE(start());
  root_.writeText("/mnt/USB0/huge.bin", std::string(8 << 20, 'y'));
  const int before = Descriptors(panel_->pid());

  int stuck = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stuck, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(sockwait::SendAll(stuck, Request("/huge.bin")));
  // The transfer has begun.
  ASSERT_TRUE(sockwait::Ready(stuck, POLLIN));

  int next = sockwait::ConnectLoopback(80);
  ASSERT_GE(next, 0);
  ASSERT_TRUE(sockwait::SendAll(next, Request("/a.htm")));
  // The clock moves a second per look: the stalled answer runs out of time
  // once the sockets' buffers are full.
  clock_->halt();
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    panel_->advanceClock(1000000000ull);
    return Arrived(next);
  })) << "the next client is never answered";
  std::string answer = ReadToEnd(next);
  EXPECT_NE(answer.find("\r\n\r\ndata"), std::string::npos) << answer;
  ::close(next);
  // The stalled client's connection is over: what it holds ends before the file does.
  EXPECT_LT(ReadToEnd(stuck).size(), size_t{8 << 20});
  ::close(stuck);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return Descriptors(panel_->pid()) <= before; }))
      << Descriptors(panel_->pid()) << " open, " << before << " before";
  EXPECT_EQ(get("/a.htm").find("HTTP/1.0 200 "), 0u);
}

}  // namespace
