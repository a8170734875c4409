// The boot installer on the real `panel` started with one argument, driven by
// taps: the medium search, a firmware update, install failures, the install's
// shell steps on a NAND and on a flash root, its log, add-on commands and OEM
// code. The simulated device only records the flash tools in sim/shell.log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/screen_e2e.h"

namespace {

constexpr uint16_t kBlue = 0x003F, kRed = 0xF820, kFace = 0xC638, kInk = 0x0000;
// 800 x 480: buttons x 200-599 at y 80, 200, 320; the state box (180, 110)-(620, 370)
// with its title bar from y 114; Yes (280-390) and No at y 240-280; OK (345-455) at y 310-350.
constexpr int kButtonX = 400, kInstallY = 120, kUpdateY = 240, kBarX = 190, kBarY = 120;
constexpr int kYesX = 335, kNoX = 465, kYesY = 260, kOkX = 400, kOkY = 330, kOkLeft = 345;

class BootInstallerE2E : public ::testing::Test {
 protected:
  void start() {
    E2E_Calibrate(root_);
    PanelProcess::Options o;
    o.args = {"install"};
    panel_ = std::make_unique<PanelProcess>(root_, o);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  }
  void insertCard() { root_.insertCard(); }
  void medium(const std::string& name, const std::string& text = "x") { root_.writeText("/mnt/USB0/" + name, text); }
  void tap(int x, int y) {
    std::string out;
    ASSERT_TRUE(E2E_Tap(root_, x, y, &out)) << out;
  }
  static bool shows(int x, int y, uint16_t c) { return FB_ShownAt(x, y) == FB_Rgb(c); }
  void waitMenu() {
    ASSERT_TRUE(PanelProcess::waitFor([] { return shows(kBarX + 20, kBarY, kFace); }, 30)) << "the three buttons";
  }
  // Chooses the action at y and confirms; returns once the result box shows
  // (the OK button's frame) and gives its title bar colour.
  long run(int y) {
    waitMenu();
    tap(kButtonX, y);
    EXPECT_TRUE(PanelProcess::waitFor([] { return shows(kBarX, kBarY, kBlue); }, 30)) << "the confirmation";
    tap(kYesX, kYesY);
    EXPECT_TRUE(PanelProcess::waitFor([] { return shows(kOkLeft, kOkY, kInk); }, 120)) << "the result";
    return FB_ShownAt(kBarX, kBarY);
  }
  std::string body() { return E2E_Read(root_, 190, 152, 420, 150); }
  void ok() { tap(kOkX, kOkY); }
  // Shell commands recorded since the last mark (meminfo reads left out).
  std::vector<std::string> shellSince(size_t* mark) {
    std::vector<std::string> all = root_.shellLog(), out;
    for (size_t i = *mark; i < all.size(); ++i)
      if (all[i] != "cat /proc/meminfo") out.push_back(all[i]);
    *mark = all.size();
    return out;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
};

TEST_F(BootInstallerE2E, WaitsForTheMediumThenUpdatesTheFirmwareOnBlue) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(PanelProcess::waitFor([] { return shows(kBarX, kBarY, kBlue); }, 30));
  std::string title = E2E_Read(root_, 184, 114, 432, 35, true);
  EXPECT_TRUE(E2E_Holds(title, "SD Drive Mounting")) << title;
  EXPECT_TRUE(E2E_Holds(body(), "MICRO-SD or USB"));

