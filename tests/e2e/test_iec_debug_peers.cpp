// The workbench's debugging of the running `panel` over the IEC link:
// breakpoints set and cleared through the execute request, a pause inside
// a called program, the client that set it leaving while the cycle is
// paused, and the cycle once resumed.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"
#include "support/t5_link.h"
#include "support/tool_host.h"

namespace {

using t5link::Be16;
using t5link::Bytes;
using t5link::Cat;
using t5link::Execute;
using t5link::Words;
using t5link::VmRequest;

constexpr uint16_t kLink = 1100;

// Opcodes the tests place in programs and in the execution buffer.
constexpr uint16_t kAddInt = 355, kReturn = 68, kCallProgram = 423, kBreakMarker = 508, kSetBreakpoint = 527,
                   kStop = 257, kRun = 258;

// INT variables: the program counts A, the called program B, the caller
// after the call C; ONE holds the increment.
constexpr uint16_t kA = 2, kOne = 3, kB = 4, kC = 5;

// Program 1 counts A, calls program 2, counts C; program 2 begins with a
// breakpoint marker (byte 0) and counts B. Only program 1 is in the task.
t5img::App Calling() {
  t5img::App app;
  app.name = "Debug";
  app.init16 = {{kA, 0}, {kOne, 1}, {kB, 0}, {kC, 0}};
  app.tasks = {{"Main", {1}}};
  app.programs = {{{kAddInt, kA, kA, kOne, kCallProgram, 2, kAddInt, kC, kC, kOne, kReturn}},
                  {{kBreakMarker, 0, kAddInt, kB, kB, kOne, kReturn}}};
  return app;
}

// A, B and C read in one request, so from between the same two cycles.
std::optional<std::vector<int>> Counters(t5link::Client& c) {
  Bytes req{3};
  for (uint16_t i : {kA, kB, kC}) req = Cat({req, {10}, Be16(i)});
  if (!c.send(VmRequest(5, 2, req))) return std::nullopt;
  auto a = c.readFrame();
  if (!a || a->size() < 10 + 18 || (*a)[6] != 0 || (*a)[9] != 3) return std::nullopt;
  std::vector<int> v;
  for (size_t k = 0; k < 3; ++k) v.push_back((*a)[14 + 6 * k] << 8 | (*a)[15 + 6 * k]);
  return v;
}

// Status object: flags, and the paused program and position in step mode.
struct Status {
  uint16_t flags = 0, program = 0, position = 0;
};
std::optional<Status> ReadStatus(t5link::Client& c) {
  if (!c.send(VmRequest(6, 2, {1, 2, 0, 0}))) return std::nullopt;
  auto a = c.readFrame();
  if (!a || a->size() < 15 || (*a)[6] != 0 || (*a)[9] != 1 || (*a)[10] != 2) return std::nullopt;
  Status s;
  s.flags = static_cast<uint16_t>((*a)[13] << 8 | (*a)[14]);
  if ((s.flags & 0x0008) && a->size() >= 19) {
    s.program = static_cast<uint16_t>((*a)[15] << 8 | (*a)[16]);
    s.position = static_cast<uint16_t>((*a)[17] << 8 | (*a)[18]);
  }
  return s;
}

class IecDebugE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    ::signal(SIGPIPE, SIG_IGN);
  }
  // A running `panel` with `app`, the link handed to the workbench on TCP.
  void start(const t5img::App& app) {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&link_, &client_), "");
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, t5img::AppBlock(t5img::Image(app), t5img::Bindings({}))));
    ASSERT_TRUE(client_->request(38, {}).is(pclient::ACK)) << client_->lastError();
  }
  bool paused(t5link::Client& c, uint16_t program, uint16_t position) {
    return PanelProcess::waitFor([&] {
      auto s = ReadStatus(c);
      return s && (s->flags & 0x0009) == 0x0008 && s->program == program && s->position == position;
    });
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

// A breakpoint hit inside a called program holds the cycle there, also
// after the client that set it has left; another client finds the pause
// and resumes it. From then on every cycle runs the caller whole: the
// frames saved at the pause never send a later cycle back into the
// callee with the caller's first part skipped.
TEST_F(IecDebugE2E, APauseInsideACalledProgramResumesIntoWholeCycles) {
  ASSERT_NO_FATAL_FAILURE(start(Calling()));
  {
    t5link::Client first;
    ASSERT_TRUE(PanelProcess::waitFor([&] { return first.connect(kLink); })) << panel_->output();
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      auto v = Counters(first);
      return v && (*v)[0] > 2;
    }));
    ASSERT_TRUE(Execute(first, {kSetBreakpoint, 2, 0, 1}));
    ASSERT_TRUE(paused(first, 2, 0)) << panel_->output();
  }
  // The client has gone: the pause stays, the caller stopped at its call.
  t5link::Client second;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return second.connect(kLink); })) << panel_->output();
  ASSERT_TRUE(paused(second, 2, 0));
  auto held = Counters(second);
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)[0], (*held)[1] + 1);
  EXPECT_EQ((*held)[1], (*held)[2]);
  auto again = Counters(second);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *held) << "the paused cycle went on";

  // Breakpoints cleared and the application run again.
  ASSERT_TRUE(Execute(second, {kSetBreakpoint, 0, 0, 0, kRun}));
  std::optional<std::vector<int>> v;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    v = Counters(second);
    return v && (*v)[0] > (*held)[0] + 5;
  })) << panel_->output();
  EXPECT_EQ((*v)[0], (*v)[1]) << "a cycle ran the callee without the caller's first part";
  EXPECT_EQ((*v)[1], (*v)[2]);
  auto s = ReadStatus(second);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->flags & 0x2009, 0x0001);

  // Stopped by the workbench: the counters hold.
  ASSERT_TRUE(Execute(second, {kStop}));
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    auto st = ReadStatus(second);
    return st && !(st->flags & 0x0001);
  }));
  auto stopped = Counters(second);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)[0], (*stopped)[1]);
  EXPECT_EQ((*stopped)[1], (*stopped)[2]);
}

