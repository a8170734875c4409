// SMTP sessions of the real controller against a server of the test's own
// that misbehaves on purpose: replies a byte at a time or over many lines,
// refusals at every step, silence, late answers and hang-ups, message texts
// with bare line ends and dots, attachments from the simulated card. The
// status register, the trigger bits and what the server received are what
// the tests look at.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/email_e2e.h"

namespace {

using Act = ScriptedSmtp::Act;

std::string Base64(const std::string& in) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += i + 1 < in.size() ? a[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? a[v & 63] : '=';
  }
  return out;
}

std::string Unbase64(const std::string& in) {
  std::string out;
  uint32_t v = 0;
  int bits = 0;
  for (char c : in) {
    int d = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+' ? 62 : c == '/' ? 63 : -1;
    if (d < 0) continue;
    v = v << 6 | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

// Where a CR or an LF stands outside a CR LF pair; npos when none does.
size_t BareLineEnd(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n')) return i;
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return i;
  }
  return std::string::npos;
}

// Bits of the status register.
constexpr int kCloseWait = 8;  // the kernel's TCP state: the server closed, the client not yet
constexpr uint32_t kNotConnected = 1u << 3, kSendFailed = 1u << 6, kNoReply = 1u << 10;
uint32_t Refused(uint32_t code, uint32_t step) { return code << 20 | step << 12 | 1u << 11; }

class SmtpSessionsE2E : public EmailE2E {
 protected:
  // Passes until the server has ended `n` sessions.
  ::testing::AssertionResult sessionsEnded(const ScriptedSmtp& server, size_t n) {
    if (PanelProcess::waitFor([&] { return passed() && server.sessions().size() >= n; }, 90))
      return ::testing::AssertionSuccess();
    std::string live = server.live();
    if (live.size() > 600) live = "..." + live.substr(live.size() - 600);
    return ::testing::AssertionFailure() << server.sessions().size() << " of " << n << " sessions ended, "
                                         << server.accepted() << " accepted; status " << std::hex << status()
                                         << "; the session under way received:\n" << live;
  }
  bool statusIs(uint32_t want) {
    return PanelProcess::waitFor([&] { return passed() && status() == want; }, 60);
  }
};

// Every reply written a byte at a time (each byte read before the next
// goes), the EHLO reply over three lines, a line of noise before the reply
// to MAIL FROM, "251" (the server forwards) for a recipient, and the user
// name and password at their longest: the message goes whole, the login
// carries both texts exactly, and the trigger is cleared.
TEST_F(SmtpSessionsE2E, RepliesInPiecesAndOverManyLinesCarryTheMessage) {
  const std::string user(255, 'u'), password = std::string(254, 'p') + "\xE9";
  ScriptedSmtp server(kSmtpPort, [](size_t, const std::string& point, const std::string& line) {
    Act a = ScriptedSmtp::Plain(point);
    if (point == "MAIL") a.reply = "hello there\r\n" + a.reply;
    if (point == "RCPT" && line == "RCPT TO:<b@x.org>") a.reply = "251 User not local; will forward\r\n";
    a.byteWise = true;
    return a;
  });
  ASSERT_TRUE(server.ok());
  EmailSection s;
  s.user = user;
  s.password = password;
  s.recipients = {{"a@x.org", 1}, {"b@x.org", 1}};
  s.messages = {{"in pieces", "Bytes", "", 1, 0, R(10), ""}};
  ASSERT_NO_FATAL_FAILURE(start(s));
  write(R(10), 16, {1, 0});
  ASSERT_TRUE(sessionsEnded(server, 1));
  const auto got = server.sessions();
  ASSERT_TRUE(got[0].delivered) << got[0].received;
  EXPECT_NE(got[0].received.find("AUTH LOGIN\r\n" + Base64(user) + "\r\n" + Base64(password) + "\r\n"),
            std::string::npos)
      << got[0].received;
  EXPECT_NE(got[0].received.find("RCPT TO:<b@x.org>\r\nDATA\r\n"), std::string::npos) << got[0].received;
  EXPECT_NE(got[0].data.find("\r\n\r\nin pieces\r\n"), std::string::npos) << got[0].data;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return passed() && !triggered(10); }));
  EXPECT_EQ(status(), 0u);
}

