// The clock of the real `panel` process set from outside: date and time over
// the programming port, the time-zone word and the daylight-saving flag, with
// the manual clock held still so every record read back is exact. Local time
// (system registers 44-49) and UTC (words 54291-54296) must stay one zone
// apart through every set, shift and carry, and a refused set leaves both as
// they were.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/can_bus_member.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/master_script.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint32_t kClock = 127 + 44;  // register word of system register 44
constexpr uint32_t kZone = 54289, kDst = 54290, kUtc = 54291;
constexpr uint64_t kSecond = 1000000000ull;

// Bit address of a register word: the plain file, or window 3 from word 54272.
uint32_t wordAddr(uint32_t word) {
  return word >= 54272 ? 0x10030000u + 16 * (word - 54272) : 1024 + 16 * word;
}

// second, minute, hour, day, month, year
using Stamp = std::array<uint16_t, 6>;

std::string show(const Stamp& s) {
  std::ostringstream o;
  o << s[5] << "-" << s[4] << "-" << s[3] << " " << s[2] << ":" << s[1] << ":" << s[0];
  return o.str();
}

std::vector<uint8_t> bytes(const std::vector<uint16_t>& words) {
  std::vector<uint8_t> b;
  for (uint16_t w : words) b.insert(b.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
  return b;
}

class ClockSetsE2E : public ::testing::Test {
 protected:
  // Started on the manual clock, which then stands still: the software clock
  // moves only when the test advances it.
  void start() { ASSERT_NO_FATAL_FAILURE(StartOnHaltedClockWithTool(root_, &panel_, &link_, &host_)); }
  uint8_t setClock(const Stamp& s) {
    return host_->writeRegister(wordAddr(kClock), 96, bytes({s[0], s[1], s[2], s[3], s[4], s[5]}));
  }
  void write(uint32_t word, uint16_t v) { ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, bytes({v})), ACK); }
  static Stamp local(const std::vector<uint16_t>& r) {
    return {r[kClock], r[kClock + 1], r[kClock + 2], r[kClock + 3], r[kClock + 4], r[kClock + 5]};
  }
  static Stamp utc(const std::vector<uint16_t>& r) {
    return {r[kUtc], r[kUtc + 1], r[kUtc + 2], r[kUtc + 3], r[kUtc + 4], r[kUtc + 5]};
  }
  // Waits for a pass whose registers hold both records; says what was seen.
  ::testing::AssertionResult reaches(const Stamp& wantLocal, const Stamp& wantUtc) {
    Stamp l{}, u{};
    bool ok = PanelProcess::waitFor([&] {
      std::vector<uint16_t> r = panel_->registers();
      if (r.empty()) return false;
      l = local(r);
      u = utc(r);
      return l == wantLocal && u == wantUtc;
    });
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "local " << show(l) << " (want " << show(wantLocal) << "), utc "
                                         << show(u) << " (want " << show(wantUtc) << ")";
  }

  // An END program and an I/O configuration carrying the Ethernet module's
  // block of these records (192.168.1.10), then run mode.
  void downloadNetwork(const netconfig::Records& recs) {
    tables::App app;
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_EQ(host_->commLock(1), ACK);
    ASSERT_EQ(host_->download(0, app.ladder), ACK) << host_->lastError();
    ASSERT_EQ(host_->download(5, netconfig::IoTable(netconfig::Block(recs, 0xC0A8010Au))), ACK)
        << host_->lastError();
    ASSERT_EQ(host_->download(6, app.net), ACK) << host_->lastError();
    ASSERT_EQ(host_->commLock(0), ACK);
    ASSERT_EQ(host_->setMode(2), ACK);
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
  void restart() {
    host_.reset();
    link_.reset();
    panel_->stop();
    ASSERT_NO_FATAL_FAILURE(start());
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

TEST_F(ClockSetsE2E, InvalidDatesAreRefusedAndLeaveBothRecords) {
  ASSERT_NO_FATAL_FAILURE(start());
  write(kZone, static_cast<uint16_t>(-90));
  const Stamp base{10, 20, 8, 15, 6, 2024};
  ASSERT_EQ(setClock(base), ACK);
  ASSERT_TRUE(reaches(base, {10, 50, 9, 15, 6, 2024}));

  struct Case {
    const char* what;
    Stamp s;
    bool taken;
  };
  const Case cases[] = {
      {"31 April", {0, 0, 12, 31, 4, 2024}, false},
      {"29 February 2023", {0, 0, 12, 29, 2, 2023}, false},
      {"year 2100", {0, 0, 12, 1, 1, 2100}, false},
      {"hour 24", {0, 0, 24, 1, 1, 2024}, false},
      {"second 60", {60, 0, 12, 1, 1, 2024}, false},
      {"minute 60", {0, 60, 12, 1, 1, 2024}, false},
      {"month 13", {0, 0, 12, 1, 13, 2024}, false},
      {"day 0", {0, 0, 12, 0, 1, 2024}, false},
      {"29 February 2024", {0, 0, 12, 29, 2, 2024}, true},
      {"31 December 2099", {59, 59, 23, 31, 12, 2099}, true},
  };
  Stamp now = base;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A register write reports no failure to the host: the records tell.
    EXPECT_EQ(setClock(c.s), ACK);
    if (c.taken) now = c.s;
    // UTC is local + 1:30; found through the next pass after the answer.
    Stamp u = now;
    int m = u[1] + 30, h = u[2] + 1 + m / 60;
    u[1] = static_cast<uint16_t>(m % 60);
    u[2] = static_cast<uint16_t>(h % 24);
    if (h >= 24) {
      // Only the last case crosses midnight: into 2100 for UTC.
      u[3] = 1;
      u[4] = 1;
      u[5] = static_cast<uint16_t>(u[5] + 1);
    }
    EXPECT_TRUE(reaches(now, u));
  }
  // The time of day alone: hour 24 refused, 22:00:05 taken with the date kept.
  EXPECT_EQ(host_->writeRegister(wordAddr(kClock), 48, bytes({0, 0, 24})), ACK);
  EXPECT_TRUE(reaches({59, 59, 23, 31, 12, 2099}, {59, 29, 1, 1, 1, 2100}));
  EXPECT_EQ(host_->writeRegister(wordAddr(kClock), 48, bytes({5, 0, 22})), ACK);
  EXPECT_TRUE(reaches({5, 0, 22, 31, 12, 2099}, {5, 30, 23, 31, 12, 2099}));
}

TEST_F(ClockSetsE2E, ZoneAndDaylightSavingKeepLocalAndUtcOneZoneApart) {
  ASSERT_NO_FATAL_FAILURE(start());
  // +14:00: UTC follows a local set the same day.
  write(kZone, 840);
  ASSERT_EQ(setClock({30, 59, 23, 31, 12, 2024}), ACK);
  ASSERT_TRUE(reaches({30, 59, 23, 31, 12, 2024}, {30, 59, 9, 31, 12, 2024}));
  // -12:00 and +5:45: the local time follows UTC, across the day back.
  write(kZone, static_cast<uint16_t>(-720));
  ASSERT_TRUE(reaches({30, 59, 21, 30, 12, 2024}, {30, 59, 9, 31, 12, 2024}));
  write(kZone, 345);
  ASSERT_TRUE(reaches({30, 44, 15, 31, 12, 2024}, {30, 59, 9, 31, 12, 2024}));
  // Daylight saving set and cleared twice: one hour forward, then back, UTC still.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    write(kDst, 1);
    ASSERT_TRUE(reaches({30, 44, 16, 31, 12, 2024}, {30, 59, 9, 31, 12, 2024}));
    write(kDst, 0);
    ASSERT_TRUE(reaches({30, 44, 15, 31, 12, 2024}, {30, 59, 9, 31, 12, 2024}));
  }
  // With daylight saving in force and +0:30, a local set puts UTC 1:30 behind,
  // over the end of February of a leap year.
  write(kZone, 30);
  write(kDst, 1);
  ASSERT_EQ(setClock({50, 59, 0, 1, 3, 2024}), ACK);
  ASSERT_TRUE(reaches({50, 59, 0, 1, 3, 2024}, {50, 29, 23, 29, 2, 2024}));
  // Both records carry together: local over the hour, UTC over the half hour.
  panel_->advanceClock(15 * kSecond);
  EXPECT_TRUE(reaches({5, 0, 1, 1, 3, 2024}, {5, 30, 23, 29, 2, 2024}));
  // Local over the year's end while UTC stays in the old year.
  ASSERT_EQ(setClock({55, 59, 23, 31, 12, 2025}), ACK);
  ASSERT_TRUE(reaches({55, 59, 23, 31, 12, 2025}, {55, 29, 22, 31, 12, 2025}));
  panel_->advanceClock(10 * kSecond);
  EXPECT_TRUE(reaches({5, 0, 0, 1, 1, 2026}, {5, 30, 22, 31, 12, 2025}));
}

