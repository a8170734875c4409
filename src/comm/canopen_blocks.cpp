// CANopen ladder instruction (opcode 367): own node ID, NMT states, NMT
// commands, SDO reads and writes of this node or of a slave, EMCY capture.
#include <cstring>

#include "comm/canopen_int.h"
#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"

uint16_t SDO_KernelStatus[16];

void CO_SetClientAnswerCob(uint32_t cob);

namespace {

constexpr uint16_t ST_IDLE = 255;
constexpr uint16_t ST_BUSY = 254;
constexpr uint16_t ST_DONE = 0;
constexpr uint16_t ST_ABORT = 1;
constexpr uint16_t ST_CLIENT_BLOCK = 32;
constexpr uint16_t ST_CLIENT_BOOT = 33;
constexpr uint16_t ST_REFUSED = 34;
constexpr uint16_t ST_TIMEOUT = 35;
constexpr uint16_t ST_NOT_MASTER = 36;
constexpr uint16_t ST_EMCY_BUSY = 37;
constexpr uint16_t ST_BAD_NODE = 38;
constexpr uint32_t kRegLow = 1024;
constexpr uint32_t kRegHigh = 0x10030FFFu;

uint32_t get(uint32_t a, uint32_t bits) {
  uint8_t b[4] = {};
  PlcReg_Get(b, a, bits);
  return UTIL_GetDword(b);
}
void set(uint32_t a, uint32_t v, uint32_t bits) {
  uint8_t b[4];
  UTIL_PutDword(b, v);
  PlcReg_Set(a, b, bits);
}

// Where an operation finds its inputs and puts its outputs.
struct Io {
  uint32_t in[5];      // node, index, sub, size, data-address (write)
  uint32_t status, abort, size, data;  // output addresses
  bool iec = false;    // IEC body: variables, and 34 for every refusal
};

// Data of an SDO transfer: ladder blocks hold one byte per 8 bits of the
// register file; an IEC body names one variable of up to 4 bytes.
void readData(const Io& io, uint32_t size) {
  if (io.iec) {
    if (size) PlcReg_Get(SDO_St.buf, io.in[4], 8 * size);
    return;
  }
  for (uint32_t i = 0; i < size; ++i) SDO_St.buf[i] = static_cast<uint8_t>(get(io.in[4] + 8 * i, 8));
}

void writeData(const Io& io, uint32_t size, const uint8_t* src = SDO_St.buf) {
  set(io.size, size, 16);
  if (io.iec) {
    uint8_t b[4] = {};
    std::memcpy(b, src, size > 4 ? 4 : size);
    PlcReg_Set(io.data, b, 32);
    return;
  }
  for (uint32_t i = 0; i < size && i < 32; ++i) set(io.data + 8 * i, src[i], 8);
}

// The instruction holding the SDO client and the one holding the EMCY
// capture, each named by its status address (0: none). Only the holder's
// power-off releases the resource; another's leaves it alone.
uint32_t g_sdoHolder;
uint32_t g_emcyHolder;

// The holder's answer, kept aside when the master needed the client before
// the holder ran again to take it.
struct ParkedAnswer {
  bool valid;
  bool aborted;
  uint16_t length;
  uint8_t buf[4];
};
ParkedAnswer g_parked;

// An answer received for the holder that the holder has not taken yet (it
// was not called since): another instruction starting now would overwrite it.
bool answerWaiting() {
  constexpr uint8_t kAnswered = SDOF_RESPONSE | SDOF_BLOCK_OWNED;
  return g_sdoHolder != 0 && ((SDO_St.flags & kAnswered) == kAnswered || g_parked.valid);
}

void clientClear() {
  SDO_St.flags &= static_cast<uint8_t>(~(SDOF_CLIENT | SDOF_RESPONSE | SDOF_BLOCK_OWNED));
  g_sdoHolder = 0;
  g_parked = ParkedAnswer{};
}

// SDO read (read = true) or write; returns the power out.
uint8_t sdo(bool read, bool power, const Io& io, int instance) {
  uint16_t st = static_cast<uint16_t>(get(io.status, 16));
  auto finish = [&](uint16_t s, uint32_t code) {
    set(io.status, s, 16);
    set(io.abort, code, 32);
    if (instance >= 0 && instance < 16) SDO_KernelStatus[instance] = s;
  };
  if (!power) {
    if (st != ST_IDLE) {
      set(io.status, ST_IDLE, 16);
      if (io.status == g_sdoHolder) clientClear();
    }
    return 0;
  }
  // The answer kept aside for this instruction ends its transfer, whatever
  // the client does now.
  if (st == ST_BUSY && io.status == g_sdoHolder && g_parked.valid) {
    ParkedAnswer p = g_parked;
    g_sdoHolder = 0;
    g_parked = ParkedAnswer{};
    if (p.aborted) {
      finish(ST_ABORT, UTIL_GetDword(p.buf));
      return 0;
    }
    if (read) writeData(io, p.length > 4 ? 4 : p.length, p.buf);
    finish(ST_DONE, 0);
    return 1;
  }
  if ((SDO_St.flags & SDOF_CLIENT) && !(SDO_St.flags & SDOF_BLOCK_OWNED)) {
    set(io.status, ST_CLIENT_BOOT, 16);
    return 0;
  }
  if (st == ST_IDLE) {
    if ((SDO_St.flags & SDOF_CLIENT) || answerWaiting()) {
      set(io.status, io.iec ? ST_REFUSED : ST_CLIENT_BLOCK, 16);
      return 0;
    }
    uint8_t node = static_cast<uint8_t>(io.in[0]);
    uint16_t index = static_cast<uint16_t>(io.in[1]);
    uint8_t sub = static_cast<uint8_t>(io.in[2]);
    if ((node & 0x80) || sub == 255) {
      finish(io.iec ? ST_REFUSED : ST_BAD_NODE, 0);
      return 0;
    }
    if (NMT_State != NMT_OPERATIONAL && NMT_State != NMT_PREOP) {
      finish(ST_REFUSED, SDO_ABORT_STATE);
      return 0;
    }
    uint32_t size = read ? 0 : (io.iec ? io.in[3] : io.in[3] % 32);
    // A client write carries 1 to 4 bytes; an IEC variable holds at most 4.
    if (!read && ((node != 0 && (size == 0 || size > 4)) || (io.iec && size > 4))) {
      finish(ST_REFUSED, 0);
      return 0;
    }
    SDO_St.index = index;
    SDO_St.sub = sub;
    SDO_St.offset = 0;
    SDO_St.length = static_cast<uint16_t>(size);
    std::memset(SDO_St.buf, 0, 32);
    readData(io, size);
    if (read) SDO_St.flags |= SDOF_READ;
    else SDO_St.flags &= static_cast<uint8_t>(~SDOF_READ);
    if (node == 0) {
      uint32_t code = CANOpenODAccess();
      if (code) {
        finish(ST_ABORT, code);
        return 0;
      }
      if (read) writeData(io, SDO_St.length);
      finish(ST_DONE, 0);
      return 1;
    }
    if (!NMT_Master) {
      finish(ST_NOT_MASTER, 0);
      return 0;
    }
    SDO_St.clientCob = 0x600u + node;
    CO_SetClientAnswerCob(0x580u + node);
    SDO_St.flags |= SDOF_CLIENT | SDOF_BLOCK_OWNED;
    SDO_St.flags &= static_cast<uint8_t>(~(SDOF_RESPONSE | SDOF_ABORTED));
    int ok = read ? CANOpenCSDOUpldInit(1) : CANOpenCSDODwnInit(1);
    if (!ok) {
      clientClear();
      finish(ST_REFUSED, 0);
      return 0;
    }
    g_sdoHolder = io.status;
    g_parked = ParkedAnswer{};
    finish(ST_BUSY, 0);
    return 0;
  }
  if (st == ST_BUSY) {
    // A transfer that ended without this instruction (set-up, time-out)
    // and was taken by another since is not this one's.
    if (io.status != g_sdoHolder) {
      finish(ST_TIMEOUT, 0);
      return 0;
    }
    if (SDO_St.flags & SDOF_RESPONSE) {
      bool aborted = SDO_St.flags & SDOF_ABORTED;
      clientClear();
      if (aborted) {
        finish(ST_ABORT, UTIL_GetDword(SDO_St.buf));
        return 0;
      }
      if (read) writeData(io, SDO_St.length > 4 ? 4 : SDO_St.length);
      finish(ST_DONE, 0);
      return 1;
    }
    if (!(SDO_St.flags & SDOF_CLIENT)) {
      SDO_St.flags &= static_cast<uint8_t>(~SDOF_BLOCK_OWNED);
      g_sdoHolder = 0;
      finish(ST_TIMEOUT, 0);
    }
    return 0;
  }
  return st == ST_DONE ? 1 : 0;
}

uint8_t nmtState(uint8_t node, uint32_t out) {
  uint8_t s;
  if (node == 0) {
    s = NMT_State;
  } else {
    if (!NMT_Master) return 0;
    int k = 0;
    while (k < NodeCount && NMTMaster_St[k].node != node) ++k;
    if (k == NodeCount) return 0;
    s = NMTMaster_St[k].state;
  }
  if (s == NMT_UNKNOWN) return 0;
  set(out, s, 8);
  return 1;
}

uint8_t nmtCommand(bool power, uint8_t node, uint8_t command, uint32_t status) {
  uint16_t st = static_cast<uint16_t>(get(status, 16));
  if (!power) {
    set(status, ST_IDLE, 16);
    return 0;
  }
  if (st != ST_IDLE) return st == ST_DONE ? 1 : 0;
  uint16_t r;
  if (!NMT_Master) r = ST_NOT_MASTER;
  else if (node & 0x80) r = ST_BAD_NODE;
  else r = CANOpenNMTSend(node, command) ? ST_DONE : ST_REFUSED;
  set(status, r, 16);
  return r == ST_REFUSED ? 0 : 1;
}

uint8_t emcy(bool power, bool any, uint8_t node, uint32_t status, uint32_t out, bool iec = false) {
  uint16_t st = static_cast<uint16_t>(get(status, 16));
  if (!power) {
    if (st != ST_IDLE) {
      set(status, ST_IDLE, 16);
      if (status == g_emcyHolder) {
        Emcy_RecMsg.flags = 0;
        g_emcyHolder = 0;
      }
    }
    return 0;
  }
  if (st == ST_IDLE) {
    // Armed, or holding a message its holder has not taken yet.
    if (Emcy_RecMsg.flags & 3) {
      set(status, ST_EMCY_BUSY, 16);
      return 0;
    }
    if (!any && (node < 1 || node > 127)) {
      set(status, ST_BAD_NODE, 16);
      return 0;
    }
    Emcy_RecMsg.flags = 1;
    Emcy_RecMsg.node = any ? 0 : node;
    g_emcyHolder = status;
    set(status, ST_BUSY, 16);
    return 0;
  }
  if (st == ST_BUSY && status == g_emcyHolder && (Emcy_RecMsg.flags & 2)) {
    uint32_t a = out;
    if (any && !iec) {
      set(a, Emcy_RecMsg.node, 16);
      a += 16;
    }
    if (iec) {
      PlcReg_Set(a, Emcy_RecMsg.data, 64);
    } else {
      for (int i = 0; i < 8; ++i) set(a + 8 * i, Emcy_RecMsg.data[i], 8);
    }
    Emcy_RecMsg.flags = 0;
    g_emcyHolder = 0;
    set(status, ST_DONE, 16);
    return 1;
  }
  return st == ST_DONE ? 1 : 0;
}

bool outOk(uint32_t a) { return a >= kRegLow && a <= kRegHigh; }

// Operand of the operand form: a constant when its top byte is non-zero.
uint32_t operand(uint32_t w, uint32_t bits) { return (w >> 24) ? (w & 0xFFFFu) : get(w, bits); }

}  // namespace

