// IEC VM cycle: clocks, tasks, program execution, breakpoints, call stack
// across a pause, cycle time; and the default cycle handler.
#include "iec/t5_vm.h"

#include <cstring>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/t5_bsmp.h"
#include "iec/t5_db.h"
#include "iec/t5_fbl.h"
#include "iec/t5_heap.h"
#include "iec/t5_hot.h"
#include "iec/t5_log.h"
#include "iec/t5_tic.h"
#include "iec/t5_warm.h"
#include "iec/target/t5_asi.h"
#include "iec/target/t5_ddk.h"
#include "iec/target/t5_vmcan.h"
#include "ieclib/ea/t5_ea.h"
#include "ieclib/eax/t5_eax.h"
#include "ieclib/evs/t5_evs.h"
#include "ieclib/mb/t5_mb.h"

namespace {

// Drives an application from start to stop by cycling its programs over the shared database.
// T5Def_Cycle exchanges I/O, lets T5VM_Cycle advance the clock and timers and run the programs,
// then handles events; programs follow the list of task 0, or table order when there are no tasks.
// The status table carries the state between calls: clock, flags, breakpoints and the paused
// program, which together with the call stack lets a later cycle resume a pause. Start and change
// functions must build the database before services and events are opened, and stopping shuts it
// down last.
constexpr uint32_t kDay = 86400000u;
// Either flag allows a cyclic pass. endCyclic drops ONECYCLE, so with RUN off it grants a single
// pass.
constexpr uint16_t kRunnable = T5FLAG_RUN | T5FLAG_ONECYCLE;
// Bytes per call stack entry; the first word of entry 0 is the outermost program's number.
constexpr uint32_t kFrame = 4;
constexpr uint32_t kHeapPasses = 32;
constexpr uint32_t kMaxTaskName = 64;
constexpr char kTaskBegin[] = "@@B", kTaskEnd[] = "@@E";

uint8_t* status(uint8_t* db) { return T5Db_Table(db, T5TB_STATUS); }
uint8_t* prgRow(uint8_t* db, uint32_t p) { return T5Db_Table(db, T5TB_PROG) + T5PRG_SIZE * p; }
// Highest program number (the count includes row 0).
uint32_t nbProg(uint8_t* db) {
  // Clamped to the allocated rows so that loops up to the result stay inside the table. An empty
  // table gives 0 instead of wrapping.
  uint32_t n = T5Db_Count(db, T5TB_PROG), alloc = T5Db_Alloc(db, T5TB_PROG);
  if (n > alloc) n = alloc;
  return n ? n - 1u : 0u;
}
bool runnable(uint8_t* db) { return T5Db_Flags(db) & kRunnable; }
uint32_t depth(uint8_t* db) { return T5Db_Used(db, T5TB_CALLSTACK); }
// The stack table's used count serves as the call depth. Depth d means entries 0 to d matter,
// which is why a save copies d + 1 of them.
void setDepth(uint8_t* db, uint32_t d) {
  UTIL_PutWord(T5Db_Desc(db, T5TB_CALLSTACK) + T5DESC_USED, static_cast<uint16_t>(d));
}

// Word k of the program list of task row t (0 past its end or the image).
uint16_t taskProgram(const T5CodeImage& code, uint8_t* db, uint16_t t, uint32_t k) {
  uint32_t list = UTIL_GetDword(T5Db_Table(db, T5TB_TASK) + T5TASK_SIZE * t + 4);
  return code.w(list + 2 * k);
}
bool taskNameIs(const T5CodeImage& code, uint8_t* db, uint16_t t, const char* name) {
  uint32_t at = UTIL_GetDword(T5Db_Table(db, T5TB_TASK) + T5TASK_SIZE * t);
  uint32_t n = static_cast<uint32_t>(std::strlen(name));
  // The terminator must lie in the image too, and comparing it makes the match exact: "@@B" does
  // not match "@@B2".
  if (!code.has(at, n + 1) || n >= kMaxTaskName) return false;
  return std::memcmp(code.p + at, name, n) == 0 && code.p[at + n] == 0;
}

// Runs program p when its status allows it; the run's result (1 when not run).
int runProgram(const T5CodeImage& code, uint8_t* db, uint16_t p) {
  // A skipped program reports 1 so that the callers' loops go on; 0 is kept for a run that failed
  // or paused. Program 0 is refused because T5VMTic_Run takes it for the execution buffer.
  if (p == 0 || p > nbProg(db)) return 1;
  uint16_t s = UTIL_GetWord(prgRow(db, p) + T5PRG_STATUS);
  // Either bit makes a program eligible, but SUSPENDED overrides both: status 0x03 does not run.
  if (!(s & (T5PRGST_ACTIVE | T5PRGST_SFCPENDING)) || (s & T5PRGST_SUSPENDED)) return 1;
  if (!UTIL_GetDword(prgRow(db, p) + T5PRG_CODE)) return 1;
  return T5VMTic_Run(db, code, p);
}

// ONECYCLE and NOEDGE last for one cyclic pass, and are cleared even when the pass ran no program.
void endCyclic(uint8_t* db) {
  uint8_t* st = status(db);
  T5Db_SetFlags(db, T5Db_Flags(db) & ~T5FLAG_ONECYCLE);
  UTIL_PutDword(st + T5ST_FLAGS2, UTIL_GetDword(st + T5ST_FLAGS2) & ~T5FLAG2_NOEDGE);
}

void countCycle(uint8_t* db) {
  uint8_t* st = status(db);
  UTIL_PutDword(st + T5ST_CYCLES, UTIL_GetDword(st + T5ST_CYCLES) + 1);
}

void setNow(uint8_t* db, uint32_t now) { UTIL_PutDword(status(db) + T5ST_CURTIME, now % kDay); }

void compactHeap(uint8_t* db) {
  if (uint8_t* h = T5Db_Heap(db)) T5Heap_Compact(reinterpret_cast<T5Heap*>(h), kHeapPasses);
}

}  // namespace

