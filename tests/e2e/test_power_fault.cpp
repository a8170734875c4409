// The real `panel` process through power-fail signals, power cuts and fatal
// signals: what survives in the register images and the persistent registers,
// and what the fault screen shows and does.
#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <memory>
#include <csignal>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/tables/crc.h"
#include "core/tables/reg_image.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/flash_app.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/screen_e2e.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint32_t kPatternFirst = 2000, kPatternWords = 100;

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// A clean register image on internal flash whose data words 2000-2099 carry a
// pattern, with a good battery.
void seedImage(const DevRoot& root) {
  std::vector<uint16_t> regs(PLC_REG_WORDS, 0);
  std::memcpy(&regs[REGW_WATCHBAT], "WATCHBAT", 8);
  regs[REGW_BATTERY_VOLTS] = 3300;
  for (uint32_t i = 0; i < kPatternWords; ++i) regs[kPatternFirst + i] = static_cast<uint16_t>(0xA500 + i);
  std::vector<uint8_t> image(PLC_REG_BYTES);
  std::memcpy(image.data(), regs.data(), PLC_REG_BYTES);
  root.writeFile("/mnt/cfg/autoreg.dta",
                 Bytes().u16(crc16(image.data(), PLC_REG_BYTES)).u16(0).u32(PLC_REG_BYTES).raw(image).vec());
  root.writeFile("/mnt/cfg/bbram.dta", std::vector<uint8_t>(106495, 0x5C));
  root.writeText("/mnt/cfg/saved.dat", "Saved autoreg.dta");
}

bool patternIn(const uint16_t* words) {
  for (uint32_t i = 0; i < kPatternWords; ++i)
    if (words[kPatternFirst + i] != 0xA500 + i) return false;
  return true;
}

bool imageWhole(const std::vector<uint8_t>& f) {
  return f.size() == 8 + PLC_REG_BYTES && UTIL_GetDword(f.data() + 4) == PLC_REG_BYTES &&
         UTIL_GetWord(f.data()) == crc16(f.data() + 8, PLC_REG_BYTES);
}

// A whole application on internal flash (END alone, I/O configuration of the
// simulated slots) whose register image saves the run mode: the time slice
// runs while the screens are drawn.
void seedRunningApplication(const DevRoot& root) {
  tables::App app;
  app.io = {0xFF, 0x00, 0, 0, 0xFF, 0x00, 0, 0, 0x00, 0xFA, 0, 0};
  SeedFlashApplication(root, app, [](std::vector<uint16_t>& regs) { regs[127 + 5] = 2; });
  E2E_Calibrate(root);
}

class PowerFaultTest : public ::testing::Test {
 protected:
  DevRoot root_;
};

TEST_F(PowerFaultTest, FirstStartCreatesTheImagesAndCountsAsUnclean) {
  PanelProcess panel(root_);
  std::vector<uint16_t> regs = panel.registers();
  ASSERT_FALSE(regs.empty()) << panel.output();
  auto image = root_.readFile("/mnt/cfg/autoreg.dta");
  EXPECT_TRUE(imageWhole(image));  // the defaults were saved at once
  EXPECT_EQ(root_.readFile("/mnt/cfg/bbram.dta").size(), 106495u);
  EXPECT_EQ(regs[127 + 52], 1);  // a unit without the clean mark
  EXPECT_EQ(regs[REGW_PERS_STATUS], 0);
}

