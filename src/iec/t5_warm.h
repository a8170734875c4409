// Retained variables: the retain store of a database and its file.
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

// Prepares the retain store of a freshly built database. 0 or an error code.
int T5VM_PrepareRetains(const T5CodeImage& code, uint8_t* db);
// Loads the retained values from `path` (nothing when the file is missing or
// does not match the application). 0 or an error code.
int T5VM_LoadRetains(const T5CodeImage& code, uint8_t* db, const char* path);
