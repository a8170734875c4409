// Serial communication instructions: open, close, send, receive and Modbus
// on the four logical serial ports, and the port reservation table.
#include "comm/talk.h"

#include <cstring>

#include "comm/modapi.h"
#include "comm/modbus.h"
#include "comm/modem.h"
#include "comm/ocb.h"
#include "core/base/cmd_state.h"
#include "core/regs/plc_reg.h"
#include "devices/vcomm.h"

TalkChannel Talk[TALK_PORTS];
uint8_t TalkOverride[TALK_PORTS];
uint8_t TalkModemProtect;

namespace {

constexpr uint8_t PROTO_PROGRAMMING = 1;
constexpr uint8_t PROTO_MODBUS_RTU = 3;
constexpr uint8_t PROTO_IEC = 6;
constexpr int FIRST_SCAN_BIT = 1;
constexpr uint32_t LOCK_COMM = 2;  // Vcomm_Lock: the tool locked the programming link

// Open mode of the register form of the open instruction; temp_open is the
// owner of every register-form open.
struct TempOpen {
  uint16_t port;
  uint8_t mode[6];
} temp_open;

// Each register-form open keeps the block it read when its own enable last
// changed, by its operand: one shared record let a second open take the
// first one's port and mode (and never open its own port).
struct RegOpen {
  const void* ops;
  uint8_t enable;
  TempOpen block;
};
constexpr int kRegOpens = 32;
RegOpen g_regOpens[kRegOpens];

uint16_t g_controlCopy[TALK_PORTS];  // constant control operands of Modbus instructions

// Modbus/TCP through the option board's Ethernet module: asked by an open
// with bit 15 on port 0 and protocol high nibble 3. The module's serial side
// is the board's port, so that is the port the channel opens and frames.
constexpr uint16_t TALK_ENET_BIT = 0x8000;
constexpr uint8_t NIBBLE_ENET_BOARD = 0x30;
constexpr int ENET_BOARD_PORT = 2;
constexpr uint16_t MODBUS_TCP_PORT = 502;
constexpr uint8_t ENABLE_RETRY = 0xFE;  // last enable after a failed module set-up: the next scan tries again

bool enetActive() { return PortIP_ads[PORTIP_ADS_FLAGS] & PORTIP_ACTIVE; }

uint8_t protocol(int port) {
  const VcommDrv& d = Vcomm_Drv[port];
  return d.settings ? static_cast<uint8_t>(d.settings[5] & 0x0F) : 0;
}

bool programmingLocked(int port, bool anyLock) {
  if (port != ProgrammingPort || Vcomm_Host != 0) return false;
  return anyLock ? Vcomm_Lock != 0 : (Vcomm_Lock & LOCK_COMM) != 0;
}

// Word of a register operand with room for n words; false for a constant or
// an address outside the register file.
bool regWord(PlcRegAddr a, uint32_t n, uint32_t* word) {
  if (a < 1024u) return false;
  uint32_t w = (a - 1024u) / 16u;
  if (static_cast<uint64_t>(w) + n > PLC_REG_WORDS) return false;
  *word = w;
  return true;
}

// A constant operand or the value of its register.
bool operandValue(PlcRegAddr a, uint16_t* value) {
  if (a < 1024u) {
    *value = static_cast<uint16_t>(a);
    return true;
  }
  uint32_t w;
  if (!regWord(a, 1, &w)) return false;
  *value = plc_reg[w];
  return true;
}

// Reads the register block of a register-form open into *out.
bool readOpenBlock(uint16_t form, PlcRegAddr a, TempOpen* out) {
  uint32_t w;
  if (!regWord(a, 1, &w)) return false;
  if (form == TALK_OPEN_OFFSET) w += plc_reg[w] / 2u;
  if (static_cast<uint64_t>(w) + 8 > PLC_REG_WORDS) return false;
  static const uint16_t limits[8] = {3, 12, 4, 3, 1, 5, 4, 13};
  for (int k = 0; k < 8; ++k)
    if (plc_reg[w + k] > limits[k]) return false;
  out->port = plc_reg[w];
  for (int k = 0; k < 5; ++k) out->mode[k] = static_cast<uint8_t>(plc_reg[w + 1 + k]);
  out->mode[5] = static_cast<uint8_t>(plc_reg[w + 6] | plc_reg[w + 7] << 4);
  return true;
}

uint8_t moveBytes(int port, bool send, uint16_t count, uint8_t* bytes, uint32_t limit, uint32_t cursor,
                  uint16_t& progress);

// The port takes a program's transfer: not reserved, opened, and running a
// protocol that allows it.
bool usablePort(int port) {
  const VcommDrv& d = Vcomm_Drv[port];
  return !TalkOverride[port] && d.settings && protocol(port) >= (Talk[port].open ? 1 : 2);
}

}  // namespace

