// Driver kit: fieldbus configurations of an IEC application served by named
// bus drivers. Database table 39 holds, per driver of the code image's list
// (extension entry 7), a tree of nodes (master, slaves, groups, variables)
// with the data each node's driver asks for. This target registers no
// driver: an application that lists one is stopped before its first cycle,
// the driver's name among the unresolved names.
//
// Code image: the bus-driver list is a run of entries {32-bit offset of the
// driver's definition, NUL-terminated name padded to a multiple of 4},
// ended by an offset of 0. A definition is a run of records {16-bit record
// length (0 ends), 16-bit level (1 master: +4 16-bit node id; 2 slave; 3
// group; 4 variable: +4 16-bit type, +6 16-bit index (0: complex-type
// segment), +8 32-bit segment offset); properties 16 bytes into master and
// variable records, 8 into slave and group records}.
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

// Handler commands.
enum : uint16_t {
  T5DDK_SIZE = 1, T5DDK_LINK = 2, T5DDK_OPEN = 3, T5DDK_CLOSE = 4, T5DDK_EXCHANGE = 5, T5DDK_IDENTIFY = 6,
};
enum : uint16_t { T5DDK_MASTER = 1, T5DDK_SLAVE = 2, T5DDK_GROUP = 3, T5DDK_VARIABLE = 4 };

// result = handler(command, node id, database, level, node data, argument,
// definition record).
using T5DDKHandler = uint32_t (*)(uint16_t command, uint16_t nodeId, uint8_t* db, uint16_t level, uint8_t* node,
                                  uintptr_t argument, const uint8_t* definition);
using T5DDKLookup = T5DDKHandler (*)(const char* name);

uint32_t T5DDKC_GetSize(const T5CodeImage& code);
int T5DDKC_CanBuildHot(uint8_t* db, const T5CodeImage& code);
int T5DDKC_Build(uint8_t* db, const T5CodeImage& code);
int T5DDKC_BuildHot(uint8_t* db, const T5CodeImage& code);
void T5DDKC_Exchange(uint8_t* db, uint32_t ms);
void T5DDKC_Close(uint8_t* db);
void T5DDKC_OpenLinks();
void T5DDKC_CloseLinks();
void T5DDKC_IpInit();
void T5DDKC_IpExit();
// This target registers no driver: every lookup answers none.
T5DDKHandler T5DDKC_IpGetHandler(const char* name);
T5DDKHandler T5DDKC_GetHandlerProc(const char* name);
uint32_t DDKC_NULL(uint16_t command, uint16_t nodeId, uint8_t* db, uint16_t level, uint8_t* node, uintptr_t argument,
                   const uint8_t* definition);
// Tests drive a driver through the kit with a lookup of their own (null
// restores the target's; the test that set it restores it).
void T5DDKC_SetLookup(T5DDKLookup lookup);
void T5DDKC_ResetState();

// Helper API for drivers (a node is addressed by its data area; each accepts null).
const uint8_t* T5DDKH_GetDef(uint8_t* node);
const uint8_t* T5DDKH_GetProps(uint8_t* node);
uint16_t T5DDKH_GetLevel(uint8_t* node);
uint8_t* T5DDKH_GetParent(uint8_t* node);
uint8_t* T5DDKH_GetChild(uint8_t* node);
uint8_t* T5DDKH_GetSibling(uint8_t* node);
uint8_t* T5DDKH_FindBus(uint8_t* db, const char* name);
uint8_t* T5DDKH_GetDataPtr(uint8_t* db, uint8_t* node, uint8_t* locked);
uint8_t* T5DDKH_GetVsiPtr(uint8_t* db, uint8_t* node);
uint16_t T5DDKH_GetVarType(uint8_t* node);
uint8_t T5DDKH_ReadVarBool(uint8_t* db, uint8_t* node);
int32_t T5DDKH_ReadVarLong(uint8_t* db, uint8_t* node);
uint32_t T5DDKH_ReadVarDword(uint8_t* db, uint8_t* node);
float T5DDKH_ReadVarReal(uint8_t* db, uint8_t* node);
double T5DDKH_ReadVarLreal(uint8_t* db, uint8_t* node);
int64_t T5DDKH_ReadVarLint(uint8_t* db, uint8_t* node);
const char* T5DDKH_ReadVarString(uint8_t* db, uint8_t* node);
int T5DDKH_ReadVarAny(uint8_t* db, uint8_t* node, uint16_t type, uint8_t* out8);
void T5DDKH_WriteVarBool(uint8_t* db, uint8_t* node, uint8_t value);
void T5DDKH_WriteVarLong(uint8_t* db, uint8_t* node, int32_t value);
void T5DDKH_WriteVarDword(uint8_t* db, uint8_t* node, uint32_t value);
void T5DDKH_WriteVarReal(uint8_t* db, uint8_t* node, float value);
void T5DDKH_WriteVarLreal(uint8_t* db, uint8_t* node, double value);
void T5DDKH_WriteVarLint(uint8_t* db, uint8_t* node, int64_t value);
void T5DDKH_WriteVarString(uint8_t* db, uint8_t* node, const char* text);
int T5DDKH_WriteVarAny(uint8_t* db, uint8_t* node, uint16_t type, const uint8_t* value8);

// Utilities.
int T5DDK_SetWorkFolder(const char* folder);
int T5DDK_GetWorkFile(char* out, const char* name, const char* extension);
void T5DDK_FormatFolder(char* folder);
int T5DDK_IsFile(const char* path);
uint32_t T5DDK_GetPrivateProfileString(const char* section, const char* key, const char* def, char* out,
                                       uint32_t size, const char* path);
int32_t T5DDK_GetPrivateProfileInt(const char* section, const char* key, int32_t def, const char* path);
int T5DDK_GetPrivateProfileFlag(const char* section, const char* key, int def, const char* path);
void T5DDK_MacToString(const uint8_t* mac, char* out);
int T5DDK_StringToMac(const char* text, uint8_t* mac);
int T5DDK_GetDeviceName(char* out);
uint32_t T5DDK_StrLower(char* text);
uint32_t T5DDK_StrUpper(char* text);
int T5DDK_StrcmpNoCase(const char* a, const char* b);
const char* T5DDK_StrStr(const char* text, const char* pattern, int caseSensitive);
void T5DDK_CreateMutex();
void T5DDK_DeleteMutex();
int T5DDK_TakeMutex();
void T5DDK_ReleaseMutex();
void T5DDK_SetTraceLevel(int level);
int T5DDK_GetTraceLevel();
void T5DDK_LogTrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void T5DDK_Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The shared-memory bus driver (reached by no lookup in this build).
uint32_t T5BUSSHM2(uint16_t command, uint16_t nodeId, uint8_t* db, uint16_t level, uint8_t* node,
                   uintptr_t argument, const uint8_t* definition);

// Areas of the shared-memory bus driver: a handle (1..32) or 0.
uint32_t T5Shm_Create(const char* name, uint32_t size);
uint32_t T5Shm_Link(const char* name, uint32_t size);
void T5Shm_Close(uint32_t handle);
int T5Shm_Lock(uint32_t handle);
void T5Shm_Unlock(uint32_t handle);
uint8_t* T5Shm_GetData(uint32_t handle, uint32_t* size);
