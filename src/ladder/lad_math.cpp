// Arithmetic, bitwise, shift and compare instructions. Operands come from the
// word stack (a pushed first, b last); faults clear the rung flag and never
// stop the scan.
#include "ladder/lad_math.h"

#include <cmath>
#include <initializer_list>

#include "ladder/lad_opcodes.h"
#include "ladder/lad_ovf.h"
#include "ladder/ladder.h"

namespace {

// A handler that meets no fault usually leaves the flag as it was, so a 0 from an earlier
// instruction survives a run of faultless arithmetic.
inline void clearFlag() { *l_ptr = 0; }

// ---- Operand access -------------------------------------------------------------------
// 16-bit: a at w_ptr[-2], b at w_ptr[-1]; 32-bit: a at w_ptr-4, b at w_ptr-2.

template <typename F>
bool bin16(F f) {
  // f receives a by reference in its own stack slot, so whatever it assigns becomes the result. If
  // it returns without assigning, a stays as the result; b is popped in both cases.
  if (!Lad_WHas(2)) return Lad_Fail();
  uint16_t b = *--w_ptr;
  f(w_ptr[-1], b);
  return true;
}

// Unlike bin16, f takes both values by copy and must return the result, so a callback that wants
// to keep the first operand has to return a.
template <typename F>
bool bin32(F f) {
  if (!Lad_WHas(4)) return Lad_Fail();
  // After this step b sits at w_ptr and a two words below it. The result overwrites a, so the
  // stack ends two words lower.
  w_ptr -= 2;
  uint32_t b = Lad_W32(w_ptr);
  uint32_t a = Lad_W32(w_ptr - 2);
  Lad_W32Set(w_ptr - 2, f(a, b));
  return true;
}

// Rewrites the top word in place; the stack height does not change.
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

bool opBitwise16(unsigned op) {  // LOP_AND16..LOP_XOR16
  return bin16([op](uint16_t& a, uint16_t b) {
    // Any opcode other than AND and OR is treated as XOR, so only the three opcodes of this group
    // may be registered for this handler.
    a = op == LOP_AND16 ? (a & b) : op == LOP_OR16 ? (a | b) : (a ^ b);
  });
}
bool opNot16(unsigned) {  // LOP_NOT16
  return un16([](uint16_t x) { return static_cast<uint16_t>(~x); });
}
bool opBitwise32(unsigned op) {  // LOP_AND32..LOP_XOR32
  return bin32([op](uint32_t a, uint32_t b) {
    return op == LOP_AND32 ? (a & b) : op == LOP_OR32 ? (a | b) : (a ^ b);
  });
}
bool opNot32(unsigned) {  // LOP_NOT32
  return un32([](uint32_t x) { return ~x; });
}
bool opShift16(unsigned op) {  // LOP_SHL16, LOP_SHR16
  return bin16([op](uint16_t& a, uint16_t b) {
    // The count is the low byte of b: 0x0103 shifts by 3. Counts from 16 to 255 give 0 instead of
    // wrapping round.
    unsigned n = b & 0xFFu;
    if (n >= 16) a = 0;
    else a = static_cast<uint16_t>(op == LOP_SHL16 ? a << n : a >> n);
  });
}
bool opRotate16(unsigned op) {  // LOP_ROL16, LOP_ROR16
  return bin16([op](uint16_t& a, uint16_t b) {
    // The count is taken modulo 16, so 17 rotates by 1. Rotating 0x8001 left by 1 gives 0x10002 |
    // 0x0001, which the cast cuts to 0x0003.
    unsigned n = b & 15u;
    if (n == 0) return;
    if (op == LOP_ROL16) a = static_cast<uint16_t>(a << n | a >> (16 - n));
    else a = static_cast<uint16_t>(a >> n | a << (16 - n));
  });
}
bool opShift32(unsigned op) {  // LOP_SHL32, LOP_SHR32
  return bin32([op](uint32_t a, uint32_t b) -> uint32_t {
    unsigned n = b & 0xFFu;
    // Shifting a 32-bit value by 32 or more is undefined in C++, so these counts are answered with
    // 0 before the shift.
    if (n >= 32) return 0;
    return op == LOP_SHL32 ? a << n : a >> n;
  });
}
bool opRotate32(unsigned op) {  // LOP_ROL32, LOP_ROR32
  return bin32([op](uint32_t a, uint32_t b) -> uint32_t {
    unsigned n = b & 31u;
    // A count of 0, or a multiple of 32, must leave here: the expression below would otherwise
    // shift by 32 - 0 = 32, which is undefined.
    if (n == 0) return a;
    return op == LOP_ROL32 ? (a << n | a >> (32 - n)) : (a >> n | a << (32 - n));
  });
}
bool opShiftU8(unsigned op) {  // LOP_SHL_U8, LOP_SHR_U8
  return bin16([op](uint16_t& a, uint16_t b) {
    // Only the low bytes of both words take part, and the result has a zero high byte. This
    // handler also writes 1 to the flag whatever it held before, unlike the 16-bit and 32-bit
    // shifts, which do not touch it.
    unsigned v = a & 0xFFu, n = b & 0xFFu;
    a = n >= 8 ? 0 : static_cast<uint16_t>((op == LOP_SHL_U8 ? v << n : v >> n) & 0xFFu);
    *l_ptr = 1;
  });
}
bool opRotateU8(unsigned op) {  // LOP_ROL_U8, LOP_ROR_U8
  return bin16([op](uint16_t& a, uint16_t b) {
    unsigned v = a & 0xFFu, n = b & 7u;
    // v is wider than a byte, so bits rotated out remain above bit 7 until the mask below removes
    // them: 0x81 left by 1 gives 0x103, stored as 0x03.
    if (n) v = op == LOP_ROL_U8 ? (v << n | v >> (8 - n)) : (v >> n | v << (8 - n));
    a = static_cast<uint16_t>(v & 0xFFu);
  });
}

// ---- Integer arithmetic ------------------------------------------------------------------

bool opArithS16(unsigned op) {  // LOP_ADD_S16..LOP_MUL_S16
  return bin16([op](uint16_t& a, uint16_t b) {
    // Operands are sign-extended to 32 bits, where even -32768 * -32768 = 1073741824 fits, so the
    // exact result can be compared with the 16-bit limits.
    int32_t x = static_cast<int16_t>(a), y = static_cast<int16_t>(b);
    int32_t r = op == LOP_ADD_S16 ? x + y : op == LOP_SUB_S16 ? x - y : x * y;
    if (r < -32768 || r > 32767) clearFlag();
    // On overflow the low 16 bits are still stored: 30000 + 10000 = 40000 clears the flag and
    // leaves 0x9C40, which reads back as -25536.
    a = static_cast<uint16_t>(r);
  });
}
bool opDivS16(unsigned op) {  // LOP_DIV_S16 quotient, LOP_MOD_S16 remainder
  return bin16([op](uint16_t& a, uint16_t b) {
    int32_t x = static_cast<int16_t>(a), y = static_cast<int16_t>(b);
    // With a zero divisor the dividend stays on the stack as the result, for the remainder as
    // well.
    if (y == 0) {
      clearFlag();
      return;
    }
    // C++ division truncates toward zero and the remainder takes the dividend's sign: -7 and 2
    // give quotient -3 and remainder -1.
    a = static_cast<uint16_t>(op == LOP_DIV_S16 ? x / y : x % y);
  });
}
bool opAddSubS32(unsigned op) {  // LOP_ADD_S32, LOP_SUB_S32
  return bin32([op](uint32_t a, uint32_t b) {
    int32_t r;
    // The helpers report overflow in their return value and deliver the result through r, which is
    // pushed in either case; overflow only clears the flag.
    int ovf = op == LOP_ADD_S32 ? LH_AddInt32(&r, static_cast<int32_t>(a), static_cast<int32_t>(b))
                        : LH_SubInt32(&r, static_cast<int32_t>(a), static_cast<int32_t>(b));
    if (ovf) clearFlag();
    return static_cast<uint32_t>(r);
  });
}
bool opMulS32(unsigned) {  // LOP_MUL_S32
  return bin32([](uint32_t a, uint32_t b) {
    int32_t r;
    if (LH_MulInt32(&r, static_cast<int32_t>(a), static_cast<int32_t>(b))) clearFlag();
    return static_cast<uint32_t>(r);
  });
}
bool opDivS32(unsigned op) {  // LOP_DIV_S32 quotient, LOP_MOD_S32 remainder
  return bin32([op](uint32_t a, uint32_t b) -> uint32_t {
    int32_t x = static_cast<int32_t>(a), y = static_cast<int32_t>(b);
    if (y == 0) {
      clearFlag();
      return a;
    }
    // INT32_MIN / -1 is undefined in C++, and so is the matching remainder, so this pair must be
    // caught before the division below.
    if (x == INT32_MIN && y == -1) {
      // The quotient does not fit (overflow); the remainder is exactly 0.
      if (op != LOP_DIV_S32) return 0u;
      clearFlag();
      return 0x80000000u;
    }
    return static_cast<uint32_t>(op == LOP_DIV_S32 ? x / y : x % y);
  });
}
bool opAbsS16(unsigned) {  // LOP_ABS_S16
  return un16([](uint16_t x) {
    int16_t v = static_cast<int16_t>(x);
    // The negation is done in 32 bits, where 32768 exists; -32768 therefore gives the bit pattern
    // 0x8000.
    return v < 0 ? static_cast<uint16_t>(-static_cast<int32_t>(v)) : x;
  });
}
bool opSqrtU16(unsigned) {  // LOP_SQRT_U16
  return un16([](uint16_t x) {
    // A set top bit means the operand would be negative as a signed word. It clears the flag, but
    // the root is still taken of the unsigned value, so 40000 yields isqrt(40000).
    if (x & 0x8000u) clearFlag();
    return static_cast<uint16_t>(isqrt(x));
  });
}
bool opAbsS32(unsigned) {  // LOP_ABS_S32
  return un32([](uint32_t x) -> uint32_t {
    int32_t v = static_cast<int32_t>(x);
    // INT32_MIN has no positive counterpart in 32 bits and negating it would overflow, so it is
    // returned unchanged with the flag cleared.
    if (v == INT32_MIN) {
      clearFlag();
      return x;
    }
    return static_cast<uint32_t>(v < 0 ? -v : v);
  });
}
bool opSqrtU32(unsigned) {  // LOP_SQRT_U32
  return un32([](uint32_t x) -> uint32_t {
    if (x & 0x80000000u) clearFlag();
    return lsqrt(x);
  });
}
bool opMulU8(unsigned) {  // LOP_MUL_U8
  return bin16([](uint16_t& a, uint16_t b) {
    unsigned p = (a & 0xFFu) * (b & 0xFFu);
    // The product is judged before it is cut: 20 * 20 = 400 clears the flag and leaves 400 - 256 =
    // 144 in the low byte.
    if (p > 255) clearFlag();
    a = static_cast<uint16_t>(p & 0xFFu);
  });
}
bool opDivU8(unsigned) {  // LOP_DIV_U8
  return bin16([](uint16_t& a, uint16_t b) {
    unsigned y = b & 0xFFu;
    if (y == 0) {
      clearFlag();
      return;
    }
    // The dividend's high byte is kept, unlike in opMulU8, which zeroes it: 0x1264 divided by 7
    // gives 100 / 7 = 14, stored as 0x120E.
    a = static_cast<uint16_t>((a & 0xFF00u) | ((a & 0xFFu) / y));
  });
}
bool opMulU16(unsigned) {  // LOP_MUL_U16
  return bin16([](uint16_t& a, uint16_t b) {
    // Without the cast both factors would be promoted to signed int, and 65535 * 65535 would
    // overflow it. As unsigned, 300 * 300 = 90000 clears the flag and stores 24464.
    uint32_t p = static_cast<uint32_t>(a) * b;
    if (p > 65535) clearFlag();
    a = static_cast<uint16_t>(p);
  });
}
bool opDivU16(unsigned) {  // LOP_DIV_U16
  return bin16([](uint16_t& a, uint16_t b) {
    if (b == 0) {
      clearFlag();
      return;
    }
    a = static_cast<uint16_t>(a / b);
  });
}
bool opMulU32(unsigned) {  // LOP_MUL_U32
  return bin32([](uint32_t a, uint32_t b) {
    uint32_t r;
    if (LH_MulUInt32(&r, a, b)) clearFlag();
    return r;
  });
}
bool opDivU32(unsigned) {  // LOP_DIV_U32
  return bin32([](uint32_t a, uint32_t b) {
    if (b == 0) {
      clearFlag();
      return a;
    }
    return a / b;
  });
}
bool opArithS8(unsigned op) {  // LOP_ADD_S8..LOP_MUL_S8
  return bin16([op](uint16_t& a, uint16_t b) {
    int32_t x = static_cast<int8_t>(a & 0xFFu), y = static_cast<int8_t>(b & 0xFFu);
    int32_t r = op == LOP_ADD_S8 ? x + y : op == LOP_SUB_S8 ? x - y : x * y;
    if (r < -128 || r > 127) clearFlag();
    // The low byte is sign-extended over the whole word. 100 + 50 = 150 clears the flag, becomes
    // 0x96 or -106, and is stored as 0xFF96.
    a = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(r & 0xFF)));
  });
}
bool opDivS8(unsigned) {  // LOP_DIV_S8
  return bin16([](uint16_t& a, uint16_t b) {
    int32_t x = static_cast<int8_t>(a & 0xFFu), y = static_cast<int8_t>(b & 0xFFu);
    if (y == 0) {
      clearFlag();
      return;
    }
    // The quotient replaces the low byte alone and is not sign-extended: 0x00F9 (-7) divided by 2
    // gives -3, stored as 0x00FD. S8 handlers read only the low byte, so they still see -3.
    a = static_cast<uint16_t>((a & 0xFF00u) | (static_cast<uint32_t>(x / y) & 0xFFu));
  });
}

