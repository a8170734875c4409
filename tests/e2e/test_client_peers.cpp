// The real controller as a client of outside servers that misbehave, in a
// network namespace of the test's own: an SMTP server whose answers do not
// fit the client's receive buffer, a server address where nobody listens,
// and a name server whose answer comes after datagrams that are not it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>
#include <memory>
#include <mutex>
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
#include "support/wire_count.h"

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
// HangUpAfterData closes the connection right after taking the message;
// StallInData stops reading after its "354" until resume(), then reads what
// is left up to the end of the connection.
class ScriptedSmtp {
 public:
  enum class Mode { Normal, HangUpAfterData, StallInData };
  ScriptedSmtp(uint16_t port, std::string greeting, std::string ehloAnswer, Mode mode = Mode::Normal)
      : greeting_(std::move(greeting)), ehlo_(std::move(ehloAnswer)), mode_(mode) {
    listen_ = sockwait::ListenLoopback(port, 4);
    ok_ = listen_ >= 0;
    if (ok_ && mode_ == Mode::StallInData) {
      // A small window that never grows: the client's sends back up soon.
      int small = 4096;
      ok_ = ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) == 0;
    }
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSmtp() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    resumed_.notify_all();
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  bool ok() const { return ok_; }
  bool delivered() const { return delivered_; }
  // Bytes waiting in the connection's receive queue (-1 without a connection).
  int queued() const {
    int n = -1, fd = fd_.load();
    if (fd >= 0 && ::ioctl(fd, FIONREAD, &n) != 0) n = -1;
    return n;
  }
  void resume() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      resume_ = true;
    }
    resumed_.notify_all();
  }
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
    fd_ = fd;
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
        if (mode_ == Mode::HangUpAfterData) break;
      }
      size_t nl;
      bool quit = false;
      while (!inData && (nl = pending.find("\r\n")) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 2);
        if (line.rfind("EHLO", 0) == 0 || line.rfind("HELO", 0) == 0) put(fd, ehlo_);
        else if (line == "DATA") {
          put(fd, "354 Go on\r\n");
          inData = true;
          if (mode_ == Mode::StallInData) {
            {
              std::unique_lock<std::mutex> lock(mutex_);
              resumed_.wait(lock, [&] { return stop_ || resume_; });
            }
            heard_ += pending;
            while (waitIn(fd) && (n = ::recv(fd, b, sizeof b, 0)) > 0) heard_.append(b, static_cast<size_t>(n));
            quit = true;
            break;
          }
        }
        else if (line == "QUIT") { put(fd, "221 Bye\r\n"); quit = true; break; }
        else put(fd, "250 OK\r\n");
      }
      if (quit) break;
    }
    fd_ = -1;
    ::close(fd);
    done_ = true;
  }
  std::string greeting_, ehlo_;
  Mode mode_;
  int listen_ = -1;
  std::atomic<int> fd_{-1};
  std::atomic<bool> resume_{false};
  std::mutex mutex_;
  std::condition_variable resumed_;
  bool ok_ = false;
  std::atomic<bool> stop_{false}, delivered_{false}, done_{false};
  std::string heard_;
  std::thread thread_;
};


// Sets the MTU of this namespace's loopback interface for the life of the
// object: with 1,500 the kernel's buffers for a connection stay small.
class LoopbackMtu {
 public:
  explicit LoopbackMtu(int mtu) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd_ >= 0 && ::ioctl(fd_, SIOCGIFMTU, &r) == 0) {
      old_ = r.ifr_mtu;
      r.ifr_mtu = mtu;
      ok_ = ::ioctl(fd_, SIOCSIFMTU, &r) == 0;
    }
  }
  ~LoopbackMtu() {
    ifreq r{};
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    r.ifr_mtu = old_;
    if (ok_) ::ioctl(fd_, SIOCSIFMTU, &r);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1, old_ = 0;
  bool ok_ = false;
};

class ClientPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  // Starts the controller with one message to a@x.org, sent when bit 0 of
  // R(kTrigger) goes on, through the SMTP server on kSmtpPort.
  void startWithMail(PanelProcess& panel, std::unique_ptr<pclient::Client>* client, const char* serverName = nullptr,
                     const char* attachment = nullptr) {
    ASSERT_FALSE(panel.registers().empty()) << panel.output();
    ASSERT_EQ(ConnectTool(&link_, client), "");
    EmailSection s;
    s.server = 0x7F000001u;
    if (serverName) {
      s.options = 0x02;
      s.serverName = serverName;
      s.dnsServer = 0x7F000001u;
    }
    s.port = kSmtpPort;
    s.auth = 0;
    s.statusReg = R(kStatus);
    s.recipients = {{"a@x.org", 1}};
    s.messages = {{"Tank level high", "Alarm", attachment ? attachment : "", 1, uint8_t(attachment ? 1 : 0),
                   R(kTrigger), ""}};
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

// The server's name is asked of the section's name server, and datagrams
// come back before its answer that are not it: another id, another sender
// address, another sender port, an answer cut short. Each names another
// address, where a listener counts the connections; the client connects
// only to the address of the answer and delivers the message there.
TEST_F(ClientPeersE2E, SmtpServerNameIsTakenOnlyFromTheAnswerToTheQuery) {
  ScriptedSmtp server(kSmtpPort, "220 mail.example ESMTP\r\n", "250 mail.example\r\n");
  CountingListener decoy(0x7F000003u, kSmtpPort);
  DecoyNameServer dns(0x7F000001u, 0x7F000003u);
  ASSERT_TRUE(server.ok() && decoy.ok() && dns.ok());
  DevRoot root;
  PanelProcess panel(root);
  std::unique_ptr<pclient::Client> host;
  ASSERT_NO_FATAL_FAILURE(startWithMail(panel, &host, "mail.test"));
  ASSERT_EQ(host->writeRegister(R(kTrigger), 16, {0x01, 0x00}), ACK);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return server.delivered() || decoy.connections() > 0; }, 90))
      << panel.output();
  EXPECT_TRUE(server.delivered());
  EXPECT_EQ(decoy.connections(), 0) << "connected to an address of a datagram that was not the answer";
  EXPECT_EQ(dns.queries(), 1);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return server.heard().find("QUIT\r\n") != std::string::npos; }));
  auto status = host->readRegister(R(kStatus), 32);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(panel.running()) << panel.output();
}

