// Protocol-driver manager: images, start and stop, host services and timers,
// static scan lists and the register exchange.
#include "comm/pmgr.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "comm/ocb.h"
#include "comm/talk.h"
#include "comm/vcommetn.h"
#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/base/run_state.h"
#include "core/tables/nvram.h"
#include "devices/touch.h"
#include "devices/vcomm.h"
#include "platform/platform.h"

uint8_t PromgrDriversLoaded;
uint8_t port_switch[4];
PmgrDrvInfo SYS_DrvInfo[4];

namespace {

constexpr uint32_t ENTRY_BYTES = 32;
constexpr uint32_t CONFIG_BYTES = 46;
constexpr uint32_t DEVICE_MIN = 28;
constexpr uint32_t RECORD_MIN = 22;
constexpr uint32_t DATA_WORDS = PMGR_DATA_BYTES / 2;
constexpr int SOFT_ERROR_MAX = 50;
constexpr int CONTROL_PUTTX = 2;     // control command: which PutTx the driver wants
constexpr int CONTROL_TRIGGER = 10;  // control command: trigger value 255 captured
constexpr uint16_t OPT_TRIGGER_CONTROL = 0x0100;
constexpr uint16_t DEV_NEVER_OFFLINE = 0x0001;
constexpr uint16_t DEV_CMP_BITS = 0x1000;
constexpr uint16_t DEV_CMP_WORDS = 0x2000;
constexpr uint16_t DEV_SWAP_A = 0x0010;
constexpr uint16_t DEV_SWAP_B = 0x0100;
constexpr uint16_t ENTRY_SINGLE = 0x0001;
constexpr uint8_t RUN_MAX = 255;
constexpr uint32_t REQUEST_COPY = 22;  // request bytes a changed-run write carries
constexpr uint32_t REQUEST_MAX = 256;  // request bytes of a station-selected copy
constexpr uint8_t KIND_TEXT = 7;       // request kind byte: texts of 43 words
constexpr uint16_t TEXT_WORDS = 43;
constexpr uint32_t FORMAT_HANDOVER = 5;  // block formats above it: hand-over and suspend bits
constexpr uint16_t DEV_SUSPEND_KIND = 2; // device flags low nibble: suspend bit in the record's tail
constexpr uint32_t EXT_BIT = 0x80000000u;
constexpr uint32_t DYN_INFO_BYTES = 12;

struct Entry;

struct DevState {
  uint16_t* status;  // two status registers, null for none
  uint16_t lastError;
  uint8_t clearStatus;
  uint8_t softError;  // status word 0 shows a soft error, not a failure
  uint16_t retries;
  uint16_t state;
  uint32_t stamp;
  Entry* owner;  // entry that owns the current retry sequence
  const uint8_t* record;
  uint16_t flags;
  uint8_t* suspend;  // device suspend bit (block formats above 5), null for none
  uint8_t suspendMask;
};

enum Width : uint8_t { W_NONE, W_BITS, W_WORDS, W_DWORDS };

struct Entry {
  uint8_t state;
  uint8_t type;
  uint8_t bitOffset;
  uint8_t trigMask;
  Width width;
  uint16_t count;
  uint16_t flags;
  uint16_t recFlags;
  uint16_t cursor, run, first;
  uint16_t textLen;  // words per text of a text entry, 0 otherwise
  uint8_t external;  // the data lie in an external-register slot
  uint8_t iecBools;  // the data are IEC BOOLs, one value per byte
  uint8_t iecTrig;   // the trigger bit is an IEC BOOL, resolved at each use
  uint32_t iec;      // IEC variable address of the data (0: none), resolved at each use
  uint32_t iecSpan;  // bytes the values take there
  uint8_t* bufB;
  uint8_t* bufA;
  uint8_t* regs;
  uint8_t* trig;
  DevState* dev;
  const uint8_t* rec;
  uint16_t saved;
  uint32_t stamp;
};

struct Dcb {
  uint16_t port;            // port code: 0..3 serial, 4 and up Ethernet (portCode)
  uint16_t state;
  PmgrDrvHeader* hdr;
  uint32_t flags;
  PmgrHostServices host;
  Entry* entries;
  uint32_t count;
  DevState* devs;
  uint32_t devCount;
  uint32_t pendingCmd;
  int32_t controlResult;
  uint16_t controlArg;
  const uint8_t* config;
  uint16_t* statusBlock;
  uint32_t statistic;
  uint32_t passEnd;
  uint16_t trigValue;
  uint8_t trigMask;
  uint8_t* trig;
  uint16_t* trigValueReg;
  uint32_t resume;  // entry index the walk resumes at
  // The entry whose request the driver has out: called until the driver
  // ends it, whatever happens to its device meanwhile (a driver that is left
  // with a request out answers the next call from it).
  Entry* out;
  uint16_t retriesCfg;
  uint16_t options;
  uint32_t interval, offline;
  bool live;                // passed the start's checks (running or lent to the programming port)
  bool handOver;            // the serial port is lent back while the suspend bit is set
  uint8_t* suspend;         // driver suspend bit, null for none
  uint8_t suspendMask;
  uint32_t staticCount;     // entries [0, staticCount) static, then dynCount dynamic
  uint32_t dynCount;
  uint32_t dynamicOffset;   // words: where the dynamic buffers start
  uint32_t offsetMax;       // words: the furthest end a dynamic list has reached
  // A request of a dynamic entry that was out when its list was rebuilt: the
  // driver is called with it until it ends, and its answer is dropped.
  bool draining;
  uint8_t drainKind;
  uint8_t drainReq[REQUEST_MAX];
};

struct DynInfo {
  uint32_t offset, count;
};
DynInfo DynScanListInfo[8];
uint8_t DynamicScanStatus;
uint8_t DiscardScan;
uint32_t xreg_offset;  // bytes of ExternalRegs taken by the dynamic lists

Dcb dcb[PMGR_DRIVERS];
DevState scb[PMGR_DRIVERS][PMGR_DEVICES];
Entry mcb[PMGR_DRIVERS][PMGR_ENTRIES];
alignas(16) uint8_t dataSeg[PMGR_DRIVERS][PMGR_DATA_BYTES];
alignas(16) uint8_t drvData[PMGR_DRIVERS][PMGR_DATA_BYTES];
alignas(16) uint8_t drainData[PMGR_DRIVERS][PMGR_DATA_BYTES];  // data of a drained request
PmgrDrvHeader* pExecHdr_info[PMGR_DRIVERS];

// A driver call may run whole main-loop passes (Wait), in which the driver
// can be stopped and started again, its image reloaded, or its dynamic list
// rebuilt. Each of these counts up a generation; a call that returns to
// another generation has lost its entry, and its result is dropped.
uint32_t g_generation[PMGR_DRIVERS];
uint32_t g_dynGeneration[PMGR_DRIVERS];
// Calls under way per driver slot: an image is not unloaded under them.
uint32_t g_inCall[PMGR_DRIVERS];
// Handles replaced while a call of their slot was under way, closed when
// the slot's calls have ended.
struct Retired {
  void* handle;
  int slot;
};
Retired g_retired[2 * PMGR_DRIVERS];

// The configuration an Ethernet driver receives: a run-time copy of its
// downloaded configuration (the block itself is never written) whose word 16
// leads to the driver's own device table, ended by a zero entry.
constexpr uint32_t ETH_CONFIG_BYTES = 1024;
struct EthConfig {
  alignas(8) uint8_t config[ETH_CONFIG_BYTES];
  PmgrEthDevice devTable[PMGR_DEVICES + 1];
};
EthConfig ethConfig[PMGR_DRIVERS];
void* LibHandle[PMGR_DRIVERS];

struct PmgrTimer {
  uint32_t start;
  uint16_t left;
  uint16_t inUse;
} tcb[PMGR_TIMERS];

// ---- Bounded view of the downloaded block ----------------------------------------

const uint8_t* block() { return promgr_table; }
uint32_t blockSize() {
  uint32_t s = UTIL_GetDword(promgr_table);
  uint32_t room = NV_PROMGR_SIZE - NV_HDR;
  return s < room ? s : room;
}
bool fits(uint32_t off, uint32_t n) { return static_cast<uint64_t>(off) + n <= blockSize(); }
uint32_t driverCount() {
  if (blockSize() < PMGR_BLOCK_MIN) return 0;
  uint32_t n = UTIL_GetDword(promgr_table + 8);
  return n >= 1 && n <= PMGR_DRIVERS ? n : 0;
}
uint32_t blockFormat() { return blockSize() >= PMGR_BLOCK_MIN ? UTIL_GetDword(promgr_table + 12) : 0; }
uint32_t entryWord(int d, int k) {
  uint32_t off = 16 + ENTRY_BYTES * static_cast<uint32_t>(d) + 4u * static_cast<uint32_t>(k);
  return fits(off, 4) ? UTIL_GetDword(block() + off) : 0;
}
uint16_t entryVersion(int d) {
  uint32_t off = 16 + ENTRY_BYTES * static_cast<uint32_t>(d) + 28;
  return fits(off, 2) ? UTIL_GetWord(block() + off) : 0;
}
const uint8_t* configOf(int d) {
  uint32_t off = entryWord(d, 1);
  return fits(off, CONFIG_BYTES) ? block() + off : nullptr;
}
uint32_t dw(const uint8_t* p) { return UTIL_GetDword(p); }
uint16_t w16(const uint8_t* p) { return UTIL_GetWord(p); }
// A register the manager reads and writes as 16-bit words: null unless the
// address gives a whole word (a bit address inside a word is refused).
uint16_t* wordRef(uint32_t address, uint32_t bits) {
  uint8_t* p = PlcReg_Ptr(address, bits);
  return p && reinterpret_cast<uintptr_t>(p) % alignof(uint16_t) == 0 ? reinterpret_cast<uint16_t*>(p) : nullptr;
}

// ---- Images ------------------------------------------------------------------

enum HeaderResult { HDR_OK, HDR_NONE, HDR_NO_FILE };

HeaderResult fetchHeader(int i) {
  if (!pExecHdr_info[i]) {
    if (!PMGR_Config(i)) return HDR_NO_FILE;
    using HeaderFn = PmgrDrvHeader* (*)();
    auto f = reinterpret_cast<HeaderFn>(PLAT_DlSym(LibHandle[i], "DRV_Header"));
    if (f) pExecHdr_info[i] = f();
  }
  PmgrDrvHeader* h = pExecHdr_info[i];
  return h && h->magic == PMGR_MAGIC ? HDR_OK : HDR_NONE;
}

// Unloads an image, or keeps it until the calls of its slot have ended.
void closeHandle(int slot, void* handle) {
  if (!handle) return;
  if (g_inCall[slot] == 0) {
    PLAT_DlClose(handle);
    return;
  }
  for (Retired& r : g_retired) {
    if (r.handle) continue;
    r = {handle, slot};
    return;
  }
  // No room to remember it: it stays loaded rather than vanish under a call.
}

// Brackets one call into driver i's image.
class DriverCall {
 public:
  explicit DriverCall(int i) : i_(i), generation_(g_generation[i]) { ++g_inCall[i]; }
  ~DriverCall() {
    if (--g_inCall[i_] != 0) return;
    for (Retired& r : g_retired) {
      if (!r.handle || r.slot != i_) continue;
      PLAT_DlClose(r.handle);
      r = {};
    }
  }
  DriverCall(const DriverCall&) = delete;
  DriverCall& operator=(const DriverCall&) = delete;
  // The driver was stopped or started again during the call.
  bool restarted() const { return g_generation[i_] != generation_; }

