// Operator logins and the register backup on the real `panel` process, driven
// from outside: user tables and screen programs downloaded with the
// programming protocol over the simulated serial port, credentials written
// into registers, taps on the login pop-up and the backup screen through the
// touch FIFO, backup files written field by field on the simulated flash,
// and the frame buffer read back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "devices/vdr.h"
#include "hmi/objects/kpad.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"
#include "../sysscreens/users.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint16_t kPage = 0xFFDF, kTitleBar = 0x003F, kFace = 0xC638, kBlack = 0x0000;
constexpr int kOptions = 164;                 // system register of the backup bits
constexpr uint16_t kBackupPresent = 0x0008;   // its bit 3
constexpr uint32_t kSystemScreenBit = 1024 + 16 * (127 + 3);  // system register 3
constexpr uint16_t kBackupPage = 17;

// Register words the tests use.
constexpr uint32_t kBlock = 2000;   // login block: counter, then the name 32 bits on
constexpr uint32_t kNames = 3000;   // 8 words per user
constexpr uint32_t kPasswords = 6000;
constexpr uint32_t kPattern = 9000, kPatternWords = 8;

std::vector<uint8_t> text(const std::string& s, size_t n) {
  std::vector<uint8_t> v(n, 0);
  std::memcpy(v.data(), s.data(), std::min(s.size(), n));
  return v;
}

std::string wordsText(const std::vector<uint16_t>& regs, uint32_t word, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    char c = static_cast<char>(regs[word + i / 2] >> (8 * (i % 2)));
    if (!c) break;
    s += c;
  }
  return s;
}

using LoginGeometry = E2E_LoginGeometry;

class UsersBackupE2E : public ::testing::Test {
 protected:
  void start(PanelProcess::Options options = {}) {
    E2E_Calibrate(*root_);
    clock_.reset();
    panel_ = std::make_unique<PanelProcess>(*root_, options);
    if (options.manualClock) clock_ = std::make_unique<PanelClockDriver>(*panel_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_->host("/sim/ttySP0"), &link_, &host_), "");
  }
  // A one-page screen program: the login pop-up, or an empty page.
  void loadScreens(bool login) {
    screens::Program program;
    screens::Page one;
    if (login)
      one.objects = {screens::Def(34, 0x0105, {100, 100, 499, 339}).ownLength(74).u16(18, 0xE71C).u16(20, 0).u16(32, 0)};
    program.pages = {one};
    ASSERT_EQ(host_->download(7, screens::Build(program)), ACK);
    ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(790, 470) == FB_Rgb(kPage); }));
  }
  void tap(int x, int y) {
    std::string out;
    ASSERT_TRUE(E2E_Tap(*root_, x, y, &out)) << out;
  }
  // Types a text and Enter on the ASCII keyboard a box of the pop-up opened.
  void type(const std::string& s) { E2E_TypeOnKeyboard(*root_, s); }
  void logIn(const std::string& name, const std::string& password) {
    LoginGeometry g;
    tap(300, g.userY);
    ASSERT_NO_FATAL_FAILURE(type(name));
    tap(300, g.passY);
    ASSERT_NO_FATAL_FAILURE(type(password));
    tap(445, g.buttonY);
  }
  // The name the login block shows (empty when nobody is logged in).
  std::string blockName() { return wordsText(panel_->registers(), kBlock + 2, 16); }

  std::unique_ptr<DevRoot> root_ = std::make_unique<DevRoot>();
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// A table of 255 users whose credentials live in registers, with the login
// block published: every one of them can log in, the last as well as the
// first, and the block shows who is logged in until LOGOUT.
TEST_F(UsersBackupE2E, EveryUserOfAFullTableCanLogIn) {
  ASSERT_NO_FATAL_FAILURE(start());
  users::Table table{0x12, 600, users::RegBit(kBlock), 0, -1, {}};
  for (uint16_t i = 0; i < 255; ++i)
    table.list.push_back({1, i, 3, "", "", users::RegBit(kNames + 8u * i), users::RegBit(kPasswords + 8u * i)});
  ASSERT_EQ(host_->download(29, users::Body(table)), ACK);
  for (uint32_t i : {0u, 254u}) {
    const std::string n = "user" + std::to_string(i);
    ASSERT_EQ(host_->writeRegister(users::RegBit(kNames + 8 * i), 128, text(n, 16)), ACK);
    ASSERT_EQ(host_->writeRegister(users::RegBit(kPasswords + 8 * i), 80, text("pw" + std::to_string(i), 10)), ACK);
  }
  ASSERT_NO_FATAL_FAILURE(loadScreens(true));
  LoginGeometry g;

  for (uint32_t i : {254u, 0u}) {
    const std::string n = "user" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(logIn(n, "pw" + std::to_string(i)));
    EXPECT_TRUE(PanelProcess::waitFor([&] { return blockName() == n; })) << n << ": " << blockName();
    tap(445, g.buttonY);  // LOGOUT
    EXPECT_TRUE(PanelProcess::waitFor([&] { return blockName().empty(); })) << blockName();
  }
}

