// SRTP server. Not built yet: nothing listens.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

unsigned Srtp_Init(NxIpInstance* ip, NxPacketPool* pool);
void Srtp_DeInit(NxIpInstance* ip);
void Srtp_Scan(int interface);
int Srtp_Conn_Cnt(int interface);
