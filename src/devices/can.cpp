// CAN driver: a receive ring and a transmit ring of 200 frames on each of the
// ports 0 and 1, served once per main-loop pass by Can_Isr. A port runs on a
// SocketCAN raw socket bound to can0 (can1) on the device; on a simulated root,
// or without that interface, it joins the port's simulated bus: one AF_UNIX
// datagram socket per member in the folder <root>/sim/can0/ (can1/), each frame
// one 16-byte datagram in the SocketCAN layout sent to every other member (see
// docs/can.md). Nothing here allocates: the service runs inside the time slice
// too.
#include "devices/can.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/can.h>
#include <linux/can/raw.h>

#include "core/services/timer.h"
#include "platform/platform.h"

namespace {

constexpr const char* kIfName[2] = {"can0", "can1"};
constexpr const char* kSysDev[2] = {"FlexCAN.0", "FlexCAN.1"};
constexpr const char* kBitrateText[5] = {"125000", "250000", "500000", "1000000", "50000"};
constexpr uint32_t kBpms[5] = {125, 250, 500, 1000, 50};
constexpr uint16_t kSat = 65535;
constexpr int kWire = 16;
constexpr int kMaxMembers = 64;
constexpr uint32_t kWindowMs = 1000;
constexpr uint32_t kStaleCounts = 9999;

// Counter order of _Can_Data.
enum { CNT_TX_WARN, CNT_RX_WARN, CNT_RX_OVERFLOW, CNT_CTRL_OVERFLOW, CNT_UNUSED, CNT_BUS_OFF, CNT_N };

struct Ring {
  CanFrame slot[CAN_RING];
  uint16_t in, out, count;
};

struct CanPort {
  CanPortConfig cfg;
  Ring rx, tx;
  uint8_t rxOverflow;
  uint8_t errBits;
  uint32_t lastFrame;  // free-running counter (32 bits: no wrap after 6.5 s)
  uint8_t open;
  int fd;
  uint16_t txLoad, rxLoad;
  uint16_t counters[CNT_N];
  uint8_t windowRunning;
  uint32_t windowStart;
  uint32_t txBits, rxBits;
  CanEvent events[3];
  CanIdFilter filter;
};

constexpr int kPorts = 2;

// Simulated bus of one port.
struct SimBus {
  bool on = false;
  int dirFd = -1;
  char dir[sizeof(sockaddr_un::sun_path)] = {};
  char self[64] = {};  // own socket's name in the folder
  sockaddr_un members[kMaxMembers];
  socklen_t memberLen[kMaxMembers];
  int memberCount = 0;
  // Members that already have the frame at the head of the transmit ring.
  char delivered[kMaxMembers][sizeof(sockaddr_un::sun_path)];
  int deliveredCount = 0;
};

CanPort CanInfo[kPorts];
SimBus g_bus[kPorts];
uint16_t g_data[8];
int g_serial = 0;
alignas(8) char g_dents[4096];

// Record of getdents64.
struct Dirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

void sat(uint16_t& c) {
  if (c < kSat) ++c;
}

uint32_t now() { return FPGA_GetFrt(); }

void closeSocket(int port) {
  CanPort& c = CanInfo[port];
  SimBus& b = g_bus[port];
  if (c.fd > 0) {
    PLAT_LoopUnwatch(c.fd);
    close(c.fd);
  }
  c.fd = 0;
  if (b.on && b.self[0]) {
    char path[sizeof b.dir + sizeof b.self + 1];
    std::snprintf(path, sizeof path, "%s/%s", b.dir, b.self);
    unlink(path);
  }
  b.self[0] = 0;
  if (b.dirFd >= 0) close(b.dirFd);
  b.dirFd = -1;
  b.memberCount = 0;
  b.deliveredCount = 0;
}

void writeSysfs(int port, const char* file, const char* text) {
  char path[96];
  std::snprintf(path, sizeof path, "/sys/devices/platform/%s/%s", kSysDev[port], file);
  FILE* f = PLAT_Fopen(path, "r+");
  if (!f) {
    std::perror("fopen");
    return;
  }
  if (std::fputs(text, f) < 0) std::perror("fputs");
  if (std::fclose(f) != 0) std::perror("fclose");
}

void linkCommand(int port, const char* how) {
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "ip link set %s %s", kIfName[port], how);
  PLAT_SetAlarmTimer(0);  // no time slice while the shell runs
  if (PLAT_System(cmd) < 0) std::perror("system");
}

