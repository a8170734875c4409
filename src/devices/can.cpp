// CAN driver: a receive ring and a transmit ring of 200 frames on each of the
// ports 0 and 1, served once per main-loop pass by Can_Isr. A port runs on a
// SocketCAN raw socket bound to can0 (can1) on the device; on a simulated root,
// or without that interface, it joins the port's simulated bus
// (platform/can_sim.h, docs/can.md). Nothing here allocates: the service runs
// inside the time slice too.
#include "devices/can.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/can.h>
#include <linux/can/raw.h>

#include "core/services/timer.h"
#include "platform/can_sim.h"
#include "platform/platform.h"
#include "platform/plat_log.h"

namespace {

constexpr const char* kIfName[2] = {"can0", "can1"};
constexpr const char* kSysDev[2] = {"FlexCAN.0", "FlexCAN.1"};
constexpr const char* kBitrateText[5] = {"125000", "250000", "500000", "1000000", "50000"};
constexpr uint32_t kBpms[5] = {125, 250, 500, 1000, 50};
constexpr uint16_t kSat = 65535;
constexpr int kWire = CANSIM_WIRE;
constexpr uint32_t kWindowMs = 1000;
constexpr uint32_t kStaleCounts = 9999;
// A simulated member that has not taken the head frame for 2 s of the clock is
// given up on, so one that never reads does not silence the bus.
constexpr uint32_t kStallCounts = 20000;

// Counter order of _Can_Data.
enum { CNT_TX_WARN, CNT_RX_WARN, CNT_RX_OVERFLOW, CNT_CTRL_OVERFLOW, CNT_UNUSED, CNT_BUS_OFF, CNT_N };

struct Ring {
  CanFrame slot[CAN_RING];
  uint16_t in, out, count;
};

struct CanPort {
  CanPortConfig cfg;
  Ring rx, tx;
  uint32_t txQueued, txSent;  // frames queued and sent since the port was first opened (wrapping)
  uint8_t rxOverflow;
  uint8_t errBits;
  uint32_t lastFrame;  // free-running counter (32 bits: no wrap after 6.5 s)
  uint8_t stalled;     // the head frame waits for a full member since stallStart
  uint32_t stallStart;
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

CanPort CanInfo[kPorts];
bool g_sim[kPorts];  // the port runs on its simulated bus
uint16_t g_data[8];

void sat(uint16_t& c) {
  if (c < kSat) ++c;
}

uint32_t now() { return FPGA_GetFrt(); }

void closeSocket(int port) {
  CanPort& c = CanInfo[port];
  if (c.fd > 0) {
    PLAT_LoopUnwatch(c.fd);
    if (!CanSim_Leave(c.fd)) close(c.fd);
  }
  c.fd = 0;
}

void writeSysfs(int port, const char* file, const char* text) {
  char path[96];
  std::snprintf(path, sizeof path, "/sys/devices/platform/%s/%s", kSysDev[port], file);
  FILE* f = PLAT_Fopen(path, "r+");
  if (!f) {
    PLAT_LogLimited("can", "fopen: %s", std::strerror(errno));
    return;
  }
  if (std::fputs(text, f) < 0) PLAT_LogLimited("can", "fputs: %s", std::strerror(errno));
  if (std::fclose(f) != 0) PLAT_LogLimited("can", "fclose: %s", std::strerror(errno));
}

void linkCommand(int port, const char* how) {
  char cmd[64];
  std::snprintf(cmd, sizeof cmd, "ip link set %s %s", kIfName[port], how);
  PLAT_SetAlarmTimer(0);  // no time slice while the shell runs
  if (PLAT_System(cmd) < 0) PLAT_LogLimited("can", "system: %s", std::strerror(errno));
}

int openKernelSocket(int port) {
  int fd = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) {
    PLAT_LogLimited("can", "socket: %s", std::strerror(errno));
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
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) PLAT_LogLimited("can", "bind: %s", std::strerror(errno));
  return fd;
}

bool wireSend(int port, const uint8_t* wire) {
  // A member whose queue is full keeps the frame at the head of the ring:
  // the next pass sends it to the members that have not had it yet.
  CanPort& c = CanInfo[port];
  if (!g_sim[port]) return write(c.fd, wire, kWire) == kWire;
  if (CanSim_Send(c.fd, wire, true) == 1) {
    c.stalled = 0;
    return true;
  }
  uint32_t t = now();
  if (!c.stalled) {
    c.stalled = 1;
    c.stallStart = t;
    return false;
  }
  if (t - c.stallStart <= kStallCounts) return false;
  CanSim_GiveUp(c.fd);
  c.stalled = 0;
  return CanSim_Send(c.fd, wire, true) == 1;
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
  // Only the bytes the frame carries: a remote frame carries none, and bytes
  // past the length are whatever the sender left there, never frame data.
  if (!f.remote) std::memcpy(f.data, data, f.length > 8 ? 8 : f.length);
  usageStats(c, f, false);
  // With 11-bit identifiers an extended frame is someone else's traffic: its
  // low 11 bits would pass for a frame of this node's network (0 an NMT
  // command).
  if ((word & CAN_WIRE_EFF) && c.cfg.idMode != CAN_IDMODE_EXTENDED) return false;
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
    ++c.txSent;
  }
  // Frames the bus did not take yet are tried again soon.
  if (t.count > 0) PLAT_LoopDeadlineUs(1000);
}

