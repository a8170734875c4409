// Socket standard functions: TCP clients and servers and UDP datagrams over
// the runtime's non-blocking sockets. Nothing waits: a call does what the
// socket can do now. Sockets are resource rows (descriptor, id 1, kind 4),
// closed when the application ends. The TCP functions act whatever the lock
// state of their result; the UDP ones do nothing while it is locked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/t5_rsc.h"
#include "iec/target/t5_socket.h"
#include "ieclib/stdlib/t5_stf.h"
#include "ieclib/stdlib/t5_stfsvc.h"

using namespace t5lib;

namespace {

constexpr uint32_t kAddrText = 64;  // an address:port text is shorter than this

// The socket of identifier `s`, or -1 unless this application holds it.
T5Socket socketOf(uint8_t* db, int32_t s, uint8_t** row = nullptr) {
  if (s == T5_INVSOCKET) return T5_INVSOCKET;
  uint8_t* r = T5VMRsc_FindSocket(db, s);
  if (!r) return T5_INVSOCKET;
  if (row) *row = r;
  return s;
}

T5Socket operandSocket(uint8_t* db, uint16_t index) { return socketOf(db, D(db, index)); }

// Program sockets take their descriptors round a ring above the
// controller's own, so that the identifier of a socket the runtime dropped
// (its peer gone, a failed connection) is not given to the next socket at
// once: the program still holding it would reach its new socket through it.
constexpr int kRingFirst = 256, kRingEnd = 1024;
int g_ringNext = kRingFirst;

// The socket moved to the next free descriptor of the ring; as it came when
// the ring has no room.
T5Socket ringed(T5Socket s) {
  for (int pass = 0; pass < 2; ++pass) {
    const int moved = ::fcntl(s, F_DUPFD_CLOEXEC, g_ringNext);
    if (moved >= 0 && moved < kRingEnd) {
      ::close(s);
      g_ringNext = moved + 1 < kRingEnd ? moved + 1 : kRingFirst;
      return moved;
    }
    if (moved >= 0) ::close(moved);
    g_ringNext = kRingFirst;
  }
  return s;
}

// Records a new socket in a free row (the caller checked there is one); its
// identifier.
T5Socket record(uint8_t* db, uint8_t* row, T5Socket s) {
  s = ringed(s);
  UTIL_PutDword(row + T5RSC_HANDLE, static_cast<uint32_t>(s));
  UTIL_PutDword(row + T5RSC_BYTES, 0);
  UTIL_PutWord(row + T5RSC_ID, 1);
  UTIL_PutWord(row + T5RSC_KIND, T5RSC_SOCKET);
  T5VMRsc_Attach(db, row, nullptr);
  return s;
}

// Closes a socket (abortive) and frees its row.
void drop(uint8_t* db, T5Socket s) {
  uint8_t* row = nullptr;
  if (socketOf(db, s, &row) == T5_INVSOCKET) return;
  T5VMRsc_Free(db, row);
}

// Bytes to move: min(count, room); a count of 0 or less moves nothing.
uint16_t amount(int32_t count, uint32_t room) {
  if (count <= 0) return 0;
  return static_cast<uint16_t>(static_cast<uint32_t>(count) < room ? static_cast<uint32_t>(count) : room);
}

uint32_t dint(uint8_t* db, const uint16_t* a, int32_t v) {
  PutD(db, a[0], v);
  return 1;
}
uint32_t boolean(uint8_t* db, const uint16_t* a, bool v) {
  PutB(db, a[0], v);
  return 1;
}

// TCP send or receive of n bytes at p; a failure or an orderly close by the
// peer drops the socket and gives 0.
int32_t tcpMove(uint8_t* db, T5Socket s, uint16_t n, uint8_t* p, bool send) {
  if (s == T5_INVSOCKET || !p) return 0;
  uint8_t failed = 0;
  uint16_t done = send ? T5Socket_Send(s, n, p, &failed) : T5Socket_Receive(s, n, p, &failed);
  if (failed) {
    drop(db, s);
    return 0;
  }
  return done;
}

// The 16-byte address operand, null (with the trace) when it has fewer
// than 16 elements or lies outside its area.
uint8_t* address(uint8_t* db, uint16_t index, uint16_t n) {
  if (n < T5_ADDR_SIZE) {
    T5EVSTRACE("UDP address must be USINT[%u]", T5_ADDR_SIZE);
    return nullptr;
  }
  return Array(db, T5C_USINT, index, n);
}

}  // namespace

