// CAN messages of an IEC application: tables, exchange, application messages.
#include "iec/target/t5_vmcan.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/base/bytes.h"
#include "iec/t5_cnv.h"
#include "iec/t5_db.h"
#include "iec/t5_tools.h"
#include "iec/target/t5_can.h"

namespace {

constexpr uint32_t kDay = 86400000u;
constexpr uint8_t kRcvStatus = 0x80;
constexpr uint8_t kTimerStarted = 37;  // message record byte: last send time set
// Mapping record fields: the definition's fields decoded at build (kind,
// byte position, bit mask, length, CAN-side and variable types, byte swap),
// the scaling pair's offset in the image (0: none), the message record, the
// variable and its lock byte (database offsets), the lock mask.
constexpr uint32_t kMKind = 0, kMPos = 1, kMMask = 2, kMLen = 3, kMScale = 4, kMMsg = 8, kMVar = 12, kMLock = 16,
                   kMLockMask = 20, kMCanType = 21, kMVarType = 22, kMSwap = 23;
// kMSwap bits: 0x01 byte swap; 0x02 received bytes of integer types without
// bit mask or scaling (the direct path).
constexpr uint8_t kSwap = 0x01, kDirect = 0x02;
// Definition header.
constexpr uint32_t kDefVersion = 0, kDefPorts = 2, kDefRcv = 4, kDefSnd = 6, kDefMaps = 8, kDefApp = 10,
                   kDefPortAt = 12, kDefRcvAt = 16, kDefSndAt = 20, kDefMapAt = 24, kDefScaleAt = 28;
constexpr uint32_t kDefHeader = 32;
// Kinds below 0x80 move message data between the frame and a variable. Those from 0x81 on exchange
// state and control values such as error counts, received marks, send requests and the length.
enum MapKind : uint8_t {
  kRcvBytes = 1, kSndBytes = 2, kRcvBits = 17, kSndBits = 18, kRcv19 = 33, kSnd19 = 34, kErrors = 0x81,
  kBusOff = 0x82, kMsgReceived = 0x83, kPortReceived = 0x84, kSendRequest = 0x85, kStatusWord = 0x86,
  kSpecialOut = 0x87, kLength = 0x88,
};
// Held in the low four bits of a message definition's flag byte. With any other value the exchange
// does not queue the message.
enum SendMode : uint8_t { kCyclic = 1, kOnRequest = 2, kOnChange = 3 };

uint32_t ld32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);  // little-endian host
  return v;
}

// Integer and BOOL types: the conversion of T5VMCnv_ConvBin done inline.
constexpr uint32_t kIntTypes = 1u << T5C_BOOL | 1u << T5C_SINT | 1u << T5C_USINT | 1u << T5C_INT |
                               1u << T5C_UINT | 1u << T5C_DINT | 1u << T5C_UDINT | 1u << T5C_TIME |
                               1u << T5C_LINT | 1u << T5C_ULINT;
// The range test comes first because shifting a 32-bit value by 32 or more is undefined.
bool intType(uint8_t t) { return t < 32 && ((kIntTypes >> t) & 1u); }
// Widens a raw value to 64 bits by its type. INT and DINT are sign-extended, so 0xFFFE read as INT
// and stored into a DINT stays -2.
uint64_t intLoad(uint64_t raw, uint8_t t) {
  switch (t) {
    case T5C_BOOL: return (raw & 0xFF) != 0;
    case T5C_SINT: case T5C_USINT: return raw & 0xFF;
    case T5C_INT: return static_cast<uint64_t>(int64_t{static_cast<int16_t>(raw)});
    case T5C_UINT: return raw & 0xFFFF;
    case T5C_DINT: return static_cast<uint64_t>(int64_t{static_cast<int32_t>(raw)});
    case T5C_UDINT: case T5C_TIME: return raw & 0xFFFFFFFFu;
    default: return raw;
  }
}
// Keeps the low bytes without saturating: 300 stored into a USINT becomes 44. Copying from the
// start of v relies on the little-endian host.
void intStore(uint8_t* dst, uint8_t t, uint64_t v) {
  switch (t) {
    case T5C_BOOL: *dst = v != 0; break;
    case T5C_SINT: case T5C_USINT: *dst = static_cast<uint8_t>(v); break;
    case T5C_INT: case T5C_UINT: std::memcpy(dst, &v, 2); break;
    case T5C_DINT: case T5C_UDINT: case T5C_TIME: std::memcpy(dst, &v, 4); break;
    default: std::memcpy(dst, &v, 8); break;
  }
}

// Decoded header of the CAN definition. `at` is 0 when the image has none, and all counts are then
// 0. It points into the image and must not outlive it.
struct Def {
  const T5CodeImage* c;
  uint32_t at = 0;
  uint16_t version = 0, ports = 0, rcv = 0, snd = 0, maps = 0, app = 0;
  uint32_t portAt = 0, rcvAt = 0, sndAt = 0, mapAt = 0, scaleAt = 0;
};

Def readDef(const T5CodeImage& c) {
  Def d;
  d.c = &c;
  uint32_t at = T5VMCode_GetExt(c, T5EXT_CANDEF);
  // A missing or cut-off header is treated as no definition rather than as an error.
  if (!at || !c.has(at, kDefHeader)) return d;
  d.at = at;
  d.version = c.w(at + kDefVersion);
  d.ports = c.w(at + kDefPorts);
  d.rcv = c.w(at + kDefRcv);
  d.snd = c.w(at + kDefSnd);
  d.maps = c.w(at + kDefMaps);
  d.app = c.w(at + kDefApp);
  d.portAt = c.d(at + kDefPortAt);
  d.rcvAt = c.d(at + kDefRcvAt);
  d.sndAt = c.d(at + kDefSndAt);
  d.mapAt = c.d(at + kDefMapAt);
  // Only headers of version 2 and up carry the scaling table's offset. For older ones 0 turns
  // scaling off.
  d.scaleAt = d.version >= 2 ? c.d(at + kDefScaleAt) : 0;
  return d;
}

// Message records of a definition, counted without wrapping.
uint64_t msgTotal(const Def& d) { return uint64_t{d.rcv} + d.snd + 2ull * d.ports * d.app; }

// Offsets of n message definitions from `at` (16 or 24 bytes each).
bool walkMessages(const T5CodeImage& c, uint32_t at, uint32_t n, std::vector<uint32_t>* out) {
  // Records differ in size, so definition i can only be found by walking from the first. Bit 7 of
  // byte 15 says that 8 initial data bytes follow. The short size is checked before that byte is
  // read, the full size after.
  for (uint32_t i = 0; i < n; ++i) {
    if (!c.has(at, T5CAN_MSGDEF)) return false;
    uint32_t size = (c.b(at + 15) & 0x80) ? T5CAN_MSGDEF_INIT : T5CAN_MSGDEF;
    if (!c.has(at, size)) return false;
    out->push_back(at);
    at += size;
  }
  return true;
}