TEST_F(PowerFaultTest, PowerFailSignalSavesAndTheNextStartFindsEveryRegister) {
  seedImage(root_);
  PersStatus_Put(PSTAT_CLEAN | PSTAT_APP_LOAD);
  PersCounter_Put(3);

  {
    PanelProcess panel(root_);
    std::vector<uint16_t> regs = panel.registers();
    ASSERT_FALSE(regs.empty()) << panel.output();
    EXPECT_TRUE(patternIn(regs.data()));
    EXPECT_EQ(regs[127 + 52], 3);
    EXPECT_EQ(regs[REGW_PERS_STATUS], PSTAT_CLEAN | PSTAT_APP_LOAD);
    EXPECT_EQ(regs[127 + 4] & 0x1000, 0);
    EXPECT_FALSE(root_.exists("/mnt/cfg/saved.dat"));
    EXPECT_EQ(PersStatus_Get() & PSTAT_CLEAN, 0);  // running: a cut now is unclean

    ASSERT_EQ(kill(panel.pid(), 44), 0);
    EXPECT_EQ(panel.waitExit(30), 0) << panel.output();
  }
  std::vector<std::string> host = root_.hostLog();
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(host.back(), "poweroff");
  EXPECT_TRUE(contains(host, "watchdog timeout 60"));
  EXPECT_EQ(root_.readText("/mnt/cfg/saved.dat"), "Saved autoreg.dta");
  EXPECT_NE(PersStatus_Get() & PSTAT_CLEAN, 0);
  auto image = root_.readFile("/mnt/cfg/autoreg.dta");
  ASSERT_TRUE(imageWhole(image));
  EXPECT_TRUE(patternIn(reinterpret_cast<const uint16_t*>(image.data() + 8)));
  // The first 96 bytes hold the Ethernet address backups (four marked
  // records of 24 bytes, written at start-up); the rest came back whole.
  auto bb = root_.readFile("/mnt/cfg/bbram.dta");
  ASSERT_EQ(bb.size(), 106495u);
  EXPECT_EQ(std::vector<uint8_t>(bb.begin() + 96, bb.end()), std::vector<uint8_t>(106495 - 96, 0x5C));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bb[24 * i + 4], 0x78) << i;  // marker 0x12345678

  {
    PanelProcess panel(root_);
    std::vector<uint16_t> regs = panel.registers();
    ASSERT_FALSE(regs.empty()) << panel.output();
    EXPECT_TRUE(patternIn(regs.data()));
    EXPECT_EQ(regs[127 + 52], 3);  // a clean start does not count
    EXPECT_EQ(regs[127 + 4] & 0x1000, 0);
    panel.stop();  // a power cut without the signal
  }
  {
    PanelProcess panel(root_);
    std::vector<uint16_t> regs = panel.registers();
    ASSERT_FALSE(regs.empty()) << panel.output();
    EXPECT_TRUE(patternIn(regs.data()));
    EXPECT_EQ(regs[127 + 52], 4);
    EXPECT_EQ(regs[REGW_PERS_STATUS] & PSTAT_CLEAN, 0);
    EXPECT_NE(regs[127 + 4] & 0x1000, 0);  // battery fault for the whole run
  }
}

// A power cut in the middle of a replacement leaves its half-written
// temporary file beside the whole old file. The next start removes such
// leftovers, loads the whole files, and keeps the user's own files of the
// internal flash (drive Z:), whatever their names.
TEST_F(PowerFaultTest, StartRemovesHalfWrittenReplacementsAndKeepsTheWholeFiles) {
  seedImage(root_);
  for (const char* leftover : {"/mnt/cfg/autoreg.dta.tmp", "/mnt/cfg/bbram.dta.tmp", "/mnt/cfg/saved.dat.tmp"})
    root_.writeFile(leftover, std::vector<uint8_t>(4096, 0xEE));
  root_.writeText("/mnt/cfg/notes.tmp", "the user's");
  root_.writeText("/mnt/cfg/log.dta.tmp", "the user's too");
  PersStatus_Put(PSTAT_CLEAN);
  PanelProcess panel(root_);
  std::vector<uint16_t> regs = panel.registers();
  ASSERT_FALSE(regs.empty()) << panel.output();
  EXPECT_TRUE(patternIn(regs.data()));
  for (const char* leftover : {"/mnt/cfg/autoreg.dta.tmp", "/mnt/cfg/bbram.dta.tmp", "/mnt/cfg/saved.dat.tmp"})
    EXPECT_FALSE(root_.exists(leftover)) << leftover;
  EXPECT_EQ(root_.readText("/mnt/cfg/notes.tmp"), "the user's");
  EXPECT_EQ(root_.readText("/mnt/cfg/log.dta.tmp"), "the user's too");
  const auto bbram = root_.readFile("/mnt/cfg/bbram.dta");
  ASSERT_EQ(bbram.size(), 106495u);
  EXPECT_EQ(std::count(bbram.begin() + 96, bbram.end(), 0x5C), 106495 - 96) << "the area that was saved";
  EXPECT_EQ(regs[127 + 4] & 0x1000, 0) << "a clean start";
}

