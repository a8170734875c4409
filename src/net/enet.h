// Ethernet supervisor and the controller-network link's datagram area.
#pragma once

#include <cstdint>

extern const uint8_t* EtnConfp;  // slot-2 record of the I/O configuration

void EnetMain(int inSlice);
void EtnEmailScan(int argument);
void Etn_UpdateStatus();
void Etn_SetMacId(const uint8_t* address, int port);
void watchdogStModeStatus();
int Etn_CheckRx();
int Etn_GetRx();
void Etn_FlushRx();
int Etn_PutTx(int byte);
void Etn_PutnTx(const uint8_t* data, int length);
void Etn_UpdateSecurity();
