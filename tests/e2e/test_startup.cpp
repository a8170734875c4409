// The real `panel` process on a temporary device root: start-up by argument
// count, what it asks of the host, its threads and its child processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/run/main_loop.h"
#include "core/regs/plc_reg.h"
#include "core/services/sys_services.h"
#include "graphics/gdi_dc.h"
#include "graphics/gdi_draw.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/tables.h"

namespace {

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

bool anyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

// Processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    if (p <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(f, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(p);
  }
  closedir(d);
  return out;
}

bool alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && line[close + 2] != 'Z';
}

// An application on internal flash (ladder, I/O configuration that matches the
// simulated slots) and a clean register image with a good battery.
tables::Body installApplication(const DevRoot& root,
                                std::vector<uint16_t> ladder = {1024, 1025, tables::END},
                                uint16_t savedMode = 0, uint16_t sr164 = 0, uint16_t slot0 = 0x00FF) {
  tables::App app;
  app.ladder = tables::LadderBody(ladder, 0);
  app.io = {static_cast<uint8_t>(slot0), static_cast<uint8_t>(slot0 >> 8), 0, 0, 0xFF, 0x00, 0, 0, 0x00, 0xFA, 0, 0};
  root.writeFile("/mnt/cfg/ladder.pgm", tables::LadderPgm(app));
  root.writeFile("/mnt/cfg/config.pgm", tables::ConfigPgm(app));
  root.writeFile("/mnt/cfg/netconfig.pgm", tables::NetConfigPgm(app));
  std::vector<uint8_t> image(PLC_REG_BYTES, 0);
  std::memcpy(&image[2 * REGW_WATCHBAT], "WATCHBAT", 8);
  image[2 * REGW_BATTERY_VOLTS] = 3300 & 0xFF;
  image[2 * REGW_BATTERY_VOLTS + 1] = 3300 >> 8;
  // Force table header (system registers 15-16 and 25): two zero counts.
  const uint8_t noForces[4] = {0, 0, 0, 0};
  image[2 * (127 + 15)] = 4;
  uint16_t forceCrc = tables::RefCrc16(noForces, 4);
  image[2 * (127 + 25)] = forceCrc & 0xFF;
  image[2 * (127 + 25) + 1] = forceCrc >> 8;
  // Security block header (system registers 21-22 and 28): 80 zero bytes.
  const std::vector<uint8_t> security(80, 0);
  uint16_t securityCrc = tables::RefCrc16(security);
  image[2 * (127 + 21)] = 80;
  image[2 * (127 + 28)] = securityCrc & 0xFF;
  image[2 * (127 + 28) + 1] = securityCrc >> 8;
  // Network ID 1 of one ID in use.
  image[2 * (127 + 29)] = 1;
  image[2 * (127 + 61)] = 1;
  image[2 * (127 + 5)] = static_cast<uint8_t>(savedMode);
  image[2 * (127 + 164)] = static_cast<uint8_t>(sr164);
  image[2 * (127 + 164) + 1] = static_cast<uint8_t>(sr164 >> 8);
  Bytes file;
  file.u16(tables::RefCrc16(image)).u16(0).u32(PLC_REG_BYTES).raw(image);
  root.writeFile("/mnt/cfg/autoreg.dta", file.vec());
  root.writeText("/mnt/cfg/saved.dat", "Saved autoreg.dta");
  return app.ladder;
}

class StartupTest : public ::testing::Test {
 protected:
  DevRoot root_;
};

