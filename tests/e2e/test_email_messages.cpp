// The real controller's e-mail triggers and message texts, driven from
// outside in a network namespace of the test's own: an SMTP server on
// loopback takes the sessions (one after another) and keeps what each
// carried; the host raises the triggers and writes the registers whose
// values the messages embed.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/email_e2e.h"

namespace {

// An SMTP server that takes sessions one after another. RCPT TO of an
// address in `refused` gets "550"; the client then ends the session. Each
// finished session is kept: its recipients, its data as sent (dot-stuffed,
// up to the ending "\r\n.\r\n") and whether the data was ended.
class SessionSmtp {
 public:
  struct Session {
    std::vector<std::string> rcpt;
    std::string data;
    bool delivered = false;
  };
  SessionSmtp(uint16_t port, std::set<std::string> refused) : refused_(std::move(refused)) {
    listen_ = sockwait::ListenLoopback(port, 8);
    if (listen_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~SessionSmtp() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return listen_ >= 0; }
  std::vector<Session> sessions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }

 private:
  static void put(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  void run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Session s = serve(fd);
      ::close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back(s);
    }
  }
  Session serve(int fd) {
    Session s;
    put(fd, "220 mail.test ESMTP\r\n");
    std::string pending;
    bool inData = false;
    char b[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (stop_) return s;
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return s;
      pending.append(b, static_cast<size_t>(n));
      for (;;) {
        if (inData) {
          size_t end = pending.find("\r\n.\r\n");
          if (end == std::string::npos) break;
          s.data = pending.substr(0, end + 2);
          pending.erase(0, end + 5);
          inData = false;
          s.delivered = true;
          put(fd, "250 Queued\r\n");
          continue;
        }
        size_t nl = pending.find("\r\n");
        if (nl == std::string::npos) break;
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 2);
        if (line.rfind("RCPT TO:<", 0) == 0) {
          std::string a = line.substr(9, line.size() - 10);
          s.rcpt.push_back(a);
          put(fd, refused_.count(a) ? "550 No such user\r\n" : "250 OK\r\n");
        } else if (line == "DATA") {
          put(fd, "354 Go on\r\n");
          inData = true;
        } else if (line == "QUIT") {
          put(fd, "221 Bye\r\n");
          return s;
        } else {
          put(fd, "250 OK\r\n");
        }
      }
    }
  }
  std::set<std::string> refused_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Session> done_;
  std::thread thread_;
};

// The server takes no AUTH LOGIN: the section logs in without it.
class EmailMessagesE2E : public EmailE2E {
 protected:
  void start(EmailSection s) {
    s.auth = 0;
    EmailE2E::start(s);
  }
};

// Register values written into the body at their fields, at the limits of
// the field kinds: a value too wide for its field, a point inserted with
// leading zeros, a negative value zero-filled, and a text register without
// terminator that holds CR LF "." CR LF (it must neither start a header nor
// end the data). Lines of the body that start with '.' (a lone "." among
// them) are sent with the dot doubled, and the server gets exactly the body.
TEST_F(EmailMessagesE2E, ValuesAndDotLinesReachTheServerAsTheBodySays) {
  SessionSmtp server(kSmtpPort, {});
  ASSERT_TRUE(server.ok());
  EmailSection s;
  s.recipients = {{"a@x.org", 1}};
  const std::string body = "W=xxx P=xxxxx T=xxxxxxxx N=xxxx\r\n.\r\n..dots\r\nend";
  auto at = [&](const char* mark) { return std::to_string(body.find(mark) + 2); };
  const std::string values = at("W=") + ":0:" + at("P=") + ":1:" + at("T=") + ":2:" + at("N=") + ":3:";
  s.messages = {{body, "Values", "", 1, 0, R(10), values}};
  s.descriptors = {{R(20), 16, 4, 3, 0, 0},       // 54321 in three characters
                   {R(21), 16, 4, 5, 0, 2},       // 12 as 0.012
                   {R(22), 64, 8, 8, 0, 0},       // eight text bytes, no NUL
                   {R(26), 16, 3, 4, 0x02, 0}};   // -5 zero-filled
  ASSERT_NO_FATAL_FAILURE(start(s));
  write(R(20), 16, {0x31, 0xD4});
  write(R(21), 16, {12, 0});
  write(R(22), 64, {'A', '\r', '\n', '.', '\r', '\n', 'Q', 'Z'});
  write(R(26), 16, {0xFB, 0xFF});
  write(R(10), 16, {1, 0});
  ASSERT_TRUE(PanelProcess::waitFor([&] { return passed() && !server.sessions().empty(); }, 90))
      << panel_->output();
  const auto got = server.sessions();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].delivered);
  const std::string& d = got[0].data;
  const size_t start = d.find("\r\n\r\n", d.find("Content-Type:text/plain"));
  ASSERT_NE(start, std::string::npos) << d;
  EXPECT_EQ(d.substr(start + 4), "W=>>> P=0.012 T=A  .  QZ N=-005\r\n..\r\n...dots\r\nend\r\n\r\n") << d;
  EXPECT_NE(d.find("\r\nSubject: Values\r\n"), std::string::npos) << d;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return passed() && read(R(10), 16) == std::vector<uint8_t>{0, 0}; }));
  EXPECT_EQ(read(R(kStatus), 32), (std::vector<uint8_t>{0, 0, 0, 0}));
}

