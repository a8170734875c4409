// Hot restart and on-line change: whether a database can continue with a
// code image (one check, its refusals in a fixed order), and the rebuild in
// place that attaches it. Every data area, the string area, the instance
// area, the custom functions and the external variables keep their
// allocated sizes; existing variables keep their indices and values, new
// ones are appended and initialised.
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

// Refusals of the check (and of the rebuild).
// Resources held (23) and retained set changed (28): T5RET_HOT_RESOURCES,
// T5RET_HOT_RETAIN; AS-i masters (39): T5RET_ASI.
constexpr int T5RET_HOT_TIMERS = 25, T5RET_HOT_STAMP = 26, T5RET_HOT_SFCCRC = 27, T5RET_HOT_MAGIC = 29,
              T5RET_HOT_STACK = 37, T5RET_HOT_BADCODE = 43, T5RET_HOT_APPNAME = 44, T5RET_HOT_IOS = 45,
              T5RET_HOT_CTSEG = 46, T5RET_HOT_DRVKIT = 47, T5RET_HOT_MAP = 48, T5RET_HOT_NBTASK = 49,
              T5RET_HOT_MODBUS = 50, T5RET_HOT_CAN = 51, T5RET_HOT_EAX = 52, T5RET_HOT_BREAKPOINTS = 72,
              T5RET_HOT_PAUSED = 73, T5RET_HOT_WORD15 = 76;
// Data layout: allocated count of the 8, 16, 32, 64-bit, TIME and STRING
// areas changed (53 + area), declared count smaller (153 + area); the
// instance table (59), instance count (159), custom functions (60), external
// variables (61, 161), string data area (62), a string's maximum length
// (63), instance data area (64), an instance's class (65), a program's kind
// (66), program count (67).
constexpr int T5RET_HOT_ALLOC = 53, T5RET_HOT_DECL = 153, T5RET_HOT_FBIALLOC = 59,
              T5RET_HOT_FBICOUNT = 159, T5RET_HOT_CFCALLOC = 60, T5RET_HOT_XVALLOC = 61,
              T5RET_HOT_XVCOUNT = 161, T5RET_HOT_STRDATA = 62, T5RET_HOT_STRLEN = 63,
              T5RET_HOT_FBIDATA = 64, T5RET_HOT_FBICLASS = 65, T5RET_HOT_PRGKIND = 66,
              T5RET_HOT_NBPRG = 67;
// VM log code of a change refused for another application name.
constexpr uint16_t T5LOG_HOT_APPNAME = 1;

// 0 when the code can be attached to the database, else the first refusal
// (also pushed into the VM log).
int T5VM_CanHOTStart(const T5CodeImage& code, uint8_t* db);
// Attaches the code to the running (or reloaded) database at millisecond
// `now`: the next cycle is not a first cycle. 0 or an error code; a
// failure after the checks leaves a partly rebuilt database.
int T5VM_BuildHOT(const T5CodeImage& code, uint8_t* db, uint32_t now);
// Returns the database to the previous code after a change; the recorded
// build stamp is then cleared. Nothing in the system calls it.
int T5VM_UndoHOTChange(const T5CodeImage& previous, uint8_t* db, uint32_t now);
// 1 when the data layout is compatible (and, with apply, adopted), else 0
// with *code the refusal.
int T5VMHot_PrcVarMap(const T5CodeImage& code, uint8_t* db, int apply, int* code_out);
// The area counts taken back from the previous code: 1, or 0 when a
// program of kind 1 or 2 changed its kind.
int T5VMHot_UndoVarMap(const T5CodeImage& previous, uint8_t* db);

// The application record's fields copied into the status record of the
// same application: 0, or 1 when the names differ.
int T5VMCode_UpdateStatus(const T5CodeImage& code, uint8_t* db);
int T5VMCode_CanUpdateStatus(const T5CodeImage& code, uint8_t* db);
