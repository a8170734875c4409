// The controller's custom block table (least form: no rows yet; the
// enumeration ends at once).
#pragma once

#include <cstdint>

#include "iec/t5_fbl.h"

// 1 with *id the first row, 0 when the table has none.
int T5Blocks_GetFirstID(uint32_t* id);
// Advances *id: non-zero while the row exists.
int T5Blocks_GetNextID(uint32_t* id);
// The row's name and handler, null past the table.
const char* T5Blocks_GetName(uint32_t id);
T5FbHandler T5Blocks_GetProc(uint32_t id);