// ---- cycle and tasks ----

int T5VM_Cycle(const T5CodeImage& code, uint8_t* db, uint32_t now) {
  uint16_t f = T5Db_Flags(db);
  if (f & T5FLAG_ERROR) return 1;
  // A stop request is turned into the error state here, so later cycles leave at the test above.
  if (f & T5FLAG_STOPREQ) {
    T5Db_SetFlags(db, static_cast<uint16_t>((f & ~T5FLAG_RUN) | T5FLAG_ERROR));
    return 1;
  }
  now %= kDay;
  // A stored time of 0 marks the first cycle: a cycle that falls on the
  // clock's midnight is stamped 1 ms, as a hot start is, so that the next
  // cycle does not take itself for the first and run "@@B" again.
  if (!now) now = 1;
  uint8_t* st = status(db);
  uint32_t stored = UTIL_GetDword(st + T5ST_CURTIME);
  if (stored) {
    // Adding a day before subtracting keeps the unsigned difference valid across midnight: stored
    // 86399990 and now 10 give 20 ms. With 990 ms carried over that makes 1010, so one second is
    // counted and 10 ms remain.
    uint32_t ms = UTIL_GetDword(st + T5ST_MSREMAIN) + (now + kDay - stored) % kDay;
    if (ms >= 1000) {
      UTIL_PutDword(st + T5ST_SECONDS, UTIL_GetDword(st + T5ST_SECONDS) + ms / 1000);
      ms %= 1000;
    }
    UTIL_PutDword(st + T5ST_MSREMAIN, ms);
    // The clock is stored before the timers are updated, because T5VMTmr_UpdateTimers gets no time
    // of its own.
    setNow(db, now);
    T5VMTmr_UpdateTimers(db);
  } else {
    setNow(db, now);
    T5VMTmr_UpdateTimers(db);
    uint16_t t = 0;
    // The begin task runs ahead of the first cyclic programs. Its update argument is 0 because the
    // timers have just been brought up to date.
    if (T5VM_FindTask(code, db, kTaskBegin, &t) == 0) T5VM_PerformTask(code, db, t, now, 0);
  }
  if (T5Db_Used(db, T5TB_TASK)) {
    T5VMPrg_Task(code, db, 0, 1);
    // Called here because T5VMPrg_Task leaves the buffer alone, whereas T5VMPrg_Execute processes
    // it itself.
    T5VMPrg_ProcessExecBuffer(code, db);
  } else {
    T5VMPrg_Execute(code, db);
  }
  compactHeap(db);
  return 0;
}

