// The clock of the real `panel` process set by its program while other clock
// work is pending: a time-zone change written in the same scan, a register
// save (a mode change) before the next scan has read the set into the clock
// registers, and a programming command in progress that holds back the
// system time; and a CANopen TIME consumer whose date was set on its own.
// The manual clock stands still, so every record read back is exact.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/can_bus_member.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint32_t kClock = 127 + 44;  // register word of system register 44
constexpr uint32_t kMode = 127 + 5;
constexpr uint32_t kZone = 54289, kDst = 54290, kUtc = 54291;

// second, minute, hour, day, month, year
using Stamp = std::array<uint16_t, 6>;

std::string show(const Stamp& s) {
  std::ostringstream o;
  o << s[5] << "-" << s[4] << "-" << s[3] << " " << s[2] << ":" << s[1] << ":" << s[0];
  return o.str();
}

uint32_t wordAddr(uint32_t word) {
  return word >= 54272 ? 0x10030000u + 16 * (word - 54272) : 1024 + 16 * word;
}

std::vector<uint8_t> bytes(const std::vector<uint16_t>& words) {
  std::vector<uint8_t> b;
  for (uint16_t w : words) b.insert(b.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
  return b;
}

// Second .. year of the clock registers (system registers 44-49).
Stamp local(const std::vector<uint16_t>& r) {
  return {r[kClock], r[kClock + 1], r[kClock + 2], r[kClock + 3], r[kClock + 4], r[kClock + 5]};
}

// Seconds since 1970 of a UTC record.
long long secondsOf(const Stamp& s) {
  struct tm t = {};
  t.tm_year = s[5] - 1900;
  t.tm_mon = s[4] - 1;
  t.tm_mday = s[3];
  t.tm_hour = s[2];
  t.tm_min = s[1];
  t.tm_sec = s[0];
  return static_cast<long long>(timegm(&t));
}

class ClockJumpE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartOnHaltedClockWithTool(root_, &panel_, &link_, &host_)); }

  void write(uint32_t word, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, bytes({v})), ACK) << host_->lastError();
  }
  void writeWords(uint32_t word, const std::vector<uint16_t>& v) {
    ASSERT_EQ(host_->writeRegister(wordAddr(word), static_cast<uint32_t>(16 * v.size()), bytes(v)), ACK)
        << host_->lastError();
  }
  uint8_t setClock(const Stamp& s) {
    return host_->writeRegister(wordAddr(kClock), 96, bytes({s[0], s[1], s[2], s[3], s[4], s[5]}));
  }
  static Stamp utc(const std::vector<uint16_t>& r) {
    return {r[kUtc], r[kUtc + 1], r[kUtc + 2], r[kUtc + 3], r[kUtc + 4], r[kUtc + 5]};
  }
  // Waits for a pass whose registers hold both records; says what was seen.
  ::testing::AssertionResult reaches(const Stamp& wantLocal, const Stamp& wantUtc) {
    Stamp l{}, u{};
    bool ok = PanelProcess::waitFor([&] {
      std::vector<uint16_t> r = panel_->registers();
      if (r.size() <= kUtc + 6) return false;
      l = local(r);
      u = utc(r);
      return l == wantLocal && u == wantUtc;
    });
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "local " << show(l) << " (want " << show(wantLocal) << "), utc "
                                         << show(u) << " (want " << show(wantUtc) << ")";
  }
  // The seconds of every system-time set so far.
  std::vector<long long> systemTimeSets() const {
    std::vector<long long> v;
    for (const std::string& line : root_.hostLog()) {
      size_t at = line.find("settimeofday ");
      if (at != std::string::npos) v.push_back(std::stoll(line.substr(at + 13)));
    }
    return v;
  }
  // Waits for the last system-time set to name `want`; says what was seen.
  ::testing::AssertionResult systemTimeBecomes(long long want) {
    long long last = -1;
    if (PanelProcess::waitFor([&] {
          const std::vector<long long> sets = systemTimeSets();
          last = sets.empty() ? -1 : sets.back();
          return last == want;
        }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "last system time set " << last << ", want " << want;
  }
  // The program (32-bit operands, so that it reaches the zone word), the
  // empty application's I/O and network tables, then run mode.
  void runLadder(const std::string& source) {
    const LadderImage img = Ladder(source, false);
    const tables::App app;
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(
        *host_, {{0, tables::LadderBody(img.tokens, img.features())}, {5, app.io}, {6, app.net}}));
  }
  // Sets R2900.0 for one scan of the program and waits until its rungs ran
  // (they set R2920.1).
  void fire() {
    write(2920, 0);
    write(2900, 1);
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      std::vector<uint16_t> r = panel_->registers();
      return !r.empty() && (r[2920] & 2);
    })) << panel_->output();
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// A program that applies an operator's settings writes the time zone and
// sets the local clock in one scan: the time it set is the local time in the
// new zone, and UTC (and the system time) follow from it. The clock must not
// be derived again from the UTC it had before the set.
TEST_F(ClockJumpE2E, ZoneWrittenWithAClockSetKeepsTheTimeSet) {
  write(kZone, 0);
  write(kDst, 0);
  ASSERT_EQ(setClock({0, 0, 8, 10, 5, 2030}), ACK);
  ASSERT_TRUE(reaches({0, 0, 8, 10, 5, 2030}, {0, 0, 8, 10, 5, 2030}));
  ASSERT_NO_FATAL_FAILURE(runLadder(
      "LD R2900.0; NOT; JMP idle\n"
      "MOV A0x10030110 R2910\n"
      "LD R2900.0; CLKSET R3000; SETC R2920.0\n"
      "LD R2900.0; SETC R2920.1\n"
      "LD R2900.0; RSTC R2900.0\n"
      "idle: END"));
  struct Case {
    const char* what;
    int16_t zone;
    Stamp set, wantUtc;
  };
  const Case cases[] = {
      {"+2:00, forward by hours", 120, {0, 0, 12, 10, 5, 2030}, {0, 0, 10, 10, 5, 2030}},
      {"-5:30, back months to New Year", -330, {30, 15, 1, 1, 1, 2030}, {30, 45, 6, 1, 1, 2030}},
      {"+9:45, forward by years", 585, {0, 0, 7, 1, 3, 2036}, {0, 15, 21, 29, 2, 2036}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(write(2910, static_cast<uint16_t>(c.zone)));
    ASSERT_NO_FATAL_FAILURE(writeWords(3000, {c.set[0], c.set[1], c.set[2], c.set[3], c.set[4], c.set[5], 0}));
    ASSERT_NO_FATAL_FAILURE(fire());
    std::vector<uint16_t> r = panel_->registers();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[2920] & 1, 1) << "the set was refused";
    EXPECT_EQ(static_cast<int16_t>(r[kZone]), c.zone);
    EXPECT_TRUE(reaches(c.set, c.wantUtc));
    // The system time is the UTC of the set.
    EXPECT_TRUE(systemTimeBecomes(secondsOf(c.wantUtc)));
  }
}

