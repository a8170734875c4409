// Controller-network blocks and the layer below them: heartbeats and data
// requests as frames without data bytes on CAN port 0, and the global-data
// table of the nodes this controller occupies.
#include "ieclib/blocks/t5_pfbnet.h"

#include <cstring>

#include "core/regs/plc_reg.h"
#include "core/regs/sys_reg.h"
#include "comm/net_start.h"
#include "core/services/timer.h"
#include "devices/can.h"
#include "iec/corvane.h"
#include "iec/t5_map.h"
#include "ieclib/blocks/t5_pfbctl.h"
#include "ieclib/blocks/t5_pfbctl_int.h"

NetNodeData Net_Data[NET_NODES];

const uint32_t Net_WordCountMask[33] = {
    0x0u,       0x1u,       0x3u,       0x7u,       0xFu,        0x1Fu,       0x3Fu,       0x7Fu,       0xFFu,
    0x1FFu,     0x3FFu,     0x7FFu,     0xFFFu,     0x1FFFu,     0x3FFFu,     0x7FFFu,     0xFFFFu,     0x1FFFFu,
    0x3FFFFu,   0x7FFFFu,   0xFFFFFu,   0x1FFFFFu,  0x3FFFFFu,   0x7FFFFFu,   0xFFFFFFu,   0x1FFFFFFu,  0x3FFFFFFu,
    0x7FFFFFFu, 0xFFFFFFFu, 0x1FFFFFFFu, 0x3FFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu};

namespace {

constexpr int kCanPort = 0;
constexpr uint16_t kRefused = 0x80;
constexpr uint32_t kDigitalCopy = 16, kInputCopy = 0, kAnalogInCopy = 64, kAnalogCopy = 96, kCopyWords = 128;

uint32_t now() { return FPGA_GetFrt(); }
uint32_t stamp() {
  const uint32_t t = now();
  return t ? t : 0xFFFFFFFFu;
}
// Milliseconds in counter ticks (32 bits).
uint32_t ticks(uint16_t ms) {
  const uint32_t perMs = Plc_NetRec.countsPerMs ? Plc_NetRec.countsPerMs : 100;
  return static_cast<uint32_t>(ms) * 1000u / perMs;
}
bool own(uint16_t node) {
  const uint32_t first = Plc_NetRec.nodeId;
  return node >= first && node < first + Plc_NetRec.idCount;
}
// A node number outside the table: bit 0x80, or any number past 127.
bool refused(uint16_t node) { return (node & kRefused) || node >= NET_NODES; }
// Words start .. start + count - 1 (start + count at most 32).
uint32_t mask(uint16_t start, uint16_t count) { return count ? Net_WordCountMask[count] << start : 0; }

// Queues a frame without data bytes; false when the transmit ring is full.
bool send(uint32_t identifier, bool remote) {
  CanFrame* f = _Can_NextTx(kCanPort);
  if (!f) return false;
  *f = CanFrame{};
  f->identifier = identifier;
  f->remote = remote ? 1 : 0;
  _Can_PutTx(kCanPort, f);
  return true;
}

}  // namespace

int T5Net_PutIHB(uint16_t node, uint16_t period) {
  if (refused(node)) return 0;
  NetNodeData& d = Net_Data[node];
  if (d.ihbTime && now() - d.ihbTime < ticks(period)) return 1;
  if (!send(node * 8u + 4u, false)) return 0;
  d.ihbTime = stamp();
  return 1;
}

int T5Net_PutQHB(uint16_t node, uint16_t period) {
  if (refused(node)) return 0;
  NetNodeData& d = Net_Data[node];
  if (d.qhbTime && now() - d.qhbTime < ticks(period)) return 0;
  if (!send(node * 8u, false)) return 0;
  d.digitalValid = 0;
  d.qhbTime = stamp();
  return 1;
}

int T5Net_GetQHB(uint16_t node, uint16_t timeout) {
  if (refused(node)) return 0;
  NetNodeData& d = Net_Data[node];
  if (!d.qhbTime) return 0;
  if (now() - d.qhbTime < ticks(timeout)) return 1;
  d.qhbTime = 0;
  return 0;
}

int T5Net_ReqQG(uint16_t node) {
  if (refused(node)) return 0;
  if (!send(node * 8u, true)) return 0;
  if (!own(node)) Net_Data[node].digitalValid = 0;
  return 1;
}

int T5Net_ReqAQG(uint16_t node) {
  if (refused(node)) return 0;
  if (!send(node * 8u + 3u, true)) return 0;
  Net_Data[node].analogValid = 0;
  return 1;
}

