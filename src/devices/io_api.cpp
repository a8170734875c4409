// Local I/O API. Until the module driver is built no slot holds a module.
#include "devices/io_api.h"

int IoStop() { return 0; }

// A slot above 2 or without a module answers {1, 0x40}.
void IoCal(uint8_t* buf) {
  buf[0] = 1;
  buf[1] = 0x40;
}