// ---- TCP ----

uint32_t _STFS_TCPLISTEN(uint8_t* db, const uint16_t* a) {
  T5Socket s = T5_INVSOCKET;
  if (uint8_t* row = T5VMRsc_GetFreeItem(db)) {
    const uint16_t port = static_cast<uint16_t>(D(db, a[1]));
    const int backlog = static_cast<uint16_t>(D(db, a[2]));
    if (T5Socket_CreateListeningSocket(port, backlog, &s, nullptr) == 0 && s != T5_INVSOCKET) s = record(db, row, s);
    else s = T5_INVSOCKET;
  }
  return dint(db, a, s);
}

uint32_t _STFS_TCPACCEPT(uint8_t* db, const uint16_t* a) {
  T5Socket c = T5_INVSOCKET;
  uint8_t* row = T5VMRsc_GetFreeItem(db);
  T5Socket listener = operandSocket(db, a[1]);
  if (row && listener != T5_INVSOCKET) {
    c = T5Socket_Accept(listener, nullptr);
    if (c != T5_INVSOCKET) c = record(db, row, c);
  }
  return dint(db, a, c);
}

uint32_t _STFS_TCPCONNECT(uint8_t* db, const uint16_t* a) {
  T5Socket s = T5_INVSOCKET;
  if (uint8_t* row = T5VMRsc_GetFreeItem(db)) {
    char ip[kTextRoom];
    Text(db, a[1], ip);
    uint8_t pending = 0;
    if (T5Socket_CreateConnectedSocket(ip, static_cast<uint16_t>(D(db, a[2])), &s, &pending) == 0 &&
        s != T5_INVSOCKET)
      s = record(db, row, s);
    else s = T5_INVSOCKET;
  }
  return dint(db, a, s);
}

uint32_t _STFS_TCPISCONNECTED(uint8_t* db, const uint16_t* a) {
  T5Socket s = operandSocket(db, a[1]);
  bool connected = false;
  if (s != T5_INVSOCKET) {
    uint8_t failed = 0;
    connected = T5Socket_CheckPendingConnect(s, &failed) == 0;
    if (failed) drop(db, s);
  }
  return boolean(db, a, connected);
}

uint32_t _STFS_TCPISVALID(uint8_t* db, const uint16_t* a) {
  return boolean(db, a, operandSocket(db, a[1]) != T5_INVSOCKET);
}

uint32_t _STFS_TCPCLOSE(uint8_t* db, const uint16_t* a) {
  T5Socket s = operandSocket(db, a[1]);
  drop(db, s);
  return boolean(db, a, s != T5_INVSOCKET);
}

uint32_t _STFS_TCPSEND(uint8_t* db, const uint16_t* a) {
  T5Socket s = operandSocket(db, a[1]);
  uint8_t* r = T5VMStr_Record(db, a[3]);
  const uint16_t n = r ? amount(D(db, a[2]), r[0]) : 0;
  return dint(db, a, tcpMove(db, s, n, r ? r + 2 : nullptr, true));
}

uint32_t _STFS_TCPRECEIVE(uint8_t* db, const uint16_t* a) {
  T5Socket s = operandSocket(db, a[1]);
  uint8_t* r = T5VMStr_Record(db, a[3]);
  if (s == T5_INVSOCKET || !r) return dint(db, a, 0);
  uint8_t buf[kTextRoom];
  const int32_t got = tcpMove(db, s, amount(D(db, a[2]), r[0]), buf, false);
  if (!Locked(db, a[3], kLockString)) T5VMStr_AscForce(r, buf, static_cast<uint32_t>(got));
  return dint(db, a, got);
}

uint32_t _STFS_TCPSENDARRAY(uint8_t* db, const uint16_t* a) {
  T5Socket s = operandSocket(db, a[1]);
  uint8_t* p = Array(db, T5C_USINT, a[3], a[4]);
  return dint(db, a, tcpMove(db, s, amount(D(db, a[2]), a[4]), p, true));
}