bool valid(int port) { return port >= 0 && port < kPorts; }

}  // namespace

int CanIdFilterDefault(uint32_t) { return 1; }

bool Can_Simulated(int port) { return valid(port) && g_sim[port]; }

bool Can_PortPresent(int port) {
  if (!valid(port)) return false;
  if (port == 0) return true;
  if (!PLAT_IsSimulated() && if_nametoindex(kIfName[port]) != 0) return true;
  return CanSim_BusPresent(kIfName[port]);
}

void Can_ResetState() {
  for (int p = 0; p < kPorts; ++p) {
    closeSocket(p);
    std::memset(&CanInfo[p], 0, sizeof CanInfo[p]);
    g_sim[p] = false;
  }
}

void _Can_Init(int port, const CanPortConfig* config) {
  if (!valid(port) || !config) return;
  CanPort& c = CanInfo[port];
  bool wasOpen = c.open;
  // A member of the simulated bus is carried over to the re-opened port
  // (below) with what it knows of the frame being sent.
  const int simMember = wasOpen && g_sim[port] ? c.fd : 0;
  if (wasOpen && simMember <= 0) closeSocket(port);
  else if (simMember > 0) PLAT_LoopUnwatch(simMember);
  c.fd = 0;
  c.cfg = *config;
  if (!wasOpen) {
    c.events[0] = c.events[1] = c.events[2] = nullptr;
    c.filter = CanIdFilterDefault;
  }
  c.errBits = 0;
  c.rxOverflow = 0;
  c.rx.in = c.rx.out = c.rx.count = 0;
  // Frames queued before a re-open leave on the re-opened port: the users
  // (a block's request, a CANopen answer or NMT command) took them for sent.
  // A fresh open starts with an empty ring.
  if (!wasOpen || c.tx.count == 0) {
    c.tx.in = c.tx.out = c.tx.count = 0;
    c.txSent = c.txQueued;
    c.stalled = 0;
  }
  c.lastFrame = now();
  c.txLoad = c.rxLoad = 0;
  std::memset(c.counters, 0, sizeof c.counters);
  c.windowRunning = 0;
  c.txBits = c.rxBits = 0;

  bool sim = PLAT_IsSimulated() || if_nametoindex(kIfName[port]) == 0;
  g_sim[port] = sim;
  if (sim) CanSim_PrepareSysfs(kSysDev[port]);
  linkCommand(port, "down");
  writeSysfs(port, "bitrate", kBitrateText[c.cfg.baud < 5 ? c.cfg.baud : 0]);
  writeSysfs(port, "abort", "1");
  linkCommand(port, "up");

  if (simMember > 0 && !sim) CanSim_Leave(simMember);
  int fd = simMember > 0 && sim ? CanSim_Rejoin(simMember) : sim ? CanSim_Join(kIfName[port]) : openKernelSocket(port);
  if (fd == 0) {  // descriptor 0 would read as "no socket" (never a simulated bus's)
    int again = openKernelSocket(port);
    close(0);
    fd = again;
  }
  c.fd = fd;
  if (fd > 0) PLAT_LoopWatch(fd);
  if (c.tx.count > 0) PLAT_LoopDeadlineUs(0);  // the frames kept go out in the next pass
  if (fd > 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) PLAT_LogLimited("can", "fcntl: %s", std::strerror(errno));
  c.open = 1;
  if (fd > 0 && c.cfg.idMode == CAN_IDMODE_NOSNDBUF) {
    int zero = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &zero, sizeof zero) != 0) PLAT_LogLimited("can", "setsockopt: %s", std::strerror(errno));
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
  ++CanInfo[port].txQueued;
  PLAT_LoopDeadlineUs(0);  // sent by the next pass's service: no wait before it
}

int _Can_CheckTx(int port) { return valid(port) && CanInfo[port].tx.count < CAN_RING ? 1 : 0; }
int _Can_CountTx(int port) { return valid(port) ? CanInfo[port].tx.count : 0; }

uint32_t _Can_TxTicket(int port) { return valid(port) ? CanInfo[port].txQueued : 0; }

CanFrame* _Can_TxWaiting(int port, uint32_t ticket) {
  if (!valid(port)) return nullptr;
  CanPort& c = CanInfo[port];
  const uint32_t ahead = ticket - c.txSent;  // frames before it still queued
  if (ahead >= c.tx.count) return nullptr;
  return &c.tx.slot[(c.tx.out + ahead) % CAN_RING];
}

void _Can_FlushTx(int port) {
  if (!valid(port)) return;
  Ring& t = CanInfo[port].tx;
  CanInfo[port].txSent = CanInfo[port].txQueued;
  t.in = t.out = t.count = 0;
  CanInfo[port].stalled = 0;
  if (g_sim[port]) CanSim_ForgetPending(CanInfo[port].fd);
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
