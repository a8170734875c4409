// CAN driver: a receive ring and a transmit ring of 200 frames on port 0,
// served once per main-loop pass by Can_Isr. The port runs on a SocketCAN raw
// socket bound to can0 on the device; on a simulated root, or without can0, it
// joins the simulated bus: one AF_UNIX datagram socket per member in the folder
// <root>/sim/can0/, each frame one 16-byte datagram in the SocketCAN layout
// sent to every other member (see docs/can.md). Nothing here allocates: the
// service runs inside the time slice too.
#include "devices/can.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/can.h>
#include <linux/can/raw.h>

#include "core/run/main_loop.h"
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

CanPort CanInfo;
uint16_t g_data[8];

// Simulated bus.
bool g_sim = false;
int g_dirFd = -1;
char g_dir[sizeof(sockaddr_un::sun_path)];
char g_self[64];  // own socket's name in the folder
int g_serial = 0;
sockaddr_un g_members[kMaxMembers];
socklen_t g_memberLen[kMaxMembers];
int g_memberCount = 0;
alignas(8) char g_dents[4096];
// Members that already have the frame at the head of the transmit ring.
char g_delivered[kMaxMembers][sizeof(sockaddr_un::sun_path)];
int g_deliveredCount = 0;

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

void closeSocket() {
  if (CanInfo.fd > 0) {
    PLAT_LoopUnwatch(CanInfo.fd);
    close(CanInfo.fd);
  }
  CanInfo.fd = 0;
  if (g_sim && g_self[0]) {
    char path[sizeof g_dir + sizeof g_self + 1];
    std::snprintf(path, sizeof path, "%s/%s", g_dir, g_self);
    unlink(path);
  }
  g_self[0] = 0;
  if (g_dirFd >= 0) close(g_dirFd);
  g_dirFd = -1;
  g_memberCount = 0;
  g_deliveredCount = 0;
}

void writeSysfs(const char* file, const char* text) {
  char path[96];
  std::snprintf(path, sizeof path, "/sys/devices/platform/%s/%s", kSysDev[0], file);
  FILE* f = PLAT_Fopen(path, "r+");
  if (!f) {
    std::perror("fopen");
    return;
  }
  if (std::fputs(text, f) < 0) std::perror("fputs");
  if (std::fclose(f) != 0) std::perror("fclose");
}

void linkCommand(const char* how) {
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "ip link set %s %s", kIfName[0], how);
  Enable_Interrupt(0);
  if (PLAT_System(cmd) < 0) std::perror("system");
}

// The simulated device holds the controller's sysfs files so that the two
// writes of the open land somewhere a test can read.
void simSysfs() {
  char path[96];
  std::snprintf(path, sizeof path, "/sys/devices/platform/%s", kSysDev[0]);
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

int openSimSocket() {
  std::string dir = PLAT_SimPath(kIfName[0]);
  ::mkdir(dir.c_str(), 0777);
  if (dir.size() + 24 >= sizeof g_dir) {
    std::fprintf(stderr, "can: simulated bus path too long\n");
    return -1;
  }
  std::snprintf(g_dir, sizeof g_dir, "%s", dir.c_str());
  g_dirFd = open(g_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    return fd;
  }
  std::snprintf(g_self, sizeof g_self, "p%d-%d", static_cast<int>(getpid()), ++g_serial);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string self = std::string(g_dir) + "/" + g_self;
  if (self.size() >= sizeof a.sun_path) return fd;
  std::memcpy(a.sun_path, self.c_str(), self.size() + 1);
  unlink(a.sun_path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("bind");
  return fd;
}

int openKernelSocket() {
  int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) {
    std::perror("socket");
    return fd;
  }
  can_err_mask_t mask = CAN_WIRE_ERR_CRTL | CAN_WIRE_ERR_BUSOFF;
  setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof mask);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", kIfName[0]);
  ioctl(fd, SIOCGIFINDEX, &ifr);
  sockaddr_can a{};
  a.can_family = AF_CAN;
  a.can_ifindex = ifr.ifr_ifindex;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("bind");
  return fd;
}

