// Register-style custom blocks: the first operand of the type-generic ones is
// the type code given by the compiler; the value lives in the typed table of
// its storage class.
#include "ieclib/blocks/t5_pfbmath.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "ieclib/blocks/t5_pfbctu.h"
#include "ieclib/stdlib/t5_str.h"

namespace t5pfb {
namespace {

// Storage kinds of the type codes (SINT is an unsigned byte).
enum class K { Bool, U8, I16, U16, I32, U32, Real, I64, U64, LReal, Time, String, None };

K KindOf(uint16_t t) {
  switch (t) {
    case T5C_BOOL: return K::Bool;
    case T5C_SINT: case T5C_USINT: return K::U8;
    case T5C_INT: return K::I16;
    case T5C_UINT: return K::U16;
    case T5C_DINT: return K::I32;
    case T5C_UDINT: return K::U32;
    case T5C_REAL: return K::Real;
    case T5C_LINT: return K::I64;
    case T5C_ULINT: return K::U64;
    case T5C_LREAL: return K::LReal;
    case T5C_TIME: return K::Time;
    case T5C_STRING: return K::String;
    default: return K::None;
  }
}

// Calls f(T{}) with the C type of an integer kind; false for other kinds.
template <typename F>
bool WithInt(K k, F&& f) {
  switch (k) {
    case K::U8: f(uint8_t{}); return true;
    case K::I16: f(int16_t{}); return true;
    case K::U16: f(uint16_t{}); return true;
    case K::I32: f(int32_t{}); return true;
    case K::U32: f(uint32_t{}); return true;
    case K::I64: f(int64_t{}); return true;
    case K::U64: f(uint64_t{}); return true;
    default: return false;
  }
}

// OUT := IN of any type (STRING through the STRING runtime).
void Copy(uint8_t* db, uint16_t t, uint16_t out, uint16_t in) {
  if (t == T5C_STRING) {
    T5VMStr_Copy(db, out, in);
    return;
  }
  uint8_t* src = t5lib::Var(db, t, in);
  uint8_t* dst = t5lib::Var(db, t, out);
  t5lib::Storage s;
  if (src && dst && t5lib::StorageOf(t, &s)) std::memmove(dst, src, s.size);
}

template <typename T>
T Get(uint8_t* db, uint16_t t, uint16_t i) {
  return Val<T>(db, t, i);
}
template <typename T>
void Set(uint8_t* db, uint16_t t, uint16_t i, T v) {
  SetVal<T>(db, t, i, v);
}

// Unary blocks: type, IN, OUT.
enum class Un { Abs, Not, Sqrt };

template <typename T>
T IntSqrt(T v) {
  if constexpr (std::is_signed_v<T>)
    if (v < 0) return 0;
  if constexpr (sizeof(T) == 8) return static_cast<T>(std::sqrt(static_cast<double>(v)));
  else return static_cast<T>(std::sqrt(static_cast<float>(v)));
}

void Unary(Un op, uint8_t* db, const uint16_t* o) {
  const uint16_t t = o[0], in = o[1], out = o[2];
  const K k = KindOf(t);
  if (k == K::None) return;
  if (k == K::Bool) {
    if (op == Un::Not) SetB(db, out, !t5lib::B(db, in));
    else Copy(db, t, out, in);
    return;
  }
  if (k == K::Real || k == K::LReal) {
    if (op == Un::Not) Copy(db, t, out, in);
    else if (k == K::Real) {
      float v = Get<float>(db, t, in);
      Set<float>(db, t, out, op == Un::Abs ? std::fabs(v) : (v < 0 ? 0.0f : std::sqrt(v)));
    } else {
      double v = Get<double>(db, t, in);
      Set<double>(db, t, out, op == Un::Abs ? std::fabs(v) : (v < 0 ? 0.0 : std::sqrt(v)));
    }
    return;
  }
  if (!WithInt(k, [&](auto z) {
        using T = decltype(z);
        T v = Get<T>(db, t, in);
        if (op == Un::Not) v = static_cast<T>(~v);
        else if (op == Un::Sqrt) v = IntSqrt(v);
        else if constexpr (std::is_signed_v<T>) {
          // The most negative value has no absolute value and stays.
          if (v < 0 && v != std::numeric_limits<T>::min()) v = static_cast<T>(-v);
        }
        Set<T>(db, t, out, v);
      }))
    Copy(db, t, out, in);
}

// Binary blocks: type, A, B, OUT.
enum class Bin { And, Or, Xor, Mod };

void Binary(Bin op, uint8_t* db, const uint16_t* o) {
  const uint16_t t = o[0], a = o[1], b = o[2], out = o[3];
  const K k = KindOf(t);
  if (k == K::None) return;
  if (k == K::Bool) {
    if (op == Bin::And) SetB(db, out, t5lib::B(db, a) && t5lib::B(db, b));
    else if (op == Bin::Or) SetB(db, out, t5lib::B(db, a) || t5lib::B(db, b));
    else Copy(db, t, out, a);
    return;
  }
  if (op == Bin::Mod && (k == K::Real || k == K::LReal)) {
    if (k == K::Real) {
      float y = Get<float>(db, t, b);
      Set<float>(db, t, out, y == 0 ? 0.0f : std::fmod(Get<float>(db, t, a), y));
    } else {
      double y = Get<double>(db, t, b);
      Set<double>(db, t, out, y == 0 ? 0.0 : std::fmod(Get<double>(db, t, a), y));
    }
    return;
  }
  if (!WithInt(k, [&](auto z) {
        using T = decltype(z);
        T x = Get<T>(db, t, a), y = Get<T>(db, t, b), r;
        switch (op) {
          case Bin::And: r = static_cast<T>(x & y); break;
          case Bin::Or: r = static_cast<T>(x | y); break;
          case Bin::Xor: r = static_cast<T>(x ^ y); break;
          default:
            // Remainders take the sign of the dividend; by 0 (and the one
            // overflowing signed case, by -1) they are 0.
            if constexpr (std::is_signed_v<T>) r = (y == 0 || y == -1) ? T{0} : static_cast<T>(x % y);
            else r = y == 0 ? T{0} : static_cast<T>(x % y);
        }
        Set<T>(db, t, out, r);
      }))
    Copy(db, t, out, a);
}

// Shifts and rotations: type, IN, N, OUT.
enum class Sh { Left, Right, RotLeft, RotRight };

void Shift(Sh op, uint8_t* db, const uint16_t* o) {
  const uint16_t t = o[0], in = o[1], nIdx = o[2], out = o[3];
  const K k = KindOf(t);
  if (k == K::None) return;
  if (!WithInt(k, [&](auto z) {
        using T = decltype(z);
        using U = std::make_unsigned_t<T>;
        constexpr uint32_t bits = sizeof(T) * 8;
        U v = static_cast<U>(Get<T>(db, t, in));
        uint32_t n = static_cast<uint32_t>(static_cast<uint64_t>(Get<T>(db, t, nIdx)) & 0xFF);
        U r;
        switch (op) {
          case Sh::Left: r = n < bits ? static_cast<U>(v << n) : U{0}; break;
          case Sh::Right: r = n < bits ? static_cast<U>(v >> n) : U{0}; break;
          case Sh::RotLeft: r = std::rotl(v, static_cast<int>(n % bits)); break;
          default: r = std::rotr(v, static_cast<int>(n % bits)); break;
        }
        Set<T>(db, t, out, static_cast<T>(r));
      }))
    Copy(db, t, out, in);
}

// Range test with the limits of LIM: in [lo, hi], or outside (hi, lo) for an
// inverted range.
template <typename T>
bool InRange(T lo, T x, T hi) {
  return hi >= lo ? (lo <= x && x <= hi) : (x < hi || x > lo);
}

}  // namespace

uint32_t ABS(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) Unary(Un::Abs, db, o);
  return Answer(c);
}
uint32_t NOT_MASK(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) Unary(Un::Not, db, o);
  return Answer(c);
}
uint32_t SQRT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) Unary(Un::Sqrt, db, o);
  return Answer(c);
}
uint32_t AND_MASK(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) Binary(Bin::And, db, o);
  return Answer(c);
}
uint32_t OR_MASK(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) Binary(Bin::Or, db, o);
  return Answer(c);
}
uint32_t XOR_MASK(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) Binary(Bin::Xor, db, o);
  return Answer(c);
}
uint32_t MOD(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) Binary(Bin::Mod, db, o);
  return Answer(c);
}
uint32_t SHL(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) Shift(Sh::Left, db, o);
  return Answer(c);
}
uint32_t SHR(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) Shift(Sh::Right, db, o);
  return Answer(c);
}
uint32_t ROL(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) Shift(Sh::RotLeft, db, o);
  return Answer(c);
}
uint32_t ROR(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) Shift(Sh::RotRight, db, o);
  return Answer(c);
}