// Step mode across the cycle's end: from the marker in the called program
// a step (525) finishes the caller and holds at the end of the cycle; the
// next step runs the next cycle's caller up to the marker. Every cycle runs
// the caller whole, its first part once.
TEST_F(IecDebugE2E, StepsCrossTheCycleEndThroughTheCall) {
  constexpr uint16_t kStep = 525;
  ASSERT_NO_FATAL_FAILURE(start(Calling()));
  t5link::Client wb;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return wb.connect(kLink); })) << panel_->output();
  ASSERT_TRUE(Execute(wb, {kSetBreakpoint, 2, 0, 1}));
  ASSERT_TRUE(paused(wb, 2, 0)) << panel_->output();
  ASSERT_TRUE(Execute(wb, {kSetBreakpoint, 0, 0, 0}));
  auto before = Counters(wb);
  ASSERT_TRUE(before);
  const int n = (*before)[1];
  ASSERT_EQ((*before)[0], n + 1);
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    // To the end of the cycle: the callee's rest and the caller's.
    ASSERT_TRUE(Execute(wb, {kStep}));
    std::optional<std::vector<int>> v;
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      v = Counters(wb);
      return v && (*v)[2] == n + k;
    })) << panel_->output();
    EXPECT_EQ(*v, (std::vector<int>{n + k, n + k, n + k}));
    ASSERT_TRUE(paused(wb, 0, 0));
    // Into the next cycle, up to the marker.
    ASSERT_TRUE(Execute(wb, {kStep}));
    ASSERT_TRUE(paused(wb, 2, 0)) << panel_->output();
    v = Counters(wb);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (std::vector<int>{n + k + 1, n + k, n + k}));
  }
}

// An on-line change sent while the cycle is paused at a breakpoint is
// refused (72) and leaves the pause as it was; once resumed the same change
// is taken, and the cycles after it run whole.
TEST_F(IecDebugE2E, AChangeWaitsUntilThePauseIsOver) {
  ASSERT_NO_FATAL_FAILURE(start(Calling()));
  t5link::Client wb;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return wb.connect(kLink); })) << panel_->output();
  ASSERT_TRUE(Execute(wb, {kSetBreakpoint, 2, 0, 1}));
  ASSERT_TRUE(paused(wb, 2, 0)) << panel_->output();
  auto held = Counters(wb);
  ASSERT_TRUE(held);

  const Bytes code = t5img::Image(Calling());
  auto change = [&]() -> int {
    auto load = [&](uint8_t kind, const Bytes& data) {
      return t5link::Frame(kind, Cat({{3}, t5link::Be32(static_cast<uint32_t>(data.size())), t5link::Text("Debug"), data}));
    };
    if (!wb.send(load(2, {})) || wb.readFrame() != t5link::Frame(2, {0, 0})) return -1;
    for (size_t at = 0; at < code.size(); at += 900) {
      Bytes piece(code.begin() + static_cast<long>(at), code.begin() + static_cast<long>(std::min(code.size(), at + 900)));
      if (!wb.send(load(3, piece)) || wb.readFrame() != t5link::Frame(3, {0, 0})) return -1;
    }
    if (!wb.send(load(4, {})) || wb.readFrame() != t5link::Frame(4, {0, 0})) return -1;
    if (!wb.send(t5link::Frame(8, Cat({{0, 0}, t5link::Text("Debug")})))) return -1;
    auto rc = wb.readFrame();
    if (!rc || rc->size() != 7) return -1;
    return (*rc)[5] << 8 | (*rc)[6];
  };
  EXPECT_EQ(change(), 72);
  ASSERT_TRUE(paused(wb, 2, 0)) << panel_->output();
  EXPECT_EQ(Counters(wb), held);

  ASSERT_TRUE(Execute(wb, {kSetBreakpoint, 0, 0, 0, kRun}));
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    auto v = Counters(wb);
    return v && (*v)[0] > (*held)[0] + 2;
  }));
  EXPECT_EQ(change(), 0) << panel_->output();
  std::optional<std::vector<int>> v;
  int a = -1;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    v = Counters(wb);
    if (v && a < 0) a = (*v)[0];
    return v && (*v)[0] > a + 5;
  })) << panel_->output();
  EXPECT_EQ((*v)[0], (*v)[1]);
  EXPECT_EQ((*v)[1], (*v)[2]);
}

