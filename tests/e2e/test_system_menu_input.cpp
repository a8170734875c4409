// The built-in system menu's pages on the real `panel` process, driven with
// taps on the menu's own keypad (the tap tool into the touch FIFO): values
// entered in place, refused and cancelled, read back from the system
// registers, the simulated clock device and the frame buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/regs/plc_reg.h"
#include "devices/vdr.h"
#include "hmi/objects/kpad.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"

namespace {

constexpr uint16_t kPage = 0xFFDF, kTitleBar = 0x003F;

// The menu window at 800 x 480: its list starts at (130, 61); the keypad's
// keys lie at fixed offsets from there, rows of 25 pixels from y 72.
constexpr int kListX = 130, kListY = 61, kRowY = 72, kRowH = 25;
struct Key {
  int x, y, w, h;
};
constexpr Key kUp{402, 4, 53, 48}, kDown{402, 58, 53, 48}, kRight{461, 31, 53, 48},
    kEsc{343, 112, 53, 48}, kEnter{402, 112, 112, 48};
Key Digit(int d) { return d == 0 ? Key{402, 328, 53, 48} : Key{343 + 59 * ((d - 1) % 3), 166 + 54 * ((d - 1) / 3), 53, 48}; }

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class SystemMenuInputE2E : public ::testing::Test {
 protected:
  // Starts the controller on a blank user page of a screen `width` pixels
  // wide (touch calibrated one to one), its simulated clock device set to
  // the given time.
  void start(int year, int month, int day, int hour, int minute, int width = 800) {
    std::vector<uint8_t> cal;
    for (uint32_t v : {static_cast<uint32_t>(width), 480u, 0u, 0u, static_cast<uint32_t>(width), 480u})
      for (int b = 0; b < 4; ++b) cal.push_back(static_cast<uint8_t>(v >> (8 * b)));
    root_.writeFile("/mnt/cfg/cal.dta", cal);
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    std::string rtc = std::to_string(static_cast<long long>(timegm(&t))) + " " +
                      std::to_string(static_cast<long long>(std::time(nullptr))) + "\n";
    root_.writeFile("/sim/rtc", std::vector<uint8_t>(rtc.begin(), rtc.end()));
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer_.c_str(), F_OK) == 0; }));
    screens::Program program;
    program.pages = {screens::Page{}};
    std::string file = root_.path() + "/table7.bin", out;
    writeFile(file, screens::Build(program));
    ASSERT_EQ(E2E_Download(peer_, "7", file, &out), 0) << out;
    ASSERT_TRUE(PanelProcess::waitFor([width] { return FB_ShownAt(width - 10, 470) == FB_Rgb(kPage); }));
  }
  // Asks for menu page n through system register 3, as a programming tool does.
  void openPage(int n) {
    std::string out;
    char value[8];
    std::snprintf(value, sizeof value, "%02X%02X", n & 0xFF, n >> 8);
    ASSERT_EQ(RunCommand({E2E_Tool("pclient"), "--timeout", std::to_string(kHungMs), peer_, "write",
                          std::to_string((3 + 191) * 16), "16", value},
                         &out),
              0)
        << out;
    ASSERT_TRUE(PanelProcess::waitFor([&] { return panel_->sysReg(3) == n; }));
    if (n != 0) {
      ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(200, 30) == FB_Rgb(kTitleBar); }));
    }
  }
  void tapAt(int x, int y) {
    std::string out;
    ASSERT_TRUE(E2E_Tap(root_, x, y, &out)) << out;
  }
  void press(const Key& k, int times = 1, int listX = kListX) {
    for (int i = 0; i < times; ++i) ASSERT_NO_FATAL_FAILURE(tapAt(listX + k.x + k.w / 2, kListY + k.y + k.h / 2));
  }
  void row(int r) { ASSERT_NO_FATAL_FAILURE(tapAt(200, kRowY + kRowH * r + kRowH / 2)); }
  std::string rowText(int r) { return E2E_Read(root_, 131, kRowY + kRowH * r, 322, kRowH); }
  std::string hostLog() { return readText(root_.host("/sim/host.log")); }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::string peer_;
};