// Runs a task outside the cycle. The RUN flag is not consulted, so this also works while the
// application is paused; only an error or a stop request prevents it. A `now` of 0 keeps the
// stored clock.
int T5VM_PerformTask(const T5CodeImage& code, uint8_t* db, uint16_t t, uint32_t now, int update) {
  uint16_t f = T5Db_Flags(db);
  if (t >= T5Db_Used(db, T5TB_TASK) || (f & T5FLAG_ERROR)) return 1;
  if (f & T5FLAG_STOPREQ) {
    T5Db_SetFlags(db, static_cast<uint16_t>((f & ~T5FLAG_RUN) | T5FLAG_ERROR));
    return 1;
  }
  if (now) setNow(db, now);
  if (update) T5VMTmr_UpdateTimers(db);
  T5VMPrg_Task(code, db, t, 0);
  return 0;
}

int T5VM_FindTask(const T5CodeImage& code, uint8_t* db, const char* name, uint16_t* task) {
  uint16_t n = T5Db_Used(db, T5TB_TASK);
  // Starts at 1 because task 0 is the cyclic one, which leaves 0 free as the "not found" value. Of
  // equal names the first wins.
  for (uint16_t t = 1; t < n && t < T5MAX_TASK; ++t) {
    if (taskNameIs(code, db, t, name)) {
      *task = t;
      return 0;
    }
  }
  *task = 0;
  return 1;
}

// Runs a task's program list, picking up at a paused program. A non-cyclic call ignores the run
// flags, counts no cycle and leaves the one-pass flags for the cyclic call. Returns 0 when a
// program failed or paused, 1 after a completed or empty list.
int T5VMPrg_Task(const T5CodeImage& code, uint8_t* db, uint16_t task, int cyclic) {
  uint8_t* st = status(db);
  int result = 1;
  if (!cyclic || runnable(db)) {
    uint16_t start = UTIL_GetWord(st + T5ST_PRGPAUSED);
    // A restart abandons the pause: without clearing the stack, the resume position and the pause
    // marks together, the program would continue in the middle of its old run.
    if (UTIL_GetDword(st + T5ST_FLAGS2) & T5FLAG2_RESTART) {
      setDepth(db, 0);
      if (start && start <= nbProg(db)) UTIL_PutDword(prgRow(db, start) + T5PRG_RESUME, 0);
      UTIL_PutWord(st + T5ST_PRGPAUSED, 0);
      UTIL_PutWord(st + T5ST_POSPAUSED, 0);
      start = 0;
    }
    // When the pause lies inside a call, the task list is searched for the outermost caller, found
    // in stack entry 0.
    if (start && depth(db)) start = UTIL_GetWord(T5Db_Table(db, T5TB_CALLSTACK));
    uint32_t k = 0;
    if (start) {
      while (taskProgram(code, db, task, k) && taskProgram(code, db, task, k) != start) ++k;
    }
    for (uint16_t p; (p = taskProgram(code, db, task, k)) != 0; ++k) {
      // The depth may be reset only while nothing is paused, since a resume needs the stack. It is
      // tested per program because a resumed one can finish and end the pause.
      if (UTIL_GetWord(st + T5ST_PRGPAUSED) == 0) setDepth(db, 0);
      // Tested again for each program, as an earlier one can have switched running off.
      if (cyclic && !runnable(db)) break;
      result = runProgram(code, db, p);
      if (result == 0) break;
    }
    if (!cyclic) return result;
    // A cycle cut short by a pause is not counted until a later call completes it.
    if (UTIL_GetWord(st + T5ST_PRGPAUSED) == 0) countCycle(db);
  }
  endCyclic(db);
  return result;
}

int T5VMPrg_Execute(const T5CodeImage& code, uint8_t* db) {
  uint8_t* st = status(db);
  if (runnable(db)) {
    uint32_t n = nbProg(db);
    for (uint16_t p = 1; p <= n; ++p) {
      if (UTIL_GetWord(st + T5ST_PRGPAUSED) == 0) setDepth(db, 0);
      if (runProgram(code, db, p) == 0) break;
    }
    countCycle(db);
  }
  endCyclic(db);
  // Outside the runnable test, so code in the buffer is executed even while the programs stand
  // still.
  T5VMPrg_ProcessExecBuffer(code, db);
  return 0;
}