uint8_t Talk_Transfer(uint16_t portWord, PlcRegAddr countRef, PlcRegAddr dataRef, PlcRegAddr progressRef,
                      uint8_t rung, int pointerFlag, bool send) {
  uint32_t pw;
  if (portWord >= TALK_PORTS || !regWord(progressRef, 1, &pw)) return 0;
  const int port = portWord;
  uint16_t& progress = plc_reg[pw];
  if (SysBit(FIRST_SCAN_BIT)) progress = TALK_IDLE;
  if (!rung || !usablePort(port)) {
    progress = TALK_IDLE;
    return 0;
  }
  uint16_t count;
  if (!operandValue(countRef, &count) || count >= 256) return 0;
  // The data (direct or through a byte offset) must lie in the register file.
  uint32_t dw;
  if (!regWord(dataRef, pointerFlag ? 2 : 1, &dw)) return 0;
  uint32_t start = pointerFlag ? (static_cast<uint32_t>(plc_reg[dw]) | static_cast<uint32_t>(plc_reg[dw + 1]) << 16)
                               : 2u * dw;
  if (static_cast<uint64_t>(start) + count > PLC_REG_BYTES) return 0;
  // The instruction's own progress word says where its transfer stands.
  if (progress == TALK_IDLE) progress = 0;
  uint32_t cursor = start + (progress < count ? progress : count);
  return moveBytes(port, send, count, PlcRegBytes(), PLC_REG_BYTES, cursor, progress);
}

