// VM log and runtime log file.
#include "iec/t5_log.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <syslog.h>
#include <thread>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "iec/t5_memory.h"
#include "platform/plat_files.h"
#include "platform/plat_log.h"
#include "platform/platform.h"

// ---- VM log ----------------------------------------------------------------

namespace {

// Keeps two independent logs. Events with numeric codes go into a fixed table inside the database,
// or into a process-wide queue when they belong to no database; both are read oldest first and
// drop new events when full. Text lines go through a bounded queue to a writer thread, which puts
// them into a file, the system log or both. The text log works only between T5LOG_Open and
// T5LOG_Close, and closing waits until the queued lines are written.
uint8_t* status(uint8_t* db) { return T5Db_Table(db, T5TB_STATUS); }

// Codes are packed at the front and 0 marks a free entry, so 0 itself cannot be used as a code.
uint16_t g_sysQueue[T5LOG_ENTRIES];

}  // namespace

void T5VMLog_Push(uint8_t* db, uint16_t code, uint16_t arg, uint32_t arg32) {
  if (!db) return;
  uint8_t* st = status(db);
  uint16_t n = UTIL_GetWord(st + T5ST_LOGCOUNT);
  if (n >= T5LOG_ENTRIES) return;  // a full log drops the new event
  uint8_t* e = T5Db_Table(db, T5TB_LOG) + T5LOG_ENTRY * n;
  UTIL_PutWord(e, code);
  // An entry is code at 0, argument at 2 and the 32-bit argument at 4.
  UTIL_PutWord(e + 2, arg);
  UTIL_PutDword(e + 4, arg32);
  UTIL_PutWord(st + T5ST_LOGCOUNT, static_cast<uint16_t>(n + 1));
  T5Db_SetFlags(db, T5Db_Flags(db) | T5FLAG_HASLOG);
}

// Returns 1 with the oldest event, or 0 with all three outputs set to zero.
int T5VMLog_Pop(uint8_t* db, uint16_t* code, uint16_t* arg, uint32_t* arg32) {
  *code = 0;
  *arg = 0;
  *arg32 = 0;
  if (!db) return 0;
  uint8_t* st = status(db);
  uint16_t n = UTIL_GetWord(st + T5ST_LOGCOUNT);
  if (n == 0) return 0;
  // The count comes from the database and is limited here, since the move below relies on it.
  if (n > T5LOG_ENTRIES) n = T5LOG_ENTRIES;
  uint8_t* log = T5Db_Table(db, T5TB_LOG);
  *code = UTIL_GetWord(log);
  *arg = UTIL_GetWord(log + 2);
  *arg32 = UTIL_GetDword(log + 4);
  // With 3 entries, the last 2 move down by one and the third place is cleared.
  std::memmove(log, log + T5LOG_ENTRY, T5LOG_ENTRY * (n - 1u));
  std::memset(log + T5LOG_ENTRY * (n - 1u), 0, T5LOG_ENTRY);
  UTIL_PutWord(st + T5ST_LOGCOUNT, static_cast<uint16_t>(n - 1));
  if (n == 1) T5Db_SetFlags(db, static_cast<uint16_t>(T5Db_Flags(db) & ~T5FLAG_HASLOG));
  return 1;
}

// Names past the table's capacity are dropped. The same name registered twice takes two entries.
void T5VMLog_RegisterUnresolved(uint8_t* db, const char* name) {
  if (!db || !name) return;
  uint8_t* st = status(db);
  uint16_t n = UTIL_GetWord(st + T5ST_UNRESCOUNT);
  if (n >= T5UNRES_NAMES) return;
  char* dst = reinterpret_cast<char*>(T5Db_Table(db, T5TB_UNRES) + T5UNRES_NAME * n);
  size_t len = std::strlen(name);
  if (len >= T5UNRES_NAME) {
    std::memcpy(dst, name, 13);
    // Copies the two dots and the terminator, so a shortened name takes 16 bytes: 13 characters,
    // the dots and the end mark.
    std::memcpy(dst + 13, "..", 3);
  } else {
    std::memcpy(dst, name, len + 1);
  }
  UTIL_PutWord(st + T5ST_UNRESCOUNT, static_cast<uint16_t>(n + 1));
}

