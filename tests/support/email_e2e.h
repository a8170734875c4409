// The real controller's e-mail client driven from outside, in a network
// namespace of the test's own: the controller started on the manual clock
// with an e-mail section, and an SMTP server of the test's own whose every
// answer a script chooses (refusals, silence, replies a byte at a time,
// hang-ups), keeping each session's bytes as the client sent them.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/devroot.h"
#include "support/email_section.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"

// An SMTP server (on loopback unless told) taking sessions one after another. The script
// answers each point of a session: "greeting", "EHLO", "HELO", "AUTH",
// "user", "password", "MAIL", "RCPT", "DATA", "end" (the data's final dot),
// "QUIT" and "other", with the session's index and the line as received.
class ScriptedSmtp {
 public:
  struct Act {
    std::string reply;       // written as it stands; empty: the server stays silent
    bool byteWise = false;   // one byte at a time, each read by the client before the next
    bool hangUp = false;     // the server closes after the reply
    int hangUpAfter = -1;    // closes once this many more bytes came from the client
  };
  using Script = std::function<Act(size_t session, const std::string& point, const std::string& line)>;
  struct Session {
    std::string received;    // every byte the client sent
    std::string data;        // the data as sent (dot-stuffed), up to its ending "\r\n.\r\n"
    bool delivered = false;  // the data was ended
    bool hungUp = false;     // the server closed the connection
  };

  // The answers of a server that takes everything (AUTH LOGIN included).
  static Act Plain(const std::string& point) {
    if (point == "greeting") return {"220 mail.test ESMTP\r\n"};
    if (point == "EHLO") return {"250-mail.test\r\n250-AUTH LOGIN\r\n250 8BITMIME\r\n"};
    if (point == "AUTH") return {"334 VXNlcm5hbWU6\r\n"};
    if (point == "user") return {"334 UGFzc3dvcmQ6\r\n"};
    if (point == "password") return {"235 Authenticated\r\n"};
    if (point == "DATA") return {"354 Go on\r\n"};
    if (point == "end") return {"250 Queued\r\n"};
    if (point == "QUIT") return {"221 Bye\r\n", false, true};
    return {"250 OK\r\n"};
  }

  // Listens on 127.0.0.1, or on address `ip` (host order) when given.
  ScriptedSmtp(uint16_t port, Script script, uint32_t ip = INADDR_LOOPBACK) : port_(port), script_(std::move(script)) {
    listen_ = sockwait::Listen(ip, port, 8);
    if (listen_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~ScriptedSmtp() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return listen_ >= 0; }
  // Sessions accepted so far, and those that have ended.
  size_t accepted() const { return accepted_; }
  std::vector<Session> sessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  // What the client has sent in the session under way.
  std::string live() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
  }

 private:
  // The client's end of connection fd holds nothing unread.
  bool clientRead(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) return true;
    const uint16_t client = ntohs(a.sin_port);
    for (const sockwait::Sock& s : sockwait::Sockets())
      if (!s.udp && s.local == client && s.remote == port_) return s.rxQueue == 0;
    return true;  // gone
  }
  // False when the client went away meanwhile or the test ends.
  bool put(int fd, const Act& a) {
    if (!a.byteWise) return ::send(fd, a.reply.data(), a.reply.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(a.reply.size());
    for (char c : a.reply) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
      while (!clientRead(fd)) {
        if (stop_) return false;
        ::poll(nullptr, 0, 1);
      }
    }
    return true;
  }
  void run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const size_t index = accepted_++;
      Session s = serve(fd, index);
      ::close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back(s);
    }
  }
  // Answers one point; false when the session is over.
  bool answer(int fd, size_t index, const std::string& point, const std::string& line, Session& s, int* closeAfter) {
    Act a = script_(index, point, line);
    if (!a.reply.empty() && !put(fd, a)) return false;
    if (a.hangUp) {
      s.hungUp = true;
      return false;
    }
    if (a.hangUpAfter >= 0) *closeAfter = static_cast<int>(s.received.size()) + a.hangUpAfter;
    return true;
  }
  Session serve(int fd, size_t index) {
    Session s;
    int closeAfter = -1;
    if (!answer(fd, index, "greeting", "", s, &closeAfter)) return s;
    std::string pending;
    bool inData = false;
    int auth = 0;  // lines of AUTH LOGIN still to come
    char b[4096];
    for (;;) {
      if (stop_) return s;
      if (closeAfter >= 0 && static_cast<int>(s.received.size()) >= closeAfter) {
        s.hungUp = true;
        return s;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      size_t want = sizeof b;
      if (closeAfter >= 0) want = std::min(want, static_cast<size_t>(closeAfter) - s.received.size());
      ssize_t n = ::recv(fd, b, want, 0);
      if (n <= 0) return s;
      s.received.append(b, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        live_ = s.received;
      }
      pending.append(b, static_cast<size_t>(n));
      for (;;) {
        if (inData) {
          size_t end = pending.find("\r\n.\r\n");
          if (end == std::string::npos) break;
          s.data = pending.substr(0, end + 2);
          pending.erase(0, end + 5);
          inData = false;
          s.delivered = true;
          if (!answer(fd, index, "end", ".", s, &closeAfter)) return s;
          continue;
        }
        size_t nl = pending.find("\r\n");
        if (nl == std::string::npos) break;
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 2);
        std::string point = "other";
        if (auth > 0) point = auth-- == 2 ? "user" : "password";
        else if (line.rfind("EHLO ", 0) == 0) point = "EHLO";
        else if (line.rfind("HELO ", 0) == 0) point = "HELO";
        else if (line == "AUTH LOGIN") point = "AUTH", auth = 2;
        else if (line.rfind("MAIL FROM:", 0) == 0) point = "MAIL";
        else if (line.rfind("RCPT TO:", 0) == 0) point = "RCPT";
        else if (line == "DATA") point = "DATA";
        else if (line == "QUIT") point = "QUIT";
        Act a = script_(index, point, line);
        if (point == "AUTH" && a.reply.rfind("334", 0) != 0) auth = 0;
        if (point == "DATA" && a.reply.rfind("354", 0) == 0) inData = true;
        if (!a.reply.empty() && !put(fd, a)) return s;
        if (a.hangUp) {
          s.hungUp = true;
          return s;
        }
        if (a.hangUpAfter >= 0) closeAfter = static_cast<int>(s.received.size() - pending.size()) + a.hangUpAfter;
      }
    }
  }

  uint16_t port_;
  Script script_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<Session> done_;
  std::string live_;
  std::thread thread_;
};

