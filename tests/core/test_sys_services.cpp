// System services: hardware check, watchdog, keys, backlight, the
// battery-backed area, battery test, resets and the fault screen.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "core/tables/mac_id.h"
#include "core/tables/nvram.h"
#include "core/tables/reg_backup.h"
#include "core/tables/reg_image.h"
#include "devices/key_queue.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_dc.h"
#include "hmi/pgm.h"
#include "platform/platform.h"
#include "platform/soc_sim.h"
#include "platform/touch_sim.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/gfx.h"
#include "support/screen_e2e.h"

namespace {

class SysServicesTest : public PanelTest {
 protected:
  bool logged(const std::string& line) {
    auto log = root_.hostLog();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  // Runs body in a child process and returns its exit status (-signal when killed).
  template <typename F>
  int inChild(F body) {
    pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(99);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
};

TEST_F(SysServicesTest, HardwareCheckReadsIdentityAndKernelRevision) {
  std::vector<uint8_t> id(124, 0);
  const uint8_t mac0[6] = {0x02, 0x50, 0x4E, 0x01, 0x02, 0x03};
  std::copy(mac0, mac0 + 6, id.begin() + 8);
  root_.writeFile("/mnt/cfg/TINYIMGE.BIN", id);
  root_.writeText("/usr/version", "7\n");
  root_.setUname("Linux panel 2.6.35.3-3549 #1 PREEMPT Sat Dec 12 2026 armv5tejl GNU/Linux");

  SYS_HardwareCheck();
  EXPECT_EQ(UTIL_GetWord(tinyImage + 4), 24);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(tinyImage + 32), 17), "02:50:4E:01:02:03");
  EXPECT_STREQ(KernelRev, "2.6.35.49");
  EXPECT_EQ(plc_reg[REGW_INITRD_VER], 7);
  EXPECT_EQ(std::memcmp(&plc_reg[REGW_KERNEL_REV], "2.6.35.49", 10), 0);
  auto shell = root_.shellLog();
  ASSERT_EQ(shell.size(), 9u);
  EXPECT_EQ(shell.front(), "killall -9 inetd");
  EXPECT_EQ(shell.back(), "uname -a > /dev/shm/rev.txt");
  EXPECT_EQ(root_.readFile("/sys/class/graphics/fbcon/cursor_blink"), std::vector<uint8_t>{0});
}

// The build number is formed from characters 4, 5, 7 and 8 of the text.
// The revision text is kept as read; a short or odd one has build number 0.
TEST_F(SysServicesTest, KernelRevisionOfShortOrOddTextsReadsAsBuildZero) {
  struct Case {
    const char* uname;
    const char* rev;
    int build;
  } cases[] = {
      {"Linux panel 2.6.35.3-3543 #1", "2.6.35.43", 3543},
      {"Linux panel 2.6.35.3-21 #1", "2.6.35.21", 3521},
      {"Linux panel 42.6.35.3-3544 x", "2.6.35.44", 3544},  // a leading 4 is skipped
      {"Linux", "", 0},
      {"Linux 2 x", "2", 0},
      {"Linux panel 2.6 #1", "2.6", 0},
      {"Linux panel ....... x", ".........", 0},
      {"Linux panel 1234567890123456789012345678901234567890123456789012345 x", "123456745", 5645},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uname);
    DevRoot root;
    root.setUname(c.uname);
    SYS_HardwareCheck();
    EXPECT_STREQ(KernelRev, c.rev);
    EXPECT_EQ(KernelRev[9], 0);
    EXPECT_EQ(std::memcmp(&plc_reg[REGW_KERNEL_REV], KernelRev, 10), 0) << "the text is in the registers";
    EXPECT_EQ(KernelBuildNumber(), c.build);
  }
}

TEST_F(SysServicesTest, WatchdogOpensKicksAndCloses) {
  WatchDogDisable = 1;
  StartWatchdog();
  EXPECT_EQ(wdog, -1);
  TickleWatchdogReal();
  EXPECT_FALSE(logged("watchdog open"));

  WatchDogDisable = 0;
  StartWatchdog();
  EXPECT_GE(wdog, 0);
  EXPECT_TRUE(logged("watchdog timeout 5"));
  set_watchdog_time(60);
  EXPECT_TRUE(logged("watchdog timeout 60"));
  StopWatchdog();
  EXPECT_EQ(wdog, -1);
  EXPECT_TRUE(logged("watchdog magic close"));
}

