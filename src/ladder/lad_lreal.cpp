// LREAL instruction group: 64-bit floating-point operations on the word stack
// (four words per value, lowest first) and on LREAL registers. A value whose
// exponent bits are all ones is invalid; operations on it are carried out and
// clear the rung output.
#include "ladder/lad_lreal.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ladder/lad_math.h"
#include "ladder/lad_string.h"
#include "ladder/ladder.h"

namespace {

constexpr int kLrealWords = 4;
constexpr double kTwoPi = 6.283185307177647;      // the stored constant of degree/radian
constexpr double kRealLimit = 3.4e38;             // magnitude a REAL result may have
constexpr double kExpLimit = 88.0;                // exponential bound of the rung output
constexpr uint64_t kNegativeRoot = 0x7FF0000000000000ull;  // bit pattern read as an integer
constexpr size_t kTextBuffer = 32;
constexpr size_t kTextLimit = 20;

bool valid(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return (b & 0x7FF0000000000000ull) != 0x7FF0000000000000ull;
}

double fromWords(const uint16_t* p) {
  uint64_t b = 0;
  for (int k = 0; k < kLrealWords; ++k) b |= static_cast<uint64_t>(p[k]) << (16 * k);
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

void toWords(uint16_t* p, double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  for (int k = 0; k < kLrealWords; ++k) p[k] = static_cast<uint16_t>(b >> (16 * k));
}

// Register operand covering n words.
bool regOp(LadderPos* position, uint32_t n, uint32_t* word) {
  PlcRegAddr a;
  return Lad_RegRef(position, &a) && Lad_WordAt(a, n, word);
}

// Stack access checked against the 40-word stack (a ladder error otherwise).
struct Stack {
  uint16_t** top;
  bool has(int words) const { return *top - w_stack >= words; }
  bool room(int words) const { return &w_stack[LAD_WSTACK] - *top >= words; }
  double at(int fromTop) const { return fromWords(*top - kLrealWords * fromTop); }  // 1 = top
  void set(int fromTop, double d) { toWords(*top - kLrealWords * fromTop, d); }
  void drop(int values) { *top -= kLrealWords * values; }
  void push(double d) {
    toWords(*top, d);
    *top += kLrealWords;
  }
  void pushWords(uint32_t v, int words) {
    for (int k = 0; k < words; ++k) *(*top)++ = static_cast<uint16_t>(v >> (16 * k));
  }
};

bool compare(unsigned sub, double a, double b) {
  switch (sub) {
    case 0: return a == b;
    case 1: return a != b;
    case 2: return a > b;
    case 3: return a < b;
    case 4: return a >= b;
    default: return a <= b;
  }
}

// Truncation toward zero into 32 bits, saturating (NaN gives 0).
int32_t truncate32(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(d);
}

// 39: LREAL to text with an inline format.
uint8_t toText(LadderPos* position, uint8_t rung) {
  PlcRegAddr a;
  uint32_t text, reg;
  uint16_t skipped, maxLen;
  if (!Lad_RegRef(position, &a) || !Lad_ByteAt(a, 1, &text) || !regOp(position, kLrealWords, &reg) ||
      !Lad_Token(position, &skipped) || !Lad_Token(position, &maxLen))
    return 0;
  const uint16_t* format = *position;
  if (!Lad_Skip(position, LAD_FORMAT_WORDS)) return 0;
  double v = fromWords(&plc_reg[reg]);
  LadFormat f;
  if (!valid(v) || !LadFormat_Parse(format, true, &f)) return 0;
  char buf[kTextBuffer] = {};
  int n = LadFormat_Double(f, buf, kTextLimit + 1, v);
  if (n < 0) return 0;
  uint32_t len = static_cast<uint32_t>(n);
  // Characters really in the buffer.
  uint32_t have = len < kTextLimit ? len : kTextLimit;
  const char* from = buf;
  if (len == maxLen + 1u && buf[0] == '0') {
    ++from;
    --have;
    len = maxLen;
  }
  if (len > maxLen || len > have) rung = 0;  // cut (by the width or the buffer)
  uint32_t keep = have < maxLen ? have : maxLen;
  if (static_cast<uint64_t>(text) + keep + 1 > PLC_REG_BYTES) return 0;
  std::memcpy(PlcRegBytes() + text, from, keep);
  PlcRegBytes()[text + keep] = 0;
  return rung;
}

}  // namespace

uint8_t LogicLreal(LadderPos* position, uint16_t** top, uint8_t rung) {
  uint16_t sub;
  if (!Lad_Token(position, &sub)) return 0;
  Stack s{top};
  uint32_t dst, src;

  // Comparisons and the limit test.
  if (sub <= 6) {
    int values = sub == 6 ? 3 : 2;
    if (!s.has(kLrealWords * values)) return Lad_Bad();
    double b = s.at(1), a = s.at(2);
    if (sub == 6) {
      double lo = s.at(3), hi = a, x = b;
      s.drop(3);
      bool r = lo < hi ? (lo <= x && x <= hi) : (x >= lo || x <= hi);
      return r ? 1 : 0;
    }
    s.drop(2);
    return compare(sub, a, b) ? rung : 0;
  }

  // Binary operations: the result replaces the second value.
  if ((sub >= 16 && sub <= 20) || sub == 64) {
    if (!s.has(2 * kLrealWords)) return Lad_Bad();
    double b = s.at(1), a = s.at(2), r;
    bool ok = valid(a) && valid(b);
    switch (sub) {
      case 16: r = a + b; break;
      case 17: r = a - b; break;
      case 18: r = a * b; break;
      case 19: r = a / b; break;
      case 20:
        r = std::fmod(a, b);
        if (b == 0.0) ok = false;
        break;
      default: r = std::pow(a, b);
    }
    s.drop(1);
    s.set(1, r);
    return ok && valid(r) ? rung : 0;
  }

  // Functions of the top value, in place.
  if ((sub >= 21 && sub <= 22) || (sub >= 65 && sub <= 75)) {
    if (!s.has(kLrealWords)) return Lad_Bad();
    double x = s.at(1), r;
    bool ok = valid(x);
    switch (sub) {
      case 21: {
        if (std::signbit(x) && ok) {
          s.set(1, static_cast<double>(kNegativeRoot));
          return 0;
        }
        r = std::sqrt(x);
        break;
      }
      case 22: r = std::fabs(x); break;
      case 65: r = std::log10(x); ok = ok && x > 0.0; break;
      case 66: r = std::exp(x); ok = ok && x <= kExpLimit; break;
      case 67: r = std::log(x); ok = ok && x > 0.0; break;
      case 68: r = std::sin(x); break;
      case 69: r = std::cos(x); break;
      case 70: r = std::tan(x); break;
      case 71: r = std::asin(x); ok = ok && x >= -1.0 && x <= 1.0; break;
      case 72: r = std::acos(x); ok = ok && x >= -1.0 && x <= 1.0; break;
      case 73: r = std::atan(x); break;
      case 74: r = x * kTwoPi / 360.0; break;
      default: r = x * 360.0 / kTwoPi;  // 75
    }
    s.set(1, r);
    return ok ? rung : 0;
  }

  switch (sub) {
    case 32:
    case 33:
    case 34: {  // register loads as LREAL
      if (!regOp(position, sub == 32 ? 1 : 2, &src)) return 0;
      if (!s.room(kLrealWords)) return Lad_Bad();
      double d;
      bool ok = true;
      if (sub == 32) d = static_cast<int16_t>(plc_reg[src]);
      else if (sub == 33) d = static_cast<int32_t>(Lad_GetU32(src));
      else {
        float f = LadReal_FromBits(Lad_GetU32(src));
        d = static_cast<double>(f);
        ok = LadReal_Valid(f) && std::fabs(d) <= kRealLimit;
      }
      s.push(d);
      return ok ? rung : 0;
    }
    case 35:
    case 36:
    case 37: {  // LREAL register as INT, DINT, REAL on the stack (pushed even when out of range)
      if (!regOp(position, kLrealWords, &src)) return 0;
      int words = sub == 35 ? 1 : 2;
      if (!s.room(words)) return Lad_Bad();
      double d = fromWords(&plc_reg[src]);
      bool ok = valid(d);
      if (sub == 37) {
        ok = ok && std::fabs(d) <= kRealLimit;
        s.pushWords(LadReal_Bits(static_cast<float>(d)), 2);
      } else {
        int32_t v = truncate32(d);
        if (sub == 35) ok = ok && d > -32769.0 && d < 32768.0;
        else ok = ok && d > -2147483649.0 && d < 2147483648.0;
        s.pushWords(static_cast<uint32_t>(v), words);
      }
      return ok ? rung : 0;
    }
    case 38: {  // text to LREAL
      PlcRegAddr a;
      uint32_t text, len;
      if (!regOp(position, kLrealWords, &dst) || !Lad_RegRef(position, &a) || !Lad_ByteAt(a, 1, &text)) return 0;
      if (!LadString_Length(text, &len)) return 0;
      toWords(&plc_reg[dst], std::strtod(reinterpret_cast<const char*>(PlcRegBytes() + text), nullptr));
      return rung;
    }
    case 39:
      return toText(position, rung);
    case 48:  // copy
      if (!regOp(position, kLrealWords, &dst) || !regOp(position, kLrealWords, &src)) return 0;
      for (int k = 0; k < kLrealWords; ++k) plc_reg[dst + k] = plc_reg[src + k];
      return rung;
    case 49: {  // constant
      if (!regOp(position, kLrealWords, &dst)) return 0;
      const uint16_t* value = *position;
      if (!Lad_Skip(position, kLrealWords)) return 0;
      for (int k = 0; k < kLrealWords; ++k) plc_reg[dst + k] = value[k];
      return rung;
    }
    default:
      return 0;  // undefined sub-operation
  }
}