void T5VMPrg_ProcessExecBuffer(const T5CodeImage& code, uint8_t* db) {
  uint8_t* st = status(db);
  uint32_t len = UTIL_GetWord(st + T5ST_EXECLEN);
  if (!len) return;
  uint32_t room = T5Db_TableSize(db, T5TB_EXEC);
  // The image reaches two bytes past the stored length but not past the table: in a 64-byte table,
  // length 10 gives 12 and length 63 gives 64.
  uint32_t size = len + 2 < room ? len + 2 : room;
  T5VMTic_Run(db, T5CodeImage{T5Db_Table(db, T5TB_EXEC), size}, 0, &code);
  // Cleared whatever the result, so buffered code runs once and is not repeated after an error.
  UTIL_PutWord(st + T5ST_EXECLEN, 0);
}

void T5VMPrg_ActivateAllPrograms(uint8_t* db) {
  uint32_t n = nbProg(db);
  for (uint32_t p = 1; p <= n; ++p) {
    uint8_t* r = prgRow(db, p);
    uint16_t kind = UTIL_GetWord(r + T5PRG_KIND);
    // The whole word is replaced, so SUSPENDED and the other bits are lost too. Kinds other than 0
    // and 1 start inactive.
    UTIL_PutWord(r + T5PRG_STATUS, kind == 0 ? T5PRGST_ACTIVE : kind == 1 ? T5PRGST_SFCPENDING : 0);
  }
}

void T5VMPrg_ActivateNewPrograms(uint8_t* db) {
  uint32_t n = nbProg(db);
  for (uint32_t p = 1; p <= n; ++p) {
    uint8_t* r = prgRow(db, p);
    uint16_t kind = UTIL_GetWord(r + T5PRG_KIND);
    // Unlike in T5VMPrg_ActivateAllPrograms, these two kinds keep the status they have.
    if (kind == 1 || kind == 2) continue;
    UTIL_PutWord(r + T5PRG_STATUS, kind == 3 ? 0 : T5PRGST_ACTIVE);
  }
}

void T5VM_SetPauseMode(uint8_t* db, int pause) {
  uint16_t f = T5Db_Flags(db);
  T5Db_SetFlags(db, pause ? static_cast<uint16_t>(f & ~T5FLAG_RUN) : static_cast<uint16_t>(f | T5FLAG_RUN));
}

// Records the duration and returns the wait until the next multiple of the trigger period. With a
// period of 10, a duration of 3 waits 7, and 25 logs an overflow and waits 5. Exactly 10 is no
// overflow and waits a full 10. A period of 0 means no wait and must leave before the modulo.
uint32_t T5VM_RegisterCycleTime(uint8_t* db, uint32_t d) {
  uint8_t* st = status(db);
  if (d > UTIL_GetDword(st + T5ST_MAXDURATION)) UTIL_PutDword(st + T5ST_MAXDURATION, d);
  UTIL_PutDword(st + T5ST_DURATION, d);
  uint32_t s = UTIL_GetDword(st + T5ST_TRIGGER);
  if (!s) return 0;
  if (d > s) {
    UTIL_PutDword(st + T5ST_OVERFLOW, UTIL_GetDword(st + T5ST_OVERFLOW) + 1);
    T5VMLog_Push(db, T5LOG_CYCLEOVER, 0, d);
  }
  return s - d % s;
}

// ---- breakpoints ----

namespace {
// The flag sums up the table so that T5VMPrg_IsBreakpoint can leave early; every edit of the table
// has to end here or breakpoints would be missed.
void recomputeBkpFlag(uint8_t* db) {
  uint8_t* b = status(db) + T5ST_BREAKPOINTS;
  bool any = false;
  for (uint32_t i = 0; i < T5BKP_COUNT; ++i) any |= UTIL_GetWord(b + T5BKP_SIZE * i + 4) != T5BKP_FREE;
  uint16_t f = T5Db_Flags(db);
  T5Db_SetFlags(db, any ? static_cast<uint16_t>(f | T5FLAG_BKP) : static_cast<uint16_t>(f & ~T5FLAG_BKP));
}
}  // namespace

