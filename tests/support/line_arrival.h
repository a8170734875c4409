// Bytes sent into a simulated serial line, seen arriving at the controller's
// end. The pseudo-terminal hands written bytes over through a kernel worker,
// so an empty end may also mean that they are not there yet: the line's
// input signal (asked for on a descriptor of the test's own, sent when bytes
// arrive whoever reads them) says they came.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <functional>

#include "support/panel_process.h"

// Whether the line end `fd` (the controller's end, opened by the test)
// holds no byte.
inline bool LineEndEmpty(int fd) {
  int waiting = -1;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
}

// Runs `send` and waits, bounded against a hang, for bytes to arrive at the
// line end `fd`. *sent: what `send` returned; true when the bytes arrived.
inline bool SendArrives(int fd, const std::function<bool()>& send, bool* sent) {
  const int sig = SIGRTMIN + 4;
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  f_owner_ex owner{F_OWNER_TID, ::gettid()};
  ::fcntl(fd, F_SETOWN_EX, &owner);
  ::fcntl(fd, F_SETSIG, sig);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_ASYNC);
  *sent = send();
  bool arrived = false;
  const timespec bound{kHungMs / 1000, 0};
  siginfo_t info;
  while (*sent && !arrived) {
    int got = ::sigtimedwait(&set, &info, &bound);
    if (got == sig) arrived = info.si_code == POLL_IN;
    else if (errno != EINTR) break;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_ASYNC);
  const timespec none{0, 0};
  while (::sigtimedwait(&set, &info, &none) == sig) {
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return arrived;
}