TEST_F(SysServicesTest, FunctionKeysMapOntoRegisterBits) {
  // Momentary mode: a key press sets its bit, the next other key clears it.
  SysReg(33) = 0;
  SYS_KeyPut(3);
  EXPECT_EQ(plc_reg[48], 0x0004);
  EXPECT_EQ(SysReg(56), 3);
  SYS_KeyPut(20);
  EXPECT_EQ(plc_reg[48], 0);
  EXPECT_EQ(SysReg(56), 20);
  // Toggle mode: two presses leave the bit as it was; a release changes nothing.
  SysReg(33) = 1;
  plc_reg[48] = 0x0200;
  SYS_KeyPut(3);
  SYS_KeyPut(3);
  EXPECT_EQ(plc_reg[48], 0x0200);
  SYS_KeyPut(10);
  SYS_KeyPut(255);
  EXPECT_EQ(plc_reg[48], 0);
}

TEST_F(SysServicesTest, BatteryBackedAreaAndBacklightBounds) {
  uint8_t src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  bbram[BBRAM_SIZE - 6] = 0xEE;
  SYS_WriteCmd(src, 106490, 10);
  EXPECT_EQ(bbram[BBRAM_SIZE - 6], 0xEE);
  EXPECT_EQ(bbram[106490], 1);
  EXPECT_EQ(bbram[BBRAM_SIZE - 1], 5);
  SYS_WriteCmd(src, 106495, 10);  // beyond the area: nothing
  uint8_t out[10] = {};
  EXPECT_EQ(SYS_ReadCmd(out, 106490, 10), 5u);
  EXPECT_EQ(out[4], 5);

  SYS_InitBBR();
  EXPECT_EQ(SYS_AllocBBR(), 128u);
  SYS_ExpandBBR(5);
  EXPECT_EQ(SYS_AllocBBR(), 134u);

  BKLT_Ctrl(0, 150);
  EXPECT_EQ(root_.readText("/sys/class/backlight/mxs-bl/brightness"), "100");
  EXPECT_EQ(SysReg(57), 100);
  BKLT_Ctrl(1, 0);  // direct: the stored level stays
  EXPECT_EQ(root_.readText("/sys/class/backlight/mxs-bl/brightness"), "0");
  EXPECT_EQ(SysReg(57), 100);
}

TEST_F(SysServicesTest, BatteryTest) {
  struct Case {
    uint8_t autoregFailed;
    uint16_t state, volts;
    int good;
  } cases[] = {{0, 0, 3001, 1}, {0, 0, 3000, 0}, {0, 3, 3300, 0}, {0, 7, 3300, 0},
               {0, 10, 3300, 0}, {0, 4, 3300, 1}, {1, 0, 3300, 0}};
  for (const Case& c : cases) {
    AutoregFailed = c.autoregFailed;
    plc_reg[REGW_BATTERY_STATE] = c.state;
    plc_reg[REGW_BATTERY_VOLTS] = c.volts;
    EXPECT_EQ(SYS_BattTest(), c.good) << c.state << " " << c.volts;
  }
}

TEST_F(SysServicesTest, ParameterTableCheck) {
  UTIL_PutWord(flash_parm_tbl, 8);
  for (int i = 0; i < 8; ++i) flash_parm_tbl[4 + i] = static_cast<uint8_t>(i * 7);
  UTIL_PutWord(flash_parm_tbl + 2, crc16(flash_parm_tbl + 4, 8));
  EXPECT_EQ(SYS_ValidateParmTbl(), 1);
  flash_parm_tbl[11] ^= 1;
  EXPECT_EQ(SYS_ValidateParmTbl(), 0);
  UTIL_PutWord(flash_parm_tbl + 2, crc16(flash_parm_tbl + 4, 8));
  UTIL_PutWord(flash_parm_tbl, 24);
  EXPECT_EQ(SYS_ValidateParmTbl(), 0);

  TouchCalib t = {8, 0, 1, 2, 800, 480, 4095, 4095};
  EXPECT_EQ(SYS_SaveParmTbl(&t), 1);
  TouchCalib* got = SYS_GetParmTbl();
  EXPECT_EQ(got->x_scale, 800);
  EXPECT_EQ(got->y_mx, 4095);
}

