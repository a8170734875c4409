// The only code that touches the host. Every absolute device path is resolved
// under the device root (PANEL_ROOT, "/" when unset: the real device). When the
// root is not "/", destructive host actions (reboot, power-off, clock set,
// watchdog, shell commands) are carried out on the simulated device and recorded
// under <root>/sim so that tests can read what was asked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>

// ---- Device root and paths -------------------------------------------------

// Re-reads PANEL_ROOT (tests call it after changing the variable) and, for a
// simulated root, creates the device skeleton (folders, kernel texts, files).
void PLAT_Init();
// The root as given ("/" for the real device); never ends with '/' unless it is "/".
const char* PLAT_Root();
// True when the root is not "/": the simulated device is in use.
bool PLAT_IsSimulated();
// Host path of a device path. Relative paths are returned unchanged.
std::string PLAT_Path(const char* devicePath);
inline std::string PLAT_Path(const std::string& devicePath) { return PLAT_Path(devicePath.c_str()); }
// Host path of a file of the simulation layer itself (<root>/sim/<name>).
std::string PLAT_SimPath(const char* name);

// File calls on device paths.
int PLAT_Open(const char* path, int flags, mode_t mode = 0);
FILE* PLAT_Fopen(const char* path, const char* mode);
int PLAT_Unlink(const char* path);
int PLAT_Rename(const char* from, const char* to);
int PLAT_Mkdir(const char* path, mode_t mode);
int PLAT_Rmdir(const char* path);
int PLAT_Stat(const char* path, struct stat* st);
// Whether the file `opened` (an fstat of what was opened by devicePath) is
// devicePath with every symbolic link followed, and lies inside
// deviceFolder (its links followed too): a link that leads out of the
// folder, or a file replaced between the open and this check, is not.
bool PLAT_OpenedInside(const char* devicePath, const char* deviceFolder, const struct stat& opened);
// stat of an entry of a listed directory by the name readdir gave (exact, so
// no case folding and no walk of the whole path): fstatat on the directory.
// devicePath names the entry for the media's mount modes.
int PLAT_StatAt(DIR* dir, const char* name, const char* devicePath, struct stat* st);
int PLAT_Access(const char* path, int mode);
DIR* PLAT_Opendir(const char* path);
// The next entry of a directory that PLAT_Opendir opened (null at its end),
// and its close (0 or -1).
struct dirent* PLAT_Readdir(DIR* dir);
int PLAT_Closedir(DIR* dir);
// A FIFO at a device path (mkfifo); an existing one answers -1 with EEXIST.
int PLAT_Mkfifo(const char* path, mode_t mode);
// A symbolic link at device path `link` to device path `target`, which is
// resolved under the root (the link leads to the same file from the host).
int PLAT_Symlink(const char* target, const char* link);
// close and fstat on descriptors (statvfs: media_sim.h).
int PLAT_Close(int fd);
int PLAT_Fstat(int fd, struct stat* st);
// Flushes every file system's buffers. Real device: sync(). Simulated: the
// buffers of the root's own file system only, recorded as "sync" in host.log.
void PLAT_Sync();
// Reads until len bytes or the end of the file, retrying interrupted calls
// (the time slice interrupts system calls). Returns the bytes read, -1 on an
// error (also after some bytes came: they are not the file's).
ssize_t PLAT_ReadAll(int fd, void* buf, size_t len);
// One read, retrying an interrupted call: the bytes read, 0 at the end, -1
// with errno set. PLAT_Readv the same into several buffers.
ssize_t PLAT_Read(int fd, void* buf, size_t len);
ssize_t PLAT_Readv(int fd, const struct iovec* parts, int count);
// lseek and ftruncate on a descriptor, answered as the host calls answer.
off_t PLAT_Lseek(int fd, off_t offset, int whence);
int PLAT_Ftruncate(int fd, off_t length);
// Writes all len bytes, retrying interrupted calls. Returns true when all went.
bool PLAT_WriteAll(int fd, const void* data, size_t len);
// Reads up to len bytes of a device file: the bytes read, -1 when it does not
// open or a read fails.
ssize_t PLAT_ReadFile(const char* path, void* buf, size_t len);
// fsync that retries interrupted calls. Returns true when the data is on storage.
bool PLAT_Fsync(int fd);
// Writes a whole file atomically: temporary file in the same folder, write,
// fsync, rename over the old file, fsync of the folder. Returns 1 or 0.
// (The same in write calls of a given size: PLAT_WriteFileAtomicPieces,
// plat_files.h.)
int PLAT_WriteFileAtomic(const char* path, const void* data, size_t len, mode_t mode);
// Removes the temporary file that a PLAT_WriteFileAtomic of path left when the
// process died before its rename (a power cut); path itself is not touched.
// Only for start-up, before anything writes path. Returns 1 when one went.
int PLAT_RemoveAtomicLeftover(const char* path);

