// SNMP plug-in loader and the callback that answers the runtime's values.
#include "iec/target/t5_snmp.h"

#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "iec/t5_db.h"
#include "platform/plat_files.h"
#include "platform/platform.h"
#include "platform/plat_log.h"

namespace {

constexpr char kLibrary[] = "libt5snmp.so";
constexpr char kSimLibrary[] = "/usr/lib/libt5snmp.so";

void* g_lib;
int32_t g_instance;
uint8_t* g_db;
T5SnmpStop g_stop;

// Application state as the agent reports it.
long appState(uint16_t flags) {
  if (flags & T5FLAG_STEP) return 3;
  if (flags & T5FLAG_RUN) return 1;
  if (flags & T5FLAG_ERROR) return 2;
  return 4;
}

// A 32-bit value as the device's "%ld" writes it (its long has 32 bits):
// the same text on every build.
long deviceLong(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace

int T5RT_SnmpCallback(int32_t instance, int32_t item, char* text) {
  if (instance != g_instance || !text) return 0;
  if (item < 1 || item > 7) return 0;
  if (!g_db) {
    std::strcpy(text, item <= 5 ? "0" : "");
    return 1;
  }
  const uint8_t* st = T5Db_Table(g_db, T5TB_STATUS);
  switch (item) {
    case 1: std::strcpy(text, "1"); break;
    case 2: std::sprintf(text, "%ld", appState(UTIL_GetWord(st + T5ST_FLAGS))); break;
    case 3: std::sprintf(text, "%ld", deviceLong(UTIL_GetDword(st + T5ST_MAXDURATION) / 1000u)); break;
    case 4: std::sprintf(text, "%ld", deviceLong(UTIL_GetDword(st + T5ST_TRIGGER) / 1000u)); break;
    case 5: std::sprintf(text, "%ld", deviceLong(UTIL_GetDword(st + T5ST_OVERFLOW))); break;
    case 6: std::snprintf(text, 17, "%.15s", reinterpret_cast<const char*>(st + T5ST_NAME)); break;
    default: std::sprintf(text, "%ld", deviceLong(UTIL_GetDword(st + T5ST_APPID))); break;
  }
  return 1;
}

int T5RT_LoadSnmp(int32_t instance, const char* folder) {
  T5RT_UnloadSnmp();
  // Bound at once: a library that needs a symbol this process lacks is
  // refused here, not ended with the process at the agent's first call.
  g_lib = PLAT_DlOpenNow(PLAT_IsSimulated() ? kSimLibrary : kLibrary);
  if (!g_lib) {
    PLAT_LogLimited("iec", "Loading T5snmp lib failed:%s", PLAT_DlError());
    return 0;
  }
  g_instance = instance;
  auto setFolder = reinterpret_cast<T5SnmpSetFolder>(PLAT_DlSym(g_lib, "T5SNMP_SetFolderMIB"));
  auto start = reinterpret_cast<T5SnmpStart>(PLAT_DlSym(g_lib, "T5SNMP_StartAgent"));
  g_stop = reinterpret_cast<T5SnmpStop>(PLAT_DlSym(g_lib, "T5SNMP_StopAgent"));
  if (setFolder) setFolder(folder);
  if (start) start(instance, T5RT_SnmpCallback, nullptr);
  return 1;
}

int T5RT_UnloadSnmp() {
  if (g_lib) {
    if (g_stop) g_stop();
    PLAT_DlClose(g_lib);
  }
  g_lib = nullptr;
  g_stop = nullptr;
  g_instance = 0;  // as before any load: a failed load keeps no old instance
  return 1;
}

void T5RT_SetDB(uint8_t* db) { g_db = db; }
