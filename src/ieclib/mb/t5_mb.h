// The application's own Modbus configuration: client and server.
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

// 0 when the client connections could be opened.
int T5MB_Open(const T5CodeImage& code, uint8_t* db);
void T5MB_Close(uint8_t* db);
// Client activation, then the exchange of mapped data; once per cycle.
void T5MB_Activate(uint8_t* db, uint32_t now);
void T5MB_Exchange(uint8_t* db);
// Answers one Modbus request (TCP form with its 6-byte header, else the
// serial form) from the application's server map: the answer's length, 0
// for no answer (least form: no server map, no answer).
uint16_t T5MB_Serve(uint8_t* db, const uint8_t* request, uint16_t length, uint8_t* answer, int tcp);
