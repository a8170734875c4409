// Monotonic and wall clocks of the platform layer, with the manual clock that
// tests use instead of sleeping.
#include "platform/plat_start.h"
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Unset lasts until the first reading or PLAT_ClockIsManual picks a kind from the environment.
// Manual lives in this process alone, while Shared is a nanosecond count in a mapped file that
// several processes can read and move.
enum class ClockKind { Unset, Real, Manual, Shared };
std::atomic<ClockKind> g_kind{ClockKind::Unset};
std::atomic<uint64_t> g_manualNs{0};
std::atomic<uint64_t> g_stepOnRead{0};  // ns the in-process manual clock moves at each reading
volatile uint64_t* g_shared = nullptr;  // mapped <root>/sim/clock

// Simulated settimeofday offset, read from <root>/sim/timeofday once per
// device root (the root generation it was read for; 0 before the first).
std::atomic<unsigned> g_offsetRoot{0};
std::atomic<int64_t> g_wallOffsetUs{0};

// Only the exact value "1" asks for the shared clock. A failure to open, size or map the file
// falls through to the real clock without a message.
void chooseKind() {
  const char* env = std::getenv("PANEL_MANUAL_CLOCK");
  if (env && std::strcmp(env, "1") == 0) {
    std::string path = PLAT_SimPath("clock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd >= 0) {
      struct stat st;
      // The file must hold 8 bytes before it is mapped, since touching a mapped page of an empty
      // file raises SIGBUS. A new file is filled with zeros, so the clock starts at 0; a file
      // already long enough keeps its time, which lets a later process join in.
      if (::fstat(fd, &st) == 0 && st.st_size < 8 && ::ftruncate(fd, 8) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) {
      void* m = ::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ::close(fd);
      if (m != MAP_FAILED) {
        // The pointer is set before the kind, so a thread that sees Shared also finds the mapping.
        g_shared = static_cast<volatile uint64_t*>(m);
        g_kind = ClockKind::Shared;
        return;
      }
    }
  }
  g_kind = ClockKind::Real;
}

uint64_t hostRealtimeUs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Reads the file again only when the root generation has changed. A missing or unreadable file, or
// a real device, gives offset 0.
void loadWallOffset() {
  const unsigned root = PLAT_RootGeneration();
  if (g_offsetRoot.load() == root) return;
  long long off = 0;
  if (PLAT_IsSimulated()) {
    if (FILE* f = std::fopen(PLAT_SimPath("timeofday").c_str(), "r")) {
      if (std::fscanf(f, "%lld", &off) != 1) off = 0;
      std::fclose(f);
    }
  }
  g_wallOffsetUs = off;
  // Stored after the offset, so a thread that finds the generation current does not pick up the
  // offset of the former root.
  g_offsetRoot = root;
}

}  // namespace

void PLAT_ClockGetMonotonic(struct timespec* ts) {
  if (g_kind == ClockKind::Unset) chooseKind();
  uint64_t ns;
  switch (g_kind.load()) {
    case ClockKind::Manual:
      // fetch_add answers the value before the step: started at 100 with a step of 5, successive
      // readings give 100, 105 and 110.
      ns = g_manualNs.fetch_add(g_stepOnRead.load());
      break;
    case ClockKind::Shared:
      ns = *g_shared;
      break;
    default:
      clock_gettime(CLOCK_MONOTONIC, ts);
      return;
  }
  ts->tv_sec = static_cast<time_t>(ns / 1000000000u);
  ts->tv_nsec = static_cast<long>(ns % 1000000000u);
}

void PLAT_ClockUseManual(uint64_t startNs) {
  g_manualNs = startNs;
  g_stepOnRead = 0;
  g_kind = ClockKind::Manual;
}

void PLAT_ClockUseReal() {
  g_kind = ClockKind::Real;
  g_stepOnRead = 0;
}

void PLAT_ClockStepOnRead(uint64_t ns) { g_stepOnRead = ns; }

void PLAT_ClockAdvanceNs(uint64_t ns) {
  if (g_kind == ClockKind::Shared)
    *g_shared = *g_shared + ns;
  else
    g_manualNs += ns;
}

void PLAT_ClockSetNs(uint64_t ns) {
  if (g_kind == ClockKind::Shared)
    *g_shared = ns;
  else
    g_manualNs = ns;
}

bool PLAT_ClockIsManual() {
  if (g_kind == ClockKind::Unset) chooseKind();
  return g_kind == ClockKind::Manual || g_kind == ClockKind::Shared;
}

// On a shared clock this returns after about 1 ms of real time whatever ns is, so a caller waiting
// for a moment must read the clock again and loop.
void PLAT_SleepNs(uint64_t ns) {
  if (PLAT_ClockIsManual()) {
    // Another process moves a shared clock; an in-process manual clock moves here.
    if (g_kind == ClockKind::Manual) PLAT_ClockAdvanceNs(ns);
    else ::usleep(1000);
    return;
  }
  struct timespec req;
  req.tv_sec = static_cast<time_t>(ns / 1000000000u);
  req.tv_nsec = static_cast<long>(ns % 1000000000u);
  // nanosleep writes the time still to go back into req, so a signal does not lengthen the sleep.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

// Sleeps in real time even while a manual clock is in use.
void PLAT_SleepHostNs(uint64_t ns) {
  struct timespec req;
  req.tv_sec = static_cast<time_t>(ns / 1000000000u);
  req.tv_nsec = static_cast<long>(ns % 1000000000u);
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

void PLAT_GetTimeOfDay(struct timeval* tv) {
  loadWallOffset();
  // A negative offset becomes a huge unsigned number, but the sum wraps back to the right one:
  // 5000000 with offset -2000000 gives 3000000, which is 3 s.
  uint64_t us = hostRealtimeUs() + static_cast<uint64_t>(g_wallOffsetUs.load());
  tv->tv_sec = static_cast<time_t>(us / 1000000u);
  tv->tv_usec = static_cast<suseconds_t>(us % 1000000u);
}

int PLAT_SetTimeOfDay(const struct timeval* tv) {
  if (!PLAT_IsSimulated()) {
    if (!PLAT_HostActsAllowed()) return PLAT_RefuseHostAct("settimeofday");
    return ::settimeofday(tv, nullptr);
  }
  // Marks this root's offset as loaded, so the next PLAT_GetTimeOfDay keeps the offset set below
  // even if the file cannot be written.
  loadWallOffset();
  int64_t want = static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec;
  // Keeping the difference instead of the time lets the simulated clock run on with the host's:
  // setting 1000 s while the host shows 1600 s stores -600000000.
  const int64_t off = want - static_cast<int64_t>(hostRealtimeUs());
  g_wallOffsetUs = off;
  FILE* f = std::fopen(PLAT_SimPath("timeofday").c_str(), "w");
  if (f) {
    std::fprintf(f, "%lld\n", static_cast<long long>(off));
    std::fclose(f);
  }
  PLAT_HostLog("settimeofday %lld", static_cast<long long>(tv->tv_sec));
  return 0;
}
