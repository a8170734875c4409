// Screen-program strings and value-to-pixel scaling.
#include "graphics/util.h"

#include <algorithm>
#include <cstring>

#include "graphics/gdi_dc.h"
#include "graphics/gdi_font.h"
#include "core/tables/text_views.h"

// ---- Screen-program strings ------------------------------------------------------

int UTIL_WordStrLen(const uint16_t* s) {
  // The limit is tested before the character, so an unterminated string counts as 1024 and s[1024]
  // is not read.
  int n = 0;
  while (n < UTIL_WORD_STR_MAX && s[n] != 0) ++n;
  return n;
}

// Source and destination may overlap: the length is taken first and memmove copies. dst needs room
// for the terminator too, up to 1025 characters.
uint16_t* UTIL_WordStrCpy(uint16_t* dst, const uint16_t* src) {
  int n = UTIL_WordStrLen(src);
  std::memmove(dst, src, static_cast<size_t>(n) * 2);
  dst[n] = 0;
  return dst;
}

// Appends at most n characters and then a terminator, so dst needs its own length plus n plus 1.
// src needs no terminator within its first n characters.
void UTIL_WordStrNCat(uint16_t* dst, const uint16_t* src, int n) {
  if (n <= 0) return;
  int end = UTIL_WordStrLen(dst);
  int i = 0;
  for (; i < n && src[i] != 0; ++i) dst[end + i] = src[i];
  dst[end + i] = 0;
}

int UTIL_StrLen(const void* s) {
  if (PGM_UnicodePresent) return UTIL_WordStrLen(static_cast<const uint16_t*>(s));
  return static_cast<int>(std::strlen(static_cast<const char*>(s)));
}

void* UTIL_StrCpy(void* dst, const void* src) {
  if (PGM_UnicodePresent) return UTIL_WordStrCpy(static_cast<uint16_t*>(dst), static_cast<const uint16_t*>(src));
  return std::strcpy(static_cast<char*>(dst), static_cast<const char*>(src));
}

void UTIL_StrNCat(void* dst, const void* src, int n) {
  if (PGM_UnicodePresent) UTIL_WordStrNCat(static_cast<uint16_t*>(dst), static_cast<const uint16_t*>(src), n);
  else if (n > 0) std::strncat(static_cast<char*>(dst), static_cast<const char*>(src), static_cast<size_t>(n));
}

int UTIL_StringLines(const void* text) {
  if (PGM_UnicodePresent) return static_cast<const uint16_t*>(text)[-1];
  return static_cast<const uint8_t*>(text)[-1];
}

namespace {

constexpr unsigned kLineEndMax = 3;  // characters 0 to 3 end a line
constexpr unsigned kJoinTight = 1;   // joins the next line without a blank

// The count before the text ends the walk, not a terminator, so the text must hold at least that
// many line ends.
template <typename C>
int stringWidth(GdiDC* dc, const C* text) {
  int lines = static_cast<int>(text[-1]), widest = 0;
  const C* p = text;
  for (int l = 0; l < lines; ++l) {
    int w = 0;
    for (; static_cast<unsigned>(*p) > kLineEndMax; ++p) {
      int cw = 0;
      GDI_GetFontChar(&dc->font, static_cast<int>(*p), &cw);
      w += cw;
    }
    ++p;  // the line end
    widest = std::max(widest, w);
  }
  return widest;
}

// Joins `lines` input lines at p into one output line at out, cut to the
// limit. Each character keeps its position counted toward the limit (a tight
// join counts as one character without being written).
template <typename C>
void limitLine(const C*& p, int lines, int maxChars, C*& out) {
  // Walks the joined line, handing each written character and its position
  // to f; returns the count toward the limit and leaves p after the lines.
  auto walk = [lines](const C*& q, auto f) {
    int count = 0;
    for (int l = 0; l < lines; ++l) {
      for (; static_cast<unsigned>(*q) > kLineEndMax; ++q) f(*q, count++);
      unsigned end = static_cast<unsigned>(*q++);
      if (l + 1 < lines) {
        // The end of the last line is not joined to anything, so it adds neither a blank nor a
        // count.
        if (end == kJoinTight) ++count;
        else f(static_cast<C>(' '), count++);
      }
    }
    return count;
  };
  // The first walk moves p past the input lines, which the caller relies on; writing then starts
  // again from this copy.
  const C* start = p;
  int written = 0, keep = -1;
  int count = walk(p, [&](C c, int pos) {
    // keep is an index into the written characters, not a position, because a tight join raises
    // the position without writing. With maxChars 10, "Pump one failed" has blanks at 4 and 8; 4
    // is within 6, so the result is "Pump ...".
    if (c == ' ' && pos <= maxChars - 4) keep = written;
    ++written;
  });
  if (maxChars >= 4 && count < maxChars) {
    walk(start, [&](C c, int) { *out++ = c; });
    return;
  }
  // Cut at the last blank at or before position maxChars - 4.
  if (maxChars >= 4 && keep >= 0) {
    int n = 0;
    walk(start, [&](C c, int) {
      if (n++ < keep) *out++ = c;
    });
    *out++ = ' ';
  }
  // Reached without a usable blank too, or with maxChars below 4; the line is then just the three
  // dots.
  for (int n = 0; n < 3; ++n) *out++ = '.';
}

// The count goes to out[0] and the text starts at out + 1, so the returned pointer has its count
// at [-1] like the input and suits UTIL_StringWidth.
template <typename C>
C* limitMultiStr(C* out, const C* text, int maxLines, int maxChars) {
  C* body = out + 1;
  int lines = static_cast<int>(text[-1]);
  if (lines <= 0 || maxLines <= 0) {
    out[0] = 0;
    body[0] = 0;
    return body;
  }
  const C* p = text;
  C* w = body;
  // A limit of one line joins the whole input into it, whereas a larger limit keeps lines apart
  // and drops those beyond it.
  if (maxLines == 1) {
    limitLine(p, lines, maxChars, w);
    *w = 0;
    out[0] = 1;
    return body;
  }
  // Several output lines: each input line on its own, cut like a single line.
  int n = std::min(lines, maxLines);
  // limitLine moves both p and w on, so the next round continues at the next input line and behind
  // the last output.
  for (int l = 0; l < n; ++l) {
    limitLine(p, 1, maxChars, w);
    *w++ = 0;
  }
  out[0] = static_cast<C>(n);
  return body;
}

}  // namespace

