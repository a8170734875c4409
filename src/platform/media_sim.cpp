// Mounting and the removable media, on the device and on the simulated root.
#include "platform/media_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/msdos_fs.h>
#include <mutex>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/plat_start.h"
#include "platform/platform.h"

// The hook runs with the mount table held, so it must not mount or unmount on the same thread: the
// mutex is not recursive.
void (*PLAT_SimMountTableHook)() = nullptr;

namespace {

// The mount table. Held with the time slice put off: a nested pass that
// mounts or unmounts too (the USB monitor) would otherwise wait on the
// screen side's hold for ever.
std::mutex g_mountMutex;

// Takes the mount table (and calls the tests' hook while it is held).
struct MountTableHold {
  // A member initializer runs before the constructor's body, so the table is already held when the
  // hook is called.
  PLAT_NoSliceLock<std::mutex> lock{g_mountMutex};
  MountTableHold() {
    if (PLAT_SimMountTableHook) PLAT_SimMountTableHook();
  }
};

constexpr const char* kCardFolder = "/mnt/USB0";
constexpr const char* kStickFolder = "/mnt/USB1";

bool startsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The media folder whose files a device node carries ("" for other nodes).
std::string nodeFolder(const std::string& node) {
  // Only the last path component counts: "/dev/mmcblk0p1" gives the card's folder, "/dev/sda1" the
  // stick's, and "/dev/ubi0_2" the empty string.
  size_t slash = node.rfind('/');
  std::string name = slash == std::string::npos ? node : node.substr(slash + 1);
  if (name.find("mmcblk") != std::string::npos) return kCardFolder;
  if (name.compare(0, 2, "sd") == 0) return kStickFolder;
  return std::string();
}

using MountList = std::vector<std::pair<std::string, std::string>>;  // source, target

// A missing file reads as an empty table. The caller must hold the mount table, also between this
// read and a following writeMounts, or a change made in between is lost.
MountList readMounts() {
  MountList out;
  FILE* f = std::fopen(PLAT_SimPath("mounts").c_str(), "r");
  if (!f) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    char src[256], dst[256];
    if (std::sscanf(line, "%255s %255s", src, dst) == 2) out.emplace_back(src, dst);
  }
  std::fclose(f);
  return out;
}

// The whole table is rewritten, one "source target" line per mount, which is the form readMounts
// splits again.
void writeMounts(const MountList& list) {
  FILE* f = std::fopen(PLAT_SimPath("mounts").c_str(), "w");
  if (!f) return;
  for (const auto& m : list) std::fprintf(f, "%s %s\n", m.first.c_str(), m.second.c_str());
  std::fclose(f);
}

bool hostExists(const std::string& host) {
  struct stat st;
  // lstat does not follow links, so a link whose target is gone still counts as existing.
  return ::lstat(host.c_str(), &st) == 0;
}

// A folder that cannot be opened counts as not empty, so that simMount leaves it alone.
bool emptyHostDir(const std::string& host) {
  DIR* d = ::opendir(host.c_str());
  if (!d) return false;
  bool empty = true;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
}

// Mount on the simulated device: 0, or -1 with errno.
int simMount(const std::string& source, const std::string& target) {
  // Held to the end, so that the busy check, the new entry and the change of the target folder are
  // one step for other threads.
  MountTableHold hold;
  if (!hostExists(PLAT_Path(source))) {
    errno = ENOENT;
    return -1;
  }
  struct stat st;
  // stat follows a link, so a target that is a link to a folder is accepted as a mount point.
  if (::stat(PLAT_Path(target).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOENT;
    return -1;
  }
  MountList list = readMounts();
  for (const auto& m : list) {
    if (m.second == target) {
      errno = EBUSY;
      return -1;
    }
  }
  list.emplace_back(source, target);
  writeMounts(list);
  // A medium mounted away from its own folder shows that folder's files.
  std::string folder = nodeFolder(source);
  // With /dev/sda1 on /mnt/USB, the host folder of /mnt/USB becomes a link to that of /mnt/USB1.
  // Only an empty folder is replaced, so no files are lost; if the link cannot be made, the folder
  // is put back. The mount counts as done in either case.
  if (!folder.empty() && folder != target) {
    std::string host = PLAT_Path(target);
    if (emptyHostDir(host) && ::rmdir(host.c_str()) == 0 &&
        ::symlink(PLAT_Path(folder).c_str(), host.c_str()) != 0)
      ::mkdir(host.c_str(), 0755);
  }
  return 0;
}

// Undoes simMount: the entry leaves the table, and a link standing in for the target turns back
// into an empty folder. With no entry for the target nothing changes and errno is EINVAL.
int simUmount(const std::string& target) {
  MountTableHold hold;
  MountList list = readMounts();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].second != target) continue;
    list.erase(list.begin() + static_cast<long>(i));
    writeMounts(list);
    std::string host = PLAT_Path(target);
    struct stat st;
    // lstat looks at the link itself and unlink removes only that, so the medium's files stay in
    // their own folder. A real folder is not touched.
    if (::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(host.c_str()) == 0)
      ::mkdir(host.c_str(), 0755);
    return 0;
  }
  errno = EINVAL;
  return -1;
}

