// The controller's custom block table PFB: rows 0 .. 202 of named blocks in
// the block calling form, then an end row (null name and handler). The
// library of blocks binds application classes and custom functions to these
// rows by name; the workbench lists them.
#pragma once

#include <cstdint>

#include "iec/t5_fbl.h"

struct T5PfbRow {
  const char* name;
  T5FbHandler handler;
};

constexpr uint32_t T5PFB_ROWS = 203;
extern const T5PfbRow PFB[T5PFB_ROWS + 1];

// 1 with *id the first row.
int T5Blocks_GetFirstID(uint32_t* id);
// Advances *id: non-zero while the new row exists and has a handler.
int T5Blocks_GetNextID(uint32_t* id);
// The row's name and handler, null for the end row and past it.
const char* T5Blocks_GetName(uint32_t id);
T5FbHandler T5Blocks_GetProc(uint32_t id);