void T5VMPrg_SetBreakpoint(uint8_t* db, uint16_t program, uint16_t position, uint16_t kind) {
  uint8_t* b = status(db) + T5ST_BREAKPOINTS;
  // Program 0 with the free kind clears the whole table.
  if (program == 0 && kind == T5BKP_FREE) {
    std::memset(b, 0, T5BKP_COUNT * T5BKP_SIZE);
    recomputeBkpFlag(db);
    return;
  }
  uint8_t* e = nullptr;
  for (uint32_t i = 0; i < T5BKP_COUNT && !e; ++i) {
    uint8_t* x = b + T5BKP_SIZE * i;
    if (UTIL_GetWord(x + 4) != T5BKP_FREE && UTIL_GetWord(x) == program && UTIL_GetWord(x + 2) == position) {
      // A one-shot request does not replace an entry already at that position, so a lasting
      // breakpoint survives it.
      if (kind == T5BKP_ONESHOT) return;
      e = x;
    }
  }
  for (uint32_t i = 0; i < T5BKP_COUNT && !e; ++i)
    if (UTIL_GetWord(b + T5BKP_SIZE * i + 4) == T5BKP_FREE) e = b + T5BKP_SIZE * i;
  // With no match and no free slot the request is dropped without notice.
  if (!e) return;
  if (kind == T5BKP_FREE) {
    std::memset(e, 0, T5BKP_SIZE);
  } else {
    UTIL_PutWord(e, program);
    UTIL_PutWord(e + 2, position);
    UTIL_PutWord(e + 4, kind);
  }
  recomputeBkpFlag(db);
}

int T5VMPrg_IsBreakpoint(uint8_t* db, uint16_t program, uint16_t position, uint16_t alternative) {
  if (!(T5Db_Flags(db) & T5FLAG_BKP)) return 0;
  uint8_t* b = status(db) + T5ST_BREAKPOINTS;
  for (uint32_t i = 0; i < T5BKP_COUNT; ++i) {
    uint8_t* e = b + T5BKP_SIZE * i;
    uint16_t p = UTIL_GetWord(e), pos = UTIL_GetWord(e + 2), kind = UTIL_GetWord(e + 4);
    if (kind == T5BKP_FREE) continue;
    // Three ways to match: program and position; program 0xFFFF, which compares with `alternative`
    // instead; and a one-shot at position 0, which hits anywhere in its program.
    bool hit = (p == program && pos == position) || (p == 0xFFFF && pos == alternative) ||
               (kind == T5BKP_ONESHOT && pos == 0 && p == program);
    if (!hit) continue;
    if (kind == T5BKP_BREAK) return 1;
    if (kind == T5BKP_ONESHOT) {
      std::memset(e, 0, T5BKP_SIZE);
      recomputeBkpFlag(db);
      return 1;
    }
    // A trace only logs and the scan goes on, so a later entry for the same place can still stop
    // the program. Position 0x12 in program 3 is logged as 0x00120003.
    if (kind == T5BKP_TRACE)
      T5VMLog_Push(db, T5LOG_TRACEPOINT, 0,
                   (uint32_t{p == 0xFFFF ? alternative : position} << 16) | program);
  }
  return 0;
}

int T5VMPrg_HasPausedProgram(uint8_t* db) {
  for (uint32_t p = 1; p <= nbProg(db); ++p)
    if (UTIL_GetDword(prgRow(db, p) + T5PRG_RESUME)) return 1;
  return 0;
}

int T5VMPrg_HasBreapointOrStep(uint8_t* db) {
  if (T5Db_Flags(db) & (T5FLAG_BKP | T5FLAG_STEP)) return 1;
  return T5VMPrg_HasPausedProgram(db);
}

// ---- call stack across a pause ----

void T5VMPrg_SaveCallStack(uint8_t* db) {
  uint8_t* stack = T5Db_Table(db, T5TB_CALLSTACK);
  uint32_t d = depth(db);
  uint16_t outer = UTIL_GetWord(stack);
  if (outer == 0 || outer > nbProg(db)) return;
  uint8_t* r = prgRow(db, outer);
  uint32_t save = UTIL_GetDword(r + T5PRG_SAVEAREA);
  uint32_t alloc = T5Db_Alloc(db, T5TB_CALLSTACK);
  // `save` counts stack entries, not bytes. With save 10 and depth 2, entries 0 to 2 go to 10 to
  // 12 and the saved count is 3. No active call, no save area or too little room records 0,
  // meaning nothing to restore.
  if (d == 0 || save == 0 || save + d + 1 > alloc) {
    UTIL_PutWord(r + T5PRG_SAVED, 0);
    return;
  }
  std::memmove(stack + kFrame * save, stack, kFrame * (d + 1));
  UTIL_PutWord(r + T5PRG_SAVED, static_cast<uint16_t>(d + 1));
}

