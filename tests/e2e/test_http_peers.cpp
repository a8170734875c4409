// The real controller's register pages and card files on port 80 against
// clients that misbehave, in a network namespace of the test's own, with
// the controller's clock moved by the test: requests that come a byte at a
// time or stop half-way, headers too long for the server, forms split over
// segments and lengths that lie, paths that climb out of the card, and
// connections that come and go before they are served, send nothing or
// read nothing of their answer.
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
#include <optional>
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

using pclient::ACK;

constexpr uint32_t kR1 = 0x8000;
uint32_t R(int n) { return kR1 + 16u * static_cast<uint32_t>(n - 1); }

// HTTP on, no users: card files are served without a challenge.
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

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// What arrives on fd until the far end closes it (nothing more within the
// bound of a hung controller ends it too; *closed then stays false).
std::string ReadToEnd(int fd, bool* closed = nullptr) {
  std::string out;
  char b[65536];
  ssize_t n = -1;
  while (sockwait::Ready(fd, POLLIN) && (n = ::recv(fd, b, sizeof b, 0)) > 0) out.append(b, static_cast<size_t>(n));
  if (closed) *closed = n == 0 || (n < 0 && errno == ECONNRESET);
  return out;
}

// Whether anything (or the end) has arrived on fd, without waiting.
bool Arrived(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// The bytes sent on fd one call at a time, each taken by the server before
// the next goes: every part reaches the controller in a pass of its own.
// The last one may end the request (and the connection): it is only sent.
// False when the server answers (or closes) before the last part.
bool SendInParts(int fd, const std::vector<std::string>& parts) {
  for (size_t k = 0; k < parts.size(); ++k) {
    if (!sockwait::SendAll(fd, Bytes(parts[k]))) return false;
    if (k + 1 == parts.size()) break;
    if (!PanelProcess::waitFor([&] {
          std::optional<sockwait::Sock> s = sockwait::ServerEnd(fd, 80);
          return (s && s->rxQueue == 0) || Arrived(fd);
        }) ||
        Arrived(fd))
      return false;
  }
  return true;
}

class HttpPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ::signal(SIGPIPE, SIG_IGN);
    root_.insertCard();
  }
  // The controller serving register pages and the card's files on port 80,
  // its clock moved by the test at its own pace until clock_ is halted.
  void start() {
    // With a screen program: a unit without one gives port 80 to the web HMI server.
    ASSERT_NO_FATAL_FAILURE(StartNetworkPanel(root_, IoConfig(), &panel_, &clock_, &link_, &client_, true));
    root_.writeText("/mnt/USB0/a.htm", "data");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return ask("GET /a.htm HTTP/1.0\r\n\r\n").find("\r\n\r\ndata") !=
                                                   std::string::npos; }))
        << panel_->output();
  }
  // One request on a connection of its own: the whole answer.
  static std::string ask(const std::string& request) {
    int fd = sockwait::ConnectLoopback(80);
    std::string out;
    if (fd >= 0 && sockwait::SendAll(fd, Bytes(request))) out = ReadToEnd(fd);
    if (fd >= 0) ::close(fd);
    return out;
  }
  uint16_t reg(int n) {
    auto v = client_->readRegister(R(n), 16);
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0xDEAD;
  }
  void setReg(int n, uint16_t v) {
    ASSERT_EQ(client_->writeRegister(R(n), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}), ACK);
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

// A request line and header that reach the server in parts, over several
// passes (a byte at a time, or a header and its last line), are one
// request: the server answers it once the blank line has come.
TEST_F(HttpPeersE2E, ARequestThatComesInPartsIsAnsweredOnceWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  setReg(1, 1234);
  const std::string page = "GET /readreg.htm;reg-R1;fmt-UINT HTTP/1.0\r\nUser-Agent: t\r\n\r\n";
  std::vector<std::string> bytes;
  for (char c : page) bytes.emplace_back(1, c);
  const std::vector<std::vector<std::string>> splits = {
      bytes,
      {"GET /a.htm HTTP/1.0\r\n", "Host: x\r\n", "\r\n"},
      {"GET /a.htm HTTP/1.0\r\n\r", "\n"},
  };
  for (const auto& parts : splits) {
    int fd = sockwait::ConnectLoopback(80);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendInParts(fd, parts)) << ReadToEnd(fd);
    std::string answer = ReadToEnd(fd);
    ::close(fd);
    EXPECT_EQ(answer.find("HTTP/1.0 200 "), 0u) << parts.size() << " parts: " << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\ndata") || answer.ends_with("<body>1234</body>\r\n")) << answer;
  }
}