void CO_BlocksReset() {
  g_sdoHolder = 0;
  g_emcyHolder = 0;
  g_parked = ParkedAnswer{};
}

void CO_BlocksRelease() {
  if (g_sdoHolder && !(SDO_St.flags & SDOF_CLIENT))
    SDO_St.flags &= static_cast<uint8_t>(~(SDOF_RESPONSE | SDOF_BLOCK_OWNED | SDOF_ABORTED));
  if (g_emcyHolder) Emcy_RecMsg.flags = 0;
  CO_BlocksReset();
}

bool CO_BlockParkAnswer() {
  constexpr uint8_t kAnswered = SDOF_RESPONSE | SDOF_BLOCK_OWNED;
  if ((SDO_St.flags & (SDOF_CLIENT | kAnswered)) != kAnswered) return false;
  bool kept = g_sdoHolder != 0;
  if (kept) {
    g_parked.valid = true;
    g_parked.aborted = SDO_St.flags & SDOF_ABORTED;
    g_parked.length = SDO_St.length;
    std::memcpy(g_parked.buf, SDO_St.buf, sizeof g_parked.buf);
  }
  SDO_St.flags &= static_cast<uint8_t>(~(kAnswered | SDOF_ABORTED));
  return kept;
}

uint8_t CANOpen_LadrBlock(unsigned sub, uint8_t power, uint32_t A, uint32_t B, bool viaRegisters) {
  if (viaRegisters) {
    A = 1024u + 8u * get(1024u + 16u * A, 32);
    B = 1024u + 8u * get(1024u + 16u * B, 32);
  }
  if (sub > 6 || !outOk(B)) return 0;
  const bool on = power != 0;
  const int instance = 5;
  switch (sub) {
    case 0:
    case 1: {
      Io io{{get(A, 8), get(A + 16, 16), get(A + 32, 8), get(A + 48, 8), A + 64}, B, B + 16, B + 48, B + 64};
      return sdo(sub == 1, on, io, instance);
    }
    case 2: set(B, Node_id, 16); return 1;
    case 3: return nmtState(static_cast<uint8_t>(get(A, 8)), B);
    case 4: return nmtCommand(on, static_cast<uint8_t>(get(A, 8)), static_cast<uint8_t>(get(A + 16, 8)), B);
    case 5: return emcy(on, false, static_cast<uint8_t>(get(A, 8)), B, B + 16);
    default: return emcy(on, true, 0, B, B + 16);
  }
}

