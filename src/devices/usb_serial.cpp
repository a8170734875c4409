// USB device serial port. Until the driver is built the device is absent:
// nothing is received and nothing is sent.
#include "devices/usb_serial.h"

int SCI4_Init(int) { return 0; }
int SCI4_CheckRx(int) { return 0; }
uint8_t SCI4_GetRx(int) { return 0; }
void SCI4_FlushRx(int) {}
uint8_t SCI4_PutTx(int, uint8_t byte) { return byte; }
int SCI4_PutnTx(int, const uint8_t*, int) { return -1; }
void USBPortMon() {}