TEST_F(SysServicesTest, MenuOptionsDriveGpioPins) {
  SYS_MenuOption(0, 1);
  SYS_MenuOption(1, 1);
  EXPECT_EQ(PLAT_SocRead32(0x730), 0x4000u);
  EXPECT_EQ(PLAT_SocRead32(0x720), 0x08000000u);
  SYS_MenuOption(0, 0);
  EXPECT_EQ(PLAT_SocRead32(0x730), 0u);
  EXPECT_EQ(PLAT_SocRead32(0x720), 0x08000000u);
}

TEST_F(SysServicesTest, StatusIndicators) {
  struct Case {
    uint16_t mode, firstToken, sr34, sr55;
    bool forcing;
    int run, ok;
  } cases[] = {
      {0, 0x20, 1, 0, false, 0, 1}, {2, 0x20, 1, 0, false, 1, 1}, {2, 9, 1, 4, false, 2, 0},
      {3, 0x20, 1, 0, false, 2, 1}, {2, 0x20, 0, 0, false, 1, 2}, {2, 0x20, 1, 0, true, 1, 2},
  };
  for (const Case& c : cases) {
    SysReg(5) = c.mode;
    UTIL_PutWord(ladder, c.firstToken);
    SysReg(34) = c.sr34;
    SysReg(55) = c.sr55;
    SysBitSet(11, c.forcing);
    EXPECT_EQ(SYS_GetRunLed(), c.run) << c.mode << " " << c.firstToken;
    EXPECT_EQ(SYS_GetOkLed(), c.ok) << c.sr34 << " " << c.sr55 << " " << c.forcing;
  }
}

TEST_F(SysServicesTest, ScreenProgramWordsAndScreenStart) {
  // Counted from the table's 8-byte header: kind 2, index 0 is its length.
  NvHdr_Set(vkt_pgm_bl, 0x1111, 300);
  EXPECT_EQ(SYS_ReadSeg(2, 0), 300u);
  EXPECT_EQ(SYS_ReadSeg(1, 0), 0x1111u);
  SYS_WriteSeg(1, 5, 0xBEEF);
  SYS_WriteSeg(2, 2, 0x12345678);
  SYS_WriteSeg(1, 6, 0xDEAD);  // only words 0 to 5 are written
  EXPECT_EQ(UTIL_GetWord(vkt_pgm + 2), 0xBEEF) << "word 5 is the body's second word";
  EXPECT_EQ(SYS_ReadSeg(1, 5), 0xBEEFu);
  EXPECT_EQ(UTIL_GetDword(vkt_pgm + 4), 0x12345678u);
  EXPECT_EQ(SYS_ReadSeg(2, 2), 0x12345678u);
  EXPECT_EQ(UTIL_GetWord(vkt_pgm + 8), 0);
  EXPECT_EQ(SYS_ReadSeg(3, 0), 0u);

  SysReg(185) = 1;
  SysReg(186) = 10;
  SysReg(183) = 0;
  SysReg(180) = 2;
  SYS_InitGFX();
  EXPECT_EQ(saver_state, 1);
  EXPECT_EQ(saver_preset, 60000u);
  EXPECT_EQ(beep_enable, 0);
  EXPECT_EQ(PGM_popupMode, 2);
  EXPECT_EQ(root_.readText("/sys/class/backlight/mxs-bl/brightness"), "100");
  SysReg(185) = 0;
  SYS_InitGFX();
  EXPECT_EQ(saver_state, 0);
}

TEST_F(SysServicesTest, WarmResetSavesMarksCleanAndReboots) {
  ASSERT_EQ(CrtAutoSaveRegFile(), 1);
  PersStatus_Put(PSTAT_REG_LOAD | PSTAT_APP_SAVE);
  int status = inChild([] {
    SysReg(77) = 0x4242;
    SYS_WarmReset();
  });
  EXPECT_EQ(status, 0);  // the simulated reboot ends the process
  EXPECT_TRUE(logged("reboot 0x01234567"));
  EXPECT_EQ(PersStatus_Get(), PSTAT_CLEAN);
  EXPECT_TRUE(root_.exists("/mnt/cfg/saved.dat"));
  auto f = root_.readFile("/mnt/cfg/autoreg.dta");
  ASSERT_EQ(f.size(), 8 + PLC_REG_BYTES);
  EXPECT_EQ(UTIL_GetWord(f.data() + 8 + 2 * 204), 0x4242);
}