namespace {

// Moves the bytes of a transfer as far as the port allows: base[0, limit)
// is the memory the cursor walks.
uint8_t moveBytes(int port, bool send, uint16_t count, uint8_t* bytes, uint32_t limit, uint32_t cursor,
                  uint16_t& progress) {
  const VcommDrv& d = Vcomm_Drv[port];
  const bool modem = IsModemSocketActive(port, 0) == 0;
  while (progress < count && cursor < limit) {
    if (send) {
      if (modem) {
        ModemDataSend(0, &bytes[cursor], 1, 1);
      } else {
        if (!d.CheckTx || !d.CheckTx(port)) break;
        d.PutTx(port, bytes[cursor]);
        d.RtuTx(port);
      }
    } else if (modem) {
      if (ModemCheckRecv(0) != 1) break;
      bytes[cursor] = static_cast<uint8_t>(ModemDataRecv(0));
    } else {
      if (!d.CheckRx || d.CheckRx(port) != 1) break;  // nothing more, or a frame end
      bytes[cursor] = d.GetRx(port);
    }
    ++cursor;
    ++progress;
  }
  return progress == count ? 1 : 0;
}

struct ModbusOperands {
  const void* owner;
  uint16_t port;
  PlcRegAddr station, timeout, control, status;
  uint8_t* data;           // resolved data area, null when refused
  bool dataOk;
  uint16_t extCount, fwdLength;
  PlcRegAddr fwdTable, inhibit;
};

// Role bookkeeping of a Modbus instruction: its result, or -1 when the role
// starts now (the enable rose and the port's engine is free).
int modbusRoleStep(int port, int role, uint8_t enable, const void* owner) {
  TalkChannel& ch = Talk[port];
  if (ch.modbusRole[role] && owner) {
    // A role whose instruction is not known (the program changed under it)
    // goes to the first enabled instruction of the role that calls.
    if (!ch.modbusOwner[role] && enable) ch.modbusOwner[role] = owner;
    // Another instruction runs this role on the port: this one neither steps
    // nor stops it, and its start waits until the role is free.
    if (ch.modbusOwner[role] && ch.modbusOwner[role] != owner) return 0;
  }
  if (ch.modbusRole[role] == enable) return enable ? ModbusExecute(port) : 0;
  if (!enable) {
    ModbusStop(port);
    ch.modbusRole[role] = 0;
    ch.modbusOwner[role] = nullptr;
    ch.modbusEngine = 0;
    return 0;
  }
  if (ch.modbusEngine) return 0;  // the other role holds the engine
  return -1;
}

uint8_t modbusStart(int port, int role, const ModbusRequest& r, const void* owner) {
  ModbusInit(port, &r);
  Talk[port].modbusRole[role] = 1;
  Talk[port].modbusOwner[role] = owner;
  Talk[port].modbusEngine = 1;
  return static_cast<uint8_t>(ModbusExecute(port));
}

void modbusRoleClear(TalkChannel& ch, int role) {
  ch.modbusRole[role] = 0;
  ch.modbusOwner[role] = nullptr;
  ch.modbusEngine = 0;
}

// The common body of both Modbus instruction forms.
uint8_t modbus(const ModbusOperands& o, uint8_t rung) {
  const int port = o.port;
  if (port >= TALK_PORTS || TalkOverride[port]) return 0;
  TalkChannel& ch = Talk[port];
  const int role = o.station != 0 ? 1 : 0;
  if (protocol(port) < PROTO_MODBUS_RTU) {
    modbusRoleClear(ch, role);
    return 0;
  }
  int step = modbusRoleStep(port, role, rung ? 1 : 0, o.owner);
  if (step >= 0) return static_cast<uint8_t>(step);

  ModbusRequest r = {};
  if (!operandValue(o.station, &r.station) || (o.station >= 1024u && r.station == 0)) return 0;
  if (!operandValue(o.timeout, &r.timeout)) return 0;
  uint32_t w;
  if (o.control < 1024u) {
    g_controlCopy[port] = static_cast<uint16_t>(o.control);
    r.control = &g_controlCopy[port];
  } else {
    if (!regWord(o.control, 1, &w)) return 0;
    r.control = &plc_reg[w];
    if (r.station == 0) r.trigger = o.control & 0x0Fu;
  }
  if (!o.dataOk) return 0;
  r.data = o.data;
  if (!regWord(o.status, 1, &w)) return 0;
  r.status = &plc_reg[w];
  r.extCount = o.extCount;
  r.fwdLength = o.fwdLength;
  if (o.fwdTable != 0) {
    if (!regWord(o.fwdTable, o.fwdLength, &w)) return 0;
    r.fwdTable = &plc_reg[w];
  }
  if (o.inhibit != 0) {
    if (!regWord(o.inhibit, 1, &w)) return 0;
    r.inhibitAddr = o.inhibit;
  }
  return modbusStart(port, role, r, o.owner);
}

// Data area of a register bit address: the byte of that bit.
bool dataArea(PlcRegAddr a, uint8_t** data) {
  uint32_t w;
  if (!regWord(a, 1, &w)) return false;
  *data = PlcRegBytes() + (a - 1024u) / 8u;
  return true;
}

}  // namespace

