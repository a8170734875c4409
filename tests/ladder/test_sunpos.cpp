// Sun position: against python3-ephem's apparent topocentric sun (refraction
// off) over dates and places of both signs, and opcode 244.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ladder/lad_sunpos.h"
#include "ladder_fixture.h"
#include "support/run_cmd.h"

namespace {

struct Sample {
  SunPosTime t;
  double lon, lat;
};

SunPosResult at(const Sample& s) {
  SunPosLocation loc{s.lon, s.lat};
  SunPosResult r;
  sunpos(&s.t, &loc, &r);
  return r;
}

// Dates 2000-2030, every month and hour pattern, places of both signs.
std::vector<Sample> samples() {
  std::vector<Sample> v;
  const double places[][2] = {{0, 0},       {13.4, 52.5},  {-74.0, 40.7}, {151.2, -33.9}, {-70.6, -33.4},
                              {139.7, 35.7}, {-3.7, 40.4}, {25.0, 65.0},  {-150.0, -60.0}, {77.2, 28.6}};
  int k = 0;
  for (int year = 2000; year <= 2030; year += 3)
    for (int month = 1; month <= 12; month += 1) {
      const double* p = places[k % 10];
      Sample s{{year, month, 1 + (k * 7) % 28, (k * 5) % 24, (k * 13) % 60, (k * 29) % 60}, p[0], p[1]};
      v.push_back(s);
      ++k;
    }
  return v;
}

TEST(SunPos, MatchesEphemWithinFiveHundredthsOfADegree) {
  std::vector<Sample> v = samples();
  std::ostringstream script;
  script << "import ephem, math\n"
            "o = ephem.Observer(); o.pressure = 0; o.elevation = 0\n"
            "for lon, lat, d in [";
  for (const Sample& s : v) {
    char date[64];
    std::snprintf(date, sizeof date, "%04d/%02d/%02d %02d:%02d:%02d", s.t.year, s.t.month, s.t.day, s.t.hour,
                  s.t.minute, s.t.second);
    script << "(" << s.lon << "," << s.lat << ",'" << date << "'),";
  }
  script << "]:\n"
            "  o.lon = str(lon); o.lat = str(lat); o.date = d\n"
            "  sun = ephem.Sun(o)\n"
            "  print('%.6f %.6f' % (90 - math.degrees(sun.alt), math.degrees(sun.az)))\n";
  std::string out;
  ASSERT_EQ(RunCommand({"/usr/bin/python3", "-c", script.str()}, &out), 0) << out;
  std::istringstream in(out);
  int checked = 0;
  for (const Sample& s : v) {
    double zen, az;
    ASSERT_TRUE(in >> zen >> az) << out;
    SunPosResult r = at(s);
    SCOPED_TRACE(testing::Message() << s.t.year << "-" << s.t.month << "-" << s.t.day << " " << s.t.hour << ":"
                                    << s.t.minute << " at " << s.lon << "," << s.lat);
    EXPECT_NEAR(r.zenith, zen, 0.05);
    EXPECT_GE(r.azimuth, 0.0);
    EXPECT_LT(r.azimuth, 360.0);
    if (zen > 2.0) {  // the azimuth is ill-conditioned near the zenith
      double d = std::fabs(r.azimuth - az);
      EXPECT_LT(std::min(d, 360.0 - d), 0.05);
    }
    ++checked;
  }
  EXPECT_EQ(checked, static_cast<int>(v.size()));
}

TEST(SunPos, EquinoxZenithAndEastwardHourAngle) {
  // March equinox 2020, 03:50 UT: the sun stands over the equator near
  // longitude 123 E; its zenith there is close to 0.
  Sample s{{2020, 3, 20, 3, 50, 0}, 123.0, 0.0};
  double best = 180, bestLon = 0;
  for (double lon = 100; lon <= 150; lon += 0.25) {
    s.lon = lon;
    SunPosResult r = at(s);
    if (r.zenith < best) best = r.zenith, bestLon = lon;
  }
  EXPECT_LT(best, 0.5);
  // 15 degrees further east the hour angle is 15 degrees larger: on the
  // equator at the equinox the zenith grows by 15 degrees, and the sun
  // stands to the west.
  s.lon = bestLon + 15;
  SunPosResult r = at(s);
  EXPECT_NEAR(r.zenith, best + 15, 0.6);
  EXPECT_NEAR(r.azimuth, 270, 1.0);
  s.lon = bestLon - 30;
  r = at(s);
  EXPECT_NEAR(r.azimuth, 90, 1.0);
  // West of south at noon in the north: an azimuth past 180 stays in 0..360.
  Sample north{{2021, 6, 21, 12, 30, 0}, 0.0, 52.0};
  r = at(north);
  EXPECT_GT(r.azimuth, 180);
  EXPECT_LT(r.azimuth, 360);
  Sample morning{{2021, 6, 21, 11, 0, 0}, 0.0, -10.0};  // south of the sun's path: north-east
  r = at(morning);
  EXPECT_GT(r.azimuth, 0);
  EXPECT_LT(r.azimuth, 90);
}

class SunPosLadder : public LadderTest {};

TEST_P(SunPosLadder, Opcode244WritesRealsWhateverTheRung) {
  // T = R300..R305 (second, minute, hour, day, month, year), longitude R310,
  // latitude R312 (short index), zenith R320, azimuth R322.
  const std::string prog = "LD R0.0; OP 244; REF R300; REF R310; REF R312; REF R320; REF R322; OUT R11.0; END";
  const uint16_t t[6] = {30, 45, 14, 5, 8, 2023};
  for (bool mode16 : {true, false}) {
    for (bool rung : {true, false}) {
      SCOPED_TRACE(testing::Message() << (mode16 ? "16-bit" : "32-bit") << " rung " << rung);
      for (int k = 0; k < 6; ++k) plc_reg[300 + k] = t[k];
      setDword(310, bitsOf(-122.4f));
      setDword(312, bitsOf(37.8f));
      setDword(320, 0);
      setDword(322, 0);
      plc_reg[0] = rung;
      plc_reg[11] = rung ? 0 : 1;
      ASSERT_EQ(run(prog, mode16), -1);
      EXPECT_EQ(bit(11, 0), rung);
      SunPosTime st{2023, 8, 5, 14, 45, 30};
      SunPosLocation loc{static_cast<float>(-122.4f), static_cast<float>(37.8f)};
      SunPosResult r;
      sunpos(&st, &loc, &r);
      EXPECT_EQ(dword(320), bitsOf(static_cast<float>(r.zenith)));
      EXPECT_EQ(dword(322), bitsOf(static_cast<float>(r.azimuth)));
      EXPECT_GT(r.zenith, 60);  // early morning in California
      EXPECT_LT(r.zenith, 90);
    }
  }
}

}  // namespace

LADDER_BOTH_PATHS(SunPosLadder);
