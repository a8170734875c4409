// CANopen object dictionary: objects answered in code from the node's state,
// application objects as windows onto the register file, PDO packing and
// unpacking, and dynamic PDO mapping over SDO.
#include <cstring>

#include "comm/canopen_int.h"
#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_operand.h"

// Turns an index and sub-index into an action on node state or registers, and moves register bits
// into and out of PDO frames. CANOpenODAccess takes its request from SDO_St and leaves the answer
// there, returning 0 or an abort code. Remapping over SDO fills blocks of this pool, and the PDO
// records' start, count and dynamic flag decide which table mapEntry reads, so CANOpenTPDOCompose
// and CANOpenRPDOExtract follow a new mapping at once. CO_DictReset must run after the PDO records
// are loaded, because it copies their counts.
DynEntry Dynamic_St[CO_DYN_ENTRIES];
// Next free entry of Dynamic_St. mapObject advances it by whole blocks of CO_DYN_BLOCK and does
// not hand a block back; CO_DictReset returns it to 0.
uint16_t DynMap_Indx;

namespace {

constexpr uint32_t kDeviceType = 0x195;
constexpr uint32_t kVendorId = 0x0000034Bu;
constexpr uint32_t kRevision = 0x10000;
constexpr char kSoftwareVersion[] = "15.50";
constexpr uint32_t kRegLow = 1024;
constexpr uint32_t kRegHigh = 0x10030FFFu;

// Per-PDO dynamic-mapping bookkeeping (tx 0, rx 1).
struct MapEdit {
  int16_t pos;       // write position in Dynamic_St, -1 none
  int16_t reserved;  // block held for a statically mapped PDO being remapped, -1 none
  uint8_t appended;  // entries appended while the count was 0
  // Entry count the PDO had at CO_DictReset. It caps a count written back while the PDO still uses
  // its static table, so the count cannot reach into the entries of the next PDO.
  uint8_t tableCount;
};
MapEdit g_edit[2][CO_PDOS];

// An IEC address has both top bits set, so it is 0xC0000000 or above. It counts as valid only
// while the IEC side is bound, which is asked again on each call.
bool iecAddr(uint32_t a) { return (a >> 30) == 3 && PlcReg_IecBound(); }
bool regAllowed(uint32_t a) { return (a >= kRegLow && a <= kRegHigh) || iecAddr(a); }

// The low six bits of a mapping entry are its length in bits: 0x20000110 is index 0x2000,
// sub-index 1, 16 bits. Callers hold the sum to 1..64, the size of one CAN frame.
uint32_t sumBits(const DynEntry* e, int n) {
  uint32_t s = 0;
  for (int i = 0; i < n; ++i) s += e[i].map & 0x3F;
  return s;
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The dynamic flag decides which table mapStart indexes, so start and flag have to change
// together. An index past the dynamic pool yields 0, an entry of length 0, instead of reading
// beyond the array.
uint32_t mapEntry(bool tx, int pdo, int i) {
  uint16_t start = tx ? TPDOdata_ST[pdo].mapStart : RPDOdata_ST[pdo].mapStart;
  bool dyn = tx ? (TPDOdata_ST[pdo].flags & TPF_DYNAMIC) : (RPDOdata_ST[pdo].flags & RPF_DYNAMIC);
  if (dyn) {
    uint32_t k = static_cast<uint32_t>(start) + i;
    return k < CO_DYN_ENTRIES ? Dynamic_St[k].map : 0;
  }
  // In IEC mode a static entry is two dwords, the mapping and then the variable's address;
  // otherwise it is the mapping alone. With start 3 and i 2 the offset is 40 bytes in IEC mode and
  // 20 without it.
  uint32_t size = CO_IecMode() ? 8 : 4;
  return CO_U32(CO_U32(tx ? 0x4C : 0x50) + size * (static_cast<uint32_t>(start) + i));
}

// Companion of mapEntry for the address half of an entry. The fixed stride of 8 fits only the IEC
// table layout, so callers check CO_IecMode first.
uint32_t mapIec(bool tx, int pdo, int i) {
  uint16_t start = tx ? TPDOdata_ST[pdo].mapStart : RPDOdata_ST[pdo].mapStart;
  bool dyn = tx ? (TPDOdata_ST[pdo].flags & TPF_DYNAMIC) : (RPDOdata_ST[pdo].flags & RPF_DYNAMIC);
  if (dyn) {
    uint32_t k = static_cast<uint32_t>(start) + i;
    return k < CO_DYN_ENTRIES ? Dynamic_St[k].iec : 0;
  }
  return CO_U32(CO_U32(tx ? 0x4C : 0x50) + 8 * (static_cast<uint32_t>(start) + i) + 4);
}

// IEC-variable mode: an application object is the IEC variable of the first
// static mapping entry that names it, or the profile area of header 0x70.
bool iecResolve(uint16_t index, uint8_t sub, uint32_t* address, uint8_t* width) {
  if (CO_U32(0x70) & 1) {
    if (index < 0xA580 || index > 0xA5A8) return false;
    *address = CO_U32(0x6C) + 254u * (index - 0xA584u) + (sub - 1u);
    *width = 16;
    return iecAddr(*address);
  }
  // Transmit PDOs are searched before receive PDOs and the first match ends the search, even when
  // its address turns out to be invalid. An object mapped in both directions therefore resolves to
  // the transmit variable.
  for (int tx = 1; tx >= 0; --tx) {
    int n = tx ? TPDOCount : RPDOCount;
    for (int p = 0; p < n; ++p) {
      int c = tx ? TPDOdata_ST[p].count : RPDOdata_ST[p].count;
      if (c < 1 || c > 63) continue;
      for (int i = 0; i < c; ++i) {
        uint32_t e = mapEntry(tx, p, i);
        if ((e >> 16) == index && ((e >> 8) & 0xFF) == sub) {
          *address = mapIec(tx, p, i);
          *width = static_cast<uint8_t>(e & 0x3F);
          return iecAddr(*address);
        }
      }
    }
  }
  return false;
}

bool resolve(uint16_t index, uint8_t sub, uint32_t* address, uint8_t* width) {
  if (CO_IecMode()) return iecResolve(index, sub, address, width);
  return CANOpenGetODEntry(index, sub, address, width) != 0;
}

// ---- SDO access helpers ------------------------------------------------------

uint8_t* data() { return SDO_St.buf + SDO_St.offset; }
bool reading() { return SDO_St.flags & SDOF_READ; }
uint32_t value() { return UTIL_GetDword(data()) ; }

// Stores all four bytes low byte first, but the length tells the client how many count. The buffer
// must have room for four bytes at the offset even for a one-byte object.
uint32_t answer(uint32_t v, int bytes) {
  put32(data(), v);
  SDO_St.length = static_cast<uint16_t>(bytes);
  return 0;
}

// Returns 0 when the client sent exactly the object's size, otherwise the abort code to pass on
// unchanged.
uint32_t sizeCheck(int bytes) {
  if (SDO_St.length > bytes) return SDO_ABORT_TOO_LONG;
  if (SDO_St.length < bytes) return SDO_ABORT_TOO_SHORT;
  return 0;
}

// A read-write object of one value.
template <typename Get, typename Set>
uint32_t rw(int bytes, Get get, Set set) {
  if (reading()) return answer(get(), bytes);
  if (uint32_t a = sizeCheck(bytes)) return a;
  uint32_t v = value();
  // value() always loads four bytes, so leftovers above the object's size are masked off: for one
  // byte the mask is 0xFF. Four-byte objects skip this because shifting a 32-bit value by 32 is
  // undefined.
  if (bytes < 4) v &= (1u << (8 * bytes)) - 1;
  return set(v);
}

uint32_t ro(uint32_t v, int bytes) { return reading() ? answer(v, bytes) : SDO_ABORT_READ_ONLY; }

// Looks at the 29 identifier bits only, so 0x80000000, disabled but without an identifier, counts
// as zero too. Setters use it to refuse such a write; to disable an object a client must keep a
// nonzero identifier beside bit 31.
bool cobZero(uint32_t v) { return (v & 0x1FFFFFFFu) == 0; }

// A guard time or life time factor written: the life time counts afresh from
// now, and a life time of 0 switches life guarding off, so neither reports a
// loss measured against the old one.
void newLifeTime() {
  NodeGuard_St.lifeTicks = NodeGuard_St.factor * NodeGuard_St.guardTicks;
  NodeGuard_St.last = CO_Now();
  NodeGuard_St.lifeEvent = false;
  CANOpenStatus_Un &= ~COST_LIFE_GUARD;
}

// Sub-index n is record n-1 of NMTMaster_St, the same records the heartbeat and guard consumers
// walk. The low 16 bits are the time and bits 16 to 23 the node: 0x000503E8 is node 5 with 1000.
uint32_t consumerObject(uint8_t sub) {
  if (sub == 0) return ro(NodeCount, 1);
  if (sub > 127) return SDO_ABORT_NO_OBJECT;
  CanOpenSlaveRec& r = NMTMaster_St[sub - 1];
  return rw(4, [&] { return static_cast<uint32_t>(r.time) | static_cast<uint32_t>(r.node) << 16; },
            [&](uint32_t v) -> uint32_t {
              bool occupied = sub <= NodeCount;
              // On a master the entries are the slaves' records, paired with
              // the slave list by position: a write may give a slave another
              // monitoring time, never add, remove or rename one.
              if (NMT_Master && (!occupied || static_cast<uint8_t>(v >> 16) != r.node)) return SDO_ABORT_PARAM;
              if (v && !occupied) {
                if (NodeCount >= CO_SLAVES) return SDO_ABORT_PARAM;
                // A new consumer goes to the first free record, whatever unoccupied sub-index was
                // written, which keeps the records contiguous. lastSeen starts at now so that the
                // timeout is not measured from 0.
                CanOpenSlaveRec& n = NMTMaster_St[NodeCount];
                n = CanOpenSlaveRec{};
                n.time = static_cast<uint16_t>(v);
                n.node = static_cast<uint8_t>(v >> 16);
                n.state = NMT_UNKNOWN;
                n.lastSeen = CO_Now();
                ++NodeCount;
              } else if (v) {
                r.time = static_cast<uint16_t>(v);
                r.node = static_cast<uint8_t>(v >> 16);
              } else if (occupied) {
                // Removing keeps the entries contiguous from sub-index 1.
                for (int k = sub - 1; k + 1 < NodeCount; ++k) NMTMaster_St[k] = NMTMaster_St[k + 1];
                NMTMaster_St[NodeCount - 1] = CanOpenSlaveRec{};
                --NodeCount;
              }
              HBConsumer = NodeCount ? 1 : 0;
              return 0;
            });
}

// Writing to the channel just past the last one creates it; a higher number is refused, so
// channels must be set up in order. The count grows only after the write succeeds, so a failed
// creation leaves no visible channel.
uint32_t sdoChannel(int n, uint8_t sub) {
  if (n >= CO_SLAVES) return SDO_ABORT_NO_OBJECT;
  bool create = n == SDO_St.channelCount;
  if (n > SDO_St.channelCount) return SDO_ABORT_NO_OBJECT;
  if (create && reading()) return SDO_ABORT_NO_OBJECT;
  // Both directions start disabled, so a channel with only one identifier written does not have a
  // stale value in the other.
  if (create) SDO_St.rxCob[n] = SDO_St.txCob[n] = 0x80000000u;
  uint32_t r;
  if (sub == 0) {
    r = ro(2, 1);
  } else if (sub == 1 || sub == 2) {
    uint32_t& cob = sub == 1 ? SDO_St.rxCob[n] : SDO_St.txCob[n];
    r = rw(4, [&] { return cob; }, [&](uint32_t v) -> uint32_t {
      // Channel 0 can be read but its identifiers cannot be changed over SDO.
      if (n == 0) return SDO_ABORT_READ_ONLY;
      if (cobZero(v)) return SDO_ABORT_PARAM;
      // Bit 31 and the 29 identifier bits are kept; bits 29 and 30 are dropped.
      cob = v & 0x9FFFFFFFu;
      return 0;
    });
  } else {
    r = SDO_ABORT_SUB;
  }
  if (create && r == 0) ++SDO_St.channelCount;
  return r;
}

// A write to the PDO just past the last one appends a record, so PDOs must be created in ascending
// order. This has to happen before its mapping is written, because mapObject refuses a PDO at or
// above the count.
uint32_t rpdoComm(int n, uint8_t sub) {
  if (n > RPDOCount || (n == RPDOCount && n >= CO_PDO_MAX)) return SDO_ABORT_NO_OBJECT;
  bool create = n == RPDOCount;
  if (create && reading()) return SDO_ABORT_NO_OBJECT;
  // Kept so that a creation refused further down, by a bad sub-index, size or identifier, can put
  // the record back and lower the count again.
  CanOpenRpdoRec saved = RPDOdata_ST[n];
  if (create) {
    RPDOdata_ST[n] = CanOpenRpdoRec{};
    RPDOdata_ST[n].cobId = 0x80000000u;
    RPDOdata_ST[n].mapStart = static_cast<uint16_t>(n ? RPDOdata_ST[n - 1].mapStart + RPDOdata_ST[n - 1].count : 0);
    ++RPDOCount;
  }
  CanOpenRpdoRec& r = RPDOdata_ST[n];
  uint32_t res;
  switch (sub) {
    case 0: res = ro(2, 1); break;
    case 1:
      res = rw(4, [&] { return r.cobId; }, [&](uint32_t v) -> uint32_t {
        if (cobZero(v)) return SDO_ABORT_PARAM;
        r.cobId = v;
        return 0;
      });
      break;
    case 2:
      res = rw(1, [&] { return (r.flags & RPF_SYNC) ? 0u : 254u; }, [&](uint32_t v) -> uint32_t {
        // Types 252 and above clear the SYNC flag and lower ones set it. The exact type is not
        // stored, so a read gives 0 or 254: writing 10 reads back as 0.
        if (v >= 252) r.flags &= static_cast<uint8_t>(~RPF_SYNC);
        else r.flags |= RPF_SYNC;
        return 0;
      });
      break;
    default: res = SDO_ABORT_SUB; break;
  }
  if (create && res) {
    --RPDOCount;
    RPDOdata_ST[n] = saved;
  }
  return res;
}

// Follows the same append and roll-back scheme as rpdoComm, with the timing fields on top.
uint32_t tpdoComm(int n, uint8_t sub) {
  if (n > TPDOCount || (n == TPDOCount && n >= CO_PDO_MAX)) return SDO_ABORT_NO_OBJECT;
  bool create = n == TPDOCount;
  if (create && reading()) return SDO_ABORT_NO_OBJECT;
  CanOpenTpdoRec saved = TPDOdata_ST[n];
  if (create) {
    TPDOdata_ST[n] = CanOpenTpdoRec{};
    TPDOdata_ST[n].cobId = 0x80000000u;
    TPDOdata_ST[n].flags = TPF_SENT;
    // Both time bases start at now, so a new PDO's inhibit and event times are not measured from
    // 0.
    TPDOdata_ST[n].inhibitBase = TPDOdata_ST[n].eventBase = CO_Now();
    TPDOdata_ST[n].mapStart = static_cast<uint16_t>(n ? TPDOdata_ST[n - 1].mapStart + TPDOdata_ST[n - 1].count : 0);
    ++TPDOCount;
  }
  CanOpenTpdoRec& t = TPDOdata_ST[n];
  uint32_t res;
  switch (sub) {
    case 0: res = ro(5, 1); break;
    case 1:
      res = rw(4, [&] { return t.cobId; }, [&](uint32_t v) -> uint32_t {
        if (cobZero(v)) return SDO_ABORT_PARAM;
        t.cobId = v;
        return 0;
      });
      break;
    case 2:
      res = rw(1, [&] { return static_cast<uint32_t>(t.type); }, [&](uint32_t v) -> uint32_t {
        t.type = static_cast<uint8_t>(v);
        t.syncCount = 0;  // the schedule picks each TPDO's chain by its type
        return 0;
      });
      break;
    case 3:
      res = rw(2, [&] { return t.inhibit; }, [&](uint32_t v) -> uint32_t {
        t.inhibit = v;
        return 0;
      });
      break;
    case 4: res = ro(0, 1); break;
    case 5:
      res = rw(2, [&] { return t.event / 10u; }, [&](uint32_t v) -> uint32_t {
        // The event time arrives in milliseconds and is kept in ticks of 0.1 ms: 50 becomes 500
        // and reads back as 50. Restarting the base makes the new time run from this write.
        t.event = v * 10u;
        t.eventBase = CO_Now();
        return 0;
      });
      break;
    default: res = SDO_ABORT_SUB; break;
  }
  if (create && res) {
    --TPDOCount;
    TPDOdata_ST[n] = saved;
  }
  return res;
}

// The usual remapping is: write 0 to sub-index 0, write the entries, then write the count. Entries
// go to a block of Dynamic_St, and a statically mapped PDO changes over to it only when the count
// is accepted. Writing one entry while the count is nonzero edits the active mapping instead.
uint32_t mapObject(bool tx, int n, uint8_t sub) {
  if (n >= (tx ? TPDOCount : RPDOCount)) return SDO_ABORT_NO_OBJECT;
  uint8_t& count = tx ? TPDOdata_ST[n].count : RPDOdata_ST[n].count;
  uint16_t& start = tx ? TPDOdata_ST[n].mapStart : RPDOdata_ST[n].mapStart;
  uint8_t& flags = tx ? TPDOdata_ST[n].flags : RPDOdata_ST[n].flags;
  const uint8_t dynFlag = tx ? TPF_DYNAMIC : RPF_DYNAMIC;
  bool dyn = flags & dynFlag;
  MapEdit& ed = g_edit[tx ? 0 : 1][n];
  if (sub > 64) return SDO_ABORT_SUB;
  if (reading()) {
    if (sub == 0) return answer(count, 1);
    if (sub > count) return SDO_ABORT_SUB;
    return answer(mapEntry(tx, n, sub - 1), 4);
  }
  if (sub == 0) {
    if (uint32_t a = sizeCheck(1)) return a;
    uint8_t v = data()[0];
    if (v == 0) {
      // A statically mapped PDO takes its own block now, so that PDOs
      // remapped at the same time never append into one shared block.
      if (!dyn && ed.reserved < 0) {
        if (DynMap_Indx + CO_DYN_BLOCK > CO_DYN_ENTRIES) return SDO_ABORT_MAP_LEN;
        ed.reserved = static_cast<int16_t>(DynMap_Indx);
        DynMap_Indx = static_cast<uint16_t>(DynMap_Indx + CO_DYN_BLOCK);
      }
      count = 0;
      // A PDO that is already dynamic is rewritten in its own block. A static one uses its
      // reserved block, and writing 0 again finds that block still held, so repeats use up no more
      // of the pool.
      ed.pos = static_cast<int16_t>(dyn ? start : ed.reserved);
      ed.appended = 0;
      if (!dyn) std::memset(&Dynamic_St[ed.pos], 0, sizeof(DynEntry) * CO_DYN_BLOCK);
      return 0;
    }
    if (v > CO_DYN_BLOCK) return SDO_ABORT_MAP_LEN;
    if (dyn) {
      // Four 16-bit entries make 64 bits and pass; one more of 8 bits makes 72 and is refused. The
      // count then stays as it was, so the PDO remains switched off after a count of 0.
      uint32_t bits = sumBits(&Dynamic_St[start], v);
      if (bits < 1 || bits > 64) return SDO_ABORT_MAP_LEN;
      count = v;
      return 0;
    }
    if (ed.pos >= 0 && ed.appended) {
      uint32_t bits = sumBits(&Dynamic_St[ed.pos], v);
      if (bits < 1 || bits > 64) return SDO_ABORT_MAP_LEN;
      // From here mapEntry reads the new block. The edit state is cleared because the block now
      // belongs to the active mapping, and a later count of 0 finds it through start.
      start = static_cast<uint16_t>(ed.pos);
      flags |= dynFlag;
      count = v;
      ed.pos = ed.reserved = -1;
      return 0;
    }
    // Reached when nothing was appended: the static table is still in force, and the count may be
    // restored up to its original size.
    if (v > ed.tableCount) return SDO_ABORT_MAP_LEN;
    count = v;
    return 0;
  }
  if (uint32_t a = sizeCheck(4)) return a;
  uint32_t entry = value();
  if (count == 0) {
    // Appended at the write position; at most one block per PDO.
    if (ed.pos < 0 || ed.appended >= CO_DYN_BLOCK || ed.pos + ed.appended >= CO_DYN_ENTRIES)
      return SDO_ABORT_MAP_LEN;
    // The sub-index plays no part in the position, so entries land in the order they arrive. The
    // second field, the IEC address, is 0 since the SDO value carries none.
    Dynamic_St[ed.pos + ed.appended] = DynEntry{entry, 0};
    ++ed.appended;
    return 0;
  }
  if (sub > count) return SDO_ABORT_SUB;
  if (dyn) {
    // The entry is changed in place to sum the new total, and put back if that total is out of
    // range.
    DynEntry old = Dynamic_St[start + sub - 1];
    Dynamic_St[start + sub - 1].map = entry;
    uint32_t bits = sumBits(&Dynamic_St[start], count);
    if (bits < 1 || bits > 64) {
      Dynamic_St[start + sub - 1] = old;
      return SDO_ABORT_MAP_LEN;
    }
    return 0;
  }
  // The edited copy goes into the block this PDO holds, else a fresh one.
  const bool held = ed.reserved >= 0;
  if (!held && DynMap_Indx + CO_DYN_BLOCK > CO_DYN_ENTRIES) return SDO_ABORT_MAP_LEN;
  const uint16_t at = held ? static_cast<uint16_t>(ed.reserved) : DynMap_Indx;
  DynEntry* block = &Dynamic_St[at];
  std::memset(block, 0, sizeof(DynEntry) * CO_DYN_BLOCK);
  // The copy is read through mapEntry while start and the flag still name the static table, so
  // both may be changed only after this loop.
  for (int i = 0; i < count; ++i) block[i] = DynEntry{mapEntry(tx, n, i), CO_IecMode() ? mapIec(tx, n, i) : 0};
  block[sub - 1] = DynEntry{entry, 0};
  uint32_t bits = sumBits(block, count);
  // A mapping that would leave 1..64 bits is refused, not kept silently.
  if (bits < 1 || bits > 64) return SDO_ABORT_MAP_LEN;
  // Start, flag and block ownership change only after the check, so a refused edit leaves the
  // static mapping active and takes nothing from the pool.
  start = at;
  flags |= dynFlag;
  if (held) ed.reserved = -1;
  else DynMap_Indx = static_cast<uint16_t>(DynMap_Indx + CO_DYN_BLOCK);
  return 0;
}

// Sub-index 0 gives the highest usable sub-index, 254. The others are resolved to a register or
// IEC variable and moved through CANOpenGetData or CANOpenSetData, whose refusal becomes the abort
// code.
uint32_t appObject(uint16_t index, uint8_t sub) {
  if (sub == 0) return ro(254, 1);
  if (sub == 255) return reading() ? SDO_ABORT_NO_OBJECT : SDO_ABORT_READ_ONLY;
  uint32_t address;
  uint8_t width;
  if (!resolve(index, sub, &address, &width)) return SDO_ABORT_NO_OBJECT;
  if (width > 32) return SDO_ABORT_NO_OBJECT;
  if (reading()) {
    uint8_t v[4] = {};
    if (!CANOpenGetData(v, index, width, address)) return SDO_ABORT_NO_OBJECT;
    // Objects under 8 bits still take a whole byte in the answer.
    SDO_St.length = static_cast<uint16_t>(width < 8 ? 1 : width / 8);
    std::memcpy(data(), v, SDO_St.length);
    return 0;
  }
  uint8_t v[4];
  // Copies four bytes whatever the width; CANOpenSetData then takes only the bytes that the width
  // needs.
  std::memcpy(v, data(), 4);
  return CANOpenSetData(v, index, width, address) ? 0 : SDO_ABORT_READ_ONLY;
}

// Objects of one value, held in sub-index 0 alone: another sub-index names
// nothing, so it neither reads that value nor changes it.
bool singleValue(uint16_t index) {
  switch (index) {
    case 0x1000: case 0x1001: case 0x1002: case 0x1005: case 0x1006: case 0x1007: case 0x1008:
    case 0x100A: case 0x100C: case 0x100D: case 0x1012: case 0x1014: case 0x1015: case 0x1017:
    case 0x1F80:
      return true;
    default: return false;
  }
}

}  // namespace

uint32_t CO_TpdoMap(int pdo, int i) { return mapEntry(true, pdo, i); }
uint32_t CO_RpdoMap(int pdo, int i) { return mapEntry(false, pdo, i); }

void CO_DictReset() {
  std::memset(Dynamic_St, 0, sizeof Dynamic_St);
  DynMap_Indx = 0;
  // Row 0 is transmit and row 1 receive, matching the index mapObject uses.
  for (int t = 0; t < 2; ++t)
    for (int p = 0; p < CO_PDOS; ++p) {
      g_edit[t][p].pos = -1;
      g_edit[t][p].reserved = -1;
      g_edit[t][p].appended = 0;
      g_edit[t][p].tableCount = t == 0 ? TPDOdata_ST[p].count : RPDOdata_ST[p].count;
    }
}

int CANOpenGetODEntry(uint16_t index, uint8_t sub, uint32_t* address, uint8_t* width) {
  // Sub-index 1 is the first element of a window. Each index covers 254 of them, so the next index
  // continues where the last one ended: 0x2000 sub 254 is 8445 and 0x2001 sub 1 is 8446.
  uint32_t s = static_cast<uint8_t>(sub - 1);
  uint32_t a;
  uint8_t w = 1;
  if (index >= 0x2000 && index <= 0x2008) a = 8192 + 254u * (index - 0x2000) + s;
  else if (index >= 0x2009 && index <= 0x2011) a = 10240 + 254u * (index - 0x2009) + s;
  else if (index >= 0x2012 && index <= 0x201A) a = (RegTokLen_16b ? 0x3000u : 0x10008000u) + 254u * (index - 0x2012) + s;
  else if (index >= 0x201B && index <= 0x2023) a = (RegTokLen_16b ? 0x3800u : 0x1001C000u) + 254u * (index - 0x201B) + s;
  else if (index >= 0x2024 && index <= 0x202C) a = 16384 + 16u * (254u * (index - 0x2024) + s), w = 16;
  else if (index >= 0x202D && index <= 0x2035) a = 24576 + 16u * (254u * (index - 0x202D) + s), w = 16;
  else if (index >= 0x2036 && index <= 0x2037) a = 1536 + 254u * (index - 0x2036) + s;
  else if (index == 0x2038) a = 1792 + s;
  else if (index >= 0x2039 && index <= 0x203D) a = 6144 + 254u * (index - 0x2039) + s;
  else if (index == 0x203E) a = 3072 + 16u * s, w = 16;
  else if (index >= 0xA000 && index <= 0xA6E7) {
    struct Group {
      uint16_t base;
      uint8_t width;
      bool writable;
    };
    static const Group groups[] = {
        {0xA000, 8, false},  {0xA040, 8, false},  {0xA080, 1, false},  {0xA0C0, 16, false},
        {0xA100, 16, false}, {0xA1C0, 32, false}, {0xA200, 32, false}, {0xA240, 32, false},
        {0xA480, 8, true},   {0xA4C0, 8, true},   {0xA500, 1, true},   {0xA540, 16, true},
        {0xA580, 16, true},  {0xA640, 32, true},  {0xA680, 32, true},  {0xA6C0, 32, true},
    };
    const Group* g = nullptr;
    // Each group covers 0x28 indexes from its base and the groups do not overlap. An index in a
    // gap, such as 0xA028, matches none and does not exist.
    for (const Group& x : groups)
      if (index >= x.base && index < x.base + 0x28) g = &x;
    if (!g) return 0;
    uint32_t k = index - g->base;
    // In writable groups, offsets 1 and 3 fall back to the areas of 0 and 2: 0xA481 reaches 1024
    // like 0xA480, while the read-only 0xA001 reaches 1280.
    if (g->writable && (k == 1 || k == 3)) --k;
    switch (k) {
      case 0: a = 1024 + s; break;
      case 1: a = 1280 + s; break;
      case 2: a = 2048 + 16u * s; break;
      case 3: a = 2560 + 16u * s; break;
      // From offset 4 on, the areas follow each other at 254 elements of 16 addresses: 0xA104 sub
      // 1 gives 16 * (1016 + 1 + 1031) = 32768, and 0xA105 sub 1 gives 36832.
      default: a = 16u * (254u * k + (s + 1) + 1031u); break;
    }
    w = g->width;
  } else {
    return 0;
  }
  *address = a;
  *width = w;
  return 1;
}

// Returns 1 on success. Widths below 8 are read as a single bit into one byte, others fill the
// bytes they need, up to four. dest is written only after the register read succeeded.
int CANOpenGetData(uint8_t* dest, uint16_t index, uint8_t bits, uint32_t address) {
  bool indexOk = (index >= 0x2000 && index <= 0x5FFF) || (index >= 0xA000 && index <= 0xA6FF);
  if (!indexOk || !regAllowed(address) || bits == 0 || bits > 32) return 0;
  uint32_t n = bits < 8 ? 1 : bits;
  uint8_t v[4] = {};
  if (!PlcReg_Get(v, address, n)) return 0;
  std::memcpy(dest, v, n == 1 ? 1 : (n + 7) / 8);
  return 1;
}

int CANOpenSetData(const uint8_t* src, uint16_t index, uint8_t bits, uint32_t address) {
  // Narrower than the range for reading: 0xA000 to 0xA47F is missing, which is what makes those
  // objects read-only for SDO and PDO alike.
  bool indexOk = (index >= 0x2000 && index <= 0x5FFF) || (index >= 0xA480 && index <= 0xA6FF);
  if (!indexOk || !regAllowed(address) || bits == 0 || bits > 32) return 0;
  uint32_t n = bits < 8 ? 1 : bits;
  uint8_t v[4] = {};
  std::memcpy(v, src, n == 1 ? 1 : (n + 7) / 8);
  if (n == 1) v[0] &= 1;
  return PlcReg_Set(address, v, n) ? 1 : 0;
}

// Bits are taken lowest first across byte borders. With bytes 0x34 0x12, offset 4 and 8 bits, the
// result is 0x23. Bits beyond the 64 of a frame read as 0.
uint32_t CANOpenGetMsgData(const uint8_t* d, uint32_t bitOffset, uint32_t bits) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < bits && i < 32; ++i) {
    uint32_t b = bitOffset + i;
    if (b >= 64) break;
    v |= static_cast<uint32_t>((d[b >> 3] >> (b & 7)) & 1u) << i;
  }
  return v;
}