uint8_t* msgRec(uint8_t* db, uint32_t n) { return T5Db_Table(db, T5TB_CAN2) + T5CAN_MSG * n; }
uint8_t* mapRec(uint8_t* db, uint32_t n) { return T5Db_Table(db, T5TB_CAN3) + T5CAN_MAP * n; }
uint16_t msgFlags(const uint8_t* m) { return UTIL_GetWord(m + T5CANM_FLAGS); }
void setMsgFlags(uint8_t* m, uint16_t f) { UTIL_PutWord(m + T5CANM_FLAGS, f); }
uint16_t portFlags(const uint8_t* p) { return UTIL_GetWord(p + T5CANP_FLAGS); }
void setPortFlags(uint8_t* p, uint16_t f) { UTIL_PutWord(p + T5CANP_FLAGS, f); }
uint16_t nbPorts(uint8_t* db) { return T5Db_Count(db, T5TB_CAN1); }

// One bit per group of types, chosen mostly by width, within the lock byte of a variable index. A
// type without a bit gives 0, which varLocked reads as unlocked.
uint8_t lockMaskOf(uint16_t type) {
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 0x01;
    case T5C_INT: case T5C_UINT: return 0x02;
    case T5C_DINT: case T5C_REAL: case T5C_UDINT: return 0x04;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return 0x08;
    case T5C_TIME: return 0x10;
    default: return 0;
  }
}

// Fills one record from its definition: identifier at 0, port at 12, length at 14, flags at 15. In
// the flags the low four bits are the mode, 0x40 the send option and 0x80 initial data. A length
// above 8 is cut to 8, which later copies into the data bytes rely on.
void fillMessage(const T5CodeImage& c, uint8_t* m, uint32_t def, uint16_t port, bool send) {
  std::memset(m, 0, T5CAN_MSG);
  UTIL_PutDword(m + T5CANM_DEF, def);
  UTIL_PutWord(m + T5CANM_PORT, port);
  UTIL_PutDword(m + T5CANM_ID, c.d(def));
  uint8_t flags = c.b(def + 15);
  if (flags & 0x80) std::memcpy(m + T5CANM_DATA, c.p + def + 16, 8);
  uint8_t len = c.b(def + 14);
  m[T5CANM_LENGTH] = len > 8 ? 8 : len;
  m[T5CANM_MODE] = flags & 0x0F;
  uint16_t f = 0;
  if (send) f = static_cast<uint16_t>(T5CANMSG_SEND | ((flags & 0x40) ? T5CANMSG_OPTION : 0));
  setMsgFlags(m, f);
}

