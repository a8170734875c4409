// CANopen node on CAN port 0: set-up from the downloaded CANopen table (and
// that of a second node on port 1 where the device has one, canopen2.cpp), the
// status word and registers, and the two scan passes (NMT, heartbeat, node
// guarding, SYNC, TIME, EMCY and the PDO schedule). The dictionary, SDO, NMT
// master and blocks live in the other canopen_* modules.
#include "comm/canopen.h"

#include <cstring>

#include "comm/canopen_int.h"
#include "comm/talkthru.h"
#include "core/base/bytes.h"
#include "core/base/cmd_state.h"
#include "core/regs/plc_reg.h"
#include "core/services/rtc.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "core/tables/nvram.h"
#include "devices/touch.h"
#include "platform/platform.h"

// Non-zero once the table's node ID and bit rate have been copied to the system registers. From
// then on coInit takes both from the registers, so a changed register survives an NMT
// communication reset; a new table clears the flag and its own values apply again.
uint8_t Net_NodeIdFlag;
uint8_t CANOpen_dwnld;
uint8_t J1939_init_start;

// Points into the non-volatile table itself or at CANOpenDef_St; the configuration is read in
// place, so offsets are relative to the end of the table's header.
const uint8_t* CANOpen_St;
uint32_t CANOpen_Len;
bool CANOpen_Default;
uint8_t Node_id;
uint8_t NMT_State;
uint8_t NMT_Master;
uint8_t NMTStUp_Un;
uint8_t NodeCount;
uint8_t HBConsumer;
uint8_t NMT_RstAll;
uint8_t NMT_StrtFlag;
uint8_t NMT_ndIndx;
uint32_t CANOpenStatusReg;
uint32_t CANOpenStartReg;
uint32_t CANOpenStatus_Un;
uint8_t CANOpenErrRg_Un;
// The upper 16 bits hold the index of the receive PDO that last arrived empty; rpdoFrame leaves
// the lower 16 bits as they are.
uint32_t ErrPDOIndx_St;
CanOpenSlaveRec NMTMaster_St[CO_SLAVES];
CanOpenTpdoRec TPDOdata_ST[CO_PDOS];
CanOpenRpdoRec RPDOdata_ST[CO_PDOS];
uint16_t TPDOCount, RPDOCount;
CanOpenEmcyCapture Emcy_RecMsg;
uint32_t Object_Cnt;
CoSync SyncData_ST;
CoHeartbeat HBProducer_St;
CoGuard NodeGuard_St;
CoEmcy Emgcy_St;
uint32_t TimeStamp_Cob;
uint32_t TimeStamp_LastMs;

