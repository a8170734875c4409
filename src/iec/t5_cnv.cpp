// Conversions between IEC elementary types. REAL to integer saturates to the
// 32- or 64-bit intermediate (NaN gives 0) before the low bits are kept, as
// the device's floating-point unit does.
#include "iec/t5_cnv.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iec/t5_code.h"
#include "iec/t5_db.h"
#include "ieclib/stdlib/t5_str.h"

uint32_t T5VMCnv_SizeOf(uint16_t t) {
  switch (t) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 1;
    case T5C_INT: case T5C_UINT: return 2;
    case T5C_DINT: case T5C_REAL: case T5C_TIME: case T5C_UDINT: return 4;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return 8;
    default: return 0;
  }
}

namespace {

// SINT is not in this list: load() reads it as 0 to 255, so byte 0xFF converted to INT gives 255.
bool isSigned(uint16_t t) { return t == T5C_DINT || t == T5C_INT || t == T5C_LINT; }

// A source value: a float or an integer extended to 64 bits by its signedness.
struct Value {
  bool real = false;
  double f = 0;
  uint64_t u = 0;
};

// Values are copied byte by byte because the address may not be aligned for the type. INT, DINT
// and LINT are sign-extended, so store() can cut the 64 bits to a smaller width and keep negative
// numbers right. A STRING must not come here, as the default case reads 8 bytes.
Value load(const void* p, uint16_t t) {
  Value v;
  const auto* b = static_cast<const uint8_t*>(p);
  switch (t) {
    case T5C_REAL: { float f; std::memcpy(&f, b, 4); v.real = true; v.f = f; break; }
    case T5C_LREAL: { std::memcpy(&v.f, b, 8); v.real = true; break; }
    case T5C_BOOL: v.u = b[0] != 0; break;
    case T5C_SINT: case T5C_USINT: v.u = b[0]; break;
    case T5C_INT: { int16_t x; std::memcpy(&x, b, 2); v.u = static_cast<uint64_t>(int64_t{x}); break; }
    case T5C_UINT: { uint16_t x; std::memcpy(&x, b, 2); v.u = x; break; }
    case T5C_DINT: { int32_t x; std::memcpy(&x, b, 4); v.u = static_cast<uint64_t>(int64_t{x}); break; }
    case T5C_UDINT: case T5C_TIME: { uint32_t x; std::memcpy(&x, b, 4); v.u = x; break; }
    default: std::memcpy(&v.u, b, 8); break;
  }
  return v;
}

int64_t satSigned(double f, int64_t lo, int64_t hi) {
  if (std::isnan(f)) return 0;
  f = std::trunc(f);
  if (f <= static_cast<double>(lo)) return lo;
  // INT64_MAX has no exact double and becomes 2^63 here. Comparing with >= therefore catches 2^63
  // itself, whose cast to int64_t would be undefined.
  if (f >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(f);
}
uint64_t satUnsigned(double f, uint64_t hi) {
  // NaN and negative values have to leave before the cast, which is undefined for them.
  if (std::isnan(f) || f <= 0) return 0;
  f = std::trunc(f);
  if (f >= static_cast<double>(hi)) return hi;
  return static_cast<uint64_t>(f);
}

// Float to the integer destination through the intermediate of the table.
uint64_t realToInt(double f, uint16_t dst, bool bin) {
  switch (dst) {
    case T5C_LINT: return static_cast<uint64_t>(satSigned(f, INT64_MIN, INT64_MAX));
    case T5C_ULINT: return satUnsigned(f, UINT64_MAX);
    case T5C_TIME: case T5C_SINT: return satUnsigned(f, UINT32_MAX);
    case T5C_UDINT: case T5C_USINT: case T5C_UINT:
      if (bin) return satUnsigned(f, UINT32_MAX);
      return static_cast<uint64_t>(satSigned(f, INT32_MIN, INT32_MAX));
    default: return static_cast<uint64_t>(satSigned(f, INT32_MIN, INT32_MAX));
  }
}

void store(void* p, uint16_t dst, uint16_t src, const Value& v, bool bin) {
  auto* b = static_cast<uint8_t*>(p);
  // BOOL is handled first because it tests the whole value; keeping the low byte would turn 256
  // into 0.
  if (dst == T5C_BOOL) {
    b[0] = v.real ? v.f != 0.0 : v.u != 0;
    return;
  }
  if (dst == T5C_REAL || dst == T5C_LREAL) {
    double f = v.real ? v.f
                      : (isSigned(src) ? static_cast<double>(static_cast<int64_t>(v.u))
                                       : static_cast<double>(v.u));
    if (dst == T5C_REAL) {
      // 64-bit integers round once, straight to single precision.
      float r = v.real ? static_cast<float>(v.f)
                       : (isSigned(src) ? static_cast<float>(static_cast<int64_t>(v.u))
                                        : static_cast<float>(v.u));
      std::memcpy(b, &r, 4);
    } else {
      std::memcpy(b, &f, 8);
    }
    return;
  }
  uint64_t u = v.real ? realToInt(v.f, dst, bin) : v.u;
  std::memcpy(b, &u, T5VMCnv_SizeOf(dst));  // little-endian: the low bits
}

bool known(uint16_t t) { return (t >= 1 && t <= 5) || (t >= 10 && t <= 17); }

// Variable (type, index) of the database, null when outside its table.
uint8_t* variable(uint8_t* db, uint16_t t, uint16_t i) {
  if (t == T5C_STRING) return T5Db_String(db, i);
  // The table follows from the width of the type, except that TIME has a table of its own and so
  // must be tested before the other 4-byte types.
  int table = T5VMCnv_SizeOf(t) == 1 ? T5TB_DATA8 : T5VMCnv_SizeOf(t) == 2 ? T5TB_DATA16
            : t == T5C_TIME ? T5TB_TIME : T5VMCnv_SizeOf(t) == 4 ? T5TB_DATA32 : T5TB_DATA64;
  if (i >= T5Db_Alloc(db, table)) return nullptr;
  return T5Db_Table(db, table) + uint32_t{i} * T5VMCnv_SizeOf(t);
}

// A STRING to a number by the STRING runtime's own readers: DINT and the
// narrower integers by the decimal reader that saturates at the 32-bit
// limits (then the low bits), UDINT by digits only, LINT and ULINT by the
// 64-bit reader.
void fromString(uint8_t* d, uint16_t dst, const uint8_t* str) {
  const char* text = reinterpret_cast<const char*>(str + 2);  // NUL-terminated record
  uint64_t u = 0;
  switch (dst) {
    // BOOL looks at the length byte alone: a non-empty string gives 1, even "0".
    // T5VMCnv_SZToNumPtr differs and reads the number.
    case T5C_BOOL: d[0] = str[1] != 0; return;
    case T5C_REAL: { float f = std::strtof(text, nullptr); std::memcpy(d, &f, 4); return; }
    case T5C_LREAL: { double f = std::strtod(text, nullptr); std::memcpy(d, &f, 8); return; }
    case T5C_UDINT: u = T5VMStr_AtoULPtr(str); break;
    case T5C_LINT: case T5C_ULINT: u = static_cast<uint64_t>(T5VMStr_AtoLINTPtr(str)); break;
    default: u = static_cast<uint64_t>(int64_t{T5VMStr_AtoIPtr(str)}); break;
  }
  std::memcpy(d, &u, T5VMCnv_SizeOf(dst));
}

void toString(uint8_t* str, uint16_t src, const uint8_t* s) {
  // The longest 64-bit integer takes 20 characters, so 64 bytes hold each of the formats below.
  char text[64];
  Value v = load(s, src);
  switch (src) {
    case T5C_REAL: case T5C_LREAL: std::snprintf(text, sizeof text, "%g", v.f); break;
    case T5C_BOOL: std::snprintf(text, sizeof text, "%d", s[0] ? 1 : 0); break;
    case T5C_DINT: case T5C_INT: case T5C_LINT:
      std::snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(v.u));
      break;
    // A TIME is a signed count of milliseconds.
    case T5C_TIME: std::snprintf(text, sizeof text, "%" PRId32, static_cast<int32_t>(v.u)); break;
    default: std::snprintf(text, sizeof text, "%" PRIu64, v.u); break;
  }
  T5VMStr_AscForce(str, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)));
}

}  // namespace

