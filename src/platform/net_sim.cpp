/*
 * Gives callers one set of network calls over three modes, chosen in PLAT_NetInit: device, network
 * namespace and loopback. In loopback mode interfaces are small text files, cached in g_if, which
 * setters write back through store; in the other modes the calls become ioctls and socket options,
 * made only while g_allowed is true. The entry points run ensure first, directly or through
 * loopback, so that a changed root selects the mode again. PLAT_NetRefresh must run regularly: it
 * alone lets changed files be read again and binds sockets to interfaces that were remade.
 * Addresses are in host byte order throughout.
 */
#include "platform/net_sim.h"

#include "platform/plat_log.h"
#include "platform/plat_start.h"
#include "platform/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
// After net/if.h, which keeps the kernel's own copy of its records out.
#include <linux/wireless.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <ctime>
#include <atomic>
#include <string>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr int kSimIfs = 4;
constexpr int64_t kRefreshMs = 20;  // files re-read at most this often unless forced
constexpr size_t kPathMax = 512;

// The cached state of one simulated interface. The file at path is the source; mtime and size tell
// whether the cache still matches it, and loaded says that a file was seen at all.
struct SimIf {
  char name[IFNAMSIZ];
  char path[kPathMax + 16];
  bool exists;
  uint32_t address, mask, gateway;
  int up, running, speed, duplex;
  int quality, level;  // wireless statistics; level in dBm, 0 none
  uint8_t mac[6];
  struct timespec mtime;
  off_t size;
  bool loaded;
  bool fresh;  // checked since the last refresh
};

char g_rootSeen[kPathMax];
unsigned g_rootGenerationSeen;
bool g_inited;
int g_mode;
// Guards the calls that change or query the host's interfaces. It is false in loopback mode, which
// is answered from files instead.
bool g_allowed;
uint32_t g_portBase;
char g_netDir[kPathMax];
char g_arpPath[kPathMax + 8];
SimIf g_if[kSimIfs];

// The position is the interface's slot in g_if, g_boundTo and g_boundIndex, and defaults derives
// the presence and the MAC address from it, so the order must not change.
const char* const kSimNames[kSimIfs] = {"eth0", "eth1", "mlan0", "uap0"};

// True makes PLAT_NetInit refuse real controls in namespace mode. readlink does not terminate its
// result: the zeroed buffers and the size less one do.
bool sameNamespaceAsInit() {
  char self[128] = {}, init[128] = {};
  ssize_t a = ::readlink("/proc/self/ns/net", self, sizeof self - 1);
  ssize_t b = ::readlink("/proc/1/ns/net", init, sizeof init - 1);
  if (a > 0 && b > 0) return std::strcmp(self, init) == 0;
  // PID 1's namespace link may be closed to us; its /proc net folder is not,
  // and each namespace has its own entries there.
  struct stat mine, its;
  if (::stat("/proc/self/net/dev", &mine) == 0 && ::stat("/proc/1/net/dev", &its) == 0)
    return mine.st_ino == its.st_ino && mine.st_dev == its.st_dev;
  return true;  // cannot tell: treat it as the machine's own
}

void defaults(SimIf& s, int i) {
  // The first two interfaces exist without a file; the other two appear only once one is there.
  s.exists = i < 2;
  s.address = s.mask = s.gateway = 0;
  s.up = 1;
  s.running = 1;
  s.speed = 100;
  s.duplex = 1;
  s.quality = s.level = 0;
  static const uint8_t kMac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x50};
  std::memcpy(s.mac, kMac, 6);
  // Gives each slot its own MAC address: the last byte runs from 0x50 for slot 0 to 0x53 for slot
  // 3.
  s.mac[5] = static_cast<uint8_t>(kMac[5] + i);
}

void ensure() {
  // Looked at on every interface query: the path is compared only after
  // PLAT_Init ran again.
  const unsigned generation = PLAT_RootGeneration();
  if (g_inited && generation == g_rootGenerationSeen) return;
  g_rootGenerationSeen = generation;
  // The same root initialised again keeps the cached records and the mode; only another path
  // starts over.
  if (g_inited && std::strcmp(PLAT_Root(), g_rootSeen) == 0) return;
  PLAT_NetInit();
}

