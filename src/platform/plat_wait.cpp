// The main loop's wait between top-level passes, and the change watches that
// tell the loop about files without a system call per pass.
#include "platform/platform.h"
#include "platform/plat_wait.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <linux/futex.h>
#include <ctime>
#include <unistd.h>

namespace {

// ---- the wait set ----

struct Watched {
  int fd;
  short events;
};
Watched g_watch[PLAT_LOOP_MAX_FDS];
int g_watchCount;

constexpr int kReporters = 16;
void (*g_reporters[kReporters])();
int g_reporterCount;

// Built afresh for each wait: the wake descriptor, the change watches'
// descriptor, the table, then what the reporters add.
struct pollfd g_set[PLAT_LOOP_MAX_FDS + 2];
int g_setCount;
bool g_building;

// Descriptors the last wait covered and found quiet; PLAT_LoopMayRead answers
// false for them until a nested pass starts or the next wait. A descriptor is
// quiet while its mark is the current quiet epoch, so forgetting them all is
// one step.
constexpr int kFdLimit = 4096;
uint32_t g_quietMark[kFdLimit];
uint32_t g_quietEpoch = 1;
// Waits for which a descriptor that reported only a hang-up or an error stays
// out of the set (it would end every wait at once until its owner reacts).
uint8_t g_hupHold[kFdLimit];
// Descriptors whose owner tells the wait when it reads them
// (PLAT_LoopOwnerReads): kOwned marks one, kDrain one whose unread input is
// dropped (datagrams), kUnread one that the last wait found readable and that
// its owner has not read since. An owned descriptor left unread stays out of
// the wait until its owner reads it again; a drained one, left unread for
// kDrainAfterMs, is emptied then and waited on again (an owner that takes a
// datagram now and then loses none).
constexpr uint8_t kOwned = 1, kDrain = 2, kUnread = 4;
constexpr uint32_t kDrainAfterMs = 1000;
uint8_t g_owner[kFdLimit];
uint32_t g_unreadSinceMs[kFdLimit];  // when the wait found the input left unread
// What the last wait found on each descriptor of its set (PLAT_LoopFound):
// valid for the descriptors whose mark is the count of that wait, while no
// nested pass has started since.
short g_found[kFdLimit];
uint32_t g_foundMark[kFdLimit];
uint32_t g_foundWait;  // 0: nothing known
uint64_t g_drained;

// The control thread: the one that waits. Hand-overs it makes to itself need
// no wake-up.
thread_local bool t_controlThread;

// Answers of the control thread to other threads (PLAT_LoopAnswered).
std::atomic<uint32_t> g_answers{0};
std::atomic<int> g_answerWaiters{0};

std::atomic<int> g_wakeFd{-1};
uint32_t g_deadlineUs = UINT32_MAX;
bool g_waitUsed;
uint64_t g_waits, g_woken, g_timedOut;
uint32_t g_lastLimitUs;

constexpr uint32_t kManualClockWaitUs = 200;

void setQuiet(int fd) {
  if (fd >= 0 && fd < kFdLimit) g_quietMark[fd] = g_quietEpoch;
}
void clearQuiet(int fd) {
  if (fd >= 0 && fd < kFdLimit) g_quietMark[fd] = 0;
}
void clearAllQuiet() {
  if (++g_quietEpoch == 0) {
    std::memset(g_quietMark, 0, sizeof g_quietMark);
    g_quietEpoch = 1;
  }
}

int wakeFd() {
  int fd = g_wakeFd.load();
  if (fd >= 0) return fd;
  int made = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (made < 0) return -1;
  int expected = -1;
  if (!g_wakeFd.compare_exchange_strong(expected, made)) {
    ::close(made);
    return expected;
  }
  return made;
}

uint64_t nowNs() {
  struct timespec ts;
  PLAT_ClockGetMonotonic(&ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint32_t nowMs() { return static_cast<uint32_t>(nowNs() / 1000000u); }

// Takes and drops what a datagram socket holds (at most a queue's worth).
void drain(int fd) {
  uint8_t sink[2048];
  for (int i = 0; i < 256 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) >= 0; ++i) ++g_drained;
}

// The wait that last wanted each descriptor, and the events it wanted (the
// union of its entries in the set), recorded as the set is built.
uint32_t g_waitMark;
uint32_t g_wantedMark[kFdLimit];
short g_wanted[kFdLimit];
bool g_fdOutOfRange;  // a descriptor past kFdLimit is in the set: the wait is a plain ppoll
short g_entered[kFdLimit];  // events the kernel's copy has for the descriptor, 0 none
int g_wantedEntered;        // descriptors of the set the kernel's copy holds already

void add(int fd, short events) {
  if (fd < 0 || g_setCount >= static_cast<int>(sizeof g_set / sizeof g_set[0])) return;
  if (fd < kFdLimit && g_hupHold[fd]) {
    --g_hupHold[fd];
    return;
  }
  if (fd < kFdLimit && (g_owner[fd] & kUnread)) {
    // Input its owner left unread does not end the wait: the descriptor stays
    // out of it (never found quiet, so its owner still looks) until the owner
    // reads it again, or, for datagrams, until they are dropped.
    if (!(g_owner[fd] & kDrain) || nowMs() - g_unreadSinceMs[fd] < kDrainAfterMs) return;
    drain(fd);
    g_owner[fd] &= static_cast<uint8_t>(~kUnread);
  }
  g_set[g_setCount++] = {fd, events, 0};
  if (fd >= kFdLimit) {
    g_fdOutOfRange = true;
    return;
  }
  if (g_wantedMark[fd] == g_waitMark) {
    g_wanted[fd] = static_cast<short>(g_wanted[fd] | events);
    return;
  }
  g_wanted[fd] = events;
  g_wantedMark[fd] = g_waitMark;
  if (g_entered[fd]) ++g_wantedEntered;
}

// ---- the kernel's copy of the set ----
// The wait is one epoll_pwait2 on an epoll descriptor that holds the set, so
// a wait costs the descriptors that are ready, not every one of the set. The
// set is still built afresh for each wait; only its changes are handed to the
// kernel. A descriptor number is forgotten (taken out of the kernel's copy)
// whenever it is watched anew or unwatched: so a closed descriptor whose number
// comes back for another file is entered again, as its opener watches it or
// says that it is new (PLAT_LoopUnwatch).

int g_epollFd = -1;
int g_enteredList[PLAT_LOOP_MAX_FDS + 2];
int g_enteredCount;
uint32_t g_readyMark[kFdLimit];
short g_ready[kFdLimit];
bool g_refused;  // a descriptor of this wait's set was refused by the kernel: it is ready now
bool g_noPwait2;  // the kernel has no epoll_pwait2: a ppoll on the epoll descriptor times the wait

int epollFd() {
  if (g_epollFd < 0) g_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  return g_epollFd;
}

void dropEntered(int at) { g_enteredList[at] = g_enteredList[--g_enteredCount]; }

// Takes fd out of the kernel's copy (whatever the kernel still holds under
// that number).
void forget(int fd) {
  if (fd < 0 || fd >= kFdLimit || g_entered[fd] == 0) return;
  if (g_epollFd >= 0) ::epoll_ctl(g_epollFd, EPOLL_CTL_DEL, fd, nullptr);
  g_entered[fd] = 0;
  for (int i = 0; i < g_enteredCount; ++i)
    if (g_enteredList[i] == fd) {
      dropEntered(i);
      break;
    }
}

// Enters fd with the events wanted; false when the kernel refuses it (a
// descriptor no longer open, or one epoll cannot wait on).
bool enter(int fd, short events) {
  struct epoll_event e = {};
  e.events = static_cast<uint32_t>(static_cast<uint16_t>(events));
  e.data.fd = fd;
  const int op = g_entered[fd] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int r = ::epoll_ctl(g_epollFd, op, fd, &e);
  if (r != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) r = ::epoll_ctl(g_epollFd, EPOLL_CTL_MOD, fd, &e);
  if (r != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) r = ::epoll_ctl(g_epollFd, EPOLL_CTL_ADD, fd, &e);
  if (r != 0) {
    forget(fd);
    return false;
  }
  if (g_entered[fd] == 0) g_enteredList[g_enteredCount++] = fd;
  g_entered[fd] = events;
  return true;
}

void markReady(int fd, short events) {
  g_ready[fd] = g_readyMark[fd] == g_waitMark ? static_cast<short>(g_ready[fd] | events) : events;
  g_readyMark[fd] = g_waitMark;
}

// Hands the set's changes to the kernel. A descriptor the kernel refuses is
// reported ready with what it waits for, as poll reports a file that cannot
// be waited on, or closed (it then leaves the table, as poll's answer for a
// closed descriptor has it). False when there is no epoll descriptor.
bool syncSet() {
  g_refused = false;
  if (g_fdOutOfRange || epollFd() < 0) return false;
  // Entries of the kernel's copy this wait does not want are taken out; when
  // every entry is wanted there is nothing to look for.
  for (int i = g_enteredCount - 1; i >= 0 && g_enteredCount != g_wantedEntered; --i) {
    const int fd = g_enteredList[i];
    if (g_wantedMark[fd] == g_waitMark) continue;
    ::epoll_ctl(g_epollFd, EPOLL_CTL_DEL, fd, nullptr);
    g_entered[fd] = 0;
    dropEntered(i);
  }
  for (int i = 0; i < g_setCount; ++i) {
    const int fd = g_set[i].fd;
    if (g_entered[fd] == g_wanted[fd]) continue;
    if (!enter(fd, g_wanted[fd])) {
      const bool open = ::fcntl(fd, F_GETFD) != -1;
      markReady(fd, open ? g_wanted[fd] : POLLNVAL);
      g_refused = true;
    }
  }
  return true;
}

// The wait on the kernel's copy: 0 with the events of the ready descriptors
// in g_ready (readyEvents), -1 with errno as ppoll's.
int waitSet(const struct timespec* limit) {
  // Descriptors refused by the kernel are ready already: no sleep.
  const struct timespec zero = {0, 0};
  if (g_refused) limit = &zero;
  struct epoll_event got[PLAT_LOOP_MAX_FDS + 2];
  int n = -1;
  if (!g_noPwait2) {
    n = ::epoll_pwait2(g_epollFd, got, PLAT_LOOP_MAX_FDS + 2, limit, nullptr);
    if (n < 0 && errno == ENOSYS) g_noPwait2 = true;
  }
  if (g_noPwait2) {
    struct pollfd one = {g_epollFd, POLLIN, 0};
    n = ::ppoll(&one, 1, limit, nullptr);
    if (n > 0) n = ::epoll_wait(g_epollFd, got, PLAT_LOOP_MAX_FDS + 2, 0);
  }
  if (n < 0) return -1;
  bool stale = false;
  for (int i = 0; i < n; ++i) {
    const int fd = got[i].data.fd;
    // Not in this wait's set: a file the kernel kept under a number closed
    // without a word while another process still holds it. The kernel's
    // copy is made afresh at the next wait.
    if (fd < 0 || fd >= kFdLimit || g_wantedMark[fd] != g_waitMark) {
      stale = true;
      continue;
    }
    markReady(fd, static_cast<short>(got[i].events));
  }
  if (stale) {
    ::close(g_epollFd);
    g_epollFd = -1;
    for (int i = 0; i < g_enteredCount; ++i) g_entered[g_enteredList[i]] = 0;
    g_enteredCount = 0;
  }
  return 0;
}

// What the wait on the kernel's copy found for one entry of the set, as poll
// reports it.
short readyEvents(const struct pollfd& p) {
  return g_readyMark[p.fd] == g_waitMark
             ? static_cast<short>(g_ready[p.fd] & (p.events | POLLERR | POLLHUP | POLLNVAL))
             : 0;
}

// ---- change watches ----

struct Change {
  bool used;
  bool events;       // inotify can tell about it
  bool pending;      // a change to report
  int wd;            // watch of the parent folder, -1 none
  uint32_t refreshMs;
  uint64_t lastNs;   // when it was last reported
  char parent[PATH_MAX];
  char name[NAME_MAX + 1];
};
constexpr int kChanges = 16;
Change g_changes[kChanges];
int g_inotifyFd = -1;


void addInotify(Change& c) {
  if (!c.events) return;
  if (g_inotifyFd < 0) g_inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (g_inotifyFd < 0) return;
  c.wd = ::inotify_add_watch(g_inotifyFd, c.parent,
                             IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                 IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD);
}

// Takes what the inotify descriptor holds and marks the watches it concerns.
void drainInotify() {
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(g_inotifyFd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      const bool folderGone = e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW);
      for (Change& c : g_changes) {
        if (!c.used) continue;
        if (e->mask & IN_Q_OVERFLOW) {
          c.pending = true;
          continue;
        }
        if (c.wd != e->wd) continue;
        // The names of the simulated card follow the FAT rule: case does not count.
        if (folderGone || e->len == 0 || ::strcasecmp(e->name, c.name) == 0) c.pending = true;
        if (e->mask & IN_IGNORED) c.wd = -1;
      }
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
}

}  // namespace

void PLAT_LoopWatch(int fd, short events) {
  if (fd < 0) return;
  if (events == 0) events = POLLIN;
  for (int i = 0; i < g_watchCount; ++i) {
    if (g_watch[i].fd == fd) {
      g_watch[i].events = events;
      forget(fd);  // it may be a new descriptor of the same number
      return;
    }
  }
  if (fd < kFdLimit) g_hupHold[fd] = g_owner[fd] = 0;
  clearQuiet(fd);
  forget(fd);
  if (g_watchCount < PLAT_LOOP_MAX_FDS) g_watch[g_watchCount++] = {fd, events};
}

void PLAT_LoopUnwatch(int fd) {
  if (fd < 0) return;
  clearQuiet(fd);
  forget(fd);
  if (fd < kFdLimit) g_owner[fd] = 0;
  for (int i = 0; i < g_watchCount; ++i) {
    if (g_watch[i].fd == fd) {
      g_watch[i] = g_watch[--g_watchCount];
      return;
    }
  }
}

bool PLAT_LoopAddReporter(void (*reporter)()) {
  for (int i = 0; i < g_reporterCount; ++i)
    if (g_reporters[i] == reporter) return true;
  if (g_reporterCount >= kReporters) return false;
  g_reporters[g_reporterCount++] = reporter;
  return true;
}

void PLAT_LoopReport(int fd, short events) {
  if (g_building) add(fd, events);
}

bool PLAT_LoopMayRead(int fd) {
  if (fd < 0 || fd >= kFdLimit) return true;
  return g_quietMark[fd] != g_quietEpoch;
}

void PLAT_LoopNestedPass() {
  clearAllQuiet();
  g_foundWait = 0;
}

short PLAT_LoopFound(int fd, bool* ownerTook) {
  if (ownerTook) *ownerTook = fd >= 0 && fd < kFdLimit && !(g_owner[fd] & kUnread);
  if (fd < 0 || fd >= kFdLimit || g_foundWait == 0 || g_foundMark[fd] != g_foundWait) return -1;
  return g_found[fd];
}

void PLAT_LoopDeadlineUs(uint32_t us) {
  if (us < g_deadlineUs) g_deadlineUs = us;
}

void PLAT_LoopOwnerReads(int fd, bool dropUnread) {
  if (fd < 0 || fd >= kFdLimit) return;
  g_owner[fd] = static_cast<uint8_t>((g_owner[fd] & kUnread) | kOwned | (dropUnread ? kDrain : 0));
}

void PLAT_LoopTaken(int fd) {
  if (fd >= 0 && fd < kFdLimit) g_owner[fd] &= static_cast<uint8_t>(~kUnread);
}

uint64_t PLAT_LoopDrained() { return g_drained; }

void PLAT_LoopWake() {
  // The control thread finds what it handed to itself in the pass it runs.
  if (t_controlThread) return;
  int fd = g_wakeFd.load();
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t w = ::write(fd, &one, sizeof one);
  (void)w;
}

uint32_t PLAT_LoopAnswers() { return g_answers.load(std::memory_order_acquire); }

void PLAT_LoopAnswered() {
  g_answers.fetch_add(1, std::memory_order_release);
  if (g_answerWaiters.load() > 0)
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_answers), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void PLAT_LoopAwaitAnswer(uint32_t seen, uint64_t ns) {
  struct timespec limit = {static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  ++g_answerWaiters;
  // A spurious return (a signal, an unrelated answer) only means another look.
  if (g_answers.load(std::memory_order_acquire) == seen)
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_answers), FUTEX_WAIT_PRIVATE, seen, &limit, nullptr, 0);
  --g_answerWaiters;
}

