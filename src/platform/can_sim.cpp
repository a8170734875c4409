// The simulated CAN bus: member sockets in <root>/sim/<ifname>/.
#include "platform/can_sim.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/plat_log.h"

namespace {

constexpr size_t kPath = sizeof(sockaddr_un::sun_path);

struct Member {
  int fd = -1;  // -1: free entry
  int dirFd = -1;
  char dir[kPath] = {};
  char self[32] = {};  // own socket's name in the folder
  sockaddr_un others[CANSIM_MEMBERS];
  socklen_t otherLen[CANSIM_MEMBERS];
  int otherCount = 0;
  // Members that already have the frame being sent.
  char delivered[CANSIM_MEMBERS][kPath];
  int deliveredCount = 0;
  // Members given up on: their full queue misses frames (without holding up
  // the others) until they take one again.
  char deaf[CANSIM_MEMBERS][kPath];
  int deafCount = 0;
  bool giveUp = false;  // the members still refusing the frame become deaf
};

Member g_members[CANSIM_JOINED];
int g_serial = 0;
alignas(8) char g_dents[4096];

// Record of getdents64 (a folder listing without allocation).
struct Dirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// The entry of socket fd; fd -1 gives a free entry.
Member* entryOf(int fd) {
  for (Member& m : g_members)
    if (m.fd == fd) return &m;
  return nullptr;
}

Member* memberOf(int fd) { return fd < 0 ? nullptr : entryOf(fd); }

// Every socket in the folder but the member's own.
void listOthers(Member& m) {
  m.otherCount = 0;
  if (m.dirFd < 0) return;
  ::lseek(m.dirFd, 0, SEEK_SET);
  for (;;) {
    long n = ::syscall(SYS_getdents64, m.dirFd, g_dents, sizeof g_dents);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<Dirent64*>(g_dents + off);
      off += d->reclen;
      if (d->name[0] == '.') continue;
      if (d->type != DT_SOCK && d->type != DT_UNKNOWN) continue;
      if (!std::strcmp(d->name, m.self)) continue;
      if (m.otherCount >= CANSIM_MEMBERS) return;
      sockaddr_un& a = m.others[m.otherCount];
      a.sun_family = AF_UNIX;
      int len = std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", m.dir, d->name);
      if (len <= 0 || static_cast<size_t>(len) >= sizeof a.sun_path) continue;
      m.otherLen[m.otherCount] = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
      ++m.otherCount;
    }
  }
}

bool delivered(const Member& m, const char* path) {
  for (int i = 0; i < m.deliveredCount; ++i)
    if (!std::strcmp(m.delivered[i], path)) return true;
  return false;
}

int deafAt(const Member& m, const char* path) {
  for (int i = 0; i < m.deafCount; ++i)
    if (!std::strcmp(m.deaf[i], path)) return i;
  return -1;
}

// A member of this process (the IEC application's ports beside the driver's):
// a local socket on the same interface, which the kernel's loopback hands a
// frame when it has room and otherwise skips, without holding up the bus.
bool local(const Member& m, const char* path) {
  const char* name = std::strrchr(path, '/');
  name = name ? name + 1 : path;
  const char* dash = std::strchr(m.self, '-');
  size_t n = dash ? static_cast<size_t>(dash - m.self) + 1 : 0;
  return n && !std::strncmp(name, m.self, n);
}

void hearing(Member& m, const char* path) {
  int i = deafAt(m, path);
  if (i < 0) return;
  if (i != --m.deafCount) std::memcpy(m.deaf[i], m.deaf[m.deafCount], sizeof m.deaf[0]);
}

}  // namespace

