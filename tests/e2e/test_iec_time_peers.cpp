// IEC applications whose blocks measure time, run by the real `panel` on the
// manual clock: the test alone moves the clock, by steps of milliseconds to
// hours, and reads the blocks' outputs by IEC address after the controller
// has run cycles at the new time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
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

constexpr uint64_t kMs = 1000000;         // nanoseconds
constexpr uint64_t kDayNs = 86400000 * kMs;
constexpr uint32_t kCycles = 63;           // DINT 63: counts the cycles
constexpr uint32_t kOne = 62;              // DINT 62: 1

// The end of every program: DINT 63 := DINT 63 + DINT 62 (the cycle
// counter), then return.
const std::vector<uint16_t> kCountCycle = {8, kCycles, kCycles, kOne, 68};

// The application as it is downloaded: its programs count the cycles.
t5img::App Counting(t5img::App app) {
  app.alloc[t5img::A32] = app.init[t5img::A32] = app.decl[t5img::A32] = kCycles + 1;
  app.init32.push_back({kOne, 1});
  for (t5img::Program& p : app.programs) p.code.insert(p.code.end(), kCountCycle.begin(), kCountCycle.end());
  return app;
}

class IecTimeE2E : public IecPanelE2E {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  // Starts the application on the manual clock, then stops the clock: from
  // here on only step() moves it.
  void start(t5img::App app, const std::vector<std::string>& env = {}) {
    PanelProcess::Options o;
    o.manualClock = true;
    o.env = env;
    ASSERT_NO_FATAL_FAILURE(startWith(Counting(app), kNoIo, o));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(t5img::A32, kCycles, 32) > 2; })) << panel_->output();
    clock_->halt();
    settle();
  }
  // Waits until the controller has run whole cycles at the clock's time.
  void settle() {
    const int64_t from = read(t5img::A32, kCycles, 32);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(t5img::A32, kCycles, 32) >= from + 3; }))
        << "the application stopped cycling";
  }
  void step(uint64_t ms) {
    panel_->advanceClock(ms * kMs);
    settle();
  }
  // The monotonic clock the controller reads (nanoseconds).
  uint64_t clockNs() {
    uint8_t b[8] = {};
    int fd = ::open(root_.host("/sim/clock").c_str(), O_RDONLY);
    if (fd >= 0) {
      if (::pread(fd, b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) b[0] = 0;
      ::close(fd);
    }
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = v << 8 | b[k];
    return v;
  }
  // Moves the clock to `before` ms ahead of the next midnight of the
  // runtime's millisecond clock.
  void toMidnightLess(uint64_t before) {
    const uint64_t now = clockNs();
    uint64_t target = (now / kDayNs + 1) * kDayNs - before * kMs;
    if (target <= now) target += kDayNs;
    panel_->advanceClock(target - now);
    settle();
  }
  void setBool(uint32_t index, bool v) {
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(t5img::A8, index), 8, {static_cast<uint8_t>(v)}), pclient::ACK);
    settle();
  }
  // Sets the controller's local clock from the programming tool, as system
  // registers 44..49: second, minute, hour, day, month, year.
  void setClock(const std::vector<uint16_t>& s) {
    std::vector<uint8_t> b;
    for (uint16_t w : s) b.insert(b.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
    ASSERT_EQ(client_->writeRegister(1024 + 16 * (127 + 44), 96, b), pclient::ACK);
  }
};

