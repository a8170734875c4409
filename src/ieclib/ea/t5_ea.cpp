// Change events (least form: nothing published, nothing compared).
#include "ieclib/ea/t5_ea.h"

int T5EA_Open(const T5CodeImage&, uint8_t*, uint8_t*) { return 0; }
void T5EA_Close(uint8_t*, uint8_t*) {}
void T5EA_ManageChangeEvents(uint8_t*, uint8_t*) {}
uint32_t T5EA_RegisterChangeEvent(uint8_t*, uint16_t, uint8_t, uint16_t, uint16_t, const uint8_t*, const uint8_t*,
                                  uint32_t) {
  return 0;
}
int T5EA_UnregisterChangeEvent(uint8_t*, uint16_t, uint8_t, uint16_t, uint32_t) { return 1; }
