// The calendar of the real `panel` process at the edges of its years: dates
// set over the programming port and the software clock run over the end of
// February on the manual clock. Local time (system registers 44-50) and UTC
// (words 54291-54296) keep one Gregorian calendar: a day that does not exist
// is refused, and the clock never runs into one.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint32_t kClock = 127 + 44;  // register word of system register 44
constexpr uint32_t kUtc = 54291;
constexpr uint64_t kSecond = 1000000000ull;

// second, minute, hour, day, month, year, weekday (1 = Sunday)
using Stamp = std::array<uint16_t, 7>;

std::string show(const Stamp& s) {
  std::ostringstream o;
  o << s[5] << "-" << s[4] << "-" << s[3] << " " << s[2] << ":" << s[1] << ":" << s[0] << " wd" << s[6];
  return o.str();
}

class CalendarEdgesE2E : public ::testing::Test {
 protected:
  // Stands still once started: time moves by advanceClock only.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartOnHaltedClockWithTool(root_, &panel_, &link_, &host_)); }
  // The six date and time words in one 96-bit write, as the tool sets the clock.
  void set(const Stamp& s) {
    std::vector<uint8_t> b;
    for (int i = 0; i < 6; ++i) b.insert(b.end(), {static_cast<uint8_t>(s[i]), static_cast<uint8_t>(s[i] >> 8)});
    ASSERT_EQ(host_->writeRegister(1024 + 16 * kClock, 96, b), ACK);
  }
  // Waits for a pass whose local record (weekday included) and UTC record
  // (zone 0: the same date and time) both hold want.
  ::testing::AssertionResult reaches(const Stamp& want) {
    Stamp l{}, u{};
    bool ok = PanelProcess::waitFor([&] {
      std::vector<uint16_t> r = panel_->registers();
      if (r.empty()) return false;
      for (int i = 0; i < 7; ++i) l[i] = r[kClock + i];
      for (int i = 0; i < 6; ++i) u[i] = r[kUtc + i];
      u[6] = want[6];
      return l == want && u == want;
    });
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "local " << show(l) << ", utc " << show(u) << " (want " << show(want)
                                         << ")";
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// Years divisible by 100 are leap years only when divisible by 400: 1900 has
// no 29 February (a set is refused and the clock runs from 28 February to
// 1 March), 2000 has one.
TEST_F(CalendarEdgesE2E, CenturyYearsKeepTheGregorianLeapRule) {
  struct Case {
    const char* what;
    Stamp lastOfFebruary;  // 23:59:59 on the last day, with its weekday
    Stamp next;            // one second later
    Stamp refused;         // a set the clock must not take
  };
  const Case cases[] = {
      {"1900", {59, 59, 23, 28, 2, 1900, 4}, {0, 0, 0, 1, 3, 1900, 5}, {0, 0, 12, 29, 2, 1900, 0}},
      {"2000", {59, 59, 23, 29, 2, 2000, 3}, {0, 0, 0, 1, 3, 2000, 4}, {0, 0, 12, 30, 2, 2000, 0}},
      {"2096", {59, 59, 23, 29, 2, 2096, 4}, {0, 0, 0, 1, 3, 2096, 5}, {0, 0, 12, 30, 2, 2096, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(set(c.lastOfFebruary));
    ASSERT_TRUE(reaches(c.lastOfFebruary));
    // A register write reports no failure to the host: the records tell.
    ASSERT_NO_FATAL_FAILURE(set(c.refused));
    EXPECT_TRUE(reaches(c.lastOfFebruary)) << "the day that does not exist was taken";
    panel_->advanceClock(kSecond);
    EXPECT_TRUE(reaches(c.next));
  }
  for (const std::string& line : root_.hostLog())
    EXPECT_EQ(line.find("rtc set 1900-02-29"), std::string::npos) << "written to the clock device: " << line;
}

}  // namespace