// type, G, IN0, IN1, OUT.
uint32_t SEL(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun && KindOf(o[0]) != K::None) Copy(db, o[0], o[4], t5lib::B(db, o[1]) ? o[3] : o[2]);
  return Answer(c);
}

// type, LOW, TEST, HIGH, Q.
uint32_t LIM(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const uint16_t t = o[0], lo = o[1], x = o[2], hi = o[3], q = o[4];
  const K k = KindOf(t);
  bool in = false;  // a kind without a comparison is never inside
  if (k == K::None) return 0;
  if (k == K::Real || k == K::LReal) {
    // Real ranges are taken with a margin of 1.0.
    double l = k == K::Real ? Get<float>(db, t, lo) : Get<double>(db, t, lo);
    double v = k == K::Real ? Get<float>(db, t, x) : Get<double>(db, t, x);
    double h = k == K::Real ? Get<float>(db, t, hi) : Get<double>(db, t, hi);
    in = h >= l ? (l - 1.0 < v && v < h + 1.0) : (v >= l + 1.0 || v <= h - 1.0);
  } else if (k == K::String) {
    auto first = [&](uint16_t s) {
      uint8_t* p = T5VMStr_GetText(db, s);
      return p ? *p : uint8_t{0};
    };
    in = InRange(first(lo), first(x), first(hi));
  } else if (k == K::Bool || k == K::Time) {
    in = k == K::Bool ? InRange(t5lib::U8(db, lo), t5lib::U8(db, x), t5lib::U8(db, hi))
                      : InRange(t5lib::T(db, lo), t5lib::T(db, x), t5lib::T(db, hi));
  } else {
    WithInt(k, [&](auto z) {
      using T = decltype(z);
      in = InRange(Get<T>(db, t, lo), Get<T>(db, t, x), Get<T>(db, t, hi));
    });
  }
  SetB(db, q, in);
  return 0;
}