// Timers and step durations count the clock, not the cycles: many cycles
// without a clock step change nothing, a step of hours between two cycles
// counts whole, and a step's duration stops at a day.
TEST_F(IecTimeE2E, TimersCountClockStepsOfHoursNotCycles) {
  constexpr uint32_t kHour = 3600000;
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 12;
  app.initTime = {{1, 5 * kHour}};
  app.classes = {{1, "TON"}, {2, "TMU"}, {3, "ISFCSTEP"}};
  app.instances = {{1}, {2}, {3}};
  app.programs = {{{287, 1, 4, 1, 1, 2, 2,             // TON(IN bool 1, PT time 1) -> Q bool 2, ET time 2
                    287, 2, 5, 1, 3, 1, 4, 3,          // TMU(RUN bool 1, R bool 3, PT time 1) -> Q bool 4, ET time 3
                    287, 3, 6, 3, 5, 4, 6, 7, 8}}};    // ISFCSTEP(COMMAND DINT 3) -> ACTIVE bool 5, DURATION time 4 ...
  ASSERT_NO_FATAL_FAILURE(start(app));
  ASSERT_EQ(client_->writeRegister(t5img::VarLoc(t5img::A32, 3), 32, {1, 0, 0, 0}), pclient::ACK);
  ASSERT_NO_FATAL_FAILURE(setBool(1, true));
  ASSERT_NO_FATAL_FAILURE(settle());
  auto times = [&] { return std::vector<int64_t>{read(5, 2, 32), read(5, 3, 32), read(5, 4, 32)}; };
  EXPECT_EQ(times(), (std::vector<int64_t>{0, 0, 0}));
  EXPECT_EQ(read(t5img::A8, 5, 8), 1) << "the step is active";
  ASSERT_NO_FATAL_FAILURE(step(3 * kHour));
  EXPECT_EQ(times(), (std::vector<int64_t>{3 * kHour, 3 * kHour, 3 * kHour}));
  EXPECT_EQ(read(t5img::A8, 2, 8), 0);
  EXPECT_EQ(read(t5img::A8, 4, 8), 0);
  ASSERT_NO_FATAL_FAILURE(step(3 * kHour));
  EXPECT_EQ(times(), (std::vector<int64_t>{5 * kHour, 5 * kHour, 6 * kHour}));
  EXPECT_EQ(read(t5img::A8, 2, 8), 1);
  EXPECT_EQ(read(t5img::A8, 4, 8), 1);
  ASSERT_NO_FATAL_FAILURE(step(20 * kHour));
  EXPECT_EQ(read(5, 4, 32), 24 * kHour) << "a step's duration stops at a day";
}

// The calendar blocks read the wall clock, which follows a clock set from
// the programming tool: set to noon of 29 February in a leap year (zone
// word 0: the local time is UTC), with the process's zone three hours east,
// the UTC and local readings, the date stamp, an alarm set for that day and
// one set for every 1 March, which a later set onto 1 March fires.
TEST_F(IecTimeE2E, CalendarBlocksFollowClockSetsOverTheLeapDay) {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 12;
  app.init8 = {{3, 1}};
  app.init32 = {{21, 2028}, {22, 2}, {23, 29}, {25, 3}, {26, 1}};
  app.classes = {{1, "DTCURDATETIME"}, {2, "DTAT"}};
  app.instances = {{1}, {1}, {2}, {2}};
  app.programs = {{{287, 1, 10, 1, 1, 2, 3, 4, 5, 6, 7, 1, 2,       // UTC: DINT 1..7, TIME 1, bool 2
                    287, 2, 10, 3, 11, 12, 13, 14, 15, 16, 17, 2, 4,  // local: DINT 11..17, TIME 2, bool 4
                    285, 119, 1, 20,                                  // DINT 20 := DTCURDATE
                    287, 3, 7, 21, 22, 23, 3, 5, 6, 7,                // DTAT 2028-02-29 00:00, RESET bool 5 -> bool 6, 7
                    287, 4, 7, 24, 25, 26, 3, 5, 8, 9}}};             // DTAT every 1 March -> bool 8, 9
  ASSERT_NO_FATAL_FAILURE(start(app, {"TZ=UTC-3"}));
  auto dints = [&](uint32_t from) {
    std::vector<int64_t> v;
    for (uint32_t k = from; k < from + 4; ++k) v.push_back(read(t5img::A32, k, 32));
    return v;
  };
  ASSERT_NO_FATAL_FAILURE(setClock({0, 0, 12, 29, 2, 2028}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(t5img::A32, 1, 32) == 2028; })) << dints(1)[0];
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(dints(1), (std::vector<int64_t>{2028, 2, 29, 12}));
  EXPECT_EQ(dints(11), (std::vector<int64_t>{2028, 2, 29, 15}));
  EXPECT_EQ(read(t5img::A8, 2, 8), 0);
  EXPECT_EQ(read(t5img::A8, 4, 8), 0);
  EXPECT_EQ(read(t5img::A32, 20, 32), 2028 << 16 | 2 << 8 | 29);
  const int64_t tod = read(5, 1, 32);
  EXPECT_GE(tod, 12 * 3600000);
  EXPECT_LT(tod, 13 * 3600000);
  EXPECT_EQ(read(t5img::A8, 7, 8), 1) << "the leap day's alarm fired at the set";
  // Armed again on the leap day: 1 March is still to come.
  ASSERT_NO_FATAL_FAILURE(setBool(5, true));
  ASSERT_NO_FATAL_FAILURE(setBool(5, false));
  EXPECT_EQ(read(t5img::A8, 9, 8), 0);
  EXPECT_EQ(read(t5img::A8, 7, 8), 1);
  ASSERT_NO_FATAL_FAILURE(setClock({0, 0, 0, 1, 3, 2028}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(t5img::A8, 9, 8) == 1; })) << "1 March's alarm";
  EXPECT_EQ(dints(1), (std::vector<int64_t>{2028, 3, 1, 0}));
  EXPECT_EQ(dints(11), (std::vector<int64_t>{2028, 3, 1, 3}));
}

