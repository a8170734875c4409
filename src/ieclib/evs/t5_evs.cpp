// Event server (least form: not available, every call leaves things as they are).
#include "ieclib/evs/t5_evs.h"

uint32_t T5Evs_GetMemorySize(const T5EvsSettings&) { return 0; }
int T5Evs_Open(uint8_t*, const T5EvsSettings&) { return 1; }
void T5Evs_Close(uint8_t*) {}
void T5Evs_Activate(uint8_t*, uint32_t) {}
void T5Evs_OnAppStart(uint8_t*, const char*) {}
void T5Evs_OnAppStop(uint8_t*, const char*) {}
void T5Evs_OnAppChange(uint8_t*, const char*) {}
void T5Evs_Trace(uint8_t*, const char*) {}
