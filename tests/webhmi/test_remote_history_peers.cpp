// Remote servers and history methods against peers and files that
// misbehave. Remote servers: this server (in this process, in a network
// namespace of the test's own) forwards browser requests to a remote server
// played by a socket peer that answers half, resets, floods, keeps silent or
// keeps its connection; time moves only with the manual clock. History: the
// real controller, see below.
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "core/base/bytes.h"
#include "support/alarm_pgm.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/screen_pgm.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"
#include "tests/webhmi/proto_fixture.h"
#include "tests/webhmi/remote_peer.h"
#include "tests/webhmi/trend_e2e.h"
#include "tests/webhmi/trend_fixture.h"
#include "tests/webhmi/web_start.h"
#include "webhmi/server/dravo_comm.h"
#include "webhmi/server/dravo_remote.h"

namespace {

class RemotePeers : public ProtoTest {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    ProtoTest::SetUp();
    s_ = createSession();
    ASSERT_EQ(dravo_server_remote_server_define("r", "127.0.0.1", kPeerPort, 0), 0);
    dravo_server_remote_server_enable("r", 1);
  }
  // A browser's request for the remote server "r", fed on a connection of
  // its own; the answer is read with answerOf once it is queued.
  DravoConnection* forward(const std::string& method, const std::string& body, const std::string& server = "r") {
    std::string h = s_.next();
    h.insert(h.size() - 2, ", servername=\"" + server + "\"");
    DravoConnection* c = open();
    feed(c, postText(method, body, authorization() + h));
    return c;
  }
  // Dispatcher passes until done() (bounded for a hung peer).
  static bool pump(const std::function<bool()>& done, int passes = 20000) {
    for (int i = 0; i < passes; ++i) {
      if (done()) return true;
      dravo_comm_mainloop_accept_conn();
      dravo_comm_wait(1);  // until a socket of the set is ready, as the server's loop waits
    }
    return done();
  }
  // A remote's info answer: this server's own key (so that a session could
  // be made there), the time-out last.
  std::string remoteInfo() {
    const std::string local = post("info");
    return "{\"loginmethod\":\"form\",\"encryptionmodulus\":" + Member(local, "encryptionmodulus") +
           ",\"encryptionexponent\":" + Member(local, "encryptionexponent") +
           ",\"certificationlevel\":\"scada\",\"maxtimeout\":120}";
  }
  std::string answerOf(DravoConnection* c) {
    std::string raw = sent(c);
    close(c);
    return BodyOf(raw);
  }
  // One forwarded request and the body the browser gets.
  std::string via(const std::string& method, const std::string& body) {
    DravoConnection* c = forward(method, body);
    pump([&] { return dravo_comm_queued(c) != 0; });
    return answerOf(c);
  }
  Session s_;
};

// A remote that breaks off its answer (cut short of its length, reset,
// beyond the answer limit, with or without a length): the browser gets
// 601, and nothing of the broken answer is taken for the remote's info.
TEST_F(RemotePeers, AnAnswerBrokenOffGivesTheBrowser601AndIsNotTaken) {
  const std::string kInfo = remoteInfo();
  const std::string flood(dravo_global_options.responseMaximum, ' ');
  const std::vector<std::pair<const char*, Peer::Act>> cases = {
      {"cut short of its length",
       [&](int fd, const std::string&) {
         std::string a = Ok(kInfo);
         SendText(fd, a.substr(0, a.size() - 3));  // inside the time-out
         return false;
       }},
      {"reset",
       [&](int fd, const std::string&) {
         SendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: 500\r\n\r\n{\"loginmethod\":");
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         return false;
       }},
      {"beyond the limit with a length",
       [&](int fd, const std::string&) {
         SendText(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(flood.size() + kInfo.size()) +
                          "\r\n\r\n" + kInfo + flood);
         return false;
       }},
      {"beyond the limit without a length",
       [&](int fd, const std::string&) {
         SendText(fd, "HTTP/1.0 200 OK\r\n\r\n" + kInfo + flood);
         return false;
       }},
  };
  for (const auto& [what, act] : cases) {
    SCOPED_TRACE(what);
    Peer peer(act);
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(Member(via("info", ""), "error"), "601");
    EXPECT_EQ(peer.requests(), 1);
    // The remote's info is still unknown: no session is asked for there.
    EXPECT_EQ(Member(via("createsession", "cipher=00"), "error"), "606");
    EXPECT_EQ(peer.requests(), 1);
  }
  // A whole answer is passed on.
  Peer whole([&](int fd, const std::string&) {
    SendText(fd, Ok(kInfo));
    return false;
  });
  EXPECT_EQ(via("info", ""), kInfo);
}

