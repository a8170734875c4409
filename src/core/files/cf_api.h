// File API over drives A: (card), B: (stick) and Z: (internal flash): DOS-style
// paths with drive prefixes, results as the codes users see (CfmResult).
// Every call leaves its result in CfStatus and the file layer's status in
// CfResult. Only one caller may use the API at a time.
#pragma once

#include <cstdint>

#include "core/files/fx_layer.h"

// ---- Results (CfmResult) ------------------------------------------------------
constexpr int CF_OK = 0;
constexpr int CF_BAD_FORMAT = 1;        // "Bad Format"
constexpr int CF_NOT_PRESENT = 2;       // "Media Card Not Present"
constexpr int CF_INITIALIZING = 4;      // "Media Card Initializing"
constexpr int CF_FAILED = 5;            // present, but the operation failed
constexpr int CF_NO_FILE = 66;          // "Specified file doesn't exist."
constexpr int CF_BAD_FILE = 73;         // "Bad file."
constexpr int CF_FILE_OPEN = 77;        // "Attempt to del/ren open file."
constexpr int CF_EXISTS = 81;           // "Specified file already exists." (end of a walk)
constexpr int CF_FORMATTING = 82;       // "Formatting...please wait"
constexpr int CF_INVALID = 86;          // "Invalid argument."
constexpr int CF_WRITE_FAILED = 92;     // "Attempt to write failed."
constexpr int CF_DIR_CORRUPT = 96;      // "Directory structure corrupt. "
constexpr int CF_READ_PAST = -1;        // "Attempt to read past file."

// Drive states (CfState) as Cf_Check reports them.
constexpr int CF_STATE_ABSENT = 0;
constexpr int CF_STATE_INITIALIZING = 1;
constexpr int CF_STATE_BAD_FORMAT = 2;
constexpr int CF_STATE_READY = 3;

// CF_Open flags.
constexpr uint32_t CF_OPEN_APPEND = 0x01;   // read-write at the end
constexpr uint32_t CF_OPEN_CREATE = 0x0E;   // any: delete and create empty first
constexpr uint32_t CF_OPEN_SYSTEM = 0x08;   // also attributes 0x24 on the new file
// With a create flag: the new file is written beside path and CF_Close puts
// it in path's place (CF_OpenReplacement and CF_CommitReplacement below); a
// file closed by the layer below, or opened again, leaves path as it was.
constexpr uint32_t CF_OPEN_REPLACE = 0x40;

constexpr int CF_DIR_SIZE = 512;   // directory part, terminator included
constexpr int CF_NAME_SIZE = 256;  // name part
constexpr int CF_EXT_SIZE = 16;    // extension

extern int CfStatus;
extern uint32_t CfResult;
extern int CfState;

// One entry of a directory walk.
struct CfDstat {
  char fullName[FX_PATH_SIZE];  // as stored on the medium
  char name[CF_NAME_SIZE];      // upper case; a directory's whole name
  char ext[CF_EXT_SIZE];        // upper case; empty for directories
  uint16_t time;                // hour x 2048 + minute x 32 + second / 2
  uint16_t date;                // (year - 1980) x 512 + month x 32 + day
  uint32_t size;
  uint8_t attributes;           // FX_READ_ONLY ... FX_DIRECTORY
  FX_LOCAL_PATH saved;          // the drive's directory before the walk
};

int CfResultDecode(uint32_t fxResult);
int CfStateDecode(int state);
// Splits a path: directory part (CF_DIR_SIZE), name and extension (upper
// case). 86 for a missing path or an invalid name.
int CF_PathParse(char* dir, char* name, char* ext, const char* path);
int CF_FileParse(char* name, char* ext, const char* fileName);

void CF_Init();
// The API's own state (walks, saved directories, write buffer, last result)
// as a fresh start finds it.
void CF_ResetState();
int CF_GetStatus(int drive);
int CF_GetFreeSpace(int drive, uint32_t* totalKb, uint32_t* freeKb);
int CF_FormatCard(int drive);
int CF_Open(CfFile* file, const char* path, uint32_t flags);
int CF_Read(CfFile* file, void* buffer, uint32_t size, uint32_t* count);
int CF_Write(CfFile* file, const void* data, uint32_t length, uint32_t* written);
int CF_Close(CfFile* file);
int CF_Size(CfFile* file, uint32_t* size);
int CF_RenameFile(int ignored, const char* oldPath, const char* newPath);
int CF_CopyFile(int ignored, const char* source, const char* destination);
int CF_DeleteFile(int drive, const char* pattern);
int CF_MakeDir(int drive, const char* path);
int CF_RemoveDir(int drive, const char* path);
int CF_ChangeDir(int drive, const char* path);
int CF_GetFirst(int drive, CfDstat* entry, const char* pattern);
int CF_GetNext(int drive, CfDstat* entry);
int CF_GetDone(int drive, CfDstat* entry);
// A file that takes the place of path only once it is whole: "<path>~"
// beside it, named as CF_Open with a create flag names a new file. Open:
// created empty (a leftover of an earlier cut is replaced) and opened for
// writing; 86 when the name does not fit. Commit: synced to storage, closed
// and renamed over path in one step; 92 when the sync or the rename fails,
// and then the new file is gone and path is as it was. Drop: closed and
// removed, path untouched.
int CF_OpenReplacement(CfFile* file, const char* path);
int CF_CommitReplacement(CfFile* file, const char* path);
void CF_DropReplacement(CfFile* file, const char* path);
// A written file (open, named temporary) put in path's place in one step:
// synced, closed and renamed over path, the folder synced. 92 when a step
// fails, path then as it was and the temporary file left to the caller; a
// path marked system is not replaced (the delete's refusal). 86 for two
// drives.
int CF_ReplaceWith(CfFile* file, const char* temporary, const char* path);
// Makes a rename into the folder of a resolved file path durable: the
// folder synced (the commit's last step, also for writers with their own
// replacement file).
void CF_SyncFolderOf(const char* resolvedPath);
// Writes through a 512-byte buffer; length 0 writes out the rest. The bytes
// taken, or -1 when a write failed.
int CfWriteBuffered(CfFile* file, const void* data, uint32_t length);
// Pattern test of a walk: '?' any character, '*' the rest.
bool CfPatternCmp(const char* pattern, const char* text);
// The drive (0 A:, 1 B:, 2 Z:) a path's prefix names; -1 for another letter.
int CF_PathDrive(const char* path);

// Whether a card format runs in the media task, installed at start-up by the
// media service; without it no format is running.
using CfFormattingHook = bool (*)();
void CF_OnFormatting(CfFormattingHook hook);
