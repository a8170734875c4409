// libmosquitto table and payload plug-in loader.
#include "net/dynamicLibs.h"


#include <cstring>
#include <cstdio>
#include <ctime>

#include "core/regs/plc_reg.h"
#include "net/mqtt.h"
#include "platform/plat_files.h"
#include "platform/platform.h"
#include "platform/plat_log.h"

// Binds the MQTT client to libmosquitto and to per-broker payload plug-ins at run time, and
// supplies the register and timer functions the plug-ins call back. dynamicLibInit fills this
// table, and mosqFn then casts a row's pointer by its index, so the rows must keep the order of
// DynLibFunc and the null name must stay last to end the loop. dlInitialize stores each plug-in's
// entry points in its connection and fills the link record of the same index. Register calls from
// plug-ins have their address adjusted by updateCorvaneRegInfo before they reach PlcReg_Get or
// PlcReg_Set.
DynLibFuncRow dynLibFunc[MOSQ_FUNCTIONS + 1] = {
    {"mosquitto_unsubscribe", nullptr}, {"mosquitto_subscribe", nullptr}, {"mosquitto_strerror", nullptr},
    {"mosquitto_disconnect", nullptr}, {"mosquitto_publish", nullptr}, {"mosquitto_loop_stop", nullptr},
    {"mosquitto_destroy", nullptr}, {"mosquitto_lib_cleanup", nullptr}, {"mosquitto_lib_init", nullptr},
    {"mosquitto_reconnect_async", nullptr}, {"mosquitto_new", nullptr},
    {"mosquitto_connect_callback_set", nullptr}, {"mosquitto_log_callback_set", nullptr},
    {"mosquitto_disconnect_callback_set", nullptr}, {"mosquitto_publish_callback_set", nullptr},
    {"mosquitto_will_set", nullptr}, {"mosquitto_opts_set", nullptr}, {"mosquitto_connect_async", nullptr},
    {"mosquitto_tls_insecure_set", nullptr}, {"mosquitto_username_pw_set", nullptr},
    {"mosquitto_message_callback_set", nullptr}, {"mosquitto_subscribe_callback_set", nullptr},
    {"mosquitto_tls_opts_set", nullptr}, {"mosquitto_tls_set", nullptr}, {"mosquitto_loop_start", nullptr},
    {"mosquitto_message_free", nullptr}, {"mosquitto_user_data_set", nullptr},
    {"mosquitto_max_inflight_messages_set", nullptr}, {"mosquitto_reconnect_delay_set", nullptr},
    {"mosquitto_connect_with_flags_callback_set", nullptr},
    {nullptr, nullptr}};

DpcLinkRecord dlLinkDpcConfigs[8];

namespace {
void* g_mosquitto = nullptr;
}

// The library handle outlives a failed symbol lookup, so a later call skips the opening and
// resolves every row again from the first.
int dynamicLibInit() {
  if (!g_mosquitto) {
    g_mosquitto = PLAT_DlOpenLibrary("libmosquitto.so");
    // Systems without the development files often have only the versioned name.
    if (!g_mosquitto) g_mosquitto = PLAT_DlOpenLibrary("libmosquitto.so.1");
  }
  if (!g_mosquitto) {
    PLAT_LogLimited("net", "dynamicLibInit(): Cannot load MQTT library : %s", PLAT_DlError());
    return 0;
  }
  for (DynLibFuncRow* r = dynLibFunc; r->name; ++r) {
    r->fn = PLAT_DlSym(g_mosquitto, r->name);
    if (!r->fn) {
      PLAT_LogLimited("net", "dynamicLibInit(): Cannot find MQTT '%s' method in the DLL : %s", r->name, PLAT_DlError());
      return 0;
    }
  }
  return 1;
}

// Walks the whole connection array, not just brokerCount entries, so plug-ins of brokers since
// removed are closed too. The entry points lie inside the plug-in and are cleared with its handle.
void dlCloseAll() {
  for (MqttConnection& c : iiotConfig.conn) {
    if (c.pluginHandle) PLAT_DlClose(c.pluginHandle);
    c.pluginHandle = nullptr;
    c.dlInit = nullptr;
    c.dlScanFirst = c.dlScan = nullptr;
    c.dlDeInit = nullptr;
  }
}