// An on-line change loaded over the workbench link while timers run keeps
// their time: with the clock still, their elapsed times stay as they were,
// and the clock's next steps end them on time.
TEST_F(IecTimeE2E, TimersKeepTheirTimeAcrossAnOnlineChange) {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 8;
  app.initTime = {{1, 1000}};
  app.init16 = {{3, 1}};
  app.classes = {{1, "TON"}, {2, "TMU"}};
  app.instances = {{1}, {2}};
  app.programs = {{{287, 1, 4, 1, 1, 2, 2,        // TON(IN bool 1, PT time 1) -> Q bool 2, ET time 2
                    287, 2, 5, 1, 3, 1, 4, 3}}};  // TMU(RUN bool 1, R bool 3, PT time 1) -> Q bool 4, ET time 3
  ASSERT_NO_FATAL_FAILURE(start(app));
  ASSERT_NO_FATAL_FAILURE(setBool(1, true));
  ASSERT_NO_FATAL_FAILURE(step(400));
  ASSERT_EQ(read(5, 2, 32), 400);
  ASSERT_EQ(read(5, 3, 32), 400);

  // The controller-network link hands the workbench protocol TCP 1100.
  std::unique_ptr<pclient::Transport> toolLink;
  std::unique_ptr<pclient::Client> tool;
  ASSERT_EQ(ConnectTool(&toolLink, &tool), "");
  ASSERT_TRUE(tool->request(38, {}).is(pclient::ACK)) << tool->lastError();
  t5link::Client wb;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return wb.connect(1100); })) << panel_->output();
  t5img::App next = app;
  next.programs[0].code.insert(next.programs[0].code.end(), {355, 4, 4, 3});  // and INT 4 += INT 3
  const t5link::Bytes code = t5img::Image(Counting(next));
  auto load = [&](uint8_t kind, const t5link::Bytes& data) {
    return t5link::Frame(kind, t5link::Cat({{3}, t5link::Be32(static_cast<uint32_t>(data.size())),
                                            t5link::Text(app.name), data}));
  };
  auto rc = [](uint8_t kind) { return t5link::Cat({{'T', '5', 0, 3, kind}, t5link::Be16(0)}); };
  ASSERT_TRUE(wb.send(load(2, {})));
  ASSERT_EQ(wb.readFrame(), rc(2));
  ASSERT_TRUE(wb.send(load(3, code)));
  ASSERT_EQ(wb.readFrame(), rc(3));
  ASSERT_TRUE(wb.send(load(4, {})));
  ASSERT_EQ(wb.readFrame(), rc(4));
  ASSERT_TRUE(wb.send(t5link::Frame(8, t5link::Cat({{1, 0}, t5link::Text(app.name)}))));
  ASSERT_EQ(wb.readFrame(), rc(8)) << panel_->output();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(t5img::A16, 4, 16) > 0; })) << "the change runs";
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(read(5, 2, 32), 400);
  EXPECT_EQ(read(5, 3, 32), 400);
  EXPECT_EQ(read(t5img::A8, 2, 8), 0);
  ASSERT_NO_FATAL_FAILURE(step(599));
  EXPECT_EQ(read(5, 2, 32), 999);
  EXPECT_EQ(read(5, 3, 32), 999);
  EXPECT_EQ(read(t5img::A8, 2, 8), 0);
  ASSERT_NO_FATAL_FAILURE(step(1));
  EXPECT_EQ(read(t5img::A8, 2, 8), 1);
  EXPECT_EQ(read(t5img::A8, 4, 8), 1);
}

