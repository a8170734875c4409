// USB device serial port (the gadget serial device).
#pragma once

#include <cstdint>

int SCI4_Init(int port);
int SCI4_CheckRx(int port);  // 1 byte ready, 255 end of an RTU frame, 0 nothing
uint8_t SCI4_GetRx(int port);
void SCI4_FlushRx(int port);
uint8_t SCI4_PutTx(int port, uint8_t byte);
int SCI4_PutnTx(int port, const uint8_t* data, int length);
void USBPortMon();
