// IEC runtime hosted in the controller: start-up, cold start, stop and exit.
#include "iec/corvane.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "comm/ocb.h"
#include "core/base/cmd_state.h"
#include "core/regs/plc_reg.h"
#include "core/base/run_state.h"
#include "core/services/timer.h"
#include "data/recipe.h"
#include "devices/io_api.h"
#include "iec/comm/t5_cs.h"
#include "iec/comm/t5_vmsrv.h"
#include "iec/corvane_bind.h"
#include "iec/t5_db.h"
#include "iec/t5_hot.h"
#include "iec/t5_log.h"
#include "iec/t5_vm.h"
#include "iec/t5_warm.h"
#include "iec/target/t5_ddk.h"
#include "iec/target/t5_file.h"
#include "iec/target/t5_serial.h"
#include "ieclib/blocks/t5_pfbctl.h"
#include "ieclib/evs/t5_evs.h"
#include "ieclib/mb/t5_mb.h"
#include "platform/plat_log.h"
#include "platform/platform.h"
#include "platform/plat_log.h"

uint8_t* pDB;
T5CodeImage pCode;
T5MemoryManager mmData;
char T5FILE_PATH[256];
uint8_t corvane_variables_enumerateded;
uint8_t iVmAlive, CorvaneS9, T5_init, CorvaneFirstRun;
uint8_t IsCommMode_Dorix = 1;
uint8_t eth_conn, t5_rcv, bNewRegParams;
uint32_t timer_T5;

namespace {
uint8_t CorvaneRuntime;
}  // namespace

uint8_t Corvane_RuntimeOn() { return CorvaneRuntime; }
void Corvane_SetRuntime(uint8_t on) { CorvaneRuntime = on; }
const uint8_t* Corvane_RuntimeFlag() { return &CorvaneRuntime; }
uint8_t* pEvData;
// Closed until start-up opens it: no socket, no port.
T5CommServer csData = [] {
  T5CommServer cs{};
  cs.listener = cs.udp = T5_INVSOCKET;
  for (T5CsSlot& s : cs.slots) {
    s.sock = T5_INVSOCKET;
    s.port = -1;
  }
  return cs;
}();

