// Device root, path mapping and file calls of the platform layer.
#include "platform/platform.h"

#include "platform/media_sim.h"
#include "platform/plat_files.h"
#include "platform/plat_log.h"
#include "platform/plat_start.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

// Root that the path mapping below puts before absolute device paths; "/" means paths pass through
// unmapped. PLAT_Init alone writes it, together with the two flags and the counter below, and the
// other functions reach it through a lazy first PLAT_Init. From there a device path goes through
// PLAT_Path (a string) or HostPath (a stack buffer) to the host call.
std::string g_root = "/";
bool g_inited = false;
// Kept apart from the root: a root of "/" alone does not permit acts on the machine.
bool g_hostActs = false;
unsigned g_rootGeneration;  // counts PLAT_Init calls: the root can change only then
std::mutex g_logMutex;

// Lets every path function be the first call of a process, with no explicit PLAT_Init before it.
void ensureInit() {
  if (!g_inited) PLAT_Init();
}

// mkdir -p on a host path.
void makeHostDirs(const std::string& hostPath) {
  // Makes each prefix that ends in a slash, then the whole path: for "/r/mnt/cfg" that is "/r/",
  // "/r/mnt/" and "/r/mnt/cfg". The size test skips the lone "/". Results are ignored, because a
  // folder that already exists is the normal case.
  std::string cur;
  for (size_t i = 0; i < hostPath.size(); ++i) {
    cur += hostPath[i];
    if (hostPath[i] == '/' && cur.size() > 1) ::mkdir(cur.c_str(), 0755);
  }
  ::mkdir(hostPath.c_str(), 0755);
}

// The folders and texts a freshly prepared simulated device has.
void prepareSimulatedDevice() {
  // Runs at each PLAT_Init with a simulated root, so every step here must bear repeating on a root
  // that is already filled.
  static const char* const dirs[] = {
      "/mnt/cfg", "/mnt/USB0", "/mnt/USB1", "/mnt/USB", "/dev/shm", "/dev/input",
      "/proc/sys/kernel", "/proc/sys/vm", "/proc/sys/net/ipv4/conf/all",
      "/proc/sys/net/ipv4/conf/eth0", "/proc/sys/net/ipv4/conf/eth1", "/sys",
      "/opt/tarvel", "/tmp", "/sim", "/usr", "/mnt/firm", "/mnt/rwfs/usr", "/sys/class/backlight/mxs-bl",
      "/sys/class/graphics/fbcon", "/sys/devices/platform/fsl-usb2-udc/gadget"};
  for (const char* d : dirs) makeHostDirs(g_root + d);
  MediaSim_Prepare(g_root);
  // The installer's flash tools (only recorded when they run).
  makeHostDirs(g_root + "/usr/bin");
  // Neither O_TRUNC nor O_EXCL: a file already there opens and keeps its content, a missing one is
  // created empty and executable.
  int tfd = ::open((g_root + "/usr/bin/ubiformat").c_str(), O_WRONLY | O_CREAT, 0755);
  if (tfd >= 0) ::close(tfd);
  // Nodes the controller polls every pass: a connected, running USB gadget.
  std::string suspended = g_root + "/sys/devices/platform/fsl-usb2-udc/gadget/suspended";
  // O_EXCL makes the open fail when the file exists, so a value written there earlier survives
  // another PLAT_Init.
  int sfd = ::open(suspended.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (sfd >= 0) {
    ssize_t w = ::write(sfd, "0\n", 2);
    (void)w;
    ::close(sfd);
  }
  // The power-fail service's 10-byte status: supply good, battery state 0,
  // battery at 3,300 mV.
  std::string status = g_root + "/proc/powerdown";
  if (::access(status.c_str(), F_OK) != 0) {
    int fd = ::open(status.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      // The last two bytes hold the voltage, low byte first: 0xE4 + 0x0C * 256 = 228 + 3072 =
      // 3300.
      const uint8_t image[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0xE4, 0x0C};
      ssize_t w = ::write(fd, image, sizeof image);
      (void)w;
      ::close(fd);
    }
  }
}

}  // namespace