void TalkInit() {
  TalkChannel keep = {};
  const int pp = ProgrammingPort >= 0 && ProgrammingPort < TALK_PORTS ? ProgrammingPort : 0;
  std::memcpy(keep.modemActive, Talk[pp].modemActive, sizeof keep.modemActive);
  keep.modemInit = Talk[pp].modemInit;
  std::memset(Talk, 0, sizeof Talk);
  std::memset(g_controlCopy, 0, sizeof g_controlCopy);
  std::memset(g_regOpens, 0, sizeof g_regOpens);
  if (SysReg(SR_PORT_SETUP) == 1 && keep.modemInit && (keep.modemActive[1] || keep.modemActive[2])) {
    std::memcpy(Talk[pp].modemActive, keep.modemActive, sizeof keep.modemActive);
    Talk[pp].modemInit = 1;
    TalkModemProtect = 1;
  }
}

void Talk_ResetState() {
  std::memset(Talk, 0, sizeof Talk);
  std::memset(TalkOverride, 0, sizeof TalkOverride);
  TalkModemProtect = 0;
  std::memset(g_controlCopy, 0, sizeof g_controlCopy);
  std::memset(g_regOpens, 0, sizeof g_regOpens);
}

namespace {
uint8_t openPort(const void* owner, uint16_t portWord, const uint8_t* mode, uint8_t enable, bool iec);
}

uint8_t Talk_OpenDirect(const void* owner, uint16_t portWord, const uint8_t* mode, uint8_t enable) {
  return openPort(owner, portWord, mode, enable, false);
}

// Register-form opens share one owner; each reads its block when its own
// enable changes (more opens than records: at every call).
uint8_t Talk_OpenRegs(const void* ops, uint16_t form, PlcRegAddr block, uint8_t enable) {
  RegOpen* slot = nullptr;
  for (RegOpen& r : g_regOpens)
    if (r.ops == ops) slot = &r;
  for (RegOpen& r : g_regOpens)
    if (!slot && !r.ops) {
      r = RegOpen{ops, 0, {}};
      slot = &r;
    }
  TempOpen now;
  if (!slot) {
    if (!readOpenBlock(form, block, &now)) return 0;
  } else {
    if (enable != slot->enable) {
      if (!readOpenBlock(form, block, &slot->block)) return 0;
      slot->enable = enable;
    }
    now = slot->block;
  }
  return openPort(&temp_open, now.port, now.mode, enable, false);
}

namespace {

// The open instruction's body for both forms; iec refuses a port that the
// IEC runtime serves (protocol 6).
uint8_t openPort(const void* owner, uint16_t portWord, const uint8_t* mode, uint8_t enable, bool iec) {
  const bool enet = (portWord & TALK_ENET_BIT) && (portWord & 0x7FFF) == 0 && (mode[5] & 0xF0) == NIBBLE_ENET_BOARD;
  const int port = enet ? ENET_BOARD_PORT : portWord & 0x7FFF;
  if (port >= TALK_PORTS || TalkOverride[port] || programmingLocked(port, false)) return 0;
  TalkChannel& ch = Talk[port];
  if (ch.openOwner && ch.openOwner != owner) return 0;
  const VcommDrv& d = Vcomm_Drv[port];
  if (!d.Open || !d.settings) return 0;
  if (SysBit(FIRST_SCAN_BIT)) ch.openEnable = 0;
  if (iec && protocol(port) == PROTO_IEC) return 0;
  const uint8_t wanted = mode[5] & 0x0F;
  if (enable == ch.openEnable) return enable && protocol(port) == wanted ? 1 : 0;
  ch.openEnable = enable;
  if (!enable) {
    ch.openOwner = nullptr;
    Cmd_Override = 0;
    return 0;
  }
  if (enet && !enetActive()) {
    // The module's local port becomes 502; until it has stored it the
    // instruction is false and tries again on the next scan.
    uint8_t& f = PortIP_ads[PORTIP_ADS_FLAGS];
    f = static_cast<uint8_t>((f | PORTIP_WRITE_PORT) & ~(PORTIP_RUNNING | PORTIP_PENDING));
    PortIP_ads[0] = static_cast<uint8_t>(MODBUS_TCP_PORT);
    PortIP_ads[1] = static_cast<uint8_t>(MODBUS_TCP_PORT >> 8);
    ch.openOwner = owner;
    if (!OCBReConfigENET()) {
      ch.openEnable = ENABLE_RETRY;
      return 0;
    }
    f |= PORTIP_ACTIVE;
    MOD_TCPInit(1, port);
  }
  d.Open(port, mode);
  ch.openOwner = owner;
  if (wanted == PROTO_PROGRAMMING) Cmd_Override = 1;
  ch.open = protocol(port) == wanted ? 1 : 0;
  return ch.open;
}

uint8_t closePort(const void* ops, uint16_t port, uint8_t rung);

}  // namespace

