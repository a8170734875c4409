// Shared-memory bus driver: a master whose slaves are POSIX shared-memory
// areas, each with a named semaphore. On a simulated root an area is the file
// <root>/dev/shm/<name> and its semaphore a process-shared sem_t in the file
// <root>/dev/shm/sem.<name>, both mapped shared, so another process on this
// machine can join.
//
// Slave properties: +0 mode (0 link, else create; 1 link only; 2 create), +1
// 1 = exchange under the semaphore, +4 32-bit size, +8 the area's name.
// Variable properties: +0 32-bit byte offset, +4 direction (0 area to
// variable, 1 variable to area, 2 the side that changed), +5 encoding (0
// signed, 1 unsigned, 2 REAL or LREAL, 3 text), +6 16-bit length in bytes.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/t5_cnv.h"
#include "iec/t5_db.h"
#include "iec/target/t5_ddk.h"
#include "ieclib/stdlib/t5_str.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kSlaveData = 12;
constexpr uint32_t kSArea = 0, kSSize = 4, kSCreator = 8;
constexpr uint32_t kAreas = 32;
constexpr uint32_t kNameMax = 63;
constexpr char kBanner[] = "Driver T5BusShm2: Shared memory V9.1.0";
constexpr char kFailed[] = "Cannot create or link to shared memory";
enum Mode : uint8_t { kLinkOrCreate = 0, kLinkOnly = 1, kCreateOnly = 2 };
enum Dir : uint8_t { kIn = 0, kOut = 1, kBoth = 2 };
enum Enc : uint8_t { kSigned = 0, kUnsigned = 1, kFloat = 2, kText = 3 };

struct Area {
  bool used;
  bool creator;
  bool simulated;
  uint8_t* data;
  uint32_t size;
  sem_t* sem;
  char name[kNameMax + 1];
};
Area g_areas[kAreas];

std::string bare(const char* name) { return name[0] == '/' ? std::string(name + 1) : std::string(name); }
std::string simFile(const std::string& n) { return "/dev/shm/" + n; }
std::string simSem(const std::string& n) { return "/dev/shm/sem." + n; }

void* mapFd(int fd, size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// The area's object: created (size set) or linked to; the mapping or null.
uint8_t* mapObject(const char* name, uint32_t size, bool create) {
  int fd;
  if (PLAT_IsSimulated()) {
    PLAT_Mkdir("/dev", 0755);
    PLAT_Mkdir("/dev/shm", 01777);
    fd = PLAT_Open(simFile(bare(name)).c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0777);
  } else {
    fd = ::shm_open(("/" + bare(name)).c_str(), O_RDWR | (create ? O_CREAT : 0), 0777);
  }
  if (fd < 0) return nullptr;
  struct stat st;
  bool ok = create ? ::ftruncate(fd, size) == 0 : ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(size);
  void* p = ok ? mapFd(fd, size) : nullptr;
  ::close(fd);
  return static_cast<uint8_t*>(p);
}

sem_t* openSem(const char* name, bool create) {
  if (!PLAT_IsSimulated()) {
    sem_t* s = create ? ::sem_open(("/" + bare(name)).c_str(), O_CREAT, 0600, 0)
                      : ::sem_open(("/" + bare(name)).c_str(), 0);
    if (s == SEM_FAILED) return nullptr;
    if (create) ::sem_post(s);
    return s;
  }
  std::string path = simSem(bare(name));
  bool fresh = create && PLAT_Access(path.c_str(), F_OK) != 0;
  int fd = PLAT_Open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && st.st_size < static_cast<off_t>(sizeof(sem_t))) {
    ok = create && ::ftruncate(fd, sizeof(sem_t)) == 0;
    fresh = fresh || ok;
  }
  auto* s = ok ? static_cast<sem_t*>(mapFd(fd, sizeof(sem_t))) : nullptr;
  ::close(fd);
  // A new semaphore starts free: value 1 once posted.
  if (s && fresh) {
    ::sem_init(s, 1, 0);
    ::sem_post(s);
  }
  return s;
}

void closeSem(Area& a) {
  if (!a.sem) return;
  std::string n = bare(a.name);
  if (a.simulated) {
    ::munmap(a.sem, sizeof(sem_t));
    if (a.creator) PLAT_Unlink(simSem(n).c_str());
  } else {
    ::sem_close(a.sem);
    if (a.creator) ::sem_unlink(("/" + n).c_str());
  }
  a.sem = nullptr;
}