// The login ends by the clock: not before the idle time has run out since
// LOGIN, and at once after it (the clock stands still in between).
TEST_F(UsersBackupE2E, IdleLoginEndsWhenTheClockPassesTheTimeOut) {
  PanelProcess::Options options;
  options.manualClock = true;
  ASSERT_NO_FATAL_FAILURE(start(options));
  clock_->setRate(1);
  users::Table table{0x12, 120, users::RegBit(kBlock), 0, -1, {{2, 0, 3, "ann", "pw3"}}};
  ASSERT_EQ(host_->download(29, users::Body(table)), ACK);
  ASSERT_NO_FATAL_FAILURE(loadScreens(true));
  LoginGeometry g;
  tap(300, g.userY);
  ASSERT_NO_FATAL_FAILURE(type("ann"));
  tap(300, g.passY);
  ASSERT_NO_FATAL_FAILURE(type("pw3"));
  clock_->halt();
  tap(445, g.buttonY);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return blockName() == "ann"; })) << blockName();

  panel_->advanceClock(119000000000ull);
  // Two snapshots: the second comes from a pass that began after the first,
  // which itself ended after the clock moved.
  panel_->registers();
  EXPECT_EQ(blockName(), "ann") << "still within the idle time";
  panel_->advanceClock(2000000000ull);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return blockName().empty(); })) << blockName();
}

// A register backup image on internal flash written field by field:
// {CRC-16, 0xFFFF, length}, the register file, the marker 90, the restored
// flag 0xFF and six bytes of 0xFF.
std::vector<uint8_t> backupFile(const std::vector<uint16_t>& regs) {
  Bytes image;
  for (uint16_t w : regs) image.u16(w);
  return Bytes().u16(tables::RefCrc16(image.vec())).u16(0xFFFF).u32(PLC_REG_BYTES).raw(image.vec())
      .u8(90).u8(0xFF).fill(6, 0xFF).vec();
}

// The system words the running kernel fills in: initrd version and revision text.
constexpr uint32_t kKernelWords = REGW_INITRD_VER, kKernelCount = 6;

std::vector<uint16_t> patternRegs(uint16_t base) {
  std::vector<uint16_t> regs(PLC_REG_WORDS, 0);
  std::memcpy(&regs[REGW_WATCHBAT], "WATCHBAT", 8);
  regs[REGW_BATTERY_VOLTS] = 3300;
  for (uint32_t i = 0; i < kPatternWords; ++i) regs[kPattern + i] = static_cast<uint16_t>(base + i);
  return regs;
}

bool hasPattern(const std::vector<uint16_t>& regs, uint16_t base) {
  if (regs.size() < kPattern + kPatternWords) return false;
  for (uint32_t i = 0; i < kPatternWords; ++i)
    if (regs[kPattern + i] != base + i) return false;
  return true;
}

// A clean register image on flash holding pattern `base`.
void seedImage(const DevRoot& root, uint16_t base) {
  Bytes image;
  for (uint16_t w : patternRegs(base)) image.u16(w);
  root.writeFile("/mnt/cfg/autoreg.dta",
                 Bytes().u16(tables::RefCrc16(image.vec())).u16(0).u32(PLC_REG_BYTES).raw(image.vec()).vec());
  root.writeFile("/mnt/cfg/bbram.dta", std::vector<uint8_t>(106495, 0));
  root.writeText("/mnt/cfg/saved.dat", "Saved autoreg.dta");
}

