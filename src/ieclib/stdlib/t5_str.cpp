// STRING runtime.
#include "ieclib/stdlib/t5_str.h"

#include <cerrno>
#include <climits>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iec/t5_code.h"
#include "iec/t5_db.h"
#include "iec/t5_tools.h"

namespace {

constexpr uint32_t kMaxText = 255;
// A STRING record is a capacity byte, a current length byte, the text and a NUL. This one has
// capacity and length 0, so the functions that only read need no null test.
const uint8_t kEmpty[3] = {0, 0, 0};

// Record or a read-only empty one.
const uint8_t* readable(uint8_t* db, uint16_t i) {
  const uint8_t* r = T5VMStr_Record(db, i);
  return r ? r : kEmpty;
}

// Brings a position or count into 0..len: with len 5, -1 gives 0 and 300 gives 5.
uint32_t clampPos(int32_t pos, uint32_t len) {
  if (pos < 0) return 0;
  return static_cast<uint32_t>(pos) < len ? static_cast<uint32_t>(pos) : len;
}

// The text as a C text (at most 255 characters and a NUL).
void cText(const uint8_t* r, char* out) {
  // A length byte cannot exceed 255, so out must have 256 bytes.
  std::memcpy(out, r + 2, r[1]);
  out[r[1]] = 0;
}

void storeText(uint8_t* db, uint16_t dst, const char* text) {
  if (uint8_t* d = T5VMStr_Record(db, dst)) T5VMStr_AscForce(d, text, static_cast<uint32_t>(std::strlen(text)));
}

// Decimal digits of the integral |v|, exact whatever its size, after a '-'
// when the number it came from was negative ("-0" included).
int integerText(double v, bool negative, char* out, size_t room) {
  return std::snprintf(out, room, "%s%.0f", negative ? "-" : "", std::fabs(v));
}

char hexDigit(uint32_t v) { return "0123456789ABCDEF"[v & 15]; }

// Writes at text position len and moves it on by two; the caller must have checked the room. Only
// the last two digits are kept, so 2024 gives "24".
void twoDigits(uint8_t* d, uint32_t& len, uint32_t v) {
  v %= 100;
  d[2 + len++] = static_cast<uint8_t>('0' + v / 10);
  d[2 + len++] = static_cast<uint8_t>('0' + v % 10);
}

}  // namespace

uint8_t* T5VMStr_Record(uint8_t* db, uint16_t index) { return db ? T5Db_String(db, index) : nullptr; }

void T5VMStr_AscForce(uint8_t* dst, const void* text, uint32_t length) {
  if (!dst) return;
  // Text longer than the destination's capacity is cut without notice.
  uint32_t n = length < dst[0] ? length : dst[0];
  // memmove, because callers such as T5VMStr_Left and T5VMStr_Mid may pass a source inside the
  // destination record itself.
  if (n) std::memmove(dst + 2, text, n);
  dst[1] = static_cast<uint8_t>(n);
  // At full length the NUL lies at byte 2 + capacity, so a record occupies capacity + 3 bytes.
  dst[2 + n] = 0;
}

void T5VMStr_Force(uint8_t* db, uint16_t dst, const uint8_t* counted) {
  // The source here has a single length byte in front of its text, not the two of a STRING record.
  if (uint8_t* d = T5VMStr_Record(db, dst)) T5VMStr_AscForce(d, counted + 1, counted[0]);
}

void T5VMStr_CopyPtr(uint8_t* dst, const uint8_t* src) {
  if (dst && src) T5VMStr_AscForce(dst, src + 2, src[1]);
}

void T5VMStr_Copy(uint8_t* db, uint16_t dst, uint16_t src) {
  // A source without a record reads as empty, so it clears the destination.
  T5VMStr_CopyPtr(T5VMStr_Record(db, dst), readable(db, src));
}

