// Ethernet Global Data exchanges. Not built yet: no exchange runs.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

unsigned Egd_Init(NxIpInstance* ip, NxPacketPool* pool);
void Egd_DeInit(NxIpInstance* ip);
void Egd_Scan(int interface);
int Egd_ConnCnt(int interface);
void Egd_Config(int interface);
