// Process facilities of the platform layer: the slice timer, the re-entry mark
// of the time-slice pass, helper children and the registry of work children.
#include "platform/platform.h"
#include "platform/plat_slice.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

thread_local int t_noSliceDepth = 0;

struct TrackedChild {
  std::atomic<pid_t> pid{0};
  std::atomic<int> kind{0};
};
constexpr int kTracked = 16;
TrackedChild g_tracked[kTracked];

}  // namespace

namespace {

// Whether this process may have the slice timer armed: disarming a timer
// known to be disarmed asks nothing of the kernel. A timer whose time looks
// past is still disarmed by the kernel: its signal may not be sent yet, and a
// slice handler may have armed it again meanwhile.
std::atomic<bool> g_alarmArmed{false};
// The reload of the armed timer in ms: 0 for a one-shot.
std::atomic<uint32_t> g_alarmPeriodMs{0};

// The slice handler, called through alarmFired: a one-shot timer that has
// fired is disarmed, so the next disarm needs no call; a periodic one runs on.
void (*g_alarmHandler)(int);

void alarmFired(int sig) {
  if (g_alarmPeriodMs.load() == 0) g_alarmArmed = false;
  if (g_alarmHandler) g_alarmHandler(sig);
}

int arm(uint32_t firstMs, uint32_t periodMs) {
  struct itimerval v = {};
  v.it_value.tv_sec = static_cast<time_t>(firstMs / 1000);
  v.it_value.tv_usec = static_cast<suseconds_t>((firstMs % 1000) * 1000);
  v.it_interval.tv_sec = static_cast<time_t>(periodMs / 1000);
  v.it_interval.tv_usec = static_cast<suseconds_t>((periodMs % 1000) * 1000);
  // The marks before the call: a signal that comes in between finds the new kind.
  g_alarmPeriodMs = firstMs ? periodMs : 0;
  int r = ::setitimer(ITIMER_REAL, &v, nullptr);
  if (r == 0 && firstMs != 0) g_alarmArmed = true;
  if (r != 0) g_alarmPeriodMs = 0;
  return r;
}

}  // namespace

int PLAT_SetAlarmTimer(uint32_t ms) {
  if (ms == 0) {
    // Cleared before the call: a slice that arms it again in between keeps
    // its mark. The reload mark stays until then, so a tick in between does
    // not take the armed mark for a one-shot's.
    if (!g_alarmArmed.exchange(false)) {
      g_alarmPeriodMs = 0;
      return 0;
    }
  }
  return arm(ms, 0);
}

int PLAT_SetSliceTimer(uint32_t periodMs, uint32_t firstMs) {
  if (periodMs == 0) return PLAT_SetAlarmTimer(0);
  if (firstMs == 0) {
    if (g_alarmArmed.load() && g_alarmPeriodMs.load() == periodMs) return 0;
    firstMs = periodMs;
  }
  return arm(firstMs, periodMs);
}

int PLAT_RestartSliceTimer(uint32_t periodMs) {
  if (periodMs == 0) return PLAT_SetAlarmTimer(0);
  // Armed first: the old timer sends nothing more once it is replaced.
  const int r = arm(periodMs, periodMs);
  // An ignored signal is discarded even while pending; the handler is put
  // back at once.
  sigset_t pending;
  if (::sigpending(&pending) == 0 && sigismember(&pending, SIGALRM)) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGALRM, &ignore, &old) == 0) ::sigaction(SIGALRM, &old, nullptr);
  }
  return r;
}

uint32_t PLAT_SliceTimerPeriodMs() { return g_alarmArmed.load() ? g_alarmPeriodMs.load() : 0; }

uint64_t PLAT_AlarmTimerLeftUs() {
  struct itimerval v;
  if (::getitimer(ITIMER_REAL, &v) != 0) return 0;
  return static_cast<uint64_t>(v.it_value.tv_sec) * 1000000u +
         static_cast<uint64_t>(v.it_value.tv_usec);
}

PLAT_NoSlice::PLAT_NoSlice() { ++t_noSliceDepth; }
PLAT_NoSlice::~PLAT_NoSlice() { --t_noSliceDepth; }
bool PLAT_SliceDeferred() { return t_noSliceDepth > 0; }

