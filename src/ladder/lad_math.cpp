// Arithmetic, bitwise, shift and compare instructions. Operands come from the
// word stack (a pushed first, b last); faults clear the rung flag and never
// stop the scan.
#include "ladder/lad_math.h"

#include <cmath>
#include <initializer_list>

#include "ladder/lad_ovf.h"
#include "ladder/ladder.h"

namespace {

inline void clearFlag() { *l_ptr = 0; }

// ---- Operand access -------------------------------------------------------------------
// 16-bit: a at w_ptr[-2], b at w_ptr[-1]; 32-bit: a at w_ptr-4, b at w_ptr-2.

template <typename F>
bool bin16(F f) {
  if (!Lad_WHas(2)) return Lad_Fail();
  uint16_t b = *--w_ptr;
  f(w_ptr[-1], b);
  return true;
}

template <typename F>
bool bin32(F f) {
  if (!Lad_WHas(4)) return Lad_Fail();
  w_ptr -= 2;
  uint32_t b = Lad_W32(w_ptr);
  uint32_t a = Lad_W32(w_ptr - 2);
  Lad_W32Set(w_ptr - 2, f(a, b));
  return true;
}

template <typename F>
bool un16(F f) {
  if (!Lad_WHas(1)) return Lad_Fail();
  w_ptr[-1] = f(w_ptr[-1]);
  return true;
}

template <typename F>
bool un32(F f) {
  if (!Lad_WHas(2)) return Lad_Fail();
  Lad_W32Set(w_ptr - 2, f(Lad_W32(w_ptr - 2)));
  return true;
}

// ---- Bitwise and shifts ------------------------------------------------------------------

bool opBitwise16(unsigned op) {  // 100-102
  return bin16([op](uint16_t& a, uint16_t b) {
    a = op == 100 ? (a & b) : op == 101 ? (a | b) : (a ^ b);
  });
}
bool opNot16(unsigned) {  // 103
  return un16([](uint16_t x) { return static_cast<uint16_t>(~x); });
}
bool opBitwise32(unsigned op) {  // 104-106
  return bin32([op](uint32_t a, uint32_t b) { return op == 104 ? (a & b) : op == 105 ? (a | b) : (a ^ b); });
}
bool opNot32(unsigned) {  // 107
  return un32([](uint32_t x) { return ~x; });
}
bool opShift16(unsigned op) {  // 110, 111
  return bin16([op](uint16_t& a, uint16_t b) {
    unsigned n = b & 0xFFu;
    if (n >= 16) a = 0;
    else a = static_cast<uint16_t>(op == 110 ? a << n : a >> n);
  });
}
bool opRotate16(unsigned op) {  // 112, 113
  return bin16([op](uint16_t& a, uint16_t b) {
    unsigned n = b & 15u;
    if (n == 0) return;
    if (op == 112) a = static_cast<uint16_t>(a << n | a >> (16 - n));
    else a = static_cast<uint16_t>(a >> n | a << (16 - n));
  });
}
bool opShift32(unsigned op) {  // 114, 115
  return bin32([op](uint32_t a, uint32_t b) -> uint32_t {
    unsigned n = b & 0xFFu;
    if (n >= 32) return 0;
    return op == 114 ? a << n : a >> n;
  });
}
bool opRotate32(unsigned op) {  // 116, 117
  return bin32([op](uint32_t a, uint32_t b) -> uint32_t {
    unsigned n = b & 31u;
    if (n == 0) return a;
    return op == 116 ? (a << n | a >> (32 - n)) : (a >> n | a << (32 - n));
  });
}
bool opShiftU8(unsigned op) {  // 270, 271
  return bin16([op](uint16_t& a, uint16_t b) {
    unsigned v = a & 0xFFu, n = b & 0xFFu;
    a = n >= 8 ? 0 : static_cast<uint16_t>((op == 270 ? v << n : v >> n) & 0xFFu);
    *l_ptr = 1;
  });
}
bool opRotateU8(unsigned op) {  // 272, 273
  return bin16([op](uint16_t& a, uint16_t b) {
    unsigned v = a & 0xFFu, n = b & 7u;
    if (n) v = op == 272 ? (v << n | v >> (8 - n)) : (v >> n | v << (8 - n));
    a = static_cast<uint16_t>(v & 0xFFu);
  });
}

// ---- Integer arithmetic ------------------------------------------------------------------

bool opArithS16(unsigned op) {  // 120-122
  return bin16([op](uint16_t& a, uint16_t b) {
    int32_t x = static_cast<int16_t>(a), y = static_cast<int16_t>(b);
    int32_t r = op == 120 ? x + y : op == 121 ? x - y : x * y;
    if (r < -32768 || r > 32767) clearFlag();
    a = static_cast<uint16_t>(r);
  });
}
bool opDivS16(unsigned op) {  // 123 quotient, 141 remainder
  return bin16([op](uint16_t& a, uint16_t b) {
    int32_t x = static_cast<int16_t>(a), y = static_cast<int16_t>(b);
    if (y == 0) {
      clearFlag();
      return;
    }
    a = static_cast<uint16_t>(op == 123 ? x / y : x % y);
  });
}
bool opAddSubS32(unsigned op) {  // 124, 125
  return bin32([op](uint32_t a, uint32_t b) {
    int32_t r;
    int ovf = op == 124 ? LH_AddInt32(&r, static_cast<int32_t>(a), static_cast<int32_t>(b))
                        : LH_SubInt32(&r, static_cast<int32_t>(a), static_cast<int32_t>(b));
    if (ovf) clearFlag();
    return static_cast<uint32_t>(r);
  });
}
bool opMulS32(unsigned) {  // 126
  return bin32([](uint32_t a, uint32_t b) {
    int32_t r;
    if (LH_MulInt32(&r, static_cast<int32_t>(a), static_cast<int32_t>(b))) clearFlag();
    return static_cast<uint32_t>(r);
  });
}
bool opDivS32(unsigned op) {  // 127 quotient, 144 remainder
  return bin32([op](uint32_t a, uint32_t b) -> uint32_t {
    int32_t x = static_cast<int32_t>(a), y = static_cast<int32_t>(b);
    if (y == 0) {
      clearFlag();
      return a;
    }
    if (x == INT32_MIN && y == -1) {  // the quotient does not fit: overflow
      clearFlag();
      return op == 127 ? 0x80000000u : 0u;
    }
    return static_cast<uint32_t>(op == 127 ? x / y : x % y);
  });
}
bool opAbsS16(unsigned) {  // 140
  return un16([](uint16_t x) {
    int16_t v = static_cast<int16_t>(x);
    return v < 0 ? static_cast<uint16_t>(-static_cast<int32_t>(v)) : x;
  });
}
bool opSqrtU16(unsigned) {  // 142
  return un16([](uint16_t x) {
    if (x & 0x8000u) clearFlag();
    return static_cast<uint16_t>(isqrt(x));
  });
}
bool opAbsS32(unsigned) {  // 143
  return un32([](uint32_t x) -> uint32_t {
    int32_t v = static_cast<int32_t>(x);
    if (v == INT32_MIN) {
      clearFlag();
      return x;
    }
    return static_cast<uint32_t>(v < 0 ? -v : v);
  });
}
bool opSqrtU32(unsigned) {  // 145
  return un32([](uint32_t x) -> uint32_t {
    if (x & 0x80000000u) clearFlag();
    return lsqrt(x);
  });
}
bool opMulU8(unsigned) {  // 260
  return bin16([](uint16_t& a, uint16_t b) {
    unsigned p = (a & 0xFFu) * (b & 0xFFu);
    if (p > 255) clearFlag();
    a = static_cast<uint16_t>(p & 0xFFu);
  });
}
bool opDivU8(unsigned) {  // 261
  return bin16([](uint16_t& a, uint16_t b) {
    unsigned y = b & 0xFFu;
    if (y == 0) {
      clearFlag();
      return;
    }
    a = static_cast<uint16_t>((a & 0xFF00u) | ((a & 0xFFu) / y));
  });
}
bool opMulU16(unsigned) {  // 262
  return bin16([](uint16_t& a, uint16_t b) {
    uint32_t p = static_cast<uint32_t>(a) * b;
    if (p > 65535) clearFlag();
    a = static_cast<uint16_t>(p);
  });
}
bool opDivU16(unsigned) {  // 263
  return bin16([](uint16_t& a, uint16_t b) {
    if (b == 0) {
      clearFlag();
      return;
    }
    a = static_cast<uint16_t>(a / b);
  });
}
bool opMulU32(unsigned) {  // 264
  return bin32([](uint32_t a, uint32_t b) {
    uint32_t r;
    if (LH_MulUInt32(&r, a, b)) clearFlag();
    return r;
  });
}
bool opDivU32(unsigned) {  // 265
  return bin32([](uint32_t a, uint32_t b) {
    if (b == 0) {
      clearFlag();
      return a;
    }
    return a / b;
  });
}
bool opArithS8(unsigned op) {  // 266-268
  return bin16([op](uint16_t& a, uint16_t b) {
    int32_t x = static_cast<int8_t>(a & 0xFFu), y = static_cast<int8_t>(b & 0xFFu);
    int32_t r = op == 266 ? x + y : op == 267 ? x - y : x * y;
    if (r < -128 || r > 127) clearFlag();
    a = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(r & 0xFF)));
  });
}
bool opDivS8(unsigned) {  // 269
  return bin16([](uint16_t& a, uint16_t b) {
    int32_t x = static_cast<int8_t>(a & 0xFFu), y = static_cast<int8_t>(b & 0xFFu);
    if (y == 0) {
      clearFlag();
      return;
    }
    a = static_cast<uint16_t>((a & 0xFF00u) | (static_cast<uint32_t>(x / y) & 0xFFu));
  });
}

