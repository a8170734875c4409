// Remote servers and history methods against peers and files that
// misbehave. Remote servers: this server (in this process, in a network
// namespace of the test's own) forwards browser requests to a remote server
// played by a socket peer that answers half, resets, floods, keeps silent or
// keeps its connection; time moves only with the manual clock.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "support/netns.h"
#include "support/sock_wait.h"
#include "tests/webhmi/proto_fixture.h"
#include "webhmi/server/dravo_comm.h"
#include "webhmi/server/dravo_remote.h"

namespace {

constexpr uint16_t kPeerPort = 8181;

// A remote server on 127.0.0.1:kPeerPort. Each request is read whole
// (header and Content-Length bytes), then handed with its socket to `act`,
// which answers (or not) and says whether the socket stays open. Sockets
// kept open are watched: closes() counts those the controller has closed.
class Peer {
 public:
  using Act = std::function<bool(int fd, const std::string& request)>;
  explicit Peer(Act act) : act_(std::move(act)) {
    fd_ = sockwait::ListenLoopback(kPeerPort, 64);
    t_ = std::thread([this] { run(); });
  }
  ~Peer() {
    stop_ = true;
    t_.join();
    for (int k : kept_) ::close(k);
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int requests() const { return requests_; }
  int closes() const { return closes_; }

 private:
  static std::string readRequest(int c) {
    std::string in;
    char buf[4096];
    for (int i = 0; i < 500; ++i) {
      const size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t cl = in.find("Content-Length: ");
        const size_t length = cl < end ? std::stoul(in.substr(cl + 16)) : 0;
        if (in.size() >= end + 4 + length) break;
      }
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 20) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    return in;
  }
  void run() {
    while (!stop_) {
      std::vector<pollfd> p{{fd_, POLLIN, 0}};
      for (int k : kept_) p.push_back({k, POLLIN, 0});
      if (::poll(p.data(), p.size(), 10) <= 0) continue;
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char b[512];
        if (::recv(p[i].fd, b, sizeof b, MSG_DONTWAIT) > 0) continue;
        ++closes_;
        ::close(p[i].fd);
        kept_.erase(std::find(kept_.begin(), kept_.end(), p[i].fd));
      }
      if (!(p[0].revents & POLLIN)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      const std::string request = readRequest(c);
      ++requests_;
      if (act_(c, request)) kept_.push_back(c);
      else ::close(c);
    }
  }
  Act act_;
  int fd_ = -1;
  std::vector<int> kept_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0}, closes_{0};
  std::thread t_;
};

void SendText(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

std::string Ok(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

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
  DravoConnection* forward(const std::string& method, const std::string& body) {
    std::string h = s_.next();
    h.insert(h.size() - 2, ", servername=\"r\"");
    DravoConnection* c = open();
    feed(c, postText(method, body, authorization() + h));
    return c;
  }
  // Dispatcher passes until done() (bounded for a hung peer).
  static bool pump(const std::function<bool()>& done, int passes = 20000) {
    for (int i = 0; i < passes; ++i) {
      if (done()) return true;
      dravo_comm_mainloop_accept_conn();
      ::usleep(500);  // the pass polls by itself; the peer runs meanwhile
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
// beyond the request limit, with or without a length): the browser gets
// 601, and nothing of the broken answer is taken for the remote's info.
TEST_F(RemotePeers, AnAnswerBrokenOffGivesTheBrowser601AndIsNotTaken) {
  const std::string kInfo = remoteInfo();
  const std::string flood(0x30000, ' ');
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

// A remote that never finishes its answer (silent, or without a length and
// its stream kept open) holds the browser until the wait is over: then the
// browser gets 601, and this server served others all along.
TEST_F(RemotePeers, ARemoteThatNeverFinishesIsGivenUpAfterTheWait) {
  const std::vector<std::pair<const char*, Peer::Act>> cases = {
      {"silent", [](int, const std::string&) { return true; }},
      {"no length, stream kept open",
       [](int fd, const std::string&) {
         SendText(fd, "HTTP/1.0 200 OK\r\n\r\n{\"loginmethod\":\"form\"}");
         return true;
       }},
  };
  for (const auto& [what, act] : cases) {
    SCOPED_TRACE(what);
    s_ = createSession();  // the last one has expired with the wait
    Peer peer(act);
    ASSERT_TRUE(peer.ok());
    DravoConnection* c = forward("info", "");
    ASSERT_TRUE(pump([&] { return peer.requests() == 1; }, 2000)) << sent(c);
    const uint64_t wait = 2ull * ConnectionTimeOut;  // the remote's time-out is not known yet
    advanceUnits(wait - 1);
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

}  // namespace