// A client that trickles its request a byte at a time holds the one
// connection the server serves only until the request time-out (10 s of
// the controller's clock from its accept): then it is dropped unanswered
// and the client waiting behind it is served.
TEST_F(HttpPeersE2E, ATricklingClientGivesWayAtTheRequestTimeOut) {
  ASSERT_NO_FATAL_FAILURE(start());
  clock_->halt();
  int slow = sockwait::ConnectLoopback(80);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(sockwait::SendAll(slow, Bytes("G")));
  ASSERT_TRUE(sockwait::ServerRead(slow, 80));  // accepted, its request begun
  int next = sockwait::ConnectLoopback(80);
  ASSERT_GE(next, 0);
  ASSERT_TRUE(sockwait::SendAll(next, Bytes("GET /a.htm HTTP/1.0\r\n\r\n")));
  const std::string rest = "ET /a.htm HTTP/1.0\r\nX: ";
  uint64_t ms = 0;
  size_t k = 0;
  // A byte of the slow request every half second of the clock, never the
  // end, for as long as its time-out cannot have come.
  while (!Arrived(next) && ms < 30000) {
    if (ms < 9500) {
      ASSERT_TRUE(sockwait::SendAll(slow, Bytes(std::string(1, k < rest.size() ? rest[k++] : 'x'))));
      ASSERT_TRUE(sockwait::ServerRead(slow, 80));
    }
    panel_->advanceClock(500000000ull);
    ms += 500;
    PanelProcess::waitFor([&] { return Arrived(next); }, 0.05);
  }
  ASSERT_TRUE(PanelProcess::waitFor([&] { return Arrived(next); })) << "the waiting client is never served";
  EXPECT_GE(ms, 10000u) << "served before the trickling client's time-out";
  EXPECT_LE(ms, 12000u);
  bool closed = false;
  EXPECT_EQ(ReadToEnd(slow, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_NE(ReadToEnd(next).find("\r\n\r\ndata"), std::string::npos);
  ::close(slow);
  ::close(next);
}

// A header longer than a packet holds ends its connection at once, without
// an answer; the client behind it is served without the clock moving.
TEST_F(HttpPeersE2E, AHeaderTooLongForThePacketEndsItsConnection) {
  ASSERT_NO_FATAL_FAILURE(start());
  clock_->halt();
  int big = sockwait::ConnectLoopback(80);
  ASSERT_GE(big, 0);
  // Its tail looks like a request of its own: it must not be taken for one.
  std::string header = "GET /a.htm HTTP/1.0\r\nX-Pad: " + std::string(1500 - 29, 'p') +
                       "\r\nGET /a.htm HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(sockwait::SendAll(big, Bytes(header.substr(0, 1500))));
  ASSERT_TRUE(sockwait::ServerRead(big, 80));
  sockwait::SendAll(big, Bytes(header.substr(1500)));
  bool closed = false;
  EXPECT_EQ(ReadToEnd(big, &closed), "");
  EXPECT_TRUE(closed) << "the connection is still open";
  ::close(big);
  EXPECT_NE(ask("GET /a.htm HTTP/1.0\r\n\r\n").find("\r\n\r\ndata"), std::string::npos);
}

// A form posted in parts (the header, then the body in a later segment) is
// written once its body has come.
TEST_F(HttpPeersE2E, AFormWhoseBodyComesLaterIsWritten) {
  ASSERT_NO_FATAL_FAILURE(start());
  setReg(2, 0);
  int fd = sockwait::ConnectLoopback(80);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendInParts(fd, {"POST /writereg.htm;reg-R2;fmt-UINT HTTP/1.0\r\nContent-Length: 9\r\n\r\n", "valu",
                               "e=321"}))
      << ReadToEnd(fd);
  std::string answer = ReadToEnd(fd);
  ::close(fd);
  EXPECT_EQ(answer, "HTTP/1.0 204 \r\n\r\n");
  EXPECT_EQ(reg(2), 321);

  // A form shorter than its length waits for the rest until the request
  // time-out, and is then taken as it stands.
  clock_->halt();
  fd = sockwait::ConnectLoopback(80);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sockwait::SendAll(fd, Bytes("POST /writereg.htm;reg-R2;fmt-UINT HTTP/1.0\r\nContent-Length: 20\r\n\r\nvalue=14")));
  ASSERT_TRUE(sockwait::ServerRead(fd, 80));
  panel_->advanceClock(9000000000ull);
  EXPECT_EQ(reg(2), 321);
  EXPECT_FALSE(Arrived(fd));
  uint64_t ms = 9000;
  while (!Arrived(fd) && ms < 30000) {
    panel_->advanceClock(500000000ull);
    ms += 500;
    PanelProcess::waitFor([&] { return Arrived(fd); }, 0.05);
  }
  EXPECT_GE(ms, 10000u);
  EXPECT_EQ(ReadToEnd(fd), "HTTP/1.0 204 \r\n\r\n");
  ::close(fd);
  EXPECT_EQ(reg(2), 14);

  // Its client ends its sending instead: no more can come, and the form is
  // taken at once as it stands.
  fd = sockwait::ConnectLoopback(80);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(
      sockwait::SendAll(fd, Bytes("POST /writereg.htm;reg-R2;fmt-UINT HTTP/1.0\r\nContent-Length: 20\r\n\r\nvalue=15")));
  ASSERT_TRUE(sockwait::ServerRead(fd, 80));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadToEnd(fd), "HTTP/1.0 204 \r\n\r\n");
  ::close(fd);
  EXPECT_EQ(reg(2), 15);
}

