// The writers of the register image, the register backup and the application
// tables under injected I/O faults (a failed write, sync or rename, a full
// disk): a failed save reports the failure and leaves the old file whole.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/services/sys_services.h"
#include "core/regs/plc_reg.h"
#include "core/tables/mac_id.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_backup.h"
#include "core/tables/reg_image.h"
#include "core/tables/touch_calib.h"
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
    EXPECT_EQ(StoreBBRAM(), 0) << "the caller learns of the failure";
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

// Writers of one small file under /mnt/cfg. prepare(gen) chooses the content
// the next run writes; runFailed runs the writer and answers whether it
// reported a failure (its result, or the persistent status word). The
// clean-stop marker's old state is its absence.
struct SmallWriter {
  const char* name;
  const char* file;
  bool replaces;
  std::function<void(int gen)> prepare;
  std::function<bool()> runFailed;
};

TouchCalib g_calib;

std::vector<SmallWriter> SmallWriters() {
  return {
      {"touch calibration", "/mnt/cfg/cal.dta", true,
       [](int gen) {
         g_calib = TouchCalib{};
         g_calib.x_offset = gen;
         g_calib.y_scale = 480 + gen;
       },
       [] { return StrTchClb(&g_calib) != 1; }},
      {"MAC identity", "/mnt/cfg/TINYIMGE.BIN", true,
       [](int gen) {
         // The record with the address and its text as a run leaves them.
         const uint8_t mac[6] = {0x02, 0x50, 0x4E, 0x12, 0x34, static_cast<uint8_t>(gen)};
         std::memcpy(tinyImage + TINY_MAC, mac, 6);
         char text[TINY_MAC_TEXT_LEN + 1];
         std::snprintf(text, sizeof text, "02:50:4E:12:34:%02X", gen);
         std::memcpy(tinyImage + TINY_MAC_TEXT, text, TINY_MAC_TEXT_LEN);
       },
       [] {
         uint32_t shown = SysRegDword(35);
         if (SaveAndSetMACID() == 0) return false;
         EXPECT_EQ(SysRegDword(35), shown) << "an identity that was not stored is not shown";
         return true;
       }},
      {"network registers before an erase", "/mnt/cfg/retnreg.dta", true,
       [](int gen) {
         SysReg(29) = static_cast<uint16_t>(gen);
         SysReg(30) = static_cast<uint16_t>(gen + 100);
       },
       [] {
         PersStatus_Put(0);
         DelAutoRegFile();
         return (PersStatus_Get() & PSTAT_REG_SAVE) != 0;
       }},
      {"clean-stop marker", "/mnt/cfg/saved.dat", false, [](int) {},
       [] {
         PersStatus_Put(0);
         CreateSavedFile();
         return (PersStatus_Get() & PSTAT_REG_SAVE) != 0;
       }},
  };
}

class SmallWriterFaultTest : public WriteFaultTest {
 protected:
  std::vector<uint8_t> state(const SmallWriter& w) const {
    return root_.exists(w.file) ? root_.readFile(w.file) : std::vector<uint8_t>();
  }
  // Leaves the file as its old generation.
  void writeOld(const SmallWriter& w) {
    w.prepare(1);
    ASSERT_FALSE(w.runFailed());
    if (!w.replaces) PLAT_Unlink(w.file);
  }
  // The old and the new file as whole runs write them.
  void generations(const SmallWriter& w, std::vector<uint8_t>* oldBytes, std::vector<uint8_t>* newBytes) {
    w.prepare(2);
    ASSERT_FALSE(w.runFailed());
    *newBytes = state(w);
    writeOld(w);
    *oldBytes = state(w);
    ASSERT_NE(*oldBytes, *newBytes);
  }
};

TEST_F(SmallWriterFaultTest, FailedWriteKeepsTheOldFileAndIsReported) {
  for (const SmallWriter& w : SmallWriters()) {
    SCOPED_TRACE(w.name);
    std::vector<uint8_t> oldBytes, newBytes;
    generations(w, &oldBytes, &newBytes);
    for (const Fault& f : kFaults) {
      SCOPED_TRACE(testing::Message() << "fault " << f.kind << " at call " << f.nth);
      writeOld(w);
      w.prepare(2);
      PLAT_FaultSet(f.kind, f.nth);
      bool failed = w.runFailed();
      PLAT_FaultClear();
      // One file: one write, a sync of the file, the rename, then the sync of
      // the folder, after which the new file stands.
      if (f.nth == 1) {
        EXPECT_TRUE(failed) << "the failure is reported";
        EXPECT_EQ(state(w), oldBytes) << "the old file is whole";
      } else {
        EXPECT_FALSE(failed);
        EXPECT_EQ(state(w), newBytes);
      }
      EXPECT_FALSE(root_.exists(std::string(w.file) + ".tmp"));
    }
  }
}

// A power cut at each write, sync and rename of the writer in turn (a child
// process killed at that step) leaves the old file or the new one whole.
TEST_F(SmallWriterFaultTest, CutAtAnyStepLeavesTheOldOrTheNewFile) {
  for (const SmallWriter& w : SmallWriters()) {
    SCOPED_TRACE(w.name);
    std::vector<uint8_t> oldBytes, newBytes;
    generations(w, &oldBytes, &newBytes);
    bool completed = false;
    int cuts = 0;
    for (int step = 1; step < 10 && !completed; ++step) {
      writeOld(w);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        w.prepare(2);
        PLAT_FaultSet(PLAT_FAULT_CUT, step);
        w.runFailed();
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      completed = !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      cuts += completed ? 0 : 1;
      std::vector<uint8_t> now = state(w);
      EXPECT_TRUE(now == oldBytes || now == newBytes) << "step " << step;
      if (completed) {
        EXPECT_EQ(now, newBytes);
      }
      PLAT_RemoveAtomicLeftover(w.file);
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(cuts, 0);
  }
}

}  // namespace