void T5VMStr_AscForceC(uint8_t* db, uint16_t dst, const char* text) {
  uint8_t* d = T5VMStr_Record(db, dst);
  if (!d) return;
  // A null text empties the destination, and strnlen looks at no more than 255 characters.
  T5VMStr_AscForce(d, text ? text : "", text ? static_cast<uint32_t>(strnlen(text, kMaxText)) : 0);
}

void T5VMStr_DBForcePtr(uint8_t* dst, const uint16_t* words) {
  if (!dst || !words) return;
  // The low byte of the first word is the length, then each word carries one character in its low
  // byte: 2, 65, 66 stores "AB".
  uint32_t n = words[0] & 0xFF;
  if (n > dst[0]) n = dst[0];
  for (uint32_t i = 0; i < n; ++i) dst[2 + i] = static_cast<uint8_t>(words[1 + i]);
  dst[1] = static_cast<uint8_t>(n);
  dst[2 + n] = 0;
}

void T5VMStr_DBForce(uint8_t* db, uint16_t dst, const uint16_t* words) {
  T5VMStr_DBForcePtr(T5VMStr_Record(db, dst), words);
}

void T5VMStr_Empty(uint8_t* db, uint16_t dst) { T5VMStr_AscForce(T5VMStr_Record(db, dst), "", 0); }

int T5VMStr_IsEmpty(uint8_t* db, uint16_t s) { return readable(db, s)[1] == 0; }
uint8_t T5VMStr_GetLength(uint8_t* db, uint16_t s) { return readable(db, s)[1]; }
uint8_t T5VMStr_GetMaxLength(uint8_t* db, uint16_t s) { return readable(db, s)[0]; }
uint8_t* T5VMStr_GetText(uint8_t* db, uint16_t s) {
  uint8_t* r = T5VMStr_Record(db, s);
  return r ? r + 2 : nullptr;
}

void T5VMStr_Char(uint8_t* db, uint16_t dst, int32_t code) {
  uint8_t* d = T5VMStr_Record(db, dst);
  if (!d || d[0] == 0) return;
  // Only the low byte of the code counts: 321 stores 'A'. Code 0 still gives a text of length 1.
  uint8_t c = static_cast<uint8_t>(code);
  T5VMStr_AscForce(d, &c, 1);
}

int32_t T5VMStr_Ascii(uint8_t* db, uint16_t s, int32_t position) {
  const uint8_t* r = readable(db, s);
  // Positions count from 0 here, whereas T5VMStr_Find counts from 1. A position outside the text
  // gives 0.
  return position < 0 || position >= r[1] ? 0 : r[2 + position];
}

void T5VMStr_Cat(uint8_t* db, uint16_t dst, uint16_t a, uint16_t b) {
  uint8_t* d = T5VMStr_Record(db, dst);
  if (!d) return;
  const uint8_t *ra = readable(db, a), *rb = readable(db, b);
  // The result is built aside because dst may be the same variable as a or b. The buffer holds two
  // full texts; the cut to capacity comes afterwards.
  uint8_t buf[2 * kMaxText];
  std::memcpy(buf, ra + 2, ra[1]);
  std::memcpy(buf + ra[1], rb + 2, rb[1]);
  T5VMStr_AscForce(d, buf, uint32_t{ra[1]} + rb[1]);
}

void T5VMStr_Left(uint8_t* db, uint16_t dst, uint16_t s, int32_t n) {
  const uint8_t* r = readable(db, s);
  T5VMStr_AscForce(T5VMStr_Record(db, dst), r + 2, clampPos(n, r[1]));
}

void T5VMStr_Right(uint8_t* db, uint16_t dst, uint16_t s, int32_t n) {
  const uint8_t* r = readable(db, s);
  uint32_t k = clampPos(n, r[1]);
  // The last k characters start at length - k: for "ABCDE" and 2 that is offset 3, giving "DE".
  T5VMStr_AscForce(T5VMStr_Record(db, dst), r + 2 + r[1] - k, k);
}

