// HTTP register pages on port 80. Not built yet: nothing listens.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

unsigned Http_Init(NxIpInstance* ip, NxPacketPool* pool);
void Http_DeInit(NxIpInstance* ip);
void Http_Scan(int interface);
int Http_ConnCnt(int interface);
