// Hot restart and on-line change: the compatibility check and the rebuild.
#include "iec/t5_hot.h"

#include <cstring>

#include "core/base/bytes.h"
#include "iec/t5_db.h"
#include "iec/t5_fbl.h"
#include "iec/t5_log.h"
#include "iec/t5_map.h"
#include "iec/t5_rsc.h"
#include "iec/t5_tic.h"
#include "iec/t5_vm.h"
#include "iec/t5_warm.h"
#include "iec/target/t5_asi.h"
#include "iec/target/t5_ddk.h"
#include "iec/target/t5_vmcan.h"
#include "ieclib/eax/t5_eax.h"
#include "ieclib/mb/t5_mb.h"

namespace {

// Decides whether a running database can go on with a new code image, and attaches that image
// without a cold start. T5VM_CanHOTStart compares image and database and logs the reason for a
// refusal. T5VM_BuildHOT repeats many of those checks, then rebuilds pointers, counts and services
// in a fixed order, so that existing variables keep their place and new ones are appended.
// T5VM_UndoHOTChange puts the counts and pointers of the previous image back. All of them work on
// the status table and the code descriptor, where the build stamp and the SFC checksum tie the
// database to its code.
constexpr uint32_t kDay = 86400000u;
constexpr uint32_t kWord15 = T5ST_MSREMAIN + 4;  // the image's section 15 value, recorded at build
constexpr uint32_t kNameSize = 16;
constexpr uint32_t kProgEntry = 12;
// Either flag blocks a change: step mode or set breakpoints.
constexpr uint16_t kFlagStep = T5FLAG_STEP | T5FLAG_BKP;

uint8_t* status(uint8_t* db) { return T5Db_Table(db, T5TB_STATUS); }
uint8_t* codeDesc(uint8_t* db) { return T5Db_Table(db, T5TB_CODE); }

// An image without this section counts as value 0, which must then also be the recorded value.
uint32_t word15(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_STATUS15);
  return s ? c.d(s) : 0;
}

// Logs the refusal and hands the code back, so a check can log and return in one statement. The
// application name refusal is logged under its own log code.
int refuse(uint8_t* db, int code) {
  T5VMLog_Push(db, static_cast<uint16_t>(code == T5RET_HOT_APPNAME ? T5LOG_HOT_APPNAME : code), 0, 0);
  return code;
}

// Breakpoints or step mode (72), a program paused inside (73), else 0.
int breakpointsOrStep(uint8_t* db) {
  // Flags are tested first, so 72 wins when a program is paused as well.
  if (T5Db_Flags(db) & kFlagStep) return T5RET_HOT_BREAKPOINTS;
  return T5VMPrg_HasPausedProgram(db) ? T5RET_HOT_PAUSED : 0;
}

// The code's frames must fit both the allocated table and the frame count recorded in the status;
// the smaller of the two decides.
int stackCheck(const T5CodeImage& c, uint8_t* db) {
  uint32_t frames = T5VMCode_GetCallStackSize(c);
  return T5Db_Alloc(db, T5TB_CALLSTACK) < frames || UTIL_GetWord(status(db) + T5ST_STACKFRAMES) < frames
             ? T5RET_HOT_STACK
             : 0;
}

// Both values are stored as 16-bit words in the table's descriptor.
void setCounts(uint8_t* db, int table, uint32_t count, uint32_t used) {
  UTIL_PutWord(T5Db_Desc(db, table) + T5DESC_COUNT, static_cast<uint16_t>(count));
  UTIL_PutWord(T5Db_Desc(db, table) + T5DESC_USED, static_cast<uint16_t>(used));
}