// Loadable objects by device path (the protocol-driver images): dlopen with
// RTLD_LAZY, null when it does not load; the symbol or null; close.
void* PLAT_DlOpen(const char* devicePath);
// The same with immediate binding (RTLD_NOW): every symbol resolved at load.
void* PLAT_DlOpenNow(const char* devicePath);
void* PLAT_DlSym(void* handle, const char* name);
void PLAT_DlClose(void* handle);
// A system library by name (dlopen, RTLD_LAZY), null when it does not load.
// On a simulated root a file <root>/sim/nolib/<name> makes it absent.
// (Why a load or look-up failed: PLAT_DlError, plat_files.h.)
void* PLAT_DlOpenLibrary(const char* name);
// Random bytes from the host kernel (also on a simulated root): the count
// read, -1 when the source cannot be opened.
ssize_t PLAT_HostRandom(void* buf, size_t len);
// I/O fault injection for tests of the writers above. PLAT_FAULT_WRITE,
// PLAT_FAULT_SYNC and PLAT_FAULT_RENAME make the nth call of that kind from now
// on fail (PLAT_WriteAll false with EIO, PLAT_Fsync false, PLAT_Rename -1; the
// atomic writer's write, sync and rename count too); nth 0 clears it.
// PLAT_FAULT_DISK_FULL with nth not 0 fails every write with ENOSPC until
// cleared. PLAT_FAULT_RANDOM makes the nth PLAT_HostRandom deliver half the
// bytes asked for. PLAT_FAULT_CUT ends the process with SIGKILL at the nth
// write, sync or rename (counted together), before that call is carried out:
// a power cut at an exact step. PLAT_FAULT_MKDIR makes the nth PLAT_Mkdir
// fail (-1, EIO, no directory made). The readers' side: PLAT_FAULT_OPEN fails
// the nth open of a file (PLAT_Open, PLAT_Fopen, PLAT_FopenStream and the
// atomic writer's open: -1 or null, EIO), PLAT_FAULT_READ the nth read
// (PLAT_Read, PLAT_Readv, PLAT_ReadAll and PLAT_ReadFile as one read each, a
// stream's read: -1, EIO, nothing read), PLAT_FAULT_UNLINK the nth
// PLAT_Unlink and PLAT_FAULT_TRUNCATE the nth PLAT_Ftruncate (-1, EIO,
// nothing changed). Never set on the device.
enum : int {
  PLAT_FAULT_WRITE = 1, PLAT_FAULT_SYNC = 2, PLAT_FAULT_RENAME = 3, PLAT_FAULT_DISK_FULL = 4, PLAT_FAULT_RANDOM = 5,
  PLAT_FAULT_CUT = 6, PLAT_FAULT_MKDIR = 7, PLAT_FAULT_OPEN = 8, PLAT_FAULT_READ = 9, PLAT_FAULT_UNLINK = 10,
  PLAT_FAULT_TRUNCATE = 11
};
void PLAT_FaultSet(int kind, int nth);
void PLAT_FaultClear();

// ---- Clock ----------------------------------------------------------------

