// The IEC workbench link of the real `panel` against clients that
// misbehave: frames cut anywhere or packed together, clients that hang up
// while the controller is busy, downloads and on-line changes abandoned
// half way. The controller keeps serving the others, keeps its stored
// application whole and never starts half of one.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "iec/comm/t5_cs.h"
#include "iec_download.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/sock_wait.h"
#include "support/t5_events.h"
#include "support/t5_image.h"
#include "support/t5_link.h"
#include "support/tool_host.h"

namespace {

using t5link::Be16;
using t5link::Be32;
using t5link::Bytes;
using t5link::Cat;
using t5link::Frame;
using t5link::Rc;
using t5link::Text;
using t5link::VmRequest;

constexpr uint16_t kLink = 1100;

// An application whose program adds 1 to INT 2 every cycle.
t5img::App Counting(const std::string& name) {
  t5img::App app;
  app.name = name;
  app.init16 = {{2, 0}, {3, 1}};
  app.programs = {{{355, 2, 2, 3, 68}}};
  return app;
}

// The application's name read as object kind 1 ("" when refused).
std::string AppName(t5link::Client& c) {
  if (!c.send(VmRequest(7, 2, {1, 1, 0, 0}))) return "";
  auto f = c.readFrame();
  // "T5", length, 1, tag, status, data length (2), count, kind, index (2), length byte, name, NUL
  if (!f || f->size() < 14 || (*f)[6] != 0) return "";
  size_t n = (*f)[13];
  if (f->size() < 14 + n) return "";
  return std::string(f->begin() + 14, f->begin() + 14 + static_cast<long>(n));
}

class IecLinkPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    ::signal(SIGPIPE, SIG_IGN);
  }
  // A running `panel` with `app`, the link handed to the workbench on TCP.
  void start(const t5img::App& app, bool manualClock = false) {
    PanelProcess::Options o;
    o.manualClock = manualClock;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    if (manualClock) clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&link_, &client_), "");
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, t5img::AppBlock(t5img::Image(app), t5img::Bindings({}))));
    ASSERT_TRUE(client_->request(38, {}).is(pclient::ACK)) << client_->lastError();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return wb_.connect(kLink); })) << panel_->output();
  }
  // The counter moves on: the application runs.
  bool counting(t5link::Client& c) {
    int a = t5link::ReadInt(c, 2);
    return a >= 0 && PanelProcess::waitFor([&] { return t5link::ReadInt(c, 2) > a; });
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
  t5link::Client wb_;
};