// ---- the allocator, with the time slice put off ----
//
// The nested pass runs from the slice's signal handler on the control thread,
// wherever the screen side stood. The C library's allocator (and the address
// sanitizer's) holds a lock that is not taken twice: a slice landing inside
// an allocation, followed by a pass that allocates, would wait for ever on
// the hold it interrupted. Every allocation and release therefore marks
// itself, as the other locks shared with the pass do; a slice landing inside
// one comes back 1 ms later.

extern "C" {
#if defined(__SANITIZE_ADDRESS__)
void* __interceptor_malloc(size_t);
void __interceptor_free(void*);
void* __interceptor_calloc(size_t, size_t);
void* __interceptor_realloc(void*, size_t);
void* __interceptor_reallocarray(void*, size_t, size_t);
void* __interceptor_memalign(size_t, size_t);
void* __interceptor_aligned_alloc(size_t, size_t);
int __interceptor_posix_memalign(void**, size_t, size_t);
void* __interceptor_valloc(size_t);
void* __interceptor_pvalloc(size_t);
#define PLAT_ALLOC(name) __interceptor_##name
#else
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
#define PLAT_ALLOC(name) __libc_##name
#endif
}

// The wrappers run before the sanitizer has set itself up (it allocates
// while it starts): no instrumentation of their own.
#define PLAT_ALLOC_FN __attribute__((no_sanitize("address", "undefined")))

namespace {

#if !defined(__SANITIZE_ADDRESS__)
bool alignmentOk(size_t a) { return a != 0 && (a & (a - 1)) == 0 && a % sizeof(void*) == 0; }
#endif

}  // namespace

extern "C" {

PLAT_ALLOC_FN void* malloc(size_t n) {
  ++t_noSliceDepth;
  auto* r = PLAT_ALLOC(malloc)(n);
  --t_noSliceDepth;
  return r;
}

PLAT_ALLOC_FN void free(void* p) {
  if (!p) return;
  ++t_noSliceDepth;
  PLAT_ALLOC(free)(p);
  --t_noSliceDepth;
}

PLAT_ALLOC_FN void* calloc(size_t count, size_t size) {
  ++t_noSliceDepth;
  auto* r = PLAT_ALLOC(calloc)(count, size);
  --t_noSliceDepth;
  return r;
}

PLAT_ALLOC_FN void* realloc(void* p, size_t n) {
  ++t_noSliceDepth;
  auto* r = PLAT_ALLOC(realloc)(p, n);
  --t_noSliceDepth;
  return r;
}

PLAT_ALLOC_FN void* memalign(size_t alignment, size_t n) {
  ++t_noSliceDepth;
  auto* r = PLAT_ALLOC(memalign)(alignment, n);
  --t_noSliceDepth;
  return r;
}

PLAT_ALLOC_FN void* valloc(size_t n) {
  ++t_noSliceDepth;
  auto* r = PLAT_ALLOC(valloc)(n);
  --t_noSliceDepth;
  return r;
}

PLAT_ALLOC_FN void* pvalloc(size_t n) {
  ++t_noSliceDepth;
  auto* r = PLAT_ALLOC(pvalloc)(n);
  --t_noSliceDepth;
  return r;
}

#if defined(__SANITIZE_ADDRESS__)
PLAT_ALLOC_FN void* reallocarray(void* p, size_t count, size_t size) {
  ++t_noSliceDepth;
  auto* r = PLAT_ALLOC(reallocarray)(p, count, size);
  --t_noSliceDepth;
  return r;
}

PLAT_ALLOC_FN void* aligned_alloc(size_t alignment, size_t n) {
  ++t_noSliceDepth;
  auto* r = PLAT_ALLOC(aligned_alloc)(alignment, n);
  --t_noSliceDepth;
  return r;
}

PLAT_ALLOC_FN int posix_memalign(void** out, size_t alignment, size_t n) {
  ++t_noSliceDepth;
  const int r = PLAT_ALLOC(posix_memalign)(out, alignment, n);
  --t_noSliceDepth;
  return r;
}
#else
PLAT_ALLOC_FN void* reallocarray(void* p, size_t count, size_t size) {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) {
    errno = ENOMEM;
    return nullptr;
  }
  ++t_noSliceDepth;
  auto* r = PLAT_ALLOC(realloc)(p, n);
  --t_noSliceDepth;
  return r;
}

PLAT_ALLOC_FN void* aligned_alloc(size_t alignment, size_t n) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  ++t_noSliceDepth;
  auto* r = PLAT_ALLOC(memalign)(alignment, n);
  --t_noSliceDepth;
  return r;
}

