// Register backup: store, restore with and without the flag, erase, the
// request bits of system register 164 and the start-up mirror refresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "core/tables/reg_backup.h"
#include "iec/t5_reg_backup.h"
#include "core/tables/reg_image.h"
#include "hmi/pgm.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

// Counts the reboots asked for through the platform hook, so a test can see that a restore ended
// in one while the test process runs on.
int g_reboots;
void countReboot(int) { ++g_reboots; }

bool bit(PlcRegAddr a) {
  uint8_t v = 0;
  PlcReg_Get(&v, a, 1);
  return v;
}

void setBit(PlcRegAddr a, bool on) {
  uint8_t v = on;
  PlcReg_SetRaw(a, &v, 1);
}

// Each test starts with a counting reboot handler and an empty register image on disk. Requests
// are set as bits and served by PGM_TheLoop, or the test calls the backup functions directly.
class RegBackupTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    g_reboots = 0;
    PLAT_SetRebootHandler(countReboot);
    // A save writes no register image while autoreg.dta is missing, so tests that look into it
    // after a restore need it created first.
    ASSERT_EQ(CrtAutoSaveRegFile(), 1);
  }
  void TearDown() override {
    PLAT_SetRebootHandler(nullptr);
    PanelTest::TearDown();
  }
  std::vector<uint8_t> backupFile() { return root_.readFile("/mnt/cfg/bkpreg.dta"); }
  // A missing or wrongly sized file gives 0xDEAD, which no caller expects, so the check fails
  // instead of reading past the data. Word 3000 lies at byte 8 + 6000 = 6008.
  uint16_t autoregWord(uint32_t word) {
    auto f = root_.readFile("/mnt/cfg/autoreg.dta");
    return f.size() == 8 + PLC_REG_BYTES ? UTIL_GetWord(f.data() + 8 + 2 * word) : 0xDEAD;
  }
};

TEST_F(RegBackupTest, RequestBitStoresWithinOneScreenPass) {
  plc_reg[3000] = 0x1111;
  setBit(BKP_BIT_STORE, true);
  // Set by hand, so the check after the pass shows that a store clears it.
  setBit(BKP_BIT_RESTORED, true);
  PGM_TheLoop();
  EXPECT_FALSE(bit(BKP_BIT_STORE));
  EXPECT_TRUE(bit(BKP_BIT_PRESENT));
  EXPECT_FALSE(bit(BKP_BIT_RESTORED));

  auto f = backupFile();
  ASSERT_EQ(f.size(), 8 + PLC_REG_BYTES + 8);
  EXPECT_EQ(UTIL_GetDword(f.data() + 4), PLC_REG_BYTES);
  // The CRC covers the registers alone, not the 8 header bytes or the 8 bytes behind the
  // registers.
  EXPECT_EQ(UTIL_GetWord(f.data()), crc16(f.data() + 8, PLC_REG_BYTES));
  EXPECT_EQ(UTIL_GetWord(f.data() + 8 + 2 * 3000), 0x1111);
  EXPECT_EQ(f[BKP_MARKER], 90);
  EXPECT_EQ(f[BKP_RESTORED], 0xFF);
}

// A requested store whose file cannot be written: the request is taken, the
// block and the status bits show the backup the old file holds (or none), and
// the failure shows in the persistent status word and its register copy.
TEST_F(RegBackupTest, RequestedStoreThatFailsKeepsTheOldBackupAndReportsIt) {
  for (bool oldBackup : {true, false}) {
    SCOPED_TRACE(oldBackup ? "over an old backup" : "no backup before");
    // The first round leaves a file behind; without this the second round would not start without
    // a backup.
    EraseBackupData();
    if (oldBackup) {
      plc_reg[3000] = 0x1111;
      ASSERT_EQ(StoreBBRAM(), 1);
    }
    const bool hadFile = root_.exists("/mnt/cfg/bkpreg.dta");
    const std::vector<uint8_t> oldFile = hadFile ? backupFile() : std::vector<uint8_t>();
    plc_reg[3000] = 0x2222;
    // Both copies start at 0, so the bit found later comes from this store.
    PersStatus_Put(0);
    plc_reg[REGW_PERS_STATUS] = 0;
    setBit(BKP_BIT_STORE, true);
    PLAT_FaultSet(PLAT_FAULT_WRITE, 1);
    PGM_TheLoop();
    PLAT_FaultClear();
    EXPECT_FALSE(bit(BKP_BIT_STORE)) << "the request was served";
    EXPECT_EQ(bit(BKP_BIT_PRESENT), oldBackup);
    EXPECT_EQ(root_.exists("/mnt/cfg/bkpreg.dta"), hadFile);
    if (hadFile) {
      EXPECT_EQ(backupFile(), oldFile);
    }
    if (oldBackup) {
      // The block in memory must not keep the 0x2222 of the failed store either.
      EXPECT_EQ(UTIL_GetWord(crcsize_tbl + BKP_IMAGE + 2 * 3000), 0x1111);
    }
    EXPECT_NE(PersStatus_Get() & PSTAT_REG_SAVE, 0);
    EXPECT_NE(plc_reg[REGW_PERS_STATUS] & PSTAT_REG_SAVE, 0);
  }
}