// Rebuilds the three CAN tables from the image: clear them, check the definition against the
// allocated sizes, then fill messages, ports and mappings in that order. Mappings need the message
// records' final positions, so they come last. It opens nothing; the caller does that after
// T5RET_OK.
int build(const T5CodeImage& c, uint8_t* db) {
  Def d = readDef(c);
  uint16_t ports = T5Db_Alloc(db, T5TB_CAN1);
  uint32_t msgs = T5Db_Alloc(db, T5TB_CAN2), maps = T5Db_Alloc(db, T5TB_CAN3);
  std::memset(T5Db_Table(db, T5TB_CAN1), 0, T5Db_TableSize(db, T5TB_CAN1));
  std::memset(T5Db_Table(db, T5TB_CAN2), 0, T5Db_TableSize(db, T5TB_CAN2));
  std::memset(T5Db_Table(db, T5TB_CAN3), 0, T5Db_TableSize(db, T5TB_CAN3));
  // Zero counts make a database without a CAN definition, or one refused by the first checks, look
  // empty to the exchange.
  for (int t = T5TB_CAN1; t <= T5TB_CAN3; ++t) {
    UTIL_PutWord(T5Db_Desc(db, t) + T5DESC_COUNT, 0);
    UTIL_PutWord(T5Db_Desc(db, t) + T5DESC_USED, 0);
  }
  // No port holds a socket until it opens: the close after a build that
  // fails half-way leaves descriptor 0 (and every other) alone.
  for (uint16_t p = 0; p < ports; ++p)
    UTIL_PutDword(T5Db_Table(db, T5TB_CAN1) + T5CAN_PORT * p + T5CANP_SOCKET, static_cast<uint32_t>(-1));
  if (!d.at) return T5RET_OK;
  // Compared with the allocated sizes, since a hot build reuses tables that were sized for an
  // earlier application.
  if (d.ports > ports || msgTotal(d) > msgs || d.maps > maps) return T5RET_ERROR;
  if (!c.has(d.portAt, T5CAN_PORTDEF * d.ports) || !c.has(d.mapAt, T5CAN_MAPDEF * d.maps)) return T5RET_ERROR;
  if (d.scaleAt && !c.has(d.scaleAt, 8u * d.maps)) return T5RET_ERROR;
  // The counts have to be set before the filling below, because T5VMCan_Port returns null for a
  // port at or past the count.
  UTIL_PutWord(T5Db_Desc(db, T5TB_CAN1) + T5DESC_COUNT, d.ports);
  UTIL_PutWord(T5Db_Desc(db, T5TB_CAN2) + T5DESC_COUNT, static_cast<uint16_t>(msgTotal(d)));
  UTIL_PutWord(T5Db_Desc(db, T5TB_CAN2) + T5DESC_USED, static_cast<uint16_t>(d.rcv + d.snd));
  UTIL_PutWord(T5Db_Desc(db, T5TB_CAN3) + T5DESC_COUNT, d.maps);
  std::vector<uint32_t> rcv, snd;
  if (!walkMessages(c, d.rcvAt, d.rcv, &rcv) || !walkMessages(c, d.sndAt, d.snd, &snd)) return T5RET_ERROR;
  // Every message names a port of the definition.
  for (uint32_t m : rcv)
    if (c.w(m + 12) >= d.ports) return T5RET_ERROR;
  for (uint32_t m : snd)
    if (c.w(m + 12) >= d.ports) return T5RET_ERROR;
  // Receive messages ordered by port, then identifier (binary search); send
  // messages by port. recRcv[i] / recSnd[i]: record of definition i.
  std::vector<uint32_t> order(rcv.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // T5VMCan_FindRcvMsg searches by halves and depends on this order. The stable sort keeps equal
  // identifiers in definition order.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    uint16_t pa = c.w(rcv[a] + 12), pb = c.w(rcv[b] + 12);
    return pa != pb ? pa < pb : c.d(rcv[a]) < c.d(rcv[b]);
  });
  std::vector<uint32_t> recRcv(rcv.size()), recSnd(snd.size());
  for (uint32_t k = 0; k < order.size(); ++k) {
    // Mappings name messages by definition number, so the new place is remembered. If definition 0
    // has identifier 0x200 and definition 1 has 0x100 on the same port, order is {1, 0}, recRcv[1]
    // is 0 and recRcv[0] is 1.
    recRcv[order[k]] = k;
    fillMessage(c, msgRec(db, k), rcv[order[k]], c.w(rcv[order[k]] + 12), false);
  }
  std::vector<uint32_t> sorder(snd.size());
  for (uint32_t i = 0; i < sorder.size(); ++i) sorder[i] = i;
  std::stable_sort(sorder.begin(), sorder.end(), [&](uint32_t a, uint32_t b) { return c.w(snd[a] + 12) < c.w(snd[b] + 12); });
  for (uint32_t k = 0; k < sorder.size(); ++k) {
    // Send records follow all receive records, so the first one has number d.rcv.
    recSnd[sorder[k]] = d.rcv + k;
    fillMessage(c, msgRec(db, d.rcv + k), snd[sorder[k]], c.w(snd[sorder[k]] + 12), true);
  }
  // Each port's first message record and count, from one pass over the
  // messages (a record's port lies below the port count, checked above).
  struct Run {
    uint16_t first = 0, count = 0;
  };
  std::vector<Run> rcvRun(d.ports), sndRun(d.ports);
  // Sorting has put a port's messages side by side, so a first number and a count describe them
  // fully.
  for (uint32_t k = 0; k < uint32_t{d.rcv} + d.snd; ++k) {
    uint16_t p = UTIL_GetWord(msgRec(db, k) + T5CANM_PORT);
    if (p >= d.ports) continue;
    Run& run = k < d.rcv ? rcvRun[p] : sndRun[p];
    if (run.count++ == 0) run.first = static_cast<uint16_t>(k);
  }
  for (uint16_t p = 0; p < d.ports; ++p) {
    uint8_t* r = T5VMCan_Port(db, p);
    uint32_t def = d.portAt + T5CAN_PORTDEF * p;
    UTIL_PutDword(r + T5CANP_DEF, def);
    UTIL_PutWord(r + T5CANP_RCVFIRST, rcvRun[p].first);
    UTIL_PutWord(r + T5CANP_RCVCOUNT, rcvRun[p].count);
    UTIL_PutWord(r + T5CANP_SNDFIRST, sndRun[p].first);
    UTIL_PutWord(r + T5CANP_SNDCOUNT, sndRun[p].count);
    // Application slots come after the defined messages, for each port d.app receive slots and
    // then d.app send slots. With 3 receive and 2 send messages and d.app 4, port 1 starts at 3 +
    // 2 + 8 = 13: it receives in 13 to 16 and sends from 17 to 20.
    uint32_t appBase = uint32_t{d.rcv} + d.snd + 2u * d.app * p;
    UTIL_PutWord(r + T5CANP_APPRCV, static_cast<uint16_t>(appBase));
    UTIL_PutWord(r + T5CANP_APPSND, static_cast<uint16_t>(appBase + d.app));
    for (uint32_t k = 0; k < 2u * d.app; ++k) UTIL_PutWord(msgRec(db, appBase + k) + T5CANM_PORT, p);
    size_t n = 0;
    while (n < 15 && c.b(def + 16 + static_cast<uint32_t>(n))) ++n;
    std::memcpy(r + T5CANP_NAME, c.p + def + 16, n);
    // Makes cyclic and on-change messages due in the first exchange after a build, whatever their
    // intervals. The exchange clears it at its end.
    uint16_t flags = T5CANPORT_FIRST;
    if (c.w(def + 4) == 1) flags |= T5CANPORT_MODE;
    setPortFlags(r, flags);
    UTIL_PutWord(r + T5CANP_APPCOUNT, d.app);
    r[T5CANP_OPTIONS] = static_cast<uint8_t>(c.w(def + 6));
    UTIL_PutDword(r + T5CANP_SOCKET, static_cast<uint32_t>(-1));
  }
  for (uint32_t i = 0; i < d.maps; ++i) {
    uint32_t def = d.mapAt + T5CAN_MAPDEF * i;
    uint16_t msg = c.w(def);
    bool send = c.b(def + 8) != 0;
    // The message number counts within its own direction, so the send flag decides which count
    // limits it.
    if (msg >= (send ? d.snd : d.rcv)) return T5RET_ERROR;
    uint8_t* r = mapRec(db, i);
    r[kMKind] = c.b(def + 3);
    r[kMPos] = c.b(def + 2);
    r[kMMask] = c.b(def + 4);
    r[kMLen] = c.b(def + 5);
    r[kMCanType] = c.b(def + 6);
    r[kMSwap] = c.b(def + 7) ? kSwap : 0;
    r[kMVarType] = c.b(def + 9);
    uint32_t rec = send ? recSnd[msg] : recRcv[msg];
    // Kept as an offset from the database start, not as a pointer, so the record holds wherever
    // the database lies in memory.
    UTIL_PutDword(r + kMMsg, static_cast<uint32_t>(msgRec(db, rec) - db));
    if (d.scaleAt) {
      uint32_t pair = d.scaleAt + 8 * i;
      float gain = UTIL_GetFloat(c.p + pair), offset = UTIL_GetFloat(c.p + pair + 4);
      // A pair of gain 1 and offset 0 changes nothing. Leaving kMScale at 0 keeps such a mapping
      // on the integer path, without a detour through floating point.
      if (!(gain == 1.0f && offset == 0.0f)) UTIL_PutDword(r + kMScale, pair);
    }
    uint16_t type = c.b(def + 9), index = c.w(def + 10);
    uint8_t* var = nullptr;
    // Index 0 means the variable is given by its byte offset in the T5TB_CTSEG table. Comparing
    // size with seg - off, after off < seg, cannot overflow. Such a variable gets no lock byte.
    if (index == 0) {
      uint32_t off = c.d(def + 12), seg = T5Db_TableSize(db, T5TB_CTSEG);
      uint32_t size = T5VMCnv_SizeOf(type);
      if (size && off < seg && size <= seg - off) var = T5Db_Table(db, T5TB_CTSEG) + off;
    } else {
      var = T5Tools_GetAnyParam(db, type, index, nullptr, nullptr);
      if (var && index < T5Db_Alloc(db, T5TB_LOCK)) {
        UTIL_PutDword(r + kMLock, T5Db_TableOffset(db, T5TB_LOCK) + index);
        r[kMLockMask] = lockMaskOf(type);
      }
    }
    // A variable that cannot be resolved leaves the offset 0. The build still succeeds and
    // exchangeMap skips the mapping.
    if (var) UTIL_PutDword(r + kMVar, static_cast<uint32_t>(var - db));
    // All conditions of the direct path are settled once here, the position and length limits
    // among them. exchangeMap relies on that and does not check them again on this path.
    if (!send && r[kMKind] == 1 && !r[kMMask] && !ld32(r + kMScale) && r[kMLen] >= 1 &&
        r[kMPos] + r[kMLen] <= 8 && intType(r[kMCanType]) && intType(r[kMVarType]))
      r[kMSwap] = static_cast<uint8_t>(r[kMSwap] | kDirect);
  }
  return T5RET_OK;
}

// ---- exchange ----

struct Map {
  uint8_t* rec;
  const T5CodeImage* c;
  uint32_t def;
  uint8_t kind, pos, mask, len, canType, swap, varType;
};

// Offset 0 stands for a variable without a lock byte. A locked variable is not overwritten by
// received data or by counts.
bool varLocked(uint8_t* db, const uint8_t* r) {
  uint32_t at = ld32(r + kMLock);
  return at && (db[at] & r[kMLockMask]);
}

// Gain and offset of a mapping (1 and 0 without a pair).
void scaling(const T5CodeImage& c, const uint8_t* r, double* gain, double* offset) {
  // The pair is checked against the image again at run time. If it does not fit, the value passes
  // unscaled.
  uint32_t pair = ld32(r + kMScale);
  bool ok = pair && c.has(pair, 8);
  *gain = ok ? UTIL_GetFloat(c.p + pair) : 1.0;
  *offset = ok ? UTIL_GetFloat(c.p + pair + 4) : 0.0;
}