// A program sets the clock and then meets a bad token in the same scan: the
// controller drops to idle, and the register save of that mode change writes
// the clock device from the clock registers, which still hold the time
// before the set. The set must stay, in the clock and in the device it is
// read from at the next start.
TEST_F(ClockJumpE2E, RegisterSaveRightAfterAClockSetKeepsTheSet) {
  write(kZone, 0);
  write(kDst, 0);
  ASSERT_EQ(setClock({0, 0, 8, 10, 5, 2030}), ACK);
  ASSERT_TRUE(reaches({0, 0, 8, 10, 5, 2030}, {0, 0, 8, 10, 5, 2030}));
  ASSERT_NO_FATAL_FAILURE(runLadder(
      "LD R2900.0; CLKSET R3000; SETC R2920.0\n"
      "LD R2900.0; SETC R2920.1\n"
      "LD R2900.0; NOT; JMP ok\n"
      "OP 10\n"
      "ok: END"));
  const Stamp set = {0, 30, 23, 31, 12, 2031};
  ASSERT_NO_FATAL_FAILURE(writeWords(3000, {set[0], set[1], set[2], set[3], set[4], set[5], 0}));
  ASSERT_NO_FATAL_FAILURE(fire());
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    std::vector<uint16_t> r = panel_->registers();
    return !r.empty() && r[kMode] == 0;
  })) << "the bad token did not stop the controller";
  EXPECT_TRUE(reaches(set, set));
  // The clock device holds the set, not the time before it.
  bool written = false;
  std::string last;
  for (const std::string& line : root_.hostLog())
    if (line.find("rtc set ") != std::string::npos) last = line;
  written = last.find("rtc set 2031-12-31 23:30:00") != std::string::npos;
  EXPECT_TRUE(written) << "last clock-device write: " << last;
}