uint32_t parseIp(const char* t) {
  struct in_addr a;
  if (::inet_pton(AF_INET, t, &a) != 1) return 0;
  return ntohl(a.s_addr);
}

// Reads the interface's file when it changed since the last read.
void refresh(SimIf& s, int i) {
  // Until PLAT_NetRefresh clears the flag, a query costs no system call.
  if (s.fresh) return;
  s.fresh = true;
  struct stat st;
  if (::stat(s.path, &st) != 0) {
    // The file was deleted since the last read: the record falls back to its defaults once, also
    // losing values set through the PLAT_NetIfSet calls.
    if (s.loaded) {
      defaults(s, i);
      s.loaded = false;
    }
    return;
  }
  // Same time to the nanosecond and same size: the cached record is kept.
  if (s.loaded && st.st_mtim.tv_sec == s.mtime.tv_sec && st.st_mtim.tv_nsec == s.mtime.tv_nsec &&
      st.st_size == s.size)
    return;
  s.mtime = st.st_mtim;
  s.size = st.st_size;
  s.loaded = true;
  // Reset before reading, so that a key taken out of the file returns to its default. A file makes
  // the interface exist, unless a "present 0" line says otherwise, hence the order of these steps.
  defaults(s, i);
  s.exists = true;
  int fd = ::open(s.path, O_RDONLY);
  if (fd < 0) return;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return;
  buf[n] = 0;
  char* save = nullptr;
  // strtok_r cuts buf in place. Unknown keys, and lines without two words, are passed over.
  for (char* line = strtok_r(buf, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
    char key[32], val[64];
    if (std::sscanf(line, "%31s %63s", key, val) != 2) continue;
    if (!std::strcmp(key, "address")) s.address = parseIp(val);
    else if (!std::strcmp(key, "mask")) s.mask = parseIp(val);
    else if (!std::strcmp(key, "gateway")) s.gateway = parseIp(val);
    else if (!std::strcmp(key, "up")) s.up = std::atoi(val);
    else if (!std::strcmp(key, "running")) s.running = std::atoi(val);
    else if (!std::strcmp(key, "speed")) s.speed = std::atoi(val);
    else if (!std::strcmp(key, "duplex")) s.duplex = std::atoi(val);
    else if (!std::strcmp(key, "present")) s.exists = std::atoi(val) != 0;
    else if (!std::strcmp(key, "quality")) s.quality = std::atoi(val);
    else if (!std::strcmp(key, "level")) s.level = std::atoi(val);
    else if (!std::strcmp(key, "mac")) {
      unsigned m[6];
      // The MAC address changes only when all six parts parse; otherwise the default stays.
      if (std::sscanf(val, "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6)
        for (int k = 0; k < 6; ++k) s.mac[k] = static_cast<uint8_t>(m[k]);
    }
  }
}

void ipText(uint32_t a, char* out) {
  std::snprintf(out, 16, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// Writes the record back (the cable state included, as the test left it).
void store(SimIf& s) {
  char a[16], m[16], g[16];
  ipText(s.address, a);
  ipText(s.mask, m);
  ipText(s.gateway, g);
  char text[512];
  int n = std::snprintf(text, sizeof text,
                        "address %s\nmask %s\ngateway %s\nup %d\nrunning %d\nspeed %d\nduplex %d\n"
                        "mac %02x:%02x:%02x:%02x:%02x:%02x\n",
                        a, m, g, s.up, s.running, s.speed, s.duplex, s.mac[0], s.mac[1], s.mac[2],
                        s.mac[3], s.mac[4], s.mac[5]);
  // Written only for an interface that has wireless values, since PLAT_NetIfWireless takes the
  // presence of both keys as the sign of a wireless interface.
  if (s.quality || s.level)
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "quality %d\nlevel %d\n", s.quality, s.level);
  ::mkdir(g_netDir, 0755);
  char tmp[sizeof s.path + 8];
  // Written beside the file and then renamed over it, so that a reader, such as PLAT_NetIfWireless
  // on its own thread, sees either the old or the new text and never half of one.
  std::snprintf(tmp, sizeof tmp, "%s.new", s.path);
  int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  PLAT_WriteAll(fd, text, static_cast<size_t>(n));
  ::close(fd);
  ::rename(tmp, s.path);
  struct stat st;
  // Takes over the time and size of our own write, or the next refresh would read the file back
  // for nothing.
  if (::stat(s.path, &st) == 0) {
    s.mtime = st.st_mtim;
    s.size = st.st_size;
    s.loaded = true;
  }
}

// The record after any pending re-read, or null for an unknown name or an absent interface. The
// pointer is into g_if, so a later refresh changes what it shows.
SimIf* simIf(const char* name) {
  ensure();
  for (int i = 0; i < kSimIfs; ++i) {
    if (std::strcmp(g_if[i].name, name) != 0) continue;
    refresh(g_if[i], i);
    return g_if[i].exists ? &g_if[i] : nullptr;
  }
  return nullptr;
}

bool loopback() {
  ensure();
  return g_mode == PLAT_NET_LOOPBACK;
}

// ---- Real controls ------------------------------------------------------------

int ctlSocket() {
  // One datagram socket serves as the handle for the ioctls and stays open. If it cannot be made,
  // the next call tries again.
  static int fd = -1;
  if (fd < 0) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd;
}

// Must precede each ifreq ioctl: it checks the permission, clears the request and fills in the
// name. The cleared buffer keeps a name cut to IFNAMSIZ - 1 characters terminated.
bool prepare(struct ifreq& r, const char* name) {
  if (!g_allowed) return false;
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
  return ctlSocket() >= 0;
}

void setSin(struct sockaddr* sa, uint32_t address) {
  struct sockaddr_in* sin = reinterpret_cast<struct sockaddr_in*>(sa);
  std::memset(sin, 0, sizeof *sin);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = htonl(address);
}

uint32_t getSin(const struct sockaddr* sa) {
  return ntohl(reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr.s_addr);
}

}  // namespace

void PLAT_NetInit() {
  const char* root = PLAT_Root();
  std::snprintf(g_rootSeen, sizeof g_rootSeen, "%s", root);
  g_inited = true;
  // PANEL_NETNS has effect only on a simulated root, and only with the exact value "1"; any other
  // value gives loopback mode.
  const char* ns = std::getenv("PANEL_NETNS");
  if (!PLAT_IsSimulated()) g_mode = PLAT_NET_DEVICE;
  else if (ns && std::strcmp(ns, "1") == 0) g_mode = PLAT_NET_NAMESPACE;
  else g_mode = PLAT_NET_LOOPBACK;
  // On the device the platform's permission decides. In namespace mode the process must really be
  // in another namespace than PID 1; otherwise the mode stays but every control is refused, so the
  // machine's own interfaces are not changed.
  g_allowed = (g_mode == PLAT_NET_DEVICE && PLAT_HostActsAllowed()) || (g_mode == PLAT_NET_NAMESPACE && !sameNamespaceAsInit());
  const char* base = std::getenv("PANEL_PORT_BASE");
  // Text that is no number gives 0, which means that ports are not moved.
  g_portBase = base ? static_cast<uint32_t>(std::strtoul(base, nullptr, 10)) : 0;
  std::snprintf(g_netDir, sizeof g_netDir, "%s", PLAT_SimPath("net").c_str());
  std::snprintf(g_arpPath, sizeof g_arpPath, "%s/arp", g_netDir);
  for (int i = 0; i < kSimIfs; ++i) {
    SimIf& s = g_if[i];
    // Clears loaded and fresh too, so the first query of each interface reads the new root's file.
    std::memset(&s, 0, sizeof s);
    std::snprintf(s.name, sizeof s.name, "%s", kSimNames[i]);
    std::snprintf(s.path, sizeof s.path, "%s/%s", g_netDir, kSimNames[i]);
    defaults(s, i);
  }
}

namespace {

// Sockets bound to an interface by name, by descriptor (1 + the interface's
// slot in kSimNames, 0 none). The kernel keeps the index of the interface a
// socket is bound to: when an interface is removed and made again, its
// sockets are bound to the new one, or they would never see its traffic.
constexpr int kBoundMax = 4096;
uint8_t g_boundTo[kBoundMax];
// 0 means that no socket was bound to the interface yet; otherwise the index those sockets were
// last bound under.
unsigned g_boundIndex[kSimIfs];

void rebindMoved() {
  for (int i = 0; i < kSimIfs; ++i) {
    if (!g_boundIndex[i]) continue;  // no socket bound to it
    const unsigned index = ::if_nametoindex(kSimNames[i]);
    // Index 0 means the interface is gone for now. The old index is kept, so that the change is
    // noticed once the interface is back.
    if (index == 0 || index == g_boundIndex[i]) continue;
    g_boundIndex[i] = index;
    const socklen_t n = static_cast<socklen_t>(std::strlen(kSimNames[i]) + 1);
    for (int fd = 0; fd < kBoundMax; ++fd) {
      // Entries are not cleared when a socket is closed, so the descriptor may be something else
      // by now; the kernel is asked below before anything is bound.
      if (g_boundTo[fd] != i + 1) continue;
      char name[IFNAMSIZ];
      socklen_t len = sizeof name;
      // Only a socket still bound to an interface that is gone (a
      // descriptor used again since is left as it is).
      if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) == 0 || errno != ENODEV) continue;
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, kSimNames[i], n);
    }
  }
}

}  // namespace