namespace {

constexpr char kRetainFile[] = "/mnt/cfg/t5.ret";
constexpr char kIecClone[] = "/mnt/USB0/EIECclone.dat";  // beside clone.dat on the card
constexpr char kCodeFile[] = "/mnt/cfg/t5.cod";
constexpr size_t kFullPath = 255;
constexpr uint32_t kDayMs = 86400000u;
constexpr size_t kTraceText = 512;
constexpr uint32_t kEvsQueue1 = 1024, kEvsQueue2 = 0, kEvsQueue4 = 8000, kEvsQueue8 = 16000;
char g_appName[T5_APPNAME] = "t5";
constexpr int kServePasses = 8;
constexpr uint16_t kListenBacklog = 8;

void openEventServer() {
  T5EvsSettings set{{kEvsQueue1, kEvsQueue2, kEvsQueue4, kEvsQueue8}, 0, T5EVSPORT()};
  uint32_t size = T5Evs_GetMemorySize(set);
  pEvData = nullptr;
  if (!size) return;
  auto* mem = static_cast<uint8_t*>(std::calloc(1, size));
  if (mem && T5Evs_Open(mem, set) == 0) {
    pEvData = mem;
    return;
  }
  std::free(mem);
}

void closeEventServer() {
  if (!pEvData) return;
  T5Evs_Close(pEvData);
  std::free(pEvData);
  pEvData = nullptr;
}

// Runtime lock: only ever tried, never waited for.
std::recursive_mutex hMutex;
bool takeMutex() { return hMutex.try_lock(); }
void releaseMutex() { hMutex.unlock(); }

void displayHello() {
  const char* banner = "T5 runtime - Linux Multithreaded - " __DATE__;
  const char* devkit = "Devkit: controller port, database in offsets";
  PLAT_LogLimited("iec", "%s", banner);
  PLAT_LogLimited("iec", "%s", devkit);
  PLAT_LogLimited("iec", "Ready - Press CTRL+C to exit.");
  char path[256];
  if (T5_GetFullPath("t5info.txt", path)) {
    if (FILE* f = PLAT_Fopen(T5_DevicePath(path).c_str(), "w")) {
      std::fprintf(f, "%s\n%s\n", banner, devkit);
      std::fclose(f);
    }
  }
  PLAT_LogLimited("iec", "RT capabilities disabled");
}

// Blocks are released and the published pointers changed only under the
// storage lock: the web server's thread reads variables by IEC address.
using StorageHold = PLAT_NoSliceLock<std::mutex>;

// The database as other threads may use it: whole only once its build is
// done, and not while an on-line change rebuilds it; the generation grows
// at every change of either (under the storage lock), so an address looked
// up in one database is never used in another.
bool g_dbWhole;
uint32_t g_dbGeneration;

// With the storage lock held.
void setPublished(uint8_t* db, bool whole) {
  pDB = db;
  g_dbWhole = db && whole;
  ++g_dbGeneration;
}

void publish(uint8_t* db, bool whole) {
  StorageHold hold(PlcReg_IecStorageLock());
  setPublished(db, whole);
}

void freeCode() {
  StorageHold hold(PlcReg_IecStorageLock());
  if (mmData.code.flags & T5MEMF_LINKED) T5MM_UnlinkCode(&mmData);
  T5MM_FreeCode(&mmData);
  pCode = {};
}

bool loadCode() {
  freeCode();
  if (T5MM_LoadCode(&mmData)) return false;
  uint8_t* p = T5MM_LinkCode(&mmData);
  if (!p) return false;
  StorageHold hold(PlcReg_IecStorageLock());
  pCode = {p, mmData.code.size};
  return true;
}

// Releases the database: no row may point into it afterwards.
void freeDB() {
  CorvaneClearRegRows();
  StorageHold hold(PlcReg_IecStorageLock());
  setPublished(nullptr, false);
  if (mmData.vmdb.flags & T5MEMF_LINKED) T5MM_UnlinkVMDB(&mmData);
  T5MM_FreeVMDB(&mmData);
}

// The BOOL bound to a system bit, null when none.
uint8_t* sysBitVariable(uint32_t address) {
  for (uint32_t i = 0; i < BoolSysEntries; ++i)
    if (VmDbBitSys_ptr[i].addr == address) return VmDbBitSys_ptr[i].var;
  return nullptr;
}

// Why the last cold start failed, for the controller's log; empty after a start.
char g_startFailure[160];
int g_initRefused;  // the start of Corvane_init's own: 0, or the code it answered

void startFailed(const char* format, ...) __attribute__((format(printf, 1, 2)));
void startFailed(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(g_startFailure, sizeof g_startFailure, format, ap);
  va_end(ap);
}

void setAppName(const T5StartInfo& info) {
  const char* name = info.name && *info.name ? info.name : "t5";
  std::snprintf(g_appName, sizeof g_appName, "%s", name);
}

}  // namespace

int _Start(const T5StartInfo& info) {
  g_startFailure[0] = 0;
  if (pDB) {
    startFailed("an application runs already");
    return T5RET_ERROR;
  }
  if (!loadCode()) {
    startFailed("its code file \"%s\" cannot be read", kCodeFile);
    return T5RET_ERROR;
  }
  pid_Instance = 0;  // the PID run blocks number their loops from 0 at every start
  Recipe_IecStart();  // a recipe request of the application before is no block's now
  uint8_t header[T5_DBHEADER] = {};
  int r = T5VM_GetDBSize(pCode, header);
  if (r) {
    if (T5VMCode_CheckCode(pCode) != T5RET_OK) startFailed("its code image is damaged");
    else startFailed("its database passes what the controller holds (%u MB, 65,535 entries a table)", T5_DBMAXSIZE >> 20);
    freeCode();
    return r;
  }
  uint32_t total = T5VM_GetTotalDBSize(header);
  uint8_t* db = T5MM_AllocRawVMDB(&mmData, total) ? nullptr : T5MM_LinkVMDB(&mmData);
  if (!db) {
    startFailed("no memory for its database of %u bytes", total);
    T5MM_FreeVMDB(&mmData);
    freeCode();
    return T5RET_ERROR;
  }
  std::memcpy(db, header, T5_DBHEADER);
  T5VM_BuildDBMainLinks(db, total);
  publish(db, false);
  setAppName(info);
  r = T5Def_ColdStart(pCode, db, kRetainFile, pEvData, info.warm, info.pause, g_appName);
  if (r) {
    startFailed("building its database answered %d", r);
    // What the failed build opened is closed; the retain file stays as it was.
    T5VM_ShutDown(db, nullptr);
    freeDB();
    freeCode();
    return r;
  }
  publish(db, true);
  CorvaneFirstRun = 1;
  iVmAlive = T5VM_ALIVE;
  // A start asked by the workbench binds the new block at once.
  CorvaneBuildRegRows();
  return T5RET_OK;
}