void T5VMStr_Mid(uint8_t* db, uint16_t dst, uint16_t s, int32_t start, int32_t n) {
  const uint8_t* r = readable(db, s);
  uint32_t k = clampPos(start, r[1]);
  // The count is limited to what is left after the start: "ABCDE" from 3 with n = 10 gives "DE". A
  // start past the end gives an empty text.
  T5VMStr_AscForce(T5VMStr_Record(db, dst), r + 2 + k, clampPos(n, r[1] - k));
}

void T5VMStr_Insert(uint8_t* db, uint16_t dst, uint16_t s1, uint16_t s2, int32_t position) {
  uint8_t* d = T5VMStr_Record(db, dst);
  if (!d) return;
  const uint8_t *r1 = readable(db, s1), *r2 = readable(db, s2);
  uint32_t k = clampPos(position, r1[1]);
  // The inserted part is limited by the free room of s1, not of dst. If s1 has capacity 10 and
  // length 8, only 2 characters of s2 go in.
  uint32_t m = r1[0] > r1[1] ? r1[0] - r1[1] : 0;
  if (m > r2[1]) m = r2[1];
  uint8_t buf[2 * kMaxText];
  std::memcpy(buf, r1 + 2, k);
  std::memcpy(buf + k, r2 + 2, m);
  std::memcpy(buf + k + m, r1 + 2 + k, r1[1] - k);
  T5VMStr_AscForce(d, buf, r1[1] + m);
}

void T5VMStr_Delete(uint8_t* db, uint16_t dst, uint16_t s, int32_t start, int32_t n) {
  uint8_t* d = T5VMStr_Record(db, dst);
  if (!d) return;
  const uint8_t* r = readable(db, s);
  uint32_t k = clampPos(start, r[1]);
  // The count is clamped to the characters after k, so k + c cannot pass the end and the tail
  // length below cannot go negative.
  uint32_t c = clampPos(n, r[1] - k);
  uint8_t buf[kMaxText];
  std::memcpy(buf, r + 2, k);
  std::memcpy(buf + k, r + 2 + k + c, r[1] - k - c);
  T5VMStr_AscForce(d, buf, r[1] - c);
}

int32_t T5VMStr_Find(uint8_t* db, uint16_t s, uint16_t pattern) {
  const uint8_t *r = readable(db, s), *p = readable(db, pattern);
  uint32_t n = r[1], m = p[1];
  // An empty pattern counts as not found. A pattern longer than the text is sorted out here too.
  if (m == 0 || m > n) return 0;
  // The result is the position counted from 1, which leaves 0 free for "not found".
  for (uint32_t i = 0; i + m <= n; ++i)
    if (std::memcmp(r + 2 + i, p + 2, m) == 0) return static_cast<int32_t>(i + 1);
  return 0;
}

int32_t T5VMStr_Compare(uint8_t* db, uint16_t a, uint16_t b) {
  const uint8_t *ra = readable(db, a), *rb = readable(db, b);
  // The common part is compared as unsigned bytes; if it is equal, the longer text is the greater
  // one. "AC" against "AB" gives 1, "AB" against "ABC" gives -1.
  uint32_t n = ra[1] < rb[1] ? ra[1] : rb[1];
  for (uint32_t i = 0; i < n; ++i)
    if (ra[2 + i] != rb[2 + i]) return int32_t{ra[2 + i]} - int32_t{rb[2 + i]};
  return ra[1] == rb[1] ? 0 : ra[1] > rb[1] ? 1 : -1;
}

uint16_t T5VMStr_Crc16(uint8_t* db, uint16_t s) {
  const uint8_t* r = readable(db, s);
  // The checksum covers the current characters only, without the length bytes and the NUL.
  return T5Tools_Crc16(r + 2, r[1]);
}