// The controller on the manual clock, its interface at 192.168.1.10, the
// e-mail section downloaded and the controller in RUN, the clock held.
class EmailE2E : public ::testing::Test {
 protected:
  static constexpr uint32_t kR1 = 0x8000;
  static uint32_t R(int n) { return kR1 + 16u * static_cast<uint32_t>(n - 1); }
  static constexpr int kStatus = 12;
  static constexpr uint16_t kSmtpPort = 2525;
  static constexpr uint64_t kSecond = 1000000000ull;

  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  void TearDown() override {
    if (panel_) {
      EXPECT_EQ(panel_->output().find("ERROR: AddressSanitizer"), std::string::npos) << panel_->output();
    }
  }
  static std::vector<uint8_t> IoConfig() {
    netconfig::Records r;
    netconfig::Options(r, 0, 0xC0A80101u);
    return netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au));
  }
  // Server 127.0.0.1:2525 and the status in R12; the card in when asked.
  void start(EmailSection s, bool card = false) {
    if (card) {
      root_.mkdirs("/mnt/USB0");
      root_.insertCard();
    }
    PanelProcess::Options o;
    o.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&link_, &host_), "");
    s.server = 0x7F000001u;
    s.port = kSmtpPort;
    s.statusReg = R(kStatus);
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(
        *host_, {{0, tables::LadderBody({tables::END}, 0)}, {5, IoConfig()}, {21, EmailMessagingBody(s)}}));
    clock_->setRate(0);
  }
  // Moves the clock; the programming link may have gone idle over it.
  void advance(uint64_t ns) {
    panel_->advanceClock(ns);
    ASSERT_EQ(ConnectTool(&link_, &host_), "");
  }
  void write(uint32_t reg, uint8_t bits, std::vector<uint8_t> v) {
    ASSERT_EQ(host_->writeRegister(reg, bits, v), pclient::ACK);
  }
  // One pass of the controller's loop: with the clock held, the loop sleeps
  // until something wakes it, and the e-mail client moves one step a pass.
  bool passed() { return !panel_->registers().empty(); }
  std::vector<uint8_t> read(uint32_t reg, uint8_t bits) {
    auto v = host_->readRegister(reg, bits);
    return v ? *v : std::vector<uint8_t>{};
  }
  // The status register as one 32-bit word (0xFFFFFFFF when unread).
  uint32_t status() {
    const std::vector<uint8_t> st = read(R(kStatus), 32);
    if (st.size() != 4) return 0xFFFFFFFFu;
    return st[0] | st[1] << 8 | st[2] << 16 | static_cast<uint32_t>(st[3]) << 24;
  }
  bool triggered(int reg) { return read(R(reg), 16) == std::vector<uint8_t>{1, 0}; }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};
