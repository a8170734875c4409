// Arithmetic, selection and mathematical standard functions. Every one
// returns 1 (done) whatever its inputs; results obey the lock rule.
#include <cmath>
#include <cstdlib>

#include "ieclib/stdlib/t5_stf.h"
#include "ieclib/stdlib/t5_vars.h"

using namespace t5lib;

namespace {

// Computes the standard arithmetic, selection and trigonometric functions on operands held in the
// data block. Each function gets the block and a list of operand indices: a[0] names the result,
// the entries from a[1] on name the inputs. Most read their inputs, compute in the wider or native
// type and store through one of the small helpers real, lreal or dint. Inputs outside a function's
// domain get a fixed substitute such as 0, -1 or a huge number. The one setting the functions
// share is the degrees flag in the block, which USEDEGREES changes and the trigonometric functions
// read on each call.
constexpr float kDegF = 57.29578f;         // REAL degree factor
// The REAL functions that work in double use this value, so they scale by exactly the factor that
// SIN and COS use in float.
constexpr double kDegFD = 57.29578f;       // the same widened (57.295780181884766)
constexpr double kDegD = 57.29577951308;   // LREAL degree factor
// Bounds near the ends of the double range: they limit EXPT, stand in for infinity in the LREAL
// logarithms and mark a cosine as zero.
constexpr double kBig = 1e307, kTiny = 1e-307;
constexpr float kBigR = 1e37f;

bool degrees(uint8_t* db) { return T5Db_Flags(db) & T5FLAG_DEGREES; }

// REAL result of a double computation.
uint32_t real(uint8_t* db, const uint16_t* a, double v) {
  // Rounding to REAL happens once, here, so the steps before it keep double precision.
  PutR(db, a[0], static_cast<float>(v));
  return 1;
}
uint32_t lreal(uint8_t* db, const uint16_t* a, double v) {
  PutLR(db, a[0], v);
  return 1;
}
uint32_t dint(uint8_t* db, const uint16_t* a, int32_t v) {
  PutD(db, a[0], v);
  return 1;
}

double x1(uint8_t* db, const uint16_t* a) { return R(db, a[1]); }

// Inverse trigonometry: 0 outside -1..1; degrees after.
double arc(double x, double (*f)(double), bool deg, double factor) {
  // An argument of 1.5 gives 0 for the arc cosine as well as the arc sine. NaN fails both
  // comparisons and reaches f.
  double r = x < -1 || x > 1 ? 0 : f(x);
  return deg ? r * factor : r;
}

double atan2Of(double y, double x, bool deg, double factor) {
  // Two zeros give 0 whatever their signs; std::atan2 alone answers pi for y = +0 and x = -0.
  double r = y == 0 && x == 0 ? 0 : std::atan2(y, x);
  return deg ? r * factor : r;
}

}  // namespace

// ---- selection and limits (DINT) ----

uint32_t _STFS_MAX(uint8_t* db, const uint16_t* a) {
  int32_t x = D(db, a[1]), y = D(db, a[2]);
  return dint(db, a, y < x ? x : y);
}
uint32_t _STFS_MIN(uint8_t* db, const uint16_t* a) {
  int32_t x = D(db, a[1]), y = D(db, a[2]);
  return dint(db, a, x < y ? x : y);
}
uint32_t _STFS_LIMIT(uint8_t* db, const uint16_t* a) {
  int32_t mn = D(db, a[1]), in = D(db, a[2]), mx = D(db, a[3]);
  // The lower limit is tested first, which matters when the limits are crossed: with mn 10 and mx
  // 5, an input of 7 gives 10 but 12 gives 5.
  return dint(db, a, in < mn ? mn : mx < in ? mx : in);
}
// TRUE selects the second value, a[3], and FALSE the first, a[2]; the other one is not read.
uint32_t _STFS_SEL(uint8_t* db, const uint16_t* a) { return dint(db, a, D(db, B(db, a[1]) ? a[3] : a[2])); }
uint32_t _STFS_MUX4(uint8_t* db, const uint16_t* a) {
  int32_t k = D(db, a[1]);
  // The range test must come before the indexing, because k picks the entry of the operand list
  // itself: k = 3 reads a[5].
  return dint(db, a, k >= 0 && k < 4 ? D(db, a[2 + k]) : 0);
}
uint32_t _STFS_MUX8(uint8_t* db, const uint16_t* a) {
  int32_t k = D(db, a[1]);
  return dint(db, a, k >= 0 && k < 8 ? D(db, a[2 + k]) : 0);
}
uint32_t _STFS_ODD(uint8_t* db, const uint16_t* a) {
  // Masking the low bit also works for negative numbers: -3 & 1 is 1, whereas -3 % 2 would be -1.
  PutB(db, a[0], D(db, a[1]) & 1);
  return 1;
}

