// Change events of IEC variables from the real `panel`, driven from outside:
// a workbench subscribes over the IEC link (TCP 1100) and a client of the
// event server (TCP 9000) reads the kind-18 frames and acknowledges them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_events.h"
#include "support/t5_image.h"
#include "support/t5_link.h"

namespace {

using t5link::Be16;
using t5link::Bytes;
using t5link::Cat;
using t5link::VmRequest;

constexpr uint16_t kLink = 1100, kEvents = 9000;
constexpr uint8_t kTypeInt = 11, kTypeReal = 3;
constexpr uint8_t kPrefApp = 0x01, kPrefVar = 0x04;
constexpr uint16_t kAddInt = 355, kReturn = 68;

// One subscription entry: type, index, the event client, big-endian bands
// of `band.size()` bytes each (none when empty).
struct Sub {
  uint8_t type;
  uint16_t index;
  uint16_t client;
  Bytes up, down;
};

// Results of a subscribe request (0 registered, 1 refused); empty when the
// answer is missing or malformed.
std::vector<uint8_t> Subscribe(t5link::Client& wb, const std::vector<Sub>& subs) {
  Bytes req{static_cast<uint8_t>(subs.size())};
  for (const Sub& s : subs)
    req = Cat({req, {s.type}, Be16(s.index), Be16(s.client), {static_cast<uint8_t>(s.up.size())}, s.up, s.down});
  if (!wb.send(VmRequest(7, 4, req))) return {};
  auto a = wb.readFrame();
  if (!a || a->size() < 10 || (*a)[6] != 0 || (*a)[9] != subs.size() || a->size() < 10 + 4 * subs.size()) return {};
  std::vector<uint8_t> r;
  for (size_t k = 0; k < subs.size(); ++k) r.push_back((*a)[10 + 4 * k + 3]);
  return r;
}

Bytes Be32f(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return t5link::Be32(u);
}

std::vector<uint8_t> Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

uint32_t BitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// A client of the event server: reads frames, acknowledges each with its
// preferences, and keeps the events it was sent.
class EventClient {
 public:
  bool connect(uint8_t prefs, int64_t maxFrame = -1) {
    prefs_ = prefs;
    maxFrame_ = maxFrame;
    if (!PanelProcess::waitFor([&] { return (s_ = t5ev::Connect(kEvents)).open(); })) return false;
    std::vector<uint8_t> f;
    std::vector<t5ev::Event> ev;
    // The first frame is the idle frame that tells the client its number.
    if (!s_.frame(nullptr, &f) || !t5ev::Parse(f, &ev) || ev.size() != 1 || ev[0].kind != 8) return false;
    number_ = ev[0].client;
    return s_.send(t5ev::Ack(prefs_, 0, maxFrame_));
  }
  uint16_t number() const { return number_; }
  // Reads and acknowledges frames until `done` holds for the events kept so
  // far. Bounded against a hung server: the bound starts again with each
  // frame that brings events, so a long stream on a loaded machine is read
  // to its end.
  bool until(const std::function<bool(const std::vector<t5ev::Event>&)>& done) {
    for (;;) {
      const size_t before = events.size();
      bool broken = false;
      PanelProcess::waitFor([&] {
        if (done(events)) return true;
        broken = !next();
        return broken || done(events) || events.size() != before;
      });
      if (done(events)) return true;
      if (broken || events.size() == before) return false;
    }
  }
  // One frame read and acknowledged; false when none came.
  bool next() {
    std::vector<uint8_t> f;
    std::vector<t5ev::Event> ev;
    if (!s_.frame(nullptr, &f) || !t5ev::Parse(f, &ev)) return false;
    for (auto& e : ev)
      if (e.kind != 8) events.push_back(e);
    return s_.send(t5ev::Ack(prefs_, 0, maxFrame_));
  }
  t5ev::Socket& socket() { return s_; }

  std::vector<t5ev::Event> events;

