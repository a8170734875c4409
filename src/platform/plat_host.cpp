// Host actions of the platform layer: shell commands, reboot and power-off,
// watchdog, real-time clock and the kernel's uname text. On the simulated device
// each is recorded under <root>/sim and carried out on files under the root.
#include "platform/plat_start.h"
#include "platform/platform.h"

#include "platform/media_sim.h"
#include "platform/serial_sim.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <linux/rtc.h>
#include <linux/watchdog.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Held by PLAT_System for the log line and the whole emulation, so simulated commands run one at a
// time; PLAT_Popen takes it for its log line.
std::mutex g_shellMutex;

// The simulated device resets by ending the process, and its serial lines
// with it.
void defaultReset(int) {
  // Must come before _exit, which runs no destructors or atexit handlers that could tidy up later.
  SerialSim_RemoveLinks();
  _exit(0);
}
PLAT_ResetHandler g_rebootHandler = defaultReset;
PLAT_ResetHandler g_powerOffHandler = defaultReset;

// The line and its newline go out in one write on an O_APPEND descriptor, so each record lands at
// the current end of the file. A record that cannot be written is dropped silently, and the
// command it belongs to still goes on.
void appendSimFile(const char* name, const std::string& line) {
  std::string path = PLAT_SimPath(name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  std::string s = line + "\n";
  ssize_t w = ::write(fd, s.data(), s.size());
  (void)w;
  ::close(fd);
}

// Splits a command line into words; double and single quotes group words.
std::vector<std::string> splitWords(const char* cmd) {
  std::vector<std::string> out;
  std::string cur;
  // Tells an empty quoted word from no word at all: "" yields an empty word, while a run of blanks
  // yields nothing.
  bool have = false;
  char quote = 0;
  for (const char* p = cmd; *p; ++p) {
    char c = *p;
    // Inside quotes every character but the closing quote is taken as it stands, blanks and >
    // included. A backslash has no special meaning, and a quote left open runs to the end of the
    // command.
    if (quote) {
      if (c == quote) quote = 0;
      else cur += c;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      have = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else if (c == '>') {
      // A redirection sign ends the current word even without blanks around it, so echo "a b">>/x
      // splits into echo, a b, >> and /x.
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
      if (p[1] == '>') {
        out.push_back(">>");
        ++p;
      } else {
        out.push_back(">");
      }
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

bool isDevicePath(const std::string& s) { return !s.empty() && s[0] == '/'; }

// Runs a host program without a shell; answers its wait status as system() does.
int runHost(const std::vector<std::string>& args) {
  // The pointers borrow the strings of args, which outlive the exec or the wait. The list must end
  // in a null pointer for execvp.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  // Status values here have the form of wait(), with the exit code in the second byte, so 1 << 8
  // reads as exit code 1.
  if (pid < 0) return 1 << 8;
  if (pid == 0) {
    // Only standard output is silenced; the program's errors still reach this process's standard
    // error.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait; without the retry the child would stay a zombie and status
  // would read 0, as if it had succeeded.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
// FTW_PHYS does not follow symbolic links, so a link goes and its target stays. The first remove
// that fails stops the walk, and its result is the answer.
int removeTree(const std::string& host) {
  return ::nftw(
      host.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

bool copyHostFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY);
  if (in < 0) return false;
  struct stat st;
  std::string dst = to;
  // As with cp, a directory as target receives the file under its own name: copying /a/b.txt to
  // the directory /c writes /c/b.txt.
  if (::stat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    size_t slash = from.rfind('/');
    dst = to + "/" + (slash == std::string::npos ? from : from.substr(slash + 1));
  }
  // The copy gets mode 0644 less the umask when it is created, not the mode of the source. A file
  // already there is emptied first and keeps its own mode.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // A short write counts as a failure, and what was written until then stays in the target.
    if (::write(out, buf, static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  ::close(out);
  return ok;
}

// Host paths a device path names: the shell's wildcards (* ? [) expanded among
// the files under the root, none when nothing matches; the path itself otherwise.
std::vector<std::string> expand(const std::string& devicePath) {
  std::string host = PLAT_Path(devicePath.c_str());
  // A plain path is answered without checking that it exists, so the caller must handle a missing
  // file itself. Only a pattern can give an empty list.
  if (devicePath.find_first_of("*?[") == std::string::npos) return {host};
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(host.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return out;
}

// A command that starts with a line of <root>/sim/shell.fail fails (exit status 1)
// without being carried out.
bool failsByRequest(const char* cmd) {
  FILE* f = std::fopen(PLAT_SimPath("shell.fail").c_str(), "r");
  if (!f) return false;
  char line[512];
  bool fails = false;
  while (!fails && std::fgets(line, sizeof line, f)) {
    size_t n = std::strcspn(line, "\r\n");
    line[n] = 0;
    // The match is on the start of the text, not on whole words: a line "rm /tmp" fails "rm
    // /tmp/a" too. Blank lines are skipped, because comparing zero characters would match every
    // command.
    fails = n > 0 && std::strncmp(cmd, line, n) == 0;
  }
  std::fclose(f);
  return fails;
}

// Carries out the harmless commands on files under the device root. Returns the
// exit status; commands it does not know are only recorded (status 0).
int emulate(const char* cmd) {
  int mediaStatus = 0;
  // The media simulation sees the command first; if it takes it, its status is final and nothing
  // below runs.
  if (MediaSim_Shell(cmd, &mediaStatus)) return mediaStatus;
  // Pipes, command lists, background jobs and substitutions are not interpreted: a command with
  // one of these characters, even inside quotes, reports success without touching a file.
  if (std::strpbrk(cmd, "|;&`$")) return 0;
  std::vector<std::string> w = splitWords(cmd);
  if (w.empty()) return 0;
  // Output redirection.
  std::string redirect;
  bool append = false;
  for (size_t i = 0; i < w.size(); ++i) {
    // Only the first redirection that has a target is taken. Both words leave the list, so the
    // program does not see them as arguments: echo 1 > /x becomes echo 1 with redirect /x and
    // append false.
    if ((w[i] == ">" || w[i] == ">>") && i + 1 < w.size()) {
      append = w[i] == ">>";
      redirect = w[i + 1];
      w.erase(w.begin() + static_cast<long>(i), w.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  const std::string& prog = w[0];
  std::string output;
  bool produces = false;
  if (prog == "echo") {
    for (size_t i = 1; i < w.size(); ++i) output += (i > 1 ? " " : "") + w[i];
    output += "\n";
    produces = true;
  } else if (prog == "uname") {
    output = PLAT_UnameText() + "\n";
    produces = true;
  } else if (prog == "sync") {
    return 0;
  } else if (prog == "rm") {
    int rc = 0;
    bool force = false;
    for (size_t i = 1; i < w.size(); ++i) {
      if (w[i][0] == '-') {
        // An f in any option word counts, so -f and -rf both work. It silences missing files only
        // for the paths that follow it, as the words are read in order.
        force = force || w[i].find('f') != std::string::npos;
        continue;
      }
      // A relative path is passed over without an error, since only absolute ones can be mapped
      // below the device root.
      if (!isDevicePath(w[i])) continue;
      std::vector<std::string> hosts = expand(w[i]);
      if (hosts.empty() && !force) rc = 1;
      for (const std::string& host : hosts) {
        struct stat st;
        // lstat looks at the link itself, so a link whose target is gone still counts as present
        // and is removed.
        if (::lstat(host.c_str(), &st) != 0) {
          if (!force) rc = 1;
          continue;
        }
        if ((S_ISDIR(st.st_mode) ? removeTree(host) : ::unlink(host.c_str())) != 0) rc = 1;
      }
    }
    return rc << 8;
  } else if (prog == "mkdir") {
    int rc = 0;
    for (size_t i = 1; i < w.size(); ++i) {
      if (w[i][0] == '-' || !isDevicePath(w[i])) continue;
      std::string host = PLAT_Path(w[i].c_str());
      // A path that already exists is no error, with or without -p. Other failures set the status,
      // but the remaining directories are still tried.
      if (::mkdir(host.c_str(), 0755) != 0 && errno != EEXIST) rc = 1;
    }
    return rc << 8;
  } else if (prog == "touch") {
    for (size_t i = 1; i < w.size(); ++i) {
      if (!isDevicePath(w[i])) continue;
      int fd = ::open(PLAT_Path(w[i].c_str()).c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd >= 0) ::close(fd);
    }
    return 0;
  } else if (prog == "unzip") {
    // An archive on a device path unpacked into a device folder by the host's
    // unzip, which keeps every entry below that folder (leading "/" and ".."
    // parts are dropped).
    std::string zip, dir;
    bool overwrite = false;
    for (size_t i = 1; i < w.size(); ++i) {
      if (w[i] == "-o") overwrite = true;
      else if (w[i] == "-d" && i + 1 < w.size()) dir = w[++i];
      else if (w[i][0] != '-' && zip.empty()) zip = w[i];
    }
    if (zip.empty() || dir.empty() || !isDevicePath(zip) || !isDevicePath(dir)) return 10 << 8;
    // Without -o the -n option keeps files that already exist. One of the two must be given,
    // because unzip would otherwise stop to ask about each such file.
    return runHost({"unzip", overwrite ? "-o" : "-n", "-qq", PLAT_Path(zip.c_str()), "-d", PLAT_Path(dir.c_str())});
  } else if (prog == "cp" || prog == "mv") {
    std::vector<std::string> args;
    for (size_t i = 1; i < w.size(); ++i)
      if (w[i][0] != '-') args.push_back(w[i]);
    // Anything but exactly two absolute paths, such as several sources, is only recorded and
    // reported as success.
    if (args.size() != 2 || !isDevicePath(args[0]) || !isDevicePath(args[1])) return 0;
    std::string from = PLAT_Path(args[0].c_str()), to = PLAT_Path(args[1].c_str());
    // A rename is tried first, as it moves whole directories and replaces a file in one step. It
    // fails when the target is an existing directory and the source a file, or across file
    // systems; the copy below then does the work, and mv deletes the source only once the copy has
    // succeeded.
    if (prog == "mv" && std::rename(from.c_str(), to.c_str()) == 0) return 0;
    if (!copyHostFile(from, to)) return 1 << 8;
    if (prog == "mv") ::unlink(from.c_str());
    return 0;
  }
  // Registering with the power-fail service: the simulated service keeps the
  // process id apart, /proc/powerdown stays the status image it reads back.
  if (produces && redirect == "/proc/powerdown") {
    std::string host = PLAT_SimPath("powerdown.pid");
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 1 << 8;
    ssize_t n = ::write(fd, output.data(), output.size());
    ::close(fd);
    return n == static_cast<ssize_t>(output.size()) ? 0 : 1 << 8;
  }
  // Only echo and uname produce text to redirect. Without a redirection to an absolute path their
  // output is dropped, and the command succeeds.
  if (produces && !redirect.empty() && isDevicePath(redirect)) {
    std::string host = PLAT_Path(redirect.c_str());
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) return 1 << 8;
    ssize_t n = ::write(fd, output.data(), output.size());
    ::close(fd);
    // A partly written file, as on a full disk, is reported as exit code 1.
    return n == static_cast<ssize_t>(output.size()) ? 0 : 1 << 8;
  }
  return 0;
}

// ---- simulated watchdog ----
struct SimWatchdog {
  bool open = false;
  int timeout = 60;
  // Taken from PLAT_ClockGetMonotonic, so a test with a manual clock decides when a kick is late.
  uint64_t lastKickNs = 0;
  uint64_t kicks = 0;
};
// One watchdog serves the whole process. Opening it again restarts the timing but keeps the
// timeout and the kick count from before.
SimWatchdog g_wd;
// Not a file descriptor: the simulated calls compare a handle with this number and must not pass
// it to the system.
constexpr int kSimWdHandle = 1000;

uint64_t monoNs() {
  struct timespec ts;
  PLAT_ClockGetMonotonic(&ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Rewrites the file whole, so it holds one line with the latest saved state, such as "open=1
// timeout=60 kicks=1".
void writeWatchdogState() {
  FILE* f = std::fopen(PLAT_SimPath("watchdog").c_str(), "w");
  if (!f) return;
  std::fprintf(f, "open=%d timeout=%d kicks=%llu\n", g_wd.open ? 1 : 0, g_wd.timeout,
               static_cast<unsigned long long>(g_wd.kicks));
  std::fclose(f);
}

// ---- simulated RTC ----
constexpr int kSimRtcHandle = 1001;

}  // namespace

int PLAT_System(const char* cmd) {
  // Like system(), a null command asks whether a shell is available, and the nonzero answer says
  // yes.
  if (cmd == nullptr) return 1;
  PLAT_NoSlice noSlice;
  if (!PLAT_IsSimulated()) {
    if (!PLAT_HostActsAllowed()) return PLAT_RefuseHostAct("shell command");
    return std::system(cmd);
  }
  std::lock_guard<std::mutex> lock(g_shellMutex);
  // Logged before the failure test, so a command that is made to fail still shows in shell.log.
  appendSimFile("shell.log", cmd);
  if (failsByRequest(cmd)) return 1 << 8;
  return emulate(cmd);
}

// On a simulated root the command is only recorded, not emulated. A reader gets end of file at
// once, and whatever a writer sends is discarded.
FILE* PLAT_Popen(const char* cmd, const char* mode) {
  PLAT_NoSlice noSlice;
  if (!PLAT_IsSimulated()) {
    if (!PLAT_HostActsAllowed()) {
      PLAT_RefuseHostAct("shell command");
      return nullptr;
    }
    return ::popen(cmd, mode);
  }
  {
    std::lock_guard<std::mutex> lock(g_shellMutex);
    appendSimFile("shell.log", cmd ? cmd : "");
  }
  return std::fopen("/dev/null", mode && mode[0] == 'w' ? "w" : "r");
}

// The simulated stream comes from fopen, so it must be closed with fclose; pclose is only for
// streams that popen made. The simulated answer is the result of fclose, not a command's exit
// status.
int PLAT_Pclose(FILE* f) {
  if (!PLAT_IsSimulated()) return ::pclose(f);
  return std::fclose(f);
}

void PLAT_Reboot(int how) {
  if (!PLAT_IsSimulated()) {
    if (!PLAT_HostActsAllowed()) {
      PLAT_RefuseHostAct("reboot");
      return;
    }
    ::sync();
    ::reboot(how);
    return;
  }
  // The record must come first, because the default handler ends the process. A handler set by
  // PLAT_SetRebootHandler may return, and then this function returns to its caller as well.
  PLAT_HostLog("reboot 0x%08X", static_cast<unsigned>(how));
  g_rebootHandler(how);
}

void PLAT_PowerOff() {
  if (!PLAT_IsSimulated()) {
    if (!PLAT_HostActsAllowed()) {
      PLAT_RefuseHostAct("power-off");
      return;
    }
    ::sync();
    ::reboot(RB_POWER_OFF);
    return;
  }
  PLAT_HostLog("poweroff");
  g_powerOffHandler(0);
}

// Null brings back the default handler, so the pointer can be called without a check.
void PLAT_SetRebootHandler(PLAT_ResetHandler h) { g_rebootHandler = h ? h : defaultReset; }
void PLAT_SetPowerOffHandler(PLAT_ResetHandler h) { g_powerOffHandler = h ? h : defaultReset; }

int PLAT_WdOpen() {
  if (!PLAT_IsSimulated()) {
    if (!PLAT_HostActsAllowed()) return PLAT_RefuseHostAct("watchdog");
    return ::open("/dev/watchdog", O_RDWR);
  }
  g_wd.open = true;
  // Opening counts as a kick, so the first interval runs from here.
  g_wd.lastKickNs = monoNs();
  PLAT_HostLog("watchdog open");
  writeWatchdogState();
  return kSimWdHandle;
}

int PLAT_WdSetTimeout(int h, int seconds) {
  if (!PLAT_IsSimulated()) return ::ioctl(h, WDIOC_SETTIMEOUT, &seconds);
  if (h != kSimWdHandle || !g_wd.open) return -1;
  g_wd.timeout = seconds;
  PLAT_HostLog("watchdog timeout %d", seconds);
  writeWatchdogState();
  return 0;
}

int PLAT_WdKeepAlive(int h) {
  if (!PLAT_IsSimulated()) return ::write(h, "w", 1) == 1 ? 0 : -1;
  if (h != kSimWdHandle || !g_wd.open) return -1;
  uint64_t now = monoNs();
  uint64_t limit = static_cast<uint64_t>(g_wd.timeout) * 1000000000u;
  // A late kick is only recorded, and the simulated device is not reset. With a timeout of 60, a
  // kick 61 s after the last one logs 61000 ms and then starts a new interval.
  if (now - g_wd.lastKickNs > limit)
    PLAT_HostLog("watchdog overdue %llu ms",
                 static_cast<unsigned long long>((now - g_wd.lastKickNs) / 1000000u));
  g_wd.lastKickNs = now;
  // The state file shows the first kick and then every 1024th.
  if ((g_wd.kicks++ & 1023u) == 0) writeWatchdogState();
  return 0;
}

// Counts down from the last kick or from opening. On the simulated device, with a timeout of 60
// and a kick 15 s ago, the answer is 45000; once the limit has passed it stays at 0.
int PLAT_WdGetTimeLeft(int h, int* left) {
  if (!PLAT_IsSimulated()) return ::ioctl(h, WDIOC_GETTIMELEFT, left);
  if (h != kSimWdHandle || !g_wd.open) return -1;
  // Answered in milliseconds, as the newer kernels do.
  int64_t leftMs = static_cast<int64_t>(g_wd.timeout) * 1000 -
                   static_cast<int64_t>((monoNs() - g_wd.lastKickNs) / 1000000u);
  *left = leftMs < 0 ? 0 : static_cast<int>(leftMs);
  return 0;
}

int PLAT_WdMagicClose(int h) {
  if (!PLAT_IsSimulated()) {
    // The letter V tells the Linux watchdog driver that the close is intended, so it may stop the
    // timer. A plain close leaves it running, and the machine resets when it expires.
    ssize_t w = ::write(h, "V", 1);
    (void)w;
    return ::close(h);
  }
  if (h != kSimWdHandle) return -1;
  // After this, kicks, timeout changes and time-left queries answer -1 until the watchdog is
  // opened again. PLAT_WdClose leaves the flag set instead.
  g_wd.open = false;
  PLAT_HostLog("watchdog magic close");
  writeWatchdogState();
  return 0;
}

int PLAT_WdClose(int h) {
  if (!PLAT_IsSimulated()) return ::close(h);
  if (h != kSimWdHandle) return -1;
  // Closing without the magic character leaves the watchdog running.
  PLAT_HostLog("watchdog close");
  return 0;
}

int PLAT_RtcOpen() {
  if (!PLAT_IsSimulated()) return ::open("/dev/rtc0", O_RDONLY);
  // A test can take the clock device away: <root>/sim/rtc-missing.
  if (::access(PLAT_SimPath("rtc-missing").c_str(), F_OK) == 0) return -1;
  return kSimRtcHandle;
}

int PLAT_RtcReadTime(int h, struct tm* t) {
  if (!PLAT_IsSimulated()) {
    struct rtc_time rt;
    if (::ioctl(h, RTC_RD_TIME, &rt) != 0) return -1;
    // Clears the fields that are not copied below: the weekday, the day of the year and the
    // daylight-saving flag read 0 on the device, while the simulated path has gmtime_r fill them
    // in.
    std::memset(t, 0, sizeof *t);
    t->tm_sec = rt.tm_sec;
    t->tm_min = rt.tm_min;
    t->tm_hour = rt.tm_hour;
    t->tm_mday = rt.tm_mday;
    t->tm_mon = rt.tm_mon;
    t->tm_year = rt.tm_year;
    return 0;
  }
  if (h != kSimRtcHandle) return -1;
  // A clock never set shows the system time, which on the device is taken
  // from it at boot: a simulated time of day (sim/timeofday) holds for both.
  timeval wall{};
  PLAT_GetTimeOfDay(&wall);
  time_t shown = wall.tv_sec;
  FILE* f = std::fopen(PLAT_SimPath("rtc").c_str(), "r");
  if (f) {
    long long setTo = 0, setAt = 0;
    // The file holds the time set and the host time of that moment, so the clock goes on running,
    // even between processes. Set to 1000 at host time 5000, it shows 1060 when the host reads
    // 5060. Both use the host's own time, so a later PLAT_SetTimeOfDay does not move a clock that
    // was set. An unreadable file leaves the system time in place.
    if (std::fscanf(f, "%lld %lld", &setTo, &setAt) == 2)
      shown = static_cast<time_t>(setTo + (static_cast<long long>(::time(nullptr)) - setAt));
    std::fclose(f);
  }
  PLAT_NoSlice noSlice;  // the time-zone lock of the conversion
  if (!gmtime_r(&shown, t)) return -1;
  return 0;
}

int PLAT_RtcSetTime(int h, const struct tm* t) {
  if (!PLAT_IsSimulated()) {
    if (!PLAT_HostActsAllowed()) return PLAT_RefuseHostAct("RTC set");
    struct rtc_time rt;
    std::memset(&rt, 0, sizeof rt);
    rt.tm_sec = t->tm_sec;
    rt.tm_min = t->tm_min;
    rt.tm_hour = t->tm_hour;
    rt.tm_mday = t->tm_mday;
    rt.tm_mon = t->tm_mon;
    rt.tm_year = t->tm_year;
    return ::ioctl(h, RTC_SET_TIME, &rt);
  }
  if (h != kSimRtcHandle) return -1;
  // timegm may normalise the structure it is given, and the caller's is const. It reads the fields
  // as UTC, the reverse of the gmtime_r in PLAT_RtcReadTime.
  struct tm copy = *t;
  time_t setTo;
  {
    PLAT_NoSlice noSlice;  // the time-zone lock of the conversion
    setTo = timegm(&copy);
  }
  FILE* f = std::fopen(PLAT_SimPath("rtc").c_str(), "w");
  if (!f) return -1;
  std::fprintf(f, "%lld %lld\n", static_cast<long long>(setTo),
               static_cast<long long>(::time(nullptr)));
  std::fclose(f);
  PLAT_HostLog("rtc set %04d-%02d-%02d %02d:%02d:%02d", t->tm_year + 1900, t->tm_mon + 1,
               t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec);
  return 0;
}

std::string PLAT_UnameText() {
  if (PLAT_IsSimulated()) {
    // A file under the root replaces the built-in text, and the simulated uname command prints
    // whichever applies. An empty file gives an empty string, not the built-in text.
    FILE* f = std::fopen(PLAT_SimPath("uname").c_str(), "r");
    if (f) {
      char buf[512];
      // One byte is kept back for the terminator, so at most 511 bytes of the text are used.
      size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      buf[n] = 0;
      std::string s(buf);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      return s;
    }
    return "Linux panel 2.6.35.3-3549 #1 PREEMPT Sat Dec 12 00:00:00 UTC 2026 armv5tejl GNU/Linux";
  }
  // Calls popen directly, so neither the shell log nor the PLAT_HostActsAllowed check of
  // PLAT_Popen applies. If the pipe cannot be opened the answer is an empty string.
  FILE* p = ::popen("uname -a", "r");
  if (!p) return std::string();
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  buf[n] = 0;
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}