namespace {
uint32_t g_foundNext;  // the mark of the next wait's findings

uint32_t nextFoundMark() {
  if (++g_foundNext == 0) g_foundNext = 1;
  return g_foundNext;
}

// Records what the wait found on fd (a descriptor in the set twice: what
// either entry found) under the wait's mark.
inline void noteFound(int fd, short got, uint32_t mark) {
  if (fd < 0 || fd >= kFdLimit) return;
  g_found[fd] = g_foundMark[fd] == mark ? static_cast<short>(g_found[fd] | got) : got;
  g_foundMark[fd] = mark;
}
}  // namespace

void PLAT_MainLoopWait(uint32_t maxUs) {
  t_controlThread = true;
  g_waitUsed = true;
  // What the previous wait found quiet and nobody asked about is forgotten.
  clearAllQuiet();
  g_setCount = 0;
  g_foundWait = 0;
  if (++g_waitMark == 0) g_waitMark = 1;
  g_fdOutOfRange = false;
  g_wantedEntered = 0;
  add(wakeFd(), POLLIN);
  add(g_inotifyFd, POLLIN);
  const int fixed = g_setCount;
  for (int i = 0; i < g_watchCount; ++i) add(g_watch[i].fd, g_watch[i].events);
  g_building = true;
  for (int i = 0; i < g_reporterCount; ++i) g_reporters[i]();
  g_building = false;

  uint32_t us = maxUs < g_deadlineUs ? maxUs : g_deadlineUs;
  g_deadlineUs = UINT32_MAX;
  if (PLAT_ClockIsManual() && us > kManualClockWaitUs) us = kManualClockWaitUs;
  struct timespec limit = {static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000};
  ++g_waits;
  g_lastLimitUs = us;
  const bool onEpoll = syncSet();
  int r = onEpoll ? waitSet(&limit) : ::ppoll(g_set, static_cast<nfds_t>(g_setCount), &limit, nullptr);
  const uint32_t mark = nextFoundMark();
  if (r < 0) {
    if (errno != EINTR) {
      // Readiness is unknown, so every descriptor is asked about.
      g_setCount = 0;
      return;
    }
    // A signal (the slice timer's among them) ends the wait only when the
    // kernel found no descriptor ready: all of them were quiet.
    for (int i = 0; i < g_setCount; ++i) {
      noteFound(g_set[i].fd, 0, mark);
      if (i >= fixed) setQuiet(g_set[i].fd);
    }
    g_foundWait = mark;
    return;
  }
  // One walk over the set: what each descriptor showed is recorded first
  // (PLAT_LoopFound), then acted on.
  bool input = false;
  int ready = 0;
  const int wake = g_wakeFd.load();
  for (int i = 0; i < g_setCount; ++i) {
    struct pollfd& p = g_set[i];
    if (onEpoll) p.revents = readyEvents(p);
    noteFound(p.fd, p.revents, mark);
    if (p.revents == 0) {
      if (i >= fixed) setQuiet(p.fd);
      continue;
    }
    ++ready;
    if (p.fd == wake) {
      uint64_t n;
      ssize_t got = ::read(p.fd, &n, sizeof n);
      (void)got;
    } else if (p.fd == g_inotifyFd) {
      drainInotify();
    } else {
      input = true;
      if ((p.revents & (POLLIN | POLLPRI)) && p.fd < kFdLimit && (g_owner[p.fd] & kOwned)) {
        g_owner[p.fd] |= kUnread;
        g_unreadSinceMs[p.fd] = nowMs();
      }
      // Closed without being unwatched: it leaves the table.
      if (p.revents & POLLNVAL) PLAT_LoopUnwatch(p.fd);
      if (!(p.revents & (POLLIN | POLLPRI | POLLOUT)) && p.fd < kFdLimit) g_hupHold[p.fd] = 8;
    }
  }
  g_foundWait = mark;
  if (ready == 0) ++g_timedOut;
  if (input) ++g_woken;
}