bool simMounted(const std::string& target) {
  // Takes the mount table itself, so it must not be called from code that already holds it.
  MountTableHold hold;
  for (const auto& m : readMounts())
    if (m.second == target) return true;
  return false;
}

// Empties a medium's folder (the folder itself stays).
int emptyFolder(const std::string& host) {
  DIR* d = ::opendir(host.c_str());
  if (!d) return -1;
  // The names are collected before anything is deleted, so that the folder does not change while
  // readdir walks it.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  ::closedir(d);
  int rc = 0;
  for (const std::string& n : names) {
    std::string p = host + "/" + n;
    // FTW_DEPTH visits the contents before their folder, which remove needs as it refuses a folder
    // that is not empty. FTW_PHYS removes links without following them out of the medium. The walk
    // keeps at most 16 folders open.
    int r = ::nftw(
        p.c_str(), [](const char* f, const struct stat*, int, struct FTW*) { return ::remove(f); },
        16, FTW_DEPTH | FTW_PHYS);
    // One failure does not end the loop: the other entries are still deleted and the result is -1.
    if (r != 0) rc = -1;
  }
  return rc;
}

// umask of the mount that shows a media folder; -1 outside the media.
int mediaUmask(const char* devicePath) {
  std::string p = devicePath ? devicePath : "";
  auto under = [&](const char* folder) {
    size_t n = std::strlen(folder);
    // The prefix must end at a path component: "/mnt/USB0" and "/mnt/USB0/a" lie under the card's
    // folder, "/mnt/USB01" does not. For the same reason "/mnt/USB" does not take in "/mnt/USB0".
    return p.compare(0, n, folder) == 0 && (p.size() == n || p[n] == '/');
  };
  if (under(kCardFolder)) return 002;
  if (under(kStickFolder) || under("/mnt/USB")) return 022;
  return -1;
}

}  // namespace

int PLAT_Mount(const char* source, const char* target, const char* type, unsigned long flags,
               const void* data) {
  if (!PLAT_IsSimulated()) {
    if (!PLAT_HostActsAllowed()) return PLAT_RefuseHostAct("mount");
    return ::mount(source, target, type, flags, data);
  }
  if (!source || !target) {
    errno = EFAULT;
    return -1;
  }
  PLAT_HostLog("mount %s %s %s 0x%08lX", source, target, type ? type : "-", flags);
  return simMount(source, target);
}

int PLAT_Umount2(const char* target, int flags) {
  if (!PLAT_IsSimulated()) {
    if (!PLAT_HostActsAllowed()) return PLAT_RefuseHostAct("umount");
    return ::umount2(target, flags);
  }
  if (!target) {
    errno = EFAULT;
    return -1;
  }
  PLAT_HostLog("umount2 %s %d", target, flags);
  return simUmount(target);
}

int PLAT_Statvfs(const char* path, struct statvfs* st) {
  return ::statvfs(PLAT_Path(path).c_str(), st);
}

int PLAT_Chmod(const char* path, mode_t mode) {
  std::string host = PLAT_Path(path);
  // Off the media, and on the real device, the mode is applied as given.
  if (!PLAT_IsSimulated() || mediaUmask(path) < 0) return ::chmod(host.c_str(), mode);
  // vfat keeps only the read-only attribute: the write bits.
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return -1;
  // Only the owner's write bit of the request counts; the other bits stay as the file has them. On
  // a file of mode 0755, a request of 0444 gives 0555, and 0600 then gives 0755 again.
  mode_t m = st.st_mode & 07777 & ~0222u;
  if (mode & 0200) m |= 0200;
  return ::chmod(host.c_str(), m);
}

int PLAT_Utimens(const char* path, const struct timespec times[2]) {
  return ::utimensat(AT_FDCWD, PLAT_Path(path).c_str(), times, 0);
}

