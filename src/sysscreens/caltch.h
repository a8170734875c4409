// Touch calibration screen: the working values (tests and diagnostics).
#pragma once

#include <cstdint>

void CALTCH_Values(int32_t* xoff, int32_t* yoff, int32_t* xscale, int32_t* yscale);