// A remote that never finishes its answer (silent, silent in its TLS
// handshake, or without a length and its stream kept open) holds the
// browser until the wait is over: twice the connection time-out, or the
// remote's own longer time-out once its info told it (a long poll parked
// there may take half of that). Then the browser gets 601, and this server
// served others all along.
TEST_F(RemotePeers, ARemoteThatNeverFinishesIsGivenUpAfterTheWait) {
  ASSERT_EQ(dravo_server_remote_server_define("t", "127.0.0.1", kPeerPort, 1), 1);
  dravo_server_remote_server_enable("t", 1);
  Peer::Act silent = [](int, const std::string&) { return true; };
  int asked = 0;
  struct Case {
    const char* what;
    const char* server;
    Peer::Act act;
    uint64_t wait;  // server clock units
    bool info = false;  // the remote's info asked first
  };
  const std::vector<Case> cases = {
      {"silent", "r", silent, 2ull * ConnectionTimeOut},
      {"silent in the TLS handshake", "t", silent, 2ull * ConnectionTimeOut},
      {"no length, stream kept open", "r",
       [](int fd, const std::string&) {
         SendText(fd, "HTTP/1.0 200 OK\r\n\r\n{\"loginmethod\":\"form\"}");
         return true;
       },
       2ull * ConnectionTimeOut},
      // Its info first (a time-out of 300 s), then silence.
      {"silent after a longer time-out", "r",
       [&](int fd, const std::string&) {
         if (asked++ > 0) return true;
         SendText(fd, Ok("{\"loginmethod\":\"form\",\"maxtimeout\":300}"));
         return false;
       },
       2ull * 300, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    s_ = createSession();  // the last one has expired with the wait
    Peer peer(k.act);
    ASSERT_TRUE(peer.ok());
    if (k.info) {
      EXPECT_EQ(Member(via("info", ""), "maxtimeout"), "300");
    }
    const int before = peer.requests();
    DravoConnection* c = forward("info", "", k.server);
    ASSERT_TRUE(pump([&] { return peer.requests() == before + 1; }, 2000)) << sent(c);
    advanceUnits(k.wait - 1);
    dravo_server_session_tick(now());
    pump([&] { return false; }, 200);  // a while of passes: nothing comes
    EXPECT_EQ(dravo_comm_queued(c), 0u);
    EXPECT_EQ(peer.closes(), 0);
    EXPECT_NE(post("info").find("encryptionmodulus"), std::string::npos) << "served meanwhile";
    advanceUnits(2);
    dravo_server_session_tick(now());
    ASSERT_TRUE(pump([&] { return dravo_comm_queued(c) != 0; }));
    EXPECT_EQ(Member(answerOf(c), "error"), "601");
    EXPECT_TRUE(pump([&] { return peer.closes() == 1; })) << "the remote connection is closed";
  }
}

// A browser that leaves while its request waits at a silent remote takes
// the remote connection along at the next tick (the clock standing still),
// not after the whole wait: another browser's request there stays.
TEST_F(RemotePeers, ABrowserThatLeavesTakesItsWaitingRemoteConnectionAlong) {
  Peer peer([](int, const std::string&) { return true; });
  ASSERT_TRUE(peer.ok());
  DravoConnection* leaving = forward("info", "n=1");
  ASSERT_TRUE(pump([&] { return peer.requests() == 1; }));
  DravoConnection* staying = forward("info", "n=2");
  ASSERT_TRUE(pump([&] { return peer.requests() == 2; }));
  close(leaving);
  dravo_server_session_tick(now());
  EXPECT_TRUE(pump([&] { return peer.closes() == 1; }));
  pump([&] { return false; }, 200);
  EXPECT_EQ(peer.closes(), 1) << "the other browser's request stays";
  EXPECT_EQ(dravo_comm_queued(staying), 0);
  advanceUnits(2ull * ConnectionTimeOut + 1);
  dravo_server_session_tick(now());
  ASSERT_TRUE(pump([&] { return dravo_comm_queued(staying) != 0; }));
  EXPECT_EQ(Member(answerOf(staying), "error"), "601");
}

// A remote that answers with a length and keeps its connection open: the
// answer is passed on and the connection closed, so that forwarded requests
// never use up the connection records.
TEST_F(RemotePeers, AnsweredConnectionsAreClosedEvenWhenTheRemoteKeepsThem) {
  Peer peer([&](int fd, const std::string& request) {
    SendText(fd, Ok("{\"loginmethod\":\"form\",\"n\":\"" + request.substr(request.rfind('=') + 1) + "\"}"));
    return true;
  });
  ASSERT_TRUE(peer.ok());
  constexpr int kRequests = 300;  // more than there are connection records
  for (int i = 0; i < kRequests; ++i)
    ASSERT_EQ(Member(via("info", "n=" + std::to_string(i)), "n"), "\"" + std::to_string(i) + "\"") << i;
  EXPECT_TRUE(pump([&] { return peer.closes() == kRequests; }, 200));
}

// Browsers forwarding at once to one slow remote, which answers only when
// all have come, in the reverse order: each browser gets its own answer, and
// this server answers its own requests meanwhile.
TEST_F(RemotePeers, BrowsersWaitingOnOneSlowRemoteEachGetTheirOwnAnswer) {
  constexpr int kBrowsers = 12;
  std::vector<std::pair<int, std::string>> waiting;
  Peer peer([&](int fd, const std::string& request) {
    waiting.push_back({fd, request.substr(request.rfind('=') + 1)});
    if (waiting.size() == kBrowsers)
      for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
        SendText(it->first, Ok("{\"loginmethod\":\"form\",\"n\":\"" + it->second + "\"}"));
        ::shutdown(it->first, SHUT_WR);
      }
    return true;
  });
  ASSERT_TRUE(peer.ok());
  std::vector<DravoConnection*> browsers;
  for (int i = 0; i < kBrowsers; ++i) {
    browsers.push_back(forward("info", "n=" + std::to_string(i)));
    ASSERT_TRUE(pump([&] { return peer.requests() == i + 1; }));
    EXPECT_NE(post("info").find("encryptionmodulus"), std::string::npos) << "served meanwhile";
  }
  ASSERT_TRUE(pump([&] {
    for (DravoConnection* c : browsers)
      if (!dravo_comm_queued(c)) return false;
    return true;
  }));
  for (int i = 0; i < kBrowsers; ++i) EXPECT_EQ(Member(answerOf(browsers[i]), "n"), "\"" + std::to_string(i) + "\"");
}

