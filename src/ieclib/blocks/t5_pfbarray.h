// Array custom functions on arrays of any elementary type: sort, minimum,
// maximum, fill, find, count.
#pragma once

#include "ieclib/blocks/t5_pfbargs.h"

namespace t5pfb {
#define T5PFB_ARRAY_BLOCKS(X) X(ARSORT) X(ARMIN) X(ARMAX) X(ARFILL) X(ARFIND) X(ARCOUNT)
T5PFB_ARRAY_BLOCKS(T5PFB_DECLARE)
}  // namespace t5pfb