// The same operation on a 16-bit or a 32-bit operand pair.
template <typename T, typename F>
bool binU(F f) {
  if constexpr (sizeof(T) == 2) return bin16([f](uint16_t& a, uint16_t b) { a = f(a, b); });
  else return bin32(f);
}

// 289 add (carry), 290 subtract (borrow), 291 square root, 292 modulo.
template <typename T>
bool unsignedOp(unsigned op) {
  switch (op) {
    case 289:
      return binU<T>([](T a, T b) -> T {
        T s = static_cast<T>(a + b);
        if (s < a) clearFlag();
        return s;
      });
    case 290:
      return binU<T>([](T a, T b) -> T {
        if (a < b) clearFlag();
        return static_cast<T>(a - b);
      });
    case 291:
      if constexpr (sizeof(T) == 2) return un16([](uint16_t x) { return isqrt(x); });
      else return un32([](uint32_t x) { return lsqrt(x); });
    default:
      return binU<T>([](T a, T b) -> T {
        if (b == 0) {
          clearFlag();
          return a;
        }
        return static_cast<T>(a % b);
      });
  }
}

// 289-292: the word after the opcode selects 16 (32) or 32 bits (160).
bool opUnsignedSel(unsigned op) {
  uint16_t sel;
  if (!Lad_Token(&lad_pc, &sel)) return Lad_Fail();
  if (sel == 32) return unsignedOp<uint16_t>(op);
  if (sel == 160) return unsignedOp<uint32_t>(op);
  return true;  // other selectors: nothing happens
}

