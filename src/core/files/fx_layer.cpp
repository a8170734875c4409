// FileX-style file layer: path resolution, files, directories, listings,
// current directories, media mounting, formatting and drive statistics.
#include "core/files/fx_layer.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <ctime>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/base/bytes.h"
#include "platform/media_sim.h"
#include "platform/plat_log.h"
#include "platform/platform.h"

// Turns drive-letter paths into Linux paths below three mount points and runs FileX-style file,
// directory and volume calls on them, translating errno into FX status codes. Calls that take a
// name go through Fx_Resolve, which adds the current directory, has MountDrive check or mount the
// drive, and folds dot components. Calls on an open CfFile first check that its medium is still
// the one it was opened on, by the mount generation copied from MntDrive. FileMutex keeps the
// presence check and the free-space query apart, while the background sampler feeds that query
// through a record in shared memory.
MntDriveEntry MntDrive[FX_DRIVES];
// One media record per drive. Each holds its own current directory and a single directory listing,
// so two listings on the same record disturb each other.
CfMedia Cf_Media{FX_DRIVE_A}, Cf_Media2{FX_DRIVE_B}, Cf_Media3{FX_DRIVE_Z};
// A byte flag taken by atomic exchange: whoever gets 0 back owns it. The owner sets
// t_holdsFileMutex after taking it and clears that before storing 0 again.
volatile uint8_t FileMutex;
// This thread holds FileMutex: a signal handler that interrupts the holder
// must not wait for it.
thread_local bool t_holdsFileMutex = false;

