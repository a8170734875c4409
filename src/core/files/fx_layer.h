// FileX-style file layer over POSIX files, and the mounting of the media.
// Three drives (0 A: card at /mnt/USB0, 1 B: stick at /mnt/USB1, 2 Z:
// internal flash at /mnt/cfg), each with a current directory text; DOS-style
// paths with drive prefixes; FileX statuses (FxResult) and attributes.
#pragma once

#include <cstdint>
#include <dirent.h>

struct iovec;

// ---- Statuses (FxResult) --------------------------------------------------
constexpr uint32_t FX_SUCCESS = 0;
constexpr uint32_t FX_NOT_FOUND = 4;
constexpr uint32_t FX_NOT_A_FILE = 5;
constexpr uint32_t FX_ACCESS_ERROR = 6;
constexpr uint32_t FX_NOT_OPEN = 7;
constexpr uint32_t FX_END_OF_FILE = 9;
constexpr uint32_t FX_NO_MORE_SPACE = 10;
constexpr uint32_t FX_ALREADY_CREATED = 11;
constexpr uint32_t FX_INVALID_NAME = 12;
constexpr uint32_t FX_INVALID_PATH = 13;
constexpr uint32_t FX_NOT_DIRECTORY = 14;
constexpr uint32_t FX_NO_MORE_ENTRIES = 15;
constexpr uint32_t FX_DIR_NOT_EMPTY = 16;
constexpr uint32_t FX_MEDIA_NOT_OPEN = 17;
constexpr uint32_t FX_INVALID_ATTR = 25;
constexpr uint32_t FX_WRITE_PROTECT = 35;
constexpr uint32_t FX_IO_ERROR = 144;

// ---- Attributes -------------------------------------------------------------
constexpr uint32_t FX_READ_ONLY = 0x01;
constexpr uint32_t FX_HIDDEN = 0x02;
constexpr uint32_t FX_SYSTEM = 0x04;
constexpr uint32_t FX_VOLUME = 0x08;
constexpr uint32_t FX_DIRECTORY = 0x10;
constexpr uint32_t FX_ARCHIVE = 0x20;

// ---- Open modes of _fxe_file_open ----------------------------------------------
constexpr uint32_t FX_OPEN_FOR_READ = 0;
constexpr uint32_t FX_OPEN_FOR_WRITE = 1;
constexpr uint32_t FX_OPEN_TRUNCATE = 4;
constexpr uint32_t FX_OPEN_APPEND = 2;  // any other mode

// ---- Drives -----------------------------------------------------------------------
constexpr int FX_DRIVE_A = 0;
constexpr int FX_DRIVE_B = 1;
constexpr int FX_DRIVE_Z = 2;
constexpr int FX_DRIVES = 3;
constexpr int FX_PATH_SIZE = 512;   // path and directory texts, terminator included
constexpr int FX_NAME_SIZE = 256;   // one entry's name
constexpr int FX_DEVICE_SIZE = 16;  // device path and mount point of a drive

struct MntDriveEntry {
  char device[FX_DEVICE_SIZE];
  char mountPoint[FX_DEVICE_SIZE];
  uint8_t mounted;
  // Identity (inode) of the device node the medium was mounted from; a node
  // made anew is another medium. 0: not compared (the internal flash).
  uint64_t node;
  // Which mount this is (a number no earlier mount had): a file opened on an
  // earlier mount of the drive lies on a medium that went.
  uint32_t generation;
};
extern MntDriveEntry MntDrive[FX_DRIVES];

// A saved current directory (the FileX local path), owned by its user.
struct FX_LOCAL_PATH {
  char text[FX_PATH_SIZE];
};

struct CfMedia {
  int drive = 0;                       // FX_DRIVE_*
  FX_LOCAL_PATH* localPath = nullptr;  // record last set current
  uint32_t blockKb = 0;                // from the last free-space query
  uint32_t totalBlocks = 0;
  uint8_t statsValid = 0;
  DIR* listing = nullptr;              // open listing, null when none runs
  char listingDir[FX_PATH_SIZE] = {};  // its device path
  char cwd[FX_PATH_SIZE] = {};  // current directory: empty for the root, else ends with /
};
extern CfMedia Cf_Media, Cf_Media2, Cf_Media3;
// The record of a drive number (0 A:, 1 B:, 2 Z:; anything else A:).
CfMedia* Fx_MediaOf(int drive);

struct CfFile {
  int fd = -1;            // never 0 while open
  uint8_t open = 0;
  uint32_t size = 0;      // refreshed after every write
  uint32_t openSize = 0;  // size when it was opened
  uint32_t position = 0;  // where the next read or write happens
  uint8_t append = 0;     // every write goes to the end
  uint8_t unstamped = 0;  // written since its times were last set
  int64_t stamped = -1;   // controller second its times were last set to
  char replaces[FX_PATH_SIZE] = {};  // opened to replace this path once whole (CF_OPEN_REPLACE)
  // The card or stick it was opened on (-1: internal flash) and that mount's
  // generation: once the medium was dropped the file reads, writes and
  // closes as not present, and its descriptor is let go.
  int8_t drive = -1;
  uint32_t generation = 0;
};

