// Register images brought back on the real `panel` process: a backup file on
// the simulated flash, written field by field, restored from the backup
// screen (taps through the touch FIFO), and a clone made on the card and
// loaded back through the clone bits of system register 164. The registers
// come back; the time of day does not: the clock keeps running from where it
// stood, whatever time the image was taken at.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint16_t kPage = 0xFFDF, kTitleBar = 0x003F, kFace = 0xC638;
constexpr uint32_t kClock = 127 + 44;  // register word of system register 44
constexpr uint32_t kMark = 9000;       // a register the backup sets apart
constexpr uint32_t kSystemScreenBit = 1024 + 16 * (127 + 3);
constexpr uint16_t kBackupPage = 17;
// The backup screen at 800 x 480: Restore in the menu row, Ok in the box.
constexpr int kRestoreX = 560, kMenuRowY = 108, kOkX = 484, kButtonY = 285;

bool windowShown() { return FB_ShownAt(110, 20) == FB_Rgb(kTitleBar) && FB_ShownAt(100, 300) == FB_Rgb(kFace); }
bool boxShown() { return FB_ShownAt(250, 185) == FB_Rgb(kTitleBar); }

// {CRC-16, 0xFFFF, length}, the register file, the marker 90, the restored
// flag 0xFF and six bytes of 0xFF.
std::vector<uint8_t> BackupFile(const std::vector<uint16_t>& regs) {
  Bytes image;
  for (uint16_t w : regs) image.u16(w);
  return Bytes().u16(tables::RefCrc16(image.vec())).u16(0xFFFF).u32(PLC_REG_BYTES).raw(image.vec())
      .u8(90).u8(0xFF).fill(6, 0xFF).vec();
}

// A clean register image on flash (a first start would erase the backup).
void SeedImage(const DevRoot& root, std::vector<uint16_t> regs) {
  Bytes image;
  for (uint16_t w : regs) image.u16(w);
  root.writeFile("/mnt/cfg/autoreg.dta",
                 Bytes().u16(tables::RefCrc16(image.vec())).u16(0).u32(PLC_REG_BYTES).raw(image.vec()).vec());
  root.writeFile("/mnt/cfg/bbram.dta", std::vector<uint8_t>(106495, 0));
  root.writeText("/mnt/cfg/saved.dat", "Saved autoreg.dta");
}

class RegisterRestoreE2E : public ::testing::Test {
 protected:
  void start() {
    E2E_Calibrate(*root_);
    panel_ = std::make_unique<PanelProcess>(*root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_->host("/sim/ttySP0"), &link_, &host_), "");
    screens::Program program;
    program.pages = {screens::Page()};
    ASSERT_EQ(host_->download(7, screens::Build(program)), ACK);
    ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(790, 470) == FB_Rgb(kPage); }));
  }
  // The controller started again after it ended itself; its registers.
  std::vector<uint16_t> restarted() {
    host_.reset();
    link_.reset();
    panel_ = std::make_unique<PanelProcess>(*root_);
    return panel_->registers();
  }
  void tap(int x, int y) {
    std::string out;
    ASSERT_TRUE(E2E_Tap(*root_, x, y, &out)) << out;
  }
  // Restore and Ok on the backup screen: the controller ends itself and is
  // started again; its registers.
  void restoreFromScreen(std::vector<uint16_t>* after) {
    ASSERT_EQ(host_->writeRegister(kSystemScreenBit, 16, {kBackupPage, 0}), ACK);
    ASSERT_TRUE(PanelProcess::waitFor(windowShown));
    tap(kRestoreX, kMenuRowY);
    ASSERT_TRUE(PanelProcess::waitFor(boxShown));
    tap(kOkX, kButtonY);
    ASSERT_EQ(panel_->waitExit(kHungSeconds), 0) << panel_->output();
    *after = restarted();
    ASSERT_FALSE(after->empty()) << panel_->output();
  }

  std::unique_ptr<DevRoot> root_ = std::make_unique<DevRoot>();
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// A backup stored on 1 June 2020 and restored on 15 March 2027: the marked
// register comes back, and after the restart the clock reads March 2027 (the
// clock device was never set back to the backup's time).
TEST_F(RegisterRestoreE2E, ARestoreBringsTheRegistersBackButNotTheBackupsTime) {
  std::vector<uint16_t> regs(PLC_REG_WORDS, 0);
  std::memcpy(&regs[REGW_WATCHBAT], "WATCHBAT", 8);
  regs[REGW_BATTERY_VOLTS] = 3300;
  regs[kMark] = 0xA0A0;
  SeedImage(*root_, regs);
  regs[kMark] = 0xB0B0;
  const uint16_t stored[7] = {0, 0, 10, 1, 6, 2020, 2};
  std::copy(stored, stored + 7, regs.begin() + kClock);
  root_->writeFile("/mnt/cfg/bkpreg.dta", BackupFile(regs));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(panel_->registers()[kMark], 0xA0A0);
  const std::vector<uint8_t> now = Bytes().u16(0).u16(0).u16(12).u16(15).u16(3).u16(2027).vec();
  ASSERT_EQ(host_->writeRegister(1024 + 16 * kClock, 96, now), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel_->sysReg(49) == 2027; }));

  std::vector<uint16_t> after;
  ASSERT_NO_FATAL_FAILURE(restoreFromScreen(&after));
  EXPECT_EQ(after[kMark], 0xB0B0) << "the backup's registers";
  // The simulated clock device runs on the host's time since the set: the
  // date is the one set (a restart within hours).
  EXPECT_EQ(after[kClock + 5], 2027);
  EXPECT_EQ(after[kClock + 4], 3);
  EXPECT_TRUE(after[kClock + 3] == 15 || after[kClock + 3] == 16) << after[kClock + 3];
  for (const std::string& line : root_->hostLog())
    EXPECT_EQ(line.find("rtc set 2020"), std::string::npos) << "the clock set back: " << line;
}

