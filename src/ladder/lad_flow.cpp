// Flow computations of LOP_FLOW.
#include "ladder/lad_flow.h"

#include <cmath>
#include <cstring>

#include "ladder/ladder.h"

namespace {

// Runs the flow sub-functions of a ladder program: each one takes its operands from the token
// stream, reads REAL or LREAL values from PLC registers, calculates in double and writes the
// results back. Flow_Funs picks the sub-function from the first token. Operands are decoded before
// the rung is tested, so the position moves equally far with or without rung power. The correction
// and the base-density search share chain(), which keeps no state between calls. A failed read,
// write or limit check ends the call with 0.
constexpr double E_BASE = 2.718281828459;
constexpr double T_MIN_F = -58.0, T_MAX_F = 302.0;
constexpr double P_MIN = 0.0, P_MAX = 1500.0;
constexpr double RHO_MIN = 470.5, RHO_MAX = 1201.8;
constexpr double RHO_START_MIN = 610.6, RHO_START_MAX = 1163.5;
constexpr double PSI_KPA = 6.894757;
constexpr double DELTA60 = 0.01374979547;
constexpr double HALF_DELTA60 = 0.006874897735;
// 60 plus HALF_DELTA60, rounded. ipts68F(60) gives about 60.006875, so at 60 degrees Fahrenheit dt
// in chain() is almost 0 and ctl almost 1.
constexpr double T60_SHIFTED = 60.0068749;
constexpr double RESIDUAL_DONE = 0.000001;
constexpr int ITERATIONS = 15;
constexpr uint32_t ROUND_MAX_DECIMALS = 9;  // 10^n must fit 32 bits

// Uses pow on the 13-digit E_BASE, so the last digits can differ from std::exp; swapping the two
// can change stored results.
double expo(double x) { return std::pow(E_BASE, x); }
double toF(double c) { return c * 1.8 + 32.0; }
double toC(double f) { return (f - 32.0) / 1.8; }

// IPTS-68 value of an ITS-90 temperature in degrees Celsius.
double ipts68C(double t) {
  static const double a[8] = {-0.148759, -0.267408, 1.080760, 1.269056, -4.089591, -1.871251, 7.438081, -3.536296};
  double tau = t / 630.0;
  double s = a[7];
  // Horner's scheme from a[7] down to a[0]. The return line multiplies by tau once more, so the
  // correction vanishes at 0 degrees. At t = 630 tau is 1, the coefficients sum to -0.125408 and
  // the result is 630.125408.
  for (int k = 6; k >= 0; --k) s = a[k] + tau * s;
  return t - tau * s;
}

double ipts68F(double f) { return toF(ipts68C(toC(f))); }

struct Chain {
  double ctl, fp, cpl, ctpl, alpha;
};

// Correction factors for base density rho60 at T68 (degrees Fahrenheit,
// IPTS-68) and P (psig); alpha60 is computed when `alpha` is null.
Chain chain(double rho60, double t68, double p, const double k[3], const double* alpha) {
  double a = ((k[0] / rho60 + k[1]) / rho60 + k[2]) * HALF_DELTA60;
  double b = (2 * k[0] + k[1] * rho60) / (k[0] + (k[1] + k[2] * rho60) * rho60);
  // Shifts rho60 slightly to match the IPTS-68 scale; alpha and fp below depend on this rhoS, not
  // on rho60. The K values are therefore needed even when the caller supplies alpha.
  double rhoS = rho60 * (1 + (expo(a * (1 + 0.8 * a)) - 1) / (1 + a * (1 + 1.6 * a) * b));
  Chain c;
  c.alpha = alpha ? *alpha : (k[0] / rhoS + k[1]) / rhoS + k[2];
  double dt = t68 - T60_SHIFTED;
  c.ctl = expo(-c.alpha * dt * (1 + 0.8 * c.alpha * (dt + DELTA60)));
  c.fp = expo(-1.9947 + 0.00013427 * t68 + (793920 + 2326 * t68) / (rhoS * rhoS));
  // At p = 0 this is exactly 1, so ctpl equals ctl.
  c.cpl = 1 / (1 - 0.00001 * c.fp * p);
  c.ctpl = c.ctl * c.cpl;
  return c;
}

// Both limits are included. A NaN fails both comparisons and so counts as out of range.
bool inRange(double v, double lo, double hi) { return v >= lo && v <= hi; }

// ---- Register values ----------------------------------------------------------

bool getReal(PlcRegAddr a, double* v) {
  uint32_t bits;
  if (!PlcReg_Get(&bits, a, 32)) return false;
  float f;
  std::memcpy(&f, &bits, 4);
  *v = f;
  return true;
}

bool getLreal(PlcRegAddr a, double* v) {
  uint32_t hi, lo;
  // Addresses count bits, hence the step of 32. Both halves are fetched before v is assigned, so a
  // failed read leaves the caller's value as it was.
  if (!PlcReg_Get(&hi, a, 32) || !PlcReg_Get(&lo, a + 32, 32)) return false;
  uint64_t bits = static_cast<uint64_t>(hi) << 32 | lo;
  std::memcpy(v, &bits, 8);
  return true;
}

bool putReal(PlcRegAddr a, double v) {
  float f = static_cast<float>(v);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return PlcReg_Set(a, &bits, 32) != 0;
}

bool putLreal(PlcRegAddr a, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  uint32_t hi = static_cast<uint32_t>(bits >> 32), lo = static_cast<uint32_t>(bits);
  return PlcReg_Set(a, &hi, 32) && PlcReg_Set(a + 32, &lo, 32);
}

// Value k of a block of REALs or LREALs.
bool getAt(PlcRegAddr a, int k, bool real, double* v) {
  return real ? getReal(a + 32u * k, v) : getLreal(a + 64u * k, v);
}
bool putAt(PlcRegAddr a, int k, bool real, double v) {
  return real ? putReal(a + 32u * k, v) : putLreal(a + 64u * k, v);
}

// Stops at the first failed write; values already stored before it stay in the registers.
bool putAll(PlcRegAddr a, const double* v, int n, bool real) {
  for (int k = 0; k < n; ++k)
    if (!putAt(a, k, real, v[k])) return false;
  return true;
}

// Rounds to REAL precision and widens again, so a product uses the factor a REAL register would
// hold.
double single(double v) { return static_cast<float>(v); }

// ---- Operands -------------------------------------------------------------------

bool ref(LadderPos* p, PlcRegAddr* a) { return Lad_RegRef16(p, a); }
// Only the low byte counts: 0x0100 reads as false, 0x0101 as true.
bool flag(LadderPos* p, bool* f) {
  uint16_t t;
  if (!Lad_Token(p, &t)) return false;
  *f = (t & 0xFFu) != 0;
  return true;
}

// ---- Sub-functions --------------------------------------------------------------

uint8_t its90(LadderPos* p, uint8_t rung) {
  PlcRegAddr in, out;
  bool fahrenheit, real;
  if (!ref(p, &in) || !flag(p, &fahrenheit) || !flag(p, &real) || !ref(p, &out)) return 0;
  if (!rung) return 1;
  double t;
  // The input is an LREAL in either case; the `real` flag selects only the width of the two
  // outputs.
  if (!getLreal(in, &t)) return 0;
  double c = ipts68C(fahrenheit ? toC(t) : t);
  double v[2] = {c, toF(c)};
  return putAll(out, v, 2, real) ? 1 : 0;
}

uint8_t correction(LadderPos* p, uint8_t rung) {
  PlcRegAddr in, out;
  bool realIn, alphaComputed, realOut;
  if (!flag(p, &realIn) || !ref(p, &in) || !flag(p, &alphaComputed) || !flag(p, &realOut) || !ref(p, &out))
    return 0;
  if (!rung) return 1;
  // T, P, rho60, V, [alpha60], K0, K1, K2
  double v[8];
  // A supplied alpha60 sits between V and the K values, so there are 8 inputs with K0 at index 5;
  // without it there are 7 and K0 is at index 4.
  int n = alphaComputed ? 7 : 8;
  for (int k = 0; k < n; ++k)
    if (!getAt(in, k, realIn, &v[k])) return 0;
  double t = v[0], pr = v[1], rho60 = v[2], vol = v[3];
  const double* k = &v[alphaComputed ? 4 : 5];
  if (!inRange(t, T_MIN_F, T_MAX_F) || !inRange(pr, P_MIN, P_MAX) || !inRange(rho60, RHO_MIN, RHO_MAX)) return 0;
  Chain c = chain(rho60, ipts68F(t), pr, k, alphaComputed ? nullptr : &v[4]);
  // The volume is multiplied by the factor rounded to REAL, the density by the full double.
  double r[7] = {c.ctl, c.fp, c.cpl, c.ctpl, rho60 * c.ctpl, vol * single(c.ctpl), c.alpha};
  return putAll(out, r, 7, realOut) ? 1 : 0;
}

uint8_t convert(LadderPos* p, uint8_t rung, bool toReal) {
  PlcRegAddr in, out;
  if (!ref(p, &in) || !ref(p, &out)) return 0;
  if (!rung) return 1;
  double v;
  if (!(toReal ? getLreal(in, &v) : getReal(in, &v))) return 0;
  return (toReal ? putReal(out, v) : putLreal(out, v)) ? 1 : 0;
}

uint8_t arith(LadderPos* p, uint8_t rung, bool divide) {
  PlcRegAddr in, out;
  bool realIn, realOut;
  if (!ref(p, &in) || !flag(p, &realIn) || !flag(p, &realOut) || !ref(p, &out)) return 0;
  if (!rung) return 1;
  double a, b;
  if (!getAt(in, 0, realIn, &a) || !getAt(in, 1, realIn, &b)) return 0;
  return putAt(out, 0, realOut, divide ? a / b : a * b) ? 1 : 0;
}

uint8_t roundTo(LadderPos* p, uint8_t rung) {
  PlcRegAddr in, out;
  uint16_t n;
  if (!ref(p, &in) || !Lad_Token(p, &n) || !ref(p, &out)) return 0;
  if (!rung) return 1;
  if (n > ROUND_MAX_DECIMALS) return 0;
  double x;
  if (!getLreal(in, &x)) return 0;
  uint32_t m = 1;
  for (uint16_t k = 0; k < n; ++k) m *= 10;
  double y = x * m, f = std::floor(y);
  // The fraction is cut to whole thousandths first, so a half goes down: 1.25 to one decimal gives
  // y = 12.5, 500 is not above 500, and the result is 1.2. 1.26 gives 600 and becomes 1.3. Because
  // of floor, -1.25 becomes -1.3.
  if (std::floor((y - f) * 1000) > 500) f += 1;  // thousandths of the fraction above 500
  return putReal(out, f / m) ? 1 : 0;
}

}  // namespace

