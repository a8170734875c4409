// What the standard block handlers share: the handler commands they answer,
// their fixed instance records (read and written field by field), and the
// handlers themselves.
#pragma once

#include <cstdint>
#include <cstring>

#include "iec/t5_fbl.h"

namespace t5fb {

// Handler commands.
constexpr uint16_t kRun = 0, kTypeId = 1, kClassSize = 2, kInstanceSize = 3, kInitInstance = 6,
                   kExitInstance = 7, kHotRestart = 8, kAcceptsAny = 9;

// Answer of the describing commands: type identifier, class size 0,
// instance size, accepts ANY; 0 for anything else.
inline uint32_t Describe(uint16_t command, uint32_t id, uint32_t size, bool any) {
  switch (command) {
    case kTypeId: return id;
    case kInstanceSize: return size;
    case kAcceptsAny: return any ? 1 : 0;
    default: return 0;
  }
}

// Field of an instance record at a byte offset.
template <typename T>
T Field(const uint8_t* inst, uint32_t off) {
  T v;
  std::memcpy(&v, inst + off, sizeof v);
  return v;
}
template <typename T>
void SetField(uint8_t* inst, uint32_t off, T v) {
  std::memcpy(inst + off, &v, sizeof v);
}

// Clock stamps kept in instances are stored plus one, so that 0 keeps
// meaning "no stamp yet" even for a stamp taken at midnight (0 ms).
inline uint32_t Kept(uint32_t stamp) { return stamp + 1; }
inline bool HasStamp(uint32_t kept) { return kept != 0; }
inline uint32_t StampOf(uint32_t kept) { return kept - 1; }

}  // namespace t5fb

// Value of stored signal `number` (1 ..) of the code at time t (ms); 0 when
// the signal is missing or has fewer than two points.
float T5stfb_GetSigVal(uint8_t* db, int32_t number, uint32_t t);

#define T5STFB_BUILT(X)                                                                              \
  X(R_TRIG) X(F_TRIG) X(RS) X(SR) X(CMP) X(SEMA) X(FLIPFLOP) X(UNPACK8) X(ALARM_M) X(ALARM_A) X(CTU)   \
  X(CTD) X(CTUD) X(TON) X(TOF) X(TP) X(TOFR) X(TPR) X(TMU) X(TMD) X(TMUSEC) X(BLINK) X(BLINKA) X(PLS)   \
  X(SIG_GEN) X(DTCURDATETIME) X(DTAT) X(DTEVERY) X(ISFCSTEP) X(ISFCINITSTEP) X(AVERAGE) X(AVERAGEL)    \
  X(HYSTER) X(HYSTERACC) X(LIM_ALRM) X(INTEGRAL) X(DERIVATE) X(RAMP) X(CURVELIN) X(SURFLIN) X(SIGPLAY) \
  X(STACKINT) X(LIFO) X(FIFO) X(SERIO) X(SERIO_B) X(LOGFILECSV)

#define T5STFB_DECLARE_BUILT(name)                                                                  \
  uint32_t T5stfb_##name(uint16_t command, uint8_t* db, uint8_t* classData, uint8_t* instanceData, \
                         const uint16_t* operands);
T5STFB_BUILT(T5STFB_DECLARE_BUILT)
#undef T5STFB_DECLARE_BUILT
