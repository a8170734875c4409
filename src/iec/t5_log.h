// VM log (a 16-event queue inside the database), unresolved block names, the
// system event queue and the runtime's text log file.
#pragma once

#include <cstdint>

constexpr uint32_t T5LOG_ENTRIES = 16;
constexpr uint32_t T5LOG_ENTRY = 8;  // 16-bit code, 16-bit argument, 32-bit argument
constexpr uint32_t T5UNRES_NAMES = 16, T5UNRES_NAME = 16;

void T5VMLog_Push(uint8_t* db, uint16_t code, uint16_t arg, uint32_t arg32);
int T5VMLog_Pop(uint8_t* db, uint16_t* code, uint16_t* arg, uint32_t* arg32);
void T5VMLog_RegisterUnresolved(uint8_t* db, const char* name);
const char* T5VMLog_GetUnresolved(uint8_t* db, uint32_t i);
void T5VMLog_PushSys(uint16_t code);
int T5VMLog_PopSys(uint16_t* code);
// The k-th event (from 0) a run of pops would take: the system queue first,
// then the database's log (only the system queue without a database). 0
// with zeros when there are fewer. Nothing is taken.
int T5VMLog_Peek(uint8_t* db, uint32_t k, uint16_t* code, uint16_t* arg, uint32_t* arg32);
// Empties the system event queue (module reset).
void T5VMLog_ResetSys();

// Runtime log options.
constexpr uint32_t T5LOG_FILE = 0x01, T5LOG_SYSLOG = 0x02, T5LOG_TRACES = 0x200,
                   T5LOG_ERRORS = 0x400;
constexpr uint32_t T5LOG_LINES = 16, T5LOG_LINE = 80;
constexpr long T5LOG_MAXFILE = 0xFFB0;
constexpr int T5LOG_PASS_MS = 500;

int T5LOG_Open(uint32_t options);
void T5LOG_Close();
void T5LOG_Trace(const char* text);
void T5LOG_Warn(const char* text);
void T5LOG_Err(const char* text);
