// External variables exchanged between real controllers: producers are real
// `panel` processes, each in a far network namespace of its own (every one
// serves its events on TCP 9000), reached from the test's namespace through
// a relay on a port of the consumer's connection table; the consumer is a
// real `panel` whose application binds its variables to the producers'
// static events. The relay also plays the network: it can hold the
// producer's bytes (a slow or stalled runtime) or refuse connections.
// Values, stamps and connection status are read back over the consumer's
// programming port; the producers' variables are written over theirs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <compare>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/far_end.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_events.h"
#include "support/t5_image.h"
#include "support/t5_link.h"
#include "support/tool_host.h"

namespace {

using Msg = std::vector<uint8_t>;
constexpr uint8_t kDint = 2, kTime = 4, kInt = 11;
constexpr uint8_t kValue = 1, kStatus = 2, kCode = 3, kStamp = 4, kDate = 5, kSeg = 0x80;
// Mode 6 with bit 2 (bit number + 1 in bits 4 to 6).
constexpr uint8_t kStatusBit2 = 6 | (3 << 4);
constexpr uint16_t kEvents = 9000;

int Listen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7F000001u);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset, as a host that refuses or drops a connection.
void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// The listening TCP sockets of the process's network namespace.
std::set<std::string> Listeners(const std::string& proc) {
  std::set<std::string> listening;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      if (f.size() >= 10 && f[3] == "0A") listening.insert("socket:[" + f[9] + "]");
    }
  }
  return listening;
}

// Sockets of the process but its listeners: the servers that open late or
// restart (the web HMI's, when the card is found ready) are no connection
// of the exchange. The listeners are read before and after the
// descriptors, so one opened or closed meanwhile is not taken for a
// connection.
int Sockets(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> listening = Listeners(proc);
  std::vector<std::string> sockets;
  DIR* d = ::opendir((proc + "/fd").c_str());
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    if (::readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).rfind("socket:", 0) == 0)
      sockets.push_back(target);
  }
  ::closedir(d);
  listening.merge(Listeners(proc));
  int n = 0;
  for (const std::string& s : sockets) n += listening.count(s) ? 0 : 1;
  return n;
}

// Forwards connections to 127.0.0.1:port of the test's namespace to the
// event server of a far namespace, byte for byte, closing both sides when
// either does. hold: the producer's bytes wait (a stalled runtime).
// refuse: every connection is reset at once (an unreachable host).
class Relay {
 public:
  Relay(const FarEnd& far, uint16_t port) : far_(far), listen_(Listen(port)) {
    if (listen_ >= 0) t_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    for (auto& p : pairs_) closePair(p);
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return listen_ >= 0; }
  std::atomic<bool> hold{false}, refuse{false};
  // Connections taken so far.
  int accepted() const { return accepted_; }
  // Connections the producer did not take.
  int failed() const { return failed_; }