 private:
  int i_;
  uint32_t generation_;
};

// ---- Host services -------------------------------------------------------------

int dummyWait(int x) {
  ExecuteSubLoop_Wait();
  (void)x;
  return 0;
}

int hostGetRx(int port) {
  if (port < 0 || port >= VCOMM_PORTS) return -1;
  VcommDrv& d = Vcomm_Drv[port];
  if (!d.CheckRx || !d.GetRx) return -1;
  int r = d.CheckRx(port);
  if (r == 0 || r == 255) return -1;
  return d.GetRx(port);
}

uint8_t hostPutTx(int port, uint8_t byte) {
  if (port < 0 || port >= VCOMM_PORTS || !Vcomm_Drv[port].PutTx) return byte;
  return Vcomm_Drv[port].PutTx(port, byte);
}

uint8_t* regPtr(uint32_t a, uint32_t bits) { return PlcReg_Ptr(a, bits); }
int regGet(void* d, uint32_t a, uint32_t bits) { return PlcReg_Get(d, a, bits); }
int regSet(uint32_t a, const void* s, uint32_t bits) { return PlcReg_Set(a, s, bits); }

void fillHost(Dcb& c, int i, const uint8_t* firstDevice, const uint8_t* firstRecord) {
  PmgrHostServices& h = c.host;
  h = PmgrHostServices{};
  h.header = c.hdr;
  h.dataSeg = dataSeg[i];
  h.config = c.config;
  if (c.flags & PMGR_FLAG_OPTIONAL) {
    h.device = firstDevice;
    h.scan = firstRecord;
  }
  h.Beep = TCH_Beep;
  h.Wait = dummyWait;
  h.CreateTimer = CreateTimer;
  h.WriteTimer = WriteTimer;
  h.ReadTimer = ReadTimer;
  h.CloseTimer = CloseTimer;
  static const uintptr_t constants[7] = {32768, 24576, 16384, 3072, 512, 512, 50240};
  std::memcpy(h.constants, constants, sizeof constants);
  h.RegPtr = regPtr;
  h.RegGet = regGet;
  h.RegSet = regSet;
  h.flags.one = 1;
  if (c.port >= VCOMM_PORTS) {
    EtnVComm_FillHost(&h);  // Ethernet drivers: the virtual serial channels
    return;
  }
  const VcommDrv& v = Vcomm_Drv[c.port];
  h.Open = v.Open;
  h.FlushTx = v.FlushTx;
  h.PutTx = v.PutTx;
  h.DoTx = v.RtuTx;
  h.FlushRx = v.FlushRx;
  h.CheckRx = v.CheckRx;
  h.GetRx = hostGetRx;
  h.InitWait = v.InitWait;
  h.WaitRx = v.WaitRx;
  h.IoCtl = v.IoCtl;
  h.PutnTx = v.PutnTx;
}

// ---- Exchange routines -----------------------------------------------------------

bool bitOf(const uint8_t* p, uint32_t k) { return (p[k >> 3] >> (k & 7)) & 1u; }
void setBit(uint8_t* p, uint32_t k, bool on) {
  uint8_t m = static_cast<uint8_t>(1u << (k & 7));
  if (on) p[k >> 3] |= m;
  else p[k >> 3] &= static_cast<uint8_t>(~m);
}
uint16_t wordAt(const uint8_t* p, uint32_t k) {
  uint16_t v;
  std::memcpy(&v, p + 2 * k, 2);
  return v;
}
void putWord(uint8_t* p, uint32_t k, uint16_t v) { std::memcpy(p + 2 * k, &v, 2); }
uint32_t dwordAt(const uint8_t* p, uint32_t k) {
  uint32_t v;
  std::memcpy(&v, p + 4 * k, 4);
  return v;
}
void putDword(uint8_t* p, uint32_t k, uint32_t v) { std::memcpy(p + 4 * k, &v, 4); }
uint32_t swapWords(uint32_t v) { return v << 16 | v >> 16; }

// Word order of double words: device to register on a put, register to
// device on a get.
bool swapPut(const Entry& e) { return e.flags & DEV_SWAP_A; }
bool swapGet(const Entry& e) {
  bool a = e.flags & DEV_SWAP_A, b = e.flags & DEV_SWAP_B, r = e.recFlags & PMGR_REC_DWORD;
  return (a && !(b && r)) || (b && !a && r);
}
uint32_t toReg(const Entry& e, uint32_t v) { return swapPut(e) ? swapWords(v) : v; }
uint32_t toDev(const Entry& e, uint32_t v) { return swapGet(e) ? swapWords(v) : v; }

// Value k of the registers and of a buffer, in the buffer's order.
uint32_t regValue(const Entry& e, uint32_t k) {
  switch (e.width) {
    case W_BITS: return e.iecBools ? (e.regs[k] != 0) : bitOf(e.regs, e.bitOffset + k);
    case W_WORDS: return wordAt(e.regs, k);
    case W_DWORDS: return toDev(e, dwordAt(e.regs, k));
    default: return 0;
  }
}
uint32_t bufValue(const Entry& e, const uint8_t* buf, uint32_t k) {
  switch (e.width) {
    case W_BITS: return bitOf(buf, k);
    case W_WORDS: return wordAt(buf, k);
    case W_DWORDS: return dwordAt(buf, k);
    default: return 0;
  }
}
void setReg(Entry& e, uint32_t k, uint32_t v) {
  switch (e.width) {
    case W_BITS:
      if (e.iecBools) e.regs[k] = v != 0 ? 1 : 0;
      else setBit(e.regs, e.bitOffset + k, v != 0);
      break;
    case W_WORDS: putWord(e.regs, k, static_cast<uint16_t>(v)); break;
    case W_DWORDS: putDword(e.regs, k, toReg(e, v)); break;
    default: break;
  }
}
void setBuf(Entry& e, uint8_t* buf, uint32_t k, uint32_t v) {
  switch (e.width) {
    case W_BITS: setBit(buf, k, v != 0); break;
    case W_WORDS: putWord(buf, k, static_cast<uint16_t>(v)); break;
    case W_DWORDS: putDword(buf, k, v); break;
    default: break;
  }
}

void putRoutine(Entry& e) {  // A to the registers
  for (uint32_t k = 0; k < e.count; ++k) setReg(e, k, bufValue(e, e.bufA, k));
}
void covPutRoutine(Entry& e) {  // only the values the program left alone
  if (e.width == W_WORDS) {
    for (uint32_t k = 0; k < e.count; ++k) {
      uint16_t r = wordAt(e.regs, k);
      if (r != wordAt(e.bufB, k)) continue;
      uint16_t v = wordAt(e.bufA, k);
      putWord(e.regs, k, v);
      putWord(e.bufB, k, v);
    }
    return;
  }
  for (uint32_t k = 0; k < e.count; ++k) {
    if (regValue(e, k) != bufValue(e, e.bufB, k)) continue;
    uint32_t v = bufValue(e, e.bufA, k);
    setReg(e, k, v);
    setBuf(e, e.bufB, k, v);
  }
}
void getRoutine(Entry& e) {  // registers to B
  for (uint32_t k = 0; k < e.count; ++k) setBuf(e, e.bufB, k, regValue(e, k));
}
// Text entries: the first text from the cursor that differs goes whole.
bool cmpText(Entry& e) {
  const uint32_t n = e.textLen, bytes = 2u * n;
  for (uint32_t k = e.cursor - e.cursor % n; k + n <= e.count; k += n) {
    if (std::memcmp(e.regs + 2 * k, e.bufB + 2 * k, bytes) == 0) continue;
    std::memcpy(e.bufB + 2 * k, e.regs + 2 * k, bytes);
    e.first = e.cursor = static_cast<uint16_t>(k);
    e.run = static_cast<uint16_t>(n);
    return true;
  }
  e.cursor = 0;
  return false;
}

bool cmpRoutine(Entry& e) {  // the first changed run from the cursor
  if (e.textLen) return cmpText(e);
  uint32_t k = e.cursor;
  if (e.width == W_WORDS)  // skip the unchanged words at memory speed
    while (k < e.count && wordAt(e.regs, k) == wordAt(e.bufB, k)) ++k;
  for (; k < e.count; ++k) {
    if (regValue(e, k) == bufValue(e, e.bufB, k)) continue;
    uint32_t run = 0;
    uint32_t limit = e.width == W_DWORDS ? RUN_MAX / 2 : RUN_MAX;
    do {
      setBuf(e, e.bufB, k + run, regValue(e, k + run));
      ++run;
    } while (!(e.flags & ENTRY_SINGLE) && k + run < e.count && run < limit &&
             regValue(e, k + run) != bufValue(e, e.bufB, k + run));
    e.first = static_cast<uint16_t>(k);
    e.cursor = static_cast<uint16_t>(k);
    e.run = static_cast<uint16_t>(run);
    return true;
  }
  e.cursor = 0;
  return false;
}

bool isBitPacked(int type) {
  switch (type) {
    case 1: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 13: case 14: case 15: return true;
    default: return false;
  }
}

bool trigSet(const Entry& e) { return e.trig && (*e.trig & e.trigMask); }
void trigClear(Entry& e) {
  if (e.trig) *e.trig &= static_cast<uint8_t>(~e.trigMask);
}
bool hasTrigger(const Entry& e) { return e.recFlags & (PMGR_REC_TRIGGER | PMGR_REC_TRIGGER_WRITE); }

// ---- Scan lists --------------------------------------------------------------------

bool bitSet(const uint8_t* p, uint8_t mask) { return p && (*p & mask); }

// A bit of the register file by its address: the byte and its mask (1 for
// an IEC variable, which holds one bit per byte).
uint8_t* bitRef(uint32_t address, uint8_t* mask) {
  uint8_t* p = PlcReg_Ptr(address, 1);
  *mask = (address >> 30) == 3 ? 1 : static_cast<uint8_t>(1u << (address & 7));
  return p;
}

// IEC variables in scan records: while an IEC application is bound an address
// from 0xC0000000 names variables of its database, and the entry's data
// pointer is taken again at each use (the database moves on a restart).
constexpr uint32_t IEC_COMPLEX = 1u << 29;
bool iecAddress(uint32_t a) { return (a >> 30) == 3 && a != 0xFFFFFFFFu && PlcReg_IecBound(); }
uint32_t iecArea(uint32_t a) { return (a >> 26) & 7u; }
// The 32-bit area: its values are exchanged as double words whatever the driver's type.
bool iecDwords(uint32_t a) { return iecAddress(a) && !(a & IEC_COMPLEX) && iecArea(a) == 2; }
// The 8-bit areas (BOOL and the other one-byte types): one bit value per byte.
bool iecByteArea(uint32_t a) { return !(a & IEC_COMPLEX) && (iecArea(a) == 0 || iecArea(a) == 6); }

// The entry's data in the running database, or null while there is none or
// the values do not lie whole in their area.
uint8_t* iecData(const Entry& e) {
  if (!iecAddress(e.iec)) return nullptr;
  uint8_t* p = PlcReg_Ptr(e.iec, 1);
  return p && PlcReg_IecRoom(e.iec) >= e.iecSpan ? p : nullptr;
}

// Points an IEC entry's data and trigger at the running database; false when
// they do not resolve now (the entry then waits).
bool bindIec(Entry& e) {
  if (e.iec && !(e.regs = iecData(e))) return false;
  if (e.iecTrig) {
    const uint32_t t = dw(e.rec + 8);
    e.trig = iecAddress(t) ? PlcReg_Ptr(t, 1) : nullptr;
    if (!e.trig) return false;
  }
  return true;
}

// Builds entries [first, first + n) of driver i from the records at byte
// offset off: 0 built, 1 refused. Static lists take their buffers from word
// 0 of the driver's data, dynamic lists from dynamicOffset and their register
// areas from ExternalRegs.
int LoadScanList(Dcb& c, int i, bool isStatic, uint32_t off, uint32_t first, uint32_t n) {
  uint32_t used = isStatic ? 0 : c.dynamicOffset;  // words of drvData taken
  for (uint32_t k = 0; k < n; ++k) {
    if (!fits(off, RECORD_MIN)) return 1;
    const uint8_t* rec = block() + off;
    uint16_t len = w16(rec + 12);
    if (len < RECORD_MIN || !fits(off, len)) return 1;
    Entry& e = c.entries[first + k];
    e = Entry{};
    e.rec = rec;
    e.recFlags = w16(rec);
    // The host resolves no trigger bit of a dynamic record: it runs untriggered.
    if (!isStatic) e.recFlags = static_cast<uint16_t>(e.recFlags & ~(PMGR_REC_TRIGGER | PMGR_REC_TRIGGER_WRITE));
    if (rec[16] >= c.devCount) return 1;
    e.dev = &c.devs[rec[16]];
    e.state = (e.recFlags & PMGR_REC_COV) ? PMGR_E_FIRST : (e.recFlags & PMGR_REC_READ) ? PMGR_E_READ : PMGR_E_TRIGGER_WAIT;
    uint32_t a = dw(rec + 4);
    if (isStatic && iecDwords(a)) e.type = 3;
    else e.type = static_cast<uint8_t>(c.hdr->type ? c.hdr->type(rec[15], w16(rec + 18)) : 0);
    uint32_t count;
    if (e.recFlags & PMGR_REC_DWORD) count = rec[17] / 2u;
    else count = rec[17] ? rec[17] : w16(rec + 20);  // each record's own count
    e.count = static_cast<uint16_t>(count);
    e.width = e.type == 0 ? W_NONE
              : (e.type == 3 || (e.recFlags & PMGR_REC_DWORD)) ? W_DWORDS
              : isBitPacked(e.type) ? W_BITS
                                    : W_WORDS;
    if (e.width == W_WORDS && rec[21] == KIND_TEXT && count > 0)
      e.textLen = static_cast<uint16_t>(count < TEXT_WORDS ? count : TEXT_WORDS);
    e.external = (a & EXT_BIT) ? 1 : 0;
    uint32_t bits = e.width == W_BITS ? count : e.width == W_DWORDS ? 32 * count : 16 * count;
    uint16_t devFlags = e.dev->flags;
    if (e.width != W_NONE && count > 0) {
      if (isStatic && iecAddress(a)) {
        e.external = 0;
        e.iec = a;
        e.iecBools = e.width == W_BITS && iecByteArea(a) ? 1 : 0;
        e.iecSpan = e.iecBools ? count : (bits + 7) / 8;
        e.regs = iecData(e);
        if (!e.regs) return 1;
      } else if (isStatic) {
        e.regs = PlcReg_Ptr(a, bits);
        if (!e.regs) return 1;
        e.bitOffset = e.width == W_BITS && !e.external ? static_cast<uint8_t>(a & 7) : 0;
      } else {
        // Dynamic lists keep their data in ExternalRegs, one slot per record;
        // a page whose lists do not fit there is refused.
        uint32_t bytes = ((bits + 7) / 8 + 3) & ~3u;
        if (static_cast<uint64_t>(xreg_offset) + bytes > sizeof ExternalRegs) return 1;
        e.regs = &ExternalRegs[0][0] + xreg_offset;
        ExternalRegsOffsets[a & 0x1FFu] = e.regs;
        ExternalRegsSizes[a & 0x1FFu] = bytes;
        xreg_offset += bytes;
        e.external = 1;
      }
    }
    if (e.width == W_BITS) e.flags = (devFlags & DEV_CMP_BITS) ? ENTRY_SINGLE : 0;
    else e.flags = (devFlags & DEV_CMP_WORDS) ? ENTRY_SINGLE : 0;
    if (e.width == W_DWORDS) e.flags |= devFlags & (DEV_SWAP_A | DEV_SWAP_B);
    if (hasTrigger(e)) {
      e.trig = bitRef(dw(rec + 8), &e.trigMask);
      if (!e.trig) return 1;
      e.iecTrig = iecAddress(dw(rec + 8)) ? 1 : 0;
    }
    // Buffers A then B in the driver's 32 KB; a list that does not fit is refused.
    uint32_t words = e.width == W_NONE ? 0 : e.width == W_DWORDS ? 2 * count : count;
    if (used + 2 * words > DATA_WORDS) return 1;
    e.bufA = drvData[i] + 2 * used;
    e.bufB = e.bufA + 2 * words;
    used += 2 * words;
    off += len;
  }
  uint32_t end = (used + 3) & ~3u;
  if (isStatic) c.dynamicOffset = end;
  else if (end > c.offsetMax) c.offsetMax = end;
  return 0;
}

// ---- Driver calls from the main loop -------------------------------------------------

enum Xfer { X_READ, X_WRITE_BLOCK, X_WRITE_RUN };

bool handOverFormat() { return blockFormat() > FORMAT_HANDOVER; }
// Suspend bits are resolved at the start only for block formats above 5.
bool deviceSuspended(const DevState& d) { return bitSet(d.suspend, d.suspendMask); }
bool driverSuspended(const Dcb& c) { return bitSet(c.suspend, c.suspendMask); }

// Station selection: device 0 names a station register and the trigger
// value picks the station whose entries run.
bool stationSelect(const Dcb& c) {
  const uint8_t* d0 = c.devs[0].record;
  return c.trigValueReg && d0 && w16(d0 + 26) > 28 && (d0[29] & 1);
}

// Marks the external-register slots of a failed exchange (every slot linked
// to this driver's port and the station) or of one exchange's own slot.
void extStatus(const Dcb& c, const Entry& e, uint8_t station, bool failed) {
  if (e.external) Ext_Obj_Comm_Status[dw(e.rec + 4) & 0x1FFu][2] = failed ? 1 : 0;
  if (!failed) return;
  for (auto& s : Ext_Obj_Comm_Status)
    if (s[0] == c.port && s[1] == station) s[2] = 1;
}

// The request bytes and data of one driver call for entry e: false when
// station selection skips the entry (never a request the driver has out).
// `selected` (REQUEST_MAX bytes) holds a station-selected or changed-run
// request, `bits` (32 bytes) a run of bits.
bool prepareCall(const Dcb& c, const Entry& e, Xfer kind, uint8_t* selected, uint8_t* bits, const uint8_t** request,
                 const uint8_t** data, bool continuing = false) {
  *request = e.rec + 14;
  const uint32_t have = w16(e.rec + 12) - 14u;  // request bytes the record holds
  if (stationSelect(c)) {
    // The station comes from the register, in a copy of the request.
    uint8_t* st = PlcReg_Ptr(dw(c.devs[0].record + 4), 8);
    std::memcpy(selected, *request, have < REQUEST_MAX ? have : REQUEST_MAX);
    if (st) selected[0] = *st;
    *request = selected;
    if (selected[0] != static_cast<uint8_t>(c.trigValue) && !continuing) return false;
  }
  if (kind == X_READ) {
    *data = e.bufA;
  } else if (kind == X_WRITE_BLOCK) {
    *data = e.bufB;
  } else {
    // The changed run: its count and start address in a copy of the request.
    uint8_t copy[REQUEST_COPY] = {};
    std::memcpy(copy, *request, have < REQUEST_COPY ? have : REQUEST_COPY);
    bool pairs = e.type == 3 || (e.recFlags & PMGR_REC_DWORD);
    copy[3] = static_cast<uint8_t>(pairs ? 2 * e.run : e.run);
    uint16_t start = static_cast<uint16_t>(w16(*request + 4) + ((e.recFlags & PMGR_REC_DWORD) ? 2 * e.cursor : e.cursor));
    copy[4] = static_cast<uint8_t>(start);
    copy[5] = static_cast<uint8_t>(start >> 8);
    std::memcpy(selected, copy, REQUEST_COPY);
    *request = selected;
    if (e.width == W_BITS) {
      std::memset(bits, 0, 32);
      for (uint32_t k = 0; k < e.run; ++k) setBit(bits, k, bitOf(e.bufB, e.first + k));
      *data = bits;
    } else {
      *data = e.bufB + (e.width == W_DWORDS ? 4u : 2u) * e.first;
    }
  }
  return true;
}

// Bytes of an entry's buffer.
uint32_t bufferBytes(const Entry& e) {
  return e.width == W_NONE ? 0 : e.width == W_DWORDS ? 4u * e.count : 2u * e.count;
}

// How a driver call of the walk ended.
enum Step {
  STEP_DONE,          // done, failed, or out (the driver yielded)
  STEP_RESTARTED,     // the driver was stopped or started again during the call
  STEP_LIST_CHANGED,  // the call's dynamic entry was rebuilt during it
};

Step transfer(Dcb& c, Entry& e, Xfer kind) {
  const int i = static_cast<int>(&c - dcb);
  DevState& d = *e.dev;
  // The driver has this entry's request out: it is called until it ends it.
  const bool continuing = c.out == &e;
  uint8_t selected[REQUEST_MAX];
  uint8_t bits[32];
  const uint8_t* request;
  const uint8_t* data;
  if (!prepareCall(c, e, kind, selected, bits, &request, &data, continuing)) return STEP_DONE;
  if (!continuing) {
    if (d.state > PMGR_DEV_BACK) {
      e.state = PMGR_E_DEVICE_FAILED;
      return STEP_DONE;
    }
    if (d.owner && d.owner != &e) return STEP_DONE;
  }
  c.host.device = d.record;
  c.host.scan = e.rec;
  const bool dynamic = &e >= c.entries + c.staticCount;
  for (;;) {
    int r;
    {
      const uint32_t dynGeneration = g_dynGeneration[i];
      c.out = &e;
      DriverCall call(i);
      if (kind == X_READ) {
        r = c.hdr->read ? c.hdr->read(request, e.bufA) : -1;
      } else {
        r = c.hdr->write ? c.hdr->write(request, data) : -1;
      }
      // Passes run inside the call (Wait) may have replaced what it was for.
      if (call.restarted()) return STEP_RESTARTED;
      if (dynamic && g_dynGeneration[i] != dynGeneration) return STEP_LIST_CHANGED;
    }
    if (c.host.flags.yield) return STEP_DONE;
    c.out = nullptr;
    extStatus(c, e, request[0], r != 0);
    if (r == 0) {
      e.state = kind == X_READ ? PMGR_E_READ_DONE : kind == X_WRITE_BLOCK ? PMGR_E_BLOCK_DONE : PMGR_E_RUN_DONE;
      d.owner = nullptr;
      if (kind != X_WRITE_RUN && d.status) {
        d.status[0] = 0;
        d.softError = 0;
      }
      return STEP_DONE;
    }
    if (d.state > PMGR_DEV_BACK) {
      // The device failed or went off-line while the request was out: the
      // request ends with it, and counts for nothing more.
      if (d.owner == &e) d.owner = nullptr;
      e.state = PMGR_E_DEVICE_FAILED;
      return STEP_DONE;
    }
    if (kind != X_WRITE_RUN && r >= 1 && r <= SOFT_ERROR_MAX && d.status) {
      d.status[0] = static_cast<uint16_t>(r);  // shown and tried again on the next pass
      d.softError = 1;
      return STEP_DONE;
    }
    if (!d.owner) {
      d.owner = &e;
      d.retries = c.retriesCfg;
    } else if (d.retries) {
      --d.retries;
    }
    // A suspended driver or device gives up at once.
    bool suspended = kind != X_WRITE_RUN && (driverSuspended(c) || deviceSuspended(d));
    if (d.retries == 0 || suspended) {
      d.state = PMGR_DEV_FAILED;
      d.lastError = static_cast<uint16_t>(r);
      e.state = PMGR_E_FAILED;
      return STEP_DONE;
    }
    if (!c.trig) return STEP_DONE;  // next try on the next pass
  }
}

void clearDeviceStatus(DevState& d) {
  if (!d.clearStatus) return;
  d.clearStatus = 0;
  if (d.status) d.status[0] = d.status[1] = 0;
}

// One entry in PMGR_Scan; transitions marked "at once" run in the same call.
void scanEntry(Dcb& c, Entry& e, uint32_t index) {
  if (!bindIec(e)) return;  // no IEC database: its variables wait
  for (int step = 0; step < 4; ++step) {
    DevState& d = *e.dev;
    const bool devOk = d.state == PMGR_DEV_OK;
    switch (e.state) {
      case PMGR_E_READ:
      case PMGR_E_WRITE_RUN:
      case PMGR_E_WRITE_BLOCK:
        // A request the driver has out is left to end in the walk.
        if (!devOk && c.out != &e) {
          e.state = PMGR_E_DEVICE_FAILED;
          continue;
        }
        return;
      case PMGR_E_READ_DONE:
        if (!(e.recFlags & PMGR_REC_COV)) putRoutine(e);
        else if (!(e.external && DiscardScan)) covPutRoutine(e);
        clearDeviceStatus(d);
        if (hasTrigger(e)) {
          trigClear(e);
          e.state = PMGR_E_TRIGGER_WAIT;
        } else {
          e.state = PMGR_E_CYCLE_DONE;
        }
        continue;
      case PMGR_E_FIRST:
        getRoutine(e);
        e.cursor = 0;
        if (e.recFlags & PMGR_REC_WRITE_FIRST) e.state = (e.flags & ENTRY_SINGLE) ? PMGR_E_WRITE_RUN : PMGR_E_WRITE_BLOCK;
        else e.state = PMGR_E_READ;
        return;
      case PMGR_E_RUN_DONE:
        clearDeviceStatus(d);
        e.cursor = static_cast<uint16_t>(e.cursor + e.run);
        if (e.cursor >= e.count) e.cursor = 0;
        e.state = PMGR_E_CYCLE_DONE;
        continue;
      case PMGR_E_BLOCK_DONE:
        clearDeviceStatus(d);
        if (hasTrigger(e)) {
          trigClear(e);
          e.state = PMGR_E_TRIGGER_WAIT;
        } else {
          e.state = PMGR_E_CYCLE_DONE;
        }
        continue;
      case PMGR_E_FAILED:
        if (d.status) {
          d.status[0] = d.lastError;
          d.status[1] = static_cast<uint16_t>(index);
        }
        d.stamp = sysDTic;
        d.owner = nullptr;
        e.state = PMGR_E_DEVICE_FAILED;
        return;
      case PMGR_E_DEVICE_FAILED:
        if (c.state != PMGR_PASS_REQUESTED) return;
        if (d.state < PMGR_DEV_FAILED) {
          if (e.recFlags & PMGR_REC_COV) {
            getRoutine(e);
            e.cursor = 0;
          }
          e.state = (e.recFlags & PMGR_REC_READ) ? PMGR_E_READ : PMGR_E_TRIGGER_WAIT;
        } else if (hasTrigger(e)) {
          trigClear(e);
        }
        return;
      case PMGR_E_CYCLE_DONE:
        if (!devOk) {
          e.state = PMGR_E_DEVICE_FAILED;
          continue;
        }
        if (c.state == PMGR_PASS_REQUESTED) {
          // External areas are not compared while their lists are rebuilt.
          bool compare = (e.recFlags & PMGR_REC_COV) && !(e.external && (DynamicScanStatus || DiscardScan));
          e.state = compare && cmpRoutine(e) ? PMGR_E_WRITE_RUN : PMGR_E_READ;
        }
        return;
      case PMGR_E_TRIGGER_WAIT:
        if (!devOk) {
          e.state = PMGR_E_DEVICE_FAILED;
          continue;
        }
        if (trigSet(e)) {
          if (e.recFlags & PMGR_REC_TRIGGER_WRITE) {
            getRoutine(e);
            e.state = PMGR_E_WRITE_BLOCK;
          } else {
            e.state = PMGR_E_READ;
          }
        }
        return;
      default:
        return;
    }
  }
}

void scanDevice(Dcb& c, DevState& d) {
  switch (d.state) {
    case PMGR_DEV_OK:
      if (d.status && d.status[0] != 0 && !d.clearStatus && !d.softError) {
        d.state = PMGR_DEV_FAILED;
        d.stamp = sysDTic;
      }
      break;
    case PMGR_DEV_BACK: d.state = PMGR_DEV_OK; break;
    case PMGR_DEV_FAILED:
      if (c.state != PMGR_PASS_RUNNING) d.state = PMGR_DEV_REPORTED;
      break;
    case PMGR_DEV_REPORTED:
      if (d.status && d.status[0] == 0) {
        d.state = PMGR_DEV_BACK;
        d.status[1] = 0;
        d.owner = nullptr;
        d.retries = 0;
      } else {
        d.state = PMGR_DEV_OFFLINE;
      }
      break;
    case PMGR_DEV_OFFLINE:
      if (d.status && d.status[0] == 0) {
        d.state = PMGR_DEV_OK;
        d.retries = 0;
        d.owner = nullptr;
        d.status[1] = 0;
      } else if (!(d.flags & DEV_NEVER_OFFLINE) &&
                 ((!c.trig && sysDTic - d.stamp >= c.offline) || (c.trig && c.state == PMGR_PASS_REQUESTED))) {
        d.state = PMGR_DEV_OK;
        d.retries = 0;
        d.owner = nullptr;
        if (d.status) d.clearStatus = 1;
      }
      break;
    default: break;
  }
}

// Port code of the config's port byte: the byte itself for a serial port
// and the Ethernet port 4; a further Ethernet port (bit 0x20, 0x40 or 0x80,
// the lowest set bit counting) is its low nibble plus 4, 6 or 8.
uint16_t portCode(uint8_t portByte) {
  if (portByte & 0x20) return static_cast<uint16_t>((portByte & 0x0F) + 4);
  if (portByte & 0x40) return static_cast<uint16_t>((portByte & 0x0F) + 6);
  if (portByte & 0x80) return static_cast<uint16_t>((portByte & 0x0F) + 8);
  return portByte;
}

// Fills the driver's device table from its device records and hands the
// driver the run-time configuration that leads to it.
void buildDevTable(Dcb& c, int i) {
  EthConfig& e = ethConfig[i];
  std::memset(&e, 0, sizeof e);
  const uint32_t at = entryWord(i, 1);
  const uint32_t have = blockSize() - at;  // configOf checked that the fixed part fits
  std::memcpy(e.config, block() + at, have < ETH_CONFIG_BYTES ? have : ETH_CONFIG_BYTES);
  for (uint32_t k = 0; k < c.devCount; ++k) {
    const uint8_t* rec = c.devs[k].record;
    const uint16_t len = w16(rec + 26);
    PmgrEthDevice& d = e.devTable[k];
    d.address = dw(rec + 4);
    d.port = w16(rec + 24);
    d.option = len > 28 ? rec[29] : 0;
    d.marker = PMGR_DEVTABLE_MARKER;
    if ((d.option & 2) && len >= 36) d.port = d.alternative = dw(rec + 32);
  }
  UTIL_PutDword(e.config + PMGR_CONFIG_DEVTABLE, static_cast<uint32_t>(offsetof(EthConfig, devTable)));
  c.host.config = e.config;
  if (c.staticCount) c.host.device = c.entries[0].dev->record;
}

bool startDriver(int i) {
  Dcb& c = dcb[i];
  PmgrDrvHeader* h = pExecHdr_info[i];
  c = Dcb{};
  ++g_generation[i];
  c.hdr = h;
  c.config = configOf(i);
  if (!c.config) return false;
  c.port = portCode(c.config[1]);
  c.options = w16(c.config + 20);
  c.retriesCfg = w16(c.config + 22);
  c.interval = dw(c.config + 12);
  c.offline = dw(c.config + 28);
  if (c.options & 0x8000u) c.flags = PMGR_FLAG_OPTIONAL;
  uint32_t t = dw(c.config + 32);
  if (t) {
    c.trig = PlcReg_Ptr(t, 1);
    if (!c.trig) return false;
    c.trigMask = (t >> 30) == 3 ? 1 : static_cast<uint8_t>(1u << (t & 7));
    uint32_t tv = dw(c.config + 36);
    if (tv) {
      c.trigValueReg = wordRef(tv, 16);
      if (!c.trigValueReg) return false;
    }
  }
  // Devices.
  c.devs = scb[i];
  c.devCount = entryWord(i, 3);
  if (c.devCount < 1 || c.devCount > PMGR_DEVICES) return false;
  uint32_t off = entryWord(i, 2);
  const uint8_t* firstDevice = nullptr;
  for (uint32_t k = 0; k < c.devCount; ++k) {
    if (!fits(off, DEVICE_MIN)) return false;
    const uint8_t* rec = block() + off;
    uint16_t len = w16(rec + 26);
    if (len < DEVICE_MIN || !fits(off, len)) return false;
    DevState& d = c.devs[k];
    d = DevState{};
    d.record = rec;
    d.flags = w16(rec + 20);
    uint32_t sa = dw(rec);
    if (sa) {
      d.status = wordRef(sa, 32);
      if (!d.status) return false;
      d.status[0] = d.status[1] = 0;
    }
    // A suspend bit in the record's last four bytes.
    if (handOverFormat() && (d.flags & 0x0F) == DEV_SUSPEND_KIND && len >= DEVICE_MIN + 4) {
      d.suspend = bitRef(dw(rec + len - 4), &d.suspendMask);
      if (!d.suspend) return false;
    }
    if (!firstDevice) firstDevice = rec;
    off += len;
  }
  // Static scan list.
  c.entries = mcb[i];
  uint32_t n = entryWord(i, 5) & 0xFFFFu;
  if (n > PMGR_ENTRIES) return false;
  c.count = c.staticCount = n;
  if (LoadScanList(c, i, true, entryWord(i, 4), 0, n)) return false;
  c.offsetMax = c.dynamicOffset;
  uint32_t sb = dw(c.config + 8);
  if (sb) {
    c.statusBlock = wordRef(sb, 64);
    if (!c.statusBlock) return false;
  }
  if (handOverFormat()) {
    uint8_t low = static_cast<uint8_t>(c.options);
    c.handOver = low == 0x10 || low == 0x11 || low == 0x12;
    // The suspend bit's address is stored unaligned, least significant byte first.
    const uint8_t* sa = c.config + 42;
    uint32_t a = sa[0] | sa[1] << 8 | sa[2] << 16 | static_cast<uint32_t>(sa[3]) << 24;
    if (a) {
      c.suspend = bitRef(a, &c.suspendMask);
      if (!c.suspend) return false;
    }
  }
  fillHost(c, i, firstDevice, fits(entryWord(i, 4), RECORD_MIN) ? block() + entryWord(i, 4) : nullptr);
  const bool serial = c.port < VCOMM_PORTS;  // else an Ethernet driver: no reservation
  if (!serial) buildDevTable(c, i);
  if (serial && port_switch[c.port]) {  // lent to the programming protocol: taken back by PMGR_Scan
    c.live = true;
    return true;
  }
  if (serial && !Talk_Override(c.port)) return false;  // another driver or program holds the port
  {
    DriverCall call(i);
    if (!h->init || h->init(&c.host) != 0) {
      if (serial) Talk_Release(c.port);
      return false;
    }
  }
  int r = 0;
  if (h->control) {
    DriverCall call(i);
    r = h->control(CONTROL_PUTTX, nullptr);
  }
  if (serial && r >= 1 && r <= 3) c.host.PutTx = hostPutTx;
  c.state = c.trig ? PMGR_TRIGGER_WAIT : PMGR_PASS_REQUESTED;
  c.live = true;
  return true;
}

uint8_t protocolOf(int port) {
  const VcommDrv& v = Vcomm_Drv[port];
  return v.settings ? static_cast<uint8_t>(v.settings[5] & 0x0F) : 0;
}

}  // namespace

