// The register backup screen on a real page: backup, restore and clear, each
// after its confirmation box.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/base/bytes.h"
#include "core/tables/reg_backup.h"
#include "devices/touch.h"
#include "graphics/gdi_draw.h"
#include "graphics/gdi_font.h"
#include "hmi/screen_fixture.h"
#include "platform/platform.h"

using namespace screens;

namespace {

constexpr uint16_t kFace = 0xC638;
// At file scope because the reboot handler's lambda captures nothing; SetUp zeroes it for each
// test.
int g_reboots;

// 800 x 480: window (80, 5)-(719, 474); confirmation box (240, 162)-(559, 317)
// with Ok at (434, 262)-(534, 307) and Cancel at (265, 262)-(365, 307).
constexpr int kBackupX = 240, kRestoreX = 560, kRow1Y = 100, kClearY = 260, kExitY = 420;
constexpr int kOkX = 480, kCancelX = 310, kKeysY = 285;
// Ends at y 260, above the keys that start at 262, so comparisons of the body leave the keys out.
const GdiRect kBody{244, 203, 555, 260};

class BackupTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    g_reboots = 0;
    // A restart is only counted, so a test can go on and read the registers after a restore.
    PLAT_SetRebootHandler([](int) { ++g_reboots; });
    Program p;
    Page page;
    page.objects = {Def(25, 0x4001, {80, 5, 719, 474})};
    p.pages = {page};
    install(p);
    pass();
    ASSERT_EQ(PGM_state, PGM_RUNNING) << PGM_fault;
    TCH_BeepEnable(1);
    pass();
  }
  void touch(int x, int y) {
    tap(x, y);
    pass(2);
  }
  // The box body as drawn now, and as it looks with one centred line.
  std::vector<std::string> body() const { return art(kBody.left + 2, kBody.top, kBody.right - 2, kBody.bottom, 0, kFace); }
  // Checks the text by pixels: keeps what the screen drew, draws the expected line over the same
  // area and compares the two. A match returns just the text; a mismatch returns the rows as
  // drawn, so the failed expectation prints the picture.
  std::vector<std::string> oneLine(const char* text) {
    std::vector<std::string> now = body();
    GDI_SetPen(dc_, 0, 1, GDI_NONE);
    GDI_SetFillColor(dc_, kFace);
    GDI_Rectangle(dc_, kBody.left, kBody.top, kBody.right + 1, kBody.bottom + 1);
    GDI_SelectFont(dc_, 32, nullptr, nullptr);
    GDI_SetTextColor(dc_, 0);
    GDI_SetFillColor(dc_, GDI_NONE);
    char buf[48];
    // The text starts one byte in, after this 1, which leaves 47 bytes: up to 46 characters fit
    // before the terminator.
    buf[0] = 1;
    std::snprintf(buf + 1, sizeof buf - 1, "%s", text);
    GDI_RectByteTextOut(dc_, 0x24, &kBody, buf + 1);
    std::vector<std::string> want = body();
    // Puts the page's own drawing back over the reference, so later calls of body() see the
    // screen's output again.
    OBJM_PaintPage();
    return want == now ? std::vector<std::string>{text} : now;
  }
  // Sends key code 27 straight to the page's first object, without a tap, and hands back that
  // object's result code.
  uint16_t escape() { return doTbl[0].Signal(doTbl[0].definition, doTbl[0].record, OBJ_SIG_KEY, 27); }
};

TEST_F(BackupTest, FirstBackupCreatesThenOverwrites) {
  plc_reg[1000] = 0x1234;
  touch(kBackupX, kRow1Y);
  EXPECT_EQ(oneLine("Create New Backup?"), std::vector<std::string>{"Create New Backup?"});
  touch(kOkX, kKeysY);
  // Registers take two bytes each in the image, so register 1000 lies at offset 2000.
  EXPECT_EQ(UTIL_GetWord(crcsize_tbl + BKP_IMAGE + 2000), 0x1234);
  touch(kBackupX, kRow1Y);
  EXPECT_EQ(oneLine("Overwrite Backup?"), std::vector<std::string>{"Overwrite Backup?"});
  touch(kCancelX, kKeysY);
  EXPECT_EQ(px(kCancelX, kKeysY), kFace) << "back on the menu: the Backup button";
}