namespace {

int queue(uint16_t node, uint16_t start, const uint16_t* source, uint16_t count, bool analog) {
  const uint16_t n = count & 0x7FFF;
  const uint32_t limit = analog ? NET_ANALOG_WORDS : NET_DIGITAL_WORDS;
  if (refused(node) || !own(node) || uint32_t{start} + n > limit) return 0;
  if (count & 0x8000) return 1;
  NetNodeData& d = Net_Data[node];
  std::memcpy((analog ? d.analog : d.digital) + start, source, 2u * n);
  (analog ? d.analogValid : d.digitalValid) |= mask(start, n);
  return 1;
}

int fetch(uint16_t node, uint16_t start, uint16_t* destination, uint16_t count, bool analog) {
  const uint32_t limit = analog ? NET_ANALOG_WORDS : NET_DIGITAL_WORDS;
  if (refused(node) || uint32_t{start} + count > limit) return 0;
  const NetNodeData& d = Net_Data[node];
  const uint32_t m = mask(start, count);
  if (((analog ? d.analogValid : d.digitalValid) & m) != m) return 0;
  std::memcpy(destination, (analog ? d.analog : d.digital) + start, 2u * count);
  return 1;
}

}  // namespace

int T5Net_QueQG(uint16_t node, uint16_t start, const uint16_t* s, uint16_t count) { return queue(node, start, s, count, false); }
int T5Net_QueAQG(uint16_t node, uint16_t start, const uint16_t* s, uint16_t count) { return queue(node, start, s, count, true); }
int T5Net_GetQG(uint16_t node, uint16_t start, uint16_t* d, uint16_t count) { return fetch(node, start, d, count, false); }
int T5Net_GetAQG(uint16_t node, uint16_t start, uint16_t* d, uint16_t count) { return fetch(node, start, d, count, true); }
int T5Net_PutIG(uint16_t, uint16_t, const uint16_t*, uint16_t) { return 0; }
int T5Net_PutAIG(uint16_t, uint16_t, const uint16_t*, uint16_t) { return 0; }

int T5Net_CheckPLCIndex(uint8_t* db, uint16_t type, uint16_t index) {
  int table;
  uint32_t width;
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: table = T5TB_DATA8; width = 1; break;
    case T5C_INT: case T5C_UINT: table = T5TB_DATA16; width = 2; break;
    case T5C_DINT: case T5C_UDINT: table = T5TB_DATA32; width = 4; break;
    case T5C_LINT: case T5C_ULINT: table = T5TB_DATA64; width = 8; break;
    default: return 0;
  }
  const uint8_t* p = t5lib::At(db, table, width, index);
  const T5CodeImage code = t5lib::Code(db);
  const char* symbol = p && code.p ? T5Map_GetSymbol(code, T5Map_GetByData(db, p)) : nullptr;
  if (!symbol) return 0;
  static constexpr struct {
    const char* name;
    int kind;
  } kKinds[] = {{"AI", 1}, {"AIG", 3}, {"AQ", 3}, {"AQG", 4}, {"QG", 5}, {"IG", 6}, {"I", 7}, {"Q", 8}};
  for (const auto& k : kKinds)
    if (std::strcmp(symbol, k.name) == 0) return k.kind;
  return 0;
}