uint8_t Talk_Close(const void* owner, uint16_t port, uint8_t rung) { return closePort(owner, port, rung); }

namespace {

uint8_t closePort(const void* ops, uint16_t portWord, uint8_t rung) {
  // The Ethernet module's channel closes on the board's port.
  const uint16_t port = portWord == TALK_ENET_BIT ? ENET_BOARD_PORT : portWord;
  if (port >= TALK_PORTS || TalkOverride[port] || programmingLocked(port, true)) return 0;
  TalkChannel& ch = Talk[port];
  if (ch.closeOwner && ch.closeOwner != ops) return 0;
  const VcommDrv& d = Vcomm_Drv[port];
  if (!d.Open || !d.settings) return 0;
  if (SysBit(FIRST_SCAN_BIT)) ch.closeEnable = 0;
  const uint8_t enable = rung ? 1 : 0;
  if (enable == ch.closeEnable) return enable && !Cmd_Override && protocol(port) < 2 ? 1 : 0;
  ch.closeEnable = enable;
  if (!enable) {
    ch.closeOwner = nullptr;
    return 0;
  }
  if (port == ENET_BOARD_PORT && enetActive()) {
    // The module's local port goes back to its default.
    uint8_t& f = PortIP_ads[PORTIP_ADS_FLAGS];
    f = static_cast<uint8_t>(f & ~(PORTIP_WRITE_PORT | PORTIP_PENDING));
    ch.closeOwner = ops;
    if (!OCBReConfigENET()) {
      ch.closeEnable = ENABLE_RETRY;
      return 0;
    }
    f = static_cast<uint8_t>(f & ~PORTIP_ACTIVE);
    MOD_TCPInit(0, port);
  }
  d.Open(port, dorix_mode);
  ch.closeOwner = ops;
  Cmd_Override = 0;
  bool back = protocol(port) < 2;
  if (back) ch.open = 0;
  return back ? 1 : 0;
}

}  // namespace

uint8_t Talk_Modem(uint16_t port, uint16_t function, PlcRegAddr status, const uint8_t* data, uint32_t bytes,
                   uint8_t rung) {
  uint32_t w;
  if (port >= TALK_PORTS || !regWord(status, 1, &w)) return 0;
  return Modem_Instruction(port, function, &plc_reg[w], data, bytes, rung, 0);
}

uint8_t Talk_Modbus(const TalkModbusOps& ops, uint8_t rung) {
  ModbusOperands o = {};
  o.owner = ops.owner;
  o.port = ops.port;
  o.station = ops.station;
  o.timeout = ops.timeout;
  o.control = ops.control;
  o.status = ops.status;
  o.extCount = ops.extCount;
  o.fwdLength = ops.fwdLength;
  o.fwdTable = ops.fwdTable;
  o.inhibit = ops.inhibit;
  if (!ops.dataIndirect) {
    o.dataOk = dataArea(ops.data, &o.data);
  } else {
    uint32_t dw;
    if (regWord(ops.data, 1, &dw)) o.dataOk = dataArea(plc_reg[dw], &o.data);
  }
  return modbus(o, rung);
}

uint8_t T5TalkOpen(T5TalkOpenRec* record, int enable) {
  if (!record) return 0;
  return openPort(record, record->port, record->mode, enable ? 1 : 0, true);
}