// A refusal (4xx or 5xx) at each step of the session, one session each (one
// of them on a reply line far longer than a reply line may be): the
// status register names the step and the server's code, the message's
// trigger stays set and the attempt after the retry wait carries it again;
// once the server takes everything, the message goes once and the status
// clears.
TEST_F(SmtpSessionsE2E, ARefusalAtEachStepIsReportedAndTheMessageKept) {
  struct Case { const char* point; std::string reply; uint32_t status; };
  static const Case cases[] = {
      {"greeting", "554 No service\r\n", Refused(554, 3)},
      {"EHLO", "421-Too busy\r\n421 Try later\r\n", Refused(421, 9)},
      {"AUTH", "504 Unknown mechanism\r\n", Refused(504, 10)},
      {"user", "535 No such user\r\n", Refused(535, 11)},
      {"password", "535 Wrong password\r\n", Refused(535, 12)},
      {"MAIL", "451 Local error\r\n", Refused(451, 13)},
      {"MAIL", "452 " + std::string(3000, 'x') + "\r\n", Refused(452, 13)},  // a line longer than any buffer
      {"RCPT", "550 No mailbox\r\n", Refused(550, 14)},
      {"DATA", "554 No valid recipients\r\n", Refused(554, 15)},
      {"end", "552 Too much mail data\r\n", Refused(552, 18)},
  };
  constexpr size_t kCases = sizeof cases / sizeof cases[0];
  ScriptedSmtp server(kSmtpPort, [](size_t session, const std::string& point, const std::string& line) {
    // The second recipient only is refused.
    if (session < kCases && point == cases[session].point && (point != "RCPT" || line == "RCPT TO:<b@x.org>"))
      return Act{cases[session].reply};
    return ScriptedSmtp::Plain(point);
  });
  ASSERT_TRUE(server.ok());
  EmailSection s;
  s.recipients = {{"a@x.org", 1}, {"b@x.org", 1}};
  s.messages = {{"refused", "Again", "", 1, 0, R(10), ""}};
  ASSERT_NO_FATAL_FAILURE(start(s));
  write(R(10), 16, {1, 0});
  for (size_t i = 0; i < kCases; ++i) {
    SCOPED_TRACE(cases[i].point);
    ASSERT_TRUE(statusIs(cases[i].status)) << std::hex << status() << "\n" << panel_->output();
    ASSERT_TRUE(sessionsEnded(server, i + 1));
    EXPECT_TRUE(triggered(10));
    ASSERT_NO_FATAL_FAILURE(advance(61 * kSecond));
  }
  ASSERT_TRUE(sessionsEnded(server, kCases + 1));
  EXPECT_TRUE(server.sessions()[kCases].delivered);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return passed() && !triggered(10) && status() == 0; }));
  ASSERT_NO_FATAL_FAILURE(advance(61 * kSecond));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(passed());
  EXPECT_EQ(server.accepted(), kCases + 1) << "the delivered message went again";
}