// ---- REAL arithmetic and functions ---------------------------------------------------------

// Stores r as the result; clears the flag when an operand or the result is invalid.
inline uint32_t realResult(float r, bool operandsValid, bool testResult = true) {
  if (!operandsValid || (testResult && !LadReal_Valid(r))) clearFlag();
  return LadReal_Bits(r);
}

bool opRealBinary(unsigned op) {  // 128-131, 147, 149
  return bin32([op](uint32_t ab, uint32_t bb) -> uint32_t {
    float a = LadReal_FromBits(ab), b = LadReal_FromBits(bb);
    bool valid = LadReal_Valid(a) && LadReal_Valid(b);
    switch (op) {
      case 128: return realResult(a + b, valid);
      case 129: return realResult(a - b, valid);
      case 130: return realResult(a * b, valid);
      case 131:
        if (b == 0.0f) {  // the divisor is dropped, the dividend kept
          clearFlag();
          return ab;
        }
        return realResult(a / b, valid);
      case 147:
        if (b == 0.0f) clearFlag();
        return realResult(static_cast<float>(std::fmod(static_cast<double>(a), static_cast<double>(b))), valid);
      default:
        return realResult(static_cast<float>(std::pow(static_cast<double>(a), static_cast<double>(b))), valid);
    }
  });
}