// A CAN-side raw value (its bytes little-endian in a 64-bit word) into the
// variable.
void toVariable(const T5CodeImage& c, const uint8_t* r, uint8_t* var, uint8_t varType, uint64_t u,
                uint8_t canType) {
  // Covers the common unscaled integer mappings without a call to the general conversion.
  if (!ld32(r + kMScale) && intType(varType) && intType(canType)) {
    intStore(var, varType, intLoad(u, canType));
    return;
  }
  uint8_t raw[8];
  std::memcpy(raw, &u, 8);
  if (!ld32(r + kMScale)) {
    T5VMCnv_ConvBin(var, raw, varType, canType);
    return;
  }
  double v = 0, gain, offset;
  T5VMCnv_ConvBin(&v, raw, T5C_LREAL, canType);
  scaling(c, r, &gain, &offset);
  // Inverse of the sending formula raw = value * gain + offset. With gain 0.5 and offset 10, a
  // variable of 40 is sent as 30, and a received 30 gives (30 - 10) / 0.5 = 40. A gain of 0 yields
  // 0 instead of a division by zero.
  v = gain != 0.0 ? (v - offset) / gain : 0.0;
  T5VMCnv_ConvBin(var, &v, varType, T5C_LREAL);
}

// The variable into a CAN-side raw value (8 bytes, little-endian).
void fromVariable(const T5CodeImage& c, const uint8_t* r, const uint8_t* var, uint8_t varType, uint8_t* raw,
                  uint8_t canType) {
  // Cleared in full because the callers read all 8 bytes or the mapping's length, which may be
  // more than the CAN type's conversion fills.
  std::memset(raw, 0, 8);
  if (!ld32(r + kMScale)) {
    T5VMCnv_ConvBin(raw, var, canType, varType);
    return;
  }
  double v = 0, gain, offset;
  T5VMCnv_ConvBin(&v, var, T5C_LREAL, varType);
  scaling(c, r, &gain, &offset);
  v = v * gain + offset;
  T5VMCnv_ConvBin(raw, &v, canType, T5C_LREAL);
}

// Bits of a bit field in order: (byte, bit mask) of bit i; false when the
// field leaves the 8 data bytes.
struct BitWalk {
  uint32_t byte;
  uint8_t bit;
  bool swap;
  // Steps to the following bit: upwards from 0x01 to 0x80 without swap, downwards from 0x80 to
  // 0x01 with it. Both go on in the next higher byte. False once the walk has left the 8 data
  // bytes.
  bool next() {
    if (swap) {
      bit = static_cast<uint8_t>(bit >> 1);
      if (!bit) {
        bit = 0x80;
        ++byte;
      }
    } else {
      bit = static_cast<uint8_t>(bit << 1);
      if (!bit) {
        bit = 0x01;
        ++byte;
      }
    }
    return byte < 8;
  }
};

// Without swap the mask is the first bit itself. With swap the walk starts one bit below the mask:
// 0x10 starts at 0x08, and 0x01 wraps to 0x80 of the same byte. An empty mask starts at 0x01, or
// at 0x80 with swap.
BitWalk startBits(uint8_t pos, uint8_t mask, bool swap) {
  BitWalk w{pos, mask, swap};
  if (swap) {
    w.bit = static_cast<uint8_t>(mask >> 1);
    if (!w.bit) w.bit = 0x80;
  }
  if (!w.bit) w.bit = 0x01;
  return w;
}

// Without swap the first bit walked is the lowest of the value, with swap the highest. Example
// without swap: pos 0, mask 0x40, n 4 walks bits 6 and 7 of byte 0, then bits 0 and 1 of byte 1.
// Data 0x80 0x01 gives 0, 1, 1, 0, which is the value 6.
bool readBits(const uint8_t* data, uint8_t pos, uint8_t mask, uint8_t n, bool swap, uint64_t* value) {
  if (n == 0 || n > 64 || pos >= 8) return false;
  BitWalk w = startBits(pos, mask, swap);
  uint64_t v = 0;
  for (uint8_t i = 0; i < n; ++i) {
    if (w.byte >= 8) return false;
    uint64_t b = (data[w.byte] & w.bit) ? 1 : 0;
    if (swap) v = v << 1 | b;
    else v |= b << i;
    // No step after the last bit, so a field that ends exactly at the end of byte 7 is accepted.
    if (i + 1 < n && !w.next()) return false;
  }
  *value = v;
  return true;
}

bool writeBits(uint8_t* data, uint8_t pos, uint8_t mask, uint8_t n, bool swap, uint64_t value) {
  uint64_t probe;
  // A trial read checks the whole field first. A field that would run out of the data is refused
  // before a single bit has changed.
  if (!readBits(data, pos, mask, n, swap, &probe)) return false;
  BitWalk w = startBits(pos, mask, swap);
  for (uint8_t i = 0; i < n; ++i) {
    // Mirrors readBits: with swap the highest of the n bits goes out first, otherwise the lowest.
    bool on = swap ? (value >> (n - 1 - i)) & 1u : (value >> i) & 1u;
    data[w.byte] = static_cast<uint8_t>(on ? data[w.byte] | w.bit : data[w.byte] & ~w.bit);
    if (i + 1 < n) w.next();
  }
  return true;
}

// Stores a count or flag, converted from UDINT to the variable's type, unless the variable is
// locked.
void writeCount(uint8_t* db, const uint8_t* r, uint8_t* var, uint8_t varType, uint32_t value) {
  if (varLocked(db, r)) return;
  T5VMCnv_ConvBin(var, &value, varType, T5C_UDINT);
}

// A receive mapping (kinds 1, 17, 33) of a received message.
void receiveMap(const T5CodeImage& c, const uint8_t* r, uint8_t* var, const uint8_t* data) {
  uint8_t kind = r[kMKind], pos = r[kMPos], mask = r[kMMask], len = r[kMLen], canType = r[kMCanType],
          varType = r[kMVarType];
  bool swap = r[kMSwap] & kSwap;
  uint64_t u = 0;
  if (kind == kRcvBytes) {
    if (len == 0 || pos + len > 8) return;
    // With a mask the mapping is a single BOOL: any masked bit set in the byte gives 1. Swap and
    // scaling play no part.
    if (mask) {
      uint8_t b = (data[pos] & mask) ? 1 : 0;
      T5VMCnv_ConvBin(var, &b, varType, T5C_BOOL);
      return;
    }
    // The data bytes lie inside the 40-byte message record: eight bytes
    // from any position up to 7 stay inside it.
    std::memcpy(&u, data + pos, 8);
    // The guard on len avoids an undefined shift by 64. With len 2 and data 0x12 0x34 the word is
    // 0x3412; swapping all 8 bytes and shifting right by 48 gives 0x1234.
    if (len < 8) u &= (uint64_t{1} << (8 * len)) - 1;
    if (swap) u = __builtin_bswap64(u) >> (64 - 8 * len);
  } else if (kind == kRcvBits) {
    if (!readBits(data, pos, mask, len, swap, &u)) return;
  } else {
    if (pos + 3 > 8) return;
    // A 19-bit value: two bytes, low one first, and the top three bits of the third. Bytes 0x34
    // 0x12 0xA0 give 0x51234.
    u = data[pos] | uint32_t{data[pos + 1]} << 8 | uint32_t{(data[pos + 2] >> 5) & 7u} << 16;
  }
  toVariable(c, r, var, varType, u, canType);
}

