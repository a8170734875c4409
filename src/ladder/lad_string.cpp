// String and text-conversion instructions: byte strings with inline texts,
// text to number and number to text with an inline format, and counted
// strings reached through pointers. Every text stays inside the register file
// and the working buffers; a fault clears the rung flag and writes nothing.
#include "ladder/lad_string.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ladder/lad_math.h"
#include "ladder/lad_opcodes.h"
#include "ladder/ladder.h"

// ---- Formats ----------------------------------------------------------------------------

namespace {

constexpr int kMaxField = 258;  // widest width or precision a buffer could hold

bool isIntegerConv(char c) { return c && std::strchr("diouxXc", c); }
bool isFloatingConv(char c) { return c && std::strchr("fFeEgGaA", c); }

// Reads a decimal field (width or precision) into out.
bool field(const char*& p, char*& out) {
  int v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p - '0');
    if (v > kMaxField) return false;
    *out++ = *p++;
  }
  return true;
}

}  // namespace

bool LadFormat_Parse(const uint16_t* tokens, bool floating, LadFormat* out) {
  char src[2 * LAD_FORMAT_WORDS + 1];
  for (uint32_t k = 0; k < LAD_FORMAT_WORDS; ++k) {
    src[2 * k] = static_cast<char>(tokens[k] & 0xFFu);
    src[2 * k + 1] = static_cast<char>(tokens[k] >> 8);
  }
  src[2 * LAD_FORMAT_WORDS] = 0;
  out->conv = 0;
  char* o = out->text;
  for (const char* p = src; *p;) {
    if (*p != '%') {
      *o++ = *p++;
      continue;
    }
    if (p[1] == '%') {
      *o++ = '%';
      *o++ = '%';
      p += 2;
      continue;
    }
    if (out->conv) return false;  // a second conversion
    *o++ = *p++;
    while (*p && std::strchr("-+ #0", *p)) *o++ = *p++;
    if (!field(p, o)) return false;
    if (*p == '.') {
      *o++ = *p++;
      if (!field(p, o)) return false;
    }
    // Length modifiers: h and hh are kept; l names 32 bits on the device.
    if (!floating && *p == 'h') {
      *o++ = *p++;
      if (*p == 'h') *o++ = *p++;
    } else if (*p == 'l') {
      ++p;
    }
    char c = *p++;
    if (floating ? !isFloatingConv(c) : !isIntegerConv(c)) return false;
    *o++ = c;
    out->conv = c;
  }
  *o = 0;
  return true;
}

int LadFormat_Int(const LadFormat& f, char* buf, size_t size, uint32_t value) {
  if (f.conv == 'd' || f.conv == 'i' || f.conv == 'c')
    return std::snprintf(buf, size, f.text, static_cast<int>(static_cast<int32_t>(value)));
  return std::snprintf(buf, size, f.text, static_cast<unsigned>(value));
}

int LadFormat_Double(const LadFormat& f, char* buf, size_t size, double value) {
  return std::snprintf(buf, size, f.text, value);
}

bool LadString_Length(uint32_t at, uint32_t* length) {
  if (at >= PLC_REG_BYTES) return false;
  const uint8_t* p = PlcRegBytes() + at;
  const void* nul = std::memchr(p, 0, PLC_REG_BYTES - at);
  if (!nul) return false;
  *length = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - p);
  return true;
}