int _Stop() {
  if (!pDB) return T5RET_ERROR;
  iVmAlive = T5VM_STOPPING;
  // A database that cannot be saved leaves no older one behind: a hot start
  // from it would resume an earlier state as if it were this stop's.
  if (T5MM_SaveVMDB(&mmData)) {
    T5MM_DropVMDBFile(&mmData);
    PLAT_Log("iec", "the database could not be saved to \"t5.hot\": no hot start until the next stop saves it");
  }
  T5Def_Stop(pCode, pDB, pEvData, kRetainFile, g_appName);
  // The code an on-line change made is stored only now: one that cannot be
  // written leaves the code from before the change for the next start.
  if (T5MM_SaveChange(&mmData))
    PLAT_Log("iec", "the changed code could not be saved to \"%s\": the next start runs the code stored before the change",
             kCodeFile);
  freeDB();
  freeCode();
  PLAT_LogLimited("iec", "Application stopped");
  CorvaneFirstRun = 0;
  return T5RET_OK;
}

int _HotStart(const T5StartInfo& info) {
  if (pDB || !loadCode()) return T5RET_ERROR;
  if (T5MM_LoadVMDB(&mmData)) {
    freeCode();
    return T5RET_ERROR;
  }
  uint8_t* db = T5MM_LinkVMDB(&mmData);
  int r = db ? T5VM_LinkHotDB(db, mmData.vmdb.size) : T5RET_ERROR;
  if (!r) {
    publish(db, false);
    setAppName(info);
    r = T5Def_HotStart(pCode, db, kRetainFile, pEvData, info.pause, g_appName, _GetTickCount());
  }
  if (r) {
    freeDB();
    freeCode();
    return r;
  }
  publish(db, true);
  iVmAlive = T5VM_ALIVE;
  CorvaneBuildRegRows();
  return T5RET_OK;
}

int _Change(const T5StartInfo& info) {
  if (!pDB) return T5RET_ERROR;
  if (T5MM_LoadChange(&mmData)) return T5RET_ERROR;
  plc_reg[REGW_OLP_CONTROL] |= 0x01;
  uint8_t* next = T5MM_LinkChange(&mmData);
  if (!next) {
    PLAT_LogLimited("iec", "pNewCode == NULL");
    T5MM_FreeChange(&mmData);
    return T5RET_ERROR;
  }
  auto dropChange = [] {
    T5MM_UnlinkChange(&mmData);
    T5MM_FreeChange(&mmData);
  };
  if (!takeMutex()) {
    PLAT_LogLimited("iec", "!_TakeMutex");
    dropChange();
    return T5RET_ERROR;
  }
  T5CodeImage code{next, mmData.change.size};
  int r = T5VM_CanHOTStart(code, pDB);
  if (r) {
    dropChange();
    releaseMutex();
    return r;
  }
  PLAT_LogLimited("iec", "T5VM_CanHOTStart = true");
  {
    // The database is rebuilt in place: no other thread uses it meanwhile.
    StorageHold hold(PlcReg_IecStorageLock());
    T5MM_UnlinkCode(&mmData);
    T5MM_RegisterChange(&mmData);
    pCode = code;
    setPublished(pDB, false);
  }
  setAppName(info);
  r = T5Def_Change(pCode, pDB, pEvData, g_appName, _GetTickCount());
  if (r == T5RET_OK) {
    publish(pDB, true);
    plc_reg[REGW_OLP_CONTROL] |= 0x02;
    OLPMode = 1;
  } else {
    // A change that failed while rebuilding is a completed stop: nothing of
    // the partly rebuilt database is used again; START works again.
    PLAT_LogLimited("iec", "BuilHot answered %u", static_cast<unsigned>(r));
    T5VM_ShutDown(pDB, nullptr);
    freeDB();
    freeCode();
    iVmAlive = T5VM_DEAD;
    T5_init = 0;
    CorvaneFirstRun = 0;
    ClearCorvaneFlags(0);
  }
  releaseMutex();
  return r;
}