TEST_F(StartupTest, NormalStartTunesTheSimulatedKernelAndKicksTheWatchdog) {
  root_.writeText("/mnt/USB0/EndOfFTP.txt", "done\n");
  tables::Body ladder = installApplication(root_);
  PanelProcess panel(root_);
  std::vector<uint16_t> regs = panel.registers();
  ASSERT_FALSE(regs.empty()) << panel.output();
  // The application was loaded and passed the table check.
  EXPECT_EQ(regs[127 + 23], tables::RefCrc16(ladder));
  EXPECT_EQ(regs[127 + 4], 0) << "every self-test passed: " << std::hex << regs[127 + 4];

  EXPECT_EQ(regs[127 + 37], 581) << "system services initialised";
  EXPECT_NE(regs[127 + 29], 254);

  std::vector<std::string> shell = root_.shellLog();
  EXPECT_TRUE(contains(shell, "echo 0 > /proc/sys/kernel/printk"));
  EXPECT_TRUE(contains(shell, "killall -9 inetd"));
  EXPECT_TRUE(contains(shell, "uname -a > /dev/shm/rev.txt"));
  EXPECT_TRUE(contains(shell, "echo " + std::to_string(panel.pid()) + " > /proc/powerdown"));
  EXPECT_TRUE(contains(shell, "rm /mnt/USB0/EndOfFTP.txt"));
  EXPECT_TRUE(contains(shell, "sync"));
  // Carried out on the simulated device, not on this machine.
  EXPECT_EQ(root_.readText("/proc/sys/kernel/printk"), "0\n");
  EXPECT_EQ(root_.readText("/proc/sys/vm/dirty_writeback_centisecs"), "10\n");
  EXPECT_FALSE(root_.exists("/mnt/USB0/EndOfFTP.txt"));

  std::vector<std::string> host = root_.hostLog();
  EXPECT_TRUE(contains(host, "watchdog open"));
  EXPECT_TRUE(contains(host, "watchdog timeout 5"));
  EXPECT_FALSE(anyStartsWith(host, "watchdog overdue"));
  EXPECT_TRUE(PanelProcess::waitFor(
      [&] { return root_.readText("/sim/watchdog").find("kicks=") != std::string::npos &&
                   root_.readText("/sim/watchdog").find("kicks=0") == std::string::npos; }));
  EXPECT_TRUE(panel.running());
}

TEST_F(StartupTest, StartupEndsOnTheScreenApplication) {
  struct Case {
    bool application;
    const char* verdict;
    std::vector<uint16_t> regs;
    std::vector<uint8_t> shown;
    int width = 0, height = 0;
  } cases[] = {
      {false, "*** Self-Test FAILED ***", {}, {}},  // first start: no I/O configuration
      {true, "*** Self-Test Passed ***", {}, {}},
  };
  for (Case& c : cases) {
    DevRoot root;
    if (c.application) installApplication(root);
    PanelProcess panel(root);
    c.regs = panel.registers();
    ASSERT_FALSE(c.regs.empty()) << panel.output();
    ASSERT_TRUE(FB_Snapshot(&c.shown, &c.width, &c.height));
    EXPECT_EQ(c.regs[127 + 55] == 0, c.application) << std::hex << c.regs[127 + 55];
    // The snapshot tool's picture of the running controller, read by ImageMagick.
    std::string png = root.path() + "/screen.png", out;
    ASSERT_EQ(RunCommand({std::string(PANEL_BINARY_DIR) + "/fbshot", "-r", root.path(), png}, &out), 0)
        << out;
    out.clear();
    ASSERT_EQ(RunCommand({"identify", "-format", "%w %h", png}, &out), 0) << out;
    EXPECT_EQ(out, std::to_string(c.width) + " " + std::to_string(c.height));
    int pw = 0, ph = 0;
    std::vector<uint8_t> back;
    ASSERT_TRUE(PNG_ReadRGB(png, &pw, &ph, &back));
    EXPECT_TRUE(back == c.shown);
  }

  // After the self-test the screen application takes the display: without a
  // screen program it shows its fault page. The same page drawn here on a
  // fresh device of the same kernel.
  DevRoot fresh;
  std::memcpy(&plc_reg[REGW_KERNEL_REV], &cases[0].regs[REGW_KERNEL_REV], 10);
  ASSERT_EQ(GDI_Init(), 1);
  pDC = GDI_GetDisplayDC();
  for (const Case& c : cases) {
    GdiRect all = {0, 0, 0x7FFF, 0x7FFF};
    GDI_SetClipRect(pDC, &all, nullptr);
    GDI_SetPen(pDC, 0, 1, GDI_NONE);
    GDI_SetFillColor(pDC, 0xFFDF);
    GDI_Rectangle(pDC, 0, 0, pDC->bounds.right + 1, pDC->bounds.bottom + 1);
    SystemMsg(pDC, "No User Screens to Display", "");
    std::vector<uint8_t> expected;
    int width = 0, height = 0;
    ASSERT_TRUE(FB_Snapshot(&expected, &width, &height));
    EXPECT_EQ(c.width, width);
    EXPECT_EQ(c.height, height);
    EXPECT_TRUE(c.shown == expected) << "the last screen is not the fault page after " << c.verdict;
  }
}

