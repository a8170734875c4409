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
  X(MBSLAVEUDP, 38, 4, 0)                                                                          \
  X(MBSLAVEUDPEX, 47, 4, 0) X(MBSLAVERTU, 39, 556, 0) X(MBSLAVERTUEX, 48, 556, 0)                   \
  X(MBSLAVERTUEXD, 56, 556, 0) X(MBMASTERTCP, 50, 0, 1) X(MBMASTERRTU, 51, 0, 1)                    \
  X(MBSLAVETCP, 53, 0, 1) X(MBSLAVETCPEX, 57, 0, 1)

#define T5STFB_DEFINE(name, id, size, any)                                              \
  uint32_t T5stfb_##name(uint16_t command, uint8_t*, uint8_t*, uint8_t*, const uint16_t*) { \
    return answer(command, id, size, any);                                              \
  }
T5STFB_LEAST_ONLY(T5STFB_DEFINE)
#undef T5STFB_DEFINE