void PLAT_NetRefresh(bool force) {
  ensure();
  // Real time, not the controller's clock: a test that stops the clock still
  // sees its changes when it forces the refresh.
  static int64_t last;
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t now = int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
  // Without force, calls within 20 ms of the last refresh do nothing.
  if (!force && now - last < kRefreshMs) return;
  last = now;
  // An interface file is looked at again only when the main loop's change
  // watch says it may have changed (always while no main-loop wait runs).
  static int watch[kSimIfs] = {-1, -1, -1, -1};
  for (int i = 0; i < kSimIfs; ++i) {
    // The watch is made on the first refresh and kept from then on.
    if (watch[i] < 0) watch[i] = PLAT_ChangeWatch((std::string("/sim/net/") + kSimNames[i]).c_str(), 1000);
    // Only marks the record as stale; the file itself is read by the next simIf for that name.
    if (force || PLAT_ChangeSeen(watch[i])) g_if[i].fresh = false;
  }
  // An interface made again is rare: its index is looked up once a second,
  // not at every refresh.
  static int64_t lastRebind;
  if (!loopback() && g_allowed && (force || now - lastRebind >= 1000)) {
    lastRebind = now;
    rebindMoved();
  }
}

int PLAT_NetMode() {
  ensure();
  return g_mode;
}