// Frames arriving in any cut: byte by byte, the header split, two and three
// frames in one segment, and lengths that lie (0, past the 1,024-byte
// buffer) between good frames. Every good frame gets its one answer, in
// order.
TEST_F(IecLinkPeersE2E, FramesInAnyCutAreAnsweredInOrder) {
  ASSERT_NO_FATAL_FAILURE(start(Counting("Cuts")));
  const Bytes check = Frame(21, Be16(1)), other = Frame(21, Be16(2));
  struct Case {
    const char* name;
    std::vector<Bytes> writes;  // each its own segment, read by the server before the next
    std::vector<Bytes> answers;
  };
  const Bytes big = Cat({{'T', '5'}, Be16(T5CS_MAXFRAME + 1)});
  const std::vector<Case> cases = {
      {"header split", {Bytes(check.begin(), check.begin() + 3), Bytes(check.begin() + 3, check.end())}, {Rc(21, 0)}},
      {"two in one", {Cat({check, other})}, {Rc(21, 0), Rc(21, 1)}},
      {"one and a half, then the rest",
       {Cat({check, Bytes(other.begin(), other.begin() + 5)}), Bytes(other.begin() + 5, other.end())},
       {Rc(21, 0), Rc(21, 1)}},
      {"length past the buffer", {big, check}, {Rc(21, 0)}},
      {"three in one", {Cat({other, check, other})}, {Rc(21, 1), Rc(21, 0), Rc(21, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t5link::Client peer;
    ASSERT_TRUE(peer.connect(kLink));
    for (const Bytes& w : c.writes) {
      ASSERT_TRUE(peer.send(w));
      ASSERT_TRUE(sockwait::ServerRead(peer.fd(), kLink));
    }
    for (const Bytes& a : c.answers) EXPECT_EQ(peer.readFrame(), a) << panel_->output();
    EXPECT_TRUE(peer.quiet());
  }
  // One byte a segment, each read before the next is sent.
  t5link::Client slow;
  ASSERT_TRUE(slow.connect(kLink));
  for (uint8_t b : Cat({check, other})) {
    ASSERT_TRUE(slow.send({b}));
    ASSERT_TRUE(sockwait::ServerRead(slow.fd(), kLink));
  }
  EXPECT_EQ(slow.readFrame(), Rc(21, 0));
  EXPECT_EQ(slow.readFrame(), Rc(21, 1));
  EXPECT_TRUE(counting(wb_));
}

// Eight clients hold every slot and then all hang up while the controller
// is busy elsewhere; a workbench connecting right after them is accepted:
// the hang-ups free their slots before the newcomer is turned away.
TEST_F(IecLinkPeersE2E, HangUpsFreeTheirSlotsBeforeANewcomerIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start(Counting("Hangup")));
  wb_.close();
  const Bytes check = Frame(21, Be16(1));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<t5link::Client>> all;
    for (int k = 0; k < T5CS_SLOTS; ++k) {
      all.push_back(std::make_unique<t5link::Client>());
      ASSERT_TRUE(all.back()->connect(kLink));
      ASSERT_TRUE(all.back()->send(check));
      ASSERT_EQ(all.back()->readFrame(), Rc(21, 0)) << k << panel_->output();
    }
    // Stopped, the controller sees the hang-ups and the newcomer in one pass.
    ASSERT_EQ(::kill(panel_->pid(), SIGSTOP), 0);
    all.clear();
    int fd = sockwait::ConnectLoopback(kLink);
    bool sent = fd >= 0 && sockwait::SendAll(fd, check);
    ASSERT_EQ(::kill(panel_->pid(), SIGCONT), 0);
    ASSERT_TRUE(sent);
    auto answer = sockwait::ReadExactly(fd, 7);
    ::close(fd);
    EXPECT_EQ(answer, Rc(21, 0)) << panel_->output();
  }
}

// A workbench that stops the application, begins a download and goes away
// half way, and one that leaves an on-line change half sent: the stored
// application stays whole (START runs it again, under its own name), the
// half download is never started, and the half change is refused while the
// application runs on.
TEST_F(IecLinkPeersE2E, AbandonedDownloadsLeaveTheStoredApplicationWhole) {
  ASSERT_NO_FATAL_FAILURE(start(Counting("Old")));
  ASSERT_TRUE(counting(wb_));
  const Bytes code = t5img::Image(Counting("New"));
  const Bytes half(code.begin(), code.begin() + static_cast<long>(code.size() / 2));
  auto load = [&](uint8_t kind, uint8_t target, const Bytes& data) {
    return Frame(kind, Cat({{target}, Be32(static_cast<uint32_t>(data.size())), Text("New"), data}));
  };
  {
    t5link::Client gone;
    ASSERT_TRUE(gone.connect(kLink));
    ASSERT_TRUE(gone.send(load(2, 3, {})));
    ASSERT_EQ(gone.readFrame(), Rc(2, 0));
    ASSERT_TRUE(gone.send(load(3, 3, half)));
    ASSERT_EQ(gone.readFrame(), Rc(3, 0));
  }
  ASSERT_TRUE(wb_.send(Frame(8, Cat({{0, 0}, Text("New")}))));
  auto rc = wb_.readFrame();
  ASSERT_TRUE(rc && rc->size() == 7);
  EXPECT_NE(Bytes(rc->begin() + 5, rc->end()), Be16(0)) << "a half change is refused";
  EXPECT_EQ(AppName(wb_), "Old");
  EXPECT_TRUE(counting(wb_));

  // Stopped, a download begun and left half way; then the application is
  // started again by START, or by another client's end of a download.
  for (bool byEnd : {false, true}) {
    SCOPED_TRACE(byEnd ? "end request" : "START");
    ASSERT_TRUE(wb_.send(Frame(5, {0, 0, 0})));
    ASSERT_EQ(wb_.readFrame(), Rc(5, 0));
    {
      t5link::Client gone;
      ASSERT_TRUE(gone.connect(kLink));
      ASSERT_TRUE(gone.send(load(2, 1, {})));
      ASSERT_EQ(gone.readFrame(), Rc(2, 0));
      ASSERT_TRUE(gone.send(load(3, 1, half)));
      ASSERT_EQ(gone.readFrame(), Rc(3, 0));
      // Not its download: another client can neither add to it nor end it.
      ASSERT_TRUE(wb_.send(load(3, 1, half)));
      EXPECT_EQ(wb_.readFrame(), Rc(3, 1));
      if (byEnd) {
        ASSERT_TRUE(wb_.send(load(4, 1, {})));
        EXPECT_EQ(wb_.readFrame(), Rc(4, 1));
      }
      ::shutdown(gone.fd(), SHUT_WR);
      ASSERT_TRUE(gone.closedByPeer());
    }
    EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), t5img::Image(Counting("Old")));
    if (byEnd) {
      ASSERT_TRUE(wb_.send(load(4, 1, {})));
      EXPECT_EQ(wb_.readFrame(), Rc(4, 0)) << panel_->output();
    } else {
      ASSERT_TRUE(wb_.send(Frame(6, Cat({{1, 0}, Text("Old")}))));
      EXPECT_EQ(wb_.readFrame(), Rc(6, 0)) << panel_->output();
    }
    EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), t5img::Image(Counting("Old")));
    EXPECT_EQ(AppName(wb_), "Old");
    EXPECT_TRUE(counting(wb_));
  }
}