// IN, INMIN, INMAX, OUTMIN, OUTMAX, OUT (INT).
uint32_t SCALEINT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const int32_t in = I(db, o[0]), inMin = I(db, o[1]), inMax = I(db, o[2]), outMin = I(db, o[3]),
                outMax = I(db, o[4]);
  const int32_t span = static_cast<int16_t>(outMax - outMin);
  int32_t div = static_cast<int16_t>(inMax - inMin);
  if (div == 0) div = 1;
  const int32_t product = span * (in - inMin);
  SetI(db, o[5], static_cast<int16_t>(outMin + product / div));
  return 0;
}

// The same with REAL.
uint32_t SCALEREAL(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const float in = t5lib::R(db, o[0]), inMin = t5lib::R(db, o[1]), inMax = t5lib::R(db, o[2]),
              outMin = t5lib::R(db, o[3]), outMax = t5lib::R(db, o[4]);
  float div = inMax - inMin;
  if (inMax == inMin) div = 1.0f;
  SetR(db, o[5], outMin + (in - inMin) * (outMax - outMin) / div);
  return 0;
}

namespace {
enum class BitOp { Test, Set, Clear };

// ARR (index, declared count), SIZE (bytes), BITNO (1-based), Q.
void BitBlock(BitOp op, uint8_t* db, const uint16_t* o) {
  const int32_t size = I(db, o[2]), b = I(db, o[3]);
  const uint16_t q = o[4];
  SetB(db, q, false);
  // A bit number below 1 names no bit.
  if (size <= 0 || b < 1 || b > size * 8) return;
  const uint32_t w = static_cast<uint32_t>(b - 1) / 16, k = static_cast<uint32_t>(b - 1) % 16;
  uint8_t* arr;
  if (w >= ArrayAt(db, T5C_INT, o[0], o[1], &arr)) return;
  uint16_t v;
  std::memcpy(&v, arr + 2 * w, 2);
  if (op == BitOp::Test) {
    SetB(db, q, (v >> k) & 1);
    return;
  }
  v = op == BitOp::Set ? static_cast<uint16_t>(v | (1u << k)) : static_cast<uint16_t>(v & ~(1u << k));
  std::memcpy(arr + 2 * w, &v, 2);
  SetB(db, q, true);
}
}  // namespace

uint32_t BITTEST(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) BitBlock(BitOp::Test, db, o);
  return Answer(c);
}
uint32_t BITSET(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) BitBlock(BitOp::Set, db, o);
  return Answer(c);
}
uint32_t BITCLEAR(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) BitBlock(BitOp::Clear, db, o);
  return Answer(c);
}

// Register counters, 2-byte instance: CU/CD, RESET/LOAD, PV; Q, CV. They
// count in every call while their input is TRUE.
constexpr uint32_t kCounterSize = 2;

uint32_t CTU(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* o) {
  if (c != kCmdRun || !in) return Answer(c, kCounterSize);
  CtuRun(t5lib::AreaOf(db, T5TB_DATA8), t5lib::AreaOf(db, T5TB_DATA16), in, o);
  return 0;
}

