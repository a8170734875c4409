// Resources an IEC application holds (table 19: memory blocks, files,
// application arrays, sockets), released when it stops; an on-line change is
// refused while any is held. Also the INI-style parameter reader.
//
// Row (12 bytes): 32-bit handle, 32-bit size, signed 16-bit id (0 = free),
// 16-bit kind. Memory blocks, arrays and files are host objects that do not
// fit 32 bits: their row holds a token and the object is kept beside the
// table, for the database that attached it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t T5RSC_COUNT = 128, T5RSC_SIZE = 12;
constexpr uint32_t T5RSC_HANDLE = 0, T5RSC_BYTES = 4, T5RSC_ID = 8, T5RSC_KIND = 10;
constexpr uint16_t T5RSC_MEMORY = 1, T5RSC_FILE = 2, T5RSC_ARRAY = 3, T5RSC_SOCKET = 4;
// On-line change refused: the application holds resources.
constexpr int T5RET_HOT_RESOURCES = 23;

// First free row (the caller fills it), null when all 128 are used.
uint8_t* T5VMRsc_GetFreeItem(uint8_t* db);
// Row in use with this handle; the socket row of this socket; the array row of this id.
uint8_t* T5VMRsc_FindData(uint8_t* db, uint32_t handle);
uint8_t* T5VMRsc_FindSocket(uint8_t* db, int32_t socket);
uint8_t* T5VMRsc_FindArray(uint8_t* db, int16_t id);
// 1 when any row is in use.
int T5VMRsc_Exist(uint8_t* db);
// A row filled by this run: its host object (a memory block of kind 1 or 3,
// the file of kind 2; null for a socket) is released with the row. For
// kinds 1 to 3 the row's handle becomes a new token, which is returned.
uint32_t T5VMRsc_Attach(uint8_t* db, uint8_t* row, void* object);
// Host object of a row attached by this run, null otherwise.
void* T5VMRsc_GetHost(uint8_t* db, const uint8_t* row);

// Application arrays: 1 done; 2 bad or taken id, no free row (create) or no
// such array (write); 3 count not positive (create) or index out of range
// (write); 4 memory. Read answers 1 done, else 0.
int T5VMRsc_CreateArray(uint8_t* db, int32_t id, int32_t count, uint32_t elementSize);
int T5VMRsc_WriteArray(uint8_t* db, int32_t id, int32_t index, uint32_t elementSize, const void* source);
int T5VMRsc_ReadArray(uint8_t* db, int32_t id, int32_t index, uint32_t elementSize, void* destination);
// Releases one row in use the same way (a file closed by the program, a
// socket dropped) and empties it.
void T5VMRsc_Free(uint8_t* db, uint8_t* row);
// Releases every row in use (memory freed, files and sockets closed) and empties it.
void T5VMRsc_FreeAll(uint8_t* db);

// INI-style text file: the value of `key` in `[section]` into out (size
// bytes, NUL-terminated; the key itself when absent). 1 when found.
int T5Param_Get(void* unused, const char* path, const char* section, const char* key, char* out, size_t size);
