// Second CANopen node on CAN port 1: the set-up of its own copy of the node
// state from the downloaded CANopen table, the status word written to the
// table's status register, and the boot-up message on port 1. The node has no
// scan passes: frames it receives wait in port 1's receive ring.
#include <cstring>

#include "comm/canopen_int.h"
#include "core/base/bytes.h"
#include "core/tables/nvram.h"
#include "platform/platform.h"
#include "core/regs/plc_reg.h"

// Set-up runs in one pass over the downloaded table. It opens the port, fills this record with the
// NMT role, error control, SYNC, EMCY, PDOs and SDO channels, then reports the status and queues
// the boot-up. Table errors collect as COST_CONFIG in its status word, and the set-up carries on
// past them, except that an invalid node number ends it at once.
CanOpen2Node CANOpen2_St;

namespace {

struct Table {
  UTIL_Record r;
  uint8_t u8(uint32_t off) const { return r.byte(off); }
  uint16_t u16(uint32_t off) const { return r.word(off); }
  uint32_t u32(uint32_t off) const { return r.dword(off); }
  // Testing the offset first keeps len - off from wrapping below zero; the 64-bit size keeps count
  // times entry size from overflowing.
  bool fits(uint32_t off, uint64_t bytes) const { return off <= r.len && bytes <= r.len - off; }
};

// An 11-bit COB-ID of 0 or above 0x7FF is a table error.
bool badCob(uint32_t cob) {
  // Bit 29 marks a 29-bit identifier, which is accepted without a range check.
  if (cob & (1u << 29)) return false;
  uint32_t id = cob & 0x1FFFFFFFu;
  return id == 0 || id > 0x7FF;
}

// Reads statusReg, so that field must be loaded before the PDOs are set up.
bool iecMode(const CanOpen2Node& n) {
  return (n.statusReg >> 30) == 3 && PlcReg_IecBound();
}

// Fills the records of one direction and stores the count only at the very end, so after any error
// the count stays 0 even if some records are already filled.
void setupPdos(CanOpen2Node& n, const Table& t, bool tx) {
  uint16_t count = t.u16(tx ? 0x30 : 0x32);
  if (count > CO_PDO_MAX) {
    n.status |= COST_CONFIG;
    return;
  }
  uint32_t countsOff = t.u32(tx ? 0x34 : 0x38);
  uint32_t cobOff = t.u32(tx ? 0x3C : 0x40);
  uint32_t commOff = t.u32(tx ? 0x44 : 0x48);
  uint32_t commSize = (tx && iecMode(n)) ? 12 : 8;
  if (count && (!t.fits(countsOff, count) || !t.fits(cobOff, 4ull * count) ||
                !t.fits(commOff, uint64_t{commSize} * count))) {
    n.status |= COST_CONFIG;
    return;
  }
  uint32_t start = 0;
  uint32_t now = CO_Now();
  for (int i = 0; i < count; ++i) {
    uint32_t cob = t.u32(cobOff + 4u * i);
    uint8_t objects = t.u8(countsOff + i);
    if (badCob(cob) || objects > CO_DYN_BLOCK) {
      n.status |= COST_CONFIG;
      return;
    }
    uint32_t comm = commOff + commSize * i;
    if (tx) {
      CanOpenTpdoRec& p = n.tpdo[i];
      p.cobId = cob;
      p.inhibitBase = p.eventBase = now;
      p.type = t.u8(comm);
      p.inhibit = t.u16(comm + 4);
      // Milliseconds to 100-microsecond ticks: 50 becomes 500. The inhibit time is taken over
      // unscaled.
      p.event = t.u16(comm + 6) * 10u;
      p.count = objects;
      p.mapStart = static_cast<uint16_t>(start);
      p.flags = TPF_SENT;
    } else {
      CanOpenRpdoRec& p = n.rpdo[i];
      p.cobId = cob;
      p.count = objects;
      p.mapStart = static_cast<uint16_t>(start);
      if (t.u8(comm) < 252) p.flags |= RPF_SYNC;
    }
    // Mappings lie back to back: object counts 3, 2 and 4 give mapStart 0, 3 and 5, and a total of
    // 9 entries to check below.
    start += objects;
  }
  uint32_t entry = iecMode(n) ? 8 : 4;
  if (start && !t.fits(t.u32(tx ? 0x4C : 0x50), uint64_t{entry} * start)) {
    n.status |= COST_CONFIG;
    return;
  }
  (tx ? n.tpdoCount : n.rpdoCount) = count;
}

}  // namespace