// A register image saved under another kernel (its revision text and initrd
// version differ from the running ones) gives the unit its registers, but
// the revision words stay the running kernel's: the touch panel, among
// others, decodes its events by them.
TEST_F(UsersBackupE2E, ImageFromAnotherKernelKeepsTheRunningRevision) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<uint16_t> fresh = panel_->registers();
  const std::vector<uint16_t> running(fresh.begin() + kKernelWords, fresh.begin() + kKernelWords + kKernelCount);
  ASSERT_NE(running, std::vector<uint16_t>(kKernelCount, 0));

  panel_.reset();
  root_.reset();
  root_ = std::make_unique<DevRoot>();
  seedImage(*root_, 0xA000);  // revision words 0
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<uint16_t> regs = panel_->registers();
  EXPECT_TRUE(hasPattern(regs, 0xA000));
  EXPECT_EQ(std::vector<uint16_t>(regs.begin() + kKernelWords, regs.begin() + kKernelWords + kKernelCount), running);
}

// The backup screen at 800 x 480: a 640 x 470 window centred, its buttons and
// the confirmation box with Ok on the right and Cancel on the left (title
// bars looked at left of their centred titles).
constexpr int kBackupX = 240, kRestoreX = 560, kMenuRowY = 108;
constexpr int kOkX = 484, kButtonY = 285, kCancelEdgeX = 265, kOkEdgeX = 434;
bool windowShown() { return FB_ShownAt(110, 20) == FB_Rgb(kTitleBar) && FB_ShownAt(100, 300) == FB_Rgb(kFace); }
bool boxShown() { return FB_ShownAt(250, 185) == FB_Rgb(kTitleBar); }

// Restores from backup files on flash through the backup screen: only a whole
// backup is taken (the controller restarts and comes back with it); a
// damaged one, a cut one, one of another length and a plain register image
// are refused, with the registers and the file left as they are.
TEST_F(UsersBackupE2E, RestoreTakesOnlyAWholeBackup) {
  struct Case {
    const char* name;
    void (*mutate)(std::vector<uint8_t>&);
    bool present;  // offered with Ok and Cancel
    bool restores;
  };
  const Case cases[] = {
      {"whole", [](std::vector<uint8_t>&) {}, true, true},
      {"damaged image", [](std::vector<uint8_t>& f) { f[8 + 2 * kPattern] ^= 0x01; }, true, false},
      {"cut", [](std::vector<uint8_t>& f) { f.resize(8 + 1000); }, false, false},
      {"other length",
       [](std::vector<uint8_t>& f) {
         const uint32_t n = PLC_REG_BYTES - 2;
         std::vector<uint8_t> image(f.begin() + 8, f.begin() + 8 + n);
         f = Bytes().u16(tables::RefCrc16(image)).u16(0xFFFF).u32(n).raw(image).u8(90).u8(0xFF).fill(6, 0xFF).vec();
       },
       false, false},
      {"register image", [](std::vector<uint8_t>& f) { f.resize(8 + PLC_REG_BYTES); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel_.reset();
    root_.reset();  // a root puts back the device root it found
    root_ = std::make_unique<DevRoot>();
    seedImage(*root_, 0xA000);
    std::vector<uint8_t> file = backupFile(patternRegs(0xB000));
    c.mutate(file);
    root_->writeFile("/mnt/cfg/bkpreg.dta", file);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(hasPattern(panel_->registers(), 0xA000));
    ASSERT_NO_FATAL_FAILURE(loadScreens(false));
    EXPECT_EQ((panel_->sysReg(kOptions) & kBackupPresent) != 0, c.present);

    ASSERT_EQ(host_->writeRegister(kSystemScreenBit, 16, {kBackupPage, 0}), ACK);
    ASSERT_TRUE(PanelProcess::waitFor(windowShown));
    tap(kRestoreX, kMenuRowY);
    ASSERT_TRUE(PanelProcess::waitFor(boxShown));
    // The box is drawn while this test looks: Ok first, then Cancel.
    auto cancelShown = [] { return FB_ShownAt(kCancelEdgeX, kButtonY) == FB_Rgb(kBlack); };
    if (c.present) {
      EXPECT_TRUE(PanelProcess::waitFor(cancelShown)) << "Cancel offered";
    } else {
      ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(kOkEdgeX, kButtonY) == FB_Rgb(kBlack); }));
      EXPECT_FALSE(cancelShown()) << "Cancel offered";
    }
    tap(kOkX, kButtonY);
    if (c.restores) {
      EXPECT_EQ(panel_->waitExit(kHungSeconds), 0) << panel_->output();
      panel_ = std::make_unique<PanelProcess>(*root_);
      EXPECT_TRUE(hasPattern(panel_->registers(), 0xB000));
      continue;
    }
    ASSERT_TRUE(PanelProcess::waitFor([] { return !boxShown() && windowShown(); }));
    EXPECT_TRUE(panel_->running());
    EXPECT_TRUE(hasPattern(panel_->registers(), 0xA000));
    EXPECT_EQ(root_->readFile("/mnt/cfg/bkpreg.dta"), file);
  }
}

