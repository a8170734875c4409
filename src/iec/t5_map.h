// Variable map of an IEC application: items in the database (table 24),
// chained by data index, numeric tag and symbol hash (table 25), pointing at
// their definitions in the code image by offset. Lookups take the database
// and the code image it was built from.
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

using T5MapItem = uint8_t;

constexpr uint32_t T5MAP_ITEM = 24, T5MAP_ITEM_VSI = 40;
constexpr uint32_t T5MAP_DEF = 0, T5MAP_DATA = 4, T5MAP_LOCK = 8, T5MAP_NEXTINDEX = 12,
                   T5MAP_NEXTSYMBOL = 16, T5MAP_NEXTTAG = 20, T5MAP_VSI = 24;
constexpr uint32_t T5MAP_HEADS = 49;
constexpr uint32_t T5MAP_MAXSEGMENT = 256;  // longest name segment of a symbol path

// Definition flags.
constexpr uint16_t T5MAPF_SYMBOL = 0x01, T5MAPF_TAG = 0x02, T5MAPF_PROPS = 0x04,
                   T5MAPF_PROFILE = 0x08, T5MAPF_CTINFO = 0x100, T5MAPF_VSI = 0x200;

int T5VMMap_GetSizing(uint8_t* header, const T5CodeImage& code);
int T5VMMap_Build(uint8_t* db, const T5CodeImage& code);
// Hot restart or change: 1 when the new map's item size or allocation differs.
int T5VMMap_CanHotRestart(uint8_t* db, const T5CodeImage& code);
int T5VMMap_HotRestart(uint8_t* db, const T5CodeImage& code);

uint16_t T5VMMap_SymbolHash(const char* symbol);

T5MapItem* T5Map_GetByIndex(uint8_t* db, const T5CodeImage& code, uint16_t type, uint16_t index);
T5MapItem* T5Map_GetBySymbol(uint8_t* db, const T5CodeImage& code, const char* name);
T5MapItem* T5Map_GetByNumTag(uint8_t* db, const T5CodeImage& code, uint16_t tag);
T5MapItem* T5Map_GetByData(uint8_t* db, const uint8_t* address);
T5MapItem* T5Map_GetFirst(uint8_t* db, uint32_t* position);
T5MapItem* T5Map_GetNext(uint8_t* db, uint32_t* position);
int T5Map_CheckPointer(uint8_t* db, const uint8_t* pointer);

// Item accessors (0 / null for a null item).
const char* T5Map_GetSymbol(const T5CodeImage& code, const T5MapItem* item);
uint16_t T5Map_GetIndex(const T5CodeImage& code, const T5MapItem* item);
uint16_t T5Map_GetType(const T5CodeImage& code, const T5MapItem* item);
uint16_t T5Map_GetDim(const T5CodeImage& code, const T5MapItem* item);
uint16_t T5Map_GetStringLenth(const T5CodeImage& code, const T5MapItem* item);
uint16_t T5Map_GetNumTag(const T5CodeImage& code, const T5MapItem* item);
const char* T5Map_GetTypeName(const T5CodeImage& code, const T5MapItem* item);
uint8_t* T5Map_GetData(uint8_t* db, const T5MapItem* item);
// Offset in the image of a complex item's type information {data offset,
// type record offset}, 0 without it.
uint32_t T5Map_GetTypeInfoOffset(const T5CodeImage& code, const T5MapItem* item);
uint8_t* T5Map_GetVSI(const T5CodeImage& code, T5MapItem* item);
// Status bit 0..63 of the variable of this type and index (0 without status).
int T5Map_GetVSIBit(uint8_t* db, const T5CodeImage& code, uint16_t type, uint16_t index,
                    uint32_t bit);

// Date and time stamps of a variable's status information (nothing without it).
void T5Map_SetVSIDate(uint8_t* db, const T5CodeImage& code, uint16_t type, uint16_t index, uint32_t date);
void T5Map_SetVSITime(uint8_t* db, const T5CodeImage& code, uint16_t type, uint16_t index, uint32_t time);
uint32_t T5Map_GetVSIDate(uint8_t* db, const T5CodeImage& code, uint16_t type, uint16_t index);
uint32_t T5Map_GetVSITime(uint8_t* db, const T5CodeImage& code, uint16_t type, uint16_t index);
// All 64 status bits to 0.
void T5Map_ResetSetVSIBits(uint8_t* db, const T5CodeImage& code, uint16_t type, uint16_t index);
uint32_t T5Map_GetDescLength(uint8_t* db, const T5CodeImage& code, uint32_t position);
uint32_t T5Map_GetDesc(uint8_t* db, const T5CodeImage& code, uint32_t position, uint8_t* out);

// Symbol paths: the item a path starts with (cursor left after the consumed
// text), and the data address and type code a whole path reaches.
T5MapItem* _T5VmSyb_GetMapItem(uint8_t* db, const T5CodeImage& code, const char** cursor);
uint8_t* T5VmSyb_Parse(uint8_t* db, const T5CodeImage& code, const char* path, uint16_t* type,
                       const char** typeName);
uint8_t* T5VmSyb_ParseSingle(uint8_t* db, const T5CodeImage& code, const char* path,
                             uint16_t* type);