// Lengths that lie or cannot be read; each answer as the server gives it.
TEST_F(HttpPeersE2E, ContentLengthsThatLie) {
  ASSERT_NO_FATAL_FAILURE(start());
  setReg(3, 7);
  const std::string post = "POST /writereg.htm;reg-R3;fmt-UINT HTTP/1.0\r\n";
  struct Case {
    std::string headers, body, answer;
    uint16_t value;
  } cases[] = {
      {"", "value=1", "HTTP/1.0 411 ", 7},
      {"Content-Length: -7\r\n", "value=1", "HTTP/1.0 411 ", 7},
      {"Content-Length: 99999999999999999999\r\n", "value=1", "HTTP/1.0 411 ", 7},
      {"Content-Length: 8\r\n", "value=12&junk", "HTTP/1.0 204 ", 12},  // fewer than sent: the rest is not read
      {"Content-Length: 8\r\nContent-Length: 3\r\n", "value=13", "HTTP/1.0 204 ", 13},  // the first counts
      // Only the field itself, at a line's start, in any case.
      {"X-Content-Length: 8\r\n", "value=14", "HTTP/1.0 411 ", 13},
      {"X-Note: Content-Length: 8\r\n", "value=15", "HTTP/1.0 411 ", 13},
      {"X-Content-Length: 3\r\ncontent-length: 8\r\n", "value=16", "HTTP/1.0 204 ", 16},
      {"CONTENT-LENGTH:8\r\n", "value=17", "HTTP/1.0 204 ", 17},
  };
  for (const Case& c : cases) {
    std::string answer = ask(post + c.headers + "\r\n" + c.body);
    EXPECT_EQ(answer.find(c.answer), 0u) << c.headers << answer;
    EXPECT_EQ(reg(3), c.value) << c.headers;
  }
}