namespace {

constexpr const char* kAttributesName = "user.fat.attributes";
constexpr uint32_t kReadOnly = 0x01, kDirectory = 0x10;
// The mode bits of a host file cannot express these three, so they go into the extended attribute.
constexpr uint32_t kKeptAside = 0x02 | 0x04 | 0x20;  // hidden, system, archive
constexpr uint32_t kSettable = kReadOnly | kKeptAside;

// A plain prefix test: it covers /mnt/USB, /mnt/USB0 and /mnt/USB1 together with what lies below
// them.
bool deviceMedium(const char* path) { return path && std::strncmp(path, "/mnt/USB", 8) == 0; }

// The vfat driver's attribute request on the entry: 1, 0 when the entry's
// file system has none, -1 with errno.
int fatRequest(const char* path, unsigned long request, uint32_t* attributes) {
  // Read-only also works for folders, which cannot be opened for writing, and is used for the set
  // request too. O_NONBLOCK keeps the open from waiting on a special file.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = ::ioctl(fd, request, attributes);
  // Saved at once, as close may change errno.
  int e = errno;
  ::close(fd);
  if (r == 0) return 1;
  // ENOTTY says that the file system does not know the request, so the caller gets "no such
  // medium" and not an error.
  if (e == ENOTTY) return 0;
  errno = e;
  return -1;
}

}  // namespace

int PLAT_MediaAttributesGet(const char* path, const struct stat* st, uint32_t* attributes) {
  if (!PLAT_IsSimulated()) {
    if (!deviceMedium(path)) return 0;
    return fatRequest(path, FAT_IOCTL_GET_ATTRIBUTES, attributes);
  }
  if (mediaUmask(path) < 0) return 0;
  // The stat is needed only for a simulated medium; for other paths the function has already
  // returned 0 and st may be null.
  if (!st) {
    errno = EFAULT;
    return -1;
  }
  uint32_t a = 0;
  if (S_ISDIR(st->st_mode)) a |= kDirectory;
  if (!(st->st_mode & S_IWUSR)) a |= kReadOnly;
  uint8_t kept = 0;
  // A missing attribute (ENODATA) or a file system without them (ENOTSUP) reads as none of the
  // three set. The mask on the stored byte keeps stray bits from posing as directory or read-only.
  ssize_t n = ::getxattr(PLAT_Path(path).c_str(), kAttributesName, &kept, sizeof kept);
  if (n == 1) a |= kept & kKeptAside;
  else if (n < 0 && errno != ENODATA && errno != ENOTSUP) return -1;
  *attributes = a;
  return 1;
}

int PLAT_MediaAttributesSet(const char* path, uint32_t attributes) {
  if (!PLAT_IsSimulated()) {
    if (!deviceMedium(path)) return 0;
    // The directory bit and unknown bits are dropped before the driver sees them. The request
    // takes a pointer, hence the local copy.
    uint32_t a = attributes & kSettable;
    return fatRequest(path, FAT_IOCTL_SET_ATTRIBUTES, &a);
  }
  if (mediaUmask(path) < 0) return 0;
  std::string host = PLAT_Path(path);
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return -1;
  // The byte is split in two: 0x21 stores 0x20 in the extended attribute and takes the write bits
  // away, so 0644 becomes 0444.
  const uint8_t kept = static_cast<uint8_t>(attributes & kKeptAside);
  // With none of the three set, the attribute is removed instead of stored as 0. Removal accepts
  // ENODATA and ENOTSUP, so a host file system without extended attributes fails only when there
  // is something to keep. A failure here leaves the modes unchanged.
  if (kept) {
    if (::setxattr(host.c_str(), kAttributesName, &kept, sizeof kept, 0) != 0) return -1;
  } else if (::removexattr(host.c_str(), kAttributesName) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return -1;
  }
  // Read-only is the write bits, as vfat keeps it.
  mode_t m = st.st_mode & 07777 & ~0222u;
  // Clearing read-only gives back the owner's write bit only.
  if (!(attributes & kReadOnly)) m |= 0200;
  return ::chmod(host.c_str(), m) == 0 ? 1 : -1;
}

void MediaSim_Prepare(const std::string& root) {
  // The internal flash's node is always there.
  std::string ubi = root + "/dev/ubi0_2";
  if (!hostExists(ubi)) {
    // An empty regular file is enough for the existence check in simMount. A failure is ignored
    // here and shows later as ENOENT from a mount.
    int fd = ::open(ubi.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) ::close(fd);
  }
}