// A session the remote makes for a local session deleted while the answer
// was on its way is not kept: nothing could reach it, and without the
// remote's time-out it would never expire.
TEST_F(RemotePeers, ARemoteSessionAnsweredAfterItsLocalSessionWentIsNotKept) {
  const std::string info = remoteInfo();
  const std::string noTimeOut = info.substr(0, info.find(",\"maxtimeout\"")) + "}";
  std::atomic<int> held{-1};
  Peer peer([&](int fd, const std::string& request) {
    if (request.find("?info ") != std::string::npos) {
      SendText(fd, Ok(noTimeOut));
      return false;
    }
    held = fd;  // the createsession answer waits
    return true;
  });
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(via("info", ""), noTimeOut);
  DravoConnection* c = forward("createsession", "cipher=00");
  ASSERT_TRUE(pump([&] { return held >= 0; }));
  EXPECT_EQ(post("deletesession", "", &s_), "{}");
  SendText(held, Ok("{\"sessionid\":\"00000009\"}"));
  ::shutdown(held, SHUT_WR);
  ASSERT_TRUE(pump([&] { return dravo_comm_queued(c) != 0; }));
  EXPECT_EQ(answerOf(c), "{\"sessionid\":\"00000009\"}");
  EXPECT_EQ(dravo_engine_remote_session_count(0), 0);
}

}  // namespace

