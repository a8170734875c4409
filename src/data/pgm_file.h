// Application image files (.PGM): the running application saved to one file
// on the media, checked, and loaded back through the programming protocol.
#pragma once

#include <cstdint>

constexpr uint32_t PGM_FILE_HEADER = 84;
constexpr uint16_t PGM_FILE_MAGIC = 7834;
constexpr int PGM_MAX_SECTIONS = 80;
constexpr uint32_t PGM_RECORD = 12;
constexpr uint16_t PGM_TYPE_BITMAP = 9;
constexpr uint16_t PGM_TYPE_PRESETS = 99;
constexpr uint32_t PGM_SLOT_MAP = 0xFFFFFFFFu;
constexpr uint32_t PGM_HEADER_COPY = 80;  // bytes of the type-4 section handed out
// Results beside the file layer's (CfmResult).
constexpr int CFM_WRONG_MODEL = 2002;     // "Program does not match model"
constexpr int CFM_STAGING_FULL = 2003;
constexpr int CFM_OLD_FIRMWARE = 2007;    // "Incompatible program version"

// Bits of system register 164, as register bit addresses: the clone screen's
// requests and their failures.
constexpr uint32_t CLONE_MAKE_REQUEST = 5688;
constexpr uint32_t CLONE_LOAD_REQUEST = 5689;
constexpr uint32_t CLONE_MAKE_FAILED = 5690;
constexpr uint32_t CLONE_LOAD_FAILED = 5691;
extern uint8_t Clon_McLinited;  // the load-clone request was taken
extern uint8_t Clon_LoadClone;  // the program being loaded is a clone's

// What a program load asks of the screens; installed at start-up, a null
// hook does nothing.
struct PgmFileHooks {
  void (*setPopupState)(int state);  // loaded and not started: the screens' popup state
  // A table as the download sees it: body, the length its header holds and
  // the bytes its area takes; false for a type no download serves.
  bool (*tableBody)(uint8_t type, uint8_t** body, uint32_t* length, uint32_t* capacity);
  void (*setMode)(uint8_t mode);     // a program loaded to run starts the scan
};
void PgmFile_SetHooks(const PgmFileHooks& hooks);

// Op 20: writes the running application to path.
int SavePgm(const char* path);
// Op 16: opens the programming connection and reads the controller's
// 80-byte program header into header.
int PGM_ReadHeader(uint8_t* header);
// Op 17: checks the file, stages its tables, places bitmaps and fonts; the
// first 80 bytes of its type-4 section go to header. The connection stays
// open on success.
int ValidatePgm(const char* path, uint8_t* header);
// Op 18: downloads what the last successful ValidatePgm staged.
int LoadPgm();
// Op 19: releases the programming connection; 0.
int PGM_Release();
// Back to start: nothing staged, no connection, no clone load requested.
void PGM_FileReset();