// The base module in slot 0 names the product: the sign-on line of the
// self-test screen and the model name in system registers 131-135. The
// start-up waits on the manual clock, which moves a millisecond at a time
// until the screen shows the self-test result.
TEST_F(StartupTest, TheBaseModuleInSlot0NamesTheProduct) {
  struct Case {
    uint16_t id;
    const char* signon;
    const char* model;
  } cases[] = {
      {0xA60F, "Operator Panel OP7-B", "OP7-B"},
      {0xA00F, "Operator Panel OP7-C", "OP7-C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signon);
    // The self-test screen as this controller draws it, on a device root of
    // the same kind.
    std::vector<uint8_t> expected;
    {
      DevRoot ref;
      SYS_HardwareCheck();
      ASSERT_EQ(GDI_Init(), 1);
      pDC = GDI_GetDisplayDC();
      GdiRect all = {0, 0, 0x7FFF, 0x7FFF};
      GDI_SetClipRect(pDC, &all, nullptr);
      SystemMsg(pDC, c.signon, "*** Self-Test Passed ***");
      int w = 0, h = 0;
      ASSERT_TRUE(FB_Snapshot(&expected, &w, &h));
    }
    DevRoot root;
    root.mkdirs("/sim/io");
    char slot[32];
    std::snprintf(slot, sizeof slot, "id = 0x%04X\n", c.id);
    root.writeText("/sim/io/slot0", slot);
    installApplication(root, {1024, 1025, tables::END}, 0, 0, c.id);
    PanelProcess::Options options;
    options.manualClock = true;
    PanelProcess panel(root, options);
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    const bool shown = PanelProcess::waitFor(
        [&] {
          if (FB_Snapshot(&rgb, &w, &h) && rgb == expected) return true;
          panel.advanceClock(1000000);
          return false;
        },
        60);
    EXPECT_TRUE(shown) << panel.output();
    PanelClockDriver clock(panel);
    std::vector<uint16_t> regs = panel.registers();
    ASSERT_FALSE(regs.empty()) << panel.output();
    EXPECT_EQ(regs[127 + 55], 0) << std::hex << regs[127 + 4];
    char model[11] = {};
    std::memcpy(model, &regs[127 + 131], 10);
    EXPECT_STREQ(model, c.model);
  }
}

TEST_F(StartupTest, SavedRunModeRunsTheLadderUntilABadToken) {
  installApplication(root_, {1024, 1025, 600, tables::END}, 2);
  PanelProcess panel(root_);
  std::vector<uint16_t> regs = panel.registers();
  ASSERT_FALSE(regs.empty()) << panel.output();
  EXPECT_EQ(regs[127 + 5], 0) << "the ladder error drops the controller to idle";
  EXPECT_EQ(regs[127 + 4] & 0x0100, 0x0100);
  EXPECT_EQ(regs[127 + 53] | regs[127 + 54] << 16, 3);
  // The mode change saved the registers with the new mode.
  std::vector<uint8_t> image = root_.readFile("/mnt/cfg/autoreg.dta");
  ASSERT_EQ(image.size(), 8 + PLC_REG_BYTES);
  EXPECT_EQ(image[8 + 2 * (127 + 5)], 0);
}

// With auto-load-run enabled (system register 164 bit 0x20), a start that
// finds no user program runs the auto-load sequence: once the media side has
// answered its first requests the media page opens (system register 3).
TEST_F(StartupTest, AutoLoadRunStartsWhenTheUserProgramIsMissing) {
  installApplication(root_, {tables::END}, 0, 0x20);
  tables::App empty;  // the program of a unit never programmed: END alone
  empty.ladder = tables::LadderBody({tables::END}, std::nullopt);
  root_.writeFile("/mnt/cfg/ladder.pgm", tables::LadderPgm(empty));
  PanelProcess panel(root_);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return panel.sysReg(3) == 13; }, 30))
      << "SR3 " << panel.sysReg(3) << "\n" << panel.output();
}

