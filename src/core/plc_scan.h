// PLC scan and run modes.
#pragma once

#include <cstdint>

extern uint8_t OLPMode;  // on-line programming active

void SetPlcMode(uint8_t mode);
void Plc_NetInit();
// Checks the installed I/O modules against the I/O configuration; 1 on a mismatch.
int IoConfig();
// Starts the controller network from the network configuration.
void NetConfig();
