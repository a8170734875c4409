// Run-time loading for the MQTT client: the libmosquitto function table and
// the per-broker payload plug-ins with the functions handed to them.
#pragma once

#include <cstdint>

#include "net/mqtt_types.h"

struct DynLibFuncRow {
  const char* name;
  void* fn;
};
// libmosquitto functions, in this order; an end row {0, 0}.
enum DynLibFunc {
  MOSQ_UNSUBSCRIBE, MOSQ_SUBSCRIBE, MOSQ_STRERROR, MOSQ_DISCONNECT, MOSQ_PUBLISH, MOSQ_LOOP_STOP, MOSQ_DESTROY,
  MOSQ_LIB_CLEANUP, MOSQ_LIB_INIT, MOSQ_RECONNECT_ASYNC, MOSQ_NEW, MOSQ_CONNECT_CB, MOSQ_LOG_CB,
  MOSQ_DISCONNECT_CB, MOSQ_PUBLISH_CB, MOSQ_WILL_SET, MOSQ_OPTS_SET, MOSQ_CONNECT_ASYNC, MOSQ_TLS_INSECURE,
  MOSQ_USERNAME_PW, MOSQ_MESSAGE_CB, MOSQ_SUBSCRIBE_CB, MOSQ_TLS_OPTS, MOSQ_TLS_SET, MOSQ_LOOP_START,
  MOSQ_MESSAGE_FREE, MOSQ_USER_DATA_SET, MOSQ_MAX_INFLIGHT, MOSQ_RECONNECT_DELAY,
  MOSQ_CONNECT_FLAGS_CB, MOSQ_FUNCTIONS
};
extern DynLibFuncRow dynLibFunc[MOSQ_FUNCTIONS + 1];
template <typename T>
T mosqFn(int row) { return reinterpret_cast<T>(dynLibFunc[row].fn); }

extern DpcLinkRecord dlLinkDpcConfigs[8];

// Loads libmosquitto and resolves every row; 1, or 0 with a message.
int dynamicLibInit();
// Opens the plug-in of every configured broker; 0 at the first failure.
int dlInitialize();
// Closes every open plug-in.
void dlCloseAll();

// Functions handed to plug-ins.
int checkTimeout(uint32_t* timer, uint32_t seconds);
int updateCorvaneRegInfo(uint32_t* address, uint32_t bitOffset, uint32_t bits);
int eiecPlcRegGet(uint32_t address, uint32_t bitOffset, void* destination, uint32_t bits);
int eiecPlcRegSet(uint32_t address, uint32_t bitOffset, const uint32_t* value, uint32_t bits);
int setPlcReg(uint32_t address, uint32_t value, uint32_t bits);
