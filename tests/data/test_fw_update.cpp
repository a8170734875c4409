// Firmware update from the card: the folder search, the copy into the
// firmware volume, the save and the restart, and a failed copy that changes
// nothing.
#include <string>

#include "data/fw_update.h"
#include "data/capture.h"
#include "media_fixture.h"
#include "platform/platform.h"

namespace {

// The reboot handler is a plain function, so its count lives outside the fixture and is zeroed in
// SetUp.
int g_reboots;
void countReboot(int) { ++g_reboots; }

class FwUpdate : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    g_reboots = 0;
    PLAT_SetRebootHandler(countReboot);
    mkdirs("/mnt/firm");
    // This marker tells the outcomes apart: a successful update removes it and a failed one leaves
    // it as it was.
    put("/mnt/firm/qr7e", "mark");
    put("/mnt/cfg/autoreg.dta", "");  // the register image the update saves into
    SysReg(5) = 2;
    // Registers 38 and 59 give the running version, 123.050. Folder V0123045 reads as 123.045 and
    // is older; V0123100 is 123.100 and newer.
    SysReg(38) = 123;
    SysReg(59) = 50;
    SysReg(154) = FW_UPDATE_SEARCH | FW_SEARCH_PENDING;
    plc_reg[REGW_INITRD_VER] = 0;
  }
  void TearDown() override {
    // A write fault set by one test would otherwise reach the next.
    PLAT_FaultClear();
    MediaTest::TearDown();
  }
  void image(const std::string& folder, const std::string& body) {
    put("/mnt/USB0/UPDATE/" + folder + "/vmt9ewc", body);
  }
  // The result is 0 even when the copy fails, so the tests judge by the flags, the files and the
  // restart count.
  int search() {
    CfmDirReq q{0, nullptr, 1};
    return GetFirmwareDir(0, &q, 0);
  }
};

TEST_F(FwUpdate, NewestFolderIsCopiedSavedAndTheControllerRestarts) {
  image("V0123045", "old build");
  image("V0123100", "new build");
  // Its number is the highest of the three, so it would win if plain files were considered.
  put("/mnt/USB0/UPDATE/V0125000", "a file, not a folder");
  EXPECT_EQ(search(), 0);
  EXPECT_EQ(root_.readText("/mnt/firm/firmware"), "new build");
  EXPECT_EQ(g_reboots, 1);
  EXPECT_FALSE(root_.exists("/mnt/firm/qr7e"));
  // The image began empty, so its size shows that the save took place.
  EXPECT_GT(root_.readFile("/mnt/cfg/autoreg.dta").size(), 109176u);
  EXPECT_EQ(SysReg(154) & (FW_UPDATE_SEARCH | FW_COPY_FAILED), 0);
  EXPECT_EQ(SysReg(5), 2);  // the mode saved with the application
}

TEST_F(FwUpdate, NothingNewerOrAnEmptyImageLoadsNothing) {
  image("V0124000", "image");
  // The running version is now 124.000, equal to the folder, and equal does not count as newer.
  SysReg(38) = 124;
  SysReg(59) = 0;
  EXPECT_EQ(search(), 0);
  EXPECT_EQ(SysReg(154) & FW_SEARCH_PENDING, 0);
  EXPECT_EQ(g_reboots, 0);

  SysReg(38) = 123;
  // The first search cleared the pending bit, so it is set again. The folder is newer this time,
  // and only the empty image stops the update.
  SysReg(154) = FW_UPDATE_SEARCH | FW_SEARCH_PENDING;
  put("/mnt/USB0/UPDATE/V0124000/vmt9ewc", "");
  EXPECT_EQ(search(), 0);
  EXPECT_EQ(SysReg(5), 2);
  EXPECT_EQ(g_reboots, 0);
  EXPECT_FALSE(root_.exists("/mnt/firm/firmware"));
  EXPECT_EQ(SysReg(154) & FW_SEARCH_PENDING, 0);
}

TEST_F(FwUpdate, FailedCopyChangesNothingAndDoesNotRestart) {
  image("V0123100", std::string(200000, 'f'));
  PLAT_FaultSet(PLAT_FAULT_WRITE, 2);
  EXPECT_EQ(search(), 0);
  EXPECT_EQ(g_reboots, 0);
  EXPECT_TRUE(SysReg(154) & FW_COPY_FAILED);
  EXPECT_EQ(SysReg(5), 2);
  EXPECT_EQ(root_.readText("/mnt/firm/qr7e"), "mark");
  EXPECT_FALSE(root_.exists("/mnt/firm/firmware"));
  // Still empty as SetUp left it: no save follows a failed copy.
  EXPECT_TRUE(root_.readFile("/mnt/cfg/autoreg.dta").empty());
}

TEST_F(FwUpdate, ImmediateUpdateThroughTheMediaState) {
  // The immediate update takes its image from the card's root, not from a version folder.
  put("/mnt/USB0/vmt9ewc", "direct");
  SysReg(154) = FW_UPDATE_NOW;
  // The loop ends at the first restart, or after 400 passes so that a stuck update fails the test.
  for (int i = 0; i < 400 && !g_reboots; ++i) {
    sysDTic += 10;  // the 10-ms tick the media state's refresh waits on
    pass();
  }
  EXPECT_EQ(g_reboots, 1);
  EXPECT_EQ(root_.readText("/mnt/firm/firmware"), "direct");
  EXPECT_EQ(SysReg(154) & FW_UPDATE_NOW, 0);
}

}  // namespace