// Maximum length of string i (1 ..) in the code, 0 past its list.
uint32_t codeStringMax(const T5CodeImage& c, uint32_t i) {
  // The list has one length byte per string and ends at a 0 byte. The walk is needed because byte
  // i may only be read once none of the bytes before it was the end: for i = 3, bytes 0 and 1 are
  // tested and byte 2 is returned.
  uint32_t init = c.section(T5SEC_INIT);
  uint32_t sl = init ? c.d(init + T5INIT_STRLEN) : 0;
  if (!sl) return 0;
  for (uint32_t k = 1; k < i; ++k)
    if (!c.b(sl + k - 1)) return 0;
  return c.b(sl + i - 1);
}

// Kind of program p (1 ..) in the code's list, -1 when the list has no such program.
int codeProgramKind(const T5CodeImage& c, uint32_t p) {
  // Entries are 12 bytes long and the list ends at an entry whose first dword is 0. The bounds
  // test comes before each read, so a list without an end mark stops at the image's limit.
  uint32_t e = c.section(T5SEC_PROGRAMS);
  for (uint32_t k = 1; e && c.has(e, kProgEntry) && c.d(e); ++k, e += kProgEntry)
    if (k == p) return c.w(e + 8);
  return -1;
}

// Counts 4-byte entries up to the first one whose second word is 0, or up to the end of the image.
uint32_t nbXvPairs(const T5CodeImage& c) {
  uint32_t s = c.section(T5SEC_XV), n = 0;
  for (uint32_t p = s; p && c.has(p, 4) && c.w(p + 2); p += 4) ++n;
  return n;
}

// Only the instances already running are compared, from row 1 on; instances added by the new code
// are free to be of any class. A name missing on either side counts as a difference.
bool sameClasses(const T5CodeImage& c, uint8_t* db) {
  uint32_t n = T5Db_Count(db, T5TB_FBINST);
  for (uint32_t k = 1; k < n; ++k) {
    const char* running = T5VMFbl_GetInstanceClassName(db, k);
    const char* next = T5VMFbl_GetCodeInstanceClassName(c, k);
    if (!running || !next || std::strncmp(running, next, kNameSize) != 0) return false;
  }
  return true;
}

// Only programs whose running kind is 1 or 2 are held to it. One that the new code no longer lists
// yields -1 and so fails as well.
bool sameProgramKinds(const T5CodeImage& c, uint8_t* db) {
  uint32_t n = T5Db_Count(db, T5TB_PROG);
  for (uint32_t p = 1; p < n && p < T5Db_Alloc(db, T5TB_PROG); ++p) {
    uint16_t kind = UTIL_GetWord(T5Db_Table(db, T5TB_PROG) + T5PRG_SIZE * p + T5PRG_KIND);
    if ((kind == 1 || kind == 2) && codeProgramKind(c, p) != kind) return false;
  }
  return true;
}

// The data areas and strings of the code against the running tables.
int checkAreas(const T5CodeImage& c, uint8_t* db) {
  // An area's allocation must match exactly, while its declared count may grow within it. With 20
  // allocated and 10 in use, a code declaring 12 passes, one declaring 9 gives T5RET_HOT_DECL, and
  // one allocating 24 gives T5RET_HOT_ALLOC. The area number is added to the code to tell which
  // area failed.
  for (int area = 0; area < T5AREA_COUNT; ++area) {
    int t = T5Db_AreaTable(area);
    uint32_t alloc = T5VMCode_GetAllocCount(c, area), decl = T5VMCode_GetDeclCount(c, area);
    if (alloc != T5Db_Alloc(db, t) || decl > alloc || T5VMCode_GetInitCount(c, area) > alloc)
      return T5RET_HOT_ALLOC + area;
    if (decl < T5Db_Count(db, t)) return T5RET_HOT_DECL + area;
  }
  uint32_t data = 0;
  T5VMCode_GetNbString(c, &data);
  if (data > T5Db_TableSize(db, T5TB_STRBUF)) return T5RET_HOT_STRDATA;
  uint32_t n = T5Db_Count(db, T5TB_STRING);
  for (uint32_t i = 1; i < n; ++i) {
    uint8_t* s = T5Db_String(db, i);
    // Byte 0 of a string is its maximum length. Existing strings must keep theirs, or the strings
    // behind them in the shared buffer would no longer line up.
    if ((s ? s[0] : 0u) != codeStringMax(c, i)) return T5RET_HOT_STRLEN;
  }
  return 0;
}

