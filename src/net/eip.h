// EtherNet/IP encapsulation. Not built yet: nothing listens.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

unsigned Eip_Init(NxIpInstance* ip, NxPacketPool* pool);
void Eip_DeInit(NxIpInstance* ip);
void Eip_Scan(int interface);
int Eip_Conn_Cnt(int interface);
