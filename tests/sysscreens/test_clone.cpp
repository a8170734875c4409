// The clone screen with the media side's program images going through the
// controller's own command server on the programming port (a pseudo-terminal
// nobody else talks on): make clone by key and by register bit, the room the
// register file needs, load clone with its restart, and a refused password;
// and the recovery screen's automatic load of A:\AUTOLOAD.PGM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "browser_fixture.h"
#include "comm/ocb.h"
#include "core/regs/plc_reg.h"
#include "data/pgm_file.h"
#include "data/reg_data.h"
#include "devices/char_timer.h"
#include "devices/sci.h"
#include "platform/platform.h"
#include "support/fake_port.h"
#include "sysscreens/clone.h"

namespace {

// Counted by the handler installed in SetUp. A restart request only adds one here and returns, so
// the tests can check how many were made.
int g_reboots;

class CloneTest : public BrowserTest {
 protected:
  // The base set-up comes first because the pseudo-terminal is placed under its root_. The
  // terminal must exist at /dev/ttySP0 before SCI0_Init(0) and Cmd_Init start the port and the
  // command server.
  void SetUp() override {
    BrowserTest::SetUp();
    g_reboots = 0;
    PLAT_SetRebootHandler([](int) { ++g_reboots; });
    RCT_Init();
    SysReg(29) = 1;
    SysReg(37) = 0x55;
    SysReg(38) = 312;
    pty_ = OpenPtyAt(root_.host("/dev/ttySP0"));
    ASSERT_GE(pty_, 0);
    ASSERT_EQ(SCI0_Init(0), 1);
    Cmd_Init();
  }
  // Runs even when an assertion in SetUp has failed, so pty_ may still be -1 and is closed only
  // when it was opened.
  void TearDown() override {
    PLAT_SetRebootHandler(nullptr);
    if (pty_ >= 0) ::close(pty_);
    BrowserTest::TearDown();
  }
  // A failed ASSERT here leaves only this helper, and the calling test goes on.
  void openClone() {
    SYS_WriteSys(3, 20);
    pass(2);
    settle();
    ASSERT_EQ(This_Data.clone, 1);
  }
  // Runs until the screen waits for the operator or has left (at most n passes).
  void run(int n = 200) {
    // The state is looked at only after a pass. MB_CONFIRM ends the loop too, so a question must
    // be answered before the call. Running out of passes is not reported, which is why callers
    // check the state afterwards.
    for (int i = 0; i < n; ++i) {
      pass();
      uint16_t s = This_Data.state;
      if (s == MB_ERROR || s == MB_CONFIRM || SysReg(3) == 0) return;
    }
  }
  // v starts at 0, so a read that delivers nothing counts as a clear bit.
  bool bit(uint32_t address) const {
    uint8_t v = 0;
    PlcReg_Get(&v, address, 1);
    return v & 1;
  }
  std::string message() const {
    char text[64];
    MakeCloneStr(This_Data.result, text);
    return text;
  }
  int pty_ = -1;
};

TEST_F(CloneTest, MakeCloneNeedsRoomForTheRegisterFileCountedIn64Bits) {
  // The limit lies between 106 KB (108,544 bytes) and 107 KB (109,568 bytes). In the last case
  // 4194304 x 1024 is 2^32, which kept in 32 bits would be 0 and look like a full card.
  struct Case {
    uint32_t freeKb;
    const char* text;
    bool datWritten;
  } cases[] = {
      {106, "CLONING FAILED:Less free space", false},
      {107, "SUCCESS: MAKE CLONE operation", true},
      {4194304, "SUCCESS: MAKE CLONE operation", true},  // 4 GiB: x 1024 leaves 32 bits
  };
  start();
  for (const Case& c : cases) {
    ::unlink(root_.host("/mnt/USB0/AUTOLOAD.PGM").c_str());
    ::unlink(root_.host("/mnt/USB0/CLONE.DAT").c_str());
    space(c.freeKb, 8000000);
    openClone();
    key(MBK_SAVE);  // Make Clone
    ASSERT_EQ(This_Data.state, MB_CONFIRM);
    ok();  // Yes
    run();
    ASSERT_EQ(This_Data.state, MB_ERROR) << c.freeKb;
    EXPECT_EQ(message(), c.text) << c.freeKb;
    EXPECT_TRUE(root_.exists("/mnt/USB0/AUTOLOAD.PGM")) << "the program is written first";
    EXPECT_EQ(root_.exists("/mnt/USB0/CLONE.DAT"), c.datWritten) << c.freeKb;
    // The first case leaves this bit set, so the second also shows that a successful clone clears
    // it.
    EXPECT_EQ(bit(CLONE_MAKE_FAILED), !c.datWritten) << c.freeKb;
    touchCentre(This_Data.middle);
    key(MBK_ESCAPE);
    SYS_WriteSys(3, 0);
    pass(2);
  }
}

TEST_F(CloneTest, TheMakeBitClonesWithoutAskingAndReturnsToTheUserScreen) {
  space(5000, 8000000);
  start();
  Sys_CFinitTime = 6;
  // Set beforehand, so that finding it clear at the end proves the clone cleared it.
  PlcReg_Set(CLONE_MAKE_FAILED, "\1", 1);
  PlcReg_Set(CLONE_MAKE_REQUEST, "\1", 1);
  pass();
  EXPECT_EQ(SysReg(3), 20) << "the clone page opens";
  // A question or an error would also stop the run, but with the clone page still in SysReg(3).
  // The 0 expected next therefore shows that neither came up.
  run();
  EXPECT_EQ(SysReg(3), 0);
  EXPECT_FALSE(bit(CLONE_MAKE_REQUEST));
  EXPECT_FALSE(bit(CLONE_MAKE_FAILED));
  pass(3);
  EXPECT_EQ(PAGE_mode, PAGE_USER);
  EXPECT_EQ(root_.readFile("/mnt/USB0/CLONE.DAT").size(), REGDATA_SIZE);
}

TEST_F(CloneTest, TheLoadBitLoadsTheProgramThenTheRegistersAndRestarts) {
  space(5000, 8000000);
  start();
  Sys_CFinitTime = 6;
  plc_reg[2000] = 1234;
  ASSERT_EQ(SavePgm("A:\\AUTOLOAD.PGM"), 0);
  ASSERT_EQ(MakeDat("A:\\clone.dat"), 0);
  // Changed after MakeDat, so 1234 can only come back out of the file.
  plc_reg[2000] = 1;
  PlcReg_Set(CLONE_LOAD_REQUEST, "\1", 1);
  // SysReg(3) is still 0 before the first pass. The clone page has to open within that pass, or
  // run would return at once.
  run(400);
  EXPECT_EQ(g_reboots, 1);
  EXPECT_EQ(plc_reg[2000], 1234) << "the registers of the clone";
  EXPECT_FALSE(bit(CLONE_LOAD_REQUEST));
  EXPECT_FALSE(bit(CLONE_LOAD_FAILED));
}

TEST_F(CloneTest, LoadCloneFromTheKeyRefusesAWrongPassword) {
  space(5000, 8000000);
  start();
  // Saved before the password is set below, so the protection belongs to the running program and
  // not to the file.
  ASSERT_EQ(SavePgm("A:\\AUTOLOAD.PGM"), 0);
  // The running program is protected by the password 4321.
  uint8_t* security = reinterpret_cast<uint8_t*>(&plc_reg[REGW_SECURITY]);
  UTIL_PutWord(security, 1);
  const uint32_t pw = 4321;
  // The password is stored with its 16-bit halves swapped and then XORed with a constant: 4321 is
  // 0x10E1 and becomes 0x10E10000 before the XOR.
  UTIL_PutDword(security + 4, (pw << 16 | pw >> 16) ^ 0x05B1E7C4u);
  openClone();
  key(1);  // Load Clone
  ASSERT_EQ(This_Data.state, MB_CONFIRM);
  ok();
  for (int i = 0; i < 200 && OBJM_MorphDepth() < 2; ++i) pass();
  ASSERT_EQ(OBJM_MorphDepth(), 2) << "the keypad over the clone screen";
  EXPECT_STREQ(static_cast<const char*>(Kp_Data.title), "Enter Password for Current PGM");
  GdiRect pad = KPAD_Rect();
  // These codes enter something other than 4321. Each key is found by its code, and its rectangle
  // is relative to the keypad, so the pad's corner is added to reach the key's centre on the
  // screen.
  for (uint8_t code : {uint8_t(16 + 9), uint8_t(16 + 9), uint8_t(13)}) {
    for (int k = 0; k < KPAD_KeyCount(); ++k) {
      if (KPAD_KeyCode(k) != code) continue;
      GdiRect r = KPAD_KeyRect(k);
      touch(pad.left + (r.left + r.right) / 2, pad.top + (r.top + r.bottom) / 2);
      break;
    }
  }
  run();
  ASSERT_EQ(This_Data.state, MB_ERROR);
  EXPECT_EQ(message(), "Invalid Password.");
  EXPECT_TRUE(bit(CLONE_LOAD_FAILED));
  EXPECT_EQ(g_reboots, 0);
}

TEST_F(CloneTest, TheRecoveryAutoLoadAsksAndThenLoadsAutoloadPgm) {
  space(5000, 8000000);
  start();
  Sys_CFinitTime = 6;
  uint8_t* security = reinterpret_cast<uint8_t*>(&plc_reg[REGW_SECURITY]);
  security[40] = 0x5A;  // a mark the loaded application brings back
  ASSERT_EQ(SavePgm("A:\\AUTOLOAD.PGM"), 0);
  // Cleared once the file is written, so the mark can return only through the load.
  security[40] = 0;
  RecoverMode = 1;
  pass(2);
  EXPECT_EQ(PAGE_current, SYS_PAGE_RECOVER);
  touch(400, 288);  // AUTO LOAD
  pass();
  // The question depends on the media side and the timer, so this wait uses ticks and not bare
  // passes.
  for (int i = 0; i < 2000 && This_Data.state != MB_CONFIRM; ++i) ticks(1);
  ASSERT_EQ(This_Data.state, MB_CONFIRM);
  EXPECT_EQ(This_Data.request, RQ_SECURITY);
  ok();
  for (int i = 0; i < 400 && Sys_AutoLoad; ++i) pass();
  EXPECT_EQ(Sys_AutoLoad, 0);
  EXPECT_EQ(security[40], 0x5A) << "the application of AUTOLOAD.PGM";
  // Unlike loading a clone, which restarts once, this load ends without a restart.
  EXPECT_EQ(g_reboots, 0);
}

}  // namespace
