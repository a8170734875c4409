// String custom blocks. Positions are 0-based as in the STRING runtime.
#include "ieclib/blocks/t5_pfbstr.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "ieclib/stdlib/t5_str.h"

namespace t5pfb {

using t5lib::D;

uint32_t STRINGLEFT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) T5VMStr_Left(db, o[2], o[0], D(db, o[1]));
  return Answer(c);
}
uint32_t STRINGRIGHT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) T5VMStr_Right(db, o[2], o[0], D(db, o[1]));
  return Answer(c);
}
// IN, N, POS, OUT.
uint32_t STRINGMID(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) T5VMStr_Mid(db, o[3], o[0], D(db, o[2]), D(db, o[1]));
  return Answer(c);
}
uint32_t STRINGCONCAT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) T5VMStr_Cat(db, o[2], o[0], o[1]);
  return Answer(c);
}
uint32_t STRINGFIND(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetD(db, o[2], T5VMStr_Find(db, o[0], o[1]));
  return Answer(c);
}
// IN, POS, N, OUT.
uint32_t DELETECHARS(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) T5VMStr_Delete(db, o[3], o[0], D(db, o[1]), D(db, o[2]));
  return Answer(c);
}
// IN, INS, POS, OUT.
uint32_t INSERTCHARS(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) T5VMStr_Insert(db, o[3], o[0], o[1], D(db, o[2]));
  return Answer(c);
}
// IN, NEW, N, POS, OUT: N characters at POS replaced by NEW.
uint32_t STRINGREPLACE(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const int32_t pos = D(db, o[3]);
  T5VMStr_Delete(db, o[4], o[0], pos, D(db, o[2]));
  T5VMStr_Insert(db, o[4], o[4], o[1], pos);
  return 0;
}
uint32_t CHARASCIICODE(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetD(db, o[2], T5VMStr_Ascii(db, o[0], D(db, o[1])));
  return Answer(c);
}
uint32_t CRC16(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetD(db, o[1], T5VMStr_Crc16(db, o[0]));
  return Answer(c);
}
uint32_t HEXTOASCII(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) T5VMStr_HtoA(db, o[1], static_cast<uint32_t>(D(db, o[0])));
  return Answer(c);
}
uint32_t ASCIITOHEX(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetD(db, o[1], static_cast<int32_t>(T5VMStr_AtoH(db, o[0])));
  return Answer(c);
}
// IN STRING, OUT INT: characters up to the NUL.
uint32_t STRINGLEN(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const uint8_t* text = T5VMStr_GetText(db, o[0]);
  SetI(db, o[1], text ? static_cast<int16_t>(strnlen(reinterpret_cast<const char*>(text),
                                                     T5VMStr_GetMaxLength(db, o[0]) + 1u))
                      : 0);
  return 0;
}

// IN text array, OUT INT.
uint32_t STRINGLENA(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) SetI(db, o[2], static_cast<int16_t>(Text(db, o[0], o[1]).length()));
  return Answer(c);
}

// IN STRING, DST text array, Q: the characters (no NUL) at DST's start, as
// many as DST holds.
uint32_t SETSTRING(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  TextArray dst = Text(db, o[1], o[2]);
  const uint8_t* text = T5VMStr_GetText(db, o[0]);
  if (!dst.p) return 0;
  const uint32_t n = CheckedCount(T5VMStr_GetLength(db, o[0]), dst.n);
  if (text && n) std::memcpy(dst.p, text, n);
  SetB(db, o[3], true);
  return 0;
}

// A, B text arrays, N, EQ: the first N bytes equal.
uint32_t CMPSTRINGVAR(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  TextArray a = Text(db, o[0], o[1]), b = Text(db, o[2], o[3]);
  const int32_t given = I(db, o[4]);
  // Fewer bytes present than asked for cannot be called equal.
  const bool whole = given <= static_cast<int64_t>(std::min(a.n, b.n));
  const uint32_t n = CheckedCount(given, a.n, b.n);
  SetB(db, o[5], whole && (n == 0 || std::memcmp(a.p, b.p, n) == 0));
  return 0;
}

// A text array, S STRING, EQ: equal over the longer of the two lengths.
uint32_t CMPSTRINGCONST(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  TextArray a = Text(db, o[0], o[1]);
  const uint8_t* s = T5VMStr_GetText(db, o[2]);
  const uint32_t la = a.length(), ls = T5VMStr_GetLength(db, o[2]);
  SetB(db, o[3], la == ls && (la == 0 || (s && std::memcmp(a.p, s, la) == 0)));
  return 0;
}