// The simulated device holds the controller's sysfs files so that the two
// writes of the open land somewhere a test can read.
void simSysfs(int port) {
  char path[96];
  std::snprintf(path, sizeof path, "/sys/devices/platform/%s", kSysDev[port]);
  PLAT_Mkdir("/sys", 0755);
  PLAT_Mkdir("/sys/devices", 0755);
  PLAT_Mkdir("/sys/devices/platform", 0755);
  PLAT_Mkdir(path, 0755);
  for (const char* f : {"bitrate", "abort"}) {
    char p[128];
    std::snprintf(p, sizeof p, "%s/%s", path, f);
    if (PLAT_Access(p, F_OK) != 0) {
      FILE* h = PLAT_Fopen(p, "w");
      if (h) std::fclose(h);
    }
  }
}

int openSimSocket(int port) {
  SimBus& b = g_bus[port];
  std::string dir = PLAT_SimPath(kIfName[port]);
  ::mkdir(dir.c_str(), 0777);
  if (dir.size() + 24 >= sizeof b.dir) {
    std::fprintf(stderr, "can: simulated bus path too long\n");
    return -1;
  }
  std::snprintf(b.dir, sizeof b.dir, "%s", dir.c_str());
  b.dirFd = open(b.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    return fd;
  }
  std::snprintf(b.self, sizeof b.self, "p%d-%d", static_cast<int>(getpid()), ++g_serial);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string self = std::string(b.dir) + "/" + b.self;
  if (self.size() >= sizeof a.sun_path) return fd;
  std::memcpy(a.sun_path, self.c_str(), self.size() + 1);
  unlink(a.sun_path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("bind");
  return fd;
}

int openKernelSocket(int port) {
  int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) {
    std::perror("socket");
    return fd;
  }
  can_err_mask_t mask = CAN_WIRE_ERR_CRTL | CAN_WIRE_ERR_BUSOFF;
  setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof mask);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", kIfName[port]);
  ioctl(fd, SIOCGIFINDEX, &ifr);
  sockaddr_can a{};
  a.can_family = AF_CAN;
  a.can_ifindex = ifr.ifr_ifindex;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("bind");
  return fd;
}

// Members of the simulated bus: every socket in the folder but our own.
void scanMembers(SimBus& b) {
  b.memberCount = 0;
  if (b.dirFd < 0) return;
  lseek(b.dirFd, 0, SEEK_SET);
  for (;;) {
    long n = syscall(SYS_getdents64, b.dirFd, g_dents, sizeof g_dents);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<Dirent64*>(g_dents + off);
      off += d->reclen;
      if (d->name[0] == '.') continue;
      if (d->type != DT_SOCK && d->type != DT_UNKNOWN) continue;
      if (!std::strcmp(d->name, b.self)) continue;
      if (b.memberCount >= kMaxMembers) return;
      sockaddr_un& a = b.members[b.memberCount];
      a.sun_family = AF_UNIX;
      int len = std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", b.dir, d->name);
      if (len <= 0 || static_cast<size_t>(len) >= sizeof a.sun_path) continue;
      b.memberLen[b.memberCount] = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
      ++b.memberCount;
    }
  }
}

bool delivered(const SimBus& b, const char* path) {
  for (int i = 0; i < b.deliveredCount; ++i)
    if (!std::strcmp(b.delivered[i], path)) return true;
  return false;
}

