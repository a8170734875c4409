// Standard function blocks of the IEC library: one handler per block in the
// block calling form (T5FbHandler), with each block's type identifier (command
// 1), instance size (3) and whether it takes ANY operands (9).
#pragma once

#include <cstdint>

// name, type identifier, instance bytes, accepts ANY
#define T5STFB_REGISTERED(X)                                                                        \
  X(R_TRIG, 4, 1, 0) X(F_TRIG, 5, 1, 0) X(RS, 2, 1, 0) X(SR, 3, 1, 0) X(CMP, 13, 4, 0)                \
  X(SEMA, 12, 1, 0) X(TON, 9, 12, 0) X(TOF, 10, 12, 0) X(TP, 11, 12, 0) X(BLINK, 19, 12, 0)           \
  X(STACKINT, 14, 524, 0) X(SERIO, 21, 4, 0) X(SERIO_B, 55, 4, 1) X(AVERAGE, 17, 536, 0)               \
  X(HYSTER, 16, 1, 0) X(LIM_ALRM, 18, 2, 0) X(INTEGRAL, 20, 8, 0) X(DERIVATE, 15, 20, 0)               \
  X(SIG_GEN, 1, 16, 0) X(RAMP, 27, 20, 0) X(CURVELIN, 44, 0, 1) X(SURFLIN, 45, 0, 1)                   \
  X(UNPACK8, 22, 0, 1) X(TOFR, 23, 12, 0) X(TPR, 24, 12, 0) X(PLS, 25, 12, 0) X(FLIPFLOP, 26, 2, 0)    \
  X(BLINKA, 28, 12, 0) X(DTAT, 29, 12, 0) X(DTCURDATETIME, 46, 0, 1) X(DTEVERY, 30, 16, 0)             \
  X(FIFO, 31, 24, 1) X(LIFO, 32, 24, 1) X(ALARM_M, 33, 1, 0) X(ALARM_A, 34, 1, 0)                      \
  X(LOGFILECSV, 35, 2, 0) X(TMU, 36, 12, 0) X(TMUSEC, 52, 12, 0) X(TMD, 37, 12, 0)                     \
  X(MBSLAVEUDP, 38, 4, 0) X(MBSLAVEUDPEX, 47, 4, 0) X(MBSLAVERTU, 39, 556, 0)                          \
  X(MBSLAVERTUEX, 48, 556, 0) X(MBSLAVERTUEXD, 56, 556, 0) X(SIGPLAY, 40, 32, 0)                       \
  X(ISFCSTEP, 41, 12, 0) X(ISFCINITSTEP, 42, 12, 0) X(AVERAGEL, 43, 1056, 0) X(HYSTERACC, 54, 24, 0)   \
  X(MBMASTERTCP, 50, 288, 1) X(MBMASTERRTU, 51, 288, 1) X(MBSLAVETCP, 53, 8, 1) X(MBSLAVETCPEX, 57, 8, 1)

#define T5STFB_DECLARE(name, id, size, any)                                                          \
  uint32_t T5stfb_##name(uint16_t command, uint8_t* db, uint8_t* classData, uint8_t* instanceData, \
                         const uint16_t* operands);
T5STFB_REGISTERED(T5STFB_DECLARE)
#undef T5STFB_DECLARE
