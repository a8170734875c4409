// Screen-program strings and value-to-pixel scaling (the byte order helpers
// are in core/base/bytes.h).
#pragma once

#include <cstdint>

#include "core/base/bytes.h"

// ---- Screen-program strings ------------------------------------------------------
// The "Word" calls work on 16-bit strings of at most UTIL_WORD_STR_MAX
// characters; the calls without Byte or Word choose the form by
// PGM_UnicodePresent. Multi-line text has its line count in the character
// before the first one; its lines end at a character of value 0 to 3.
struct GdiDC;
constexpr int UTIL_WORD_STR_MAX = 1024;

int UTIL_WordStrLen(const uint16_t* s);
uint16_t* UTIL_WordStrCpy(uint16_t* dst, const uint16_t* src);
void UTIL_WordStrNCat(uint16_t* dst, const uint16_t* src, int n);
int UTIL_StrLen(const void* s);
void* UTIL_StrCpy(void* dst, const void* src);
void UTIL_StrNCat(void* dst, const void* src, int n);
int UTIL_StringLines(const void* text);
// Pixel width of the widest line in the context's font; 0 for a count of 0.
int UTIL_StringWidth(GdiDC* dc, const void* text);
// Copies a multi-line text into out (line count, then the text) limited to
// maxLines lines of fewer than maxChars characters; a cut line ends in " ..."
// (or is "..." alone). Returns the address of the output text (after the count).
char* UTIL_ByteLimitMultiStr(char* out, const char* text, int maxLines, int maxChars);
uint16_t* UTIL_WordLimitMultiStr(uint16_t* out, const uint16_t* text, int maxLines, int maxChars);
void* UTIL_LimitMultiStr(void* out, const void* text, int maxLines, int maxChars);

// ---- Value-to-pixel scaling for bars, sliders and meters -------------------------
// The second argument is the register width in bits; each returns 0 unless it is 16.
uint16_t UTIL_U16Scale(int v, int bits, int hi, int lo, int range);
int16_t UTIL_S16Scale(int v, int bits, int hi, int lo, int range);
int16_t UTIL_U16Unscale(int p, int bits, int hi, int lo, int range);
float UTIL_F32Scale(int v, int bits, int hi, int lo, float range);
