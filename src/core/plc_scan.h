// PLC scan and run modes.
#pragma once

#include <cstdint>

extern uint8_t OLPMode;  // on-line programming active

void SetPlcMode(uint8_t mode);
void Plc_NetInit();
// Controller network from the network configuration; I/O configuration check
// (1 when anything does not match).
void NetConfig();
int IoConfig();
