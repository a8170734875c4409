// 32- and 64-bit values stored as 16-bit words, lowest word first, at addresses
// that are only 2-byte aligned (downloaded tables and the register file).
#pragma once

#include <cstdint>

uint32_t UTIL_GetDword(const void* address);
void UTIL_PutDword(void* address, uint32_t value);
float UTIL_GetFloat(const void* address);
double UTIL_GetDouble(const void* address);
void UTIL_PutDouble(void* address, double value);

// Little-endian 16-bit word at any byte address.
inline uint16_t UTIL_GetWord(const void* address) {
  const uint8_t* p = static_cast<const uint8_t*>(address);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void UTIL_PutWord(void* address, uint16_t value) {
  uint8_t* p = static_cast<uint8_t*>(address);
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

// Bounded view of a downloaded record of len bytes: a field that does not lie
// wholly inside the record reads as 0, and nothing past it is ever touched.
struct UTIL_Record {
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  bool has(uint32_t off, uint32_t n) const { return data && off <= len && n <= len - off; }
  uint8_t byte(uint32_t off) const { return has(off, 1) ? data[off] : 0; }
  uint16_t word(uint32_t off) const { return has(off, 2) ? UTIL_GetWord(data + off) : 0; }
  uint32_t dword(uint32_t off) const { return has(off, 4) ? UTIL_GetDword(data + off) : 0; }
};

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
