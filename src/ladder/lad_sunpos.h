// Sun position: the sun's apparent zenith and azimuth for a date, a time
// (Universal Time) and a place, in double precision. Used by ladder opcode
// LOP_SUN_POSITION and the IEC sun-position block. No state.
#pragma once

#include <cstdint>

struct SunPosTime {
  int32_t year, month, day, hour, minute, second;  // UT, four-digit year
};

struct SunPosLocation {
  double longitude;  // degrees, east positive
  double latitude;   // degrees, north positive
};

struct SunPosResult {
  double zenith;   // degrees: 0 overhead, 90 horizon
  double azimuth;  // degrees 0..360 from north through east
};

void sunpos(const SunPosTime* time, const SunPosLocation* location, SunPosResult* result);
