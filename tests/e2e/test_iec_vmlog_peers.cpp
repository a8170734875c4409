// The runtime's event log and Boolean trace read by the workbench from the
// running `panel`: trace points fill the log, a full log keeps its first
// events, and a read the server refuses takes nothing out of the log; the
// trace runs between its trigger variables, goes round its buffer, and a
// new application starts with none.
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "iec_download.h"

namespace {

using t5link::Be16;
using t5link::Bytes;
using t5link::Cat;
using t5link::Execute;
using t5link::VmRequest;

constexpr uint16_t kAddInt = 355, kReturn = 68, kMarker = 508, kSetBreakpoint = 527, kNotBool = 3,
                   kStoreBool = 404, kTraceSet = 480;
constexpr uint16_t kTracePoint = 3;          // breakpoint kind: log and go on
constexpr uint16_t kLogTracePoint = 68;      // event code of a trace point passed
constexpr uint8_t kLog = 16, kStatus = 2, kBsmpData = 27, kNoSuchKind = 8;
constexpr uint16_t kA = 2, kOne = 3;

// Program 1: a marker at byte 0, counts A, a marker at byte 12, returns.
t5img::App Marked() {
  t5img::App app;
  app.name = "Events";
  app.init16 = {{kA, 0}, {kOne, 1}};
  app.programs = {{{kMarker, 0, kAddInt, kA, kA, kOne, kMarker, 0, kReturn}}};
  return app;
}

struct Event {
  uint16_t code = 0, arg = 0;
  uint32_t arg32 = 0;
  bool operator==(const Event&) const = default;
};

class IecVmLogE2E : public IecWorkbenchE2E {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    ::signal(SIGPIPE, SIG_IGN);
  }
  // Read-objects answer: status and the answer's data (count, objects).
  std::optional<std::pair<uint8_t, Bytes>> readObjects(const Bytes& objects) {
    if (!wb_.send(VmRequest(7, 2, objects))) return std::nullopt;
    auto a = wb_.readFrame();
    if (!a || a->size() < 9) return std::nullopt;
    return std::make_pair((*a)[6], Bytes(a->begin() + 9, a->end()));
  }
  // n log objects in one request: the events popped, in order.
  std::optional<std::vector<Event>> readLog(uint8_t n) {
    Bytes req{n};
    for (uint8_t k = 0; k < n; ++k) req = Cat({req, {kLog}, Be16(0)});
    auto a = readObjects(req);
    if (!a || a->first != 0 || a->second.size() != 1u + 11u * n || a->second[0] != n) return std::nullopt;
    std::vector<Event> events;
    for (uint8_t k = 0; k < n; ++k) {
      const uint8_t* o = a->second.data() + 1 + 11 * k;
      if (o[0] != kLog) return std::nullopt;
      events.push_back({static_cast<uint16_t>(o[3] << 8 | o[4]), static_cast<uint16_t>(o[5] << 8 | o[6]),
                        uint32_t{o[7]} << 24 | uint32_t{o[8]} << 16 | uint32_t{o[9]} << 8 | o[10]});
    }
    return events;
  }
  std::optional<uint16_t> statusFlags() {
    auto a = readObjects({1, kStatus, 0, 0});
    if (!a || a->first != 0 || a->second.size() < 6) return std::nullopt;
    return static_cast<uint16_t>(a->second[4] << 8 | a->second[5]);
  }
  struct Trace {
    uint64_t count = 0;
    uint16_t flags = 0, fill = 0;
    uint32_t date = 0;
    Bytes samples;
  };
  std::optional<Trace> trace() {
    auto a = readObjects({1, kBsmpData, 0, 0});
    if (!a || a->first != 0 || a->second.size() != 4 + 922) return std::nullopt;
    const uint8_t* d = a->second.data() + 4;
    if ((d[0] << 8 | d[1]) != 920) return std::nullopt;
    Trace t;
    for (int i = 2; i < 10; ++i) t.count = t.count << 8 | d[i];
    t.flags = static_cast<uint16_t>(d[10] << 8 | d[11]);
    t.fill = static_cast<uint16_t>(d[12] << 8 | d[13]);
    t.date = uint32_t{d[14]} << 24 | uint32_t{d[15]} << 16 | uint32_t{d[16]} << 8 | d[17];
    t.samples.assign(d + 22, d + 922);
    return t;
  }
  // A whole number of cycles ran: A moved on by more than n.
  bool cyclesRan(int n) {
    const int a = t5link::ReadInt(wb_, kA);
    return a >= 0 && PanelProcess::waitFor([&] { return t5link::ReadInt(wb_, kA) > a + n; });
  }
};

// BOOL 1 toggles every cycle, BOOL 5 and 6 are the triggers; A counts cycles.
t5img::App Toggling(const std::string& name) {
  t5img::App app;
  app.name = name;
  app.init8 = {{1, 0}, {5, 0}, {6, 0}};
  app.init16 = {{kA, 0}, {kOne, 1}};
  app.programs = {{{kNotBool, 1, 1, kAddInt, kA, kA, kOne, kReturn}}};
  return app;
}

