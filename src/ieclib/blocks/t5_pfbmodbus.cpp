// Serial Modbus blocks: slave maps that publish IEC arrays as the four Modbus
// tables, and masters that send one request described by an INT array, on
// the serial Modbus engine of ports 0 to 3. The engine starts on EN's rising
// edge and keeps the port's records, so those records are static per port and
// refreshed from the operands at every call; the instances keep offsets.
#include "comm/modbus.h"
#include "comm/talk.h"
#include "core/base/bytes.h"
#include "core/base/modbus_fn.h"
#include "ieclib/blocks/t5_pfbctl.h"
#include "ieclib/blocks/t5_pfbctl_int.h"

namespace t5pfb {

namespace {

using namespace t5ctl;

// What the engine holds on to while a block runs on a port, and the block
// instance (its offset in the database plus 1; 0 none) whose call started
// each role: only that block refreshes the role's records and steps or stops
// its engine, so a second block of the same role on the port cannot replace
// the running one's request, trigger, map or status.
struct PortRecords {
  T5ModSlaveMap map;
  T5ModCommand command;
  uint16_t slaveControl, slaveStatus, masterControl, masterStatus;
  uint32_t slaveOwner, masterOwner;
  // The cycle of each owner's last call: an owner that missed a whole cycle
  // (its instance moved by an on-line change, or no longer called) gives the
  // role up to the next block that calls, which refreshes the records.
  uint32_t slaveSeen, masterSeen;
};
PortRecords g_port[TALK_PORTS];

constexpr int kMasterRole = 0, kSlaveRole = 1;

uint32_t instanceId(const uint8_t* db, const uint8_t* in) { return static_cast<uint32_t>(in - db) + 1; }

// The instance may drive the role: it started it, or the role is free.
uint32_t cycleOf(uint8_t* db) { return UTIL_GetDword(t5lib::Status(db) + T5ST_CYCLES); }

// The instance may drive the role: it started it, the role is free, or its
// owner did not call during the last cycle.
bool drives(uint8_t* db, int port, int role, uint32_t owner, uint32_t seen, uint32_t me) {
  return !Talk[port].modbusRole[role] || owner == me || cycleOf(db) - seen > 1;
}

// Registers per value of a register array type: 1, 2, or 0 when refused.
uint16_t regsPerValue(uint16_t type) {
  switch (type) {
    case T5C_INT: return 1;
    case T5C_DINT:
    case T5C_REAL: return 2;
    default: return 0;
  }
}

// Instance of the slave blocks: status, spare word, the four arrays' first
// elements (offsets), their declared counts in registers, registers per
// value, EN copy.
constexpr uint32_t kStatus = 0, kArrays = 4, kCounts = 20, kPerValue = 36, kEnCopy = 38;

// Slave operands after the type code: EN, PORT, SLAVE, SETTING, (EXTCOUNT,
// EXTRA,) COILS, INPUTS, HOLDING, INREGS, STATUS.
uint32_t slave(uint16_t cmd, uint8_t* db, uint8_t* in, const uint16_t* op, bool extended) {
  if (cmd != kRun) return Describe(cmd, extended ? 42 : 40);
  if (!in) return 0;
  const uint16_t type = op[0];
  const bool en = B(db, op[1]);
  const int32_t port = D(db, op[2]);
  const int16_t station = I(db, op[3]);
  const int16_t extCount = extended ? I(db, op[5]) : 0;
  const int first = extended ? 8 : 5;
  const uint16_t statusOp = op[first + 8];
  in[kEnCopy] = en;
  const uint16_t per = regsPerValue(type);
  uint8_t* tables[4];
  uint32_t counts[4];
  static constexpr uint16_t kTypes[4] = {T5C_BOOL, T5C_BOOL, 0, 0};
  for (int k = 0; k < 4; ++k) {
    const uint16_t t = kTypes[k] ? kTypes[k] : per ? type : static_cast<uint16_t>(T5C_INT);
    counts[k] = ArrayOf(db, t, op[first + 2 * k], op[first + 2 * k + 1], &tables[k]);
    Put32(in + kArrays + 4 * k, IecAddress(db, tables[k]));
    Put32(in + kCounts + 4 * k, k >= 2 ? counts[k] * per : counts[k]);
  }
  Put16(in + kPerValue, per);
  if (!per) return 0;
  if (port < 0 || port >= TALK_PORTS || station < 1 || station > 247) return 0;
  PortRecords& p = g_port[port];
  const uint32_t me = instanceId(db, in);
  if (!drives(db, port, kSlaveRole, p.slaveOwner, p.slaveSeen, me)) {
    // Another block's slave runs on the port: this one runs nothing.
    SetI(db, statusOp, 0);
    Put16(in + kStatus, 0);
    return 0;
  }
  p.map = T5ModSlaveMap{tables[1], tables[0], tables[3], tables[2],
                        static_cast<uint16_t>(counts[1]), static_cast<uint16_t>(counts[0]),
                        static_cast<uint16_t>(counts[3]), static_cast<uint16_t>(counts[2]),
                        static_cast<uint16_t>(per == 2 ? T5MOD_KIND_32 : 0)};
  T5TalkModbusRec rec{};
  rec.port = static_cast<uint16_t>(port);
  rec.station = static_cast<uint16_t>(station);
  rec.timeout = static_cast<uint16_t>(I(db, op[4]));
  rec.control = &p.slaveControl;
  rec.data = reinterpret_cast<uint8_t*>(&p.map);
  rec.status = &p.slaveStatus;
  const uint8_t result = T5_TalkModbus(&rec, en ? 1 : 0);
  const bool running = Talk[port].modbusRole[kSlaveRole] != 0;
  p.slaveOwner = running ? me : 0;
  p.slaveSeen = cycleOf(db);
  // The extension reaches the running engine at every call, so a change
  // needs no new rising edge.
  if (en && running && extended && extCount != 0) {
    // The extension's fields are EXTRA's first EXTCOUNT elements (forwarding
    // table length, a spare word, ...); the forwarding table follows them.
    uint8_t* extra;
    const uint32_t n = ArrayOf(db, T5C_INT, op[6], op[7], &extra);
    ModbusRequest& r = pcb[port].request;
    r.extCount = static_cast<uint16_t>(extCount);
    r.fwdLength = 0;
    r.fwdTable = nullptr;
    if (extra && extCount > 0 && static_cast<uint32_t>(extCount) < n) {
      r.fwdLength = static_cast<uint16_t>(CheckedCount(static_cast<int16_t>(Get16(extra)), n - extCount));
      r.fwdTable = reinterpret_cast<uint16_t*>(extra + 2 * extCount);
    }
  }
  if (result == 0) {
    p.slaveStatus = 0;
    SetI(db, statusOp, 0);
  } else {
    SetI(db, statusOp, static_cast<int16_t>(extended ? p.slaveStatus : p.slaveStatus & 0xFF));
  }
  Put16(in + kStatus, p.slaveStatus);
  return 0;
}

// Master instance: slave, function, address, count, data offset, REQ[5],
// registers per value, status, trigger copy, EN copy.
constexpr uint32_t kMStation = 0, kMFunction = 2, kMAddress = 4, kMCount = 6, kMData = 8, kMReq5 = 12,
                   kMPer = 14, kMStatus = 16, kMTrig = 18, kMEn = 19;

// Operands after the type code: EN, PORT, SETTING, TRIG, REQ, then BITS and
// REGS (OLDUSERSMASTER) or DATA, then STATUS.
uint32_t master(uint16_t cmd, uint8_t* db, uint8_t* in, const uint16_t* op, bool old) {
  if (cmd != kRun) return Describe(cmd, 22);
  if (!in) return 0;
  const uint16_t type = op[0];
  const bool en = B(db, op[1]);
  const int32_t port = D(db, op[2]);
  const bool trig = B(db, op[4]);
  const uint16_t statusOp = op[old ? 11 : 9];
  in[kMEn] = en;
  in[kMTrig] = trig;
  uint8_t* req;
  if (ArrayOf(db, T5C_INT, op[5], op[6], &req) < 6) return 0;
  auto r = [&](int k) { return Get16(req + 2 * k); };
  const uint16_t function = r(1);
  uint16_t dataType = type, per;
  uint16_t arrayOp;
  if (old) {
    // Bits go to a BOOL array, words to the typed one.
    using enum MbFn;
    MbFn fn;
    if (!MbFn_Of(function, &fn)) return 0;
    switch (fn) {
      case READ_COILS: case READ_DISCRETE_INPUTS: case WRITE_SINGLE_COIL: case READ_EXCEPTION_STATUS:
      case WRITE_MULTIPLE_COILS:
        dataType = T5C_BOOL;
        arrayOp = 7;
        per = 0;
        break;
      case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS: case WRITE_SINGLE_REGISTER: case DIAGNOSTICS:
      case WRITE_MULTIPLE_REGISTERS: case MASK_WRITE_REGISTER: case READ_WRITE_MULTIPLE_REGISTERS:
      case IDENTIFICATION_BYTE:
        arrayOp = 9;
        per = regsPerValue(type);
        if (!per) return 0;
        break;
      case REPORT_SERVER_ID: case ENCAPSULATED_INTERFACE: case SIXTEEN_SIX_BYTE_VALUES:
        return 0;
    }
  } else {
    arrayOp = 7;
    switch (type) {
      case T5C_BOOL: case T5C_SINT: case T5C_USINT: per = 0; break;
      case T5C_INT: case T5C_UINT: per = 1; break;
      case T5C_DINT: case T5C_REAL: per = 2; break;
      default: return 0;
    }
  }
  uint8_t* data;
  const uint32_t n = ArrayOf(db, dataType, op[arrayOp], op[arrayOp + 1], &data);
  const uint16_t offset = r(5);
  // The request never reaches past the data array. Registers of bit data
  // (one byte per value) take two of its bytes each, from byte 2 x offset.
  MbFn fn;
  const bool registers = MbFn_Of(function, &fn) && MbFn_Info(fn).objects != MB_NO_OBJECTS && !MbFn_Bits(fn);
  uint32_t count;
  if (per == 0 && registers) count = 2u * offset <= n ? CheckedCount(r(3), (n - 2u * offset) / 2u) : 0;
  else count = offset <= n ? CheckedCount(r(3), n - offset) : 0;
  // A single write (5, 6) sends the value at the offset whatever the count:
  // one that lies past the array has no data, and the request is refused.
  uint8_t* values = data;
  if (MbFn_Of(function, &fn) && MbFn_Info(fn).single &&
      (per == 0 && registers ? 2u * offset + 2u : offset + 1u) > n)
    values = nullptr;
  Put16(in + kMStation, r(0));
  Put16(in + kMFunction, function);
  Put16(in + kMAddress, r(2));
  Put16(in + kMCount, static_cast<uint16_t>(per == 2 ? 2 * count : count));
  Put32(in + kMData, IecAddress(db, data));
  Put16(in + kMReq5, offset);
  Put16(in + kMPer, per);
  if (port < 0 || port >= TALK_PORTS) return 0;
  PortRecords& p = g_port[port];
  const uint32_t me = instanceId(db, in);
  if (!drives(db, port, kMasterRole, p.masterOwner, p.masterSeen, me)) {
    // Another block's master runs on the port: this one runs nothing.
    SetI(db, statusOp, 0);
    Put16(in + kMStatus, 0);
    return 0;
  }
  p.command = T5ModCommand{r(0), function, r(2), static_cast<uint16_t>(count), values, offset,
                           static_cast<uint16_t>(per == 2 ? T5MOD_KIND_32 : 0)};
  p.masterControl = trig ? 1 : 0;
  T5TalkModbusRec rec{};
  rec.port = static_cast<uint16_t>(port);
  rec.station = 0;
  rec.timeout = static_cast<uint16_t>(I(db, op[3]));
  rec.control = &p.masterControl;
  rec.data = reinterpret_cast<uint8_t*>(&p.command);
  rec.status = &p.masterStatus;
  const uint8_t result = T5_TalkModbus(&rec, en ? 1 : 0);
  p.masterOwner = Talk[port].modbusRole[kMasterRole] ? me : 0;
  p.masterSeen = cycleOf(db);
  if (result == 0) {
    p.masterStatus = 0;
    SetI(db, statusOp, 0);
  } else {
    SetI(db, statusOp, static_cast<int16_t>(p.masterStatus));
  }
  Put16(in + kMStatus, p.masterStatus);
  return 0;
}

}  // namespace

void ModbusReset() {
  for (PortRecords& p : g_port) p = PortRecords{};
}

uint32_t MODBUSMAPSLAVE(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) { return slave(c, db, in, op, false); }
uint32_t MODBUSMAPEXTENDEDSLAVE(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) { return slave(c, db, in, op, true); }
// The table's row name of the extended slave.
uint32_t MODBUSMAPEXTEND(uint16_t c, uint8_t* db, uint8_t* cd, uint8_t* in, const uint16_t* op) { return MODBUSMAPEXTENDEDSLAVE(c, db, cd, in, op); }
uint32_t OLDUSERSMASTER(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) { return master(c, db, in, op, true); }
uint32_t MODBUSDOREQUEST(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* op) { return master(c, db, in, op, false); }

}  // namespace t5pfb