// Members of the simulated bus: every socket in the folder but our own.
void scanMembers() {
  g_memberCount = 0;
  if (g_dirFd < 0) return;
  lseek(g_dirFd, 0, SEEK_SET);
  for (;;) {
    long n = syscall(SYS_getdents64, g_dirFd, g_dents, sizeof g_dents);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<Dirent64*>(g_dents + off);
      off += d->reclen;
      if (d->name[0] == '.') continue;
      if (d->type != DT_SOCK && d->type != DT_UNKNOWN) continue;
      if (!std::strcmp(d->name, g_self)) continue;
      if (g_memberCount >= kMaxMembers) return;
      sockaddr_un& a = g_members[g_memberCount];
      a.sun_family = AF_UNIX;
      int len = std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", g_dir, d->name);
      if (len <= 0 || static_cast<size_t>(len) >= sizeof a.sun_path) continue;
      g_memberLen[g_memberCount] = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
      ++g_memberCount;
    }
  }
}

bool delivered(const char* path) {
  for (int i = 0; i < g_deliveredCount; ++i)
    if (!std::strcmp(g_delivered[i], path)) return true;
  return false;
}

// Sends one wire frame to every member; members that refuse leave the bus. A
// member whose queue is full keeps the frame queued (false): the next pass
// sends it to the members that have not had it yet.
bool simSend(const uint8_t* wire) {
  scanMembers();
  bool all = true;
  for (int i = 0; i < g_memberCount; ++i) {
    const char* path = g_members[i].sun_path;
    if (delivered(path)) continue;
    ssize_t r = sendto(CanInfo.fd, wire, kWire, MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&g_members[i]), g_memberLen[i]);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      all = false;
      continue;
    }
    if (r < 0 && (errno == ECONNREFUSED || errno == ENOTSOCK || errno == ENOENT)) {
      unlink(path);
      continue;
    }
    if (g_deliveredCount < kMaxMembers) std::snprintf(g_delivered[g_deliveredCount++], sizeof g_delivered[0], "%s", path);
  }
  if (all) g_deliveredCount = 0;
  return all;
}

bool wireSend(const uint8_t* wire) {
  if (g_sim) return simSend(wire);
  return write(CanInfo.fd, wire, kWire) == kWire;
}

void usageStats(const CanFrame& f, bool tx) {
  uint32_t t = now();
  CanInfo.lastFrame = t;
  uint32_t bits = (CanInfo.cfg.idMode == CAN_IDMODE_EXTENDED ? 72u : 52u) + (f.length > 8 ? 64u : 8u * f.length);
  if (!CanInfo.windowRunning) {
    CanInfo.windowRunning = 1;
    CanInfo.windowStart = t;
    CanInfo.txBits = CanInfo.rxBits = 0;
    return;
  }
  (tx ? CanInfo.txBits : CanInfo.rxBits) += bits;
  uint32_t ms = (t - CanInfo.windowStart) / 10u;
  if (ms >= kWindowMs) {
    uint32_t baud = CanInfo.cfg.baud < 5 ? CanInfo.cfg.baud : 0;
    uint64_t cap = static_cast<uint64_t>(kBpms[baud]) * ms;
    CanInfo.txLoad = static_cast<uint16_t>(static_cast<uint64_t>(CanInfo.txBits) * 1000u / cap);
    CanInfo.rxLoad = static_cast<uint16_t>(static_cast<uint64_t>(CanInfo.rxBits) * 1000u / cap);
    CanInfo.txBits = CanInfo.rxBits = 0;
    CanInfo.windowStart = t;
  }
}

void runEvent(int slot) {
  if (CanInfo.events[slot]) CanInfo.events[slot]();
}

void errorFrame(uint32_t word, const uint8_t* data) {
  uint8_t bits = 0;
  if (word & CAN_WIRE_ERR_CRTL) {
    uint8_t d1 = data[1];
    if (d1 & 0x01) bits |= CAN_ST_CTRL_OVERFLOW;
    if (d1 & (0x04 | 0x10)) bits |= CAN_ST_RX_WARN;
    if (d1 & (0x08 | 0x20)) bits |= CAN_ST_TX_WARN;
  }
  if (word & CAN_WIRE_ERR_BUSOFF) bits |= CAN_ST_BUS_OFF;
  if (bits & CAN_ST_TX_WARN) sat(CanInfo.counters[CNT_TX_WARN]);
  if (bits & CAN_ST_RX_WARN) sat(CanInfo.counters[CNT_RX_WARN]);
  if (bits & CAN_ST_CTRL_OVERFLOW) sat(CanInfo.counters[CNT_CTRL_OVERFLOW]);
  if (bits & CAN_ST_BUS_OFF) sat(CanInfo.counters[CNT_BUS_OFF]);
  // The bits stay for the pollers (CANopen status, programming link) until a
  // frame is next received or sent.
  CanInfo.errBits |= bits;
  runEvent(2);
}