void PLAT_Init() {
  // An unset and an empty variable both give "/". Trailing slashes go, since device paths bring
  // their own leading one: "/tmp/dev//" becomes "/tmp/dev", and "///" becomes "/".
  const char* env = std::getenv("PANEL_ROOT");
  std::string root = (env && *env) ? env : "/";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  g_root = root;
  // Must be set before PLAT_IsSimulated is called below: that function calls PLAT_Init while the
  // flag is false, which would recurse without end.
  g_inited = true;
  // Counts the call even when the root stays the same, so a changed number means that the root may
  // differ, not that it does.
  ++g_rootGeneration;
  // Root / by request (PANEL_ROOT=/) or on the device: the machine is the device.
  g_hostActs = g_root == "/" && ((env && *env) || PLAT_HostIsDevice());
  if (PLAT_IsSimulated()) prepareSimulatedDevice();
}

// The pointer leads into g_root, so it must not be kept across a PLAT_Init; PLAT_RootGeneration
// tells whether one has run since.
const char* PLAT_Root() {
  ensureInit();
  return g_root.c_str();
}

unsigned PLAT_RootGeneration() {
  ensureInit();
  return g_rootGeneration;
}

bool PLAT_IsSimulated() {
  if (!g_inited) PLAT_Init();
  return g_root != "/";
}

bool PLAT_HostActsAllowed() {
  if (!g_inited) PLAT_Init();
  return g_hostActs;
}

// Sets errno and answers -1, so a caller can return the result directly as that of a failed host
// call.
int PLAT_RefuseHostAct(const char* what) {
  PLAT_LogLimited("platform",
                  "%s refused: this machine is not the device and PANEL_ROOT does not name it (set "
                  "PANEL_ROOT=<folder> for a simulated device, or PANEL_ROOT=/ to take this machine for it)",
                  what);
  errno = EPERM;
  return -1;
}

namespace {

// A device path whose ".." steps stay below the device's "/": a step that
// would climb above it is dropped, as the device's own "/.." is "/". Other
// steps are kept as they are. Written into out (size bytes); false when it
// does not fit.
bool stayUnderRoot(const char* devicePath, char* out, size_t size) {
  // Walks the path step by step, with depth counting the named steps still open. "/a/../../b"
  // gives "/a/../b": the first ".." takes depth from 1 to 0 and is copied, the second finds depth
  // 0 and is dropped.
  size_t len = 0;
  int depth = 0;
  for (const char* s = devicePath; *s;) {
    const char* e = std::strchr(s, '/');
    const size_t n = e ? static_cast<size_t>(e - s) : std::strlen(s);
    const bool up = n == 2 && s[0] == '.' && s[1] == '.';
    // Empty steps (a leading or doubled slash) and "." are copied but add no depth; otherwise
    // "/./.." would count as one level down and its ".." would be kept.
    const bool here = n == 0 || (n == 1 && s[0] == '.');
    if (up && depth == 0) {
      // dropped: "/.." is "/"
    } else {
      depth += up ? -1 : here ? 0 : 1;
      // Counts the slash as well as the step, and the >= leaves one byte for the closing zero.
      if (len + n + 1 >= size) return false;
      if (s != devicePath) out[len++] = '/';
      std::memcpy(out + len, s, n);
      len += n;
    }
    if (!e) break;
    s = e + 1;
  }
  // When nothing was copied, as for "/..", the answer is the root itself and not an empty path.
  if (len == 0) out[len++] = '/';
  out[len] = 0;
  return true;
}

// A cheap first test that also matches names such as "a..b"; stayUnderRoot then copies those as
// ordinary steps.
bool climbs(const char* devicePath) { return std::strstr(devicePath, "..") != nullptr; }

}  // namespace

std::string PLAT_Path(const char* devicePath) {
  ensureInit();
  if (devicePath == nullptr) return std::string();
  // Relative paths, and all paths when the root is "/", come back as given, without the ".."
  // treatment.
  if (devicePath[0] != '/' || g_root == "/") return devicePath;
  char kept[PATH_MAX];
  if (climbs(devicePath)) {
    // An empty string stands for a path that does not fit, as it does for a null path above.
    if (!stayUnderRoot(devicePath, kept, sizeof kept)) return std::string();
    devicePath = kept;
  }
  std::string host = g_root + devicePath;
  // Tested on the path after its climbing steps are gone, so "/../mnt/USB0/x" is recognised as
  // "/mnt/USB0/x". The eight characters compared also cover USB0 and USB1.
  if (std::strncmp(devicePath, "/mnt/USB", 8) == 0) MediaSim_FoldCase(g_root, &host);
  return host;
}