uint64_t PLAT_LoopWaits() { return g_waits; }
uint64_t PLAT_LoopWokenByInput() { return g_woken; }
uint64_t PLAT_LoopTimedOut() { return g_timedOut; }
uint32_t PLAT_LoopLastLimitUs() { return g_lastLimitUs; }
uint32_t PLAT_LoopPendingDeadlineUs() { return g_deadlineUs; }

void PLAT_LoopReset() {
  g_watchCount = 0;
  g_reporterCount = 0;
  g_setCount = 0;
  std::memset(g_quietMark, 0, sizeof g_quietMark);
  std::memset(g_hupHold, 0, sizeof g_hupHold);
  std::memset(g_owner, 0, sizeof g_owner);
  g_deadlineUs = UINT32_MAX;
  g_waitUsed = false;
  g_foundWait = 0;
  // The kernel's copy starts empty again.
  if (g_epollFd >= 0) ::close(g_epollFd);
  g_epollFd = -1;
  std::memset(g_entered, 0, sizeof g_entered);
  g_enteredCount = 0;
  for (Change& c : g_changes) {
    if (c.used && c.wd >= 0 && g_inotifyFd >= 0) ::inotify_rm_watch(g_inotifyFd, c.wd);
    c = Change{};
  }
}

int PLAT_ChangeWatch(const char* devicePath, uint32_t refreshMs) {
  if (devicePath == nullptr) return -1;
  for (int h = 0; h < kChanges; ++h) {
    Change& c = g_changes[h];
    if (c.used) continue;
    std::string host = PLAT_Path(devicePath);
    size_t slash = host.rfind('/');
    if (slash == std::string::npos || host.size() - slash - 1 > NAME_MAX || slash >= PATH_MAX) return -1;
    c = Change{};
    c.used = true;
    c.pending = true;
    c.wd = -1;
    c.refreshMs = refreshMs;
    std::memcpy(c.parent, host.data(), slash == 0 ? 1 : slash);
    std::strcpy(c.name, host.c_str() + slash + 1);
    // The kernel's attribute files give no change events.
    c.events = PLAT_IsSimulated() || std::strncmp(devicePath, "/sys/", 5) != 0;
    addInotify(c);
    return h;
  }
  return -1;
}