// ---- remainders ----

uint32_t _STFS_MOD(uint8_t* db, const uint16_t* a) {
  // The remainder takes the sign of x, so -7 and 3 also give -1; that answer alone does not prove
  // a bad divisor.
  int32_t x = D(db, a[1]), y = D(db, a[2]);
  // -1 for a divisor <= 0; MIN % -1 never happens.
  return dint(db, a, y <= 0 ? -1 : x % y);
}
uint32_t _STFS_MODR(uint8_t* db, const uint16_t* a) {
  double x = R(db, a[1]), y = R(db, a[2]);
  return real(db, a, y <= 0 ? -1.0 : std::fmod(x, y));
}
uint32_t _STFS_MODLR(uint8_t* db, const uint16_t* a) {
  double x = LR(db, a[1]), y = LR(db, a[2]);
  return lreal(db, a, y <= 0 ? -1.0 : std::fmod(x, y));
}

// ---- REAL ----

uint32_t _STFS_ABS(uint8_t* db, const uint16_t* a) {
  float x = R(db, a[1]);
  PutR(db, a[0], x >= 0 ? x : -x);
  return 1;
}
uint32_t _STFS_SQRT(uint8_t* db, const uint16_t* a) {
  double x = x1(db, a);
  return real(db, a, x <= 0 ? 0 : std::sqrt(x));
}
uint32_t _STFS_LOG(uint8_t* db, const uint16_t* a) {
  double x = x1(db, a);
  // -1e37 takes the place of minus infinity and still fits a REAL; the LREAL versions use -1e307.
  return real(db, a, x <= 0 ? -1e37 : std::log10(x));
}
uint32_t _STFS_LN(uint8_t* db, const uint16_t* a) {
  double x = x1(db, a);
  return real(db, a, x <= 0 ? -1e37 : std::log(x));
}
uint32_t _STFS_EXP(uint8_t* db, const uint16_t* a) { return real(db, a, std::exp(x1(db, a))); }
uint32_t _STFS_TRUNC(uint8_t* db, const uint16_t* a) {
  double x = x1(db, a);
  // Rounds toward zero, 2.7 to 2 and -2.7 to -2, without passing through an integer type, so large
  // values cannot overflow.
  return real(db, a, x >= 0 ? std::floor(x) : std::ceil(x));
}
uint32_t _STFS_POW(uint8_t* db, const uint16_t* a) {
  double x = R(db, a[1]), y = R(db, a[2]);
  // Zero to the power zero is 0 here, although std::pow gives 1 and EXPT gives 1 for any base with
  // exponent 0.
  return real(db, a, x == 0 && y == 0 ? 0 : std::pow(x, y));
}