bool MediaSim_Shell(const char* cmd, int* status) {
  // Words up to an output redirection.
  std::vector<std::string> w;
  std::string cur;
  // Words are split at blanks and tabs only; quotes and escapes have no meaning here. The exit
  // codes below are shifted left by 8 to give the wait status form that WEXITSTATUS reads.
  for (const char* p = cmd; *p && *p != '>'; ++p) {
    if (*p == ' ' || *p == '\t') {
      if (!cur.empty()) w.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) w.push_back(cur);
  if (w.empty()) return false;
  const std::string& prog = w[0];
  if (prog == "mount") {
    // The device and the mount point are the last two words.
    if (w.size() < 3) {
      *status = 1 << 8;
      return true;
    }
    const std::string& target = w.back();
    bool remount = false;
    // The bound leaves out the device and the target, so that a path containing "remount" is not
    // taken for an option. In "mount -o remount,rw /dev/sda1 /mnt/USB1" words 1 and 2 are looked
    // at.
    for (size_t i = 1; i + 2 < w.size(); ++i)
      if (w[i].find("remount") != std::string::npos) remount = true;
    // A remount changes nothing in the table; it succeeds when the target is mounted and otherwise
    // gives exit code 32, as a failed mount does.
    if (remount) *status = simMounted(target) ? 0 : 32 << 8;
    else *status = simMount(w[w.size() - 2], target) == 0 ? 0 : 32 << 8;
    return true;
  }
  if (prog == "umount") {
    *status = w.size() >= 2 && simUmount(w.back()) == 0 ? 0 : 32 << 8;
    return true;
  }
  if (prog == "mkfs.vfat") {
    // With no argument this is the program name itself, which the size check below refuses.
    const std::string& node = w.back();
    std::string folder = nodeFolder(node);
    if (w.size() < 2 || !startsWith(node, "/dev/") || !hostExists(PLAT_Path(node)) || folder.empty()) {
      *status = 1 << 8;
      // True says only that the command was handled here; its failure is in *status.
      return true;
    }
    *status = emptyFolder(PLAT_Path(folder)) == 0 ? 0 : 1 << 8;
    return true;
  }
  return false;
}

void MediaSim_FoldCase(const std::string& root, std::string* hostPath) {
  std::string& p = *hostPath;
  std::string base = root + "/mnt/";
  // Only paths inside one of the three media folders are folded; the folder name itself must match
  // exactly.
  if (p.compare(0, base.size(), base) != 0) return;
  size_t start = p.find('/', base.size());
  if (start == std::string::npos) return;
  std::string folder = p.substr(base.size(), start - base.size());
  if (folder != "USB0" && folder != "USB1" && folder != "USB") return;
  // An exact match wins, so of two host names differing only in case the one asked for is kept.
  if (hostExists(p)) return;
  // At each pass cur holds the part already matched and pos is at the '/' before the next
  // component. With "Log" on the host, ".../USB0/LOG/a.txt" becomes ".../USB0/Log/a.txt".
  std::string cur = p.substr(0, start);
  size_t pos = start;
  while (pos < p.size()) {
    size_t next = p.find('/', pos + 1);
    std::string comp = p.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    if (!comp.empty() && !hostExists(cur + "/" + comp)) {
      std::string found;
      if (DIR* d = ::opendir(cur.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
          if (::strcasecmp(e->d_name, comp.c_str()) == 0) {
            found = e->d_name;
            break;
          }
        }
        ::closedir(d);
      }
      if (found.empty()) return;  // the rest does not exist yet: kept as given
      // strcasecmp finds only names of equal length, so the replacement shifts nothing and next
      // still points at the following '/'.
      p.replace(pos + 1, comp.size(), found);
      comp = found;
    }
    cur += "/" + comp;
    if (next == std::string::npos) break;
    pos = pos + 1 + comp.size();
  }
}

void MediaSim_StatMode(const char* devicePath, struct stat* st) {
  int mask = mediaUmask(devicePath);
  if (mask < 0 || !st) return;
  // The owner's write bit decides between the two modes, then the mount's umask applies: a
  // writable entry shows 0775 on the card and 0755 on the stick, a read-only one 0555 on both. The
  // file type bits are kept.
  mode_t perm = (st->st_mode & S_IWUSR) ? 0777 : 0555;
  st->st_mode = (st->st_mode & S_IFMT) | (perm & ~static_cast<mode_t>(mask));
}
