// The real `panel` process against retained files that cannot be trusted or
// written: the battery-backed area's file and the application images damaged
// between runs, and a power-down whose register save fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/tables/crc.h"
#include "core/tables/reg_image.h"
#include "support/devroot.h"
#include "support/flash_app.h"
#include "support/panel_process.h"

namespace {

constexpr uint32_t kPatternFirst = 2000, kPatternWords = 100;
constexpr size_t kBbramSize = 106495;
constexpr int kPowerFail = 44;

// A register image saved at a clean shutdown whose data words 2000-2099 carry
// a pattern (pop-up mode 0, so an unclean start asks nobody), and a
// battery-backed area of 0x5C bytes.
void seedImage(const DevRoot& root) {
  std::vector<uint16_t> regs(PLC_REG_WORDS, 0);
  std::memcpy(&regs[REGW_WATCHBAT], "WATCHBAT", 8);
  regs[REGW_BATTERY_VOLTS] = 3300;
  for (uint32_t i = 0; i < kPatternWords; ++i) regs[kPatternFirst + i] = static_cast<uint16_t>(0xA500 + i);
  std::vector<uint8_t> image(PLC_REG_BYTES);
  std::memcpy(image.data(), regs.data(), PLC_REG_BYTES);
  root.writeFile("/mnt/cfg/autoreg.dta",
                 Bytes().u16(crc16(image.data(), PLC_REG_BYTES)).u16(0).u32(PLC_REG_BYTES).raw(image).vec());
  root.writeFile("/mnt/cfg/bbram.dta", std::vector<uint8_t>(kBbramSize, 0x5C));
  root.writeText("/mnt/cfg/saved.dat", "Saved autoreg.dta");
  PersStatus_Put(PSTAT_CLEAN);
  PersCounter_Put(5);
}

bool patternIn(const std::vector<uint16_t>& words) {
  if (words.size() < kPatternFirst + kPatternWords) return false;
  for (uint32_t i = 0; i < kPatternWords; ++i)
    if (words[kPatternFirst + i] != 0xA500 + i) return false;
  return true;
}

// Raises the power-fail signal and waits for the power-down to switch off.
void powerFail(PanelProcess& panel, const DevRoot& root) {
  ASSERT_EQ(kill(panel.pid(), kPowerFail), 0);
  ASSERT_EQ(panel.waitExit(kHungSeconds), 0) << panel.output();
  std::vector<std::string> host = root.hostLog();
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(host.back(), "poweroff");
}

class RetainPeersTest : public ::testing::Test {
 protected:
  DevRoot root_;
};

// A "bbram.dta" that cannot be trusted (a folder in its place, a file cut
// short, a file longer than the area) is not applied, not even in part: the
// area starts cleared, the start says so in the status word, and the register
// image beside it is still loaded.
TEST_F(RetainPeersTest, DamagedBatteryBackedFileIsRefusedWholeAndTheImageStillLoads) {
  struct Case {
    const char* name;
    void (*damage)(const DevRoot&);
  };
  const Case cases[] = {
      {"a folder", [](const DevRoot& r) {
         std::filesystem::remove(r.host("/mnt/cfg/bbram.dta"));
         r.mkdirs("/mnt/cfg/bbram.dta");
       }},
      {"cut short", [](const DevRoot& r) { r.writeFile("/mnt/cfg/bbram.dta", std::vector<uint8_t>(50000, 0x5C)); }},
      {"one byte short",
       [](const DevRoot& r) { r.writeFile("/mnt/cfg/bbram.dta", std::vector<uint8_t>(kBbramSize - 1, 0x5C)); }},
      {"too long",
       [](const DevRoot& r) { r.writeFile("/mnt/cfg/bbram.dta", std::vector<uint8_t>(kBbramSize + 8, 0x5C)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_.host("/mnt/cfg/bbram.dta"));
    std::filesystem::remove(root_.host("/mnt/cfg/autoreg.dta"));
    seedImage(root_);
    c.damage(root_);
    {
      PanelProcess panel(root_);
      std::vector<uint16_t> regs = panel.registers();
      ASSERT_FALSE(regs.empty()) << panel.output();
      EXPECT_TRUE(patternIn(regs)) << "the register image was not loaded";
      EXPECT_NE(regs[REGW_PERS_STATUS] & PSTAT_REG_LOAD, 0);
      EXPECT_EQ(regs[127 + 52], 5) << "the shutdown itself was clean";
      powerFail(panel, root_);
    }
    // What the power-down saved is the cleared area (past the Ethernet
    // address backups in its first 96 bytes), not the file's bytes.
    if (std::filesystem::is_regular_file(root_.host("/mnt/cfg/bbram.dta"))) {
      auto bb = root_.readFile("/mnt/cfg/bbram.dta");
      ASSERT_EQ(bb.size(), kBbramSize);
      EXPECT_EQ(std::count(bb.begin() + 96, bb.end(), 0x5C), 0);
    }
  }
}

// Application images damaged between runs: the controller starts, says which
// load failed, and runs no half of what it could not read: the group whose
// table did not come whole is reset (zero headers, to be downloaded again).
TEST_F(RetainPeersTest, DamagedApplicationImagesAreRefusedAndTheControllerStarts) {
  using Edit = std::function<void(std::vector<uint8_t>&)>;
  auto cut = [](size_t n) -> Edit { return [n](std::vector<uint8_t>& f) { f.resize(std::min(n, f.size())); }; };
  auto flip = [](size_t at) -> Edit { return [at](std::vector<uint8_t>& f) { f.at(at) ^= 0x5A; }; };
  auto length = [](size_t at, uint32_t v) -> Edit { return [at, v](std::vector<uint8_t>& f) { UTIL_PutDword(f.data() + at, v); }; };
  struct Case {
    const char* name;
    const char* file;
    Edit edit;  // null: a folder in the file's place
    uint16_t status;  // the persistent status bit of the failed load
    uint16_t reset;   // system register 4 bits of the groups reset
  };
  tables::App app;
  app.io = {0xFF, 0x00, 0, 0, 0xFF, 0x00, 0, 0, 0x00, 0xFA, 0, 0};
  app.screen = tables::Body(64, 0x33);
  const size_t ladderLen = tables::LadderPgm(app).size();
  const uint16_t kApp = PLC_ST_USER_PROGRAM, kScr = PLC_ST_USER_GRAPHICS;
  const Case cases[] = {
      {"ladder empty", "/mnt/cfg/ladder.pgm", cut(0), PSTAT_LADDER_LOAD, kApp | kScr},
      {"ladder cut in the header", "/mnt/cfg/ladder.pgm", cut(6), PSTAT_LADDER_LOAD, kApp | kScr},
      {"ladder header alone", "/mnt/cfg/ladder.pgm", cut(8), PSTAT_LADDER_LOAD, kApp | kScr},
      {"ladder one byte short", "/mnt/cfg/ladder.pgm", cut(ladderLen - 1), PSTAT_LADDER_LOAD, kApp | kScr},
      {"ladder CRC flipped", "/mnt/cfg/ladder.pgm", flip(0), PSTAT_LADDER_LOAD, kApp | kScr},
      {"ladder body byte flipped", "/mnt/cfg/ladder.pgm", flip(9), PSTAT_LADDER_LOAD, kApp | kScr},
      {"ladder length beyond the file", "/mnt/cfg/ladder.pgm", length(4, 4096), PSTAT_LADDER_LOAD, kApp | kScr},
      {"ladder length beyond any table", "/mnt/cfg/ladder.pgm", length(4, 0xFFFFFFF0u), PSTAT_LADDER_LOAD, kApp | kScr},
      {"ladder a folder", "/mnt/cfg/ladder.pgm", nullptr, PSTAT_LADDER_LOAD, kApp | kScr},
      {"config empty", "/mnt/cfg/config.pgm", cut(0), PSTAT_APP_LOAD, kApp | kScr},
      {"config cut in the I/O body", "/mnt/cfg/config.pgm", cut(12), PSTAT_APP_LOAD, kApp | kScr},
      {"config I/O body byte flipped", "/mnt/cfg/config.pgm", flip(9), 0, kApp},
      {"config I/O length beyond any table", "/mnt/cfg/config.pgm", length(4, 0x7FFFFFFF), PSTAT_APP_LOAD, kApp | kScr},
      // The security block itself lives in the register image read after the
      // application: only the screen tables, never read, are reset.
      {"config security length beyond the block", "/mnt/cfg/config.pgm",
       [](std::vector<uint8_t>& f) { UTIL_PutWord(f.data() + 20, 0xFFFF); }, PSTAT_APP_LOAD, kScr},
      {"config screen body byte flipped", "/mnt/cfg/config.pgm", flip(20 + 4 + 80 + 8 + 3), 0, kScr},
      {"config a folder", "/mnt/cfg/config.pgm", nullptr, PSTAT_APP_LOAD, kApp | kScr},
      // Nothing judges the network table at start-up: its file's own CRC does.
      {"network body byte flipped", "/mnt/cfg/netconfig.pgm", flip(9), PSTAT_APP_LOAD, 0},
      {"network CRC flipped", "/mnt/cfg/netconfig.pgm", flip(1), PSTAT_APP_LOAD, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_.host("/mnt/cfg"));
    root_.mkdirs("/mnt/cfg");
    SeedFlashApplication(root_, app);
    PersStatus_Put(PSTAT_CLEAN);
    if (c.edit) {
      auto f = root_.readFile(c.file);
      c.edit(f);
      root_.writeFile(c.file, f);
    } else {
      std::filesystem::remove(root_.host(c.file));
      root_.mkdirs(c.file);
    }
    PanelProcess panel(root_);
    std::vector<uint16_t> regs = panel.registers();
    ASSERT_FALSE(regs.empty()) << panel.output();
    const uint16_t status = regs[REGW_PERS_STATUS] & (PSTAT_LADDER_LOAD | PSTAT_APP_LOAD);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(regs[127 + 4] & (kApp | kScr), c.reset);
    EXPECT_EQ(regs[127 + 61], 1) << "network IDs from the network table";
    EXPECT_TRUE(panel.running());
  }
}

// A register image that cannot be read (cut, empty, a folder) after an
// unclean stop: the controller starts without it and says so, and the stop
// counts once, however many times the start-up tries the image.
TEST_F(RetainPeersTest, UnreadableImageAfterAnUncleanStopCountsTheStopOnce) {
  struct Case {
    const char* name;
    void (*damage)(const DevRoot&);
  };
  const Case cases[] = {
      {"cut", [](const DevRoot& r) { r.writeFile("/mnt/cfg/autoreg.dta", std::vector<uint8_t>(1000, 0)); }},
      {"empty", [](const DevRoot& r) { r.writeFile("/mnt/cfg/autoreg.dta", {}); }},
      {"a folder", [](const DevRoot& r) {
         std::filesystem::remove(r.host("/mnt/cfg/autoreg.dta"));
         r.mkdirs("/mnt/cfg/autoreg.dta");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_.host("/mnt/cfg/autoreg.dta"));
    seedImage(root_);
    std::filesystem::remove(root_.host("/mnt/cfg/saved.dat"));
    PersStatus_Put(0);
    c.damage(root_);
    PanelProcess panel(root_);
    std::vector<uint16_t> regs = panel.registers();
    ASSERT_FALSE(regs.empty()) << panel.output();
    EXPECT_NE(regs[REGW_PERS_STATUS] & PSTAT_REG_LOAD, 0);
    EXPECT_EQ(regs[127 + 52], 6);
    EXPECT_EQ(PersCounter_Get(), 6u);
    EXPECT_NE(regs[127 + 4] & 0x1000, 0) << "battery fault for the run";
  }
}

// A register image of another model (a longer register file, its length
// word and CRC its own) on a clean and on an unclean start: none of it
// reaches the register file, although its words sit where this model's
// would; the start says the image could not be read, counts an unclean stop
// once, and the next power-down writes an image of this register file in its place.
TEST_F(RetainPeersTest, ImageOfAnotherModelIsNotTakenAsTheRegisterFile) {
  constexpr uint32_t kOtherBytes = 200000;
  std::vector<uint16_t> other(kOtherBytes / 2, 0x0011);
  for (uint32_t i = 0; i < kPatternWords; ++i) other[kPatternFirst + i] = static_cast<uint16_t>(0xA500 + i);
  std::vector<uint8_t> bytes(kOtherBytes);
  std::memcpy(bytes.data(), other.data(), kOtherBytes);
  const std::vector<uint8_t> file =
      Bytes().u16(crc16(bytes.data(), kOtherBytes)).u16(0).u32(kOtherBytes).raw(bytes).vec();
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "clean stop" : "unclean stop");
    seedImage(root_);
    root_.writeFile("/mnt/cfg/autoreg.dta", file);
    if (!clean) {
      std::filesystem::remove(root_.host("/mnt/cfg/saved.dat"));
      PersStatus_Put(0);
    }
    {
      PanelProcess panel(root_);
      std::vector<uint16_t> regs = panel.registers();
      ASSERT_FALSE(regs.empty()) << panel.output();
      EXPECT_FALSE(patternIn(regs)) << "another model's image was taken";
      EXPECT_LT(std::count(regs.begin() + 1024, regs.end(), 0x0011), 100) << "its words fill the register file";
      EXPECT_NE(regs[REGW_PERS_STATUS] & PSTAT_REG_LOAD, 0);
      EXPECT_EQ(regs[127 + 52], clean ? 5 : 6) << "only an unclean stop counts, and once";
      EXPECT_NE(regs[127 + 4] & 0x1000, 0) << "battery fault for the run";
      powerFail(panel, root_);
    }
    auto saved = root_.readFile("/mnt/cfg/autoreg.dta");
    ASSERT_EQ(saved.size(), 8u + PLC_REG_BYTES);
    EXPECT_EQ(UTIL_GetDword(saved.data() + 4), PLC_REG_BYTES);
  }
}

// A power-down whose register image cannot be written leaves no clean mark:
// the next start does not trust the older image as the last word, counts the
// stop as unclean and shows the battery fault.
TEST_F(RetainPeersTest, PowerDownWhoseRegisterSaveFailsIsNotMarkedClean) {
  seedImage(root_);
  {
    PanelProcess panel(root_);
    std::vector<uint16_t> regs = panel.registers();
    ASSERT_FALSE(regs.empty()) << panel.output();
    ASSERT_TRUE(patternIn(regs));
    ASSERT_FALSE(root_.exists("/mnt/cfg/saved.dat"));
    // The image's replacement cannot be created: its name is a folder.
    root_.mkdirs("/mnt/cfg/autoreg.dta.tmp");
    powerFail(panel, root_);
  }
  EXPECT_FALSE(root_.exists("/mnt/cfg/saved.dat"));
  EXPECT_NE(PersStatus_Get() & PSTAT_REG_SAVE, 0);
  EXPECT_EQ(PersStatus_Get() & PSTAT_CLEAN, 0);

  std::filesystem::remove(root_.host("/mnt/cfg/autoreg.dta.tmp"));
  PanelProcess panel(root_);
  std::vector<uint16_t> regs = panel.registers();
  ASSERT_FALSE(regs.empty()) << panel.output();
  EXPECT_TRUE(patternIn(regs)) << "the older image is what there is";
  EXPECT_EQ(regs[127 + 52], 6) << "an unclean stop counts";
  EXPECT_NE(regs[127 + 4] & 0x1000, 0) << "battery fault for the run";
  EXPECT_NE(regs[REGW_PERS_STATUS] & PSTAT_REG_SAVE, 0);
}

// The power-fail signal raised twice in a row: one power-down, whose image
// and clean mark the next start takes as a clean stop.
TEST_F(RetainPeersTest, PowerFailRaisedTwiceInARowStopsCleanOnce) {
  seedImage(root_);
  {
    PanelProcess panel(root_);
    std::vector<uint16_t> regs = panel.registers();
    ASSERT_FALSE(regs.empty()) << panel.output();
    ASSERT_EQ(kill(panel.pid(), kPowerFail), 0);
    powerFail(panel, root_);
  }
  std::vector<std::string> host = root_.hostLog();
  EXPECT_EQ(std::count(host.begin(), host.end(), "poweroff"), 1);
  EXPECT_EQ(root_.readText("/mnt/cfg/saved.dat"), "Saved autoreg.dta");
  EXPECT_NE(PersStatus_Get() & PSTAT_CLEAN, 0);
  PanelProcess panel(root_);
  std::vector<uint16_t> regs = panel.registers();
  ASSERT_FALSE(regs.empty()) << panel.output();
  EXPECT_TRUE(patternIn(regs));
  EXPECT_EQ(regs[127 + 52], 5) << "a clean stop does not count";
  EXPECT_EQ(regs[127 + 4] & 0x1000, 0);
}

}  // namespace