int PMGR_Config(int i) {
  if (i < 0 || i >= PMGR_DRIVERS) return 0;
  if (LibHandle[i]) {
    // Closing a handle invalidates the header taken from it.
    if (i == 0) {
      for (int k = 0; k < PMGR_DRIVERS && LibHandle[k]; ++k) {
        closeHandle(k, LibHandle[k]);
        LibHandle[k] = nullptr;
        pExecHdr_info[k] = nullptr;
      }
    } else {
      closeHandle(i, LibHandle[i]);
    }
  }
  pExecHdr_info[i] = nullptr;
  LibHandle[i] = nullptr;
  char path[] = "/dev/shm/drv0.so";
  path[12] = static_cast<char>('0' + i);
  uint32_t start = entryWord(i, 0), end = entryWord(i, 1);
  if (end < start || !fits(start, end - start)) return 0;
  // A new file renamed in: a mapped library is never truncated under its user.
  if (!PLAT_WriteFileAtomic(path, block() + start, end - start, 0600)) return 0;
  LibHandle[i] = PLAT_DlOpen(path);
  return 1;
}

void PMGR_Start() {
  PromgrDriversLoaded = 0;
  const uint32_t n = (NV_EditorFeatures & 1u) ? driverCount() : 0;
  for (int i = 0; i < PMGR_DRIVERS; ++i) dcb[i].state = PMGR_STOPPED;
  if (n == 0) {
    for (auto& h : pExecHdr_info) h = nullptr;
    return;
  }
  std::memset(tcb, 0, sizeof tcb);
  std::memset(dataSeg, 0, sizeof dataSeg);
  // The first scan builds the (empty) dynamic lists.
  std::memset(DynScanListInfo, 0, sizeof DynScanListInfo);
  DynamicScanStatus = 1;
  DiscardScan = 0;
  int loaded = 0;
  for (uint32_t i = 0; i < n; ++i) {
    HeaderResult r = fetchHeader(static_cast<int>(i));
    if (r == HDR_NO_FILE) break;
    if (r != HDR_OK) continue;
    if (startDriver(static_cast<int>(i))) ++loaded;
    else dcb[i].state = PMGR_STOPPED;
  }
  PromgrDriversLoaded = loaded > 0 ? 1 : 0;
}