TEST_F(PowerFaultTest, CleanStartWithADamagedImageRetriesOnTheUncleanPath) {
  seedImage(root_);
  auto image = root_.readFile("/mnt/cfg/autoreg.dta");
  image[0] ^= 0xFF;  // CRC no longer matches
  root_.writeFile("/mnt/cfg/autoreg.dta", image);
  PersStatus_Put(PSTAT_CLEAN);
  PersCounter_Put(7);
  PanelProcess panel(root_);
  std::vector<uint16_t> regs = panel.registers();
  ASSERT_FALSE(regs.empty()) << panel.output();
  EXPECT_TRUE(patternIn(regs.data()));   // loaded as read on the second attempt
  EXPECT_NE(regs[127 + 4] & 0x1000, 0);  // and the run counts as a battery fault
  EXPECT_EQ(regs[127 + 52], 7);          // the shutdown itself was clean
  EXPECT_FALSE(root_.exists("/mnt/cfg/saved.dat"));
}

TEST_F(PowerFaultTest, FatalSignalShowsTheFaultScreenAndResetsAfterTheCountdown) {
  seedImage(root_);
  PanelProcess::Options options;
  options.manualClock = true;
  PanelProcess panel(root_, options);
  PanelClockDriver clock(panel);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  clock.halt();
  size_t before = root_.hostLog().size();

  // A fault arrives on the thread that faulted: here the control thread.
  ASSERT_EQ(syscall(SYS_tgkill, panel.pid(), panel.pid(), SIGSEGV), 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !root_.readText("/mnt/cfg/logfile").empty(); }));
  // The screen: white, the title and the fault text in red, the question in blue.
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  bool shown = PanelProcess::waitFor(
      [&] {
        if (!FB_Snapshot(&rgb, &w, &h) || w != 800) return false;
        auto at = [&](int x, int y) { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; };
        int red = 0, blue = 0;
        for (int y = 35; y < 105; ++y)
          for (int x = 0; x < w; ++x) red += at(x, y)[0] > 200 && at(x, y)[1] < 40 && at(x, y)[2] < 40;
        for (int y = 105; y < 175; ++y)
          for (int x = 0; x < w; ++x) blue += at(x, y)[0] < 40 && at(x, y)[1] < 40 && at(x, y)[2] > 200;
        return red > 400 && blue > 400;
      });
  EXPECT_TRUE(shown);

  // The fault loop kicks the watchdog each time round; it reads the start of
  // its countdown before the first time, after the text is painted. Once it
  // has gone round, the countdown runs from a start before the clock moves.
  auto kicks = [&] {
    std::string w = root_.readText("/sim/watchdog");
    size_t at = w.find("kicks=");
    return at == std::string::npos ? -1L : std::atol(w.c_str() + at + 6);
  };
  const long painted = kicks();
  ASSERT_GE(painted, 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return kicks() > painted; }));
  // Not before the countdown has run out: once the fault loop has gone round
  // twice after the clock moved (it kicks the watchdog, then reads the clock),
  // the controller is still there.
  panel.advanceClock(58000000000ull);
  long k0 = kicks();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return kicks() >= k0 + 2 || !panel.running(); }));
  EXPECT_TRUE(panel.running());
  // Past it, the controller resets on its own: the clock moves no further
  // than the countdown needs.
  panel.advanceClock(1100000000ull);
  EXPECT_EQ(panel.waitExit(kHungSeconds), 0) << panel.output();

  std::vector<std::string> host = root_.hostLog();
  std::vector<std::string> after(host.begin() + static_cast<long>(before), host.end());
  EXPECT_TRUE(contains(after, "reboot 0x01234567"));
  EXPECT_FALSE(contains(after, "watchdog magic close"));  // armed all along
  EXPECT_TRUE(contains(after, "watchdog timeout 60"));
  EXPECT_TRUE(root_.exists("/mnt/cfg/saved.dat"));
  EXPECT_TRUE(imageWhole(root_.readFile("/mnt/cfg/autoreg.dta")));
  std::string log = root_.readText("/mnt/cfg/logfile");
  size_t frames = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  EXPECT_GE(frames, 2u);
  EXPECT_LE(frames, 32u);
  EXPECT_NE(log.find("ExceptionISR"), std::string::npos) << log;
}