// Two messages triggered together; the server refuses the first one's only
// recipient for good ("550"). The first attempt fails on it; the attempt
// after the retry wait carries the other message, and only then is the
// refused one tried again: a message that can never go does not keep every
// other message from going.
TEST_F(EmailMessagesE2E, AMessageThatKeepsFailingDoesNotHoldBackTheOthers) {
  SessionSmtp server(kSmtpPort, {"gone@x.org"});
  ASSERT_TRUE(server.ok());
  EmailSection s;
  s.recipients = {{"gone@x.org", 1}, {"a@x.org", 2}};
  s.messages = {{"first", "One", "", 1, 0, R(10), ""}, {"second", "Two", "", 2, 0, R(11), ""}};
  ASSERT_NO_FATAL_FAILURE(start(s));
  write(R(10), 16, {1, 0});
  write(R(11), 16, {1, 0});
  ASSERT_TRUE(PanelProcess::waitFor([&] { return passed() && server.sessions().size() == 1; }, 90))
      << panel_->output();
  auto got = server.sessions();
  EXPECT_EQ(got[0].rcpt, std::vector<std::string>{"gone@x.org"});
  EXPECT_FALSE(got[0].delivered);
  // The refusal is reported: the server's code and the RCPT TO step.
  std::vector<uint8_t> st;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    passed();
    st = read(R(kStatus), 32);
    return st.size() == 4 && st != std::vector<uint8_t>{0, 0, 0, 0};
  }));
  const uint32_t word = st[0] | st[1] << 8 | st[2] << 16 | static_cast<uint32_t>(st[3]) << 24;
  EXPECT_EQ(word, (550u << 20) | (14u << 12) | (1u << 11)) << std::hex << word;
  // Nothing more before the retry wait has passed.
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(panel_->registers().empty());
  EXPECT_EQ(server.sessions().size(), 1u);
  ASSERT_NO_FATAL_FAILURE(advance(61 * kSecond));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return passed() && server.sessions().size() >= 2; }, 90))
      << panel_->output();
  got = server.sessions();
  EXPECT_EQ(got[1].rcpt, std::vector<std::string>{"a@x.org"}) << "the failing message was tried again first";
  EXPECT_TRUE(got[1].delivered);
  EXPECT_NE(got[1].data.find("Subject: Two\r\n"), std::string::npos) << got[1].data;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return passed() && read(R(11), 16) == std::vector<uint8_t>{0, 0}; }));
  EXPECT_EQ(read(R(10), 16), (std::vector<uint8_t>{1, 0})) << "the refused message is still to be sent";
  // Its trigger still set, the refused message is tried again next (its
  // wait, counted from its first attempt, is over), and then not before
  // the wait that follows this attempt.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return passed() && server.sessions().size() >= 3; }, 90))
      << panel_->output();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(passed());
  EXPECT_EQ(server.sessions().size(), 3u);
  EXPECT_EQ(server.sessions()[2].rcpt, std::vector<std::string>{"gone@x.org"});
}

// Two messages triggered while nobody listens at the server's address: the
// attempt ends at the connect time-out and the triggers stay set. Once the
// server is there, the next attempts deliver each message exactly once, and
// nothing more goes out after both triggers are cleared.
TEST_F(EmailMessagesE2E, MessagesTriggeredWhileTheServerIsDownGoOnceEachWhenItIsBack) {
  EmailSection s;
  s.recipients = {{"a@x.org", 1}};
  s.messages = {{"first", "One", "", 1, 0, R(10), ""}, {"second", "Two", "", 1, 0, R(11), ""}};
  ASSERT_NO_FATAL_FAILURE(start(s));
  write(R(10), 16, {1, 0});
  write(R(11), 16, {1, 0});
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(panel_->registers().empty());
  ASSERT_NO_FATAL_FAILURE(advance(61 * kSecond));
  std::vector<uint8_t> st;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    passed();
    st = read(R(kStatus), 32);
    return st.size() == 4 && st != std::vector<uint8_t>{0, 0, 0, 0};
  })) << "the attempt did not end";
  EXPECT_EQ(st[0] & 0x18, 0x10) << "not the connect time-out: " << int(st[0]);
  EXPECT_EQ(read(R(10), 16), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(read(R(11), 16), (std::vector<uint8_t>{1, 0}));
  SessionSmtp server(kSmtpPort, {});
  ASSERT_TRUE(server.ok());
  ASSERT_NO_FATAL_FAILURE(advance(61 * kSecond));
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    return passed() && read(R(10), 16) == std::vector<uint8_t>{0, 0} && read(R(11), 16) == std::vector<uint8_t>{0, 0};
  }, 90)) << panel_->output();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return passed() && server.sessions().size() >= 2; }));
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(panel_->registers().empty());
  ASSERT_NO_FATAL_FAILURE(advance(61 * kSecond));
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(panel_->registers().empty());
  const auto got = server.sessions();
  ASSERT_EQ(got.size(), 2u);
  int one = 0, two = 0;
  for (const auto& g : got) {
    EXPECT_TRUE(g.delivered);
    one += g.data.find("Subject: One\r\n") != std::string::npos;
    two += g.data.find("Subject: Two\r\n") != std::string::npos;
  }
  EXPECT_EQ(one, 1);
  EXPECT_EQ(two, 1);
  EXPECT_EQ(read(R(kStatus), 32), (std::vector<uint8_t>{0, 0, 0, 0}));
}

}  // namespace