// Row counts of the instance and custom function tables must be equal, while the instances in use
// may only grow. Their data and the number of programs need only fit what is allocated.
int checkBlocksAndPrograms(const T5CodeImage& c, uint8_t* db) {
  if (T5VMFbl_GetNbInstanceRows(c) != T5Db_Alloc(db, T5TB_FBINST)) return T5RET_HOT_FBIALLOC;
  if (T5VMFbl_GetNbInstances(c) < T5Db_Count(db, T5TB_FBINST)) return T5RET_HOT_FBICOUNT;
  if (T5VMFbl_GetInstanceDataSize(c) > T5Db_TableSize(db, T5TB_FBINSTDATA)) return T5RET_HOT_FBIDATA;
  if (!sameClasses(c, db)) return T5RET_HOT_FBICLASS;
  if (T5VMFbl_GetNbCustomRows(c) != T5Db_Alloc(db, T5TB_CUSFCT)) return T5RET_HOT_CFCALLOC;
  if (!sameProgramKinds(c, db)) return T5RET_HOT_PRGKIND;
  if (T5VMCode_GetNbProg(c) > T5Db_Alloc(db, T5TB_PROG)) return T5RET_HOT_NBPRG;
  return 0;
}

// The heap lives inside the database (or beside it, a heap of separate
// blocks) with the form and size it was built with, and neither a change nor
// a hot start makes it anew: a code that asks for another heap cannot take
// this database over.
bool sameHeap(const T5CodeImage& c, uint8_t* db) {
  // A positive size asks for a heap buffer of that many bytes, a negative one for separate blocks,
  // and 0 for no heap.
  const int32_t wanted = T5VMCode_GetHeapSize(c);
  const uint32_t raw = T5Db_TableSize(db, T5TB_CODE);
  // The buffer follows the code descriptor in the same table, so whatever exceeds the descriptor's
  // size is heap.
  const uint32_t buffer = raw > T5CODEDESC_SIZE ? raw - T5CODEDESC_SIZE : 0;
  if (wanted > 0) return buffer == static_cast<uint32_t>(wanted);
  if (buffer) return false;
  const bool separate = UTIL_GetDword(codeDesc(db) + T5CD_HEAP) == T5CD_HEAP_MALLOC;
  return (wanted < 0) == separate;
}

// As with the variable areas, the allocation must match and the pairs in use may not become fewer.
int checkXv(const T5CodeImage& c, uint8_t* db) {
  if (T5VMCode_GetNbXV(c) != T5Db_Alloc(db, T5TB_XV)) return T5RET_HOT_XVALLOC;
  if (nbXvPairs(c) < T5Db_Count(db, T5TB_XV)) return T5RET_HOT_XVCOUNT;
  return 0;
}

// The new areas zeroed and the code's counts adopted; new strings placed
// after the existing ones, empty.
void adoptAreas(const T5CodeImage& c, uint8_t* db) {
  for (int area = 0; area < T5AREA_COUNT; ++area) {
    int t = T5Db_AreaTable(area);
    uint32_t from = T5Db_Count(db, t), decl = T5VMCode_GetDeclCount(c, area);
    // Strings are left out here: their new entries can only be emptied once the string pointers
    // are set, which emptyNewStrings relies on.
    if (area != T5AREA_STRING && decl > from) {
      uint32_t size = UTIL_GetWord(T5Db_Desc(db, t) + T5DESC_SIZEOF);
      // With 10 elements of 4 bytes in use and 12 declared, the 8 bytes from offset 40 are cleared
      // and the first 40 stay untouched.
      std::memset(T5Db_Table(db, t) + size * from, 0, size * (decl - from));
    }
    setCounts(db, t, decl, T5VMCode_GetInitCount(c, area));
  }
}