void PMGR_Stop() {
  const uint32_t n = driverCount();
  uint32_t channelBase = 0;
  for (uint32_t i = 0; i < n; ++i) {
    Dcb& c = dcb[i];
    ++g_generation[i];
    if ((c.flags & PMGR_FLAG_OPTIONAL) && c.hdr && c.hdr->stop) c.hdr->stop();
    c.live = false;
    c.out = nullptr;
    c.dynCount = 0;
    c.count = c.staticCount;
    if (c.state != PMGR_STOPPED) {
      c.state = PMGR_STOPPED;
      // The reservation always ends with the driver; the port goes back to
      // the programming mode unless it already runs it.
      if (c.port < VCOMM_PORTS && !port_switch[c.port]) {
        Talk_Release(c.port);
        if (protocolOf(c.port) != 1 && Vcomm_Drv[c.port].Open) Vcomm_Drv[c.port].Open(c.port, dorix_mode);
      }
    }
    pExecHdr_info[i] = nullptr;
    PromgrDriversLoaded = 0;
    // The driver's 64 virtual channels (a port byte up to 31 shares the previous base).
    if (const uint8_t* cfg = configOf(static_cast<int>(i))) {
      if (cfg[1] > 31) channelBase = static_cast<uint32_t>(cfg[1]) << 8;
    }
    for (uint32_t k = 0; k < 64; ++k) EtnVComm_Close(static_cast<int>(channelBase + k));
  }
}