// The time-zone field shows a sign and the magnitudes of hours and minutes;
// what Enter stores is that value, whichever part was stepped: minutes added
// to -03:00 give -03:59 (not -02:01), hours added to -00:59 give -01:59.
TEST_F(SystemMenuInputE2E, TimeZoneStoresTheOffsetItShows) {
  ASSERT_NO_FATAL_FAILURE(start(2026, 4, 15, 10, 0));
  ASSERT_NO_FATAL_FAILURE(openPage(10));
  const int kZoneRow = 9;
  struct Step {
    const char* what;
    std::vector<Key> keys;
    int16_t minutes;
    const char* shown;
  } steps[] = {
      {"sign to -, hours up 3", {kUp, kRight, kUp, kUp, kUp}, -180, "-03:00"},
      {"minutes down 1", {kRight, kRight, kDown}, -239, "-03:59"},
      {"hours down 3", {kRight, kDown, kDown, kDown}, -59, "-00:59"},
      {"hours up 1", {kRight, kUp}, -119, "-01:59"},
      {"sign to +", {kUp}, 119, "+01:59"},
  };
  int16_t before = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    ASSERT_NO_FATAL_FAILURE(row(kZoneRow));
    ASSERT_NO_FATAL_FAILURE(press(kEnter));
    for (const Key& k : st.keys) ASSERT_NO_FATAL_FAILURE(press(k));
    ASSERT_NO_FATAL_FAILURE(press(kEnter));
    auto zone = [&] {
      std::vector<uint16_t> regs = panel_->registers();
      return regs.size() > REGW_TIMEZONE ? static_cast<int16_t>(regs[REGW_TIMEZONE]) : before;
    };
    ASSERT_TRUE(PanelProcess::waitFor([&] { return zone() != before; })) << "nothing stored";
    before = zone();
    EXPECT_EQ(before, st.minutes);
    std::string text;
    auto shows = [&] {
      text = rowText(kZoneRow);
      text.erase(std::remove_if(text.begin(), text.end(), ::isspace), text.end());
      return E2E_Holds(text, st.shown, 0);
    };
    EXPECT_TRUE(PanelProcess::waitFor(shows)) << text;
  }
}

// The clock page sets the simulated device's clock (the clock device under
// the root) and nothing else; a day the month lacks is not stored.
TEST_F(SystemMenuInputE2E, ClockPageRefusesADayTheMonthLacks) {
  ASSERT_NO_FATAL_FAILURE(start(2026, 4, 29, 10, 0));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel_->sysReg(47) == 29; })) << panel_->sysReg(47);
  ASSERT_NO_FATAL_FAILURE(openPage(10));
  auto sets = [&] {
    std::vector<std::string> lines;
    std::istringstream in(hostLog());
    for (std::string l; std::getline(in, l);)
      if (l.rfind("rtc set", 0) == 0) lines.push_back(l);
    return lines;
  };
  const size_t before = sets().size();
  const int kDateRow = 2;
  // 31 April, then 30 April: the first Enter stores nothing.
  for (int ups : {2, 1}) {
    ASSERT_NO_FATAL_FAILURE(row(kDateRow));
    ASSERT_NO_FATAL_FAILURE(press(kEnter));
    ASSERT_NO_FATAL_FAILURE(press(kUp, ups));
    ASSERT_NO_FATAL_FAILURE(press(kEnter));
  }
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel_->sysReg(47) == 30; })) << panel_->sysReg(47);
  EXPECT_EQ(panel_->sysReg(48), 4);
  EXPECT_EQ(panel_->sysReg(49), 2026);
  std::vector<std::string> after = sets();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().rfind("rtc set 2026-04-30 ", 0), 0u) << after.back();
  // This machine's clock is where it was.
  std::time_t now = std::time(nullptr);
  std::tm host{};
  gmtime_r(&now, &host);
  EXPECT_FALSE(host.tm_year == 2026 - 1900 && host.tm_mon == 3 && host.tm_mday == 30);
}