// x to the integer power n as a running product of n steps that stops once
// |w| reaches 1e307 (a quotient once |w| falls below 1e-307). Up to 2,048
// steps run as written (that covers every |x| >= 1.42, whose product meets
// the limit within them); beyond, the step where the limit is met is found
// from logarithms and the power by squaring, so the work stays bounded for
// any n.
namespace {

constexpr uint32_t kSteps = 2048;

// Squares x once per bit of e and multiplies in the bits that are set: e = 13 (binary 1101)
// combines x, x^4 and x^8. At most 32 rounds are needed.
double powi(double x, uint32_t e) {
  double w = 1.0;
  while (e) {
    if (e & 1) w *= x;
    e >>= 1;
    if (e) x *= x;
  }
  return w;
}

// Estimated steps until |x|^k reaches 1e307 (|x| > 1).
double stepsToLimit(double ax) { return 307.0 / std::log10(ax); }

// Smallest k >= 1 with ax^k >= 1e307 (ax > 1), refined around the estimate.
uint32_t firstReach(double ax) {
  double j = std::ceil(stepsToLimit(ax));
  // For ax just above 1 the estimate may exceed 32 bits, and converting it would be undefined. The
  // negated test also catches NaN. UINT32_MAX means "not reached", since exponents here go no
  // higher than 2^31.
  if (!(j < 4e9)) return UINT32_MAX;
  uint32_t k = j < 1 ? 1 : static_cast<uint32_t>(j);
  while (k > 1 && std::pow(ax, k - 1) >= kBig) --k;
  while (k < UINT32_MAX && std::pow(ax, k) < kBig) ++k;
  return k;
}

double expt(double x, int32_t n) {
  if (n == 0) return 1.0;
  const double ax = std::fabs(x);
  if (n > 0) {
    const uint32_t e = static_cast<uint32_t>(n);
    double w = 1.0;
    // The plain loop is used when it is sure to be short: few steps asked for, or a base that
    // meets the limit early.
    if (e <= kSteps || (ax > 1.0 && stepsToLimit(ax) < kSteps)) {
      for (uint32_t k = 0; k < e && w > -kBig && w < kBig; ++k) w *= x;
    } else if (ax <= 1.0) {
      w = powi(x, e);
    } else {
      uint32_t k = firstReach(ax);
      // The sign follows the step at which the limit is met, not n, as the running product would.
      // For x = -1.1 and n = 20000 the limit is met at step 7417, which is odd, so the result is
      // -1e307.
      if (k <= e) return x < 0 && (k & 1) ? -kBig : kBig;
      w = powi(x, e);
    }
    // The last multiplication can overshoot the limit, even to infinity, so the product is cut
    // back to it.
    return w > kBig ? kBig : w < -kBig ? -kBig : w;
  }
  if (x == 0) return kBig;
  // Negating in unsigned arithmetic also works for the lowest DINT, where -n would overflow.
  const uint32_t e = 0 - static_cast<uint32_t>(n);
  double w = 1.0;
  if (e <= kSteps || (ax > 1.0 && stepsToLimit(ax) < kSteps)) {
    for (uint32_t k = 0; k < e && !(w > -kTiny && w < kTiny); ++k) w /= x;
  } else if (ax <= 1.0) {
    w = powi(1.0 / x, e);
  } else {
    // The quotient falls below 1e-307 once |x|^k passes 1e307.
    uint32_t k = firstReach(ax);
    while (k < UINT32_MAX && !(std::pow(ax, -double(k)) < kTiny)) ++k;
    if (k <= e) return x < 0 && (k & 1) ? -kTiny : kTiny;
    w = powi(1.0 / x, e);
  }
  // A nonzero result below the limit is raised to 1e-307 with its sign kept.
  if (w > 0 && w < kTiny) return kTiny;
  if (w < 0 && w > -kTiny) return -kTiny;
  return w;
}

}  // namespace

uint32_t _STFS_EXPT(uint8_t* db, const uint16_t* a) { return real(db, a, expt(R(db, a[1]), D(db, a[2]))); }

uint32_t _STFS_SCALELIN(uint8_t* db, const uint16_t* a) {
  float x = R(db, a[1]), imin = R(db, a[2]), imax = R(db, a[3]), omin = R(db, a[4]), omax = R(db, a[5]);
  float r;
  // An empty or reversed input range passes x through unchanged, which also keeps h above zero
  // below.
  if (imin >= imax) r = x;
  else if (x < imin) r = omin;
  else if (x > imax) r = omax;
  else {
    float h = imax - imin;
    // Straight line as offset plus slope: mapping 4..20 to 0..100 with x = 12 gives -400 / 16 +
    // 100 * 12 / 16 = -25 + 75 = 50.
    r = (omin * imax - omax * imin) / h + (omax - omin) * x / h;
  }
  PutR(db, a[0], r);
  return 1;
}

// ---- LREAL ----

uint32_t _STFS_ABSL(uint8_t* db, const uint16_t* a) {
  double x = LR(db, a[1]);
  return lreal(db, a, x < 0 ? -x : x);
}
uint32_t _STFS_SQRTL(uint8_t* db, const uint16_t* a) {
  double x = LR(db, a[1]);
  return lreal(db, a, x <= 0 ? 0 : std::sqrt(x));
}
uint32_t _STFS_LOGL(uint8_t* db, const uint16_t* a) {
  double x = LR(db, a[1]);
  return lreal(db, a, x <= 0 ? -kBig : std::log10(x));
}
uint32_t _STFS_LNL(uint8_t* db, const uint16_t* a) {
  double x = LR(db, a[1]);
  return lreal(db, a, x <= 0 ? -kBig : std::log(x));
}
uint32_t _STFS_EXPL(uint8_t* db, const uint16_t* a) { return lreal(db, a, std::exp(LR(db, a[1]))); }
uint32_t _STFS_TRUNCL(uint8_t* db, const uint16_t* a) {
  double x = LR(db, a[1]);
  return lreal(db, a, x >= 0 ? std::floor(x) : std::ceil(x));
}
uint32_t _STFS_POWL(uint8_t* db, const uint16_t* a) {
  double x = LR(db, a[1]), y = LR(db, a[2]);
  return lreal(db, a, x == 0 && y == 0 ? 0 : std::pow(x, y));
}