// Runs one mapping of the cycle. Receive kinds write the variable only when a frame has arrived,
// and send kinds write the message data. The state kinds return from inside the switch, so only
// data-writing kinds reach the change test at the end.
void exchangeMap(const T5CodeImage& c, uint8_t* db, uint8_t* r) {
  uint32_t varAt = ld32(r + kMVar);
  if (!varAt) return;
  uint8_t* var = db + varAt;
  uint8_t* m = db + ld32(r + kMMsg);
  uint8_t* data = m + T5CANM_DATA;
  uint8_t kind = r[kMKind];
  bool received = msgFlags(m) & T5CANMSG_RECEIVED;
  if (r[kMSwap] & kDirect) {
    if (!received || varLocked(db, r)) return;
    uint8_t len = r[kMLen];
    uint64_t u;
    std::memcpy(&u, data + r[kMPos], 8);  // inside the 40-byte message record
    if (len < 8) u &= (uint64_t{1} << (8 * len)) - 1;
    if (r[kMSwap] & kSwap) u = __builtin_bswap64(u) >> (64 - 8 * len);
    intStore(var, r[kMVarType], intLoad(u, r[kMCanType]));
    return;
  }
  if (kind == kRcvBytes || kind == kRcvBits || kind == kRcv19) {
    // Receive kinds act on a received message whose variable is free.
    if (received && !varLocked(db, r)) receiveMap(c, r, var, data);
    return;
  }
  uint8_t pos = r[kMPos], mask = r[kMMask], len = r[kMLen], canType = r[kMCanType], varType = r[kMVarType];
  bool swap = r[kMSwap] & kSwap;
  // The data as it was, compared after the switch. Only a real difference sets T5CANMSG_CHANGED,
  // so rewriting the same value does not trigger an on-change message.
  uint8_t before[8];
  std::memcpy(before, data, 8);
  uint8_t raw[8] = {};
  switch (kind) {
    case kSndBytes: {
      if (len == 0 || pos + len > 8) return;
      if (mask) {
        uint8_t b = 0;
        T5VMCnv_ConvBin(&b, var, T5C_BOOL, varType);
        // Only the masked bits change, so several BOOL mappings can share one byte.
        data[pos] = static_cast<uint8_t>(b ? data[pos] | mask : data[pos] & ~mask);
      } else {
        fromVariable(c, r, var, varType, raw, canType);
        for (uint8_t i = 0; i < len; ++i) data[pos + i] = swap ? raw[len - 1 - i] : raw[i];
      }
      break;
    }
    case kSndBits: {
      fromVariable(c, r, var, varType, raw, canType);
      uint64_t v;
      std::memcpy(&v, raw, 8);
      if (!writeBits(data, pos, mask, len, swap, v)) return;
      break;
    }
    case kSnd19: {
      if (pos + 3 > 8) return;
      fromVariable(c, r, var, varType, raw, canType);
      uint32_t v = UTIL_GetDword(raw);
      data[pos] = static_cast<uint8_t>(v);
      data[pos + 1] = static_cast<uint8_t>(v >> 8);
      // The low five bits of the third byte are kept, as they may belong to another mapping.
      data[pos + 2] = static_cast<uint8_t>((data[pos + 2] & 0x1F) | ((v >> 16) & 7u) << 5);
      break;
    }
    case kErrors:
    case kBusOff: {
      uint8_t* p = T5VMCan_Port(db, UTIL_GetWord(m + T5CANM_PORT));
      writeCount(db, r, var, varType, p ? (kind == kErrors ? T5Can_GetErrors(p) : T5Can_GetBusOffFlag(p)) : 0);
      return;
    }
    case kMsgReceived: writeCount(db, r, var, varType, received ? 1 : 0); return;
    // The port's received flag covers the frames that came in since the previous exchange, which
    // cleared it.
    case kPortReceived: {
      uint8_t* p = T5VMCan_Port(db, UTIL_GetWord(m + T5CANM_PORT));
      writeCount(db, r, var, varType, p && (portFlags(p) & T5CANPORT_RECEIVED) ? 1 : 0);
      return;
    }
    case kStatusWord: writeCount(db, r, var, varType, UTIL_GetDword(m + T5CANM_STATUS)); return;
    case kSendRequest: {
      uint8_t b = 0;
      T5VMCnv_ConvBin(&b, var, T5C_BOOL, varType);
      if (!b) return;
      // The exchange's send pass runs after all mappings, so an on-request message is queued in
      // this same cycle. The variable is set back to false below, so that one rising request sends
      // once.
      setMsgFlags(m, static_cast<uint16_t>(msgFlags(m) | T5CANMSG_REQUEST));
      uint8_t zero = 0;
      T5VMCnv_ConvBin(var, &zero, varType, T5C_BOOL);
      return;
    }
    case kSpecialOut: {
      uint32_t v = 0;
      T5VMCnv_ConvBin(&v, var, T5C_UDINT, varType);
      // T5CAN_OnSpcOut is told only about a changed value. The new value is stored before the
      // call, and the record's number comes from its distance to the table start.
      if (v == UTIL_GetDword(m + T5CANM_SPCOUT)) return;
      UTIL_PutDword(m + T5CANM_SPCOUT, v);
      T5CAN_OnSpcOut(db, UTIL_GetWord(m + T5CANM_PORT), static_cast<uint32_t>((m - T5Db_Table(db, T5TB_CAN2)) / T5CAN_MSG), v);
      return;
    }
    case kLength: {
      uint32_t v = 0;
      T5VMCnv_ConvBin(&v, var, T5C_UDINT, varType);
      // Lengths above 8 are ignored and the old one stays. This keeps the limit that the data
      // copies rely on.
      if (v <= 8 && !received) m[T5CANM_LENGTH] = static_cast<uint8_t>(v);
      return;
    }
    default: return;
  }
  if (std::memcmp(before, data, 8) != 0) setMsgFlags(m, static_cast<uint16_t>(msgFlags(m) | T5CANMSG_CHANGED));
}

// Appends record n to its port's send queue, a chain through the records themselves. Links hold
// the record number plus 1, so 0 means none. Queueing 5 and then 7 sets head and tail to 6, then
// the link of record 5 and the tail to 8.
void queue(uint8_t* db, uint32_t n) {
  uint8_t* m = msgRec(db, n);
  uint8_t* p = T5VMCan_Port(db, UTIL_GetWord(m + T5CANM_PORT));
  if (!p) return;
  setMsgFlags(m, static_cast<uint16_t>(msgFlags(m) | T5CANMSG_QUEUED));
  UTIL_PutWord(m + T5CANM_NEXT, 0);
  uint16_t tail = UTIL_GetWord(p + T5CANP_QTAIL);
  if (tail) UTIL_PutWord(msgRec(db, tail - 1u) + T5CANM_NEXT, static_cast<uint16_t>(n + 1));
  else UTIL_PutWord(p + T5CANP_QHEAD, static_cast<uint16_t>(n + 1));
  UTIL_PutWord(p + T5CANP_QTAIL, static_cast<uint16_t>(n + 1));
}

}  // namespace

