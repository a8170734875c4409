// Control instructions next to the same logic written straight in C++, in the
// same run: one integer PID step against a double-precision PID of the same
// structure, the base-density search (always fifteen iterations, operands
// from registers) against the bare chain, and the sun position against the
// same formula inline.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "core/regs/plc_reg.h"
#include "ladder/lad_flow.h"
#include "ladder/lad_pid.h"
#include "ladder/lad_sunpos.h"
#include "ladder/ladder.h"

namespace {

// ---- PID ------------------------------------------------------------------------

PidBlock pidBlock() {
  // The tuning has to match NativePid for the two rows to be comparable: gain 150 stands beside
  // 1.5 there, derivative 20 beside 0.2, integral 40 beside 0.04; bias, output limits and deadband
  // are the same numbers. Change both sides together.
  PidBlock b{};
  b.w[PID_W_DB_HIGH] = 5;
  b.w[PID_W_DB_LOW] = -5;
  b.w[PID_W_GAIN] = 150;
  b.w[PID_W_DERIV] = 20;
  b.w[PID_W_INTEG] = 40;
  b.w[PID_W_BIAS] = 100;
  b.w[PID_W_OUT_HIGH] = 10000;
  b.w[PID_W_OUT_LOW] = -10000;
  b.w[PID_W_SLEW] = 2;
  b.w[PID_W_SP] = 3000;
  return b;
}

void BM_FbkPid(benchmark::State& state) {
  PID_Reset();
  PidBlock b = pidBlock();
  uint32_t now = 1000;
  // One call with the init flag set prepares the block; the flag is then cleared so that the loop
  // times ordinary steps only.
  b.w[PID_W_FLAGS] = static_cast<int16_t>(PID_F_INIT);
  PidLoopRef r{now, 0, 0, 0};
  fbk_pid(&r, &b);
  b.w[PID_W_FLAGS] = 0;
  int16_t pv = 0;
  for (auto _ : state) {
    // Time moves by 100 before every call, so no step sees an interval of zero.
    r.now = now += 100;
    b.w[PID_W_PV] = pv;
    benchmark::DoNotOptimize(fbk_pid(&r, &b));
    // A simple simulated process closes the loop: the input moves a 64th of the way to the output,
    // so a gap of 640 moves it by 10. The integer division drops the remainder, and a gap below 64
    // leaves it where it is. The result lies between two 16-bit values, so the cast loses nothing.
    pv = static_cast<int16_t>(pv + (b.w[PID_W_OUT] - pv) / 64);
  }
}
BENCHMARK(BM_FbkPid);

// The same structure in doubles: deadband, P, I with back-calculation, D on
// error, slew limit, clamp.
struct NativePid {
  // lastE and lastOut carry the previous step's error and output, and integ the running integral;
  // a fresh object starts with all three at zero.
  double kp = 1.5, ti = 0.04, td = 0.2, bias = 100, hi = 10000, lo = -10000, slew = 16000;
  double integ = 0, lastE = 0, lastOut = 0;
  // The order matters: deadband, then the three terms, then the slew limit, then the clamp. In the
  // first step, with sp 3000, pv 0 and dt 0.01, P is 4500, I 1.2, D 60000 and the bias 100, in sum
  // 64601.2; the slew limit allows 16000 * 0.01 = 160, so 160 is returned. dt must not be zero, as
  // D divides by it.
  [[gnu::noinline]] double step(double sp, double pv, double dt) {  // a called routine, as fbk_pid is
    double e = sp - pv;
    if (e > -5 && e < 5) e = 0;
    double d = td * (e - lastE) / dt;
    lastE = e;
    integ += ti * e * dt;
    double out = kp * e + integ + d + bias;
    double room = slew * dt;
    if (out - lastOut > room) out = lastOut + room;
    else if (lastOut - out > room) out = lastOut - room;
    if (out >= hi || out <= lo) {
      // At a limit the integral is recalculated so that P, I, D and bias add up to exactly that
      // limit. Without this it would keep growing while the output is held, and the output would
      // leave the limit late.
      out = out >= hi ? hi : lo;
      integ = out - bias - d - kp * e;
    }
    lastOut = out;
    return out;
  }
};

void BM_NativePid(benchmark::State& state) {
  NativePid p;
  double pv = 0, dt = 0.01;
  for (auto _ : state) {
    // Makes the compiler treat dt as unknown, so it can't fold the constant 0.01 into the
    // arithmetic.
    benchmark::DoNotOptimize(dt);
    double out = p.step(3000, pv, dt);
    benchmark::DoNotOptimize(out);
    pv += (out - pv) / 64;
  }
}
BENCHMARK(BM_NativePid);

// ---- Base density ------------------------------------------------------------------

constexpr double kIn[] = {800.0, 40.0, 15.0, 200.0, 1000.0, 50.0, 0.0, 341.0957, 0.0, 0.0};

// Stores a double in four registers, the upper 32 bits first. For 800.0, which is
// 0x4089000000000000, 0x40890000 goes to word and 0 to word + 2.
void putLreal(uint32_t word, double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  Lad_PutU32(word, static_cast<uint32_t>(b >> 32));
  Lad_PutU32(word + 2, static_cast<uint32_t>(b));
}

void BM_FlowBaseDensity(benchmark::State& state) {
  std::memset(plc_reg, 0, sizeof plc_reg);
  // Ten values of four registers each fill R400 to R439, clear of the output block at R500.
  for (int k = 0; k < 10; ++k) putLreal(400 + 4 * k, kIn[k]);
  // Operands: input block R400, alpha computed, iterate, output block R500.
  static const uint16_t tokens[] = {1024 + 16 * 400, 1, 1, 1024 + 16 * 500};
  // These pointers outlive the function, which is why the tokens are static. lad_end points one
  // past the fourth token.
  lad_start = tokens;
  lad_end = tokens + 4;
  lad_fault = 0;
  for (auto _ : state) {
    // The call gets the position by address and may move it, so every iteration starts again at
    // the first token.
    LadderPos p = tokens;
    benchmark::DoNotOptimize(Flow_11_1_7_1(&p, 1));
  }
}
BENCHMARK(BM_FlowBaseDensity);

// A power of e cut to twelve decimals, not std::exp; swapping it would change both the cost and
// the last digits of the results.
double ex(double x) { return std::pow(2.718281828459, x); }
// Takes and returns degrees Fahrenheit, but computes the correction in Celsius as a nested
// polynomial in c / 630. At 32 the correction is zero; 104 becomes about 104.018.
double t68F(double f) {
  double c = (f - 32) / 1.8, tau = c / 630;
  double dt = tau * (-0.148759 +
                     tau * (-0.267408 +
                            tau * (1.080760 +
                                   tau * (1.269056 +
                                          tau * (-4.089591 + tau * (-1.871251 + tau * (7.438081 + tau * -3.536296)))))));
  return (c - dt) * 1.8 + 32;
}

struct Factors {
  double ctl, fp, cpl, alpha;
};
// First shifts rho slightly to rs, from which alpha and fp are derived, then computes the
// temperature factor ctl and the pressure factor cpl. rho must not be zero, as the first line
// divides by its square.
Factors chain(double rho, double t68, double p, double k0) {
  double a = k0 / (rho * rho) * 0.006874897735;
  double b = 2 / rho;
  double rs = rho * (1 + (ex(a * (1 + 0.8 * a)) - 1) / (1 + a * (1 + 1.6 * a) * b));
  Factors f;
  f.alpha = k0 / (rs * rs);
  double dt = t68 - 60.0068749;
  f.ctl = ex(-f.alpha * dt * (1 + 0.8 * f.alpha * (dt + 0.01374979547)));
  f.fp = ex(-1.9947 + 0.00013427 * t68 + (793920 + 2326 * t68) / (rs * rs));
  f.cpl = 1 / (1 - 0.00001 * f.fp * p);
  return f;
}

void BM_NativeBaseDensity(benchmark::State& state) {
  for (auto _ : state) {
    double rhoObs = kIn[0], tf = kIn[1] * 1.8 + 32, p = kIn[5], k0 = kIn[7];
    double t68 = t68F(tf), rho = rhoObs, found = 0, ctlObs = 0;
    // Searches for the base density whose corrected value gives back rhoObs, with d as the
    // correction step. It does not stop on convergence, so that the work equals the fifteen
    // iterations of the instruction.
    for (int i = 0; i < 15; ++i) {
      Factors f = chain(rho, t68, p, k0);
      double ctpl = f.ctl * f.cpl, e = rhoObs - ctpl * rho;
      double d = (rhoObs / ctpl - rho) / (1 + 2 * f.alpha * (tf - 60) * (1 + 1.6 * f.alpha * (tf - 60)) +
                                          2 * f.cpl * p * f.fp * (7.9392 + 0.02326 * tf) / (rho * rho));
      // Stored before rho moves on, so that found and ctlObs belong to the same pass; later passes
      // within the tolerance overwrite them. found stays 0 if no pass gets there, and chain() then
      // divides by it, so the inputs must converge.
      if (std::fabs(e) < 1e-6) found = rho, ctlObs = f.ctl;
      rho += d;
    }
    // The second set of conditions: 15 degrees Celsius becomes 59 Fahrenheit, and 200 / 6.894757
    // gives about 29.01 for the pressure.
    Factors alt = chain(found, t68F(kIn[2] * 1.8 + 32), kIn[3] / 6.894757, k0);
    benchmark::DoNotOptimize(alt.ctl / ctlObs * alt.cpl);
  }
}
BENCHMARK(BM_NativeBaseDensity);

// ---- Sun position ------------------------------------------------------------------

void BM_SunPos(benchmark::State& state) {
  SunPosTime t{2024, 6, 21, 10, 30, 0};
  SunPosLocation loc{13.4, 52.5};
  SunPosResult r;
  for (auto _ : state) {
    // Letting the address escape makes the compiler assume that loc may have changed, so the call
    // can't be moved out of the loop.
    benchmark::DoNotOptimize(&loc);
    sunpos(&t, &loc, &r);
    benchmark::DoNotOptimize(r);
    t.second = (t.second + 1) % 60;
  }
}
BENCHMARK(BM_SunPos);

void BM_NativeSunPos(benchmark::State& state) {
  int year = 2024, month = 6, day = 21, hour = 10, minute = 30, second = 0;
  double lon = 13.4, lat = 52.5;
  const double rad = 0.017453292519943295;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lon);
    double h = hour + (minute + second / 60.0) / 60.0;
    // The integer divisions here and in j must truncate; in floating point the day number would be
    // wrong. a is -1 in January and February and 0 otherwise. For 21 June 2024 j is 2460483, and
    // at 10:30 n becomes 8937.9375 days.
    int a = (month - 14) / 12;
    int j = (1461 * (year + 4800 + a)) / 4 + (367 * (month - 2 - 12 * a)) / 12 - (3 * ((year + 4900 + a) / 100)) / 4 +
            day - 32075;
    double n = j - 0.5 + h / 24.0 - 2451545.0;
    double om = 2.1429 - 0.0010394594 * n, l = 4.8950630 + 0.017202791698 * n, g = 6.2400600 + 0.0172019699 * n;
    double lam = l + 0.03341607 * std::sin(g) + 0.00034894 * std::sin(2 * g) - 0.0001134 - 0.0000203 * std::sin(om);
    double ep = 0.4090928 - 6.2140e-9 * n + 0.0000396 * std::cos(om);
    double ra = std::atan2(std::cos(ep) * std::sin(lam), std::cos(lam));
    // atan2 returns -pi to pi; negative angles are moved up into 0 to 2 pi, here and for the
    // azimuth below.
    if (ra < 0) ra += 2 * M_PI;
    double dc = std::asin(std::sin(ep) * std::sin(lam));
    // The hour angle is not reduced to one turn, as only its sine and cosine are used.
    double w = ((6.6974243242 + 0.0657098283 * n + h) * 15 + lon) * rad - ra;
    double la = lat * rad;
    double z = std::acos(std::cos(la) * std::cos(w) * std::cos(dc) + std::sin(dc) * std::sin(la));
    double az = std::atan2(-std::sin(w), std::tan(dc) * std::cos(la) - std::sin(la) * std::cos(w));
    if (az < 0) az += 2 * M_PI;
    z += 4.2587565907513806e-5 * std::sin(z);
    benchmark::DoNotOptimize(z);
    benchmark::DoNotOptimize(az);
    // The seconds run from 0 to 59 as in the other row, so the input changes with every iteration.
    second = (second + 1) % 60;
  }
}
BENCHMARK(BM_NativeSunPos);

}  // namespace

BENCHMARK_MAIN();