// The same on the event server: eight subscribers that have acknowledged
// (nothing more to send them while the clock stands) all hang up while the
// controller is busy; the subscriber connecting right after them gets its
// first frame instead of being turned away.
TEST_F(IecLinkPeersE2E, EventSubscribersThatHungUpMakeRoomForTheNext) {
  ASSERT_NO_FATAL_FAILURE(start(Counting("Events"), true));
  clock_->halt();
  constexpr uint16_t kEvents = 9000;
  std::vector<uint8_t> f;
  std::vector<t5ev::Event> ev;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<t5ev::Socket> subs;
    for (int k = 0; k < 8; ++k) {
      subs.push_back(t5ev::Connect(kEvents));
      ASSERT_TRUE(subs.back().open());
      ASSERT_TRUE(subs.back().frame(nullptr, &f)) << k << panel_->output();
      ASSERT_TRUE(t5ev::Parse(f, &ev));
      ASSERT_TRUE(subs.back().send(t5ev::Ack(0x08)));
      ASSERT_TRUE(sockwait::ServerRead(subs.back().fd(), kEvents));
    }
    ASSERT_EQ(::kill(panel_->pid(), SIGSTOP), 0);
    subs.clear();
    t5ev::Socket next = t5ev::Connect(kEvents);
    ASSERT_EQ(::kill(panel_->pid(), SIGCONT), 0);
    ASSERT_TRUE(next.open());
    ASSERT_TRUE(next.frame(nullptr, &f)) << panel_->output();
    ASSERT_TRUE(t5ev::Parse(f, &ev));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, 8) << "the idle frame";
  }
}

// A client that reads its answers slowly (a small receive window) and sends
// its requests all at once: every request gets its answer, in order; none
// is carried out while the answer before it is still on its way and then
// left unanswered.
TEST_F(IecLinkPeersE2E, ASlowReaderGetsEveryAnswerInOrder) {
  ASSERT_NO_FATAL_FAILURE(start(Counting("Slow")));
  // The check value of a poll: the fourth identification value.
  ASSERT_TRUE(wb_.send(VmRequest(1, 2, {1, 6, 0, 0})));
  auto id = wb_.readFrame();
  ASSERT_TRUE(id && id->size() == 17) << panel_->output();
  const Bytes check(id->begin() + 13, id->end());
  // More answers (6 MB) than the kernel's buffers hold on both ends; the
  // requests (120 KB) wait whole in the controller's receive queue.
  constexpr int kRequests = 6000;
  constexpr uint16_t kPoll = 1000;
  // Appended in place: copying the whole buffer for every request takes
  // longer on a loaded machine than the link's silence time-out, which then
  // closes the listener before the slow client connects.
  Bytes all;
  for (int k = 0; k < kRequests; ++k) {
    const Bytes r = VmRequest(static_cast<uint8_t>(k), 8, Cat({{255}, Be32(0), Be16(kPoll), check}));
    all.insert(all.end(), r.begin(), r.end());
  }
  int fd = sockwait::ConnectLoopback(kLink, 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sockwait::SendAll(fd, all));
  // Passes of the controller, each shown by an exchange of another client,
  // until the slow client's requests are all read or its slot has read
  // nothing in three of them (its answers wait for it).
  uint32_t unread = UINT32_MAX;
  for (int same = 0; same < 3;) {
    ASSERT_GE(t5link::ReadInt(wb_, 2), 0);
    auto end = sockwait::ServerEnd(fd, kLink);
    ASSERT_TRUE(end);
    if (end->rxQueue == 0) break;
    same = end->rxQueue == unread ? same + 1 : 0;
    unread = end->rxQueue;
  }
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    auto a = sockwait::ReadExactly(fd, 4 + 1 + 4 + 8 + kPoll);
    // Tag, status 0, poll answer 0 for the table read whole.
    if (!a || Bytes(a->begin() + 5, a->begin() + 7) != Bytes({static_cast<uint8_t>(answered), 0}) || (*a)[9] != 0)
      break;
  }
  ::close(fd);
  EXPECT_EQ(answered, kRequests) << panel_->output();
  EXPECT_TRUE(counting(wb_));
}

