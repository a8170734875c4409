// Custom blocks like the ladder's register instructions on any elementary
// type: maths, masks, shifts, selection, range test; scaling, bits of an
// INT array and register counters; block move, fill, shifts and rotations
// of arrays.
#pragma once

#include "ieclib/blocks/t5_pfbargs.h"

namespace t5pfb {
#define T5PFB_MATH_BLOCKS(X)                                                                                   \
  X(ABS) X(NOT_MASK) X(AND_MASK) X(OR_MASK) X(XOR_MASK) X(MOD) X(SEL) X(SHL) X(SHR) X(ROL) X(ROR) X(SQRT) X(LIM) \
  X(SCALEINT) X(SCALEREAL) X(BITTEST) X(BITSET) X(BITCLEAR) X(CTU) X(CTD) X(MVB) X(FILL) X(MULTISHIFT) X(MULTIROT)
T5PFB_MATH_BLOCKS(T5PFB_DECLARE)
}  // namespace t5pfb