// The breakpoint table holds 16 entries: a 17th is not stored, an entry
// removed twice frees one place only once, and the freed place takes the
// next one. Positions that no marker reaches never pause the cycle.
TEST_F(IecDebugE2E, TheBreakpointTableKeepsSixteenEntries) {
  ASSERT_NO_FATAL_FAILURE(start(Calling()));
  t5link::Client wb;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return wb.connect(kLink); })) << panel_->output();
  // Entries 128 .. 143 as {program, position}, read in one request.
  auto table = [&]() -> std::optional<std::vector<std::pair<int, int>>> {
    Bytes req{16};
    for (uint16_t i = 128; i < 144; ++i) req = Cat({req, {29}, Be16(i)});
    if (!wb.send(VmRequest(8, 2, req))) return std::nullopt;
    auto a = wb.readFrame();
    if (!a || a->size() < 10 + 16 * 7 || (*a)[6] != 0 || (*a)[9] != 16) return std::nullopt;
    std::vector<std::pair<int, int>> t;
    for (size_t k = 0; k < 16; ++k) {
      const uint8_t* o = a->data() + 10 + 7 * k + 3;
      t.emplace_back(o[0] << 8 | o[1], o[2] << 8 | o[3]);
    }
    return t;
  };
  for (uint16_t k = 0; k < 17; ++k) ASSERT_TRUE(Execute(wb, {kSetBreakpoint, 1, static_cast<uint16_t>(200 + 2 * k), 1}));
  std::optional<std::vector<std::pair<int, int>>> t;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    t = table();
    return t && (*t)[15].second == 230;
  }));
  for (size_t k = 0; k < 16; ++k) EXPECT_EQ((*t)[k], std::make_pair(1, static_cast<int>(200 + 2 * k))) << k;

  // Removed twice, then a new one: it takes the freed place, and only it.
  ASSERT_TRUE(Execute(wb, {kSetBreakpoint, 1, 204, 0, kSetBreakpoint, 1, 204, 0, kSetBreakpoint, 1, 300, 1,
                           kSetBreakpoint, 1, 302, 1}));
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    t = table();
    return t && (*t)[2].second != 204;
  }));
  EXPECT_EQ((*t)[2], std::make_pair(1, 300));
  for (const auto& e : *t) EXPECT_NE(e.second, 302);
  auto s = ReadStatus(wb);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->flags & 0x2009, 0x2001) << "breakpoints set, the cycle running";
  auto before = Counters(wb);
  ASSERT_TRUE(before);
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    auto v = Counters(wb);
    return v && (*v)[0] > (*before)[0] + 2;
  }));

  // Cleared all at once.
  ASSERT_TRUE(Execute(wb, {kSetBreakpoint, 0, 0, 0}));
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    auto st = ReadStatus(wb);
    return st && !(st->flags & 0x2000);
  }));
  t = table();
  ASSERT_TRUE(t);
  for (const auto& e : *t) EXPECT_EQ(e, std::make_pair(0, 0));
}