// The caller must supply addresses with room for both types. The source is copied into a Value
// before the destination is written, so the two may overlap.
void T5VMCnv_ConvBin(void* dst, const void* src, uint16_t dstType, uint16_t srcType) {
  if (!known(dstType) || !known(srcType) || dstType == T5C_STRING || srcType == T5C_STRING) return;
  store(dst, dstType, srcType, load(src, srcType), true);
}

int T5VMCnv_Convert(uint8_t* db, const uint16_t* w) {
  uint16_t dt = w[2], stype = w[3];
  // Types are checked before the indexes, so an unknown type answers 0 even when an index is out
  // of range.
  if (!known(dt) || !known(stype)) return 0;
  uint8_t* d = variable(db, dt, w[0]);
  uint8_t* s = variable(db, stype, w[1]);
  if (!d || !s) return 1;
  // STRING pairs are sorted out first because load() and store() know only numbers. The text
  // starts at byte 2, after the length in byte 1.
  if (dt == T5C_STRING && stype == T5C_STRING) T5VMStr_AscForce(d, s + 2, s[1]);
  else if (stype == T5C_STRING) fromString(d, dt, s);
  else if (dt == T5C_STRING) toString(d, stype, s);
  else store(d, dt, stype, load(s, stype), false);
  return 0;
}