// Re-entry guard of the statistics file and the mount check.
extern volatile uint8_t FileMutex;

// ---- Files ------------------------------------------------------------------------
uint32_t _fxe_file_open(CfMedia* media, CfFile* file, const char* name, uint32_t mode);
uint32_t _fxe_file_create(CfMedia* media, const char* name);
uint32_t _fxe_file_close(CfFile* file);
uint32_t _fxe_file_read(CfFile* file, void* buffer, uint32_t size, uint32_t* count);
// A read as _fxe_file_read into several buffers in turn (at most 1024), in
// one call of the host: fills them in order, *count bytes in all.
uint32_t Fx_FileReadScatter(CfFile* file, const struct iovec* parts, int partCount, uint32_t* count);
uint32_t _fxe_file_write(CfFile* file, const void* data, uint32_t length);
uint32_t _fxe_file_seek(CfFile* file, uint32_t offset);
// from 0: the start, 1: the end, other: the current position.
uint32_t _fxe_file_relative_seek(CfFile* file, int32_t offset, uint32_t from);
uint32_t _fxe_file_truncate(CfFile* file, uint32_t length);
uint32_t _fxe_file_delete(CfMedia* media, const char* name);
uint32_t _fxe_file_rename(CfMedia* media, const char* oldName, const char* newName);
uint32_t _fxe_file_attributes_read(CfMedia* media, const char* name, uint32_t* attributes);
uint32_t _fxe_file_attributes_set(CfMedia* media, const char* name, uint32_t attributes);

// ---- Directories --------------------------------------------------------------------
uint32_t _fxe_directory_create(CfMedia* media, const char* name);
uint32_t _fxe_directory_delete(CfMedia* media, const char* name);
uint32_t _fxe_directory_rename(CfMedia* media, const char* oldName, const char* newName);
uint32_t _fxe_directory_attributes_read(CfMedia* media, const char* name, uint32_t* attributes);
uint32_t _fxe_directory_attributes_set(CfMedia* media, const char* name, uint32_t attributes);
uint32_t _fxe_directory_name_test(CfMedia* media, const char* name);

// One listing entry; any output may be null. name holds FX_NAME_SIZE bytes.
struct FxEntry {
  char* name;
  uint32_t* attributes;
  uint32_t* size;
  uint32_t *year, *month, *day, *hour, *minute, *second;
};
uint32_t _fxe_directory_first_full_entry_find(CfMedia* media, const FxEntry& out);
uint32_t _fxe_directory_next_full_entry_find(CfMedia* media, const FxEntry& out);
uint32_t _fxe_directory_information_get(CfMedia* media, const char* name, const FxEntry& out);

// Current directory. Set: none keeps it; \ or / first replaces it (a lone
// separator is the root); a drive prefix replaces it; otherwise appended.
// "." and ".." are folded; a text that would leave its drive's root or pass
// 511 characters is refused with FX_INVALID_PATH and the text is unchanged.
uint32_t _fxe_directory_local_path_set(CfMedia* media, FX_LOCAL_PATH* record, const char* dir);
uint32_t _fxe_directory_local_path_get(CfMedia* media, char* out);  // FX_PATH_SIZE bytes
uint32_t _fxe_directory_local_path_restore(CfMedia* media, FX_LOCAL_PATH* record);

uint32_t _fxe_media_space_available(CfMedia* media, uint32_t* freeKb);
uint32_t _fxe_media_flush(CfMedia* media);

// Resolves a name as every call does: its drive (0, 1, 2) and device path
// (FX_PATH_SIZE bytes). FX_SUCCESS, FX_MEDIA_NOT_OPEN or FX_INVALID_PATH.
uint32_t Fx_Resolve(CfMedia* media, const char* name, int* drive, char* devicePath);

// ---- Drive management --------------------------------------------------------------
// 1 when the drive is usable (its mount point in mountPoint when given), else 0.
// A drive not yet mounted is mounted here when its medium is in.
int MountDrive(int drive, char* mountPoint);
// The one test of "medium present": true only while the drive (0 A:, 1 B:,
// 2 Z:) is mounted and its device still answers. A medium found gone is
// unmounted; nothing is mounted here. (The space figures of a drive record
// outlive its medium and say nothing about presence.)
bool Fx_MediumPresent(int drive);
void UnmountDrive(const char* mountPoint);
// 3 when the drive (0 A:, 1 B:, 2 Z:) is usable, else 0.
int Cf_Check(int drive);
// 0 not usable, 2 formatting or remounting failed, 3 done.
int Cf_Format(int ignored, int drive);
void Cf_Init();
// Drive statistics record /dev/shm/read.dat: for /mnt/USB0 then /mnt/USB1
// free blocks, total blocks, block size in bytes (32 bits each, little-endian).
constexpr int FX_STATS_SIZE = 24;
// One sample of the statistics process (the record above, rewritten).
void BackTskSample();
// Body of the drive-statistics process; never returns.
[[noreturn]] void BackTsk();
// Drive layer back to its start: drives unmounted, texts empty, listings closed.
void Fx_Reset();
// Ends a directory walk of the media before its last entry (its handle closed).
void Fx_CloseListing(CfMedia* media);