// ---- tables ----

int T5VMCan_GetDBSize(uint8_t* header, const T5CodeImage& c) {
  Def d = readDef(c);
  int refused = 0;
  // Writes one table's descriptor. Counts are 16-bit fields, so a larger count is refused and
  // stored as 0 instead of being cut to a wrong small number.
  auto set = [&](int t, uint32_t size, uint64_t count) {
    uint8_t* desc = T5Db_Desc(header, t);
    if (count > 0xFFFF) {
      refused = 1;
      count = 0;
    }
    UTIL_PutDword(desc + T5DESC_RAW, 0);
    UTIL_PutWord(desc + T5DESC_SIZEOF, static_cast<uint16_t>(size));
    UTIL_PutWord(desc + T5DESC_ALLOC, static_cast<uint16_t>(count));
  };
  set(T5TB_CAN1, T5CAN_PORT, d.ports);
  set(T5TB_CAN2, T5CAN_MSG, msgTotal(d));
  set(T5TB_CAN3, T5CAN_MAP, d.maps);
  return refused;
}

// The ports are opened only after a complete build. The result is nonzero when the build failed or
// when a port did not open.
int T5VMCan_Build(const T5CodeImage& c, uint8_t* db) {
  int r = build(c, db);
  if (r) return r;
  return _T5VMCan_Open(db);
}

// Returns 1 when the new definition does not fit the allocated tables, and 0 when it fits or there
// is none.
int T5VMCan_CanBuildHot(const T5CodeImage& c, uint8_t* db) {
  Def d = readDef(c);
  if (!d.at) return 0;
  return d.ports > T5Db_Alloc(db, T5TB_CAN1) || msgTotal(d) > T5Db_Alloc(db, T5TB_CAN2) ||
                 d.maps > T5Db_Alloc(db, T5TB_CAN3)
             ? 1
             : 0;
}

int T5VMCan_BuildHot(const T5CodeImage& c, uint8_t* db) {
  if (T5VMCan_CanBuildHot(c, db)) return 1;
  // Must come before the build, which clears the port records and sets their sockets to -1. Open
  // ports could not be closed after that.
  T5VMCan_Close(db);
  return T5VMCan_Build(c, db);
}

// A port that fails to open does not keep the others from being opened; the result only says that
// at least one failed.
int _T5VMCan_Open(uint8_t* db) {
  int failed = 0;
  T5Can_PreOpen(db);
  for (uint16_t p = 0; p < nbPorts(db); ++p) {
    uint8_t* r = T5VMCan_Port(db, p);
    if (!r) break;  // a count past the table (a damaged saved database)
    char name[16];
    // The copy is ended explicitly, so the driver gets a terminated name even if the 15 bytes hold
    // no NUL.
    std::memcpy(name, r + T5CANP_NAME, 15);
    name[15] = 0;
    if (T5Can_Open(r, name)) failed = 1;
  }
  return failed;
}

void T5VMCan_Close(uint8_t* db) {
  for (uint16_t p = 0; p < nbPorts(db); ++p)
    if (uint8_t* r = T5VMCan_Port(db, p)) T5Can_Close(r);
  T5Can_PostClose(db);
}

// Null unless the port lies below both the count and the allocated size, since a damaged count
// must not lead outside the table.
uint8_t* T5VMCan_Port(uint8_t* db, uint16_t port) {
  if (port >= nbPorts(db) || port >= T5Db_Alloc(db, T5TB_CAN1)) return nullptr;
  return T5Db_Table(db, T5TB_CAN1) + T5CAN_PORT * port;
}

// Takes the record number from 0. The find, peek and pop functions return numbers from 1, so their
// callers subtract 1 first.
uint8_t* T5VMCan_Msg(uint8_t* db, uint32_t n) {
  if (n >= T5Db_Count(db, T5TB_CAN2) || n >= T5Db_Alloc(db, T5TB_CAN2)) return nullptr;
  return msgRec(db, n);
}

// One cycle: pre-exchange hook, all mappings, the send decision, clearing of the received marks,
// post-exchange hook. Mappings precede the send decision, so new values and requests count at
// once. The marks are cleared after it, since the mappings read them. `now` is a time of day in
// milliseconds.
void T5VMCan_Exchange(const T5CodeImage& c, uint8_t* db, uint32_t now) {
  uint16_t ports = nbPorts(db);
  if (!ports) return;
  for (uint16_t p = 0; p < ports; ++p) T5Can_OnPreExchange(db, p);
  uint16_t maps = T5Db_Count(db, T5TB_CAN3);
  uint8_t* mapTable = T5Db_Table(db, T5TB_CAN3);
  for (uint32_t i = 0; i < maps; ++i) exchangeMap(c, db, mapTable + T5CAN_MAP * i);
  // The used count covers the defined messages only. Application slots are left out of both loops,
  // so a frame in one stays marked until T5VMCan_RcvAppMsg takes it.
  uint32_t count = T5Db_Used(db, T5TB_CAN2);
  uint8_t* msgTable = T5Db_Table(db, T5TB_CAN2);
  for (uint32_t n = 0; n < count; ++n) {
    uint8_t* m = msgTable + T5CAN_MSG * n;
    uint16_t f = msgFlags(m);
    // A message still in the queue must not be queued again: queue() would reset its link and cut
    // off the messages behind it.
    if (!(f & T5CANMSG_SEND) || (f & T5CANMSG_QUEUED)) continue;
    // The first pass starts the interval at now. Without this the elapsed time would be counted
    // from midnight.
    if (!m[kTimerStarted]) {
      UTIL_PutDword(m + T5CANM_LASTSEND, now);
      m[kTimerStarted] = 1;
    }
    uint8_t* p = T5VMCan_Port(db, UTIL_GetWord(m + T5CANM_PORT));
    bool first = p && (portFlags(p) & T5CANPORT_FIRST);
    uint32_t def = UTIL_GetDword(m + T5CANM_DEF);
    uint32_t interval = c.d(def + 4), maxInterval = c.d(def + 8);
    // Correct across midnight: a last send at 86,399,000 and now 1,000 give 2,000 ms. The unsigned
    // difference wraps, and adding a day brings it back into range.
    uint32_t elapsed = (now - UTIL_GetDword(m + T5CANM_LASTSEND) + kDay) % kDay;
    bool due = false;
    switch (m[T5CANM_MODE]) {
      case kCyclic: due = first || elapsed >= interval; break;
      case kOnRequest:
        due = f & T5CANMSG_REQUEST;
        // The request is used up here. queue() reads the flags afresh afterwards, so its queued
        // mark is added to the cleared state.
        if (due) setMsgFlags(m, static_cast<uint16_t>(f & ~T5CANMSG_REQUEST));
        break;
      case kOnChange:
        // The interval is the shortest gap between changes sent, maxInterval the longest silence,
        // with 0 for no limit. With 100 and 1000, a change 40 ms after the last send waits until
        // 100 ms, and unchanged data goes out after 1000 ms.
        due = first || (maxInterval && elapsed >= maxInterval) || ((f & T5CANMSG_CHANGED) && elapsed >= interval);
        break;
      default: break;
    }
    if (!due) continue;
    queue(db, n);
    UTIL_PutDword(m + T5CANM_LASTSEND, now);
  }
  for (uint16_t p = 0; p < ports; ++p) {
    uint8_t* r = T5VMCan_Port(db, p);
    // Cleared only now, because the mappings have read the received flag and the send decision the
    // first-cycle flag.
    setPortFlags(r, static_cast<uint16_t>(portFlags(r) & ~(T5CANPORT_RECEIVED | T5CANPORT_FIRST)));
  }
  for (uint32_t n = 0; n < count; ++n) {
    uint8_t* m = msgTable + T5CAN_MSG * n;
    setMsgFlags(m, static_cast<uint16_t>(msgFlags(m) & ~T5CANMSG_RECEIVED));
  }
  for (uint16_t p = 0; p < ports; ++p) T5Can_OnPostExchange(db, p);
}