 private:
  struct Pair {
    int down = -1, up = -1;
  };
  static void closePair(Pair& p) {
    if (p.down >= 0) ::close(p.down);
    if (p.up >= 0) ::close(p.up);
    p.down = p.up = -1;
  }
  void take() {
    int down = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (down < 0) return;
    ++accepted_;
    int up = -1;
    if (!refuse) far_.inside([&] { up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kEvents);
    a.sin_addr.s_addr = htonl(0x7F000001u);
    // A producer that takes no connection must not hold the relay up.
    if (up >= 0) {
      timeval limit{2, 0};
      ::setsockopt(up, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ++failed_;
      if (up >= 0) ::close(up);
      Reset(down);
      return;
    }
    pairs_.push_back({down, up});
  }
  // Moves what waits on `from` to `to`; false when `from` closed or failed.
  static bool move(int from, int to) {
    uint8_t b[4096];
    ssize_t n = ::recv(from, b, sizeof b, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    return ::send(to, b, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
  }
  void run() {
    while (!stop_) {
      std::vector<pollfd> p = {{listen_, POLLIN, 0}};
      for (const Pair& q : pairs_) {
        p.push_back({q.down, POLLIN, 0});
        p.push_back({q.up, static_cast<short>(hold ? 0 : POLLIN), 0});
      }
      if (::poll(p.data(), p.size(), 20) <= 0) {
        if (refuse)
          for (auto& q : pairs_) Reset(q.down), ::close(q.up), q.down = q.up = -1;
        std::erase_if(pairs_, [](const Pair& q) { return q.down < 0; });
        continue;
      }
      for (size_t k = 0; k < pairs_.size(); ++k) {
        Pair& q = pairs_[k];
        const pollfd& d = p[1 + 2 * k];
        const pollfd& u = p[2 + 2 * k];
        bool ok = !refuse;
        if (ok && (d.revents & (POLLIN | POLLHUP | POLLERR))) ok = move(q.down, q.up);
        // Held: nothing of the producer's is read, whatever this poll saw.
        if (ok && !hold && (u.revents & (POLLIN | POLLHUP | POLLERR))) ok = move(q.up, q.down);
        if (!ok) closePair(q);
      }
      std::erase_if(pairs_, [](const Pair& q) { return q.down < 0; });
      if (p[0].revents & POLLIN) take();
    }
  }

  const FarEnd& far_;
  int listen_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, failed_{0};
  std::vector<Pair> pairs_;
  std::thread t_;
};

// A producing controller: its own device root and far namespace, its
// application with static events, the relay on `port`.
struct Producer {
  DevRoot root;
  FarEnd far;
  std::unique_ptr<PanelProcess> panel;
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> tool;
  std::unique_ptr<Relay> relay;
  // The workbench link, opened inside the far namespace.
  std::unique_ptr<pclient::Transport> tcpLink;
  std::unique_ptr<pclient::Client> tcpHost;
  t5link::Client wb;

  // Wall clock `offsetSeconds` away from the host's.
  void start(uint16_t port, int64_t offsetSeconds = 0) {
    ASSERT_GT(far.pid(), 0);
    std::string out;
    ASSERT_EQ(far.run({"ip", "link", "set", "lo", "up"}, &out), 0) << out;
    if (offsetSeconds) root.writeText("/sim/timeofday", std::to_string(offsetSeconds * 1000000));
    relay = std::make_unique<Relay>(far, port);
    ASSERT_TRUE(relay->ok());
    ASSERT_NO_FATAL_FAILURE(boot());
  }
  // The controller (again) on its root, its programming port connected.
  void boot() {
    tool.reset();
    link.reset();
    ASSERT_TRUE(far.inside([&] { panel = std::make_unique<PanelProcess>(root, PanelProcess::Options{}); }));
    ASSERT_FALSE(panel->registers().empty()) << panel->output();
    ASSERT_EQ(ConnectPort(root.host("/sim/ttySP0"), &link, &tool), "");
  }
  void download(const t5img::App& app) {
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*tool, t5img::AppBlock(t5img::Image(app), t5img::Bindings({}))));
  }
  void setInt(uint16_t index, int16_t v) {
    auto u = static_cast<uint16_t>(v);
    ASSERT_EQ(tool->writeRegister(t5img::VarLoc(1, index), 16, {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)}),
              pclient::ACK);
  }
  void setDint(uint16_t index, uint32_t v) {
    ASSERT_EQ(tool->writeRegister(t5img::VarLoc(2, index), 32,
                                  {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                   static_cast<uint8_t>(v >> 24)}),
              pclient::ACK);
  }
  // STOP (5) or START (6) of the application over the workbench link.
  int workbench(uint8_t kind) {
    int code = -1;
    far.inside([&] {
      if (!tcpHost) {
        if (!ConnectTool(&tcpLink, &tcpHost).empty() || !tcpHost->request(38, {}).is(pclient::ACK)) return;
        if (!PanelProcess::waitFor([&] { return wb.connect(1100); })) return;
      }
      t5link::Bytes rest = kind == 5 ? t5link::Bytes{} : t5link::Cat({{1, 0}, t5link::Text("Demo")});
      if (!wb.send(t5link::Frame(kind, rest))) return;
      auto got = wb.readFrame();
      if (got && got->size() == 7 && (*got)[4] == kind) code = (*got)[5] << 8 | (*got)[6];
    });
    return code;
  }
};

// The producers' application: static event 1 on INT `intIndex` (initially
// `initial`), static event 2 on DINT 1 (0x01020304).
t5img::App ProducerApp(int16_t initial, uint16_t intIndex = 1) {
  t5img::App app;
  app.init16 = {{intIndex, static_cast<uint16_t>(initial)}};
  app.init32 = {{1, 0x01020304u}};
  app.staticEvents = t5img::StaticEvents({{kInt, intIndex, 1}, {kDint, 1, 2}});
  return app;
}

// A date and time stamp pair: the local date (year, month, day) and the
// milliseconds since local midnight; ordered as moments are.
struct Stamp {
  uint32_t date = 0;
  int64_t ms = 0;
  auto operator<=>(const Stamp&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Stamp& s) {
  return o << std::hex << s.date << std::dec << " " << s.ms << " ms";
}
// The host's clock now, `offsetSeconds` away, in the stamps' form and
// resolution.
Stamp StampNow(int64_t offsetSeconds = 0) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  time_t t = ts.tv_sec + offsetSeconds;
  tm l{};
  ::localtime_r(&t, &l);
  return {static_cast<uint32_t>(l.tm_year + 1900) << 16 | static_cast<uint32_t>(l.tm_mon + 1) << 8 |
              static_cast<uint32_t>(l.tm_mday),
          ((l.tm_hour * 60 + l.tm_min) * 60 + l.tm_sec) * 1000LL + ts.tv_nsec / 1000000};
}
// Seconds from the host's clock to `seconds` past the next local midnight.
int64_t ToNextMidnight(int seconds) {
  const time_t now = ::time(nullptr);
  tm l{};
  ::localtime_r(&now, &l);
  l.tm_mday += 1;
  l.tm_hour = l.tm_min = 0;
  l.tm_sec = seconds;
  l.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&l) - now);
}

class IecExtVarPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  }
  // The consumer: its application (a cycle counter in INT 6 besides the
  // tables), on the real clock or the manual one.
  void startConsumer(t5img::App app, bool manualClock = false) {
    tool_.reset();
    link_.reset();
    clock_.reset();
    panel_.reset();
    root_ = std::make_unique<DevRoot>();
    PanelProcess::Options o;
    o.manualClock = manualClock;
    panel_ = std::make_unique<PanelProcess>(*root_, o);
    if (manualClock) clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_->host("/sim/ttySP0"), &link_, &tool_), "");
    app.init16.push_back({7, 1});
    app.programs = {{{355, 6, 6, 7, 68}}};  // INT 6 := INT 6 + INT 7
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*tool_, t5img::AppBlock(t5img::Image(app), t5img::Bindings({}))));
  }
  int64_t var(uint32_t area, uint32_t index, int bits) { return ReadIecBytes(*tool_, area, index, bits); }
  int64_t sint(uint32_t index) { return static_cast<int16_t>(var(1, index, 16)); }
  int64_t dint(uint32_t index) { return static_cast<int32_t>(var(2, index, 32)); }
  // DINT at `offset` of the complex-type segment.
  int64_t segDint(uint32_t offset) {
    auto got = tool_->readRegister(t5img::VarLoc(0, offset, true), 32);
    if (!got || got->size() < 4) return -1;
    return (*got)[0] | (*got)[1] << 8 | (*got)[2] << 16 | int64_t{(*got)[3]} << 24;
  }
  int64_t cycleCount() { return var(1, 6, 16); }
  bool until(const std::function<bool()>& p) { return PanelProcess::waitFor(p); }

  std::unique_ptr<DevRoot> root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> tool_;
};

constexpr uint16_t kPortA = 15601, kPortB = 15602;

// Two producers, one connection each. From the first: status as a number
// (INT 1), as bit 2 (INT 2), the status code (DINT 1), event 1's value
// (DINT 2, from an INT over there), date stamp (DINT 3) and time stamp
// (TIME 1), and event 2 into the complex-type segment at offset 4. From
// the second: status (INT 3) and event 1's value (DINT 4).
t5img::App TwoProducerConsumer() {
  t5img::App app;
  app.ctSegSize = 16;
  app.init16 = {{1, 99}, {2, 0}, {3, 99}};
  t5img::EaxTables(app, {{.port = kPortA,
                          .vars = {{kInt, kStatus, 1},
                                   {kInt, kStatusBit2, 2},
                                   {kDint, kCode, 1, 1},
                                   {kDint, kValue, 2, 1},
                                   {kDint, kDate, 3, 1},
                                   {kTime, kStamp, 1, 1},
                                   {kDint, kSeg | kValue, 0, 2, 4}}},
                         {.port = kPortB, .vars = {{kInt, kStatus, 3}, {kDint, kValue, 4, 1}}}});
  return app;
}