bool PLAT_NetControlsAllowed() {
  ensure();
  return g_mode == PLAT_NET_LOOPBACK || g_allowed;
}

uint16_t PLAT_NetPort(uint16_t port) {
  ensure();
  // Only ports below 1024 move: with a base of 8000, 502 becomes 8502 and 1502 stays. Port 0 stays
  // 0, so the kernel still picks a free one.
  if (port != 0 && port < 1024 && g_portBase != 0) return static_cast<uint16_t>(g_portBase + port);
  return port;
}

uint16_t PLAT_NetDevicePort(uint16_t hostPort) {
  ensure();
  // The inverse of PLAT_NetPort: with a base of 8000, 8001 to 9023 map back to 1 to 1023. 8000
  // itself is left alone, because port 0 is never moved.
  if (g_portBase != 0 && hostPort >= g_portBase && hostPort < g_portBase + 1024u && hostPort != g_portBase)
    return static_cast<uint16_t>(hostPort - g_portBase);
  return hostPort;
}

int PLAT_NetBindDevice(int fd, const char* ifname) {
  // In loopback mode there is no interface to bind to; PLAT_NetBind tells the interfaces apart by
  // address instead.
  if (loopback()) return 0;
  if (!g_allowed) return -1;
  int r = ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname, static_cast<socklen_t>(std::strlen(ifname) + 1));
  if (r == 0 && fd >= 0 && fd < kBoundMax) {
    // A descriptor number is used again after a close, so the entry of an earlier socket is
    // dropped before the new one is set.
    g_boundTo[fd] = 0;
    for (int i = 0; i < kSimIfs; ++i)
      if (!std::strcmp(ifname, kSimNames[i])) {
        g_boundTo[fd] = static_cast<uint8_t>(i + 1);
        // Looked up only for the first socket of an interface; from then on rebindMoved keeps the
        // index, and overwriting it here would hide a change from the older sockets.
        if (!g_boundIndex[i]) g_boundIndex[i] = ::if_nametoindex(ifname);
      }
  }
  return r;
}