  medium("vmt9ewc", std::string(3000, 'C'));
  medium("keys.bmp", "KEYS");
  root_.writeText("/mnt/cfg/ladder.pgm", "L");
  root_.writeText("/mnt/cfg/bkpreg.dta", "B");
  insertCard();
  EXPECT_EQ(run(kUpdateY), FB_Rgb(kBlue));
  std::string text = body();
  for (const char* line : {"Operation Completed", "Installed CANopen", "Remove SD/USB media", "and RESET the unit"})
    EXPECT_TRUE(E2E_Holds(text, line)) << line << " in\n" << text;
  EXPECT_EQ(root_.readText("/mnt/firm/firmware"), std::string(3000, 'C'));
  EXPECT_EQ(root_.readText("/mnt/cfg/keys.bmp"), "KEYS");
  EXPECT_FALSE(root_.exists("/mnt/cfg/ladder.pgm"));
  EXPECT_FALSE(root_.exists("/mnt/cfg/bkpreg.dta"));
  ok();
  waitMenu();
}

// The copy of the new image fails: the red "File Copy Error", and the old
// firmware and the stored application are still there for the next start.
// The second try installs the image and leaves nothing else on the volume.
TEST_F(BootInstallerE2E, AFailedFirmwareCopyKeepsTheOldFirmware) {
  root_.writeText("/mnt/firm/firmware", "old firmware");
  root_.writeText("/mnt/firm/qr7e", "Q");
  root_.writeText("/mnt/cfg/ladder.pgm", "L");
  medium("vmt9ewj", "new firmware");
  insertCard();
  root_.writeText("/sim/shell.fail", "cp /mnt/USB/vmt9ew\n");
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(run(kUpdateY), FB_Rgb(kRed));
  EXPECT_TRUE(E2E_Holds(body(), "File Copy Error")) << body();
  EXPECT_EQ(root_.readText("/mnt/firm/firmware"), "old firmware");
  EXPECT_TRUE(root_.exists("/mnt/cfg/ladder.pgm"));
  ok();

  ::unlink(root_.host("/sim/shell.fail").c_str());
  EXPECT_EQ(run(kUpdateY), FB_Rgb(kBlue));
  EXPECT_TRUE(E2E_Holds(body(), "Installed J1939 Firmware")) << body();
  EXPECT_EQ(root_.readText("/mnt/firm/firmware"), "new firmware");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root_.host("/mnt/firm")))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"firmware"});
  EXPECT_FALSE(root_.exists("/mnt/cfg/ladder.pgm"));
}

// No goes back to the menu untouched; a medium pulled at the menu is asked
// for again after the red result, and the menu comes back once it is in.
TEST_F(BootInstallerE2E, NoAndAPulledMediumLeadBackToTheMenu) {
  root_.writeText("/mnt/firm/firmware", "old firmware");
  medium("vmt9ew", "new firmware");
  insertCard();
  ASSERT_NO_FATAL_FAILURE(start());
  waitMenu();
  tap(kButtonX, kUpdateY);
  ASSERT_TRUE(PanelProcess::waitFor([] { return shows(kBarX, kBarY, kBlue); }, 30)) << "the confirmation";
  tap(kNoX, kYesY);
  waitMenu();
  EXPECT_EQ(root_.readText("/mnt/firm/firmware"), "old firmware");

  root_.pullCard();
  EXPECT_EQ(run(kUpdateY), FB_Rgb(kRed));
  std::string text = body();
  EXPECT_TRUE(E2E_Holds(text, "Missing MICRO-SD or USB")) << text;
  EXPECT_TRUE(E2E_Holds(text, "Insert and Try Again")) << text;
  ok();
  ASSERT_TRUE(PanelProcess::waitFor([] { return shows(kBarX, kBarY, kBlue); }, 30));
  std::string title = E2E_Read(root_, 184, 114, 432, 35, true);
  EXPECT_TRUE(E2E_Holds(title, "SD Drive Mounting")) << title;
  insertCard();
  waitMenu();
  EXPECT_EQ(root_.readText("/mnt/firm/firmware"), "old firmware");
}