// A program sets the clock while the tool's download is in progress: the
// system time (which the IEC runtime's clock and the file dates follow) is
// left alone while the command runs, and must take the set once it ends,
// not wait for another set of the clock.
TEST_F(ClockJumpE2E, ClockSetDuringADownloadReachesTheSystemTimeAfterIt) {
  write(kZone, 0);
  write(kDst, 0);
  ASSERT_EQ(setClock({0, 0, 8, 10, 5, 2030}), ACK);
  ASSERT_TRUE(reaches({0, 0, 8, 10, 5, 2030}, {0, 0, 8, 10, 5, 2030}));
  ASSERT_TRUE(systemTimeBecomes(secondsOf({0, 0, 8, 10, 5, 2030})));
  // The clock is set 5,000 scans after R2900.0 goes on: by then the
  // download below has begun.
  ASSERT_NO_FATAL_FAILURE(runLadder(
      "LD R2900.0; NOT; JMP idle\n"
      "LDW R2931; LDI #1; ADD; STW R2931\n"
      "LD R2900.0; LDW R2931; LDI #5000; EQ; CLKSET R3000; SETC R2920.0\n"
      "idle: END"));
  const Stamp set = {15, 40, 19, 2, 11, 2029};  // back half a year
  ASSERT_NO_FATAL_FAILURE(writeWords(3000, {set[0], set[1], set[2], set[3], set[4], set[5], 0}));
  write(2931, 0);
  write(2920, 0);
  write(2900, 1);
  // A data-log table goes down in two packets; the program sets the clock
  // between them.
  pclient::Answer a = host_->request(4, {22});
  ASSERT_TRUE(a.is(ACK)) << host_->lastError();
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    std::vector<uint16_t> r = panel_->registers();
    return !r.empty() && (r[2920] & 1);
  })) << "the program did not set the clock";
  EXPECT_TRUE(reaches(set, set));
  const std::vector<uint8_t> body(84, 0);
  ASSERT_TRUE(host_->sendData(body.data(), body.size()));
  ASSERT_TRUE(host_->readAnswer().is(ACK)) << host_->lastError();
  ASSERT_TRUE(host_->sendData(nullptr, 0));
  ASSERT_TRUE(host_->readAnswer().is(ACK)) << host_->lastError();
  EXPECT_TRUE(systemTimeBecomes(secondsOf(set)));
}