namespace {

// Lends a driver's serial port to the programming protocol while its suspend
// bit is set and takes it back when the bit clears; false while lent.
bool handOver(Dcb& c) {
  const int port = c.port;
  // An Ethernet driver has no serial port to lend: its suspend bit only holds it.
  if (port >= VCOMM_PORTS) return !bitSet(c.suspend, c.suspendMask);
  if (bitSet(c.suspend, c.suspendMask)) {
    if (!port_switch[port] && protocolOf(port) != 1) {
      Talk_Release(port);
      if (Vcomm_Drv[port].Open) Vcomm_Drv[port].Open(port, dorix_mode);
      c.state = PMGR_STOPPED;
      port_switch[port] = 1;
    }
    return false;
  }
  if (port_switch[port] && protocolOf(port) == 1) {
    // A program holding the port keeps it: tried again on the next scan.
    if (!Talk_Override(port)) return false;
    // The driver starts afresh: a request it had out is gone with it.
    const int i = static_cast<int>(&c - dcb);
    ++g_generation[i];
    c.out = nullptr;
    c.resume = 0;
    c.host.flags.yield = 0;
    DriverCall call(i);
    if (!c.hdr->init || c.hdr->init(&c.host) != 0) {
      Talk_Release(port);
      return false;
    }
    c.controlResult = 0;
    c.statistic = 0;
    c.pendingCmd = 0;
    c.state = c.trig ? PMGR_TRIGGER_WAIT : PMGR_PASS_REQUESTED;
    port_switch[port] = 0;
  }
  return true;
}

}  // namespace

