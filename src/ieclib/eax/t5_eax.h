// Exchange of external variables with other runtimes.
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

// 0 when every configured connection could be opened.
int T5EAX_Open(const T5CodeImage& code, uint8_t* db);
void T5EAX_Close(uint8_t* db);
// One exchange pass, at the start of each cycle.
void T5EAX_Exchange(uint8_t* db);
// On-line change: 0 when the new code's connections and variables fit the
// running tables, and the rebuild (least form: always possible).
int T5EAX_CanBuildHOT(const T5CodeImage& code, uint8_t* db);
int T5EAX_BuildHOT(const T5CodeImage& code, uint8_t* db);