// A typed value lands in its system register on Enter only, within the
// register's range; Esc leaves the register as it was; what was stored
// survives a power-fail restart. Entries on one touch FIFO are taken in
// order, so a later entry's arrival shows the earlier ones were handled.
TEST_F(SystemMenuInputE2E, TypedValuesLandOnEnterOnlyAndSurviveARestart) {
  ASSERT_NO_FATAL_FAILURE(start(2026, 4, 15, 10, 0));
  ASSERT_NO_FATAL_FAILURE(openPage(12));
  const int kTimeoutRow = 1, kUpdateRow = 3;  // system registers 186 (5-1200) and 167 (2-50)
  auto enter = [&](int r, std::vector<int> digits, const Key& last) {
    ASSERT_NO_FATAL_FAILURE(row(r));
    ASSERT_NO_FATAL_FAILURE(press(kEnter));
    for (int d : digits) ASSERT_NO_FATAL_FAILURE(press(Digit(d)));
    ASSERT_NO_FATAL_FAILURE(press(last));
  };
  ASSERT_NO_FATAL_FAILURE(enter(kTimeoutRow, {3, 0}, kEnter));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel_->sysReg(186) == 30; })) << panel_->sysReg(186);
  ASSERT_NO_FATAL_FAILURE(enter(kTimeoutRow, {9, 9, 9, 9}, kEnter));  // above 1200
  ASSERT_NO_FATAL_FAILURE(enter(kTimeoutRow, {3}, kEnter));           // below 5
  ASSERT_NO_FATAL_FAILURE(enter(kTimeoutRow, {4, 5}, kEsc));          // cancelled
  ASSERT_NO_FATAL_FAILURE(enter(kUpdateRow, {7}, kEnter));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel_->sysReg(167) == 7; })) << panel_->sysReg(167);
  EXPECT_EQ(panel_->sysReg(186), 30);

  ASSERT_EQ(kill(panel_->pid(), 44), 0);  // power fail: the register image is saved
  ASSERT_EQ(panel_->waitExit(kHungSeconds), 0) << panel_->output();
  panel_ = std::make_unique<PanelProcess>(root_);
  ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  EXPECT_EQ(panel_->sysReg(186), 30);
  EXPECT_EQ(panel_->sysReg(167), 7);
}

// On a 640 x 480 screen the menu's numbers go to the numeric keypad pop-up:
// its Enter stores the value and its Esc stores nothing, and either way the
// menu comes back on the page it was opened from.
TEST_F(SystemMenuInputE2E, At640TheKeypadStoresOnEnterAndReturnsToThePage) {
  const std::string conf = "xres = 640\nyres = 480\n";
  root_.writeFile("/sim/fb.conf", std::vector<uint8_t>(conf.begin(), conf.end()));
  ASSERT_NO_FATAL_FAILURE(start(2026, 4, 15, 10, 0, 640));
  ASSERT_NO_FATAL_FAILURE(openPage(12));
  const int width = VDR_ScreenWidth(), height = VDR_ScreenHeight();
  VDR_SetScreenSize(640, 480);
  const GdiRect pad = KPAD_Rect();
  VDR_SetScreenSize(width, height);
  const int listX = 320 - 275 + 5;
  auto padKey = [&](uint8_t code) {
    for (int i = 0; i < KPAD_KeyCount(); ++i)
      if (KPAD_KeyCode(i) == code) {
        GdiRect k = KPAD_KeyRect(i);
        return tapAt(pad.left + (k.left + k.right) / 2, pad.top + (k.top + k.bottom) / 2);
      }
    FAIL() << "no key " << int(code);
  };
  // The pop-up's title bar reaches above the menu window (top 17).
  auto padOpen = [&] { return FB_ShownAt(320, pad.top + 5) == FB_Rgb(kTitleBar); };
  auto entry = [&](int r, std::vector<int> digits, uint8_t last) {
    ASSERT_NO_FATAL_FAILURE(tapAt(listX + 50, kRowY + kRowH * r + kRowH / 2));
    ASSERT_NO_FATAL_FAILURE(press(kEnter, 1, listX));
    ASSERT_TRUE(PanelProcess::waitFor(padOpen)) << "the keypad";
    for (int d : digits) ASSERT_NO_FATAL_FAILURE(padKey(static_cast<uint8_t>(FLDK_DIGIT0 + d)));
    ASSERT_NO_FATAL_FAILURE(padKey(last));
  };
  const int kTimeoutRow = 1, kUpdateRow = 3;  // system registers 186 and 167
  ASSERT_NO_FATAL_FAILURE(entry(kTimeoutRow, {3, 0}, FLDK_ENTER));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel_->sysReg(186) == 30; })) << panel_->sysReg(186);
  ASSERT_NO_FATAL_FAILURE(entry(kTimeoutRow, {4}, FLDK_ESCAPE));
  ASSERT_NO_FATAL_FAILURE(entry(kUpdateRow, {7}, FLDK_ENTER));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel_->sysReg(167) == 7; })) << panel_->sysReg(167);
  EXPECT_EQ(panel_->sysReg(186), 30);
  EXPECT_EQ(panel_->sysReg(3), 12);
  std::string text;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return E2E_Holds(text = E2E_Read(root_, listX + 1, kRowY + kRowH, 322, kRowH), "Timeout(min): 30"); }))
      << text;
}

}  // namespace