namespace {

// A request that a dynamic entry has out (the driver yielded in it) while its
// list is about to be rebuilt is kept, with a copy of its data, to be drained
// by PMGR_TheLoop: its answer must not reach the entry that takes its place,
// nor the static entry the walk restarts at.
void keepOutRequest(Dcb& c, int i) {
  if (c.draining || !c.host.flags.yield || c.resume < c.staticCount || c.resume >= c.count) return;
  const Entry& e = c.entries[c.resume];
  Xfer kind;
  switch (e.state) {
    case PMGR_E_READ: kind = X_READ; break;
    case PMGR_E_WRITE_RUN: kind = X_WRITE_RUN; break;
    case PMGR_E_WRITE_BLOCK: kind = X_WRITE_BLOCK; break;
    default: return;
  }
  uint8_t selected[REQUEST_MAX];
  uint8_t bits[32];
  const uint8_t* request;
  const uint8_t* data;
  if (!prepareCall(c, e, kind, selected, bits, &request, &data, true)) return;  // the request is out: never skipped
  const uint32_t have = w16(e.rec + 12) - 14u;
  std::memset(c.drainReq, 0, sizeof c.drainReq);
  std::memcpy(c.drainReq, request, request == selected ? REQUEST_MAX : have < REQUEST_MAX ? have : REQUEST_MAX);
  std::memset(drainData[i], 0, sizeof drainData[i]);
  if (kind == X_WRITE_BLOCK) std::memcpy(drainData[i], data, bufferBytes(e));
  else if (kind == X_WRITE_RUN)
    std::memcpy(drainData[i], data, e.width == W_BITS ? 32u : (e.width == W_DWORDS ? 4u : 2u) * e.run);
  c.drainKind = static_cast<uint8_t>(kind);
  c.draining = true;
}

// Before a driver's dynamic entries are rebuilt: a retry sequence that one of
// them owns ends with it (else the device's other entries would wait for an
// entry that is gone), and a request one of them has out is kept.
void forgetDynamicEntries(Dcb& c, int i) {
  for (uint32_t k = 0; k < c.devCount; ++k) {
    DevState& d = c.devs[k];
    if (d.owner && d.owner >= c.entries + c.staticCount) {
      d.owner = nullptr;
      d.retries = 0;
    }
  }
  keepOutRequest(c, i);
  if (c.out >= c.entries + c.staticCount) c.out = nullptr;  // drained, or its call ends stale
  ++g_dynGeneration[i];
}

// One call of the request kept by keepOutRequest; true while it is
// still out (the driver yielded again).
bool drain(Dcb& c, int i) {
  DriverCall call(i);
  if (c.drainKind == X_READ) {
    if (c.hdr->read) c.hdr->read(c.drainReq, drainData[i]);
  } else if (c.hdr->write) {
    c.hdr->write(c.drainReq, drainData[i]);
  }
  if (call.restarted()) return true;  // nothing more of this walk
  if (c.host.flags.yield) return true;
  c.draining = false;  // the answer belonged to a list that is gone: dropped
  return false;
}

}  // namespace

