// Change events of published variables (sent through the event server).
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

// 0 when every published variable could be registered.
int T5EA_Open(const T5CodeImage& code, uint8_t* db, uint8_t* evs);
void T5EA_Close(uint8_t* db, uint8_t* evs);
// Compares the published variables once per cycle and queues their changes.
void T5EA_ManageChangeEvents(uint8_t* db, uint8_t* evs);