void CANOpenRPDOExtract(int rpdo, const uint8_t* d) {
  CanOpenRpdoRec& r = RPDOdata_ST[rpdo];
  auto fail = [&](uint32_t bit) {
    CANOpenStatus_Un |= bit;
    // The high half of ErrPDOIndx_St names the failing receive PDO and the low half the transmit
    // PDO, so each side must preserve the other's half.
    ErrPDOIndx_St = (ErrPDOIndx_St & 0xFFFFu) | (static_cast<uint32_t>(rpdo) << 16);
  };
  if (r.count == 0) {
    fail(COST_RPDO_EMPTY);
    return;
  }
  // Also keeps the index into address[] below within its bounds.
  if (r.count >= CO_DYN_BLOCK) return;
  // Bits 3 to 6 of the flags hold the frame's byte count: flags of 0x40 give 8 bytes, so 64 bits.
  uint32_t received = ((r.flags >> 3) & 0xF) * 8u;
  // The whole mapping is resolved and must lie inside the frame before any
  // object is written: the registers never hold part of one PDO beside part
  // of the one before.
  uint32_t address[CO_DYN_BLOCK];
  uint32_t bits = 0;
  for (int i = 0; i < r.count; ++i) {
    uint32_t e = mapEntry(false, rpdo, i);
    uint8_t len = e & 0x3F;
    uint8_t width;
    bool ok = CO_IecMode() ? (address[i] = mapIec(false, rpdo, i), iecAddr(address[i]))
                           : CANOpenGetODEntry(static_cast<uint16_t>(e >> 16), static_cast<uint8_t>(e >> 8),
                                               &address[i], &width) != 0;
    // Only objects of 1 to 32 bits are read.
    if (!ok || len == 0 || len > 32) {
      fail(COST_RPDO_MAP);
      return;
    }
    bits += len;
  }
  if (bits > received) {
    fail(COST_RPDO_SHORT);
    return;
  }
  uint32_t pos = 0;
  for (int i = 0; i < r.count; ++i) {
    uint32_t e = mapEntry(false, rpdo, i);
    uint16_t index = static_cast<uint16_t>(e >> 16);
    uint8_t len = e & 0x3F;
    // An entry under 8 bits delivers just its lowest bit, yet the position moves on by the full
    // length: two 4-bit entries read bits 0 and 4.
    uint32_t v = CANOpenGetMsgData(d, pos, len < 8 ? 1 : len);
    pos += len;
    uint8_t b[4];
    put32(b, v);
    // In IEC mode the address alone selects the target; 0x2000 is passed because CANOpenSetData
    // checks the index range.
    if (!CANOpenSetData(b, CO_IecMode() ? 0x2000 : index, len, address[i])) {
      fail(COST_RPDO_WRITE);
      return;
    }
    // The receive error bits are shared by all PDOs, so only the PDO that was recorded last as
    // failing clears them.
    if ((ErrPDOIndx_St >> 16) == static_cast<uint32_t>(rpdo)) CANOpenStatus_Un &= ~0x1F0u;
  }
}