int PLAT_NetBind(int fd, int ifIndex, uint16_t port) {
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(PLAT_NetPort(port));
  a.sin_addr.s_addr = loopback() ? htonl(0x7F000001u + static_cast<uint32_t>(ifIndex & 3)) : htonl(INADDR_ANY);
  int r = ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  if (port != 0) {
    // Saved before getsockopt and the logging can change errno; it is put back below, where the
    // caller reads why bind failed.
    int error = r == 0 ? 0 : errno;
    int type = 0;
    socklen_t len = sizeof type;
    // A TCP port is named open once it listens (a client may bind one too).
    bool stream = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM;
    if (error != 0 || !stream) PLAT_NetLogBind(fd, ntohl(a.sin_addr.s_addr), port, error);
    errno = error;
  }
  return r;
}

void PLAT_NetLogBind(int fd, uint32_t address, uint16_t port, int error) {
  if (port == 0) return;
  int type = 0;
  socklen_t len = sizeof type;
  const char* kind = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM ? "UDP" : "TCP";
  const uint16_t host = PLAT_NetPort(port);
  char where[64];
  if (host != port)
    std::snprintf(where, sizeof where, "%s port %u (host port %u)", kind, port, host);
  else
    std::snprintf(where, sizeof where, "%s port %u", kind, port);
  char addr[20];
  std::snprintf(addr, sizeof addr, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                address & 255);
  // Each port is named open once, and again after it failed.
  static struct {
    uint32_t address;
    uint16_t port;
    bool udp;
  } s_open[64];
  static int s_count;
  // Also called from the time slice, which may interrupt this very code: a
  // thread never waits for the table while it holds it.
  static std::atomic_flag s_lock = ATOMIC_FLAG_INIT;
  static thread_local bool s_inside = false;
  // A call nested in this one on the same thread returns without logging. Waiting would never end,
  // as the interrupted code below it holds the lock.
  if (s_inside) return;
  s_inside = true;
  while (s_lock.test_and_set(std::memory_order_acquire)) sched_yield();
  {
    int found = -1;
    for (int i = 0; i < s_count; ++i)
      if (s_open[i].address == address && s_open[i].port == port && s_open[i].udp == (type == SOCK_DGRAM)) found = i;
    bool said = false;
    if (error == 0) {
      said = found >= 0;
      // With all 64 entries in use the port is not remembered, and its message then appears at
      // each bind.
      if (!said && s_count < 64) s_open[s_count++] = {address, port, type == SOCK_DGRAM};
    } else if (found >= 0) {
      // The last entry fills the gap, as the order does not matter. With the entry gone, the next
      // success is reported again.
      s_open[found] = s_open[--s_count];
    }
    // Released before the log call, so that other threads do not spin while a line is written.
    // s_inside stays set until the end and must be cleared on each way out.
    s_lock.clear(std::memory_order_release);
    if (said) {
      s_inside = false;
      return;
    }
  }
  if (error == 0) {
    PLAT_Log("net", "%s open on %s", where, address ? addr : "every address");
    s_inside = false;
    return;
  }
  // The hint about the port base is added only when the port really used on the host is below 1024
  // and permission was what failed.
  const bool privileged = host < 1024 && (error == EACCES || error == EPERM);
  PLAT_LogLimited("net", "%s cannot be opened on %s: %s%s", where, address ? addr : "every address",
                  strerrordesc_np(error),
                  privileged ? "; ports below 1024 need root: set PANEL_PORT_BASE (make run uses 8000) to move them"
                             : "");
  s_inside = false;
}