uint32_t areaOf(uint8_t* node) { return UTIL_GetDword(node + kSArea); }
Area* area(uint8_t* node) {
  uint32_t h = areaOf(node);
  return h && h <= kAreas && g_areas[h - 1].used ? &g_areas[h - 1] : nullptr;
}

uint16_t typeOf(uint8_t enc, uint32_t len) {
  switch (enc) {
    case kSigned: return len == 1 ? T5C_SINT : len == 2 ? T5C_INT : len == 4 ? T5C_DINT : len == 8 ? T5C_LINT : 0;
    case kUnsigned:
      return len == 1 ? T5C_USINT : len == 2 ? T5C_UINT : len == 4 ? T5C_UDINT : len == 8 ? T5C_ULINT : 0;
    case kFloat: return len == 4 ? T5C_REAL : len == 8 ? T5C_LREAL : 0;
    case kText: return len ? T5C_STRING : 0;
    default: return 0;
  }
}

}  // namespace

// ---- areas ----

uint32_t T5Shm_Create(const char* name, uint32_t size) {
  for (uint32_t i = 0; i < kAreas; ++i) {
    Area& a = g_areas[i];
    if (a.used) continue;
    a = {};
    std::snprintf(a.name, sizeof a.name, "%s", name);
    a.simulated = PLAT_IsSimulated();
    a.data = mapObject(name, size, true);
    a.sem = a.data ? openSem(name, true) : nullptr;
    if (!a.data || !a.sem) {
      if (a.data) ::munmap(a.data, size);
      a = {};
      return 0;
    }
    a.size = size;
    a.creator = true;
    a.used = true;
    std::memset(a.data, 0, size);
    return i + 1;
  }
  return 0;
}

uint32_t T5Shm_Link(const char* name, uint32_t size) {
  for (uint32_t i = 0; i < kAreas; ++i) {
    Area& a = g_areas[i];
    if (a.used) continue;
    a = {};
    std::snprintf(a.name, sizeof a.name, "%s", name);
    a.simulated = PLAT_IsSimulated();
    a.data = mapObject(name, size, false);
    a.sem = a.data ? openSem(name, false) : nullptr;
    if (!a.data || !a.sem) {
      if (a.data) ::munmap(a.data, size);
      a = {};
      return 0;
    }
    a.size = size;
    a.used = true;
    std::memset(a.data, 0, size);
    return i + 1;
  }
  return 0;
}

void T5Shm_Close(uint32_t handle) {
  if (!handle || handle > kAreas || !g_areas[handle - 1].used) return;
  Area& a = g_areas[handle - 1];
  ::munmap(a.data, a.size);
  if (a.creator) {
    std::string n = bare(a.name);
    if (a.simulated) PLAT_Unlink(simFile(n).c_str());
    else ::shm_unlink(("/" + n).c_str());
  }
  closeSem(a);
  a = {};
}

// The semaphore is only tried: a peer that holds it delays this exchange,
// never the scan. 1 when taken.
int T5Shm_Lock(uint32_t handle) {
  if (!handle || handle > kAreas || !g_areas[handle - 1].used) return 0;
  return ::sem_trywait(g_areas[handle - 1].sem) == 0 ? 1 : 0;
}

void T5Shm_Unlock(uint32_t handle) {
  if (handle && handle <= kAreas && g_areas[handle - 1].used) ::sem_post(g_areas[handle - 1].sem);
}

uint8_t* T5Shm_GetData(uint32_t handle, uint32_t* size) {
  if (!handle || handle > kAreas || !g_areas[handle - 1].used) return nullptr;
  if (size) *size = g_areas[handle - 1].size;
  return g_areas[handle - 1].data;
}

// ---- driver ----

