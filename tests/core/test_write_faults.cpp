// The writers of the register image, the register backup and the application
// tables under injected I/O faults (a failed write, sync or rename, a full
// disk): a failed save reports the failure and leaves the old file whole.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/services/sys_services.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_backup.h"
#include "core/tables/reg_image.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/tables.h"

namespace {

struct Fault {
  int kind;
  int nth;
};
const Fault kFaults[] = {
    {PLAT_FAULT_WRITE, 1},  {PLAT_FAULT_WRITE, 2},  {PLAT_FAULT_WRITE, 3},  {PLAT_FAULT_SYNC, 1},
    {PLAT_FAULT_SYNC, 2},   {PLAT_FAULT_RENAME, 1}, {PLAT_FAULT_RENAME, 2}, {PLAT_FAULT_DISK_FULL, 1},
};

class WriteFaultTest : public PanelTest {
 protected:
  // Register file and battery-backed area filled with one generation.
  static void fill(uint16_t gen) {
    for (uint32_t i = 0; i < PLC_REG_WORDS; ++i) plc_reg[i] = gen;
    std::memset(bbram, gen & 0xFF, sizeof bbram);
  }
};

TEST_F(WriteFaultTest, RegisterImageSaveThatFailsKeepsTheOldFilesWhole) {
  ASSERT_EQ(CrtAutoSaveRegFile(), 1);
  root_.writeFile("/mnt/cfg/bbram.dta", std::vector<uint8_t>(BBRAM_SIZE, 0));
  fill(1);
  ASSERT_EQ(AutoSaveRegisters(), 1);
  const std::vector<uint8_t> oldImage = root_.readFile("/mnt/cfg/autoreg.dta");
  const std::vector<uint8_t> oldBbram = root_.readFile("/mnt/cfg/bbram.dta");
  fill(2);
  ASSERT_EQ(AutoSaveRegisters(), 1);
  const std::vector<uint8_t> newImage = root_.readFile("/mnt/cfg/autoreg.dta");
  const std::vector<uint8_t> newBbram = root_.readFile("/mnt/cfg/bbram.dta");
  ASSERT_NE(oldImage, newImage);

  for (const Fault& f : kFaults) {
    SCOPED_TRACE(testing::Message() << "fault " << f.kind << " at call " << f.nth);
    fill(1);
    ASSERT_EQ(AutoSaveRegisters(), 1);
    fill(2);
    PersStatus_Put(0);
    PLAT_FaultSet(f.kind, f.nth);
    int r = AutoSaveRegisters();
    PLAT_FaultClear();
    std::vector<uint8_t> image = root_.readFile("/mnt/cfg/autoreg.dta");
    std::vector<uint8_t> bb = root_.readFile("/mnt/cfg/bbram.dta");
    EXPECT_TRUE(image == oldImage || image == newImage) << "the image is whole";
    EXPECT_TRUE(bb == oldBbram || bb == newBbram) << "the battery-backed area is whole";
    if (r == 1) {
      EXPECT_EQ(image, newImage);
      EXPECT_EQ(bb, newBbram);
    } else {
      EXPECT_NE(PersStatus_Get() & PSTAT_REG_SAVE, 0) << "the failure is reported";
      EXPECT_FALSE(image == newImage && bb == newBbram) << "a reported failure changed nothing it failed on";
    }
    if (f.kind == PLAT_FAULT_DISK_FULL || (f.kind == PLAT_FAULT_WRITE && f.nth == 1)) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(bb, oldBbram);
    }
    if (f.kind == PLAT_FAULT_DISK_FULL) {
      EXPECT_EQ(image, oldImage);
    }
  }
}

TEST_F(WriteFaultTest, RegisterBackupFileThatFailsKeepsTheOldFileWhole) {
  fill(1);
  StoreBBRAM();
  const std::vector<uint8_t> old = root_.readFile("/mnt/cfg/bkpreg.dta");
  ASSERT_EQ(old.size(), 16 + PLC_REG_BYTES);
  for (const Fault& f : kFaults) {
    if (f.nth > 1) continue;  // one file, one call of each kind
    SCOPED_TRACE(testing::Message() << "fault " << f.kind);
    fill(2);
    StoreBBRAM();  // the file holds generation 2
    PLAT_FaultSet(f.kind, f.nth);
    fill(3);
    StoreBBRAM();
    PLAT_FaultSet(f.kind, f.nth);
    EXPECT_EQ(BkpRegisters(), 0) << "the failure is reported";
    PLAT_FaultClear();
    std::vector<uint8_t> now = root_.readFile("/mnt/cfg/bkpreg.dta");
    ASSERT_EQ(now.size(), old.size());
    EXPECT_EQ(UTIL_GetWord(now.data() + 16), 2) << "the file still holds the last stored backup";
  }
}

TEST_F(WriteFaultTest, ApplicationSaveThatFailsLeavesOneWholeApplication) {
  tables::App a, b;
  a.ladder = tables::LadderBody({0x400, tables::END}, 0x8001);
  a.io = tables::Pattern(60, 1);
  a.screen = tables::Pattern(300, 2);
  b.ladder = tables::LadderBody({0x401, 0x402, tables::END}, 0x8001);
  b.io = tables::Pattern(60, 7);
  b.screen = tables::Pattern(300, 8);
  ASSERT_EQ(CrtAutoSaveRegFile(), 1);  // a whole save ends with the register image
  for (const Fault& f : kFaults) {
    SCOPED_TRACE(testing::Message() << "fault " << f.kind << " at call " << f.nth);
    tables::Install(a);
    ASSERT_NE(SaveProgram(), 0);
    const std::vector<uint8_t> oldLadder = root_.readFile("/mnt/cfg/ladder.pgm");
    tables::Install(b);
    PersStatus_Put(0);
    PLAT_FaultSet(f.kind, f.nth);
    int r = SaveProgram();
    PLAT_FaultClear();
    EXPECT_EQ(r, 0) << "the failure is reported";
    EXPECT_NE(PersStatus_Get() & (PSTAT_LADDER_SAVE | PSTAT_APP_SAVE), 0);
    tables::Wipe();
    PersStatus_Put(0);
    ASSERT_EQ(LoadProgram(), 1);
    std::vector<uint8_t> la = tables::Block(a.ladder), lb = tables::Block(b.ladder);
    bool holdsA = std::memcmp(ladder_bl, la.data(), la.size()) == 0;
    bool holdsB = std::memcmp(ladder_bl, lb.data(), lb.size()) == 0;
    EXPECT_TRUE(holdsA || holdsB) << "one whole application";
    if (f.kind == PLAT_FAULT_DISK_FULL || f.kind == PLAT_FAULT_WRITE) {
      EXPECT_TRUE(holdsA) << "a save that could not write its data leaves the old application";
      EXPECT_EQ(root_.readFile("/mnt/cfg/ladder.pgm"), oldLadder);
    }
  }
}

}  // namespace