TEST_F(SysServicesTest, EraseAnswerDeletesApplicationAndImages) {
  for (const char* f : {"/mnt/cfg/ladder.pgm", "/mnt/cfg/config.pgm", "/mnt/cfg/autoreg.dta",
                        "/mnt/cfg/bkpreg.dta"})
    root_.writeText(f, "x");
  SysReg(29) = 5;
  EXPECT_EQ(inChild([] { SYS_VDG(); }), 0);
  for (const char* f : {"/mnt/cfg/ladder.pgm", "/mnt/cfg/config.pgm", "/mnt/cfg/autoreg.dta",
                        "/mnt/cfg/bkpreg.dta"})
    EXPECT_FALSE(root_.exists(f)) << f;
  EXPECT_EQ(root_.readFile("/mnt/cfg/retnreg.dta"), Bytes().u16(5).u16(0).vec());
  EXPECT_TRUE(logged("reboot 0x01234567"));
}

// ---- Fault screen ----

// The fault handler's reset records the counter value at which it came.
void recordResetTime(int) {
  FILE* f = std::fopen(PLAT_SimPath("reset_at").c_str(), "w");
  if (f) {
    std::fprintf(f, "%u", FPGA_GetFrt());
    std::fclose(f);
  }
  _exit(0);
}

class FaultScreenTest : public SysServicesTest {
 protected:
  // Child: start-up pieces, optional touch, then a fatal signal.
  int faultWith(int sig, int touchX, int touchY) { return faultWith(root_, sig, touchX, touchY); }
  // beforeFault runs last, just before the signal.
  int faultWith(const DevRoot& root, int sig, int touchX, int touchY,
                const std::function<void()>& beforeFault = {}) {
    return inChild([&] {
      SetKernelBuild(root, 25);
      if (GDI_Init() != 1) _exit(98);
      PLAT_SetRebootHandler(recordResetTime);
      CrtAutoSaveRegFile();
      char* signon = nullptr;
      SYS_Init(&signon, 0);
      StartWatchdog();
      KEY_Init();
      if (touchX >= 0) KEY_Press(512, touchX, touchY);
      if (beforeFault) beforeFault();
      raise(sig);
    });
  }
  double resetAfterSeconds() {
    std::string t = root_.readText("/sim/reset_at");
    return t.empty() ? -1 : (std::stod(t) - FPGA_GetFrt()) / 10000.0;
  }
};

TEST_F(FaultScreenTest, UntouchedScreenWarmResetsAfterTheCountdown) {
  EXPECT_EQ(faultWith(SIGSEGV, -1, -1), 0);
  EXPECT_NEAR(resetAfterSeconds(), 59.0, 0.01);
  EXPECT_TRUE(logged("reboot 0x01234567"));
  // The watchdog stays armed and is kicked; the reset path gets a minute.
  EXPECT_FALSE(logged("watchdog magic close"));
  EXPECT_TRUE(logged("watchdog timeout 60"));
  EXPECT_FALSE(logged("watchdog overdue"));
  EXPECT_TRUE(root_.exists("/mnt/cfg/saved.dat"));
  EXPECT_EQ(PersStatus_Get(), PSTAT_CLEAN);
  std::string log = root_.readText("/mnt/cfg/logfile");
  size_t frames = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  EXPECT_GE(frames, 2u);
  EXPECT_LE(frames, 32u);
}

TEST_F(FaultScreenTest, AnswersOnTheButtons) {
  // Yes (x 240-349 on an 800-pixel screen) erases the application.
  root_.writeText("/mnt/cfg/ladder.pgm", "x");
  EXPECT_EQ(faultWith(SIGBUS, 300, 190), 0);
  EXPECT_LT(resetAfterSeconds(), 1.0);
  EXPECT_FALSE(root_.exists("/mnt/cfg/ladder.pgm"));
  EXPECT_FALSE(root_.exists("/mnt/cfg/autoreg.dta"));
  EXPECT_FALSE(root_.exists("/mnt/cfg/saved.dat"));
}

