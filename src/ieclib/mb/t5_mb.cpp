// Runtime Modbus (least form: no configuration is exchanged).
#include "ieclib/mb/t5_mb.h"

int T5MB_Open(const T5CodeImage&, uint8_t*) { return 0; }
void T5MB_Close(uint8_t*) {}
void T5MB_Activate(uint8_t*, uint32_t) {}
void T5MB_Exchange(uint8_t*) {}
uint16_t T5MB_Serve(uint8_t*, const uint8_t*, uint16_t, uint8_t*, int) { return 0; }
