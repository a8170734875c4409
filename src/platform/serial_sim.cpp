// Serial devices on the real and the simulated device.
#include "platform/serial_sim.h"

#include "platform/plat_wait.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

// ---- Pseudo-terminal pairs joined by the relay thread ----------------------

constexpr int MAX_PAIRS = 8;

struct Pair {
  bool used;
  char device[64];  // device path, "/dev/ttySP0"
  char peer[256];   // host path of the other end's link
  // What this process linked, kept so that the links can be taken away at
  // exit (from a signal handler too): host paths and pseudo-terminal names.
  char hostLink[256];
  char marker[256];
  char driverName[64];
  char peerName[64];
  int driverMaster; // master of the pseudo-terminal the controller opens
  int driverSlave;  // held open so that the master never sees a hang-up
  int peerMaster;
  int peerSlave;
};

std::mutex g_pairMutex;
Pair g_pairs[MAX_PAIRS];
int g_wakeFd = -1;
bool g_relayStarted = false;
pid_t g_linkOwner = 0;  // the process whose links they are (not a forked helper)

void makeRaw(int fd) {
  struct termios t;
  if (::tcgetattr(fd, &t) != 0) return;
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
}

// Opens a pseudo-terminal: master (non-blocking) and its slave (raw).
bool openPty(int* master, int* slave, std::string* slaveName) {
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m < 0) return false;
  char name[128];
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
    ::close(m);
    return false;
  }
  int s = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s < 0) {
    ::close(m);
    return false;
  }
  makeRaw(s);
  *master = m;
  *slave = s;
  *slaveName = name;
  return true;
}

// Copies what one master has to the other. What the other side cannot take is
// dropped, as a line drops what nobody listens to.
void pump(int from, int to) {
  uint8_t buf[4096];
  ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0) return;
  ssize_t done = 0;
  while (done < n) {
    ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += w;
  }
}

void* relayMain(void*) {
  for (;;) {
    struct pollfd fds[1 + 2 * MAX_PAIRS];
    int peerOf[1 + 2 * MAX_PAIRS];
    int n = 0;
    fds[n++] = {g_wakeFd, POLLIN, 0};
    {
      PLAT_NoSliceLock<std::mutex> lock(g_pairMutex);
      for (const Pair& p : g_pairs) {
        if (!p.used) continue;
        peerOf[n] = p.peerMaster;
        fds[n++] = {p.driverMaster, POLLIN, 0};
        peerOf[n] = p.driverMaster;
        fds[n++] = {p.peerMaster, POLLIN, 0};
      }
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      ssize_t got = ::read(g_wakeFd, &v, sizeof v);
      (void)got;
    }
    for (int i = 1; i < n; ++i) {
      if (fds[i].revents & POLLIN) pump(fds[i].fd, peerOf[i]);
    }
  }
}