// Silence, a late answer and hang-ups, one session each: a server that
// never greets ends the attempt once 60 s of the clock have passed (not
// before, however many passes run); an answer 59 s late is still taken; a
// server that hangs up in the middle of the data, or while the client waits
// for its answer, ends the attempt at once as "not connected", without
// waiting out the reply time.
TEST_F(SmtpSessionsE2E, SilenceLateAnswersAndHangUpsEndTheAttemptByTheClock) {
  std::atomic<bool> mailSeen{false}, release{false};
  ScriptedSmtp server(kSmtpPort, [&](size_t session, const std::string& point, const std::string&) {
    Act a = ScriptedSmtp::Plain(point);
    if (session == 0 && point == "greeting") a.reply.clear();
    if (session == 1 && point == "MAIL") {
      mailSeen = true;
      PanelProcess::waitFor([&] { return release.load(); });  // the test says when the answer goes
    }
    if (session == 2 && point == "DATA") a.hangUpAfter = 40;
    if (session == 3 && point == "RCPT") a = Act{"", false, true};
    return a;
  });
  ASSERT_TRUE(server.ok());
  EmailSection s;
  s.auth = 0;
  s.recipients = {{"a@x.org", 1}};
  s.messages = {{std::string(12000, 'b'), "Late", "", 1, 0, R(10), ""}};
  ASSERT_NO_FATAL_FAILURE(start(s));
  write(R(10), 16, {1, 0});
  ASSERT_TRUE(PanelProcess::waitFor([&] { return passed() && server.accepted() == 1; }));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(passed());
  EXPECT_EQ(status(), 0u) << "the wait was counted in passes";
  ASSERT_NO_FATAL_FAILURE(advance(59 * kSecond));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(passed());
  EXPECT_EQ(status(), 0u);
  ASSERT_NO_FATAL_FAILURE(advance(2 * kSecond));
  ASSERT_TRUE(statusIs(kNoReply | 3u << 12)) << std::hex << status();
  ASSERT_TRUE(sessionsEnded(server, 1));
  EXPECT_TRUE(triggered(10));

  // Session 1 (at once: the attempt before began 60 s ago): the answer to
  // MAIL FROM comes 59 s late.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return passed() && mailSeen; }));
  ASSERT_TRUE(passed());
  ASSERT_NO_FATAL_FAILURE(advance(59 * kSecond));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(passed());
  ASSERT_EQ(status(), kNoReply | 3u << 12) << std::hex << status();
  release = true;
  ASSERT_TRUE(sessionsEnded(server, 2));
  EXPECT_TRUE(server.sessions()[1].delivered) << std::hex << status() << "\n" << server.sessions()[1].received;
  ASSERT_TRUE(statusIs(0));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return passed() && !triggered(10); }));

  // Session 2: the server hangs up 40 bytes into the data.
  write(R(10), 16, {1, 0});
  ASSERT_TRUE(sessionsEnded(server, 3));
  EXPECT_FALSE(server.sessions()[2].delivered);
  // Found gone while the text goes out (or, on a slow machine, while the
  // client waits for the answer to its end of data): not a missing reply.
  uint32_t st = 0;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return passed() && (st = status()) != 0; }));
  EXPECT_NE(st & (kNotConnected | kSendFailed), 0u) << std::hex << st;
  EXPECT_EQ(st & kNoReply, 0u) << std::hex << st;
  const uint32_t step = st >> 12 & 0xFF;
  EXPECT_TRUE(step == 16 || step == 18) << step;
  EXPECT_TRUE(triggered(10));

  // Session 3: the server hangs up instead of answering RCPT TO.
  ASSERT_NO_FATAL_FAILURE(advance(61 * kSecond));
  ASSERT_TRUE(sessionsEnded(server, 4));
  ASSERT_TRUE(statusIs(kNotConnected | 14u << 12)) << std::hex << status();
  EXPECT_TRUE(triggered(10));
}