TEST_F(StartupTest, OneArgumentStartsTheBootInstallerWithoutLoads) {
  tables::Body ladder = installApplication(root_);
  std::vector<uint8_t> image = root_.readFile("/mnt/cfg/autoreg.dta");
  PanelProcess panel(root_, {.args = {"install"}});
  std::vector<uint16_t> regs = panel.registers();
  ASSERT_FALSE(regs.empty()) << panel.output();
  EXPECT_EQ(regs[127 + 29], 254);
  // Nothing was loaded: the empty tables fail the check.
  EXPECT_NE(regs[127 + 23], tables::RefCrc16(ladder));
  EXPECT_NE(regs[127 + 4] & 0x0004, 0);
  EXPECT_EQ(root_.readFile("/mnt/cfg/autoreg.dta"), image);
  EXPECT_TRUE(root_.exists("/mnt/cfg/saved.dat"));
  std::vector<std::string> shell = root_.shellLog();
  EXPECT_FALSE(contains(shell, "echo 0 > /proc/sys/kernel/printk"));
  EXPECT_TRUE(contains(root_.hostLog(), "watchdog open"));
  EXPECT_TRUE(panel.running());
}

TEST_F(StartupTest, TwoArgumentsNeverOpenTheWatchdog) {
  PanelProcess panel(root_, {.args = {"a", "b"}});
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  EXPECT_FALSE(anyStartsWith(root_.hostLog(), "watchdog"));
  EXPECT_FALSE(contains(root_.shellLog(), "echo 0 > /proc/sys/kernel/printk"));
  EXPECT_TRUE(panel.running());
}

TEST_F(StartupTest, WithoutAUsableDisplayItSaysSoAndRunsOn) {
  root_.writeText("/sim/fb.conf", "visual=3\n");  // not true colour
  PanelProcess panel(root_);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  EXPECT_TRUE(panel.running());
  EXPECT_NE(panel.output().find("No display: the frame buffer cannot be used"), std::string::npos)
      << panel.output();
}

TEST_F(StartupTest, WatchdogScanThreadOnlyAboveKernelBuild3543) {
  struct Case {
    const char* release;
    bool thread;
  } cases[] = {
      {"Linux panel 2.6.35.3-3543 #1 PREEMPT Sat Dec 12 00:00:00 UTC 2026 armv5tejl GNU/Linux", false},
      {"Linux panel 2.6.35.3-3544 #1 PREEMPT Sat Dec 12 00:00:00 UTC 2026 armv5tejl GNU/Linux", true},
  };
  for (const Case& c : cases) {
    DevRoot root;
    root.setUname(c.release);
    PanelProcess panel(root);
    std::vector<uint16_t> regs = panel.registers();
    ASSERT_FALSE(regs.empty()) << panel.output();
    const char* rev = reinterpret_cast<const char*>(&regs[REGW_KERNEL_REV]);
    EXPECT_EQ(std::string(rev, 9), std::string("2.6.35.4") + (c.thread ? "4" : "3"));
    std::vector<std::string> threads = panel.threadNames();
    EXPECT_EQ(contains(threads, "WatchdogScan"), c.thread) << c.release;
  }
}