namespace t5pfb {

namespace {

using namespace t5ctl;

// Word-block instance: classify pending, request sent (NETPUTWORDEX: a put
// was stored), the area kind.
constexpr uint32_t kPending = 0, kSent = 1, kKind = 2, kWordSize = 4;
enum Kind : uint16_t { kAnalogIn = 3, kAnalogOut = 4, kDigitalOut = 5, kDigitalIn = 6 };

uint16_t kindOf(uint8_t* db, uint8_t* in, uint16_t type, uint16_t area, const char* trace) {
  if (in[kPending]) {
    in[kPending] = 0;
    Put16(in + kKind, static_cast<uint16_t>(T5Net_CheckPLCIndex(db, type, area)));
    T5EVSTRACE(trace, Get16(in + kKind));
  }
  return Get16(in + kKind);
}

uint32_t wordCommand(uint16_t cmd, uint8_t* in) {
  if (cmd == kInitInstance && in) {
    in[kPending] = 1;
    in[kSent] = 0;
    return 0;
  }
  return Describe(cmd, kWordSize);
}

// Words of an INT array operand for a count of words, cut to the array.
uint16_t words(uint8_t* db, uint16_t index, uint16_t declared, int16_t count, uint8_t** p) {
  const uint32_t n = ArrayOf(db, T5C_INT, index, declared, p);
  return static_cast<uint16_t>(CheckedCount(count, n));
}
uint16_t* as16(uint8_t* p) { return reinterpret_cast<uint16_t*>(p); }
// A node number or word index the blocks pass on as a byte: a value past 255
// reads as 255, which every network function refuses, never as its low byte
// (node 383 is not node 127, word 286 not word 30).
uint16_t byteOf(uint32_t v) { return static_cast<uint16_t>(v > 0xFF ? 0xFF : v); }

// Packs up to COUNT x 16 BOOL bytes of SRC into bits in a cleared 64-byte buffer.
void pack(uint8_t* db, uint16_t index, uint16_t declared, int16_t count, uint8_t (&bits)[64]) {
  std::memset(bits, 0, sizeof bits);
  uint8_t* src;
  const uint32_t n = ArrayOf(db, T5C_BOOL, index, declared, &src);
  const uint32_t k = CheckedCount(int64_t{count} * 16, n, 8 * sizeof bits);
  if (k) Corvane_Byte_To_Bit(src, bits, static_cast<int>(k));
}

// NETPUTWORD and NETPUTWORDEX: type code, NODE, SRC (array), AREA, START,
// COUNT (, FORCE).
uint32_t putWord(uint16_t cmd, uint8_t* db, uint8_t* in, const uint16_t* op, bool ex) {
  if (cmd != kRun) return wordCommand(cmd, in);
  if (!in) return 0;
  const uint16_t kind = kindOf(db, in, op[0], op[4], ex ? "NETPUTWEX plc type %dn" : "NETPUTW plc type %dn");
  const uint16_t node = static_cast<uint16_t>(I(db, op[1]));
  const uint16_t start = static_cast<uint16_t>(I(db, op[5]));
  const int16_t count = I(db, op[6]);
  const bool force = ex && B(db, op[7]);
  uint8_t bits[64];
  const uint16_t* data = nullptr;
  uint16_t n = 0;
  uint32_t copyAt = 0;
  switch (kind) {
    case kAnalogIn:
    case kAnalogOut: {
      uint8_t* p;
      n = words(db, op[2], op[3], count, &p);
      data = as16(p);
      copyAt = kind == kAnalogIn ? kAnalogInCopy : kAnalogCopy;
      break;
    }
    case kDigitalOut:
    case kDigitalIn:
      pack(db, op[2], op[3], count, bits);
      data = reinterpret_cast<const uint16_t*>(bits);
      n = static_cast<uint16_t>(CheckedCount(count, sizeof bits / 2));
      copyAt = kind == kDigitalIn ? kInputCopy : kDigitalCopy;
      break;
    default: return 0;
  }
  if (!data && n) return 0;
  // The last data put of each kind, kept in the register old-value copy.
  uint16_t* copy = uint64_t{copyAt} + start + n <= kCopyWords ? old_reg + copyAt + start : nullptr;
  // The copy holds the last data put only after this instance's first put:
  // before it, its words are whatever the register file held when I/O
  // started, and data equal to them would never be stored.
  uint16_t passed = n;
  if (ex && !force && in[kSent] && copy && std::memcmp(copy, data, 2u * n) == 0) passed |= 0x8000;
  const uint16_t digitalStart = byteOf(start >> 4);
  int r = 0;
  switch (kind) {
    case kAnalogIn: r = T5Net_PutAIG(node, start, data, passed); break;
    case kAnalogOut: r = T5Net_QueAQG(byteOf(node), byteOf(start), data, passed); break;
    case kDigitalOut: r = T5Net_QueQG(node, digitalStart, data, passed); break;
    default: r = T5Net_PutIG(node, digitalStart, data, passed); break;
  }
  if (ex && r == 1 && copy) {
    std::memcpy(copy, data, 2u * n);
    in[kSent] = 1;
  }
  return 0;
}

}  // namespace

void NetReset() {
  std::memset(Net_Data, 0, sizeof Net_Data);
}

// EN, NODE, PERIOD, OK, RES.
uint32_t NETPUTHB(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  bool ok = false;
  if (B(db, op[0])) {
    const uint16_t node = static_cast<uint16_t>(I(db, op[1]));
    const int16_t period = I(db, op[2]);
    // An odd period sends I heartbeats, an even one Q heartbeats.
    ok = (period & 1) ? T5Net_PutIHB(node, static_cast<uint16_t>(period - 1)) != 0
                      : T5Net_PutQHB(node, static_cast<uint16_t>(period)) != 0;
  }
  SetB(db, op[3], ok);
  SetI(db, op[4], 0);
  return 0;
}

// EN, NODE, TIMEOUT, OK, RES.
uint32_t NETGETHB(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd == kInitInstance) {
    if (in) in[0] = 0;
    return 0;
  }
  if (cmd != kRun) return Describe(cmd, 1);
  const bool ok = B(db, op[0]) &&
                  T5Net_GetQHB(static_cast<uint16_t>(I(db, op[1])), static_cast<uint16_t>(I(db, op[2]))) != 0;
  SetB(db, op[3], ok);
  SetI(db, op[4], 0);
  return 0;
}