// Monotonic clock of the whole controller. Tests replace it with a manual clock:
// in-process with PLAT_ClockUseManual, or for a separate process by starting it
// with PANEL_MANUAL_CLOCK=1, which maps <root>/sim/clock (8 bytes, little-endian
// nanoseconds) so that another process can move time.
void PLAT_ClockGetMonotonic(struct timespec* ts);
void PLAT_ClockUseManual(uint64_t startNs);
void PLAT_ClockUseReal();
void PLAT_ClockAdvanceNs(uint64_t ns);
// The in-process manual clock also moves ns at every reading (0, as each
// PLAT_ClockUseManual and PLAT_ClockUseReal leave it: only when told), so that
// code reading it twice sees time pass in between, as on a busy machine.
void PLAT_ClockStepOnRead(uint64_t ns);
void PLAT_ClockSetNs(uint64_t ns);
bool PLAT_ClockIsManual();
// Sleeps ns on the host clock, or advances the manual clock by ns.
void PLAT_SleepNs(uint64_t ns);
// Sleeps ns on the host clock whatever clock the controller runs on (helper
// processes that pace themselves by real time).
void PLAT_SleepHostNs(uint64_t ns);

// Wall clock. On the simulated device settimeofday moves an offset kept in
// <root>/sim/timeofday instead of the host clock.
void PLAT_GetTimeOfDay(struct timeval* tv);
int PLAT_SetTimeOfDay(const struct timeval* tv);

// ---- Host actions ---------------------------------------------------------

// Appends one line to <root>/sim/host.log (simulated device only).
void PLAT_HostLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Shell command. Real device: system(). Simulated: recorded in
// <root>/sim/shell.log and emulated on files under the root where that is
// harmless (echo/uname redirections, rm with wildcards, cp, mv, mkdir, touch,
// sync); every other command is only recorded. A command that starts with a
// line of <root>/sim/shell.fail is recorded and fails with exit status 1.
// Returns what system() would (0 on success).
// "echo <pid> > /proc/powerdown" registers with the simulated power-fail
// service: the id goes to <root>/sim/powerdown.pid and /proc/powerdown keeps
// its 10-byte status image.
int PLAT_System(const char* cmd);
// popen for commands whose output is read; on the simulated device the command
// is recorded and an empty stream is returned (never null).
FILE* PLAT_Popen(const char* cmd, const char* mode);
int PLAT_Pclose(FILE* f);

// Reboot request (the magic of reboot(2)). Real device: reboot(). Simulated:
// recorded as "reboot <how>" and then the reboot handler runs; the default
// handler ends the process with status 0, as a reset ends the controller.
void PLAT_Reboot(int how);
// Power-off hook of the power-fail service: recorded as "poweroff", then the
// power-off handler runs (default: the process ends with status 0).
void PLAT_PowerOff();
using PLAT_ResetHandler = void (*)(int how);
void PLAT_SetRebootHandler(PLAT_ResetHandler h);
void PLAT_SetPowerOffHandler(PLAT_ResetHandler h);

// ---- Watchdog --------------------------------------------------------------
// /dev/watchdog, opened for reading and writing; a kick writes 'w'. On the
// simulated device a model records open, time-out, kicks
// and magic close in host.log and answers the time-left request from the
// monotonic clock.
int PLAT_WdOpen();                       // handle or -1
int PLAT_WdSetTimeout(int h, int seconds);
int PLAT_WdKeepAlive(int h);
int PLAT_WdGetTimeLeft(int h, int* left); // 0 on success
int PLAT_WdMagicClose(int h);            // writes 'V' and closes
int PLAT_WdClose(int h);

// ---- Real-time clock -------------------------------------------------------
// /dev/rtc0 read and set requests. The simulated clock keeps the set time and
// the host time of the set in <root>/sim/rtc and runs on from there; before any
// set it shows the host's UTC time. While <root>/sim/rtc-missing exists the
// simulated clock device cannot be opened.
int PLAT_RtcOpen();                       // handle or -1
int PLAT_RtcReadTime(int h, struct tm* t); // 0 on success
int PLAT_RtcSetTime(int h, const struct tm* t);

// ---- Kernel ---------------------------------------------------------------
// The text that "uname -a" prints. Simulated: <root>/sim/uname (tests write it to
// choose the kernel build number), a default text when absent.
std::string PLAT_UnameText();

// ---- Process facilities ----------------------------------------------------

// The one-shot real-time interval timer of the process (SIGALRM), armed for ms
// milliseconds without reload; 0 disarms. Returns 0 on success.
int PLAT_SetAlarmTimer(uint32_t ms);
// Microseconds left on that timer (0 = disarmed).
uint64_t PLAT_AlarmTimerLeftUs();

