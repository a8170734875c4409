// SNMP plug-in: the optional agent library "libt5snmp.so" publishes the
// runtime's state through a callback that answers values as texts. The
// library exports T5SNMP_SetFolderMIB (folder), T5SNMP_StartAgent (instance,
// callback, context) and T5SNMP_StopAgent (), each optional.
#pragma once

#include <cstdint>

using T5SnmpCallback = int (*)(int32_t instance, int32_t item, char* text);
using T5SnmpSetFolder = void (*)(const char* folder);
using T5SnmpStart = int (*)(int32_t instance, T5SnmpCallback callback, void* context);
using T5SnmpStop = void (*)();

// 1 when the library loaded, 0 (and a message) otherwise. On a simulated root
// the library is <root>/usr/lib/libt5snmp.so.
int T5RT_LoadSnmp(int32_t instance, const char* folder);
int T5RT_UnloadSnmp();
void T5RT_SetDB(uint8_t* db);
// The values: 1 answered (text filled), 0 not.
int T5RT_SnmpCallback(int32_t instance, int32_t item, char* text);
