// The IEC library's calendar, step, timer, PID, schedule and sun-position
// blocks in the real `panel` on the manual clock, checked against reference
// computations made here: custom timers and step blocks across hot restarts,
// the controller clock's calendar over leap days and century years, the sun
// at high latitudes and across the date line.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/t5_image.h"

namespace {

constexpr uint64_t kMs = 1000000;  // nanoseconds
constexpr uint16_t kCallFb = 287, kCallCustom = 286, kAddDint = 8, kRet = 68;
constexpr uint32_t kCycles = 63, kOne = 62;  // DINT 63 counts the cycles, DINT 62 holds 1
constexpr uint32_t kTimeArea = 5;  // TIME variables in the register map

// Applications on the manual clock, held still: only step() moves it.
class IecCalendarE2E : public IecWorkbenchE2E {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  }
  static t5img::App Counting(t5img::App app) {
    for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = std::max<uint32_t>(app.alloc[k], 64);
    app.init32.push_back({kOne, 1});
    for (t5img::Program& p : app.programs) {
      if (!p.code.empty() && p.code.back() == kRet) p.code.pop_back();
      p.code.insert(p.code.end(), {kAddDint, kCycles, kCycles, kOne, kRet});
    }
    return app;
  }
  void launch(const t5img::App& app, const std::vector<std::string>& env = {}) {
    PanelProcess::Options o;
    o.manualClock = true;
    o.env = env;
    ASSERT_NO_FATAL_FAILURE(startWith(Counting(app), kNoIo, o));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() > 2; })) << panel_->output();
    clock_->halt();
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  int64_t cycles() { return read(t5img::A32, kCycles, 32); }
  // Waits until the controller has run whole cycles at the clock's time.
  void settle() {
    const int64_t from = cycles();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return cycles() >= from + 3; }))
        << "the application stopped cycling\n" << panel_->output();
  }
  void step(uint64_t ms) {
    panel_->advanceClock(ms * kMs);
    ASSERT_NO_FATAL_FAILURE(settle());
  }
  void put(uint32_t area, uint32_t index, int64_t v, uint8_t bits) {
    std::vector<uint8_t> b;
    for (int k = 0; k < bits / 8; ++k) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * k)));
    ASSERT_EQ(client_->writeRegister(t5img::VarLoc(area, index), bits, b), pclient::ACK);
  }
  void setBool(uint32_t index, bool v) { ASSERT_NO_FATAL_FAILURE(put(t5img::A8, index, v, 8)); }
  // The controller's clock, system registers 44..49: second, minute, hour,
  // day, month, year.
  void setClock(const std::vector<uint16_t>& s) {
    std::vector<uint8_t> b;
    for (uint16_t w : s) b.insert(b.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
    ASSERT_EQ(client_->writeRegister(1024 + 16 * (127 + 44), 96, b), pclient::ACK);
  }
  // Waits until the clock registers read `s` (second .. year), then settles.
  bool clockReads(const std::vector<uint16_t>& s) {
    const bool ok = ClockRegistersRead(*panel_, s);
    settle();
    return ok;
  }
};