// Requests that name variables, programs, steps, map items, table offsets
// and event clients past the application's tables, or whose counts and
// lengths run past their data: each is answered (refused or read as
// nothing), and the application runs on.
TEST_F(IecLinkPeersE2E, RequestsPastTheTablesAreAnsweredAndHarmNothing) {
  ASSERT_NO_FATAL_FAILURE(start(Counting("Tables")));
  const Bytes far = Be16(0xFFFF), far32 = Be32(0xFFFFFFF0);
  const std::vector<Bytes> data = {
      // Read objects: variables, STRING, program, steps, traces, map, frames, AS-i, types.
      Cat({{1, 11}, far}), Cat({{1, 14}, far}), Cat({{1, 15}, far}), Cat({{1, 18}, far}), Cat({{1, 19}, far}),
      Cat({{1, 33}, far}), Cat({{1, 26}, far}), Cat({{1, 27}, far}), Cat({{1, 28}, far}), Cat({{1, 29}, far}),
      {1, 29, 0, 143}, {1, 30, 0, 255}, Cat({{1, 32}, far}), Cat({{1, 31, 11}, far32}), Cat({{1, 22}, far}),
      Cat({{1, 25}, far}), {5, 11, 0, 2}, {255},
  };
  std::vector<Bytes> requests;
  for (const Bytes& d : data) requests.push_back(VmRequest(2, 2, d));
  // Subscriptions to variables that do not exist, bands past the data, and
  // unsubscriptions counting more entries than they carry.
  requests.push_back(VmRequest(4, 4, Cat({{2, 11}, far, Be16(1), {0}, {11}, Be16(2), Be16(0xFFFF), {200, 1}})));
  requests.push_back(VmRequest(4, 6, Cat({{1, 11}, Be16(2), far32, Be16(1), {0}})));
  requests.push_back(VmRequest(5, 5, Cat({{255, 11}, far, Be16(1)})));
  requests.push_back(VmRequest(5, 7, Cat({{3, 11}, far, far32, Be16(1)})));
  // Polls past the database, its tables and the string lengths.
  for (uint8_t table : {255, 254, 39, 0, 30})
    requests.push_back(VmRequest(8, 8, Cat({{table}, far32, Be16(1000), Be32(0)})));
  // A VM header whose data length runs past the frame.
  requests.push_back(Frame(1, Cat({{9, 2}, Be16(0xFFFF), {3, 11, 0}})));
  requests.push_back(Frame(1, {9, 4}));
  for (const Bytes& r : requests) {
    SCOPED_TRACE(testing::PrintToString(r));
    ASSERT_TRUE(wb_.send(r));
    auto a = wb_.readFrame();
    ASSERT_TRUE(a) << panel_->output();
    EXPECT_EQ((*a)[4], 1);
  }
  EXPECT_TRUE(counting(wb_)) << panel_->output();
  EXPECT_EQ(AppName(wb_), "Tables");
}