// The boolean sampling trace driven by the workbench: configured with more
// variables than a sample holds (8 are taken), read while it samples, stopped,
// started again only by a new configuration, and a start trigger that
// never fires samples nothing.
TEST_F(IecDebugE2E, TheBooleanTraceSamplesWhatTheCycleWrote) {
  constexpr uint16_t kNotBool = 3, kTraceSet = 480, kTraceCtl = 481;
  t5img::App app;
  app.name = "Trace";
  // BOOL 1 toggles every cycle; BOOL 2 and 3 stay TRUE, BOOL 4 FALSE.
  app.init8 = {{1, 0}, {2, 1}, {3, 1}, {4, 0}};
  app.init16 = {{kA, 0}, {kOne, 1}};
  app.programs = {{{kNotBool, 1, 1, kAddInt, kA, kA, kOne, kReturn}}};
  ASSERT_NO_FATAL_FAILURE(start(app));
  t5link::Client wb;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return wb.connect(kLink); })) << panel_->output();

  struct Data {
    uint64_t count = 0;
    uint16_t flags = 0, fill = 0;
    Bytes samples;
  };
  auto data = [&]() -> std::optional<Data> {
    if (!wb.send(VmRequest(9, 2, {1, 27, 0, 0}))) return std::nullopt;
    auto a = wb.readFrame();
    if (!a || a->size() != 13 + 922 || (*a)[6] != 0 || (*a)[9] != 1 || (*a)[13] != 0x03 || (*a)[14] != 0x98)
      return std::nullopt;
    const uint8_t* d = a->data() + 13;
    Data r;
    for (int i = 2; i < 10; ++i) r.count = r.count << 8 | d[i];
    r.flags = static_cast<uint16_t>(d[10] << 8 | d[11]);
    r.fill = static_cast<uint16_t>(d[12] << 8 | d[13]);
    r.samples.assign(d + 22, d + 922);
    return r;
  };
  // Counted mode, started at once; ten variables listed, the last two BOOL 3.
  ASSERT_TRUE(Execute(wb, {kTraceSet, 0, 0x0003, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 1, 2, 1, 2, 1, 2, 3, 3}));
  std::optional<Data> d;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    d = data();
    return d && d->count >= 20;
  })) << panel_->output();
  EXPECT_EQ(d->flags & 0x0703, 0x0503);
  ASSERT_LT(d->count, 900u) << "the buffer turned before the first read";
  ASSERT_EQ(d->fill, d->count);
  for (size_t i = 0; i < d->fill; ++i) {
    ASSERT_TRUE(d->samples[i] == 0xAA || d->samples[i] == 0xFF) << i << ": " << int{d->samples[i]};
    if (i) {
      ASSERT_NE(d->samples[i], d->samples[i - 1]) << i;
    }
  }
  for (size_t i = d->fill; i < 900; ++i) ASSERT_EQ(d->samples[i], 0) << i;
  ASSERT_TRUE(wb.send(VmRequest(10, 2, {1, 26, 0, 0})));
  auto set = wb.readFrame();
  ASSERT_TRUE(set && set->size() == 13 + 32 && (*set)[6] == 0);
  EXPECT_EQ(Bytes(set->begin() + 13 + 16, set->end()), Words({1, 2, 1, 2, 1, 2, 1, 2}));

  // Read again while it samples: the samples read before are kept.
  std::optional<Data> later;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    later = data();
    return later && later->count > d->count + 5;
  }));
  EXPECT_TRUE(std::equal(d->samples.begin(), d->samples.begin() + d->fill, later->samples.begin()));

  // Stopped: nothing more is sampled, and a start by command does nothing
  // until it is configured again.
  ASSERT_TRUE(Execute(wb, {kTraceCtl, 0, 0}));
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    later = data();
    return later && !(later->flags & 0x0100);
  }));
  ASSERT_TRUE(Execute(wb, {kTraceCtl, 0, 1}));
  int a = t5link::ReadInt(wb, kA);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return t5link::ReadInt(wb, kA) > a + 5; }));
  auto still = data();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->count, later->count);
  EXPECT_EQ(still->flags & 0x0500, 0x0400);

  // Configured again with a start trigger (BOOL 4, rising) that never rises.
  ASSERT_TRUE(Execute(wb, {kTraceSet, 0, 0x0001, 0, 0, 4, 0, 0, 0, 0, 1, 1}));
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    auto st = data();
    return st && st->flags == 0x0001;
  }));
  a = t5link::ReadInt(wb, kA);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return t5link::ReadInt(wb, kA) > a + 5; }));
  auto idle = data();
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->count, 0u);
  EXPECT_EQ(idle->fill, 0);
  EXPECT_EQ(idle->flags, 0x0001);
  EXPECT_EQ(idle->samples, Bytes(900, 0));
}

}  // namespace