const char* T5VMLog_GetUnresolved(uint8_t* db, uint32_t i) {
  if (!db || i >= UTIL_GetWord(status(db) + T5ST_UNRESCOUNT) || i >= T5UNRES_NAMES) return nullptr;
  return reinterpret_cast<const char*>(T5Db_Table(db, T5TB_UNRES) + T5UNRES_NAME * i);
}

void T5VMLog_PushSys(uint16_t code) {
  for (uint16_t& s : g_sysQueue)
    if (s == 0) {
      s = code;
      return;
    }
}

// Moving the rest down keeps the queue packed, which PushSys and Peek depend on.
int T5VMLog_PopSys(uint16_t* code) {
  *code = g_sysQueue[0];
  if (*code == 0) return 0;
  std::memmove(g_sysQueue, g_sysQueue + 1, sizeof g_sysQueue - sizeof g_sysQueue[0]);
  g_sysQueue[T5LOG_ENTRIES - 1] = 0;
  return 1;
}

// Reads without removing. Index k runs through the system codes first and then the database's
// events: with 2 system codes, k = 3 is the database's entry 1. System codes have no arguments, so
// those outputs stay 0.
int T5VMLog_Peek(uint8_t* db, uint32_t k, uint16_t* code, uint16_t* arg, uint32_t* arg32) {
  *code = 0;
  *arg = 0;
  *arg32 = 0;
  uint32_t sys = 0;
  while (sys < T5LOG_ENTRIES && g_sysQueue[sys]) ++sys;
  if (k < sys) {
    *code = g_sysQueue[k];
    return 1;
  }
  if (!db) return 0;
  k -= sys;
  uint32_t n = UTIL_GetWord(status(db) + T5ST_LOGCOUNT);
  if (k >= n || k >= T5LOG_ENTRIES) return 0;
  const uint8_t* e = T5Db_Table(db, T5TB_LOG) + T5LOG_ENTRY * k;
  *code = UTIL_GetWord(e);
  *arg = UTIL_GetWord(e + 2);
  *arg32 = UTIL_GetDword(e + 4);
  return 1;
}

void T5VMLog_ResetSys() { std::memset(g_sysQueue, 0, sizeof g_sysQueue); }

// ---- runtime log file ---------------------------------------------------------