PLAT_ALLOC_FN int posix_memalign(void** out, size_t alignment, size_t n) {
  if (!alignmentOk(alignment)) return EINVAL;
  const int saved = errno;
  void* p;
  ++t_noSliceDepth;
  p = PLAT_ALLOC(memalign)(alignment, n);
  --t_noSliceDepth;
  if (!p && n != 0) {
    errno = saved;
    return ENOMEM;
  }
  *out = p;
  errno = saved;
  return 0;
}
#endif

}  // extern "C"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own operator new and delete take its allocator's lock
// without passing through malloc: here they do, so they carry the mark too.
// Weak, so that a program's own replacement (a test counting allocations)
// still takes their place.
#define PLAT_WEAK [[gnu::weak]]
PLAT_WEAK void* operator new(size_t n) {
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
PLAT_WEAK void* operator new[](size_t n) { return operator new(n); }
PLAT_WEAK void* operator new(size_t n, const std::nothrow_t&) noexcept { return malloc(n ? n : 1); }
PLAT_WEAK void* operator new[](size_t n, const std::nothrow_t&) noexcept { return malloc(n ? n : 1); }
PLAT_WEAK void* operator new(size_t n, std::align_val_t a) {
  const size_t al = static_cast<size_t>(a) < sizeof(void*) ? sizeof(void*) : static_cast<size_t>(a);
  void* p = nullptr;
  if (posix_memalign(&p, al, n ? n : 1) != 0) throw std::bad_alloc();
  return p;
}
PLAT_WEAK void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
PLAT_WEAK void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  const size_t al = static_cast<size_t>(a) < sizeof(void*) ? sizeof(void*) : static_cast<size_t>(a);
  void* p = nullptr;
  return posix_memalign(&p, al, n ? n : 1) == 0 ? p : nullptr;
}
PLAT_WEAK void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept { return operator new(n, a, t); }
PLAT_WEAK void operator delete(void* p) noexcept { free(p); }
PLAT_WEAK void operator delete[](void* p) noexcept { free(p); }
PLAT_WEAK void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
PLAT_WEAK void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
PLAT_WEAK void operator delete(void* p, size_t) noexcept { free(p); }
PLAT_WEAK void operator delete[](void* p, size_t) noexcept { free(p); }
PLAT_WEAK void operator delete(void* p, std::align_val_t) noexcept { free(p); }
PLAT_WEAK void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
PLAT_WEAK void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
PLAT_WEAK void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }
PLAT_WEAK void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
PLAT_WEAK void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }

// The leak checker takes what the dynamic loader allocates (the objects
// dlopen maps) for reachable by looking at malloc's caller, which is the
// wrapper now: name the loader instead. Weak, so that a program with
// suppressions of its own keeps them (and adds this line).
extern "C" PLAT_WEAK const char* __lsan_default_suppressions() { return PLAT_LOADER_SUPPRESSIONS; }
#undef PLAT_WEAK
#endif
#undef PLAT_ALLOC_FN
#undef PLAT_ALLOC

namespace {

// Whether a line of <root>/sim/host.fail names this host call (simulated
// root only): the test's way to reach the failure paths of calls that do
// not fail on a healthy machine.
bool simCallFails(const char* call) {
  if (!PLAT_IsSimulated()) return false;
  FILE* f = std::fopen(PLAT_SimPath("host.fail").c_str(), "r");
  if (!f) return false;
  char line[128];
  bool fails = false;
  while (!fails && std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = 0;
    fails = std::strcmp(line, call) == 0;
  }
  std::fclose(f);
  return fails;
}

}  // namespace

int PLAT_GetOpenFileLimit(struct rlimit* lim) {
  if (simCallFails("getrlimit")) {
    errno = EINVAL;
    return -1;
  }
  return ::getrlimit(RLIMIT_NOFILE, lim);
}

int PLAT_SetOpenFileLimit(const struct rlimit* lim) {
  if (simCallFails("setrlimit")) {
    errno = EINVAL;
    return -1;
  }
  return ::setrlimit(RLIMIT_NOFILE, lim);
}

int PLAT_SetSignalHandler(int sig, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  if (sig == SIGALRM && handler != SIG_IGN && handler != SIG_DFL) {
    g_alarmHandler = handler;
    sa.sa_handler = alarmFired;
  }
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  return ::sigaction(sig, &sa, nullptr);
}

pid_t PLAT_ProcessId() { return ::getpid(); }