// Both markers log each cycle while their trace points are set: the log
// keeps the first 16 events in order. Requests the server refuses (a kind
// it does not know, more than one answer holds) pop nothing; the 16 events
// then come out whole, the flag of a log in waiting drops with the last.
TEST_F(IecVmLogE2E, AFullLogKeepsItsFirstEventsAndARefusedReadTakesNone) {
  ASSERT_NO_FATAL_FAILURE(startWith(Marked()));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  const int a0 = t5link::ReadInt(wb_, kA);
  ASSERT_GE(a0, 0);
  ASSERT_TRUE(Execute(wb_, {kSetBreakpoint, 1, 0, kTracePoint, kSetBreakpoint, 1, 12, kTracePoint}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return t5link::ReadInt(wb_, kA) > a0 + 12; })) << panel_->output();
  ASSERT_TRUE(Execute(wb_, {kSetBreakpoint, 0, 0, 0}));
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    auto f = statusFlags();
    return f && !(*f & 0x2000);
  }));
  auto f = statusFlags();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f & 0x0010, 0x0010) << "events wait";

  const Bytes refused[] = {
      Cat({{4}, {kLog, 0, 0}, {kLog, 0, 0}, {kLog, 0, 0}, {kNoSuchKind, 0, 0}}),
      // The trace's data (925 bytes) and nine events (99) pass the 1,022 of one answer.
      Cat({{10}, {kBsmpData, 0, 0}, {kLog, 0, 0}, {kLog, 0, 0}, {kLog, 0, 0}, {kLog, 0, 0}, {kLog, 0, 0},
           {kLog, 0, 0}, {kLog, 0, 0}, {kLog, 0, 0}, {kLog, 0, 0}}),
  };
  for (const Bytes& req : refused) {
    auto a = readObjects(req);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first, 255);
    EXPECT_TRUE(a->second.empty());
  }

  auto events = readLog(16);
  ASSERT_TRUE(events);
  for (size_t k = 0; k < 16; ++k)
    EXPECT_EQ((*events)[k], (Event{kLogTracePoint, 0, k % 2 ? 0x000C0001u : 0x00000001u})) << k;
  f = statusFlags();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f & 0x0010, 0) << "the last event taken";
  EXPECT_EQ(readLog(2), (std::vector<Event>{{}, {}})) << "an empty log answers zeros";
}

// Counted mode between triggers set by the workbench: nothing before the
// start trigger rises, the stop trigger's rise and three cycles of delay end
// it with its date; every sample differs from the one before. Started at
// once and left to run, the buffer goes round: the write position follows
// the count and no two neighbours in the ring are alike. A new application
// downloaded while it samples starts with an empty trace.
TEST_F(IecVmLogE2E, TheTraceRunsBetweenItsTriggersAndGoesRoundItsBuffer) {
  ASSERT_NO_FATAL_FAILURE(startWith(Toggling("Trace")));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_TRUE(Execute(wb_, {kTraceSet, 0, 0x0001, 0, 0, 5, 6, 0, 3, 0, 1, 1}));
  ASSERT_TRUE(cyclesRan(5));
  auto t = trace();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->flags, 0x0001);
  EXPECT_EQ(t->count, 0u);

  ASSERT_TRUE(Execute(wb_, {kStoreBool, 5, 1}));
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    t = trace();
    return t && t->count >= 10;
  }));
  EXPECT_EQ(t->flags & 0x0500, 0x0500);
  ASSERT_TRUE(Execute(wb_, {kStoreBool, 6, 1}));
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    t = trace();
    return t && !(t->flags & 0x0100);
  }));
  ASSERT_TRUE(cyclesRan(5));
  auto stopped = trace();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->count, t->count) << "sampled after its stop";
  EXPECT_NE(stopped->date, 0u);
  ASSERT_EQ(stopped->fill, stopped->count);
  for (size_t i = 1; i < stopped->fill; ++i) ASSERT_NE(stopped->samples[i], stopped->samples[i - 1]) << i;

  ASSERT_TRUE(Execute(wb_, {kTraceSet, 0, 0x0003, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    t = trace();
    return t && t->count > 950;
  }, 300));
  EXPECT_EQ(t->flags & 0x0703, 0x0703);
  EXPECT_EQ(t->fill, t->count % 900);
  for (size_t i = 0; i < 900; ++i) ASSERT_NE(t->samples[i], t->samples[(i + 1) % 900]) << i;

  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, t5img::AppBlock(t5img::Image(Toggling("Next")), t5img::Bindings({}))));
  wb_.close();
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_TRUE(cyclesRan(5));
  t = trace();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->count, 0u);
  EXPECT_EQ(t->flags, 0);
  EXPECT_EQ(t->samples, Bytes(900, 0));
}

}  // namespace