// History and alarm methods on the real controller, in a network namespace
// of the test's own: python3 browser pages ask "queryfilter" for trend
// history from files on the card that are cut, empty or not trend files at
// all, and accept an alarm twice, at once and for numbers nobody holds.

namespace {

class HistoryPeers : public TrendPanelTest {
 protected:
  void SetUp() override {
    TrendPanelTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(PanelProcess::waitFor([&] { return page({"create", "p"}).find("sessionid") != std::string::npos; }, 90))
        << panel_->output();
  }
};

// Trend files that are cut mid-record, empty, only a header, or of bytes
// no trend object writes: the walk takes the whole lines there are (none
// from the foreign file) and reads the files after them; every answer is
// the model's for the files as they lie on the card.
TEST_F(HistoryPeers, FilesCutEmptyOrForeignGiveTheWholeLinesThereAre) {
  const int64_t t = now();
  const int64_t first = t - 3 * 3600, last = t - 600;
  const std::string card = root_.host("/mnt/USB0");
  // Each case's archive holds the same samples, its files sorted by hour.
  auto files = [&](const std::string& archive) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(card + "/" + archive))
      if (e.is_regular_file()) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    std::string archive, expectFrom;
    std::function<void(const std::vector<std::string>&)> spoil;
  };
  const std::vector<Case> cases = {
      {"CUT", "CUT", [](const std::vector<std::string>& f) {
         std::filesystem::resize_file(f.back(), std::filesystem::file_size(f.back()) - 11);
       }},
      {"EMPTY", "EMPTY", [](const std::vector<std::string>& f) { std::filesystem::resize_file(f[1], 0); }},
      {"HEAD", "HEAD", [](const std::vector<std::string>& f) { std::filesystem::resize_file(f[1], 15); }},
      {"JUNK", "EMPTY", [](const std::vector<std::string>& f) {
         const auto size = std::filesystem::file_size(f[1]);
         std::string junk;
         for (size_t i = 0; i < size; ++i) junk += static_cast<char>(0x80 + i % 97);
         std::FILE* out = std::fopen(f[1].c_str(), "wb");
         ASSERT_NE(out, nullptr);
         std::fwrite(junk.data(), 1, junk.size(), out);
         std::fclose(out);
       }},
  };
  for (const Case& c : cases) {
    model({"write", card, "1", "2", std::to_string(first), std::to_string(last), c.archive + "\\"});
    const std::vector<std::string> f = files(c.archive);
    ASSERT_GE(f.size(), 3u);
    c.spoil(f);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    std::vector<std::string> argv = {Python3(), std::string(PANEL_SOURCE_DIR) + "/tests/webhmi/trend_model.py",
                                     "frames", card, "1", "2", std::to_string(first), std::to_string(last),
                                     std::to_string(t), "180", "0", c.expectFrom + "\\"};
    std::string out;
    ASSERT_EQ(RunCommand(argv, &out), 0) << out;
    TrendItems want;
    static const std::regex line("\\[([0-9]+), (-?[0-9]+), ([0-9]+)\\]");
    for (std::sregex_iterator it(out.begin(), out.end(), line), e; it != e; ++it)
      want.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), std::stoll((*it)[3])});
    ASSERT_GE(want.size(), 30u) << out;
    const std::string answer = query(1, first, last, 2, 180, c.archive + "\\");
    EXPECT_EQ(ParseItems(answer), want) << answer;
  }
  // A range whose start is after its end has no frames.
  EXPECT_EQ(query(1, last, first, 2, 180, "CUT\\"), "{\"result\":[]}");
}