uint32_t CTD(uint16_t c, uint8_t* db, uint8_t*, uint8_t* in, const uint16_t* o) {
  if (c != kCmdRun || !in) return Answer(c, kCounterSize);
  int16_t count;
  std::memcpy(&count, in, 2);
  if (t5lib::B(db, o[1])) count = I(db, o[2]);
  else if (t5lib::B(db, o[0]) && count > 0) --count;
  std::memcpy(in, &count, 2);
  SetB(db, o[3], count <= 0);
  SetI(db, o[4], count);
  return 0;
}

// type, SRC (index, declared), DST (index, declared), N.
uint32_t MVB(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const uint32_t w = IntWidth(o[0]);
  if (!w) return 0;
  uint8_t *src, *dst;
  const uint32_t ns = ArrayAt(db, o[0], o[1], o[2], &src), nd = ArrayAt(db, o[0], o[3], o[4], &dst);
  const uint32_t n = CheckedCount(I(db, o[5]), ns, nd);
  if (n) std::memmove(dst, src, size_t{n} * w);
  return 0;
}

// type, VALUE (INT), DST (index, declared), N: the 16-bit value into every
// half-word of the first N elements.
uint32_t FILL(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const uint32_t w = IntWidth(o[0]);
  if (w < 2) return 0;
  uint8_t* dst;
  const uint32_t n = CheckedCount(I(db, o[4]), ArrayAt(db, o[0], o[2], o[3], &dst));
  const uint16_t v = static_cast<uint16_t>(I(db, o[1]));
  for (uint32_t i = 0; i < n * w / 2; ++i) std::memcpy(dst + 2 * i, &v, 2);
  return 0;
}

namespace {
// Element width of the shift and rotation blocks (8, 16, 32 bits only).
uint32_t ShiftWidth(uint16_t t) {
  uint32_t w = IntWidth(t);
  return w == 8 ? 0 : w;
}
}  // namespace

// type, SHIFTS (INT), ARR (index, declared), LEN (DINT), DIR (BOOL),
// FILLIN, OUTV (of the type).
uint32_t MULTISHIFT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const uint16_t t = o[0];
  const uint32_t w = ShiftWidth(t);
  uint8_t* a;
  const uint32_t len = CheckedCount(t5lib::D(db, o[4]), ArrayAt(db, t, o[2], o[3], &a));
  // A shift by the whole length or more empties the array.
  const uint32_t n = std::min<uint32_t>(static_cast<uint16_t>(I(db, o[1])), len);
  const uint8_t* fill = t5lib::Var(db, t, o[6]);
  uint8_t* outv = t5lib::Var(db, t, o[7]);
  if (!w || !n || !fill || !outv) return 0;
  const size_t keep = size_t{len - n} * w;
  if (t5lib::B(db, o[5])) {
    std::memcpy(outv, a + size_t{len - n} * w, w);
    std::memmove(a + size_t{n} * w, a, keep);
    for (uint32_t i = 0; i < n; ++i) std::memcpy(a + size_t{i} * w, fill, w);
  } else {
    std::memcpy(outv, a + size_t{n - 1} * w, w);
    std::memmove(a, a + size_t{n} * w, keep);
    for (uint32_t i = len - n; i < len; ++i) std::memcpy(a + size_t{i} * w, fill, w);
  }
  return 0;
}

namespace {
template <typename T>
void Rotate(uint8_t* a, uint32_t len, uint32_t n, bool up) {
  T* p = reinterpret_cast<T*>(a);
  std::rotate(p, p + (up ? len - n : n), p + len);
}
}  // namespace

// type, SHIFTS (INT), ARR (index, declared), LEN (DINT), DIR (BOOL): the
// first LEN elements rotate by SHIFTS modulo LEN.
uint32_t MULTIROT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const uint32_t w = ShiftWidth(o[0]);
  uint8_t* a;
  const uint32_t len = CheckedCount(t5lib::D(db, o[4]), ArrayAt(db, o[0], o[2], o[3], &a));
  if (!w || !len) return 0;
  const uint32_t n = CheckedCount(I(db, o[1]), INT64_MAX) % len;
  if (!n) return 0;
  const bool up = t5lib::B(db, o[5]);
  // Bytes rotated by n elements' widths are the same rotation.
  if (reinterpret_cast<uintptr_t>(a) % w) {
    Rotate<uint8_t>(a, len * w, n * w, up);
    return 0;
  }
  switch (w) {
    case 1: Rotate<uint8_t>(a, len, n, up); break;
    case 2: Rotate<uint16_t>(a, len, n, up); break;
    default: Rotate<uint32_t>(a, len, n, up); break;
  }
  return 0;
}

}  // namespace t5pfb