uint32_t _STFS_TCPRCVARRAY(uint8_t* db, const uint16_t* a) {
  T5Socket s = operandSocket(db, a[1]);
  uint8_t* p = Array(db, T5C_USINT, a[3], a[4]);
  return dint(db, a, tcpMove(db, s, amount(D(db, a[2]), a[4]), p, false));
}

// ---- UDP ----

uint32_t _STFS_UDPCREATE(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32)) return 1;
  T5Socket s = T5_INVSOCKET;
  if (uint8_t* row = T5VMRsc_GetFreeItem(db)) {
    if (T5Socket_UdpCreate(static_cast<uint16_t>(D(db, a[1])), &s) == 0 && s != T5_INVSOCKET) s = record(db, row, s);
    else s = T5_INVSOCKET;
  }
  return dint(db, a, s);
}

// STRING address, port, address array, n: TRUE when the text is a dotted
// IPv4 address (an address:port text below 64 characters takes its port);
// any other text leaves the address as it was.
uint32_t _STFS_UDPADDRMAKE(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  uint8_t* addr = address(db, a[3], a[4]);
  if (!addr) return boolean(db, a, false);
  char text[kTextRoom];
  const uint32_t len = Text(db, a[1], text);
  char host[kTextRoom];
  std::memcpy(host, text, len + 1);
  if (len < kAddrText)
    if (char* colon = std::strchr(host, ':')) *colon = 0;
  in_addr ip;
  if (inet_pton(AF_INET, host, &ip) != 1) return boolean(db, a, false);
  T5Socket_UdpAddrMake(addr, text, static_cast<uint16_t>(D(db, a[2])));
  return boolean(db, a, true);
}

uint32_t _STFS_UDPSENDTO(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const uint8_t* addr = address(db, a[3], a[4]);
  if (!addr) return boolean(db, a, false);
  T5Socket s = operandSocket(db, a[1]);
  const uint8_t* r = T5VMStr_Record(db, a[5]);
  const uint16_t n = r ? amount(D(db, a[2]), r[1] < r[0] ? r[1] : r[0]) : 0;
  return boolean(db, a, s != T5_INVSOCKET && n && T5Socket_UdpSendTo(s, addr, r + 2, n) == 0);
}

uint32_t _STFS_UDPSENDTOARRAY(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock8)) return 1;
  const uint8_t* addr = address(db, a[3], a[4]);
  if (!addr) return boolean(db, a, false);
  T5Socket s = operandSocket(db, a[1]);
  const uint8_t* p = Array(db, T5C_USINT, a[5], a[6]);
  const uint16_t n = amount(D(db, a[2]), a[6]);
  return boolean(db, a, s != T5_INVSOCKET && p && n && T5Socket_UdpSendTo(s, addr, p, n) == 0);
}

// The target STRING gets the datagram (its length 0 when none was waiting);
// it is written whatever its lock bit.
uint32_t _STFS_UDPRCVFROM(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32)) return 1;
  uint8_t* addr = address(db, a[3], a[4]);
  if (!addr) return dint(db, a, 0);
  T5Socket s = operandSocket(db, a[1]);
  uint8_t* r = T5VMStr_Record(db, a[5]);
  if (s == T5_INVSOCKET || !r) return dint(db, a, 0);
  const uint16_t n = amount(D(db, a[2]), r[0]);
  if (!n) return dint(db, a, 0);
  uint8_t buf[kTextRoom];
  const uint16_t got = T5Socket_UdpRecvFrom(s, buf, n, addr);
  T5VMStr_AscForce(r, buf, got);
  return dint(db, a, got);
}

uint32_t _STFS_UDPRCVFROMARRAY(uint8_t* db, const uint16_t* a) {
  if (Locked(db, a[0], kLock32)) return 1;
  uint8_t* addr = address(db, a[3], a[4]);
  if (!addr) return dint(db, a, 0);
  T5Socket s = operandSocket(db, a[1]);
  uint8_t* p = Array(db, T5C_USINT, a[5], a[6]);
  const uint16_t n = amount(D(db, a[2]), a[6]);
  if (s == T5_INVSOCKET || !p || !n) return dint(db, a, 0);
  return dint(db, a, T5Socket_UdpRecvFrom(s, p, n, addr));
}