namespace {

// Default header: node ID 128 (invalid), SYNC consumer of 0x80 every 50 ms,
// EMCY disabled, one SDO channel, a pre-operational slave, no PDOs.
uint8_t CANOpenDef_St[CO_HEADER];

CanPortConfig CANOpen_init;
// Checksum of the table the node was set up from. Zero means that no reference has been taken yet,
// and the next transmit pass then adopts the current checksum instead of treating it as a change.
uint32_t crc_val;
uint8_t Download_State;
// Keeps the master's pre-operational broadcast to one per download, although CANOpenTxMsg runs
// many times while the download lasts.
uint8_t g_dwnldSeen;
uint16_t old_days;
// Runs parallel to TPDOdata_ST: entry i is the address of the bit that makes TPDO i of type 255 go
// out.
uint32_t g_tpdoTrigger[CO_PDOS];

constexpr uint8_t kDefaultHeader[] = {
    0, 128, 0, 0,                 // rate, node, TIME enable
    0x80, 0, 0, 0,                // SYNC COB-ID
    0x50, 0xC3, 0, 0,             // 50,000 us
    0x30, 0x75, 0, 0,             // 30,000 us
    0, 0, 0, 0x80,                // guard, life factor, no list
    0, 0, 0, 0,                   // list offset
    0xFF, 0, 0, 0x80,             // EMCY COB-ID disabled
    0, 0, 0, 0,                   // EMCY inhibit, heartbeat
    0, 1, 0, 4,                   // one SDO channel, start-up byte 4
};

// The bytes beyond the initialiser stay zero, which gives zero PDO counts. The TIME COB-ID at 0x68
// gets neither bit 30 nor bit 31, so coInit leaves TIME switched off.
void buildDefault() {
  std::memset(CANOpenDef_St, 0, sizeof CANOpenDef_St);
  std::memcpy(CANOpenDef_St, kDefaultHeader, sizeof kDefaultHeader);
  UTIL_PutDword(CANOpenDef_St + 0x68, 0x100);
}

// Little-endian regardless of the host: 0x12345678 becomes 78 56 34 12.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The size is 64 bits wide so that a count from the table times its entry size cannot wrap.
// Testing the offset first keeps the subtraction from going below zero: with a length of 200,
// offset 120 has room for 80 bytes and not for 81.
bool fits(uint32_t off, uint64_t bytes) { return off <= CANOpen_Len && bytes <= CANOpen_Len - off; }

// An 11-bit COB-ID of 0 or above 0x7FF is a table error.
bool badCob(uint32_t cob) {
  // Bit 29 marks a 29-bit identifier, which is accepted without a range test. Bits 30 and 31 are
  // ignored below, so a disabled PDO still needs a valid ID: 0x80000181 passes, 0x80000000 does
  // not.
  if (cob & (1u << 29)) return false;
  uint32_t id = cob & 0x1FFFFFFFu;
  return id == 0 || id > 0x7FF;
}

// Reads one direction's PDOs from parallel arrays in the table: mapping counts, COB-IDs and
// communication records. NMT_Master, NodeCount and a checked slave list must be in place
// beforehand. The PDO count is stored last, so a table rejected on the way leaves it at the 0
// coInit gave it and no PDO runs.
void setupPdos(bool tx) {
  uint16_t n = CO_U16(tx ? 0x30 : 0x32);
  if (n > CO_PDO_MAX) {
    CANOpenStatus_Un |= COST_CONFIG;
    return;
  }
  uint32_t countsOff = CO_U32(tx ? 0x34 : 0x38);
  uint32_t cobOff = CO_U32(tx ? 0x3C : 0x40);
  uint32_t commOff = CO_U32(tx ? 0x44 : 0x48);
  // In IEC mode a transmit record has a third dword for the trigger address. Otherwise the address
  // shares the first dword with the type: 0x00012CFF means type 255 and trigger 300.
  uint32_t commSize = (tx && CO_IecMode()) ? 12 : 8;
  if (n && (!fits(countsOff, n) || !fits(cobOff, 4ull * n) || !fits(commOff, uint64_t{commSize} * n))) {
    CANOpenStatus_Un |= COST_CONFIG;
    return;
  }
  // Running index into the mapping list shared by the PDOs of this direction. Counts of 3, 2 and 4
  // give mapStart 0, 3 and 5, and the final 9 is the number of entries the list must hold.
  uint32_t start = 0;
  bool master = NMT_Master;
  bool request = false;
  // One slave entry with this bit set is enough to leave TPF_SENT clear on the master's TPDOs, so
  // that unchangedRule sends them once without a change of data. Otherwise they start as already
  // sent.
  if (master) {
    uint32_t list = CO_U32(0x14);
    for (int k = 0; k < NodeCount; ++k)
      if (CO_U8(list + 56u * k + 4) & 0x40) request = true;
  }
  uint32_t now = CO_Now();
  for (int i = 0; i < n && !(CANOpenStatus_Un & COST_CONFIG); ++i) {
    uint32_t cob = CO_U32(cobOff + 4u * i);
    uint8_t count = CO_U8(countsOff + i);
    if (badCob(cob) || count > CO_DYN_BLOCK) {
      CANOpenStatus_Un |= COST_CONFIG;
      break;
    }
    uint32_t comm = commOff + commSize * i;
    if (tx) {
      CanOpenTpdoRec& t = TPDOdata_ST[i];
      t = CanOpenTpdoRec{};
      t.cobId = cob;
      t.inhibitBase = t.eventBase = now;
      t.type = CO_U8(comm);
      t.inhibit = CO_U16(comm + 4);  // 100 us = one tick
      // The table gives milliseconds and a tick is 100 us, so 500 becomes 5000 ticks.
      t.event = CO_U16(comm + 6) * 10u;
      t.count = count;
      t.mapStart = static_cast<uint16_t>(start);
      if (!(master && request)) t.flags |= TPF_SENT;
      g_tpdoTrigger[i] = CO_IecMode() ? CO_U32(comm + 8) : (CO_U32(comm) >> 8);
    } else {
      CanOpenRpdoRec& r = RPDOdata_ST[i];
      r = CanOpenRpdoRec{};
      r.cobId = cob;
      r.count = count;
      r.mapStart = static_cast<uint16_t>(start);
      // Below 252 the type is synchronous: rpdoFrame parks the data and the next SYNC delivers it.
      if (CO_U8(comm) < 252) r.flags |= RPF_SYNC;
    }
    start += count;
  }
  if (CANOpenStatus_Un & COST_CONFIG) return;
  uint32_t mapOff = CO_U32(tx ? 0x4C : 0x50);
  uint32_t entry = CO_IecMode() ? 8 : 4;
  // The mapping list can be checked only now, because its length is the sum of the counts just
  // read.
  if (start && !fits(mapOff, uint64_t{entry} * start)) {
    CANOpenStatus_Un |= COST_CONFIG;
    return;
  }
  (tx ? TPDOCount : RPDOCount) = n;
}

// Sets the whole node up again from the table. Null keeps the port timing of the previous call, as
// an NMT communication reset and a new table do. The order matters: the table is selected before
// the CO_U readers are used for the rest, and the NMT role is known before the slave list and the
// PDOs are read, since their layout and start flags depend on it.
void coInit(const NetInitRec* rec) {
  CANOpenStatus_Un = 0;
  buildDefault();
  uint32_t len = NvHdr_Length(copendnet_tbl);
  // The length comes from the table's own header, so it is capped before it serves as the limit
  // for the offset checks.
  if (len > NV_CANOPEN_BOUND) len = NV_CANOPEN_BOUND;
  CANOpen_St = copendnet_tbl + NV_HDR;
  CANOpen_Len = len;
  CANOpen_Default = false;

  // Node ID and bit rate.
  uint8_t tableNode = CO_U8(1);
  uint8_t rate;
  // The first set-up after a download copies the table's ID and rate to the registers. Suppose the
  // table says node 5 and the register is later changed to 9: a communication reset then starts
  // the node as 9. With an ID outside 1 to 127 the registers apply as well, and the default header
  // replaces the table.
  if (tableNode >= 1 && tableNode <= 127 && !Net_NodeIdFlag) {
    rate = CO_U8(0);
    SysReg(SR_NET_RATE) = rate;
    SysReg(SR_NET_ID) = tableNode;
    Net_NodeIdFlag = 1;
    Node_id = tableNode;
  } else {
    Node_id = static_cast<uint8_t>(SysReg(SR_NET_ID));
    rate = static_cast<uint8_t>(SysReg(SR_NET_RATE));
    if (!(tableNode >= 1 && tableNode <= 127)) {
      CANOpen_St = CANOpenDef_St;
      CANOpen_Len = CO_HEADER;
      CANOpen_Default = true;
    }
  }

  // If a download is running during set-up, this stays pending and CANOpenTxMsg sets the node up
  // once more when the download is over.
  Download_State = CANOpen_dwnld;
  g_dwnldSeen = CANOpen_dwnld;
  crc_val = NvHdr_Crc(copendnet_tbl);
  CANOpenStatusReg = CO_U32(0x54);
  CANOpenStartReg = CO_U32(0x24);

  if (rec) {
    CANOpen_init = CanPortConfig{};
    CANOpen_init.frt = rec->frt;
    CANOpen_init.countsPerMs = rec->countsPerMs;
    CANOpen_init.pass[0] = rec->two;
    CANOpen_init.pass[1] = rec->three;
  }
  CANOpen_init.baud = rate;
  PLAT_SetAlarmTimer(0);
  _Can_Init(0, &CANOpen_init);

  // NMT role.
  NMTStUp_Un = CO_U8(0x23);
  NMT_Master = NMTStUp_Un & SU_MASTER;
  // A master, and a slave told not to start by itself, wait in pre-operational; other nodes go
  // straight to operational after the boot-up message.
  uint8_t startState = (NMT_Master || (NMTStUp_Un & SU_NO_AUTOSTART)) ? NMT_PREOP : NMT_OPERATIONAL;
  NMT_State = startState;
  uint8_t nc = CO_U8(0x13);
  // Bit 7 says there is no list, whatever the lower bits hold.
  NodeCount = (nc & 0x80) ? 0 : nc;
  // Assumes that the slaves may be reset together; a single slave entry with bit 0x10 set
  // withdraws this below.
  NMT_RstAll = 1;
  Object_Cnt = 0;
  NMT_StrtFlag = 0;
  NMT_ndIndx = 0;
  std::memset(NMTMaster_St, 0, sizeof NMTMaster_St);
  HBConsumer = 0;

  uint32_t list = CO_U32(0x14);
  // The list has two layouts: 56 bytes per slave for a master, and 4 bytes per watched node for a
  // slave that consumes heartbeats. A list that does not fit is dropped, so that later loops over
  // NodeCount read nothing from it.
  if (NodeCount && !fits(list, uint64_t{NMT_Master ? 56u : 4u} * NodeCount)) {
    CANOpenStatus_Un |= COST_CONFIG;
    NodeCount = 0;
  }
  if (NodeCount) {
    uint32_t now = CO_Now();
    if (!NMT_Master) {
      HBConsumer = 1;
      for (int k = 0; k < NodeCount; ++k) {
        // The low word is the time and the next byte the node: 0x000503E8 is node 5 with time
        // 1000.
        uint32_t e = CO_U32(list + 4u * k);
        NMTMaster_St[k].time = static_cast<uint16_t>(e);
        NMTMaster_St[k].node = static_cast<uint8_t>(e >> 16);
        NMTMaster_St[k].state = NMT_UNKNOWN;
        NMTMaster_St[k].lastSeen = now;
      }
    } else {
      if (NMTStUp_Un & SU_HEARTBEAT) HBConsumer = 1;
      for (int k = 0; k < NodeCount; ++k) {
        uint32_t e = list + 56u * k;
        CanOpenSlaveRec& r = NMTMaster_St[k];
        r.time = CO_U16(e + 2);
        r.node = CO_U8(e + 7);
        r.result = 255;
        r.state = NMT_UNKNOWN;
        r.lastSeen = now;
        r.step = 1;
        if (CO_U8(e) & 0x10) NMT_RstAll = 0;
        uint32_t cfgCount = CO_U32(e + 48);
        // The slave's own configuration list, 8 bytes an entry, is checked here along with the
        // entry that points to it.
        if (cfgCount && !fits(CO_U32(e + 52), 8ull * cfgCount)) CANOpenStatus_Un |= COST_CONFIG;
      }
      if (!fits(CO_U32(0x2C), 12ull * NodeCount)) CANOpenStatus_Un |= COST_CONFIG;
    }
  }

  // Error control of this node.
  HBProducer_St = CoHeartbeat{};
  NodeGuard_St = CoGuard{};
  uint16_t hb = CO_U16(0x1E);
  uint32_t now = CO_Now();
  // Heartbeat takes precedence over node guarding, and at most one of the two is enabled. Setting
  // due makes the first heartbeat leave on the next transmit pass instead of one period later.
  if (hb) {
    HBProducer_St.period = hb * 10u;
    HBProducer_St.enabled = true;
    HBProducer_St.due = true;
    HBProducer_St.last = now;
  } else if (!NMT_Master && CO_U16(0x10) && CO_U8(0x12)) {
    NodeGuard_St.guardMs = CO_U16(0x10);
    NodeGuard_St.guardTicks = NodeGuard_St.guardMs * 10u;
    NodeGuard_St.factor = CO_U8(0x12);
    // Guard time 200 ms and factor 3 give 2000 ticks and a life time of 6000 ticks, or 600 ms.
    NodeGuard_St.lifeTicks = NodeGuard_St.factor * NodeGuard_St.guardTicks;
    NodeGuard_St.enabled = true;
    NodeGuard_St.last = now;
  }

  // SYNC.
  SyncData_ST = CoSync{};
  uint32_t period = CO_U32(8);
  SyncData_ST.cobId = CO_U32(4);
  // A period of 0 turns SYNC off for producer and consumer alike. Both time flags start set: a
  // producer is due at once, and synchronous TPDOs wait until a first SYNC opens the window.
  if (period) {
    if (SyncData_ST.cobId & (1u << 30)) SyncData_ST.flags |= SYNC_PRODUCER;
    SyncData_ST.flags |= SYNC_ENABLED | SYNC_PERIOD | SYNC_WINDOW;
    // Microseconds to ticks of 100 us: 50,000 becomes 500.
    SyncData_ST.period = period / 100u;
    SyncData_ST.window = CO_U32(0x0C) / 100u;
    SyncData_ST.last = now;
    if (badCob(SyncData_ST.cobId & ~(1u << 30))) CANOpenStatus_Un |= COST_CONFIG;
  }

  // TIME.
  uint32_t tcob = CO_U32(0x68);
  // Bit 31 stands for producing and bit 30 for consuming; with neither, or with the enable word at
  // 2 zero, the COB-ID becomes 0 and both directions are off.
  TimeStamp_Cob = (CO_U16(2) && (tcob & (3u << 30))) ? tcob : 0;
  TimeStamp_LastMs = 0;

  // EMCY.
  Emgcy_St = CoEmcy{};
  uint32_t ecob = CO_U32(0x18);
  Emgcy_St.cobId = ecob;
  if (!(ecob & 0x80000000u)) {
    Emgcy_St.inhibit = CO_U16(0x1C);
    Emgcy_St.last = now;
    // Starting from 1 makes an error-free status of 0 count as a change, so emcyPass announces it
    // once the inhibit time has passed.
    Emgcy_St.lastStatus = 1;
    if (badCob(ecob)) CANOpenStatus_Un |= COST_CONFIG;
  }
  Emcy_RecMsg = CanOpenEmcyCapture{};

  // PDOs.
  std::memset(TPDOdata_ST, 0, sizeof TPDOdata_ST);
  std::memset(RPDOdata_ST, 0, sizeof RPDOdata_ST);
  TPDOCount = RPDOCount = 0;
  setupPdos(true);
  if (!(CANOpenStatus_Un & COST_CONFIG)) setupPdos(false);
  CO_DictReset();

  // SDO.
  CO_SdoInit(!CANOpen_Default);

  CO_WriteStatus();

  // Boot-up message.
  NMT_State = NMT_BOOT;
  // A full ring does not hold up the set-up; the failure shows in the status word, and the start
  // state is restored either way.
  if (CO_BootUp(0, Node_id)) CANOpenStatus_Un &= ~COST_TX_FULL;
  else CANOpenStatus_Un |= COST_TX_FULL;
  NMT_State = startState;

  // A device with a second CAN port runs a second node there, set up from
  // the same table on the same bit rate.
  if (Can_PortPresent(1)) CANOpen2Init(&CANOpen_init);
}

// ---- TIME ------------------------------------------------------------------

constexpr uint16_t kMonthStart[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Day count in which 1 January 1984 is day 1, as a TIME message carries it. Adding 64 modulo 256
// maps 1984 to 0 and 2024 to 40. Year 0 is itself a leap year that y / 4 leaves out, hence the
// extra day for other years: 1 January 1985 is 365 + 0 + 0 + 1 + 1 = 367.
uint32_t dayNumber(uint32_t year, uint32_t month, uint32_t day) {
  uint32_t y = (year + 64) % 256;
  uint32_t m = (month >= 1 && month <= 12) ? month : 1;
  uint32_t d = 365 * y + y / 4 + kMonthStart[m - 1] + day;
  if (y % 4 == 0) return d + (m > 2 ? 1 : 0);
  return d + 1;
}

// Day number of 1 January, matching dayNumber: 1 for 1984, 367 for 1985, 1462 for 1988.
uint32_t yearStart(uint32_t y) { return 365 * y + y / 4 + (y % 4 == 0 ? 1 : 2); }

void timeProduce() {
  // With both bits set the node consumes and does not produce, so it does not answer the clock it
  // follows.
  if (!(TimeStamp_Cob & 0x80000000u) || (TimeStamp_Cob & 0x40000000u)) return;
  uint32_t ms = (SysReg(SR_CLOCK_HOUR) * 3600u + SysReg(SR_CLOCK_MINUTE) * 60u + SysReg(SR_CLOCK)) * 1000u;
  // The clock registers count whole seconds, so this limits the message to one a second. The time
  // is remembered only after a successful send, and a full ring leads to another try on the next
  // pass.
  if (ms == TimeStamp_LastMs) return;
  uint8_t b[6];
  put32(b, ms);
  uint32_t d = dayNumber(SysReg(SR_CLOCK_YEAR), SysReg(SR_CLOCK_MONTH), SysReg(SR_CLOCK_DAY));
  b[4] = static_cast<uint8_t>(d);
  b[5] = static_cast<uint8_t>(d >> 8);
  if (CO_Send(TimeStamp_Cob & 0x1FFFFFFFu, b, 6)) TimeStamp_LastMs = ms;
}

void timeConsume(const CanFrame& f) {
  if (f.length < 6) return;
  // The milliseconds occupy 28 bits; the top four are reserved.
  uint32_t ms = UTIL_GetDword(f.data) & 0x0FFFFFFFu;
  uint16_t d = UTIL_GetWord(f.data + 4);
  if (d == 0) return;  // before the first day of the numbering
  if (ms >= 86400000u) return;  // no time of day: the clock is not set to it modulo a day
  uint32_t current = (SysReg(SR_CLOCK_HOUR) * 3600u + SysReg(SR_CLOCK_MINUTE) * 60u + SysReg(SR_CLOCK)) * 1000u;
  // The day is compared with the clock's own: a date set here alone is put
  // back by the next message, not only when the producer's day changes.
  const uint32_t today = dayNumber(SysReg(SR_CLOCK_YEAR), SysReg(SR_CLOCK_MONTH), SysReg(SR_CLOCK_DAY));
  old_days = d;
  // Same second and same day: the clock is left alone rather than written for every message.
  if (ms / 1000 == current / 1000 && d == today) return;
  uint32_t y = 0;
  while (y < 255 && d >= yearStart(y + 1)) ++y;
  // Example: day 14671 lies in y = 40, whose year starts at 14611, so doy is 60. In a leap year
  // March starts at 59 + 1 = 60, which makes month 3 and day 60 - 60 + 1 = 1: 1 March 2024.
  uint32_t doy = d - yearStart(y);  // 0-based day of the year
  bool leap = y % 4 == 0;
  uint32_t month = 12;
  for (uint32_t m = 1; m < 12; ++m) {
    uint32_t next = kMonthStart[m] + (leap && m >= 2 ? 1 : 0);
    if (doy < next) {
      month = m;
      break;
    }
  }
  uint32_t first = kMonthStart[month - 1] + (leap && month > 2 ? 1 : 0);
  RtcRecord r{};
  uint32_t s = ms / 1000;
  r.second = static_cast<uint16_t>(s % 60);
  r.minute = static_cast<uint16_t>((s / 60) % 60);
  r.hour = static_cast<uint16_t>((s / 3600) % 24);
  r.day = static_cast<uint16_t>(doy - first + 1);
  r.month = static_cast<uint16_t>(month);
  r.year = static_cast<uint16_t>(1984 + y);
  r.weekday = SysReg(SR_CLOCK_WEEKDAY);
  // A time the clock refuses (a year past its last) leaves the clock
  // registers as they are: the scan never sees a time the clock does not hold.
  if (!RtcSet(&r)) return;
  SysReg(SR_CLOCK) = r.second;
  SysReg(SR_CLOCK_MINUTE) = r.minute;
  SysReg(SR_CLOCK_HOUR) = r.hour;
  SysReg(SR_CLOCK_DAY) = r.day;
  SysReg(SR_CLOCK_MONTH) = r.month;
  SysReg(SR_CLOCK_YEAR) = r.year;
}

// ---- Error control -----------------------------------------------------------

void hbProduce() {
  uint8_t s = NMT_State;
  if (CO_Send(0x700u + Node_id, &s, 1)) {
    HBProducer_St.due = false;
    HBProducer_St.last = CO_Now();
  }
}

// SYNC_PERIOD means that the period has run out and SYNC_WINDOW that the window is closed to
// synchronous TPDOs. CANOpenSyncHdl clears both at a SYNC.
void syncTimer() {
  if (!(SyncData_ST.flags & SYNC_ENABLED)) return;
  uint32_t dt = CO_Now() - SyncData_ST.last;
  // A window length of 0 means no window: only a missed SYNC closes it.
  if (SyncData_ST.window && dt > SyncData_ST.window) SyncData_ST.flags |= SYNC_WINDOW;
  if (dt > SyncData_ST.period) SyncData_ST.flags |= SYNC_PERIOD | SYNC_WINDOW;
}

void syncProduceCheck() {
  syncTimer();
  if ((SyncData_ST.flags & (SYNC_ENABLED | SYNC_PRODUCER)) == (SYNC_ENABLED | SYNC_PRODUCER) &&
      (SyncData_ST.flags & SYNC_PERIOD) && (NMT_State == NMT_OPERATIONAL || NMT_State == NMT_PREOP)) {
    // The first call finds the period elapsed, steps the TPDO counters, restarts the period and
    // sends the SYNC. That clears SYNC_PERIOD, so the second call skips the counters and just
    // delivers the held receive PDOs; one SYNC is thus counted once.
    CANOpenSyncHdl(1);
    CANOpenSyncHdl(0);
  }
}

void nmtCommand(const CanFrame& f) {
  if (f.length < 2) {
    CANOpenStatus_Un |= COST_NMT_SHORT;
    return;
  }
  CANOpenStatus_Un &= ~COST_NMT_SHORT;
  // Node 0 addresses every node on the bus.
  if (f.data[1] != 0 && f.data[1] != Node_id) return;
  switch (f.data[0]) {
    case 1: NMT_State = NMT_OPERATIONAL; break;
    case 2: NMT_State = NMT_STOPPED; break;
    case 0x80: NMT_State = NMT_PREOP; break;
    case 0x81:
      // This command restarts the whole device, whereas 0x82 below sets up just the CANopen node
      // again.
      TCH_BeepEnable(1);
      TCH_Beep(BEEP_CLICK);
      SYS_WarmReset();
      break;
    case 0x82:
      NMT_State = NMT_BOOT;
      coInit(nullptr);
      break;
    default: break;
  }
}

void rpdoFrame(int i, const CanFrame& f) {
  CanOpenRpdoRec& r = RPDOdata_ST[i];
  if (f.length == 0) {
    CANOpenStatus_Un |= COST_RPDO_SHORT;
    ErrPDOIndx_St = (ErrPDOIndx_St & 0xFFFFu) | (static_cast<uint32_t>(i) << 16);
    return;
  }
  uint8_t len = f.length > 8 ? 8 : f.length;
  // Bits 3 to 6 hold the received length, 0 to 8; the mask 0x87 keeps the other flags. Eight bytes
  // give 0x40.
  r.flags = static_cast<uint8_t>((r.flags & 0x87) | (len << 3));
  if (r.flags & RPF_SYNC) {
    // A second frame before the SYNC overwrites the first, so the latest data is what gets
    // delivered.
    std::memcpy(r.data, f.data, 8);
    r.flags |= RPF_HELD;
  } else {
    CANOpenRPDOExtract(i, f.data);
  }
}

void emcyCapture(const CanFrame& f) {
  // Bit 0 of flags arms the capture. IDs 0x81 to 0xFF carry the sender in their low seven bits, so
  // 0x85 is node 5, and a wanted node of 0 accepts any sender. Writing 2 at the end disarms it, so
  // the captured message is not overwritten by the next one.
  if (!(Emcy_RecMsg.flags & 1) || f.identifier < 0x81 || f.identifier > 0xFF) return;
  uint8_t node = f.identifier & 0x7F;
  if (Emcy_RecMsg.node && Emcy_RecMsg.node != node) return;
  Emcy_RecMsg.node = node;
  std::memcpy(Emcy_RecMsg.data, f.data, 8);
  Emcy_RecMsg.flags = 2;
}

// Sorts a received frame by identifier, and the order of the tests decides who gets it. NMT
// commands come first because they must work in every state, and remote frames leave before the
// parts that would read their data. A frame taken by a receive PDO is not offered to EMCY capture
// or SDO.
void frameIn(const CanFrame& f) {
  uint32_t id = f.identifier & 0xFFFFu;
  if (id == 0) {
    nmtCommand(f);
    return;
  }
  // A remote frame there is a guard request, not a heartbeat or a guard
  // answer: it carries no state, and taking it for one would keep a lost
  // node alive while anyone polls it and leave this node's own guard
  // requests unanswered.
  if (id >= 0x701 && id <= 0x77F && !f.remote) {
    if (HBConsumer) {
      CANOpenHBConsumer(static_cast<uint8_t>(id & 0xFF), f.data[0] & 0x7F);
      return;
    }
    if (NMT_Master) {
      CANOpenNGConsumer(static_cast<uint8_t>(id & 0xFF), f.data[0] & 0x7F);
      return;
    }
  }
  if ((SyncData_ST.flags & SYNC_ENABLED) && id == (SyncData_ST.cobId & 0xFFFFu)) {
    // A producer runs on its own timer and ignores a SYNC from elsewhere.
    if (!(SyncData_ST.flags & SYNC_PRODUCER)) CANOpenSyncHdl(0);
    return;
  }
  if (f.remote) {
    if (NodeGuard_St.enabled && id == 0x700u + Node_id) {
      // Only noted here; CANOpenTxMsg sends the answer and keeps the request pending while the
      // ring is full.
      NodeGuard_St.request = true;
    } else if (NMT_State == NMT_OPERATIONAL) {
      for (int i = 0; i < TPDOCount; ++i) {
        CanOpenTpdoRec& t = TPDOdata_ST[i];
        // Bit 30 of a TPDO's COB-ID forbids remote requests. The flag set here is used up by
        // unchangedRule in the schedule.
        if ((t.cobId & 0xFFFFu) == id && !(t.cobId & (1u << 30))) {
          t.flags |= TPF_REMOTE;
          break;
        }
      }
    }
    return;
  }
  if (TimeStamp_Cob && id == (TimeStamp_Cob & 0xFFFFu)) {
    if ((TimeStamp_Cob & 0x40000000u) && (NMT_State == NMT_OPERATIONAL || NMT_State == NMT_PREOP))
      timeConsume(f);
    return;
  }
  if (NMT_State != NMT_OPERATIONAL && NMT_State != NMT_PREOP) return;
  if (NMT_State == NMT_OPERATIONAL) {
    for (int i = 0; i < RPDOCount; ++i) {
      const CanOpenRpdoRec& r = RPDOdata_ST[i];
      if (!(r.cobId & 0x80000000u) && (r.cobId & 0xFFFFu) == id) {
        rpdoFrame(i, f);
        return;
      }
    }
  }
  if (NMT_Master) {
    uint32_t list = CO_U32(0x14);
    for (int k = 0; k < NodeCount; ++k) {
      uint32_t e = list + 56u * k;
      // For a slave at step 18, a frame with the ID stored at +44 of its entry sets the result to
      // 254. The frame still goes on to the capture and to SDO.
      if ((CO_U8(e + 4) & 0x80) && NMTMaster_St[k].step == 18 && (CO_U32(e + 44) & 0xFFFFu) == id)
        NMTMaster_St[k].result = 254;
    }
  }
  emcyCapture(f);
  CO_SdoRx(f);
}

// ---- TPDO schedule -------------------------------------------------------------

bool unchangedRule(CanOpenTpdoRec& t) {
  if ((t.flags & TPF_REMOTE) && !(t.cobId & (1u << 30))) {
    t.flags &= static_cast<uint8_t>(~TPF_REMOTE);
    return true;
  }
  if (!(t.flags & TPF_SENT)) {
    t.flags |= TPF_SENT;
    return true;
  }
  return false;
}

// Composes and sends; false only when the ring was full.
bool sendTpdo(int i, const uint8_t* composed = nullptr, int len = -1) {
  uint8_t data[8];
  if (!composed) {
    len = CANOpenTPDOCompose(i, data);
    composed = data;
  }
  // Nothing composed counts as done, so callers go on to the next PDO; a false result makes them
  // stop the loop.
  if (len <= 0) return true;
  return CO_Send(TPDOdata_ST[i].cobId & 0x1FFFFFFFu, composed, static_cast<uint8_t>(len)) != 0;
}

// Synchronous TPDOs, types 0 to 252, go first and only while the SYNC window is open. Types 253 to
// 255 follow in table order, each held back by its own inhibit time.
void tpdoSchedule() {
  uint32_t now = CO_Now();
  bool syncOpen = (SyncData_ST.flags & SYNC_ENABLED) && !(SyncData_ST.flags & SYNC_WINDOW);
  if (syncOpen) {
    for (int i = 0; i < TPDOCount; ++i) {
      CanOpenTpdoRec& t = TPDOdata_ST[i];
      if (t.type > 252 || (t.cobId & 0x80000000u)) continue;
      // Tested before composing: t.last and the request flags change before the send, so starting
      // with a full ring would lose the change.
      if (!_Can_CheckTx(0)) {
        CANOpenStatus_Un |= COST_TX_FULL;
        break;
      }
      bool ok = true;
      // Type 0 sends at a SYNC when the data differs from the last sent.
      if (t.type == 0) {
        uint8_t d[8];
        int len = CANOpenTPDOCompose(i, d);
        if (len > 0 && std::memcmp(d, t.last, 8) != 0) {
          std::memcpy(t.last, d, 8);
          ok = sendTpdo(i, d, len);
        } else if (unchangedRule(t)) {
          ok = sendTpdo(i);
        }
      } else if (t.type <= 251 && t.syncCount >= t.type) {
        t.syncCount = 0;
        ok = sendTpdo(i);
      } else if (unchangedRule(t)) {
        ok = sendTpdo(i);
      }
      if (!ok) break;
    }
  }
  for (int i = 0; i < TPDOCount; ++i) {
    CanOpenTpdoRec& t = TPDOdata_ST[i];
    if (t.type < 253 || (t.cobId & 0x80000000u)) continue;
    // TPF_INHIBIT means that the inhibit time is over and the PDO may go. It stays set until a
    // send succeeds, and it also gates the event timer below.
    if (t.inhibit == 0 || now - t.inhibitBase > t.inhibit) t.flags |= TPF_INHIBIT;
    if (!(t.flags & TPF_INHIBIT)) continue;
    if (t.event && now - t.eventBase > t.event) t.flags |= TPF_EVENT;
    if (!_Can_CheckTx(0)) {
      CANOpenStatus_Un |= COST_TX_FULL;
      return;
    }
    bool send = false;
    uint8_t d[8];
    int len = -1;
    if (t.type == 253) {
      send = unchangedRule(t);
    } else if (t.flags & TPF_EVENT) {
      len = CANOpenTPDOCompose(i, d);
      // Recording the data sent by the timer keeps the change test from sending the same data
      // again on the next pass.
      if (t.type == 254) std::memcpy(t.last, d, 8);
      t.flags &= static_cast<uint8_t>(~TPF_EVENT);
      t.eventBase = now;
      send = true;
    } else if (t.type == 254) {
      len = CANOpenTPDOCompose(i, d);
      if (len > 0 && std::memcmp(d, t.last, 8) != 0) {
        std::memcpy(t.last, d, 8);
        send = true;
      } else {
        // Back to -1, so that sendTpdo composes the data itself.
        len = -1;
        send = unchangedRule(t);
      }
    } else {
      uint8_t bit = 0;
      uint32_t a = g_tpdoTrigger[i];
      // Type 255 is sent by the program: it sets the trigger bit, which is written back to 0 here
      // so that one setting causes one frame.
      if (CANOpenGetData(&bit, 0xA000, 1, a) && bit) {
        uint8_t zero = 0;
        CANOpenSetData(&zero, 0xA480, 1, a);
        send = true;
      } else {
        send = unchangedRule(t);
      }
    }
    if (!send) continue;
    // A full ring ends the pass without restarting the inhibit time, so this PDO stays allowed to
    // send.
    if (!(len >= 0 ? sendTpdo(i, d, len) : sendTpdo(i))) return;
    t.flags &= static_cast<uint8_t>(~TPF_INHIBIT);
    t.inhibitBase = now;
  }
}

// Sends an emergency message when the masked status differs from the last one reported. Changes
// within the inhibit time are not queued; the status at its end is what counts.
void emcyPass() {
  if (Emgcy_St.cobId & 0x80000000u) return;
  uint32_t masked = CANOpenStatus_Un & COST_EMCY_MASK;
  CANOpenErrRg_Un = masked ? 1 : 0;
  if (masked == Emgcy_St.lastStatus) return;
  if (CO_Now() - Emgcy_St.last > Emgcy_St.inhibit) Emgcy_St.inhibitElapsed = true;
  if (!Emgcy_St.inhibitElapsed) return;
  // Asks whether a bit is newly set. From 0x04 to 0x06 the new bit 0x02 makes it an error, code
  // 0x1000; from 0x06 back to 0x04 nothing is new and the code is 0. The full masked status
  // follows in bytes 3 to 6 in both cases.
  bool raised = ((masked ^ Emgcy_St.lastStatus) & masked) != 0;
  uint8_t b[8] = {0, static_cast<uint8_t>(raised ? 0x10 : 0), static_cast<uint8_t>(raised ? 1 : 0)};
  put32(b + 3, masked);
  CANOpenErrRg_Un = raised ? 1 : 0;
  // On failure lastStatus keeps its old value, so the difference remains and the message is tried
  // again.
  if (!CO_Send(Emgcy_St.cobId & 0x1FFFFFFFu, b, 8)) return;
  Emgcy_St.inhibitElapsed = false;
  Emgcy_St.last = CO_Now();
  Emgcy_St.lastStatus = masked;
}

}  // namespace

// ---- Shared helpers ------------------------------------------------------------

uint8_t CO_U8(uint32_t off) { return UTIL_Record{CANOpen_St, CANOpen_Len}.byte(off); }
uint16_t CO_U16(uint32_t off) { return UTIL_Record{CANOpen_St, CANOpen_Len}.word(off); }
uint32_t CO_U32(uint32_t off) { return UTIL_Record{CANOpen_St, CANOpen_Len}.dword(off); }

// This mode changes table layouts as well as addressing: transmit records grow from 8 to 12 bytes
// and mapping entries from 4 to 8.
bool CO_IecMode() {
  return (CANOpenStatusReg >> 30) == 3 && PlcReg_IecBound();
}

uint32_t CO_Now() { return FPGA_GetFrt(); }
// The unsigned difference stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 is 32 ticks.
bool CO_Elapsed(uint32_t base, uint32_t length) { return CO_Now() - base > length; }

// Returns 0 and raises COST_TX_FULL when the ring has no room; the next frame queued clears the
// flag again. Flag bits above the 29-bit identifier are stripped, and a remote frame carries a
// length without data.
int CO_Send(uint32_t cob, const uint8_t* data, uint8_t len, bool remote) {
  CanFrame* f = _Can_NextTx(0);
  if (!f) {
    CANOpenStatus_Un |= COST_TX_FULL;
    return 0;
  }
  *f = CanFrame{};
  f->identifier = cob & 0x1FFFFFFFu;
  f->length = len > 8 ? 8 : len;
  f->remote = remote ? 1 : 0;
  if (data && !remote) std::memcpy(f->data, data, f->length);
  _Can_PutTx(0, f);
  CANOpenStatus_Un &= ~COST_TX_FULL;
  return 1;
}

namespace {
// The last boot-up queued on each port.
struct BootUp {
  uint32_t ticket;
  bool queued;
} g_bootUp[2];
}  // namespace

// A boot-up that still waits in the ring is rewritten with the current node ID instead of being
// joined by another. Repeated resets on a dead bus therefore do not fill the ring with boot-up
// messages.
bool CO_BootUp(int port, uint8_t node) {
  BootUp& b = g_bootUp[port & 1];
  CanFrame* f = b.queued ? _Can_TxWaiting(port, b.ticket) : nullptr;
  const bool waiting = f != nullptr;
  if (!f) f = _Can_NextTx(port);
  if (!f) return false;
  *f = CanFrame{};
  f->identifier = 0x700u + node;
  f->length = 1;
  // The rewritten frame already has its place in the ring and must not be queued a second time.
  if (waiting) return true;
  // The ticket is taken before the frame is queued, so that it identifies this frame in a later
  // call.
  b = BootUp{_Can_TxTicket(port), true};
  _Can_PutTx(port, f);
  return true;
}

int CANOpenNMTSend(uint8_t node, uint8_t command) {
  uint8_t b[2] = {command, node};
  if (!CO_Send(0, b, 2)) return 0;
  NMTMaster_St[0].flags |= SLF_NMT_SENT;
  // Both resets make a slave boot again, so the addressed slaves, or the full list for node 0, are
  // marked as owing a boot-up.
  if (NMT_Master && (command == 0x81 || command == 0x82))
    for (int k = 0; k < NodeCount; ++k)
      if (node == 0 || NMTMaster_St[k].node == node) NMTMaster_St[k].flags |= SLF_BOOT_DUE;
  return 1;
}

// Writes the status word to the register the table names, and the PDO error index behind it. If
// the first write is refused, the flag for that is raised and the second is not attempted.
void CO_WriteStatus() {
  uint8_t b[4];
  put32(b, CANOpenStatus_Un);
  if (!CANOpenSetData(b, 0xA480, 32, CANOpenStatusReg)) {
    CANOpenStatus_Un |= COST_STATUS_REG;
    return;
  }
  CANOpenStatus_Un &= ~COST_STATUS_REG;
  // The top byte carries the NMT state and the lower 24 bits the status flags.
  CANOpenStatus_Un = (CANOpenStatus_Un & 0x00FFFFFFu) | static_cast<uint32_t>(NMT_State) << 24;
  put32(b, ErrPDOIndx_St);
  CANOpenSetData(b, 0xA480, 32, CANOpenStatusReg + (CO_IecMode() ? 2 : 32));
}

void CANOpenSyncHdl(int produce) {
  bool producer = SyncData_ST.flags & SYNC_PRODUCER;
  // A consumer gets here on a received SYNC and always counts it. A producer counts only when its
  // period has run out, which lets syncProduceCheck call twice for one SYNC.
  if (!(producer && !(SyncData_ST.flags & SYNC_PERIOD))) {
    for (int i = 0; i < TPDOCount; ++i) {
      CanOpenTpdoRec& t = TPDOdata_ST[i];
      // The counter stops at 255 instead of wrapping, so a PDO that could not be sent for a long
      // time stays due.
      if (t.type != 0 && t.type <= 252 && t.syncCount < 255) ++t.syncCount;
    }
    SyncData_ST.last = CO_Now();
    SyncData_ST.flags &= static_cast<uint8_t>(~(SYNC_PERIOD | SYNC_WINDOW));
  }
  if (produce) {
    CO_Send(SyncData_ST.cobId & 0x1FFFFFFFu, nullptr, 0);
    return;
  }
  for (int i = 0; i < RPDOCount; ++i) {
    CanOpenRpdoRec& r = RPDOdata_ST[i];
    if ((r.flags & RPF_SYNC) && (r.flags & RPF_HELD)) {
      r.flags &= static_cast<uint8_t>(~RPF_HELD);
      CANOpenRPDOExtract(i, r.data);
    }
  }
}

void CANOpenInit(const NetInitRec* rec) { coInit(rec); }

namespace {

// The node heard nothing while the talk-through was open: the supervision
// of the slaves' heartbeats and guard answers, and of the master's guarding
// of this node, starts again from now instead of finding everybody lost.
uint8_t g_stoodStill;

void resumeSupervision() {
  const uint32_t now = CO_Now();
  for (int k = 0; k < NodeCount && k < CO_SLAVES; ++k) {
    CanOpenSlaveRec& r = NMTMaster_St[k];
    r.lastSeen = now;
    r.retry = 0;
    r.flags &= static_cast<uint8_t>(~SLF_GUARD_WAIT);
  }
  NodeGuard_St.last = now;
  NodeGuard_St.lifeEvent = false;
}

}  // namespace

// Receive pass: supervision, waiting frames, port status, then the status word. After a
// configuration error the frames are left alone and only the status word is written.
void CANOpenRxMsg() {
  if (CAN_Talkthrough()) {
    g_stoodStill = 1;
    return;
  }
  if (!CANOpen_St) return;
  if (g_stoodStill) {
    g_stoodStill = 0;
    resumeSupervision();
  }
  if (!(CANOpenStatus_Un & COST_CONFIG)) {
    if (HBConsumer) CANOpenHBConsumer(0, 0);
    else if (NMT_Master) CANOpenNGConsumer(0, 0);
    while (const CanFrame* p = _Can_GetRx(0)) {
      // The frame is copied and its slot released before it is handled, because an NMT reset
      // inside frameIn initialises the port again.
      CanFrame f = *p;
      _Can_NextRx(0);
      frameIn(f);
      // Checked after every frame, so that a long backlog does not delay this node's own SYNC.
      syncProduceCheck();
    }
    uint8_t s = _Can_Status(0);
    // These bits follow the port's state in both directions and so clear themselves when the
    // condition ends.
    auto mirror = [](bool on, uint32_t bit) {
      if (on) CANOpenStatus_Un |= bit;
      else CANOpenStatus_Un &= ~bit;
    };
    mirror(s & (CAN_ST_TX_WARN | CAN_ST_RX_WARN), COST_CAN_WARN);
    mirror(s & CAN_ST_BUS_OFF, COST_BUS_OFF);
    mirror(s & (CAN_ST_RX_OVERFLOW | CAN_ST_CTRL_OVERFLOW), COST_CAN_OVERFLOW);
  }
  CO_WriteStatus();
}

void CANOpenTxMsg() {
  if (CAN_Talkthrough() || !CANOpen_St || (CANOpenStatus_Un & COST_CONFIG)) return;
  // Runs before the download test, so SDO traffic continues while a table is being downloaded.
  CO_SdoTx();
  if (CANOpen_dwnld) {
    if (NMT_Master && !g_dwnldSeen) CANOpenNMTSend(0, 0x80);
    g_dwnldSeen = 1;
    // During a download the node is held in pre-operational and the pass ends here, without PDOs,
    // heartbeat or guarding answers.
    NMT_State = NMT_PREOP;
    return;
  }
  g_dwnldSeen = 0;
  uint16_t crc = NvHdr_Crc(copendnet_tbl);
  if (crc_val == 0) {
    crc_val = crc;
  } else if (crc != crc_val) {
    crc_val = crc;
    Download_State = 1;
  }
  // A changed checksum alone is not enough: the set-up waits until the download has finished.
  // Clearing Net_NodeIdFlag lets the new table's node ID and rate take effect.
  if (Download_State && !Cmd_Downloading) {
    Net_NodeIdFlag = 0;
    Download_State = 0;
    coInit(nullptr);
    return;
  }
  if (NMT_Master) {
    CO_ClientTimeout();
    CO_MasterStep();
  }
  uint32_t now = CO_Now();
  if (HBProducer_St.enabled) {
    if (now - HBProducer_St.last > HBProducer_St.period) HBProducer_St.due = true;
    if (HBProducer_St.due) hbProduce();
    CANOpenStatus_Un &= ~COST_NO_ERRCTL;
  } else if (NodeGuard_St.enabled) {
    // A life time of 0 (guard time or factor 0) does not watch the master.
    if (NodeGuard_St.lifeTicks && now - NodeGuard_St.last > NodeGuard_St.lifeTicks) NodeGuard_St.lifeEvent = true;
    if (NodeGuard_St.request) {
      // The toggle bit alternates from one answer to the next and changes only after an answer was
      // queued, so a retry repeats the same value.
      uint8_t s = static_cast<uint8_t>((NMT_State & 0x7F) | (NodeGuard_St.toggle ? 0x80 : 0));
      if (CO_Send(0x700u + Node_id, &s, 1)) {
        NodeGuard_St.toggle = !NodeGuard_St.toggle;
        NodeGuard_St.request = false;
        // The master's request restarts the life time and ends a life guarding error.
        NodeGuard_St.lifeEvent = false;
        NodeGuard_St.last = now;
        CANOpenStatus_Un &= ~COST_LIFE_GUARD;
      }
    } else if (NodeGuard_St.lifeEvent) {
      CANOpenStatus_Un |= COST_LIFE_GUARD;
    }
    CANOpenStatus_Un &= ~COST_NO_ERRCTL;
  } else if (!NMT_Master) {
    CANOpenStatus_Un |= COST_NO_ERRCTL;
  }
  syncProduceCheck();
  timeProduce();
  if (!(Emgcy_St.cobId & 0x80000000u)) {
    if (NMT_State != NMT_OPERATIONAL && NMT_State != NMT_PREOP) return;
    emcyPass();
  }
  if (NMT_State == NMT_OPERATIONAL) tpdoSchedule();
}

// Returns the module and its helpers to the state before set-up. With CANOpen_St null both scan
// passes return early until CANOpenInit runs again, and the zero checksum counts as no reference.
void CANOpen_ResetState() {
  Net_NodeIdFlag = 0;
  CANOpen_SetNetLink(nullptr);
  Can_ResetState();
  CANOpen_St = nullptr;
  CANOpen_Len = 0;
  CANOpenStatus_Un = 0;
  CANOpen_dwnld = 0;
  J1939_init_start = 0;
  crc_val = 0;
  Download_State = 0;
  old_days = 0;
  Node_id = 0;
  NMT_State = 0;
  NMT_Master = 0;
  CANOpen2_St = CanOpen2Node{};
  CO_SdoReset();
  CO_DictReset();
  CO_MasterReset();
  std::memset(SDO_KernelStatus, 0, sizeof SDO_KernelStatus);
  CO_BlocksReset();
  Talkthru_ResetState();
  g_stoodStill = 0;
  g_bootUp[0] = g_bootUp[1] = BootUp{};
}