void emptyNewStrings(uint8_t* db, uint32_t from) {
  uint32_t n = T5Db_Count(db, T5TB_STRING);
  // Byte 0, the maximum length, is kept; only the two bytes after it are cleared.
  for (uint32_t i = from; i < n; ++i)
    if (uint8_t* s = T5Db_String(db, i)) s[1] = s[2] = 0;
}

// Stops at the first service that fails, so those after it are then not rebuilt.
int rebuildServices(const T5CodeImage& c, uint8_t* db) {
  if (T5MB_BuildHOT(c, db)) return T5RET_HOT_MODBUS;
  if (T5VMAsi_HotStart(c, T5Db_Table(db, T5TB_ASI), db)) return T5RET_ASI;
  if (T5VMCan_BuildHot(c, db)) return T5RET_HOT_CAN;
  // The table is cleared and its used count set to 0 before T5EAX_BuildHOT gets it; the allotted
  // count stays.
  std::memset(T5Db_Table(db, T5TB_EA), 0, T5Db_TableSize(db, T5TB_EA));
  setCounts(db, T5TB_EA, T5Db_Count(db, T5TB_EA), 0);
  if (T5EAX_BuildHOT(c, db)) return T5RET_HOT_EAX;
  if (T5DDKC_BuildHot(db, c)) return T5RET_HOT_DRVKIT;
  return 0;
}

}  // namespace

int T5VMCode_CanUpdateStatus(const T5CodeImage& c, uint8_t* db) {
  // At most 15 characters are compared.
  return std::strncmp(reinterpret_cast<const char*>(status(db) + T5ST_NAME), T5VMCode_GetAppName(c), kNameSize - 1) ==
                 0
             ? 1
             : 0;
}

// Returns 0 on success and 1 when the names differ, the opposite sense of
// T5VMCode_CanUpdateStatus. Nothing is written in the second case.
int T5VMCode_UpdateStatus(const T5CodeImage& c, uint8_t* db) {
  if (!T5VMCode_CanUpdateStatus(c, db)) return 1;
  uint8_t* st = status(db);
  uint32_t a = c.section(T5SEC_APP);
  UTIL_PutDword(st + T5ST_TRIGGER, c.d(a + 24));
  UTIL_PutDword(st + T5ST_APPID, c.d(a + 16));
  UTIL_PutDword(st + T5ST_APPID + 4, c.d(a + 20));
  uint32_t ref = c.d(a + 28);
  // The value sits in the dword just before the referenced position, so a reference below 4 has
  // none and 0 is stored.
  UTIL_PutDword(st + T5ST_APPID + 8, ref >= 4 ? c.d(ref - 4) : 0);
  UTIL_PutDword(st + T5ST_APPID + 12, c.w(a + 34));
  return 0;
}

// Returns 1 when the layout fits and 0 when it does not, with the refusal code in out. With apply
// 0 it only checks; with apply 1 it checks again and then adopts the new counts.
int T5VMHot_PrcVarMap(const T5CodeImage& c, uint8_t* db, int apply, int* out) {
  int r = checkAreas(c, db);
  // Left out when applying: T5VM_BuildHOT has by then already set up the programs and block
  // instances for the new code.
  if (!r && !apply) r = checkBlocksAndPrograms(c, db);
  if (!r) r = checkXv(c, db);
  if (r) {
    if (out) *out = r;
    return 0;
  }
  if (apply) {
    // Must be read before adoptAreas replaces the count, as it marks where the new strings begin.
    uint32_t strings = T5Db_Count(db, T5TB_STRING);
    adoptAreas(c, db);
    T5VMCode_SetStringPointers(c, db);
    emptyNewStrings(db, strings);
  }
  return 1;
}

// Only the counts go back. Values of variables that the change had added stay in memory, beyond
// the declared range.
int T5VMHot_UndoVarMap(const T5CodeImage& previous, uint8_t* db) {
  if (!sameProgramKinds(previous, db)) return 0;
  for (int area = 0; area < T5AREA_COUNT; ++area)
    setCounts(db, T5Db_AreaTable(area), T5VMCode_GetDeclCount(previous, area), T5VMCode_GetInitCount(previous, area));
  return 1;
}