uint32_t PLAT_NetBindAddress(int ifIndex) {
  // Outside loopback mode the result is 0, the wildcard address, whatever the index. Loopback
  // addresses follow the same rule as in PLAT_NetBind.
  return loopback() ? 0x7F000001u + static_cast<uint32_t>(ifIndex & 3) : 0;
}

uint32_t PLAT_NetSourceAddress(int ifIndex, uint32_t address) {
  return loopback() ? 0x7F000001u + static_cast<uint32_t>(ifIndex & 3) : address;
}

int PLAT_NetIfFlags(const char* ifname, int* flags) {
  if (loopback()) {
    // In loopback mode running is reported only while the interface is also up, whatever the file
    // says.
    SimIf* s = simIf(ifname);
    if (!s) return -1;
    *flags = (s->up ? PLAT_IF_UP : 0) | (s->up && s->running ? PLAT_IF_RUNNING : 0);
    return 0;
  }
  struct ifreq r;
  if (!prepare(r, ifname) || ::ioctl(ctlSocket(), SIOCGIFFLAGS, &r) != 0) return -1;
  *flags = (r.ifr_flags & IFF_UP ? PLAT_IF_UP : 0) | (r.ifr_flags & IFF_RUNNING ? PLAT_IF_RUNNING : 0);
  return 0;
}

int PLAT_NetIfSetFlags(const char* ifname, int flags) {
  if (loopback()) {
    SimIf* s = simIf(ifname);
    if (!s) return -1;
    // Only the up flag is taken over; running stands for the cable and is left as the file has it.
    s->up = (flags & PLAT_IF_UP) != 0;
    store(*s);
    return 0;
  }
  struct ifreq r;
  // The current flags are read first and only IFF_UP is changed, since SIOCSIFFLAGS writes the
  // whole set.
  if (!prepare(r, ifname) || ::ioctl(ctlSocket(), SIOCGIFFLAGS, &r) != 0) return -1;
  if (flags & PLAT_IF_UP) r.ifr_flags |= IFF_UP;
  else r.ifr_flags &= ~IFF_UP;
  return ::ioctl(ctlSocket(), SIOCSIFFLAGS, &r) == 0 ? 0 : -1;
}

int PLAT_NetIfGetAddr(const char* ifname, uint32_t* address, uint32_t* mask) {
  if (loopback()) {
    SimIf* s = simIf(ifname);
    if (!s) return -1;
    *address = s->address;
    *mask = s->mask;
    return 0;
  }
  struct ifreq r;
  if (!prepare(r, ifname) || ::ioctl(ctlSocket(), SIOCGIFADDR, &r) != 0) return -1;
  *address = getSin(&r.ifr_addr);
  // The request can be used again without a new prepare: the answer overwrites the address part
  // only, and the name stays.
  if (::ioctl(ctlSocket(), SIOCGIFNETMASK, &r) != 0) return -1;
  *mask = getSin(&r.ifr_netmask);
  return 0;
}

int PLAT_NetIfSetAddr(const char* ifname, uint32_t address) {
  if (loopback()) {
    SimIf* s = simIf(ifname);
    if (!s) return -1;
    s->address = address;
    store(*s);
    return 0;
  }
  struct ifreq r;
  if (!prepare(r, ifname)) return -1;
  setSin(&r.ifr_addr, address);
  return ::ioctl(ctlSocket(), SIOCSIFADDR, &r) == 0 ? 0 : -1;
}

int PLAT_NetIfSetMask(const char* ifname, uint32_t mask) {
  if (loopback()) {
    SimIf* s = simIf(ifname);
    if (!s) return -1;
    s->mask = mask;
    store(*s);
    return 0;
  }
  struct ifreq r;
  if (!prepare(r, ifname)) return -1;
  setSin(&r.ifr_netmask, mask);
  return ::ioctl(ctlSocket(), SIOCSIFNETMASK, &r) == 0 ? 0 : -1;
}

