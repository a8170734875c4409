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
// External variables' items take their data from the external-variable
// pointer table (after it was filled).
void T5VMMap_UpdateXVPointers(uint8_t* db, const T5CodeImage& code);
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

// Status information of the variable of this type and index: 1 when it has
// some and the operation was done, else 0 (nothing changes).
int T5Map_SetVSIBit(uint8_t* db, const T5CodeImage& code, uint16_t type, uint16_t index, uint32_t bit, int value);
int T5Map_SetVSIDate(uint8_t* db, const T5CodeImage& code, uint16_t type, uint16_t index, uint32_t date);
int T5Map_SetVSITime(uint8_t* db, const T5CodeImage& code, uint16_t type, uint16_t index, uint32_t time);
uint32_t T5Map_GetVSIDate(uint8_t* db, const T5CodeImage& code, uint16_t type, uint16_t index);
uint32_t T5Map_GetVSITime(uint8_t* db, const T5CodeImage& code, uint16_t type, uint16_t index);
// All 64 status bits to 0.
int T5Map_ResetSetVSIBits(uint8_t* db, const T5CodeImage& code, uint16_t type, uint16_t index);
// Date and time stamps of now: local time, or UTC.
int T5Map_StampVSI(uint8_t* db, const T5CodeImage& code, uint16_t type, uint16_t index);
int T5Map_StampVSIGMT(uint8_t* db, const T5CodeImage& code, uint16_t type, uint16_t index);
// From the variable of index src to that of index dst, both of `type`: the
// status bits when `bits`, the stamps when `stamps`; 1 when both have status
// information.
int T5Map_CopyVSI(uint8_t* db, const T5CodeImage& code, uint16_t type, uint16_t dst, uint16_t src, int bits,
                  int stamps);
// The status information of the item whose data is at `address`, null without.
uint8_t* T5Map_GetVSIByData(uint8_t* db, const T5CodeImage& code, const uint8_t* address);

// 1 while the item's variable is locked (forced): an external variable by
// bit 7 of its lock byte, the others by their type's lock bit.
int T5Map_IsLocked(uint8_t* db, const T5CodeImage& code, const T5MapItem* item);
// Properties of an item (offset in the image and size; 0 without them or
// when the definition's end cannot be known).
uint32_t T5Map_GetProps(const T5CodeImage& code, const T5MapItem* item);
uint32_t T5Map_GetPropsSize(const T5CodeImage& code, const T5MapItem* item);
// Profile name (at most 16 characters) into out (17 bytes); its length.
uint32_t T5Map_GetProfileName(const T5CodeImage& code, const T5MapItem* item, char* out);
// Offset in the image of a complex item's type record (its name text
// first), 0 without one.
uint32_t T5Map_GetTypeInfo(const T5CodeImage& code, const T5MapItem* item);

// Values of an item's variable (the first element of an array). Reads
// convert to the result type (8-bit types unsigned, INT signed, UINT
// unsigned, REAL and LREAL truncated for integer results; 0 for a type
// without a numeric value). Writes convert to the variable's type (BOOL:
// non-zero is 1) and answer 0, or 1 when the variable is locked or has no
// numeric value.
int32_t T5Map_GetLongValue(uint8_t* db, const T5CodeImage& code, const T5MapItem* item);
uint32_t T5Map_GetDWordValue(uint8_t* db, const T5CodeImage& code, const T5MapItem* item);
int64_t T5Map_GetLIntValue(uint8_t* db, const T5CodeImage& code, const T5MapItem* item);
float T5Map_GetRealValue(uint8_t* db, const T5CodeImage& code, const T5MapItem* item);
double T5Map_GetLRealValue(uint8_t* db, const T5CodeImage& code, const T5MapItem* item);
// A STRING's text and current length (null for another type).
const char* T5Map_GetStringValue(uint8_t* db, const T5CodeImage& code, const T5MapItem* item, uint32_t* length);
int T5Map_SetLongValue(uint8_t* db, const T5CodeImage& code, const T5MapItem* item, int32_t value);
int T5Map_SetDWordValue(uint8_t* db, const T5CodeImage& code, const T5MapItem* item, uint32_t value);
int T5Map_SetLIntValue(uint8_t* db, const T5CodeImage& code, const T5MapItem* item, int64_t value);
int T5Map_SetRealValue(uint8_t* db, const T5CodeImage& code, const T5MapItem* item, float value);
int T5Map_SetLRealValue(uint8_t* db, const T5CodeImage& code, const T5MapItem* item, double value);
// A STRING forced to `length` characters of text (0: up to its NUL), cut at
// the variable's maximum: 0, or 1 when locked or not a STRING.
int T5Map_SetStringValue(uint8_t* db, const T5CodeImage& code, const T5MapItem* item, const char* text,
                         uint32_t length);
// An external variable's data placed at database offset `address`, the
// elements of an array one element size apart (maximum length + 3 for
// STRING): 0, or 1 when the item is no external variable or the elements
// do not fit in the database.
int T5Map_SetXVAddress(uint8_t* db, const T5CodeImage& code, T5MapItem* item, uint32_t address);

uint32_t T5Map_GetDescLength(uint8_t* db, const T5CodeImage& code, uint32_t position);
uint32_t T5Map_GetDesc(uint8_t* db, const T5CodeImage& code, uint32_t position, uint8_t* out);

// Symbol paths: the item a path starts with (cursor left after the consumed
// text), and the data address and type code a whole path reaches.
T5MapItem* _T5VmSyb_GetMapItem(uint8_t* db, const T5CodeImage& code, const char** cursor);
uint8_t* T5VmSyb_Parse(uint8_t* db, const T5CodeImage& code, const char* path, uint16_t* type,
                       const char** typeName);
uint8_t* T5VmSyb_ParseSingle(uint8_t* db, const T5CodeImage& code, const char* path,
                             uint16_t* type);

// Every elementary member of a complex item, depth-first: the path (the
// item's symbol, ".member", "[i]", "[i,j]" or "[i,j,k]" with the indices in
// the order a path gives them) built in text (size bytes), handed to cb
// with the member's type code. 1 when walked whole, 0 when the text would
// overflow, the item is not complex or its type records are not whole.
using T5VmSybEnumCb = void (*)(const char* path, uint16_t type, void* arg);
int T5VmSyb_EnumCTMembers(uint8_t* db, const T5CodeImage& code, const T5MapItem* item, char* text, uint32_t size,
                          T5VmSybEnumCb cb, void* arg);
// An array of one elementary type: a complex item whose type is named
// "INT[2,3]" and the like (BYTE, WORD, DWORD and LWORD as USINT, UINT,
// UDINT and ULINT), or an elementary array. Its data, with the element
// count and type; null otherwise.
uint8_t* T5Map_IsArrayOfSingleVar(uint8_t* db, const T5CodeImage& code, const T5MapItem* item, uint32_t* count,
                                  uint16_t* type);
