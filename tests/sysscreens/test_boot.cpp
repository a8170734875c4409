// The boot installer on its built-in page, driven by taps: the firmware update
// from the card, and the install's shell steps, add-on commands and OEM code
// on the simulated device (every tool only recorded in sim/shell.log).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/regs/sys_reg.h"
#include "devices/touch.h"
#include "hmi/screen_fixture.h"
#include "sysscreens/boot.h"

namespace {

// 800 x 480: the three buttons (200-599) at rows 80, 200 and 320; Yes and No
// at y 240-280; OK at y 310-350.
constexpr int kInstallY = 120, kUpdateY = 240, kButtonX = 400;
constexpr int kYesX = 335, kYesY = 260, kOkX = 400, kOkY = 330;

class BootTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    BootMode = 1;
    root_.writeText("/mnt/cfg/ladder.pgm", "L");
    root_.writeText("/mnt/cfg/config.pgm", "C");
    root_.writeText("/mnt/cfg/autoreg.dta", "R");
    root_.writeText("/mnt/cfg/bkpreg.dta", "B");
    root_.insertCard();
    pass(3);
    ASSERT_EQ(BOOT_State(), 2) << "the menu once the card is found";
  }
  void medium(const std::string& name, const std::string& text = "x") { root_.writeText("/mnt/USB0/" + name, text); }
  void installFiles() {
    for (const char* f : {"qrkern.sb", "qrinit.ufs", "qrfirm.ufs", "qrcfg.ufs", "keys.bmp"}) medium(f);
    medium("vmt9ew", "IMAGE");
    root_.writeText("/usr/bin/ubiformat", "");
  }
  // Chooses the action at y, confirms and waits for the result.
  void run(int y) {
    tap(kButtonX, y);
    pass();
    ASSERT_EQ(BOOT_State(), 3);
    tap(kYesX, kYesY);
    for (int i = 0; i < 6 && BOOT_State() != 6; ++i) pass();
    ASSERT_EQ(BOOT_State(), 6);
    tap(kOkX, kOkY);
    pass();
    ASSERT_EQ(BOOT_State(), 2) << "OK goes back to the menu";
  }
  // Lines of the shell log from the first one that starts with `from`.
  std::vector<std::string> shellFrom(const std::string& from) {
    std::vector<std::string> all = root_.shellLog(), out;
    bool on = false;
    for (const std::string& l : all) {
      on = on || l.rfind(from, 0) == 0;
      if (on && l != "cat /proc/meminfo") out.push_back(l);
    }
    return out;
  }
};

TEST_F(BootTest, UpdateFirmwareCopiesTheVariantFoundAndErasesTheApplication) {
  medium("VMT9EWJ", "J1939-IMAGE");
  medium("keys.bmp", "KEYS");
  run(kUpdateY);
  EXPECT_EQ(BOOT_ResultFlag(), 1);
  EXPECT_STREQ(BOOT_Result(), "Operation Completed\nInstalled J1939 Firmware\nRemove SD/USB media\nand RESET the unit");
  EXPECT_EQ(root_.readText("/mnt/firm/firmware"), "J1939-IMAGE");
  EXPECT_EQ(root_.readText("/mnt/cfg/keys.bmp"), "KEYS");
  for (const char* gone : {"/mnt/cfg/ladder.pgm", "/mnt/cfg/config.pgm", "/mnt/cfg/autoreg.dta", "/mnt/cfg/bkpreg.dta"})
    EXPECT_FALSE(root_.exists(gone)) << gone;
  std::vector<std::string> cmds = shellFrom("cp /mnt/USB/keys.bmp");
  // The image is copied beside the old one, which goes only once the copy is whole.
  EXPECT_EQ(cmds, (std::vector<std::string>{"cp /mnt/USB/keys.bmp /mnt/cfg/",
                                            "cp /mnt/USB/vmt9ewj /mnt/firm/firmware.new", "sync"}));
  EXPECT_FALSE(root_.exists("/mnt/firm/firmware.new"));
  EXPECT_EQ(root_.readText("/mnt/USB0/log.txt"),
            "\n\nFile Successfully opened\n--Media Present.. checking for required files on uSD\n"
            "--Checking files for UPDATE\n--Done checking files for UPDATE\n-- Inside Execute\n"
            "-- Beeper turned Off\n-- Firmware Update Mode !!!!!\n-- Done...Firmware Update Mode !!!!!\n");
  EXPECT_EQ(root_.readText("/sim/mounts").find("/mnt/USB "), std::string::npos) << "unmounted after the action";
}