// Removes the address by setting it to 0; in loopback mode the mask and the gateway stay in the
// record.
int PLAT_NetIfDelAddr(const char* ifname) {
  if (loopback()) {
    SimIf* s = simIf(ifname);
    if (!s) return -1;
    s->address = 0;
    store(*s);
    return 0;
  }
  struct ifreq r;
  if (!prepare(r, ifname)) return -1;
  setSin(&r.ifr_addr, 0);
  return ::ioctl(ctlSocket(), SIOCSIFADDR, &r) == 0 ? 0 : -1;
}

int PLAT_NetRouteDefault(const char* ifname, uint32_t gateway, int add) {
  if (loopback()) {
    SimIf* s = simIf(ifname);
    if (!s) return -1;
    if (!add && s->gateway != gateway) return -1;  // no such route
    s->gateway = add ? gateway : 0;
    store(*s);
    return 0;
  }
  if (!g_allowed || ctlSocket() < 0) return -1;
  struct rtentry rt;
  std::memset(&rt, 0, sizeof rt);
  // Destination and mask both 0 make this the default route.
  setSin(&rt.rt_dst, 0);
  setSin(&rt.rt_genmask, 0);
  setSin(&rt.rt_gateway, gateway);
  rt.rt_flags = RTF_UP | RTF_GATEWAY;
  // rt_dev is a plain pointer to writable text, so the copy must live until the ioctl has
  // returned.
  char dev[IFNAMSIZ];
  std::snprintf(dev, sizeof dev, "%s", ifname);
  rt.rt_dev = dev;
  return ::ioctl(ctlSocket(), add ? SIOCADDRT : SIOCDELRT, &rt) == 0 ? 0 : -1;
}

int PLAT_NetIfLink(const char* ifname, int* speed, int* duplex) {
  if (loopback()) {
    SimIf* s = simIf(ifname);
    if (!s) return -1;
    *speed = s->speed;
    *duplex = s->duplex;
    return 0;
  }
  struct ifreq r;
  if (!prepare(r, ifname)) return -1;
  struct ethtool_cmd cmd;
  std::memset(&cmd, 0, sizeof cmd);
  // The command goes in the structure that ifr_data points to; the driver writes its answer into
  // the same place, so cmd must outlive the ioctl.
  cmd.cmd = ETHTOOL_GSET;
  r.ifr_data = reinterpret_cast<char*>(&cmd);
  if (::ioctl(ctlSocket(), SIOCETHTOOL, &r) != 0) return -1;
  *speed = static_cast<int>(ethtool_cmd_speed(&cmd));
  *duplex = cmd.duplex == DUPLEX_FULL;
  return 0;
}

// On failure mac is left unwritten, so the caller must check the result before using it.
int PLAT_NetIfGetMac(const char* ifname, uint8_t mac[6]) {
  if (loopback()) {
    SimIf* s = simIf(ifname);
    if (!s) return -1;
    std::memcpy(mac, s->mac, 6);
    return 0;
  }
  struct ifreq r;
  if (!prepare(r, ifname) || ::ioctl(ctlSocket(), SIOCGIFHWADDR, &r) != 0) return -1;
  std::memcpy(mac, r.ifr_hwaddr.sa_data, 6);
  return 0;
}

int PLAT_NetIfSetMac(const char* ifname, const uint8_t mac[6]) {
  if (loopback()) {
    SimIf* s = simIf(ifname);
    if (!s) {
      // Unlike the other setters this one sets errno on its early failures too: ENODEV for an
      // unknown interface, EPERM when the request could not be prepared.
      errno = ENODEV;
      return -1;
    }
    std::memcpy(s->mac, mac, 6);
    store(*s);
    return 0;
  }
  struct ifreq r;
  if (!prepare(r, ifname)) {
    errno = EPERM;
    return -1;
  }
  r.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(r.ifr_hwaddr.sa_data, mac, 6);
  return ::ioctl(ctlSocket(), SIOCSIFHWADDR, &r) == 0 ? 0 : -1;
}