void CANOpen2Init(const CanPortConfig* config) {
  CanOpen2Node& n = CANOpen2_St;
  uint32_t len = NvHdr_Length(copendnet_tbl);
  if (len > NV_CANOPEN_BOUND) len = NV_CANOPEN_BOUND;
  const Table t{UTIL_Record{copendnet_tbl + NV_HDR, len}};

  uint8_t node = t.u8(1);
  // Leaves before the record is cleared or the port opened, so everything but the status keeps its
  // earlier contents.
  if (node < 1 || node > 127) {
    n.status = 1;
    return;
  }
  // Must precede all other fills: the code below only ORs flags in and relies on zeroed counts.
  n = CanOpen2Node{};
  n.node = node;
  if (config) n.port = *config;
  PLAT_SetAlarmTimer(0);
  _Can_Init(1, &n.port);

  // NMT role and the slaves of a master.
  n.startUp = t.u8(0x23);
  n.master = n.startUp & SU_MASTER;
  n.nmtState = (n.master || (n.startUp & SU_NO_AUTOSTART)) ? NMT_PREOP : NMT_OPERATIONAL;
  uint8_t nc = t.u8(0x13);
  // Dropping values with bit 7 set limits the count to 127, the size of slaves[].
  n.slaveCount = (nc & 0x80) ? 0 : nc;
  uint32_t now = CO_Now();
  if (n.master && n.slaveCount) {
    uint32_t list = t.u32(0x14);
    if (!t.fits(list, 56ull * n.slaveCount)) {
      n.status |= COST_CONFIG;
      n.slaveCount = 0;
    }
    for (int k = 0; k < n.slaveCount; ++k) {
      uint32_t e = list + 56u * k;
      CanOpenSlaveRec& s = n.slaves[k];
      s.time = t.u16(e + 2);
      s.node = t.u8(e + 7);
      s.flags = t.u8(e);
      s.result = 255;
      s.state = NMT_UNKNOWN;
      s.step = 1;
      s.lastSeen = now;
    }
  }

  // Error control of this node.
  uint16_t hb = t.u16(0x1E);
  // A heartbeat takes precedence; guarding needs a non-master with both guard time and life factor
  // non-zero.
  if (hb) {
    n.heartbeat.period = hb * 10u;
    n.heartbeat.enabled = true;
    n.heartbeat.due = true;
    n.heartbeat.last = now;
  } else if (!n.master && t.u16(0x10) && t.u8(0x12)) {
    n.guard.guardMs = t.u16(0x10);
    n.guard.guardTicks = n.guard.guardMs * 10u;
    n.guard.factor = t.u8(0x12);
    // A guard time of 500 ms and factor 3 give 5000 and 15000 ticks.
    n.guard.lifeTicks = n.guard.factor * n.guard.guardTicks;
    n.guard.enabled = true;
    n.guard.last = now;
  }

  // SYNC, in counter units of 100 microseconds.
  n.sync.cobId = t.u32(4);
  if (uint32_t period = t.u32(8)) {
    if (n.sync.cobId & (1u << 30)) n.sync.flags |= SYNC_PRODUCER;
    // Period and window start out as already elapsed. With a period of 0, SYNC stays disabled and
    // its COB-ID unchecked.
    n.sync.flags |= SYNC_ENABLED | SYNC_PERIOD | SYNC_WINDOW;
    n.sync.period = period / 100u;
    n.sync.window = t.u32(0x0C) / 100u;
    n.sync.last = now;
    if (badCob(n.sync.cobId & ~(1u << 30))) n.status |= COST_CONFIG;
  }

  // TIME and EMCY.
  uint32_t tcob = t.u32(0x68);
  n.timeCob = (t.u16(2) && (tcob & (3u << 30))) ? tcob : 0;
  n.emcy.cobId = t.u32(0x18);
  // Bit 31 set means EMCY is not used, so its COB-ID is not checked.
  if (!(n.emcy.cobId & 0x80000000u)) {
    n.emcy.inhibit = t.u16(0x1C);
    n.emcy.last = now;
    n.emcy.lastStatus = 1;
    if (badCob(n.emcy.cobId)) n.status |= COST_CONFIG;
  }

  // PDOs.
  n.statusReg = t.u32(0x54);
  setupPdos(n, t, true);
  // Any configuration error so far, including one from the slave list, SYNC or EMCY, leaves the
  // node without RPDOs.
  if (!(n.status & COST_CONFIG)) setupPdos(n, t, false);

  // SDO server and client table.
  uint8_t ch = t.u8(0x21);
  n.sdoChannels = (ch & 0x80) ? 0 : (ch > CO_SLAVES ? CO_SLAVES : ch);
  uint32_t sdoList = t.u32(0x28);
  for (int k = 0; k < n.sdoChannels; ++k) {
    n.sdoRxCob[k] = t.u32(sdoList + 12u * k) & 0x1FFFFFFFu;
    n.sdoTxCob[k] = t.u32(sdoList + 12u * k + 4) & 0x1FFFFFFFu;
  }
  // Written after the loop so that channel 0 has the node's default server COB-IDs whatever the
  // table lists; node 5 gets 0x605 and 0x585.
  n.sdoRxCob[0] = 0x600u + node;
  n.sdoTxCob[0] = 0x580u + node;
  n.clientTable = t.u32(0x2C);

  // Status word and PDO error index into the status register.
  uint8_t b[4];
  UTIL_PutDword(b, n.status);
  if (CANOpenSetData(b, 0xA480, 32, n.statusReg)) {
    UTIL_PutDword(b, n.pdoErrIndex);
    // The index goes 2 addresses on in IEC mode, otherwise 32, and only if the status word was
    // written.
    CANOpenSetData(b, 0xA480, 32, n.statusReg + (iecMode(n) ? 2 : 32));
  } else {
    n.status |= COST_STATUS_REG;
  }

  // Boot-up message on port 1.
  if (!CO_BootUp(1, node)) n.status |= COST_TX_FULL;
}
