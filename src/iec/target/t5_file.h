// File access of the IEC runtime: the runtime's own files (T5File_), the
// files the workbench transfers (T5FT_, names mapped into the runtime's
// folder) and random-access and in-memory reads (T5Vfs_). Paths are device
// paths: absolute ones under the device root, relative ones in the
// runtime's folder (the working directory; the root of a simulated device).
#pragma once

#include <cstdint>
#include <cstdio>

using T5FileHandle = FILE*;

// The runtime's file table: rows {file number, kind, name}, ended by a row
// whose name is null. Kind 0 rows may be held in memory (T5Vfs_CreateRamFile);
// kind 1 rows name the runtime's files, 5 to 8 the resource files of kinds
// 1 to 4 and 9 the register parameters ("t5.reg") a transfer signals.
constexpr uint8_t T5FILE_KIND_RAM = 0, T5FILE_KIND_RUNTIME = 1;
constexpr uint16_t T5FILE_RESOURCE_BASE = 4, T5FILE_REG = 9;
struct T5FileItem {
  uint16_t number;
  uint8_t kind;
  const char* name;
};
extern const T5FileItem _ITEMS[];
// The name of file `number` of `kind`, null when the table has none.
const char* T5File_GetItemName(uint16_t number, uint8_t kind);

// Results 1 success / 0 failure unless said; a null handle does nothing (0).
T5FileHandle T5File_Open(const char* path, int write);
T5FileHandle T5File_OpenAppend(const char* path);
int T5File_Close(T5FileHandle f);
int T5File_Read(T5FileHandle f, void* buffer, uint32_t n);
int T5File_Write(T5FileHandle f, const void* data, uint32_t n);
uint32_t T5File_Fread(T5FileHandle f, uint32_t size, uint32_t count, void* buffer);
uint32_t T5File_Fwrite(T5FileHandle f, uint32_t size, uint32_t count, const void* buffer);
// Origin 1 current, 2 end, anything else the start.
int T5File_Fseek(T5FileHandle f, int origin, long offset);
int T5File_Fflush(T5FileHandle f);
int T5File_Eof(T5FileHandle f);  // a null handle is at its end
int T5File_Exist(const char* path);
// 1 unless the path lies on a card or stick that is not in (the file
// functions above answer as for a missing file there).
int T5File_Reachable(const char* path);
// Cuts the file back to size bytes when it is longer; 1 when it is no
// longer than that afterwards.
int T5File_CutBack(const char* path, uint32_t size);
// Writes n bytes as the whole new file at path: the old file keeps its place
// until the new one is whole and synced (a device or FIFO takes them in
// place); 1 when all went.
int T5File_Replace(const char* path, const void* data, uint32_t n);
uint32_t T5File_GetSize(const char* path);
int T5File_Delete(const char* path);
int T5File_Rename(const char* from, const char* to);
int T5File_Copy(const char* from, const char* to);
int T5File_WriteLine(T5FileHandle f, const char* text);
// One line into buffer (n + 1 bytes): up to "\n" (not stored), the end of the
// file, n or 255 characters; NUL characters are dropped. Its length.
uint32_t T5File_ReadLine(T5FileHandle f, char* buffer, uint32_t n);

// Workbench name to a device path in `out` (256 bytes): backslashes become
// slashes; a relative name stays in the runtime's folder (parent steps keep
// the last component only, and no result climbs out); an absolute name is
// accepted only when it names one of the runtime's own files. False when
// refused.
bool _GetFullPath(const char* name, char* out);

// A file opened for writing is written beside its name ("<name>.xfer") and
// takes the name only when it is closed (T5FT_Close: synced, renamed);
// T5FT_Abort drops it and leaves the named file as it was.
T5FileHandle T5FT_OpenWrite(uint32_t size, const char* name);
T5FileHandle T5FT_OpenRead(const char* name, uint32_t* size);
uint32_t T5FT_Read(T5FileHandle f, uint32_t n, void* buffer);
int T5FT_Write(T5FileHandle f, uint32_t n, const void* data);
void T5FT_Close(T5FileHandle f);
void T5FT_Abort(T5FileHandle f);
int T5FT_Delete(const char* name);
// No directory listing on this target: none opens, no entry is given.
void* T5FT_OpenDir();
int T5FT_GetDirEntry(void* dir, char* name);
void T5FT_CloseDir(void* dir);

T5FileHandle T5Vfs_OpenReadRand(const char* path, uint32_t* size);
// Seeks to the offset unless it is -1.
uint32_t T5Vfs_Read(T5FileHandle f, int32_t offset, uint32_t n, void* buffer);
int T5Vfs_Write(T5FileHandle f, int32_t offset, uint32_t n, const void* data);
T5FileHandle T5Vfs_OpenWriteCreate(const char* path);
T5FileHandle T5Vfs_OpenWriteAppend(const char* path);
void T5Vfs_Close(T5FileHandle f);
int T5Vfs_Eof(T5FileHandle f);
int T5Vfs_Delete(const char* path);
int T5Vfs_Rename(const char* from, const char* to);
int T5Vfs_GetSize(const char* path, uint32_t* size);
int T5Vfs_FileInFlash();
int32_t T5Vfs_GetMaxRamFileSize();
void T5Vfs_CleanSRAMBuffers();
void* T5Vfs_CreateRamFile(const char* path, uint32_t size);
void* T5Vfs_LoadToMemory(const char* path, uint32_t* size);
void T5Vfs_ReleaseRamFile(void* memory);
void T5Vfs_ReleaseFromMemory(void* memory);

// Module reset: the "t5.reg" mark cleared.
void T5File_ResetState();