namespace {

// Indexed by drive number, so the order must match FX_DRIVE_A, FX_DRIVE_B and FX_DRIVE_Z.
constexpr const char* kMountPoints[FX_DRIVES] = {"/mnt/USB0", "/mnt/USB1", "/mnt/cfg"};
constexpr const char* kFlashDevice = "/dev/ubi0_2";
constexpr const char* kStatsFile = "/dev/shm/read.dat";
// The old magic value of mount(2) flags, with no options.
constexpr unsigned long kMountMagic = 0xC0ED0000ul;
// A component takes at least one character plus a separator, so a path buffer of FX_PATH_SIZE
// bytes holds no more than about half that many.
constexpr int kMaxComponents = FX_PATH_SIZE / 2;

// Both separators count alike on input; resolved paths are joined with '/'.
bool isSep(char c) { return c == '\\' || c == '/'; }

bool hasDrivePrefix(const char* s) { return s && s[0] && s[1] == ':'; }

// Folds "." and ".." out of the components of rest and joins them with '/'
// into out (no leading or trailing separator). False when a ".." would leave
// the root or the result does not fit.
bool foldComponents(const char* rest, char* out, size_t outSize) {
  // starts[i] is the output length before component i was added, which is what a later ".." goes
  // back to. For "a/b/../c": "a" stores 0 and gives length 1, "b" stores 1 and gives length 3,
  // ".." returns to length 1, and "c" makes the result "a/c".
  size_t starts[kMaxComponents];
  int depth = 0;
  size_t len = 0;
  out[0] = 0;
  const char* p = rest;
  while (*p) {
    while (isSep(*p)) ++p;
    if (!*p) break;
    const char* e = p;
    while (*e && !isSep(*e)) ++e;
    size_t n = static_cast<size_t>(e - p);
    if (n == 1 && p[0] == '.') {
    } else if (n == 2 && p[0] == '.' && p[1] == '.') {
      // Refusing here is what keeps a resolved path below its mount point: "../x" fails instead of
      // naming something outside the drive.
      if (depth == 0) return false;
      len = starts[--depth];
      out[len] = 0;
    } else {
      if (depth == kMaxComponents) return false;
      // The first component starts at 0; later ones leave one byte for the '/'. The size test
      // below counts the terminator too, so the copy and the closing 0 fit.
      size_t at = len ? len + 1 : 0;
      if (at + n + 1 > outSize) return false;
      starts[depth++] = len;
      if (len) out[len] = '/';
      std::memcpy(out + at, p, n);
      len = at + n;
      out[len] = 0;
    }
    p = e;
  }
  return true;
}

// Looks for whole components "." or ".." only; names such as ".cfg" or "a..b" do not count.
bool hasDotComponent(const char* s) {
  const char* p = s;
  while (*p) {
    while (isSep(*p)) ++p;
    const char* e = p;
    while (*e && !isSep(*e)) ++e;
    size_t n = static_cast<size_t>(e - p);
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return true;
    p = e;
  }
  return false;
}

// Fills both entries that the utimens family expects, access time first and modification time
// second, with the same controller time. Microseconds become nanoseconds, so 250 gives 250000.
void controllerNow(struct timespec times[2]) {
  struct timeval tv;
  PLAT_GetTimeOfDay(&tv);
  times[0].tv_sec = tv.tv_sec;
  times[0].tv_nsec = static_cast<long>(tv.tv_usec) * 1000;
  times[1] = times[0];
}

// A removable medium keeps its entries' attribute byte; elsewhere the
// attributes come from the modes.
uint32_t attributesOf(const char* path, const struct stat& st) {
  uint32_t a = 0;
  if (PLAT_MediaAttributesGet(path, &st, &a) == 1) return a;
  // The failed lookup may have touched the value, so it starts again from zero.
  a = 0;
  if (S_ISDIR(st.st_mode)) a |= FX_DIRECTORY;
  if (!(st.st_mode & S_IWUSR)) a |= FX_READ_ONLY;
  // Mirrors setAttributes: mode 0700 for a system entry has no group read bit, while the other
  // modes used there (0444, 0774, 0555, 0775) all have it.
  if (!(st.st_mode & S_IRGRP)) a |= FX_SYSTEM;
  return a;
}

// Sets the attributes of a file or directory: the attribute byte of a
// removable medium, else the modes (readOnly or writable; system 0700).
// 0, or -1 with errno.
int setAttributes(const char* path, uint32_t attributes, mode_t readOnly, mode_t writable) {
  int r = PLAT_MediaAttributesSet(path, attributes);
  // A result of 1 means the medium stored the attribute byte and the modes stay untouched; another
  // nonzero result is a failure. Only 0 goes on to chmod.
  if (r != 0) return r == 1 ? 0 : -1;
  mode_t mode = (attributes & FX_READ_ONLY) ? readOnly : writable;
  // The system attribute replaces the mode chosen above, so on this path an entry asked to be both
  // system and read-only gets 0700.
  if (attributes & FX_SYSTEM) mode = 0700;
  return PLAT_Chmod(path, mode);
}

// Writes only the fields whose pointers the caller supplied. Without stat data the supplied
// numeric fields become 0, so values from a previous entry do not linger.
void fillEntry(const FxEntry& out, const char* path, const struct stat* st) {
  auto put = [](uint32_t* p, uint32_t v) {
    if (p) *p = v;
  };
  if (!st) {
    put(out.attributes, 0);
    put(out.size, 0);
    put(out.year, 0);
    put(out.month, 0);
    put(out.day, 0);
    put(out.hour, 0);
    put(out.minute, 0);
    put(out.second, 0);
    return;
  }
  put(out.attributes, attributesOf(path, *st));
  put(out.size, static_cast<uint32_t>(st->st_size));
  struct tm t = {};
  time_t mt = st->st_mtime;
  {
    PLAT_NoSlice noSlice;  // the time-zone lock of the conversion
    localtime_r(&mt, &t);
  }
  // struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
  put(out.year, static_cast<uint32_t>(t.tm_year + 1900));
  put(out.month, static_cast<uint32_t>(t.tm_mon + 1));
  put(out.day, static_cast<uint32_t>(t.tm_mday));
  put(out.hour, static_cast<uint32_t>(t.tm_hour));
  put(out.minute, static_cast<uint32_t>(t.tm_min));
  put(out.second, static_cast<uint32_t>(t.tm_sec));
}

uint32_t openListing(CfMedia* media) {
  int drive = 0;
  char dir[FX_PATH_SIZE];
  // An empty name resolves to the current directory itself, so a listing covers the directory that
  // is current when it is opened.
  uint32_t st = Fx_Resolve(media, "", &drive, dir);
  if (st != FX_SUCCESS) return st;
  DIR* d = PLAT_Opendir(dir);
  if (!d) {
    if (errno == ENOENT) return FX_NOT_FOUND;
    if (errno == ENOTDIR) return FX_NOT_DIRECTORY;
    return FX_ACCESS_ERROR;
  }
  media->listing = d;
  // The directory is kept beside the stream because later entries need full paths, and the current
  // directory may change while the listing runs.
  std::memcpy(media->listingDir, dir, sizeof dir);
  return FX_SUCCESS;
}

// Clearing the pointer makes a second call harmless and makes the next entry request open a fresh
// listing.
void closeListing(CfMedia* media) {
  if (media->listing) PLAT_Closedir(media->listing);
  media->listing = nullptr;
}

// The first entry of /sys/block whose name contains key, with a device node
// path that fits the drive record; false when none.
bool findBlockDevice(int drive, char* node) {
  DIR* d = PLAT_Opendir("/sys/block");
  if (!d) return false;
  const char* key = drive == FX_DRIVE_A ? "mmcblk" : "sd";
  // The first partition is tried before the whole device: for "sda" that is /dev/sda1, then
  // /dev/sda, which covers a stick formatted without a partition table.
  const char* part = drive == FX_DRIVE_A ? "p1" : "1";
  bool found = false;
  while (struct dirent* e = PLAT_Readdir(d)) {
    if (!std::strstr(e->d_name, key)) continue;
    char withPart[FX_DEVICE_SIZE], whole[FX_DEVICE_SIZE];
    int n1 = std::snprintf(withPart, sizeof withPart, "/dev/%s%s", e->d_name, part);
    int n2 = std::snprintf(whole, sizeof whole, "/dev/%s", e->d_name);
    // A node whose path does not fit the record is skipped.
    if (n1 < 0 || n1 >= FX_DEVICE_SIZE || n2 < 0 || n2 >= FX_DEVICE_SIZE) continue;
    int fd = PLAT_Open(withPart, O_RDONLY);
    const char* use = withPart;
    if (fd < 0) {
      fd = PLAT_Open(whole, O_RDONLY);
      use = whole;
    }
    // A matching device that opens neither way ends the search; later entries are not tried.
    if (fd < 0) {
      found = false;
      break;
    }
    PLAT_Close(fd);
    std::memcpy(node, use, std::strlen(use) + 1);
    found = true;
    break;
  }
  PLAT_Closedir(d);
  return found;
}

// Maps errno for file creation. ENOENT means that a parent directory is missing here, because
// O_CREAT would make the file itself, hence an invalid path and not "not found".
uint32_t createErrno(int e) {
  switch (e) {
    case ENOENT:
    case EFAULT:
      return FX_INVALID_PATH;
    case ENFILE:
      return FX_IO_ERROR;
    case ENOSPC:
      return FX_NO_MORE_SPACE;
    default:
      return FX_ACCESS_ERROR;
  }
}

uint32_t rwErrno(int e) {
  switch (e) {
    case EBADF:
      return FX_NOT_OPEN;
    case EISDIR:
      return FX_NOT_A_FILE;
    case ENOSPC:
      return FX_NO_MORE_SPACE;
    default:
      return FX_ACCESS_ERROR;
  }
}

}  // namespace

// Numbers other than B and Z fall back to the record of drive A, so the result is never null.
CfMedia* Fx_MediaOf(int drive) {
  if (drive == FX_DRIVE_B) return &Cf_Media2;
  if (drive == FX_DRIVE_Z) return &Cf_Media3;
  return &Cf_Media;
}

void Fx_CloseListing(CfMedia* media) {
  if (media) closeListing(media);
}

void Fx_Reset() {
  for (int d = 0; d < FX_DRIVES; ++d) {
    CfMedia* m = Fx_MediaOf(d);
    // The listing must be closed before the record is overwritten below, or its directory stream
    // would be lost while still open.
    closeListing(m);
    *m = CfMedia{};
    m->drive = d;
    MntDrive[d] = MntDriveEntry{};
    std::memcpy(MntDrive[d].mountPoint, kMountPoints[d], std::strlen(kMountPoints[d]) + 1);
  }
  t_holdsFileMutex = false;
  FileMutex = 0;
}