int UTIL_StringWidth(GdiDC* dc, const void* text) {
  if (PGM_UnicodePresent) return stringWidth(dc, static_cast<const uint16_t*>(text));
  return stringWidth(dc, static_cast<const uint8_t*>(text));
}

// Going through uint8_t keeps a line count above 127 positive where char is signed.
char* UTIL_ByteLimitMultiStr(char* out, const char* text, int maxLines, int maxChars) {
  return reinterpret_cast<char*>(limitMultiStr(reinterpret_cast<uint8_t*>(out),
                                               reinterpret_cast<const uint8_t*>(text), maxLines, maxChars));
}

uint16_t* UTIL_WordLimitMultiStr(uint16_t* out, const uint16_t* text, int maxLines, int maxChars) {
  return limitMultiStr(out, text, maxLines, maxChars);
}

void* UTIL_LimitMultiStr(void* out, const void* text, int maxLines, int maxChars) {
  if (PGM_UnicodePresent)
    return UTIL_WordLimitMultiStr(static_cast<uint16_t*>(out), static_cast<const uint16_t*>(text), maxLines, maxChars);
  return UTIL_ByteLimitMultiStr(static_cast<char*>(out), static_cast<const char*>(text), maxLines, maxChars);
}

// ---- Scaling -------------------------------------------------------------------------

namespace {
constexpr int kScaledBits = 16;
}

// Value 50 between lo 0 and hi 100 with range 200 gives 100. Values above hi count as hi, and
// those below lo give 0.
uint16_t UTIL_U16Scale(int v, int bits, int hi, int lo, int range) {
  if (bits != kScaledBits) return 0;
  // The low 16 bits are read as signed, so 0xFFFF means -1.
  int sv = static_cast<int16_t>(v), sh = static_cast<int16_t>(hi), sl = static_cast<int16_t>(lo);
  uint32_t r = static_cast<uint16_t>(range);
  if (sh == sl) return 0;
  int m = std::min(sv, sh);
  // Also catches hi below lo, so the unsigned subtraction below cannot wrap. The product stays
  // within 32 bits, as both factors are at most 65535.
  if (m < sl) return 0;
  return static_cast<uint16_t>(r * static_cast<uint32_t>(m - sl) / static_cast<uint32_t>(sh - sl));
}

int16_t UTIL_S16Scale(int v, int bits, int hi, int lo, int range) {
  if (bits != kScaledBits) return 0;
  int sv = static_cast<int16_t>(v), sh = static_cast<int16_t>(hi), sl = static_cast<int16_t>(lo);
  int sr = static_cast<int16_t>(range);
  int span = sh < 0 ? sl - sh : sh - sl;
  if (span == 0) return 0;
  int c = std::max(std::min(sv, sh), sl);
  // Three cases: with both limits negative, n and span are both negative and the result is
  // positive (lo -100, hi -20, value -60, range 80 gives 40). With lo negative and hi not, the
  // result is signed and measured from zero (-50 to 50, value -25, range 100 gives -25). Otherwise
  // it is measured from lo.
  int n = (sl < 0 && sh < 0) ? sl - c : (sl < 0 && sh >= 0) ? c : c - sl;
  return static_cast<int16_t>(sr * n / span);
}

// Pixel 50 of range 200 between 0 and 100 gives 25. Both directions truncate, so scaling a value
// and back can lose a little.
int16_t UTIL_U16Unscale(int p, int bits, int hi, int lo, int range) {
  if (bits != kScaledBits) return 0;
  int sh = static_cast<int16_t>(hi), sl = static_cast<int16_t>(lo);
  if (sh == sl) return 0;
  if (range == 0) return static_cast<int16_t>(sl);
  return static_cast<int16_t>(sl + (sh - sl) * std::min(p, range) / range);
}

float UTIL_F32Scale(int v, int bits, int hi, int lo, float range) {
  if (bits != kScaledBits) return 0;
  int sv = static_cast<int16_t>(v), sh = static_cast<int16_t>(hi), sl = static_cast<int16_t>(lo);
  if (sh == sl) return 0;
  int m = std::min(sv, sh);
  if (m < sl) return 0;
  // Dividing as float first keeps the fraction that the integer versions drop.
  return static_cast<float>(m - sl) / static_cast<float>(sh - sl) * range;
}
