// Ethernet I/O scanner. Not built yet: no I/O head is scanned.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

unsigned EtnIo_Init(NxIpInstance* ip, NxPacketPool* pool);
void EtnIo_DeInit(NxIpInstance* ip);
void EtnIo_Scan(int interface);
int EtnIo_Conn_Cnt(int interface);