int Corvane_InitRefused() { return g_initRefused; }

bool Corvane_DbWhole() { return pDB && g_dbWhole; }
uint32_t Corvane_DbGeneration() { return g_dbGeneration; }

int Corvane_init() {
  if (!T5_init) {
    displayHello();
    if (pDB) _Stop();
    freeCode();
    {
      StorageHold hold(PlcReg_IecStorageLock());
      T5MM_Open(&mmData, T5FILE_PATH);
      setPublished(nullptr, false);
      pCode = {};
    }
    iVmAlive = T5VM_DEAD;
    T5CS_Close(&csData);
    eth_conn = 0;
    bNewRegParams = 0;
    T5CS_Open(&csData, T5CsSettings{0, 0, nullptr});
    T5CS_SetLinkWatch(&csData, 1);
    if (csData.listener == T5_INVSOCKET) PLAT_LogLimited("iec", "ERROR: Cant open TCP port");
    closeEventServer();
    openEventServer();
    T5VM_OpenDynaLinks();
    IoStop();
    g_initRefused = 0;
    if (iVmAlive != T5VM_ALIVE) {
      g_initRefused = _Start(T5StartInfo{1, 0, "t5"});
      if (g_initRefused)
        PLAT_Log("iec", "the IEC application was not started (code %d): %s; no IEC program runs", g_initRefused,
                 g_startFailure);
    }
  }
  T5_init = 1;
  CorvaneBuildRegRows();
  FistScanRegFlag = CORVANE_FIRST_SR | CORVANE_FIRST_SB;
  if (CorvaneFirstRun && pDB) {
    PLAT_LogLimited("iec", "T5_main_loop_start");
    EnumCorvaneVars();
    SysBitSet(SB_FIRST_SCAN, true);
    SysReg(SR_USER_SCREEN) = 1;
  }
  Corvane_Comm_service();
  return 0;
}

// The workbench link belongs to the maker's protocol until it is handed over.
void Corvane_Comm_service() {
  if (IsCommMode_Dorix) return;
  for (int i = 0; i < kServePasses; ++i) _Serve();
  if (!pDB && pEvData) T5Evs_Activate(pEvData, _GetTickCount());
}