// A daylight-saving shift that would carry the clock past the last year it
// holds cannot be written to the clock: the clock keeps the time it has, and
// no pass ever shows the refused year; clearing the flag then moves nothing.
TEST_F(ClockSetsE2E, ShiftPastTheLastYearLeavesTheClockWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Stamp last{0, 30, 23, 31, 12, 2099};
  ASSERT_EQ(setClock(last), ACK);
  ASSERT_TRUE(reaches(last, last));
  write(kDst, 1);
  // The flag is taken in a pass; several passes later the clock still holds
  // the set time (the manual clock stands still).
  for (int k = 0; k < 20; ++k) {
    std::vector<uint16_t> r = panel_->registers();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(show(local(r)), show(last));
    EXPECT_EQ(show(utc(r)), show(last));
  }
  // Clearing the flag again takes no hour away that was never added.
  write(kDst, 0);
  for (int k = 0; k < 20; ++k) {
    std::vector<uint16_t> r = panel_->registers();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(show(local(r)), show(last));
  }
  // The clock device was written for the set only, never with 2100.
  for (const std::string& line : root_.hostLog()) EXPECT_EQ(line.find("rtc set 2100"), std::string::npos) << line;
}

// A stall of many seconds: the clock ends up as far on as the counter went,
// both records alike, and a restart reads the hardware clock that the last
// set wrote.
TEST_F(ClockSetsE2E, StallCatchesUpAndTheHardwareClockKeepsTheSet) {
  ASSERT_NO_FATAL_FAILURE(start());
  write(kZone, 60);
  ASSERT_EQ(setClock({0, 59, 23, 28, 2, 2023}), ACK);
  ASSERT_TRUE(reaches({0, 59, 23, 28, 2, 2023}, {0, 59, 22, 28, 2, 2023}));
  panel_->advanceClock(125 * kSecond);
  EXPECT_TRUE(reaches({5, 1, 0, 1, 3, 2023}, {5, 1, 23, 28, 2, 2023}));

  bool written = false;
  for (const std::string& line : root_.hostLog())
    if (line.find("rtc set 2023-02-28 23:59:00") != std::string::npos) written = true;
  EXPECT_TRUE(written);
  host_.reset();
  link_.reset();
  panel_->stop();
  ASSERT_NO_FATAL_FAILURE(start());
  // The simulated clock device runs on the host's time since the set: the
  // date it holds after the restart is the one set (a restart within hours).
  std::vector<uint16_t> r = panel_->registers();
  ASSERT_FALSE(r.empty());
  Stamp l = local(r);
  EXPECT_EQ(l[5], 2023);
  EXPECT_TRUE((l[4] == 2 && l[3] == 28) || (l[4] == 3 && l[3] == 1)) << show(l);
}