// Sends one wire frame to every member; members that refuse leave the bus. A
// member whose queue is full keeps the frame queued (false): the next pass
// sends it to the members that have not had it yet.
bool simSend(int port, const uint8_t* wire) {
  SimBus& b = g_bus[port];
  scanMembers(b);
  bool all = true;
  for (int i = 0; i < b.memberCount; ++i) {
    const char* path = b.members[i].sun_path;
    if (delivered(b, path)) continue;
    ssize_t r = sendto(CanInfo[port].fd, wire, kWire, MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&b.members[i]), b.memberLen[i]);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      all = false;
      continue;
    }
    if (r < 0 && (errno == ECONNREFUSED || errno == ENOTSOCK || errno == ENOENT)) {
      unlink(path);
      continue;
    }
    if (b.deliveredCount < kMaxMembers)
      std::snprintf(b.delivered[b.deliveredCount++], sizeof b.delivered[0], "%s", path);
  }
  if (all) b.deliveredCount = 0;
  return all;
}

bool wireSend(int port, const uint8_t* wire) {
  if (g_bus[port].on) return simSend(port, wire);
  return write(CanInfo[port].fd, wire, kWire) == kWire;
}

void usageStats(CanPort& c, const CanFrame& f, bool tx) {
  uint32_t t = now();
  c.lastFrame = t;
  uint32_t bits = (c.cfg.idMode == CAN_IDMODE_EXTENDED ? 72u : 52u) + (f.length > 8 ? 64u : 8u * f.length);
  if (!c.windowRunning) {
    c.windowRunning = 1;
    c.windowStart = t;
    c.txBits = c.rxBits = 0;
    return;
  }
  (tx ? c.txBits : c.rxBits) += bits;
  uint32_t ms = (t - c.windowStart) / 10u;
  if (ms >= kWindowMs) {
    uint32_t baud = c.cfg.baud < 5 ? c.cfg.baud : 0;
    uint64_t cap = static_cast<uint64_t>(kBpms[baud]) * ms;
    c.txLoad = static_cast<uint16_t>(static_cast<uint64_t>(c.txBits) * 1000u / cap);
    c.rxLoad = static_cast<uint16_t>(static_cast<uint64_t>(c.rxBits) * 1000u / cap);
    c.txBits = c.rxBits = 0;
    c.windowStart = t;
  }
}

void runEvent(const CanPort& c, int slot) {
  if (c.events[slot]) c.events[slot]();
}

void errorFrame(CanPort& c, uint32_t word, const uint8_t* data) {
  uint8_t bits = 0;
  if (word & CAN_WIRE_ERR_CRTL) {
    uint8_t d1 = data[1];
    if (d1 & 0x01) bits |= CAN_ST_CTRL_OVERFLOW;
    if (d1 & (0x04 | 0x10)) bits |= CAN_ST_RX_WARN;
    if (d1 & (0x08 | 0x20)) bits |= CAN_ST_TX_WARN;
  }
  if (word & CAN_WIRE_ERR_BUSOFF) bits |= CAN_ST_BUS_OFF;
  if (bits & CAN_ST_TX_WARN) sat(c.counters[CNT_TX_WARN]);
  if (bits & CAN_ST_RX_WARN) sat(c.counters[CNT_RX_WARN]);
  if (bits & CAN_ST_CTRL_OVERFLOW) sat(c.counters[CNT_CTRL_OVERFLOW]);
  if (bits & CAN_ST_BUS_OFF) sat(c.counters[CNT_BUS_OFF]);
  // The bits stay for the pollers (CANopen status, programming link) until a
  // frame is next received or sent.
  c.errBits |= bits;
  runEvent(c, 2);
}

// Returns true when the frame was stored in the ring.
bool dataFrame(CanPort& c, uint32_t word, uint8_t len, const uint8_t* data) {
  CanFrame f{};
  f.length = len & 0xF;
  f.identifier = word & (c.cfg.idMode == CAN_IDMODE_EXTENDED ? 0x1FFFFFFFu : 0x7FFu);
  f.remote = (word & CAN_WIRE_RTR) ? 1 : 0;
  std::memcpy(f.data, data, 8);
  usageStats(c, f, false);
  CanIdFilter filt = c.filter ? c.filter : CanIdFilterDefault;
  if (!filt(f.identifier)) return false;
  Ring& r = c.rx;
  if (r.count >= CAN_RING) {
    c.rxOverflow = 1;
    sat(c.counters[CNT_RX_OVERFLOW]);
    runEvent(c, 2);
    return false;
  }
  r.slot[r.in] = f;
  r.in = static_cast<uint16_t>((r.in + 1) % CAN_RING);
  ++r.count;
  c.rxOverflow = 0;
  c.errBits = 0;
  return true;
}