// Paths that climb out of the card are refused, read or written.
TEST_F(HttpPeersE2E, PathsOutsideTheCardAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  root_.writeText("/mnt/secret.txt", "top secret");
  for (const char* path : {"/../secret.txt", "/./../secret.txt", "/x/../../secret.txt", "/..\\secret.txt",
                           "/%2e%2e/secret.txt", "/..%2fsecret.txt"}) {
    std::string answer = ask(std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.find("top secret"), std::string::npos) << path << ": " << answer;
    EXPECT_EQ(answer.find("HTTP/1.0 200 "), std::string::npos) << path << ": " << answer;
    answer = ask(std::string("PUT ") + path + " HTTP/1.0\r\nContent-Length: 3\r\n\r\nbad");
    EXPECT_EQ(root_.readText("/mnt/secret.txt"), "top secret") << path << ": " << answer;
    answer = ask(std::string("DELETE ") + path + " HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(root_.exists("/mnt/secret.txt")) << path << ": " << answer;
  }
}

// Clients that connect and leave before they are served, or reset in the
// middle of a long answer, leave the server free: the next client is
// answered without the clock moving.
TEST_F(HttpPeersE2E, ClientsThatLeaveEarlyLeaveTheServerFree) {
  ASSERT_NO_FATAL_FAILURE(start());
  root_.writeText("/mnt/USB0/big.bin", std::string(4 << 20, 'z'));
  clock_->halt();
  for (int k = 0; k < 40; ++k) {
    int fd = sockwait::ConnectLoopback(80);
    ASSERT_GE(fd, 0);
    if (k % 2) {
      linger l{1, 0};  // a reset instead of an orderly end
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    if (k % 4 == 3) sockwait::SendAll(fd, Bytes("GET /a.htm HT"));
    ::close(fd);
  }
  EXPECT_NE(ask("GET /a.htm HTTP/1.0\r\n\r\n").find("\r\n\r\ndata"), std::string::npos);
  int fd = sockwait::ConnectLoopback(80, 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sockwait::SendAll(fd, Bytes("GET /big.bin HTTP/1.0\r\n\r\n")));
  char b[1000];
  ASSERT_TRUE(sockwait::Ready(fd, POLLIN));
  ASSERT_GT(::recv(fd, b, sizeof b, 0), 0);
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  EXPECT_NE(ask("GET /a.htm HTTP/1.0\r\n\r\n").find("\r\n\r\ndata"), std::string::npos);
}

// Register references past their range never reach another register.
TEST_F(HttpPeersE2E, RegisterReferencesOutOfRangeAreRefused) {
  ASSERT_NO_FATAL_FAILURE(start());
  setReg(1, 55);
  for (const char* ref : {"R65537", "R0", "R50000", "R131073"}) {
    std::string answer = ask(std::string("GET /readreg.htm;reg-") + ref + ";fmt-UINT HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.find("HTTP/1.0 500 "), 0u) << ref << ": " << answer;
    answer = ask(std::string("POST /writereg.htm;reg-") + ref +
                 ";fmt-UINT HTTP/1.0\r\nContent-Length: 7\r\n\r\nvalue=9");
    EXPECT_EQ(answer.find("HTTP/1.0 500 "), 0u) << ref << ": " << answer;
  }
  EXPECT_EQ(reg(1), 55);
}

// A register text written through the write page is shown by the read page
// as text: what a client stores cannot add markup to the pages that show it.
TEST_F(HttpPeersE2E, AStoredTextIsShownAsText) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string out;
  RunCommand({"curl", "-s", "-S", "--max-time", "30", "-w", "%{http_code}", "--data-urlencode", "value=<b>&\"x",
              "http://127.0.0.1/writereg.htm;reg-R5;fmt-ASCII-6"},
             &out);
  EXPECT_EQ(out, "204");
  auto raw = client_->readRegister(R(5), 48);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::string(raw->begin(), raw->end()), "<b>&\"x");
  out.clear();
  RunCommand({"curl", "-s", "-S", "--max-time", "30", "http://127.0.0.1/readreg.htm;reg-R5;fmt-ASCII-6"}, &out);
  EXPECT_EQ(out, "<body>&lt;b&gt;&amp;&quot;x</body>\r\n");
}

// A client that ends its sending behind its request (a half close) still
// reads the whole file; one that closes altogether leaves the server free
// for the next client without the clock moving.
TEST_F(HttpPeersE2E, AClientThatEndsItsSendingStillGetsTheWholeFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string file(4 << 20, 'z');
  root_.writeText("/mnt/USB0/big.bin", file);
  int fd = sockwait::ConnectLoopback(80);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sockwait::SendAll(fd, Bytes("GET /big.bin HTTP/1.0\r\n\r\n")));
  ::shutdown(fd, SHUT_WR);
  bool closed = false;
  std::string got = ReadToEnd(fd, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  const size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(got.find("HTTP/1.0 200 \r\nContent-Length: 4194304\r\n"), 0u);
  EXPECT_TRUE(got.compare(body + 4, std::string::npos, file) == 0) << got.size() - body - 4 << " bytes of the file";

  clock_->halt();
  fd = sockwait::ConnectLoopback(80, 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sockwait::SendAll(fd, Bytes("GET /big.bin HTTP/1.0\r\n\r\n")));
  ASSERT_TRUE(sockwait::Ready(fd, POLLIN));
  ::close(fd);
  EXPECT_NE(ask("GET /a.htm HTTP/1.0\r\n\r\n").find("\r\n\r\ndata"), std::string::npos);
}

// curl stores a file larger than one segment, with and without asking to
// continue first.
TEST_F(HttpPeersE2E, CurlStoresALargeFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string body;
  for (int k = 0; body.size() < 200000; ++k) body += "line " + std::to_string(k) + "\n";
  root_.writeText("/mnt/USB0/up.src", body);
  for (bool expect : {false, true}) {
    std::vector<std::string> argv = {"curl", "-s", "-S", "--max-time", "30", "-w", "%{http_code}", "-T",
                                     root_.host("/mnt/USB0/up.src"), "http://127.0.0.1/up.txt"};
    if (!expect) argv.insert(argv.end() - 1, {"-H", "Expect:"});
    std::string out;
    RunCommand(argv, &out);
    EXPECT_EQ(out, "200") << "expect " << expect << "\n" << panel_->output();
    EXPECT_TRUE(root_.readText("/mnt/USB0/up.txt") == body)
        << "expect " << expect << ": " << root_.readText("/mnt/USB0/up.txt").size() << " bytes";
    ::unlink(root_.host("/mnt/USB0/up.txt").c_str());
  }
}

// A PUT whose client leaves before its body is whole (an orderly end or a
// reset) leaves the file it was to replace as it was, with nothing beside
// it; the next PUT, whole, takes its place.
TEST_F(HttpPeersE2E, APutCutShortLeavesTheOldFileWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string old(50000, 'o');
  root_.writeText("/mnt/USB0/app.bin", old);
  for (bool reset : {false, true}) {
    int fd = sockwait::ConnectLoopback(80);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sockwait::SendAll(fd, Bytes("PUT /app.bin HTTP/1.0\r\nContent-Length: 100000\r\n\r\n" +
                                           std::string(30000, 'n'))));
    ASSERT_TRUE(sockwait::ServerRead(fd, 80));
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
    // The server serves one connection at a time: once the next is
    // answered, the cut one is over.
    EXPECT_NE(ask("GET /a.htm HTTP/1.0\r\n\r\n").find("\r\n\r\ndata"), std::string::npos);
    EXPECT_TRUE(root_.readText("/mnt/USB0/app.bin") == old) << "reset " << reset;
    EXPECT_FALSE(root_.exists("/mnt/USB0/app.bin~")) << "reset " << reset;
  }
  EXPECT_EQ(ask("PUT /app.bin HTTP/1.0\r\nContent-Length: 5\r\n\r\nwhole").find("HTTP/1.0 200 "), 0u);
  EXPECT_EQ(root_.readText("/mnt/USB0/app.bin"), "whole");
  EXPECT_FALSE(root_.exists("/mnt/USB0/app.bin~"));
}

