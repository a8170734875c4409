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
// Back to start: nothing staged, no connection.
void PGM_FileReset();