bool opRealUnary(unsigned op) {  // 108, 109, 146, 148, 150-158
  return un32([op](uint32_t xb) -> uint32_t {
    float x = LadReal_FromBits(xb);
    bool valid = LadReal_Valid(x);
    switch (op) {
      case 108:
        return realResult(static_cast<float>(static_cast<double>(x) * 6.2831853 / 360.0), valid, false);
      case 109:
        return realResult(static_cast<float>(static_cast<double>(x) * 360.0 / 6.2831853), valid, false);
      case 146:
        return realResult(LadReal_FromBits(xb & 0x7FFFFFFFu), valid, false);
      case 148:
        if (xb & 0x80000000u) {  // negative, -0.0 included
          clearFlag();
          return LadReal_Bits(2139095040.0f);
        }
        return realResult(std::sqrt(x), valid);
      case 150:
        if (x <= 0.0f) clearFlag();
        return realResult(std::log10(x), valid);
      case 151:
        if (x > 88.0f) clearFlag();
        return realResult(static_cast<float>(std::exp(static_cast<double>(x))), valid);
      case 152:
        if (x <= 0.0f) clearFlag();
        return realResult(std::log(x), valid);
      case 153: return realResult(std::sin(x), valid);
      case 154: return realResult(std::cos(x), valid);
      case 155: return realResult(std::tan(x), valid);
      case 156:
        if (x < -1.0f || x > 1.0f) clearFlag();
        return realResult(std::asin(x), valid);
      case 157:
        if (x < -1.0f || x > 1.0f) clearFlag();
        return realResult(std::acos(x), valid);
      default:
        return realResult(std::atan(x), valid);
    }
  });
}

// ---- Comparisons -------------------------------------------------------------------------

// The flag is written (1 or 0) or only cleared when the comparison is false.
inline void setFlag(bool r, bool write) {
  if (write) *l_ptr = r ? 1 : 0;
  else if (!r) *l_ptr = 0;
}

template <typename T>
bool relation(unsigned k, T a, T b) {  // k: 0 =, 1 !=, 2 <, 3 >, 4 <=, 5 >=
  switch (k) {
    case 0: return a == b;
    case 1: return a != b;
    case 2: return a < b;
    case 3: return a > b;
    case 4: return a <= b;
    default: return a >= b;
  }
}

bool cmp16(unsigned k, bool write, int kind) {  // kind 0 S16, 1 U16, 2 U8, 3 S8
  if (!Lad_WHas(2)) return Lad_Fail();
  uint16_t a = w_ptr[-2], b = w_ptr[-1];
  w_ptr -= 2;
  bool r;
  switch (kind) {
    case 0: r = relation<int32_t>(k, static_cast<int16_t>(a), static_cast<int16_t>(b)); break;
    case 1: r = relation<uint32_t>(k, a, b); break;
    case 2: r = relation<uint32_t>(k, a & 0xFFu, b & 0xFFu); break;
    default: r = relation<int32_t>(k, static_cast<int8_t>(a & 0xFFu), static_cast<int8_t>(b & 0xFFu));
  }
  setFlag(r, write);
  return true;
}

bool cmp32(unsigned k, int kind) {  // kind 0 S32, 1 U32, 2 REAL; flag cleared when false
  if (!Lad_WHas(4)) return Lad_Fail();
  uint32_t a = Lad_W32(w_ptr - 4), b = Lad_W32(w_ptr - 2);
  w_ptr -= 4;
  bool r;
  switch (kind) {
    case 0: r = relation<int32_t>(k, static_cast<int32_t>(a), static_cast<int32_t>(b)); break;
    case 1: r = relation<uint32_t>(k, a, b); break;
    default: r = relation<float>(k, LadReal_FromBits(a), LadReal_FromBits(b));
  }
  setFlag(r, false);
  return true;
}

bool opCmpS16(unsigned op) { return cmp16(op - 160, true, 0); }          // 160-165
bool opCmpS32(unsigned op) { return cmp32(op - 166, 0); }                // 166-171
bool opCmpReal(unsigned op) { return cmp32(op - 172, 2); }               // 172-177
bool opCmpU8(unsigned op) { return cmp16(op == 280 ? 3 : 5, true, 2); }  // 280, 281
bool opCmpU16(unsigned op) { return cmp16(op == 282 ? 3 : 5, true, 1); } // 282, 283
bool opCmpU32(unsigned op) { return cmp32(op == 284 ? 3 : 5, 1); }       // 284, 285
bool opCmpS8(unsigned op) {                                             // 286-288
  return cmp16(op == 286 ? 0 : op == 287 ? 3 : 5, true, 3);
}

