// Standard functions. The function library is not part of this controller
// yet: every number is unknown, logged, and the call fails.
#include "iec/t5_stf.h"

#include "iec/t5_log.h"

namespace {
constexpr uint16_t kLogUnknownFunction = 8;
}

int T5VMStf_Execute(uint8_t* db, const uint16_t* call, uint32_t words) {
  if (!db || !call || words < 2) return 0;
  T5VMLog_Push(db, kLogUnknownFunction, call[0], 0);
  return 0;
}