// Every sub-request code, with no data, with one byte and with a data
// length running past the frame: each gets its VM answer with its tag, the
// codes outside the table and the lengths that lie are refused, and the
// application runs on. The connect, execute, unsubscribe and poll requests
// answer as their data allows.
TEST_F(IecLinkPeersE2E, EverySubRequestCodeIsAnsweredWithItsTag) {
  ASSERT_NO_FATAL_FAILURE(start(Counting("Codes")));
  // Status of a VM answer, -1 when none or not this tag's.
  auto status = [&](const Bytes& frame, uint8_t tag) {
    if (!wb_.send(frame)) return -1;
    auto a = wb_.readFrame();
    if (!a || a->size() < 9 || (*a)[4] != 1 || (*a)[5] != tag) return -1;
    return int{(*a)[6]};
  };
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    const uint8_t c = static_cast<uint8_t>(code), tag = static_cast<uint8_t>(code ^ 0x5A);
    // Empty data: connect, execute (a return alone), unsubscribe and poll
    // (its refusal is in its data) succeed.
    const bool emptyOk = code == 1 || code == 3 || code == 5 || code == 7 || code == 8;
    EXPECT_EQ(status(VmRequest(tag, c, {}), tag), emptyOk ? 0 : 255) << panel_->output();
    // One byte: read objects counting none, unsubscribe none, subscribe none.
    const bool oneOk = code == 1 || code == 2 || code == 4 || code == 5 || code == 6 || code == 7 || code == 8;
    EXPECT_EQ(status(VmRequest(tag, c, {0}), tag), oneOk ? 0 : 255);
    // A data length past the frame's end.
    EXPECT_EQ(status(Frame(1, Cat({{tag, c}, Be16(3), {0}})), tag), 255);
  }
  EXPECT_TRUE(counting(wb_)) << panel_->output();
  EXPECT_EQ(AppName(wb_), "Codes");
}

// A Modbus TCP request whose transaction identifier happens to read "T5"
// (its length field then reads 0: a Modbus frame), while no application
// runs: a Modbus request gets no RC frame, so the client's next request is
// the first one answered.
TEST_F(IecLinkPeersE2E, AModbusRequestIsNeverAnsweredWithAnRc) {
  ASSERT_NO_FATAL_FAILURE(start(Counting("Modbus")));
  ASSERT_TRUE(wb_.send(Frame(5, {0, 0, 0})));
  ASSERT_EQ(wb_.readFrame(), Rc(5, 0));
  const Bytes check = Frame(21, Be16(1));
  for (const Bytes& mb : {Bytes{'T', '5', 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}, Bytes{0, 7, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}}) {
    SCOPED_TRACE(testing::PrintToString(mb));
    ASSERT_TRUE(wb_.send(Cat({mb, check})));
    EXPECT_EQ(wb_.readFrame(), Rc(21, 0)) << panel_->output();
  }
}

// Thousands of well-framed requests with random kinds and contents (VM
// requests of every code, loads, starts and stops, file transfers, unknown
// kinds), each followed by a check request: every request but a Modbus one
// gets exactly one answer before the check's, and the controller (built with
// the sanitizers) serves to the end.
TEST_F(IecLinkPeersE2E, RandomRequestsAreEachAnsweredOnce) {
  ASSERT_NO_FATAL_FAILURE(start(Counting("Random")));
  std::mt19937 rng(1729);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  const uint8_t kinds[] = {1, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 19, 19, 19, 0, 9, 18, 20, 22, 0x10, 0x11, 255};
  const Bytes check = Frame(21, Be16(1));
  for (int k = 0; k < 3000; ++k) {
    const uint8_t kind = kinds[rng() % sizeof kinds];
    size_t n = rng() % 8 == 0 ? rng() % 1023 : rng() % 24;
    Bytes rest(n);
    for (auto& b : rest) b = byte();
    if (kind == 1 && n >= 4) {
      // Mostly a VM request whose data length is true.
      rest[1] = static_cast<uint8_t>(rng() % 10);
      if (rng() % 4) {
        rest[2] = static_cast<uint8_t>((n - 4) >> 8);
        rest[3] = static_cast<uint8_t>(n - 4);
      }
    }
    // No random code runs: an execute request would stop the application.
    if (kind == 1 && n >= 2 && rest[1] == 3) rest[1] = 2;
    if (kind == 19 && n >= 1) rest[0] = static_cast<uint8_t>(rng() % 12);
    const Bytes frame = Frame(kind, rest);
    SCOPED_TRACE(testing::Message() << "request " << k << ": " << testing::PrintToString(frame));
    ASSERT_TRUE(wb_.send(Cat({frame, check})));
    int before = 0;
    for (;;) {
      auto a = wb_.readFrame();
      ASSERT_TRUE(a) << panel_->output();
      if (*a == Rc(21, 0)) break;
      ++before;
    }
    if (kind == 0x10 || kind == 0x11) EXPECT_LE(before, 1);
    else EXPECT_EQ(before, 1);
  }
  EXPECT_TRUE(panel_->running()) << panel_->output();
}