// Values follow their producer, with the producer's stamps; the status
// variables tell a stopped application (4), a stalled runtime (not 0 and
// reconnections every 3 s), a killed one (2), while the other producer goes
// on; a producer downloaded anew is followed from its new application.
TEST_F(IecExtVarPeersE2E, ValuesStampsAndStatusFollowTheProducers) {
  Producer a, b;
  const Stamp started = StampNow();
  ASSERT_NO_FATAL_FAILURE(a.start(kPortA));
  ASSERT_NO_FATAL_FAILURE(b.start(kPortB));
  ASSERT_NO_FATAL_FAILURE(a.download(ProducerApp(100)));
  ASSERT_NO_FATAL_FAILURE(b.download(ProducerApp(200)));
  ASSERT_NO_FATAL_FAILURE(startConsumer(TwoProducerConsumer()));

  EXPECT_TRUE(until([&] { return sint(1) == 0 && sint(3) == 0; })) << sint(1) << " " << sint(3);
  EXPECT_TRUE(until([&] { return dint(2) == 100 && dint(4) == 200; })) << dint(2) << " " << dint(4);
  EXPECT_EQ(var(1, 2, 16), 0) << "status bit";
  EXPECT_EQ(dint(1), 0) << "status code";
  EXPECT_EQ(segDint(4), 0x01020304);
  // The stamps of event 1 (date in DINT 3, time in TIME 1): the producer's
  // clock, which is the host's, when the value came about over there.
  auto stamp = [&] { return Stamp{static_cast<uint32_t>(dint(3)), var(5, 1, 32)}; };
  EXPECT_LE(started, stamp());
  EXPECT_LE(stamp(), StampNow());

  // Each write over there reaches the bound variable, converted, stamped
  // between the write and its arrival.
  for (int16_t v : {int16_t{1234}, int16_t{-5}, int16_t{32767}, int16_t{0}}) {
    const Stamp before = StampNow();
    ASSERT_NO_FATAL_FAILURE(a.setInt(1, v));
    EXPECT_TRUE(until([&] { return dint(2) == v; })) << v << ": " << dint(2);
    const Stamp after = StampNow(), got = stamp();
    EXPECT_LE(before, got) << v;
    EXPECT_LE(got, after) << v;
  }
  ASSERT_NO_FATAL_FAILURE(a.setDint(1, 0xCAFEF00Du));
  EXPECT_TRUE(until([&] { return segDint(4) == 0xCAFEF00D; })) << std::hex << segDint(4);
  ASSERT_NO_FATAL_FAILURE(b.setInt(1, -300));
  EXPECT_TRUE(until([&] { return dint(4) == -300; })) << dint(4);

  // The first producer's application stops: connected, no data (4).
  ASSERT_EQ(a.workbench(5), 0);
  EXPECT_TRUE(until([&] { return sint(1) == 4; })) << sint(1);
  EXPECT_EQ(var(1, 2, 16), 4) << "status bit";
  EXPECT_EQ(dint(1), 1) << "status code";
  EXPECT_EQ(sint(3), 0);
  ASSERT_EQ(a.workbench(6), 0);
  EXPECT_TRUE(until([&] { return sint(1) == 0; })) << sint(1);
  EXPECT_TRUE(until([&] { return dint(1) == 0 && var(1, 2, 16) == 0; }));

  // Stalled: what it sends waits; the consumer gives the connection up
  // after 3 s and tries again at once; released, the current value comes.
  const int64_t before = dint(2);  // the restart gave INT 1 its initial value again
  a.relay->hold = true;
  ASSERT_NO_FATAL_FAILURE(a.setInt(1, 77));
  int taken = a.relay->accepted();
  EXPECT_TRUE(until([&] { return a.relay->accepted() >= taken + 2; })) << a.relay->accepted();
  EXPECT_NE(sint(1), 0);
  EXPECT_EQ(dint(1), 1);
  EXPECT_EQ(dint(2), before) << "a held value arrived";
  a.relay->hold = false;
  EXPECT_TRUE(until([&] { return sint(1) == 0 && dint(2) == 77; })) << sint(1) << " " << dint(2);

  // Unreachable, then killed: closed (2); the other producer goes on.
  a.relay->refuse = true;
  EXPECT_TRUE(until([&] { return sint(1) == 2; })) << sint(1);
  EXPECT_EQ(dint(1), 1);
  EXPECT_EQ(var(1, 2, 16), 4);
  a.relay->refuse = false;
  EXPECT_TRUE(until([&] { return sint(1) == 0; })) << sint(1);
  a.panel->stop();
  EXPECT_TRUE(until([&] { return sint(1) == 2; })) << sint(1);
  ASSERT_NO_FATAL_FAILURE(b.setInt(1, 4321));
  EXPECT_TRUE(until([&] { return dint(4) == 4321; })) << dint(4);
  EXPECT_EQ(sint(3), 0);

  // Restarted and downloaded anew: event 1 now on INT 3 of another value.
  ASSERT_NO_FATAL_FAILURE(a.boot());
  ASSERT_NO_FATAL_FAILURE(a.download(ProducerApp(555, 3)));
  EXPECT_TRUE(until([&] { return sint(1) == 0 && dint(2) == 555; })) << sint(1) << " " << dint(2);
  ASSERT_NO_FATAL_FAILURE(a.setInt(3, 556));
  EXPECT_TRUE(until([&] { return dint(2) == 556; })) << dint(2);
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// A redundant pair: both producers serve event 1 into DINT 2; the first
// producer's clock stands just past midnight, the second's an hour behind
// it, late on the day before (its time of day the larger). With time
// arbitration the second's values are older and passed over while the
// first delivers; without it (0x40) the last event wins. Either way, once
// the first producer is killed, the second's values are taken: the pair
// switches over.
TEST_F(IecExtVarPeersE2E, RedundantPairDeliversTheNewerValueAndSwitchesOver) {
  const struct {
    const char* what;
    uint16_t flags;
    int64_t afterSecond;  // DINT 2 once the late second producer wrote 222
  } cases[] = {
      {"arbitrated by time", 0, 111},
      {"no time arbitration", 0x40, 222},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t first = ToNextMidnight(5);
    Producer a, b;
    ASSERT_NO_FATAL_FAILURE(a.start(kPortA, first));
    ASSERT_NO_FATAL_FAILURE(b.start(kPortB, first - 3600));
    ASSERT_NO_FATAL_FAILURE(a.download(ProducerApp(10)));
    ASSERT_NO_FATAL_FAILURE(b.download(ProducerApp(10)));
    t5img::App app;
    app.init16 = {{1, 99}, {3, 99}};
    t5img::EaxTables(app, {{.port = kPortA,
                            .flags = static_cast<uint16_t>(0x10 | c.flags),
                            .vars = {{kInt, kStatus, 1}, {kDint, kValue, 2, 1}, {kDint, kCode, 3, 1}}},
                           {.port = kPortB,
                            .flags = static_cast<uint16_t>(0x20 | c.flags),
                            .vars = {{kInt, kStatus, 3},
                                     {kDint, kValue, 2, 1},
                                     {kDint, kCode, 4, 1},
                                     {kDint, kDate, 6, 1},
                                     {kTime, kStamp, 2, 1},
                                     {kDint, kValue, 5, 2}}}});
    ASSERT_NO_FATAL_FAILURE(startConsumer(app));
    EXPECT_TRUE(until([&] { return sint(1) == 0 && sint(3) == 0 && dint(2) == 10; }))
        << sint(1) << " " << sint(3) << " " << dint(2);

    ASSERT_NO_FATAL_FAILURE(a.setInt(1, 111));
    EXPECT_TRUE(until([&] { return dint(2) == 111; })) << dint(2);
    const Stamp before = StampNow(first - 3600);
    ASSERT_NO_FATAL_FAILURE(b.setInt(1, 222));
    // Event 2 of the second producer (beyond the first's records, so never
    // arbitrated) tells that what it sent before has been taken.
    ASSERT_NO_FATAL_FAILURE(b.setDint(1, 0x222));
    ASSERT_TRUE(until([&] { return dint(5) == 0x222; })) << dint(5);
    EXPECT_EQ(dint(2), c.afterSecond);
    // Its stamps (DINT 6 and TIME 2, beyond the first's records too) are
    // those of its own clock, an hour behind the first's.
    const Stamp second{static_cast<uint32_t>(dint(6)), var(5, 2, 32)};
    EXPECT_LE(before, second);
    EXPECT_LE(second, StampNow(first - 3600));
    ASSERT_NO_FATAL_FAILURE(a.setInt(1, 112));
    EXPECT_TRUE(until([&] { return dint(2) == 112; })) << dint(2);

    // The first one dies: the pair shows 2 + 16 x 0, the second delivers.
    a.panel->stop();
    EXPECT_TRUE(until([&] { return sint(1) == 2 && sint(3) == 2; })) << sint(1) << " " << sint(3);
    EXPECT_EQ(dint(3), 1);
    ASSERT_NO_FATAL_FAILURE(b.setInt(1, 333));
    EXPECT_TRUE(until([&] { return dint(2) == 333; })) << "no switch-over: " << dint(2);
    ASSERT_NO_FATAL_FAILURE(b.setInt(1, 334));
    EXPECT_TRUE(until([&] { return dint(2) == 334; })) << dint(2);
    EXPECT_EQ(dint(4), 1);
    EXPECT_TRUE(panel_->running()) << panel_->output();
  }
}

// An event server of the test's own that misbehaves, on the manual clock:
// it closes every connection at once, accepts and never answers, floods
// frames without waiting for the requests, sends events of unknown numbers,
// types and lengths. The consumer's cycle goes on, it holds no socket more
// than its one connection, and no variable but those bound to event 5
// (DINT 2 and its status code DINT 3) and the status (INT 1) is written.
TEST_F(IecExtVarPeersE2E, MisbehavingServerNeitherStallsNorLeaksNorWritesWrongVariables) {
  constexpr uint16_t kPortBad = 15610;
  constexpr uint64_t kMs = 1000000;
  int listener = Listen(kPortBad);
  ASSERT_GE(listener, 0);
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 8;
  app.init16 = {{1, 99}, {2, 0x2222}, {3, 0x3333}, {4, 0x4444}, {5, 0x5555}};
  app.init32 = {{1, 0x11111111u}, {2, 7}, {3, 0x33333333u}, {4, 0x44444444u}, {5, 0x55555555u}, {6, 0x66666666u}};
  t5img::EaxTables(app, {{.port = kPortBad, .vars = {{kInt, kStatus, 1}, {kDint, kValue, 2, 5}, {kDint, kCode, 3, 5}}}});
  ASSERT_NO_FATAL_FAILURE(startConsumer(app, true));
  clock_->setRate(0);
  auto untouched = [&] {
    std::vector<int64_t> v;
    for (uint32_t i : {2u, 3u, 4u, 5u}) v.push_back(var(1, i, 16));
    for (uint32_t i : {1u, 4u, 5u, 6u}) v.push_back(var(2, i, 32));
    return v;
  };
  const std::vector<int64_t> before = untouched();
  auto cycles = [&](int n = 4) {
    int64_t from = cycleCount();
    return until([&] { return ((cycleCount() - from) & 0xFFFF) >= n; });
  };
  auto pending = [&](int ms) {
    pollfd p{listener, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  };
  // The consumer's next connection (one it closed already passed over):
  // moves its clock 3 s at a time until it comes.
  auto next = [&]() -> int {
    for (int k = 0; k < 8; ++k) {
      if (!pending(0)) {
        EXPECT_TRUE(cycles(2));
        panel_->advanceClock(3001 * kMs);
        if (!pending(2000)) continue;
      }
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      uint8_t b;
      ssize_t got = fd >= 0 ? ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) : 0;
      if (fd >= 0 && (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))) {
        ::close(fd);
        continue;
      }
      return fd;
    }
    return -1;
  };
  auto frameOf = [](const std::vector<t5ev::Event>& events) { return t5ev::Frame(events); };
  auto staticEvent = [](uint16_t number, uint8_t type, const Msg& valueBE) {
    return t5ev::Event{4, 255, 0, 0x07EA0C10, 1000, t5ev::StaticData(number, type, 9, valueBE)};
  };
  auto sendAll = [](int fd, const Msg& m) { ::send(fd, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT); };

  // A good frame first: event 5 = 42, status 0.
  int fd = next();
  ASSERT_GE(fd, 0);
  sendAll(fd, frameOf({staticEvent(5, kDint, {0, 0, 0, 42})}));
  EXPECT_TRUE(until([&] { return dint(2) == 42 && sint(1) == 0; })) << dint(2) << " " << sint(1);
  ::close(fd);
  EXPECT_TRUE(until([&] { return sint(1) == 2; })) << sint(1);
  ASSERT_TRUE(cycles());
  const int sockets = Sockets(panel_->pid());

  const struct {
    const char* what;
    std::function<void(int fd)> serve;
  } cases[] = {
      {"closes at once", [](int fd) { ::close(fd); }},
      {"resets at once", [](int fd) { Reset(fd); }},
      {"accepts and never answers",
       [&](int fd) {
         ASSERT_TRUE(cycles());
         EXPECT_EQ(sint(1), 4);
         panel_->advanceClock(3001 * kMs);
         ASSERT_TRUE(cycles());
         // Given up and tried again at once.
         EXPECT_TRUE(pending(kHungMs));
         ::close(fd);
       }},
      {"floods frames without waiting",
       [&](int fd) {
         Msg f = frameOf({staticEvent(6, kDint, {0, 0, 0, 66}), staticEvent(5, kDint, {0, 0, 0, 43}),
                          staticEvent(5, kInt, {0xFF, 0xFE})});
         for (int k = 0; k < 2000; ++k) sendAll(fd, f);
         ASSERT_TRUE(cycles(20));
         EXPECT_TRUE(dint(2) == -2 || dint(2) == 42) << dint(2);
         Reset(fd);
       }},
      {"sends unknown numbers, types and lengths",
       [&](int fd) {
         Msg bad = frameOf({staticEvent(0, kDint, {0, 0, 0, 1}), staticEvent(4, kDint, {0, 0, 0, 2}),
                            staticEvent(6, kDint, {0, 0, 0, 3}), staticEvent(65535, kDint, {0, 0, 0, 4}),
                            staticEvent(5, 9, {1, 2, 3, 4}), staticEvent(5, 0x7F, {}),
                            t5ev::Event{4, 255, 0, 0, 0, {0, 5, kDint, 0}},
                            t5ev::Event{4, 255, 0, 0, 0, {0, 5, kDint, 0, 9, 0x0B, 0xAD}},
                            t5ev::Event{4, 255, 0, 0, 0, {0, 5, kDint, 0, 0, 0x0B, 0xAD, 0xBA, 0xD0}},
                            t5ev::Event{7, 255, 0, 0, 0, {0, 5, kDint, 0, 9, 0x0B, 0xAD, 0xBA, 0xD0}},
                            t5ev::Event{4, 2, 0, 0, 0, {0, 5, kDint, 0, 9, 0x0B, 0xAD, 0xBA, 0xD0}}});
         sendAll(fd, bad);
         Msg req(14);
         pollfd p{fd, POLLIN, 0};
         ASSERT_EQ(::poll(&p, 1, kHungMs), 1);
         EXPECT_EQ(::recv(fd, req.data(), req.size(), MSG_WAITALL), 14);
         // An event whose length runs past its frame, then one past the payload.
         Msg cut = frameOf({staticEvent(5, kDint, {0, 0, 0, 5})});
         cut[6 + 2] = 40;
         sendAll(fd, cut);
         ASSERT_EQ(::poll(&p, 1, kHungMs), 1);
         EXPECT_EQ(::recv(fd, req.data(), req.size(), MSG_WAITALL), 14);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < 3; ++round) {
      int conn = next();
      ASSERT_GE(conn, 0) << panel_->output();
      ASSERT_NO_FATAL_FAILURE(c.serve(conn));
      EXPECT_TRUE(until([&] { return sint(1) == 2 || sint(1) == 4; })) << sint(1);
      ASSERT_TRUE(cycles()) << "the cycle stopped";
      // A listener between its socket and its listen call is no leak:
      // it is one a moment later.
      EXPECT_TRUE(until([&] { return Sockets(panel_->pid()) <= sockets + 1; }))
          << Sockets(panel_->pid()) << " sockets, " << sockets << " before";
    }
    EXPECT_TRUE(dint(2) == 42 || dint(2) == -2) << dint(2);
    EXPECT_EQ(untouched(), before);
  }
  EXPECT_TRUE(panel_->running()) << panel_->output();
  ::close(listener);
}

}  // namespace
