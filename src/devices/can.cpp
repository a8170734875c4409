// CAN driver. Until it is built no port reports an error.
#include "devices/can.h"

uint8_t _Can_Status(int) { return 0; }