// The supply fails while the fault screen waits for its answer (an operator
// who switches the unit off at the sight of it): the power-down runs there
// and then, so a register written after the last save is in the image, whole
// and marked clean, and the unit switches off. The clock stands still, so
// the countdown's own save cannot stand in for it.
TEST_F(PowerFaultTest, PowerFailOnTheFaultScreenSavesTheRegisters) {
  seedImage(root_);
  PanelProcess::Options options;
  options.manualClock = true;
  PanelProcess panel(root_, options);
  PanelClockDriver clock(panel);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link, &host), "");
  ASSERT_EQ(host->writeRegister(1024 + 16 * kPatternFirst, 16, {0x34, 0x12}), pclient::ACK);
  clock.halt();
  ASSERT_FALSE(root_.exists("/mnt/cfg/saved.dat")) << "the start took the mark";

  ASSERT_EQ(syscall(SYS_tgkill, panel.pid(), panel.pid(), SIGSEGV), 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !root_.readText("/mnt/cfg/logfile").empty(); }));
  ASSERT_EQ(kill(panel.pid(), 44), 0);
  ASSERT_EQ(panel.waitExit(kHungSeconds), 0) << panel.output();
  std::vector<std::string> host_log = root_.hostLog();
  ASSERT_FALSE(host_log.empty());
  EXPECT_EQ(host_log.back(), "poweroff");
  EXPECT_EQ(root_.readText("/mnt/cfg/saved.dat"), "Saved autoreg.dta");
  const std::vector<uint8_t> image = root_.readFile("/mnt/cfg/autoreg.dta");
  ASSERT_TRUE(imageWhole(image));
  EXPECT_EQ(UTIL_GetWord(image.data() + 8 + 2 * kPatternFirst), 0x1234);
}

// The supply fails while the boot installer runs (started with one argument,
// it loads neither the register image nor the battery-backed area): the
// power-down switches off and leaves both images and the clean mark as the
// last run saved them, so the next start has every register back.
TEST_F(PowerFaultTest, PowerFailInTheBootInstallerKeepsTheSavedImages) {
  seedImage(root_);
  const std::vector<uint8_t> image = root_.readFile("/mnt/cfg/autoreg.dta");
  const std::vector<uint8_t> area = root_.readFile("/mnt/cfg/bbram.dta");
  {
    PanelProcess panel(root_, {.args = {"install"}});
    ASSERT_FALSE(panel.registers().empty()) << panel.output();
    ASSERT_EQ(kill(panel.pid(), 44), 0);
    ASSERT_EQ(panel.waitExit(kHungSeconds), 0) << panel.output();
    std::vector<std::string> host = root_.hostLog();
    ASSERT_FALSE(host.empty());
    EXPECT_EQ(host.back(), "poweroff");
  }
  EXPECT_TRUE(root_.readFile("/mnt/cfg/autoreg.dta") == image) << "the register image was replaced";
  EXPECT_TRUE(root_.readFile("/mnt/cfg/bbram.dta") == area) << "the battery-backed area was replaced";
  EXPECT_EQ(root_.readText("/mnt/cfg/saved.dat"), "Saved autoreg.dta");
  PanelProcess panel(root_);
  std::vector<uint16_t> regs = panel.registers();
  ASSERT_FALSE(regs.empty()) << panel.output();
  EXPECT_TRUE(patternIn(regs.data()));
}

// Yes on the fault screen of a running controller, touched on its panel, erases
// the application and restarts; the clock stands still, so the countdown
// cannot answer instead.
TEST_F(PowerFaultTest, YesOnTheFaultScreenErasesTheApplication) {
  seedRunningApplication(root_);
  PanelProcess::Options options;
  options.manualClock = true;
  PanelProcess panel(root_, options);
  PanelClockDriver clock(panel);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel.sysReg(5) == 2; }, 30)) << panel.output();
  clock.halt();
  // The control thread faults in the middle of a pass: often in its screen
  // side, after the time slice has run.
  ASSERT_EQ(syscall(SYS_tgkill, panel.pid(), panel.pid(), SIGSEGV), 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !root_.readText("/mnt/cfg/logfile").empty(); }, 30));
  std::string out;
  ASSERT_TRUE(E2E_Tap(root_, 295, 195, &out)) << out;
  EXPECT_EQ(panel.waitExit(30), 0) << panel.output();
  EXPECT_FALSE(root_.exists("/mnt/cfg/ladder.pgm"));
  EXPECT_FALSE(root_.exists("/mnt/cfg/autoreg.dta"));
  EXPECT_FALSE(root_.exists("/mnt/cfg/saved.dat"));
}

}  // namespace
