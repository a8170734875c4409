// Register images, start-up load paths, identity files and power-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <ctime>
#include <cstdio>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/base/bytes.h"
#include "core/protocol/cmd.h"
#include "core/regs/plc_reg.h"
#include "core/run/fault.h"
#include "core/run/main_loop.h"
#include "core/run/power_down.h"
#include "core/services/sys_services.h"
#include "core/tables/cfg_files.h"
#include "core/tables/crc.h"
#include "core/tables/mac_id.h"
#include "core/tables/nvram.h"
#include "core/tables/reg_backup.h"
#include "core/tables/reg_image.h"
#include "core/tables/touch_calib.h"
#include "hmi/objm.h"
#include "platform/plat_wait.h"
#include "platform/platform.h"
#include "platform/soc_sim.h"
#include "support/devroot.h"
#include "support/probe_obj.h"

namespace {

// An image holds the CRC word at byte 0, a zero word at 2, the register byte count at 4 and the
// registers from byte 8 on.
constexpr size_t kImageSize = 8 + PLC_REG_BYTES;
// Where the power-down test reads the persistent status word straight from the simulated SoC
// registers, after the process that wrote it has ended.
constexpr uint32_t kStatusReg = 0x3E090;
constexpr uint32_t kCounterReg = 0x3E0A0;

// A register image file whose register words are all `fill`, with the given
// system registers set; crcOk = false damages the CRC.
std::vector<uint8_t> imageFile(uint16_t fill, std::initializer_list<std::pair<int, uint16_t>> sr,
                               bool crcOk = true) {
  std::vector<uint16_t> regs(PLC_REG_WORDS, fill);
  // System register n is register word 127 + n, so register 5, the run mode, is word 132.
  for (auto [n, v] : sr) regs[127 + n] = v;
  std::vector<uint8_t> f(kImageSize);
  std::memcpy(f.data() + 8, regs.data(), PLC_REG_BYTES);
  uint16_t crc = crc16(f.data() + 8, PLC_REG_BYTES);
  // Flipping the lowest bit gives a CRC that can never match, while the length and the registers
  // stay right.
  UTIL_PutWord(f.data(), crcOk ? crc : static_cast<uint16_t>(crc ^ 1));
  UTIL_PutWord(f.data() + 2, 0);
  UTIL_PutDword(f.data() + 4, PLC_REG_BYTES);
  return f;
}

// The tests build device files, run the start-up or save functions on them, and then compare the
// registers, the persistent status word and counter, and the files left behind.
class RegImageTest : public PanelTest {
 protected:
  bool imageValid(const std::vector<uint8_t>& f) {
    // The size is compared first, so the header and register reads stay inside the buffer.
    return f.size() == kImageSize && UTIL_GetDword(f.data() + 4) == PLC_REG_BYTES &&
           UTIL_GetWord(f.data()) == crc16(f.data() + 8, PLC_REG_BYTES);
  }
};

TEST_F(RegImageTest, FirstStartCreatesEmptyImagesAndForcesDefaults) {
  // Two words kept apart from the image, which come back as system registers 29 and 30 although
  // there is no image to load. DelAutoRegFile writes the same file.
  root_.writeFile("/mnt/cfg/retnreg.dta", Bytes().u16(12).u16(3).vec());
  root_.writeFile("/mnt/cfg/oeminfo", {0x05});
  EXPECT_TRUE(AutoLoadRegisters());
  EXPECT_EQ(fwload_set_def, 1);
  ASSERT_TRUE(root_.exists("/mnt/cfg/autoreg.dta"));
  ASSERT_TRUE(root_.exists("/mnt/cfg/bbram.dta"));
  // An empty file is enough to enable saving: AutoSaveRegisters fills an image that exists but
  // does not create one.
  EXPECT_TRUE(root_.readFile("/mnt/cfg/autoreg.dta").empty());
  EXPECT_TRUE(root_.readFile("/mnt/cfg/bbram.dta").empty());
  EXPECT_EQ(SysReg(29), 12);
  EXPECT_EQ(SysReg(30), 3);
  EXPECT_EQ(crc_header[3], 0x05);
  // A fresh unit carries no clean-shutdown mark: the start counts.
  EXPECT_EQ(SysReg(52), 1);
  EXPECT_EQ(AutoregFailed, 0);

  // From now on the images are kept: a mode change saves them whole.
  SysReg(100) = 0xBEEF;
  bbram[200] = 0x5A;
  EXPECT_EQ(AutoSaveRegisters(), 1);
  auto f = root_.readFile("/mnt/cfg/autoreg.dta");
  ASSERT_TRUE(imageValid(f));
  // System register 100 is word 127 + 100 = 227, found in the file behind the 8 header bytes.
  EXPECT_EQ(UTIL_GetWord(f.data() + 8 + 2 * 227), 0xBEEF);
  auto b = root_.readFile("/mnt/cfg/bbram.dta");
  ASSERT_EQ(b.size(), BBRAM_SIZE);
  EXPECT_EQ(b[200], 0x5A);
  struct stat st;
  ASSERT_EQ(stat(root_.host("/mnt/cfg/autoreg.dta").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegImageTest, SaveNeedsTheImageFileAndReportsFailures) {
  // A missing image gives result 0 but is not a failure, so the save bit of the status word stays
  // clear.
  EXPECT_EQ(AutoSaveRegisters(), 0);
  EXPECT_FALSE(root_.exists("/mnt/cfg/autoreg.dta"));
  EXPECT_FALSE(root_.exists("/mnt/cfg/bbram.dta"));
  EXPECT_EQ(PersStatus_Get() & PSTAT_REG_SAVE, 0u);

  // The battery-backed area is saved even without the register image; the
  // result stays 0.
  root_.writeFile("/mnt/cfg/bbram.dta", {});
  bbram[7] = 0x77;
  EXPECT_EQ(AutoSaveRegisters(), 0);
  EXPECT_FALSE(root_.exists("/mnt/cfg/autoreg.dta"));
  auto b = root_.readFile("/mnt/cfg/bbram.dta");
  ASSERT_EQ(b.size(), BBRAM_SIZE);
  EXPECT_EQ(b[7], 0x77);

  // A write that cannot complete leaves the old image and sets the status bit.
  ASSERT_EQ(CrtAutoSaveRegFile(), 1);
  PLAT_FaultSet(PLAT_FAULT_DISK_FULL, 1);
  EXPECT_EQ(AutoSaveRegisters(), 0);
  PLAT_FaultClear();
  EXPECT_NE(PersStatus_Get() & PSTAT_REG_SAVE, 0u);
  // Still empty as created: the failed save left no partial content under the real name.
  EXPECT_TRUE(root_.readFile("/mnt/cfg/autoreg.dta").empty());
}

TEST_F(RegImageTest, CleanStartLoadsTheImageAndConsumesTheMarker) {
  // The image carries bit 0x1000 of system register 4, the mark of an unclean run. A clean start
  // has to clear it and keep mode 2.
  root_.writeFile("/mnt/cfg/autoreg.dta", imageFile(0x1234, {{5, 2}, {4, 0x1000}}));
  root_.writeFile("/mnt/cfg/bbram.dta", std::vector<uint8_t>(BBRAM_SIZE, 0x33));
  CreateSavedFile();
  EXPECT_EQ(root_.readText("/mnt/cfg/saved.dat"), "Saved autoreg.dta");
  PersStatus_Put(PSTAT_CLEAN | PSTAT_APP_SAVE);
  PersCounter_Put(4);

  EXPECT_TRUE(AutoLoadRegisters());
  EXPECT_FALSE(root_.exists("/mnt/cfg/saved.dat"));
  EXPECT_EQ(plc_reg[1000], 0x1234);
  EXPECT_EQ(SysReg(5), 2);
  EXPECT_EQ(SysReg(4) & 0x1000, 0);
  EXPECT_EQ(bbram[BBRAM_SIZE - 1], 0x33);
  // The register copy shows the status word as the start found it, with the clean bit. The
  // persistent word loses that bit, so a run that ends without a proper power-down is not taken
  // for a clean one.
  EXPECT_EQ(plc_reg[REGW_PERS_STATUS], PSTAT_CLEAN | PSTAT_APP_SAVE);
  EXPECT_EQ(SysReg(52), 4);  // a clean start does not count
  EXPECT_EQ(PersStatus_Get(), PSTAT_APP_SAVE);
  EXPECT_EQ(AutoregFailed, 0);
}

TEST_F(RegImageTest, CleanStartWithDamagedImageRetriesOnTheUncleanPath) {
  // The CRC is wrong but the length is right. System register 180 is 0, so no start-up dialog
  // comes up.
  root_.writeFile("/mnt/cfg/autoreg.dta", imageFile(0x4321, {{5, 0}, {180, 0}}, false));
  CreateSavedFile();
  PersStatus_Put(PSTAT_CLEAN);
  PersCounter_Put(0);
  plc_reg[REGW_BATTERY_VOLTS] = 3300;

  // The first attempt takes the clean path, uses up saved.dat and fails on the CRC. With the
  // marker gone, the second attempt takes the unclean path, which accepts the registers despite
  // the CRC.
  EXPECT_FALSE(AutoLoadRegisters());
  EXPECT_FALSE(root_.exists("/mnt/cfg/saved.dat"));
  EXPECT_TRUE(AutoLoadRegisters());  // the start-up's second attempt
  // Loaded as read, mode as read; the run counts as unclean.
  EXPECT_EQ(plc_reg[1000], 0x4321);
  EXPECT_EQ(SysReg(5), 0);
  EXPECT_NE(SysReg(4) & 0x1000, 0);
  EXPECT_EQ(AutoregFailed, 1);
  EXPECT_EQ(SysReg(52), 0);
  // The load replaced the whole register file, this word included, so the voltage is set again
  // before the battery test.
  plc_reg[REGW_BATTERY_VOLTS] = 3300;
  EXPECT_EQ(SYS_BattTest(), 0);
}

// A file that cannot be opened or read at start-up: the attempt fails with
// the load bit, no area holds part of a file, and the start-up's next attempt
// takes the files whole.
TEST_F(RegImageTest, ARegisterImageThatCannotBeReadIsReportedAndNothingOfItApplied) {
  const std::vector<uint8_t> image = imageFile(0x1234, {{5, 0}, {180, 0}});
  for (int kind : {PLAT_FAULT_OPEN, PLAT_FAULT_READ}) {
    // Moves the fault through the first three opens or reads, so that it can strike at different
    // files and stages of the load.
    for (int nth = 1; nth <= 3; ++nth) {
      SCOPED_TRACE(testing::Message() << "fault " << kind << " at call " << nth);
      root_.writeFile("/mnt/cfg/autoreg.dta", image);
      root_.writeFile("/mnt/cfg/bbram.dta", std::vector<uint8_t>(BBRAM_SIZE, 0x33));
      CreateSavedFile();
      PersStatus_Put(PSTAT_CLEAN);
      // Known old contents: 0 in the registers and 0x55 in the battery-backed area, against 0x1234
      // and 0x33 in the files. A mixture of the two would mean a partial load.
      PlcReg_ClearWords(0, PLC_REG_WORDS - 1);
      std::memset(bbram, 0x55, BBRAM_SIZE);
      PLAT_FaultSet(kind, nth);
      const bool first = AutoLoadRegisters();
      PLAT_FaultClear();
      const bool bbramOld = std::all_of(bbram, bbram + BBRAM_SIZE, [](uint8_t b) { return b == 0x55; });
      const bool bbramNew = std::all_of(bbram, bbram + BBRAM_SIZE, [](uint8_t b) { return b == 0x33; });
      EXPECT_TRUE(bbramOld || bbramNew) << "the battery-backed area is old or whole";
      EXPECT_TRUE(plc_reg[1000] == 0 || plc_reg[1000] == 0x1234);
      // Both words have the same value before the load and in the image, so they differ only if
      // the load stopped between them.
      EXPECT_EQ(plc_reg[1000], plc_reg[40000]) << "the register file is old or whole";
      // The attempt may also succeed in spite of the fault; then there is no failure to report.
      if (!first) {
        EXPECT_NE(PersStatus_Get() & PSTAT_REG_LOAD, 0) << "the failure is reported";
      }
      bool loaded = first;
      // Together with the first call this allows ten attempts, now without a fault.
      for (int i = 0; i < 9 && !loaded; ++i) loaded = AutoLoadRegisters();
      EXPECT_TRUE(loaded);
      EXPECT_EQ(plc_reg[1000], 0x1234);
      EXPECT_EQ(bbram[0], 0x33);
    }
  }
}

TEST_F(RegImageTest, UncleanStartPaths) {
  // Each row is one start without saved.dat. The fill tells which file won: 0x0A0A is the register
  // image, 0x0B0B the backup. Both files hold mode 7, so an expected 7 means the mode was kept,
  // while 2 or 0 was set by the start-up. In the short-image row nothing is loaded and 0 is the
  // cleared register.
  struct Case {
    const char* name;
    bool backup;
    bool backupCrcOk;
    // In register 164, 0x20 asks for auto-load-run and 0x10 for run, so 0x30 leads to mode 2 and
    // 0x20 alone to mode 0. Register 180 at 1 allows the dialogs.
    uint16_t sr164, sr180;  // in the images
    int autoregKind;        // 0 good, 1 wrong CRC, 2 short
    bool result;
    uint16_t fill;          // register content that wins
    uint16_t mode;
    uint32_t statusBits;
  } cases[] = {
      {"no backup, no pop-up", false, false, 0, 0, 0, true, 0x0A0A, 2, 0},
      {"no backup, dialog 12 cancelled", false, false, 0, 1, 0, true, 0x0A0A, 0, 0},
      {"no backup, dialog 11 cancelled", false, false, 0x10, 1, 0, true, 0x0A0A, 0, 0},
      {"image with wrong CRC keeps its mode", false, false, 0, 0, 1, true, 0x0A0A, 7, 0},
      {"short image", false, false, 0, 0, 2, false, 0, 0, PSTAT_REG_LOAD},
      {"backup, auto-load-run and run", true, true, 0x30, 1, 0, true, 0x0B0B, 2, 0},
      {"backup, auto-load-run, no run", true, true, 0x20, 1, 0, true, 0x0B0B, 0, 0},
      {"backup, no pop-up keeps its mode", true, true, 0, 0, 0, true, 0x0B0B, 7, 0},
      {"backup offer cancelled", true, true, 0, 1, 0, true, 0x0A0A, 0, 0},
      {"damaged backup falls back", true, false, 0x30, 0, 0, true, 0x0A0A, 2, 0},
  };
  // The operator answers every start-up dialog with Cancel.
  ProbeType dialog(18, sizeof(ObjPopupData));
  // Stands in for the operator: as soon as the dialog object gets an update signal, its callback
  // receives 0, the answer for Cancel, and the pop-up is removed. Without an answer the cancelled
  // rows could not be tested.
  dialog.onSignal(0xC638, OBJ_SIG_UPDATE, [](ObjData* r) {
    auto* p = reinterpret_cast<ObjPopupData*>(r);
    if (p->callback) p->callback(0);
    OBJM_DestroyPopup(r->dc);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A device root for this row alone, so no image, backup or marker of an earlier row is found.
    DevRoot root;
    std::memset(plc_reg, 0, sizeof plc_reg);
    RegImage_ResetState();  // each case is a start of its own
    PersStatus_Put(0);
    PersCounter_Put(2);
    auto a = imageFile(0x0A0A, {{5, 7}, {164, c.sr164}, {180, c.sr180}}, c.autoregKind != 1);
    // One byte short is enough for the image to be refused with the load bit.
    if (c.autoregKind == 2) a.resize(a.size() - 1);
    root.writeFile("/mnt/cfg/autoreg.dta", a);
    if (c.backup) {
      auto b = imageFile(0x0B0B, {{5, 7}, {164, c.sr164}, {180, c.sr180}}, c.backupCrcOk);
      // The 8 bytes behind the registers: 90 marks a backup as present and 0xFF says it has not
      // been restored. They are added after the CRC was computed, which does not cover them.
      b.insert(b.end(), {90, 0xFF, 0, 0, 0, 0, 0, 0});
      root.writeFile("/mnt/cfg/bkpreg.dta", b);
    }
    EXPECT_EQ(AutoLoadRegisters(), c.result);
    if (c.result) {
      EXPECT_EQ(plc_reg[1000], c.fill);
    }
    EXPECT_EQ(SysReg(5), c.mode);
    EXPECT_NE(SysReg(4) & 0x1000, 0);
    EXPECT_EQ(AutoregFailed, 1);
    // Counted up from 2 once in every row, also where the load fails.
    EXPECT_EQ(SysReg(52), 3);
    EXPECT_EQ(plc_reg[REGW_PERS_STATUS], c.statusBits);
  }
}

TEST_F(RegImageTest, ImageCannotBeCreated) {
  // A directory under the image's name makes creating the file fail.
  ASSERT_EQ(mkdir(root_.host("/mnt/cfg/autoreg.dta").c_str(), 0755), 0);
  PersStatus_Put(PSTAT_APP_LOAD);
  EXPECT_EQ(CrtAutoSaveRegFile(), 0);
  EXPECT_EQ(plc_reg[REGW_PERS_STATUS], PSTAT_APP_LOAD | PSTAT_REG_CREATE);
  EXPECT_EQ(PersStatus_Get(), PSTAT_APP_LOAD);  // the persistent word keeps its value
}

TEST_F(RegImageTest, DeleteAndClearFiles) {
  root_.writeFile("/mnt/cfg/autoreg.dta", imageFile(1, {}));
  root_.writeFile("/mnt/cfg/bkpreg.dta", {1, 2, 3});
  // These two registers outlive the deletion: they are written to retnreg.dta as two words, 17 and
  // 2, from which the next first start takes them.
  SysReg(29) = 17;
  SysReg(30) = 2;
  PersStatus_Put(PSTAT_REG_LOAD);
  PersCounter_Put(9);
  EXPECT_EQ(DelAutoRegFile(), 1);
  EXPECT_FALSE(root_.exists("/mnt/cfg/autoreg.dta"));
  EXPECT_EQ(root_.readFile("/mnt/cfg/retnreg.dta"), Bytes().u16(17).u16(2).vec());
  // The old load error is gone and only the clean bit is left, so the deletion does not look like
  // a crash at the next start.
  EXPECT_EQ(PersStatus_Get(), PSTAT_CLEAN);
  EXPECT_EQ(PersCounter_Get(), 0u);
  EXPECT_EQ(DelAutoRegFile(), 0);

  // Made to look like a backup that is present and was restored, so both bytes have to change.
  crcsize_tbl[BKP_MARKER] = 90;
  crcsize_tbl[BKP_RESTORED] = 0;
  EXPECT_EQ(ClrRegFile(), 1);
  EXPECT_FALSE(root_.exists("/mnt/cfg/bkpreg.dta"));
  EXPECT_EQ(crcsize_tbl[BKP_MARKER], 0);
  EXPECT_EQ(crcsize_tbl[BKP_RESTORED], 0xFF);
}

// A save cut at any of its writes, syncs and renames leaves the old or the
// new image whole. Each round cuts a fresh save one step later, until a save
// runs through; cuts must have landed both before the commit (the old image)
// and after it (the new one). What a cut leaves half-written beside an image
// goes at the next start, and the images stay as they were.
TEST_F(RegImageTest, SaveCutAtAnyPointLeavesAWholeImage) {
  ASSERT_EQ(CrtAutoSaveRegFile(), 1);
  int before = 0, after = 0, leftovers = 0;
  bool completed = false;
  // The limit only keeps the test from running on if no save ever completes.
  for (int step = 1; step < 1000 && !completed; ++step) {
    // Each round has its own pair of values, for example 6 and 7 in step 3. The pair also differs
    // in the low byte, which is what fills the battery-backed area.
    const uint16_t oldGen = static_cast<uint16_t>(2 * step), newGen = static_cast<uint16_t>(2 * step + 1);
    for (uint32_t w = 0; w < PLC_REG_WORDS; ++w) plc_reg[w] = oldGen;
    std::memset(bbram, oldGen & 0xFF, sizeof bbram);
    ASSERT_EQ(AutoSaveRegisters(), 1);
    // The cut kills the process that saves, so a child does the saving and the parent inspects the
    // files it leaves.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (uint32_t w = 0; w < PLC_REG_WORDS; ++w) plc_reg[w] = newGen;
      std::memset(bbram, newGen & 0xFF, sizeof bbram);
      PLAT_FaultSet(PLAT_FAULT_CUT, step);
      AutoSaveRegisters();
      // Leaves the child at once, without running the parent's test clean-up on the shared device
      // root.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by SIGKILL was cut; any other end means that the step number lay beyond the
    // last step of the save.
    completed = !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    auto f = root_.readFile("/mnt/cfg/autoreg.dta");
    auto b = root_.readFile("/mnt/cfg/bbram.dta");
    ASSERT_TRUE(imageValid(f)) << "step " << step;
    const uint16_t found = UTIL_GetWord(f.data() + 8);
    // Samples every 997th word against the first; a mixture of old and new registers would have a
    // matching CRC only if it had been saved as such.
    for (uint32_t i = 0; i < PLC_REG_WORDS; i += 997) ASSERT_EQ(UTIL_GetWord(f.data() + 8 + 2 * i), found);
    ASSERT_EQ(b.size(), BBRAM_SIZE) << "step " << step;
    for (size_t i = 1; i < b.size(); i += 1009) ASSERT_EQ(b[i], b[0]);
    // The two files are replaced separately, so a cut between them may leave one old and one new.
    // Only each file by itself has to be whole.
    ASSERT_TRUE(b[0] == (oldGen & 0xFF) || b[0] == (newGen & 0xFF)) << "step " << step;
    // Does the start-up's clean-up and returns how many files it removed; a save that ran through
    // must leave none.
    const int left = CfgFiles_RemoveLeftovers();
    leftovers += left;
    if (completed) {
      EXPECT_EQ(left, 0) << "step " << step;
    }
    EXPECT_FALSE(root_.exists("/mnt/cfg/autoreg.dta.tmp") || root_.exists("/mnt/cfg/bbram.dta.tmp")) << "step " << step;
    EXPECT_EQ(root_.readFile("/mnt/cfg/autoreg.dta"), f) << "step " << step;
    EXPECT_EQ(root_.readFile("/mnt/cfg/bbram.dta"), b) << "step " << step;
    if (completed) {
      EXPECT_EQ(found, newGen);
    } else if (found == oldGen) {
      ++before;
    } else {
      ASSERT_EQ(found, newGen) << "step " << step;
      ++after;
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
  EXPECT_GT(leftovers, 0) << "some cuts left a temporary file";
}

TEST_F(RegImageTest, TouchCalibrationFileOrder) {
  // The first two fields, 8 and 0, do not go into the file. It starts with the last two, 4000 and
  // -3, followed by the four from -5 to 480: six double words, 24 bytes.
  TouchCalib t = {8, 0, -5, 7, 800, 480, 4000, -3};
  ASSERT_EQ(StrTchClb(&t), 1);
  EXPECT_EQ(root_.readFile("/mnt/cfg/cal.dta"),
            Bytes().u32(4000).u32(static_cast<uint32_t>(-3)).u32(static_cast<uint32_t>(-5)).u32(7).u32(800).u32(480).vec());
  TouchCalib r = {};
  ASSERT_EQ(ReadTchClb(&r), 1);
  EXPECT_EQ(r.x_offset, -5);
  EXPECT_EQ(r.y_mx, -3);
  EXPECT_EQ(r.x_scale, 800);
  // One byte short of the 24. The read is refused and the values read before stay in place.
  root_.writeFile("/mnt/cfg/cal.dta", std::vector<uint8_t>(23, 1));
  EXPECT_EQ(ReadTchClb(&r), 0);
  EXPECT_EQ(r.x_scale, 800);
}

// ---- MAC identities ----

const std::string kOui = "02:50:4E";

std::vector<uint8_t> recordWithPort0(std::initializer_list<uint8_t> mac) {
  // The address of port 0 starts at byte 8 of the record. An empty list leaves it all zero, a port
  // without an address.
  std::vector<uint8_t> r(TINY_IMAGE_SIZE, 0);
  std::copy(mac.begin(), mac.end(), r.begin() + 8);
  return r;
}

TEST_F(RegImageTest, SaveMacIdTakesTheNextAddress) {
  // The first line is the next free address, the second the end of the range. The port gets
  // 00:FF:FF and the list moves on to 01:00:00, so the increment has to carry through two bytes.
  root_.writeText("/mnt/USB/MACIDS.TXT", kOui + ":00:FF:FF\r\n" + kOui + ":01:00:10\r\n");
  auto rec = recordWithPort0({});
  EXPECT_EQ(SaveMACID(rec.data(), 0), 0);
  EXPECT_EQ(std::vector<uint8_t>(rec.begin() + 8, rec.begin() + 14),
            (std::vector<uint8_t>{0x02, 0x50, 0x4E, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(root_.readText("/mnt/USB/MACIDS.TXT"), kOui + ":01:00:00\r\n" + kOui + ":01:00:10\r\n");
  EXPECT_EQ(root_.readFile("/mnt/cfg/TINYIMGE.BIN"), rec);

  // A port that already has one of the maker's addresses keeps it.
  auto again = rec;
  EXPECT_EQ(SaveMACID(again.data(), 0), 0);
  EXPECT_EQ(again, rec);
  EXPECT_EQ(root_.readText("/mnt/USB/MACIDS.TXT"), kOui + ":01:00:00\r\n" + kOui + ":01:00:10\r\n");
}

TEST_F(RegImageTest, SaveMacIdRefusals) {
  // Result 3 stands for a missing list, 4 for a next address beyond the end of the range, as 11 is
  // beyond 10, and 2 for a list that cannot be used.
  struct Case {
    const char* name;
    const char* list;  // null: no file
    int result;
  } cases[] = {
      {"missing list", nullptr, 3},
      {"range exhausted", "02:50:4E:00:00:11\r\n02:50:4E:00:00:10\r\n", 4},
      {"bad digit", "02:50:4E:00:0G:11\r\n02:50:4E:00:00:20\r\n", 2},
      {"foreign identifier", "00:11:22:00:00:11\r\n00:11:22:00:00:20\r\n", 2},
      {"shorter than two addresses", "02:50:4E:00:00:11\r\n02:50:4E:00:00:2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevRoot root;
    if (c.list) root.writeText("/mnt/USB/MACIDS.TXT", c.list);
    auto rec = recordWithPort0({});
    EXPECT_EQ(SaveMACID(rec.data(), 0), c.result);
    // A refusal must leave no trace: the record, the identity file and the list stay as they were,
    // so no address is lost.
    EXPECT_EQ(rec, recordWithPort0({}));
    EXPECT_FALSE(root.exists("/mnt/cfg/TINYIMGE.BIN"));
    if (c.list) {
      EXPECT_EQ(root.readText("/mnt/USB/MACIDS.TXT"), c.list);
    }
  }
}

TEST_F(RegImageTest, DownloadedIdentityIsStoredOnlyWithTheMakersIdentifier) {
  tinyImage[8] = 0x00;
  EXPECT_EQ(SaveAndSetMACID(), 1);
  EXPECT_FALSE(root_.exists("/mnt/cfg/TINYIMGE.BIN"));
  const uint8_t mac[6] = {0x02, 0x50, 0x4E, 0x12, 0x34, 0x56};
  std::memcpy(tinyImage + 8, mac, 6);
  EXPECT_EQ(SaveAndSetMACID(), 0);
  EXPECT_EQ(root_.readFile("/mnt/cfg/TINYIMGE.BIN").size(), 124u);
  // The double word takes the last four bytes of the address, 4E 12 34 56, with the first of them
  // on top.
  EXPECT_EQ(SysRegDword(35), 0x4E123456u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tinyImage + 32), 17), "02:50:4E:12:34:56");
}

// ---- GPIO, power-fail signal and power-down ----

TEST_F(RegImageTest, GpioInitRegistersWithThePowerFailService) {
  PLAT_SocWrite16(0x2C0E2, 0xFC00 | 414);
  GPIOInit();
  EXPECT_EQ(PLAT_SocRead32(0x3E060), 0x10021u);
  EXPECT_EQ(PLAT_SocRead32(0x2C100), 0x3E770006u);
  EXPECT_EQ(PLAT_SocRead32(0x38028), 0x01000000u);
  EXPECT_EQ(PLAT_SocRead32(0x150), 0x00150000u);
  // The process registers by writing its own number to the service file, which is how the
  // power-fail signal finds it.
  std::string registered = "echo " + std::to_string(getpid()) + " > /proc/powerdown";
  auto shell = root_.shellLog();
  EXPECT_NE(std::find(shell.begin(), shell.end(), registered), shell.end());
  EXPECT_EQ(root_.readText("/sim/powerdown.pid"), std::to_string(getpid()) + "\n");
  EXPECT_EQ(root_.readFile("/proc/powerdown").size(), 10u);  // the status image stays
  // The handler only sets the flag; the power-down itself is run by whoever checks
  // PowerdownSignal.
  raise(44);
  EXPECT_EQ(PowerdownSignal, 1);

  // The signal taken by another thread ends the control thread's wait at
  // once, so the power-down does not wait for the wait's full time.
  PowerdownSignal = 0;
  // The wait has to pass in real time here; the manual clock is put back at the end for the tests
  // that follow.
  PLAT_ClockUseReal();
  PLAT_LoopReset();
  PLAT_MainLoopWait(0);
  // Read after the zero wait, so that a time-out counted there is already in the value compared
  // later.
  const uint64_t timedOut = PLAT_LoopTimedOut();
  // The thread signals itself, so the handler runs there and does not interrupt the control
  // thread's wait directly.
  std::thread other([] { pthread_kill(pthread_self(), 44); });
  PLAT_MainLoopWait(30000000);
  other.join();
  EXPECT_EQ(PowerdownSignal, 1);
  EXPECT_EQ(PLAT_LoopTimedOut(), timedOut) << "the wait ran its full time";
  PLAT_LoopReset();
  PLAT_ClockUseManual(1000000000ull);
  // Signal handlers belong to the whole process, so this one is removed before other tests run.
  signal(44, SIG_DFL);
}

TEST_F(RegImageTest, PowerDownSavesMarksCleanAndSwitchesOff) {
  ASSERT_EQ(CrtAutoSaveRegFile(), 1);
  // PowerDown ends the process, so it runs in a child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    GPIOInit();
    StartWatchdog();
    SysReg(200) = 0x7777;
    raise(44);
    if (PowerdownSignal) PowerDown();
    // Reached only if the signal was not noted or PowerDown returned; exit code 3 then fails the
    // check for 0.
    _exit(3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto f = root_.readFile("/mnt/cfg/autoreg.dta");
  ASSERT_TRUE(imageValid(f));
  EXPECT_EQ(UTIL_GetWord(f.data() + 8 + 2 * 327), 0x7777);
  EXPECT_EQ(root_.readText("/mnt/cfg/saved.dat"), "Saved autoreg.dta");
  EXPECT_NE(PLAT_SocRead32(kStatusReg) & PSTAT_CLEAN, 0u);
  EXPECT_EQ(PLAT_SocRead32(0x2C100), 0x3E770001u);
  auto log = root_.hostLog();
  // A missing entry gives the size of the log. Since poweroff must lie below the size and the
  // other two before it, the checks prove that all three are present and in order.
  auto at = [&](const std::string& s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
  EXPECT_LT(at("watchdog magic close"), at("watchdog timeout 60"));
  EXPECT_LT(at("watchdog timeout 60"), at("poweroff"));
  EXPECT_LT(at("poweroff"), static_cast<long>(log.size()));

  // The next start finds the registers as they were.
  std::memset(plc_reg, 0, sizeof plc_reg);
  PersCounter_Put(5);
  EXPECT_TRUE(AutoLoadRegisters());
  EXPECT_EQ(SysReg(200), 0x7777);
  EXPECT_EQ(SysReg(52), 5);
  EXPECT_EQ(AutoregFailed, 0);
  (void)kCounterReg;
}

TEST_F(RegImageTest, BacktraceFileHoldsAtMost32Frames) {
  // Calls itself down to 0 before writing the log, so deep(60) has well over 32 frames on the
  // stack and the limit is put to use.
  std::function<int(int)> deep = [&](int n) { return n == 0 ? GenLogFile() : deep(n - 1) + 0; };
  EXPECT_EQ(deep(60), 1);
  std::string text = root_.readText("/mnt/cfg/logfile");
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_GT(lines, 5u);
  EXPECT_LE(lines, 32u);
}

}  // namespace