// The server takes the message ("250" to its end) and hangs up at once, so
// the QUIT that follows finds the connection closed: the message counts as
// sent (its trigger is cleared, the status stays 0) and is not sent again.
TEST_F(ClientPeersE2E, SmtpServerThatHangsUpAfterTakingTheMessage) {
  ScriptedSmtp server(kSmtpPort, "220 mail.example ESMTP\r\n", "250 mail.example\r\n",
                      ScriptedSmtp::Mode::HangUpAfterData);
  ASSERT_TRUE(server.ok());
  DevRoot root;
  PanelProcess panel(root);
  std::unique_ptr<pclient::Client> host;
  ASSERT_NO_FATAL_FAILURE(startWithMail(panel, &host));
  ASSERT_EQ(host->writeRegister(R(kTrigger), 16, {0x01, 0x00}), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return server.delivered(); }, 90)) << panel.output();
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    auto t = host->readRegister(R(kTrigger), 16);
    return t && *t == std::vector<uint8_t>{0, 0};
  })) << "the trigger of a message the server took stays set";
  // Many passes later the status still says nothing failed.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(panel.registers().empty());
  auto status = host->readRegister(R(kStatus), 32);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(panel.running()) << panel.output();
}

// The server stops reading in the middle of the message (after its "354",
// with an attachment larger than what the connection buffers): the client's
// sends are refused from then on. The attempt ends once the 60 s time-out of
// the controller's clock has passed without a send taken, not before, with
// "sending failed" and the attachment step; the trigger stays set, and the
// server never sees the end of the data.
TEST_F(ClientPeersE2E, SmtpServerThatStopsReadingInTheMessageEndsTheAttempt) {
  LoopbackMtu mtu(1500);
  ASSERT_TRUE(mtu.ok());
  ScriptedSmtp server(kSmtpPort, "220 mail.example ESMTP\r\n", "250 mail.example\r\n",
                      ScriptedSmtp::Mode::StallInData);
  ASSERT_TRUE(server.ok());
  DevRoot root;
  // The card is in before the controller starts.
  for (const char* d : {"/sys/block/mmcblk0", "/dev", "/mnt/USB0"}) root.mkdirs(d);
  root.writeText("/dev/mmcblk0p1", "");
  {
    std::ofstream f(root.host("/mnt/USB0/BIG.BIN"), std::ios::binary);
    std::string block(4096, 'A');
    for (int i = 0; i < 256; ++i) f << block;  // 1 MB
  }
  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root, o);
  PanelClockDriver clock(panel, 1000000);
  std::unique_ptr<pclient::Client> host;
  ASSERT_NO_FATAL_FAILURE(startWithMail(panel, &host, nullptr, "A:\\BIG.BIN"));
  ASSERT_EQ(host->writeRegister(R(kTrigger), 16, {0x01, 0x00}), ACK);
  // The client sends until the connection takes no more: the server's queue
  // stops growing while the controller goes on passing.
  int last = -2, same = 0;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    for (int i = 0; i < 5; ++i)
      if (panel.registers().empty()) return false;
    int q = server.queued();
    same = q > 0 && q == last ? same + 1 : 0;
    last = q;
    return same >= 10;
  }, 120)) << "the client never filled the connection: " << last << "\n" << panel.output();
  // Within the time-out nothing fails; after it the attempt ends.
  clock.setRate(0);
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(panel.registers().empty());
  auto status = host->readRegister(R(kStatus), 32);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (std::vector<uint8_t>{0, 0, 0, 0})) << "failed before the time-out";
  panel.advanceClock(61ull * 1000000000ull);
  // The programming link went idle over the minute of the clock: a new one.
  ASSERT_EQ(ConnectTool(&link_, &host), "");
  std::vector<uint8_t> st;
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    auto v = host->readRegister(R(kStatus), 32);
    if (v) st = *v;
    return v && *v != std::vector<uint8_t>{0, 0, 0, 0};
  })) << "the attempt never ended";
  ASSERT_EQ(st.size(), 4u);
  const uint32_t word = st[0] | st[1] << 8 | st[2] << 16 | static_cast<uint32_t>(st[3]) << 24;
  EXPECT_EQ(word, (1u << 6) | (17u << 12)) << std::hex << word;  // sending failed, at the attachments
  auto trigger = host->readRegister(R(kTrigger), 16);
  ASSERT_TRUE(trigger.has_value());
  EXPECT_EQ(*trigger, (std::vector<uint8_t>{1, 0})) << "the message is still to be sent";
  server.resume();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !server.heard().empty(); })) << "the connection was not closed";
  EXPECT_EQ(server.heard().find("\r\n.\r\n"), std::string::npos) << "the message was ended";
  EXPECT_EQ(server.heard().find("Attachment Error"), std::string::npos) << "the file was not read";
  EXPECT_TRUE(panel.running()) << panel.output();
}

}  // namespace