// A fault that cuts into a pass in which the time slice had already fired
// (the screen side of a running controller) leaves that pass marked as
// sliced. The fault screen still reads the touch panel: the operator's Yes,
// waiting in the panel's FIFO, erases the application at once.
TEST_F(FaultScreenTest, APanelTouchAnswersAFaultThatCutASlicedPass) {
  root_.writeText("/mnt/cfg/ladder.pgm", "x");
  E2E_Calibrate(root_);  // raw values are screen positions, the vertical axis flipped
  EXPECT_EQ(faultWith(root_, SIGSEGV, -1, -1,
                      [&] {
                        // A press at (295, 195) on Yes, as a build-25 panel sends it, and the release.
                        int fd = ::open(root_.host("/dev/input/ts0").c_str(), O_WRONLY | O_NONBLOCK);
                        if (fd < 0) _exit(97);
                        std::vector<uint8_t> events;
                        auto put = [&](uint16_t code, int32_t value) {
                          uint8_t b[TOUCH_EVENT_BYTES];
                          PLAT_TouchEncode({0, 0, TOUCH_EV_ABS, code, value}, b);
                          events.insert(events.end(), b, b + sizeof b);
                        };
                        for (int i = 0; i < 2; ++i) {
                          put(TOUCH_ABS_X, 480 - 195);
                          put(TOUCH_ABS_Y, 295);
                        }
                        put(TOUCH_ABS_PRESSURE, 0);
                        if (::write(fd, events.data(), events.size()) != static_cast<ssize_t>(events.size())) _exit(96);
                        Sliced = 1;
                      }),
            0);
  EXPECT_LT(resetAfterSeconds(), 1.0);
  EXPECT_FALSE(root_.exists("/mnt/cfg/ladder.pgm"));
  EXPECT_FALSE(root_.exists("/mnt/cfg/saved.dat"));
}

TEST_F(FaultScreenTest, NoAnswerResetsAtOnceAndATouchElsewhereWaits) {
  root_.writeText("/mnt/cfg/ladder.pgm", "x");
  EXPECT_EQ(faultWith(SIGFPE, 500, 200), 0);  // No: x 450-559
  EXPECT_LT(resetAfterSeconds(), 1.0);
  EXPECT_TRUE(root_.exists("/mnt/cfg/ladder.pgm"));
  EXPECT_TRUE(root_.exists("/mnt/cfg/saved.dat"));

  DevRoot other;
  EXPECT_EQ(faultWith(other, SIGILL, 400, 200), 0);  // between the buttons
  std::string t = other.readText("/sim/reset_at");
  EXPECT_NEAR((std::stod(t) - FPGA_GetFrt()) / 10000.0, 59.0, 0.01);
}

// The last picture of the screen: what each band shows, by its colours.
TEST_F(FaultScreenTest, ShowsWhatHappenedAndTheQuestion) {
  std::vector<std::vector<uint8_t>> pictures;
  for (int sig : {SIGSEGV, SIGBUS}) {
    DevRoot root;
    ASSERT_EQ(faultWith(root, sig, -1, -1), 0);
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(FB_Snapshot(&rgb, &w, &h));
    ASSERT_EQ(w, 800);
    ASSERT_EQ(h, 480);
    if (const char* dir = std::getenv("PANEL_FAULT_PICTURE"))
      PNG_WriteRGB(std::string(dir) + "/fault" + std::to_string(sig) + ".png", w, h, rgb.data());
    pictures.push_back(rgb);
  }
  auto count = [&](const std::vector<uint8_t>& rgb, int y0, int y1, uint16_t colour) {
    uint8_t want[3];
    FB_Rgb565To888(colour, want);
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < 800; ++x) n += std::memcmp(&rgb[(y * 800 + x) * 3], want, 3) == 0;
    return n;
  };
  const auto& segv = pictures[0];
  EXPECT_EQ(count(segv, 0, 35, 0xFFDF), 800 * 35);              // white above the texts
  EXPECT_GT(count(segv, 35, 70, 0xF820), 200);                  // the title in red
  EXPECT_GT(count(segv, 70, 105, 0xF820), 200);                 // the fault text in red
  EXPECT_GT(count(segv, 105, 175, 0x003F), 400);                // the question in blue
  EXPECT_EQ(count(segv, 105, 175, 0xF820), 0);
  EXPECT_GT(count(segv, 226, 261, 0x003F), 100);                // the countdown in blue
  EXPECT_GT(count(segv, 175, 216, 0x0000), 2 * 2 * 110);        // button outlines and labels
  EXPECT_EQ(count(segv, 300, 480, 0xFFDF), 800 * 180);          // nothing further down
  // Only the fault text differs between two signals.
  size_t firstDiff = 0, lastDiff = 0;
  for (size_t i = 0; i < segv.size(); ++i)
    if (segv[i] != pictures[1][i]) {
      if (!firstDiff) firstDiff = i;
      lastDiff = i;
    }
  EXPECT_GE(firstDiff / 3 / 800, 70u);
  EXPECT_LT(lastDiff / 3 / 800, 105u);
}

}  // namespace