// The process's limit on open descriptors: read into *lim, or set from it.
// 0 on success, -1 with errno set. On a simulated root a line "getrlimit" or
// "setrlimit" of <root>/sim/host.fail makes that call fail (EINVAL).
int PLAT_GetOpenFileLimit(struct rlimit* lim);
int PLAT_SetOpenFileLimit(const struct rlimit* lim);
// Handler for a signal (SA flags 0, nothing blocked); SIG_IGN ignores it.
int PLAT_SetSignalHandler(int sig, void (*handler)(int));
// The process id of the controller.
pid_t PLAT_ProcessId();
// Waits for signals forever (a thread with nothing more to do).
[[noreturn]] void PLAT_WaitForever();

// Code that must not be entered a second time from the time-slice pass of the
// control thread (it holds a lock) marks itself for its duration; the slice
// handler defers its pass while the mark is set (PLAT_SliceDeferred).
class PLAT_NoSlice {
 public:
  PLAT_NoSlice();
  ~PLAT_NoSlice();
  PLAT_NoSlice(const PLAT_NoSlice&) = delete;
  PLAT_NoSlice& operator=(const PLAT_NoSlice&) = delete;
};
bool PLAT_SliceDeferred();
// Leak-checker suppressions for what the dynamic loader allocates, which the
// allocator's slice mark hides from the checker's own rule.
#define PLAT_LOADER_SUPPRESSIONS "leak:ld-linux\n"
// A mutex held with the time slice put off, for locks that the control
// thread takes both in the screen side and in a nested pass: the pass would
// otherwise wait for ever on the hold it interrupted.
template <class Mutex>
class PLAT_NoSliceLock {
 public:
  explicit PLAT_NoSliceLock(Mutex& m) : m_(m) { m_.lock(); }
  ~PLAT_NoSliceLock() { m_.unlock(); }
  PLAT_NoSliceLock(const PLAT_NoSliceLock&) = delete;
  PLAT_NoSliceLock& operator=(const PLAT_NoSliceLock&) = delete;

 private:
  PLAT_NoSlice noSlice_;
  Mutex& m_;
};

// fork() for helper processes that must not outlive the controller: the child
// is killed when the controller ends. Returns what fork() returns.
pid_t PLAT_ForkChild();
// In such a child that does not exec: closes every socket inherited from the
// controller, so that a listener the controller closes and opens again is
// free to bind, and a connection it closes really ends at its peer. The
// standard streams stay, sockets or not (a journal's stream socket).
void PLAT_CloseInheritedSockets();

// Child processes started for one kind of work, so that cancelling that work
// signals only them (never other processes of the machine with the same name).
enum : int { PLAT_CHILD_MEDIA_COPY = 1, PLAT_CHILD_MEDIA_DELETE = 2 };
// Registers a running child of a kind; false when the table is full.
bool PLAT_TrackChild(int kind, pid_t pid);
void PLAT_UntrackChild(pid_t pid);
// Sends sig to every tracked child of the kind; returns how many were signalled.
int PLAT_SignalChildren(int kind, int sig);
// A shell command run as a tracked child of the kind, waited for; the status as
// system() gives it. On the simulated device it is recorded and emulated like
// PLAT_System.
int PLAT_SystemTracked(int kind, const char* cmd);
// A program run without a shell as a tracked child of the kind (argv[0] looked
// up on PATH, argv ending with a null), at lowered priority (nice 10), waited
// for. The paths in argv are host paths the caller resolved (PLAT_Path).
// Simulated: also recorded in host.log as "spawn ARGV...". Returns the exit
// status (0 success), 128 + the signal when the child was killed, -1 when it
// could not start.
int PLAT_SpawnTracked(int kind, const char* const* argv);

