// Virtual serial ports over Ethernet. Not built yet: no channel opens.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

unsigned EtnVComm_Init(NxIpInstance* ip, NxPacketPool* pool);
void EtnVComm_DeInit(NxIpInstance* ip);
void EtnVComm_Scan(int interface);
int EtnVComm_Conn_Cnt(int interface);