// Returns true when the frame was stored in the ring.
bool dataFrame(uint32_t word, uint8_t len, const uint8_t* data) {
  CanFrame f{};
  f.length = len & 0xF;
  f.identifier = word & (CanInfo.cfg.idMode == CAN_IDMODE_EXTENDED ? 0x1FFFFFFFu : 0x7FFu);
  f.remote = (word & CAN_WIRE_RTR) ? 1 : 0;
  std::memcpy(f.data, data, 8);
  usageStats(f, false);
  CanIdFilter filt = CanInfo.filter ? CanInfo.filter : CanIdFilterDefault;
  if (!filt(f.identifier)) return false;
  Ring& r = CanInfo.rx;
  if (r.count >= CAN_RING) {
    CanInfo.rxOverflow = 1;
    sat(CanInfo.counters[CNT_RX_OVERFLOW]);
    runEvent(2);
    return false;
  }
  r.slot[r.in] = f;
  r.in = static_cast<uint16_t>((r.in + 1) % CAN_RING);
  ++r.count;
  CanInfo.rxOverflow = 0;
  CanInfo.errBits = 0;
  return true;
}

bool valid(int port) { return port == 0; }

}  // namespace

int CanIdFilterDefault(uint32_t) { return 1; }

bool Can_Simulated() { return g_sim; }

void Can_ResetState() {
  closeSocket();
  std::memset(&CanInfo, 0, sizeof CanInfo);
  g_sim = false;
}

void _Can_Init(int port, const CanPortConfig* config) {
  if (!valid(port) || !config) return;
  bool wasOpen = CanInfo.open;
  if (wasOpen) closeSocket();
  CanInfo.cfg = *config;
  if (!wasOpen) {
    CanInfo.events[0] = CanInfo.events[1] = CanInfo.events[2] = nullptr;
    CanInfo.filter = CanIdFilterDefault;
  }
  CanInfo.errBits = 0;
  CanInfo.rxOverflow = 0;
  CanInfo.rx.in = CanInfo.rx.out = CanInfo.rx.count = 0;
  CanInfo.tx.in = CanInfo.tx.out = CanInfo.tx.count = 0;
  CanInfo.lastFrame = now();
  CanInfo.txLoad = CanInfo.rxLoad = 0;
  std::memset(CanInfo.counters, 0, sizeof CanInfo.counters);
  CanInfo.windowRunning = 0;
  CanInfo.txBits = CanInfo.rxBits = 0;

  g_sim = PLAT_IsSimulated() || if_nametoindex(kIfName[0]) == 0;
  if (g_sim) simSysfs();
  linkCommand("down");
  writeSysfs("bitrate", kBitrateText[CanInfo.cfg.baud < 5 ? CanInfo.cfg.baud : 0]);
  writeSysfs("abort", "1");
  linkCommand("up");

  int fd = g_sim ? openSimSocket() : openKernelSocket();
  if (fd == 0) {  // descriptor 0 would read as "no socket"
    int again = g_sim ? dup(fd) : openKernelSocket();
    close(0);
    fd = again;
  }
  CanInfo.fd = fd;
  if (fd > 0) PLAT_LoopWatch(fd);
  if (fd > 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) std::perror("fcntl");
  CanInfo.open = 1;
  if (fd > 0 && CanInfo.cfg.idMode == CAN_IDMODE_NOSNDBUF) {
    int zero = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &zero, sizeof zero) != 0) std::perror("setsockopt");
  }
}

void Can_Isr() {
  if (!CanInfo.open || CanInfo.fd <= 0) return;
  uint8_t wire[kWire];
  bool stored = false;
  // The loop's wait found the bus quiet: nothing to receive.
  for (bool look = PLAT_LoopMayRead(CanInfo.fd); look;) {
    ssize_t n = recv(CanInfo.fd, wire, sizeof wire, MSG_DONTWAIT);
    if (n != kWire) break;
    uint32_t word;
    std::memcpy(&word, wire, 4);
    if (word & CAN_WIRE_ERR) errorFrame(word, wire + 8);
    else stored |= dataFrame(word, wire[4], wire + 8);
  }
  if (stored) runEvent(0);

  Ring& t = CanInfo.tx;
  while (t.count > 0) {
    const CanFrame& f = t.slot[t.out];
    uint32_t word = f.identifier;
    if (CanInfo.cfg.idMode == CAN_IDMODE_EXTENDED) word = (word & 0x1FFFFFFFu) | CAN_WIRE_EFF;
    else word &= 0x7FFu;
    if (f.remote) word |= CAN_WIRE_RTR;
    std::memset(wire, 0, sizeof wire);
    std::memcpy(wire, &word, 4);
    wire[4] = f.length > 8 ? 8 : f.length;
    std::memcpy(wire + 8, f.data, 8);
    if (!wireSend(wire)) break;
    usageStats(f, true);
    CanInfo.errBits = 0;
    runEvent(1);
    t.out = static_cast<uint16_t>((t.out + 1) % CAN_RING);
    --t.count;
  }
  // Frames the bus did not take yet are tried again soon.
  if (t.count > 0) PLAT_LoopDeadlineUs(1000);
}