TEST_F(BootTest, AFailedFirmwareCopyKeepsTheApplication) {
  medium("vmt9ew", "IMAGE");
  root_.writeText("/sim/shell.fail", "cp /mnt/USB/vmt9ew\n");
  run(kUpdateY);
  EXPECT_EQ(BOOT_ResultFlag(), 0);
  EXPECT_STREQ(BOOT_Result(), "File Copy Error");
  EXPECT_TRUE(root_.exists("/mnt/cfg/ladder.pgm"));
  EXPECT_TRUE(root_.exists("/mnt/cfg/autoreg.dta"));
}

TEST_F(BootTest, InstallReadsTheWholeCmdlineAndRunsOnlyWholeAddOnLines) {
  installFiles();
  medium("update.init");
  medium("oeminfo.txt", "42");
  // A flash root whose marker lies past the first 100 bytes of the line.
  root_.writeText("/proc/cmdline", std::string(120, 'x') + " rootfstype=ubifs\n");
  ::mkdir(root_.host("/dev/shm/update").c_str(), 0755);
  std::string longLine(256, 'a');
  root_.writeText("/dev/shm/update/path.info",
                  "touch /tmp/one\r\n" + ("echo " + longLine) + "\r\ntouch /tmp/two\rtouch /tmp/three\ntouch /tmp/last");
  run(kInstallY);
  std::vector<std::string> cmds = shellFrom("flash_eraseall");
  auto has = [&](const std::string& c) { return std::find(cmds.begin(), cmds.end(), c) != cmds.end(); };
  EXPECT_TRUE(has("rm /mnt/cfg/*.pgm")) << "the flash root's programs are deleted";
  EXPECT_FALSE(has("ubiformat /dev/mtd1 -q"));
  EXPECT_FALSE(root_.exists("/mnt/cfg/ladder.pgm"));
  // path.info: the CR LF line, then the line whose CR the LF-only text carries.
  std::vector<std::string> addOns;
  for (const std::string& c : cmds)
    if (c.rfind("touch ", 0) == 0 || c.rfind("echo ", 0) == 0) addOns.push_back(c);
  EXPECT_EQ(addOns, (std::vector<std::string>{"touch /tmp/one", "touch /tmp/two"}));
  EXPECT_EQ(root_.readFile("/mnt/cfg/oeminfo"), std::vector<uint8_t>{42});
}

TEST_F(BootTest, OemCodesAboveAByteAreNotStored) {
  installFiles();
  struct Case {
    const char* text;
    std::vector<uint8_t> stored;
  };
  for (const Case& c : {Case{"255", {255}}, Case{"7\n", {7}}, Case{"abc", {0}}, Case{"256", {0}}, Case{"999", {0}}}) {
    root_.writeFile("/mnt/cfg/oeminfo", {0});
    medium("oeminfo.txt", c.text);
    run(kInstallY);
    EXPECT_EQ(root_.readFile("/mnt/cfg/oeminfo"), c.stored) << c.text;
  }
}

// The installer's log opened by a check is closed when the page is made
// again after being left before its action ran: no descriptor is lost.
TEST_F(BootTest, ALogOpenedByACheckIsClosedWhenThePageIsLeft) {
  medium("vmt9ew", "IMAGE");
  const std::string log = root_.host("/mnt/USB0/log.txt");
  auto logsOpen = [&] {
    int n = 0;
    char target[PATH_MAX];
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      ssize_t len = ::readlink(e.path().c_str(), target, sizeof target - 1);
      if (len <= 0) continue;
      target[len] = 0;
      n += std::filesystem::path(target) == std::filesystem::weakly_canonical(log);
    }
    return n;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    tap(kButtonX, kUpdateY);
    pass();
    ASSERT_EQ(BOOT_State(), 3);
    tap(kYesX, kYesY);
    pass();
    ASSERT_EQ(BOOT_State(), 5) << "checked, the action not yet run";
    EXPECT_EQ(logsOpen(), 1);
    // The calibration page takes the screen, then the installer comes back.
    SYS_WriteSys(SR_SYSTEM_SCREEN, SYS_PAGE_CALIBRATE);
    pass(2);
    SYS_WriteSys(SR_SYSTEM_SCREEN, 0);
    for (int i = 0; i < 6 && BOOT_State() != 2; ++i) pass();
    ASSERT_EQ(BOOT_State(), 2);
    EXPECT_EQ(logsOpen(), 0) << "the page made again keeps the old log open";
  }
}

}  // namespace