// Builds the host path for a name. A name containing a separator is taken as a full path; one
// without is appended to the current directory, so "x.csv" with "B:/log/" becomes "B:/log/x.csv"
// and then /mnt/USB1/log/x.csv. The media record supplies only the current directory: the drive
// comes from the prefix, and is A without one. The out buffer must hold FX_PATH_SIZE bytes, and
// neither it nor driveOut is meaningful after a failure.
uint32_t Fx_Resolve(CfMedia* media, const char* name, int* driveOut, char* out) {
  if (!name) return FX_INVALID_PATH;
  char full[FX_PATH_SIZE];
  int n;
  if (std::strpbrk(name, "\\/")) n = std::snprintf(full, sizeof full, "%s", name);
  else n = std::snprintf(full, sizeof full, "%s%s", media ? media->cwd : "", name);
  if (n < 0 || n >= FX_PATH_SIZE) return FX_INVALID_PATH;
  int drive = FX_DRIVE_A;
  const char* rest = full;
  if (hasDrivePrefix(full)) {
    switch (std::toupper(static_cast<unsigned char>(full[0]))) {
      case 'A': drive = FX_DRIVE_A; break;
      case 'B': drive = FX_DRIVE_B; break;
      case 'Z': drive = FX_DRIVE_Z; break;
      default: return FX_MEDIA_NOT_OPEN;
    }
    rest = full + 2;
  }
  char mountPoint[FX_DEVICE_SIZE];
  // This may mount the medium or find that it has gone, so resolving a name can have side effects
  // and take time. It also makes the drive's generation current before a file open copies it.
  if (!MountDrive(drive, mountPoint)) return FX_MEDIA_NOT_OPEN;
  char folded[FX_PATH_SIZE];
  if (!foldComponents(rest, folded, sizeof folded)) return FX_INVALID_PATH;
  // An empty folded path means the root of the drive, which is the mount point without a trailing
  // separator.
  n = folded[0] ? std::snprintf(out, FX_PATH_SIZE, "%s/%s", mountPoint, folded)
                : std::snprintf(out, FX_PATH_SIZE, "%s", mountPoint);
  if (n < 0 || n >= FX_PATH_SIZE) return FX_INVALID_PATH;
  if (driveOut) *driveOut = drive;
  return FX_SUCCESS;
}

// ---- Files ----------------------------------------------------------------------

namespace {

// Incremented before use, so the first mount gets generation 1. Mounts of drive Z draw from the
// same counter, though files there are not checked against it.
uint32_t g_mounts;  // mounts of a card or stick since start

// A file opened on a card or stick that has since been dropped (pulled, or
// another medium in the slot): its descriptor lies on the medium that went,
// where a write (one the mailbox held through a removal, say) must not land
// as if it reached the medium now in the slot. The descriptor is let go.
bool onDroppedMedium(CfFile* file) {
  // Files on drive Z carry drive -1 and leave here, because that drive's medium is not
  // exchangeable.
  if (file->drive != FX_DRIVE_A && file->drive != FX_DRIVE_B) return false;
  const MntDriveEntry& d = MntDrive[file->drive];
  // Both parts matter: after a card is pulled mounted is 0, and after another is mounted the flag
  // is 1 again but the generation differs, for example 4 in the file against 5 in the drive
  // record.
  if (d.mounted && d.generation == file->generation) return false;
  PLAT_Close(file->fd);
  *file = CfFile{};
  return true;
}

}  // namespace

// Opens an existing file into the caller's record; O_CREAT is not used, so a new file needs
// _fxe_file_create first. The record is filled only at the end.
uint32_t _fxe_file_open(CfMedia* media, CfFile* file, const char* name, uint32_t mode) {
  if (!file) return FX_NOT_OPEN;
  char path[FX_PATH_SIZE];
  int drive = FX_DRIVE_A;
  uint32_t st = Fx_Resolve(media, name, &drive, path);
  if (st != FX_SUCCESS) return st;
  // Reusing a record closes its old file first, which also sets any pending time stamp. A name
  // that does not resolve returns earlier and leaves the old file open.
  if (file->open) _fxe_file_close(file);
  // O_NONBLOCK keeps the open from waiting on special files such as a FIFO; it has no effect on
  // regular files.
  int flags = O_NONBLOCK;
  if (mode == FX_OPEN_FOR_READ) flags |= O_RDONLY;
  else if (mode == FX_OPEN_FOR_WRITE) flags |= O_RDWR;
  else if (mode == FX_OPEN_TRUNCATE) flags |= O_RDWR | O_TRUNC;
  else flags |= O_RDWR | O_APPEND;
  int fd = PLAT_Open(path, flags);
  if (fd < 0) {
    switch (errno) {
      case EFAULT: return FX_INVALID_PATH;
      case ENFILE: return FX_IO_ERROR;
      case ENOENT: return FX_NOT_FOUND;
      case EISDIR: return FX_NOT_A_FILE;
      default: return FX_ACCESS_ERROR;
    }
  }
  struct stat sb;
  if (PLAT_Fstat(fd, &sb) != 0 || S_ISDIR(sb.st_mode)) {
    // A directory opens read-only on Linux; it is not a file here.
    PLAT_Close(fd);
    return FX_NOT_A_FILE;
  }
  // Descriptor 0 is never stored: F_DUPFD with 1 gives the lowest free descriptor from 1 up, and
  // the original is closed.
  if (fd == 0) {
    int other = ::fcntl(fd, F_DUPFD, 1);
    PLAT_Close(fd);
    if (other < 0) return FX_IO_ERROR;
    fd = other;
  }
  file->fd = fd;
  file->open = 1;
  file->drive = static_cast<int8_t>(drive == FX_DRIVE_Z ? -1 : drive);
  // Remembers which mount the file belongs to; onDroppedMedium compares this before each later
  // operation on the descriptor.
  file->generation = drive == FX_DRIVE_Z ? 0 : MntDrive[drive].generation;
  file->size = static_cast<uint32_t>(sb.st_size);
  file->openSize = file->size;
  file->position = 0;
  file->append = (flags & O_APPEND) ? 1 : 0;
  file->unstamped = 0;
  // No controller second equals -1 in normal running, so the first write sets the file times at
  // once.
  file->stamped = -1;
  return FX_SUCCESS;
}