// The system time, which the IEC runtime's clock and the network services
// read, is UTC. A local set puts the UTC record there, and so must the
// network configuration when it is taken (after its download, at run start
// and at every start-up): never the local time read as if it were UTC.
TEST_F(ClockSetsE2E, SystemTimeIsUtcWhenTheNetworkConfigurationIsTaken) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  ASSERT_NO_FATAL_FAILURE(start());
  write(kZone, 60);
  ASSERT_EQ(setClock({0, 0, 12, 15, 6, 2024}), ACK);
  ASSERT_TRUE(reaches({0, 0, 12, 15, 6, 2024}, {0, 0, 11, 15, 6, 2024}));
  constexpr long long kUtc = 1718449200;  // 2024-06-15 11:00:00 UTC
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !systemTimeSets().empty(); }));
  EXPECT_EQ(systemTimeSets().back(), kUtc);

  // The manual clock stands still: every set names the same second.
  netconfig::Records recs;
  netconfig::Options(recs, 0, 0xC0A80101u);
  ASSERT_NO_FATAL_FAILURE(downloadNetwork(recs));
  const size_t before = systemTimeSets().size();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return systemTimeSets().size() > before; }))
      << "the configuration was not taken";
  ASSERT_TRUE(reaches({0, 0, 12, 15, 6, 2024}, {0, 0, 11, 15, 6, 2024}));
  for (long long s : systemTimeSets()) EXPECT_EQ(s, kUtc);

  // A restart takes the saved configuration again: the system time is the
  // UTC of the hardware clock, which ran on for the seconds of the restart.
  const size_t kept = systemTimeSets().size();
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return systemTimeSets().size() > kept; }))
      << "the configuration was not taken";
  std::vector<uint16_t> r = panel_->registers();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[kZone], 60);
  EXPECT_EQ(local(r)[2], 12) << show(local(r));
  const std::vector<long long> sets = systemTimeSets();
  for (size_t k = kept; k < sets.size(); ++k) {
    EXPECT_GE(sets[k], kUtc);
    EXPECT_LT(sets[k], kUtc + 600) << "the local time set as the system time";
  }
}