 private:
  t5ev::Socket s_;
  uint8_t prefs_ = 0;
  int64_t maxFrame_ = -1;
  uint16_t number_ = 0;
};

// Variable events (kind 4, sub-kind 2) of one variable index, in order.
std::vector<t5ev::Event> VarEvents(const std::vector<t5ev::Event>& all, uint16_t index) {
  std::vector<t5ev::Event> out;
  for (const auto& e : all)
    if (e.kind == 4 && e.sub == 2 && e.data.size() >= 5 && (e.data[3] << 8 | e.data[4]) == index) out.push_back(e);
  return out;
}

// Value of a variable event carrying 4 bytes (big-endian, after the header).
uint32_t Value32(const t5ev::Event& e) {
  return e.data.size() < 9 ? 0 : uint32_t{e.data[5]} << 24 | uint32_t{e.data[6]} << 16 | e.data[7] << 8 | e.data[8];
}
int Value16(const t5ev::Event& e) { return e.data.size() < 7 ? -1 : e.data[5] << 8 | e.data[6]; }

class IecEventPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    ::signal(SIGPIPE, SIG_IGN);
  }
  void start(const t5img::App& app) {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&link_, &host_), "");
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*host_, t5img::AppBlock(t5img::Image(app), t5img::Bindings({}))));
    ASSERT_TRUE(host_->request(38, {}).is(pclient::ACK)) << host_->lastError();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return wb_.connect(kLink); })) << panel_->output();
  }
  bool setDint(uint16_t index, uint32_t v) {
    return host_->writeRegister(t5img::VarLoc(2, index), 32, Le32(v)) == pclient::ACK;
  }
  bool setInt(uint16_t index, uint16_t v) {
    return host_->writeRegister(t5img::VarLoc(1, index), 16,
                                {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}) == pclient::ACK;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
  t5link::Client wb_;
};


// A REAL watched with a dead band of 0.5 both ways: a move within the band
// sends nothing, and NaN, which compares false with every bound, still
// counts as a change in both directions (from a number and back to one).
TEST_F(IecEventPeersE2E, ARealWithADeadBandReportsNaNAndLeavesIt) {
  constexpr uint16_t kVar = 2;
  const uint32_t nan = 0x7FC00000u;
  t5img::App app;
  app.init32 = {{kVar, nan}};
  ASSERT_NO_FATAL_FAILURE(start(app));
  EventClient c;
  ASSERT_TRUE(c.connect(kPrefApp | kPrefVar)) << panel_->output();
  ASSERT_EQ(Subscribe(wb_, {{kTypeReal, kVar, c.number(), Be32f(0.5f), Be32f(0.5f)}}), std::vector<uint8_t>{0});
  auto seen = [&](size_t n) { return [n](const std::vector<t5ev::Event>& all) { return VarEvents(all, kVar).size() >= n; }; };
  ASSERT_TRUE(c.until(seen(1))) << panel_->output();
  // Each write is followed by the event it causes before the next one.
  const std::vector<uint32_t> writes = {BitsOf(10.0f), BitsOf(10.4f), BitsOf(11.0f), nan, BitsOf(11.0f)};
  const std::vector<uint32_t> expected = {nan, BitsOf(10.0f), BitsOf(11.0f), nan, BitsOf(11.0f)};
  size_t want = 1;
  for (uint32_t w : writes) {
    SCOPED_TRACE(w);
    ASSERT_TRUE(setDint(kVar, w));
    if (w == BitsOf(10.4f)) continue;  // within the band: no event of its own
    ASSERT_TRUE(c.until(seen(++want))) << "no event for the change to " << std::hex << w;
  }
  std::vector<uint32_t> got;
  for (const auto& e : VarEvents(c.events, kVar)) got.push_back(Value32(e));
  EXPECT_EQ(got, expected);
}