// The begin task "@@B" runs once, before the first cycle; cycles that fall
// on the millisecond clock's midnight (0 ms), however many run there, are
// no first cycle (they are stamped 1 ms). An on-delay timer started just
// before midnight ends just after it, on time.
TEST_F(IecTimeE2E, CyclesAtMidnightAreNoFirstCycle) {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 8;
  app.initTime = {{1, 500}};
  app.classes = {{1, "TON"}};
  app.instances = {{1}};
  app.lastInstance = 1;
  app.tasks = {{"Main", {1}}, {"@@B", {2}}};
  app.programs = {{{287, 1, 4, 1, 1, 2, 2}},  // TON(IN bool 1, PT time 1) -> Q bool 2, ET time 2
                  {{8, 1, 1, kOne}}};         // @@B: DINT 1 += 1
  ASSERT_NO_FATAL_FAILURE(start(app));
  ASSERT_EQ(read(t5img::A32, 1, 32), 1);

  ASSERT_NO_FATAL_FAILURE(toMidnightLess(100));
  ASSERT_NO_FATAL_FAILURE(setBool(1, true));
  EXPECT_EQ(read(t5img::A8, 2, 8), 0);
  ASSERT_NO_FATAL_FAILURE(step(100));  // 00:00:00.000: cycles run at 0 ms
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(read(t5img::A32, 1, 32), 1) << "@@B ran again at midnight";
  EXPECT_EQ(read(t5img::A8, 2, 8), 0);
  ASSERT_NO_FATAL_FAILURE(step(399));
  EXPECT_EQ(read(t5img::A8, 2, 8), 0);
  EXPECT_EQ(read(5, 2, 32), 499);
  ASSERT_NO_FATAL_FAILURE(step(1));
  EXPECT_EQ(read(t5img::A8, 2, 8), 1);
  EXPECT_EQ(read(5, 2, 32), 500);
  EXPECT_EQ(read(t5img::A32, 1, 32), 1);
}

// The custom timers count every unit of a long step between two cycles (a
// minute and more of the 100-us counter), and a 16-bit timer whose preset is
// the largest INT reaches it: its count stops at the preset's width instead
// of turning negative.
TEST_F(IecTimeE2E, CustomTimersCountLongStepsAndStopAtTheirWidth) {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 8;
  app.init16 = {{1, 32767}};
  app.init32 = {{1, 200000}};
  app.classes = {{1, "TON1MS"}, {2, "TON1MS32"}};
  app.instances = {{1}, {2}};
  app.programs = {{{287, 1, 4, 1, 1, 2, 2,  // TON1MS(IN bool 1, PT INT 1) -> Q bool 2, ET INT 2
                    287, 2, 4, 1, 1, 3, 2}}};  // TON1MS32(IN bool 1, PT DINT 1) -> Q bool 3, ET DINT 2
  ASSERT_NO_FATAL_FAILURE(start(app));
  ASSERT_NO_FATAL_FAILURE(setBool(1, true));
  ASSERT_NO_FATAL_FAILURE(step(30000));
  EXPECT_EQ(read(t5img::A16, 2, 16), 30000);
  EXPECT_EQ(read(t5img::A32, 2, 32), 30000);
  ASSERT_NO_FATAL_FAILURE(step(30000));
  EXPECT_EQ(read(t5img::A16, 2, 16), 32767) << "the count stops at the width's end";
  EXPECT_EQ(read(t5img::A8, 2, 8), 1) << "and the timer is done";
  EXPECT_EQ(read(t5img::A32, 2, 32), 60000);
  ASSERT_NO_FATAL_FAILURE(step(70000));  // one step past 65,535 ms
  EXPECT_EQ(read(t5img::A32, 2, 32), 130000);
  EXPECT_EQ(read(t5img::A8, 3, 8), 0);
  ASSERT_NO_FATAL_FAILURE(step(70000));
  EXPECT_EQ(read(t5img::A8, 3, 8), 1);
  EXPECT_EQ(read(t5img::A32, 2, 32), 200000);
  // IN FALSE starts both again from 0.
  ASSERT_NO_FATAL_FAILURE(setBool(1, false));
  EXPECT_EQ(read(t5img::A16, 2, 16), 0);
  EXPECT_EQ(read(t5img::A32, 2, 32), 0);
}