// The same on the serial line: random well-framed requests, each with its
// CRC and followed by a check request; every one is answered once, with
// its CRC, before the check's answer.
TEST_F(IecLinkPeersE2E, RandomSerialRequestsAreEachAnsweredOnce) {
  panel_ = std::make_unique<PanelProcess>(root_);
  ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &client_), "");
  ASSERT_NO_FATAL_FAILURE(
      DownloadAndRun(*client_, t5img::AppBlock(t5img::Image(Counting("Line")), t5img::Bindings({}))));
  ASSERT_TRUE(client_->request(38, {}).is(pclient::ACK)) << client_->lastError();
  auto bytes = [&](size_t n) {
    Bytes got;
    while (got.size() < n) {
      int b = link_->receive(kHungMs);
      if (b < 0) break;
      got.push_back(static_cast<uint8_t>(b));
    }
    return got;
  };
  // One answer frame with its CRC checked (the frame without it), or nothing.
  auto answer = [&]() -> std::optional<Bytes> {
    Bytes head = bytes(4);
    if (head.size() != 4 || head[0] != 'T' || head[1] != '5') return std::nullopt;
    Bytes rest = bytes((head[2] << 8 | head[3]) + 2u);
    Bytes f = Cat({head, rest});
    if (f.size() != head.size() + (head[2] << 8 | head[3]) + 2u) return std::nullopt;
    Bytes body(f.begin(), f.end() - 2);
    if (t5link::Serial(body) != f) return std::nullopt;
    return body;
  };
  std::mt19937 rng(4096);
  const uint8_t kinds[] = {1, 1, 1, 5, 6, 19, 19, 0, 9, 18, 255};
  const Bytes check = t5link::Serial(Frame(21, Be16(1)));
  for (int k = 0; k < 300; ++k) {
    const uint8_t kind = kinds[rng() % sizeof kinds];
    Bytes rest(rng() % 8 == 0 ? rng() % 1023 : rng() % 24);
    for (auto& b : rest) b = static_cast<uint8_t>(rng());
    if (kind == 1 && rest.size() >= 2) rest[1] = static_cast<uint8_t>(rng() % 3 == 0 ? 8 : 2);
    if (kind == 19 && !rest.empty()) rest[0] = static_cast<uint8_t>(rng() % 12);
    const Bytes frame = t5link::Serial(Frame(kind, rest));
    SCOPED_TRACE(testing::Message() << "request " << k << ": " << testing::PrintToString(frame));
    ASSERT_TRUE(link_->send(Cat({frame, check})));
    auto first = answer();
    ASSERT_TRUE(first) << panel_->output();
    EXPECT_EQ((*first)[4], kind);
    EXPECT_EQ(answer(), Rc(21, 0)) << panel_->output();
  }
}