void _Can_SetEvent(int port, int slot, CanEvent callback) {
  if (!valid(port) || slot < 0 || slot > 2) return;
  CanInfo.events[slot] = callback;
}

CanEvent _Can_GetEvent(int port, int slot) {
  if (!valid(port) || slot < 0 || slot > 2) return nullptr;
  return CanInfo.events[slot];
}

void _Can_SetSWFilter(int port, CanIdFilter filter) {
  if (!valid(port)) return;
  CanInfo.filter = filter ? filter : CanIdFilterDefault;
}

int _Can_CheckRx(int port) { return valid(port) && CanInfo.rx.count > 0 ? 1 : 0; }
int _Can_CountRx(int port) { return valid(port) ? CanInfo.rx.count : 0; }

CanFrame* _Can_GetRx(int port) {
  if (!valid(port) || CanInfo.rx.count == 0) return nullptr;
  return &CanInfo.rx.slot[CanInfo.rx.out];
}

void _Can_NextRx(int port) {
  if (!valid(port) || CanInfo.rx.count == 0) return;
  CanInfo.rx.out = static_cast<uint16_t>((CanInfo.rx.out + 1) % CAN_RING);
  --CanInfo.rx.count;
}

void _Can_FlushRx(int port) {
  if (!valid(port)) return;
  CanInfo.rx.in = CanInfo.rx.out = CanInfo.rx.count = 0;
}

CanFrame* _Can_NextTx(int port) {
  if (!valid(port) || CanInfo.tx.count >= CAN_RING) return nullptr;
  return &CanInfo.tx.slot[CanInfo.tx.in];
}

void _Can_PutTx(int port, CanFrame* slot) {
  if (!valid(port) || CanInfo.tx.count >= CAN_RING || slot != &CanInfo.tx.slot[CanInfo.tx.in]) return;
  CanInfo.tx.in = static_cast<uint16_t>((CanInfo.tx.in + 1) % CAN_RING);
  ++CanInfo.tx.count;
  PLAT_LoopDeadlineUs(0);  // sent by the next pass's service: no wait before it
}

int _Can_CheckTx(int port) { return valid(port) && CanInfo.tx.count < CAN_RING ? 1 : 0; }
int _Can_CountTx(int port) { return valid(port) ? CanInfo.tx.count : 0; }

void _Can_FlushTx(int port) {
  if (!valid(port)) return;
  CanInfo.tx.in = CanInfo.tx.out = CanInfo.tx.count = 0;
  g_deliveredCount = 0;
}

uint8_t _Can_Status(int port) {
  if (!valid(port)) return 0;
  return static_cast<uint8_t>(CanInfo.errBits | (CanInfo.rxOverflow ? CAN_ST_RX_OVERFLOW : 0));
}

const uint16_t* _Can_Data(int port, int clear) {
  if (!valid(port)) {
    std::memset(g_data, 0, sizeof g_data);
    return g_data;
  }
  if ((CanInfo.txLoad || CanInfo.rxLoad) && now() - CanInfo.lastFrame > kStaleCounts) {
    CanInfo.txLoad = CanInfo.rxLoad = 0;
  }
  g_data[0] = CanInfo.txLoad;
  g_data[1] = CanInfo.rxLoad;
  std::memcpy(g_data + 2, CanInfo.counters, sizeof CanInfo.counters);
  if (clear) std::memset(CanInfo.counters, 0, sizeof CanInfo.counters);
  return g_data;
}

int _Can_SentTx(int) { return 0; }
int _Can_Lockup(int) { return 0; }
void _Can_AbortTx(int) {}
void _Can_BusOn(int) {}
void _Can_BusOff(int) {}
