// The real controller as a client of outside servers that misbehave, in a
// network namespace of the test's own: an SMTP server whose answers do not
// fit the client's receive buffer, and a server address where nobody listens.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "support/devroot.h"
#include "support/loop_trace.h"
#include "support/email_section.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

using pclient::ACK;

constexpr uint32_t kR1 = 0x8000;
uint32_t R(int n) { return kR1 + 16u * static_cast<uint32_t>(n - 1); }
constexpr int kTrigger = 10, kStatus = 12;
constexpr uint16_t kSmtpPort = 2525;

// The I/O configuration: both module slots empty and the Ethernet module's block.
std::vector<uint8_t> IoConfig() {
  netconfig::Records r;
  netconfig::Options(r, 0, 0xC0A80101u);
  return netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au));
}

// A one-connection SMTP server on loopback, run by a thread: `greeting` and
// `ehloAnswer` go out as given (each in one write); every other command gets
// its usual positive answer. What the client sent is kept in `heard`.
class ScriptedSmtp {
 public:
  ScriptedSmtp(uint16_t port, std::string greeting, std::string ehloAnswer)
      : greeting_(std::move(greeting)), ehlo_(std::move(ehloAnswer)) {
    listen_ = sockwait::ListenLoopback(port, 4);
    ok_ = listen_ >= 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSmtp() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  bool ok() const { return ok_; }
  bool delivered() const { return delivered_; }
  // What the client sent, once the session ended.
  std::string heard() const { return done_ ? heard_ : std::string(); }

 private:
  bool waitIn(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_)
      if (::poll(&p, 1, 50) > 0) return true;
    return false;
  }
  void put(int fd, const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
      ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  void serve() {
    if (!waitIn(listen_)) return;
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    put(fd, greeting_);
    std::string pending;
    bool inData = false;
    char b[4096];
    while (waitIn(fd)) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      heard_.append(b, static_cast<size_t>(n));
      pending.append(b, static_cast<size_t>(n));
      if (inData) {
        size_t end = pending.find("\r\n.\r\n");
        if (end == std::string::npos) continue;
        pending.erase(0, end + 5);
        inData = false;
        delivered_ = true;
        put(fd, "250 Queued\r\n");
      }
      size_t nl;
      bool quit = false;
      while (!inData && (nl = pending.find("\r\n")) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 2);
        if (line.rfind("EHLO", 0) == 0 || line.rfind("HELO", 0) == 0) put(fd, ehlo_);
        else if (line == "DATA") { put(fd, "354 Go on\r\n"); inData = true; }
        else if (line == "QUIT") { put(fd, "221 Bye\r\n"); quit = true; break; }
        else put(fd, "250 OK\r\n");
      }
      if (quit) break;
    }
    ::close(fd);
    done_ = true;
  }
  std::string greeting_, ehlo_;
  int listen_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false}, delivered_{false}, done_{false};
  std::string heard_;
  std::thread thread_;
};

class ClientPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  // Starts the controller with one message to a@x.org, sent when bit 0 of
  // R(kTrigger) goes on, through the SMTP server on kSmtpPort.
  void startWithMail(PanelProcess& panel, std::unique_ptr<pclient::Client>* client) {
    ASSERT_FALSE(panel.registers().empty()) << panel.output();
    ASSERT_EQ(ConnectTool(&link_, client), "");
    EmailSection s;
    s.server = 0x7F000001u;
    s.port = kSmtpPort;
    s.auth = 0;
    s.statusReg = R(kStatus);
    s.recipients = {{"a@x.org", 1}};
    s.messages = {{"Tank level high", "Alarm", "", 1, 0, R(kTrigger), ""}};
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(
        **client, {{0, tables::LadderBody({tables::END}, 0)}, {5, IoConfig()}, {21, EmailMessagingBody(s)}}));
  }
  std::unique_ptr<pclient::Transport> link_;
};

// A reply line longer than the client's receive buffer, sent with the line
// after it in one write: the long line is passed over, the final line of the
// reply still counts, and the message goes out.
TEST_F(ClientPeersE2E, SmtpReplyLineLongerThanTheBufferIsPassedOver) {
  std::string ehlo = "250-mail.example greets you\r\n250-" + std::string(2600, 'x') + "\r\n250 8BITMIME\r\n";
  ScriptedSmtp server(kSmtpPort, "220 mail.example ESMTP\r\n", ehlo);
  ASSERT_TRUE(server.ok());
  DevRoot root;
  PanelProcess panel(root);
  std::unique_ptr<pclient::Client> host;
  ASSERT_NO_FATAL_FAILURE(startWithMail(panel, &host));
  ASSERT_EQ(host->writeRegister(R(kTrigger), 16, {0x01, 0x00}), ACK);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return server.delivered(); }, 90)) << panel.output();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return server.heard().find("QUIT\r\n") != std::string::npos; }))
      << server.heard();
  EXPECT_NE(server.heard().find("RCPT TO:<a@x.org>\r\n"), std::string::npos) << server.heard();
  auto status = host->readRegister(R(kStatus), 32);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(panel.running()) << panel.output();
}

// Nobody listens at the server's address: the connect is refused. Until the
// attempt's connect time-out ends it, the refused connection (ready at once
// for ever) does not end the loop's waits.
TEST_F(ClientPeersE2E, ARefusedConnectDoesNotKeepTheLoopAwake) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  DevRoot root;
  PanelProcess panel(root);
  std::unique_ptr<pclient::Client> host;
  ASSERT_NO_FATAL_FAILURE(startWithMail(panel, &host));
  ControlThreadTrace trace(panel.pid(), root.host("/sim/loop.strace"));
  ASSERT_TRUE(trace.waitsSeen(5));
  ASSERT_EQ(host->writeRegister(R(kTrigger), 16, {0x01, 0x00}), ACK);
  // The waits that follow the client's connect.
  std::vector<std::string> t;
  size_t connectAt = 0, waitsBefore = 0;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    t = trace.trace();
    waitsBefore = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i].rfind("connect(", 0) == 0 && t[i].find("htons(" + std::to_string(kSmtpPort) + ")") != std::string::npos) {
        connectAt = i;
        return true;
      }
      waitsBefore += IsWait(t[i]);
    }
    return false;
  })) << "no connect to the server";
  ASSERT_TRUE(trace.waitsSeen(waitsBefore + 100));
  trace.stop();
  t = trace.trace();
  // The connection's descriptor, and the waits it ended.
  const int fd = std::atoi(t[connectAt].c_str() + 8);
  const std::string polled = "{fd=" + std::to_string(fd) + ",", epolled = "data={u32=" + std::to_string(fd) + ",";
  size_t waits = 0, woken = 0;
  for (size_t i = connectAt; i < t.size() && waits < 100; ++i) {
    if (!IsWait(t[i])) continue;
    ++waits;
    woken += t[i].find(polled) != std::string::npos || t[i].find(epolled) != std::string::npos;
  }
  EXPECT_EQ(waits, 100u);
  EXPECT_LE(woken, 3u) << "the refused connection kept ending the waits: " << t[connectAt];
  EXPECT_TRUE(panel.running()) << panel.output();
}

}  // namespace