namespace {

void exchangeVar(uint8_t* db, uint8_t* var, uint8_t* data, uint32_t areaSize) {
  const uint8_t* props = T5DDKH_GetProps(var);
  if (!props) return;
  uint32_t off = UTIL_GetDword(props);
  uint8_t dir = props[4], enc = props[5];
  uint32_t len = UTIL_GetWord(props + 6);
  uint16_t type = typeOf(enc, len);
  if (!type || off > areaSize || len > areaSize - off) return;
  uint8_t locked = 0;
  uint8_t* p = T5DDKH_GetDataPtr(db, var, &locked);
  uint16_t varType = T5DDKH_GetVarType(var);
  if (!p) return;
  uint8_t* at = data + off;
  bool toVar = dir == kIn;
  if (dir == kBoth) toVar = std::memcmp(at, var, len) != 0;  // the node keeps the last copy
  if (toVar) {
    if (!locked) {
      if (enc == kText) {
        if (varType == T5C_STRING) T5VMStr_AscForce(p, at, static_cast<uint32_t>(strnlen(reinterpret_cast<char*>(at), len - 1)));
      } else if (varType != T5C_STRING) {
        T5VMCnv_ConvBin(p, at, varType, type);
      }
    }
  } else if (dir == kOut || dir == kBoth) {
    if (enc == kText) {
      if (varType == T5C_STRING) {
        uint32_t n = p[1] < len - 1 ? p[1] : len - 1;
        std::memcpy(at, p + 2, n);
        std::memset(at + n, 0, len - n);
      }
    } else if (varType != T5C_STRING) {
      uint8_t raw[8] = {};
      T5VMCnv_ConvBin(raw, p, type, varType);
      std::memcpy(at, raw, len);
    }
  }
  if (dir == kBoth) std::memcpy(var, at, len);
}

// Every variable below a node, in tree order.
template <typename F>
void eachVariable(uint8_t* node, F f) {
  for (uint8_t* c = T5DDKH_GetChild(node); c; c = T5DDKH_GetSibling(c)) {
    if (T5DDKH_GetLevel(c) == T5DDK_VARIABLE) f(c);
    else eachVariable(c, f);
  }
}

template <typename F>
void eachSlave(uint8_t* master, F f) {
  for (uint8_t* c = T5DDKH_GetChild(master); c; c = T5DDKH_GetSibling(c))
    if (T5DDKH_GetLevel(c) == T5DDK_SLAVE) f(c);
}

void openSlave(uint8_t* slave) {
  const uint8_t* props = T5DDKH_GetProps(slave);
  if (!props) return;
  char name[kNameMax + 1];
  size_t n = strnlen(reinterpret_cast<const char*>(props + 8), kNameMax);
  std::memcpy(name, props + 8, n);
  name[n] = 0;
  uint32_t size = UTIL_GetDword(props + 4);
  uint8_t mode = props[0];
  uint32_t h = 0;
  bool creator = false;
  if (name[0] && size) {
    if (mode != kCreateOnly) h = T5Shm_Link(name, size);
    if (!h && mode != kLinkOnly) {
      h = T5Shm_Create(name, size);
      creator = h != 0;
    }
  }
  if (!h) {
    T5EVSTRACE("%s", kFailed);
    return;
  }
  UTIL_PutDword(slave + kSArea, h);
  UTIL_PutDword(slave + kSSize, size);
  UTIL_PutDword(slave + kSCreator, creator ? 1 : 0);
}

}  // namespace

uint32_t T5BUSSHM2(uint16_t command, uint16_t, uint8_t* db, uint16_t level, uint8_t* node, uintptr_t argument,
                   const uint8_t* definition) {
  switch (command) {
    case T5DDK_SIZE:
    case T5DDK_LINK: {
      if (level == T5DDK_SLAVE) return kSlaveData;
      if (level == T5DDK_VARIABLE && definition) return UTIL_GetWord(definition + 16 + 6);
      return 0;
    }
    case T5DDK_OPEN:
      T5EVSTRACE("%s", kBanner);
      eachSlave(node, openSlave);
      return 0;
    case T5DDK_CLOSE:
      eachSlave(node, [](uint8_t* s) {
        T5Shm_Close(areaOf(s));
        UTIL_PutDword(s + kSArea, 0);
      });
      return 0;
    case T5DDK_EXCHANGE:
      eachSlave(node, [db](uint8_t* s) {
        Area* a = area(s);
        const uint8_t* props = T5DDKH_GetProps(s);
        if (!a || !props) return;
        bool lock = props[1] != 0;
        if (lock && !T5Shm_Lock(areaOf(s))) return;
        eachVariable(s, [&](uint8_t* v) { exchangeVar(db, v, a->data, a->size); });
        if (lock) T5Shm_Unlock(areaOf(s));
      });
      return 0;
    case T5DDK_IDENTIFY:
      if (argument) std::snprintf(reinterpret_cast<char*>(argument), 64, "%s", kBanner);
      return 0;
    default:
      return 0;
  }
}