uint8_t T5TalkClose(uint16_t* port, int enable) {
  if (!port) return 0;
  return closePort(port, *port, enable ? 1 : 0);
}

namespace {

uint8_t t5Transfer(T5TalkXferRec* r, int enable, bool send) {
  if (!r || r->port >= TALK_PORTS || !r->progress) return 0;
  const int port = r->port;
  uint16_t& progress = *r->progress;
  if (SysBit(FIRST_SCAN_BIT)) progress = TALK_IDLE;
  if (!enable || !usablePort(port)) {
    progress = TALK_IDLE;
    return 0;
  }
  if (r->count >= 256 || !r->data) return 0;
  // The cursor counts from the record's data: its progress word.
  if (progress == TALK_IDLE) progress = 0;
  return moveBytes(port, send, r->count, r->data, r->count, progress, progress);
}

}  // namespace

uint8_t T5TalkSend(T5TalkXferRec* record, int enable) { return t5Transfer(record, enable, true); }
uint8_t T5TalkReceive(T5TalkXferRec* record, int enable) { return t5Transfer(record, enable, false); }

uint8_t T5_TalkModbus(T5TalkModbusRec* record, int enable) {
  if (!record || record->port >= TALK_PORTS || TalkOverride[record->port]) return 0;
  const int port = record->port;
  TalkChannel& ch = Talk[port];
  const uint16_t station = static_cast<uint16_t>(record->station);
  const int role = station != 0 ? 1 : 0;
  // A port the IEC runtime gave back must be the programming port; otherwise
  // the port must run a Modbus protocol.
  bool allowed = t5runtime_modbusinit == 1 ? port == ProgrammingPort
                 : t5runtime_modbusinit == 0 ? protocol(port) >= PROTO_MODBUS_RTU
                                             : true;
  if (!allowed) {
    modbusRoleClear(ch, role);
    return 0;
  }
  // The blocks keep their own owner per role (one record per port and role).
  int step = modbusRoleStep(port, role, enable ? 1 : 0, nullptr);
  if (step >= 0) return static_cast<uint8_t>(step);
  if (!record->control || !record->status || !record->data) return 0;
  ModbusRequest r = {};
  r.station = station;
  r.timeout = record->timeout;
  r.control = record->control;
  r.data = record->data;
  r.status = record->status;
  r.iec = 1;
  return modbusStart(port, role, r, nullptr);
}

uint8_t T5TalkModem(T5TalkModemRec* record, int enable) {
  if (!record || record->port >= TALK_PORTS) return 0;
  return Modem_Instruction(record->port, record->function, &record->status, record->args, sizeof record->args,
                           enable, 1);
}

void Talk_ProgramChanged() {
  // The owners are operand positions of the program that was replaced: the
  // instruction that held a port may have moved, and must still answer for it.
  for (TalkChannel& ch : Talk) {
    ch.modbusOwner[0] = ch.modbusOwner[1] = nullptr;
    ch.openOwner = ch.closeOwner = nullptr;
  }
  std::memset(g_regOpens, 0, sizeof g_regOpens);
}

int TalkOpened(int port) { return port >= 0 && port < TALK_PORTS ? Talk[port].open : 0; }

void TalkClosed(int port) {
  if (port < 0 || port >= TALK_PORTS) return;
  // The option board's Modbus/TCP must be set up again after the mode change.
  if (port == ENET_BOARD_PORT && enetActive()) PortIP_ads[PORTIP_ADS_FLAGS] |= PORTIP_PENDING;
  Talk[port].open = 0;
}

int Talk_Override(int port) {
  if (port < 0 || port >= TALK_PORTS || TalkOverride[port]) return 0;
  TalkOverride[port] = 1;
  return 1;
}

void Talk_Release(int port) {
  if (port >= 0 && port < TALK_PORTS) TalkOverride[port] = 0;
}
