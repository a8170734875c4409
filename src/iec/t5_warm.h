// Retained variables: where the application's retained runs lie (the retain
// record in the code descriptor), the retain file that keeps them across a
// stop ("/mnt/cfg/t5.ret"), and the reduced copy of a database (clone).
//
// Retain file: 32-bit layout CRC, then the runs that are not empty in the
// order 8-bit, 16-bit, 32-bit, 64-bit, TIME, STRING (the raw strings with
// their two length bytes), complex-type; machine byte order, no lengths. A
// file is applied only when its size is 4 + the runs and its CRC matches;
// it is always replaced whole (temporary file, sync, rename).
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

// Retain record (64 bytes at T5CD_RETAIN in the code descriptor): database
// offsets of the six runs, their 32-bit byte lengths, the layout CRC, the
// retain section's offset in the code, the complex-type run's offset and length.
constexpr uint32_t T5RTR_RUNS = 6;
constexpr uint32_t T5RTR_OFFSET = 0, T5RTR_LENGTH = 24, T5RTR_CRC = 48, T5RTR_SECTION = 52,
                   T5RTR_CTOFFSET = 56, T5RTR_CTLENGTH = 60, T5RTR_SIZE = 64;
// On-line change refused: the retained set differs.
constexpr int T5RET_HOT_RETAIN = 28;
// VM log: retained values cannot be stored.
constexpr uint16_t T5LOG_CANTSTORE = 31;

// Fills the retain record from the code's retain section (database build).
void T5VMWarm_PrepareData(const T5CodeImage& code, uint8_t* db);
// 0 when the code's layout CRC is the recorded one, else 28.
int T5VMWarm_CanUpdatePointers(const T5CodeImage& code, uint8_t* db);
// The same check, then the record re-pointed to the code's runs.
int T5VMWarm_UpdatePointers(const T5CodeImage& code, uint8_t* db);
// Storing is possible: 1 (log 31 and 0 when it is not).
int T5VMWarm_CanStore(uint8_t* db);
// 1 when the file opens and its first 32 bits are the code's layout CRC.
int T5VMWarm_CanLoad(const T5CodeImage& code, const char* path);
int T5Retain_CanLoad(uint32_t crc, const char* path);
int T5VMWarm_CheckFile(uint32_t crc, const char* path);
// Applies the file: 0 when it was whole and of this layout, else 1 (the
// variables untouched).
int T5VMWarm_Load(uint8_t* db, const char* path);
// Writes the file whole in place of the old one (no path: nothing; no
// retained run: the file removed). 1 when done, 0 when the file could not be
// written (the old one then stays whole).
int T5VMWarm_ShutDown(uint8_t* db, const char* path);
// Through the runtime's file layer: 1 when loaded / when every byte is on
// storage, else 0.
int T5VMWarm_LoadFromFile(uint8_t* db, const char* path);
int T5VMWarm_SaveToFile(uint8_t* db, const char* path);
// Per-cycle exchange of the retain layer: nothing (values are written only
// at stop and by explicit saves).
void T5VMWarm_CycleExchange(uint8_t* db);
void T5Retain_CycleExchange(uint8_t* db);
int T5Retain_CanStore(uint8_t* db);

// Retain store of a freshly built database (the store check); 0.
int T5VM_PrepareRetains(const T5CodeImage& code, uint8_t* db);
// Loads the retained values from `path` (nothing when the file is missing or
// foreign); 0 when loaded, else 1.
int T5VM_LoadRetains(const T5CodeImage& code, uint8_t* db, const char* path);

// Copies a retain file over another whole (the atomic writer: temporary
// file, sync, rename): true when the copy is in place; a failed one leaves
// the target as it was and is reported with perror("write failed\n").
bool T5Retain_CopyFile(const char* from, const char* to);

// Reduced copy of a database image: its size (0 unless the image's code
// descriptor has the magic) and the copy into `target`; 1 when the magic is
// missing, else 0.
uint32_t T5VMClone_GetSize(const uint8_t* image);
int T5VMClone_Build(const uint8_t* image, uint8_t* target, const T5CodeImage& code);
