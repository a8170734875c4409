// Change events of published variables (sent through the event server).
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

// 0 when every published variable could be registered.
int T5EA_Open(const T5CodeImage& code, uint8_t* db, uint8_t* evs);
void T5EA_Close(uint8_t* db, uint8_t* evs);
// Compares the published variables once per cycle and queues their changes.
void T5EA_ManageChangeEvents(uint8_t* db, uint8_t* evs);
// Registers a change event of a variable for an event client (0..8): the
// item number, or 0 when refused (least form: always refused).
uint32_t T5EA_RegisterChangeEvent(uint8_t* db, uint16_t client, uint8_t type, uint16_t index, uint16_t staticNumber,
                                  const uint8_t* upBand, const uint8_t* downBand, uint32_t segOffset);
// 0 when removed, 1 when not found.
int T5EA_UnregisterChangeEvent(uint8_t* db, uint16_t client, uint8_t type, uint16_t index, uint32_t segOffset);