namespace {

enum WriterState : uint16_t { kStopped = 0, kRunning = 1, kStopRequested = 2 };
enum LineKind : uint16_t { kError = 1, kWarning = 2, kTrace = 3 };

struct Line {
  uint16_t kind;
  char text[T5LOG_LINE + 1];
};

// The mutex covers the line queue and the state between the logging threads and the writer.
struct RuntimeLog {
  uint16_t open;
  uint32_t options;
  Line lines[T5LOG_LINES];
  uint16_t count;
  uint16_t state;
  std::mutex mutex;
  std::condition_variable wake;
  std::thread writer;
  FILE* file;
};

RuntimeLog g_log;

// Returns an empty string when no full path can be made.
std::string logPath(const char* name) {
  char path[256];
  if (!T5_GetFullPath(name, path)) return std::string();
  return T5_DevicePath(path);
}

// Called by the writer with the mutex held.
void writeLine(const Line& l) {
  if (g_log.file) {
    // The size is checked before a line is written, so a file may pass the limit by one line. One
    // older file is kept, and the previous one is deleted.
    if (std::ftell(g_log.file) >= T5LOG_MAXFILE) {
      std::fclose(g_log.file);
      std::string cur = logPath("t5.log"), old = logPath("t5.old.log");
      PLAT_Unlink(old.c_str());
      PLAT_Rename(cur.c_str(), old.c_str());
      g_log.file = PLAT_FopenStream(cur.c_str(), "a");
    }
    // Tested again because reopening may have failed; lines then go to the system log only, if
    // that is chosen.
    if (g_log.file) {
      std::fprintf(g_log.file, "%s\n", l.text);
      std::fflush(g_log.file);
    }
  }
  if (g_log.options & T5LOG_SYSLOG) PLAT_Syslog(LOG_INFO, l.text);
}

// The mutex is held while lines are written and released only during the wait, so callers can be
// held up by a slow write.
void writerThread() {
  std::unique_lock<std::mutex> lock(g_log.mutex);
  while (g_log.state == kRunning) {
    for (uint16_t i = 0; i < g_log.count; ++i) writeLine(g_log.lines[i]);
    g_log.count = 0;
    // Waits between passes; a close wakes it at once.
    g_log.wake.wait_for(lock, std::chrono::milliseconds(T5LOG_PASS_MS),
                        [] { return g_log.state != kRunning || g_log.count != 0; });
  }
  // Lines queued before the stop request was seen are still written.
  for (uint16_t i = 0; i < g_log.count; ++i) writeLine(g_log.lines[i]);
  g_log.count = 0;
  g_log.state = kStopped;
}

// The line is formatted before the mutex is taken, which keeps the hold short. Text that does not
// fit is cut off.
void queue(uint16_t kind, const char* tag, const char* text) {
  if (!g_log.open) return;
  char date[16], clock[16];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  {
    PLAT_NoSlice noSlice;  // the time-zone lock of the conversion
    localtime_r(&now, &tm);
  }
  std::strftime(date, sizeof date, "%Y/%m/%d", &tm);
  std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char line[T5LOG_LINE + 1];
  std::snprintf(line, sizeof line, "%s %s,%ld : [%s] %s", date, clock, ts.tv_nsec / 1000000L % 1000,
                tag, text);
  // Held with the time slice put off: a nested pass that logs would wait
  // on this hold for ever.
  PLAT_NoSliceLock<std::mutex> guard(g_log.mutex);
  // With the queue full the new line is dropped rather than making the caller wait.
  if (g_log.count >= T5LOG_LINES) return;
  Line& l = g_log.lines[g_log.count++];
  l.kind = kind;
  std::memcpy(l.text, line, sizeof l.text);
  g_log.wake.notify_one();
}

}  // namespace

int T5LOG_Open(uint32_t options) {
  if (g_log.open) return 0;
  g_log.options = options;
  g_log.count = 0;
  g_log.file = nullptr;
  if (options & T5LOG_FILE) g_log.file = PLAT_FopenStream(logPath("t5.log").c_str(), "a");
  if (options & T5LOG_SYSLOG) PLAT_SyslogOpen("T5LOG", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL7);
  g_log.state = kRunning;
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGALRM);
  // A new thread inherits the signal mask of its creator. SIGALRM is blocked just while the writer
  // is started, so the writer does not receive it, and the caller's mask is then restored.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  g_log.writer = std::thread(writerThread);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  g_log.open = 1;
  return 1;
}

void T5LOG_Close() {
  if (!g_log.open) return;
  {
    // The inner block ends the hold before the join, as the writer needs the mutex to wake up and
    // finish.
    std::lock_guard<std::mutex> guard(g_log.mutex);
    g_log.state = kStopRequested;
    g_log.wake.notify_one();
  }
  g_log.writer.join();
  if (g_log.options & T5LOG_SYSLOG) PLAT_SyslogClose();
  // Closed only after the join, because the writer may still be using the file until then.
  if (g_log.file) std::fclose(g_log.file);
  g_log.file = nullptr;
  g_log.open = 0;
}

void T5LOG_Trace(const char* text) {
  if (g_log.options & T5LOG_TRACES) queue(kTrace, "T5TRACE", text);
}
// Warnings have no option of their own and are switched by the one for traces.
void T5LOG_Warn(const char* text) {
  if (g_log.options & T5LOG_TRACES) queue(kWarning, "T5WARNING", text);
}
void T5LOG_Err(const char* text) {
  if (g_log.options & T5LOG_ERRORS) queue(kError, "T5ERROR", text);
}