// The longest text is -9223372036854775808, 20 characters and the NUL, so a 21-byte buffer is
// enough although the limit passed is 32.
void T5VMCnv_NumToSZPtr(const void* value, uint16_t type, char* text) {
  text[0] = 0;
  if (!known(type) || type == T5C_STRING) return;
  Value v = load(value, type);
  switch (type) {
    case T5C_REAL: case T5C_LREAL: std::snprintf(text, 32, "%g", v.f); break;
    // The raw byte is printed here, so a BOOL stored as 5 gives "5", while toString() gives 1.
    case T5C_BOOL: case T5C_SINT: std::snprintf(text, 32, "%u", *static_cast<const uint8_t*>(value)); break;
    case T5C_DINT: case T5C_INT: case T5C_LINT:
      std::snprintf(text, 32, "%" PRId64, static_cast<int64_t>(v.u));
      break;
    default: std::snprintf(text, 32, "%" PRIu64, v.u); break;
  }
}

void T5VMCnv_SZToNumPtr(void* value, uint16_t type, const char* text) {
  auto* b = static_cast<uint8_t*>(value);
  switch (type) {
    case T5C_BOOL: b[0] = std::strtol(text, nullptr, 10) != 0; return;
    case T5C_REAL: { float f = static_cast<float>(std::strtod(text, nullptr)); std::memcpy(b, &f, 4); return; }
    case T5C_LREAL: { double f = std::strtod(text, nullptr); std::memcpy(b, &f, 8); return; }
    case T5C_LINT: case T5C_ULINT: {
      const char* s = text;
      bool neg = *s == '-';
      if (neg) ++s;
      uint64_t v = 0;
      // Digits are gathered in unsigned arithmetic, which covers the full ULINT range and wraps on
      // overflow. Leading spaces or a plus sign end the loop at once and give 0.
      for (; *s >= '0' && *s <= '9'; ++s) v = v * 10 + static_cast<uint64_t>(*s - '0');
      // Subtracting from 0 gives the two's complement pattern: "-5" becomes 2^64 - 5, which reads
      // as -5 in a LINT.
      v = neg ? 0 - v : v;
      std::memcpy(b, &v, 8);
      return;
    }
    case T5C_SINT: case T5C_USINT: case T5C_INT: case T5C_UINT: case T5C_DINT: case T5C_TIME:
    case T5C_UDINT: {
      long l = std::strtol(text, nullptr, 10);
      // The width of long depends on the platform, so the clamp gives the same result on all:
      // "5000000000" into a DINT is 2147483647. Narrower types then keep the low bits, so "70000"
      // into an INT is 4464.
      int64_t v = l < INT32_MIN ? INT32_MIN : l > INT32_MAX ? INT32_MAX : l;
      uint32_t u = static_cast<uint32_t>(v);
      std::memcpy(b, &u, T5VMCnv_SizeOf(type));
      return;
    }
    default: return;
  }
}