// With network time on, the controller's UTC follows the system time every
// second: the local clock stays one zone ahead of it through the download of
// the configuration and a restart, never an hour more each time.
TEST_F(ClockSetsE2E, NetworkTimeKeepsTheLocalClockOneZoneAhead) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  InstallFakeMasterScript(root_);
  root_.mkdirs("/etc");
  ASSERT_NO_FATAL_FAILURE(start());
  write(kZone, 60);
  ASSERT_EQ(setClock({0, 0, 12, 15, 6, 2024}), ACK);
  ASSERT_TRUE(reaches({0, 0, 12, 15, 6, 2024}, {0, 0, 11, 15, 6, 2024}));

  // An NTP record (one server name), then the options of interface 0.
  netconfig::Records recs;
  const std::string server = "ntp.plant";
  recs.b.u32(0x00200000u).u32(0).str(server).fill(96 - server.size(), 0).fill(96 * 9, 0).u32(0).u32(0);
  netconfig::Options(recs, 0, 0xC0A80101u);
  ASSERT_NO_FATAL_FAILURE(downloadNetwork(recs));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return root_.readText("/etc/ntp.conf") == "server ntp.plant\n"; }));
  // Once the configuration set the system time, network time moves the UTC
  // record on the host's clock (the manual clock stands still): a pass after
  // it moved shows the hour set, local and UTC one zone apart.
  auto afterNetworkTime = [&](size_t sets) {
    std::vector<uint16_t> r;
    EXPECT_TRUE(PanelProcess::waitFor([&] { return systemTimeSets().size() > sets; }));
    const std::vector<uint16_t> first = panel_->registers();
    EXPECT_FALSE(first.empty());
    EXPECT_TRUE(PanelProcess::waitFor([&] {
      r = panel_->registers();
      return !r.empty() && !first.empty() && utc(r) != utc(first);
    }));
    if (r.empty()) r.assign(54588, 0);
    return r;
  };
  std::vector<uint16_t> r = afterNetworkTime(1);
  EXPECT_EQ(local(r)[2], 12) << show(local(r));
  EXPECT_EQ(utc(r)[2], 11) << show(utc(r));
  const size_t kept = systemTimeSets().size();
  ASSERT_NO_FATAL_FAILURE(restart());
  r = afterNetworkTime(kept);
  EXPECT_EQ(local(r)[2], 12) << show(local(r));
  EXPECT_EQ(utc(r)[2], 11) << show(utc(r));
}

// A member of the simulated CAN bus.
struct BusMember : canbus::Member {
  explicit BusMember(const std::string& dir) : canbus::Member(dir, "clock") {}
};

// A CANopen TIME message names a day the clock cannot hold (a year past its
// last): the clock refuses it, and the program, which runs after the message
// is taken in the same scan, never sees that year in the clock registers. A
// TIME message of a day it holds sets the clock.
TEST(ClockTimeMessageE2E, RefusedDayNeverReachesTheClockRegisters) {
  DevRoot root;
  root.mkdirs("/sim");
  BusMember bus(root.host("/sim/can0"));
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ("", ConnectPort(root.host("/sim/ttySP0"), &link, &host));

  // R2000.0 latches when the year register passes 2099.
  LadderImage img = Ladder("LD R2001.1; NOT; LDW SR49; LDI #2099; GT; OUT R2001.0\nLD R2001.0; SETC R2000.0\nEND");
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
  ASSERT_NO_FATAL_FAILURE(
      DownloadTablesAndRun(*host, {{0, tables::LadderBody(img.tokens, img.features())}, {5, app.io}, {6, app.net}}));
  ASSERT_EQ(host->download(23, canopen), ACK) << host->lastError();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return bus.heard(0x705); })) << panel.output();

  auto timeFrame = [](uint32_t ms, uint16_t day) {
    return std::vector<uint8_t>{static_cast<uint8_t>(ms),       static_cast<uint8_t>(ms >> 8),
                                static_cast<uint8_t>(ms >> 16), static_cast<uint8_t>(ms >> 24),
                                static_cast<uint8_t>(day),      static_cast<uint8_t>(day >> 8)};
  };
  // Day 60000 lies in 2148; an SDO answer after it shows the message was taken.
  bus.send(0x100, timeFrame(12 * 3600000u, 60000));
  bus.send(0x605, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
  ASSERT_TRUE(PanelProcess::waitFor([&] { return bus.heard(0x585); })) << panel.output();
  std::vector<uint16_t> r = panel.registers();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[2000] & 1, 0) << "the program saw year 2148";
  EXPECT_LE(r[kClock + 5], 2099);

  // 15 June 2024 (day 14777 counted from 1 January 1984 as day 1), 10:20:30.
  bus.send(0x100, timeFrame((10 * 3600 + 20 * 60 + 30) * 1000u, 14777));
  Stamp seen{};
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    std::vector<uint16_t> x = panel.registers();
    if (x.empty()) return false;
    for (int k = 0; k < 6; ++k) seen[k] = x[kClock + k];
    return seen[5] == 2024 && seen[4] == 6 && seen[3] == 15 && seen[2] == 10 && seen[1] == 20;
  })) << show(seen);
  EXPECT_EQ(panel.registers()[2000] & 1, 0);
}

}  // namespace