void service(int port) {
  CanPort& c = CanInfo[port];
  if (!c.open || c.fd <= 0) return;
  uint8_t wire[kWire];
  bool stored = false;
  // The loop's wait found the bus quiet: nothing to receive.
  for (bool look = PLAT_LoopMayRead(c.fd); look;) {
    ssize_t n = recv(c.fd, wire, sizeof wire, MSG_DONTWAIT);
    if (n != kWire) break;
    uint32_t word;
    std::memcpy(&word, wire, 4);
    if (word & CAN_WIRE_ERR) errorFrame(c, word, wire + 8);
    else stored |= dataFrame(c, word, wire[4], wire + 8);
  }
  if (stored) runEvent(c, 0);

  Ring& t = c.tx;
  while (t.count > 0) {
    const CanFrame& f = t.slot[t.out];
    uint32_t word = f.identifier;
    if (c.cfg.idMode == CAN_IDMODE_EXTENDED) word = (word & 0x1FFFFFFFu) | CAN_WIRE_EFF;
    else word &= 0x7FFu;
    if (f.remote) word |= CAN_WIRE_RTR;
    std::memset(wire, 0, sizeof wire);
    std::memcpy(wire, &word, 4);
    wire[4] = f.length > 8 ? 8 : f.length;
    std::memcpy(wire + 8, f.data, 8);
    if (!wireSend(port, wire)) break;
    usageStats(c, f, true);
    c.errBits = 0;
    runEvent(c, 1);
    t.out = static_cast<uint16_t>((t.out + 1) % CAN_RING);
    --t.count;
  }
  // Frames the bus did not take yet are tried again soon.
  if (t.count > 0) PLAT_LoopDeadlineUs(1000);
}

bool valid(int port) { return port >= 0 && port < kPorts; }

}  // namespace

int CanIdFilterDefault(uint32_t) { return 1; }

bool Can_Simulated(int port) { return valid(port) && g_bus[port].on; }

bool Can_PortPresent(int port) {
  if (!valid(port)) return false;
  if (port == 0) return true;
  if (!PLAT_IsSimulated() && if_nametoindex(kIfName[port]) != 0) return true;
  struct stat st{};
  return ::stat(PLAT_SimPath(kIfName[port]).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void Can_ResetState() {
  for (int p = 0; p < kPorts; ++p) {
    closeSocket(p);
    std::memset(&CanInfo[p], 0, sizeof CanInfo[p]);
    g_bus[p].on = false;
  }
}

void _Can_Init(int port, const CanPortConfig* config) {
  if (!valid(port) || !config) return;
  CanPort& c = CanInfo[port];
  bool wasOpen = c.open;
  if (wasOpen) closeSocket(port);
  c.cfg = *config;
  if (!wasOpen) {
    c.events[0] = c.events[1] = c.events[2] = nullptr;
    c.filter = CanIdFilterDefault;
  }
  c.errBits = 0;
  c.rxOverflow = 0;
  c.rx.in = c.rx.out = c.rx.count = 0;
  c.tx.in = c.tx.out = c.tx.count = 0;
  c.lastFrame = now();
  c.txLoad = c.rxLoad = 0;
  std::memset(c.counters, 0, sizeof c.counters);
  c.windowRunning = 0;
  c.txBits = c.rxBits = 0;

  bool sim = PLAT_IsSimulated() || if_nametoindex(kIfName[port]) == 0;
  g_bus[port].on = sim;
  if (sim) simSysfs(port);
  linkCommand(port, "down");
  writeSysfs(port, "bitrate", kBitrateText[c.cfg.baud < 5 ? c.cfg.baud : 0]);
  writeSysfs(port, "abort", "1");
  linkCommand(port, "up");

  int fd = sim ? openSimSocket(port) : openKernelSocket(port);
  if (fd == 0) {  // descriptor 0 would read as "no socket"
    int again = sim ? dup(fd) : openKernelSocket(port);
    close(0);
    fd = again;
  }
  c.fd = fd;
  if (fd > 0) PLAT_LoopWatch(fd);
  if (fd > 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) std::perror("fcntl");
  c.open = 1;
  if (fd > 0 && c.cfg.idMode == CAN_IDMODE_NOSNDBUF) {
    int zero = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &zero, sizeof zero) != 0) std::perror("setsockopt");
  }
}