namespace {

// The workbench came on the USB port (its handle is the USB line's).
bool g_usbWorkbench;

// The serial link goes back to the maker's protocol. The serial programming
// port is opened again in that protocol only when the workbench had it: one
// on the USB port never took it, and a program may hold it meanwhile.
void giveBackSerial() {
  if (!g_usbWorkbench) T5Serial_GiveBack();
  T5CSSer_Close(&csData);
  is_t5protocol = 0;
  g_usbWorkbench = false;
}

// Link supervision: a workbench that stays silent loses the link.
void superviseLink() {
  if (IsCommMode_Dorix) {
    if (eth_conn && t5_rcv) {
      T5CSSock_CloseAllSockets(&csData);
      eth_conn = 0;
    }
    return;
  }
  // The workbench's USB line closed (the gadget suspended or its host hung
  // up): the link ends with it, as a workbench's closed connection does.
  if (g_usbWorkbench && !eth_conn && !T5Serial_IsValid(&csData.slots[0].port)) {
    T5Serial_Close(&csData.slots[0].port);
    is_t5protocol = 0;
    t5_rcv = 0;
    g_usbWorkbench = false;
    IsCommMode_Dorix = 1;
    return;
  }
  if (t5_rcv) {
    timer_T5 = FPGA_GetFrt();
    t5_rcv = 0;
    return;
  }
  if (FPGA_GetFrt() - timer_T5 <= T5_LINK_SILENCE) return;
  if (eth_conn) {
    T5CSSock_CloseAllSockets(&csData);
    eth_conn = 0;
  } else {
    giveBackSerial();
  }
  IsCommMode_Dorix = 1;
}

// A download in progress, of the code (load target 1) or of a change (3),
// belongs to the client that began it (its slot, 0: none, and socket):
// another client's data or end request is refused, and the download is
// forgotten, its file removed, once that client is gone, so a download cut
// off half way never becomes the code nor a change.
struct Download {
  uint8_t target;
  uint16_t slot = 0;
  T5Socket sock = T5_INVSOCKET;
  // A piece was refused (it would pass the largest image, or could not be
  // written): the file lacks that piece, so its end keeps what is stored.
  bool lost = false;
};
Download g_loads[] = {{1}, {3}};

int writeLoad(uint8_t target, uint16_t kind, const T5LoadInfo& info) {
  return target == 1 ? T5MM_WriteCodeRequest(&mmData, kind, info.data, info.length)
                     : T5MM_WriteChangeRequest(&mmData, kind, info.data, info.length);
}
void abortLoad(uint8_t target) {
  if (target == 1) T5MM_AbortCodeWrite(&mmData);
  else T5MM_AbortChangeWrite(&mmData);
}

void forgetLoad(Download& d) {
  if (d.slot) abortLoad(d.target);
  d = Download{d.target};
}

// The owner of a download has left its slot (hung up, closed, or the link
// went back to the maker's protocol).
void checkLoadOwners() {
  for (Download& d : g_loads) {
    if (!d.slot) continue;
    const T5CsSlot* s = T5CS_Slot(&csData, d.slot);
    if (!s || !(s->flags & T5CSF_OPEN) || s->sock != d.sock) forgetLoad(d);
  }
}

int load(uint16_t slot, uint16_t kind, const T5LoadInfo& info) {
  Download* d = nullptr;
  for (Download& x : g_loads)
    if (x.target == info.target) d = &x;
  if (!d) return T5RET_ERROR;
  T5Socket sock = T5CS_Slot(&csData, slot)->sock;
  if (kind == T5LOAD_BEGIN) {
    forgetLoad(*d);
    int r = writeLoad(d->target, kind, info);
    if (r == 0) {
      d->slot = slot;
      d->sock = sock;
    }
    return r;
  }
  if (d->slot && (d->slot != slot || d->sock != sock)) return T5RET_ERROR;
  // No download in progress: what an earlier one left (a cut-off process)
  // is no download either.
  if (!d->slot) abortLoad(d->target);
  if (d->lost) {
    // Nothing more of a download that lost a piece is written; its end
    // removes its file and ends nothing.
    if (kind == T5LOAD_END) forgetLoad(*d);
    return T5RET_ERROR;
  }
  int r = writeLoad(d->target, kind, info);
  if (kind != T5LOAD_END) {
    if (r && d->slot) d->lost = true;
    return r;
  }
  *d = Download{d->target};
  if (r || d->target != 1) return r;
  // The end of a code load starts the application at once.
  return _Start(T5StartInfo{1, 0, info.name});
}

}  // namespace

