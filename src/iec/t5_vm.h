// IEC VM cycle: clocks, tasks, program execution, breakpoints, call-stack
// save and restore, cycle time; and the default cycle handler.
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

// Breakpoint kinds.
constexpr uint16_t T5BKP_FREE = 0, T5BKP_BREAK = 1, T5BKP_ONESHOT = 2, T5BKP_TRACE = 3;
constexpr uint32_t T5BKP_COUNT = 16, T5BKP_SIZE = 8;

// One cycle at millisecond `now` (0 .. 86,399,999): 1 when stopped, else 0.
int T5VM_Cycle(const T5CodeImage& code, uint8_t* db, uint32_t now);
int T5VM_PerformTask(const T5CodeImage& code, uint8_t* db, uint16_t task, uint32_t now, int update);
int T5VM_FindTask(const T5CodeImage& code, uint8_t* db, const char* name, uint16_t* task);
// Records one cycle's duration in microseconds; the time left to the next
// multiple of the cycle-time setting (0 without one).
uint32_t T5VM_RegisterCycleTime(uint8_t* db, uint32_t duration);
void T5VM_SetPauseMode(uint8_t* db, int pause);

void T5VMPrg_ActivateAllPrograms(uint8_t* db);
int T5VMPrg_Task(const T5CodeImage& code, uint8_t* db, uint16_t task, int cyclic);
int T5VMPrg_Execute(const T5CodeImage& code, uint8_t* db);
void T5VMPrg_ProcessExecBuffer(const T5CodeImage& code, uint8_t* db);
int T5VMPrg_HasBreapointOrStep(uint8_t* db);
void T5VMPrg_SetBreakpoint(uint8_t* db, uint16_t program, uint16_t position, uint16_t kind);
int T5VMPrg_IsBreakpoint(uint8_t* db, uint16_t program, uint16_t position, uint16_t alternative);
void T5VMPrg_SaveCallStack(uint8_t* db);
void T5VMPrg_RestoreCallStack(uint8_t* db, uint16_t program);

// Default handlers. `evs` is the event server's memory (null when it is not
// open); a null code or database answers 1.
// Cycle: external exchange, full I/O exchange, runtime Modbus, the VM cycle,
// Boolean sampling, change events and one event-server pass.
int T5Def_Cycle(const T5CodeImage& code, uint8_t* db, uint32_t now, uint8_t* evs = nullptr);
// Cold start: builds the database, pause mode when asked, retained values from
// `retainPath` when warm, opens the services. 0 or the build code.
int T5Def_ColdStart(const T5CodeImage& code, uint8_t* db, const char* retainPath, uint8_t* evs,
                    int warm, int pause, const char* name);
// Hot start of a database reloaded and re-linked for this code.
int T5Def_HotStart(const T5CodeImage& code, uint8_t* db, const char* retainPath, uint8_t* evs,
                   int pause, const char* name, uint32_t now);
// On-line change (the new code already registered) and its undo.
int T5Def_Change(const T5CodeImage& code, uint8_t* db, uint8_t* evs, const char* name, uint32_t now);
int T5Def_UndoChange(const T5CodeImage& code, uint8_t* db, uint8_t* evs, const char* name, uint32_t now);
// Stop: end task "@@E", one full I/O exchange, stop event, services closed,
// database shut down.
void T5Def_Stop(const T5CodeImage& code, uint8_t* db, uint8_t* evs, const char* retainPath,
                const char* name);
// Full I/O exchange of a cycle: CAN messages, bus drivers, then the AS-i
// masters and the I/O hooks (nothing while stopped, or stepping with the
// no-I/O option). 1 when stopped.
int T5VM_FullIOExchangeEx(const T5CodeImage& code, uint8_t* db, uint32_t now);
// The AS-i and I/O part alone (also skipped while a stop is requested).
void T5VM_FullIOExchange(uint8_t* db);