// A client asks for a file far larger than the sockets' buffers and reads
// none of it: the server, which serves one connection at a time, drops it
// once its answer has not moved on for the request time-out, and answers
// the client waiting behind it; no descriptor stays open.
TEST_F(HttpPeersE2E, AClientThatReadsNothingOfALargeFileGivesWayToTheNext) {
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
  ASSERT_TRUE(sockwait::SendAll(stuck, Bytes("GET /huge.bin HTTP/1.0\r\n\r\n")));
  // The transfer has begun.
  ASSERT_TRUE(sockwait::Ready(stuck, POLLIN));

  int next = sockwait::ConnectLoopback(80);
  ASSERT_GE(next, 0);
  ASSERT_TRUE(sockwait::SendAll(next, Bytes("GET /a.htm HTTP/1.0\r\n\r\n")));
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
  EXPECT_EQ(ask("GET /a.htm HTTP/1.0\r\n\r\n").find("HTTP/1.0 200 "), 0u);
}

// A client that connects and sends nothing (a browser's spare connection, a
// port scan) holds the one connection the server serves only while no one
// else waits: with a client waiting behind it, it gives way within seconds
// of the controller's clock, not at the request time-out; alone, it is
// still answered when its request comes.
TEST_F(HttpPeersE2E, AClientThatSendsNothingGivesWayToOneWaiting) {
  ASSERT_NO_FATAL_FAILURE(start());
  clock_->halt();
  int idle = sockwait::ConnectLoopback(80);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sockwait::ServerEnd(idle, 80).has_value(); }));
  setReg(1, 5);  // a round trip: the accept's pass is over
  // Alone, it waits for its request.
  panel_->advanceClock(5000000000ull);
  setReg(1, 6);
  EXPECT_FALSE(Arrived(idle));
  ASSERT_TRUE(sockwait::SendAll(idle, Bytes("GET /a.htm HTTP/1.0\r\n\r\n")));
  EXPECT_NE(ReadToEnd(idle).find("\r\n\r\ndata"), std::string::npos);
  ::close(idle);

  idle = sockwait::ConnectLoopback(80);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sockwait::ServerEnd(idle, 80).has_value(); }));
  setReg(1, 7);
  int next = sockwait::ConnectLoopback(80);
  ASSERT_GE(next, 0);
  ASSERT_TRUE(sockwait::SendAll(next, Bytes("GET /a.htm HTTP/1.0\r\n\r\n")));
  setReg(1, 8);
  uint64_t ms = 0;
  while (!Arrived(next) && ms < 30000) {
    panel_->advanceClock(250000000ull);
    ms += 250;
    setReg(1, 9);  // the pass after the step has run
  }
  EXPECT_TRUE(PanelProcess::waitFor([&] { return Arrived(next); })) << "the waiting client is never served";
  EXPECT_GE(ms, 1000u) << "a connection just made is dropped before its request could come";
  EXPECT_LE(ms, 2000u) << "the client waiting behind an idle connection is served late";
  EXPECT_NE(ReadToEnd(next).find("\r\n\r\ndata"), std::string::npos);
  bool closed = false;
  EXPECT_EQ(ReadToEnd(idle, &closed), "");
  EXPECT_TRUE(closed);
  ::close(idle);
  ::close(next);
}