// A CANopen TIME consumer keeps its clock with the producer's: the date set
// on the consumer alone (the system menu's date field sets it and keeps the
// time of day) is put back by the producer's next TIME message, as a time
// of day set alone is, not only when the producer's day changes.
TEST(ClockTimeConsumerE2E, DateSetAloneIsPutBackByTheNextTimeMessage) {
  DevRoot root;
  root.mkdirs("/sim");
  canbus::Member bus(root.host("/sim/can0"), "clock");
  PanelProcess::Options o;
  o.manualClock = true;
  PanelProcess panel(root, o);
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  {
    PanelClockDriver drive(panel);
    ASSERT_FALSE(panel.registers().empty()) << panel.output();
    ASSERT_EQ(ConnectPort(root.host("/sim/ttySP0"), &link, &host), "");
    std::vector<uint8_t> canopen(116, 0);
    canopen[1] = 5;        // node 5
    canopen[2] = 1;        // TIME enabled
    canopen[0x13] = 0x80;  // no slave list
    canopen[0x1B] = 0x80;  // EMCY off
    canopen[0x21] = 1;     // one SDO channel
    const uint32_t timeCob = 0x40000100u;  // TIME consumer on 0x100
    std::memcpy(&canopen[0x68], &timeCob, 4);
    tables::App app;
    ASSERT_EQ(host->setMode(0), ACK);
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(
        *host, {{0, tables::LadderBody({tables::END}, 0)}, {5, app.io}, {6, app.net}}));
    ASSERT_EQ(host->download(23, canopen), ACK) << host->lastError();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return bus.heard(0x705); })) << panel.output();
  }
  // The node number is the controller's network ID from now on.
  std::vector<uint16_t> regs = panel.registers();
  ASSERT_FALSE(regs.empty());
  host->setTarget(static_cast<uint8_t>(regs[127 + 29]));
  ASSERT_EQ(host->writeRegister(wordAddr(kZone), 16, bytes({0})), ACK) << host->lastError();
  auto timeFrame = [](uint32_t ms, uint16_t day) {
    return std::vector<uint8_t>{static_cast<uint8_t>(ms),       static_cast<uint8_t>(ms >> 8),
                                static_cast<uint8_t>(ms >> 16), static_cast<uint8_t>(ms >> 24),
                                static_cast<uint8_t>(day),      static_cast<uint8_t>(day >> 8)};
  };
  // A TIME message, then an SDO request whose answer shows it was taken.
  auto time = [&](uint32_t secondOfDay, uint16_t day) {
    const int answers = bus.count(0x585);
    bus.send(0x100, timeFrame(secondOfDay * 1000u, day));
    bus.send(0x605, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
    EXPECT_TRUE(PanelProcess::waitFor([&] { return bus.count(0x585) > answers; })) << panel.output();
  };
  auto clock = [&] {
    std::vector<uint16_t> r = panel.registers();
    return r.size() > kClock + 6 ? local(r) : Stamp{};
  };
  // 15 June 2024 (day 14777 counted from 1 January 1984 as day 1), 10:20:30.
  const Stamp june{30, 20, 10, 15, 6, 2024};
  time(10 * 3600 + 20 * 60 + 30, 14777);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return clock() == june; })) << show(clock());
  // The date set alone: 20 August 2025, the time of day kept.
  ASSERT_EQ(host->writeRegister(wordAddr(kClock + 3), 48, bytes({20, 8, 2025})), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return clock() == Stamp{30, 20, 10, 20, 8, 2025}; })) << show(clock());
  // A second on, producer and consumer alike.
  panel.advanceClock(1000000000ull);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return clock() == Stamp{31, 20, 10, 20, 8, 2025}; })) << show(clock());
  time(10 * 3600 + 20 * 60 + 31, 14777);
  const Stamp back{31, 20, 10, 15, 6, 2024};
  EXPECT_TRUE(PanelProcess::waitFor([&] { return clock() == back; })) << show(clock());
  // A time of day set alone is put back as well.
  ASSERT_EQ(host->writeRegister(wordAddr(kClock), 48, bytes({0, 0, 18})), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return clock() == Stamp{0, 0, 18, 15, 6, 2024}; })) << show(clock());
  time(10 * 3600 + 20 * 60 + 31, 14777);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return clock() == back; })) << show(clock());
}

}  // namespace