namespace {

constexpr uint16_t kKindWord = 0, kKindDword = 1, kKindReal = 2;

uint8_t* bytes() { return PlcRegBytes(); }
inline bool bytesIn(uint64_t byte, uint64_t n) { return byte + n <= PLC_REG_BYTES; }

uint32_t getBytes(uint32_t at, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t k = 0; k < n; ++k) v |= static_cast<uint32_t>(bytes()[at + k]) << (8 * k);
  return v;
}
void putBytes(uint32_t at, uint32_t v, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) bytes()[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// Byte k of an inline text that starts at token position `text`.
inline uint8_t inlineByte(LadderPos text, uint32_t k) {
  uint16_t w = text[k / 2];
  return static_cast<uint8_t>(k % 2 ? w >> 8 : w);
}

// strtol base 10 with the device's 32-bit long (saturating at its limits).
int32_t strtol32(const char* text) {
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Parses a NUL-terminated text as kind 0, 1 or 2: the value and its size in
// bytes (2 or 4), or 0 for another kind.
uint32_t parseNumber(const char* text, uint16_t kind, uint32_t* value) {
  switch (kind) {
    case kKindWord: *value = static_cast<uint16_t>(strtol32(text)); return 2;
    case kKindDword: *value = static_cast<uint32_t>(strtol32(text)); return 4;
    case kKindReal: *value = LadReal_Bits(static_cast<float>(std::strtod(text, nullptr))); return 4;
    default: return 0;
  }
}

// ---- Byte strings -------------------------------------------------------------------------

bool opBytes(unsigned op) {  // LOP_STR_COMPARE, LOP_STR_COMPARE_TEXT, LOP_STR_COPY, LOP_STR_COPY_TEXT
  uint16_t len;
  uint32_t x, y = 0;
  if (!Lad_Token(&lad_pc, &len) || !Lad_ByteOp(&lad_pc, 1, &x)) return Lad_Fail();
  LadderPos text = nullptr;
  if (op == LOP_STR_COMPARE || op == LOP_STR_COPY) {
    if (!Lad_ByteOp(&lad_pc, 1, &y)) return Lad_Fail();
  } else {
    text = lad_pc;
    if (!Lad_Skip(&lad_pc, (len + 1u) / 2u)) return Lad_Fail();
  }
  if (!bytesIn(x, len) || (text == nullptr && !bytesIn(y, len))) {
    Lad_ClearFlag();
    return true;
  }
  uint8_t* b = bytes();
  switch (op) {
    case LOP_STR_COMPARE:
      if (std::memcmp(b + x, b + y, len) != 0) Lad_ClearFlag();
      break;
    case LOP_STR_COMPARE_TEXT:
      for (uint32_t k = 0; k < len; ++k)
        if (b[x + k] != inlineByte(text, k)) {
          Lad_ClearFlag();
          break;
        }
      break;
    case LOP_STR_COPY:
      std::memmove(b + x, b + y, len);
      break;
    default:  // LOP_STR_COPY_TEXT
      for (uint32_t k = 0; k < len; ++k) b[x + k] = inlineByte(text, k);
  }
  return true;
}

bool opLength(unsigned) {  // LOP_STR_LENGTH
  uint32_t d, s, n;
  if (!Lad_WordOp(&lad_pc, 1, &d) || !Lad_ByteOp(&lad_pc, 1, &s)) return Lad_Fail();
  if (!LadString_Length(s, &n)) Lad_ClearFlag();
  else plc_reg[d] = static_cast<uint16_t>(n);
  return true;
}

bool opParse(unsigned) {  // LOP_TEXT_TO_NUMBER
  uint32_t d, s, n, v;
  uint16_t kind;
  if (!Lad_WordOp(&lad_pc, 1, &d) || !Lad_ByteOp(&lad_pc, 1, &s) || !Lad_Token(&lad_pc, &kind)) return Lad_Fail();
  if (kind > kKindReal) return true;
  if (!LadString_Length(s, &n) || (kind != kKindWord && d + 2 > PLC_REG_WORDS)) {
    Lad_ClearFlag();
    return true;
  }
  if (parseNumber(reinterpret_cast<const char*>(bytes() + s), kind, &v) == 2) plc_reg[d] = static_cast<uint16_t>(v);
  else Lad_PutU32(d, v);
  return true;
}

bool opUint64Text(unsigned) {  // LOP_U64_TO_TEXT
  uint32_t d, v;
  if (!Lad_ByteOp(&lad_pc, 1, &d) || !Lad_WordOp(&lad_pc, 4, &v)) return Lad_Fail();
  uint64_t x = static_cast<uint64_t>(Lad_GetU32(v)) | static_cast<uint64_t>(Lad_GetU32(v + 2)) << 32;
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + x % 10);
    x /= 10;
  } while (x);
  if (!bytesIn(d, n + 1u)) {
    Lad_ClearFlag();
    return true;
  }
  for (int k = 0; k < n; ++k) bytes()[d + k] = static_cast<uint8_t>(digits[n - 1 - k]);
  bytes()[d + n] = 0;
  return true;
}

