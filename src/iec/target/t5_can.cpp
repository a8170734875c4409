// CAN port hooks: SocketCAN raw sockets, or the simulated bus
// (platform/can_sim.h).
#include "iec/target/t5_can.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/target/t5_vmcan.h"
#include "platform/can_sim.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kNameMax = 15;
constexpr int kReadMax = 4096;  // frames taken in one exchange at most

uint8_t* portRecord(uint8_t* db, uint16_t port) { return T5VMCan_Port(db, port); }
// The record holds the descriptor as a 32-bit word. The signed cast turns 0xFFFFFFFF back into -1,
// the mark of a closed port that the callers test with fd < 0.
int socketOf(const uint8_t* p) { return static_cast<int32_t>(UTIL_GetDword(p + T5CANP_SOCKET)); }

// Needs 16 bytes at out. A longer name is cut to 15 characters, and a null name gives an empty
// text, which fails the "can" test in T5Can_Open and so leaves the port closed.
void lowerName(const char* name, char* out) {
  size_t n = 0;
  for (; name && name[n] && n < kNameMax; ++n) {
    char c = name[n];
    out[n] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  out[n] = 0;
}

int openKernel(const char* name) {
  int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) {
    T5EVSTRACE("Cannot create CAN socket %d\n", fd);
    return -1;
  }
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  if (::ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
    T5EVSTRACE("IOCTL error\n");
    ::close(fd);
    return -1;
  }
  sockaddr_can a{};
  a.can_family = AF_CAN;
  a.can_ifindex = ifr.ifr_ifindex;
  int on = 1;
  // Non-blocking mode makes the write in sendFrame return at once when the queue is full, instead
  // of stalling the exchange.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::ioctl(fd, FIONBIO, &on) != 0) {
    T5EVSTRACE("Cannot bind CAN port");
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendFrame(int fd, bool sim, uint32_t id, uint8_t length, const uint8_t* data) {
  uint8_t wire[T5CAN_WIRE] = {};
  std::memcpy(wire, &id, 4);
  // The length byte is capped at 8, yet eight data bytes are copied whatever the length, so data
  // must point to eight readable bytes.
  wire[4] = length > 8 ? 8 : length;
  std::memcpy(wire + 8, data, 8);
  if (!sim) {
    ssize_t r = ::write(fd, wire, sizeof wire);  // a full controller queue drops the frame
    (void)r;
    return;
  }
  CanSim_Send(fd, wire, false);  // a member with a full queue misses the frame
}

}  // namespace

int T5Can_Open(uint8_t* port, const char* name) {
  // Marked closed first, so that each early return leaves a record on which the exchange hooks and
  // T5Can_Close do nothing.
  UTIL_PutDword(port + T5CANP_SOCKET, static_cast<uint32_t>(-1));
  char lower[kNameMax + 1];
  lowerName(name, lower);
  if (std::strncmp(lower, "can", 3) != 0) return 0;
  int fd = PLAT_IsSimulated() ? CanSim_Join(lower) : openKernel(lower);
  if (fd < 0) return 1;
  UTIL_PutDword(port + T5CANP_SOCKET, static_cast<uint32_t>(fd));
  return 0;
}

void T5Can_Close(uint8_t* port) {
  int fd = socketOf(port);
  if (fd < 0) return;
  if (!CanSim_Leave(fd)) ::close(fd);
  UTIL_PutDword(port + T5CANP_SOCKET, static_cast<uint32_t>(-1));
}

void T5Can_OnPreExchange(uint8_t* db, uint16_t port) {
  uint8_t* p = portRecord(db, port);
  int fd = p ? socketOf(p) : -1;
  if (fd < 0) return;
  uint8_t wire[T5CAN_WIRE];
  // The bound keeps a busy bus from holding the cycle. Frames beyond it stay in the socket for the
  // next call, and skipped frames count towards it too.
  for (int k = 0; k < kReadMax; ++k) {
    ssize_t n = ::recv(fd, wire, sizeof wire, MSG_DONTWAIT);
    if (n < 0) break;
    // Fewer than 8 bytes do not hold a whole identifier and length field.
    if (n < 8) continue;
    uint32_t id;
    std::memcpy(&id, wire, 4);
    if (id & T5CAN_ERR) continue;
    uint8_t len = wire[4] > 8 ? 8 : wire[4];
    uint8_t data[8] = {};
    // A remote frame carries no data: its bytes are what the sender left.
    if (n >= 16 && !(id & T5CAN_RTR)) std::memcpy(data, wire + 8, 8);
    T5VMCan_ReceiveFrame(db, port, id, len, data);
  }
}

void T5Can_OnPostExchange(uint8_t* db, uint16_t port) {
  uint8_t* p = portRecord(db, port);
  int fd = p ? socketOf(p) : -1;
  if (fd < 0 || !T5VMCan_PeekNextSndMsg(db, port)) return;
  const bool sim = PLAT_IsSimulated();
  // The queue hands out record number plus one, so 0 can end the loop: a result of 1 means message
  // record 0.
  while (uint32_t msg = T5VMCan_PopNextSndMsg(db, port)) {
    uint8_t* r = T5VMCan_Msg(db, msg - 1);
    sendFrame(fd, sim, UTIL_GetDword(r + T5CANM_ID), r[T5CANM_LENGTH], r + T5CANM_DATA);
  }
}

uint32_t T5Can_GetErrors(uint8_t*) { return 0; }
uint32_t T5Can_GetBusOffFlag(uint8_t*) { return 0; }
void T5Can_PreOpen(uint8_t*) {}
void T5Can_PostClose(uint8_t*) {}
void T5CAN_OnSpcOut(uint8_t*, uint16_t, uint32_t, uint32_t) {}
