// The platform layer on a simulated device root.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/media_sim.h"
#include "platform/plat_files.h"
#include "platform/plat_start.h"
#include "platform/platform.h"
#include "platform/serial_sim.h"
#include "support/fake_port.h"
#include "support/devroot.h"

namespace {

int g_lastReboot = -1;
void recordReboot(int how) { g_lastReboot = how; }

TEST(Platform, PathsLandUnderTheRoot) {
  DevRoot root;
  EXPECT_TRUE(PLAT_IsSimulated());
  EXPECT_EQ(PLAT_Path("/mnt/cfg/x"), root.path() + "/mnt/cfg/x");
  EXPECT_EQ(PLAT_Path("relative/y"), "relative/y");
  EXPECT_TRUE(root.exists("/mnt/cfg"));
  EXPECT_TRUE(root.exists("/mnt/USB0"));
  int fd = PLAT_Open("/mnt/cfg/a.bin", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(root.exists("/mnt/cfg/a.bin"));
}

// Names on the simulated card open whatever their case, as on the device's
// card; the name as written wins where both exist, and a new file keeps the
// case it is given.
TEST(Platform, CardNamesOpenInAnyCase) {
  DevRoot root;
  root.mkdirs("/mnt/USB0/Web");
  root.writeText("/mnt/USB0/Web/Index.htm", "upper");
  root.writeText("/mnt/USB0/Web/index.htm", "lower");
  root.writeText("/mnt/USB0/Web/Only.TXT", "only");
  auto contents = [](const char* name) {
    int fd = PLAT_Open(name, O_RDONLY);
    if (fd < 0) return std::string("<none>");
    char b[16];
    ssize_t n = ::read(fd, b, sizeof b);
    ::close(fd);
    return std::string(b, n > 0 ? static_cast<size_t>(n) : 0);
  };
  EXPECT_EQ(contents("/mnt/USB0/Web/Index.htm"), "upper");
  EXPECT_EQ(contents("/mnt/USB0/Web/index.htm"), "lower");
  EXPECT_EQ(contents("/mnt/USB0/web/only.txt"), "only");
  EXPECT_EQ(contents("/mnt/USB0/WEB/ONLY.TXT"), "only");
  EXPECT_EQ(contents("/mnt/USB0/Web/none.txt"), "<none>");
  int fd = PLAT_Open("/mnt/USB0/web/New.txt", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(root.exists("/mnt/USB0/Web/New.txt"));
}

TEST(Platform, ShellCommandsAreRecordedAndEmulatedUnderTheRoot) {
  DevRoot root;
  root.setUname("Linux panel 2.6.35.3-3543 #1 PREEMPT armv5tejl GNU/Linux");
  EXPECT_EQ(PLAT_System("echo 0 > /proc/sys/kernel/printk"), 0);
  EXPECT_EQ(root.readText("/proc/sys/kernel/printk"), "0\n");
  EXPECT_EQ(PLAT_System("uname -a > /dev/shm/rev.txt"), 0);
  EXPECT_EQ(root.readText("/dev/shm/rev.txt"),
            "Linux panel 2.6.35.3-3543 #1 PREEMPT armv5tejl GNU/Linux\n");
  root.writeText("/mnt/USB0/EndOfFTP.txt", "x");
  EXPECT_EQ(PLAT_System("cp /mnt/USB0/EndOfFTP.txt /mnt/cfg"), 0);
  EXPECT_TRUE(root.exists("/mnt/cfg/EndOfFTP.txt"));
  EXPECT_EQ(PLAT_System("mv /mnt/cfg/EndOfFTP.txt /mnt/cfg/moved.txt"), 0);
  EXPECT_TRUE(root.exists("/mnt/cfg/moved.txt"));
  EXPECT_EQ(PLAT_System("rm /mnt/USB0/EndOfFTP.txt"), 0);
  EXPECT_FALSE(root.exists("/mnt/USB0/EndOfFTP.txt"));
  EXPECT_NE(PLAT_System("rm /mnt/USB0/EndOfFTP.txt"), 0);
  EXPECT_EQ(PLAT_System("rm -f /mnt/USB0/EndOfFTP.txt"), 0);
  // Commands outside the emulation are only recorded.
  EXPECT_EQ(PLAT_System("killall -9 inetd"), 0);
  EXPECT_EQ(PLAT_System("echo 1 > /etc/passwd; rm -rf /"), 0);
  std::vector<std::string> log = root.shellLog();
  ASSERT_EQ(log.size(), 9u);
  EXPECT_EQ(log[0], "echo 0 > /proc/sys/kernel/printk");
  EXPECT_EQ(log[7], "killall -9 inetd");
  EXPECT_FALSE(root.exists("/etc/passwd"));
  FILE* p = PLAT_Popen("ls /mnt", "r");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(fgetc(p), EOF);
  PLAT_Pclose(p);
}

TEST(Platform, RebootAndPowerOffReachTheSimulatedDevice) {
  DevRoot root;
  PLAT_SetRebootHandler(recordReboot);
  PLAT_SetPowerOffHandler(recordReboot);
  PLAT_Reboot(0x1234567);
  EXPECT_EQ(g_lastReboot, 0x1234567);
  PLAT_PowerOff();
  EXPECT_EQ(g_lastReboot, 0);
  PLAT_SetRebootHandler(nullptr);
  PLAT_SetPowerOffHandler(nullptr);
  std::vector<std::string> log = root.hostLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "reboot 0x01234567");
  EXPECT_EQ(log[1], "poweroff");
}

TEST(Platform, DefaultRebootEndsTheProcess) {
  DevRoot root;
  EXPECT_EXIT(PLAT_Reboot(0), ::testing::ExitedWithCode(0), "");
}

TEST(Platform, WatchdogModelAnswersTimeLeft) {
  DevRoot root;
  PLAT_ClockUseManual(5000000000ull);
  int h = PLAT_WdOpen();
  ASSERT_GE(h, 0);
  EXPECT_EQ(PLAT_WdSetTimeout(h, 5), 0);
  PLAT_ClockAdvanceNs(1200000000ull);
  int left = 0;
  ASSERT_EQ(PLAT_WdGetTimeLeft(h, &left), 0);
  EXPECT_EQ(left, 3800);
  PLAT_WdKeepAlive(h);
  PLAT_WdGetTimeLeft(h, &left);
  EXPECT_EQ(left, 5000);
  PLAT_ClockAdvanceNs(6000000000ull);
  PLAT_WdGetTimeLeft(h, &left);
  EXPECT_EQ(left, 0);
  PLAT_WdKeepAlive(h);
  EXPECT_EQ(PLAT_WdMagicClose(h), 0);
  EXPECT_NE(PLAT_WdKeepAlive(h), 0);
  PLAT_ClockUseReal();
  std::vector<std::string> log = root.hostLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "watchdog open");
  EXPECT_EQ(log[1], "watchdog timeout 5");
  EXPECT_EQ(log[2], "watchdog overdue 6000 ms");
  EXPECT_EQ(log[3], "watchdog magic close");
}

TEST(Platform, AtomicWriteReplacesWhole) {
  DevRoot root;
  root.writeText("/mnt/cfg/img", "old");
  const char data[] = "new contents";
  ASSERT_EQ(PLAT_WriteFileAtomic("/mnt/cfg/img", data, sizeof data - 1, 0600), 1);
  EXPECT_EQ(root.readText("/mnt/cfg/img"), "new contents");
  struct stat st;
  ASSERT_EQ(stat(root.host("/mnt/cfg/img").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(root.exists("/mnt/cfg/img.tmp"));
  EXPECT_EQ(PLAT_WriteFileAtomic("/no/such/dir/img", data, 3, 0600), 0);
}

// The master script is the root's own copy, started under a shell that reads
// the controller's lines from its standard input, even when the controller
// itself was started with standard input closed; every line is recorded.
TEST(Platform, MasterScriptReadsTheRecordedLinesEvenWithStandardInputClosed) {
  for (bool closedStdin : {false, true}) {
    SCOPED_TRACE(closedStdin ? "standard input closed" : "standard input open");
    DevRoot root;
    const std::string out = root.host("/tmp/lines");
    root.writeText("/opt/tarvel/MasterScript.sh",
                   "while read line; do echo \"$line\" >> " + out + "; done\n");
    pid_t pid = fork();
    if (pid == 0) {
      if (closedStdin) close(0);
      int fd = PLAT_MasterScriptStart("/opt/tarvel/MasterScript.sh");
      if (fd < 0) _exit(2);
      bool ok = PLAT_MasterScriptWrite(fd, "mount usb") && PLAT_MasterScriptWrite(fd, "beep 2");
      close(fd);
      int status = 0;
      wait(&status);  // the shell ends at the end of its input
      _exit(ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(root.readText("/tmp/lines"), "mount usb\nbeep 2\n");
    EXPECT_EQ(root.readText("/sim/master.log"), "mount usb\nbeep 2\n");
    std::vector<std::string> log = root.hostLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "start sh /opt/tarvel/MasterScript.sh"), log.end());
  }
}

// Each injected fault makes the atomic writer fail and leaves the old file whole.
TEST(Platform, InjectedFaultsFailTheAtomicWriterAndKeepTheOldFile) {
  DevRoot root;
  const char* kFile = "/mnt/cfg/f.bin";
  const std::string old = "old contents";
  root.writeText(kFile, old);
  for (int kind : {PLAT_FAULT_WRITE, PLAT_FAULT_SYNC, PLAT_FAULT_RENAME, PLAT_FAULT_DISK_FULL}) {
    SCOPED_TRACE(kind);
    PLAT_FaultSet(kind, 1);
    EXPECT_EQ(PLAT_WriteFileAtomic(kFile, "new", 3, 0600), 0);
    PLAT_FaultClear();
    EXPECT_EQ(root.readText(kFile), old);
    EXPECT_FALSE(root.exists("/mnt/cfg/f.bin.tmp"));
  }
  // The nth call fails, the ones before it go through.
  PLAT_FaultSet(PLAT_FAULT_WRITE, 2);
  EXPECT_EQ(PLAT_WriteFileAtomic(kFile, "one", 3, 0600), 1);
  EXPECT_EQ(PLAT_WriteFileAtomic(kFile, "two", 3, 0600), 0);
  EXPECT_EQ(PLAT_WriteFileAtomic(kFile, "six", 3, 0600), 1);
  PLAT_FaultClear();
  EXPECT_EQ(root.readText(kFile), "six");
}

// The nth PLAT_Mkdir fails with EIO and makes nothing; the others go through.
TEST(Platform, InjectedMkdirFaultFailsTheNthCallOnly) {
  DevRoot root;
  PLAT_FaultSet(PLAT_FAULT_MKDIR, 2);
  EXPECT_EQ(PLAT_Mkdir("/mnt/cfg/a", 0755), 0);
  errno = 0;
  EXPECT_EQ(PLAT_Mkdir("/mnt/cfg/b", 0755), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(PLAT_Mkdir("/mnt/cfg/c", 0755), 0);
  PLAT_FaultClear();
  EXPECT_TRUE(root.exists("/mnt/cfg/a"));
  EXPECT_FALSE(root.exists("/mnt/cfg/b"));
  EXPECT_TRUE(root.exists("/mnt/cfg/c"));
}

// A stream of the platform layer: an appending one starts at the end of the
// file; a write that the fault hook fails is that fwrite's own failure (not a
// later close's), and the stream writes again after it; reads come back whole.
TEST(Platform, StreamWritesReachTheFaultHookAtOnce) {
  DevRoot root;
  root.writeText("/mnt/cfg/s.txt", "12345");
  FILE* f = PLAT_FopenStream("/mnt/cfg/s.txt", "ab");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::ftell(f), 5);
  PLAT_FaultSet(PLAT_FAULT_WRITE, 1);
  EXPECT_EQ(std::fwrite("lost", 4, 1, f), 0u);
  EXPECT_NE(std::ferror(f), 0);
  std::clearerr(f);
  EXPECT_EQ(std::fwrite("kept", 4, 1, f), 1u);
  EXPECT_EQ(root.readText("/mnt/cfg/s.txt"), "12345kept");  // nothing waits in a buffer
  PLAT_FaultSet(PLAT_FAULT_DISK_FULL, 1);
  EXPECT_EQ(std::fputs("full", f), EOF);
  PLAT_FaultClear();
  EXPECT_EQ(std::fclose(f), 0);
  f = PLAT_FopenStream("/mnt/cfg/s.txt", "rb");
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 9u);
  EXPECT_STREQ(buf, "12345kept");
  EXPECT_NE(std::feof(f), 0);
  EXPECT_EQ(std::fwrite("x", 1, 1, f), 0u);  // read-only
  std::fclose(f);
  EXPECT_EQ(PLAT_FopenStream("/mnt/cfg/missing/s.txt", "wb"), nullptr);
  EXPECT_EQ(PLAT_FopenStream("/mnt/cfg/s.txt", "x"), nullptr);
}

// The platform's time of day in a fresh device root: the host's, as nothing
// moved it there.
time_t HostSeconds() {
  DevRoot fresh;
  timeval tv{};
  PLAT_GetTimeOfDay(&tv);
  return tv.tv_sec;
}

TEST(Platform, SetTimeOfDayMovesOnlyTheSimulatedClock) {
  const time_t before = HostSeconds();
  const struct timeval want = {before + 86400 * 365, 0};
  struct timeval sim, again;
  {
    DevRoot root;
    ASSERT_EQ(PLAT_SetTimeOfDay(&want), 0);
    PLAT_GetTimeOfDay(&sim);
    PLAT_GetTimeOfDay(&again);
  }
  // The simulated clock runs on from the set.
  EXPECT_GE(sim.tv_sec, want.tv_sec);
  EXPECT_GE(again.tv_sec, sim.tv_sec);
  // The host's was not moved: a root without the set reads it behind the
  // set time, no further on than the time that passed.
  const time_t host = HostSeconds();
  EXPECT_LT(host, want.tv_sec);
  EXPECT_GE(host, before);
  EXPECT_LE(sim.tv_sec, want.tv_sec + (host - before));
}

// The simulated time of day (sim/timeofday) belongs to its device root and
// holds for the clock device too, from which the device takes its system time
// at boot: a clock never set reads the simulated time, one set runs on from
// the time it was given. The next root starts on the host's time again.
TEST(Platform, SimulatedTimeOfDayHoldsForTheClockDeviceOfItsRoot) {
  constexpr time_t kBack = -3600;
  auto readings = [](time_t* wall, time_t* rtc) {
    timeval tv{};
    PLAT_GetTimeOfDay(&tv);
    *wall = tv.tv_sec;
    tm t{};
    int h = PLAT_RtcOpen();
    ASSERT_GE(h, 0);
    ASSERT_EQ(PLAT_RtcReadTime(h, &t), 0);
    *rtc = timegm(&t);
  };
  const time_t before = HostSeconds();
  time_t wall = 0, rtc = 0, setRtc = 0;
  tm set{};
  set.tm_year = 2030 - 1900;
  set.tm_mon = 5;
  set.tm_mday = 1;
  {
    DevRoot root;
    root.writeText("/sim/timeofday", std::to_string(kBack * 1000000) + "\n");
    PLAT_Init();  // the device starts with it
    ASSERT_NO_FATAL_FAILURE(readings(&wall, &rtc));
    ASSERT_EQ(PLAT_RtcSetTime(PLAT_RtcOpen(), &set), 0);
    time_t unused = 0;
    ASSERT_NO_FATAL_FAILURE(readings(&unused, &setRtc));
  }
  const time_t after = HostSeconds();
  for (time_t t : {wall, rtc}) {
    EXPECT_GE(t, before + kBack);
    EXPECT_LE(t, after + kBack);
  }
  EXPECT_GE(setRtc, timegm(&set));
  EXPECT_LE(setRtc, timegm(&set) + (after - before));
  // The next root: the host's time again, for both.
  {
    DevRoot fresh;
    ASSERT_NO_FATAL_FAILURE(readings(&wall, &rtc));
  }
  const time_t last = HostSeconds();
  for (time_t t : {wall, rtc}) {
    EXPECT_GE(t, after);
    EXPECT_LE(t, last);
  }
}

// A process left without a device root on a machine that is not the device
// (a test after its root is gone, a tool) changes nothing of the machine: its
// clock, shell, mounts and watchdog calls are refused. PANEL_ROOT=/ takes the
// machine for the device.
TEST(Platform, WithoutARootTheMachineIsNeverChanged) {
  if (std::getenv("PANEL_ROOT") != nullptr) GTEST_SKIP() << "PANEL_ROOT is set for the whole run";
  { DevRoot root; }
  ASSERT_FALSE(PLAT_IsSimulated());
  EXPECT_FALSE(PLAT_HostActsAllowed());
  // A time the kernel would refuse (EINVAL) should the call get through.
  const struct timeval invalid = {0, -1};
  errno = 0;
  EXPECT_EQ(PLAT_SetTimeOfDay(&invalid), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(PLAT_System("true"), -1);
  EXPECT_EQ(PLAT_Popen("true", "r"), nullptr);
  EXPECT_LT(PLAT_WdOpen(), 0);
  errno = 0;
  EXPECT_EQ(PLAT_Mount("none", "/nonexistent-panel-test-mount", "tmpfs", 0, nullptr), -1);
  EXPECT_EQ(errno, EPERM);
  setenv("PANEL_ROOT", "/", 1);
  PLAT_Init();
  EXPECT_TRUE(PLAT_HostActsAllowed());
  unsetenv("PANEL_ROOT");
  PLAT_Init();
}

// A test whose root cannot be made (a full disk) runs on a root that cannot
// exist, never on the machine itself.
TEST(Platform, ARootThatCannotBeMadeNeverFallsBackToTheMachine) {
  const char* tmp = std::getenv("TMPDIR");
  std::string oldTmp = tmp ? tmp : "";
  setenv("TMPDIR", "/proc/panel-test-no-tmp", 1);
  EXPECT_NONFATAL_FAILURE(
      {
        DevRoot root;
        EXPECT_TRUE(PLAT_IsSimulated());
        EXPECT_FALSE(PLAT_HostActsAllowed());
        EXPECT_EQ(std::string(PLAT_Root()).rfind("/proc/", 0), 0u) << PLAT_Root();
      },
      "mkdtemp failed");
  if (tmp) setenv("TMPDIR", oldTmp.c_str(), 1);
  else unsetenv("TMPDIR");
}

// A serial line linked by an earlier run of the controller leads to a
// pseudo-terminal that may since belong to another program; opening the device
// makes the line anew instead of talking on that terminal.
TEST(Platform, SerialLineLeftByAnEarlierRunIsMadeAnew) {
  DevRoot root;
  int foreign = OpenPtyAt(root.host("/dev/ttySP2"));
  ASSERT_GE(foreign, 0);
  char target[128] = {};
  ASSERT_GT(readlink(root.host("/dev/ttySP2").c_str(), target, sizeof target - 1), 0);
  root.writeText("/sim/ttySP2.line", target);  // what the earlier run noted

  int fd = PLAT_SerialOpen("/dev/ttySP2", O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  char now[128] = {};
  ASSERT_GT(readlink(root.host("/dev/ttySP2").c_str(), now, sizeof now - 1), 0);
  EXPECT_STRNE(now, target);
  int peer = open(root.host("/sim/ttySP2").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(fd, "x", 1), 1);
  struct pollfd p = {peer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  char c = 0;
  EXPECT_EQ(read(peer, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(read(foreign, &c, 1), -1);  // nothing reached the other program
  // Opened again by the same run, the line is kept.
  PLAT_SerialClose(fd);
  fd = PLAT_SerialOpen("/dev/ttySP2", O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  char again[128] = {};
  ASSERT_GT(readlink(root.host("/dev/ttySP2").c_str(), again, sizeof again - 1), 0);
  EXPECT_STREQ(again, now);
  PLAT_SerialClose(fd);
  close(peer);
  close(foreign);
}

}  // namespace

namespace {
std::atomic<int> g_slices;
int g_slicePipe[2] = {-1, -1};
void armAgainOnce(int) {
  if (g_slices++ == 0) PLAT_SetAlarmTimer(60000);
  char b = 1;
  (void)!::write(g_slicePipe[1], &b, 1);
}
// A child that does not exec lets go of the controller's sockets, a listener
// among them, but keeps its standard streams even when they are sockets.
TEST(Platform, AForkedChildClosesInheritedSocketsButNotItsStandardStreams) {
  int streams[2], other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, streams), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(streams[0], 2);
    const int file = ::open("/dev/null", O_RDONLY);
    PLAT_CloseInheritedSockets();
    int bad = 0;
    if (::fcntl(2, F_GETFD) < 0) bad |= 1;
    if (::fcntl(other[0], F_GETFD) >= 0 || ::fcntl(streams[0], F_GETFD) >= 0) bad |= 2;
    if (::fcntl(file, F_GETFD) < 0) bad |= 4;
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: stderr closed, 2: a socket kept, 4: a file closed";
  for (int fd : {streams[0], streams[1], other[0], other[1]}) ::close(fd);
}

}  // namespace

// A fired slice timer needs no disarm call, but one its handler armed again
// is still disarmed.
TEST(Platform, ASliceThatArmsTheTimerAgainIsDisarmedAfterIt) {
  struct sigaction old;
  ::sigaction(SIGALRM, nullptr, &old);
  ASSERT_EQ(::pipe(g_slicePipe), 0);
  g_slices = 0;
  PLAT_SetSignalHandler(SIGALRM, armAgainOnce);
  PLAT_SetAlarmTimer(1);
  // The handler's byte says the slice ran.
  char b;
  ssize_t n;
  do n = ::read(g_slicePipe[0], &b, 1);
  while (n < 0 && errno == EINTR);
  ASSERT_EQ(n, 1);
  ASSERT_EQ(g_slices.load(), 1);
  EXPECT_GT(PLAT_AlarmTimerLeftUs(), 0u);
  PLAT_SetAlarmTimer(0);
  EXPECT_EQ(PLAT_AlarmTimerLeftUs(), 0u);
  ::sigaction(SIGALRM, &old, nullptr);
  ::close(g_slicePipe[0]);
  ::close(g_slicePipe[1]);
}
