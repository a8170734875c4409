// IEC code interpreter: runs one program (threaded 16-bit code) against the
// VM database until it returns, yields, pauses at a breakpoint or fails.
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

// Log codes pushed by the interpreter.
constexpr uint16_t T5LOG_BADOPCODE = 8, T5LOG_DIVZERO = 12, T5LOG_DIVZERO64 = 18,
                   T5LOG_DIVZERO8 = 21, T5LOG_DIVZERO16 = 22, T5LOG_CYCLEOVER = 30,
                   T5LOG_BOUND = 32, T5LOG_RECURSE = 33, T5LOG_DEPTH = 38, T5LOG_TRACEPOINT = 68;

// Program status bits (program rows).
constexpr uint16_t T5PRGST_ACTIVE = 0x01, T5PRGST_SUSPENDED = 0x02, T5PRGST_INCALL = 0x08,
                   T5PRGST_SFCPENDING = 0x10, T5PRGST_KILL = 0x20;

// Second status flag word: edges are not detected during this cycle.
constexpr uint32_t T5FLAG2_NOEDGE = 0x10, T5FLAG2_RESTART = 0x02, T5FLAG2_WARM = 0x40, T5FLAG2_STEPNOIO = 0x08;

// Program table row: period counter (the cycles a T5OP_PERIOD program waited).
constexpr uint32_t T5PRG_PERIOD = 22;

// Runs program `program` of the image from its resume position; program 0 runs
// `image` itself (the execution buffer) from its first word. `app` is the
// application's code image (default: `image` for programs, none for the
// buffer). 1 when the code ended normally, 0 when it stopped on an error or
// paused at a breakpoint.
int T5VMTic_Run(uint8_t* db, const T5CodeImage& image, uint16_t program,
                const T5CodeImage* app = nullptr);

// Loops made of jumps that ran in their decoded form since the process
// started (tests and benchmarks tell the two ways apart by it).
uint32_t T5VMTic_DecodedLoops();

void T5VMTic_LockVar(uint8_t* db, uint16_t index, uint8_t bit);
void T5VMTic_UnlockVar(uint8_t* db, uint16_t index, uint8_t bit);
void T5VMTic_UnlockAllVars(uint8_t* db);

// Breakpoint flag of one SFC step or transition; number 0 sets every row.
void T5VMTic_SetSfcBreakS(uint8_t* db, uint16_t step, uint16_t value);
void T5VMTic_SetSfcBreakT(uint8_t* db, uint16_t transition, uint16_t value);

// Running TIME variables: `offset` is the variable's offset in the database.
int T5VMTmr_StartTimer(uint8_t* db, uint32_t offset);
void T5VMTmr_StopTimer(uint8_t* db, uint32_t offset);
void T5VMTmr_UpdateTimers(uint8_t* db);
// After a hot restart: no TIME runs, active SFC steps count from now.
void T5VMTmr_HotRestartTimers(uint8_t* db);

// Stops the application on a failure: error flag on, running and step off.
void T5VMTic_StopOnError(uint8_t* db);
