// PLC scan and run modes.
#pragma once

#include <cstdint>

extern uint8_t OLPMode;  // on-line programming active

void SetPlcMode(uint8_t mode);
void Plc_NetInit();