// Two clients watch one INT: the first with a dead band of 10, the second
// without one. The most sensitive subscriber decides whatever the order of
// the subscriptions, so a move of 5 reaches the second client.
TEST_F(IecEventPeersE2E, ASubscriberWithoutABandGetsEveryChangeWhateverTheOrder) {
  constexpr uint16_t kVar = 2, kMark = 3;
  t5img::App app;
  ASSERT_NO_FATAL_FAILURE(start(app));
  EventClient a, b;
  ASSERT_TRUE(a.connect(kPrefApp | kPrefVar)) << panel_->output();
  ASSERT_TRUE(b.connect(kPrefApp | kPrefVar)) << panel_->output();
  // The mark is registered first: in a pass it is compared after the
  // watched INT, so its event follows that one's.
  ASSERT_EQ(Subscribe(wb_, {{kTypeInt, kMark, b.number(), {}, {}},
                            {kTypeInt, kVar, a.number(), Be16(10), Be16(10)},
                            {kTypeInt, kVar, b.number(), {}, {}}}),
            (std::vector<uint8_t>{0, 0, 0}));
  auto both = [&](int mark) {
    return [=](const std::vector<t5ev::Event>& all) {
      auto m = VarEvents(all, kMark);
      return !m.empty() && Value16(m.back()) == mark;
    };
  };
  ASSERT_TRUE(b.until(both(0))) << panel_->output();
  ASSERT_TRUE(b.until([&](const std::vector<t5ev::Event>& all) { return !VarEvents(all, kVar).empty(); }));
  ASSERT_TRUE(setInt(kVar, 5));
  ASSERT_TRUE(setInt(kMark, 1));
  ASSERT_TRUE(b.until(both(1))) << panel_->output();
  auto v = VarEvents(b.events, kVar);
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(Value16(v.back()), 5) << "the change of 5 was held back by the other client's band";
}

// INT counters first .. first + count - 1, each one more every 1 ms cycle
// (INT one holds 1).
t5img::App Counters(uint16_t one, uint16_t first, uint16_t count) {
  t5img::App app;
  app.cycleTime = 1000;
  app.alloc[1] = app.init[1] = app.decl[1] = first + count;
  app.init16 = {{one, 1}};
  t5img::Program prog;
  for (uint16_t k = first; k < first + count; ++k) prog.code.insert(prog.code.end(), {kAddInt, k, k, one});
  prog.code.push_back(kReturn);
  app.programs = {prog};
  return app;
}

// Forty INT counters that move every cycle, watched by a client that takes
// small frames: its variable queue overflows. It is told of the lost events
// (kind 1, sub-kind 3), each counter's events keep their order, and once the
// counting stops every counter's last event carries its final value.
TEST_F(IecEventPeersE2E, AFullQueueKeepsOrderAndDeliversTheLastValues) {
  constexpr uint16_t kOne = 1, kFirst = 2, kCount = 40;
  ASSERT_NO_FATAL_FAILURE(start(Counters(kOne, kFirst, kCount)));
  EventClient c;
  ASSERT_TRUE(c.connect(kPrefApp | kPrefVar, 64)) << panel_->output();
  std::vector<Sub> subs;
  for (uint16_t k = kFirst; k < kFirst + kCount; ++k) subs.push_back({kTypeInt, k, c.number(), {}, {}});
  ASSERT_EQ(Subscribe(wb_, subs), std::vector<uint8_t>(kCount, 0));
  auto lostNotice = [](const std::vector<t5ev::Event>& all) {
    for (const auto& e : all)
      if (e.kind == 1 && e.sub == 3) return true;
    return false;
  };
  ASSERT_TRUE(c.until(lostNotice)) << panel_->output();
  // Counting stops; the counters settle.
  ASSERT_TRUE(setInt(kOne, 0));
  std::vector<int> finals;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    std::vector<int> now;
    for (uint16_t k = kFirst; k < kFirst + kCount; ++k) now.push_back(t5link::ReadInt(wb_, k));
    bool same = now == finals;
    finals = now;
    return same;
  }));
  auto settled = [&](const std::vector<t5ev::Event>& all) {
    for (uint16_t k = kFirst; k < kFirst + kCount; ++k) {
      auto v = VarEvents(all, k);
      if (v.empty() || Value16(v.back()) != finals[k - kFirst]) return false;
    }
    return true;
  };
  ASSERT_TRUE(c.until(settled)) << panel_->output();
  for (uint16_t k = kFirst; k < kFirst + kCount; ++k) {
    auto v = VarEvents(c.events, k);
    for (size_t i = 1; i < v.size(); ++i)
      ASSERT_LT(Value16(v[i - 1]), Value16(v[i])) << "counter " << k << " went back at event " << i;
  }
}