void _Serve() {
  // The pass carries the runtime's clock, so that a frame cut off on the
  // serial line is dropped once the line has been silent for 500 ms
  // instead of swallowing the start of the next frame.
  T5CS_ActivateStamp(&csData, _GetTickCount());
  uint16_t slot = 0;
  uint16_t kind = T5CS_GetQuestion(&csData, &slot);
  superviseLink();
  checkLoadOwners();
  if (!pDB) bNewRegParams = 0;
  // A held question has a slot; its kind may be 0, which is answered below.
  if (!slot) return;
  T5LoadInfo li{};
  T5StartInfo si{};
  switch (kind) {
    case T5CSRQ_VMREQ:
      if (takeMutex()) {
        T5Def_ServeVMRequest(&csData, pCode, pDB, slot);
        releaseMutex();
      } else {
        T5CS_SendRC(&csData, slot, T5RET_ERROR);
      }
      break;
    case T5CSRQ_BEGINLOAD:
    case T5CSRQ_LOAD:
    case T5CSRQ_ENDLOAD:
      if (!T5CS_GetLoadInfo(&csData, slot, &li)) {
        T5CS_SendRC(&csData, slot, T5RET_ERROR);
        break;
      }
      if (kind == T5CSRQ_ENDLOAD) PLAT_LogLimited("iec", "T5CSRQ_ENDLOAD");
      T5CS_SendRC(&csData, slot, static_cast<uint16_t>(load(slot, kind, li)));
      break;
    case T5CSRQ_STOP:
      PLAT_LogLimited("iec", "T5CSRQ_STOP");
      T5CS_SendRC(&csData, slot, static_cast<uint16_t>(_Stop()));
      break;
    case T5CSRQ_START:
      PLAT_LogLimited("iec", "T5CSRQ_START");
      if (!T5CS_GetStartInfo(&csData, slot, &si)) T5CS_SendRC(&csData, slot, T5RET_ERROR);
      else T5CS_SendRC(&csData, slot, static_cast<uint16_t>(_Start(si)));
      break;
    case T5CSRQ_HOTSTART:
    case T5CSRQ_CHANGE:
      PLAT_LogLimited("iec", "%s", kind == T5CSRQ_HOTSTART ? "T5CSRQ_HOTSTART" : "T5CSRQ_CHANGE");
      if (!T5CS_GetStartInfo(&csData, slot, &si)) T5CS_SendRC(&csData, slot, T5RET_ERROR);
      else T5CS_SendRC(&csData, slot, static_cast<uint16_t>(kind == T5CSRQ_HOTSTART ? _HotStart(si) : _Change(si)));
      break;
    case T5CSRQ_MODBUS:
    case T5CSRQ_MODBUSTCP:
      if (takeMutex()) {
        T5Def_ServeModbusRequest(&csData, pDB, kind, slot);
        releaseMutex();
      } else {
        T5CS_SendRC(&csData, slot, T5RET_ERROR);
      }
      break;
    default:
      T5CS_SendRC(&csData, slot, T5RET_ERROR);
      break;
  }
  T5CS_ReleaseQuestion(&csData, slot);
}

void __Exit() {
  _Stop();
  T5VM_CloseDynaLinks(nullptr);
  closeEventServer();
  T5CS_Close(&csData);
  eth_conn = 0;
  CorvaneClearRegRows();
  {
    StorageHold hold(PlcReg_IecStorageLock());
    T5MM_Close(&mmData);
    pCode = {};
    setPublished(nullptr, false);
  }
  T5LOG_Close();
}

void Corvane_Reset() {
  __Exit();
  ClearCorvaneFlags(0);
  CorvaneRuntime = 0;
  corvane_variables_enumerateded = 0;
  iVmAlive = T5VM_DEAD;
  T5_init = CorvaneFirstRun = CorvaneS9 = 0;
  IsCommMode_Dorix = 1;
  t5_rcv = 0;
  timer_T5 = 0;
  g_usbWorkbench = false;
  for (Download& d : g_loads) d = Download{d.target};
  bNewRegParams = 0;
  FistScanRegFlag = 0;
  g_initRefused = 0;
  g_startFailure[0] = 0;
  T5Serial_ResetState();
  T5File_ResetState();
  T5DDKC_ResetState();
  T5VMSrv_ResetState();
  T5VMLog_ResetSys();
  T5Evs_ResetState();
  T5MB_ResetState();
}