// ---- Number to text ----------------------------------------------------------------------

// Character counts kept by the instructions for a kind that formats nothing.
int g_count187, g_count517, g_count518;

// Formats the value (kinds 0 and 1 from `raw`, kind 2 the REAL in `raw`) into
// buf. Returns the text length, or -1 for a fault (flag to clear, nothing to
// write). Other kinds keep *count.
int formatValue(uint16_t kind, uint32_t raw, const uint16_t* format, char* buf, size_t size, int* count) {
  if (kind > kKindReal) return *count;
  LadFormat f;
  if (!LadFormat_Parse(format, kind == kKindReal, &f)) return -1;
  int n;
  if (kind == kKindReal) {
    float r = LadReal_FromBits(raw);
    if (!LadReal_Valid(r)) return -1;
    n = LadFormat_Double(f, buf, size, static_cast<double>(r));
  } else {
    n = LadFormat_Int(f, buf, size, raw);
  }
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  *count = n;
  return n;
}

// A decimal point before the last k characters; a text no longer than k
// becomes 0.<zeros><digits>, its sign kept in front. -1 when it would not fit.
int insertPoint(char* buf, size_t size, int n, unsigned k) {
  if (k == 0) return n;
  if (static_cast<unsigned>(n) > k) {
    if (static_cast<size_t>(n) + 2 > size) return -1;
    std::memmove(buf + n - k + 1, buf + n - k, k + 1);
    buf[n - k] = '.';
    return n + 1;
  }
  int sign = (n > 0 && (buf[0] == '-' || buf[0] == '+')) ? 1 : 0;
  int digits = n - sign;
  int total = sign + 2 + static_cast<int>(k);
  if (static_cast<size_t>(total) + 1 > size) return -1;
  std::memmove(buf + total - digits, buf + sign, digits);
  buf[sign] = '0';
  buf[sign + 1] = '.';
  std::memset(buf + sign + 2, '0', k - digits);
  buf[total] = 0;
  return total;
}

// Steps 3 and 4 shared by the three instructions: a text of W + 1 characters
// that begins with '0' loses it; a longer text than W is cut (flag cleared).
// Returns the number of characters to store.
uint32_t fitWidth(char*& text, int n, uint32_t width) {
  if (static_cast<uint32_t>(n) == width + 1 && text[0] == '0') {
    ++text;
    --n;
  }
  if (static_cast<uint32_t>(n) > width) {
    Lad_ClearFlag();
    return width;
  }
  return static_cast<uint32_t>(n);
}

// LOP_NUMBER_TO_TEXT and LOP_PTR_NUMBER_TO_TEXT after their operands: value, kind, k, W and the format.
void numberToText(uint32_t dst, uint32_t raw, bool rawOk, uint16_t kind, uint16_t k, uint16_t width,
                  const uint16_t* format, size_t bufSize, int* count) {
  char buf[40] = {};
  if (width + 1u > bufSize || !rawOk) {
    Lad_ClearFlag();
    return;
  }
  int n = formatValue(kind, raw, format, buf, bufSize, count);
  if (n >= 0 && kind <= kKindDword) n = insertPoint(buf, bufSize, n, k);
  if (n < 0) {
    Lad_ClearFlag();
    return;
  }
  char* text = buf;
  uint32_t keep = fitWidth(text, n, width);
  if (!bytesIn(dst, keep + 1u)) {
    Lad_ClearFlag();
    return;
  }
  std::memcpy(bytes() + dst, text, keep);
  bytes()[dst + keep] = 0;
}

