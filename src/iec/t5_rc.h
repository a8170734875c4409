// Resource files the workbench downloads beside an application (kinds 1 to
// 4: "t5.rsc", "t5.rst", "t5.rbm", "t5.rfn"): the header check, the
// directory and single resources loaded into a movable-block heap, and the
// property tokens of a resource, including tokens naming variables.
//
// File: format byte 0, a byte, kind, a byte, 32-bit data size (file size -
// 16), 32-bit resource count N, 32-bit CRC of the data; N directory entries
// {size, unused, offset from the directory's end}; the resources. An entry
// leaving the file ends the load.
#pragma once

#include <cstdint>

#include "iec/t5_heap.h"

constexpr uint32_t T5RC_HEADER = 16, T5RC_ENTRY = 12;
// Loaded resource block: 32-bit size, 32-bit offset of the data in the block, the data.
constexpr uint32_t T5RC_BLOCKHEAD = 8;

// 1 when the kind's file is whole: header, format 0, its kind, size and CRC.
int T5Rc_CheckRCFile(uint16_t kind);
// The directory entries in one heap block (handle), 0 (count 0) on failure or for N = 0.
uint32_t T5Rc_LoadRCDirectory(T5Heap* heap, uint16_t kind, uint32_t* count);
// Resource number (1 .. N) in a heap block, 0 when absent or unreadable.
uint32_t T5Rc_LoadRCByIndex(T5Heap* heap, uint16_t kind, uint32_t number);
// The resource's data (size stored when asked); null for a bad handle.
uint8_t* T5Rc_LockRC(T5Heap* heap, uint32_t handle, uint32_t* size);
void T5Rc_UnlockRC(T5Heap* heap, uint32_t handle);
void T5Rc_FreeRC(T5Heap* heap, uint32_t handle);
void T5Rc_FreeAllRC(T5Heap* heap);
void T5Rc_Compact(T5Heap* heap);
void T5Rc_Release(T5Heap* heap);
T5Heap* T5Rc_Init_Malloc(uint32_t size);
T5Heap* T5Rc_Init_Buffer(uint8_t* buffer, uint32_t size, uint32_t count);

// Property tokens: 8-bit property (255 = object type), 8-bit value type,
// value. Value types 18 and above end a sequence. Every access is bounded by
// `end`, the end of the resource: a token running past it ends the walk and
// reads as nothing.
constexpr uint8_t T5RCS_OBJTYPE = 255, T5RCS_END = 18;
// The following token; the same token at the end of the sequence.
const uint8_t* T5Rcs_NextToken(const uint8_t* token, const uint8_t* end);
// Property identifier, and the value type (*type; T5RCS_END past the end).
uint8_t T5Rcs_GetProp(const uint8_t* token, const uint8_t* end, uint8_t* type);
// Object type: the low byte of the unsigned value of an object-type token, else 0.
uint8_t T5Rcs_GetObjType(const uint8_t* token, const uint8_t* end);
int32_t T5RCS_GetSignedProp(const uint8_t* token, const uint8_t* end);     // types 1-3
uint32_t T5RCS_GetUnsignedProp(const uint8_t* token, const uint8_t* end);  // types 5, 6, 7, 13
int64_t T5RCS_GetLintProp(const uint8_t* token, const uint8_t* end);       // types 4, 8
uint32_t T5RCS_GetRealProp(const uint8_t* token, const uint8_t* end);      // type 9, raw bits
double T5RCS_GetLrealProp(const uint8_t* token, const uint8_t* end);       // type 10
void T5RCS_GetPairProp(const uint8_t* token, const uint8_t* end, int16_t* a, int16_t* b);  // type 11
const char* T5RCS_GetStringProp(const uint8_t* token, const uint8_t* end);  // type 12
// Variable (14) or complex-type variable (15): its address, null when it
// lies outside its table or segment; *type its type code.
uint8_t* T5RCS_GetVarProp(const uint8_t* token, const uint8_t* end, uint8_t* db, uint8_t* type);
// Array (16) or complex-type array (17): its first element, null when any
// element lies outside; *type and *count.
uint8_t* T5RCS_GetArrayProp(const uint8_t* token, const uint8_t* end, uint8_t* db, uint8_t* type, uint16_t* count);
