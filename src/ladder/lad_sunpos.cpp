// Sun position and LOP_SUN_POSITION.
#include "ladder/lad_sunpos.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ladder/lad_opcodes.h"
#include "ladder/ladder.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double TWO_PI = 2 * PI;
constexpr double RAD = 0.017453292519943295;  // radians per degree
// Earth's mean radius (6,371.01 km) over the astronomical unit (149,597,890 km).
constexpr double PARALLAX = 4.2587565907513806e-5;

}  // namespace

void sunpos(const SunPosTime* t, const SunPosLocation* loc, SunPosResult* out) {
  // Julian day of the date (integer division toward zero) and the time.
  double hours = t->hour + (t->minute + t->second / 60.0) / 60.0;
  // 64-bit, so that any 32-bit date an IEC block passes stays defined.
  int64_t year = t->year, month = t->month;
  int64_t a = (month - 14) / 12;
  int64_t j = (1461 * (year + 4800 + a)) / 4 + (367 * (month - 2 - 12 * a)) / 12 -
              (3 * ((year + 4900 + a) / 100)) / 4 + t->day - 32075;
  double n = (static_cast<double>(j) - 0.5 + hours / 24.0) - 2451545.0;

  // Ecliptic coordinates.
  double omega = 2.1429 - 0.0010394594 * n;
  double meanLong = 4.8950630 + 0.017202791698 * n;
  double meanAnom = 6.2400600 + 0.0172019699 * n;
  double eclLong = meanLong + 0.03341607 * std::sin(meanAnom) + 0.00034894 * std::sin(2 * meanAnom) - 0.0001134 -
                   0.0000203 * std::sin(omega);
  double obliq = 0.4090928 - 6.2140e-9 * n + 0.0000396 * std::cos(omega);

  // Celestial coordinates.
  double sinLong = std::sin(eclLong);
  double ra = std::atan2(std::cos(obliq) * sinLong, std::cos(eclLong));
  if (ra < 0) ra += TWO_PI;
  double decl = std::asin(std::sin(obliq) * sinLong);

  // Local coordinates.
  double gmst = 6.6974243242 + 0.0657098283 * n + hours;
  double lmst = (gmst * 15 + loc->longitude) * RAD;
  double w = lmst - ra;
  double lat = loc->latitude * RAD;
  double cosLat = std::cos(lat), sinLat = std::sin(lat), cosW = std::cos(w);
  // Rounding can put the cosine just past 1 where the sun stands overhead:
  // held to [-1, 1] so the zenith is 0 there, not NaN.
  double cosZenith = std::clamp(cosLat * cosW * std::cos(decl) + std::sin(decl) * sinLat, -1.0, 1.0);
  double zenith = std::acos(cosZenith);
  double azimuth = std::atan2(-std::sin(w), std::tan(decl) * cosLat - sinLat * cosW);
  if (azimuth < 0) azimuth += TWO_PI;
  out->azimuth = azimuth / RAD;
  zenith += PARALLAX * std::sin(zenith);
  out->zenith = zenith / RAD;
}

namespace {

float realAt(uint32_t word) {
  uint32_t bits = Lad_GetU32(word);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void putReal(uint32_t word, double v) {
  float f = static_cast<float>(v);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  Lad_PutU32(word, bits);
}

// LOP_SUN_POSITION: T (second, minute, hour, day, month, year), longitude, latitude (short
// index), zenith and azimuth as REALs. Runs whatever the rung and leaves it.
bool opSunPosition(unsigned) {
  uint32_t tw, lonW, latW, zw, aw;
  if (!Lad_WordOp(&lad_pc, 6, &tw) || !Lad_WordOp(&lad_pc, 2, &lonW) || !Lad_IndexOp(&lad_pc, 2, &latW) ||
      !Lad_WordOp(&lad_pc, 2, &zw) || !Lad_WordOp(&lad_pc, 2, &aw))
    return Lad_Fail();
  const uint16_t* r = &plc_reg[tw];
  SunPosTime t{r[5], r[4], r[3], r[2], r[1], r[0]};
  SunPosLocation loc{realAt(lonW), realAt(latW)};
  SunPosResult res;
  sunpos(&t, &loc, &res);
  putReal(zw, res.zenith);
  putReal(aw, res.azimuth);
  return true;
}

}  // namespace

void LadSunPos_Register(LadOpFn* t) { t[LOP_SUN_POSITION] = opSunPosition; }