bool opNumberText(unsigned) {  // LOP_NUMBER_TO_TEXT
  uint32_t d, s;
  uint16_t kind, k, width;
  if (!Lad_ByteOp(&lad_pc, 1, &d) || !Lad_WordOp(&lad_pc, 1, &s) || !Lad_Token(&lad_pc, &kind) ||
      !Lad_Token(&lad_pc, &k) || !Lad_Token(&lad_pc, &width))
    return Lad_Fail();
  const uint16_t* format = lad_pc;
  if (!Lad_Skip(&lad_pc, LAD_FORMAT_WORDS)) return Lad_Fail();
  bool wide = kind == kKindDword || kind == kKindReal;
  bool ok = !wide || s + 2 <= PLC_REG_WORDS;
  uint32_t raw = ok ? (wide ? Lad_GetU32(s) : plc_reg[s]) : 0;
  numberToText(d, raw, ok, kind, k, width, format, 40, &g_count187);
  return true;
}

// Pointer operands of LOP_CSTR_COPY..LOP_PTR_TEXT_TO_NUMBER: the byte offsets held by two register pairs.
bool pointerPair(uint32_t* d, uint32_t* s) { return Lad_WordOp(&lad_pc, 2, d) && Lad_WordOp(&lad_pc, 2, s); }

bool opPointerNumberText(unsigned op) {  // LOP_PTR_NUMBER_TO_TEXT, LOP_NUMBER_TO_CSTR
  uint32_t dp, sp;
  uint16_t kind, k, width;
  if (!pointerPair(&dp, &sp) || !Lad_Token(&lad_pc, &kind) || !Lad_Token(&lad_pc, &k) ||
      !Lad_Token(&lad_pc, &width))
    return Lad_Fail();
  const uint16_t* format = lad_pc;
  if (!Lad_Skip(&lad_pc, LAD_FORMAT_WORDS)) return Lad_Fail();
  uint32_t size = kind == kKindWord ? 2 : 4, from, dst = 0;
  bool ok = Lad_PtrRoom(sp, size, &from);
  uint32_t raw = ok ? getBytes(from, size) : 0;
  if (op == LOP_PTR_NUMBER_TO_TEXT) {
    dst = Lad_GetU32(dp);
    numberToText(dst, raw, ok, kind, k, width, format, 30, &g_count517);
    return true;
  }
  // LOP_NUMBER_TO_CSTR: into a counted string; W above 255 counts as 256 (stored as 0).
  uint32_t w = width > 255 ? 256 : width;
  char buf[258] = {};
  int n = ok ? formatValue(kind, raw, format, buf, sizeof buf, &g_count518) : -1;
  if (n < 0) {
    Lad_ClearFlag();
    return true;
  }
  char* text = buf;
  uint32_t keep = fitWidth(text, n, w);
  if (keep > 255) {  // the length byte holds 255 at most
    keep = 255;
    Lad_ClearFlag();
  }
  if (!Lad_PtrRoom(dp, keep + 2u, &dst)) {
    Lad_ClearFlag();
    return true;
  }
  bytes()[dst] = static_cast<uint8_t>(w);
  bytes()[dst + 1] = static_cast<uint8_t>(keep);
  std::memcpy(bytes() + dst + 2, text, keep);
  return true;
}

// ---- Text to number through pointers --------------------------------------------------------