// Starts by closing what is open, so it can be called again after a configuration change. On
// failure, brokers handled earlier in the loop keep their plug-ins until the next dlCloseAll.
int dlInitialize() {
  dlCloseAll();
  for (int k = 0; k < iiotConfig.brokerCount; ++k) {
    MqttConnection& c = iiotConfig.conn[k];
    if (!c.configured) continue;
    char path[MQTT_TEXT + 16];
    std::snprintf(path, sizeof path, "/usr/lib/%s", c.plugin);
    void* h = PLAT_DlOpen(path);
    if (!h) {
      PLAT_LogLimited("net", "MQTT: cannot load plug-in %s", path);
      return 0;
    }
    auto init = reinterpret_cast<DpcInitFn>(PLAT_DlSym(h, "dlInit"));
    auto first = reinterpret_cast<DpcScanFn>(PLAT_DlSym(h, "dlScanFirst"));
    auto scan = reinterpret_cast<DpcScanFn>(PLAT_DlSym(h, "dlScan"));
    auto deinit = reinterpret_cast<DpcDeInitFn>(PLAT_DlSym(h, "dlDeInit"));
    // All four entry points are required, and the connection is written only after this check, so
    // it never holds a partial set.
    if (!init || !first || !scan || !deinit) {
      PLAT_LogLimited("net", "MQTT: plug-in %s lacks an entry point", path);
      PLAT_DlClose(h);
      return 0;
    }
    c.pluginHandle = h;
    c.dlInit = init;
    c.dlScanFirst = first;
    c.dlScan = scan;
    c.dlDeInit = deinit;
    // Functions and flags are passed as addresses in integer words; DPC_ONE holds the plain number
    // 1.
    DpcLinkRecord& l = dlLinkDpcConfigs[k];
    l.word[DPC_REG_GET] = reinterpret_cast<uintptr_t>(&PlcReg_Get);
    l.word[DPC_REG_SET] = reinterpret_cast<uintptr_t>(&PlcReg_Set);
    l.word[DPC_CHECK_TIMEOUT] = reinterpret_cast<uintptr_t>(&checkTimeout);
    l.word[DPC_ONE] = 1;
    l.word[DPC_IEC_RUNTIME] = reinterpret_cast<uintptr_t>(PlcReg_IecRuntimeFlag());
    l.word[DPC_IEC_ENUMERATED] = reinterpret_cast<uintptr_t>(PlcReg_IecBoundFlag());
    l.word[DPC_IEC_REG_SET] = reinterpret_cast<uintptr_t>(&eiecPlcRegSet);
    l.word[DPC_IEC_REG_GET] = reinterpret_cast<uintptr_t>(&eiecPlcRegGet);
  }
  return 1;
}

// Zero seconds starts the timer; other values test it without restarting it, so an expired timer
// keeps returning 1.
int checkTimeout(uint32_t* timer, uint32_t seconds) {
  struct timespec ts;
  PLAT_ClockGetMonotonic(&ts);
  uint32_t now = static_cast<uint32_t>(ts.tv_sec);
  if (seconds == 0) {
    *timer = now;
    return 1;
  }
  // Unsigned subtraction stays right across the 32-bit wrap: a start of 0xFFFFFFF0 and a now of
  // 0x10 give 32 seconds.
  return now - *timer >= seconds ? 1 : 0;
}

// Moves a packed address on by a bit offset: index in bits 0-19, bit number in bits 20-25, area in
// bits 26-28. Areas 0 to 3 have elements of 8, 16, 32 and 64 bits. In area 1, index 100 with
// offset 35 becomes index 102, and a one-bit access gets bit 3.
int updateCorvaneRegInfo(uint32_t* address, uint32_t bitOffset, uint32_t bits) {
  uint32_t a = *address;
  uint32_t area = (a >> 26) & 7u;
  if (area > 3) return 0;
  uint32_t width = 8u << area;
  uint32_t index = ((a & 0xFFFFFu) + bitOffset / width) & 0xFFFFFu;
  a = (a & ~0xFFFFFu) | index;
  if (bits == 1) a = (a & ~(0x3Fu << 20)) | ((bitOffset % width) << 20);
  *address = a;
  return 1;
}

// Address 0 is passed on unless the IEC side is bound and both top address bits are set.
int eiecPlcRegGet(uint32_t address, uint32_t bitOffset, void* destination, uint32_t bits) {
  uint32_t a = 0;
  if (PlcReg_IecBound() && (address & 0xC0000000u) == 0xC0000000u) {
    a = address;
    updateCorvaneRegInfo(&a, bitOffset, bits);
  }
  return PlcReg_Get(destination, a, bits);
}

int setPlcReg(uint32_t address, uint32_t value, uint32_t bits) {
  uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 24)};
  if (bits == 1) {
    // Any nonzero value counts as 1, even 0x100, whose low byte is 0.
    b[0] = value ? 1 : 0;
    return PlcReg_Set(address, b, 1);
  }
  if (bits == 8 || bits == 16 || bits == 32) return PlcReg_Set(address, b, bits);
  return 0;
}

int eiecPlcRegSet(uint32_t address, uint32_t bitOffset, const uint32_t* value, uint32_t bits) {
  uint32_t a = 0;
  if (PlcReg_IecBound() && (address & 0xC0000000u) == 0xC0000000u) {
    a = address;
    updateCorvaneRegInfo(&a, bitOffset, bits);
  }
  // A null value pointer writes 0.
  return setPlcReg(a, value ? *value : 0, bits);
}
