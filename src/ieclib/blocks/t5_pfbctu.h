// The up counter's body (custom block CTU: CU, RESET, PV; Q, CV, a 16-bit
// count as instance), shared by its handler and by the interpreter, which
// runs it in line for calls of a CTU instance.
#pragma once

#include <cstdint>
#include <cstring>

#include "ieclib/stdlib/t5_vars.h"

namespace t5pfb {

// The next count: RESET clears it, CU counts up to PV in every call.
inline int16_t CtuCount(int16_t count, bool cu, bool reset, int16_t pv) {
  if (reset) return 0;
  if (cu && count < pv) return static_cast<int16_t>(count + 1);
  return count;
}

// One call on the BOOL and INT areas: operands outside their area read as 0
// and are not written; the outputs are written whatever their locks.
inline void CtuRun(t5lib::Area b8, t5lib::Area i16, uint8_t* in, const uint16_t* o) {
  int16_t count;
  std::memcpy(&count, in, 2);
  const int16_t pv = t5lib::Get<int16_t>(i16, o[2]);
  count = CtuCount(count, t5lib::Get<uint8_t>(b8, o[0]) != 0, t5lib::Get<uint8_t>(b8, o[1]) != 0, pv);
  std::memcpy(in, &count, 2);
  if (o[3] < b8.n) b8.p[o[3]] = count >= pv ? 1 : 0;
  if (o[4] < i16.n) std::memcpy(i16.p + 2u * o[4], &count, 2);
}

}  // namespace t5pfb