// The maker's master script, run by "sh" with a pipe as its standard input
// (start-up only). Real device: the device's script. Simulated: the root's own
// copy of the script (a stand-in the simulation or a test puts there, never a
// host script); "start sh <devicePath>" is recorded in host.log. Returns the
// pipe's write end; PLAT_MASTER_NO_PIPE when the pipe cannot be made and
// PLAT_MASTER_NO_FORK when the shell cannot be forked, errno telling why. On a
// simulated root a line "master pipe" or "master fork" of
// <root>/sim/host.fail makes that step fail (EMFILE, EAGAIN).
enum : int { PLAT_MASTER_NO_PIPE = -1, PLAT_MASTER_NO_FORK = -2 };
int PLAT_MasterScriptStart(const char* devicePath);
// Writes one line (a newline is added) to the master script's pipe. Simulated:
// each line is also recorded in <root>/sim/master.log. True when it went.
bool PLAT_MasterScriptWrite(int fd, const char* line);

// ---- The main loop's wait --------------------------------------------------
// Between two top-level passes the control thread waits (poll) on every
// descriptor that a module of the loop reads, bounded by a time limit, so that
// input is taken as soon as it arrives and an idle controller sleeps. A woken
// pass is an ordinary pass: modules still poll as they always do.
//
// Descriptors are watched in two ways, both without allocation:
// - PLAT_LoopWatch (fd, events): a fixed table entry until PLAT_LoopUnwatch
//   (call it before the descriptor is closed). events are poll events
//   (POLLIN by default).
// - A reporter installed once with PLAT_LoopAddReporter: called while the
//   wait builds its set, it calls PLAT_LoopReport for each descriptor the
//   module reads at that moment (sockets whose state decides the events).
constexpr int PLAT_LOOP_MAX_FDS = 256;
void PLAT_LoopWatch(int fd, short events = 0x001 /* POLLIN */);
void PLAT_LoopUnwatch(int fd);
bool PLAT_LoopAddReporter(void (*reporter)());
void PLAT_LoopReport(int fd, short events);
// Whether a module should ask the kernel about fd now: false in the pass
// that follows a wait that covered fd and found nothing on it, until a nested
// pass starts (PLAT_LoopNestedPass: code that waits for input runs nested
// passes, and from then on every look asks); true otherwise (a descriptor the
// wait did not cover, no wait used at all). Input that arrives during the
// pass ends the next wait at once. A module that gates its per-pass poll of fd
// with it makes no system call for fd in an idle pass.
bool PLAT_LoopMayRead(int fd);
// Called when a nested pass starts (ExecuteSubLoop_Wait, the slice).
void PLAT_LoopNestedPass();
// A timer of the pass that runs out within us microseconds: the next wait
// ends by then.
void PLAT_LoopDeadlineUs(uint32_t us);
// Ends the current or next wait at once; safe from any thread and from a
// signal handler.
void PLAT_LoopWake();
// The wait between two top-level passes: returns when a watched descriptor
// is ready, a signal arrives, PLAT_LoopWake is called, or after at most maxUs
// microseconds (less when a deadline was given during the pass). With the
// manual clock the real wait is at most 0.2 ms, so that a test's clock moves
// the controller as before. On the real device and the simulated one alike.
void PLAT_MainLoopWait(uint32_t maxUs);
// Counts: waits made, waits that ended with a ready descriptor and waits that
// ran to their limit; the limit the last wait had, in microseconds
// (benchmarks and tests of the wait itself).
uint64_t PLAT_LoopWaits();
uint64_t PLAT_LoopWokenByInput();
uint64_t PLAT_LoopTimedOut();
uint32_t PLAT_LoopLastLimitUs();
// Forgets every watched descriptor and reporter (in-process tests).
void PLAT_LoopReset();

// ---- Changes of files and folders, learnt without asking every pass ---------
// A watch on a device path (file or folder; its parent folder is watched, so
// that creation, removal and writes are all seen). PLAT_ChangeSeen (handle)
// is true when the path may have changed since the last true: the first call,
// after a change event (inotify, taken by the main loop's wait), every
// refreshMs where events may be missed (the kernel's attribute files under
// /sys, a folder that is missing, and on the device a file system mounted
// over the folder), and always while no main-loop wait runs (in-process
// tests). Returns a handle (0..15), or -1 when the table is
// full; PLAT_ChangeUnwatch gives the handle back.
int PLAT_ChangeWatch(const char* devicePath, uint32_t refreshMs);
bool PLAT_ChangeSeen(int handle);
void PLAT_ChangeUnwatch(int handle);