void PLAT_ChangeUnwatch(int handle) {
  if (handle < 0 || handle >= kChanges || !g_changes[handle].used) return;
  Change& c = g_changes[handle];
  bool shared = false;
  for (const Change& o : g_changes)
    if (&o != &c && o.used && o.wd == c.wd) shared = true;
  if (c.wd >= 0 && !shared && g_inotifyFd >= 0) ::inotify_rm_watch(g_inotifyFd, c.wd);
  c.used = false;
}

bool PLAT_ChangeSeen(int handle) {
  if (handle < 0 || handle >= kChanges || !g_changes[handle].used) return true;
  Change& c = g_changes[handle];
  // Without a watch (no events, or a folder that was missing) the path is
  // looked at again every refreshMs; so it is on the device, where a file
  // system mounted over the folder hides the folder's events. A watch with
  // nothing to report needs no clock.
  const bool refresh = !c.events || c.wd < 0 || !PLAT_IsSimulated();
  if (!c.pending && g_waitUsed && !refresh) return false;
  const uint64_t now = nowNs();
  bool seen = c.pending || !g_waitUsed || now - c.lastNs >= static_cast<uint64_t>(c.refreshMs) * 1000000u;
  if (!seen) return false;
  if (c.wd < 0) addInotify(c);
  c.pending = false;
  c.lastNs = now;
  return true;
}
