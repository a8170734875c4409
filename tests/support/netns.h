// A network namespace of the test process's own, with its loopback up, so
// that the controller's fixed ports never meet another test's and nothing
// reaches the machine's interfaces. Children (the panel process, mbpoll)
// inherit it.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

// True once the process runs in its own namespace (needs root or user namespaces).
inline bool OwnNetworkNamespace() {
  static int state = -1;
  if (state >= 0) return state == 1;
  state = 0;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq r;
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &r) == 0) {
    r.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &r) == 0) state = 1;
  }
  if (fd >= 0) ::close(fd);
  return state == 1;
}