TEST_F(RegBackupTest, RestoreKeepsTheRunModeAndMarksOnlyWithTheFlag) {
  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    // The backup gets mode 0 and the live register is 2 when the restore runs. Finding 2
    // afterwards shows that the mode was kept, while word 3000 went back to 0x1111.
    SysReg(5) = 0;
    plc_reg[3000] = 0x1111;
    StoreBBRAM();
    plc_reg[3000] = 0x2222;
    SysReg(5) = 2;
    // The count runs on through both rounds, so only the difference is checked.
    int reboots = g_reboots;
    RestoreBBRAM(flag);
    EXPECT_EQ(g_reboots, reboots + 1);
    EXPECT_EQ(plc_reg[3000], 0x1111);
    EXPECT_EQ(SysReg(5), 2);
    EXPECT_TRUE(bit(BKP_BIT_PRESENT));
    EXPECT_EQ(bit(BKP_BIT_RESTORED), flag == 1);
    // What the next start loads: the restored registers, cleanly shut down.
    EXPECT_EQ(autoregWord(3000), 0x1111);
    EXPECT_EQ(autoregWord(127 + 5), 2);
    EXPECT_TRUE(root_.exists("/mnt/cfg/saved.dat"));
    EXPECT_EQ(backupFile()[BKP_RESTORED], flag == 1 ? 0 : 0xFF);
    PGM_TheLoop();
    EXPECT_EQ(bit(BKP_BIT_RESTORED), flag == 1);
  }
}

TEST_F(RegBackupTest, DamagedBackupIsNotRestored) {
  plc_reg[3000] = 0x1111;
  StoreBBRAM();
  // Only the block in memory is damaged and the file stays whole, so the refusal rests on the CRC
  // check of the block.
  crcsize_tbl[BKP_IMAGE + 10] ^= 0xFF;
  plc_reg[3000] = 0x2222;
  RestoreBBRAM(1);
  EXPECT_EQ(plc_reg[3000], 0x2222);
  EXPECT_EQ(g_reboots, 0);
  EXPECT_TRUE(root_.readFile("/mnt/cfg/autoreg.dta").empty());

  StoreBBRAM();
  // The fresh store made the CRC right again; now the size field alone is wrong, by one register.
  UTIL_PutDword(crcsize_tbl + 4, PLC_REG_BYTES - 2);
  RestoreBBRAM(0);
  EXPECT_EQ(g_reboots, 0);
}

TEST_F(RegBackupTest, EraseAlsoWithoutBackupDeletesTheFile) {
  StoreBBRAM();
  setBit(BKP_BIT_ERASE, true);
  PGM_TheLoop();
  EXPECT_FALSE(bit(BKP_BIT_ERASE));
  EXPECT_FALSE(bit(BKP_BIT_PRESENT));
  EXPECT_FALSE(bit(BKP_BIT_RESTORED));
  EXPECT_FALSE(root_.exists("/mnt/cfg/bkpreg.dta"));
  EXPECT_EQ(UTIL_GetDword(crcsize_tbl + 4), 0xFFFFFFFFu);

  root_.writeText("/mnt/cfg/bkpreg.dta", "left over");
  EraseBackupData();
  EXPECT_FALSE(root_.exists("/mnt/cfg/bkpreg.dta"));
}

TEST_F(RegBackupTest, StartUpLoadsTheBackupAndRefreshesTheMirrors) {
  plc_reg[3000] = 0x3333;
  StoreBBRAM();
  // With the block wiped, a marker or register found later must have come from the file.
  std::memset(crcsize_tbl, 0, sizeof crcsize_tbl);
  // Each table header has a value mirrored to one register and a second mirrored to a double word.
  // 0x00020004 and 70000 need more than 16 bits, so a lost upper half would show.
  NvHdr_Set(ladder_bl, 0x1001, 0x00020004);
  NvHdr_Set(io_config_bl, 0x1002, 12);
  NvHdr_Set(vkt_pgm_bl, 0x1003, 300);
  NvHdr_Set(sms_table_bl, 0x1004, 77);
  UTIL_PutDword(rom_map_tbl + 512, 0xABCD);
  UTIL_PutDword(rom_map_tbl + 516, 70000);

  RestoreSRReg(0, 0, 0);
  EXPECT_EQ(crcsize_tbl[BKP_MARKER], 90);
  EXPECT_EQ(UTIL_GetWord(crcsize_tbl + 8 + 2 * 3000), 0x3333);
  EXPECT_EQ(SysReg(23), 0x1001);
  EXPECT_EQ(SysRegDword(11), 0x00020004u);
  EXPECT_EQ(SysReg(26), 0x1002);
  EXPECT_EQ(SysRegDword(17), 12u);
  EXPECT_EQ(SysReg(125), 0x1003);
  EXPECT_EQ(SysRegDword(113), 300u);
  EXPECT_EQ(SysReg(147), 0x1004);
  EXPECT_EQ(SysRegDword(143), 77u);
  EXPECT_EQ(SysReg(127), 0xABCD);
  EXPECT_EQ(SysRegDword(117), 70000u);

  // Without a file, or with a short one, no backup is believed.
  auto full = backupFile();
  // The size field in the header still gives the full length; only the file itself is short.
  full.resize(5000);
  root_.writeFile("/mnt/cfg/bkpreg.dta", full);
  RestoreSRReg(0, 0, 0);
  EXPECT_NE(crcsize_tbl[BKP_MARKER], 90);
  PLAT_Unlink("/mnt/cfg/bkpreg.dta");
  RestoreSRReg(0, 0, 0);
  EXPECT_EQ(crcsize_tbl[BKP_RESTORED], 0xFF);
  PGM_TheLoop();
  EXPECT_FALSE(bit(BKP_BIT_PRESENT));
}

TEST_F(RegBackupTest, IecRetainBackupReplacesTheRetainFile) {
  std::vector<uint8_t> retain(3000);
  // The pattern repeats only after 256 bytes, so shifted or missing data would show.
  for (size_t i = 0; i < retain.size(); ++i) retain[i] = static_cast<uint8_t>(i * 13);
  root_.writeFile("/mnt/cfg/T5_BKP.RET", retain);
  root_.writeText("/mnt/cfg/t5.ret", "old");
  t5_reg_load_backup();
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.ret"), retain);
}

}  // namespace
