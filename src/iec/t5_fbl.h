// Function-block and custom-function calls: the handler calling form, the
// handler registry (database rows hold a handler number, never an address),
// and the rows of instances (table 13) and custom functions (table 16).
#pragma once

#include <cstdint>

// result = handler(command, database, class data, instance data, operands)
using T5FbHandler = uint32_t (*)(uint16_t command, uint8_t* db, uint8_t* classData,
                                 uint8_t* instanceData, const uint16_t* operands);

// Handler commands.
constexpr uint16_t T5FBCMD_ACTIVATE = 0, T5FBCMD_ACCEPTCT = 9;

// Instance row (20 bytes): class row, flags, handler number, class data
// offset, instance data offset, value from the code.
constexpr uint32_t T5FBI_SIZE = 20;
constexpr uint32_t T5FBI_CLASS = 0, T5FBI_FLAGS = 2, T5FBI_HANDLER = 4, T5FBI_CLASSDATA = 8,
                   T5FBI_DATA = 12, T5FBI_VALUE = 16;
// Custom-function row (24 bytes): name, handler number, resolved flag.
constexpr uint32_t T5CFC_SIZE = 24;
constexpr uint32_t T5CFC_NAME = 0, T5CFC_HANDLER = 16, T5CFC_RESOLVED = 20;

// Number (from 1) of a handler, registering it on first use; 0 when the
// registry is full.
uint32_t T5VMFbl_HandlerId(T5FbHandler handler);
// Handler of a number, null for 0 or an unknown number.
T5FbHandler T5VMFbl_Handler(uint32_t id);

// One resolved call target: handler and data addresses inside the database.
struct T5FbCall {
  T5FbHandler handler = nullptr;
  uint8_t* classData = nullptr;
  uint8_t* instanceData = nullptr;
};
// Instance n (from 1) and custom function n (from 1): false when the row is
// missing or has no handler.
bool T5VMFbl_GetInstance(uint8_t* db, uint32_t n, T5FbCall* call);
bool T5VMFbl_GetCustomFunction(uint8_t* db, uint32_t n, T5FbCall* call);

// User block library (least form: none is loaded, the enumeration is empty).
void* T5Bdll_OpenDynaLinks();
void T5Bdll_CloseDynaLinks(void* handle);
int T5Bdll_StartEnumerate();
void T5Bdll_StopEnumerate();
int T5Bdll_GetFirstID(uint32_t* id);
int T5Bdll_GetNextID(uint32_t* id);
const char* T5Bdll_GetName(uint32_t id);
T5FbHandler T5Bdll_GetProc(uint32_t id);