TEST_F(BootInstallerE2E, InstallStopsOnItsFailuresAndRunsItsStepsPerRoot) {
  insertCard();
  for (const char* f : {"qrkern.sb", "qrfirm.ufs", "qrcfg.ufs", "keys.bmp"}) medium(f);
  medium("vmt9ew", "IMAGE");
  medium("oeminfo.txt", "42");
  medium("MACIDS.TXT", "02:50:4E:00:00:01\r\n02:50:4E:00:00:09\r\n");
  // The update archive: its script, and an entry that tries to leave the folder.
  root_.writeText("/sim/mkzip.py", R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
z.writestr('path.info', 'touch /tmp/crlf1\r\ntouch /tmp/crlf2\r\ntouch /tmp/bare1\ntouch /tmp/bare2\n')
z.writestr('../../escaped.txt', 'out')
)");
  ASSERT_EQ(std::system(("python3 " + root_.host("/sim/mkzip.py") + " " + root_.host("/mnt/USB0/update.init")).c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  size_t mark = 0;

  EXPECT_EQ(run(kInstallY), FB_Rgb(kRed));
  EXPECT_TRUE(E2E_Holds(body(), "Missing File:qrinit.ufs")) << body();
  ok();

  medium("qrinit.ufs");
  root_.writeText("/sim/shell.fail", "flash_eraseall\n");
  EXPECT_EQ(run(kInstallY), FB_Rgb(kRed));
  EXPECT_TRUE(E2E_Holds(body(), "Disk MTD0 Erase Error")) << body();
  ok();

  // No rootfstype=ubifs: the volumes are rebuilt.
  root_.writeText("/proc/cmdline", "console=ttyAM0,115200 root=/dev/mmcblk0p2 rootwait\n");
  ::unlink(root_.host("/sim/shell.fail").c_str());
  ::unlink(root_.host("/mnt/USB0/log.txt").c_str());
  shellSince(&mark);
  run(kInstallY);
  std::vector<std::string> steps = shellSince(&mark);
  const std::vector<std::string> nand = {
      "flash_eraseall /dev/mtd0", "kobs-ng init /mnt/USB/qrkern.sb", "ubidetach /dev/ubi_ctrl -d 0",
      "ubiformat /dev/mtd1 -q", "ubiattach /dev/ubi_ctrl -d 0 -m 1", "ubimkvol /dev/ubi0 -N rootfs1 -s 26MiB",
      "ubimkvol /dev/ubi0 -N firm -s 15MiB", "ubimkvol /dev/ubi0 -N cfg -s 59MiB",
      "ubiupdatevol /dev/ubi0_0 /mnt/USB/qrinit.ufs", "ubiupdatevol /dev/ubi0_1 /mnt/USB/qrfirm.ufs",
      "ubiupdatevol /dev/ubi0_2 /mnt/USB/qrcfg.ufs", "mount -t ubifs ubi0:firm /mnt/firm",
      "mount -t ubifs ubi0:cfg /mnt/cfg", "cp /mnt/USB/keys.bmp /mnt/cfg/", "cp /mnt/USB/vmt9ew  /mnt/firm/firmware",
      "sync", "rm /mnt/USB/MACIDS.TXT", "mount -t ubifs ubi0:rootfs1 /mnt/rwfs", "rm /mnt/rwfs/usr/splash.*",
      "cp /mnt/USB/splash.bmp /mnt/rwfs/usr/", "sync"};
  auto first = std::find(steps.begin(), steps.end(), nand[0]);
  std::vector<std::string> head(first, first + std::min<long>(steps.end() - first, static_cast<long>(nand.size())));
  EXPECT_EQ(head, nand);
  // path.info: each CR LF line once, the LF-only lines not at all.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "touch /tmp/crlf1"), 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "touch /tmp/crlf2"), 1);
  for (const std::string& s : steps) EXPECT_EQ(s.find("bare"), std::string::npos) << s;
  EXPECT_EQ(root_.readFile("/mnt/cfg/oeminfo"), std::vector<uint8_t>{42});
  // The archive was unpacked inside the folder only.
  EXPECT_TRUE(root_.exists("/dev/shm/update/path.info"));
  EXPECT_TRUE(root_.exists("/dev/shm/update/escaped.txt"));
  EXPECT_FALSE(root_.exists("/escaped.txt"));
  EXPECT_FALSE(root_.exists("/dev/escaped.txt"));
  // The log's markers in order.
  std::string log = root_.readText("/mnt/USB0/log.txt");
  size_t at = 0;
  for (const char* marker :
       {"File Successfully opened", "--INSTALL Mode", "--All checks for INSTALL mode is done", "-- Inside Execute",
        "-- Inside INSTALL", "-- Formating MTD0 for Kernel install", "-- Installing Kernel with kobs-ng",
        "-- Performing NAND operations", "-- UBI update volumes", "-- Copied Key Image", "-- MAC ID Saving is Done",
        "-- OEMInfo Done", "-- Saving touch calibration", "-- Copying other set of files done",
        "-- Unzip of update.init done", "-- update.init installation done",
        "-- Done.. Clearing status bits.. Syncing and Waiting for 1sec", "-- Completed Install !!!!!",
        "Done Install Process"}) {
    size_t found = log.find(marker, at);
    ASSERT_NE(found, std::string::npos) << marker << " after " << at << " in\n" << log;
    at = found;
  }
  EXPECT_NE(log.find("--------------------Starting Req Cmd\n----------------------Ended Req Cmd\n"),
            std::string::npos);
  ok();

  // From the flash root: the stored programs and firmware go instead.
  root_.writeText("/proc/cmdline", "console=ttyAM0 root=ubi0:rootfs1 rootfstype=ubifs\n");
  run(kInstallY);
  steps = shellSince(&mark);
  auto kobs = std::find(steps.begin(), steps.end(), "kobs-ng init /mnt/USB/qrkern.sb");
  ASSERT_NE(kobs, steps.end());
  EXPECT_EQ(std::vector<std::string>(kobs + 1, kobs + 4),
            (std::vector<std::string>{"rm /mnt/cfg/*.pgm", "rm /mnt/cfg/bbram.dta", "rm /mnt/firm/*"}));
  for (const std::string& s : steps) EXPECT_EQ(s.rfind("ubi", 0), std::string::npos) << s;
}

}  // namespace