uint8_t Flow_11_1_7_1(LadderPos* p, uint8_t rung) {
  PlcRegAddr in, out;
  bool alphaComputed, iterate;
  if (!ref(p, &in) || !flag(p, &alphaComputed) || !flag(p, &iterate) || !ref(p, &out)) return 0;
  if (!rung) return 0;
  // rho_obs, observed C, alternate C, alternate kPa, Q, observed psig, -, K0, K1, K2,
  // [alpha60], [rho60, CTL observed]
  double v[13];
  // Optional values close up: rho60 and the observed CTL start at index 10 when alpha is computed,
  // at 11 when it is supplied. `given` below must follow the same rule.
  int n = 10 + (alphaComputed ? 0 : 1) + (iterate ? 0 : 2);
  for (int k = 0; k < n; ++k)
    if (!getAt(in, k, false, &v[k])) return 0;
  double rhoObs = v[0], q = v[4], pObs = v[5];
  const double* k = &v[7];
  const double* alpha = alphaComputed ? nullptr : &v[10];
  int given = alphaComputed ? 10 : 11;

  double rho60, ctlObs;
  if (iterate) {
    double tf = toF(v[1]);
    if (!inRange(tf, T_MIN_F, T_MAX_F) || !inRange(pObs, P_MIN, P_MAX) || !inRange(rhoObs, RHO_MIN, RHO_MAX))
      return 0;
    double t68 = ipts68F(tf);
    // The search starts from the observed density, held to a narrower band than the one later
    // steps may reach.
    double rho = rhoObs < RHO_START_MIN ? RHO_START_MIN : rhoObs > RHO_START_MAX ? RHO_START_MAX : rhoObs;
    double best = 4294967295.0;
    bool found = false;
    rho60 = ctlObs = 0;
    for (int i = 0; i < ITERATIONS; ++i) {
      Chain c = chain(rho, t68, pObs, k, alpha);
      double e = rhoObs - c.ctpl * rho;
      double dt = tf - 60.0;
      // Newton-style step: the density error divided by the estimated slope of ctpl * rho. 7.9392
      // and 0.02326 are the 793920 and 2326 of fp times 0.00001. An inexact slope affects only the
      // speed of convergence, since acceptance depends on e.
      double d = (rhoObs / c.ctpl - rho) /
                 (1 + 2 * c.alpha * dt * (1 + 1.6 * c.alpha * dt) +
                  2 * c.cpl * pObs * c.fp * (7.9392 + 0.02326 * tf) / (rho * rho));
      if (rho + d < RHO_MIN) d = RHO_MIN - rho;
      else if (rho + d > RHO_MAX) d = RHO_MAX - rho;
      // There is no early exit: later passes replace an accepted density only when their residual
      // is smaller. rho60 and ctlObs are taken before rho moves on, so both belong to the same
      // pass.
      if (std::fabs(e) < best) {
        best = std::fabs(e);
        if (best < RESIDUAL_DONE) {
          rho60 = rho;
          ctlObs = c.ctl;
          found = true;
        }
      }
      rho += d;
    }
    if (!found) return 0;  // the search did not converge: no base density to report
  } else {
    rho60 = v[given];
    ctlObs = v[given + 1];
    if (!inRange(rho60, RHO_MIN, RHO_MAX)) return 0;
  }

  // chain() expects Fahrenheit and psig: 689.4757 kPa becomes 100.
  double tAlt = toF(v[2]), pAlt = v[3] / PSI_KPA;
  if (!inRange(tAlt, T_MIN_F, T_MAX_F) || !inRange(pAlt, P_MIN, P_MAX)) return 0;
  Chain c = chain(rho60, ipts68F(tAlt), pAlt, k, alpha);
  double r = c.ctl / ctlObs;
  double f = r * c.cpl;
  // fp is divided by PSI_KPA so that it applies to a pressure in kPa. The density uses f rounded
  // to REAL, the quantity q the full f.
  double o[8] = {r, c.cpl, c.fp / PSI_KPA, f, rhoObs * single(f), q * f, rho60, ctlObs};
  return putAll(out, o, 8, false) ? 1 : 0;
}

uint8_t Flow_Funs(LadderPos* p, uint8_t rung) {
  uint16_t sub;
  if (!Lad_Token(p, &sub)) return 0;
  switch (sub) {
    case FLOW_ITS90_TO_68: return its90(p, rung);
    case FLOW_CORRECTION: return correction(p, rung);
    case FLOW_LREAL_TO_REAL: return convert(p, rung, true);
    case FLOW_REAL_TO_LREAL: return convert(p, rung, false);
    case FLOW_DIVIDE: return arith(p, rung, true);
    case FLOW_MULTIPLY: return arith(p, rung, false);
    case FLOW_BASE_DENSITY: return Flow_11_1_7_1(p, rung);
    case FLOW_ROUND: return roundTo(p, rung);
    // An unknown sub-function has consumed only its own token.
    default: return 0;
  }
}
