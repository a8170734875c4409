// Shared-memory areas and named semaphores of the device, simulated under the
// root when it is not "/".
#include "platform/shm_sim.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"

namespace {

std::string simFile(const char* name) { return std::string("/dev/shm/") + name; }
// The "sem." prefix keeps a semaphore's file apart from the area of the same name: for "bus" the
// two are /dev/shm/bus and /dev/shm/sem.bus.
std::string simSem(const char* name) { return std::string("/dev/shm/sem.") + name; }
std::string hostName(const char* name) { return std::string("/") + name; }

void* mapFd(int fd, size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

// *keep is -1 on every failing path and holds the open descriptor otherwise, so a caller can hand
// it to PLAT_ShmRelease in both cases.
void* PLAT_ShmMapKeep(const char* name, size_t size, bool create, int* keep) {
  *keep = -1;
  if (!name) return nullptr;
  int fd;
  if (PLAT_IsSimulated()) {
    PLAT_Mkdir("/dev", 0755);
    PLAT_Mkdir("/dev/shm", 01777);
    fd = PLAT_Open(simFile(name).c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0777);
  } else {
    fd = ::shm_open(hostName(name).c_str(), O_RDWR | (create ? O_CREAT : 0), 0777);
  }
  if (fd < 0) return nullptr;
  struct stat st;
  // A creator sets the size even when the object already exists. A joiner changes nothing and is
  // refused when the object is shorter than size, because touching mapped pages past the end
  // raises SIGBUS.
  bool ok = create ? PLAT_Ftruncate(fd, static_cast<off_t>(size)) == 0
                   : PLAT_Fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(size);
  void* p = ok ? mapFd(fd, size) : nullptr;
  if (p) *keep = fd;
  else PLAT_Close(fd);
  return p;
}

long long PLAT_ShmObjectSize(int fd) {
  struct stat st;
  return fd >= 0 && PLAT_Fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void PLAT_ShmRelease(int fd) {
  if (fd >= 0) PLAT_Close(fd);
}

// The device and inode numbers identify the object. The name is looked up first, so a vanished
// name gives -1 even when fd is bad, and a bad fd with a present name gives 0.
int PLAT_ShmSameObject(const char* name, int fd) {
  if (!name) return -1;
  struct stat named, open;
  // shm_open's objects are the files of /dev/shm (under the root when simulated).
  if (PLAT_Stat(simFile(name).c_str(), &named) != 0) return -1;
  if (fd < 0 || PLAT_Fstat(fd, &open) != 0) return 0;
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino ? 1 : 0;
}

void PLAT_ShmUnmap(void* area, size_t size) {
  if (area) ::munmap(area, size);
}

int PLAT_ShmRemove(const char* name) {
  if (!name) return -1;
  if (PLAT_IsSimulated()) return PLAT_Unlink(simFile(name).c_str());
  return ::shm_unlink(hostName(name).c_str());
}

sem_t* PLAT_SemOpen(const char* name, bool create) {
  if (!name) return nullptr;
  if (!PLAT_IsSimulated()) {
    sem_t* s = create ? ::sem_open(hostName(name).c_str(), O_CREAT, 0600, 0) : ::sem_open(hostName(name).c_str(), 0);
    if (s == SEM_FAILED) return nullptr;
    if (create) ::sem_post(s);
    return s;
  }
  std::string path = simSem(name);
  // This has to be asked before the open, since O_CREAT makes the file and it would then look old.
  bool fresh = create && PLAT_Access(path.c_str(), F_OK) != 0;
  int fd = PLAT_Open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  bool ok = PLAT_Fstat(fd, &st) == 0;
  // A file too short for a sem_t, such as one of 0 bytes, holds no semaphore yet. A creator
  // extends it and initialises it below, while a joiner gets null.
  if (ok && st.st_size < static_cast<off_t>(sizeof(sem_t))) {
    ok = create && PLAT_Ftruncate(fd, sizeof(sem_t)) == 0;
    fresh = fresh || ok;
  }
  auto* s = ok ? static_cast<sem_t*>(mapFd(fd, sizeof(sem_t))) : nullptr;
  // The mapping outlives the descriptor, so PLAT_SemClose needs just the address.
  PLAT_Close(fd);
  // A new semaphore starts free: value 1 once posted.
  if (s && fresh) {
    ::sem_init(s, 1, 0);
    ::sem_post(s);
  }
  return s;
}

// The release has to match how PLAT_SemOpen got the semaphore: munmap for the mapped file,
// sem_close for the system's own. Removing the name leaves processes that already joined with a
// working semaphore.
void PLAT_SemClose(sem_t* sem, const char* name, bool remove) {
  if (!sem) return;
  if (PLAT_IsSimulated()) {
    ::munmap(sem, sizeof(sem_t));
    if (remove && name) PLAT_Unlink(simSem(name).c_str());
  } else {
    ::sem_close(sem);
    if (remove && name) ::sem_unlink(hostName(name).c_str());
  }
}