// A client that asked for frames without acknowledgements and then stops
// reading: the frames back up until a send cannot complete. The scan goes
// on meanwhile, and the frame's deadline frees the slot (the server resets
// the connection).
TEST_F(IecEventPeersE2E, AClientThatStopsReadingIsDroppedAndTheScanGoesOn) {
  constexpr uint16_t kOne = 1, kFirst = 2, kCount = 40;
  ASSERT_NO_FATAL_FAILURE(start(Counters(kOne, kFirst, kCount)));

  // A small receive window, set before connecting.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  t5ev::Socket s(fd);
  int small = 2048;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kEvents);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }));
  std::vector<uint8_t> f;
  std::vector<t5ev::Event> ev;
  ASSERT_TRUE(s.frame(nullptr, &f)) << panel_->output();
  ASSERT_TRUE(t5ev::Parse(f, &ev));
  ASSERT_EQ(ev.size(), 1u);
  const uint16_t number = ev[0].client;
  ASSERT_TRUE(s.send(t5ev::Ack(0x20 | kPrefApp | kPrefVar)));
  std::vector<Sub> subs;
  for (uint16_t k = kFirst; k < kFirst + kCount; ++k) subs.push_back({kTypeInt, k, number, {}, {}});
  ASSERT_EQ(Subscribe(wb_, subs), std::vector<uint8_t>(kCount, 0));

  // From here on the client reads nothing.
  auto tcpState = [&] {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_state : -1;
  };
  auto queued = [&] {
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
  };
  ASSERT_TRUE(PanelProcess::waitFor([&] { return queued() > small / 2; })) << panel_->output();
  int before = t5link::ReadInt(wb_, kFirst);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return t5link::ReadInt(wb_, kFirst) > before + 100; }))
      << "the scan stalled with the client";
  ASSERT_TRUE(PanelProcess::waitFor([&] { return tcpState() == TCP_CLOSE; }))
      << "the stalled client kept its slot (state " << tcpState() << ")";
  // The slot serves a new client.
  EventClient next;
  ASSERT_TRUE(next.connect(kPrefApp | kPrefVar)) << panel_->output();
  EXPECT_EQ(next.number(), number);
}