int PLAT_NetArpSet(const char* ifname, uint32_t address, const uint8_t mac[6]) {
  if (loopback()) {
    if (!simIf(ifname)) return -1;
    ::mkdir(g_netDir, 0755);
    char a[16], line[96], key[64];
    ipText(address, a);
    int n = std::snprintf(line, sizeof line, "%s %s %02x:%02x:%02x:%02x:%02x:%02x\n", ifname, a, mac[0],
                          mac[1], mac[2], mac[3], mac[4], mac[5]);
    int keyLength = std::snprintf(key, sizeof key, "%s %s ", ifname, a);
    // One entry per interface and address, as in the kernel's table: setting
    // it again replaces it (a head asking again and again adds nothing).
    std::string table;
    // Copies all entries but the one being replaced; on the first call there is no file yet and
    // the table starts empty.
    if (FILE* f = std::fopen(g_arpPath, "r")) {
      char old[128];
      while (std::fgets(old, sizeof old, f))
        if (std::strncmp(old, key, static_cast<size_t>(keyLength)) != 0) table += old;
      std::fclose(f);
    }
    table.append(line, static_cast<size_t>(n));
    char tmp[sizeof g_arpPath + 8];
    // The same replacement by rename as in store: readers see a complete table.
    std::snprintf(tmp, sizeof tmp, "%s.new", g_arpPath);
    int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    PLAT_WriteAll(fd, table.data(), table.size());
    ::close(fd);
    return ::rename(tmp, g_arpPath) == 0 ? 0 : -1;
  }
  if (!g_allowed || ctlSocket() < 0) return -1;
  struct arpreq req;
  std::memset(&req, 0, sizeof req);
  setSin(&req.arp_pa, address);
  req.arp_ha.sa_family = ARPHRD_ETHER;
  std::memcpy(req.arp_ha.sa_data, mac, 6);
  // Permanent and complete: the kernel keeps the entry and does not ask the network for the
  // address.
  req.arp_flags = ATF_PERM | ATF_COM;
  std::snprintf(req.arp_dev, sizeof req.arp_dev, "%s", ifname);
  return ::ioctl(ctlSocket(), SIOCSARP, &req) == 0 ? 0 : -1;
}

int PLAT_NetIfWireless(const char* ifname, uint8_t* quality, uint8_t* level) {
  if (loopback()) {
    // Read here and now: the caller is the watchdog thread.
    char path[kPathMax + 16];
    std::snprintf(path, sizeof path, "%s/%s", g_netDir, ifname);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    bool haveQuality = false, haveLevel = false;
    int q = 0, l = 0;
    char* save = nullptr;
    for (char* line = strtok_r(buf, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
      char key[32];
      int v;
      if (std::sscanf(line, "%31s %d", key, &v) != 2) continue;
      if (!std::strcmp(key, "quality")) {
        q = v;
        haveQuality = true;
      } else if (!std::strcmp(key, "level")) {
        l = v;
        haveLevel = true;
      }
    }
    // Both keys are needed; an interface file with only one of them, or neither, counts as having
    // no wireless statistics. A negative level is stored as its value plus 256, so -60 dBm becomes
    // 196.
    if (!haveQuality || !haveLevel) return -1;
    *quality = static_cast<uint8_t>(q);
    *level = static_cast<uint8_t>(l < 0 ? l + 256 : l);
    return 0;
  }
  if (!g_allowed) return -1;
  // A socket of its own, closed again below, instead of the shared one of ctlSocket.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct iw_statistics stats;
  struct iwreq r;
  std::memset(&r, 0, sizeof r);
  std::strncpy(r.ifr_name, ifname, IFNAMSIZ - 1);
  r.u.data.pointer = &stats;
  r.u.data.length = sizeof stats;
  // 1 asks the driver to clear its "updated" marks after this read.
  r.u.data.flags = 1;
  int rc = ::ioctl(fd, SIOCGIWSTATS, &r);
  ::close(fd);
  if (rc != 0) return -1;
  *quality = stats.qual.qual;
  *level = stats.qual.level;
  return 0;
}