void T5VMStr_HtoA(uint8_t* db, uint16_t dst, uint32_t value) {
  uint8_t* d = T5VMStr_Record(db, dst);
  if (!d) return;
  // The destination must have room for all 8 digits even when the value needs fewer; otherwise it
  // is emptied.
  if (d[0] < 8) {
    T5VMStr_AscForce(d, "", 0);
    return;
  }
  char text[8];
  for (int i = 0; i < 8; ++i) text[i] = hexDigit(value >> (28 - 4 * i));
  // Leading zeros go in pairs, so the number of digits stays even and at least 2 remain: 16#A05
  // gives "0A05" and 0 gives "00".
  uint32_t from = 0;
  while (8 - from > 2 && text[from] == '0' && text[from + 1] == '0') from += 2;
  T5VMStr_AscForce(d, text + from, 8 - from);
}

uint32_t T5VMStr_AtoH(uint8_t* db, uint16_t s) {
  const uint8_t* r = readable(db, s);
  uint32_t v = 0;
  for (uint32_t i = 0; i < r[1]; ++i) {
    uint8_t c = r[2 + i];
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else break;
    // Digits before the last eight are shifted out: "123456789" gives 16#23456789. The first
    // character that is no hex digit ends the number.
    v = (v << 4) | digit;
  }
  return v;
}