// Subscriptions of every kind in one request: refused for a variable that
// does not exist, a type without a value, a client above 8, a band width
// other than 1, 2, 4 or 8, and a second subscription of one client; the
// others each send their current value first, a STRING at its maximum
// length as the whole text (kind 132) followed by an empty value.
TEST_F(IecEventPeersE2E, SubscriptionsOfEveryTypeAndTheirRefusals) {
  t5img::App app;
  const std::string longText(255, 'q');
  app.strMax = {255};
  app.initStr = {{1, longText}};
  app.init8 = {{1, 1}, {2, 0xF0}};
  app.init16 = {{3, 0xBEEF}};
  app.init64 = {{1, 0x8000000000000000ull}, {2, 0x0102030405060708ull}};  // LREAL -0.0, LINT
  app.initTime = {{1, 1234}};
  ASSERT_NO_FATAL_FAILURE(start(app));
  EventClient c;
  ASSERT_TRUE(c.connect(kPrefApp | kPrefVar)) << panel_->output();
  const uint16_t me = c.number();
  struct Case {
    Sub sub;
    uint8_t result;
    std::vector<uint8_t> value;  // first event's value bytes (big-endian); empty: no event
  };
  const std::vector<Case> cases = {
      {{1 /* BOOL */, 1, me, {}, {}}, 0, {1}},
      {{1, 200, me, {}, {}}, 1, {}},
      {{10 /* SINT */, 2, me, {}, {}}, 0, {0xF0}},
      {{kTypeInt, 3, me, {}, {}}, 0, {0xBE, 0xEF}},
      {{kTypeInt, 3, me, {}, {}}, 1, {}},
      {{13 /* LREAL */, 1, me, t5link::Be32(0), t5link::Be32(0)}, 0, {0x80, 0, 0, 0, 0, 0, 0, 0}},
      {{12 /* LINT */, 2, me, {}, {}}, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
      {{4 /* TIME */, 1, me, {}, {}}, 0, {0, 0, 0x04, 0xD2}},
      {{5 /* STRING */, 1, me, {}, {}}, 0, {0}},
      {{5, 9, me, {}, {}}, 1, {}},
      {{6, 1, me, {}, {}}, 1, {}},
      {{kTypeInt, 4, 9, {}, {}}, 1, {}},
      {{kTypeInt, 5, me, {0, 0, 1}, {0, 0, 1}}, 1, {}},
  };
  std::vector<Sub> subs;
  std::vector<uint8_t> results;
  for (const Case& k : cases) {
    subs.push_back(k.sub);
    results.push_back(k.result);
  }
  ASSERT_EQ(Subscribe(wb_, subs), results);
  auto firstOf = [](const std::vector<t5ev::Event>& all, uint8_t type, uint16_t index) -> const t5ev::Event* {
    for (const auto& e : all)
      if (e.kind == 4 && e.sub == 2 && e.data.size() >= 5 && e.data[2] == type && (e.data[3] << 8 | e.data[4]) == index)
        return &e;
    return nullptr;
  };
  auto allIn = [&](const std::vector<t5ev::Event>& all) {
    for (const Case& k : cases)
      if (!k.value.empty() && !firstOf(all, k.sub.type, k.sub.index)) return false;
    return true;
  };
  ASSERT_TRUE(c.until(allIn)) << panel_->output();
  for (const Case& k : cases) {
    if (k.value.empty()) continue;
    SCOPED_TRACE(std::to_string(k.sub.type) + "/" + std::to_string(k.sub.index));
    const t5ev::Event* e = firstOf(c.events, k.sub.type, k.sub.index);
    EXPECT_EQ(std::vector<uint8_t>(e->data.begin() + 5, e->data.end()), k.value);
  }
  // The long STRING's whole text came first, as far as one event holds it.
  const t5ev::Event* value = firstOf(c.events, 5, 1);
  const t5ev::Event* whole = nullptr;
  for (const auto& e : c.events)
    if (e.kind == 132 && !whole) whole = &e;
  ASSERT_NE(whole, nullptr);
  EXPECT_LT(whole, value);
  EXPECT_EQ(whole->data, Cat({{254}, Bytes(254, 'q')}));
}


// The table holds 1,024 watched items: the next subscription is refused
// until one is unsubscribed. The first values of all of them overflow the
// client's variable queue many times over, and each still arrives.
TEST_F(IecEventPeersE2E, AFullTableRefusesUntilAnItemLeavesAndEveryFirstValueArrives) {
  constexpr uint16_t kItems = 1024;
  t5img::App app;
  app.alloc[1] = app.init[1] = app.decl[1] = kItems + 2;
  for (uint16_t k = 1; k <= kItems + 1; ++k) app.init16.push_back({k, static_cast<uint16_t>(k * 7)});
  ASSERT_NO_FATAL_FAILURE(start(app));
  EventClient c;
  ASSERT_TRUE(c.connect(kPrefApp | kPrefVar)) << panel_->output();
  const uint16_t me = c.number();
  for (uint16_t from = 1; from <= kItems; from += 128) {
    std::vector<Sub> subs;
    for (uint16_t k = from; k < from + 128; ++k) subs.push_back({kTypeInt, k, me, {}, {}});
    ASSERT_EQ(Subscribe(wb_, subs), std::vector<uint8_t>(128, 0)) << "from " << from;
  }
  ASSERT_EQ(Subscribe(wb_, {{kTypeInt, kItems + 1, me, {}, {}}}), std::vector<uint8_t>{1});
  auto everyFirst = [&](const std::vector<t5ev::Event>& all) {
    std::vector<bool> seen(kItems + 2);
    size_t n = 0;
    for (const auto& e : all) {
      if (e.kind != 4 || e.sub != 2 || e.data.size() < 7) continue;
      uint16_t k = static_cast<uint16_t>(e.data[3] << 8 | e.data[4]);
      if (k >= seen.size() || seen[k]) continue;
      if (Value16(e) != static_cast<uint16_t>(k * 7)) return false;
      seen[k] = true;
      ++n;
    }
    return n == kItems;
  };
  ASSERT_TRUE(c.until(everyFirst)) << panel_->output();
  bool lost = false;
  for (const auto& e : c.events) lost |= e.kind == 1 && e.sub == 3;
  EXPECT_TRUE(lost) << "the queue never overflowed: the test shows nothing";
  // One leaves; the waiting variable now finds room and reports.
  ASSERT_TRUE(wb_.send(VmRequest(8, 5, Cat({{1, kTypeInt}, Be16(5), Be16(me)}))));
  ASSERT_TRUE(wb_.readFrame());
  ASSERT_EQ(Subscribe(wb_, {{kTypeInt, kItems + 1, me, {}, {}}}), std::vector<uint8_t>{0});
  ASSERT_TRUE(c.until([&](const std::vector<t5ev::Event>& all) { return !VarEvents(all, kItems + 1).empty(); }))
      << panel_->output();
  EXPECT_EQ(Value16(VarEvents(c.events, kItems + 1).front()), static_cast<uint16_t>((kItems + 1) * 7));
}


// An on-line change rebuilds the table: the client is told (kind 1, sub-kinds
// 7 and 8) and its subscription is gone; a new one reports as before.
TEST_F(IecEventPeersE2E, AnOnlineChangeDropsTheSubscriptionsAndTellsTheClient) {
  constexpr uint16_t kVar = 2, kMark = 3, kOne = 4;
  t5img::App app;
  app.name = "Events";
  app.init16 = {{kOne, 1}};
  app.programs = {{{kAddInt, 5, 5, kOne, kReturn}}};  // INT 5 counts
  ASSERT_NO_FATAL_FAILURE(start(app));
  EventClient c;
  ASSERT_TRUE(c.connect(kPrefApp | kPrefVar)) << panel_->output();
  ASSERT_EQ(Subscribe(wb_, {{kTypeInt, kVar, c.number(), {}, {}}}), std::vector<uint8_t>{0});
  ASSERT_TRUE(c.until([&](const std::vector<t5ev::Event>& all) { return !VarEvents(all, kVar).empty(); }));

  // The new code counts both INTs every cycle.
  t5img::App next = app;
  next.programs = {{{kAddInt, 5, 5, kOne, kAddInt, kVar, kVar, kOne, kAddInt, kMark, kMark, kOne, kReturn}}};
  Bytes code = t5img::Image(next);
  auto load = [&](uint8_t kind, const Bytes& data) {
    return t5link::Frame(kind, Cat({{3}, t5link::Be32(static_cast<uint32_t>(data.size())), t5link::Text("Events"), data}));
  };
  auto rc = [](uint8_t kind) { return Cat({{'T', '5', 0, 3, kind}, Be16(0)}); };
  for (uint8_t kind : {2, 3, 4}) {
    ASSERT_TRUE(wb_.send(load(kind, kind == 3 ? code : Bytes{})));
    ASSERT_EQ(wb_.readFrame(), rc(kind));
  }
  ASSERT_TRUE(wb_.send(t5link::Frame(8, Cat({{1, 0}, t5link::Text("Events")}))));
  ASSERT_EQ(wb_.readFrame(), rc(8)) << panel_->output();
  auto appEvent = [](uint8_t sub) {
    return [sub](const std::vector<t5ev::Event>& all) {
      for (const auto& e : all)
        if (e.kind == 1 && e.sub == sub) return true;
      return false;
    };
  };
  ASSERT_TRUE(c.until(appEvent(7))) << panel_->output();
  ASSERT_TRUE(c.until(appEvent(8))) << panel_->output();
  // The mark, subscribed anew, reports its counting over many passes; the
  // variable, counting in the same passes, reports nothing new.
  ASSERT_EQ(Subscribe(wb_, {{kTypeInt, kMark, c.number(), {}, {}}}), std::vector<uint8_t>{0});
  ASSERT_TRUE(c.until([&](const std::vector<t5ev::Event>& all) {
    auto m = VarEvents(all, kMark);
    return m.size() >= 20;
  })) << panel_->output();
  for (const auto& e : VarEvents(c.events, kVar)) EXPECT_EQ(Value16(e), 0) << "the old subscription went on";
  ASSERT_EQ(Subscribe(wb_, {{kTypeInt, kVar, c.number(), {}, {}}}), std::vector<uint8_t>{0});
  ASSERT_TRUE(c.until([&](const std::vector<t5ev::Event>& all) {
    auto v = VarEvents(all, kVar);
    return !v.empty() && Value16(v.back()) > 0;
  })) << panel_->output();
}

}  // namespace