uint8_t CANOpen_LadrOperands(unsigned sub, uint8_t power, const uint32_t* w, int instance) {
  const bool on = power != 0;
  switch (sub) {
    case 0: {
      if (!outOk(w[5]) || !outOk(w[6])) return 0;
      Io io{{operand(w[0], 8), operand(w[1], 16), operand(w[2], 8), operand(w[3], 8), w[4]}, w[5], w[6], 0, 0};
      return sdo(false, on, io, instance);
    }
    case 1: {
      if (!outOk(w[3]) || !outOk(w[4]) || !outOk(w[5]) || !outOk(w[6])) return 0;
      Io io{{operand(w[0], 8), operand(w[1], 16), operand(w[2], 8), 0, 0}, w[3], w[4], w[5], w[6]};
      return sdo(true, on, io, instance);
    }
    case 2:
      if (!outOk(w[0])) return 0;
      set(w[0], Node_id, 16);
      return 1;
    case 3:
      if (!outOk(w[1])) return 0;
      return nmtState(static_cast<uint8_t>(operand(w[0], 8)), w[1]);
    case 4:
      if (!outOk(w[2])) return 0;
      return nmtCommand(on, static_cast<uint8_t>(operand(w[0], 8)), static_cast<uint8_t>(operand(w[1], 8)), w[2]);
    case 5:
      if (!outOk(w[1]) || !outOk(w[2])) return 0;
      return emcy(on, false, static_cast<uint8_t>(operand(w[0], 8)), w[1], w[2]);
    case 6:
      if (!outOk(w[0]) || !outOk(w[1])) return 0;
      return emcy(on, true, 0, w[0], w[1]);
    default:
      return 0;
  }
}