int32_t T5VMStr_AtoIPtr(const uint8_t* record) {
  char text[kMaxText + 1];
  cText(record ? record : kEmpty, text);
  // A 32-bit long saturates: so does the DINT.
  long long v = std::strtoll(text, nullptr, 10);
  // Saturates where T5VMStr_AtoUL wraps: "3000000000" gives 2147483647.
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int32_t T5VMStr_AtoI(uint8_t* db, uint16_t s) { return T5VMStr_AtoIPtr(readable(db, s)); }

uint32_t T5VMStr_AtoULPtr(const uint8_t* record) {
  const uint8_t* r = record ? record : kEmpty;
  uint32_t i = 0, v = 0;
  while (i < r[1] && r[2 + i] == ' ') ++i;
  // No sign is accepted, so "-5" gives 0. The value wraps at 32 bits: "4294967297" gives 1.
  for (; i < r[1] && r[2 + i] >= '0' && r[2 + i] <= '9'; ++i) v = v * 10 + (r[2 + i] - '0');
  return v;
}

uint32_t T5VMStr_AtoUL(uint8_t* db, uint16_t s) { return T5VMStr_AtoULPtr(readable(db, s)); }

double T5VMStr_AtoD(uint8_t* db, uint16_t s) {
  char text[kMaxText + 1];
  cText(readable(db, s), text);
  // The longest number at the start counts, so "12.5abc" gives 12.5; a text without a number gives
  // 0.
  return std::strtod(text, nullptr);
}

float T5VMStr_AtoF(uint8_t* db, uint16_t s) { return static_cast<float>(T5VMStr_AtoD(db, s)); }

int64_t T5VMStr_AtoLINTPtr(const uint8_t* record) {
  char text[kMaxText + 1];
  cText(record ? record : kEmpty, text);
  const char* p = text;
  while (*p == ' ') ++p;
  // Leading spaces had to be skipped first, since T5VMStr_SZtoLINT takes none.
  return T5VMStr_SZtoLINT(p);
}

int64_t T5VMStr_AtoLINT(uint8_t* db, uint16_t s) { return T5VMStr_AtoLINTPtr(readable(db, s)); }

void T5VMStr_ItoA(uint8_t* db, uint16_t dst, int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  storeText(db, dst, text);
}

// The device prints the millisecond count with a 32-bit "%ld".
void T5VMStr_TmrtoA(uint8_t* db, uint16_t dst, uint32_t ms) { T5VMStr_ItoA(db, dst, static_cast<int32_t>(ms)); }

void T5VMStr_UtoA(uint8_t* db, uint16_t dst, uint32_t value) {
  char text[16];
  T5VMStr_UtoSZ(text, value);
  storeText(db, dst, text);
}

void T5VMStr_BootoA(uint8_t* db, uint16_t dst, uint8_t value) { storeText(db, dst, value ? "1" : "0"); }

void T5VMStr_DtoA(uint8_t* db, uint16_t dst, double value) {
  char text[32];
  // %g keeps six significant digits: 1234567 becomes "1.23457e+06". REAL values come this way too,
  // through T5VMStr_FtoA.
  std::snprintf(text, sizeof text, "%g", value);
  storeText(db, dst, text);
}

void T5VMStr_FtoA(uint8_t* db, uint16_t dst, float value) { T5VMStr_DtoA(db, dst, value); }

void T5VMStr_LINTtoA(uint8_t* db, uint16_t dst, int64_t value) {
  char text[24];
  T5VMStr_LINTtoSZ(text, value);
  storeText(db, dst, text);
}

void T5VMStr_DateFmt(uint8_t* db, uint16_t dst, uint16_t format, uint32_t date, uint32_t time) {
  uint8_t* d = T5VMStr_Record(db, dst);
  if (!d) return;
  // A copy: the format may be the destination itself.
  const uint8_t* fr = readable(db, format);
  // Two header bytes and up to 255 characters; the NUL is not copied because the loop goes by the
  // length.
  uint8_t f[kMaxText + 2];
  std::memcpy(f, fr, 2u + fr[1]);
  const uint32_t max = d[0];
  // The date has its year in the upper 16 bits, then month and day, one byte each.
  const uint32_t year = date >> 16, month = (date >> 8) & 0xFF, day = date & 0xFF;
  uint32_t len = 0;
  for (uint32_t i = 0; i < f[1] && len < max; ++i) {
    uint8_t c = f[2 + i];
    // A code needs a letter after the '%' and two free places in the destination. Otherwise the
    // '%' is copied as text and the letter follows in the next round if there is still room.
    bool code = c == '%' && i + 1 < f[1] && len + 2 <= max && len <= 253;
    if (!code) {
      d[2 + len++] = c;
      continue;
    }
    uint8_t k = f[2 + ++i];
    switch (k) {
      case 'y': twoDigits(d, len, year); break;
      case 'Y':
        // The century is written only when four places are free: 2024 gives "2024", or "24" when
        // just two or three are left.
        if (max - len >= 4) twoDigits(d, len, year / 100);
        twoDigits(d, len, year);
        break;
      case 'm': twoDigits(d, len, month); break;
      case 'd': twoDigits(d, len, day); break;
      case 'H': twoDigits(d, len, time / 3600000); break;
      case 'M': twoDigits(d, len, time / 60000 % 60); break;
      case 'S': twoDigits(d, len, time / 1000 % 60); break;
      // An unknown code is copied together with its '%', so "%%" stays two characters here.
      default:
        d[2 + len++] = '%';
        d[2 + len++] = k;
        break;
    }
  }
  d[1] = static_cast<uint8_t>(len);
  d[2 + len] = 0;
}

// Writes a number into a field and returns 1. A positive width aligns to the right, a negative one
// to the left, and 0 takes just the length needed. If the number does not fit or cannot be read,
// the field is filled with '*' and 0 is returned; a missing destination also returns 0.
int T5VMStr_NumToStr(uint8_t* db, uint16_t dst, uint16_t type, uint16_t index, int32_t width,
                     int32_t decimals) {
  uint8_t* d = T5VMStr_Record(db, dst);
  if (!d) return 0;
  const uint32_t max = d[0];
  // Widened to 64 bits first, because the lowest DINT has no positive counterpart in 32 bits.
  const int64_t aw = width < 0 ? -int64_t{width} : width;
  // Also the number of stars on overflow: a width of 30 in a STRING of capacity 20 is refused and
  // fills all 20 places.
  const uint32_t room = width == 0 || aw > max ? max : static_cast<uint32_t>(aw);
  auto overflow = [&] {
    std::memset(d + 2, '*', room);
    d[1] = static_cast<uint8_t>(room);
    d[2 + room] = 0;
    return 0;
  };
  if (aw > max) return overflow();
  if (decimals != 0 && decimals > static_cast<int64_t>(room) + 2) return overflow();
  const uint8_t* v = T5Tools_GetAnyParam(db, type, index, nullptr, nullptr);
  if (!v) return overflow();
  // Integer text, then the fraction for REAL and LREAL.
  char text[640];
  int n = 0;
  double frac = 0;
  bool real = false;
  auto get = [v](auto x) {
    // Copied byte by byte, so the value's address needs no particular alignment.
    std::memcpy(&x, v, sizeof x);
    return x;
  };
  switch (type) {
    case T5C_BOOL: n = std::snprintf(text, sizeof text, "%d", *v ? 1 : 0); break;
    case T5C_DINT: n = std::snprintf(text, sizeof text, "%d", get(int32_t{})); break;
    case T5C_INT: n = std::snprintf(text, sizeof text, "%d", get(int16_t{})); break;
    case T5C_SINT: case T5C_USINT: n = std::snprintf(text, sizeof text, "%u", unsigned{*v}); break;
    case T5C_UINT: n = std::snprintf(text, sizeof text, "%u", unsigned{get(uint16_t{})}); break;
    case T5C_TIME: case T5C_UDINT: n = std::snprintf(text, sizeof text, "%u", get(uint32_t{})); break;
    case T5C_LINT: T5VMStr_LINTtoSZ(text, get(int64_t{})); n = static_cast<int>(std::strlen(text)); break;
    case T5C_ULINT: n = std::snprintf(text, sizeof text, "%" PRIu64, get(uint64_t{})); break;
    case T5C_REAL: case T5C_LREAL: {
      double x = type == T5C_REAL ? double{get(float{})} : get(double{});
      // Infinity and NaN have no digits to print.
      if (!std::isfinite(x)) return overflow();
      double ip = std::trunc(x);
      // Keeps an LREAL's integer part well inside text[640]; a REAL has at most 39 integer digits
      // and needs no such test.
      if (type == T5C_LREAL && std::log10(std::fabs(ip) + 1) >= 256) return overflow();
      // The sign is taken from x, since the integer part of -0.4 is zero and would lose it.
      n = integerText(ip, x < 0, text, sizeof text);
      frac = std::fabs(x - ip);
      real = true;
      break;
    }
    default: return overflow();
  }
  if (n < 0 || static_cast<uint32_t>(n) > room) return overflow();
  // Zero or negative decimals give no point. The digits are cut, not rounded: 2.75 with one
  // decimal gives "2.7". Integer types get zeros, so 5 with two decimals is "5.00".
  if (decimals >= 1) {
    if (static_cast<uint32_t>(n) + 1 + static_cast<uint32_t>(decimals) > room) return overflow();
    text[n++] = '.';
    for (int32_t k = 0; k < decimals; ++k) {
      int digit = 0;
      if (real) {
        frac *= 10;
        digit = static_cast<int>(frac);
        if (digit > 9) digit = 9;
        frac -= digit;
      }
      text[n++] = static_cast<char>('0' + digit);
    }
  }
  uint32_t len = static_cast<uint32_t>(n);
  uint32_t field = width == 0 ? len : room;
  // Cannot go below zero, because the text was checked against room before the fraction was added
  // and again with it.
  uint32_t pad = field - len;
  uint8_t* out = d + 2;
  // The value 42 gets six spaces in front with a width of 8, and six behind with -8.
  if (width > 0) {
    std::memset(out, ' ', pad);
    std::memcpy(out + pad, text, len);
  } else {
    std::memcpy(out, text, len);
    std::memset(out + len, ' ', pad);
  }
  d[1] = static_cast<uint8_t>(field);
  d[2 + field] = 0;
  return 1;
}

namespace {

int32_t fromArray(uint8_t* db, const uint8_t* array, uint32_t n, uint16_t dst, int32_t count, uint32_t size) {
  uint8_t* d = T5VMStr_Record(db, dst);
  if (!d || !array) return 0;
  uint32_t k = count > 0 ? static_cast<uint32_t>(count) : 0;
  if (k > n) k = n;
  // Only whole elements are copied: a capacity of 10 takes two 4-byte elements, 8 bytes. The
  // result is the number of elements, not of bytes, and their bytes go over in memory order.
  if (k > d[0] / size) k = d[0] / size;
  T5VMStr_AscForce(d, array, k * size);
  return static_cast<int32_t>(k);
}

int32_t toArray(uint8_t* db, uint16_t s, uint8_t* array, uint32_t n, uint32_t size) {
  const uint8_t* r = readable(db, s);
  if (!array) return 0;
  // A remainder is ignored: 7 characters fill three 2-byte elements. Array elements beyond k keep
  // their old values.
  uint32_t k = r[1] / size;
  if (k > n) k = n;
  std::memcpy(array, r + 2, k * size);
  return static_cast<int32_t>(k);
}

}  // namespace

int32_t T5VMStr_FromD8(uint8_t* db, const uint8_t* a, uint32_t n, uint16_t dst, int32_t count) {
  return fromArray(db, a, n, dst, count, 1);
}
int32_t T5VMStr_FromD16(uint8_t* db, const uint8_t* a, uint32_t n, uint16_t dst, int32_t count) {
  return fromArray(db, a, n, dst, count, 2);
}
int32_t T5VMStr_FromD32(uint8_t* db, const uint8_t* a, uint32_t n, uint16_t dst, int32_t count) {
  return fromArray(db, a, n, dst, count, 4);
}
int32_t T5VMStr_ToD8(uint8_t* db, uint16_t s, uint8_t* a, uint32_t n) { return toArray(db, s, a, n, 1); }
int32_t T5VMStr_ToD16(uint8_t* db, uint16_t s, uint8_t* a, uint32_t n) { return toArray(db, s, a, n, 2); }
int32_t T5VMStr_ToD32(uint8_t* db, uint16_t s, uint8_t* a, uint32_t n) { return toArray(db, s, a, n, 4); }

void T5VMStr_UtoSZ(char* text, uint32_t value) {
  char rev[12];
  int n = 0;
  // The digits come out lowest first and are turned round below. The loop runs at least once, so 0
  // gives "0". The caller's buffer needs up to 11 bytes.
  do {
    rev[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  for (int i = 0; i < n; ++i) text[i] = rev[n - 1 - i];
  text[n] = 0;
}

void T5VMStr_LINTtoSZ(char* text, int64_t value) {
  // The negation is done unsigned, because the magnitude of the lowest LINT, 2^63, does not fit an
  // int64_t.
  uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char rev[24];
  int n = 0;
  do {
    rev[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  int k = 0;
  if (value < 0) text[k++] = '-';
  for (int i = 0; i < n; ++i) text[k++] = rev[n - 1 - i];
  text[k] = 0;
}

int64_t T5VMStr_SZtoLINT(const char* text) {
  if (!text) return 0;
  // Only a '-' is taken as a sign, so "+5" gives 0. Too many digits wrap modulo 2^64 instead of
  // saturating.
  bool neg = *text == '-';
  if (neg) ++text;
  uint64_t v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) v = v * 10 + static_cast<uint64_t>(*text - '0');
  return static_cast<int64_t>(neg ? 0 - v : v);
}

namespace {
uint8_t fold(char c) {
  // Only the ASCII letters a to z are folded to upper case; other bytes compare as they are.
  uint8_t u = static_cast<uint8_t>(c);
  return u >= 'a' && u <= 'z' ? static_cast<uint8_t>(u - 32) : u;
}
}  // namespace

int T5VMStr_NICmp(const char* a, const char* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t x = fold(a[i]), y = fold(b[i]);
    // The difference is cut to a byte, so it lies in 1..255: "A" against "B" gives 255. The result
    // tells equal from different, not which text comes first.
    if (x != y) return static_cast<uint8_t>(x - y);
    // x equals y at this point, so both texts end here, whatever is left of n.
    if (!x) break;
  }
  return 0;
}

// With this count the comparison ends at the first difference or the common NUL, so both texts
// must be NUL-terminated.
int T5VMStr_ICmp(const char* a, const char* b) { return T5VMStr_NICmp(a, b, UINT32_MAX); }