// A hot start resumes timers and steps where the stop left them: neither the
// custom timers on the 100-us counter nor the IEC timer and step count the
// hour the application stood stopped, and they end on time afterwards.
TEST_F(IecCalendarE2E, TimersAndStepsDoNotCountTheStopBeforeAHotStart) {
  t5img::App app;
  app.init8 = {{3, 1}};
  app.init16 = {{1, 50}, {3, 10}, {5, 1000}};
  app.init32 = {{1, 1}};
  app.initTime = {{1, 5000}};
  app.classes = {{1, "TON100MS"}, {2, "TOF1S"}, {3, "TONR10MS"}, {4, "TON"}, {5, "ISFCSTEP"}};
  app.instances = {{1}, {2}, {3}, {4}, {5}};
  app.programs = {{{kCallFb, 1, 4, 1, 1, 2, 2,          // TON100MS(bool 1, INT 1) -> bool 2, INT 2
                    kCallFb, 2, 4, 3, 3, 4, 4,          // TOF1S(bool 3, INT 3) -> bool 4, INT 4
                    kCallFb, 3, 5, 5, 6, 5, 7, 6,       // TONR10MS(bool 5, RESET bool 6, INT 5) -> bool 7, INT 6
                    kCallFb, 4, 4, 1, 1, 8, 2,          // TON(bool 1, TIME 1) -> bool 8, TIME 2
                    kCallFb, 5, 6, 1, 9, 3, 10, 11, 12,  // ISFCSTEP(DINT 1) -> ACTIVE bool 9, DURATION TIME 3 ...
                    kRet}}};
  ASSERT_NO_FATAL_FAILURE(launch(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_NO_FATAL_FAILURE(setBool(1, true));
  ASSERT_NO_FATAL_FAILURE(setBool(5, true));
  ASSERT_NO_FATAL_FAILURE(setBool(3, false));
  ASSERT_NO_FATAL_FAILURE(settle());
  const int64_t stepFrom = read(kTimeArea, 3, 32);
  // Q and ET of the five blocks, and the step's duration.
  auto state = [&] {
    return std::vector<int64_t>{read(t5img::A8, 2, 8), read(t5img::A16, 2, 16), read(t5img::A8, 4, 8),
                                read(t5img::A16, 4, 16), read(t5img::A8, 7, 8), read(t5img::A16, 6, 16),
                                read(t5img::A8, 8, 8),   read(kTimeArea, 2, 32), read(kTimeArea, 3, 32)};
  };
  ASSERT_NO_FATAL_FAILURE(step(2000));
  const std::vector<int64_t> before = {0, 20, 1, 2, 0, 200, 0, 2000, stepFrom + 2000};
  ASSERT_EQ(state(), before);

  ASSERT_EQ(stop(), 0);
  panel_->advanceClock(3600000 * kMs);
  // The workbench link's idle time runs on this clock too: the hour ends it.
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_EQ(IecWorkbenchE2E::start(7, app.name), 0) << panel_->output();
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(state(), before) << "the stopped hour counted";
  ASSERT_NO_FATAL_FAILURE(step(2900));
  EXPECT_EQ(state(), (std::vector<int64_t>{0, 49, 1, 4, 0, 490, 0, 4900, stepFrom + 4900}));
  ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_EQ(state(), (std::vector<int64_t>{1, 50, 1, 5, 0, 500, 1, 5000, stepFrom + 5000}));
}

// The sun's position by the published PSA algorithm: zenith and azimuth
// in degrees for a UT date and time and a place (degrees, east and north
// positive).
struct Sun {
  double zenith, azimuth;
};
Sun SunAt(int year, int month, int day, int hour, int minute, int second, double lat, double lon) {
  const double pi = 3.14159265358979323846, rad = pi / 180;
  const double h = hour + (minute + second / 60.0) / 60.0;
  const int a = (month - 14) / 12;
  const int j = (1461 * (year + 4800 + a)) / 4 + (367 * (month - 2 - 12 * a)) / 12 -
                (3 * ((year + 4900 + a) / 100)) / 4 + day - 32075;
  const double n = j - 0.5 + h / 24 - 2451545.0;
  const double omega = 2.1429 - 0.0010394594 * n;
  const double l = 4.8950630 + 0.017202791698 * n;
  const double g = 6.2400600 + 0.0172019699 * n;
  const double lambda = l + 0.03341607 * std::sin(g) + 0.00034894 * std::sin(2 * g) - 0.0001134 -
                        0.0000203 * std::sin(omega);
  const double e = 0.4090928 - 6.2140e-9 * n + 0.0000396 * std::cos(omega);
  double ra = std::atan2(std::cos(e) * std::sin(lambda), std::cos(lambda));
  if (ra < 0) ra += 2 * pi;
  const double d = std::asin(std::sin(e) * std::sin(lambda));
  const double gmst = 6.6974243242 + 0.0657098283 * n + h;
  const double w = (gmst * 15 + lon) * rad - ra;
  const double phi = lat * rad;
  double z = std::acos(std::cos(phi) * std::cos(w) * std::cos(d) + std::sin(d) * std::sin(phi));
  double az = std::atan2(-std::sin(w), std::tan(d) * std::cos(phi) - std::sin(phi) * std::cos(w));
  if (az < 0) az += 2 * pi;
  z += 4.2587565907513806e-5 * std::sin(z);
  return {z / rad, az / rad};
}

// SUNPOS over places where a sun-tracking or dusk-switching program meets
// its hardest cases: the midnight sun and the polar night of the Arctic
// circle, both poles, the two sides of the date line and the equator. Each
// case has its own inputs in the one program; the angle conversions beside.
TEST_F(IecCalendarE2E, SunPositionAtHighLatitudesAndAcrossTheDateLine) {
  struct Case {
    int date[6];  // UT: year, month, day, hour, minute, second
    double lat, lon;
  };
  const std::vector<Case> cases = {
      {{2027, 6, 21, 23, 0, 0}, 69.65, 18.96},     // Tromsø at midnight: the sun stays up
      {{2027, 12, 21, 11, 0, 0}, 69.65, 18.96},    // and at noon of the polar night: down
      {{2027, 12, 21, 12, 0, 0}, -90.0, 0.0},      // the south pole in its summer
      {{2028, 3, 20, 12, 0, 0}, 90.0, 0.0},        // the north pole at the equinox
      {{2028, 2, 29, 23, 59, 59}, -16.5, 179.999},  // Fiji, east of the date line
      {{2028, 2, 29, 23, 59, 59}, -16.5, -179.999}, // the same instant just west of it
      {{2028, 2, 29, 23, 59, 59}, 0.0, 180.0},
      {{2028, 2, 29, 23, 59, 59}, 0.0, -180.0},
  };
  t5img::App app;
  std::vector<uint16_t> code;
  for (size_t k = 0; k < cases.size(); ++k) {
    const uint16_t i = static_cast<uint16_t>(6 * k + 1), r = static_cast<uint16_t>(4 * k + 1);
    for (int f = 0; f < 6; ++f) app.init16.push_back({static_cast<uint16_t>(i + f), static_cast<uint16_t>(cases[k].date[f])});
    app.init64.push_back({r, std::bit_cast<uint64_t>(cases[k].lat)});
    app.init64.push_back({static_cast<uint16_t>(r + 1), std::bit_cast<uint64_t>(cases[k].lon)});
    // SUNPOS(INT i .. i+5, LREAL r, r+1) -> AZIMUTH LREAL r+2, ZENITH LREAL r+3
    code.insert(code.end(), {kCallCustom, 1, 9, i, static_cast<uint16_t>(i + 1), static_cast<uint16_t>(i + 2),
                             static_cast<uint16_t>(i + 3), static_cast<uint16_t>(i + 4), static_cast<uint16_t>(i + 5),
                             r, static_cast<uint16_t>(r + 1), static_cast<uint16_t>(r + 2),
                             static_cast<uint16_t>(r + 3)});
  }
  const float angles[] = {180.0f, -90.0f, 3.1415927f, 1e30f};
  for (uint16_t k = 0; k < 4; ++k) {
    app.init32.push_back({static_cast<uint16_t>(20 + k), std::bit_cast<uint32_t>(angles[k])});
    code.insert(code.end(), {kCallCustom, 2, 1, static_cast<uint16_t>(20 + k), static_cast<uint16_t>(30 + k),
                             kCallCustom, 3, 1, static_cast<uint16_t>(20 + k), static_cast<uint16_t>(40 + k)});
  }
  code.push_back(kRet);
  app.customFunctions = {"SUNPOS", "DEGTORAD", "RADTODEG"};
  app.programs = {{code}};
  ASSERT_NO_FATAL_FAILURE(launch(app));
  auto lreal = [&](uint32_t index) { return std::bit_cast<double>(read(t5img::A64, index, 64)); };
  std::vector<Sun> got;
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    const Case& c = cases[k];
    const Sun want = SunAt(c.date[0], c.date[1], c.date[2], c.date[3], c.date[4], c.date[5], c.lat, c.lon);
    got.push_back({lreal(4 * k + 4), lreal(4 * k + 3)});
    EXPECT_NEAR(got.back().zenith, want.zenith, 1e-9);
    EXPECT_NEAR(got.back().azimuth, want.azimuth, 1e-9);
    EXPECT_GE(got.back().azimuth, 0.0);
    EXPECT_LT(got.back().azimuth, 360.0);
  }
  EXPECT_LT(got[0].zenith, 90.0) << "the midnight sun";
  EXPECT_GT(got[1].zenith, 90.0) << "the polar night's noon";
  EXPECT_NEAR(got[2].zenith, 90.0 - 23.44, 0.1) << "the south pole at the solstice";
  EXPECT_NEAR(got[3].zenith, 90.0, 0.5) << "the north pole at the equinox";
  EXPECT_NEAR(got[4].zenith, got[5].zenith, 0.01) << "across the date line";
  EXPECT_NEAR(got[6].zenith, got[7].zenith, 1e-9) << "180 east is 180 west";
  EXPECT_NEAR(got[6].azimuth, got[7].azimuth, 1e-9);
  for (uint16_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(angles[k]);
    auto real = [&](uint32_t index) { return std::bit_cast<float>(static_cast<uint32_t>(read(t5img::A32, index, 32))); };
    EXPECT_EQ(real(30 + k), static_cast<float>(double{angles[k]} * 6.2831853 / 360));
    EXPECT_EQ(real(40 + k), static_cast<float>(double{angles[k]} * 360 / 6.2831853));
  }
}

// The schedule blocks on the controller clock as it runs over the last
// second of February in leap and common years and over the year's end,
// against the calendar of the standard library: the day, month, weekday and
// year tests and a one-minute window across midnight, before and after.
TEST_F(IecCalendarE2E, ScheduleBlocksOverLeapDaysAndTheYearsEnd) {
  t5img::App app;
  // INT 1..4: window 23:59 - 00:00; INT 5: Saturday and Sunday; INT 6:
  // Monday; INT 7: February and March; DINT 1: the 29th and the 1st;
  // DINT 2: years 2028 to 2030.
  app.init16 = {{1, 23}, {2, 59}, {3, 0}, {4, 0}, {5, 0x41}, {6, 0x02}, {7, 0x06}};
  app.init32 = {{1, 1 << 28 | 1}, {2, 2030 << 16 | 2028}};
  app.customFunctions = {"TIMEOFDAY", "DAYSOFWEEK", "MONTHSOFYEAR", "DAYSOFMONTH", "STARTENDYEAR"};
  app.programs = {{{kCallCustom, 1, 4, 1, 2, 3, 4, 1,  // bool 1 := TIMEOFDAY
                    kCallCustom, 2, 1, 5, 2,           // bool 2 := DAYSOFWEEK(weekend)
                    kCallCustom, 2, 1, 6, 3,           // bool 3 := DAYSOFWEEK(Monday)
                    kCallCustom, 3, 1, 7, 4,           // bool 4 := MONTHSOFYEAR(February, March)
                    kCallCustom, 4, 1, 1, 5,           // bool 5 := DAYSOFMONTH(29th, 1st)
                    kCallCustom, 5, 1, 2, 6,           // bool 6 := STARTENDYEAR(2028 .. 2030)
                    kRet}}};
  ASSERT_NO_FATAL_FAILURE(launch(app));
  // What the six blocks give at a date and time, from the calendar.
  auto expected = [](const std::chrono::year_month_day& d, int hour, int minute) {
    const unsigned wd = std::chrono::weekday(std::chrono::sys_days(d)).c_encoding();  // 0 Sunday
    const unsigned day = static_cast<unsigned>(d.day()), month = static_cast<unsigned>(d.month());
    const int year = static_cast<int>(d.year());
    return std::vector<int64_t>{hour == 23 && minute == 59, wd == 0 || wd == 6, wd == 1, month == 2 || month == 3,
                                day == 29 || day == 1, year >= 2028 && year <= 2030};
  };
  auto flags = [&] {
    std::vector<int64_t> v;
    for (uint32_t k = 1; k <= 6; ++k) v.push_back(read(t5img::A8, k, 8));
    return v;
  };
  using std::chrono::year, std::chrono::month, std::chrono::day;
  const std::chrono::year_month_day lastDays[] = {{year(2028), month(2), day(28)}, {year(2028), month(2), day(29)},
                                                  {year(2027), month(2), day(28)}, {year(2027), month(12), day(31)}};
  for (const auto& d : lastDays) {
    const std::chrono::year_month_day next{std::chrono::sys_days(d) + std::chrono::days(1)};
    const auto words = [](const std::chrono::year_month_day& x, uint16_t h, uint16_t m, uint16_t s) {
      return std::vector<uint16_t>{s, m, h, static_cast<uint16_t>(static_cast<unsigned>(x.day())),
                                   static_cast<uint16_t>(static_cast<unsigned>(x.month())),
                                   static_cast<uint16_t>(static_cast<int>(x.year()))};
    };
    SCOPED_TRACE(static_cast<unsigned>(d.day()));
    ASSERT_NO_FATAL_FAILURE(setClock(words(d, 23, 59, 59)));
    ASSERT_TRUE(clockReads(words(d, 23, 59, 59)));
    EXPECT_EQ(flags(), expected(d, 23, 59));
    panel_->advanceClock(1000 * kMs);
    ASSERT_TRUE(clockReads(words(next, 0, 0, 0))) << "the clock's next second";
    EXPECT_EQ(flags(), expected(next, 0, 0));
  }
}

// A REAL PID loop (gain 1.00, output 0 .. 1000, 100 ms samples) on the
// manual clock: held at its upper limit for a long time it does not wind
// up (the first sample after the error turns leaves the limit); a NaN
// measurement keeps the output a number within the limits; manual mode holds
// the last automatic output and ramps it by one a sample; inverted output
// limits stop the loop until the application starts again.
TEST_F(IecCalendarE2E, PidLoopAgainstWindupNanManualAndBadLimits) {
  t5img::App app;
  // PID block INT 10..25: sample 10 x 10 ms, gain 100 %, integral 32,
  // output 1000 .. 0. REAL: SP 1, PV 2, SCALE 3, OUT 4. BOOL: MAN 1, UP 2, DOWN 3.
  app.init16 = {{10, 10}, {13, 100}, {15, 32}, {17, 1000}, {18, 0}};
  app.init32 = {{1, std::bit_cast<uint32_t>(1000.0f)}, {2, 0}, {3, std::bit_cast<uint32_t>(1.0f)}};
  app.classes = {{1, "PID_IND_R"}};
  app.instances = {{1}};
  app.programs = {{{kCallFb, 1, 9, 10, 16, 1, 2, 1, 2, 3, 3, 4, kRet}}};
  ASSERT_NO_FATAL_FAILURE(launch(app));
  auto out = [&] { return std::bit_cast<float>(static_cast<uint32_t>(read(t5img::A32, 4, 32))); };
  auto setReal = [&](uint32_t i, float v) { put(t5img::A32, i, std::bit_cast<uint32_t>(v), 32); };
  ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_EQ(out(), 1000.0f) << "an error of 1000 at gain 1: the upper limit";
  ASSERT_NO_FATAL_FAILURE(step(600000));  // ten minutes at the limit
  for (int k = 0; k < 5; ++k) ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_EQ(out(), 1000.0f);
  ASSERT_NO_FATAL_FAILURE(setReal(2, 1200.0f));
  ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_LT(out(), 1000.0f) << "the integral of ten minutes at the limit holds the output there";

  ASSERT_NO_FATAL_FAILURE(setReal(2, std::nanf("")));
  for (int k = 0; k < 3; ++k) {
    ASSERT_NO_FATAL_FAILURE(step(100));
    EXPECT_TRUE(out() >= 0.0f && out() <= 1000.0f) << out();
  }

  ASSERT_NO_FATAL_FAILURE(setReal(2, 1000.0f));
  ASSERT_NO_FATAL_FAILURE(step(100));
  const float automatic = out();
  ASSERT_NO_FATAL_FAILURE(setBool(1, true));  // manual
  ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_EQ(out(), automatic) << "manual mode starts from the automatic output";
  ASSERT_NO_FATAL_FAILURE(setBool(2, true));  // ramp up
  for (int k = 1; k <= 3; ++k) {
    ASSERT_NO_FATAL_FAILURE(step(100));
    EXPECT_EQ(out(), automatic + static_cast<float>(k));
  }
  ASSERT_NO_FATAL_FAILURE(setBool(2, false));
  ASSERT_NO_FATAL_FAILURE(setBool(1, false));

  ASSERT_NO_FATAL_FAILURE(put(t5img::A16, 17, -5, 16));  // upper limit below the lower
  ASSERT_NO_FATAL_FAILURE(step(100));
  const float stopped = out();
  ASSERT_NO_FATAL_FAILURE(put(t5img::A16, 17, 1000, 16));
  ASSERT_NO_FATAL_FAILURE(setReal(1, 0.0f));
  ASSERT_NO_FATAL_FAILURE(step(1000));
  EXPECT_EQ(out(), stopped) << "a stopped loop stays stopped";
}

// A loop with a time-proportioned output (flag 0x4000, a 1 s cycle) set by
// the program runs like any other: its output's off state, which the loop
// answers with 1, does not stop it as an error would.
TEST_F(IecCalendarE2E, PidLoopWithATimeProportionedOutputKeepsRunning) {
  t5img::App app;
  // PID block INT 10..25 as above, flags 0x4000, cycle 1 s; INT SP 1, PV 2, OUT 3.
  app.init16 = {{10, 10}, {13, 100}, {17, 1000}, {18, 0}, {20, 0x4000}, {25, 1}, {1, 400}};
  app.classes = {{1, "PID_IND"}};
  app.instances = {{1}};
  app.programs = {{{kCallFb, 1, 8, 10, 16, 1, 2, 1, 2, 3, 3, kRet}}};  // MAN, UP, DOWN: BOOL 1..3
  ASSERT_NO_FATAL_FAILURE(launch(app));
  ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_EQ(read(t5img::A16, 3, 16), 400) << "an error of 400 at gain 1";
  ASSERT_NO_FATAL_FAILURE(put(t5img::A16, 2, 300, 16));
  ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_EQ(read(t5img::A16, 3, 16), 100);
}

// Sixty-six PID loops in one application, each on its own block: the
// first 64 run on loops of their own and follow a set-point change after a
// hot start; the two past the 64 the controller keeps state for stay idle.
TEST_F(IecCalendarE2E, SixtySixPidLoopsAcrossAHotStart) {
  constexpr uint16_t kLoops = 66, kOut = 100, kBlocks = 200;
  t5img::App app;
  app.alloc[t5img::A16] = kBlocks + 16 * kLoops + 1;
  app.init16 = {{1, 500}};
  app.classes = {{1, "PID_IND"}};
  std::vector<uint16_t> code;
  for (uint16_t k = 0; k < kLoops; ++k) {
    const uint16_t b = static_cast<uint16_t>(kBlocks + 16 * k);
    for (auto [w, v] : std::vector<std::pair<uint16_t, uint16_t>>{{0, 10}, {3, 100}, {7, 1000}})
      app.init16.push_back({static_cast<uint16_t>(b + w), v});
    app.instances.push_back({1});
    // PID_IND(block, SP INT 1, PV INT 2, MAN, UP, DOWN BOOL 1..3) -> INT 100 + k
    code.insert(code.end(), {kCallFb, static_cast<uint16_t>(k + 1), 8, b, 16, 1, 2, 1, 2, 3,
                             static_cast<uint16_t>(kOut + k)});
  }
  code.push_back(kRet);
  app.programs = {{code}};
  ASSERT_NO_FATAL_FAILURE(launch(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  auto outs = [&] {
    std::vector<int64_t> v;
    for (uint16_t k = 0; k < kLoops; ++k) v.push_back(read(t5img::A16, kOut + k, 16));
    return v;
  };
  auto expected = [&](int64_t running) {
    std::vector<int64_t> v(kLoops, running);
    v[64] = v[65] = 0;
    return v;
  };
  ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_EQ(outs(), expected(500));
  ASSERT_EQ(stop(), 0);
  panel_->advanceClock(60000 * kMs);
  ASSERT_EQ(IecWorkbenchE2E::start(7, app.name), 0) << panel_->output();
  ASSERT_NO_FATAL_FAILURE(put(t5img::A16, 1, 700, 16));
  ASSERT_NO_FATAL_FAILURE(step(100));
  EXPECT_EQ(outs(), expected(700));
}

// DTEVERY worked out by hand: the first call fires, a pulse
// lasts one call, a period is DAYS whole days (a day counts once the
// milliseconds pass 86,400,000) plus TIME.
struct Every {
  uint32_t days = 0, ms = 0, pulses = 0;
  bool started = false, out = false;
  // One call `dt` ms after the one before.
  void call(uint32_t dt, uint32_t wantDays, uint32_t wantMs) {
    if (!started) {
      started = out = true;
    } else if (out) {
      out = false;
      return;  // that call's time counts in the next one
    } else {
      ms += dt;
      while (ms > 86400000u) {
        ms -= 86400000u;
        ++days;
      }
      if (days >= wantDays && ms >= wantMs) {
        days = ms = 0;
        out = true;
      }
    }
    pulses += out;
  }
};

// DTEVERY every hour and every day on the cycle clock, in steps of a
// millisecond to twelve hours over the clock's midnights and a hot start: the pulses
// counted by the program match the reference's; the hour the application
// stood stopped does not count.
TEST_F(IecCalendarE2E, PeriodicPulsesOverMidnightsAndAHotStart) {
  t5img::App app;
  app.init32 = {{1, 0}, {2, 1}};
  app.initTime = {{1, 3600000}, {2, 0}};
  app.classes = {{1, "DTEVERY"}};
  app.instances = {{1}, {1}};
  app.programs = {{{kCallFb, 1, 4, 1, 1, 1, 2,   // DTEVERY(RUN bool 1, DAYS DINT 1, TIME 1) -> bool 2
                    kCallFb, 2, 4, 1, 2, 2, 3,   // DTEVERY(RUN bool 1, DAYS DINT 2, TIME 2) -> bool 3
                    66, 2, 8, kAddDint, 11, 11, kOne,  // bool 2: DINT 11 += 1
                    66, 3, 8, kAddDint, 12, 12, kOne,  // bool 3: DINT 12 += 1
                    kRet}}};
  ASSERT_NO_FATAL_FAILURE(launch(app));
  Every hourly, daily;
  // The cycles after a step: one at the new time, then calls 0 ms apart.
  auto steps = [&](uint32_t ms) {
    for (Every* e : {&hourly, &daily}) {
      e->call(ms, e == &hourly ? 0 : 1, e == &hourly ? 3600000 : 0);
      for (int k = 0; k < 3; ++k) e->call(0, e == &hourly ? 0 : 1, e == &hourly ? 3600000 : 0);
    }
    if (ms) ASSERT_NO_FATAL_FAILURE(step(ms));
    else ASSERT_NO_FATAL_FAILURE(settle());
    ASSERT_EQ(read(t5img::A32, 11, 32), hourly.pulses) << "hourly";
    ASSERT_EQ(read(t5img::A32, 12, 32), daily.pulses) << "daily";
  };
  ASSERT_NO_FATAL_FAILURE(setBool(1, true));
  ASSERT_NO_FATAL_FAILURE(steps(0));
  const uint32_t pattern[] = {3599999, 1, 5400000, 7200000, 3600000, 43200000};  // 17.5 hours
  for (int day = 0; day < 2; ++day)
    for (int k = 0; k < 8; ++k) ASSERT_NO_FATAL_FAILURE(steps(pattern[k % 6]));
  // The workbench link's idle time runs on this clock too: a link each.
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_EQ(stop(), 0);
  panel_->advanceClock(3600000 * kMs);
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_EQ(IecWorkbenchE2E::start(7, app.name), 0) << panel_->output();
  for (int k = 0; k < 12; ++k) ASSERT_NO_FATAL_FAILURE(steps(pattern[k % 6]));
  EXPECT_GE(daily.pulses, 3u) << "two whole days counted";
}

// The date-and-time alarms and the clock reading in a zone with summer
// time (the controller's zone word 0: its clock is set in UTC). Armed at
// 01:59 on the night the clocks skip from 02:00 to 03:00, an alarm for 02:30
// that day and one for 02:30 every day fire at 03:00; set back, they stay
// done. Re-armed at 02:29 of the night the clocks go back, both fire at
// 02:30 summer time, and re-armed at 02:29 winter time, again an hour later.
TEST_F(IecCalendarE2E, DateAlarmsOverSummerTimeChangesAndClockSets) {
  constexpr uint32_t k0230 = (2 * 60 + 30) * 60000;
  t5img::App app;
  app.init8 = {{1, 1}};
  app.init32 = {{21, 2027}, {22, 3}, {23, 28}};
  app.initTime = {{2, k0230}};
  app.classes = {{1, "DTCURDATETIME"}, {2, "DTAT"}};
  app.instances = {{1}, {2}, {2}};
  app.programs = {{{kCallFb, 1, 10, 1, 1, 2, 3, 4, 5, 6, 7, 1, 2,  // local: DINT 1..7, TIME 1, bool 2
                    kCallFb, 2, 7, 21, 22, 23, 2, 5, 3, 4,        // DTAT 2027-03-28 02:30, RESET bool 5 -> bool 3, 4
                    kCallFb, 3, 7, 31, 32, 33, 2, 5, 6, 7,        // DTAT every day 02:30 -> bool 6, 7
                    kRet}}};
  ASSERT_NO_FATAL_FAILURE(launch(app, {"TZ=CET-1CEST,M3.5.0,M10.5.0/3"}));
  // The local day and hour, DAYLIGHT, and the DONE of both alarms.
  auto state = [&] {
    return std::vector<int64_t>{read(t5img::A32, 3, 32), read(t5img::A32, 4, 32), read(t5img::A8, 2, 8),
                                read(t5img::A8, 4, 8), read(t5img::A8, 7, 8)};
  };
  auto at = [&](std::vector<uint16_t> utc) {
    EXPECT_NO_FATAL_FAILURE(setClock(utc));
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      const int64_t month = read(t5img::A32, 2, 32);
      return month == utc[4] || month == utc[4] + 1;
    }));
    EXPECT_NO_FATAL_FAILURE(settle());
    return state();
  };
  auto rearm = [&] {
    EXPECT_NO_FATAL_FAILURE(setBool(5, true));
    EXPECT_NO_FATAL_FAILURE(settle());
    EXPECT_NO_FATAL_FAILURE(setBool(5, false));
    EXPECT_NO_FATAL_FAILURE(settle());
    return state();
  };
  using V = std::vector<int64_t>;
  EXPECT_EQ(at({0, 59, 0, 28, 3, 2027})[1], 1) << "01:59 winter time";
  EXPECT_EQ(rearm(), (V{28, 1, 0, 0, 0}));
  EXPECT_EQ(at({0, 1, 1, 28, 3, 2027}), (V{28, 3, 0, 1, 1})) << "03:01 summer time: 02:30 was skipped";
  EXPECT_EQ(at({0, 0, 22, 27, 3, 2027}), (V{27, 23, 0, 1, 1})) << "set back: the alarms stay done";
  EXPECT_EQ(at({0, 29, 0, 31, 10, 2027})[1], 2) << "02:29 summer time";
  EXPECT_EQ(rearm(), (V{31, 2, 0, 0, 0})) << "the date long passed, the time not yet";
  EXPECT_EQ(at({0, 31, 0, 31, 10, 2027}), (V{31, 2, 0, 1, 1})) << "02:31 summer time";
  EXPECT_EQ(at({0, 29, 1, 31, 10, 2027})[1], 2) << "02:29 winter time";
  EXPECT_EQ(rearm(), (V{31, 2, 0, 0, 0}));
  EXPECT_EQ(at({0, 31, 1, 31, 10, 2027}), (V{31, 2, 0, 1, 1})) << "02:31 winter time";
}

}  // namespace