// The same operation on a 16-bit or a 32-bit operand pair.
template <typename T, typename F>
bool binU(F f) {
  // Bridges the two callback styles: bin16 wants a changed in place, bin32 wants the result
  // returned. This lets unsignedOp write each operation once for both widths.
  if constexpr (sizeof(T) == 2) return bin16([f](uint16_t& a, uint16_t b) { a = f(a, b); });
  else return bin32(f);
}

// LOP_ADD_U add (carry), LOP_SUB_U subtract (borrow), LOP_SQRT_U square root, LOP_MOD_U modulo.
template <typename T>
bool unsignedOp(unsigned op) {
  switch (op) {
    case LOP_ADD_U:
      return binU<T>([](T a, T b) -> T {
        // The cast back to T is what makes the carry visible. For 16 bits, 65535 + 1 is computed
        // as int 65536; cut to 0 it is smaller than a, which reveals the wrap.
        T s = static_cast<T>(a + b);
        if (s < a) clearFlag();
        return s;
      });
    case LOP_SUB_U:
      return binU<T>([](T a, T b) -> T {
        // A borrow clears the flag and the difference wraps: 3 - 5 leaves 65534 in 16 bits.
        if (a < b) clearFlag();
        return static_cast<T>(a - b);
      });
    case LOP_SQRT_U:
      // Takes one operand, so it goes through un16 or un32 rather than binU. No top-bit test is
      // made here, unlike in opSqrtU16 and opSqrtU32.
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

// LOP_ADD_U..LOP_MOD_U: the word after the opcode selects 16 (32) or 32 bits (160).
bool opUnsignedSel(unsigned op) {
  uint16_t sel;
  // The selector has to be read even when it turns out to be unknown, otherwise the scan would
  // take it for the next instruction.
  if (!Lad_Token(&lad_pc, &sel)) return Lad_Fail();
  if (sel == 32) return unsignedOp<uint16_t>(op);
  if (sel == 160) return unsignedOp<uint32_t>(op);
  return true;  // other selectors: nothing happens
}

// ---- REAL arithmetic and functions ---------------------------------------------------------

// Stores r as the result; clears the flag when an operand or the result is invalid.
inline uint32_t realResult(float r, bool operandsValid, bool testResult = true) {
  // testResult is false where only the operand's validity counts, as for degree and radian
  // conversion and the absolute value. The result is pushed even when the flag is cleared.
  if (!operandsValid || (testResult && !LadReal_Valid(r))) clearFlag();
  return LadReal_Bits(r);
}

bool opRealBinary(unsigned op) {  // LOP_ADD_REAL..LOP_DIV_REAL, LOP_MOD_REAL, LOP_POW_REAL
  return bin32([op](uint32_t ab, uint32_t bb) -> uint32_t {
    float a = LadReal_FromBits(ab), b = LadReal_FromBits(bb);
    bool valid = LadReal_Valid(a) && LadReal_Valid(b);
    switch (op) {
      case LOP_ADD_REAL: return realResult(a + b, valid);
      case LOP_SUB_REAL: return realResult(a - b, valid);
      case LOP_MUL_REAL: return realResult(a * b, valid);
      case LOP_DIV_REAL:
        // -0.0 compares equal to 0.0 and is caught too. The dividend's original bits are returned.
        if (b == 0.0f) {  // the divisor is dropped, the dividend kept
          clearFlag();
          return ab;
        }
        return realResult(a / b, valid);
      case LOP_MOD_REAL:
        // Unlike division, a zero divisor does not keep the dividend: fmod(a, 0) is NaN, and that
        // is pushed with the flag cleared.
        if (b == 0.0f) clearFlag();
        return realResult(static_cast<float>(std::fmod(static_cast<double>(a), static_cast<double>(b))), valid);
      default:
        return realResult(static_cast<float>(std::pow(static_cast<double>(a), static_cast<double>(b))), valid);
    }
  });
}

// LOP_DEG_TO_RAD, LOP_RAD_TO_DEG, LOP_ABS_REAL, LOP_SQRT_REAL, LOP_LOG_REAL..LOP_ATAN_REAL
bool opRealUnary(unsigned op) {
  return un32([op](uint32_t xb) -> uint32_t {
    float x = LadReal_FromBits(xb);
    bool valid = LadReal_Valid(x);
    switch (op) {
      case LOP_DEG_TO_RAD:
        return realResult(static_cast<float>(static_cast<double>(x) * 6.2831853 / 360.0), valid, false);
      case LOP_RAD_TO_DEG:
        return realResult(static_cast<float>(static_cast<double>(x) * 360.0 / 6.2831853), valid, false);
      case LOP_ABS_REAL:
        return realResult(LadReal_FromBits(xb & 0x7FFFFFFFu), valid, false);
      case LOP_SQRT_REAL:
        // The sign bit is tested rather than the value. The fixed number is pushed in place of the
        // NaN that a square root of a negative value would give.
        if (xb & 0x80000000u) {  // negative, -0.0 included
          clearFlag();
          return LadReal_Bits(2139095040.0f);
        }
        return realResult(std::sqrt(x), valid);
      case LOP_LOG_REAL:
        // The function is still evaluated, so 0 pushes minus infinity and a negative operand
        // pushes NaN.
        if (x <= 0.0f) clearFlag();
        return realResult(std::log10(x), valid);
      case LOP_EXP_REAL:
        // The limit is stricter than the REAL range: exp(88.5) is about 2.7e38 and still fits, yet
        // it clears the flag.
        if (x > 88.0f) clearFlag();
        return realResult(static_cast<float>(std::exp(static_cast<double>(x))), valid);
      case LOP_LN_REAL:
        if (x <= 0.0f) clearFlag();
        return realResult(std::log(x), valid);
      case LOP_SIN_REAL: return realResult(std::sin(x), valid);
      case LOP_COS_REAL: return realResult(std::cos(x), valid);
      case LOP_TAN_REAL: return realResult(std::tan(x), valid);
      case LOP_ASIN_REAL:
        if (x < -1.0f || x > 1.0f) clearFlag();
        return realResult(std::asin(x), valid);
      case LOP_ACOS_REAL:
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
  // With write set, the comparison replaces the flag and can turn a 0 into 1. Without it, a true
  // result changes nothing, so successive comparisons combine as a logical AND.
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

// The kind decides how the words are widened before comparing: 0xFFFF against 1 is less as S16
// (-1) but greater as U16 (65535). Kinds 2 and 3 ignore both high bytes.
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
    // If either value is NaN, != holds and the other five relations are false, which clears the
    // flag.
    default: r = relation<float>(k, LadReal_FromBits(a), LadReal_FromBits(b));
  }
  setFlag(r, false);
  return true;
}

// The subtraction yields relation's k directly, so these opcodes must stay consecutive and in the
// order =, !=, <, >, <=, >=. The S32 and REAL groups depend on the same order.
bool opCmpS16(unsigned op) { return cmp16(op - LOP_EQ_S16, true, 0); }          // LOP_EQ_S16..LOP_GE_S16
bool opCmpS32(unsigned op) { return cmp32(op - LOP_EQ_S32, 0); }                // LOP_EQ_S32..LOP_GE_S32
bool opCmpReal(unsigned op) { return cmp32(op - LOP_EQ_REAL, 2); }               // LOP_EQ_REAL..LOP_GE_REAL
bool opCmpU8(unsigned op) { return cmp16(op == LOP_GT_U8 ? 3 : 5, true, 2); }  // LOP_GT_U8, LOP_GE_U8
bool opCmpU16(unsigned op) { return cmp16(op == LOP_GT_U16 ? 3 : 5, true, 1); } // LOP_GT_U16, LOP_GE_U16
bool opCmpU32(unsigned op) { return cmp32(op == LOP_GT_U32 ? 3 : 5, 1); }       // LOP_GT_U32, LOP_GE_U32
bool opCmpS8(unsigned op) {                                             // LOP_EQ_S8..LOP_GE_S8
  // This group has no opcode for each relation, so k is chosen by name instead of by subtraction;
  // whatever is neither = nor > is treated as >=.
  return cmp16(op == LOP_EQ_S8 ? 0 : op == LOP_GT_S8 ? 3 : 5, true, 3);
}

// Range tests: low, high, x pushed in that order.
template <typename T>
bool inRange(T lo, T hi, T x) {
  if (lo < hi) return lo <= x && x <= hi;
  // With the limits reversed, the range is what lies outside the gap between them: lo 10 and hi 5
  // accept 12 and 3 but reject 7. Equal limits accept every integer.
  return !(x < lo && x > hi);
}

bool opRangeS16(unsigned) {  // LOP_RANGE_S16
  if (!Lad_WHas(3)) return Lad_Fail();
  // Dropping all three words first leaves low, high and x at offsets 0, 1 and 2. The flag is then
  // overwritten, not combined with its earlier value.
  w_ptr -= 3;
  *l_ptr = inRange<int32_t>(static_cast<int16_t>(w_ptr[0]), static_cast<int16_t>(w_ptr[1]),
                            static_cast<int16_t>(w_ptr[2])) ? 1 : 0;
  return true;
}
bool opRangeS32(unsigned) {  // LOP_RANGE_S32
  if (!Lad_WHas(6)) return Lad_Fail();
  w_ptr -= 6;
  *l_ptr = inRange<int32_t>(static_cast<int32_t>(Lad_W32(w_ptr)), static_cast<int32_t>(Lad_W32(w_ptr + 2)),
                            static_cast<int32_t>(Lad_W32(w_ptr + 4))) ? 1 : 0;
  return true;
}
bool opRangeReal(unsigned) {  // LOP_RANGE_REAL
  if (!Lad_WHas(6)) return Lad_Fail();
  w_ptr -= 6;
  float lo = LadReal_FromBits(Lad_W32(w_ptr)), hi = LadReal_FromBits(Lad_W32(w_ptr + 2)), x = LadReal_FromBits(Lad_W32(w_ptr + 4));
  // Written out instead of calling inRange because of NaN: here a NaN x fails both forms, while
  // the negated test in inRange would accept it when the limits are reversed.
  bool r = lo < hi ? (x >= lo && x <= hi) : (x >= lo || x <= hi);
  *l_ptr = r ? 1 : 0;
  return true;
}

}  // namespace

void LadMath_Register(LadOpFn* t) {
  // The loops fill every code between their two ends, so an opcode inserted inside such a run
  // would silently get this handler. Handlers shared by several opcodes tell them apart by the op
  // argument.
  for (unsigned op = LOP_AND16; op <= LOP_XOR16; ++op) t[op] = opBitwise16;
  t[LOP_NOT16] = opNot16;
  for (unsigned op = LOP_AND32; op <= LOP_XOR32; ++op) t[op] = opBitwise32;
  t[LOP_NOT32] = opNot32;
  t[LOP_DEG_TO_RAD] = t[LOP_RAD_TO_DEG] = opRealUnary;
  t[LOP_SHL16] = t[LOP_SHR16] = opShift16;
  t[LOP_ROL16] = t[LOP_ROR16] = opRotate16;
  t[LOP_SHL32] = t[LOP_SHR32] = opShift32;
  t[LOP_ROL32] = t[LOP_ROR32] = opRotate32;
  for (unsigned op = LOP_ADD_S16; op <= LOP_MUL_S16; ++op) t[op] = opArithS16;
  t[LOP_DIV_S16] = t[LOP_MOD_S16] = opDivS16;
  t[LOP_ADD_S32] = t[LOP_SUB_S32] = opAddSubS32;
  t[LOP_MUL_S32] = opMulS32;
  t[LOP_DIV_S32] = t[LOP_MOD_S32] = opDivS32;
  // Listed by name because the group is not one consecutive run; opRealBinary treats any opcode it
  // does not name as the power function.
  for (unsigned op : {LOP_ADD_REAL, LOP_SUB_REAL, LOP_MUL_REAL, LOP_DIV_REAL, LOP_MOD_REAL, LOP_POW_REAL})
    t[op] = opRealBinary;
  t[LOP_ABS_S16] = opAbsS16;
  t[LOP_SQRT_U16] = opSqrtU16;
  t[LOP_ABS_S32] = opAbsS32;
  t[LOP_SQRT_U32] = opSqrtU32;
  t[LOP_ABS_REAL] = t[LOP_SQRT_REAL] = opRealUnary;
  // Each code in this run needs its own case in opRealUnary, except the last, which falls to the
  // arctangent default.
  for (unsigned op = LOP_LOG_REAL; op <= LOP_ATAN_REAL; ++op) t[op] = opRealUnary;
  for (unsigned op = LOP_EQ_S16; op <= LOP_GE_S16; ++op) t[op] = opCmpS16;
  for (unsigned op = LOP_EQ_S32; op <= LOP_GE_S32; ++op) t[op] = opCmpS32;
  for (unsigned op = LOP_EQ_REAL; op <= LOP_GE_REAL; ++op) t[op] = opCmpReal;
  t[LOP_RANGE_S16] = opRangeS16;
  t[LOP_RANGE_S32] = opRangeS32;
  t[LOP_RANGE_REAL] = opRangeReal;
  t[LOP_MUL_U8] = opMulU8;
  t[LOP_DIV_U8] = opDivU8;
  t[LOP_MUL_U16] = opMulU16;
  t[LOP_DIV_U16] = opDivU16;
  t[LOP_MUL_U32] = opMulU32;
  t[LOP_DIV_U32] = opDivU32;
  for (unsigned op = LOP_ADD_S8; op <= LOP_MUL_S8; ++op) t[op] = opArithS8;
  t[LOP_DIV_S8] = opDivS8;
  t[LOP_SHL_U8] = t[LOP_SHR_U8] = opShiftU8;
  t[LOP_ROL_U8] = t[LOP_ROR_U8] = opRotateU8;
  t[LOP_GT_U8] = t[LOP_GE_U8] = opCmpU8;
  t[LOP_GT_U16] = t[LOP_GE_U16] = opCmpU16;
  t[LOP_GT_U32] = t[LOP_GE_U32] = opCmpU32;
  for (unsigned op = LOP_EQ_S8; op <= LOP_GE_S8; ++op) t[op] = opCmpS8;
  for (unsigned op = LOP_ADD_U; op <= LOP_MOD_U; ++op) t[op] = opUnsignedSel;
}