// A client on a slow link reads a large file a little at a time, without
// pause: the socket's buffers hold far more than it takes in the request
// time-out, so the server pushes nothing new for longer than that, but its
// answer is moving and the connection is kept to the file's end.
TEST_F(HttpPeersE2E, AClientThatReadsSlowlyGetsTheWholeFile) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string file(16 << 20, 's');
  root_.writeText("/mnt/USB0/slow.bin", file);
  clock_->halt();
  int fd = sockwait::ConnectLoopback(80);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sockwait::SendAll(fd, Bytes("GET /slow.bin HTTP/1.0\r\n\r\n")));
  ASSERT_TRUE(sockwait::Ready(fd, POLLIN));
  std::string got;
  char b[16384];
  // 16 KB a second of the controller's clock, for 20 seconds.
  for (int step = 0; step < 20; ++step) {
    size_t want = sizeof b;
    while (want > 0 && sockwait::Ready(fd, POLLIN)) {
      ssize_t n = ::recv(fd, b, want, 0);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
      want -= static_cast<size_t>(n);
    }
    ASSERT_EQ(want, 0u) << "the answer ended after " << got.size() << " bytes";
    setReg(1, static_cast<uint16_t>(step));  // a round trip before the clock moves
    panel_->advanceClock(1000000000ull);
    setReg(1, static_cast<uint16_t>(step));  // and a pass after
  }
  clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
  bool closed = false;
  got += ReadToEnd(fd, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  const size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(got.size() - body - 4, file.size());
}

}  // namespace