// A range whose frames do not fit the answer (8 MB): the answer holds the
// model's first items, as many as fit, and ends with "more".
TEST_F(HistoryPeers, FramesBeyondTheAnswerLimitEndWithMore) {
  const int64_t t = now();
  const int64_t first = t - 9 * 3600, last = t - 60;
  const std::string card = root_.host("/mnt/USB0");
  model({"write", card, "4", "2", std::to_string(first), std::to_string(last), "WIDE\\"});
  // A frame a second: four items a second, about 67 bytes each.
  const int64_t frames = last - first;
  std::vector<std::string> argv = {Python3(),         std::string(PANEL_SOURCE_DIR) + "/tests/webhmi/trend_model.py",
                                   "frames",          card,
                                   "4",               "2",
                                   std::to_string(first), std::to_string(last),
                                   std::to_string(t), std::to_string(frames),
                                   "0",               "WIDE\\"};
  std::string out;
  ASSERT_EQ(RunCommand(argv, &out), 0) << out.substr(0, 200);
  TrendItems want;
  static const std::regex line("\\[([0-9]+), (-?[0-9]+), ([0-9]+)\\]");
  for (std::sregex_iterator it(out.begin(), out.end(), line), e; it != e; ++it)
    want.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), std::stoll((*it)[3])});
  const std::string answer = query(4, first, last, 2, static_cast<int>(frames), "WIDE\\");
  const TrendItems got = ParseItems(answer);
  ASSERT_GT(want.size(), got.size()) << "the model's frames must not fit";
  ASSERT_GT(got.size(), 100000u) << answer.substr(0, 300);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
  EXPECT_EQ(answer.substr(answer.size() - 16), "],\"more\":\"true\"}") << answer.substr(answer.size() - 100);
}

// The card pulled while a query walks its files: the query is answered
// with frames of the files it read (the model's first ones), and once the
// card is back the same query answers them all.
TEST_F(HistoryPeers, ACardPulledDuringAQueryEndsItsWalkAndIsReadAgainWhenBack) {
  const int64_t t = now();
  const int64_t first = t - 4 * 3600, last = t - 60;
  const std::string card = root_.host("/mnt/USB0");
  model({"write", card, "1", "2", std::to_string(first), std::to_string(last), "PULL\\"});
  std::vector<std::string> argv = {Python3(), std::string(PANEL_SOURCE_DIR) + "/tests/webhmi/trend_model.py",
                                   "frames",  card, "1", "2", std::to_string(first), std::to_string(last),
                                   std::to_string(t), "600", "0", "PULL\\"};
  std::string out;
  ASSERT_EQ(RunCommand(argv, &out), 0) << out.substr(0, 200);
  TrendItems want;
  static const std::regex line("\\[([0-9]+), (-?[0-9]+), ([0-9]+)\\]");
  for (std::sregex_iterator it(out.begin(), out.end(), line), e; it != e; ++it)
    want.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), std::stoll((*it)[3])});
  ASSERT_GE(want.size(), 20u);

  // Pulled once the walk has opened its first file: a folder's listing
  // (an open of the folder itself) is not yet a file read.
  std::vector<std::string> folders;
  for (const auto& e : std::filesystem::directory_iterator(card + "/PULL")) folders.push_back(e.path().string());
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const std::string& f : folders) ASSERT_GE(::inotify_add_watch(watch, f.c_str(), IN_OPEN), 0);
  std::string during;
  std::thread browser([&] { during = query(1, first, last, 2, 600, "PULL\\"); });
  bool fileOpened = false;
  auto opened = [&] {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) return false;
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if ((e->mask & IN_OPEN) && !(e->mask & IN_ISDIR)) fileOpened = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    return fileOpened;
  };
  EXPECT_TRUE(PanelProcess::waitFor(opened, 60)) << "no file opened";
  root_.pullCard();
  browser.join();
  ::close(watch);
  EXPECT_EQ(during.rfind("{\"result\":[", 0), 0u) << during;
  const TrendItems got = ParseItems(during);
  ASSERT_LE(got.size(), want.size()) << during;
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << during;

  root_.insertCard();
  // A pull the media manager saw long enough ends the web server's sessions
  // (its project was on the card): the page then opens a session anew.
  std::string after;
  EXPECT_TRUE(PanelProcess::waitFor(
      [&] {
        after = query(1, first, last, 2, 600, "PULL\\");
        if (after.find("\"error\":451") != std::string::npos) page({"create", "p"});
        return ParseItems(after) == want;
      },
      60))
      << after;
}