void Can_Isr() {
  for (int p = 0; p < kPorts; ++p) service(p);
}

void _Can_SetEvent(int port, int slot, CanEvent callback) {
  if (!valid(port) || slot < 0 || slot > 2) return;
  CanInfo[port].events[slot] = callback;
}

CanEvent _Can_GetEvent(int port, int slot) {
  if (!valid(port) || slot < 0 || slot > 2) return nullptr;
  return CanInfo[port].events[slot];
}

void _Can_SetSWFilter(int port, CanIdFilter filter) {
  if (!valid(port)) return;
  CanInfo[port].filter = filter ? filter : CanIdFilterDefault;
}

int _Can_CheckRx(int port) { return valid(port) && CanInfo[port].rx.count > 0 ? 1 : 0; }
int _Can_CountRx(int port) { return valid(port) ? CanInfo[port].rx.count : 0; }

CanFrame* _Can_GetRx(int port) {
  if (!valid(port) || CanInfo[port].rx.count == 0) return nullptr;
  return &CanInfo[port].rx.slot[CanInfo[port].rx.out];
}

void _Can_NextRx(int port) {
  if (!valid(port) || CanInfo[port].rx.count == 0) return;
  Ring& r = CanInfo[port].rx;
  r.out = static_cast<uint16_t>((r.out + 1) % CAN_RING);
  --r.count;
}

void _Can_FlushRx(int port) {
  if (!valid(port)) return;
  Ring& r = CanInfo[port].rx;
  r.in = r.out = r.count = 0;
}

CanFrame* _Can_NextTx(int port) {
  if (!valid(port) || CanInfo[port].tx.count >= CAN_RING) return nullptr;
  return &CanInfo[port].tx.slot[CanInfo[port].tx.in];
}

void _Can_PutTx(int port, CanFrame* slot) {
  if (!valid(port)) return;
  Ring& t = CanInfo[port].tx;
  if (t.count >= CAN_RING || slot != &t.slot[t.in]) return;
  t.in = static_cast<uint16_t>((t.in + 1) % CAN_RING);
  ++t.count;
  PLAT_LoopDeadlineUs(0);  // sent by the next pass's service: no wait before it
}

int _Can_CheckTx(int port) { return valid(port) && CanInfo[port].tx.count < CAN_RING ? 1 : 0; }
int _Can_CountTx(int port) { return valid(port) ? CanInfo[port].tx.count : 0; }

void _Can_FlushTx(int port) {
  if (!valid(port)) return;
  Ring& t = CanInfo[port].tx;
  t.in = t.out = t.count = 0;
  g_bus[port].deliveredCount = 0;
}

uint8_t _Can_Status(int port) {
  if (!valid(port)) return 0;
  const CanPort& c = CanInfo[port];
  return static_cast<uint8_t>(c.errBits | (c.rxOverflow ? CAN_ST_RX_OVERFLOW : 0));
}

const uint16_t* _Can_Data(int port, int clear) {
  if (!valid(port)) {
    std::memset(g_data, 0, sizeof g_data);
    return g_data;
  }
  CanPort& c = CanInfo[port];
  if ((c.txLoad || c.rxLoad) && now() - c.lastFrame > kStaleCounts) c.txLoad = c.rxLoad = 0;
  g_data[0] = c.txLoad;
  g_data[1] = c.rxLoad;
  std::memcpy(g_data + 2, c.counters, sizeof c.counters);
  if (clear) std::memset(c.counters, 0, sizeof c.counters);
  return g_data;
}

int _Can_SentTx(int) { return 0; }
int _Can_Lockup(int) { return 0; }
void _Can_AbortTx(int) {}
void _Can_BusOn(int) {}
void _Can_BusOff(int) {}
