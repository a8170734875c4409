// Standard function blocks whose services are not built yet: each answers
// its type identifier, class size 0, instance size and whether it takes ANY
// operands; a run does nothing. The other standard blocks live in the
// family files beside this one.
#include "ieclib/stdfb/t5_stfb.h"

namespace {

constexpr uint16_t kTypeId = 1, kClassSize = 2, kInstanceSize = 3, kAcceptsAny = 9;

uint32_t answer(uint16_t command, uint32_t id, uint32_t size, uint32_t any) {
  switch (command) {
    case kTypeId: return id;
    case kClassSize: return 0;
    case kInstanceSize: return size;
    case kAcceptsAny: return any;
    default: return 0;
  }
}

}  // namespace

// name, type identifier, instance bytes, accepts ANY
#define T5STFB_LEAST_ONLY(X)                                                                       \
  X(SERIO, 21, 4, 0) X(SERIO_B, 55, 4, 1) X(LOGFILECSV, 35, 2, 0)

#define T5STFB_DEFINE(name, id, size, any)                                              \
  uint32_t T5stfb_##name(uint16_t command, uint8_t*, uint8_t*, uint8_t*, const uint16_t*) { \
    return answer(command, id, size, any);                                              \
  }
T5STFB_LEAST_ONLY(T5STFB_DEFINE)
#undef T5STFB_DEFINE
