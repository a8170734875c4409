// Shared-memory bus driver: a master whose slaves are POSIX shared-memory
// areas, each with a named semaphore (platform/shm_sim.h: another process on
// this machine joins them by name, also on a simulated root).
//
// Slave properties: +0 mode (0 link, else create; 1 link only; 2 create), +1
// 1 = exchange under the semaphore, +4 32-bit size, +8 the area's name.
// Variable properties: +0 32-bit byte offset, +4 direction (0 area to
// variable, 1 variable to area, 2 the side that changed), +5 encoding (0
// signed, 1 unsigned, 2 REAL or LREAL, 3 text), +6 16-bit length in bytes.
#include <semaphore.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/t5_cnv.h"
#include "iec/t5_db.h"
#include "iec/target/t5_ddk.h"
#include "ieclib/stdlib/t5_str.h"
#include "platform/shm_sim.h"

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
  uint8_t* data;
  uint32_t size;
  int fd;  // the mapped object, whose size another process may change
  sem_t* sem;
  char name[kNameMax + 1];
};
Area g_areas[kAreas];

std::string bare(const char* name) { return name[0] == '/' ? std::string(name + 1) : std::string(name); }

void closeSem(Area& a) {
  if (!a.sem) return;
  PLAT_SemClose(a.sem, bare(a.name).c_str(), a.creator);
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

namespace {

// Creates or links the named area into a free handle (0 when none is free
// or the area cannot be had); the area starts cleared either way.
uint32_t openArea(const char* name, uint32_t size, bool create) {
  for (uint32_t i = 0; i < kAreas; ++i) {
    Area& a = g_areas[i];
    if (a.used) continue;
    a = {};
    a.fd = -1;
    std::snprintf(a.name, sizeof a.name, "%s", name);
    a.data = static_cast<uint8_t*>(PLAT_ShmMapKeep(bare(name).c_str(), size, create, &a.fd));
    a.sem = a.data ? PLAT_SemOpen(bare(name).c_str(), create) : nullptr;
    if (!a.data || !a.sem) {
      PLAT_ShmUnmap(a.data, size);
      PLAT_ShmRelease(a.fd);
      a = {};
      return 0;
    }
    a.size = size;
    a.creator = create;
    a.used = true;
    std::memset(a.data, 0, size);
    return i + 1;
  }
  return 0;
}

// A linked area whose maker has made it anew (it restarted) is linked
// again, as it now is: the exchange goes on with the maker's new area, not
// with the old one that nobody else sees any more. False while the name
// stands for no whole area.
bool follow(Area& a) {
  if (a.creator) return true;
  int same = PLAT_ShmSameObject(bare(a.name).c_str(), a.fd);
  if (same == 1) return true;
  if (same < 0) return false;
  int fd = -1;
  auto* data = static_cast<uint8_t*>(PLAT_ShmMapKeep(bare(a.name).c_str(), a.size, false, &fd));
  sem_t* sem = data ? PLAT_SemOpen(bare(a.name).c_str(), false) : nullptr;
  if (!data || !sem) {
    PLAT_ShmUnmap(data, a.size);
    PLAT_ShmRelease(fd);
    return false;
  }
  PLAT_ShmUnmap(a.data, a.size);
  PLAT_ShmRelease(a.fd);
  closeSem(a);
  a.data = data;
  a.fd = fd;
  a.sem = sem;
  return true;
}

}  // namespace

uint32_t T5Shm_Create(const char* name, uint32_t size) { return openArea(name, size, true); }

uint32_t T5Shm_Link(const char* name, uint32_t size) { return openArea(name, size, false); }

void T5Shm_Close(uint32_t handle) {
  if (!handle || handle > kAreas || !g_areas[handle - 1].used) return;
  Area& a = g_areas[handle - 1];
  PLAT_ShmUnmap(a.data, a.size);
  PLAT_ShmRelease(a.fd);
  if (a.creator) PLAT_ShmRemove(bare(a.name).c_str());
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
        if (!a || !props || !follow(*a)) return;
        // Another process may have shrunk the object: its bytes past the
        // end are no memory to touch. The exchange waits until it is whole.
        if (PLAT_ShmObjectSize(a->fd) < static_cast<long long>(a->size)) return;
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