// Range tests: low, high, x pushed in that order.
template <typename T>
bool inRange(T lo, T hi, T x) {
  if (lo < hi) return lo <= x && x <= hi;
  return !(x < lo && x > hi);
}

bool opRangeS16(unsigned) {  // 192
  if (!Lad_WHas(3)) return Lad_Fail();
  w_ptr -= 3;
  *l_ptr = inRange<int32_t>(static_cast<int16_t>(w_ptr[0]), static_cast<int16_t>(w_ptr[1]),
                            static_cast<int16_t>(w_ptr[2])) ? 1 : 0;
  return true;
}
bool opRangeS32(unsigned) {  // 193
  if (!Lad_WHas(6)) return Lad_Fail();
  w_ptr -= 6;
  *l_ptr = inRange<int32_t>(static_cast<int32_t>(Lad_W32(w_ptr)), static_cast<int32_t>(Lad_W32(w_ptr + 2)),
                            static_cast<int32_t>(Lad_W32(w_ptr + 4))) ? 1 : 0;
  return true;
}
bool opRangeReal(unsigned) {  // 194
  if (!Lad_WHas(6)) return Lad_Fail();
  w_ptr -= 6;
  float lo = LadReal_FromBits(Lad_W32(w_ptr)), hi = LadReal_FromBits(Lad_W32(w_ptr + 2)), x = LadReal_FromBits(Lad_W32(w_ptr + 4));
  bool r = lo < hi ? (x >= lo && x <= hi) : (x >= lo || x <= hi);
  *l_ptr = r ? 1 : 0;
  return true;
}

}  // namespace

void LadMath_Register(LadOpFn* t) {
  for (unsigned op = 100; op <= 102; ++op) t[op] = opBitwise16;
  t[103] = opNot16;
  for (unsigned op = 104; op <= 106; ++op) t[op] = opBitwise32;
  t[107] = opNot32;
  t[108] = t[109] = opRealUnary;
  t[110] = t[111] = opShift16;
  t[112] = t[113] = opRotate16;
  t[114] = t[115] = opShift32;
  t[116] = t[117] = opRotate32;
  for (unsigned op = 120; op <= 122; ++op) t[op] = opArithS16;
  t[123] = t[141] = opDivS16;
  t[124] = t[125] = opAddSubS32;
  t[126] = opMulS32;
  t[127] = t[144] = opDivS32;
  for (unsigned op : {128u, 129u, 130u, 131u, 147u, 149u}) t[op] = opRealBinary;
  t[140] = opAbsS16;
  t[142] = opSqrtU16;
  t[143] = opAbsS32;
  t[145] = opSqrtU32;
  t[146] = t[148] = opRealUnary;
  for (unsigned op = 150; op <= 158; ++op) t[op] = opRealUnary;
  for (unsigned op = 160; op <= 165; ++op) t[op] = opCmpS16;
  for (unsigned op = 166; op <= 171; ++op) t[op] = opCmpS32;
  for (unsigned op = 172; op <= 177; ++op) t[op] = opCmpReal;
  t[192] = opRangeS16;
  t[193] = opRangeS32;
  t[194] = opRangeReal;
  t[260] = opMulU8;
  t[261] = opDivU8;
  t[262] = opMulU16;
  t[263] = opDivU16;
  t[264] = opMulU32;
  t[265] = opDivU32;
  for (unsigned op = 266; op <= 268; ++op) t[op] = opArithS8;
  t[269] = opDivS8;
  t[270] = t[271] = opShiftU8;
  t[272] = t[273] = opRotateU8;
  t[280] = t[281] = opCmpU8;
  t[282] = t[283] = opCmpU16;
  t[284] = t[285] = opCmpU32;
  for (unsigned op = 286; op <= 288; ++op) t[op] = opCmpS8;
  for (unsigned op = 289; op <= 292; ++op) t[op] = opUnsignedSel;
}