// Alarm 1 acknowledged from two pages at once, again later, and numbers
// no subscription holds: the alarm manager acknowledges it once, and the
// alarm history answers one acknowledge event between alarm 1's event and
// that of the alarm raised after the last accept.
TEST_F(HistoryPeers, AnAlarmAcceptedTwiceAndFromTwoPagesAtOnceIsAcknowledgedOnce) {
  constexpr uint32_t kTriggerWord = 1000;
  auto wordAddr = [](uint32_t word) { return 1024 + 16 * word; };
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link, &host), "");
  // The ladder copies R0.0 and R0.1 into the first two trigger bits.
  const std::string trigger = "R" + std::to_string(kTriggerWord);
  const LadderImage img = Ladder("LD R0.0; OUT " + trigger + ".0; LD R0.1; OUT " + trigger + ".1; END", true);
  screens::AlarmSection s;
  s.alarms = {{1, "Pump overload"}, {2, "Door open"}};
  s.trigger = static_cast<uint16_t>(wordAddr(kTriggerWord));
  screens::Program program;
  program.pages = {screens::Page{}};
  program.alarms = screens::BuildAlarms(s);
  tables::App app;
  ASSERT_EQ(host->setMode(0), pclient::ACK);
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host, {{0, tables::LadderBody(img.tokens, img.features() | 0x04)},
                                                       {5, app.io},
                                                       {6, app.net},
                                                       {7, screens::Build(program)},
                                                       {8, screens::AlarmStrings(s).body}}));
  auto write = [&](uint16_t v) {
    ASSERT_EQ(host->writeRegister(wordAddr(0), 16, {static_cast<uint8_t>(v), 0}), pclient::ACK);
  };
  auto sr181 = [&] {
    auto v = host->readRegister(wordAddr(127 + 181), 32);
    return v && v->size() == 4 ? UTIL_GetDword(v->data()) : 0xDEADBEEF;
  };
  write(1);  // alarm 1 active, not acknowledged
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr181() == 0x00010001u; }, 30)) << std::hex << sr181();

  // Two pages, each subscribed to alarm 1.
  for (const char* state : {"/a.json", "/b.json"}) {
    ASSERT_TRUE(PanelProcess::waitFor(
        [&] { return page({"create", "s"}, state).find("sessionid") != std::string::npos; }, 60));
    std::string sub = Member(page({"call", "s", "createsubscription"}, state), "subscriptionid");
    ASSERT_GE(sub.size(), 2u);
    sub = sub.substr(1, sub.size() - 2);
    EXPECT_EQ(page({"call", "s", "subscribealarm", "subscriptionid=" + sub, "address[]=1"}, state),
              "{\"result\":[{\"error\":0}]}");
  }
  const std::string k301 = "{\"error\":301,\"errorstring\":\"Address not found\"}";
  EXPECT_EQ(page({"call", "s", "acceptalarm", "address[]=2", "address[]=2049", "address[]=x"}, "/a.json"),
            "{\"result\":[" + k301 + "," + k301 + "," + k301 + "]}");

  std::string answers[2];
  {
    std::thread other([&] { answers[1] = page({"call", "s", "acceptalarm", "address[]=1"}, "/b.json"); });
    answers[0] = page({"call", "s", "acceptalarm", "address[]=1"}, "/a.json");
    other.join();
  }
  for (const std::string& a : answers) EXPECT_EQ(a, "{\"result\":[{\"error\":0}]}");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return sr181() == 0x00010000u; }, 30)) << std::hex << sr181();
  EXPECT_EQ(page({"call", "s", "acceptalarm", "address[]=1"}, "/a.json"), "{\"result\":[{\"error\":0}]}");
  write(3);  // alarm 2 comes: its event is logged after every acknowledge asked before
  auto states = [&] {
    const std::string answer = page({"call", "s", "queryfilter", "type[]=v:2", "kind[]=v:alarm"}, "/a.json");
    std::vector<int> out;
    static const std::regex state("\"state\":([0-9]+)");
    for (std::sregex_iterator it(answer.begin(), answer.end(), state), e; it != e; ++it)
      out.push_back(std::stoi((*it)[1]));
    return out;
  };
  std::vector<int> seen;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (seen = states()).size() >= 3; }, 30)) << seen.size();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(sr181(), 0x00030002u) << "groups 1 and 2 active, only group 2 (alarm 2) unacknowledged";
}

}  // namespace
