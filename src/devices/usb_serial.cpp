// USB device serial port. Until the driver is built the port stays closed.
#include "devices/usb_serial.h"

int SCI4_Init(int) { return 0; }
void USBPortMon() {}