TEST_F(BackupTest, ClearWithoutBackupOffersOkOnlyAndEscapeStays) {
  // 560 - 160 = 400, the middle of the window.
  touch(kRestoreX - 160, kClearY);  // Clear Backup, centred
  EXPECT_EQ(oneLine("No Backup to Clear!"), std::vector<std::string>{"No Backup to Clear!"});
  // Taken after oneLine has repainted the page, so it holds the box as the screen itself draws it.
  std::vector<std::string> box = body();
  touch(kCancelX, kKeysY);
  EXPECT_EQ(escape(), OBJ_RES_CHANGED);
  pass();
  EXPECT_EQ(body(), box) << "neither Cancel nor Escape leaves the box";
  touch(kOkX, kKeysY);
  // Ok does: the menu answers again.
  touch(kBackupX, kRow1Y);
  EXPECT_EQ(oneLine("Create New Backup?"), std::vector<std::string>{"Create New Backup?"});
}

// A backup that cannot be stored (a full flash) says so in an Ok-only box;
// the old backup stays, and Ok returns to the menu.
TEST_F(BackupTest, BackupThatCannotBeStoredSaysSoAndKeepsTheOldOne) {
  plc_reg[1000] = 0x1234;
  ASSERT_EQ(StoreBBRAM(), 1);
  const std::vector<uint8_t> old = root_.readFile("/mnt/cfg/bkpreg.dta");
  // Differs from the stored value, so a backup that went through in spite of the fault would show
  // in the image.
  plc_reg[1000] = 0x4321;
  touch(kBackupX, kRow1Y);
  // Set once the box is open and cleared right after Ok, so the full disk is met only while the
  // confirmed backup is handled.
  PLAT_FaultSet(PLAT_FAULT_DISK_FULL, 1);
  touch(kOkX, kKeysY);
  PLAT_FaultClear();
  EXPECT_EQ(oneLine("Backup Failed!"), std::vector<std::string>{"Backup Failed!"});
  EXPECT_EQ(root_.readFile("/mnt/cfg/bkpreg.dta"), old);
  // The image in memory must keep the old value as well as the file.
  EXPECT_EQ(UTIL_GetWord(crcsize_tbl + BKP_IMAGE + 2000), 0x1234);
  std::vector<std::string> box = body();
  touch(kCancelX, kKeysY);
  EXPECT_EQ(body(), box) << "Ok only";
  touch(kOkX, kKeysY);
  touch(kBackupX, kRow1Y);
  // Being asked to overwrite, not create, shows that the old backup still counts as present.
  EXPECT_EQ(oneLine("Overwrite Backup?"), std::vector<std::string>{"Overwrite Backup?"});
}

TEST_F(BackupTest, RestoreRestartsWithTheSavedRegisters) {
  plc_reg[1000] = 0x5555;
  StoreBBRAM();
  // Cleared so that 0x5555 can only come back from the backup; after Cancel it must still be 0.
  plc_reg[1000] = 0;
  touch(kRestoreX, kRow1Y);
  touch(kCancelX, kKeysY);
  EXPECT_EQ(plc_reg[1000], 0);
  EXPECT_EQ(g_reboots, 0);
  touch(kRestoreX, kRow1Y);
  touch(kOkX, kKeysY);
  EXPECT_EQ(plc_reg[1000], 0x5555);
  EXPECT_EQ(g_reboots, 1);
}

TEST_F(BackupTest, ExitClosesTheScreen) {
  // Zeroed so that the count below comes from this tap and its pass alone.
  beep_count = 0;
  tap(400, kExitY);
  pass();
  EXPECT_EQ(beep_count, 3);
  // The same key gives OBJ_RES_CHANGED while the Ok-only box is open.
  EXPECT_EQ(escape(), OBJ_RES_RELEASE) << "Escape on the menu closes as Exit does";
}

}  // namespace