bool opPointerParse(unsigned op) {  // LOP_CSTR_TO_NUMBER, LOP_PTR_TEXT_TO_NUMBER
  uint32_t dp, sp;
  uint16_t kind;
  if (!pointerPair(&dp, &sp) || !Lad_Token(&lad_pc, &kind)) return Lad_Fail();
  if (kind > kKindReal) return true;
  char text[256];
  const char* src;
  uint32_t at, n;
  if (op == LOP_CSTR_TO_NUMBER) {
    if (!Lad_PtrRoom(sp, 2, &at) || !bytesIn(at + 2ull, bytes()[at + 1])) {
      Lad_ClearFlag();
      return true;
    }
    n = bytes()[at + 1];
    std::memcpy(text, bytes() + at + 2, n);
    text[n] = 0;
    src = text;
  } else {
    if (!LadString_Length(Lad_GetU32(sp), &n)) {
      Lad_ClearFlag();
      return true;
    }
    src = reinterpret_cast<const char*>(bytes() + Lad_GetU32(sp));
  }
  uint32_t v, size = parseNumber(src, kind, &v), dst;
  if (!Lad_PtrRoom(dp, size, &dst)) {
    Lad_ClearFlag();
    return true;
  }
  putBytes(dst, v, size);
  return true;
}

// ---- Counted strings ----------------------------------------------------------------------

bool opCounted(unsigned op) {  // LOP_CSTR_COPY..LOP_CSTR_GE
  uint32_t dp, sp, d, s;
  if (!pointerPair(&dp, &sp)) return Lad_Fail();
  if (!Lad_PtrRoom(dp, 2, &d) || !Lad_PtrRoom(sp, 2, &s)) {
    Lad_ClearFlag();
    return true;
  }
  uint8_t* b = bytes();
  uint32_t dcap = b[d], dlen = b[d + 1], slen = b[s + 1];
  uint32_t m = dlen < slen ? dlen : slen;
  switch (op) {
    case LOP_CSTR_COPY:
    case LOP_CSTR_APPEND: {
      uint32_t room = op == LOP_CSTR_COPY ? dcap : (dcap > dlen ? dcap - dlen : 0);
      uint32_t n = slen < room ? slen : room;
      uint32_t at = d + 2 + (op == LOP_CSTR_COPY ? 0 : dlen);
      if (!bytesIn(at, n) || !bytesIn(s + 2ull, n)) {
        Lad_ClearFlag();
        return true;
      }
      std::memmove(b + at, b + s + 2, n);
      b[d + 1] = static_cast<uint8_t>(op == LOP_CSTR_COPY ? n : dlen + n);
      return true;
    }
    default: {
      if (!bytesIn(d + 2ull, m) || !bytesIn(s + 2ull, m)) {
        Lad_ClearFlag();
        return true;
      }
      int c = std::memcmp(b + d + 2, b + s + 2, m);
      if (op == LOP_CSTR_EQ) *l_ptr = (c == 0 && dlen == slen) ? 1 : 0;
      else if (op == LOP_CSTR_GT) *l_ptr = c != 0 ? 0xFF : (dlen > slen ? 1 : 0);
      else *l_ptr = c < 0 ? 0 : (dlen >= slen ? 1 : 0);
      return true;
    }
  }
}

}  // namespace

void LadString_Register(LadOpFn* t) {
  for (unsigned op : {LOP_STR_COMPARE, LOP_STR_COMPARE_TEXT, LOP_STR_COPY, LOP_STR_COPY_TEXT})
    t[op] = opBytes;
  t[LOP_TEXT_TO_NUMBER] = opParse;
  t[LOP_NUMBER_TO_TEXT] = opNumberText;
  t[LOP_STR_LENGTH] = opLength;
  t[LOP_U64_TO_TEXT] = opUint64Text;
  for (unsigned op = LOP_CSTR_COPY; op <= LOP_CSTR_GE; ++op) t[op] = opCounted;
  t[LOP_CSTR_TO_NUMBER] = t[LOP_PTR_TEXT_TO_NUMBER] = opPointerParse;
  t[LOP_PTR_NUMBER_TO_TEXT] = t[LOP_NUMBER_TO_CSTR] = opPointerNumberText;
}
