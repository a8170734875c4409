// STRING runtime: every store into an IEC STRING record goes through here, is
// cut at the record's maximum length and keeps its NUL. A record is: maximum
// length, current length, characters, NUL (maximum + 3 bytes). A counted
// text is a length byte followed by the characters.
//
// Functions taking (db, index) reach the record through the STRING pointer
// table; an index without a record reads as the empty string and is never
// written.
#pragma once

#include <cstdint>

// Record of STRING `index`, null when there is none.
uint8_t* T5VMStr_Record(uint8_t* db, uint16_t index);

// Stores: dst := the text, min(maximum, count) characters, then NUL.
void T5VMStr_Force(uint8_t* db, uint16_t dst, const uint8_t* counted);
void T5VMStr_Copy(uint8_t* db, uint16_t dst, uint16_t src);
void T5VMStr_CopyPtr(uint8_t* dst, const uint8_t* src);
void T5VMStr_AscForce(uint8_t* dst, const void* text, uint32_t length);
// NUL-terminated text; null gives the empty string; at most 255 characters
// are taken, then the maximum applies.
void T5VMStr_AscForceC(uint8_t* db, uint16_t dst, const char* text);
// Debugger or code constant: low byte of words[0] the count, then one
// character per word (low byte).
void T5VMStr_DBForce(uint8_t* db, uint16_t dst, const uint16_t* words);
void T5VMStr_DBForcePtr(uint8_t* dst, const uint16_t* words);
void T5VMStr_Empty(uint8_t* db, uint16_t dst);

int T5VMStr_IsEmpty(uint8_t* db, uint16_t s);
uint8_t T5VMStr_GetLength(uint8_t* db, uint16_t s);
uint8_t T5VMStr_GetMaxLength(uint8_t* db, uint16_t s);
// First character, null when there is no record.
uint8_t* T5VMStr_GetText(uint8_t* db, uint16_t s);

// Character work; positions are 0-based, negative positions and counts are
// none, everything is clamped to the current length.
void T5VMStr_Char(uint8_t* db, uint16_t dst, int32_t code);
int32_t T5VMStr_Ascii(uint8_t* db, uint16_t s, int32_t position);
void T5VMStr_Cat(uint8_t* db, uint16_t dst, uint16_t a, uint16_t b);
void T5VMStr_Left(uint8_t* db, uint16_t dst, uint16_t s, int32_t n);
void T5VMStr_Right(uint8_t* db, uint16_t dst, uint16_t s, int32_t n);
void T5VMStr_Mid(uint8_t* db, uint16_t dst, uint16_t s, int32_t start, int32_t n);
void T5VMStr_Insert(uint8_t* db, uint16_t dst, uint16_t s1, uint16_t s2, int32_t position);
void T5VMStr_Delete(uint8_t* db, uint16_t dst, uint16_t s, int32_t start, int32_t n);
// 1-based position of the pattern, 0 when empty, longer than s or absent.
int32_t T5VMStr_Find(uint8_t* db, uint16_t s, uint16_t pattern);
// Unsigned bytes up to the shorter length (the first difference a - b), then
// the longer string is greater (+1 / -1).
int32_t T5VMStr_Compare(uint8_t* db, uint16_t a, uint16_t b);
// CRC-16/MODBUS of the characters; 0xFFFF for the empty string.
uint16_t T5VMStr_Crc16(uint8_t* db, uint16_t s);

// Texts and numbers.
void T5VMStr_HtoA(uint8_t* db, uint16_t dst, uint32_t value);
uint32_t T5VMStr_AtoH(uint8_t* db, uint16_t s);
int32_t T5VMStr_AtoI(uint8_t* db, uint16_t s);
uint32_t T5VMStr_AtoUL(uint8_t* db, uint16_t s);
float T5VMStr_AtoF(uint8_t* db, uint16_t s);
double T5VMStr_AtoD(uint8_t* db, uint16_t s);
int64_t T5VMStr_AtoLINT(uint8_t* db, uint16_t s);
// The same three on a record given by address (the conversion instruction's).
int32_t T5VMStr_AtoIPtr(const uint8_t* record);
uint32_t T5VMStr_AtoULPtr(const uint8_t* record);
int64_t T5VMStr_AtoLINTPtr(const uint8_t* record);
void T5VMStr_ItoA(uint8_t* db, uint16_t dst, int32_t value);
void T5VMStr_TmrtoA(uint8_t* db, uint16_t dst, uint32_t ms);
void T5VMStr_UtoA(uint8_t* db, uint16_t dst, uint32_t value);
void T5VMStr_BootoA(uint8_t* db, uint16_t dst, uint8_t value);
void T5VMStr_FtoA(uint8_t* db, uint16_t dst, float value);
void T5VMStr_DtoA(uint8_t* db, uint16_t dst, double value);
void T5VMStr_LINTtoA(uint8_t* db, uint16_t dst, int64_t value);

// Date formatting of a date stamp ((year << 16) | (month << 8) | day) and a
// time of day in ms by the STRING `format` (%y %Y %m %d %H %M %S).
void T5VMStr_DateFmt(uint8_t* db, uint16_t dst, uint16_t format, uint32_t date, uint32_t time);
// Fixed-width text of variable (type, index): width > 0 right-aligned,
// < 0 left-aligned, 0 as produced; decimals digits after a '.'. 1, or 0 on
// overflow (the field filled with '*').
int T5VMStr_NumToStr(uint8_t* db, uint16_t dst, uint16_t type, uint16_t index, int32_t width,
                     int32_t decimals);

// Raw copies between the characters and an array of n elements of 1, 2 or 4
// bytes (already checked by the caller); the count of elements copied.
// The characters written are followed by a NUL.
int32_t T5VMStr_FromD8(uint8_t* db, const uint8_t* array, uint32_t n, uint16_t dst, int32_t count);
int32_t T5VMStr_FromD16(uint8_t* db, const uint8_t* array, uint32_t n, uint16_t dst, int32_t count);
int32_t T5VMStr_FromD32(uint8_t* db, const uint8_t* array, uint32_t n, uint16_t dst, int32_t count);
int32_t T5VMStr_ToD8(uint8_t* db, uint16_t s, uint8_t* array, uint32_t n);
int32_t T5VMStr_ToD16(uint8_t* db, uint16_t s, uint8_t* array, uint32_t n);
int32_t T5VMStr_ToD32(uint8_t* db, uint16_t s, uint8_t* array, uint32_t n);

// C texts.
void T5VMStr_LINTtoSZ(char* text, int64_t value);
void T5VMStr_UtoSZ(char* text, uint32_t value);
int64_t T5VMStr_SZtoLINT(const char* text);
// Case-insensitive (a-z folded to A-Z): 0 when equal, otherwise the first
// difference of folded characters as an unsigned byte (1 .. 255).
int T5VMStr_ICmp(const char* a, const char* b);
int T5VMStr_NICmp(const char* a, const char* b, uint32_t n);