// ---- IEC block bodies ------------------------------------------------------------

namespace {

// Variable address i of a parameter record: two 16-bit halves, high first.
uint32_t param(const uint8_t* p, int i) {
  return static_cast<uint32_t>(UTIL_GetWord(p + 4 * i)) << 16 | UTIL_GetWord(p + 4 * i + 2);
}

}  // namespace

int T5_get_node_id() { return Node_id; }

// A node or sub-index INT of an IEC body: a value past the byte reads as 255
// (refused as a bad node or sub-index), never as its low byte.
static uint8_t iecByte(uint32_t a) {
  uint32_t v = get(a, 16);
  return static_cast<uint8_t>(v > 0xFF ? 0xFF : v);
}

int T5_get_state(const uint8_t* p) { return nmtState(iecByte(param(p, 0)), param(p, 1)); }

int T5_set_nmt_state(const uint8_t* p, int enable) {
  return nmtCommand(enable != 0, iecByte(param(p, 0)), static_cast<uint8_t>(get(param(p, 1), 8)), param(p, 2));
}

static int iecSdo(bool read, const uint8_t* p, int enable) {
  Io io{{iecByte(param(p, 0)), get(param(p, 1), 16), iecByte(param(p, 2)), read ? 0 : get(param(p, 5), 16),
         param(p, 6)},
        param(p, 3), param(p, 4), param(p, 5), param(p, 6), true};
  return sdo(read, enable != 0, io, -1);
}

int T5_canopen_sdo_read(const uint8_t* p, int enable) { return iecSdo(true, p, enable); }
int T5_canopen_sdo_write(const uint8_t* p, int enable) { return iecSdo(false, p, enable); }

int T5_canopen_rec_emrgency_any(const uint8_t* p, int enable) {
  return emcy(enable != 0, true, 0, param(p, 0), param(p, 1), true);
}

int T5_canopen_rec_emrgency(const uint8_t* p, int enable) {
  return emcy(enable != 0, false, iecByte(param(p, 0)), param(p, 1), param(p, 2), true);
}
