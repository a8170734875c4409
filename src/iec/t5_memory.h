// Memory manager of the IEC runtime: the code, database and change blocks,
// each tied to one file, loaded and saved in pieces of at most 4,096 bytes,
// and lent out by a link count. All operations answer 0 or 1 (refused).
// A code or change file holds at most what the ladder program can carry, the
// database at most T5_DBMAXSIZE: larger files are neither loaded nor
// written, and larger blocks never allocated.
#pragma once

#include <cstdint>
#include <string>

enum T5MemKind : uint16_t { T5MEM_CODE = 1, T5MEM_VMDB = 2, T5MEM_CHANGE = 3 };
constexpr uint16_t T5MEMF_LOADED = 0x01, T5MEMF_LINKED = 0x02;
constexpr uint32_t T5MEM_PIECE = 4096;

struct T5MemoryBlock {
  uint16_t kind;
  uint16_t flags;
  uint16_t links;
  uint16_t replaced;
  uint32_t size;
  uint8_t* user;    // handed out while linked
  uint8_t* buffer;
};

struct T5MemoryManager {
  const char* prefix;
  T5MemoryBlock code, vmdb, change;
};

// Host path of a runtime file name: absolute names through the device root;
// relative names (the process's working directory) at the root of a
// simulated device.
std::string T5_HostPath(const char* name);
// Device path of a runtime file name: absolute names unchanged; relative ones
// in the working directory, at the root of a simulated device.
std::string T5_DevicePath(const char* name);

// Largest size of a block (and its file) of the kind.
uint32_t T5Memory_MaxSize(uint16_t kind);
int T5Memory_Load(T5MemoryBlock* b, const char* prefix);
int T5Memory_Alloc(T5MemoryBlock* b, uint32_t size);
int T5Memory_Free(T5MemoryBlock* b);
uint8_t* T5Memory_Link(T5MemoryBlock* b);
int T5Memory_Unlink(T5MemoryBlock* b);
int T5Memory_Save(T5MemoryBlock* b, const char* prefix);
int T5Memory_StartWrite(T5MemoryBlock* b, const char* prefix);
int T5Memory_Write(T5MemoryBlock* b, const char* prefix, const uint8_t* data, uint32_t len);
int T5Memory_EndWrite(T5MemoryBlock* b, const char* prefix);

void T5MM_Open(T5MemoryManager* mm, const char* prefix);
void T5MM_Close(T5MemoryManager* mm);
int T5MM_LoadCode(T5MemoryManager* mm);
int T5MM_LoadVMDB(T5MemoryManager* mm);
int T5MM_LoadChange(T5MemoryManager* mm);
uint8_t* T5MM_LinkCode(T5MemoryManager* mm);
uint8_t* T5MM_LinkVMDB(T5MemoryManager* mm);
uint8_t* T5MM_LinkChange(T5MemoryManager* mm);
int T5MM_UnlinkCode(T5MemoryManager* mm);
int T5MM_UnlinkVMDB(T5MemoryManager* mm);
int T5MM_UnlinkChange(T5MemoryManager* mm);
int T5MM_FreeCode(T5MemoryManager* mm);
int T5MM_FreeVMDB(T5MemoryManager* mm);
int T5MM_FreeChange(T5MemoryManager* mm);
int T5MM_AllocRawVMDB(T5MemoryManager* mm, uint32_t size);
int T5MM_SaveVMDB(T5MemoryManager* mm);
// Removes the saved database file "t5.hot" (0 when removed, else 1).
int T5MM_DropVMDBFile(T5MemoryManager* mm);
int T5MM_SaveChange(T5MemoryManager* mm);
// Load request kinds: 2 start, 3 data, 4 end.
constexpr int T5LOAD_BEGIN = 2, T5LOAD_DATA = 3, T5LOAD_END = 4;
int T5MM_WriteCodeRequest(T5MemoryManager* mm, int kind, const uint8_t* data, uint32_t len);
// Forgets a code download in progress (its file is removed); the stored
// code stays. 0 when there was one, 1 otherwise.
int T5MM_AbortCodeWrite(T5MemoryManager* mm);
int T5MM_WriteChangeRequest(T5MemoryManager* mm, int kind, const uint8_t* data, uint32_t len);
// Forgets a change download in progress (its file is removed); no CHANGE
// takes what it wrote. 0 when there was one, 1 otherwise.
int T5MM_AbortChangeWrite(T5MemoryManager* mm);
int T5MM_RegisterChange(T5MemoryManager* mm);