// A body and a register text with every kind of line end (CR LF, LF alone,
// CR alone), lines that start with a dot (a lone one among them), 8-bit
// bytes, and the longest subject: the server receives proper SMTP lines
// (every CR with its LF, every line that starts with a dot doubled), so no
// line can end the data early, and the text otherwise as written. A body
// longer than the client sends goes cut, not refused.
TEST_F(SmtpSessionsE2E, LineEndsAndDotsOfTheTextGoOutAsSmtpLines) {
  ScriptedSmtp server(kSmtpPort, [](size_t, const std::string& point, const std::string&) {
    return ScriptedSmtp::Plain(point);
  });
  ASSERT_TRUE(server.ok());
  EmailSection s;
  s.auth = 0;
  s.recipients = {{"a@x.org", 1}};
  const std::string subject = "S\xE4" + std::string(253, 's');
  const std::string body = "one\ntwo\rthree\r\n.\n.four\r.five\n\n.\r\nT=xxxxxx\r\n\xFF\x80 end\r";
  const std::string values = std::to_string(body.find("T=") + 2) + ":0:";
  s.descriptors = {{R(20), 48, 8, 6, 0, 0}};
  std::string longest;
  while (longest.size() < 20000) longest += std::string(98, 'L') + "\r\n";
  s.messages = {{body, subject, "", 1, 0, R(10), values}, {longest, "Long", "", 1, 0, R(11), ""}};
  ASSERT_NO_FATAL_FAILURE(start(s));
  write(R(20), 48, {'a', '\n', '.', '\r', '\n', 'b'});
  write(R(10), 16, {1, 0});
  write(R(11), 16, {1, 0});
  ASSERT_TRUE(sessionsEnded(server, 2));
  const auto got = server.sessions();
  ASSERT_TRUE(got[0].delivered);
  const std::string& r = got[0].received;
  EXPECT_EQ(BareLineEnd(r), std::string::npos) << "bare line end at " << BareLineEnd(r) << " of\n" << r;
  const std::string& d = got[0].data;
  EXPECT_NE(d.find("\r\nSubject: " + subject + "\r\n"), std::string::npos) << d;
  const size_t at = d.find("\r\n\r\n", d.find("Content-Type:text/plain"));
  ASSERT_NE(at, std::string::npos) << d;
  EXPECT_EQ(d.substr(at + 4),
            "one\r\ntwo\r\nthree\r\n..\r\n..four\r\n..five\r\n\r\n..\r\nT=a .  b\r\n\xFF\x80 end\r\n\r\n\r\n")
      << d;
  // A body longer than ten buffers goes out cut to them (13,780 bytes).
  ASSERT_TRUE(got[1].delivered);
  const std::string& l = got[1].data;
  const size_t from = l.find("\r\n\r\n", l.find("Content-Type:text/plain"));
  ASSERT_NE(from, std::string::npos) << l.substr(0, 500);
  EXPECT_TRUE(l.substr(from + 4) == longest.substr(0, 13780) + "\r\n\r\n") << l.size();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return passed() && !triggered(10) && !triggered(11); }));
}

// Descriptors of the controller's process that name a file under `folder`.
int OpenFilesUnder(pid_t pid, const std::string& folder) {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char link[512];
    ssize_t k = ::readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
    if (k <= 0) continue;
    link[k] = 0;
    if (std::string(link).rfind(folder, 0) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

// Attachments from the card: a large file arrives whole (its base64 decodes
// to its bytes), an empty file as an empty part, a file that is missing as
// the "Attachment Error:" line. A session the server hangs up in the middle
// of the large file leaves no file of the card open in the controller.
TEST_F(SmtpSessionsE2E, AttachmentsArriveWholeAndABrokenSessionLeavesNoFileOpen) {
  ScriptedSmtp server(kSmtpPort, [](size_t session, const std::string& point, const std::string&) {
    Act a = ScriptedSmtp::Plain(point);
    if (session == 0 && point == "DATA") a.hangUpAfter = 20000;
    return a;
  });
  ASSERT_TRUE(server.ok());
  std::string big;
  for (int i = 0; i < 100000; ++i) big += static_cast<char>((i * 7919) >> 3);
  root_.mkdirs("/mnt/USB0/LOGS");
  root_.writeText("/mnt/USB0/LOGS/BIG.BIN", big);
  root_.writeText("/mnt/USB0/LOGS/EMPTY.TXT", "");
  EmailSection s;
  s.auth = 0;
  s.recipients = {{"a@x.org", 1}};
  s.messages = {{"big", "Big", "A:\\LOGS\\BIG.BIN", 1, 1, R(20), ""},
                {"empty", "Empty", "A:\\LOGS\\EMPTY.TXT", 1, 1, R(21), ""},
                {"missing", "Missing", "A:\\LOGS\\NONE.TXT", 1, 1, R(22), ""}};
  ASSERT_NO_FATAL_FAILURE(start(s, true));
  const std::string card = root_.host("/mnt/USB0");
  write(R(20), 16, {1, 0});
  ASSERT_TRUE(sessionsEnded(server, 1));
  EXPECT_FALSE(server.sessions()[0].delivered);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return passed() && status() != 0; }));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(passed());
  EXPECT_EQ(OpenFilesUnder(panel_->pid(), card), 0) << "the attached file stays open";
  ASSERT_NO_FATAL_FAILURE(advance(61 * kSecond));
  ASSERT_TRUE(sessionsEnded(server, 2));
  write(R(21), 16, {1, 0});
  write(R(22), 16, {1, 0});
  ASSERT_TRUE(sessionsEnded(server, 4));
  const auto got = server.sessions();
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(got[i].delivered) << i;
  const std::string part = "\tfilename=\"BIG.BIN\"\r\n\r\n";
  const std::string& d = got[1].data;
  const size_t from = d.find(part), to = d.find("\r\n--TqBLoURB__TL_LoUrBTqB--", from);
  ASSERT_NE(from, std::string::npos) << d.substr(0, 2000);
  ASSERT_NE(to, std::string::npos);
  EXPECT_TRUE(Unbase64(d.substr(from + part.size(), to - from - part.size())) == big) << "the file was not whole";
  EXPECT_NE(got[2].data.find("\tfilename=\"EMPTY.TXT\"\r\n\r\n\r\n--TqBLoURB__TL_LoUrBTqB--"), std::string::npos)
      << got[2].data;
  EXPECT_NE(got[3].data.find("Attachment Error:1000\r\n"), std::string::npos) << got[3].data;
  EXPECT_EQ(OpenFilesUnder(panel_->pid(), card), 0);
}