// Type code of AREA, NODE, AREA, START, DEST (array), COUNT.
uint32_t NETGETWORD(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  if (cmd != kRun) return wordCommand(cmd, in);
  if (!in) return 0;
  const uint16_t kind = kindOf(db, in, op[0], op[2], "NETGETW plc type %d.........\n");
  const uint16_t node = static_cast<uint16_t>(I(db, op[1]));
  const uint16_t start = static_cast<uint16_t>(I(db, op[3]));
  const int16_t count = I(db, op[6]);
  if (kind == kAnalogIn || kind == kAnalogOut) {
    if (!in[kSent]) {
      in[kSent] = T5Net_ReqAQG(byteOf(node)) ? 1 : 0;
      return 0;
    }
    uint8_t* dest;
    const uint16_t n = words(db, op[4], op[5], count, &dest);
    if (dest) T5Net_GetAQG(node, byteOf(start), as16(dest), n);
  } else if (kind == kDigitalOut || kind == kDigitalIn) {
    if (!in[kSent]) {
      in[kSent] = T5Net_ReqQG(node) ? 1 : 0;
      return 0;
    }
    uint8_t bits[64] = {};
    const uint16_t n = static_cast<uint16_t>(CheckedCount(count, sizeof bits / 2));
    if (T5Net_GetQG(node, byteOf(start >> 4), reinterpret_cast<uint16_t*>(bits), n) == 1) {
      uint8_t* dest;
      const uint32_t declared = ArrayOf(db, T5C_BOOL, op[4], op[5], &dest);
      const uint32_t k = CheckedCount(int64_t{n} * 16, declared);
      if (k) Corvane_Bit_To_Byte(bits, dest, static_cast<int>(k));
    }
  }
  return 0;
}

uint32_t NETPUTWORD(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) { return putWord(c, db, in, op, false); }
uint32_t NETPUTWORDEX(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) { return putWord(c, db, in, op, true); }

namespace {
// NODE, DEST (INT array), COUNT: one request, then reads.
uint32_t getRemote(uint16_t cmd, uint8_t* db, uint8_t* in, const uint16_t* op, bool analog) {
  if (cmd != kRun) return Describe(cmd, 1);
  if (!in) return 0;
  const uint16_t node = static_cast<uint16_t>(I(db, op[0]));
  if (!in[0]) {
    in[0] = (analog ? T5Net_ReqAQG(node) : T5Net_ReqQG(node)) ? 1 : 0;
    return 0;
  }
  uint8_t* dest;
  const uint16_t n = words(db, op[1], op[2], I(db, op[3]), &dest);
  if (!dest) return 0;
  analog ? T5Net_GetAQG(node, 0, as16(dest), n) : T5Net_GetQG(node, 0, as16(dest), n);
  T5Net_GetQHB(node, 2000);
  return 0;
}
// NODE, SRC (array), COUNT.
void putLocal(uint8_t* db, const uint16_t* op, uint16_t type, bool analog) {
  uint8_t* src;
  const uint32_t n = ArrayOf(db, type, op[1], op[2], &src);
  if (!src) return;
  const uint16_t node = static_cast<uint16_t>(I(db, op[0]));
  const uint16_t count = static_cast<uint16_t>(CheckedCount(I(db, op[3]), n));
  analog ? T5Net_PutAIG(node, 0, as16(src), count) : T5Net_PutIG(node, 0, as16(src), count);
  T5Net_PutQHB(SysReg(SR_NET_ID), 1000);
}
}  // namespace

// Type code (not used), NODE, DEST, COUNT.
uint32_t NETGETREMOTEI(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) {
  // The describe call passes no operands.
  return getRemote(c, db, in, op ? op + 1 : nullptr, false);
}
// NODE, DEST, COUNT.
uint32_t NETGETREMOTEAI(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) { return getRemote(c, db, in, op, true); }

// Type code of SRC, NODE, SRC, COUNT.
uint32_t NETPUTLOCALQ(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  if (op[0] == T5C_BOOL || op[0] == T5C_INT) putLocal(db, op + 1, op[0], false);
  return 0;
}
// NODE, SRC (INT array), COUNT.
uint32_t NETPUTLOCALAQ(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  putLocal(db, op, T5C_INT, true);
  return 0;
}

// ID: a new node number restarts the network (through the system-register write).
uint32_t SETCANID(uint16_t cmd, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* op) {
  if (cmd != kRun) return Describe(cmd);
  const int16_t id = I(db, op[0]);
  // The restart keeps what this cycle queued (a block's one request, a
  // heartbeat): it leaves on the re-opened port.
  if (id >= 1 && id <= 254 - static_cast<int32_t>(SysReg(SR_NET_ID_COUNT)) && id != static_cast<int16_t>(SysReg(SR_NET_ID)))
    SYS_WriteSys(SR_NET_ID, static_cast<uint16_t>(id));
  return 0;
}

}  // namespace t5pfb
