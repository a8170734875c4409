// Conversions between IEC elementary types: of variables by index (STRING
// included), of raw values in memory, and to and from text.
#pragma once

#include <cstdint>

// Converts variable (srcType, src) into (dstType, dst); `words` holds dst
// index, src index, dst type, src type. 0, or 1 when an index is outside its
// table (unknown type pairs change nothing and answer 0).
int T5VMCnv_Convert(uint8_t* db, const uint16_t* words);
// Bytes of a value of an elementary type other than STRING; 0 for another.
uint32_t T5VMCnv_SizeOf(uint16_t type);
// Converts one raw value; STRING and unknown codes change nothing.
void T5VMCnv_ConvBin(void* dst, const void* src, uint16_t dstType, uint16_t srcType);
// Value as text (at least 21 bytes); other types give "".
void T5VMCnv_NumToSZPtr(const void* value, uint16_t type, char* text);
// Text into a value; other types change nothing.
void T5VMCnv_SZToNumPtr(void* value, uint16_t type, const char* text);