void T5VMPrg_RestoreCallStack(uint8_t* db, uint16_t program) {
  if (program == 0 || program > nbProg(db)) return;
  uint8_t* r = prgRow(db, program);
  // Resuming a pause on the running stack: the copy saved at the pause is
  // stale from now on, and restored by a later run it would send the
  // caller back into the callee, skipping the caller's part before the call.
  if (depth(db)) {
    UTIL_PutWord(r + T5PRG_SAVED, 0);
    return;
  }
  uint32_t n = UTIL_GetWord(r + T5PRG_SAVED), save = UTIL_GetDword(r + T5PRG_SAVEAREA);
  if (!n) return;
  uint8_t* stack = T5Db_Table(db, T5TB_CALLSTACK);
  if (save + n <= T5Db_Alloc(db, T5TB_CALLSTACK)) {
    std::memmove(stack, stack + kFrame * save, kFrame * n);
    // The saved count includes entry 0, so 3 entries restore depth 2.
    setDepth(db, n - 1);
  }
  // Cleared even when the copy did not fit, so that a saved stack is used at most once.
  UTIL_PutWord(r + T5PRG_SAVED, 0);
}

// ---- default handler ----

namespace {
void openServices(const T5CodeImage& code, uint8_t* db) {
  // A nonzero result is only traced: the application goes on without the connection.
  if (T5MB_Open(code, db)) T5EVSTRACE("Cannot open MODBUS client connection");
  if (T5EAX_Open(code, db)) T5EVSTRACE("Cannot open connections to external variables");
}
void openEvents(const T5CodeImage& code, uint8_t* db, uint8_t* evs) {
  if (!evs) return;
  if (T5EA_Open(code, db, evs)) T5EVSTRACE("Cannot produce all public variables");
}
void closeServices(uint8_t* db) {
  T5MB_Close(db);
  T5EAX_Close(db);
}
void setFlags2(uint8_t* db, uint32_t bits) {
  uint8_t* st = status(db);
  UTIL_PutDword(st + T5ST_FLAGS2, UTIL_GetDword(st + T5ST_FLAGS2) | bits);
}
// Change or its undo: the new code is already the registered code.
int applyChange(const T5CodeImage& code, uint8_t* db, uint8_t* evs, const char* name, uint32_t now,
                bool undo) {
  if (!code.p || !db) return T5RET_ERROR;
  // Connections are closed while the database is rebuilt, then opened again from the new code.
  closeServices(db);
  setFlags2(db, T5FLAG2_NOEDGE);
  int r = undo ? T5VM_UndoHOTChange(code, db, now) : T5VM_BuildHOT(code, db, now);
  if (r) return r;
  // Set both before and after the rebuild, so the next cycle skips edge detection whatever the
  // rebuild did to the flag word; endCyclic clears it.
  setFlags2(db, T5FLAG2_NOEDGE);
  openServices(code, db);
  openEvents(code, db, evs);
  if (evs) T5Evs_OnAppChange(evs, name);
  return T5RET_OK;
}
}  // namespace

int T5Def_Cycle(const T5CodeImage& code, uint8_t* db, uint32_t now, uint8_t* evs) {
  if (!db) return 0;
  if (!(T5Db_Flags(db) & (T5FLAG_ERROR | T5FLAG_STOPREQ))) T5EAX_Activate(code, db, now);
  // The exchange comes before the programs, so they work on fresh inputs, and what they write
  // waits for the next exchange.
  T5VM_FullIOExchangeEx(code, db, now);
  T5MB_Activate(db, now);
  T5MB_Exchange(db);
  int r = T5VM_Cycle(code, db, now);
  T5VMBsmp_Activate(db);
  if (evs) {
    T5EA_ManageChangeEvents(db, evs);
    T5Evs_Activate(evs, now);
  }
  return r;
}

namespace {
bool stepWithoutIo(uint8_t* db) {
  return (T5Db_Flags(db) & T5FLAG_STEP) && (UTIL_GetDword(status(db) + T5ST_FLAGS2) & T5FLAG2_STEPNOIO);
}
}  // namespace