// ---- trigonometry ----

uint32_t _STFS_SIN(uint8_t* db, const uint16_t* a) {
  float x = R(db, a[1]);
  PutR(db, a[0], sinf(degrees(db) ? x / kDegF : x));
  return 1;
}
uint32_t _STFS_COS(uint8_t* db, const uint16_t* a) {
  float x = R(db, a[1]);
  PutR(db, a[0], cosf(degrees(db) ? x / kDegF : x));
  return 1;
}
uint32_t _STFS_TAN(uint8_t* db, const uint16_t* a) {
  double x = x1(db, a);
  if (degrees(db)) x /= kDegFD;
  double c = std::cos(x);
  return real(db, a, c > -kTiny && c < kTiny ? double{kBigR} : std::tan(x));
}
uint32_t _STFS_SINL(uint8_t* db, const uint16_t* a) {
  double x = LR(db, a[1]);
  return lreal(db, a, std::sin(degrees(db) ? x / kDegD : x));
}
uint32_t _STFS_COSL(uint8_t* db, const uint16_t* a) {
  double x = LR(db, a[1]);
  return lreal(db, a, std::cos(degrees(db) ? x / kDegD : x));
}
uint32_t _STFS_TANL(uint8_t* db, const uint16_t* a) {
  double x = LR(db, a[1]);
  if (degrees(db)) x /= kDegD;
  double c = std::cos(x);
  return lreal(db, a, c > -kTiny && c < kTiny ? kBig : std::tan(x));
}
uint32_t _STFS_ASIN(uint8_t* db, const uint16_t* a) {
  // std::asin is overloaded; the lambda picks the double version and converts to the plain
  // function pointer that arc takes.
  return real(db, a, arc(x1(db, a), [](double v) { return std::asin(v); }, degrees(db), kDegFD));
}
uint32_t _STFS_ACOS(uint8_t* db, const uint16_t* a) {
  return real(db, a, arc(x1(db, a), [](double v) { return std::acos(v); }, degrees(db), kDegFD));
}
uint32_t _STFS_ASINL(uint8_t* db, const uint16_t* a) {
  return lreal(db, a, arc(LR(db, a[1]), [](double v) { return std::asin(v); }, degrees(db), kDegD));
}
uint32_t _STFS_ACOSL(uint8_t* db, const uint16_t* a) {
  return lreal(db, a, arc(LR(db, a[1]), [](double v) { return std::acos(v); }, degrees(db), kDegD));
}
uint32_t _STFS_ATAN(uint8_t* db, const uint16_t* a) {
  double r = atanf(R(db, a[1]));
  return real(db, a, degrees(db) ? r * kDegFD : r);
}
uint32_t _STFS_ATANL(uint8_t* db, const uint16_t* a) {
  double r = std::atan(LR(db, a[1]));
  return lreal(db, a, degrees(db) ? r * kDegD : r);
}
uint32_t _STFS_ATAN2(uint8_t* db, const uint16_t* a) {
  return real(db, a, atan2Of(R(db, a[1]), R(db, a[2]), degrees(db), kDegFD));
}
uint32_t _STFS_ATAN2L(uint8_t* db, const uint16_t* a) {
  return lreal(db, a, atan2Of(LR(db, a[1]), LR(db, a[2]), degrees(db), kDegD));
}

uint32_t _STFS_USEDEGREES(uint8_t* db, const uint16_t* a) {
  // The flags are read once, so the result reports the setting before this call and the other bits
  // survive the change.
  uint16_t f = T5Db_Flags(db);
  PutB(db, a[0], f & T5FLAG_DEGREES);
  T5Db_SetFlags(db, B(db, a[1]) ? static_cast<uint16_t>(f | T5FLAG_DEGREES)
                                : static_cast<uint16_t>(f & ~T5FLAG_DEGREES));
  return 1;
}

uint32_t _STFS_RAND(uint8_t* db, const uint16_t* a) {
  // A limit of 0 would divide by zero. A negative one acts like its magnitude, as the remainder
  // follows the sign of rand(): -5 gives 0 to 4.
  int32_t mx = D(db, a[1]);
  // rand() is never seeded here: the sequence is the C library's own.
  return dint(db, a, mx == 0 ? 0 : std::rand() % mx);
}