// A backup stored from the backup screen: the first asks to create one, the
// file holds the registers field by field and the status bit shows it; a
// second asks to overwrite it. Restored, it brings the registers of the
// store back after the restart.
TEST_F(UsersBackupE2E, BackupFromTheScreenComesBackAfterARestore) {
  seedImage(*root_, 0xA000);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(hasPattern(panel_->registers(), 0xA000));
  ASSERT_NO_FATAL_FAILURE(loadScreens(false));
  ASSERT_TRUE(hasPattern(panel_->registers(), 0xA000));
  ASSERT_EQ(panel_->sysReg(kOptions) & kBackupPresent, 0);
  ASSERT_EQ(host_->writeRegister(kSystemScreenBit, 16, {kBackupPage, 0}), ACK);
  ASSERT_TRUE(PanelProcess::waitFor(windowShown));
  tap(kBackupX, kMenuRowY);
  ASSERT_TRUE(PanelProcess::waitFor(boxShown));
  EXPECT_NE(E2E_Read(*root_, 250, 205, 300, 50).find("Create"), std::string::npos);
  tap(kOkX, kButtonY);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (panel_->sysReg(kOptions) & kBackupPresent) != 0; }));
  const std::vector<uint8_t> f = root_->readFile("/mnt/cfg/bkpreg.dta");
  ASSERT_EQ(f.size(), 16u + PLC_REG_BYTES);
  EXPECT_EQ(UTIL_GetDword(f.data() + 4), PLC_REG_BYTES);
  EXPECT_EQ(UTIL_GetWord(f.data()), tables::RefCrc16(f.data() + 8, PLC_REG_BYTES));
  EXPECT_EQ(f[8 + PLC_REG_BYTES], 90);
  EXPECT_EQ(UTIL_GetWord(f.data() + 8 + 2 * kPattern), 0xA000);

  std::vector<uint8_t> other;
  for (uint32_t i = 0; i < kPatternWords; ++i) other.push_back(static_cast<uint8_t>(i)), other.push_back(0xC0);
  ASSERT_EQ(host_->writeRegister(users::RegBit(kPattern), 16 * kPatternWords, other), ACK);
  ASSERT_TRUE(hasPattern(panel_->registers(), 0xC000));
  ASSERT_TRUE(PanelProcess::waitFor([] { return !boxShown() && windowShown(); }));
  tap(kBackupX, kMenuRowY);
  ASSERT_TRUE(PanelProcess::waitFor(boxShown));
  EXPECT_NE(E2E_Read(*root_, 250, 205, 300, 50).find("Overwrite"), std::string::npos);
  tap(kCancelEdgeX + 50, kButtonY);
  ASSERT_TRUE(PanelProcess::waitFor([] { return !boxShown() && windowShown(); }));
  EXPECT_EQ(root_->readFile("/mnt/cfg/bkpreg.dta"), f) << "Cancel keeps the backup";

  tap(kRestoreX, kMenuRowY);
  ASSERT_TRUE(PanelProcess::waitFor(boxShown));
  tap(kOkX, kButtonY);
  EXPECT_EQ(panel_->waitExit(kHungSeconds), 0) << panel_->output();
  panel_ = std::make_unique<PanelProcess>(*root_);
  const std::vector<uint16_t> regs = panel_->registers();
  EXPECT_TRUE(hasPattern(regs, 0xA000));
  EXPECT_NE(regs[127 + kOptions] & kBackupPresent, 0);
}

}  // namespace