void _VMThread(void*) {
  if (iVmAlive == T5VM_STOPPING) {
    T5_init = 0;
    iVmAlive = T5VM_DEAD;
    return;
  }
  if (iVmAlive != T5VM_ALIVE || !pDB) return;
  if (CorvaneFirstRun) {
    PLAT_LogLimited("iec", "_VMThread");
    PLAT_LogLimited("iec", "s_reg(res_scn) is %d", SysBit(SB_RESUMED_SCAN) ? 1 : 0);
    PLAT_LogLimited("iec", "s_reg(sus_scn) is %d", SysBit(SB_SUSPENDED_SCAN) ? 1 : 0);
    CorvaneFirstRun = 0;
    if (CorvaneS9)
      if (uint8_t* v = sysBitVariable(SB_ADDR(SB_SUSPENDED_SCAN))) *v = 1;
    CorvaneS9 = 0;
  } else {
    SysBitSet(SB_FIRST_SCAN, false);
    SysBitSet(SB_RESUMED_SCAN, false);
  }
  uint32_t t0 = _GetTickCount();
  if (takeMutex()) {
    T5Def_Cycle(pCode, pDB, t0, pEvData);
    uint32_t t1 = _GetTickCount();
    if (pDB) T5VM_RegisterCycleTime(pDB, ((t1 - t0 + kDayMs) % kDayMs) * 1000u);
    releaseMutex();
  }
  if (iVmAlive == T5VM_STOPPING) {
    T5_init = 0;
    iVmAlive = T5VM_DEAD;
  }
}

int t5MakeDat() {
  char iec[256];
  if (!pDB) return 1;
  return T5_GetFullPath(kIecClone, iec) && T5VMWarm_ShutDown(pDB, iec) ? 1 : 0;
}

void t5LoadDat() {
  char iec[256];
  if (!T5_GetFullPath(kIecClone, iec)) return;
  if (pDB) {
    T5VM_PrepareRetains(pCode, pDB);
    T5VM_LoadRetains(pCode, pDB, iec);
  }
  T5Retain_CopyFile(iec, kRetainFile);
}

int DelCorvaneRetentiveFile() { return PLAT_Unlink(kRetainFile) == 0 ? 1 : 0; }

bool DeleteCorvaneProgram() {
  PLAT_Unlink(kCodeFile);
  return PLAT_Access(kCodeFile, 0) != 0;
}

void T5_Connect_Ethernet() {
  if (eth_conn) T5CSSock_CloseAllSockets(&csData);
  T5Socket_Initialize(nullptr);
  if (T5Socket_CreateListeningSocket(T5CS_WORKBENCH_PORT, kListenBacklog, &csData.listener, nullptr) != 0) {
    csData.listener = T5_INVSOCKET;
    PLAT_LogLimited("iec", "ERROR: Cant open TCP port");
  } else {
    eth_conn = 1;
  }
  csData.port = T5CS_WORKBENCH_PORT;
  timer_T5 = FPGA_GetFrt();
  IsCommMode_Dorix = 0;
}

void T5_Connect_Serial() {
  g_usbWorkbench = Vcomm_Host == CMD_HOST_USB;
  T5CSSer_Open(&csData, "DUMMY");
  IsCommMode_Dorix = 0;
  timer_T5 = FPGA_GetFrt();
}

void T5_SignalRegChange() { bNewRegParams = 1; }

char* T5_GetFullPath(const char* name, char* buffer) {
  if (!name || !*name || !buffer) return nullptr;
  size_t plen = strnlen(T5FILE_PATH, kFullPath);
  size_t len = std::strlen(name);
  if (plen + len > kFullPath - 1) return nullptr;
  std::memcpy(buffer, T5FILE_PATH, plen);
  std::memcpy(buffer + plen, name, len + 1);
  return buffer;
}

// Monotonic milliseconds within the day: a clock set moves no running TIME.
uint32_t _GetTickCount() {
  timespec ts{};
  PLAT_ClockGetMonotonic(&ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms % kDayMs);
}

void T5EVSTRACE(const char* format, ...) {
  char text[kTraceText];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (pEvData) T5Evs_Trace(pEvData, text);
  PLAT_LogLimited("iec", "%s", text);
  T5LOG_Trace(text);
}

uint16_t T5EVSPORT() { return T5EVS_PORT; }
