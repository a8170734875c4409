// The system log: the host's on the device, a file of the simulation otherwise.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/plat_log.h"
#include "platform/platform.h"

namespace {

// Only the pointer is kept, so the caller's string must outlive all later logging.
std::atomic<const char*> g_ident{"panel"};

}  // namespace

void PLAT_SyslogOpen(const char* ident, int options, int facility) {
  g_ident = ident ? ident : "panel";
  if (!PLAT_IsSimulated()) ::openlog(ident, options, facility);
}

void PLAT_Syslog(int priority, const char* text) {
  if (!text) return;
  if (!PLAT_IsSimulated()) {
    ::syslog(priority, "%s", text);
    return;
  }
  // The simulated line carries no priority; that goes only to the host's log.
  std::string line = std::string(g_ident.load()) + ": " + text + "\n";
  // Opened anew for each line, so a deleted file comes back with the next one, and O_APPEND puts
  // each write at the current end.
  int fd = ::open(PLAT_SimPath("syslog").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  PLAT_WriteAll(fd, line.data(), line.size());
  PLAT_Close(fd);
}

void PLAT_SyslogClose() {
  if (!PLAT_IsSimulated()) ::closelog();
}