void PMGR_LoadDynamicBlocks() {
  const uint32_t n = driverCount();
  // Every page starts from an empty external area.
  xreg_offset = 0;
  std::memset(ExternalRegs, 0, sizeof ExternalRegs);
  std::memset(ExternalRegsOffsets, 0, sizeof ExternalRegsOffsets);
  std::memset(ExternalRegsSizes, 0, sizeof ExternalRegsSizes);
  for (auto& st : Ext_Obj_Comm_Status) st[2] = 1;
  bool failed = false;
  for (uint32_t i = 0; i < PMGR_DRIVERS; ++i) {
    Dcb& c = dcb[i];
    if (i >= n || !c.live) continue;
    forgetDynamicEntries(c, static_cast<int>(i));
    c.dynCount = 0;
    c.count = c.staticCount;
    if (failed || c.port >= 8) continue;
    const DynInfo& info = DynScanListInfo[c.port];
    // (The count comes from the screen program: compared so that no sum wraps.)
    if (info.count == 0 || info.count > PMGR_ENTRIES - c.staticCount) continue;
    uint32_t off = entryWord(static_cast<int>(i), 4) + info.offset + 20u * c.staticCount;
    if (LoadScanList(c, static_cast<int>(i), false, off, c.staticCount, info.count)) {
      // Nothing of a refused page runs, for this driver or those after it.
      failed = true;
      continue;
    }
    c.dynCount = info.count;
    c.count = c.staticCount + c.dynCount;
  }
}

void PMGR_LoadDynamicScanListInfo(const void* descriptors) {
  if (!PromgrDriversLoaded) return;
  const uint8_t* list = static_cast<const uint8_t*>(descriptors);
  const uint32_t n = driverCount();
  uint32_t d = 0;
  for (uint32_t pc = 0; pc < 8 && d < n; ++pc) {
    if (dcb[d].port != pc) continue;
    DynInfo& info = DynScanListInfo[pc];
    info.offset = list ? UTIL_GetDword(list + DYN_INFO_BYTES * pc) : 0;
    info.count = list ? UTIL_GetDword(list + DYN_INFO_BYTES * pc + 4) : 0;
    ++d;
  }
  DynamicScanStatus = 1;
}

void PMGR_Scan() {
  const uint32_t n = driverCount();
  if (DynamicScanStatus && PromgrDriversLoaded) {
    PMGR_LoadDynamicBlocks();
    DiscardScan = 1;
  }
  for (uint32_t i = 0; i < n; ++i) {
    Dcb& c = dcb[i];
    if (!c.live || !c.hdr) continue;
    if (c.handOver && !handOver(c)) continue;
    if (c.flags & PMGR_FLAG_OPTIONAL) {
      if (c.state == PMGR_STOPPED) continue;
      const DevState* first = c.staticCount ? c.entries[0].dev : &c.devs[0];
      if (!deviceSuspended(*first) && c.hdr->optional) c.hdr->optional();
      continue;
    }
    switch (c.state) {
      case PMGR_PASS_REQUESTED:
      case PMGR_PASS_RUNNING:
        break;
      case PMGR_LIST_WALKED:
        if (c.trig) {
          *c.trig &= static_cast<uint8_t>(~c.trigMask);
          if ((c.options & OPT_TRIGGER_CONTROL) && c.controlResult) {
            if (c.controlResult == 1 && c.trigValueReg) *c.trigValueReg = c.trigValue;
            c.controlResult = 0;
          }
          c.state = PMGR_TRIGGER_WAIT;
        } else if (sysDTic - c.passEnd > c.interval) {
          uint32_t elapsed = sysDTic - c.passEnd;
          c.statistic = c.interval == 0 ? elapsed * 10 : c.statistic + 1;
          c.state = PMGR_PASS_REQUESTED;
        } else {
          c.state = PMGR_INTERVAL;
        }
        break;
      case PMGR_INTERVAL:
        if (sysDTic - c.passEnd < c.interval) continue;
        c.state = PMGR_PASS_REQUESTED;
        break;
      case PMGR_TRIGGER_WAIT:
        if (c.trig && (*c.trig & c.trigMask)) {
          if (c.trigValueReg) c.trigValue = *c.trigValueReg;
          if ((c.options & OPT_TRIGGER_CONTROL) && c.trigValue == 255) {
            c.pendingCmd = CONTROL_TRIGGER;
            c.controlArg = c.trigValue;
          }
          c.state = PMGR_PASS_REQUESTED;
        }
        break;
      default:
        continue;
    }
    for (uint32_t k = 0; k < c.devCount; ++k) scanDevice(c, c.devs[k]);
    for (uint32_t k = 0; k < c.count; ++k) {
      Entry& e = c.entries[k];
      if (deviceSuspended(*e.dev)) continue;
      scanEntry(c, e, k);
    }
    if (uint16_t* sb = c.statusBlock) {
      if (static_cast<int16_t>(sb[1]) < 0) {
        if (c.hdr->statusReset) c.hdr->statusReset();
        c.statistic = 0;
        sb[0] = sb[1] = 0;
      } else {
        if (c.hdr->status) c.hdr->status(sb + 2);
        sb[0] = static_cast<uint16_t>(c.statistic);
        sb[1] = static_cast<uint16_t>((c.statistic >> 16) & 0x7FFFu);
      }
    }
    if (c.state == PMGR_PASS_REQUESTED) {
      c.state = PMGR_PASS_RUNNING;
      c.passEnd = sysDTic;
    }
  }
  if (PromgrDriversLoaded) DynamicScanStatus = 0;
}