// The custom timers run on the scan's copy of the 32-bit 100-us counter:
// across its wrap they count on as before it.
TEST_F(IecTimeE2E, CustomTimersCountAcrossTheCounterWrap) {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 8;
  app.init16 = {{1, 30000}};
  app.init32 = {{1, 100}};
  app.classes = {{1, "TON10MS32"}, {2, "TONR1MS"}};
  app.instances = {{1}, {2}};
  app.programs = {{{287, 1, 4, 1, 1, 2, 2,         // TON10MS32(IN bool 1, PT DINT 1) -> Q bool 2, ET DINT 2
                    287, 2, 5, 1, 3, 1, 4, 2}}};   // TONR1MS(IN bool 1, RESET bool 3, PT INT 1) -> Q bool 4, ET INT 2
  ASSERT_NO_FATAL_FAILURE(start(app));
  const std::vector<uint16_t> r = panel_->registers();
  ASSERT_GT(r.size(), 128u + 149u);
  const uint64_t frt = r[127 + 149] | uint64_t{r[128 + 149]} << 16;  // the scan's counter (still)
  panel_->advanceClock(((uint64_t{1} << 32) - 5000 - frt) * 100000);  // 500 ms before the wrap
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(setBool(1, true));
  ASSERT_NO_FATAL_FAILURE(step(400));
  EXPECT_EQ(read(t5img::A32, 2, 32), 40);
  EXPECT_EQ(read(t5img::A16, 2, 16), 400);
  ASSERT_NO_FATAL_FAILURE(step(400));  // across the wrap
  const std::vector<uint16_t> wrapped = panel_->registers();
  ASSERT_GT(wrapped.size(), 128u + 149u);
  EXPECT_EQ((wrapped[127 + 149] | uint32_t{wrapped[128 + 149]} << 16), 3000u);
  EXPECT_EQ(read(t5img::A32, 2, 32), 80);
  EXPECT_EQ(read(t5img::A16, 2, 16), 800);
  ASSERT_NO_FATAL_FAILURE(step(200));
  EXPECT_EQ(read(t5img::A32, 2, 32), 100);
  EXPECT_EQ(read(t5img::A8, 2, 8), 1);
  EXPECT_EQ(read(t5img::A16, 2, 16), 1000);
  EXPECT_EQ(read(t5img::A8, 4, 8), 0);
}

// The schedule blocks read the controller's clock registers, which the
// manual clock moves: a night window 22:00 - 06:00, the 31st and the 1st of
// the month, February and the weekend, over the end of 31 January.
TEST_F(IecTimeE2E, ScheduleBlocksOverMidnightAndTheMonthsEnd) {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 8;
  app.init16 = {{1, 22}, {3, 6}, {4, 2}, {5, 0x41}};
  app.init32 = {{1, 0x40000000}, {2, 1}};
  app.customFunctions = {"TIMEOFDAY", "DAYSOFMONTH", "MONTHSOFYEAR", "DAYSOFWEEK"};
  app.programs = {{{286, 1, 4, 1, 2, 3, 2, 1,  // bool 1 := TIMEOFDAY(22:00, 06:00)
                    286, 2, 1, 1, 2,           // bool 2 := DAYSOFMONTH(the 31st)
                    286, 2, 1, 2, 3,           // bool 3 := DAYSOFMONTH(the 1st)
                    286, 3, 1, 4, 4,           // bool 4 := MONTHSOFYEAR(February)
                    286, 4, 1, 5, 5}}};        // bool 5 := DAYSOFWEEK(Sunday, Saturday)
  ASSERT_NO_FATAL_FAILURE(start(app));
  auto reaches = [&](std::vector<uint16_t> s) {
    const bool ok = ClockRegistersRead(*panel_, s);
    settle();
    return ok;
  };
  auto flags = [&] {
    std::vector<int64_t> v;
    for (uint32_t k = 1; k <= 5; ++k) v.push_back(read(t5img::A8, k, 8));
    return v;
  };
  ASSERT_NO_FATAL_FAILURE(setClock({58, 59, 23, 31, 1, 2027}));  // a Sunday
  ASSERT_TRUE(reaches({58, 59, 23, 31, 1, 2027}));
  EXPECT_EQ(flags(), (std::vector<int64_t>{1, 1, 0, 0, 1}));
  panel_->advanceClock(2000 * kMs);
  ASSERT_TRUE(reaches({0, 0, 0, 1, 2, 2027}));  // Monday 1 February
  EXPECT_EQ(flags(), (std::vector<int64_t>{1, 0, 1, 1, 0}));
  ASSERT_NO_FATAL_FAILURE(setClock({59, 59, 5, 1, 2, 2027}));
  ASSERT_TRUE(reaches({59, 59, 5, 1, 2, 2027}));
  EXPECT_EQ(read(t5img::A8, 1, 8), 1);
  panel_->advanceClock(1000 * kMs);
  ASSERT_TRUE(reaches({0, 0, 6, 1, 2, 2027}));
  EXPECT_EQ(read(t5img::A8, 1, 8), 0) << "06:00 is past the window";
}

}  // namespace