// Start-up failures the host reports, each with its own text: the
// open-file limit ends the process, the master script's pipe or fork only
// leaves the controller without its script. The simulated device fails the
// calls a test names in sim/host.fail.
TEST_F(StartupTest, FailedHostCallsAtStartUpAreReportedEachWithItsText) {
  struct Case {
    const char* call;
    const char* text;
    bool runs;
  } cases[] = {
      {"getrlimit", "Failed to get limit..\n: Invalid argument\n", false},
      {"setrlimit", "Failed to set limit..\n: Invalid argument\n", false},
      {"master pipe", "pipe: Too many open files\n", true},
      {"master fork", "FORK failed\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    DevRoot root;
    root.mkdirs("/sim");
    root.writeText("/sim/host.fail", std::string(c.call) + "\n");
    const std::string started = root.host("/tmp/ms.started");
    root.writeText("/opt/tarvel/MasterScript.sh", "touch " + started + "\nwhile read line; do :; done\n");
    PanelProcess panel(root);
    if (c.runs) {
      ASSERT_FALSE(panel.registers().empty()) << panel.output();
      EXPECT_TRUE(panel.running());
      EXPECT_FALSE(root.exists("/tmp/ms.started")) << "no script without its pipe and shell";
    } else {
      EXPECT_EQ(panel.waitExit(30), 255) << panel.output();
    }
    EXPECT_NE(panel.output().find(c.text), std::string::npos) << panel.output();
  }
}

TEST_F(StartupTest, MasterScriptRunsUnderAShellAndEndsWithTheController) {
  std::string pidFile = root_.host("/tmp/ms.pid");
  std::string script = "echo $$ > " + pidFile + "\nwhile read line; do :; done\n";
  root_.writeText("/opt/tarvel/MasterScript.sh", script);
  pid_t scriptPid = 0;
  std::vector<pid_t> children;
  {
    PanelProcess panel(root_);
    ASSERT_FALSE(panel.registers().empty()) << panel.output();
    EXPECT_TRUE(contains(root_.shellLog(), "killall MasterScript.sh"));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return !root_.readText("/tmp/ms.pid").empty(); }));
    scriptPid = static_cast<pid_t>(std::stoi(root_.readText("/tmp/ms.pid")));
    children = childrenOf(panel.pid());
    EXPECT_TRUE(std::find(children.begin(), children.end(), scriptPid) != children.end());
    EXPECT_GE(children.size(), 2u) << "the script shell and the drive-statistics process";
    EXPECT_TRUE(alive(scriptPid));
  }
  // The controller ended: none of its children outlives it.
  for (pid_t child : children)
    EXPECT_TRUE(PanelProcess::waitFor([&] { return !alive(child); })) << child;
}

// The only host program the controller starts is the master script, and only
// the root's own copy of it, as the platform layer records. Started with its
// standard input closed or open, the script reads from the controller's pipe.
TEST_F(StartupTest, OnlyTheRecordedMasterScriptRunsAsAHostProgram) {
  for (bool closedStdin : {false, true}) {
    SCOPED_TRACE(closedStdin ? "standard input closed" : "standard input open");
    std::string info = root_.host("/tmp/ms.stdin");
    ::unlink(info.c_str());
    root_.writeText("/opt/tarvel/MasterScript.sh",
                    "readlink /proc/$$/fd/0 > " + info + ".tmp; mv " + info + ".tmp " + info +
                        "\nwhile read line; do :; done\n");
    PanelProcess::Options options;
    options.closedStdin = closedStdin;
    PanelProcess panel(root_, options);
    ASSERT_FALSE(panel.registers().empty()) << panel.output();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return !root_.readText("/tmp/ms.stdin").empty(); }));
    EXPECT_EQ(root_.readText("/tmp/ms.stdin").rfind("pipe:", 0), 0u) << root_.readText("/tmp/ms.stdin");
    EXPECT_TRUE(contains(root_.hostLog(), "start sh /opt/tarvel/MasterScript.sh"));
    const std::string panelExe = std::string(PANEL_BINARY_DIR) + "/panel";
    const std::string script = root_.host("/opt/tarvel/MasterScript.sh");
    for (pid_t child : childrenOf(panel.pid())) {
      char exe[4096] = {};
      ssize_t n = ::readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), exe, sizeof exe - 1);
      if (n <= 0) continue;  // ended meanwhile
      std::ifstream f("/proc/" + std::to_string(child) + "/cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      for (char& c : cmdline)
        if (c == 0) c = ' ';
      bool ownCopy = std::string(exe) == panelExe;
      bool masterScript = cmdline == "sh " + script + " ";
      EXPECT_TRUE(ownCopy || masterScript) << exe << ": " << cmdline;
    }
  }
}

}  // namespace
