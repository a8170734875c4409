// Local I/O API.
#include "devices/io_api.h"

// Until slot identification is built no option board is known, and boards
// that are not known are left alone.
int IoPutDTR(int, int) { return 0; }
int IoGetDCD(int) { return 0; }

// Until the module driver is built no slot holds a module.
int IoStop() { return 0; }

// A slot above 2 or without a module answers {1, 0x40}.
void IoCal(uint8_t* buf) {
  buf[0] = 1;
  buf[1] = 0x40;
}