// Locks set and cleared by two workbenches: a lock one of them sets holds
// the variable against the program for both, a second lock of the same
// variable is not counted twice, the other one's unlock frees it, and the
// locked-variable list (runtime information item 10) follows.
TEST_F(IecLinkPeersE2E, ALockIsTheSameForEveryWorkbench) {
  constexpr uint16_t kLock32 = 273, kUnlock32 = 274, kAddDintLocked = 117;
  t5img::App app = Counting("Locks");
  app.init32 = {{2, 1}};
  // DINT 1 := DINT 1 + DINT 2 (lock-checked), INT 2 counts the cycles.
  app.programs = {{{kAddDintLocked, 1, 1, 2, 355, 2, 2, 3, 68}}};
  ASSERT_NO_FATAL_FAILURE(start(app));
  t5link::Client other;
  ASSERT_TRUE(other.connect(kLink));
  // DINT 1 and its lock, read in one request with the cycle counter.
  struct Seen {
    int lock = -1;
    uint32_t value = 0;
    int cycles = -1;
  };
  auto seen = [](t5link::Client& c) {
    Seen v;
    if (!c.send(VmRequest(6, 2, Cat({{2, 11}, Be16(1), {10}, Be16(2)})))) return v;
    auto a = c.readFrame();
    // ... count, 11, index (2), lock, value (4), 10, index (2), lock, value (2)
    if (!a || a->size() != 24 || (*a)[6] != 0 || (*a)[9] != 2) return v;
    v.lock = (*a)[13];
    v.value = static_cast<uint32_t>((*a)[14] << 24 | (*a)[15] << 16 | (*a)[16] << 8 | (*a)[17]);
    v.cycles = (*a)[22] << 8 | (*a)[23];
    return v;
  };
  // Runtime information item 10: the count, then {index, lock byte} entries.
  auto locked = [](t5link::Client& c) {
    Bytes list;
    if (!c.send(VmRequest(7, 2, {1, 0, 0, 10}))) return list;
    auto a = c.readFrame();
    if (!a || a->size() < 14 || (*a)[6] != 0) return list;
    return Bytes(a->begin() + 14, a->end());
  };
  // Three cycles or more have run since `from` (the INT counter wraps).
  auto past = [](int now, int from) { return now >= 0 && static_cast<uint16_t>(now - from) >= 3; };
  // Unlocked (an executed sequence runs in the next cycle), then moving.
  auto moves = [&](t5link::Client& c) {
    Seen a;
    return PanelProcess::waitFor([&] { return (a = seen(c)).lock == 0; }) &&
           PanelProcess::waitFor([&] { return seen(c).value != a.value; });
  };
  ASSERT_TRUE(moves(wb_)) << panel_->output();
  EXPECT_EQ(locked(other), Cat({Be32(0), {0xFF, 0xFF}}));

  ASSERT_TRUE(t5link::Execute(wb_, {kLock32, 1}));
  Seen held;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (held = seen(other)).lock == 1; })) << panel_->output();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return past(seen(other).cycles, held.cycles); }));
  Seen later = seen(other);
  EXPECT_EQ(later.lock, 1);
  EXPECT_EQ(later.value, held.value) << "a locked variable moved";
  EXPECT_EQ(locked(other), Cat({Be32(1), Be16(1), {0x04, 0xFF, 0xFF}}));
  // Locked again by the other: still one lock.
  ASSERT_TRUE(t5link::Execute(other, {kLock32, 1}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return past(seen(wb_).cycles, later.cycles); }));
  EXPECT_EQ(locked(wb_), Cat({Be32(1), Be16(1), {0x04, 0xFF, 0xFF}}));

  ASSERT_TRUE(t5link::Execute(other, {kUnlock32, 1}));
  EXPECT_TRUE(moves(wb_)) << panel_->output();
  EXPECT_EQ(locked(wb_), Cat({Be32(0), {0xFF, 0xFF}}));
}

// A flood of clients that connect and leave at once (half of them with a
// reset), some after half a frame: the workbench that stays is served
// throughout, and all eight slots are free for newcomers afterwards.
TEST_F(IecLinkPeersE2E, AFloodOfClientsThatLeaveAtOnceLocksNobodyOut) {
  ASSERT_NO_FATAL_FAILURE(start(Counting("Flood")));
  const Bytes check = Frame(21, Be16(1));
  for (int k = 0; k < 200; ++k) {
    int fd = sockwait::ConnectLoopback(kLink);
    ASSERT_GE(fd, 0) << k;
    if (k % 3 == 0) sockwait::SendAll(fd, Bytes(check.begin(), check.begin() + 3));
    if (k % 2) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
    // The workbench's exchange takes a pass, which takes eight waiting
    // connections: the listener's queue never overflows.
    if (k % 8 == 7) {
      ASSERT_TRUE(wb_.send(check));
      ASSERT_EQ(wb_.readFrame(), Rc(21, 0)) << k;
    }
  }
  std::vector<std::unique_ptr<t5link::Client>> next;
  for (int k = 0; k + 1 < T5CS_SLOTS; ++k) {
    next.push_back(std::make_unique<t5link::Client>());
    ASSERT_TRUE(next.back()->connect(kLink));
    ASSERT_TRUE(next.back()->send(check));
    EXPECT_EQ(next.back()->readFrame(), Rc(21, 0)) << k << panel_->output();
  }
  EXPECT_TRUE(counting(wb_));
}

