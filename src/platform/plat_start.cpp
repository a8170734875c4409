/*
 * Decides whether the process may take this machine for the device, keeps a second controller off
 * the same simulated root, and logs where it runs. PLAT_ClaimDevice has to come first: it runs
 * PLAT_Init, which settles the root that PLAT_StartupLine then reports. When the claim returns
 * false the reason is already logged.
 */
#include "platform/plat_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/net_sim.h"
#include "platform/plat_log.h"
#include "platform/platform.h"

namespace {

constexpr const char* kMasterScript = "/opt/tarvel/MasterScript.sh";
// Stays open until the process ends: closing any descriptor of the lock file in this process, even
// one opened separately, would drop the record lock.
int g_lockFd = -1;

bool takeLock(const std::string& root) {
  // The mkdir results are ignored because the folders usually exist; a real failure shows up when
  // the open below fails.
  std::string sim = root + "/sim";
  ::mkdir(root.c_str(), 0755);
  ::mkdir(sim.c_str(), 0755);
  std::string path = sim + "/panel.lock";
  // No O_TRUNC here: the file may still hold the number of a running holder, and only the winner
  // of the lock may replace it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    PLAT_Log("start", "cannot open the lock %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  // A record lock: released when the process ends however it ends, and not
  // held by the helper processes it forks.
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &l) != 0) {
    struct flock who {};
    who.l_type = F_WRLCK;
    who.l_whence = SEEK_SET;
    // Stays 0 when the query fails or the holder ended between the two fcntl calls.
    long pid = ::fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK ? static_cast<long>(who.l_pid) : 0;
    PLAT_Log("start",
             "another panel (process %ld) runs on the device root %s: stop it first, or start this one with "
             "PANEL_ROOT set to a folder of its own",
             pid, root.c_str());
    ::close(fd);
    return false;
  }
  char text[32];
  int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
  // Emptied first so a shorter number leaves no old digits: "99" written over "12345" would read
  // "99", then "45" on a second line. The lock holds even if this write fails.
  if (::ftruncate(fd, 0) == 0 && n > 0) {
    ssize_t w = ::pwrite(fd, text, static_cast<size_t>(n), 0);
    (void)w;
  }
  g_lockFd = fd;
  return true;
}

}  // namespace

bool PLAT_HostIsDevice() {
#if defined(__arm__)
  return ::access(kMasterScript, F_OK) == 0;
#else
  return false;
#endif
}

bool PLAT_ClaimDevice() {
  const char* env = std::getenv("PANEL_ROOT");
  // An empty PANEL_ROOT counts as unset.
  if ((env == nullptr || *env == '\0') && !PLAT_HostIsDevice()) {
    PLAT_Log("start",
             "PANEL_ROOT is not set and this machine is not the device: refusing to run the device's shell "
             "commands, reboot and clock requests here. Start on a simulated device with "
             "PANEL_ROOT=<folder> (make run uses ./devroot), or with PANEL_ROOT=/ to take this machine for the "
             "device");
    return false;
  }
  PLAT_Init();
  if (!PLAT_IsSimulated()) return true;
  return takeLock(PLAT_Root());
}

void PLAT_StartupLine(int argc) {
  // argc counts the program name too, so 2 means one argument.
  const char* mode = argc == 2   ? "the boot installer (one argument given)"
                     : argc > 2 ? "normal operation without the hardware watchdog (two or more arguments given)"
                                : "normal operation";
  if (!PLAT_IsSimulated()) {
    PLAT_Log("start", "device root / (the real device); starting %s", mode);
    return;
  }
  std::string where;
  static const char* const kIfs[] = {"eth0", "eth1", "mlan0", "uap0"};
  const int net = PLAT_NetMode();
  for (int i = 0; i < 4; ++i) {
    int flags = 0;
    if (PLAT_NetIfFlags(kIfs[i], &flags) != 0) continue;
    char one[64];
    if (net == PLAT_NET_LOOPBACK) {
      std::snprintf(one, sizeof one, "%s%s 127.0.0.%d", where.empty() ? "" : ", ", kIfs[i], i + 1);
    } else {
      uint32_t a = 0, m = 0;
      PLAT_NetIfGetAddr(kIfs[i], &a, &m);
      // The highest byte comes first: 0xC0A80105 prints as 192.168.1.5.
      std::snprintf(one, sizeof one, "%s%s %u.%u.%u.%u", where.empty() ? "" : ", ", kIfs[i], a >> 24,
                    (a >> 16) & 255, (a >> 8) & 255, a & 255);
    }
    where += one;
  }
  const char* base = std::getenv("PANEL_PORT_BASE");
  // Text that does not start with a number parses to 0, as "0" does, and takes the second wording.
  std::string ports = base && std::strtoul(base, nullptr, 10) != 0
                          ? std::string("ports below 1024 moved to ") + base + " + port"
                          : std::string("ports below 1024 not moved (PANEL_PORT_BASE unset)");
  PLAT_Log("start",
           "device root %s (simulated); interfaces %s (%s); %s; starting %s; listening ports follow as they open",
           PLAT_Root(), where.empty() ? "none" : where.c_str(),
           net == PLAT_NET_LOOPBACK ? "loopback addresses" : "network namespace", ports.c_str(), mode);
}