void PLAT_WaitForever() {
  for (;;) ::pause();
}

pid_t PLAT_ForkChild() {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the request took effect.
    if (::getppid() != parent) ::_exit(0);
  }
  return pid;
}

void PLAT_CloseInheritedSockets() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  std::vector<int> sockets;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    struct stat st;
    if (end != e->d_name && *end == 0 && fd > 2 && fd != ::dirfd(d) && ::fstat(static_cast<int>(fd), &st) == 0 &&
        S_ISSOCK(st.st_mode))
      sockets.push_back(static_cast<int>(fd));
  }
  ::closedir(d);
  for (int fd : sockets) ::close(fd);
}

bool PLAT_TrackChild(int kind, pid_t pid) {
  if (pid <= 0) return false;
  for (TrackedChild& c : g_tracked) {
    pid_t expected = 0;
    if (c.pid.compare_exchange_strong(expected, -1)) {
      c.kind = kind;
      c.pid = pid;
      return true;
    }
  }
  return false;
}

void PLAT_UntrackChild(pid_t pid) {
  if (pid <= 0) return;
  for (TrackedChild& c : g_tracked) {
    pid_t expected = pid;
    if (c.pid.compare_exchange_strong(expected, -1)) {
      c.kind = 0;
      c.pid = 0;
    }
  }
}

int PLAT_SignalChildren(int kind, int sig) {
  int n = 0;
  for (TrackedChild& c : g_tracked) {
    pid_t pid = c.pid.load();
    if (pid > 0 && c.kind.load() == kind && ::kill(pid, sig) == 0) ++n;
  }
  if (PLAT_IsSimulated()) PLAT_HostLog("signal %d to %d children of kind %d", sig, n, kind);
  return n;
}

int PLAT_SystemTracked(int kind, const char* cmd) {
  if (cmd == nullptr) return 1;
  if (PLAT_IsSimulated()) return PLAT_System(cmd);
  pid_t pid = PLAT_ForkChild();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  PLAT_TrackChild(kind, pid);
  // Wait without reaping first, so that the pid cannot be reused while it is
  // still in the table.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  PLAT_UntrackChild(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int PLAT_SpawnTracked(int kind, const char* const* argv) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  if (PLAT_IsSimulated()) {
    std::string line = "spawn";
    for (const char* const* a = argv; *a; ++a) (line += ' ') += *a;
    PLAT_HostLog("%s", line.c_str());
  }
  pid_t pid = PLAT_ForkChild();
  if (pid < 0) return -1;
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpriority(PRIO_PROCESS, 0, 10);
    ::execvp(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  PLAT_TrackChild(kind, pid);
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  PLAT_UntrackChild(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int PLAT_MasterScriptStart(const char* devicePath) {
  int fds[2];
  if (simCallFails("master pipe")) {
    errno = EMFILE;
    return PLAT_MASTER_NO_PIPE;
  }
  if (::pipe2(fds, O_CLOEXEC) == -1) return PLAT_MASTER_NO_PIPE;
  // Everything the child needs is prepared before the fork.
  const std::string script = PLAT_Path(devicePath);
  const bool noFork = simCallFails("master fork");
  PLAT_HostLog("start sh %s", devicePath);
  pid_t pid = noFork ? -1 : PLAT_ForkChild();
  if (pid < 0) {
    const int why = noFork ? EAGAIN : errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = why;
    return PLAT_MASTER_NO_FORK;
  }
  if (pid == 0) {
    ::close(fds[1]);
    if (fds[0] != 0) {
      ::dup2(fds[0], 0);  // dup2 leaves the copy open across exec
      ::close(fds[0]);
    } else {
      // Started with standard input closed, the pipe already is descriptor 0:
      // only its close-on-exec flag has to go.
      ::fcntl(0, F_SETFD, 0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl("/bin/sh", "sh", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  return fds[1];
}

bool PLAT_MasterScriptWrite(int fd, const char* line) {
  if (fd < 0 || line == nullptr) return false;
  if (PLAT_IsSimulated()) {
    std::string path = PLAT_SimPath("master.log");
    int log = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      std::string rec = std::string(line) + "\n";
      PLAT_WriteAll(log, rec.data(), rec.size());
      ::close(log);
    }
  }
  size_t n = std::strlen(line);
  return PLAT_WriteAll(fd, line, n) && PLAT_WriteAll(fd, "\n", 1);
}