// The checks run from general to specific, and the first failure is logged and returned. Most
// helpers called here answer nonzero for a refusal, but T5VMHot_PrcVarMap and sameHeap answer
// nonzero for a match.
int T5VM_CanHOTStart(const T5CodeImage& c, uint8_t* db) {
  // Without a database there is no log to write to, so this case returns directly.
  if (!db) return T5RET_ERROR;
  if (!c.p || T5VMCode_CheckCode(c) != T5RET_OK) return refuse(db, T5RET_HOT_BADCODE);
  uint8_t* cd = codeDesc(db);
  if (UTIL_GetDword(cd + T5CD_MAGIC) != T5CD_MAGIC_VALUE) return refuse(db, T5RET_HOT_MAGIC);
  if (word15(c) != UTIL_GetDword(status(db) + kWord15)) return refuse(db, T5RET_HOT_WORD15);
  if (!T5VMCode_CanUpdateStatus(c, db)) return refuse(db, T5RET_HOT_APPNAME);
  uint32_t stamp = T5VMCode_GetFullBuildStamp(c);
  // A stamp of 0 does not count as a match, even if both sides hold 0.
  if (!stamp || stamp != UTIL_GetDword(cd + T5CD_STAMP)) return refuse(db, T5RET_HOT_STAMP);
  if (int r = breakpointsOrStep(db)) return refuse(db, r);
  if (T5VMCode_GetSfcCrc(c) != UTIL_GetDword(cd + T5CD_SFCCRC)) return refuse(db, T5RET_HOT_SFCCRC);
  int layout = 0;
  if (!T5VMHot_PrcVarMap(c, db, 0, &layout)) return refuse(db, layout);
  if (T5VMRsc_Exist(db)) return refuse(db, T5RET_HOT_RESOURCES);
  if (T5VMCode_GetNbActiveTime(c) > T5Db_Alloc(db, T5TB_ACTIME)) return refuse(db, T5RET_HOT_TIMERS);
  if (T5Ios_CanHotRestart(c, db)) return refuse(db, T5RET_HOT_IOS);
  if (T5VMCode_GetCTSegUsedSize(c) > T5Db_TableSize(db, T5TB_CTSEG)) return refuse(db, T5RET_HOT_CTSEG);
  if (!sameHeap(c, db)) return refuse(db, T5RET_HEAP);
  if (T5DDKC_CanBuildHot(db, c)) return refuse(db, T5RET_HOT_DRVKIT);
  if (T5VMWarm_CanUpdatePointers(c, db)) return refuse(db, T5RET_HOT_RETAIN);
  if (T5VMMap_CanHotRestart(db, c)) return refuse(db, T5RET_HOT_MAP);
  if (T5VMCode_CanHOTBuildTaskList(c)) return refuse(db, T5RET_HOT_NBTASK);
  if (stackCheck(c, db)) return refuse(db, T5RET_HOT_STACK);
  if (T5MB_CanBuildHOT(c, db)) return refuse(db, T5RET_HOT_MODBUS);
  if (T5VMAsi_CanHotStart(c, T5Db_Table(db, T5TB_ASI), T5Db_TableSize(db, T5TB_ASI))) return refuse(db, T5RET_ASI);
  if (T5VMCan_CanBuildHot(c, db)) return refuse(db, T5RET_HOT_CAN);
  if (T5EAX_CanBuildHOT(c, db)) return refuse(db, T5RET_HOT_EAX);
  return T5RET_OK;
}

