// Flow computations (opcode 381) against the volume-correction formulas
// written again here, with LREALs stored high half first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ladder/lad_flow.h"
#include "ladder_fixture.h"

namespace {

// ---- The formulas, independently -------------------------------------------------

double ex(double x) { return std::pow(2.718281828459, x); }

// ITS-90 degrees Celsius to IPTS-68 degrees Celsius.
double t68C(double c) {
  // The polynomial in tau has no constant term, so 0 C converts to exactly 0, which lets a later
  // test compare without tolerance. At 100 C, tau is about 0.1587 and dt about -0.0256, giving
  // about 100.0256.
  double tau = c / 630;
  double dt = tau * (-0.148759 +
                     tau * (-0.267408 +
                            tau * (1.080760 +
                                   tau * (1.269056 +
                                          tau * (-4.089591 + tau * (-1.871251 + tau * (7.438081 + tau * -3.536296)))))));
  return c - dt;
}
// The correction is defined in Celsius, so Fahrenheit goes through it and back. 32 F stays exactly
// 32.
double t68F(double f) { return t68C((f - 32) / 1.8) * 1.8 + 32; }

struct Factors {
  double ctl, fp, cpl, ctpl, alpha;
};

// T in degrees Fahrenheit (ITS-90), P in psig; alpha60 computed when NaN.
Factors factors(double rho60, double t, double p, double k0, double k1, double k2,
                double alpha = std::numeric_limits<double>::quiet_NaN()) {
  // a, b and rs move rho60 slightly, to the density used inside the formulas. With K1 and K2 at 0,
  // b is 2; for 850, a is about 3.2e-6 and rs about 850.0028.
  double a = 0.006874897735 * (k0 / (rho60 * rho60) + k1 / rho60 + k2);
  double b = (2 * k0 + k1 * rho60) / (k0 + k1 * rho60 + k2 * rho60 * rho60);
  double rs = rho60 * (1 + (ex(a * (1 + 0.8 * a)) - 1) / (1 + a * (1 + 1.6 * a) * b));
  Factors f;
  // NaN marks an alpha that was not supplied. A supplied alpha replaces only this value: fp below
  // still depends on the k constants through rs.
  f.alpha = std::isnan(alpha) ? k0 / (rs * rs) + k1 / rs + k2 : alpha;
  // 60 F on the newer scale converts to about 60.00687, so dt is almost 0 there and ctl almost 1.
  double T = t68F(t), dt = T - 60.0068749;
  f.ctl = ex(-f.alpha * dt * (1 + 0.8 * f.alpha * (dt + 0.01374979547)));
  f.fp = ex(-1.9947 + 0.00013427 * T + (793920 + 2326 * T) / (rs * rs));
  // At 0 psig cpl is exactly 1 whatever fp is. For 850 at 60 F and 300 psig, fp is about 0.499 and
  // cpl about 1.0015.
  f.cpl = 1 / (1 - 0.00001 * f.fp * p);
  f.ctpl = f.ctl * f.cpl;
  return f;
}

// Crude-oil constants.
constexpr double K0 = 341.0957, K1 = 0, K2 = 0;

// ---- Fixture -------------------------------------------------------------------------

class Flow : public LadderTest {
 protected:
  // An LREAL in registers: high half first, each half low word first.
  static void putL(uint32_t word, double v) {
    // memcpy copies the bit pattern without breaking the aliasing rules that a pointer cast would.
    uint64_t b;
    std::memcpy(&b, &v, 8);
    setDword(word, static_cast<uint32_t>(b >> 32));
    setDword(word + 2, static_cast<uint32_t>(b));
  }
  static double getL(uint32_t word) {
    // The cast must come before the shift, because shifting a 32-bit value by 32 is undefined.
    uint64_t b = static_cast<uint64_t>(dword(word)) << 32 | dword(word + 2);
    double v;
    std::memcpy(&v, &b, 8);
    return v;
  }
  static void putR(uint32_t word, float v) { setDword(word, bitsOf(v)); }
  static float getR(uint32_t word) {
    uint32_t b = dword(word);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  }
  // An element takes two registers as REAL and four as LREAL, so index 6 of a block at R400 starts
  // at R412 or R424.
  static void putBlock(uint32_t word, const std::vector<double>& v, bool real = false) {
    for (size_t k = 0; k < v.size(); ++k)
      real ? putR(word + 2 * k, static_cast<float>(v[k])) : putL(word + 4 * k, v[k]);
  }
  // Register word n in the 16-bit reference form, whatever the program's mode.
  static std::string ref(uint32_t word) {
    // R400 becomes the single token 7424. From R4032 on the value needs 17 bits, so it is escaped:
    // R5000 is 81024, written as 1776 and 15488. The escaped remainder fits one token up to R8127.
    uint32_t a = 1024 + 16 * word;
    if (a < 0x10000) return "TOK " + std::to_string(a);
    return "TOK 1776; TOK " + std::to_string(a - 0x10000);
  }
  static std::string tok(unsigned v) { return "TOK " + std::to_string(v); }
  // Runs sub-function `sub` with the operand text; returns the result bit and
  // checks that the marker rung after it ran (operands stepped over).
  bool flow(unsigned sub, const std::string& operands, bool rung = true, bool mode16 = true) {
    // R0.0 is the rung condition under test. R0.1 stays set in both cases, so the marker rung is
    // true even when the instruction's rung is false.
    plc_reg[0] = rung ? 3 : 2;
    // Cleared so that a bit left by an earlier run cannot pass for a result or a marker.
    plc_reg[11] = 0;
    int r = run("LD R0.0; OP 381; TOK " + std::to_string(sub) + (operands.empty() ? "" : "; " + operands) +
                    "; OUT R11.0; LD R0.1; OUT R11.1; END",
                mode16);
    // -1 means the scan reached END. A wrong operand count would make leftover tokens decode as
    // instructions, or swallow the marker rung.
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(bit(11, 1)) << "operands not stepped over";
    return bit(11, 0);
  }
};

// ---- Sub-function 0 and the helpers ---------------------------------------------------

TEST_P(Flow, Its90ToIpts68) {
  putL(400, 0.0);
  EXPECT_TRUE(flow(0, ref(400) + "; TOK 0; TOK 0; " + ref(500)));
  EXPECT_EQ(getL(500), 0.0);
  EXPECT_EQ(getL(504), 32.0);  // Fahrenheit right after, 64 bits later
  putL(400, 100.0);
  EXPECT_TRUE(flow(0, ref(400) + "; TOK 0; TOK 0; " + ref(500)));
  EXPECT_DOUBLE_EQ(getL(500), t68C(100.0));
  // Checks the size of the shift against a plain number, so the test does not rest on the
  // reference polynomial alone.
  EXPECT_NEAR(std::fabs(getL(500) - 100.0), 0.026, 0.001);
  // Fahrenheit input (212 F = 100 C), REAL outputs 32 bits apart; only the
  // low byte of a flag token counts.
  putL(400, 212.0);
  EXPECT_TRUE(flow(0, ref(400) + "; TOK 0x101; TOK 0x201; " + ref(500)));
  EXPECT_FLOAT_EQ(getR(500), static_cast<float>(t68C(100.0)));
  EXPECT_FLOAT_EQ(getR(502), static_cast<float>(t68C(100.0) * 1.8 + 32));
  // The LREAL layout: 32.0 is 0x40400000 00000000, its high half first.
  putL(400, 0.0);
  flow(0, ref(400) + "; TOK 0; TOK 0; " + ref(500));
  // The raw words are compared without getL, which pins the word order itself: 0x40400000 gives
  // 0x0000 in R504 and 0x4040 in R505.
  EXPECT_EQ(plc_reg[504], 0x0000);
  EXPECT_EQ(plc_reg[505], 0x4040);
  EXPECT_EQ(plc_reg[506], 0x0000);
  EXPECT_EQ(plc_reg[507], 0x0000);
}

TEST_P(Flow, ConversionsDivisionMultiplicationAndRounding) {
  putL(400, 2.5);
  EXPECT_TRUE(flow(2, ref(400) + "; " + ref(500)));
  EXPECT_EQ(getR(500), 2.5f);
  putR(410, 0.1f);
  EXPECT_TRUE(flow(3, ref(410) + "; " + ref(500)));
  // Widening keeps the REAL's rounding error, so the expected value is 0.1f as a double and not
  // 0.1.
  EXPECT_EQ(getL(500), static_cast<double>(0.1f));

  struct {
    unsigned sub;
    bool realIn, realOut;
    double a, b;
  } arith[] = {
      {4, false, false, 1.0, 3.0}, {4, true, false, 1.0, 3.0}, {4, false, true, 7.0, 2.0},
      {5, false, false, 1.5, 1e10}, {5, true, true, 0.1, 3.0}, {4, false, false, 1.0, 0.0},
  };
  for (const auto& c : arith) {
    SCOPED_TRACE(testing::Message() << c.sub << " " << c.realIn << c.realOut);
    putBlock(400, {c.a, c.b}, c.realIn);
    EXPECT_TRUE(flow(c.sub, ref(400) + "; " + tok(c.realIn) + "; " + tok(c.realOut) + "; " + ref(500)));
    // REAL inputs are rounded before the arithmetic, as they are in the registers. The conditional
    // still yields double, so the operation runs at full width and is narrowed only for a REAL
    // output.
    double a = c.realIn ? static_cast<float>(c.a) : c.a, b = c.realIn ? static_cast<float>(c.b) : c.b;
    double r = c.sub == 4 ? a / b : a * b;
    if (c.realOut) EXPECT_EQ(getR(500), static_cast<float>(r));
    else EXPECT_EQ(getL(500), r);
  }
  // Reads what the last table entry, 1.0 / 0.0, left behind, so that entry must stay last.
  EXPECT_EQ(getL(500), INFINITY);  // division by zero follows IEEE arithmetic

  // These cases differ from std::round: 0.5005 to 0 digits must give 0 while 0.501 gives 1. The
  // negative tie -1.25 goes away from zero to -1.3.
  struct {
    double x;
    unsigned n;
    float expect;
  } rounding[] = {{2.3456, 2, 2.35f}, {2.345, 2, 2.34f}, {2.3, 0, 2.0f}, {0.5005, 0, 0.0f},
                  {0.501, 0, 1.0f},   {-1.25, 1, -1.3f}, {0.123456789, 9, 0.123456789f}};
  for (const auto& c : rounding) {
    putL(400, c.x);
    EXPECT_TRUE(flow(7, ref(400) + "; " + tok(c.n) + "; " + ref(500)));
    EXPECT_EQ(getR(500), c.expect) << c.x << " to " << c.n;
  }
  // 10^10 does not fit 32 bits: refused, nothing written.
  putR(500, 9.0f);
  EXPECT_FALSE(flow(7, ref(400) + "; TOK 10; " + ref(500)));
  EXPECT_EQ(getR(500), 9.0f);
  // Unknown sub-function: no operands, result 0.
  EXPECT_FALSE(flow(8, ""));
}

// ---- Sub-function 1 -------------------------------------------------------------------

TEST_P(Flow, CorrectionFactorsEqualTheChain) {
  struct {
    bool realIn, alphaComputed, realOut;
  } forms[] = {{false, true, false}, {false, false, false}, {true, true, true}, {true, false, false}};
  // The given alpha is far from the computed one, about 0.00218 with the constants below, so using
  // the wrong source would fail the comparison.
  const double t = 150.0, p = 300.0, rho = 850.0, vol = 1000.0, alpha = 0.0005;
  for (const auto& f : forms) {
    SCOPED_TRACE(testing::Message() << "real in " << f.realIn << " computed alpha " << f.alphaComputed
                                    << " real out " << f.realOut);
    std::vector<double> in = {t, p, rho, vol};
    // A given alpha sits at index 4, ahead of the constants, and moves them from indexes 4 to 6 to
    // indexes 5 to 7.
    if (!f.alphaComputed) in.push_back(alpha);
    // Nonzero second and third constants are used here so that all terms of the alpha formula
    // count; K1 and K2 are 0.
    for (double k : {K0, 1.2, 0.0003}) in.push_back(k);
    // The reference must start from the same rounded values that the registers will hold.
    if (f.realIn)
      for (double& v : in) v = static_cast<float>(v);
    putBlock(400, in, f.realIn);
    ASSERT_TRUE(flow(1, tok(f.realIn) + "; " + ref(400) + "; " + tok(f.alphaComputed) + "; " + tok(f.realOut) +
                            "; " + ref(500)));
    double k0 = in[f.alphaComputed ? 4 : 5], k1 = in[f.alphaComputed ? 5 : 6], k2 = in[f.alphaComputed ? 6 : 7];
    Factors x = f.alphaComputed ? factors(in[2], in[0], in[1], k0, k1, k2)
                                : factors(in[2], in[0], in[1], k0, k1, k2, in[4]);
    // Expected values in output order. The corrected volume uses ctpl narrowed to REAL, while the
    // corrected density uses it at full width. The narrowing is far larger than the few units in
    // the last place that EXPECT_DOUBLE_EQ allows, so it has to be repeated here.
    double expect[7] = {x.ctl, x.fp, x.cpl, x.ctpl, in[2] * x.ctpl,
                        in[3] * static_cast<double>(static_cast<float>(x.ctpl)), x.alpha};
    for (int k = 0; k < 7; ++k) {
      if (f.realOut) EXPECT_FLOAT_EQ(getR(500 + 2 * k), static_cast<float>(expect[k])) << "output " << k;
      else EXPECT_DOUBLE_EQ(getL(500 + 4 * k), expect[k]) << "output " << k;
    }
    // Above 60 F the liquid expands and under pressure it shrinks, so the two factors must lie on
    // opposite sides of 1.
    EXPECT_LT(x.ctl, 1.0);
    EXPECT_GT(x.cpl, 1.0);
  }
}

TEST_P(Flow, CorrectionRangeChecksWriteNothing) {
  // The limits are inclusive: -58 to 302 F, 0 to 1500 psig and 470.5 to 1201.8 for density. Most
  // refused cases sit 0.1 outside a limit.
  struct {
    double t, p, rho;
    bool ok;
  } cases[] = {{302.0, 0.0, 850, true},    {302.1, 0, 850, false},  {-58.0, 1500, 850, true},
               {-58.1, 0, 850, false},     {60, 1500.1, 850, false}, {60, -0.1, 850, false},
               {60, 0, 470.5, true},       {60, 0, 1201.8, true},   {60, 0, 0.0, false},
               {60, 0, 470.4, false},      {60, 0, 1201.9, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t << " F " << c.p << " psig " << c.rho);
    putBlock(400, {c.t, c.p, c.rho, 1.0, K0, K1, K2});
    // Seven LREAL outputs take 28 registers; the pattern shows whether a refused call touched one
    // of them.
    for (int k = 0; k < 28; ++k) plc_reg[500 + k] = 0xAAAA;
    EXPECT_EQ(flow(1, "TOK 0; " + ref(400) + "; TOK 1; TOK 0; " + ref(500)), c.ok);
    if (!c.ok)
      for (int k = 0; k < 28; ++k) EXPECT_EQ(plc_reg[500 + k], 0xAAAA);
    else
      EXPECT_TRUE(std::isfinite(getL(500)) && std::isfinite(getL(516)));
  }
}

// ---- Sub-function 6 -------------------------------------------------------------------

TEST_P(Flow, BaseDensityRecoveredFromAnObservedDensity) {
  // Forward: a base density of 850 seen at 40 C and 50 psig.
  const double rho60 = 850.0, obsC = 40.0, obsP = 50.0, altC = 15.0, altKpa = 200.0, q = 1000.0;
  // The observed temperature is given to the instruction in Celsius, but the reference wants
  // Fahrenheit: 40 C is 104 F. The observed pressure is already in psig.
  Factors obs = factors(rho60, obsC * 1.8 + 32, obsP, K0, K1, K2);
  double rhoObs = rho60 * obs.ctpl;
  for (bool alphaComputed : {true, false}) {
    SCOPED_TRACE(alphaComputed ? "alpha computed" : "alpha given");
    std::vector<double> in = {rhoObs, obsC, altC, altKpa, q, obsP, 0.0, K0, K1, K2};
    double given = 0.00045;
    // The observed density has to be rebuilt with the given alpha; otherwise the search would
    // settle on a base density other than 850.
    if (!alphaComputed) {
      in.push_back(given);
      obs = factors(rho60, obsC * 1.8 + 32, obsP, K0, K1, K2, given);
      in[0] = rhoObs = rho60 * obs.ctpl;
    }
    putBlock(400, in);
    ASSERT_TRUE(flow(6, ref(400) + "; " + tok(alphaComputed) + "; TOK 1; " + ref(500)));
    double found = getL(524);
    // The base density comes from an iterative search, so it is compared with a tolerance.
    EXPECT_NEAR(found, rho60, 1e-6);
    EXPECT_NEAR(getL(528), obs.ctl, 1e-12);
    // The alternate pressure arrives in kPa, unlike the observed one: 200 kPa is about 29.0 psig.
    double altP = altKpa / 6.894757;
    // Starts from the density found, not from 850, so the search's small remaining error does not
    // upset the tight comparisons below.
    Factors alt = alphaComputed ? factors(found, altC * 1.8 + 32, altP, K0, K1, K2)
                                : factors(found, altC * 1.8 + 32, altP, K0, K1, K2, given);
    double r = alt.ctl / getL(528), f = r * alt.cpl;
    EXPECT_DOUBLE_EQ(getL(500), r);
    EXPECT_DOUBLE_EQ(getL(504), alt.cpl);
    // fp is per psi, so dividing by 6.894757 restates it per kPa.
    EXPECT_DOUBLE_EQ(getL(508), alt.fp / 6.894757);
    EXPECT_DOUBLE_EQ(getL(512), f);
    // As in sub-function 1, the density product uses the factor narrowed to REAL, while the flow
    // product below keeps it at full width.
    EXPECT_DOUBLE_EQ(getL(516), rhoObs * static_cast<float>(f));
    EXPECT_DOUBLE_EQ(getL(520), q * f);
  }
}

TEST_P(Flow, BaseDensityGivenRangesAndNoConvergence) {
  // Iterate flag 0: the base density and observed CTL come from the inputs.
  std::vector<double> in = {800.0, 40.0, 15.0, 0.0, 10.0, 0.0, 0.0, K0, K1, K2, 820.0, 0.98};
  putBlock(400, in);
  ASSERT_TRUE(flow(6, ref(400) + "; TOK 1; TOK 0; " + ref(500)));
  // 59 F is the alternate temperature of 15 C.
  Factors alt = factors(820.0, 59.0, 0.0, K0, K1, K2);
  EXPECT_DOUBLE_EQ(getL(500), alt.ctl / 0.98);
  // With iteration off, the supplied base density and CTL are passed through to the outputs
  // unchanged.
  EXPECT_EQ(getL(524), 820.0);
  EXPECT_EQ(getL(528), 0.98);

  // Limits are the same as for sub-function 1 after unit conversion: 151 C is above 150 C (302 F),
  // and 10400 kPa is about 1508 psig, above 1500.
  struct {
    const char* name;
    std::vector<double> in;
    bool iterate;
  } refused[] = {
      {"given base density of 0", {800.0, 40.0, 15.0, 0.0, 10.0, 0.0, 0.0, K0, K1, K2, 0.0, 1.0}, false},
      {"observed density below range", {470.0, 40.0, 15.0, 0.0, 10.0, 0.0, 0.0, K0, K1, K2}, true},
      {"observed 151 C", {800.0, 151.0, 15.0, 0.0, 10.0, 0.0, 0.0, K0, K1, K2}, true},
      {"observed pressure", {800.0, 40.0, 15.0, 0.0, 10.0, 1500.5, 0.0, K0, K1, K2}, true},
      {"alternate 151 C", {800.0, 40.0, 151.0, 0.0, 10.0, 0.0, 0.0, K0, K1, K2}, true},
      {"alternate pressure", {800.0, 40.0, 15.0, 10400.0, 10.0, 0.0, 0.0, K0, K1, K2}, true},
      // The base density would lie above 1,201.8: the search never meets its
      // residual and has no density to report.
      {"no convergence", {1200.0, 148.0, 15.0, 0.0, 10.0, 0.0, 0.0, K0, K1, K2}, true},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    putBlock(400, c.in);
    // Eight LREAL outputs fill R500 to R531.
    for (int k = 0; k < 32; ++k) plc_reg[500 + k] = 0x5555;
    EXPECT_FALSE(flow(6, ref(400) + "; TOK 1; " + tok(c.iterate) + "; " + ref(500)));
    for (int k = 0; k < 32; ++k) EXPECT_EQ(plc_reg[500 + k], 0x5555);
  }

  // An observed density at the low start limit, 610.6, converges to a base
  // density that the forward chain turns back into 610.6.
  putBlock(400, {610.6, 15.0, 15.0, 0.0, 1.0, 0.0, 0.0, K0, K1, K2});
  ASSERT_TRUE(flow(6, ref(400) + "; TOK 1; TOK 1; " + ref(500)));
  double found = getL(524);
  // 15 C is just below 60 F, so ctl is slightly above 1 and the base density is about 610.04, a
  // little under the observed value.
  EXPECT_NEAR(found * factors(found, 59.0, 0.0, K0, K1, K2).ctpl, 610.6, 1e-6);
}

// ---- Operand forms and false rungs ----------------------------------------------------

TEST_P(Flow, SixteenBitOperandsInBothModesAndFalseRungs) {
  // Escaped operands (R5000 lies beyond the one-token range) in a program
  // whose other instructions use 32-bit operands.
  const std::string ops[] = {
      ref(5000) + "; TOK 0; TOK 0; " + ref(5100),
      "TOK 0; " + ref(5000) + "; TOK 1; TOK 0; " + ref(5100),
      ref(5000) + "; " + ref(5100),
      ref(5000) + "; " + ref(5100),
      ref(5000) + "; TOK 0; TOK 0; " + ref(5100),
      ref(5000) + "; TOK 0; TOK 0; " + ref(5100),
      ref(5000) + "; TOK 1; TOK 1; " + ref(5100),
      ref(5000) + "; TOK 2; " + ref(5100),
  };
  // Laid out as the inputs of sub-function 1, which is the one run on a true rung below.
  putBlock(5000, {60.0, 0.0, 850.0, 1.0, K0, K1, K2});
  for (bool mode16 : {true, false}) {
    // The sub-function number is also the index into ops, so the entries must stay in that order.
    for (unsigned sub = 0; sub < 8; ++sub) {
      SCOPED_TRACE(testing::Message() << "sub " << sub << (mode16 ? "" : " 32-bit"));
      for (int k = 0; k < 32; ++k) plc_reg[5100 + k] = 0x7777;
      // False rung: 1 (0 for sub-function 6), nothing read or written.
      EXPECT_EQ(flow(sub, ops[sub], false, mode16), sub != 6);
      for (int k = 0; k < 32; ++k) EXPECT_EQ(plc_reg[5100 + k], 0x7777);
    }
    // A false rung proves only that the operands are stepped over. This true rung shows that the
    // escaped addresses also reach R5000 and R5100 in both modes.
    EXPECT_TRUE(flow(1, ops[1], true, mode16));
    EXPECT_DOUBLE_EQ(getL(5100), factors(850.0, 60.0, 0.0, K0, K1, K2).ctl);
  }
}

}  // namespace

LADDER_BOTH_PATHS(Flow);