// Returns the number of bytes to send, or 0 when the mapping is empty or fails. On failure out may
// already hold earlier entries, so the caller must go by the return value.
int CANOpenTPDOCompose(int tpdo, uint8_t* out) {
  std::memset(out, 0, 8);
  CanOpenTpdoRec& t = TPDOdata_ST[tpdo];
  auto fail = [&](uint32_t bit) {
    CANOpenStatus_Un |= bit;
    ErrPDOIndx_St = (ErrPDOIndx_St & 0xFFFF0000u) | static_cast<uint32_t>(tpdo);
    return 0;
  };
  if (t.count == 0) return fail(COST_TPDO_EMPTY);
  if (t.count >= CO_DYN_BLOCK) return 0;
  uint32_t pos = 0;
  for (int i = 0; i < t.count; ++i) {
    uint32_t e = mapEntry(true, tpdo, i);
    uint16_t index = static_cast<uint16_t>(e >> 16);
    uint8_t sub = static_cast<uint8_t>(e >> 8);
    uint8_t len = e & 0x3F;
    uint32_t address;
    uint8_t width;
    bool ok = CO_IecMode() ? (address = mapIec(true, tpdo, i), iecAddr(address))
                           : CANOpenGetODEntry(index, sub, &address, &width) != 0;
    if (!ok) return fail(COST_TPDO_MAP);
    // Checked before any bit is set, which keeps the writes below inside the eight bytes of out.
    if (len > 32 || pos + len > 64) return fail(COST_TPDO_LONG);
    uint8_t b[4] = {};
    if (len && !CANOpenGetData(b, CO_IecMode() ? 0x2000 : index, len, address)) return fail(COST_TPDO_READ);
    uint32_t v = UTIL_GetDword(b);
    uint32_t n = len < 8 ? 1 : len;
    for (uint32_t k = 0; k < n; ++k) {
      uint32_t bit = pos + k;
      if ((v >> k) & 1u) out[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7));
    }
    pos += len;
    if ((ErrPDOIndx_St & 0xFFFFu) == static_cast<uint32_t>(tpdo)) CANOpenStatus_Un &= ~0x3E00u;
  }
  // Rounds up to whole bytes: entries of 16, 8 and 1 bits make 25 bits and a 4-byte frame.
  int bytes = static_cast<int>((pos + 7) / 8);
  return bytes > 8 ? 8 : bytes;
}