// The order of the steps matters, as later ones use pointers and counts set by earlier ones. A
// failure after step 2 returns with the database partly rebuilt; nothing is rolled back here.
int T5VM_BuildHOT(const T5CodeImage& c, uint8_t* db, uint32_t now) {
  if (!c.p || !db || T5VMCode_CheckCode(c) != T5RET_OK) return T5RET_ERROR;
  // 1. Pause and breakpoints forgotten; the next cycle is not a first one.
  uint8_t* st = status(db);
  UTIL_PutWord(st + T5ST_PRGPAUSED, 0);
  UTIL_PutWord(st + T5ST_POSPAUSED, 0);
  UTIL_PutWord(st + T5ST_PAUSECLEAR, 0);
  std::memset(st + T5ST_BREAKPOINTS, 0, T5BKP_COUNT * T5BKP_SIZE);
  // The time is kept within one day and 0 is replaced by 1: 86400005 is stored as 5, and 86400000
  // as 1.
  now %= kDay;
  UTIL_PutDword(st + T5ST_CURTIME, now ? now : 1);
  // Only the breakpoint flag is dropped. If step mode is on, its flag remains and
  // breakpointsOrStep below still refuses the change.
  T5Db_SetFlags(db, static_cast<uint16_t>(T5Db_Flags(db) & ~T5FLAG_BKP));
  uint8_t* cd = codeDesc(db);
  if (UTIL_GetDword(cd + T5CD_MAGIC) != T5CD_MAGIC_VALUE) return T5RET_HOT_MAGIC;
  if (word15(c) != UTIL_GetDword(st + kWord15)) return refuse(db, T5RET_HOT_WORD15);
  // 2. Status and checks.
  if (T5VMCode_UpdateStatus(c, db)) return T5RET_ERROR;
  uint32_t stamp = T5VMCode_GetFullBuildStamp(c);
  if (!stamp || stamp != UTIL_GetDword(cd + T5CD_STAMP)) return T5RET_HOT_STAMP;
  if (int r = breakpointsOrStep(db)) return r;
  if (T5VMCode_GetSfcCrc(c) != UTIL_GetDword(cd + T5CD_SFCCRC)) return T5RET_HOT_SFCCRC;
  int r = 0;
  // A dry run of the layout check while the tables still hold the old counts; the adopting call
  // comes in step 7.
  if (!T5VMHot_PrcVarMap(c, db, 0, &r)) return r;
  if (T5VMRsc_Exist(db)) return T5RET_HOT_RESOURCES;
  if (T5VMCode_GetNbActiveTime(c) > T5Db_Alloc(db, T5TB_ACTIME)) return T5RET_HOT_TIMERS;
  uint32_t from[T5AREA_COUNT];
  // The old counts are saved because step 7 overwrites them, and T5VMCode_ApplyInit needs to know
  // where the new variables start.
  for (int area = 0; area < T5AREA_COUNT; ++area) from[area] = T5Db_Count(db, T5Db_AreaTable(area));
  uint32_t keptInstances = T5Db_Count(db, T5TB_FBINST);
  // Row 0 is not an instance, so a count of 5 means 4 instances to keep. The test prevents 0 - 1
  // from wrapping.
  keptInstances = keptInstances ? keptInstances - 1 : 0;
  // Saved for T5VMCode_ApplyInit, since the field gets the new code's size right after that call.
  uint32_t ctUsed = UTIL_GetDword(cd + T5CD_CTUSED);
  // 3. Code descriptor, programs.
  T5VM_SetCodeDescriptor(c, db);
  T5VMCode_SetProgramPointers(c, db);
  T5VMPrg_ActivateNewPrograms(db);
  // 4. A reloaded database has moved: its heap is relocated.
  if (!(UTIL_GetDword(st + T5ST_FLAGS2) & T5FLAG2_NOEDGE) && T5VMCode_AllocHeap(c, db, true)) return T5RET_HEAP;
  // 5. Call stack, map, blocks.
  if (stackCheck(c, db)) return T5RET_HOT_STACK;
  if (T5VMMap_HotRestart(db, c)) return T5RET_HOT_MAP;
  T5VMFbl_Link(c, db);
  T5VMFbl_InitInstances(c, db, 0);
  // Receives the number of instances to keep, so that those already running can be told from the
  // added ones.
  T5VMFbl_InitNewInstances(c, db, keptInstances);
  T5VMFbl_InitCustomFunctions(c, db);
  // 6. Running TIME variables restarted.
  T5VMTmr_HotRestartTimers(db);
  // 7. Data layout adopted; new variables get their initial values.
  if (!T5VMHot_PrcVarMap(c, db, 1, &r)) return r;
  // Runs after the layout is adopted, because the counts and string pointers must already cover
  // the new variables.
  T5VMCode_ApplyInit(c, db, from, ctUsed);
  UTIL_PutDword(cd + T5CD_CTUSED, T5VMCode_GetCTSegUsedSize(c));
  // 8. I/O, retained runs, external variables, tasks.
  if (T5Ios_HotRestart(c, db)) return T5RET_HOT_IOS;
  // From here on the helpers' own codes are passed to the caller unchanged.
  if ((r = T5VMWarm_UpdatePointers(c, db))) return r;
  if ((r = T5VMCode_SetXVPointers(c, db))) return r;
  if ((r = T5VMCode_BuildTaskList(c, db))) return r;
  // 9. Services.
  return rebuildServices(c, db);
}

