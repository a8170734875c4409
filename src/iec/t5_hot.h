// Hot restart and on-line change: whether a database can continue with a
// code image, and the rebuild that attaches it.
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

// Change refused while breakpoints, step mode or a paused program are set.
constexpr int T5RET_HOT_BREAKPOINTS = 72;
// The driver kit, or the CAN layer, cannot rebuild for the new code.
constexpr int T5RET_HOT_DRVKIT = 47, T5RET_HOT_CAN = 51;

// 0 when the database can continue with this code, else the refusal code.
int T5VM_CanHOTStart(const T5CodeImage& code, uint8_t* db);
// Attaches the code to the running (or reloaded) database at millisecond
// `now`: the next cycle is not a first cycle. 0 or an error code.
int T5VM_BuildHOT(const T5CodeImage& code, uint8_t* db, uint32_t now);
// Returns the database to the previous code after a change.
int T5VM_UndoHOTChange(const T5CodeImage& code, uint8_t* db, uint32_t now);