namespace {
// The text of a text array as a C text (at most 255 characters).
void CText(uint8_t* db, const uint16_t* o, char out[256]) {
  TextArray a = Text(db, o[0], o[1]);
  const uint32_t n = std::min<uint32_t>(a.length(), 255);
  if (n) std::memcpy(out, a.p, n);
  out[n] = 0;
}
// strtol with the 32-bit limits of the device.
int32_t ToDint(const char* s) {
  long v = std::strtol(s, nullptr, 10);
  return static_cast<int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}
}  // namespace

uint32_t ASCIITOINT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  char s[256];
  CText(db, o, s);
  SetI(db, o[2], static_cast<int16_t>(ToDint(s)));
  return 0;
}
uint32_t ASCIITODINT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  char s[256];
  CText(db, o, s);
  SetD(db, o[2], ToDint(s));
  return 0;
}
uint32_t ASCIITOREAL(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  char s[256];
  CText(db, o, s);
  SetR(db, o[2], std::strtof(s, nullptr));
  return 0;
}

bool NumberText(const char* digits, int32_t dec, int32_t width, bool pad, bool implied, char out[40], bool* ok) {
  constexpr int32_t kBuffer = 40;
  if (width < 0 || width > kBuffer - 1 || dec < 0 || dec > kBuffer - 3) return false;
  char t[2 * kBuffer];
  int32_t n = static_cast<int32_t>(strnlen(digits, kBuffer));
  if (n >= kBuffer) return false;
  std::memcpy(t, digits, n);
  // A minus sign stays in front: the point, the zeros of a fraction and the
  // padding go between it and the digits (-5 with 3 decimals is -0.005).
  const int32_t sign = n > 0 && t[0] == '-' ? 1 : 0;
  char* d = t + sign;
  const int32_t m = n - sign;
  if (implied && dec) {
    if (dec < m) {
      // A point before the last DEC digits.
      std::memmove(d + m - dec + 1, d + m - dec, dec);
      d[m - dec] = '.';
      ++n;
    } else {
      // 0, the point, the digits right-aligned in DEC places.
      char x[kBuffer];
      std::memcpy(x, d, m);
      d[0] = '0';
      d[1] = '.';
      std::memset(d + 2, '0', dec - m);
      std::memcpy(d + 2 + dec - m, x, m);
      n = sign + dec + 2;
    }
    if (n >= kBuffer) return false;
  }
  if (pad && width >= n) {
    std::memmove(d + width - n, d, n - sign);
    std::memset(d, '0', width - n);
    n = width;
  }
  if (n == width + 1 && d[0] == '0') {
    // One character too many: the leading zero goes.
    std::memmove(d, d + 1, n - sign - 1);
    n = width;
  }
  *ok = n <= width;
  const int32_t keep = pad ? width : std::min(n, width);
  std::memcpy(out, t, keep);
  out[keep] = 0;
  return true;
}

namespace {
// IN, DST (index, declared), DEC, WIDTH, PAD, OK: the text goes to DST when
// DST has room for it and its NUL; otherwise OK FALSE and DST stays.
void ToText(uint8_t* db, const uint16_t* o, const char* digits, bool implied) {
  char out[40];
  bool ok = false;
  TextArray dst = Text(db, o[1], o[2]);
  if (NumberText(digits, I(db, o[3]), I(db, o[4]), t5lib::B(db, o[5]), implied, out, &ok)) {
    const size_t n = std::strlen(out);
    if (n < dst.n) std::memcpy(dst.p, out, n + 1);
    else ok = false;
  }
  SetB(db, o[6], ok);
}

// "%d" of a 32-bit value.
void Decimal(int32_t v, char out[12]) {
  char rev[12];
  uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  int n = 0;
  do {
    rev[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  char* p = out;
  if (v < 0) *p++ = '-';
  while (n) *p++ = rev[--n];
  *p = 0;
}
}  // namespace

uint32_t INTTOASCII(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  char d[12];
  Decimal(I(db, o[0]), d);
  ToText(db, o, d, true);
  return 0;
}
uint32_t DINTTOASCII(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  char d[12];
  Decimal(D(db, o[0]), d);
  ToText(db, o, d, true);
  return 0;
}
uint32_t REALTOASCII(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const int32_t dec = I(db, o[3]), width = I(db, o[4]);
  char d[96] = "";
  // Out-of-range settings are refused by NumberText; the printed text is
  // kept short enough to tell "too long" apart.
  if (dec >= 0 && dec <= 37 && width >= 0 && width <= 39) {
    const double v = t5lib::R(db, o[0]);
    if (t5lib::B(db, o[5])) std::snprintf(d, sizeof d, "%.*f", dec, v);
    else std::snprintf(d, sizeof d, "%*.*f", width, dec, v);
  }
  ToText(db, o, d, false);
  return 0;
}

}  // namespace t5pfb