// The relay runs without the time-slice and broken-pipe signals, which belong
// to the control thread.
void startRelay() {
  if (g_relayStarted) return;
  g_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_wakeFd < 0) return;
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  pthread_t th;
  if (pthread_create(&th, nullptr, relayMain, nullptr) == 0) {
    pthread_detach(th);
    g_relayStarted = true;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void wakeRelay() {
  if (g_wakeFd < 0) return;
  uint64_t one = 1;
  ssize_t w = ::write(g_wakeFd, &one, sizeof one);
  (void)w;
}

std::string baseName(const char* devicePath) {
  const char* slash = std::strrchr(devicePath, '/');
  return slash ? slash + 1 : devicePath;
}

// The note beside a line's peer link that names the pseudo-terminal the
// simulation linked the device to, so that a later run knows the link as its own.
std::string markerPath(const char* devicePath) {
  return PLAT_SimPath((baseName(devicePath) + ".line").c_str());
}

std::string readMarker(const char* devicePath) {
  char buf[128] = {};
  int fd = ::open(markerPath(devicePath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// True when the link at path leads to target.
bool linksTo(const char* path, const char* target) {
  char now[128];
  ssize_t n = ::readlink(path, now, sizeof now - 1);
  if (n <= 0) return false;
  now[n] = '\0';
  return std::strcmp(now, target) == 0;
}

// Takes away the links of the pair that still lead to its pseudo-terminals,
// and the note. Async-signal-safe.
void unlinkPair(const Pair& p) {
  if (linksTo(p.hostLink, p.driverName)) ::unlink(p.hostLink);
  if (linksTo(p.peer, p.peerName)) ::unlink(p.peer);
  ::unlink(p.marker);
}

// Links the device path to the driver end and the peer link to the other end,
// and notes in p what was linked.
bool linkPair(Pair* p, const char* devicePath, const char* driverName, const char* peerName) {
  std::string host = PLAT_Path(devicePath);
  std::string peer = PLAT_SimPath(baseName(devicePath).c_str());
  std::string marker = markerPath(devicePath);
  ::unlink(peer.c_str());
  if (::symlink(driverName, host.c_str()) != 0 || ::symlink(peerName, peer.c_str()) != 0)
    return false;
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t w = ::write(fd, driverName, std::strlen(driverName));
    (void)w;
    ::close(fd);
  }
  std::snprintf(p->hostLink, sizeof p->hostLink, "%s", host.c_str());
  std::snprintf(p->peer, sizeof p->peer, "%s", peer.c_str());
  std::snprintf(p->marker, sizeof p->marker, "%s", marker.c_str());
  std::snprintf(p->driverName, sizeof p->driverName, "%s", driverName);
  std::snprintf(p->peerName, sizeof p->peerName, "%s", peerName);
  if (g_linkOwner == 0) {
    g_linkOwner = ::getpid();
    std::atexit(SerialSim_RemoveLinks);
  }
  return true;
}

// True when `target` is the driver end of this process's line for the device.
// Called with the lock held.
bool ownsLink(const char* devicePath, const char* target) {
  for (const Pair& p : g_pairs) {
    if (!p.used || std::strcmp(p.device, devicePath) != 0) continue;
    char driverName[128];
    return ::ptsname_r(p.driverMaster, driverName, sizeof driverName) == 0 &&
           std::strcmp(driverName, target) == 0;
  }
  return false;
}

// Makes the device path a simulated serial line. Called with the lock held.
bool createPair(const char* devicePath) {
  // A line made under an earlier root (tests change roots) is linked anew.
  for (Pair& p : g_pairs) {
    if (!p.used || std::strcmp(p.device, devicePath) != 0) continue;
    char driverName[128], peerName[128];
    if (::ptsname_r(p.driverMaster, driverName, sizeof driverName) != 0 ||
        ::ptsname_r(p.peerMaster, peerName, sizeof peerName) != 0)
      return false;
    return linkPair(&p, devicePath, driverName, peerName);
  }
  Pair* slot = nullptr;
  for (Pair& p : g_pairs) {
    if (!p.used) {
      slot = &p;
      break;
    }
  }
  if (!slot) return false;
  Pair p{};
  std::string driverName, peerName;
  if (!openPty(&p.driverMaster, &p.driverSlave, &driverName)) return false;
  if (!openPty(&p.peerMaster, &p.peerSlave, &peerName)) {
    ::close(p.driverMaster);
    ::close(p.driverSlave);
    return false;
  }
  if (!linkPair(&p, devicePath, driverName.c_str(), peerName.c_str())) {
    ::close(p.driverMaster);
    ::close(p.driverSlave);
    ::close(p.peerMaster);
    ::close(p.peerSlave);
    return false;
  }
  p.used = true;
  std::snprintf(p.device, sizeof p.device, "%s", devicePath);
  *slot = p;
  return true;
}

// ---- Kernel frame-end model -------------------------------------------------

constexpr int MAX_MODELS = 16;

struct FrameEndModel {
  int fd;  // -1 free
  char device[64];
  SerialSimState state;
  bool sawData;
  bool forced;
  uint64_t lastDataNs;
};

std::mutex g_modelMutex;
FrameEndModel g_models[MAX_MODELS] = {};
bool g_modelsInit = false;

FrameEndModel* model(int fd, bool create) {
  if (!g_modelsInit) {
    for (FrameEndModel& m : g_models) m.fd = -1;
    g_modelsInit = true;
  }
  for (FrameEndModel& m : g_models) {
    if (m.fd == fd) return &m;
  }
  if (!create) return nullptr;
  for (FrameEndModel& m : g_models) {
    if (m.fd == -1) {
      m = FrameEndModel{};
      m.fd = fd;
      return &m;
    }
  }
  return nullptr;
}

uint64_t monotonicNs() {
  struct timespec ts;
  PLAT_ClockGetMonotonic(&ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Frame end: input was seen, and for the silence time none has waited since.
int frameEndQuery(int fd, FrameEndModel* m) {
  if (m->forced) {
    m->forced = false;
    m->sawData = false;
    return 1;
  }
  if (m->state.silenceUs == 0) return 0;
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0) return -1;
  uint64_t now = monotonicNs();
  if (waiting > 0) {
    m->sawData = true;
    m->lastDataNs = now;
    return 0;
  }
  const uint64_t silenceNs = static_cast<uint64_t>(m->state.silenceUs) * 1000u;
  if (m->sawData && now - m->lastDataNs >= silenceNs) {
    m->sawData = false;
    return 1;
  }
  // The main loop's wait ends when the silence does.
  if (m->sawData) PLAT_LoopDeadlineUs(static_cast<uint32_t>((silenceNs - (now - m->lastDataNs)) / 1000u + 1));
  return 0;
}

}  // namespace

namespace {
// A line is waited on while its owner reads it: bytes left unread (a late
// answer after a master's cycle) do not keep the loop from waiting.
int watched(int fd) {
  PLAT_LoopWatch(fd);
  PLAT_LoopOwnerReads(fd, false);
  return fd;
}
}  // namespace

int PLAT_SerialOpen(const char* devicePath, int flags) {
  if (!PLAT_IsSimulated()) return watched(::open(devicePath, flags));
  std::string host = PLAT_Path(devicePath);
  {
    PLAT_NoSliceLock<std::mutex> lock(g_pairMutex);
    // A line the simulation made in an earlier run leads to a pseudo-terminal
    // that is gone now or, worse, has since been given to another program: the
    // line is made anew. (Other links are left as they are: a link to nothing
    // is a device that is absent, and a test may link a line of its own.)
    char target[128] = {};
    struct stat st;
    ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
    if (n > 0 && std::strncmp(target, "/dev/pts/", 9) == 0 &&
        (::stat(host.c_str(), &st) != 0 ||
         (readMarker(devicePath) == target && !ownsLink(devicePath, target))))
      ::unlink(host.c_str());
    if (::lstat(host.c_str(), &st) != 0 && createPair(devicePath)) {
      startRelay();
      wakeRelay();
    }
  }
  int fd = ::open(host.c_str(), flags);
  if (fd >= 0) {
    PLAT_NoSliceLock<std::mutex> lock(g_modelMutex);
    FrameEndModel* m = model(fd, false);
    if (m) m->fd = -1;
    m = model(fd, true);
    if (m) std::snprintf(m->device, sizeof m->device, "%s", devicePath);
  }
  return watched(fd);
}

int PLAT_SerialClose(int fd) {
  if (fd < 0) return -1;
  {
    PLAT_NoSliceLock<std::mutex> lock(g_modelMutex);
    FrameEndModel* m = model(fd, false);
    if (m) m->fd = -1;
  }
  PLAT_LoopUnwatch(fd);
  return ::close(fd);
}

int PLAT_SerialSetAttr(int fd, int when, const struct termios* t) {
  int r = ::tcsetattr(fd, when, t);
  if (!PLAT_IsSimulated()) return r;
  if (r != 0 && errno == EINVAL) {
    // The line settings a pseudo-terminal cannot hold are not a failure here.
    const tcflag_t lineOnly = CSIZE | PARENB | PARODD | CREAD;
    struct termios now;
    if (::tcgetattr(fd, &now) == 0 && now.c_iflag == t->c_iflag && now.c_lflag == t->c_lflag &&
        (now.c_cflag & ~lineOnly) == (t->c_cflag & ~lineOnly))
      r = 0;
  }
  if (r == 0) {
    PLAT_NoSliceLock<std::mutex> lock(g_modelMutex);
    FrameEndModel* m = model(fd, false);
    if (m) {
      ++m->state.applies;
      m->state.line = *t;
    }
  }
  return r;
}

int PLAT_SerialIoctl(int fd, unsigned long request, unsigned long argument) {
  if (!PLAT_IsSimulated()) return ::ioctl(fd, request, argument);
  PLAT_NoSliceLock<std::mutex> lock(g_modelMutex);
  FrameEndModel* m = fd >= 0 ? model(fd, true) : nullptr;
  if (!m) {
    errno = EBADF;
    return -1;
  }
  switch (request) {
    case SCI_IOC_RS485:
      ++m->state.rs485Requests;
      m->state.rs485Last = static_cast<long>(argument);
      errno = ENOTTY;
      return -1;
    case SCI_IOC_RTU_TIME:
      m->state.silenceUs = static_cast<uint32_t>(argument);
      m->sawData = false;
      return 0;
    case SCI_IOC_RTU_RESET:
      ++m->state.restarts;
      m->sawData = false;
      return 0;
    case SCI_IOC_RTU_END:
      return frameEndQuery(fd, m);
    default:
      errno = ENOTTY;
      return -1;
  }
}

ssize_t PLAT_SerialRead(int fd, void* buffer, size_t n) {
  PLAT_LoopTaken(fd);
  ssize_t got;
  do {
    got = ::read(fd, buffer, n);
  } while (got < 0 && errno == EINTR);
  if (got > 0 && PLAT_IsSimulated()) {
    PLAT_NoSliceLock<std::mutex> lock(g_modelMutex);
    FrameEndModel* m = model(fd, false);
    if (m && m->state.silenceUs != 0) {
      m->sawData = true;
      m->lastDataNs = monotonicNs();
    }
  }
  return got;
}

static FrameEndModel* modelOf(const char* devicePath) {
  if (!g_modelsInit || devicePath == nullptr) return nullptr;
  for (FrameEndModel& m : g_models) {
    if (m.fd != -1 && std::strcmp(m.device, devicePath) == 0) return &m;
  }
  return nullptr;
}

bool SerialSim_State(const char* devicePath, SerialSimState* out) {
  PLAT_NoSliceLock<std::mutex> lock(g_modelMutex);
  FrameEndModel* m = modelOf(devicePath);
  if (!m || !out) return false;
  *out = m->state;
  return true;
}

void SerialSim_KernelFrameEnd(const char* devicePath) {
  PLAT_NoSliceLock<std::mutex> lock(g_modelMutex);
  FrameEndModel* m = modelOf(devicePath);
  if (m) m->forced = true;
}

std::string SerialSim_PeerPath(const char* devicePath) {
  PLAT_NoSliceLock<std::mutex> lock(g_pairMutex);
  for (const Pair& p : g_pairs) {
    if (p.used && std::strcmp(p.device, devicePath) == 0) return p.peer;
  }
  return std::string();
}

void SerialSim_RemoveLinks() {
  // A helper process forked from the controller leaves the controller's
  // links alone. No lock: this runs at exit and in signal handlers.
  if (g_linkOwner == 0 || ::getpid() != g_linkOwner) return;
  for (const Pair& p : g_pairs)
    if (p.used) unlinkPair(p);
}

void SerialSim_RemoveStaleLinks() {
  const std::string sim = PLAT_SimPath("");
  DIR* d = ::opendir(sim.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name, path = PLAT_SimPath(e->d_name);
    char target[128];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0) {
      // The other end of a line of an earlier run.
      target[n] = '\0';
      if (std::strncmp(target, "/dev/pts/", 9) == 0) ::unlink(path.c_str());
      continue;
    }
    const size_t dot = name.size() > 5 ? name.size() - 5 : std::string::npos;
    if (dot == std::string::npos || name.compare(dot, 5, ".line") != 0) continue;
    // Its device end, while it still leads where that run linked it.
    std::string device = "/dev/" + name.substr(0, dot);
    std::string noted = readMarker(device.c_str());
    std::string host = PLAT_Path(device);
    if (!noted.empty() && linksTo(host.c_str(), noted.c_str())) ::unlink(host.c_str());
    ::unlink(path.c_str());
  }
  ::closedir(d);
}
