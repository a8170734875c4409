// Sections of the downloaded screen program that the data services and the
// IEC panel blocks read: alarm records, capture and media-manager settings,
// the language's strings and the text tables. The screen-program loader
// (hmi/pgm) sets them when it loads a program and on a language change.
#pragma once

#include <cstdint>

#include "core/tables/text_views.h"  // the text form and the font view
// Fields without data show asterisks (a flag of the program's header).
extern uint8_t PGM_bShowAsterixForNodata;
extern const uint8_t* pPGM_Alarms;
extern const uint8_t* pPGM_Scap;
extern const uint8_t* pPGM_Cfmgr;
// Bytes from the capture and media-manager sections to the program's end (0
// without the section): their fields are read through a UTIL_Record of that
// length, so a field past the program reads as 0.
extern uint32_t PGM_ScapSize;
extern uint32_t PGM_CfmgrSize;
extern const uint8_t* pPGM_Strings;   // segment of the active language
extern const uint8_t* pPGM_TextTbls;

// No program: every section absent.
void PgmSections_ResetState();
// The string table's data (after its block header) and its bytes.
const uint8_t* PGM_StringTable();
uint32_t PGM_StringLength();
// The text at a string offset of the active language, or null when it (with
// its line count before it and all its lines) does not lie in the string table,
// or when its 16-bit characters would not start on a word boundary.
const void* PGM_Text(uint32_t offset);
// Bytes of the text tables from the offset to their end (0 outside).
uint32_t PGM_TextTblsRoom(uint32_t offset);