// Five messages triggered together; while the session of the second runs,
// the first (sent already) is raised again and the fifth (still waiting) is
// written 1 again. Each goes once per raise, in index order from where the
// scan stands, and nothing goes after every trigger is cleared.
TEST_F(SmtpSessionsE2E, TriggersRaisedFasterThanSessionsEndGoOnceEach) {
  std::atomic<int> rcpts{0};
  std::atomic<bool> raisedAgain{false};
  ScriptedSmtp server(kSmtpPort, [&](size_t session, const std::string& point, const std::string&) {
    if (point == "RCPT") ++rcpts;
    // The second session holds its recipient's answer until the triggers
    // are raised again, so the fifth message is still waiting then however
    // slowly the test runs.
    if (point == "RCPT" && session == 1) PanelProcess::waitFor([&] { return raisedAgain.load(); });
    return ScriptedSmtp::Plain(point);
  });
  ASSERT_TRUE(server.ok());
  EmailSection s;
  s.auth = 0;
  s.recipients = {{"a@x.org", 1}};
  for (int i = 0; i < 5; ++i)
    s.messages.push_back({"body " + std::to_string(i), "M" + std::to_string(i), "", 1, 0, R(20 + i), ""});
  ASSERT_NO_FATAL_FAILURE(start(s));
  for (int i = 0; i < 5; ++i) write(R(20 + i), 16, {1, 0});
  ASSERT_TRUE(PanelProcess::waitFor([&] { return passed() && rcpts >= 2; }, 60));
  write(R(20), 16, {1, 0});
  write(R(24), 16, {1, 0});
  raisedAgain = true;
  ASSERT_TRUE(sessionsEnded(server, 6));
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    if (!passed()) return false;
    for (int i = 0; i < 5; ++i)
      if (triggered(20 + i)) return false;
    return true;
  }));
  ASSERT_NO_FATAL_FAILURE(advance(61 * kSecond));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(passed());
  const auto got = server.sessions();
  ASSERT_EQ(got.size(), 6u);
  const int order[] = {0, 1, 2, 3, 4, 0};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].delivered);
    EXPECT_NE(got[i].data.find("Subject: M" + std::to_string(order[i]) + "\r\n"), std::string::npos)
        << i << got[i].data;
  }
  EXPECT_EQ(status(), 0u);
  // Every connection the client opened is closed on its side.
  for (const sockwait::Sock& k : sockwait::Sockets())
    EXPECT_FALSE(!k.udp && k.remote == kSmtpPort && (k.state == sockwait::kEstablished || k.state == kCloseWait))
        << "a connection left open in state " << k.state;
}

}  // namespace