int T5VM_FullIOExchangeEx(const T5CodeImage& code, uint8_t* db, uint32_t now) {
  if (!db || (T5Db_Flags(db) & T5FLAG_ERROR)) return 1;
  if (stepWithoutIo(db)) return 0;
  if (code.p) T5VMCan_Exchange(code, db, now);
  T5DDKC_Exchange(db, now);
  // Checks the flags again: under a pending stop request the two exchanges above still run, while
  // this one returns at once.
  T5VM_FullIOExchange(db);
  return 0;
}

void T5VM_FullIOExchange(uint8_t* db) {
  if (!db || (T5Db_Flags(db) & (T5FLAG_ERROR | T5FLAG_STOPREQ)) || stepWithoutIo(db)) return;
  T5VMAsi_Exchange(T5Db_Table(db, T5TB_ASI), db);
  T5Ios_Exchange(db);
  T5VMFbl_KeepAlive(db);
  T5VMWarm_CycleExchange(db);
}

int T5Def_ColdStart(const T5CodeImage& code, uint8_t* db, const char* retainPath, uint8_t* evs,
                    int warm, int pause, const char* name) {
  if (!code.p || !db) return T5RET_ERROR;
  int r = T5VM_Build(code, db);
  if (r) return r;
  if (pause) T5VM_SetPauseMode(db, 1);
  // Retained variables are prepared before any values are loaded into them.
  T5VM_PrepareRetains(code, db);
  if (warm) {
    T5VM_LoadRetains(code, db, retainPath);
    setFlags2(db, T5FLAG2_WARM);
  }
  openServices(code, db);
  openEvents(code, db, evs);
  if (evs) T5Evs_OnAppStart(evs, name);
  return T5RET_OK;
}

int T5Def_HotStart(const T5CodeImage& code, uint8_t* db, const char* retainPath, uint8_t* evs,
                   int pause, const char* name, uint32_t now) {
  (void)retainPath;
  if (!code.p || !db) return T5RET_ERROR;
  // A reloaded database always moved: its heap is relocated.
  uint8_t* st = status(db);
  UTIL_PutDword(st + T5ST_FLAGS2, UTIL_GetDword(st + T5ST_FLAGS2) & ~T5FLAG2_NOEDGE);
  // The breakpoints of the run that stopped came back with its database,
  // where no workbench can clear them any more: the hot start forgets them,
  // as its rebuild does, instead of refusing the saved state for good (72).
  std::memset(st + T5ST_BREAKPOINTS, 0, T5BKP_COUNT * T5BKP_SIZE);
  T5Db_SetFlags(db, static_cast<uint16_t>(T5Db_Flags(db) & ~T5FLAG_BKP));
  int r = T5VM_CanHOTStart(code, db);
  if (r) return r;
  // Both failure exits lie before the services are opened, so a refused hot start has no
  // connections to close.
  if ((r = T5VM_BuildHOT(code, db, now))) return r;
  T5VM_PrepareRetains(code, db);
  if (pause) T5VM_SetPauseMode(db, 1);
  openServices(code, db);
  openEvents(code, db, evs);
  if (evs) T5Evs_OnAppStart(evs, name);
  return T5RET_OK;
}

int T5Def_Change(const T5CodeImage& code, uint8_t* db, uint8_t* evs, const char* name, uint32_t now) {
  return applyChange(code, db, evs, name, now, false);
}

int T5Def_UndoChange(const T5CodeImage& code, uint8_t* db, uint8_t* evs, const char* name, uint32_t now) {
  return applyChange(code, db, evs, name, now, true);
}

void T5Def_Stop(const T5CodeImage& code, uint8_t* db, uint8_t* evs, const char* retainPath,
                const char* name) {
  if (!db) return;
  uint16_t t = 0;
  // The end task gets the stored time and no timer update, so time stands still for it.
  if (code.p && T5VM_FindTask(code, db, kTaskEnd, &t) == 0)
    T5VM_PerformTask(code, db, t, UTIL_GetDword(status(db) + T5ST_CURTIME), 0);
  // The regular exchange precedes the programs, so this extra one is what carries out the end
  // task's results, unless an error or stop request is set.
  T5VM_FullIOExchange(db);
  if (evs) {
    T5Evs_OnAppStop(evs, name);
    T5EA_Close(db, evs);
  }
  closeServices(db);
  // Last, because the calls above still work on the database.
  T5VM_ShutDown(db, retainPath);
}