// Pauses and breakpoints are not cleared as in T5VM_BuildHOT; they make the call return before
// anything is written.
int T5VM_UndoHOTChange(const T5CodeImage& c, uint8_t* db, uint32_t now) {
  if (!c.p || !db || T5VMCode_CheckCode(c) != T5RET_OK) return T5RET_ERROR;
  if (int r = breakpointsOrStep(db)) return r;
  uint8_t* cd = codeDesc(db);
  if (UTIL_GetDword(cd + T5CD_MAGIC) != T5CD_MAGIC_VALUE) return T5RET_HOT_MAGIC;
  if (T5VMCode_UpdateStatus(c, db)) return T5RET_ERROR;
  uint32_t stamp = T5VMCode_GetFullBuildStamp(c);
  if (!stamp || stamp != UTIL_GetDword(cd + T5CD_STAMP)) return T5RET_HOT_STAMP;
  if (T5VMCode_GetSfcCrc(c) != UTIL_GetDword(cd + T5CD_SFCCRC)) return T5RET_HOT_SFCCRC;
  if (!T5VMHot_UndoVarMap(c, db)) return 0;
  // Same rule as in the build: the time within the day, with 1 in place of 0.
  UTIL_PutDword(status(db) + T5ST_CURTIME, now % kDay ? now % kDay : 1);
  T5VM_SetCodeDescriptor(c, db);
  T5VMCode_SetProgramPointers(c, db);
  T5VMPrg_ActivateNewPrograms(db);
  T5VMCode_SetStringPointers(c, db);
  if (T5VMMap_HotRestart(db, c)) return T5RET_HOT_MAP;
  uint32_t from[T5AREA_COUNT];
  // Read after the counts went back, so these are the previous code's own counts and no variable
  // lies beyond them as new.
  for (int area = 0; area < T5AREA_COUNT; ++area) from[area] = T5Db_Count(db, T5Db_AreaTable(area));
  T5VMCode_ApplyInit(c, db, from, T5VMCode_GetCTSegUsedSize(c));
  if (T5Ios_HotRestart(c, db)) return T5RET_HOT_IOS;
  UTIL_PutDword(cd + T5CD_CTUSED, T5VMCode_GetCTSegUsedSize(c));
  int r = 0;
  if ((r = T5VMWarm_UpdatePointers(c, db)) || (r = T5VMCode_SetXVPointers(c, db)) ||
      (r = T5VMCode_BuildTaskList(c, db)) || (r = rebuildServices(c, db)))
    return r;
  // A stamp of 0 matches no code, so both T5VM_CanHOTStart and T5VM_BuildHOT refuse until a stamp
  // is written again.
  UTIL_PutDword(cd + T5CD_STAMP, 0);
  return T5RET_OK;
}
