// ASCII over TCP. Not built yet: nothing listens.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

unsigned Ascii_Init(NxIpInstance* ip, NxPacketPool* pool);
void Ascii_DeInit(NxIpInstance* ip);
void Ascii_Scan(int interface);
int Ascii_cnn_cnt(int interface);