std::string PLAT_SimPath(const char* name) {
  ensureInit();
  // With the root "/" the simulation's own files go to a folder under /tmp, so nothing is put into
  // a "/sim" of the machine.
  std::string p = g_root == "/" ? std::string("/tmp/panel-sim") : g_root + "/sim";
  return p + "/" + name;
}

namespace {

// Host path of a device path in a buffer of the caller: no allocation (but for
// the simulated removable media, whose names fold case), so the file calls
// below can run anywhere. A path too long for the buffer gives "".
struct HostPath {
  char text[PATH_MAX];
  // Follows the same rules as PLAT_Path. On failure text stays empty, and the host calls then fail
  // with ENOENT instead of reaching some other file.
  explicit HostPath(const char* devicePath) {
    ensureInit();
    text[0] = 0;
    if (devicePath == nullptr) return;
    const bool mapped = devicePath[0] == '/' && g_root != "/";
    char kept[PATH_MAX];
    if (mapped && climbs(devicePath)) {
      if (!stayUnderRoot(devicePath, kept, sizeof kept)) return;
      devicePath = kept;
    }
    if (mapped && std::strncmp(devicePath, "/mnt/USB", 8) == 0) {
      // Removable media of the simulated device fold the case of names.
      std::string host = PLAT_Path(devicePath);
      // The size test is strict because the closing zero is copied too.
      if (host.size() < sizeof text) std::memcpy(text, host.c_str(), host.size() + 1);
      return;
    }
    int n = mapped ? std::snprintf(text, sizeof text, "%s%s", g_root.c_str(), devicePath)
                   : std::snprintf(text, sizeof text, "%s", devicePath);
    // snprintf returns the length it needed, so n at or above the buffer size means a cut path,
    // which would name a different file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) text[0] = 0;
  }
  const char* c_str() const { return text; }
};

// Injected I/O faults: the call of a kind that fails next (0: none), the
// calls of each kind counted since the fault was set, and a full disk.
constexpr int kFaultKinds = PLAT_FAULT_TRUNCATE + 1;
// Indexed by the PLAT_FAULT_ numbers, which start at 1, so entry 0 is not used. The disk-full
// fault has its own flag, because it lasts instead of hitting one call.
std::atomic<int> g_failAt[kFaultKinds];
std::atomic<int> g_calls[kFaultKinds];
std::atomic<bool> g_diskFull{false};

// A write, sync or rename is about to happen: the injected cut ends the
// process here when this is the chosen step.
void cutPoint() {
  // The count moves only while a cut is set. It is shared by writes, syncs and renames, so a cut
  // at 3 may fall on the first rename after two writes.
  if (g_failAt[PLAT_FAULT_CUT].load() != 0 && ++g_calls[PLAT_FAULT_CUT] == g_failAt[PLAT_FAULT_CUT].load())
    ::kill(::getpid(), SIGKILL);
}

// Call it once per operation, since each call counts. The cut is tried first, so it can end the
// process before the kind's own fault is looked at.
bool injected(int kind) {
  // A cut comes at a write, sync or rename only.
  if (kind == PLAT_FAULT_WRITE || kind == PLAT_FAULT_SYNC || kind == PLAT_FAULT_RENAME) cutPoint();
  if (g_failAt[kind].load() == 0) return false;
  // Equality makes the fault hit once: with 3 set, calls 1 and 2 pass, call 3 fails and call 4
  // passes again.
  return ++g_calls[kind] == g_failAt[kind].load();
}

// An injected failure of a call that answers -1: errno EIO.
bool failed(int kind) {
  if (!injected(kind)) return false;
  errno = EIO;
  return true;
}

// Has no fault check, so that PLAT_HostRandom can share it without counting as a PLAT_FAULT_READ.
// A result below len means that the end came first.
ssize_t readAll(int fd, void* buf, size_t len) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::read(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

// Setting a kind again restarts its count at zero; an unknown kind is ignored.
void PLAT_FaultSet(int kind, int nth) {
  if (kind == PLAT_FAULT_DISK_FULL) {
    g_diskFull = nth != 0;
    return;
  }
  if (kind < PLAT_FAULT_WRITE || kind >= kFaultKinds) return;
  g_calls[kind] = 0;
  g_failAt[kind] = nth;
}

void PLAT_FaultClear() {
  for (int k = 0; k < kFaultKinds; ++k) {
    g_failAt[k] = 0;
    g_calls[k] = 0;
  }
  g_diskFull = false;
}

int PLAT_Open(const char* path, int flags, mode_t mode) {
  // On the simulated removable media a name that exists as written opens
  // without the case-folding look-up; only a name not found so is folded.
  ensureInit();
  // Checked once ahead of both open attempts below, so one PLAT_Open counts as one open.
  if (failed(PLAT_FAULT_OPEN)) return -1;
  if (path && !(flags & O_CREAT) && path[0] == '/' && g_root != "/" && std::strncmp(path, "/mnt/USB", 8) == 0) {
    char exact[PATH_MAX];
    int n = std::snprintf(exact, sizeof exact, "%s%s", g_root.c_str(), path);
    if (n > 0 && static_cast<size_t>(n) < sizeof exact) {
      int fd = ::open(exact, flags, mode);
      if (fd >= 0 || errno != ENOENT) return fd;
    }
  }
  return ::open(HostPath(path).c_str(), flags, mode);
}

FILE* PLAT_Fopen(const char* path, const char* mode) {
  if (failed(PLAT_FAULT_OPEN)) return nullptr;
  return std::fopen(HostPath(path).c_str(), mode);
}

int PLAT_Unlink(const char* path) {
  if (failed(PLAT_FAULT_UNLINK)) return -1;
  return ::unlink(HostPath(path).c_str());
}

int PLAT_Rename(const char* from, const char* to) {
  if (injected(PLAT_FAULT_RENAME)) {
    errno = EIO;
    return -1;
  }
  return std::rename(HostPath(from).c_str(), HostPath(to).c_str());
}

int PLAT_Mkdir(const char* path, mode_t mode) {
  if (injected(PLAT_FAULT_MKDIR)) {
    errno = EIO;
    return -1;
  }
  return ::mkdir(HostPath(path).c_str(), mode);
}

int PLAT_Rmdir(const char* path) { return ::rmdir(HostPath(path).c_str()); }

int PLAT_Stat(const char* path, struct stat* st) {
  int r = ::stat(HostPath(path).c_str(), st);
  // Only after success, as st holds nothing to adjust otherwise. It takes the device path, not the
  // host path.
  if (r == 0 && PLAT_IsSimulated()) MediaSim_StatMode(path, st);
  return r;
}

bool PLAT_OpenedInside(const char* devicePath, const char* deviceFolder, const struct stat& opened) {
  char file[PATH_MAX], folder[PATH_MAX];
  // Both sides are resolved, so a root or folder that is itself reached through a link still
  // compares equal. A path that does not resolve answers false.
  if (!::realpath(PLAT_Path(devicePath).c_str(), file) || !::realpath(PLAT_Path(deviceFolder).c_str(), folder))
    return false;
  const size_t n = std::strlen(folder);
  // The character after the prefix must be a slash, or "/r/mnt/USB10/x" would count as inside
  // "/r/mnt/USB1". The folder "/" already ends in its slash and needs its own case. The folder
  // itself is not inside itself, except for "/".
  const bool inside = std::strncmp(file, folder, n) == 0 && (file[n] == '/' || (n == 1 && folder[0] == '/'));
  struct stat st;
  // Device and inode together identify a file, so a file put under the same name after the open is
  // told apart.
  return inside && ::stat(file, &st) == 0 && st.st_dev == opened.st_dev && st.st_ino == opened.st_ino;
}

int PLAT_StatAt(DIR* dir, const char* name, const char* devicePath, struct stat* st) {
  int r = dir ? ::fstatat(::dirfd(dir), name, st, 0) : -1;
  if (r == 0 && PLAT_IsSimulated()) MediaSim_StatMode(devicePath, st);
  return r;
}

int PLAT_Access(const char* path, int mode) { return ::access(HostPath(path).c_str(), mode); }

DIR* PLAT_Opendir(const char* path) { return ::opendir(HostPath(path).c_str()); }

struct dirent* PLAT_Readdir(DIR* dir) { return dir ? ::readdir(dir) : nullptr; }

int PLAT_Closedir(DIR* dir) { return dir ? ::closedir(dir) : -1; }

int PLAT_Mkfifo(const char* path, mode_t mode) { return ::mkfifo(HostPath(path).c_str(), mode); }

int PLAT_Symlink(const char* target, const char* link) {
  // A relative target is stored as given; an absolute one is stored with the root in front.
  return ::symlink(HostPath(target).c_str(), HostPath(link).c_str());
}

// fn returns false to stop early, which still answers 0; -1 means only that the folder did not
// open. The name belongs to the directory stream, so fn must copy it to keep it.
int PLAT_ForEachName(const char* devicePath, bool (*fn)(const char* name, void* ctx), void* ctx) {
  DIR* d = ::opendir(HostPath(devicePath).c_str());
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    if (!fn(e->d_name, ctx)) break;
  }
  ::closedir(d);
  return 0;
}

int PLAT_Close(int fd) { return fd >= 0 ? ::close(fd) : -1; }

int PLAT_Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

void PLAT_Sync() {
  if (!PLAT_IsSimulated()) {
    // On a machine that may not be acted on, the call does nothing and reports nothing.
    if (PLAT_HostActsAllowed()) ::sync();
    return;
  }
  PLAT_HostLog("sync");
  int fd = ::open(g_root.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

ssize_t PLAT_ReadAll(int fd, void* buf, size_t len) {
  if (failed(PLAT_FAULT_READ)) return -1;
  return readAll(fd, buf, len);
}

ssize_t PLAT_Read(int fd, void* buf, size_t len) {
  if (failed(PLAT_FAULT_READ)) return -1;
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ssize_t PLAT_Readv(int fd, const struct iovec* parts, int count) {
  if (failed(PLAT_FAULT_READ)) return -1;
  for (;;) {
    ssize_t n = ::readv(fd, parts, count);
    if (n >= 0 || errno != EINTR) return n;
  }
}

off_t PLAT_Lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }

int PLAT_Ftruncate(int fd, off_t length) {
  if (failed(PLAT_FAULT_TRUNCATE)) return -1;
  for (;;) {
    int r = ::ftruncate(fd, length);
    if (r == 0 || errno != EINTR) return r;
  }
}

// False can leave part of the data written, so callers that need all or nothing go through the
// atomic writer.
bool PLAT_WriteAll(int fd, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  // A full disk is tested first, so writes it refuses are not counted towards a write fault or a
  // cut. Empty writes are not counted either and succeed.
  if (len != 0 && (g_diskFull || injected(PLAT_FAULT_WRITE))) {
    errno = g_diskFull ? ENOSPC : EIO;
    return false;
  }
  while (done < len) {
    ssize_t w = ::write(fd, p + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since repeating a write that moves nothing could loop for ever.
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// A file longer than the buffer is cut without notice: a result equal to len does not tell whether
// the file ends there.
ssize_t PLAT_ReadFile(const char* path, void* buf, size_t len) {
  int fd = PLAT_Open(path, O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = PLAT_ReadAll(fd, buf, len);
  ::close(fd);
  return n;
}

bool PLAT_Fsync(int fd) {
  if (injected(PLAT_FAULT_SYNC)) {
    errno = EIO;
    return false;
  }
  while (::fsync(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}

namespace {

// The atomic writer's temporary file beside the file it replaces.
std::string atomicTemporary(const std::string& host) { return host + ".tmp"; }

}  // namespace

int PLAT_WriteFileAtomic(const char* path, const void* data, size_t len, mode_t mode) {
  return PLAT_WriteFileAtomicPieces(path, data, len, mode, 0);
}

// The old file stays whole until the rename, so every failure before it leaves path as it was. The
// temporary name is fixed, which means one writer per path at a time.
int PLAT_WriteFileAtomicPieces(const char* path, const void* data, size_t len, mode_t mode, size_t piece) {
  std::string host = PLAT_Path(path);
  std::string dir = ".";
  size_t slash = host.rfind('/');
  // "x" gives ".", "/x" gives "/", and "/r/cfg/x" gives "/r/cfg".
  if (slash != std::string::npos) dir = slash == 0 ? "/" : host.substr(0, slash);
  // Beside the target, because rename cannot cross file systems.
  std::string tmp = atomicTemporary(host);
  int fd = failed(PLAT_FAULT_OPEN) ? -1 : ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  bool ok = true;
  if (piece == 0) ok = PLAT_WriteAll(fd, data, len);
  // Ten bytes in pieces of 4 go out as 4, 4 and 2. Each piece is a PLAT_WriteAll of its own, so an
  // injected write fault or cut can fall between pieces.
  for (size_t done = 0; piece != 0 && ok && done < len; done += piece)
    ok = PLAT_WriteAll(fd, bytes + done, len - done < piece ? len - done : piece);
  // The mode given to open is narrowed by the umask and ignored for a temporary file that already
  // existed, hence fchmod. The sync must come before the rename, or a power loss could leave the
  // new name on missing data.
  ok = ok && ::fchmod(fd, mode) == 0 && PLAT_Fsync(fd);
  ::close(fd);
  if (ok && injected(PLAT_FAULT_RENAME)) ok = false;
  if (!ok || ::rename(tmp.c_str(), host.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return 0;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    // Puts the rename itself on storage. Its result does not change the answer, as the new file is
    // already in place. For the fault counts this is the second sync of one save.
    PLAT_Fsync(dfd);
    ::close(dfd);
  }
  return 1;
}

int PLAT_RemoveAtomicLeftover(const char* path) {
  std::string tmp = atomicTemporary(PLAT_Path(path));
  struct stat st;
  // lstat looks at the name itself, so a link or folder that happens to have the temporary name is
  // left alone.
  if (::lstat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return ::unlink(tmp.c_str()) == 0 ? 1 : 0;
}

void PLAT_HostLog(const char* fmt, ...) {
  if (!PLAT_IsSimulated()) return;
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  // Longer texts are cut to 1023 characters.
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // Taken before the lock and, being declared first, released after it. A time-slice pass on this
  // thread that logs would otherwise wait for ever on the lock it interrupted.
  PLAT_NoSlice noSlice;
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::string path = PLAT_SimPath("host.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  // Line and newline go out in one write, in append mode, so that a line is not split from its
  // end.
  std::string s = std::string(line) + "\n";
  ssize_t w = ::write(fd, s.data(), s.size());
  (void)w;
  ::close(fd);
}

namespace {

// The loader's message of the last failed load or look-up of this thread.
thread_local char g_dlError[256] = "";

// dlerror hands out its message once and then forgets it, so the text is copied for PLAT_DlError
// to give repeatedly. The fallback serves when the loader has none.
void keepDlError(const char* fallback) {
  const char* e = ::dlerror();
  std::snprintf(g_dlError, sizeof g_dlError, "%s", e ? e : fallback);
}

// A successful load leaves an older message standing, so PLAT_DlError means something only after a
// failure.
void* dlOpenKept(const char* hostPath, int mode) {
  void* h = ::dlopen(hostPath, mode);
  if (!h) keepDlError("cannot load");
  return h;
}

}  // namespace

void* PLAT_DlOpen(const char* devicePath) { return dlOpenKept(PLAT_Path(devicePath).c_str(), RTLD_LAZY); }
void* PLAT_DlOpenNow(const char* devicePath) { return dlOpenKept(PLAT_Path(devicePath).c_str(), RTLD_NOW); }

void* PLAT_DlSym(void* handle, const char* name) {
  if (!handle) return nullptr;
  ::dlerror();
  // A symbol's value may itself be null, so failure is read from dlerror and not from f. The call
  // before this line clears any older message that would be mistaken for one of this look-up.
  void* f = ::dlsym(handle, name);
  const char* e = ::dlerror();
  if (e) std::snprintf(g_dlError, sizeof g_dlError, "%s", e);
  return e ? nullptr : f;
}

void* PLAT_DlOpenLibrary(const char* name) {
  if (!name) return nullptr;
  if (PLAT_IsSimulated()) {
    // The marker file only has to exist; its content is not read.
    std::string refused = PLAT_SimPath("nolib/") + name;
    if (::access(refused.c_str(), F_OK) == 0) {
      std::snprintf(g_dlError, sizeof g_dlError, "%s: cannot open shared object file: No such file or directory",
                    name);
      return nullptr;
    }
  }
  // The name goes to the loader unmapped, so a simulated device also uses the host's own
  // libraries.
  return dlOpenKept(name, RTLD_LAZY);
}

const char* PLAT_DlError() { return g_dlError; }

ssize_t PLAT_HostRandom(void* buf, size_t len) {
  // Opened directly and not through PLAT_Open, which would look for it under the simulated root
  // and count it as a file open.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = readAll(fd, buf, len);
  ::close(fd);
  // Only the count shrinks, 16 to 8 for example; callers must go by it and not by the buffer. A
  // read that brought nothing is not counted.
  if (n > 0 && injected(PLAT_FAULT_RANDOM)) n /= 2;
  return n;
}

void PLAT_DlClose(void* handle) {
  if (handle) ::dlclose(handle);
}