uint32_t _fxe_file_create(CfMedia* media, const char* name) {
  char path[FX_PATH_SIZE];
  uint32_t st = Fx_Resolve(media, name, nullptr, path);
  if (st != FX_SUCCESS) return st;
  // An existing file is emptied and the call still succeeds. The new file is closed again; callers
  // open it separately.
  int fd = PLAT_Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0600);
  // A name a directory holds already exists.
  if (fd < 0) return errno == EISDIR ? FX_ALREADY_CREATED : createErrno(errno);
  PLAT_Close(fd);
  return FX_SUCCESS;
}

uint32_t _fxe_file_close(CfFile* file) {
  if (!file || !file->open) return FX_NOT_OPEN;
  if (onDroppedMedium(file)) return FX_MEDIA_NOT_OPEN;
  // Sets the time for writes that fell in an already stamped second, and for a truncation. It has
  // to happen before the descriptor is closed.
  if (file->unstamped) {
    struct timespec times[2];
    controllerNow(times);
    ::futimens(file->fd, times);
  }
  int r = PLAT_Close(file->fd);
  *file = CfFile{};
  return r == 0 ? FX_SUCCESS : FX_NOT_OPEN;
}

uint32_t _fxe_file_read(CfFile* file, void* buffer, uint32_t size, uint32_t* count) {
  const struct iovec part = {buffer, size};
  return Fx_FileReadScatter(file, &part, 1, count);
}

// Reads into several buffers with one system call. A short read is a success, so callers must look
// at count; 0 bytes read is reported as end of file.
uint32_t Fx_FileReadScatter(CfFile* file, const struct iovec* parts, int partCount, uint32_t* count) {
  if (count) *count = 0;
  if (!file || !file->open) return FX_NOT_OPEN;
  if (onDroppedMedium(file)) return FX_MEDIA_NOT_OPEN;
  ssize_t n = PLAT_Readv(file->fd, parts, partCount);
  if (n < 0) return rwErrno(errno);
  if (n == 0) return FX_END_OF_FILE;
  file->position += static_cast<uint32_t>(n);
  if (count) *count = static_cast<uint32_t>(n);
  return FX_SUCCESS;
}

uint32_t _fxe_file_write(CfFile* file, const void* data, uint32_t length) {
  if (!file || !file->open) return FX_NOT_OPEN;
  if (onDroppedMedium(file)) return FX_MEDIA_NOT_OPEN;
  if (length && !PLAT_WriteAll(file->fd, data, length)) return rwErrno(errno);
  // With O_APPEND the kernel writes at the end wherever the position was, so the tracked position
  // follows from the size: a 100-byte file at position 0 ends at 120 after a 20-byte append.
  // Otherwise it simply advances, and the size grows only when the write passes the old end.
  file->position = (file->append ? file->size : file->position) + length;
  if (file->position > file->size) file->size = file->position;
  // The file's times follow the controller's clock: set when its second
  // changes, and at close.
  struct timespec times[2];
  controllerNow(times);
  // Limits the time updates to one per controller second during a run of small writes. Writes that
  // are skipped here leave unstamped set for the close.
  if (times[0].tv_sec != file->stamped) {
    ::futimens(file->fd, times);
    file->stamped = times[0].tv_sec;
    file->unstamped = 0;
  } else {
    file->unstamped = 1;
  }
  return FX_SUCCESS;
}

uint32_t _fxe_file_seek(CfFile* file, uint32_t offset) {
  if (!file || !file->open) return FX_NOT_OPEN;
  if (onDroppedMedium(file)) return FX_MEDIA_NOT_OPEN;
  off_t at = PLAT_Lseek(file->fd, static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) return rwErrno(errno);
  file->position = static_cast<uint32_t>(at);
  return FX_SUCCESS;
}

uint32_t _fxe_file_relative_seek(CfFile* file, int32_t offset, uint32_t from) {
  if (!file || !file->open) return FX_NOT_OPEN;
  if (onDroppedMedium(file)) return FX_MEDIA_NOT_OPEN;
  // 0 counts from the start, 1 from the end and other values from the current position. The offset
  // is signed: -20 from the end of a 100-byte file gives position 80.
  int whence = from == 0 ? SEEK_SET : from == 1 ? SEEK_END : SEEK_CUR;
  off_t at = PLAT_Lseek(file->fd, static_cast<off_t>(offset), whence);
  if (at < 0) return rwErrno(errno);
  file->position = static_cast<uint32_t>(at);
  return FX_SUCCESS;
}

uint32_t _fxe_file_truncate(CfFile* file, uint32_t length) {
  if (!file || !file->open) return FX_NOT_OPEN;
  if (onDroppedMedium(file)) return FX_MEDIA_NOT_OPEN;
  if (PLAT_Ftruncate(file->fd, static_cast<off_t>(length)) != 0) return FX_ACCESS_ERROR;
  // The descriptor's position does not move with a truncation, so the tracked position is left
  // alone as well.
  file->size = length;
  file->unstamped = 1;
  return FX_SUCCESS;
}

uint32_t _fxe_file_delete(CfMedia* media, const char* name) {
  char path[FX_PATH_SIZE];
  uint32_t st = Fx_Resolve(media, name, nullptr, path);
  if (st != FX_SUCCESS) return st;
  if (PLAT_Unlink(path) == 0) return FX_SUCCESS;
  switch (errno) {
    case EFAULT: return FX_INVALID_PATH;
    case ENOENT: return FX_NOT_FOUND;
    case EISDIR: return FX_NOT_A_FILE;
    default: return FX_ACCESS_ERROR;
  }
}