// Entry point for one access: index, sub-index, direction and data come from SDO_St. Zero means
// done, anything else is the SDO abort code. Fixed objects are handled by the switch, and ranges
// such as PDOs and application objects by the tests after it.
uint32_t CANOpenODAccess() {
  uint16_t index = SDO_St.index;
  uint8_t sub = SDO_St.sub;
  // A refused read thus leaves length 0; for a write the length is the client's and is needed by
  // sizeCheck.
  if (reading()) SDO_St.length = 0;
  if (singleValue(index) && sub != 0) return SDO_ABORT_SUB;
  switch (index) {
    case 0x1000: return ro(kDeviceType, 4);
    case 0x1001: return ro(CANOpenErrRg_Un, 1);
    case 0x1002: return ro(CANOpenStatus_Un, 4);
    case 0x1005:
      return rw(4, [] { return SyncData_ST.cobId; }, [](uint32_t v) -> uint32_t {
        if (cobZero(v)) return SDO_ABORT_PARAM;
        SyncData_ST.cobId = v;
        // Bit 30 of the SYNC identifier says that this node produces SYNC, and is mirrored in the
        // flags.
        if (v & (1u << 30)) SyncData_ST.flags |= SYNC_PRODUCER;
        else SyncData_ST.flags &= static_cast<uint8_t>(~SYNC_PRODUCER);
        return 0;
      });
    case 0x1006:
      // The client uses microseconds, the node ticks of 100, so the remainder is lost: 250 is
      // stored as 2 and reads back as 200.
      return rw(4, [] { return SyncData_ST.period * 100u; }, [](uint32_t v) -> uint32_t {
        SyncData_ST.period = v / 100u;
        if (v) {
          // Only a start from the disabled state resets the time base; changing the period of a
          // running SYNC keeps it.
          if (!(SyncData_ST.flags & SYNC_ENABLED)) SyncData_ST.last = CO_Now();
          SyncData_ST.flags |= SYNC_ENABLED;
        } else {
          SyncData_ST.flags &= static_cast<uint8_t>(~SYNC_ENABLED);
        }
        return 0;
      });
    case 0x1007:
      return rw(4, [] { return SyncData_ST.window * 100u; }, [](uint32_t v) -> uint32_t {
        SyncData_ST.window = v / 100u;
        return 0;
      });
    case 0x1008: {
      if (!reading()) return SDO_ABORT_READ_ONLY;
      for (int i = 0; i < 3; ++i) {
        uint16_t w = SysReg(131 + i);
        // Each register holds two characters of the name, the low byte first.
        data()[2 * i] = static_cast<uint8_t>(w);
        data()[2 * i + 1] = static_cast<uint8_t>(w >> 8);
      }
      SDO_St.length = 6;
      return 0;
    }
    case 0x1009: return reading() ? SDO_ABORT_NO_OBJECT : SDO_ABORT_READ_ONLY;
    case 0x100A:
      if (!reading()) return SDO_ABORT_READ_ONLY;
      std::memcpy(data(), kSoftwareVersion, 5);
      SDO_St.length = 5;
      return 0;
    case 0x100C:
      return rw(2, [] { return static_cast<uint32_t>(NodeGuard_St.guardMs); }, [](uint32_t v) -> uint32_t {
        NodeGuard_St.guardMs = static_cast<uint16_t>(v);
        // The tick value must be set before newLifeTime, which multiplies it by the factor.
        NodeGuard_St.guardTicks = v * 10u;
        if (v) NodeGuard_St.enabled = true;
        newLifeTime();
        return 0;
      });
    case 0x100D:
      return rw(1, [] { return static_cast<uint32_t>(NodeGuard_St.factor); }, [](uint32_t v) -> uint32_t {
        NodeGuard_St.factor = static_cast<uint8_t>(v);
        newLifeTime();
        return 0;
      });
    case 0x1012:
      return rw(4, [] { return TimeStamp_Cob; }, [](uint32_t v) -> uint32_t {
        if (cobZero(v)) return SDO_ABORT_PARAM;
        TimeStamp_Cob = v;
        TimeStamp_LastMs = 0;
        return 0;
      });
    case 0x1014:
      return rw(4, [] { return Emgcy_St.cobId; }, [](uint32_t v) -> uint32_t {
        if (cobZero(v)) return SDO_ABORT_PARAM;
        Emgcy_St.cobId = v;
        return 0;
      });
    case 0x1015:
      return rw(2, [] { return Emgcy_St.inhibit; }, [](uint32_t v) -> uint32_t {
        Emgcy_St.inhibit = v;
        return 0;
      });
    case 0x1016: return consumerObject(sub);
    case 0x1017:
      return rw(2, [] { return HBProducer_St.period / 10u; }, [](uint32_t v) -> uint32_t {
        HBProducer_St.period = v * 10u;
        // A period of 0 switches the heartbeat off. Any other restarts its interval from this
        // write.
        HBProducer_St.enabled = v != 0;
        HBProducer_St.last = CO_Now();
        return 0;
      });
    case 0x1018:
      if (sub == 0) return ro(2, 1);
      if (sub == 1) return ro(kVendorId, 4);
      if (sub == 3) return ro(kRevision, 4);
      return SDO_ABORT_SUB;
    // Configuration date and time, which a master's boot compares with its own expected values in
    // slaveInfoChk to decide whether a download is needed.
    case 0x1020:
      if (sub == 0) return ro(2, 1);
      if (sub == 1) return ro(CO_U32(0x60), 4);
      if (sub == 2) return ro(CO_U32(0x64), 4);
      return SDO_ABORT_SUB;
    case 0x1F52:
      if (sub == 0) return ro(2, 1);
      if (sub == 1) return ro(CO_U32(0x58), 4);
      if (sub == 2) return ro(CO_U32(0x5C), 4);
      return SDO_ABORT_SUB;
    case 0x1F80: return ro(NMTStUp_Un, 1);
    default: break;
  }
  // The offset from the base of each range is the channel or PDO number, and the helpers check it
  // against the current count.
  if (index >= 0x1200 && index <= 0x127F) return sdoChannel(index - 0x1200, sub);
  if (index >= 0x1400 && index <= 0x15FF) return rpdoComm(index - 0x1400, sub);
  if (index >= 0x1600 && index <= 0x17FF) return mapObject(false, index - 0x1600, sub);
  if (index >= 0x1800 && index <= 0x19FF) return tpdoComm(index - 0x1800, sub);
  if (index >= 0x1A00 && index <= 0x1BFF) return mapObject(true, index - 0x1A00, sub);
  if ((index >= 0x2000 && index <= 0x203E) || (index >= 0xA000 && index <= 0xA6C0)) return appObject(index, sub);
  return SDO_ABORT_NO_OBJECT;
}
