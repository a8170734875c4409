// Boolean sampling trace (least form: configurations are refused).
#include "iec/t5_bsmp.h"

int T5VMBsmp_Set(uint8_t*, uint16_t, const uint16_t*, uint32_t) { return 0; }
void T5VMBsmp_Ctl(uint8_t*, uint16_t, uint16_t) {}
void T5VMBsmp_Activate(uint8_t*) {}