bool CanSim_BusPresent(const char* ifName) {
  struct stat st{};
  return ifName && ::stat(PLAT_SimPath(ifName).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void CanSim_PrepareSysfs(const char* sysDev) {
  char path[96];
  std::snprintf(path, sizeof path, "/sys/devices/platform/%s", sysDev);
  PLAT_Mkdir("/sys", 0755);
  PLAT_Mkdir("/sys/devices", 0755);
  PLAT_Mkdir("/sys/devices/platform", 0755);
  PLAT_Mkdir(path, 0755);
  for (const char* f : {"bitrate", "abort"}) {
    char p[128];
    std::snprintf(p, sizeof p, "%s/%s", path, f);
    int fd = PLAT_Open(p, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);  // kept when present
    PLAT_Close(fd);
  }
}

namespace {

// Binds a new socket "p<pid>-<n>" in folder dir for entry m, which keeps
// its lists; the socket, or -1.
int bindMember(Member& m, const char* dir) {
  char self[sizeof m.self];
  std::snprintf(self, sizeof self, "p%d-%d", static_cast<int>(::getpid()), ++g_serial);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (std::strlen(dir) + 1 + std::strlen(self) >= sizeof a.sun_path) {
    PLAT_LogLimited("can", "simulated bus path too long");
    return -1;
  }
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", dir, self);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd == 0) {  // descriptor 0 reads as "no socket" to the drivers
    int again = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    ::close(fd);
    fd = again;
  }
  if (fd < 0) return -1;
  ::unlink(a.sun_path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  m.fd = fd;
  std::snprintf(m.dir, sizeof m.dir, "%s", dir);
  std::snprintf(m.self, sizeof m.self, "%s", self);
  m.dirFd = ::open(m.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  m.otherCount = 0;
  return fd;
}

// Removes the member's socket from its folder and closes it; the entry's
// lists stay.
void unbindMember(Member& m) {
  char path[kPath + sizeof m.self + 1];
  std::snprintf(path, sizeof path, "%s/%s", m.dir, m.self);
  ::unlink(path);
  if (m.dirFd >= 0) ::close(m.dirFd);
  ::close(m.fd);
  m.fd = m.dirFd = -1;
}

}  // namespace

int CanSim_Join(const char* ifName) {
  Member* m = entryOf(-1);
  // An interface name, never a path: a bus folder stays under <root>/sim.
  if (!m || !ifName || !*ifName || std::strchr(ifName, '/') || !std::strcmp(ifName, ".") ||
      !std::strcmp(ifName, ".."))
    return -1;
  std::string dir = PLAT_SimPath(ifName);
  ::mkdir(dir.c_str(), 0777);
  *m = Member{};
  return bindMember(*m, dir.c_str());
}

int CanSim_Rejoin(int fd) {
  Member* m = memberOf(fd);
  if (!m) return -1;
  char dir[kPath];
  std::snprintf(dir, sizeof dir, "%s", m->dir);
  unbindMember(*m);
  const int again = bindMember(*m, dir);
  if (again < 0) *m = Member{};
  return again;
}

bool CanSim_Leave(int fd) {
  Member* m = memberOf(fd);
  if (!m) return false;
  unbindMember(*m);
  *m = Member{};
  return true;
}

int CanSim_Send(int fd, const uint8_t* wire, bool keepWhenFull) {
  Member* m = memberOf(fd);
  if (!m) return -1;
  listOthers(*m);
  bool all = true;
  for (int i = 0; i < m->otherCount; ++i) {
    const char* path = m->others[i].sun_path;
    if (delivered(*m, path)) continue;
    ssize_t r = ::sendto(fd, wire, CANSIM_WIRE, MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&m->others[i]), m->otherLen[i]);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!keepWhenFull || deafAt(*m, path) >= 0 || local(*m, path)) continue;
      if (m->giveUp && m->deafCount < CANSIM_MEMBERS) {
        std::snprintf(m->deaf[m->deafCount++], sizeof m->deaf[0], "%s", path);
        continue;
      }
      all = false;
      continue;
    }
    hearing(*m, path);
    if (r < 0 && (errno == ECONNREFUSED || errno == ENOTSOCK || errno == ENOENT)) {
      ::unlink(path);  // nobody listens there any more
      continue;
    }
    if (keepWhenFull && m->deliveredCount < CANSIM_MEMBERS)
      std::snprintf(m->delivered[m->deliveredCount++], sizeof m->delivered[0], "%s", path);
  }
  if (all) {
    m->deliveredCount = 0;
    m->giveUp = false;
  }
  return all ? 1 : 0;
}

void CanSim_GiveUp(int fd) {
  if (Member* m = memberOf(fd)) m->giveUp = true;
}

void CanSim_ForgetPending(int fd) {
  if (Member* m = memberOf(fd)) {
    m->deliveredCount = 0;
    m->giveUp = false;
  }
}