// Renames only when the old name can be opened and the new one cannot. The probe of the target is
// needed because rename(2) would silently replace an existing file.
uint32_t _fxe_file_rename(CfMedia* media, const char* oldName, const char* newName) {
  char from[FX_PATH_SIZE], to[FX_PATH_SIZE];
  uint32_t st = Fx_Resolve(media, oldName, nullptr, from);
  if (st != FX_SUCCESS) return st;
  st = Fx_Resolve(media, newName, nullptr, to);
  if (st != FX_SUCCESS) return st;
  int fd = PLAT_Open(from, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return FX_INVALID_PATH;
  PLAT_Close(fd);
  fd = PLAT_Open(to, O_RDONLY | O_NONBLOCK);
  if (fd >= 0) {
    PLAT_Close(fd);
    return FX_ALREADY_CREATED;
  }
  if (PLAT_Rename(from, to) != 0) return errno == EEXIST ? FX_DIR_NOT_EMPTY : FX_ACCESS_ERROR;
  struct timespec times[2];
  controllerNow(times);
  // The renamed file gets the controller's current time, as a written file does.
  PLAT_Utimens(to, times);
  return FX_SUCCESS;
}

uint32_t _fxe_file_attributes_read(CfMedia* media, const char* name, uint32_t* attributes) {
  char path[FX_PATH_SIZE];
  uint32_t st = Fx_Resolve(media, name, nullptr, path);
  if (st != FX_SUCCESS) return st;
  struct stat sb;
  if (PLAT_Stat(path, &sb) != 0) return FX_INVALID_PATH;
  // The attributes are delivered for a directory too, even though the status then says that it is
  // not a file; the directory variant below works the other way round.
  if (attributes) *attributes = attributesOf(path, sb);
  return S_ISDIR(sb.st_mode) ? FX_NOT_A_FILE : FX_SUCCESS;
}

uint32_t _fxe_file_attributes_set(CfMedia* media, const char* name, uint32_t attributes) {
  char path[FX_PATH_SIZE];
  uint32_t st = Fx_Resolve(media, name, nullptr, path);
  if (st != FX_SUCCESS) return st;
  // Files get 0444 when read-only and 0774 otherwise, unless the medium keeps an attribute byte of
  // its own.
  return setAttributes(path, attributes, 0444, 0774) == 0 ? FX_SUCCESS : FX_INVALID_ATTR;
}

// ---- Directories ------------------------------------------------------------------

uint32_t _fxe_directory_create(CfMedia* media, const char* name) {
  char path[FX_PATH_SIZE];
  uint32_t st = Fx_Resolve(media, name, nullptr, path);
  if (st != FX_SUCCESS) return st;
  if (PLAT_Mkdir(path, 0775) == 0) return FX_SUCCESS;
  switch (errno) {
    case EINTR: return FX_SUCCESS;
    case ENOENT:
    case EFAULT: return FX_INVALID_PATH;
    case EEXIST: return FX_ALREADY_CREATED;
    case EROFS: return FX_WRITE_PROTECT;
    case ENOSPC: return FX_NO_MORE_SPACE;
    default: return FX_ACCESS_ERROR;
  }
}

uint32_t _fxe_directory_delete(CfMedia* media, const char* name) {
  char path[FX_PATH_SIZE];
  uint32_t st = Fx_Resolve(media, name, nullptr, path);
  if (st != FX_SUCCESS) return st;
  if (PLAT_Rmdir(path) == 0) return FX_SUCCESS;
  switch (errno) {
    case ENOENT:
    case EFAULT: return FX_INVALID_PATH;
    case EROFS: return FX_WRITE_PROTECT;
    case ENOTEMPTY:
    case EEXIST: return FX_DIR_NOT_EMPTY;
    case ENOTDIR: return FX_NOT_DIRECTORY;
    default: return FX_ACCESS_ERROR;
  }
}

uint32_t _fxe_directory_rename(CfMedia* media, const char* oldName, const char* newName) {
  char from[FX_PATH_SIZE], to[FX_PATH_SIZE];
  uint32_t st = Fx_Resolve(media, oldName, nullptr, from);
  if (st != FX_SUCCESS) return st;
  st = Fx_Resolve(media, newName, nullptr, to);
  if (st != FX_SUCCESS) return st;
  if (PLAT_Rename(from, to) == 0) return FX_SUCCESS;
  // There is no probe of the target as for files: rename(2) itself refuses to replace a directory
  // that still has entries.
  return (errno == EEXIST || errno == ENOTEMPTY) ? FX_DIR_NOT_EMPTY : FX_ACCESS_ERROR;
}

uint32_t _fxe_directory_attributes_read(CfMedia* media, const char* name, uint32_t* attributes) {
  char path[FX_PATH_SIZE];
  uint32_t st = Fx_Resolve(media, name, nullptr, path);
  if (st != FX_SUCCESS) return st;
  struct stat sb;
  if (PLAT_Stat(path, &sb) != 0) return FX_INVALID_PATH;
  if (attributes) *attributes = attributesOf(path, sb);
  return S_ISDIR(sb.st_mode) ? FX_SUCCESS : FX_NOT_DIRECTORY;
}

uint32_t _fxe_directory_attributes_set(CfMedia* media, const char* name, uint32_t attributes) {
  char path[FX_PATH_SIZE];
  uint32_t st = Fx_Resolve(media, name, nullptr, path);
  if (st != FX_SUCCESS) return st;
  if (setAttributes(path, attributes, 0555, 0775) == 0) return FX_SUCCESS;
  if (errno == EINVAL) return FX_INVALID_ATTR;
  if (errno == ENOENT) return FX_INVALID_PATH;
  if (errno == ENOTDIR) return FX_NOT_DIRECTORY;
  return FX_SUCCESS;
}

// Tests by opening, so a directory that exists but cannot be read gives an access error and not
// success.
uint32_t _fxe_directory_name_test(CfMedia* media, const char* name) {
  char path[FX_PATH_SIZE];
  uint32_t st = Fx_Resolve(media, name, nullptr, path);
  if (st != FX_SUCCESS) return st;
  DIR* d = PLAT_Opendir(path);
  if (d) {
    PLAT_Closedir(d);
    return FX_SUCCESS;
  }
  if (errno == ENOTDIR) return FX_NOT_DIRECTORY;
  if (errno == ENOENT) return FX_NOT_FOUND;
  return FX_ACCESS_ERROR;
}

uint32_t _fxe_directory_first_full_entry_find(CfMedia* media, const FxEntry& out) {
  if (!media) return FX_MEDIA_NOT_OPEN;
  // Dropping a listing in progress makes this call start over from the first entry, in the
  // directory that is current now.
  closeListing(media);
  uint32_t st = openListing(media);
  if (st != FX_SUCCESS) return st;
  return _fxe_directory_next_full_entry_find(media, out);
}

uint32_t _fxe_directory_next_full_entry_find(CfMedia* media, const FxEntry& out) {
  if (!media) return FX_MEDIA_NOT_OPEN;
  // Without a listing this starts one, so a call after FX_NO_MORE_ENTRIES begins again at the
  // first entry. Loops must stop at that status.
  if (!media->listing) {
    uint32_t st = openListing(media);
    if (st != FX_SUCCESS) return st;
  }
  errno = 0;
  struct dirent* e = PLAT_Readdir(media->listing);
  if (!e) {
    closeListing(media);
    return FX_NO_MORE_ENTRIES;
  }
  // The caller's name buffer must hold FX_NAME_SIZE bytes; a longer name is cut to fit.
  if (out.name) std::snprintf(out.name, FX_NAME_SIZE, "%s", e->d_name);
  char path[FX_PATH_SIZE];
  int n = std::snprintf(path, sizeof path, "%s/%s", media->listingDir, e->d_name);
  if (n < 0 || n >= FX_PATH_SIZE) return FX_INVALID_PATH;
  struct stat sb;
  // An entry that cannot be examined gives its name only.
  fillEntry(out, path, PLAT_StatAt(media->listing, e->d_name, path, &sb) == 0 ? &sb : nullptr);
  return FX_SUCCESS;
}

uint32_t _fxe_directory_information_get(CfMedia* media, const char* name, const FxEntry& out) {
  char path[FX_PATH_SIZE];
  uint32_t st = Fx_Resolve(media, name, nullptr, path);
  if (st != FX_SUCCESS) return st;
  struct stat sb;
  if (PLAT_Stat(path, &sb) != 0) return FX_NOT_FOUND;
  fillEntry(out, path, &sb);
  return FX_SUCCESS;
}

// Sets the current directory from dir, or keeps it when dir is null, and copies the result into
// record if there is one. Relative text is appended, so the stored value must be empty or end in a
// separator. From "A:/log/", "../data" becomes "A:/log/../data/" and folds to "A:/data/". Whether
// the directory exists is not checked, and cwd changes only once all steps have succeeded.
uint32_t _fxe_directory_local_path_set(CfMedia* media, FX_LOCAL_PATH* record, const char* dir) {
  if (!media) return FX_MEDIA_NOT_OPEN;
  char text[FX_PATH_SIZE];
  std::memcpy(text, media->cwd, sizeof text);
  if (dir) {
    int n;
    // A lone separator means the root, which is stored as an empty string.
    if (isSep(dir[0]) && dir[1] == 0) n = std::snprintf(text, sizeof text, "%s", "");
    else if (isSep(dir[0]) || hasDrivePrefix(dir)) n = std::snprintf(text, sizeof text, "%s", dir);
    else n = std::snprintf(text, sizeof text, "%s%s", media->cwd, dir);
    if (n < 0 || n >= FX_PATH_SIZE) return FX_INVALID_PATH;
    size_t len = std::strlen(text);
    if (len && !isSep(text[len - 1])) {
      if (len + 1 >= FX_PATH_SIZE) return FX_INVALID_PATH;
      text[len] = '/';
      text[len + 1] = 0;
    }
    // Text without dot components is stored as given, including its backslashes; only folding
    // rewrites the separators.
    if (hasDotComponent(text)) {
      // "." and ".." folded: prefix, leading separator, the levels left.
      char prefix[4] = {0};
      const char* rest = text;
      if (hasDrivePrefix(text)) {
        prefix[0] = text[0];
        prefix[1] = ':';
        rest += 2;
      }
      // The prefix holds at most drive letter, colon and separator, leaving the fourth byte for
      // the terminator.
      if (isSep(rest[0])) prefix[std::strlen(prefix)] = rest[0];
      char folded[FX_PATH_SIZE];
      if (!foldComponents(rest, folded, sizeof folded)) return FX_INVALID_PATH;
      char out[FX_PATH_SIZE];
      // Folding to nothing leaves the root: an empty string without a drive, or just the prefix
      // with one, so "A:/log/.." becomes "A:/".
      if (!folded[0] && !hasDrivePrefix(text)) n = std::snprintf(out, sizeof out, "%s", "");
      else n = std::snprintf(out, sizeof out, folded[0] ? "%s%s/" : "%s%s", prefix, folded);
      if (n < 0 || n >= FX_PATH_SIZE) return FX_INVALID_PATH;
      std::memcpy(text, out, sizeof text);
    }
  }
  std::memcpy(media->cwd, text, sizeof text);
  if (record) std::memcpy(record->text, text, sizeof text);
  media->localPath = record;
  return FX_SUCCESS;
}

// Copies the full FX_PATH_SIZE bytes, so the caller's buffer must be that large.
uint32_t _fxe_directory_local_path_get(CfMedia* media, char* out) {
  if (media && out) std::memcpy(out, media->cwd, FX_PATH_SIZE);
  return FX_SUCCESS;
}

uint32_t _fxe_directory_local_path_restore(CfMedia* media, FX_LOCAL_PATH* record) {
  if (!media) return FX_MEDIA_NOT_OPEN;
  if (record) {
    // The record belongs to the caller and may have been altered, so it is terminated before its
    // text becomes the current directory. A null record selects the root instead.
    record->text[FX_PATH_SIZE - 1] = 0;
    std::memcpy(media->cwd, record->text, FX_PATH_SIZE);
  } else {
    media->cwd[0] = 0;
  }
  media->localPath = record;
  return FX_SUCCESS;
}

uint32_t _fxe_media_space_available(CfMedia* media, uint32_t* freeKb) {
  if (freeKb) *freeKb = 0;
  if (!media) return FX_MEDIA_NOT_OPEN;
  const int drive = media->drive;
  // Must come before the flag is taken: the presence check inside takes FileMutex itself, and
  // would skip its test if it were already held.
  if (!MountDrive(drive, nullptr)) return FX_MEDIA_NOT_OPEN;
  // Another thread's short statistics call or mount check holds the flag:
  // wait until it lets go, however long the holder is kept off the processor
  // (a busy machine), instead of reporting the medium as faulty. The holder
  // always lets go; after a few quick tries the wait sleeps between tries.
  if (t_holdsFileMutex) return FX_ACCESS_ERROR;
  for (int tries = 0; __atomic_exchange_n(&FileMutex, 1, __ATOMIC_ACQUIRE); ++tries) {
    if (tries < 1000) std::this_thread::yield();
    else PLAT_SleepHostNs(1000000);
  }
  t_holdsFileMutex = true;
  uint32_t freeBlocks = 0, total = 0, blockSize = 0;
  bool ok = false;
  // The statistics record holds the two media only, and is written first a
  // second after start: the internal flash, and a medium asked before the
  // record exists, are asked directly.
  uint8_t rec[FX_STATS_SIZE];
  const bool recorded = drive != FX_DRIVE_Z && PLAT_ReadFile(kStatsFile, rec, sizeof rec) == FX_STATS_SIZE;
  if (!recorded) {
    struct statvfs sv;
    if (PLAT_Statvfs(kMountPoints[drive], &sv) == 0) {
      freeBlocks = static_cast<uint32_t>(sv.f_bfree);
      total = static_cast<uint32_t>(sv.f_blocks);
      blockSize = static_cast<uint32_t>(sv.f_bsize);
      ok = true;
    }
  } else {
    // The record is two groups of three 32-bit values: free blocks, total blocks and block size,
    // for drive A at offset 0 and drive B at offset 12. BackTskSample writes the same order;
    // change both together.
    const uint8_t* v = rec + (drive == FX_DRIVE_A ? 0 : 12);
    freeBlocks = UTIL_GetDword(v);
    total = UTIL_GetDword(v + 4);
    blockSize = UTIL_GetDword(v + 8);
    ok = true;
  }
  if (!ok) {
    t_holdsFileMutex = false;
    FileMutex = 0;
    return FX_ACCESS_ERROR;
  }
  if (blockSize && blockSize < 1024) {
    // Blocks below a kilobyte (a small card's 512-byte clusters) are counted
    // as kilobytes: in whole-kilobyte blocks the medium had no space at all.
    freeBlocks = static_cast<uint32_t>(uint64_t{freeBlocks} * blockSize / 1024);
    total = static_cast<uint32_t>(uint64_t{total} * blockSize / 1024);
    blockSize = 1024;
  }
  media->totalBlocks = total;
  media->blockKb = blockSize / 1024;
  media->statsValid = 1;
  // Free kilobytes are blocks times kilobytes per block: 1000 free blocks of 4096 bytes give 4000.
  if (freeKb) *freeKb = freeBlocks * media->blockKb;
  t_holdsFileMutex = false;
  FileMutex = 0;
  // A total of 0 means there are no figures for the drive, such as the zeros recorded when the
  // second medium cannot be queried.
  return total != 0 ? FX_SUCCESS : FX_ACCESS_ERROR;
}

uint32_t _fxe_media_flush(CfMedia*) { return FX_SUCCESS; }

// ---- Drive management -------------------------------------------------------------

void UnmountDrive(const char* mountPoint) {
  PLAT_SetAlarmTimer(0);
  // Polled while a medium is out: the same failure is said once a minute.
  if (PLAT_Umount2(mountPoint, MNT_FORCE) != 0) PLAT_LogLimited("media", "umount2 %s: %s", mountPoint, strerrordesc_np(errno));
}

// Checks that a mounted medium is still in its slot, and unmounts it if not. Files left open on it
// are not touched here; their next operation notices the change through onDroppedMedium.
bool Fx_MediumPresent(int drive) {
  if (drive < 0 || drive >= FX_DRIVES) return false;
  MntDriveEntry& d = MntDrive[drive];
  if (!d.mounted) return false;
  // While another caller holds the flag its own check stands for this one.
  if (__atomic_exchange_n(&FileMutex, 1, __ATOMIC_ACQUIRE)) return true;
  t_holdsFileMutex = true;
  // The device node is there, and is the one mounted: a node made anew
  // since the mount is another medium put in the slot between two looks.
  struct stat st;
  int r = PLAT_Stat(d.device, &st);
  // A recorded node of 0 means that the inode was not known at mount time, so only the existence
  // of the device is tested.
  if (r == 0 && d.node && static_cast<uint64_t>(st.st_ino) != d.node) r = -1;
  t_holdsFileMutex = false;
  __atomic_store_n(&FileMutex, 0, __ATOMIC_RELEASE);
  if (r == 0) return true;
  // The medium was removed (or changed).
  d.mounted = 0;
  if (!d.mountPoint[0]) std::memcpy(d.mountPoint, kMountPoints[drive], std::strlen(kMountPoints[drive]) + 1);
  UnmountDrive(d.mountPoint);
  return false;
}

// Returns 1 when the drive is usable, mounting it if necessary, and 0 otherwise. With a mountPoint
// buffer it copies FX_DEVICE_SIZE bytes into it. This is the one place where mounted becomes 1,
// each time with a new generation.
int MountDrive(int drive, char* mountPoint) {
  if (drive < 0 || drive >= FX_DRIVES) return 0;
  MntDriveEntry& d = MntDrive[drive];
  if (!d.mountPoint[0]) std::memcpy(d.mountPoint, kMountPoints[drive], std::strlen(kMountPoints[drive]) + 1);
  auto give = [&]() {
    if (mountPoint) std::memcpy(mountPoint, d.mountPoint, FX_DEVICE_SIZE);
    return 1;
  };
  // If the medium has just gone this call returns 0, even when another is already in the slot; the
  // next call finds mounted cleared and mounts it.
  if (d.mounted) return Fx_MediumPresent(drive) ? give() : 0;
  if (drive == FX_DRIVE_Z) {
    std::memcpy(d.device, kFlashDevice, std::strlen(kFlashDevice) + 1);
    d.node = 0;
    // Drive Z is not mounted here: its mount point only has to exist.
    if (PLAT_Access(d.mountPoint, F_OK) != 0) return 0;
    d.mounted = 1;
    d.generation = ++g_mounts;
    Cf_Media3.drive = FX_DRIVE_Z;
    return give();
  }
  {
    // Nothing of the kind in /sys/block: no medium.
    DIR* dir = PLAT_Opendir("/sys/block");
    if (!dir) return 0;
    const char* key = drive == FX_DRIVE_A ? "mmcblk" : "sd";
    bool any = false;
    while (struct dirent* e = PLAT_Readdir(dir))
      if (std::strstr(e->d_name, key)) any = true;
    PLAT_Closedir(dir);
    if (!any) return 0;
  }
  // A stale mount goes away first.
  UnmountDrive(d.mountPoint);
  char node[FX_DEVICE_SIZE];
  if (!findBlockDevice(drive, node)) return 0;
  std::memcpy(d.device, node, sizeof node);
  struct stat nodeStat;
  // The inode recorded now is what Fx_MediumPresent compares later to recognise a device node that
  // was made anew.
  d.node = PLAT_Stat(d.device, &nodeStat) == 0 ? static_cast<uint64_t>(nodeStat.st_ino) : 0;
  int r = PLAT_Mount(d.device, d.mountPoint, "vfat", kMountMagic, nullptr);
  // Saved at once because later calls may change errno.
  int err = r == 0 ? 0 : errno;
  char cmd[160];
  if (drive == FX_DRIVE_B) {
    if (r != 0) {
      if (err != EROFS && err != EBUSY) return 0;
      // Mounted again through the shell with the mount's defaults.
      std::snprintf(cmd, sizeof cmd, "mount %s %s", d.device, d.mountPoint);
      PLAT_SetAlarmTimer(0);
      PLAT_System(cmd);
    }
    d.mounted = 1;
    d.generation = ++g_mounts;
    return give();
  }
  // EROFS and EBUSY do not end the attempt; the shell mounts below then follow.
  if (r != 0 && err != EROFS && err != EBUSY) return 0;
  PLAT_SetAlarmTimer(0);
  // The direct mount set no ownership options, so it is taken off again to make room for the mount
  // with group rights.
  if (r == 0) {
    std::snprintf(cmd, sizeof cmd, "umount %s", d.mountPoint);
    PLAT_System(cmd);
  }
  // Mounted again so that the FTP server's group can write.
  std::snprintf(cmd, sizeof cmd, "mount -o umask=002,gid=$(id -g ftp| awk '{print $1}') %s %s",
                d.device, d.mountPoint);
  PLAT_System(cmd);
  std::snprintf(cmd, sizeof cmd, "mount -o remount,rw %s %s", d.device, d.mountPoint);
  PLAT_System(cmd);
  d.mounted = 1;
  d.generation = ++g_mounts;
  return give();
}

// Gives 3 for a usable medium and 0 for none, the same values Cf_Format uses for success and no
// medium.
int Cf_Check(int drive) { return MountDrive(drive, nullptr) ? 3 : 0; }

// Formats the medium as FAT and mounts it again. Returns 0 without a medium, 2 when formatting or
// the new mount fails, and 3 when done.
int Cf_Format(int, int drive) {
  if (!MountDrive(drive, nullptr)) return 0;
  MntDriveEntry& d = MntDrive[drive];
  // Clearing this makes the MountDrive call at the end take the full mount path. That gives a new
  // generation, so files opened before the format are refused afterwards.
  d.mounted = 0;
  UnmountDrive(d.mountPoint);
  PLAT_SleepNs(2000000000ull);
  char cmd[96];
  std::snprintf(cmd, sizeof cmd, "mkfs.vfat -I %s > /dev/shm/a", d.device);
  if (PLAT_System(cmd) != 0) return 2;
  if (!MountDrive(drive, nullptr)) return 2;
  return 3;
}

void Cf_Init() {}

void BackTskSample() {
  // Only looks at the flag and does not take it. A busy flag skips this sample, and the record
  // keeps its previous figures until a later one.
  if (FileMutex) return;
  struct statvfs a;
  if (PLAT_Statvfs("/mnt/USB0", &a) != 0) return;
  struct statvfs b;
  // A failed query of the second drive is recorded as zeros, while a failed query of the first,
  // above, leaves the whole record unwritten.
  if (PLAT_Statvfs("/mnt/USB1", &b) != 0) b = {};
  uint8_t rec[FX_STATS_SIZE];
  const uint32_t values[6] = {
      static_cast<uint32_t>(a.f_bfree), static_cast<uint32_t>(a.f_blocks), static_cast<uint32_t>(a.f_bsize),
      static_cast<uint32_t>(b.f_bfree), static_cast<uint32_t>(b.f_blocks), static_cast<uint32_t>(b.f_bsize)};
  for (int i = 0; i < 6; ++i) UTIL_PutDword(rec + 4 * i, values[i]);
  // Replaced whole: a failed write leaves the last figures in place, and is
  // reported once until a write succeeds again.
  static bool reported = false;
  bool ok = PLAT_WriteFileAtomic(kStatsFile, rec, sizeof rec, 0600) == 1;
  if (!ok && !reported) PLAT_LogLimited("media", "Drive statistics cannot be written to %s", kStatsFile);
  reported = !ok;
}

// Never returns, so it needs a thread of its own. It sleeps before the first sample, so the record
// is at best refreshed about once a second.
void BackTsk() {
  for (;;) {
    PLAT_SleepHostNs(1000000000ull);
    BackTskSample();
  }
}