// The serial line: a frame cut off after its header, or after two bytes,
// and then silence. The rest arriving within 500 ms of the clock still
// completes the frame; after more than 500 ms the cut-off frame is dropped
// and the next whole frame is answered (not taken for the rest of the old
// one).
TEST_F(IecLinkPeersE2E, ASerialFrameCutOffIsDroppedAfterTheLineFallsSilent) {
  PanelProcess::Options o;
  o.manualClock = true;
  panel_ = std::make_unique<PanelProcess>(root_, o);
  clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
  ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &client_), "");
  ASSERT_NO_FATAL_FAILURE(
      DownloadAndRun(*client_, t5img::AppBlock(t5img::Image(Counting("Line")), t5img::Bindings({}))));
  ASSERT_TRUE(client_->request(38, {}).is(pclient::ACK)) << client_->lastError();
  clock_->halt();
  auto answer = [&](size_t n) {
    Bytes got;
    while (got.size() < n) {
      int b = link_->receive(kHungMs);
      if (b < 0) break;
      got.push_back(static_cast<uint8_t>(b));
    }
    return got;
  };
  // A discovery answer comes from a pass that began after the datagram:
  // two of them, and every byte that came before is read.
  auto passes = [&] {
    EXPECT_EQ(t5link::Discover("disc"), "disc:0,9000,T5");
    EXPECT_EQ(t5link::Discover("disc"), "disc:0,9000,T5");
  };
  const Bytes check = t5link::Serial(Frame(21, Be16(1))), other = t5link::Serial(Frame(21, Be16(2)));
  // The cut-off start goes out behind a whole frame, in one write: once
  // that frame's answer is back and a pass has begun after it, the
  // controller has looked at the start too.
  auto cutOff = [&](const Bytes& start) {
    link_->send(Cat({other, start}));
    EXPECT_EQ(answer(9), t5link::Serial(Rc(21, 1))) << panel_->output();
    passes();
  };
  for (size_t cut : {4, 2}) {
    SCOPED_TRACE(cut);
    const Bytes start(check.begin(), check.begin() + static_cast<long>(cut)),
        rest(check.begin() + static_cast<long>(cut), check.end());
    // Within the silence: one frame.
    cutOff(start);
    panel_->advanceClock(500000000ull);
    passes();
    link_->send(rest);
    EXPECT_EQ(answer(9), t5link::Serial(Rc(21, 0))) << panel_->output();
    // Past it: the start alone is dropped, the next frame stands by itself.
    cutOff(start);
    panel_->advanceClock(501000000ull);
    passes();
    link_->send(check);
    EXPECT_EQ(answer(9), t5link::Serial(Rc(21, 0))) << panel_->output();
  }
}

// A file transfer left half way by its client, and a second client that
// writes into it or closes it: the file keeps its old content, and nothing
// of the half transfer stays behind.
TEST_F(IecLinkPeersE2E, AFileTransferCutOffLeavesTheFileAsItWas) {
  ASSERT_NO_FATAL_FAILURE(start(Counting("Files")));
  // The status of a transfer request (-1: no answer).
  auto ft = [&](t5link::Client& c, uint8_t sub, const Bytes& params) {
    if (!c.send(Frame(19, Cat({{sub}, params})))) return -1;
    auto f = c.readFrame();
    return f && f->size() >= 8 ? int{(*f)[6]} : -1;
  };
  const Bytes first(1000, 'a'), second(1000, 'b'), half(second.begin(), second.begin() + 500);
  ASSERT_EQ(ft(wb_, 1, Cat({Be32(1000), Text("notes.bin")})), 0);
  ASSERT_EQ(ft(wb_, 2, Cat({Be16(1000), first})), 0);
  ASSERT_EQ(ft(wb_, 3, {}), 0);
  ASSERT_EQ(root_.readFile("/notes.bin"), first);
  {
    t5link::Client gone;
    ASSERT_TRUE(gone.connect(kLink));
    ASSERT_EQ(ft(gone, 1, Cat({Be32(1000), Text("notes.bin")})), 0);
    ASSERT_EQ(ft(gone, 2, Cat({Be16(500), half})), 0);
    EXPECT_EQ(ft(wb_, 2, Cat({Be16(500), half})), 3) << "not its file";
    EXPECT_EQ(ft(wb_, 3, {}), 4);
    EXPECT_EQ(root_.readFile("/notes.bin"), first);
    ::shutdown(gone.fd(), SHUT_WR);
    ASSERT_TRUE(gone.closedByPeer());
  }
  EXPECT_EQ(ft(wb_, 2, Cat({Be16(500), half})), 3) << "no file open";
  EXPECT_EQ(root_.readFile("/notes.bin"), first);
  EXPECT_FALSE(root_.exists("/notes.bin.xfer"));
  EXPECT_TRUE(counting(wb_));
}

}  // namespace