// Stores an incoming frame in its defined message or in an application slot and marks message and
// port as received. The mappings pick it up in the next exchange. A further frame for a defined
// message before then overwrites the data.
void T5VMCan_ReceiveFrame(uint8_t* db, uint16_t port, uint32_t id, uint8_t length, const uint8_t* data) {
  uint8_t* p = T5VMCan_Port(db, port);
  if (!p) return;
  if (length > 8) length = 8;
  uint32_t found = T5VMCan_FindRcvMsg(db, port, id);
  uint8_t* m;
  if (found) {
    m = msgRec(db, found - 1);
  } else {
    // An unknown identifier takes a free application receive slot, with
    // the frame's own length.
    m = nullptr;
    uint16_t first = UTIL_GetWord(p + T5CANP_APPRCV), n = UTIL_GetWord(p + T5CANP_APPCOUNT);
    for (uint32_t k = 0; k < n; ++k) {
      uint8_t* s = T5VMCan_Msg(db, first + k);
      if (s && !(msgFlags(s) & T5CANMSG_RECEIVED)) {
        m = s;
        break;
      }
    }
    // With all application receive slots full the frame is dropped; frames already waiting are
    // kept.
    if (!m) return;
    UTIL_PutDword(m + T5CANM_ID, id);
    m[T5CANM_LENGTH] = length;
    std::memset(m + T5CANM_DATA, 0, 8);
    setMsgFlags(m, T5CANMSG_APPSLOT | T5CANMSG_RECEIVED);
  }
  // Limited by both the frame and the defined length. A frame shorter than its definition leaves
  // the remaining data bytes at their earlier values.
  uint8_t n = length < m[T5CANM_LENGTH] ? length : m[T5CANM_LENGTH];
  std::memcpy(m + T5CANM_DATA, data, n);
  // With option bit 0 set, the first data byte of identifiers 0x700 to 0x77F loses its top bit, so
  // 0x85 is stored as 0x05. The T5CAN_EFF bit is left out of the comparison.
  if ((p[T5CANP_OPTIONS] & 0x01) && (id & ~T5CAN_EFF) >= 0x700 && (id & ~T5CAN_EFF) <= 0x77F)
    m[T5CANM_DATA] = static_cast<uint8_t>(m[T5CANM_DATA] & 0x7F);
  m[T5CANM_RCVSTATUS] = kRcvStatus;
  setMsgFlags(m, static_cast<uint16_t>(msgFlags(m) | T5CANMSG_RECEIVED));
  setPortFlags(p, static_cast<uint16_t>(portFlags(p) | T5CANPORT_RECEIVED));
}

// ---- application messages and the callback ----

namespace {

// Finds a port by name; an empty or null name means the first one. Names are tried before
// positions, so a port actually named "2" wins over the second port.
uint8_t* findPort(uint8_t* db, const char* name, uint16_t* index) {
  uint16_t ports = nbPorts(db);
  if (!ports) return nullptr;
  if (!name || !*name) {
    *index = 0;
    return T5VMCan_Port(db, 0);
  }
  for (uint16_t p = 0; p < ports; ++p) {
    uint8_t* r = T5VMCan_Port(db, p);
    // The length test refuses a longer name that merely agrees with a port name in its first 15
    // characters.
    if (strncmp(reinterpret_cast<const char*>(r + T5CANP_NAME), name, 15) == 0 && std::strlen(name) <= 15) {
      *index = p;
      return r;
    }
  }
  // A single digit is a position counted from 1, so "1" is port 0. Ports past the ninth are
  // reached by name only.
  if (name[0] >= '1' && name[0] <= '9' && name[1] == 0 && static_cast<uint16_t>(name[0] - '1') < ports) {
    *index = static_cast<uint16_t>(name[0] - '1');
    return T5VMCan_Port(db, *index);
  }
  return nullptr;
}

}  // namespace

// Puts a frame into a free application send slot of the port. The queued flag marks the slot as
// taken until T5VMCan_PopNextSndMsg clears it. Returns 0 for an unknown port, a length above 8 or
// when no slot is free.
int T5VMCan_SendAppMsg(uint8_t* db, const char* port, uint32_t id, uint8_t length, const uint8_t* data, int flag) {
  uint16_t index = 0;
  uint8_t* p = findPort(db, port, &index);
  if (!p || length > 8) return 0;
  uint16_t first = UTIL_GetWord(p + T5CANP_APPSND), n = UTIL_GetWord(p + T5CANP_APPCOUNT);
  for (uint32_t k = 0; k < n; ++k) {
    uint8_t* m = T5VMCan_Msg(db, first + k);
    if (!m || (msgFlags(m) & T5CANMSG_QUEUED)) continue;
    UTIL_PutDword(m + T5CANM_ID, id);
    m[T5CANM_LENGTH] = length;
    std::memset(m + T5CANM_DATA, 0, 8);
    std::memcpy(m + T5CANM_DATA, data, length);
    setMsgFlags(m, static_cast<uint16_t>(T5CANMSG_APPSLOT | T5CANMSG_QUEUED | (flag ? T5CANMSG_OPTION : 0)));
    return 1;
  }
  return 0;
}

// Takes the first waiting frame in slot order, not in order of arrival. `data` must have room for
// 8 bytes whatever the length; clearing the received flag frees the slot.
int T5VMCan_RcvAppMsg(uint8_t* db, const char* port, uint32_t* id, uint8_t* length, uint8_t* data) {
  uint16_t index = 0;
  uint8_t* p = findPort(db, port, &index);
  if (!p) return 0;
  uint16_t first = UTIL_GetWord(p + T5CANP_APPRCV), n = UTIL_GetWord(p + T5CANP_APPCOUNT);
  for (uint32_t k = 0; k < n; ++k) {
    uint8_t* m = T5VMCan_Msg(db, first + k);
    if (!m || !(msgFlags(m) & T5CANMSG_RECEIVED)) continue;
    *id = UTIL_GetDword(m + T5CANM_ID);
    *length = m[T5CANM_LENGTH];
    std::memcpy(data, m + T5CANM_DATA, 8);
    setMsgFlags(m, static_cast<uint16_t>(msgFlags(m) & ~T5CANMSG_RECEIVED));
    return 1;
  }
  return 0;
}

