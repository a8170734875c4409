// The idle controller as a process: the real `panel` on a scratch device root
// with no application, measured after start-up for a few seconds. Prints the
// CPU it uses (percent of one core), its wake-ups per second (context
// switches of every thread) and its failing system calls per second when
// strace is present. Figures only; nothing passes or fails.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// utime + stime of every thread, in clock ticks, and their context switches.
void sample(pid_t pid, long* ticks, long* switches) {
  *ticks = 0;
  *switches = 0;
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(task.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat(task + "/" + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
      }
      *ticks += utime + stime;
    }
    std::ifstream status(task + "/" + e->d_name + "/status");
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        *switches += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  std::string self = argv[0];
  std::string panel = self.substr(0, self.rfind('/') + 1) + "panel";
  if (access(panel.c_str(), X_OK) != 0) panel = PANEL_BUILD_DIR "/panel";
  char templ[] = "/tmp/panel-idle-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  std::string root = templ;
  pid_t pid = fork();
  if (pid == 0) {
    setenv("PANEL_ROOT", root.c_str(), 1);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execl(panel.c_str(), "panel", static_cast<char*>(nullptr));
    _exit(127);
  }
  sleep(3);  // start-up
  long t0, s0, t1, s1;
  sample(pid, &t0, &s0);
  usleep(static_cast<useconds_t>(seconds * 1e6));
  sample(pid, &t1, &s1);
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("idle controller over %.1f s: CPU %.1f %% of one core, %.0f wake-ups/s\n", seconds,
              100.0 * (t1 - t0) / hz / seconds, (s1 - s0) / seconds);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  if (access("/usr/bin/strace", X_OK) == 0) {
    std::string log = root + "/strace.txt";
    std::string cmd = "PANEL_ROOT=" + root + " timeout -s KILL " + std::to_string(static_cast<int>(seconds) + 3) +
                      " strace -f -Z -o " + log + " " + panel + " >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    (void)rc;
    std::ifstream f(log);
    std::string line;
    long failing = 0;
    while (std::getline(f, line)) failing += line.find(" = -1 ") != std::string::npos;
    std::printf("failing system calls (start-up included): %ld over %d s\n", failing,
                static_cast<int>(seconds) + 3);
  }
  std::string rm = "rm -rf " + root;
  int rc = std::system(rm.c_str());
  (void)rc;
  return 0;
}