// Seconds of a six-word record (second, minute, hour, day, month, year).
int64_t Seconds(const uint16_t* r) {
  struct tm t {};
  t.tm_sec = r[0], t.tm_min = r[1], t.tm_hour = r[2], t.tm_mday = r[3], t.tm_mon = r[4] - 1, t.tm_year = r[5] - 1900;
  return static_cast<int64_t>(::timegm(&t));
}

// A backup stored in winter time (daylight-saving flag clear) restored while
// daylight saving is in force: the restarted clock keeps the flag with the
// local time it kept, so its UTC is still the true one, not an hour on.
TEST_F(RegisterRestoreE2E, ARestoreKeepsTheDaylightSavingOfTheClockItKeeps) {
  std::vector<uint16_t> regs(PLC_REG_WORDS, 0);
  std::memcpy(&regs[REGW_WATCHBAT], "WATCHBAT", 8);
  regs[REGW_BATTERY_VOLTS] = 3300;
  SeedImage(*root_, regs);
  regs[kMark] = 0xB0B0;
  root_->writeFile("/mnt/cfg/bkpreg.dta", BackupFile(regs));
  ASSERT_NO_FATAL_FAILURE(start());
  const std::vector<uint8_t> now = Bytes().u16(0).u16(0).u16(12).u16(15).u16(6).u16(2027).vec();
  ASSERT_EQ(host_->writeRegister(1024 + 16 * kClock, 96, now), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel_->sysReg(49) == 2027; }));
  // Word 54290 through window 3 (from word 54272 at 0x10030000).
  ASSERT_EQ(host_->writeRegister(0x10030000u + 16 * (REGW_DST - 54272), 16, {1, 0}), ACK);
  std::vector<uint16_t> before;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    before = panel_->registers();
    return !before.empty() && std::abs(Seconds(&before[kClock]) - Seconds(&before[REGW_UTC]) - 3600) <= 1;
  })) << "daylight saving moves the local clock an hour on: local " << before[kClock + 2] << ":" << before[kClock + 1]
       << " UTC " << before[REGW_UTC + 2] << ":" << before[REGW_UTC + 1] << " flag " << before[REGW_DST];

  std::vector<uint16_t> after;
  ASSERT_NO_FATAL_FAILURE(restoreFromScreen(&after));
  EXPECT_EQ(after[kMark], 0xB0B0) << "the backup's registers";
  EXPECT_EQ(after[REGW_DST], 1);
  EXPECT_LE(std::abs(Seconds(&after[kClock]) - Seconds(&after[REGW_UTC]) - 3600), 1);
  // The restart takes seconds, not the hour a wrong flag would add.
  const int64_t moved = Seconds(&after[REGW_UTC]) - Seconds(&before[REGW_UTC]);
  EXPECT_GE(moved, 0);
  EXPECT_LT(moved, 1800) << "UTC moved by " << moved << " s";
}

// A clone made now and loaded back after the clock was set four years on:
// the clone's registers come back with the restart, and the clock still reads
// the year it was set to.
TEST_F(RegisterRestoreE2E, ALoadedCloneKeepsTheClockItFinds) {
  root_->insertCard();
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr uint32_t kOptions = 1024 + 16 * (127 + 164);
  ASSERT_EQ(host_->writeRegister(1024 + 16 * kMark, 16, {0x34, 0x12}), ACK);
  ASSERT_EQ(host_->writeRegister(kOptions, 16, {0x00, 0x01}), ACK);  // make the clone
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (panel_->sysReg(164) & 0x0100) == 0; }, 90));
  ASSERT_EQ(panel_->sysReg(164) & 0x0400, 0) << "made";
  ASSERT_TRUE(root_->exists("/mnt/USB0/CLONE.DAT"));

  ASSERT_EQ(host_->writeRegister(1024 + 16 * kMark, 16, {0x01, 0x00}), ACK);
  const std::vector<uint8_t> later = Bytes().u16(0).u16(0).u16(12).u16(15).u16(3).u16(2031).vec();
  ASSERT_EQ(host_->writeRegister(1024 + 16 * kClock, 96, later), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel_->sysReg(49) == 2031; }));
  ASSERT_EQ(host_->writeRegister(kOptions, 16, {0x00, 0x02}), ACK);  // load it
  ASSERT_EQ(panel_->waitExit(120), 0) << panel_->output();

  const std::vector<uint16_t> after = restarted();
  ASSERT_FALSE(after.empty()) << panel_->output();
  EXPECT_EQ(after[kMark], 0x1234) << "the clone's registers";
  EXPECT_EQ(after[kClock + 5], 2031);
  EXPECT_EQ(after[kClock + 4], 3);
}

}  // namespace