void PMGR_TheLoop(int i) {
  if (i < 0 || i >= PMGR_DRIVERS) return;
  Dcb& c = dcb[i];
  const bool lastDriver = static_cast<uint32_t>(i) + 1 >= driverCount();
  const bool discard = DiscardScan != 0;
  if (lastDriver) DiscardScan = 0;
  if (!c.hdr || c.state == PMGR_STOPPED || c.state == PMGR_INTERVAL || c.state == PMGR_TRIGGER_WAIT) return;
  if (driverSuspended(c)) {
    c.host.flags.yield = 0;
    return;
  }
  if (c.pendingCmd) {
    const uint32_t command = c.pendingCmd;
    c.pendingCmd = 0;
    int32_t result = 0;
    if (c.hdr->control) {
      DriverCall call(i);
      result = c.hdr->control(static_cast<int>(command), &c.controlArg);
      if (call.restarted()) return;
    }
    c.controlResult = result;
  }
  if (c.flags & PMGR_FLAG_OPTIONAL) return;
  if (discard) {
    // A walk that yielded in the old dynamic part starts over; the dynamic
    // part of the data starts from zeros, as the external area does.
    if (c.resume >= c.staticCount) c.resume = 0;
    if (c.offsetMax > c.dynamicOffset)
      std::memset(drvData[i] + 2 * c.dynamicOffset, 0, 2 * (c.offsetMax - c.dynamicOffset));
  }
  if (discard || DynamicScanStatus) {
    // The walk stops before the old dynamic entries: one that has a request
    // out hands it to the drain.
    keepOutRequest(c, i);
    if (c.out >= c.entries + c.staticCount) c.out = nullptr;
  }
  if (c.draining && drain(c, i)) return;
  // Where the walk ends, taken again after each call: passes run inside a
  // call may change the page.
  auto end = [&] { return discard || DynamicScanStatus ? c.staticCount : c.count; };
  for (uint32_t k = c.resume; k < end(); ++k) {
    Entry& e = c.entries[k];
    Step step = STEP_DONE;
    switch (e.state) {
      case PMGR_E_READ: step = transfer(c, e, X_READ); break;
      case PMGR_E_WRITE_RUN: step = transfer(c, e, X_WRITE_RUN); break;
      case PMGR_E_WRITE_BLOCK: step = transfer(c, e, X_WRITE_BLOCK); break;
      default: break;
    }
    if (step == STEP_RESTARTED) return;  // the restarted driver walks its own list
    if (step == STEP_LIST_CHANGED) {
      c.resume = 0;  // the entry is gone: the walk starts over
      return;
    }
    if (c.host.flags.yield) {
      c.resume = k;  // the same entry is called again on the next pass
      return;
    }
  }
  c.resume = 0;
  if (c.state != PMGR_STOPPED) c.state = PMGR_LIST_WALKED;
}

void PMGR_GetDrvInfo(PmgrDrvInfo* records, int n) {
  if (!records || n <= 0) return;
  for (int k = 0; k < n; ++k) {
    std::memset(&records[k], 0, sizeof records[k]);
    std::snprintf(records[k].name, sizeof records[k].name, "%s", "(None Loaded)");
    std::snprintf(records[k].version, sizeof records[k].version, "%s", " ");
  }
  const uint32_t count = driverCount();
  for (uint32_t i = 0; i < count; ++i) {
    if (fetchHeader(static_cast<int>(i)) != HDR_OK) break;
    const uint8_t* cfg = configOf(static_cast<int>(i));
    if (!cfg) break;
    int p = cfg[1];
    if (p >= n) continue;
    PmgrDrvHeader* h = pExecHdr_info[i];
    std::memset(records[p].name, 0, sizeof records[p].name);
    if (h->name) std::snprintf(records[p].name, 21, "%s", h->name);
    uint16_t version = entryVersion(static_cast<int>(i));
    std::snprintf(records[p].version, sizeof records[p].version, "Version %2d.%02d.%04d", version / 100, version % 100,
                  h->build ? *h->build : 0);
  }
}

void PMGR_Reset() {
  for (int i = 0; i < PMGR_DRIVERS; ++i) {
    if (dcb[i].state != PMGR_STOPPED && dcb[i].port < VCOMM_PORTS) Talk_Release(dcb[i].port);
    dcb[i] = Dcb{};
    ++g_generation[i];
    PLAT_DlClose(LibHandle[i]);
    LibHandle[i] = nullptr;
    pExecHdr_info[i] = nullptr;
  }
  std::memset(tcb, 0, sizeof tcb);
  std::memset(port_switch, 0, sizeof port_switch);
  std::memset(DynScanListInfo, 0, sizeof DynScanListInfo);
  DynamicScanStatus = DiscardScan = 0;
  xreg_offset = 0;
  std::memset(ExternalRegsOffsets, 0, sizeof ExternalRegsOffsets);
  std::memset(ExternalRegsSizes, 0, sizeof ExternalRegsSizes);
  PromgrDriversLoaded = 0;
}

uint16_t CreateTimer() {
  int t = 0;
  for (int k = 0; k < PMGR_TIMERS; ++k) {
    if (tcb[k].inUse != 1) {
      t = k;
      break;
    }
  }
  tcb[t].start = sysDTic;
  tcb[t].left = 0;
  tcb[t].inUse = 1;
  return static_cast<uint16_t>(t);
}

void WriteTimer(int t, int ms) {
  if (t < 0 || t >= PMGR_TIMERS) return;
  // A time past the 16-bit count holds the longest one instead of wrapping
  // to a short time; a negative time is none.
  const uint32_t ticks = ms <= 0 ? 0u : (static_cast<uint32_t>(ms) + 9u) / 10u;
  tcb[t].left = static_cast<uint16_t>(ticks > 0xFFFFu ? 0xFFFFu : ticks);
  tcb[t].start = sysDTic;
}

uint16_t ReadTimer(int t) {
  if (t < 0 || t >= PMGR_TIMERS || !tcb[t].inUse) return 0;
  uint32_t now = sysDTic;
  uint32_t elapsed = now - tcb[t].start;
  tcb[t].start = now;
  tcb[t].left = tcb[t].left < elapsed ? 0 : static_cast<uint16_t>(tcb[t].left - elapsed);
  if (SysReg(SR_MODE) == 2) return tcb[t].left;
  tcb[t].left = 0;
  tcb[t].inUse = 0;
  return 0;
}

void CloseTimer(int t) {
  if (t >= 0 && t < PMGR_TIMERS) tcb[t].inUse = 0;
}

uint16_t PMGR_DriverState(int i) { return i >= 0 && i < PMGR_DRIVERS ? dcb[i].state : 0; }
uint16_t PMGR_DeviceState(int i, int d) {
  return i >= 0 && i < PMGR_DRIVERS && d >= 0 && d < PMGR_DEVICES ? scb[i][d].state : 0;
}
uint8_t PMGR_EntryState(int i, int k) {
  return i >= 0 && i < PMGR_DRIVERS && k >= 0 && k < PMGR_ENTRIES ? mcb[i][k].state : 0;
}
PmgrHostServices* PMGR_Host(int i) { return i >= 0 && i < PMGR_DRIVERS ? &dcb[i].host : nullptr; }
uint32_t PMGR_EntryCount(int i) { return i >= 0 && i < PMGR_DRIVERS ? dcb[i].count : 0; }

uint16_t PMGR_VersionOfPort(uint8_t portByte) {
  const uint32_t n = driverCount();
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* cfg = configOf(static_cast<int>(i));
    if (cfg && cfg[1] == portByte) return entryVersion(static_cast<int>(i));
  }
  return 0;
}
