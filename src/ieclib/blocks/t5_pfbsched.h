// Custom blocks on the controller clock: schedule windows, the sun's
// position, and angle conversions.
#pragma once

#include "ieclib/blocks/t5_pfbargs.h"

namespace t5pfb {
#define T5PFB_SCHEDULE_BLOCKS(X) \
  X(TIMEOFDAY) X(DAYSOFWEEK) X(MONTHSOFYEAR) X(DAYSOFMONTH) X(STARTENDYEAR) X(SUNPOS) X(DEGTORAD) X(RADTODEG)
T5PFB_SCHEDULE_BLOCKS(T5PFB_DECLARE)
}  // namespace t5pfb