// Number plus 1 of the next record to send, or 0 when none waits. The queue of defined messages
// comes before the application slots. Nothing is changed, so repeated calls give the same answer
// until a pop.
uint32_t T5VMCan_PeekNextSndMsg(uint8_t* db, uint16_t port) {
  uint8_t* p = T5VMCan_Port(db, port);
  if (!p) return 0;
  if (uint16_t head = UTIL_GetWord(p + T5CANP_QHEAD)) return head;
  uint16_t first = UTIL_GetWord(p + T5CANP_APPSND), n = UTIL_GetWord(p + T5CANP_APPCOUNT);
  for (uint32_t k = 0; k < n; ++k) {
    uint8_t* m = T5VMCan_Msg(db, first + k);
    if (m && (msgFlags(m) & T5CANMSG_QUEUED)) return first + k + 1;
  }
  return 0;
}

uint32_t T5VMCan_PopNextSndMsg(uint8_t* db, uint16_t port) {
  uint8_t* p = T5VMCan_Port(db, port);
  if (!p) return 0;
  uint16_t head = UTIL_GetWord(p + T5CANP_QHEAD);
  if (head) {
    uint8_t* m = T5VMCan_Msg(db, head - 1u);
    // A link that leads outside the table makes the whole queue unusable, so it is emptied instead
    // of being followed.
    if (!m) {
      UTIL_PutWord(p + T5CANP_QHEAD, 0);
      UTIL_PutWord(p + T5CANP_QTAIL, 0);
      return 0;
    }
    uint16_t next = UTIL_GetWord(m + T5CANM_NEXT);
    UTIL_PutWord(p + T5CANP_QHEAD, next);
    // The tail must go to 0 together with the head, or the next queue() would append to a record
    // that is no longer in the chain.
    if (!next) UTIL_PutWord(p + T5CANP_QTAIL, 0);
    UTIL_PutWord(m + T5CANM_NEXT, 0);
    // The pending change and request are met by this send, so their flags go along with the queued
    // mark.
    setMsgFlags(m, static_cast<uint16_t>(msgFlags(m) & ~(T5CANMSG_QUEUED | T5CANMSG_CHANGED | T5CANMSG_REQUEST)));
    return head;
  }
  // The queue is empty at this point, so the peek can only return an application slot.
  uint32_t app = T5VMCan_PeekNextSndMsg(db, port);
  if (app) {
    uint8_t* m = msgRec(db, app - 1);
    setMsgFlags(m, static_cast<uint16_t>(msgFlags(m) & ~T5CANMSG_QUEUED));
  }
  return app;
}

// Halving search in the port's receive records over the range lo to hi, hi excluded. It needs the
// ascending identifiers that the build produced. Returns the record number plus 1, or 0 when the
// identifier is not defined.
uint32_t T5VMCan_FindRcvMsg(uint8_t* db, uint16_t port, uint32_t id) {
  uint8_t* p = T5VMCan_Port(db, port);
  if (!p) return 0;
  uint32_t lo = UTIL_GetWord(p + T5CANP_RCVFIRST), hi = lo + UTIL_GetWord(p + T5CANP_RCVCOUNT);
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    uint8_t* m = T5VMCan_Msg(db, mid);
    if (!m) return 0;
    uint32_t v = UTIL_GetDword(m + T5CANM_ID);
    if (v == id) return mid + 1;
    if (v < id) lo = mid + 1;
    else hi = mid;
  }
  return 0;
}

// Sets the same marks as T5VMCan_ReceiveFrame but leaves data and length alone. `message` counts
// from 1, as T5VMCan_FindRcvMsg returns it; 0 does nothing.
void T5VMCan_MarkRcvMsg(uint8_t* db, uint16_t port, uint32_t message) {
  uint8_t* p = T5VMCan_Port(db, port);
  uint8_t* m = message ? T5VMCan_Msg(db, message - 1) : nullptr;
  if (!p || !m) return;
  m[T5CANM_RCVSTATUS] = kRcvStatus;
  setMsgFlags(m, static_cast<uint16_t>(msgFlags(m) | T5CANMSG_RECEIVED));
  setPortFlags(p, static_cast<uint16_t>(portFlags(p) | T5CANPORT_RECEIVED));
}

// Single entry that passes a request code on to the functions above. Arguments a request does not
// need are ignored; a mark and an unknown request both return 0.
uint32_t T5VMCan_CB(int request, uint8_t* db, uint16_t port, uint32_t message, uint32_t id) {
  switch (request) {
    case T5CANCB_PEEK: return T5VMCan_PeekNextSndMsg(db, port);
    case T5CANCB_POP: return T5VMCan_PopNextSndMsg(db, port);
    case T5CANCB_FIND: return T5VMCan_FindRcvMsg(db, port, id);
    case T5CANCB_MARK: T5VMCan_MarkRcvMsg(db, port, message); return 0;
    default: return 0;
  }
}

// Function block that hands one application frame to the program. Command 3 returns the instance
// size, 9 returns 1 and 0 runs the block. The operands are port name, data array, its size, then
// the outputs received, identifier and length.
uint32_t T5stfb_CANRCVMSG(uint16_t command, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* ops) {
  constexpr uint32_t kInstance = 8;
  if (command == 3) return kInstance;
  if (command == 9) return 1;
  if (command != 0 || !db) return 0;
  uint8_t* received = T5Tools_GetAnyParam(db, T5C_BOOL, ops[3], nullptr, nullptr);
  uint8_t* idOut = T5Tools_GetAnyParam(db, T5C_DINT, ops[4], nullptr, nullptr);
  uint8_t* lenOut = T5Tools_GetAnyParam(db, T5C_DINT, ops[5], nullptr, nullptr);
  uint8_t* sizeIn = T5Tools_GetAnyParam(db, T5C_DINT, ops[2], nullptr, nullptr);
  uint8_t* array = T5Tools_GetD8Array(db, ops[1]);
  uint8_t* name = T5Db_String(db, ops[0]);
  if (!received || !idOut || !lenOut) return 0;
  *received = 0;
  // The outputs are cleared before the remaining checks, so an early return reports no frame
  // rather than the values of the previous call.
  UTIL_PutDword(idOut, 0);
  UTIL_PutDword(lenOut, 0);
  int32_t size = sizeIn ? static_cast<int32_t>(UTIL_GetDword(sizeIn)) : 0;
  // Eight bytes must really be there, whatever the size operand says.
  auto room = [&](int table) {
    uint8_t* t = T5Db_Table(db, table);
    uint32_t n = T5Db_TableSize(db, table);
    return array >= t && array + 8 <= t + n;
  };
  // Checked before a frame is taken: T5VMCan_RcvAppMsg frees the slot, and a frame without a place
  // to go would be lost.
  if (!array || size < 8 || !(room(T5TB_DATA8) || room(T5TB_CTSEG))) return 0;
  char port[16] = {};
  // Byte 1 of the string holds its length and the text starts at byte 2. At most 15 characters are
  // copied, so the zeroed buffer stays terminated. Without a string the name is empty and selects
  // the first port.
  if (name) std::memcpy(port, name + 2, name[1] < 15 ? name[1] : 15);
  uint32_t id = 0;
  uint8_t len = 0, data[8];
  if (!T5VMCan_RcvAppMsg(db, port, &id, &len, data)) return 0;
  std::memcpy(array, data, 8);
  *received = 1;
  UTIL_PutDword(idOut, id);
  UTIL_PutDword(lenOut, len);
  return 0;
}
